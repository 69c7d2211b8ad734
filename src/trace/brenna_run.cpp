// The context of a trace run: its construction, the phase driver, the run's folders and
// clean-up; the task-map phase and the counted warnings; the keyword entry.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "storage/cleanup.h"
#include "storage/pellam.h"
#include "support/errors.h"
#include "support/posixpath.h"
#include "support/temp_dir.h"
#include "support/walk.h"
#include "driver/process.h"
#include "trace/brenna.h"
#include "trace/brenna_phases.h"

namespace brenna {

namespace fs = std::filesystem;
using pellam::Path;

namespace {

// A clean start of an output folder: what trace runs write there (the trace CSVs and the
// "symbols" folder) goes; anything else in the folder is not the run's and stays.
void clean_output_folder(const std::string& directory, logging::Logger& log) {
  if (!Path::is_dir(directory).value_or(false)) return;
  for (const pellam::ListEntry& entry : Path::list_files(directory)) {
    if (!entry.is_dir && is_trace_table_name(entry.name)) {
      LOG_INFO(log, "removing: {}", entry.location);
      Path::rm(entry.location);
    } else if (entry.is_dir && entry.name == "symbols") {
      LOG_INFO(log, "removing: {}", entry.location);
      Path::rmtree(entry.location, &log);
    }
  }
}

}  // namespace

TraceDataProcessor::TraceDataProcessor(RunOptions options)
    : options_(std::move(options)),
      log_(options_.log ? options_.log : &logging::get_logger("brenna")),
      trasko_log_(logging::Logger::for_run("trasko", log_->level())),
      varnock_log_(logging::Logger::for_run("varnock", log_->level())),
      slicer_log_(logging::Logger::for_run("slicer", log_->level())) {
  const RunOptions& o = options_;
  // The run works in a folder of its own, made fresh for it and named after the trace file
  // as given: inside the given temporary folder (made with its parents when missing), else
  // in the system's temporary location. The clean-up removes that folder and nothing else,
  // so whatever the given folder holds (the user's files, another run's folder) stays.
  const std::string prefix = "brenna_" + get_filename(o.trace_file, true) + "_";
  if (o.temp_dir.empty()) {
    temp_path_ = support::make_temp_dir(prefix);
  } else {
    std::error_code ec;
    if (!fs::exists(o.temp_dir, ec)) {
      fs::create_directories(o.temp_dir);
      made_temp_parent_ = o.temp_dir;
    }
    temp_path_ = support::make_temp_dir_in(o.temp_dir, prefix);
  }
  if (!o.keep_temp) made_folders_.push_back(pellam::track_temp_folder(temp_path_));
  try {
    set_up();
  } catch (...) {
    // No run object: nothing of the folder made for it is of use to anyone.
    remove_temp_root();
    throw;
  }
}

void TraceDataProcessor::set_up() {
  const RunOptions& o = options_;
  // Inputs are fetched into the run's "inputs" folder.
  const std::string inputs = inputs_temp_dir();
  config_ = load_config(o.config_path, o.process_traces, inputs, *log_);
  auto trace = get_trace_paths(fix_path(config_.root_dir, o.trace_file), inputs, config_.coresight_trace, *log_);
  if (!trace) throw std::runtime_error("cannot resolve the trace: " + o.trace_file);
  trace_file_ = trace->first;
  trace_name_ = trace->second;
  // A folder given with a trailing "/" is the same folder: the names joined under it
  // (".../symbols/", object keys above all) must not get an empty component.
  auto folder = [](const std::string& given) {
    std::string p = Path::expanduser(given);
    while (p.size() > 1 && p.back() == '/' && !p.ends_with("://")) p.pop_back();
    return p;
  };
  out_full_ = o.out_full.empty() ? "" : folder(o.out_full);
  out_lite_ = o.out_lite.empty() ? "" : folder(o.out_lite);
  LOG_INFO(*log_, "temp: {}", temp_path_);
}

TraceDataProcessor::~TraceDataProcessor() = default;

void TraceDataProcessor::ensure_live() const {
  if (released_) throw std::runtime_error("the trace run was already cleaned up");
}

void TraceDataProcessor::analyse(const corvalent::ProcessOptions& options) const {
  if (options_.analysis)
    options_.analysis(options);
  else
    corvalent::process(options);
}

void TraceDataProcessor::process() {
  ensure_live();
  phase_ = "sanity check";
  sanity_check(*this);
  if (options_.dryrun) return;
  std::vector<std::string> targets;
  for (const std::string* t : {&out_lite_, &out_full_})
    if (!t->empty()) targets.push_back(*t);
  if (targets.empty()) LOG_INFO(logger(), "no targets");
  phase_ = "folders";
  // An output folder that the run makes goes if the run is interrupted before its end.
  for (const auto& folder : targets) {
    std::error_code ec;
    if (!Path::is_s3(folder) && !fs::exists(folder, ec)) {
      Path::makedirs(folder);
      made_folders_.push_back(pellam::track_temp_folder(folder));
      made_outputs_.push_back(folder);
    }
  }
  create_out_dirs(*this);
  create_temp_dirs(*this);
  for (const auto& folder : targets) {
    if (options_.clean) clean_output_folder(folder, logger());
    Path::makedirs(folder);
  }
  phase_ = "task maps";
  const trasko::ProcessResult task_maps = load_task_maps(*this);
  phase_ = "elf copies";
  LOG_INFO(logger(), "copying elf files");
  ElfInfos elf_infos = copy_elf_files_to_temp(*this, task_maps);
  phase_ = "analysis files";
  LOG_INFO(logger(), "generating slicer files");
  generate_all_slicer_files(*this, elf_infos);
  CountedMessages counted;
  std::set<std::string> own_csvs;
  // The run's summary says which ELFs went without their names.
  for (const auto& [name, info] : elf_infos)
    if (!info.without_symbols.empty()) counted.add("elf: " + name + ". no symbols. " + info.without_symbols);
  if (options_.process_traces) {
    phase_ = "symbol map copies";
    copy_elfs_symmaps(*this, elf_infos);
    phase_ = "trace decoding";
    LOG_INFO(logger(), "processing trace data");
    const auto csvs = process_trace_data(*this, elf_infos);
    phase_ = "symbol maps";
    load_symmaps(elf_infos);
    phase_ = "output data";
    LOG_INFO(logger(), "generating output data");
    TraceTables tables(*this, elf_infos, counted);
    for (const auto& [index, csv, part] : csvs) {
      std::string name = trace_name_;
      if (index >= 0) name += "_" + (config_.coresight_trace ? part : std::to_string(index));
      tables.generate_output_data(name, csv);
      own_csvs.insert(full_table_name(name));
      own_csvs.insert(lite_table_name(name));
    }
  }
  phase_ = "result copies";
  copy_files_in_target_dirs(*this, elf_infos, own_csvs);
  phase_ = "counted warnings";
  counted.flush(logger());
  phase_ = "clean-up";
  cleanup();
  phase_.clear();
}

// ---------------------------------------------------------------------------------------
// Folders

std::string TraceDataProcessor::temp_dir(const std::string& subdir) const {
  ensure_live();
  if (subdir.empty()) return temp_path_.ends_with("/") ? temp_path_ : temp_path_ + "/";
  return posixpath::join(temp_path_, subdir);
}

void create_out_dirs(const TraceDataProcessor& run) {
  if (!run.out_lite().empty()) Path::makedirs(run.out_lite());
  if (!run.out_full().empty()) Path::makedirs(run.out_full());
}

void create_temp_dirs(const TraceDataProcessor& run) {
  // The root is the run's own, made fresh: a clean start has nothing to empty there.
  for (const auto& d : {run.elfs_temp_dir(), run.tasks_temp_dir(), run.symbols_temp_dir()})
    fs::create_directories(d);
}

void CountedMessages::add(const std::string& message) {
  auto it = counts_.find(message);
  if (it != counts_.end())
    ++it.value();
  else
    counts_.emplace(message, 1);
}

void CountedMessages::flush(logging::Logger& log) {
  std::vector<std::pair<int, std::string>> items;
  for (const auto& [message, count] : counts_) items.emplace_back(count, message);
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& [count, message] : items) LOG_WARNING(log, "{:6d}: {}", count, message);
  counts_.clear();
}

void TraceDataProcessor::remove_empty_made_outputs() {
  for (const std::string& folder : made_outputs_) {
    std::error_code ec;
    bool holds_files = false;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (!it->is_directory(ec)) {
        holds_files = true;
        break;
      }
    }
    if (ec || holds_files) continue;
    LOG_INFO(logger(), "removing: {}", folder);
    fs::remove_all(folder, ec);
  }
  made_outputs_.clear();
}

void TraceDataProcessor::release_made_folders() {
  for (uint64_t id : made_folders_) pellam::untrack(id);
  made_folders_.clear();
}

void TraceDataProcessor::remove_temp_root() {
  release_made_folders();
  if (fs::is_directory(temp_path_)) fs::remove_all(temp_path_);
  // A temporary folder that the run made to hold its own goes too, when nothing else is in it.
  std::error_code ec;
  if (!made_temp_parent_.empty()) fs::remove(made_temp_parent_, ec);
}

void TraceDataProcessor::cleanup() {
  if (released_) return;
  if (keep_temp_pending_) {
    if (!options_.keep_temp) remove_temp_root();
    release_made_folders();
    keep_temp_pending_ = false;
  }
  released_ = true;
}

// ---------------------------------------------------------------------------------------
// Task maps

trasko::ProcessResult load_task_maps(const TraceDataProcessor& run) {
  const Config& config = run.config();
  if (config.coresight_trace || config.baremetal_trace) return {};
  const TraskoConfig& t = config.trasko;
  if (!t.task_maps_directory.empty()) {
    LOG_INFO(run.logger(), "loading task mappings");
    return trasko::parse_mmaps(t.task_maps_directory, run.trasko_logger());
  }
  LOG_INFO(run.logger(), "generating task mappings");
  return trasko::process(t.target_tasks_file, t.target_pmap_file, t.target_mappings_file, t.elf_dirs,
                         run.tasks_temp_dir(), run.trasko_logger());
}

// ---------------------------------------------------------------------------------------
// Failures and the keyword entry

namespace {

// The kind of a failure in the words of the report, not of the language: a value that
// cannot be used, a failure of the system (a file, a process), an analysis error by its
// code, or any other failure of the run.
std::string kind_name(const std::exception& e) {
  if (dynamic_cast<const ValueError*>(&e) || dynamic_cast<const std::invalid_argument*>(&e) ||
      dynamic_cast<const std::out_of_range*>(&e))
    return "ValueError";
  if (const auto* c = dynamic_cast<const corvalent::CorvalentException*>(&e)) return corvalent::to_string(c->error_code);
  if (dynamic_cast<const std::system_error*>(&e)) return "OSError";
  return "RuntimeError";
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
  std::string out = "the trace run failed" + (where.empty() ? std::string() : " in its phase " + where) + ":\n";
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

int process(const RunOptions& options) {
  logging::Logger& log = options.log ? *options.log : logging::get_logger("brenna");
  TraceDataProcessor run(options);  // a failure here leaves the entry unreported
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
  LOG_ERROR(log, "{}", failure_report(error, run.phase()));
  run.remove_empty_made_outputs();
  run.cleanup();
  if (options.raise_exception) std::rethrow_exception(error);
  return failure_status(error);
}

}  // namespace brenna
