#include "analysis/elf_analyser.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "core/corvalent_utils.h"
#include "storage/pellam.h"
#include "disasm/elf_instruction.h"
#include "dwarf/tonsel.h"
#include "support/errors.h"
#include "support/insns.h"
#include "support/posixpath.h"
#include "support/pyformat.h"
#include "support/utility_cache.h"
#include "symbols/utility_elf_symbols.h"

namespace corvalent {

std::string hex_addr(uint64_t value) {
  if (value == UNRESOLVED_ADDR) return "-1";
  return fmt::format("{:#x}", value);
}

namespace {

// The CFG cache file name of one analyser: a plain file name fixed by the ELF's digest,
// the generated-symbols flag, the filter flag and the scope.
std::string gen_cfg_file_slim(const std::string& elf_hash, bool use_gen_symbols, bool filter_functions,
                              const std::string& scope_text) {
  std::string name = elf_hash + "_" + (use_gen_symbols ? "gen" : "nogen") + "_" + (filter_functions ? "filtered" : "all");
  if (!scope_text.empty()) name += "_" + utility::hash_text_xxh128(scope_text).substr(0, 16);
  return name + ".cfg";
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Construction and lifecycle

ElfAnalyser::ElfAnalyser(const AnalyserOptions& o, logging::Logger& logger) : logger_(&logger) {
  LOG_INFO(logger, "initializing new elf analyser for elf: {}", o.elf_file_path);
  filter_functions = o.filter_functions;
  symbol_prefix = o.symbol_prefix;
  show_progress = o.show_progress;
  compress_out_csv = o.compress_out_csv;
  include_unknown = o.include_unknown;
  out_asm_file = o.out_asm_file;
  resolve_indirect_jumps = o.resolve_indirect_jumps;
  indirect_jumps_timeout = o.indirect_jumps_timeout;

  if (!CorvalentUtils::validate_file_path(o.elf_file_path))
    throw CorvalentException(CorvalentError::BAD_INPUT_ERROR, "invalid elf file");
  elf_file_path = posixpath::abspath(o.elf_file_path);
  if (CorvalentUtils::validate_file_path(o.elf_debug_file_path)) {
    elf_debug_file_path = posixpath::abspath(o.elf_debug_file_path);
  } else if (!o.elf_debug_file_path.empty()) {
    // Not a failure: the run goes on without the debug ELF, but say so.
    LOG_WARNING(logger, "debug elf file {} not found; continuing without it", o.elf_debug_file_path);
  }
  elf_base_name = posixpath::basename(elf_file_path);
  elf_hash = utility::hash_file_xxh128(elf_file_path);

  try {
    elf = std::shared_ptr<const ElfFile>(ElfFile::open(elf_file_path));
    if (!elf_debug_file_path.empty()) elf_debug = std::shared_ptr<const ElfFile>(ElfFile::open(elf_debug_file_path));
  } catch (const ElfError&) {
    throw;  // bad input, already naming the file and the cause
  } catch (const std::exception& e) {
    throw CorvalentException(CorvalentError::INTERNAL_ERROR, std::string("loading elf file failed: ") + e.what());
  }

  elffile_info = std::make_shared<ElfFileInfo>(elf, elf_file_path, o.provided_architecture, &logger);

  if (elffile_info->is_stripped && !o.allow_stripped)
    throw CorvalentException(CorvalentError::ELF_STRIPPED, "stripped elf");

  auto support = architecture_engine_support(elffile_info->architecture);
  EngineSupport row = support.value_or(EngineSupport{false, false});
  bool use_angr = o.use_angr.value_or(row.by_default);
  if (elffile_info->is_relocatable) use_angr = false;
  if (use_angr && !row.allowed)
    throw CorvalentException(CorvalentError::INTERNAL_ERROR,
                             std::string(to_string(elffile_info->architecture)) +
                                 " architecture not supported in angr mode");
  if (!use_angr && elffile_info->is_stripped)
    throw CorvalentException(CorvalentError::INTERNAL_ERROR, "stripped ELF not supported without angr mode");
  if (use_angr) {
    // The CFG-engine road is not part of this build yet.
    throw CorvalentException(
        CorvalentError::UNSUPPORTED_FEATURE_ERROR,
        fmt::format("analysis with the CFG engine (angr mode) is not available yet for {} ELF {}; "
                    "run without it (--no-use-angr) to use the capstone block builder",
                    to_string(elffile_info->architecture), elf_base_name));
  }

  use_gen_symbols = elffile_info->is_stripped && elf_angr_project;
  dump_cfg = o.dump_cfg;
  std::string cfg_dir = o.cfg_dir;
  if (dump_cfg && !cfg_dir.empty()) pellam::Path::makedirs(cfg_dir);
  if (!cfg_dir.empty()) cfg_dir = pellam::Path::abspath(cfg_dir);

  if (o.scope_functions && !o.scope_functions->empty()) {
    std::set<std::string> names(o.scope_functions->begin(), o.scope_functions->end());
    scope_functions.assign(names.begin(), names.end());
    scope_name_set = std::move(names);
  }
  std::string scope_text;
  for (size_t i = 0; i < scope_functions.size(); ++i) scope_text += (i ? "," : "") + scope_functions[i];
  cfg_file = posixpath::join(cfg_dir.empty() ? posixpath::dirname(elf_file_path) : cfg_dir,
                             gen_cfg_file_slim(elf_hash, use_gen_symbols, filter_functions, scope_text));

  if (o.deps_info && !o.deps_info->empty()) deps_info = *o.deps_info;

  symbol_manager = std::make_unique<SymbolManager>(elf.get(), elf_debug.get(), symbol_prefix, *elffile_info,
                                                   o.caller_demangles, logger);
  var_manager = std::make_unique<VarManager>(elf.get(), symbol_prefix, use_gen_symbols, filter_functions,
                                             elffile_info.get(), logger);
}

ElfAnalyser::~ElfAnalyser() {
  try {
    cleanup();
  } catch (...) {
  }
}

CustomElfData& ElfAnalyser::get_elf_data() {
  if (elf_data) return *elf_data;
  // Only the capstone builder exists; the constructor refuses runs that need the engine.
  elf_data = std::make_unique<CustomElfData>(build_elf_data_capstone());
  if (elf_data->statistics) {
    double coverage = elf_data->statistics->relevant_functions_coverage;
    LOG_INFO(*logger_, "relevant functions coverage: {}%", pyformat::float_repr(coverage));
    if (coverage != 100.0) {
      std::unordered_set<std::string> processed;
      for (const auto& f : elf_data->functions) processed.insert(f->symbol->name_id);
      for (const auto& sym : get_all_elf_symbols("STT_FUNC")) {
        if (processed.contains(sym->name_id)) continue;
        bool in_segment = std::any_of(elffile_info->load_segments.begin(), elffile_info->load_segments.end(),
                                      [&](const LoadSegment& s) { return s.start <= sym->addr && sym->addr < s.end; });
        bool in_section = std::any_of(elffile_info->exec_sections.begin(), elffile_info->exec_sections.end(),
                                      [&](const ExecSection& s) { return s.begin <= sym->addr && sym->addr < s.end + 1; });
        std::string reason;
        if (!in_segment && !in_section)
          reason = fmt::format("address {:#x} outside of elf's loaded segments and executable sections", sym->addr);
        LOG_DEBUG(*logger_, "missing function: {}. reason: {}", sym->name_id, reason);
      }
    }
  }
  return *elf_data;
}

void ElfAnalyser::cleanup() {
  // The ELF readers own their mapped files; dropping them closes the files.
  function_info_ = {};
  elf_data.reset();
  tonsel.reset();
  var_manager.reset();
  symbol_manager.reset();
  elffile_info.reset();
  elf_debug.reset();
  elf.reset();
  elf_angr_project = false;
  cleaned_up_ = true;
}

// ---------------------------------------------------------------------------------------
// Symbol selection

bool ElfAnalyser::_should_skip_symbol(const ELFSymbol& s) const {
  if (!filter_functions) return false;
  if (s.addr == 0) return true;
  if (s.name.empty()) return true;
  if (s.name == "UnresolvableJumpTarget" || s.name == "UnresolvableCallTarget") return true;
  if (s.demangled_name == "main") return false;
  if (s.visibility && *s.visibility == "STV_HIDDEN") return true;
  if (s.generated && !elffile_info->is_stripped) return true;
  for (std::string_view prefix : SYMBOL_PREFIXES_TO_SKIP)
    if (std::string_view(s.demangled_name).starts_with(prefix)) return true;
  // Tests on the engine's knowledge base apply only to runs with the engine.
  return false;
}

std::vector<ELFSymbolPtr> ElfAnalyser::get_all_elf_symbols(std::string_view symbol_type, bool skip_symbols) const {
  std::vector<ELFSymbolPtr> out;
  for (const auto& [addr, sym] : symbol_manager->elf_symbols) {
    if (skip_symbols && _should_skip_symbol(*sym)) continue;
    if (!symbol_type.empty() && sym->type != symbol_type) continue;
    out.push_back(sym);
  }
  return out;
}

std::vector<ELFSymbolPtr> ElfAnalyser::get_symbols(const std::string& name, std::string_view symbol_type,
                                                   bool skip_symbols) const {
  std::vector<ELFSymbolPtr> out;
  if (name.empty()) return out;
  for (const auto& sym : get_all_elf_symbols(symbol_type, skip_symbols)) {
    if (sym->name == name) out.push_back(sym);
    for (const auto& alias : sym->aliases)
      if (alias->name == name) out.push_back(alias);
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// Scope

std::set<std::string> ElfAnalyser::scope_names_of(const ELFSymbol& symbol) {
  return {symbol.name, symbol.name_id, symbol.demangled_name, symbol.short_name};
}

bool ElfAnalyser::symbol_is_in_scope(const ELFSymbol* symbol) const {
  if (!symbol) return false;
  for (const auto& n : scope_names_of(*symbol))
    if (scope_name_set.contains(n)) return true;
  return false;
}

bool ElfAnalyser::function_is_in_scope(const FunctionInfo& function_info) const {
  if (scope_functions.empty()) return true;
  if (!function_info.elf_function || !function_info.elf_function->symbol) return true;
  return symbol_is_in_scope(function_info.elf_function->symbol.get());
}

tsl::ordered_set<uint64_t> ElfAnalyser::call_targets_of(const ELFSymbol& symbol, const Asm& asm_,
                                                        const RelevantFunctions& relevant_functions,
                                                        const AllFunctions& all_functions) const {
  tsl::ordered_set<uint64_t> out;
  for (const auto& insn : asm_.instructions) {
    if (!ElfInstruction::is_jump(*insn, elffile_info->architecture)) continue;
    for (const auto& t : get_jump_targets(*insn, symbol, relevant_functions, all_functions, asm_.jump_tables)) {
      if (t.kind == JumpTarget::INTER && t.addr != symbol.addr) out.insert(t.addr);
    }
  }
  return out;
}

std::vector<std::string> ElfAnalyser::scope_with_call_targets(const RelevantFunctions& relevant_functions,
                                                              const AllFunctions& all_functions) const {
  RelevantFunctions in_scope;
  for (const auto& [addr, sym] : relevant_functions)
    if (symbol_is_in_scope(sym.get())) in_scope.insert({addr, sym});
  if (in_scope.empty()) return scope_functions;
  DisassembleRequest req{.elffile_info = elffile_info.get(), .relevant_symbols = &in_scope,
                         .include_unknown = include_unknown};
  auto disassembly = disassemble_symbols(req, *logger_);
  std::set<std::string> names(scope_functions.begin(), scope_functions.end());
  for (const auto& [addr, sa] : disassembly) {
    for (uint64_t target : call_targets_of(*sa.symbol, sa.asm_, relevant_functions, all_functions)) {
      auto it = relevant_functions.find(target);
      if (it != relevant_functions.end()) names.insert(it->second->name);
    }
  }
  if (names.size() > scope_functions.size())
    LOG_INFO(*logger_, "scope grew from {} to {} function(s) to keep call edges named", scope_functions.size(),
             names.size());
  return {names.begin(), names.end()};
}

AsmPerSymbol ElfAnalyser::disassemble_in_scope(const RelevantFunctions& relevant_functions,
                                               const AllFunctions& all_functions) const {
  DisassembleRequest req{.elffile_info = elffile_info.get(), .relevant_symbols = &relevant_functions,
                         .out_asm_file = out_asm_file, .include_unknown = include_unknown};
  if (scope_functions.empty()) return disassemble_symbols(req, *logger_);
  RelevantFunctions in_scope;
  for (const auto& [addr, sym] : relevant_functions)
    if (symbol_is_in_scope(sym.get())) in_scope.insert({addr, sym});
  if (in_scope.empty()) {
    std::string joined;
    for (size_t i = 0; i < scope_functions.size(); ++i) joined += (i ? "," : "") + scope_functions[i];
    LOG_WARNING(*logger_, "scope {} matched no symbol; disassembling nothing", joined);
    return {};
  }
  req.scope_symbols = &in_scope;
  req.expand_scope = [&](const ELFSymbol& symbol, const Asm& asm_) {
    return call_targets_of(symbol, asm_, relevant_functions, all_functions);
  };
  return disassemble_symbols(req, *logger_);
}

// ---------------------------------------------------------------------------------------
// Jump targets

std::vector<JumpTargetPair> ElfAnalyser::get_jump_targets(const Insn& insn, const ELFSymbol& symbol,
                                                          const RelevantFunctions& relevant_functions,
                                                          const AllFunctions& all_functions,
                                                          const std::map<uint64_t, std::vector<uint64_t>>& jump_tables) const {
  const Architecture arch = elffile_info->architecture;
  if (ElfInstruction::is_invalid(insn) || !ElfInstruction::is_jump(insn, arch))
    return {{JumpTarget::UNDEFINED, UNRESOLVED_ADDR}};

  auto classify = [&](uint64_t raw) -> JumpTargetPair {
    uint64_t a = utility::normalize_addr(raw, arch);
    if (a != 0 && a >= elffile_info->base_address) {
      if (symbol.addr < a && a < symbol.addr + symbol.size) return {JumpTarget::INTRA, a};
      auto it = relevant_functions.find(a);
      if (it != relevant_functions.end()) {
        bool is_call = insn.in_group(CS_GRP_CALL);
        if (!is_call) {
          try {
            is_call = insns::contains(insns::BRANCH_WITH_LINK_INSTRUCTIONS, to_string(arch), insn.mnemonic);
          } catch (const std::out_of_range&) {
          }
        }
        if (it->second->name_id == symbol.name_id && !is_call) return {JumpTarget::INTRA, a};
        return {JumpTarget::INTER, a};
      }
      if (all_functions.contains(a)) return {JumpTarget::INTER_NON_USER, a};
      for (const auto& seg : elffile_info->load_segments)
        if (seg.start <= a && a < seg.end) return {JumpTarget::INTER_UNMAPPED, a};
      return {JumpTarget::EXTERNAL, a};
    }
    if (a != 0) return {JumpTarget::EXTERNAL, a};
    return {JumpTarget::UNRESOLVED, UNRESOLVED_ADDR};
  };

  // A Cortex-M table dispatch goes to every entry of its table. Besides "mov pc", the
  // table branches "tbb"/"tbh" dispatch this way, so switch cases become edges.
  const bool table_branch = insn.mnemonic == "tbb" || insn.mnemonic == "tbh";
  if (arch == Architecture::ARM_CORTEXM && (insn.mnemonic == "mov" || table_branch)) {
    auto dst = ElfInstruction::dst_regs(insn);
    if (table_branch || std::find(dst.begin(), dst.end(), "pc") != dst.end()) {
      auto it = jump_tables.find(insn.address);
      if (it != jump_tables.end() && !it->second.empty()) {
        std::vector<JumpTargetPair> out;
        for (uint64_t t : it->second) out.push_back(classify(t));
        return out;
      }
    }
  }

  // The branch field of a relocatable object is a placeholder; its relocation names the target.
  if (symbol_manager)
    if (auto target = symbol_manager->relocations.branch_target(insn.address, insn.size)) return {classify(*target)};

  std::optional<JumpTargetPair> best;
  const unsigned bits = address_bits(arch);
  for (const auto& op : insn.operands) {
    if (op.kind != OpKind::IMM) continue;
    uint64_t candidate;
    if (arch == Architecture::TRICORE && insn.mnemonic == "loop") {
      uint64_t d = static_cast<uint64_t>(CorvalentUtils::get_imm(op.value, false, bits));
      bool in_segment = false;
      for (const auto& seg : elffile_info->load_segments)
        if (seg.start <= d && d < seg.end) in_segment = true;
      candidate = in_segment ? d : reduce_imm(static_cast<int64_t>(insn.address) + op.value, arch);
    } else {
      candidate = static_cast<uint64_t>(CorvalentUtils::get_imm(op.value, false, bits));
    }
    JumpTargetPair p = classify(candidate);
    // Lowest kind wins; among one kind the highest address; among equals the first.
    auto key = [](const JumpTargetPair& x) {
      int64_t addr = x.addr == UNRESOLVED_ADDR ? -1 : static_cast<int64_t>(x.addr);
      return std::pair<int, int64_t>(static_cast<int>(x.kind), -addr);
    };
    if (!best || key(p) < key(*best)) best = p;
  }
  if (!best) return {{JumpTarget::UNRESOLVED, UNRESOLVED_ADDR}};
  return {*best};
}

SymbolDataPtr ElfAnalyser::gen_stub_target_symbol(uint64_t address, JumpTarget, bool is_rust) {
  const std::string name(NON_USER_CODE_IDENTIFIER);
  auto sym = std::make_shared<ELFSymbol>(name, name, name, address, 0, "", "", std::nullopt, "", "", false, false,
                                         is_rust);
  return CustomElfSymbolData::empty_for(sym);
}

bool ElfAnalyser::is_stub_symbol(std::string_view name) { return name == NON_USER_CODE_IDENTIFIER; }

}  // namespace corvalent
