// Tonsel: the DWARF source resolver of one ELF image.
//
// The constructor reads everything once into flat sorted tables and keeps no LLVM object:
//  - line rows: compact records (address, file index, line, column, CU) from the line
//    programs of the compilation units (CUs) read, cut per sequence (the row that closes a
//    sequence at its end address, the sequences of code removed at link time, and every
//    row followed by another at its own address, which covers no byte, are dropped),
//    stably sorted by address;
//  - per CU, its file table (file index to normalised path);
//  - the symbol-range gate `addr_ranges`: the disjoint union of the function spans whose
//    first address carries a line row, and of the line sequences that hold such a span (the
//    padding after a function and the alignment before one have rows too); only addresses
//    inside it are resolved;
//  - `elf_to_dwarf_ranges`: a function's ELF span paired with the DWARF span recorded
//    for the same name, for code that the DWARF places elsewhere.
// `resolve(address)` then answers (file, row address, line, column) from the nearest row
// at or below the address, or nothing. Lookups are memoised and safe to call from several
// threads at once; the tables never change after construction.
//
// Addresses of a relocatable object are those the analysis gives it: each section at its
// synthetic base (ElfFileInfo), with the object's DWARF relocations applied.
//
// The resolver reads an ELF its caller has opened (the run's ELF or its debug ELF, as a
// corvalent::ElfFile) and opens no file of its own but a supplementary DWARF file the ELF
// names and its cache file; `open` serves callers that have only a path.
//
// A scope (address spans of the functions a caller cares about) limits which CUs have
// their line programs read; the build verifies the CUs' declared ranges and reads the
// rest after all when they cannot be trusted. The subprogram map (name to DWARF span) is
// kept per ELF in a cache file.
#pragma once

#include <atomic>
#include <array>
#include <cstdint>
#include <mutex>
#include <map>
#include <memory>
#include <stdexcept>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/constants.h"

namespace corvalent {
class ElfFile;
}

namespace logging {
class Logger;
}

namespace tonsel {

inline constexpr std::string_view PROGRAM_NAME = "tonsel";
// Layout version of the subprogram-map cache payload.
inline constexpr uint32_t SUBPROGRAM_MAP_FORMAT = 2;

// The module logger "tonsel": the logger of a resolver that was given none (the program
// "tonsel" logs through it at INFO).
logging::Logger& module_logger();

// Half-open address range [first, second).
using Span = std::pair<uint64_t, uint64_t>;

struct SourcePosition {
  std::string file;
  uint64_t address = 0;  // address of the answering line row, not the one asked for
  uint64_t line = 0;
  uint64_t column = 0;
  bool operator==(const SourcePosition&) const = default;
};

// How the constructor's build ended. Anything but Ok or NoDwarf means the resolver holds
// no tables because of an error the caller should surface.
enum class BuildStatus { Ok, NoDwarf, NotFound, NotElf, Failed };

// The variant rule of compiler-made copies of a function: the base name when `name` ends
// in ".<word>.<digits>" with word one of constprop, isra, lto_priv, part, clone, __uniq,
// cold, hot, llvm, localalias, omp_fn, omp_outlined, i, split, and something precedes it.
std::optional<std::string> optimization_variant_base(std::string_view name);

// Strict UTF-8 decoding of a name read from DWARF: throws std::runtime_error on an
// invalid byte sequence instead of replacing it.
std::string decode_name(std::string_view bytes);

class Tonsel {
 public:
  // Reads the DWARF of `elf`, which is read only while the constructor runs. `architecture`
  // is that of the ELF's code (symbol values of Arm code carry the Thumb bit); none for a
  // machine the toolkit does not analyse. `logger` defaults to module_logger(); it must
  // outlive the resolver. `digest`, when the caller has it, is the xxh128 of the ELF's
  // bytes (utility::hash_text_xxh128's text): the resolver hashes them otherwise.
  Tonsel(const corvalent::ElfFile& elf, std::optional<corvalent::Architecture> architecture,
         bool prefix_local = false, bool skip_optimization_variants = true,
         std::vector<Span> scope_ranges = {}, logging::Logger* logger = nullptr, std::string digest = {});
  // For callers that have only a path: opens the file once and reads it as above, with the
  // architecture of its machine. A file that is missing, not a regular file, not an ELF or
  // refused by the ELF reader gives a resolver that answers nothing and says why (status,
  // build_error).
  static std::unique_ptr<Tonsel> open(const std::string& path, bool prefix_local = false,
                                      bool skip_optimization_variants = true,
                                      std::vector<Span> scope_ranges = {}, logging::Logger* logger = nullptr);
  ~Tonsel();
  Tonsel(const Tonsel&) = delete;
  Tonsel& operator=(const Tonsel&) = delete;

  std::optional<SourcePosition> resolve(uint64_t address) const;
  std::optional<SourcePosition> resolve_address(uint64_t address) const;

  // The answer of resolve() without the memo and without allocating: for callers that
  // look every address up once and keep what they need. `file` views the resolver's file
  // table; `known_file` is false when the row's file index has no entry there (resolve()
  // then names the file "<unknown:" file_index ">").
  struct SourceLine {
    std::string_view file;
    bool known_file = false;
    uint64_t file_index = 0;
    uint64_t address = 0;
    uint64_t line = 0;
    uint64_t column = 0;
  };
  std::optional<SourceLine> locate(uint64_t address) const;
  std::optional<uint64_t> map_elf_to_dwarf(uint64_t address) const;

  // True when `name` is a compiler-made variant and variants are skipped.
  bool should_skip_symbol_name(std::string_view name) const;

  BuildStatus status() const { return status_; }
  bool build_failed() const {
    return status_ != BuildStatus::Ok && status_ != BuildStatus::NoDwarf;
  }
  const std::string& build_error() const { return build_error_; }

  // Read-only views of the build, for callers that report on it and for tests.
  const std::string& elffile() const { return elffile_; }
  const std::vector<Span>& scope_ranges() const { return scope_ranges_; }
  const std::vector<Span>& addr_ranges() const { return addr_ranges_; }
  const std::map<std::string, Span>& dwarf_addresses() const { return dwarf_addresses_; }
  const std::set<std::string>& discarded_names() const { return discarded_names_; }
  bool subprogram_map_cached() const { return subprogram_map_cached_; }
  bool supplement_loaded() const { return supplement_usable_; }
  size_t cus_seen() const { return cus_seen_; }
  size_t cus_parsed() const { return cus_parsed_; }
  size_t line_entry_count() const { return rows_.size() + rows_dropped_; }
  // Number of CU line programs read over the whole build (each at most once).
  size_t line_programs_read() const { return line_programs_read_; }
  // Path of this ELF's subprogram-map cache file, empty when it has none.
  const std::string& subprogram_map_file() const { return cache_path_; }

 private:
  struct Row {
    uint64_t address;
    uint32_t file;
    uint32_t line;
    uint32_t column;
    uint32_t cu;  // index into cu_offsets_
  };
  struct Build;  // the LLVM objects of one build; lives only inside the constructor

  // A resolver whose input could not be opened: no tables, `status` and `error` say why.
  Tonsel(std::string elffile, BuildStatus status, std::string error, bool prefix_local,
         bool skip_optimization_variants, std::vector<Span> scope_ranges, logging::Logger* logger);

  void build_cache(const corvalent::ElfFile& elf);
  void build_verified(Build& b);
  void build_cache_for_elf(Build& b, const std::optional<std::set<uint64_t>>& only_cus,
                           bool finalize);
  void load_executable_spans(Build& b);
  bool is_live_code(uint64_t address) const;
  void load_supplement(Build& b);
  std::string debugaltlink_key(Build& b);
  void compute_subprogram_map_file(Build& b);
  bool load_subprogram_map();
  void save_subprogram_map();
  void symbol_pass(Build& b);

  // The start address of the code a symbol value names (the Thumb bit cleared on Arm).
  uint64_t code_address(uint64_t value) const;

  std::string elffile_;
  std::optional<corvalent::Architecture> architecture_;
  bool prefix_local_ = false;
  bool skip_optimization_variants_ = true;
  std::vector<Span> scope_ranges_;
  logging::Logger* logger_;

  BuildStatus status_ = BuildStatus::Ok;
  std::string build_error_;

  std::vector<std::tuple<uint64_t, uint64_t, uint64_t, uint64_t>> elf_to_dwarf_ranges_;
  std::vector<Row> rows_;  // while the build runs; its answers are what stays
  size_t rows_dropped_ = 0;
  // What the row search answers, once per distinct row address (the last row of its
  // sequence at that address; the first sequence read when several hold it), with a page
  // index over the addresses: answer_page_[p] is the first answer at or above
  // answer_base_ + (p << answer_shift_).
  struct Answer {
    const std::string* file;  // null: the file index has no entry in its CU's table
    uint32_t file_index;
    uint32_t line;
    uint32_t column;
  };
  std::vector<uint64_t> answer_addr_;
  std::vector<Answer> answers_;
  std::vector<uint32_t> answer_page_;
  uint64_t answer_base_ = 0;
  unsigned answer_shift_ = 0;
  std::vector<uint64_t> cu_offsets_;
  std::unordered_map<uint64_t, std::unordered_map<uint64_t, std::string>> cu_file_tables_;
  std::vector<Span> addr_ranges_;
  std::unordered_map<uint64_t, std::vector<Span>> cu_declared_spans_;
  std::optional<uint64_t> declared_ranges_violated_;
  size_t cus_seen_ = 0;
  size_t cus_parsed_ = 0;
  size_t line_programs_read_ = 0;
  std::vector<Span> exec_spans_;
  std::unordered_map<uint64_t, size_t> line_entries_;  // row address -> a row index
  std::map<std::string, Span> dwarf_addresses_;
  std::set<std::string> discarded_names_;
  std::set<uint64_t> subprograms_walked_;
  bool subprogram_map_cached_ = false;
  std::set<uint64_t> skipped_cu_offsets_;
  std::optional<std::string> supplement_str_;  // .debug_str of the supplementary file
  bool supplement_usable_ = false;
  std::string input_digest_;
  std::string cache_key_suffix_;
  std::string cache_path_;

  const std::optional<SourcePosition>& memo_resolve_address(uint64_t address) const;
  void build_answers();
  // Index into answers_ of the row that answers for an admitted address; -1 for none.
  ptrdiff_t find_answer(uint64_t address) const;
  bool admitted(uint64_t address) const;
  std::optional<uint64_t> elf_to_dwarf(uint64_t address) const;

  // The two memos, split by address into shards with a lock each, so that threads asking
  // at once rarely wait for each other.
  struct alignas(64) MemoShard {
    std::mutex mutex;
    std::unordered_map<uint64_t, std::optional<SourcePosition>> resolve_cache;
    std::unordered_map<uint64_t, std::optional<uint64_t>> mapping_cache;
  };
  static constexpr unsigned MEMO_SHARD_BITS = 6;
  MemoShard& memo_shard(uint64_t address) const {
    return memo_[(address * 0x9E3779B97F4A7C15ull) >> (64 - MEMO_SHARD_BITS)];
  }
  mutable std::array<MemoShard, size_t{1} << MEMO_SHARD_BITS> memo_;
};

// The ELF whose DWARF describes `elf`: the ELF itself, or `debug` (its debug ELF, may be
// null) when the ELF carries no DWARF and the debug ELF does.
const corvalent::ElfFile& dwarf_file_for(const corvalent::ElfFile& elf, const corvalent::ElfFile* debug);

// The command line's operations. `out` receives what the program prints.
void resolve_all(const std::string& path, logging::Logger& logger);
void resolve_all_in_elf(const std::string& elf_path, logging::Logger& logger);
// Throws UnusableElf with the resolver's build error when the file is missing, not a
// regular file, not an ELF or unreadable; an ELF without DWARF prints "no source info".
struct UnusableElf : std::runtime_error {
  using std::runtime_error::runtime_error;
};
void print_resolved_addresses(const std::string& elf_path, const std::vector<uint64_t>& addresses,
                              std::ostream& out, logging::Logger& logger);
// Integer literal with Python's rules (sign, 0x/0o/0b prefixes, single underscores
// between digits, no leading zero in a decimal other than zero); nothing when invalid.
std::optional<uint64_t> parse_int_literal(std::string_view text);

}  // namespace tonsel
