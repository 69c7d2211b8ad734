// SymbolManager: the symbol picture of one analysed ELF.
//
// Built in one call, in a fixed order: the static symbol tables of the ELF are read (global
// symbols win at shared addresses, versioned copies are added from the dynamic table), all
// names are demangled in one batch by c++filt or rustfilt (in-process fallback), the
// processing pass turns every function and object entry of the ELF and then of the
// optional debug ELF into an ELFSymbol at its effective address (imports at their PLT
// stubs as "name@plt", zero sizes inferred from the next boundary symbol), the record kept
// at every shared address is re-elected by rank, and for Rust programs name_ids become
// keys that survive rebuilds. Afterwards the manager is only read. (The demanglers run as
// child processes while the first pass registers its records; the demangled forms are
// filled in, and the pass's messages given, once their answer is in: the outcome is that
// of the order above.)
//
// `elf_symbols` maps effective address to the record kept there, in insertion order; the
// manager owns the records (shared pointers, so the result model can hold them too).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <tsl/ordered_map.h>
#include <tsl/ordered_set.h>

#include "core/elf_file.h"
#include "core/elf_file_info.h"
#include "support/log.h"
#include "support/subprocess.h"
#include "symbols/elf_symbol.h"
#include "symbols/caskey.h"
#include "symbols/hadrix.h"

namespace corvalent {

// A symbol-table entry as the symbol manager reads it: type, binding and visibility as the
// table's values (elf::STT_*, STB_*, STV_*), the section index either as a number or as
// "SHN_UNDEF", "SHN_ABS", "SHN_COMMON".
struct SymbolEntry {
  std::string name;
  uint64_t st_value = 0;
  uint64_t st_size = 0;
  uint8_t type = elf::STT_NOTYPE;
  uint8_t bind = elf::STB_LOCAL;
  uint8_t visibility = elf::STV_DEFAULT;
  std::optional<uint32_t> section;  // an ordinary section index
  std::string special_index;        // the special index's name when `section` is empty

  bool is_special(std::string_view name_) const { return !section && special_index == name_; }
  static SymbolEntry from(ElfSymbolEntry&& raw);
  static SymbolEntry from(const ElfSymbolView& raw);
  bool operator==(const SymbolEntry&) const = default;
};

// Per-pass state of the size inference: section ends by index and an address index of
// the pass's entry list, built on first use.
struct SizeCache {
  std::unordered_map<uint32_t, uint64_t> section_ends;
  struct Index;
  std::shared_ptr<Index> index;
};

class SymbolManager {
 public:
  // Throws CorvalentException (BAD_INPUT_ERROR, "invalid elf file in symbol manager") when
  // `elf` is null; errors of the ELF reader reach the caller.
  SymbolManager(const ElfFile* elf, const ElfFile* elf_debug, std::string symbol_prefix,
                const ElfFileInfo& elffile_info, bool caller_demangles = false,
                logging::Logger& logger = logging::get_logger("slicer"));

  // The no-parameters (or full) demangled form, or the name itself when unknown.
  std::string get_demangled_name(const std::string& mangled_name, bool no_args = true) const;
  // `symbol_prefix` + symbol for generated names ("sub_" and hex digits), else symbol.
  std::string get_prefixed_symbol_name(const std::string& symbol) const;

  // The symbol-table entries the manager works on, in its order: the symbols of every
  // SHT_SYMTAB (and of a dynamic-symbol table not named ".dynsym") without the unnamed
  // ones; in a linked file an address shared by several entries gives, at each of them,
  // its global entries (else all of them), each followed by copies under the versioned
  // names the dynamic table has at that address.
  static std::vector<SymbolEntry> get_elf_symbols(const ElfFile& elf, bool is_relocatable = false);
  // The same list without copies: `order` points into `tables` (the entries as read) and
  // `versioned` (the copies under versioned names, each made once), which the list owns.
  struct SymbolTableList {
    std::vector<std::vector<SymbolEntry>> tables;
    std::deque<SymbolEntry> versioned;
    std::vector<const SymbolEntry*> order;
  };
  static SymbolTableList read_elf_symbols(const ElfFile& elf, bool is_relocatable = false);
  static uint64_t get_effective_addr(const SymbolEntry& symbol, const ElfFileInfo& elffile_info);
  uint64_t get_section_alignment(int64_t section_index) const;

  static bool _is_operator_keyword(std::string_view text);
  static std::string _strip_function_params(std::string_view demangled);

  // Every symbol in map order, each followed by its aliases.
  std::vector<ELFSymbol*> rust_members() const;
  void _rekey_rust(const tsl::ordered_set<std::string>& also = {});
  static void share_rust_keys(const std::vector<SymbolManager*>& managers);

  // `symbols` is the pass's list of entries (pointers into the list it was given).
  uint64_t _calculate_size(const std::vector<const SymbolEntry*>& symbols,
                           const std::vector<size_t>& sorted_symbol_indices, int64_t idx,
                           const ElfFile& elf, SizeCache& calculate_size_cache) const;

  // The symbols by address, in the manager's order; each carries its aliases.
  const tsl::ordered_map<uint64_t, ELFSymbolPtr>& elf_symbols() const { return elf_symbols_; }
  // The demangled forms (with and without parameters) of each name the demanglers changed;
  // a name they gave back as it was has no entry (its forms are the name itself).
  const std::unordered_map<std::string, std::pair<std::string, std::string>>& mangled_to_demangled() const {
    return mangled_to_demangled_;
  }
  bool is_rust() const { return is_rust_; }
  // The names of the undefined symbols, which a Rust name key must not collide with.
  const tsl::ordered_set<std::string>& rust_undefined() const { return rust_undefined_; }
  // The Rust symbol keys that keep their hash because they collide in this program, and
  // those in effect (two builds compared agree on them).
  const tsl::ordered_set<std::string>& rust_hashed_keys() const { return rust_hashed_keys_; }
  const tsl::ordered_set<std::string>& rust_keys_in_effect() const { return rust_keys_in_effect_; }
  // The relocations in the code of a relocatable object (empty for linked input): they,
  // not the placeholder fields, say where the object's branches go.
  const hadrix::RelocationIndex& relocations() const { return relocations_; }

 private:
  const ElfFile* elf_;
  const ElfFile* elf_debug_;
  std::string symbol_prefix_;
  const ElfFileInfo* elffile_info_;
  tsl::ordered_map<uint64_t, ELFSymbolPtr> elf_symbols_;
  std::unordered_map<std::string, std::pair<std::string, std::string>> mangled_to_demangled_;
  tsl::ordered_set<std::string> rust_undefined_;
  bool is_rust_ = false;
  tsl::ordered_set<std::string> rust_hashed_keys_;
  tsl::ordered_set<std::string> rust_keys_in_effect_;
  hadrix::RelocationIndex relocations_ = hadrix::RelocationIndex::empty();
  struct Pass;

  // The demanglers' runs over the distinct names, under way beside the first pass:
  // c++filt with and without parameters, or rustfilt.
  struct DemanglerRuns {
    std::future<std::optional<support::ProcessResult>> full, no_params, rust;
  };
  // The batch demangling in two halves under one name, the one its messages carry: the
  // first starts the runs; the second waits for them and fills `mangled_to_demangled` from
  // their answer, or in process when a demangler is missing, fails or answers with
  // another number of lines.
  DemanglerRuns demangle_batch(bool rust_elf);
  void demangle_batch(DemanglerRuns& runs, bool rust_elf);
  // The demangler's run over the distinct names, each followed by `separator`.
  std::optional<support::ProcessResult> _run_filt_proc(const std::vector<std::string>& filt_cmd,
                                                       char separator);
  std::optional<support::ProcessResult> _run_cxxfilt(const std::vector<std::string>& extra_args);
  // Keeps the demangled forms of a name, unless both are the name itself.
  void keep_demangled(std::string_view mangled, std::string full, std::string no_params);
  void _demangle_with_package();
  void demangle_rust_in_process();
  void log_no_demangler(const std::string& message);

  // One pass over a list of entries, in two parts. The first registers the records,
  // leaving the demangled forms of the names the demanglers were given to the second,
  // which fills them in and then settles the aliases; so the first can run beside the
  // demanglers.
  std::unique_ptr<Pass> _process_elf_symbols(const std::vector<const SymbolEntry*>& symbols,
                                             const ElfFile& elf_file, bool rust_elf);
  void _process_elf_symbols(Pass& pass);
  std::pair<std::optional<std::string>, const caskey::PLTStubEntry*> _find_plt_stub(
      const Pass& pass, const std::string& symbol_name) const;
  // The record made for one entry, or null when none is made (no address, no size, or a
  // name its address already has).
  ELFSymbolPtr _add_symbol(Pass& pass, uint64_t sym_addr, uint64_t sym_size,
                           const std::string& sym_name, SymbolFact sym_bind, SymbolFact sym_type,
                           SymbolFact sym_visibility,
                           const std::string& associated_object, bool sym_is_import,
                           bool sym_is_plt, bool sym_is_alias);
  void _post_process_elf_symbols();

  logging::Logger* logger_;
  bool caller_demangles_ = false;
  // The distinct names, viewed in the symbol list they come from, in order and as a set:
  // the demanglers' input and the keys of their answer. Only during construction.
  std::vector<std::string_view> symbols_mangled_;
  std::unordered_set<std::string_view> demangle_keys_;
};

}  // namespace corvalent
