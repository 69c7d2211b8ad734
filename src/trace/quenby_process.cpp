// The `process` subcommand of the batch data provider: the traces of one bundle through
// the trace processor in worker processes, post-processing, transfer, and the report of
// what an earlier run left.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "storage/cleanup.h"
#include "support/csv.h"
#include "storage/stream.h"
#include "support/posixpath.h"
#include "support/process_pool.h"
#include "support/temp_dir.h"
#include "support/subprocess.h"
#include "trace/brenna.h"
#include "trace/quenby.h"

namespace quenby {

namespace fs = std::filesystem;
using brenna_scan::FlatConfig;
using pellam::Path;

namespace {

// Pads the name to eight columns, so "Root" and "Version" put their colons in the same place. A
// name longer than eight characters would not be cut but would push its colon out of line.
std::string label(const std::string& name, const std::string& value) { return fmt::format("{:<8} : {}", name, value); }

// Gives ['a', 'b'] for two names and [] for none. The names are quoted but not escaped, so the
// text is for the log and not for parsing back.
std::string list_text(const std::vector<std::string>& names) {
  std::string s = "[";
  for (size_t i = 0; i < names.size(); ++i) s += (i ? ", '" : "'") + names[i] + "'";
  return s + "]";
}

// A local location as its path, an object-storage one as its URI.
std::string uri_of(const pellam::File& f) {
  if (const auto* local = std::get_if<pellam::LocalFile>(&f)) return local->path;
  return pellam::to_uri(pellam::to_arg(f));
}

using brenna_scan::join_location;
constexpr auto join = join_location;

}  // namespace

// Locations are parsed here but not judged: an unusable traces or output location leaves its
// optional empty, and _do_sanity_check raises the error when a command is run.
ParseDataProcessor::ParseDataProcessor(Tools tools, const std::string& traces, std::vector<std::string> include_traces,
                                       const std::string& output, const std::optional<std::string>& transfer_target,
                                       int jobs, brenna_scan::RunFn run)
    : _tools(std::move(tools)),
      _jobs(jobs),
      _traces(pellam::to_file(traces)),
      _output(pellam::to_file(output)),
      _include_traces(std::move(include_traces)),
      run_(std::move(run)) {
  // An empty transfer target means the same as none given, so the results stay in the output
  // folder.
  if (transfer_target && !transfer_target->empty()) _transfer_target = pellam::to_file(*transfer_target);
}

// Both process() and check_status() call this first. They dereference _traces, _output and the
// result of _to_trace_details() without further checks, which holds only because this function has
// thrown by then if either location is empty.
void ParseDataProcessor::_do_sanity_check() const {
  if (!_traces) throw brenna::ValueError("Provided traces is not a valid Local/S3 URI.");
  _tools.do_sanity_check();
  if (!_output) throw brenna::ValueError("Provided output is not a valid Local/S3 URI.");
}

// Reads the location from its end, since the root may have any depth. With the parts ws, prj, v1,
// arm, Data, b1, traces it finds bundle b1, architecture arm, version v1, project prj and root ws.
// The result is empty only when there is no traces location; a wrong layout throws.
std::optional<TraceBundleDetails> ParseDataProcessor::_to_trace_details() const {
  if (!_traces) return std::nullopt;
  std::vector<std::string> parts = location_parts(*_traces);
  std::string text;  // the location itself, without trailing separators
  for (size_t i = 0; i < parts.size(); ++i) text += (i ? "/" : "") + parts[i];
  if (parts.back() != "traces") throw brenna::ValueError("Expected last directory to be 'traces'.");
  parts.pop_back();
  // Six parts must be left after "traces" is removed: at least one for the root, then project,
  // version, architecture, "Data" and bundle. The fixed offsets from the end below rely on this.
  if (parts.size() < 6) throw brenna::ValueError("Path structure does not match expected pattern.");
  TraceBundleDetails tbd;
  tbd.bundle = parts[parts.size() - 1];
  if (parts[parts.size() - 2] != "Data") throw brenna::ValueError("Expected 'Data' directory not found in the path.");
  tbd.architecture = parts[parts.size() - 3];
  tbd.version = parts[parts.size() - 4];
  tbd.project = parts[parts.size() - 5];
  // Stops five parts before the end, so with six parts only parts[0] goes into the root, and with
  // eight parts the first three do.
  for (size_t i = 0; i + 5 < parts.size(); ++i) tbd.root += (i ? "/" : "") + parts[i];
  tbd.traces = _list_project_traces(text);
  return tbd;
}

// Names the traces that a run or a status check deals with. An empty include list lets all names
// pass; a name in that list still does not bring back a folder excluded by the first test.
std::vector<std::string> ParseDataProcessor::_list_project_traces(const std::string& traces) const {
  std::vector<std::string> names;
  for (const pellam::ListEntry& e : Path::list_files(traces + "/", true, false)) {
    // The prefix test drops any name that begins with DISABLED_, while "output" must match in
    // full, so "output2" stays in the list.
    if (e.name.rfind("DISABLED_", 0) == 0 || e.name == "output") continue;
    if (!_include_traces.empty() &&
        std::find(_include_traces.begin(), _include_traces.end(), e.name) == _include_traces.end())
      continue;
    names.push_back(e.name);
  }
  // The sorted order fixes which trace comes first, and _prepare_common_dirs does its preparation
  // with that one. It also decides the order of the tasks and of the traces within each.
  std::sort(names.begin(), names.end());
  return names;
}

// The position of an entry in the returned vector is the id that _get_config_id_for_trace hands
// out and that process_configurations receives. Callers must therefore pass the same vector on,
// neither sorted nor filtered again. The result is empty only if tbd is.
std::optional<std::vector<FlatConfig>> ParseDataProcessor::_get_configs_for_bundle(
    const std::optional<TraceBundleDetails>& tbd) const {
  if (!tbd) return std::nullopt;
  // The separator is added only if the root does not already end in one: root "/" and project
  // "prj" give "/prj", not "//prj".
  const std::string path = tbd->root.empty() ? tbd->project
                                             : tbd->root + (tbd->root.back() == '/' ? "" : "/") + tbd->project;
  auto project = std::make_shared<brenna_scan::Project>(brenna_scan::Project{tbd->project, path + "/", {}});
  // The scanner compares with the listed (absolute, normalised) paths of trace folders, so
  // a local traces location is taken in that form.
  std::string traces = uri_of(*_traces);
  if (!Path::is_s3(traces)) traces = Path::abspath(traces);
  while (!traces.empty() && traces.back() == '/') traces.pop_back();
  // Only traces that passed the filters of _list_project_traces are named to the scanner, each as
  // a full folder path with a trailing slash.
  std::vector<std::string> include;
  for (const std::string& t : tbd->traces) include.push_back(traces + "/" + t + "/");
  std::vector<FlatConfig> kept;
  // The scan starts from the whole project, so its result is narrowed to the one version,
  // architecture and bundle of the given location. The entries are moved out because the scan
  // result is a temporary.
  for (FlatConfig& c : brenna_scan::scan_project(false, project, include))
    if (c.project->name == tbd->project && c.version->name == tbd->version &&
        c.architecture->name == tbd->architecture && c.bundle->name == tbd->bundle)
      kept.push_back(std::move(c));
  return kept;
}

// Returns an index into configs, not a stored identifier. An entry without a trace is passed over,
// and if several entries match, the last one wins because the loop does not stop at the first.
std::optional<long> ParseDataProcessor::_get_config_id_for_trace(const std::vector<FlatConfig>& configs,
                                                                 const std::optional<TraceBundleDetails>& tbd,
                                                                 const std::string& trace) {
  if (!tbd) return std::nullopt;
  std::optional<long> found;
  for (size_t i = 0; i < configs.size(); ++i) {
    const FlatConfig& c = configs[i];
    if (c.project->name == tbd->project && c.bundle->name == tbd->bundle && c.trace && c.trace->name == trace &&
        c.version->name == tbd->version && c.architecture->name == tbd->architecture)
      found = static_cast<long>(i);
  }
  return found;
}

// Runs the first trace through process_configurations with trace processing switched off, in the
// parent process and before any worker starts. A missing trace or configuration gives false, while
// a failed run throws and so leaves process() as an exception.
bool ParseDataProcessor::_prepare_common_dirs(const TraceBundleDetails& tbd, const std::vector<FlatConfig>& configs,
                                              const std::string& temp_dir, const std::string& output_dir) const {
  if (tbd.traces.empty()) return false;
  const std::string& first = tbd.traces.front();
  const std::optional<long> id = _get_config_id_for_trace(configs, tbd, first);
  if (!id) {
    LOG_ERROR(logger(), "No configuration detected for first trace batch with name \"{}\". Terminating.", first);
    return false;
  }
  std::ostringstream echo;
  brenna_scan::BatchOptions o = provider_batch_options(run_, echo);
  o.kestrum = _tools.kestrum;
  o.output = output_dir;
  // The folder belongs to the TrackedTempDir in process(), and the workers later put their logs
  // and work folders into it, so this run must leave it in place.
  o.keep_temp = true;
  o.temp_dir = temp_dir;
  // Cleaning is requested in this one run only. The runs in _process_traces set it to false, as
  // they share output_dir with each other and with what was prepared here.
  o.clean = true;
  o.recache = false;
  o.process_traces = false;
  const brenna_scan::BatchResult r = brenna_scan::process_configurations(configs, {*id}, o);
  if (r.failed) throw std::runtime_error("the preparation of the first trace failed");
  return true;
}

// Groups traces by the result folder they write to, so that one worker handles a folder from start
// to end and can move it after its last trace. If t1 and t3 belong to folder A and t2 to folder B,
// the tasks are {t1, t3} and {t2}.
std::vector<std::vector<std::string>> ParseDataProcessor::task_batches(const TraceBundleDetails& tbd,
                                                                       const std::vector<FlatConfig>& configs) const {
  std::vector<std::vector<std::string>> tasks;
  std::map<std::string, size_t> by_folder;
  for (const std::string& t : tbd.traces) {
    const std::optional<long> id = _get_config_id_for_trace(configs, tbd, t);
    // A trace without configuration gets a task of its own, which reports it.
    const std::string key = id ? configs[static_cast<size_t>(*id)].unique_identifier() : "\n" + t;
    // The map holds the index that a new task would get. emplace leaves an existing entry alone,
    // so a known folder yields its earlier index and a new one yields the size before the vector
    // grows.
    auto [it, added] = by_folder.emplace(key, tasks.size());
    if (added) tasks.emplace_back();
    tasks[it->second].push_back(t);
  }
  return tasks;
}

// Runs inside a worker process, with traces that share one result folder, one after the other.
// Each failure is logged and turns the return value false, but the loop goes on to the next trace.
// The return value is all that process() learns of the task.
bool ParseDataProcessor::_process_traces(const std::vector<std::string>& batches, const TraceBundleDetails& tbd,
                                         const std::vector<FlatConfig>& configs, const std::string& temp_dir,
                                         const std::string& output_dir) const {
  bool ok = true;
  std::string moved_folder;  // the result folder to move once its last trace is done
  for (size_t n = 0; n < batches.size(); ++n) {
    const std::string& batch = batches[n];
    // The batch's channel at info level, its errors also in the batch's log file.
    const std::unique_ptr<logging::Logger> channel = logging::Logger::for_run("process_traces_" + batch, logging::INFO);
    logging::Logger& log = *channel;
    // The try block covers a single trace, so an exception from the log file, the run or the move
    // ends that trace and not the rest of the batch.
    try {
      auto file = std::make_shared<logging::FileHandler>(posixpath::join(temp_dir, "log_" + batch));
      file->set_level(logging::ERROR);
      file->set_formatter(logging::Formatter(LOG_FORMAT, "%H:%M:%S"));
      log.add_handler(file);
      const std::optional<long> id = _get_config_id_for_trace(configs, tbd, batch);
      if (!id) {
        LOG_ERROR(log, "No configuration detected for trace batch with name \"{}\". Skipping.", batch);
        ok = false;
        continue;
      }
      LOG_INFO(log, "Batch: {}. Config: {}", batch, *id);
      std::ostringstream echo;
      brenna_scan::BatchOptions o = provider_batch_options(run_, echo);
      o.kestrum = _tools.kestrum;
      o.output = output_dir;
      o.keep_temp = true;
      // Workers run side by side on the same temp_dir, so each trace gets a work folder that
      // carries its own name.
      o.temp_dir = (fs::path(temp_dir) / ("work_" + batch)).string();
      o.clean = false;
      o.recache = false;
      const brenna_scan::BatchResult r = brenna_scan::process_configurations(configs, {*id}, o);
      if (r.failed) throw std::runtime_error("the trace processor run failed");
      const std::string output_file = join(output_dir, configs[static_cast<size_t>(*id)].unique_identifier());
      // An is_dir call that yields no answer counts as a missing folder. The run reporting success
      // is not enough: the folder must exist and, by the next check, must not be empty.
      if (!Path::is_dir(output_file).value_or(false)) {
        LOG_ERROR(log, "Missing output directory: {}.", output_file);
        ok = false;
        continue;
      }
      if (Path::list_files(output_file).empty()) {
        LOG_ERROR(log, "No files in output directory: {}.", output_file);
        ok = false;
        continue;
      }
      LOG_INFO(log, "Processed data: \"{}\"", output_file);
      // The post-processor is optional, and it has to run before the move below because it reads
      // from and writes to the folder under output_dir.
      if (_tools.pprocessor && !_tools.pprocessor->empty()) {
        // The output name contains the trace, since traces sharing this folder would otherwise
        // write to the same file.
        const std::vector<std::string> command = {_tools.pprocessor_py, *_tools.pprocessor, "--input_folder",
                                                  output_file, "--output_file",
                                                  posixpath::join(output_file, "unique_segments_" + batch + ".csv")};
        std::string text;
        for (const auto& c : command) text += (text.empty() ? "" : " ") + c;
        LOG_INFO(log, "post-processing: {}", text);
        const support::ProcessResult pr = support::run_process(command);
        if (pr.exit_code != 0) {
          LOG_ERROR(log, "Post processing of traces failed for {}. {}", batch, pr.err);
          ok = false;
          continue;
        }
      }
      moved_folder = output_file;
      // Traces sharing the folder are moved together, after the last of them.
      if (n + 1 < batches.size()) continue;
      // Without a transfer target the work is done here and the results stay under output_dir.
      if (!_transfer_target) continue;
      // An object-storage target gives a warning only: nothing is moved and the task's result is
      // not turned into a failure.
      if (std::holds_alternative<pellam::S3File>(*_transfer_target)) {
        LOG_WARNING(log, "Unsupported S3 file transfer target");
        continue;
      }
      const std::string target = std::get<pellam::LocalFile>(*_transfer_target).path;
      LOG_INFO(log, "Moving processed data to {}", target);
      // The target folder must already be there; it is not created, and a wrong path is reported
      // as a failure.
      if (!fs::is_directory(target)) {
        LOG_ERROR(log, "Location to move processed data: {} is invalid", target);
        ok = false;
        continue;
      }
      // The trailing slashes have to go because filename() of "/out/a/" is empty, and dest would
      // then be the target folder itself instead of "a" inside it.
      std::string folder = moved_folder;
      while (!folder.empty() && folder.back() == '/') folder.pop_back();
      const fs::path dest = fs::path(target) / fs::path(folder).filename();
      // Results from an earlier transfer are not merged or replaced. The exception is caught
      // below, logged, and makes the task fail with the folder still in its old place.
      if (fs::exists(dest)) throw std::runtime_error("Destination path '" + dest.string() + "' already exists");
      // Across file systems a copy made beside the destination: never a partial folder there.
      pellam::move_local(folder, dest.string());
      LOG_INFO(log, "Data moved successfully to {}", target);
    } catch (const std::exception& e) {
      LOG_ERROR(log, "Processing traces failed. Error: {}", e.what());
      ok = false;
    } catch (...) {
      LOG_ERROR(log, "Processing traces failed. Error: unknown failure");
      ok = false;
    }
  }
  return ok;
}

// Checks the input, prepares the shared folders with the first trace, then spreads the tasks over
// worker processes. Problems found before the workers start either throw or clear ok, while a task
// that fails later is counted in failed.
ProcessResult ParseDataProcessor::process() const {
  _do_sanity_check();
  const TraceBundleDetails tbd = *_to_trace_details();
  LOG_INFO(logger(), "{}", label("Root", tbd.root));
  LOG_INFO(logger(), "{}", label("Project", tbd.project));
  LOG_INFO(logger(), "{}", label("Version", tbd.version));
  LOG_INFO(logger(), "{}", label("Arch", tbd.architecture));
  LOG_INFO(logger(), "{}", label("Bundle", tbd.bundle));
  LOG_INFO(logger(), "{}", label("Traces", list_text(tbd.traces)));
  ProcessResult result;
  // Two cases look alike here, as the list is empty for both: a missing folder clears ok, and an
  // existing folder with nothing to process gives only a warning.
  if (tbd.traces.empty()) {
    // A folder that is not there is a missing input, not a bundle without traces.
    if (!Path::exists(uri_of(*_traces))) {
      LOG_ERROR(logger(), "Processing data failed. Traces folder not found: {}", pellam::repr(*_traces));
      result.ok = false;
      return result;
    }
    LOG_WARNING(logger(), "No traces found in path: {}", pellam::repr(*_traces));
    return result;
  }
  const std::vector<FlatConfig> configs = *_get_configs_for_bundle(tbd);
  if (configs.empty()) {
    LOG_ERROR(logger(), "Processing data failed. No relevant configs found for Project: {}, Version: {} and Arch: {}",
              tbd.project, tbd.version, tbd.architecture);
    result.ok = false;
    return result;
  }
  const std::string output_dir = uri_of(*_output);
  // An output folder that the run makes goes if the run is interrupted before its end.
  std::error_code ec;
  // This has to be asked before makedirs, after which the folder would exist in any case. Object
  // storage is left out, and a folder that was there before the run is not tracked, so an
  // interruption does not remove a user's older results.
  const bool fresh_output = !Path::is_s3(output_dir) && !fs::exists(output_dir, ec);
  Path::makedirs(output_dir);
  // Ends the tracking on every way out of process(), by return or by exception, so the folder is
  // then kept. An id of 0 means that nothing was tracked.
  struct Untrack {
    uint64_t id = 0;
    ~Untrack() {
      if (id) pellam::untrack(id);
    }
  } output_made{fresh_output ? pellam::track_temp_folder(output_dir) : 0};
  // Shared by the preparation and all workers, so it must outlive run_in_worker_processes. It is
  // declared after output_made and is therefore destroyed before it.
  pellam::TrackedTempDir temp("quenby_");
  if (!_prepare_common_dirs(tbd, configs, temp.path(), output_dir)) {
    result.ok = false;
    return result;
  }
  // The value is cast to unsigned below, where a negative number would turn into a huge worker
  // count.
  if (_jobs < 1) throw brenna::ValueError("Number of processes must be at least 1");
  const std::vector<std::vector<std::string>> tasks = task_batches(tbd, configs);
  // One worker process per task: a task's runs add handlers to their loggers and may end
  // with an exit request, neither of which may reach another task.
  const std::vector<support::WorkerOutcome> outcomes = support::run_in_worker_processes(
      tasks.size(), static_cast<unsigned>(_jobs),
      [&](size_t i) { return _process_traces(tasks[i], tbd, configs, temp.path(), output_dir); },
      [](size_t) { LOG_ERROR(logger(), "Processing data failed. Error: cannot start a worker process"); });
  // Both numbers count tasks, not traces: five traces that write to two result folders give two
  // tasks, and three failed traces in one folder add one to failed.
  result.tasks = static_cast<int>(outcomes.size());
  for (support::WorkerOutcome o : outcomes)
    if (o != support::WorkerOutcome::Succeeded) ++result.failed;
  return result;
}

// Compares the number of trace files with the number of results without running anything. An empty
// optional means that the check could not be made, whereas an empty list means that all compared
// traces have matching counts. Entries hold the trace path and the difference.
std::optional<std::vector<std::pair<std::string, long>>> ParseDataProcessor::check_status() const {
  _do_sanity_check();
  const TraceBundleDetails tbd = *_to_trace_details();
  LOG_INFO(logger(), "{}", label("Root", tbd.root));
  LOG_INFO(logger(), "{}", label("Project", tbd.project));
  LOG_INFO(logger(), "{}", label("Version", tbd.version));
  LOG_INFO(logger(), "{}", label("Arch", tbd.architecture));
  LOG_INFO(logger(), "{}", label("Bundle", tbd.bundle));
  LOG_INFO(logger(), "{}", label("Traces", list_text(tbd.traces)));
  if (tbd.traces.empty()) {
    LOG_WARNING(logger(), "Status check failed. No traces found in path: {}", pellam::repr(*_traces));
    return std::nullopt;
  }
  const std::vector<FlatConfig> configs = *_get_configs_for_bundle(tbd);
  if (configs.empty()) {
    LOG_ERROR(logger(), "Status check failed. No relevant configs found for Project: {}, Version: {} and Arch: {}",
              tbd.project, tbd.version, tbd.architecture);
    return std::nullopt;
  }
  const std::string output = uri_of(*_output);
  // A folder of object storage is a key prefix: it exists with its trailing "/".
  if (!Path::exists(output.ends_with("/") ? output : output + "/")) {
    LOG_ERROR(logger(), "Status check failed. Output dir: {} does not exist.", output);
    return std::nullopt;
  }
  std::vector<std::pair<std::string, long>> errs;
  const std::string traces = uri_of(*_traces);
  for (const std::string& trace : tbd.traces) {
    // Wider than the listing filter, which drops only the exact name "output": here "output_old"
    // is passed over as well.
    if (trace.rfind("output", 0) == 0) continue;
    // The trailing slash lets the existence test work for a key prefix too, and lets the CoreSight
    // subfolder be appended directly.
    const std::string trace_path = join(traces, trace) + "/";
    if (!Path::exists(trace_path)) {
      LOG_WARNING(logger(), "Provided trace: {} does not exist. Skipping.", trace_path);
      continue;
    }
    const std::optional<long> cid = _get_config_id_for_trace(configs, tbd, trace);
    // Unlike a trace folder that has vanished, which is skipped, a trace without configuration
    // ends the whole check, and no table is written.
    if (!cid) {
      LOG_ERROR(logger(), "Status check failed. Config for trace: {} does not exist.", trace_path);
      return std::nullopt;
    }
    const FlatConfig& config = configs[static_cast<size_t>(*cid)];
    const std::string bins_path = config.bundle->coresight ? trace_path + "cstrace.bin.merged/" : trace_path;
    if (!Path::exists(bins_path)) {
      LOG_ERROR(logger(), "Status check failed. Traces directory: {} does not exist.", bins_path);
      return std::nullopt;
    }
    // The outputs of this trace, in the folder its run wrote. A TRACE32 file "x.ad" gives
    // "trace32_full_x.csv" (or its lite twin): the trace folder's name is no part of it.
    // A CoreSight capture's parts are named after the trace folder.
    std::set<std::string> outputs;
    for (const pellam::ListEntry& e : Path::list_files(join(output, config.unique_identifier()), false, true))
      if (e.name.rfind("trace32_", 0) == 0 && e.name.ends_with(".csv")) outputs.insert(e.name);
    // For each trace the reported difference is inputs minus results. Four ".ad" files of which
    // three have a CSV give 1; a negative number means more results than inputs.
    long trace_files = 0;
    long processed = 0;
    for (const pellam::ListEntry& e : Path::list_files(bins_path, false, true)) {
      if (config.bundle->coresight) {
        if (e.name.ends_with(".flag")) ++trace_files;
      } else if (e.name.ends_with(".ad")) {
        ++trace_files;
        // Removes the three characters of ".ad", so "core0.ad" is looked up as
        // "trace32_full_core0.csv" or "trace32_lite_core0.csv". Having both still counts as one
        // processed file.
        const std::string stem = e.name.substr(0, e.name.size() - 3);
        if (outputs.count("trace32_full_" + stem + ".csv") || outputs.count("trace32_lite_" + stem + ".csv"))
          ++processed;
      }
    }
    // The underscores on both sides keep similar names apart: for trace "t1",
    // "trace32_full_t1_0.csv" counts and "trace32_full_t10_0.csv" does not.
    if (config.bundle->coresight)
      for (const std::string& name : outputs)
        if (name.find("_" + trace + "_") != std::string::npos) ++processed;
    if (trace_files != processed) errs.emplace_back(trace_path, trace_files - processed);
  }
  LOG_INFO(logger(), "Status: {}", errs.empty() ? "\u2713" : "x");
  // The header row is written even if there are no differences, so a successful check leaves a
  // table with no data rows rather than no file.
  std::string text = csv::format_row({std::string("trace"), std::string("diff")});
  for (const auto& [path, diff] : errs) {
    text += csv::format_row({path, int64_t{diff}});
    LOG_DEBUG(logger(), "Diff: {}. Trace: {}", diff, path);
  }
  // The table goes into the folder of the bundle's first configuration, so the tables of
  // two bundles sharing one output root never replace each other.
  const std::string status_dir = join(output, configs.front().unique_identifier());
  // The output root exists at this point, but the folder of this configuration may not if its
  // traces were never processed.
  Path::makedirs(status_dir);
  // Every check of the same bundle writes to the same name, so the table of the previous check has
  // to be replaced.
  pellam::write_text(join(status_dir, "status.csv"), text, {.replace_existing = true});
  return errs;
}

}  // namespace quenby
