// ElfAnalyser: one ELF, one analysis run.
//
// The analyser owns everything built for a run: the opened ELF (and its debug ELF), the
// ELF facts (`ElfFileInfo`), the symbol and variable managers, the choice of block
// builder, the scope, and once built the analysis result (`CustomElfData`) that every
// writer reads. The construction does the expensive opening work; `get_elf_data` builds
// the result on first demand; the writers turn it into the run's outputs; `cleanup`
// drops the large members and may run any number of times.
//
// One symbol selection (`get_all_elf_symbols` with the skip rule), one scope rule
// (`symbol_is_in_scope`) and one jump-target classification (`get_jump_targets`) serve the
// block builder, the scope growth and the writers alike, so they agree on which
// functions are relevant, in scope, and at the far end of an inter-procedural edge.
//
// Unresolved branch targets carry the address UNRESOLVED_ADDR (written "-1") in every
// graph and call graph.
//
// Every log line of the run goes to the logger the analyser was given.
#pragma once

#include <tsl/ordered_map.h>
#include <tsl/ordered_set.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "analysis/disassembly.h"
#include "core/constants.h"
#include "core/elf_file.h"
#include "core/elf_file_info.h"
#include "core/insn.h"
#include "core/options.h"
#include "support/log.h"
#include "symbols/data_model.h"
#include "symbols/elf_symbol.h"
#include "symbols/symbol_manager.h"
#include "symbols/var_manager.h"

namespace tonsel {
class Tonsel;
}

namespace corvalent {

class OutputBuffer;

// The address an unresolved branch target carries in graphs and call graphs; printed as
// "-1" wherever it is written out.
inline constexpr uint64_t UNRESOLVED_ADDR = ~uint64_t{0};

// Relevant functions: address -> symbol, in the symbol manager's order, skip rule applied.
using RelevantFunctions = tsl::ordered_map<uint64_t, ELFSymbolPtr>;
// Addresses of every function symbol, skip rule not applied.
using AllFunctions = std::unordered_set<uint64_t>;

struct JumpTargetPair {
  JumpTarget kind;
  uint64_t addr;  // UNRESOLVED_ADDR for UNRESOLVED and UNDEFINED
  bool operator==(const JumpTargetPair&) const = default;
};

// One source position of one instruction address.
struct DWARFAddressSourceInfo {
  uint64_t address = 0;
  uint64_t entry_address = 0;
  uint64_t line = 0;
  uint64_t column = 0;
  std::string source;
};

class ElfAnalyser {
 public:
  static constexpr std::array<std::string_view, 4> SCOPE_NAME_ATTRS = {"name", "name_id", "demangled_name",
                                                                       "short_name"};

  ElfAnalyser(const AnalyserOptions& options, logging::Logger& logger);
  ~ElfAnalyser();
  ElfAnalyser(const ElfAnalyser&) = delete;
  ElfAnalyser& operator=(const ElfAnalyser&) = delete;

  // Analysis data and lifecycle.
  CustomElfData& get_elf_data();
  void cleanup();

  // Symbol selection.
  bool _should_skip_symbol(const ELFSymbol& elf_symbol) const;
  std::vector<ELFSymbolPtr> get_all_elf_symbols(std::string_view symbol_type = "", bool skip_symbols = true) const;
  std::vector<ELFSymbolPtr> get_symbols(const std::string& name, std::string_view symbol_type = "",
                                        bool skip_symbols = true) const;

  // Scope.
  static std::set<std::string> scope_names_of(const ELFSymbol& symbol);
  bool symbol_is_in_scope(const ELFSymbol* symbol) const;
  bool function_is_in_scope(const FunctionInfo& function_info) const;
  tsl::ordered_set<uint64_t> call_targets_of(const ELFSymbol& symbol, const Asm& asm_,
                                             const RelevantFunctions& relevant_functions,
                                             const AllFunctions& all_functions) const;
  std::vector<std::string> scope_with_call_targets(const RelevantFunctions& relevant_functions,
                                                   const AllFunctions& all_functions) const;
  AsmPerSymbol disassemble_in_scope(const RelevantFunctions& relevant_functions,
                                    const AllFunctions& all_functions) const;

  // Jump targets and stub records.
  std::vector<JumpTargetPair> get_jump_targets(const Insn& insn, const ELFSymbol& symbol,
                                               const RelevantFunctions& relevant_functions,
                                               const AllFunctions& all_functions,
                                               const std::map<uint64_t, std::vector<uint64_t>>& jump_tables = {}) const;
  static SymbolDataPtr gen_stub_target_symbol(uint64_t address, JumpTarget jump_target, bool is_rust);
  static bool is_stub_symbol(std::string_view name);

  // Capstone block builder.
  CustomElfData build_elf_data_capstone();
  static bool is_block_alignment(const std::vector<InsnPtr>& instructions, Architecture architecture);
  static uint64_t get_block_size(const std::vector<InsnPtr>& block_instructions);

  // Symbol-level writers.
  void generate_elf_info_file(const std::string& out_elfinfo_file);
  void generate_symmap_file(const std::string& out_sym_map_file);
  void generate_callgraph_file(const std::string& output_dotfile_path);
  std::string get_target_container(const CustomElfSymbolData& elf_function) const;

  // Segment and block writers.
  void generate_segments_file(const std::string& output_file_path);
  void generate_blocks_file(const std::string& blocks_file_path);
  // Lazily built per-function inputs of the two writers, with the architecture.
  std::vector<std::pair<std::shared_ptr<FunctionInfo>, Architecture>> build_function_info();
  BlockPtr successor_block(const CustomElfSymbolData& elf_function, uint64_t address,
                           const tsl::ordered_map<uint64_t, SymbolDataPtr>& relevant_functions);
  std::vector<std::pair<uint64_t, uint64_t>> dwarf_scope_ranges() const;
  std::shared_ptr<tonsel::Tonsel> _get_tonsel();
  static std::vector<DWARFAddressSourceInfo> get_dwarf_source_info_for_addresses(
      const std::vector<uint64_t>& addresses, const tonsel::Tonsel* resolver);
  static std::string calc_min_max_coordinates_from_source_info(
      const std::vector<DWARFAddressSourceInfo>& dwarf_source_info);
  tsl::ordered_map<std::string, std::string> generate_dwarf_source_info();

  logging::Logger& logger() const { return *logger_; }

  // Fields, in the order the constructor first sets them.
  bool filter_functions = false;
  std::string symbol_prefix;
  bool show_progress = false;
  bool compress_out_csv = false;
  bool include_unknown = false;
  std::string out_asm_file;
  std::string elf_hash;
  std::string elf_file_path;
  std::string elf_debug_file_path;
  std::string elf_base_name;
  std::shared_ptr<ElfFileInfo> elffile_info;
  std::shared_ptr<const ElfFile> elf;
  std::shared_ptr<const ElfFile> elf_debug;
  std::unique_ptr<SymbolManager> symbol_manager;
  std::unique_ptr<VarManager> var_manager;
  std::unique_ptr<CustomElfData> elf_data;
  // The CFG-engine project; its presence is the one sign that the run uses the engine.
  // The engine road is not built yet, so a run that needs it is refused at construction.
  bool elf_angr_project = false;
  bool resolve_indirect_jumps = true;
  int indirect_jumps_timeout = -1;
  bool use_tonsel = true;
  bool use_dwarf_line_ent = false;
  std::shared_ptr<tonsel::Tonsel> tonsel;
  // build_function_info's result and the analysis result it was built from.
  std::pair<std::vector<std::pair<std::shared_ptr<FunctionInfo>, Architecture>>, const CustomElfData*> function_info_;
  bool use_gen_symbols = false;
  bool dump_cfg = false;
  std::vector<std::string> scope_functions;
  std::set<std::string> scope_name_set;
  std::string cfg_file;
  DepsInfo deps_info;

 private:
  logging::Logger* logger_;
  bool cleaned_up_ = false;
};

// The per-function row sequences of the two tables (lazy: each next() computes one row).
class RowSequence {
 public:
  virtual ~RowSequence() = default;
  // The next row, or none once the function's rows are done.
  virtual std::optional<std::vector<std::string>> next() = 0;
  // Appends the next row to `out` as one CSV record; false once the rows are done.
  virtual bool write_next(OutputBuffer& out);
};

std::unique_ptr<RowSequence> build_elf_segments_per_function(std::shared_ptr<FunctionInfo> function_info,
                                                             Architecture architecture,
                                                             logging::Logger& logger);
std::unique_ptr<RowSequence> build_elf_blocks_per_function(std::shared_ptr<FunctionInfo> function_info,
                                                           Architecture architecture, logging::Logger& logger);

// "0x" and lower-case hexadecimal digits; "-1" for UNRESOLVED_ADDR.
std::string hex_addr(uint64_t value);

}  // namespace corvalent
