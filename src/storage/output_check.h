// Whether a run's outputs would destroy its inputs or each other.
//
// A program names its inputs and outputs with the option (or argument) that gave each;
// before writing anything it asks find_output_conflict whether an output names an input
// (publishing it would replace that input) or whether two outputs name one file (the
// later would silently replace the earlier). Local files are compared as one device and
// inode where they exist (so a link to an input is caught), else as one normalised
// absolute path; object-storage names compare as given. Pipes and devices may take
// several outputs, one after the other.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pellam {

struct NamedFile {
  std::string label;  // the option or argument that named it, for the message
  std::string path;
};

// The conflict described ("LABEL PATH names the input of LABEL; it would be replaced" or
// "LABEL and LABEL name the same file PATH"); none when there is none. Empty paths are
// skipped.
std::optional<std::string> find_output_conflict(const std::vector<NamedFile>& inputs,
                                                const std::vector<NamedFile>& outputs);

// The inputs of a run that names its outputs one at a time (one per input of a folder),
// looked up by identity: a run over thousands of files checks each output at once.
class InputFiles {
 public:
  explicit InputFiles(const std::vector<NamedFile>& inputs);
  ~InputFiles();
  // As find_output_conflict for `output` against these inputs alone.
  std::optional<std::string> find_conflict(const NamedFile& output) const;

 private:
  struct Index;
  std::unique_ptr<Index> index_;
};

}  // namespace pellam
