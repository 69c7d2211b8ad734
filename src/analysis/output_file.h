// OutputFile: how every table and listing of an analysis run reaches its path.
//
// A writer streams its text into an OutputFile and calls commit() when the output is
// complete. The storage layer's stream carries it: a local path is written under a
// temporary name and renamed on commit, an object-storage URI ("s3://bucket/key") is
// uploaded and completed on commit, and an output dropped without commit() (a writer that
// failed half way) is discarded, so no partial file or object ever appears under the final
// name. With `gzip` the text is compressed while it is written and the output is named
// PATH + ".gz", locally and on object storage alike; the plain PATH is never created.
#pragma once

#include <atomic>
#include <cstdio>
#include <deque>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <streambuf>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/thread_pool.h"

namespace corvalent {

class OutputFile {
 public:
  virtual ~OutputFile() = default;
  virtual void write(std::string_view text) = 0;
  // Finishes the output under its final name; further writes are refused.
  virtual void commit() = 0;
  // The name the output has once committed (PATH, or PATH + ".gz").
  virtual const std::string& final_path() const = 0;
};

// An output kept in memory, for a caller that reads it back itself: it has no name, and
// what it holds is the caller's once committed.
class TextOutput : public OutputFile {
 public:
  explicit TextOutput(std::string& text) : text_(text) {}
  void write(std::string_view text) override;
  void commit() override { committed_ = true; }
  const std::string& final_path() const override { return name_; }

 private:
  std::string& text_;
  std::string name_;
  bool committed_ = false;
};

bool is_object_storage_uri(std::string_view path);

// Opens `path` for writing. Throws CorvalentException IO_ERROR_ON_OUTPUT_FILE ("failed to
// open: PATH for writing: CAUSE") when the output cannot be opened, locally or on object
// storage, or when `gzip` is asked for a name that names no file or object. A later
// failure to write or publish it raises the storage layer's PublishError.
// Who chose an output's name. A name the user gave is taken as it stands: a link there is
// followed, a pipe or a device written in place. A name the run made up (inside an output
// folder, beside an input) replaces whatever already has it, a link or a pipe planted there
// included (pellam::StreamOptions::replace_existing).
enum class OutputName { given, made };

std::unique_ptr<OutputFile> open_output(const std::string& path, bool gzip = false,
                                        OutputName name = OutputName::given);

// A std::ostream over an output, for producers that write through one (the disassembler's
// listing). Text reaches the output in large pieces and at every flush; commit() on the
// output still publishes it.
class OutputFileStream : public std::ostream {
 public:
  explicit OutputFileStream(OutputFile& out) : std::ostream(nullptr), buffer_(out) {
    rdbuf(&buffer_);
    exceptions(std::ios::badbit);  // a failed write raises, as the output's own writes do
  }
  ~OutputFileStream() override;

 private:
  class Buffer : public std::streambuf {
   public:
    explicit Buffer(OutputFile& out) : out_(out) {}

   protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int sync() override;

   private:
    OutputFile& out_;
    std::string pending_;
  };
  Buffer buffer_;
};

// A std::ostream-like adaptor for the CSV writer: collects text and hands it to the
// output in large pieces. Once the text reaches `flush_at`, the piece is written by a
// worker thread while the next one fills: a large table spends as long in the kernel's
// copying of its bytes as in formatting them, and the two then overlap. At most
// `MAX_IN_FLIGHT` pieces wait for the worker, so memory stays bounded. The output sees
// the pieces whole and in order, from one thread at a time; a failed write is raised by
// the next hand-over or by flush(), and once one failed the later pieces are dropped.
class OutputBuffer {
 public:
  static constexpr size_t MAX_IN_FLIGHT = 4;

  explicit OutputBuffer(OutputFile& out, size_t flush_at = 1 << 20) : out_(out), flush_at_(flush_at) {}
  // Waits for the pieces in flight; their failure is dropped (the writer that left
  // without flush() is failing already, and its output is discarded uncommitted).
  ~OutputBuffer();
  OutputBuffer(const OutputBuffer&) = delete;
  OutputBuffer& operator=(const OutputBuffer&) = delete;

  void append(std::string_view text) {
    buffer_.append(text);
    flush_if_full();
  }
  // One CSV record with the spreadsheet dialect: a field is quoted only when it holds a
  // comma, a double quote or a line break (inner quotes doubled); the record ends in CR LF.
  void append_row(const std::vector<std::string>& row);
  // The same record from views of its fields, for writers that keep their fields in
  // reused buffers.
  void append_row(std::span<const std::string_view> row);
  // For writers that compose a record in place: its fields go straight into text(), and
  // end_row() closes it.
  std::string& text() { return buffer_; }
  void end_row() {
    buffer_ += "\r\n";
    flush_if_full();
  }
  // Hands the text over once it has reached the flush size, for writers that compose
  // their text in text() without records.
  void flush_if_full() {
    if (buffer_.size() >= flush_at_) hand_over();
  }
  // Hands a piece composed elsewhere over as it stands, after the text appended before it.
  // Gives back an empty string, with the room of a piece the output is done with when
  // there is one, for the next piece.
  std::string write_piece(std::string piece);
  // Everything appended has reached the output when this returns; raises the failure of
  // any write.
  void flush();

 private:
  void append_field(std::string_view f);
  template <class Fields>
  void append_fields(const Fields& row);
  // Queues the text for the worker (started on first use) and takes a spare buffer.
  void hand_over();
  // Queues `text` for the worker; gives back the oldest piece's buffer, emptied, once
  // MAX_IN_FLIGHT pieces wait (else an empty string).
  std::string submit(std::string text);

  OutputFile& out_;
  size_t flush_at_;
  std::string buffer_;
  std::deque<std::future<std::string>> in_flight_;  // each gives its buffer back for reuse
  std::atomic<bool> failed_ = false;
  // Last, so that it is joined before the members its jobs use go.
  std::optional<support::ThreadPool> writer_;
};

}  // namespace corvalent
