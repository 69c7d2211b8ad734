#include "analysis/output_file.h"

#include <stdexcept>

#include "storage/stream.h"
#include "support/csv.h"
#include "support/errors.h"

namespace corvalent {
namespace {

CorvalentException open_failure(const std::string& path) {
  return CorvalentException(CorvalentError::IO_ERROR_ON_OUTPUT_FILE,
                            "failed to open: " + path + " for writing");
}

// Every output goes through the storage layer's stream: a local file is written under a
// temporary name and renamed on close, an object-storage object is uploaded in parts and
// completed on close, and either is gzip-compressed while streaming when asked.
class StorageOutput : public OutputFile {
 public:
  StorageOutput(std::string final_path, bool gzip, bool replace_existing)
      : final_(std::move(final_path)),
        stream_(final_, pellam::StreamOptions{.gzip = gzip, .part_size = 16 * 1024 * 1024,
                                              .replace_existing = replace_existing}) {}

  void write(std::string_view text) override {
    if (committed_) throw CorvalentException(CorvalentError::INTERNAL_ERROR, "write after commit: " + final_);
    stream_.write(text.data(), static_cast<std::streamsize>(text.size()));
  }

  void commit() override {
    if (committed_) return;
    stream_.close();
    committed_ = true;
  }

  const std::string& final_path() const override { return final_; }

 private:
  std::string final_;
  pellam::OutputStream stream_;  // discarded unless closed
  bool committed_ = false;
};

}  // namespace

OutputBuffer::~OutputBuffer() {
  for (auto& piece : in_flight_)
    if (piece.valid()) piece.wait();
}

std::string OutputBuffer::submit(std::string text) {
  std::string spare;
  if (in_flight_.size() >= MAX_IN_FLIGHT) {
    auto oldest = std::move(in_flight_.front());
    in_flight_.pop_front();
    spare = oldest.get();
    spare.clear();
  }
  if (!writer_) writer_.emplace(1);
  in_flight_.push_back(writer_->submit([this, text = std::move(text)]() mutable {
    if (failed_) return std::move(text);
    try {
      out_.write(text);
    } catch (...) {
      failed_ = true;
      throw;
    }
    return std::move(text);
  }));
  return spare;
}

void OutputBuffer::hand_over() {
  std::string full;
  full.swap(buffer_);
  buffer_ = submit(std::move(full));
  // The next piece gets room for the flush size and the record that crosses it, once: left
  // to grow by doubling, every piece in flight would hold up to twice the flush size. A
  // fresh buffer starts as large: growing it row by row would copy it several times over.
  buffer_.reserve(flush_at_ + flush_at_ / 8);
}

std::string OutputBuffer::write_piece(std::string piece) {
  if (!buffer_.empty()) hand_over();
  return submit(std::move(piece));
}

void OutputBuffer::flush() {
  // The first failure is raised; the pieces after it were dropped.
  while (!in_flight_.empty()) {
    auto piece = std::move(in_flight_.front());
    in_flight_.pop_front();
    piece.get();
  }
  if (!buffer_.empty()) out_.write(buffer_);
  buffer_.clear();
}

void OutputBuffer::append_field(std::string_view f) { csv::append_minimal_field(buffer_, f); }

template <class Fields>
void OutputBuffer::append_fields(const Fields& row) {
  // A record of one empty field is written as "" so that it reads back as a record.
  if (row.size() == 1 && std::string_view(row[0]).empty()) {
    append("\"\"\r\n");
    return;
  }
  for (size_t i = 0; i < row.size(); ++i) {
    if (i) buffer_ += ',';
    append_field(row[i]);
  }
  buffer_ += "\r\n";
  flush_if_full();
}

void OutputBuffer::append_row(const std::vector<std::string>& row) { append_fields(row); }

void OutputBuffer::append_row(std::span<const std::string_view> row) { append_fields(row); }

OutputFileStream::~OutputFileStream() = default;

OutputFileStream::Buffer::int_type OutputFileStream::Buffer::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  pending_ += traits_type::to_char_type(c);
  if (pending_.size() >= (1 << 16)) sync();
  return c;
}

std::streamsize OutputFileStream::Buffer::xsputn(const char* s, std::streamsize n) {
  pending_.append(s, static_cast<size_t>(n));
  if (pending_.size() >= (1 << 16)) sync();
  return n;
}

int OutputFileStream::Buffer::sync() {
  if (!pending_.empty()) out_.write(pending_);
  pending_.clear();
  return 0;
}

void TextOutput::write(std::string_view text) {
  if (committed_) throw std::logic_error("write to an output after its commit");
  text_.append(text);
}

bool is_object_storage_uri(std::string_view path) { return path.starts_with("s3://"); }

std::unique_ptr<OutputFile> open_output(const std::string& path, bool gzip, OutputName name) {
  if (path.empty()) throw open_failure(path);
  try {
    return std::make_unique<StorageOutput>(gzip ? pellam::compressed_name(path) : path, gzip,
                                           name == OutputName::made);
  } catch (const pellam::PublishError& e) {
    throw CorvalentException(CorvalentError::IO_ERROR_ON_OUTPUT_FILE, e.what());
  }
}

}  // namespace corvalent
