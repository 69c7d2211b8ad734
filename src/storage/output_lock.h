// One writer per output file at a time. Two runs that name the same output (two slices of
// builds with one file name into one folder, say) would each publish their files one by
// one, and the folder would end with some files of each. A run holds a lock on each of its
// local output files for its whole length and is refused when another run holds one.
//
// A lock is a name in the abstract socket namespace (a digest of the output's absolute
// path): it needs no file beside the outputs and goes with its process however that ends.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "storage/output_check.h"

namespace pellam {

class OutputLocks {
 public:
  // Takes the locks of `outputs` (object-storage names and outputs that are no regular
  // files, such as pipes and devices, take none). Throws OutputInUse naming the first
  // output another run holds.
  explicit OutputLocks(const std::vector<NamedFile>& outputs);
  ~OutputLocks();
  OutputLocks(const OutputLocks&) = delete;
  OutputLocks& operator=(const OutputLocks&) = delete;

 private:
  std::vector<int> sockets_;
};

class OutputInUse : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace pellam
