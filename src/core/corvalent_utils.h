// Small services the analysis stages share: a file check, in-place gzip of a written CSV,
// the levels of the analysis libraries' loggers, the prefix of generated names for one
// ELF and the alignment-filler test of a recovered function. (An immediate as the address it
// stands for is `reduce_imm` of the instruction record.)
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/log.h"

namespace corvalent {

struct CorvalentUtils {
  // True exactly when the path names an existing regular file (links followed).
  static bool validate_file_path(const std::string& file_path = "");

  // Writes `input_file_path` + ".gz" (gzip, level 9, streamed). The original is removed
  // only after the compressed file is complete; a failure removes the partial ".gz",
  // keeps the original and raises INTERNAL_ERROR "compressing csv file failed: ...".
  static void compress_csv_file(const std::string& input_file_path, bool remove_original,
                                logging::Logger& logger);

  // "gen__" + the file's name with "." and "-" turned into "_" + "__".
  static std::string get_elf_prefix(const std::string& elf_file);

  // A recovered function is alignment filler when the engine flagged it so, when it is
  // one "hlt", "nop" or "ret", or when it is two or more instructions that are all "nop".
  // `mnemonics` are its instructions' mnemonics, block by block in order.
  static bool is_angr_func_alignment(bool flagged_alignment, const std::vector<std::string>& mnemonics);
};

}  // namespace corvalent
