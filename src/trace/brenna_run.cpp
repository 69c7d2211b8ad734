// The run object of the trace processor: construction, the phase driver, the run's
// folders, counted warnings and clean-up, the task-map phase, and the keyword entry.
#include <cxxabi.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "storage/pellam.h"
#include "support/errors.h"
#include "support/posixpath.h"
#include "trace/brenna.h"
#include "trace/rimbault.h"

namespace brenna {

namespace fs = std::filesystem;
using pellam::Path;

TraceDataProcessor::TraceDataProcessor(const RunOptions& o)
    : _jobs(o.jobs),
      _clean(o.clean),
      _dryrun(o.dryrun),
      _recache(o.recache),
      _recache_lite(o.recache_lite),
      _analyse(o.analyse),
      _keep_temp(o.keep_temp),
      _filter_functions(o.filter_functions),
      _process_traces(o.process_traces),
      log_(o.log ? o.log : &logging::get_logger("brenna")),
      analysis_(o.analysis) {
  // The default root is named after the trace file as given, whatever the trace's kind.
  if (!o.temp_dir.empty()) {
    _temp_path = o.temp_dir;
  } else {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    _temp_path = (fs::temp_directory_path() /
                  fmt::format("brenna_{}_{:x}", _get_filename(o.trace_file, true), ns))
                     .string();
  }
  // Inputs are fetched into the run's "inputs" folder; a clean start empties it first, so
  // the run never works on what an earlier run fetched and never loses what it fetches.
  const std::string inputs = _get_inputs_temp_dir();
  if (_clean && fs::is_directory(inputs)) fs::remove_all(inputs);
  _config = _load_config(o.config_path, _process_traces, inputs, *log_);
  auto trace = _get_trace_paths(_fix_path(_config.root_dir, o.trace_file), inputs, _config.coresight_trace, *log_);
  if (!trace) throw std::runtime_error("cannot resolve the trace: " + o.trace_file);
  _trace_file = trace->first;
  _trace_name = trace->second;
  _out_full = o.out_full.empty() ? "" : Path::expanduser(o.out_full);
  _out_lite = o.out_lite.empty() ? "" : Path::expanduser(o.out_lite);
  _keep_empty = o.keep_empty;
  _show_progress = o.show_progress;
  _out_elfs = o.out_elfs;
  _include_elfs = o.include_elfs;
  _rimbault = std::make_unique<rimbault::Rimbault>(*log_);
  LOG_INFO(*log_, "temp: {}", _temp_path);
}

TraceDataProcessor::~TraceDataProcessor() = default;

void TraceDataProcessor::ensure_live() const {
  if (released_) throw std::runtime_error("the trace run was already cleaned up");
}

void TraceDataProcessor::process() {
  ensure_live();
  phase_ = "sanity check";
  _do_sanity_check();
  if (_dryrun) return;
  std::vector<std::string> targets;
  for (const std::string* t : {&_out_lite, &_out_full})
    if (!t->empty()) targets.push_back(*t);
  if (targets.empty()) LOG_INFO(logger(), "no targets");
  phase_ = "folders";
  _create_out_dirs();
  _create_temp_dirs();
  for (const auto& folder : targets) {
    if (_clean)
      _recreate_directory(folder);
    else
      Path::makedirs(folder);
  }
  phase_ = "task maps";
  _load_task_maps();
  phase_ = "elf copies";
  LOG_INFO(logger(), "copying elf files");
  _copy_elf_files_to_temp();
  phase_ = "analysis files";
  LOG_INFO(logger(), "generating slicer files");
  _generate_all_slicer_files();
  std::vector<std::tuple<int, std::string, std::string>> csvs;
  if (_process_traces) {
    phase_ = "symbol map copies";
    _copy_elfs_symmaps();
    phase_ = "trace decoding";
    LOG_INFO(logger(), "processing trace data");
    csvs = _process_trace_data();
    phase_ = "symbol maps";
    _load_symmaps();
    phase_ = "output data";
    LOG_INFO(logger(), "generating output data");
    for (const auto& [index, csv, part] : csvs) {
      std::string name = _trace_name;
      if (index >= 0) name += "_" + (_config.coresight_trace ? part : std::to_string(index));
      _generate_output_data(name, csv);
    }
  }
  phase_ = "result copies";
  _copy_files_in_target_dirs();
  phase_ = "counted warnings";
  _flush_counted_messages();
  phase_ = "clean-up";
  cleanup();
  phase_.clear();
}

// ---------------------------------------------------------------------------------------
// Folders

std::string TraceDataProcessor::_get_temp_dir(const std::string& subdir) const {
  ensure_live();
  if (subdir.empty()) return _temp_path.ends_with("/") ? _temp_path : _temp_path + "/";
  return posixpath::join(_temp_path, subdir);
}

void TraceDataProcessor::_create_out_dirs() const {
  if (!_out_lite.empty()) Path::makedirs(_out_lite);
  if (!_out_full.empty()) Path::makedirs(_out_full);
}

void TraceDataProcessor::_create_temp_dirs() const {
  // A clean start empties the root but keeps what this run has just fetched into it.
  const std::string root = _get_temp_dir();
  if (_clean && fs::is_directory(root)) {
    const fs::path inputs = fs::path(_get_inputs_temp_dir()).lexically_normal();
    for (const auto& entry : fs::directory_iterator(root))
      if (entry.path().lexically_normal() != inputs) fs::remove_all(entry.path());
  }
  for (const auto& d : {_get_elfs_temp_dir(), _get_tasks_temp_dir(), _get_symbols_temp_dir()})
    fs::create_directories(d);
}

void TraceDataProcessor::_recreate_directory(const std::string& directory) {
  if (Path::is_dir(directory).value_or(false)) Path::rmtree(directory);
  Path::makedirs(directory);
}

void TraceDataProcessor::_log_counted_message(const std::string& message) {
  ensure_live();
  auto it = _counted_messages.find(message);
  if (it != _counted_messages.end())
    ++it.value();
  else
    _counted_messages.emplace(message, 1);
}

void TraceDataProcessor::_flush_counted_messages() {
  ensure_live();
  std::vector<std::pair<int, std::string>> items;
  for (const auto& [message, count] : _counted_messages) items.emplace_back(count, message);
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& [count, message] : items) LOG_WARNING(logger(), "{:6d}: {}", count, message);
  _counted_messages.clear();
}

void TraceDataProcessor::cleanup() {
  if (released_) return;
  if (keep_temp_pending_) {
    if (!_keep_temp) {
      const std::string root = _get_temp_dir();
      if (fs::is_directory(root)) fs::remove_all(root);
    }
    keep_temp_pending_ = false;
  }
  _config = Config{};
  _trace_file.clear();
  _trace_name.clear();
  _out_full.clear();
  _out_lite.clear();
  _elf_infos.clear();
  _counted_messages.clear();
  _process_result = {};
  _asm_ins_cache.clear();
  _rimbault.reset();
  released_ = true;
}

// ---------------------------------------------------------------------------------------
// Task maps

void TraceDataProcessor::_load_task_maps() {
  ensure_live();
  if (_config.coresight_trace || _config.baremetal_trace) return;
  logging::Logger& trasko_log = logging::get_logger("trasko");
  trasko_log.set_level(logger().level());
  const TraskoConfig& t = _config.trasko;
  if (!t.task_maps_directory.empty()) {
    LOG_INFO(logger(), "loading task mappings");
    _process_result = trasko::parse_mmaps(t.task_maps_directory, trasko_log);
  } else {
    LOG_INFO(logger(), "generating task mappings");
    _process_result = trasko::process(t.target_tasks_file, t.target_pmap_file, t.target_mappings_file,
                                      t.elf_dirs, _get_tasks_temp_dir(), trasko_log);
  }
}

// ---------------------------------------------------------------------------------------
// Failures and the keyword entry

namespace {

std::string kind_name(const std::exception& e) {
  int status = 0;
  const char* mangled = typeid(e).name();
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : mangled;
  std::free(demangled);
  return name;
}

void collect(const std::exception& e, std::vector<std::string>& chain) {
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    collect(inner, chain);
  } catch (...) {
    chain.push_back("unknown failure");
  }
  chain.push_back(kind_name(e) + ": " + e.what());
}

}  // namespace

std::string failure_report(std::exception_ptr error, const std::string& where) {
  std::vector<std::string> chain;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    collect(e, chain);
  } catch (...) {
    chain.push_back("unknown failure");
  }
  // Innermost cause first, so the last line is the failure itself.
  std::string out = "Traceback (most recent call last):\n";
  out += "  in TraceDataProcessor.process" + (where.empty() ? std::string() : ", phase: " + where) + "\n";
  for (size_t i = 0; i + 1 < chain.size(); ++i) out += "  caused by " + chain[i] + "\n";
  out += chain.back();
  return out;
}

int failure_status(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const trasko::ExitRequest& e) {
    return e.status != 0 ? e.status : 1;
  } catch (const corvalent::CorvalentException& e) {
    return e.exit_status();
  } catch (...) {
    return 1;
  }
}

int process(const EntryOptions& options) {
  logging::Logger& log = options.log ? *options.log : logging::get_logger("brenna");
  RunOptions run_options = options;
  run_options.log = &log;
  TraceDataProcessor run(run_options);  // a failure here leaves the entry unreported
  std::exception_ptr error;
  try {
    run.process();
  } catch (...) {
    error = std::current_exception();
  }
  if (!error) {
    run.cleanup();
    return 0;
  }
  std::string text;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
    text = "unknown failure";
  }
  LOG_ERROR(log, "{}", text);
  LOG_ERROR(log, "Traceback: {}", failure_report(error, run.phase()));
  run.cleanup();
  if (options.raise_exception) std::rethrow_exception(error);
  return failure_status(error);
}

}  // namespace brenna
