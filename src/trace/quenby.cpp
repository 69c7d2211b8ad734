/*
 * Drives the trace processor to fill the analysis caches for the ELF files of one Bins folder, and
 * checks afterwards which cache files are there. The folder's path is split into root, project,
 * version and architecture, a project scan is filtered by those names, and the first match,
 * stripped of its process maps, becomes the configuration for both jobs. A cache run hands ELF
 * groups to batch runs, in this process or in workers, and counts the failures. The status check
 * prepares the same ELFs again without processing traces, so that it can work out the cache names
 * and look for them. Both jobs must test the location before they use the parsed path.
 */
#include "trace/quenby.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "core/elf_file.h"
#include "core/utility_elf.h"
#include "storage/cleanup.h"
#include "support/csv.h"
#include "storage/stream.h"
#include "support/posixpath.h"
#include "support/process_pool.h"
#include "support/pyformat.h"
#include "support/temp_dir.h"
#include "support/utility_cache.h"
#include "trace/brenna.h"
#include "trace/rimbault.h"
#include "trace/brenna_phases.h"

namespace quenby {

std::vector<std::string> location_parts(const pellam::File& location) {
  std::string text;
  if (const auto* local = std::get_if<pellam::LocalFile>(&location))
    text = posixpath::normpath(local->path);
  else
    text = pellam::to_uri(pellam::to_arg(location));
  while (!text.empty() && text.back() == '/') text.pop_back();
  std::vector<std::string> parts;
  for (std::string_view part : pyformat::split(text, '/')) parts.emplace_back(part);
  return parts;
}

namespace fs = std::filesystem;
using brenna_scan::FlatConfig;
using pellam::Path;

logging::Logger& logger() { return logging::get_logger("data-provider"); }

// The error_code overload makes a file system error count as "not a file" instead of throwing an
// exception of its own. The other two tool fields are not checked.
void Tools::do_sanity_check() const {
  std::error_code ec;
  if (kestrum.empty() || !fs::is_regular_file(kestrum, ec))
    throw brenna::ValueError("Tool kestrum is not a file: " + kestrum + ".");
}

// The options keep a pointer to `echo`, so the stream must outlive the batch run they are used
// for.
brenna_scan::BatchOptions provider_batch_options(const brenna_scan::RunFn& run, std::ostream& echo) {
  brenna_scan::BatchOptions o;
  o.filter_functions = false;
  o.analyse = false;
  o.raise_exception = true;
  o.run = run;
  o.out = &echo;
  return o;
}

namespace {

// Pads the name to eight columns so that the colons line up: "Root" gets four blanks and "Version"
// one. A longer name is not cut.
std::string label(const std::string& name, const std::string& value) { return fmt::format("{:<8} : {}", name, value); }

}  // namespace

// --- cache ---

CacheDataProcessor::CacheDataProcessor(const std::string& project, bool full, int jobs,
                                       std::vector<std::string> include_elfs, brenna_scan::RunFn run)
    : _bins(pellam::to_file(project)),
      _full(full),
      _jobs(jobs),
      _include_elfs(std::move(include_elfs)),
      run_(std::move(run)) {}

// Must pass before `_bins` or the result of _to_project_details is dereferenced, since both are
// empty for a location that could not be understood.
void CacheDataProcessor::_do_sanity_check() const {
  if (!_bins) throw brenna::ValueError("Provided project bins value is not a valid Local/S3 URI.");
}

// Reads the path from its end: data/nav/v1/arm/Bins gives architecture "arm", version "v1",
// project "nav" and root "data". The last part must be exactly "Bins", and four more must stand
// before it, so a root of at least one part is required. A wrong shape throws; only a missing
// location gives an empty result.
std::optional<ProjectDetails> CacheDataProcessor::_to_project_details() const {
  if (!_bins) return std::nullopt;
  std::vector<std::string> parts = location_parts(*_bins);
  if (parts.back() != "Bins") throw brenna::ValueError("Expected last directory to be 'Bins'.");
  parts.pop_back();
  if (parts.size() < 4) throw brenna::ValueError("Path structure does not match expected pattern.");
  ProjectDetails pd;
  pd.architecture = parts[parts.size() - 1];
  pd.version = parts[parts.size() - 2];
  pd.project = parts[parts.size() - 3];
  for (size_t i = 0; i + 3 < parts.size(); ++i) pd.root += (i ? "/" : "") + parts[i];
  return pd;
}

// Scans the whole project and then keeps the exact matches of all three names, in scan order. That
// order matters, because the callers go on with the first one alone.
std::vector<FlatConfig> CacheDataProcessor::_get_configs_for_version_n_arch(const ProjectDetails& pd) const {
  std::string path = pd.root.empty() ? pd.project
                                     : pd.root + (pd.root.back() == '/' ? "" : "/") + pd.project;
  auto project = std::make_shared<brenna_scan::Project>(brenna_scan::Project{pd.project, path + "/", {}});
  std::vector<FlatConfig> kept;
  for (FlatConfig& c : brenna_scan::scan_project(true, project, std::vector<std::string>{}))
    if (c.project->name == pd.project && c.version->name == pd.version && c.architecture->name == pd.architecture)
      kept.push_back(std::move(c));
  return kept;
}

FlatConfig CacheDataProcessor::cache_configuration(const FlatConfig& first) {
  FlatConfig c = first;
  // Architecture and bundle are held through shared pointers, so both are copied before they are
  // changed. Writing through `first` would alter every other configuration that shares them.
  auto arch = std::make_shared<brenna_scan::Architecture>(*first.architecture);
  arch->bare = true;
  auto bundle = std::make_shared<brenna_scan::Bundle>(*first.bundle);
  bundle->pmap_file.clear();
  bundle->tasks_file.clear();
  bundle->mappings_file.clear();
  bundle->tasks_dir.clear();
  bundle->coresight = false;
  c.architecture = arch;
  c.bundle = bundle;
  c.trace = nullptr;
  return c;
}

namespace {

// The ELF name that a stripped ELF and its debug build ("<name>.debug") share.
std::string elf_name(const std::string& path) {
  std::string name = posixpath::basename(path);
  if (name.size() > 6 && name.ends_with(".debug")) name.resize(name.size() - 6);
  return name;
}

}  // namespace

// With include {B/app} and bins {B/app, B/app.debug, B/lib.so} the result is {B/app, B/app.debug}.
// Paths are compared as text to avoid duplicates, and an included path that `bins` lacks is kept.
std::vector<std::string> CacheDataProcessor::with_partners(const std::vector<std::string>& include,
                                                           const std::vector<std::string>& bins) {
  std::vector<std::string> out = include;
  std::set<std::string> names;
  for (const std::string& p : include) names.insert(elf_name(p));
  for (const std::string& b : bins)
    if (names.count(elf_name(b)) && std::find(out.begin(), out.end(), b) == out.end()) out.push_back(b);
  return out;
}

std::vector<std::vector<std::string>> CacheDataProcessor::group_elfs(const std::vector<std::string>& paths) {
  std::vector<std::vector<std::string>> groups;
  std::map<std::string, size_t> index;
  for (const std::string& p : paths) {
    const std::string name = elf_name(p);
    // emplace stores the next free position only for a new name and otherwise returns the existing
    // one: app, lib, app.debug gives {app, app.debug} and {lib}. Positions stay valid when
    // `groups` grows, which pointers to its elements would not.
    auto [it, added] = index.emplace(name, groups.size());
    if (added) groups.emplace_back();
    groups[it->second].push_back(p);
  }
  return groups;
}

// Turns a failure of the run into a log entry and false, so that process() can count it and one
// broken task does not end the others.
bool CacheDataProcessor::_cache(const std::string& version, const std::string& arch,
                                const std::vector<FlatConfig>& configs, long config_id,
                                const std::vector<std::string>& include_elfs) const {
  // Starts as the general logger and is switched once the task's own exists, so an error before
  // that point still gets logged.
  logging::Logger* channel = &logger();
  // Declared outside the try block because the handler still writes through `channel`, which may
  // point at it.
  std::unique_ptr<logging::Logger> task_log;  // the task's channel, at info level
  try {
    const std::string project = _to_project_details()->project;
    task_log = logging::Logger::for_run("cache_" + project + "_" + version + "_" + arch, logging::INFO);
    channel = task_log.get();
    LOG_INFO(*channel, "Caching. Project \"{}\". Version = \"{}\". Arch = \"{}\"", project, version, arch);
    std::ostringstream echo;
    brenna_scan::BatchOptions o = provider_batch_options(run_, echo);
    o.keep_temp = false;
    o.clean = false;
    o.recache = _full;
    o.recache_lite = true;
    o.include_elfs = include_elfs;
    const brenna_scan::BatchResult r = brenna_scan::process_configurations(configs, {config_id}, o);
    // A batch that returns with failed runs is sent through the same handler as one that throws.
    if (r.failed) throw std::runtime_error(std::to_string(r.failed) + " trace processor runs failed");
    return true;
  } catch (...) {
    // Kept so that failure_report can have the exception itself after the inner try has taken the
    // message from it. Something not derived from std::exception leaves the message at "unknown
    // failure".
    const std::exception_ptr error = std::current_exception();
    std::string message = "unknown failure";
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
    }
    LOG_ERROR(*channel, "Caching data failed. Error: {}. {}", message, brenna::failure_report(error, "cache"));
    return false;
  }
}

CacheResult CacheDataProcessor::process() const {
  _do_sanity_check();
  // Dereferenced without a test, because the check above has ruled out a missing location. A path
  // of the wrong shape still throws from here to the caller.
  const ProjectDetails pd = *_to_project_details();
  LOG_INFO(logger(), "{}", label("Root", pd.root));
  LOG_INFO(logger(), "{}", label("Project", pd.project));
  LOG_INFO(logger(), "{}", label("Version", pd.version));
  LOG_INFO(logger(), "{}", label("Arch", pd.architecture));
  CacheResult result;
  // A folder that is not there is a missing input, not a project without configurations.
  const std::string folder = std::holds_alternative<pellam::LocalFile>(*_bins)
                                 ? std::get<pellam::LocalFile>(*_bins).path
                                 : pellam::to_uri(pellam::to_arg(*_bins));
  // A check that yields no answer is treated like a folder that is not there.
  if (!Path::is_dir(folder.ends_with('/') ? folder : folder + "/").value_or(false)) {
    LOG_ERROR(logger(), "Caching data failed. ELF folder not found: {}", folder);
    result.ok = false;
    return result;
  }
  const std::vector<FlatConfig> found = _get_configs_for_version_n_arch(pd);
  if (found.empty()) {
    LOG_ERROR(logger(), "Caching data failed. No relevant configs found for Project: {}, Version: {} and Arch: {}",
              pellam::repr(*_bins), pd.version, pd.architecture);
    // `ok` stays true with zero tasks, which sets this case apart from the missing folder above.
    return result;
  }
  const std::vector<FlatConfig> configs = {cache_configuration(found[0])};
  const std::vector<std::string>& bins = configs[0].architecture->bins;
  const std::vector<std::string> included = _include_elfs.empty() ? _include_elfs : with_partners(_include_elfs, bins);
  // One job means one task in this process, without grouping. An empty list is passed on as it is,
  // and _cache takes that as all ELFs.
  if (_jobs == 1) {
    result.tasks = 1;
    if (!_cache(pd.version, pd.architecture, configs, 0, included)) result.failed = 1;
    return result;
  }
  if (_jobs < 1) throw brenna::ValueError("Number of processes must be at least 1");
  const std::vector<std::string>& elfs = included.empty() ? bins : included;
  // Splitting by ELF name keeps a stripped ELF and its debug build in one worker. No group is ever
  // empty, which matters because _cache would take an empty list for all ELFs.
  const std::vector<std::vector<std::string>> groups = group_elfs(elfs);
  // One worker process per task, at most `_jobs` at a time: a task's analysis must not
  // share a process with another's (logger handlers, exit requests).
  const std::vector<support::WorkerOutcome> outcomes = support::run_in_worker_processes(
      groups.size(), static_cast<unsigned>(_jobs),
      [&](size_t i) { return _cache(pd.version, pd.architecture, configs, 0, groups[i]); },
      [](size_t) { LOG_ERROR(logger(), "Caching data failed. Error: cannot start a worker process. "); });
  result.tasks = static_cast<int>(outcomes.size());
  // Each outcome other than Succeeded adds one failure, so `failed` cannot exceed `tasks`.
  for (support::WorkerOutcome o : outcomes)
    if (o != support::WorkerOutcome::Succeeded) ++result.failed;
  return result;
}

// --- status ---

namespace {

}  // namespace

// An empty result can mean that nothing is missing or that the check ended early. The two differ
// in the log and in "status.csv", which is written only at the end, so an early return leaves an
// older report in place.
std::vector<CacheGap> CacheDataProcessor::check_status() const {
  _do_sanity_check();
  const ProjectDetails pd = *_to_project_details();
  LOG_INFO(logger(), "{}", label("Root", pd.root));
  LOG_INFO(logger(), "{}", label("Project", pd.project));
  LOG_INFO(logger(), "{}", label("Version", pd.version));
  LOG_INFO(logger(), "{}", label("Arch", pd.architecture));
  const std::vector<FlatConfig> found = _get_configs_for_version_n_arch(pd);
  if (found.empty()) {
    LOG_ERROR(logger(), "Status check failed. No relevant configs found for Project: {}, Version: {} and Arch: {}",
              pellam::repr(*_bins), pd.version, pd.architecture);
    return {};
  }
  const FlatConfig config = cache_configuration(found[0]);
  const std::vector<std::string>& elfs = config.architecture->bins;
  if (elfs.empty()) {
    LOG_ERROR(logger(), "Status check failed. No Bins folder found.");
    return {};
  }
  // The ELFs are prepared as the cache run prepares them (the same configuration, the
  // same pairing of stripped ELFs with their debug builds or maps), so the cache names
  // below are the ones the cache run wrote.
  pellam::TrackedTempDir temp("quenby_status_");
  const std::string config_file = posixpath::join(temp.path(), "config.yml");
  std::ostringstream echo;
  // The export's notes ("generating : ...") are of no use to this report's reader.
  brenna_scan::export_configuration(config, "", config_file, &echo,
                                    logging::Logger::for_run("brenna_scan", logging::ERROR).get());
  logging::Logger& quiet = logging::get_logger("data-provider.status");
  // These options stop after preparation: no traces and no analysis. The function filter is off,
  // as in provider_batch_options, because the cache names worked out below have to match those of
  // a cache run.
  brenna::RunOptions ro;
  ro.config_path = config_file;
  ro.temp_dir = posixpath::join(temp.path(), "run");
  ro.process_traces = false;
  ro.analyse = false;
  ro.analyser.filter_functions = false;
  ro.keep_temp = true;
  ro.jobs = 1;
  ro.log = &quiet;
  brenna::TraceDataProcessor prep(ro);
  // The directories have to exist before the ELF files are copied into them.
  brenna::create_temp_dirs(prep);
  const brenna::ElfInfos elf_infos = brenna::copy_elf_files_to_temp(prep, brenna::load_task_maps(prep));

  const std::string architecture = rimbault::facts_architecture(prep.config().architecture);
  const std::string first_cache = [&] {
    // Returns in its first pass, so the first ELF alone decides which cache folder is tested
    // below. Its own cache path wins when set and not empty; without any ELF the result is empty.
    for (const auto& [name, info] : elf_infos)
      return info.cache_path && !info.cache_path->empty() ? *info.cache_path
                                                         : utility::get_cache_dir(info.elf.path);
    return std::string();
  }();
  if (first_cache.empty() || !Path::exists(first_cache)) {
    LOG_ERROR(logger(), "Status check failed. No cache found. Expected loc: {}", first_cache);
    return {};
  }
  // This folder and the slicer folder are tested up front, so that a cache lacking one altogether
  // gives a single error instead of a gap for every ELF.
  const std::string cfg_folder = Path::join(first_cache, {"cfg/"}).value();
  if (!Path::exists(cfg_folder)) {
    LOG_ERROR(logger(), "Status check failed. No control-flow-graphs cache found. Expected loc: {}", cfg_folder);
    return {};
  }
  const std::string slicer_folder = Path::join(first_cache, {"slicer/"}).value();
  if (!Path::exists(slicer_folder)) {
    LOG_ERROR(logger(), "Status check failed. No slicer cache found. Expected loc: {}", slicer_folder);
    return {};
  }

  // The listed path of each prepared ELF: its non-debug entry when there is one.
  const auto listed = [&](const std::string& name) {
    // Remembers the first "<name>.debug" while the search for an exact match goes on. With
    // B/app.debug and B/app listed, "app" gives B/app; with only the debug build listed, it gives
    // that one; with neither, the bare name.
    std::string debug;
    for (const std::string& e : elfs) {
      const std::string base = posixpath::basename(e);
      if (base == name) return e;
      if (base == name + ".debug" && debug.empty()) debug = e;
    }
    return debug.empty() ? name : debug;
  };
  std::vector<CacheGap> gaps;
  for (const auto& [name, info] : elf_infos) {
    // Named as the cache run names them; it runs without the function filter.
    const brenna::CacheNames names = brenna::cache_names(info, architecture, false);
    CacheGap gap;
    gap.elf = listed(name);
    // What the cache run does not make for this ELF is not missing: no CFG without the
    // CFG engine, no variables table from a run without full analysis.
    gap.found_cfg = !info.engine || Path::exists(Path::join(names.cfg_dir, {names.cfg_name}).value());
    gap.found_sym = brenna::cache_entry_is_sound(names.slicer_dir + "/" + names.key + ".sym", quiet);
    gap.found_var = true;
    // `found_var` is fixed at true above, so the CFG and the ".sym" entry alone decide whether an
    // ELF is reported.
    if (!(gap.found_cfg && gap.found_sym && gap.found_var)) gaps.push_back(gap);
  }
  prep.cleanup();
  LOG_INFO(logger(), "Status: {}", gaps.empty() ? "\u2713" : "x");
  _dump_status(gaps);
  return gaps;
}

// Called without gaps too: the file then holds just the header row and replaces an earlier report,
// whose gaps would otherwise seem to persist.
void CacheDataProcessor::_dump_status(const std::vector<CacheGap>& errs) const {
  const std::string target = Path::join(pellam::to_arg(*_bins), {"status.csv"}).value();
  std::string text = csv::format_row({std::string("elf"), std::string("cfg"), std::string("sym"), std::string("var")});
  for (const CacheGap& g : errs) text += csv::format_row({g.elf, g.found_cfg, g.found_sym, g.found_var});
  pellam::write_text(target, text, {.replace_existing = true});
}

}  // namespace quenby
