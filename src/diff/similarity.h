// How much of a modified symbol survived between two builds, why it differs, and which
// symbol names the diff leaves out as synthetic.
//
// The similarity ratio compares the two masked instruction lists of a symbol as sequences
// of whole instructions: 1 - (edit distance over list entries) / (longer length), written
// with seven decimals ("0.0" when both lists are empty). The reason says in one word why
// the symbol differs: the lists have different lengths, only operands differ after
// masking, or a mnemonic differs.
//
// Synthetic names are made of a hexadecimal hash, "@" and hexadecimal chunks joined by
// "_" ("deadbeef@1_2"); they never count as added or removed symbols.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvalent {

struct SimilarityResult {
  std::string symbol;
  std::string stt_type;
  std::string ratio;
  std::string reason;

  bool operator==(const SimilarityResult&) const = default;
};

// "-" when both lists are empty, "FUNCTION_SIZE_MISMATCH" when their lengths differ, else
// "MASKING_MISMATCH" when the mnemonics matched and "INSTRUCTION_MNEMONIC_MISMATCH" when
// not. The lists are only measured, never compared.
std::string find_reason(const std::vector<std::string>& base, const std::vector<std::string>& comparing,
                        bool mnemonics_matched);

// The symbol, its type text, the ratio text and `find_reason` of the two lists.
SimilarityResult calculate_similarity_ratio_ext(const std::string& symbol, const std::string& sym_type,
                                                const std::vector<std::string>& base,
                                                const std::vector<std::string>& comparing, bool mnemonics_matched);

// 6 to 12 lowercase hexadecimal digits, "@", then only lowercase hexadecimal digits and
// "_", with at least one "_".
bool looks_synthetic(std::string_view sym);
// `looks_synthetic`, or the stricter synthetic-function pattern (`is_synthetic_func_name`).
bool is_synthetic_name(std::string_view sym);
// The names that are not synthetic, in input order, duplicates kept.
std::vector<std::string> filter_synthetic_symbols(const std::vector<std::string>& symbols);

}  // namespace corvalent
