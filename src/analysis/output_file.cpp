#include "analysis/output_file.h"

#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "support/errors.h"

namespace corvalent {
namespace {

CorvalentException open_failure(const std::string& path) {
  return CorvalentException(CorvalentError::IO_ERROR_ON_OUTPUT_FILE,
                            "failed to open: " + path + " for writing");
}

std::string temp_name_for(const std::string& path) {
  return path + ".tmp" + std::to_string(::getpid());
}

class LocalOutput : public OutputFile {
 public:
  LocalOutput(std::string final_path, bool gzip) : final_(std::move(final_path)), gzip_(gzip) {
    temp_ = temp_name_for(final_);
    if (gzip_) {
      gz_ = gzopen(temp_.c_str(), "wb9");
      if (!gz_) throw open_failure(final_);
      gzbuffer(gz_, 1 << 20);
    } else {
      file_ = std::fopen(temp_.c_str(), "wb");
      if (!file_) throw open_failure(final_);
      std::setvbuf(file_, nullptr, _IOFBF, 16 << 20);
    }
  }

  ~LocalOutput() override {
    if (committed_) return;
    if (gz_) gzclose(gz_);
    if (file_) std::fclose(file_);
    std::error_code ec;
    std::filesystem::remove(temp_, ec);
  }

  void write(std::string_view text) override {
    if (committed_) throw CorvalentException(CorvalentError::INTERNAL_ERROR, "write after commit: " + final_);
    if (text.empty()) return;
    bool ok = gzip_ ? gzwrite(gz_, text.data(), static_cast<unsigned>(text.size())) == static_cast<int>(text.size())
                    : std::fwrite(text.data(), 1, text.size(), file_) == text.size();
    if (!ok) fail("writing");
  }

  void commit() override {
    if (committed_) return;
    if (gzip_) {
      int rc = gzclose(gz_);
      gz_ = nullptr;
      if (rc != Z_OK) fail("closing");
    } else {
      int rc = std::fclose(file_);
      file_ = nullptr;
      if (rc != 0) fail("closing");
    }
    std::error_code ec;
    std::filesystem::rename(temp_, final_, ec);
    if (ec) {
      std::filesystem::remove(temp_, ec);
      throw CorvalentException(CorvalentError::IO_ERROR_ON_OUTPUT_FILE,
                               "failed to write: " + final_ + ": " + ec.message());
    }
    committed_ = true;
  }

  const std::string& final_path() const override { return final_; }

 private:
  [[noreturn]] void fail(const char* what) {
    throw CorvalentException(CorvalentError::IO_ERROR_ON_OUTPUT_FILE,
                             std::string(what) + " " + final_ + " failed: " + std::strerror(errno));
  }

  std::string final_;
  std::string temp_;
  bool gzip_;
  bool committed_ = false;
  std::FILE* file_ = nullptr;
  gzFile gz_ = nullptr;
};

}  // namespace

void OutputBuffer::append_row(const std::vector<std::string>& row) {
  if (row.size() == 1 && row[0].empty()) {
    append("\"\"\r\n");
    return;
  }
  for (size_t i = 0; i < row.size(); ++i) {
    if (i) buffer_ += ',';
    const std::string& f = row[i];
    if (f.find_first_of(",\"\r\n") == std::string::npos) {
      buffer_ += f;
      continue;
    }
    buffer_ += '"';
    for (char c : f) {
      if (c == '"') buffer_ += '"';
      buffer_ += c;
    }
    buffer_ += '"';
  }
  buffer_ += "\r\n";
  if (buffer_.size() >= flush_at_) flush();
}

bool is_object_storage_uri(std::string_view path) { return path.starts_with("s3://"); }

std::unique_ptr<OutputFile> open_output(const std::string& path, bool gzip) {
  std::string final_path = gzip ? path + ".gz" : path;
  if (is_object_storage_uri(path)) {
    throw CorvalentException(CorvalentError::UNSUPPORTED_FEATURE_ERROR,
                             "object storage output is not available in this build: " + final_path);
  }
  if (path.empty()) throw open_failure(path);
  return std::make_unique<LocalOutput>(final_path, gzip);
}

}  // namespace corvalent
