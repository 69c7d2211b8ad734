/*
 * Turns the caller's options into the state that one analysis run works from: the loaded ELF and
 * optional debug ELF with their digests, the choice of engine, the cache file path, the function
 * scope and the symbol and variable managers. The constructor does this in one pass and throws on
 * the first input it cannot accept, so the checks run in dependency order: paths, loading, ELF
 * properties, engine, cache, managers. The remaining methods read that state to answer which
 * symbols and functions a run looks at.
 */
#include "analysis/run_context.h"

#include <fmt/format.h>

#include <filesystem>

#include "core/corvalent_utils.h"
#include "core/opened_elf.h"
#include "storage/pellam.h"
#include "support/errors.h"
#include "support/posixpath.h"
#include "support/utility_cache.h"

namespace corvalent {

namespace {

// The engine's name of an architecture, as the log reports the project.
std::string_view engine_architecture_name(Architecture arch) {
  return arch == Architecture::AARCH64 ? "AARCH64" : arch == Architecture::ARM_CORTEXM ? "ARMCortexM" : to_string(arch);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Construction

RunContext::RunContext(const AnalyserOptions& o, logging::Logger& logger) : options_(o), logger_(&logger) {
  LOG_INFO(logger, "initializing new elf analyser for elf: {}", o.elf_file_path);
  if (!CorvalentUtils::validate_file_path(o.elf_file_path)) {
    // The file counts as missing only when the lookup itself succeeds and finds nothing. An empty
    // path, an embedded NUL, or a lookup that fails (an unreadable parent folder, for instance)
    // sets no such proof and falls through to the general bad-input error, as does a directory.
    std::error_code ec;
    if (!o.elf_file_path.empty() && o.elf_file_path.find('\0') == std::string::npos &&
        !std::filesystem::exists(o.elf_file_path, ec) && !ec)
      throw MissingInput(o.elf_file_path, "invalid elf file " + o.elf_file_path + ": no such file");
    throw CorvalentException(CorvalentError::BAD_INPUT_ERROR, "invalid elf file " + o.elf_file_path + ": not a regular file");
  }
  elf_file_path_ = posixpath::abspath(o.elf_file_path);
  if (o.opened_debug_elf) {
    // Opened by the caller (fetched from object storage, it may have no local path).
    elf_debug_file_path_ = o.opened_debug_elf->path;
  } else if (CorvalentUtils::validate_file_path(o.elf_debug_file_path)) {
    elf_debug_file_path_ = posixpath::abspath(o.elf_debug_file_path);
  } else if (!o.elf_debug_file_path.empty()) {
    // A debug ELF asked for and not there is a missing input: a run without it would give
    // answers without the lines and names that were asked for.
    throw CorvalentException(CorvalentError::BAD_INPUT_ERROR,
                             "debug elf file " + o.elf_debug_file_path + " not found");
  }
  elf_base_name_ = posixpath::basename(elf_file_path_);

  try {
    // What the caller opened and hashed already is read as it is; anything else is read
    // once, its digest made from the bytes read.
    const OpenedElf elf = o.opened_elf ? *o.opened_elf : OpenedElf::open(elf_file_path_);
    elf_ = elf.file;
    elf_hash_ = elf.digest;
    if (!elf_debug_file_path_.empty()) {
      const OpenedElf debug = o.opened_debug_elf ? *o.opened_debug_elf : OpenedElf::open(elf_debug_file_path_);
      elf_debug_ = debug.file;
      elf_debug_hash_ = debug.digest;
    }
  } catch (const ElfError&) {
    throw;  // bad input, already naming the file and the cause
  } catch (const std::exception& e) {
    throw CorvalentException(CorvalentError::INTERNAL_ERROR, std::string("loading elf file failed: ") + e.what());
  }

  elffile_info_ = std::make_shared<ElfFileInfo>(elf_, elf_file_path_, o.provided_architecture, &logger);

  if (elffile_info_->is_stripped() && !o.allow_stripped)
    throw CorvalentException(CorvalentError::ELF_STRIPPED,
                             "stripped elf: " + elf_file_path_ +
                                 " has no symbol table (--allow-stripped analyses it with generated names, a "
                                 "Cortex-M ELF with --use-angr as well; varnock restores its symbols)");

  // From here on the local value is the decision, not the request: it may differ from `o.use_angr`
  // in both directions.
  const bool use_angr = uses_engine(elffile_info_->architecture(), elffile_info_->is_relocatable(), o.use_angr);
  // An architecture without an engine entry counts as not allowed, so requesting the engine for it
  // throws, while leaving the option unset lets the run go on without the engine.
  if (use_angr && !architecture_engine_support(elffile_info_->architecture()).value_or(EngineSupport{false, false}).allowed)
    throw CorvalentException(CorvalentError::INTERNAL_ERROR,
                             std::string(to_string(elffile_info_->architecture())) +
                                 " architecture not supported in angr mode");
  // Stripped input gets this far only with `allow_stripped`. Past this check a stripped ELF
  // implies the engine, which the generated symbols below depend on.
  if (!use_angr && elffile_info_->is_stripped())
    throw CorvalentException(CorvalentError::INTERNAL_ERROR,
                             "stripped ELF not supported without angr mode: give --use-angr with --allow-stripped");
  use_engine_ = use_angr;
  if (use_engine_)
    LOG_INFO(logger, "new angr project created for architecture: {}", engine_architecture_name(elffile_info_->architecture()));

  // A stripped ELF names the functions the CFG finds with symbols of its own.
  use_gen_symbols_ = elffile_info_->is_stripped() && use_engine_;
  std::string cfg_dir = o.cfg_dir;
  // The cache is read and replaced as a local file only.
  if (pellam::Path::is_s3(cfg_dir))
    throw CorvalentException(CorvalentError::BAD_INPUT_ERROR, "the CFG cache folder must be a local folder: " + cfg_dir);
  // The folder is created only when a CFG will be written; a run that merely reads the cache
  // leaves the file system alone.
  if (o.dump_cfg && !cfg_dir.empty()) pellam::Path::makedirs(cfg_dir);
  if (!cfg_dir.empty()) cfg_dir = pellam::Path::abspath(cfg_dir);

  // Going through a set sorts the names and drops duplicates, so {"b", "a", "b"} gives the scope
  // text "a,b", and the same scope in another order leads to the same cache file. An empty list is
  // treated like no list: no restriction.
  if (o.scope_functions && !o.scope_functions->empty()) {
    std::set<std::string> names(o.scope_functions->begin(), o.scope_functions->end());
    scope_functions_.assign(names.begin(), names.end());
    scope_name_set_ = std::move(names);
  }
  std::string scope_text;
  for (size_t i = 0; i < scope_functions_.size(); ++i) scope_text += (i ? "," : "") + scope_functions_[i];
  // Without a cache folder the file is placed beside the ELF.
  cfg_file_ = posixpath::join(cfg_dir.empty() ? posixpath::dirname(elf_file_path_) : cfg_dir,
                              utility::gen_cfg_file(elf_hash_, use_gen_symbols_, scope_text));

  if (o.deps_info && !o.deps_info->empty()) deps_info_ = *o.deps_info;

  // Both managers take bare pointers and the ELF properties, so they come after loading, and
  // `elf_` and `elf_debug_` must stay alive while they are in use.
  symbol_manager_ = std::make_unique<SymbolManager>(elf_.get(), elf_debug_.get(), o.symbol_prefix, *elffile_info_,
                                                    o.caller_demangles, logger);
  var_manager_ = std::make_unique<VarManager>(elf_.get(), o.symbol_prefix, use_gen_symbols_, o.filter_functions,
                                              elffile_info_.get(), logger);
}

RunContext::~RunContext() = default;

bool RunContext::uses_engine(Architecture architecture, bool relocatable, std::optional<bool> requested) {
  // Comes before the request is looked at: a relocatable object runs without the engine even when
  // `requested` is true.
  if (relocatable) return false;
  return requested.value_or(architecture_engine_support(architecture).value_or(EngineSupport{false, false}).by_default);
}

// ---------------------------------------------------------------------------------------
// Symbol selection

bool RunContext::should_skip_symbol(const ELFSymbol& s) const {
  // With filtering off nothing is skipped, not even symbols at address 0.
  if (!options_.filter_functions) return false;
  if (s.addr() == 0) return true;
  if (s.name().empty()) return true;
  if (s.name() == "UnresolvableJumpTarget" || s.name() == "UnresolvableCallTarget") return true;
  // The order matters: `main` is kept even if it is hidden or generated, but not if its address is
  // 0, which was tested above.
  if (s.demangled_name() == "main") return false;
  if (s.visibility() == elf::STV_HIDDEN) return true;
  // Generated symbols are kept for a stripped ELF, where they stand in for the missing symbol
  // table.
  if (s.generated() && !elffile_info_->is_stripped()) return true;
  for (std::string_view prefix : SYMBOL_PREFIXES_TO_SKIP)
    if (std::string_view(s.demangled_name()).starts_with(prefix)) return true;
  // Tests on the engine's knowledge base apply only to runs with the engine.
  return false;
}

// `skip_symbols` has an effect only when `filter_functions` is on; without a `symbol_type`,
// symbols of every type are returned.
std::vector<ELFSymbolPtr> RunContext::get_all_elf_symbols(std::optional<uint8_t> symbol_type, bool skip_symbols) const {
  std::vector<ELFSymbolPtr> out;
  for (const auto& [addr, sym] : symbol_manager_->elf_symbols()) {
    if (skip_symbols && should_skip_symbol(*sym)) continue;
    if (symbol_type && sym->type() != symbol_type) continue;
    out.push_back(sym);
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Scope

std::set<std::string> RunContext::scope_names_of(const ELFSymbol& symbol) {
  return {symbol.name(), symbol.name_id(), symbol.demangled_name(), symbol.short_name()};
}

// One matching name form is enough. With an empty scope this returns false, whereas
// `function_is_in_scope` returns true, so callers must handle the unrestricted case themselves.
bool RunContext::symbol_is_in_scope(const ELFSymbol* symbol) const {
  if (!symbol) return false;
  for (const auto& n : scope_names_of(*symbol))
    if (scope_name_set_.contains(n)) return true;
  return false;
}

bool RunContext::function_is_in_scope(const FunctionInfo& function_info) const {
  if (scope_functions_.empty()) return true;
  // A function without a symbol has no name to compare and stays in scope, even when the scope is
  // restricted.
  if (!function_info.elf_function || !function_info.elf_function->symbol) return true;
  return symbol_is_in_scope(function_info.elf_function->symbol.get());
}

}  // namespace corvalent
