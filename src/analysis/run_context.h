// RunContext: one ELF, one analysis run.
//
// The context holds what a run opens and derives before any block is built: the opened
// ELF (and its debug ELF), the ELF facts (`ElfFileInfo`), the symbol and variable
// managers, the scope and the options. It is built once, by its constructor (which does
// the expensive opening work and refuses runs this build cannot do), and read through
// const accessors by the block builder and every writer; nothing in it changes after.
//
// One symbol selection (`get_all_elf_symbols` with the skip rule) and one scope rule
// (`symbol_is_in_scope`) serve the block builder, the scope growth and the writers alike,
// so they agree on which functions are relevant and in scope.
//
// Every log line of the run goes to the logger the context was given.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/constants.h"
#include "core/elf_file.h"
#include "core/elf_file_info.h"
#include "core/options.h"
#include "support/log.h"
#include "analysis/data_model.h"
#include "symbols/elf_symbol.h"
#include "symbols/symbol_manager.h"
#include "symbols/var_manager.h"

namespace corvalent {

class RunContext {
 public:
  RunContext(const AnalyserOptions& options, logging::Logger& logger);
  ~RunContext();
  RunContext(const RunContext&) = delete;
  RunContext& operator=(const RunContext&) = delete;

  const AnalyserOptions& options() const { return options_; }
  logging::Logger& logger() const { return *logger_; }

  const std::string& elf_file_path() const { return elf_file_path_; }
  const std::string& elf_debug_file_path() const { return elf_debug_file_path_; }
  const std::string& elf_base_name() const { return elf_base_name_; }
  const std::string& elf_hash() const { return elf_hash_; }
  // The digest of the debug ELF's bytes; empty without one.
  const std::string& elf_debug_hash() const { return elf_debug_hash_; }
  const ElfFile& elf() const { return *elf_; }
  const ElfFile* elf_debug() const { return elf_debug_.get(); }
  const ElfFileInfo& elffile_info() const { return *elffile_info_; }
  Architecture architecture() const { return elffile_info_->architecture(); }
  const SymbolManager& symbol_manager() const { return *symbol_manager_; }
  // The one change a run may make to its symbols after construction: the binary diff lets
  // two Rust builds agree on which symbol keys keep their hash, before either is analysed.
  SymbolManager& mutable_symbol_manager() { return *symbol_manager_; }
  const VarManager& var_manager() const { return *var_manager_; }
  const DepsInfo& deps_info() const { return deps_info_; }
  // The scope's function names, sorted and unique; empty for the whole ELF.
  const std::vector<std::string>& scope_functions() const { return scope_functions_; }
  // Where the CFG engine keeps its cache for this ELF, options and scope.
  const std::string& cfg_file() const { return cfg_file_; }
  // Whether the run builds its blocks with the CFG engine (the architecture's choice, or
  // the caller's; never for a relocatable object).
  bool use_engine() const { return use_engine_; }
  // Whether the run names functions of a stripped ELF with generated symbols.
  bool use_gen_symbols() const { return use_gen_symbols_; }

  // Whether a run builds its blocks with the CFG engine: the caller's choice when it makes
  // one, else the architecture's default; never for a relocatable object. The one rule, for
  // the run and for a caller that must know the answer before it (the trace run names its
  // caches by it).
  static bool uses_engine(Architecture architecture, bool relocatable, std::optional<bool> requested);

  // Symbol selection.
  bool should_skip_symbol(const ELFSymbol& elf_symbol) const;
  std::vector<ELFSymbolPtr> get_all_elf_symbols(std::optional<uint8_t> symbol_type = std::nullopt,
                                                bool skip_symbols = true) const;

  // Scope.
  static std::set<std::string> scope_names_of(const ELFSymbol& symbol);
  bool symbol_is_in_scope(const ELFSymbol* symbol) const;
  bool function_is_in_scope(const FunctionInfo& function_info) const;

 private:
  AnalyserOptions options_;
  logging::Logger* logger_;
  std::string elf_file_path_;
  std::string elf_debug_file_path_;
  std::string elf_base_name_;
  std::string elf_hash_;
  std::string elf_debug_hash_;
  std::shared_ptr<const ElfFile> elf_;
  std::shared_ptr<const ElfFile> elf_debug_;
  std::shared_ptr<ElfFileInfo> elffile_info_;
  std::unique_ptr<SymbolManager> symbol_manager_;
  std::unique_ptr<VarManager> var_manager_;
  DepsInfo deps_info_;
  std::vector<std::string> scope_functions_;
  std::set<std::string> scope_name_set_;
  std::string cfg_file_;
  bool use_engine_ = false;
  bool use_gen_symbols_ = false;
};

}  // namespace corvalent
