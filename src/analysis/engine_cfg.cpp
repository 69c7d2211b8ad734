#include "analysis/engine_cfg.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "analysis/disassembly.h"
#include "analysis/jump_targets.h"
#include "analysis/repair_passes.h"
#include "cfg/cache.h"
#include "cfg/frames.h"
#include "cfg/regions.h"
#include "cfg/resolvers.h"
#include "disasm/resolver.h"
#include "storage/pellam.h"
#include "support/utility_cache.h"
#include "support/text.h"

namespace corvalent {

std::shared_ptr<EngineProject> open_engine_project(const RunContext& context) {
  auto project = std::make_shared<EngineProject>();
  project->image = cfg::Image::from_elf(context.elf(), context.architecture(), context.elf_debug());
  project->lifter = std::make_unique<cfg::Lifter>(*project->image);
  return project;
}

EngineSymbols select_engine_symbols(const RunContext& context) {
  EngineSymbols out;
  for (const auto& s : context.get_all_elf_symbols(elf::STT_FUNC, false)) out.all_functions.insert(s->addr());
  for (const auto& s : context.get_all_elf_symbols(elf::STT_FUNC)) out.relevant_functions[s->addr()] = s;
  out.relevant_variables = context.get_all_elf_symbols(elf::STT_OBJECT);
  tell_twins_apart(out.relevant_functions);
  return out;
}

std::vector<std::string> scope_with_call_targets(const RunContext& context, const RelevantFunctions& relevant_functions,
                                                 const AllFunctions& all_functions) {
  const std::vector<std::string>& scope = context.scope_functions();
  RelevantFunctions in_scope;
  for (const auto& [addr, sym] : relevant_functions)
    if (context.symbol_is_in_scope(sym.get())) in_scope.insert({addr, sym});
  if (in_scope.empty()) return scope;
  DisassembleRequest req{.elffile_info = &context.elffile_info(), .relevant_symbols = &in_scope,
                         .include_unknown = context.options().include_unknown};
  AsmPerSymbol disassembly = disassemble_symbols(req, context.logger());
  std::set<std::string> names(scope.begin(), scope.end());
  for (const auto& [addr, sa] : disassembly) {
    for (uint64_t target : call_targets_of(context, *sa.symbol, sa.asm_, relevant_functions, all_functions)) {
      if (auto it = relevant_functions.find(target); it != relevant_functions.end()) names.insert(it->second->name());
    }
  }
  if (names.size() > scope.size())
    LOG_INFO(context.logger(), "scope grew from {} to {} function(s) to keep call edges named", scope.size(),
             names.size());
  return {names.begin(), names.end()};
}

namespace {

// Everything besides the ELF's content that changes what recovery finds.
cfg::CacheOptions cache_options(const RunContext& context, const std::vector<cfg::Region>& regions) {
  const AnalyserOptions& o = context.options();
  cfg::CacheOptions c;
  c.arch = context.architecture();
  c.regions = regions;
  c.scope = text::join(context.scope_functions(), ",");
  c.resolve_indirect_jumps = o.resolve_indirect_jumps;
  c.timeout_seconds = o.resolve_indirect_jumps && o.indirect_jumps_timeout > 0 ? o.indirect_jumps_timeout : 0;
  c.use_gen_symbols = context.use_gen_symbols();
  if (!context.elf_debug_file_path().empty()) c.debug_elf_digest = context.elf_debug_hash();
  return c;
}

// The resolvers of the run: none when resolution is off; the defaults without a limit when
// no timeout is set; else the defaults, each that is not timeless held to one deadline
// taken now, just before the run.
std::optional<std::vector<std::shared_ptr<IndirectJumpResolver>>> resolvers_for(const RunContext& context) {
  const AnalyserOptions& o = context.options();
  if (!o.resolve_indirect_jumps || o.indirect_jumps_timeout <= 0) return std::nullopt;
  const double deadline = monotonic_seconds() + o.indirect_jumps_timeout;
  std::vector<std::shared_ptr<IndirectJumpResolver>> out;
  for (auto& r : cfg::default_indirect_jump_resolvers(context.architecture(), true)) {
    if (r->timeless()) out.push_back(std::move(r));
    else out.push_back(std::make_shared<TimeLimitedResolver>(std::move(r), deadline));
  }
  return out;
}

}  // namespace

EngineCfg run_engine_cfg(const RunContext& context, EngineProject& project, const EngineSymbols& symbols,
                         StackFrames* frames) {
  logging::Logger& log = context.logger();
  EngineCfg out;
  cfg::CodeRegions regions = cfg::get_code_regions(*project.image, log);
  out.code_regions = std::move(regions.code);
  out.data_regions = std::move(regions.data);

  // A run with generated symbols names what the CFG finds, so it is never narrowed.
  if (!context.scope_functions().empty() && !context.use_gen_symbols()) {
    std::vector<std::string> grown = scope_with_call_targets(context, symbols.relevant_functions, symbols.all_functions);
    std::vector<cfg::ScopeSymbol> scope_symbols;
    for (const auto& s : context.get_all_elf_symbols(elf::STT_FUNC, false))
      scope_symbols.push_back({s->addr(), s->size(), RunContext::scope_names_of(*s)});
    out.code_regions = cfg::narrow_code_regions_to_scope(out.code_regions, grown, scope_symbols, log);
    if (out.code_regions.empty()) return out;
  }

  const std::string& cfg_file = context.cfg_file();
  const cfg::CacheOptions options = cache_options(context, out.code_regions);
  bool pregenerated_cfg_failed = false;
  // A cache that already fits this ELF and these options is loaded even when asked to dump
  // one: recovering again would only write the same model back. Asked to dump, a file that
  // does not fit is simply replaced.
  const bool dump = context.options().dump_cfg;
  if (pellam::Path::is_file(cfg_file).value_or(false)) {
    LOG_INFO(log, "using pregenerated cfg \"{}\" for elf {}.", cfg_file, context.elf_base_name());
    out.cfg = cfg::load_cfg(cfg_file, context.elf_hash(), options);
    if (!out.cfg) {
      pregenerated_cfg_failed = !dump;
      if (!dump) LOG_WARNING(log, "failed loading pregenerated control-flow graph");
    } else {
      out.from_cache = true;
      // The cache is keyed by the ELF's content, not its name: a copy under another name
      // reuses the original's cache, and its functions are this ELF's all the same.
      for (cfg::Function* f : out.cfg->functions.values()) f->set_binary_name(project.image->binary_name());
    }
  }
  if (!out.cfg) {
    cfg::RecoveryOptions ro;
    ro.regions = out.code_regions;
    ro.resolve_indirect_jumps = context.options().resolve_indirect_jumps;
    ro.resolvers = resolvers_for(context);
    ro.stop = context.options().stop;
    out.cfg = cfg::recover(*project.image, *project.lifter, ro);
    if (dump || pregenerated_cfg_failed) {
      try {
        if (cfg::save_cfg(*out.cfg, cfg_file, context.elf_hash(), options))
          LOG_INFO(log, "dumped cfg \"{}\"", cfg_file);
        else
          LOG_WARNING(log, "not storing cfg \"{}\": indirect-jump resolution ran out of time", cfg_file);
      } catch (const std::exception& e) {
        throw CorvalentException(CorvalentError::IO_ERROR_ON_OUTPUT_FILE,
                                 fmt::format("cannot store cfg \"{}\": {}", cfg_file, e.what()));
      }
    }
  }
  if (frames) {
    frames->clear();
    for (const cfg::Function* f : out.cfg->functions.values()) {
      throw_if_stopped(context.options().stop);
      project.lifter->trim(cfg::Lifter::Keep::OLDEST);
      frames->emplace(f->addr(), cfg::measure_frame(*f, *project.lifter, *project.image));
    }
  }
  run_repair_passes(*out.cfg, *project.lifter, symbols.relevant_functions, context.elffile_info().is_stripped(),
                    out.data_regions, context.logger());
  return out;
}

}  // namespace corvalent
