// OutputFile: how every table and listing of an analysis run reaches its path.
//
// A writer streams its text into an OutputFile and calls commit() when the output is
// complete. Until then the bytes go to a temporary name beside the final path; commit()
// renames it into place, and an output that is dropped without commit() (a writer that
// failed half way) is removed, so no partial file is ever left under the final name.
// With `gzip` the text is compressed while it is written and the file is PATH + ".gz";
// the plain PATH is then never created.
//
// Object-storage URIs ("s3://") belong to the storage layer; until it is linked here they
// are refused with UNSUPPORTED_FEATURE_ERROR naming the path. Only open_output() knows
// about paths, so moving to the storage layer's stream writer changes that one function.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

bool is_object_storage_uri(std::string_view path);

// Opens `path` for writing. Throws CorvalentException IO_ERROR_ON_OUTPUT_FILE ("failed to
// open: PATH for writing") when the file cannot be created, UNSUPPORTED_FEATURE_ERROR for
// an object-storage URI.
std::unique_ptr<OutputFile> open_output(const std::string& path, bool gzip = false);

// A std::ostream-like adaptor for the CSV writer: collects text and hands it to the
// output in large pieces.
class OutputBuffer {
 public:
  explicit OutputBuffer(OutputFile& out, size_t flush_at = 1 << 20) : out_(out), flush_at_(flush_at) {}
  ~OutputBuffer() = default;
  void append(std::string_view text) {
    buffer_.append(text);
    if (buffer_.size() >= flush_at_) flush();
  }
  // One CSV record with the spreadsheet dialect: a field is quoted only when it holds a
  // comma, a double quote or a line break (inner quotes doubled); the record ends in CR LF.
  void append_row(const std::vector<std::string>& row);
  void flush() {
    if (!buffer_.empty()) out_.write(buffer_);
    buffer_.clear();
  }

 private:
  OutputFile& out_;
  size_t flush_at_;
  std::string buffer_;
};

}  // namespace corvalent
