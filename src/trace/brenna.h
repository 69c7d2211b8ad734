// The trace processor: one run per hardware trace.
//
// A run reads a YAML trace configuration, checks that it fits the run, obtains the task
// maps of a traced QNX system through the process-map converter, finds the ELF files the
// trace can reach, pairs stripped builds with their debug builds or linker maps and gives
// them their symbol tables back, and produces each ELF's analysis files (symbol map, call
// graph, variables, segments) through the main analysis, with a content-keyed cache and an
// optional pool of workers. Then it decodes the trace: it runs the trace decoder `kestrum`
// on it and turns each decoder CSV into a full trace CSV (short names and the assembly of
// each record) and a lite one, with a "symbols" folder of per-ELF files beside each.
//
// `TraceDataProcessor` is the run's context (below); the phases are functions of it
// (`brenna_phases.h`), and `process` is the entry that runs them all.
//
// The temporary root of a run is a folder of its own, made fresh for it (inside the
// temporary folder the caller names, or in the system's temporary location), and the
// clean-up removes that folder and nothing else. It holds "elfs" (ELF working copies, and
// beside them their symbol maps when traces are processed), "tasks" (the converter's
// output), "symbols" (the per-ELF analysis files) and "inputs" (what the run fetched from
// object storage).
#pragma once

#include <tsl/ordered_map.h>

#include <functional>
#include <memory>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/constants.h"
#include "core/opened_elf.h"
#include "core/options.h"
#include "support/log.h"
#include "support/utility_cache.h"
#include "trace/trasko.h"

namespace brenna {

// A setting or input that does not fit the run (the sanity check).
class ValueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The QNX process-map section of a configuration. Empty text means "not set".
struct TraskoConfig {
  std::vector<std::string> elf_dirs;
  std::string target_tasks_file;
  std::string target_pmap_file;
  std::string target_mappings_file;
  std::string task_maps_directory;
  std::set<std::string> excluded_elfs;
};

struct Config {
  std::string root_dir;
  std::string kestrum;
  std::string architecture;
  bool baremetal_trace = false;
  bool coresight_trace = false;
  TraskoConfig trasko;
};

// One ELF of a trace run, under its ELF name: what the run found of it, the working copy
// it made of it, the analysis files made for it and the names read back from them. The
// find step builds the record where it finds the ELF's files, opening and hashing each
// there, once; the preparation adds the working copy (opened and hashed once when it is a
// new file, else the found file's own) and the analysis files; the decoding adds the
// symbol table. Every later step reads an ELF through its record, never by opening its
// path again: the analysis takes the opened working copy and debug build, the
// disassembly the opened working copy.
struct ELFProcInfo {
  // Found.
  std::optional<corvalent::Architecture> architecture;  // as the analysis reads it; none: a machine it does not read
  int elf_arch = -1;  // capstone's architecture and mode, for the decoder and the disassembly
  int elf_mode = -1;
  std::set<std::string> task_magics;
  std::optional<corvalent::OpenedElf> stripped;      // the stripped build
  std::optional<corvalent::OpenedElf> non_stripped;  // the build with symbols (a debug build beside a stripped one)
  std::string map_path;  // the stripped build's linker map, looked for only without a build with symbols
  std::optional<std::string> cache_path;  // the ".cache/" folder beside the ELF, when there is one
  // Prepared.
  corvalent::OpenedElf elf;  // the working copy in the run's "elfs" folder
  // The debug build the working copy's symbols came from: the analysis reads the source
  // lines there, which the working copy does not carry. None: no such build.
  std::optional<corvalent::OpenedElf> debug;
  bool engine = false;          // whether the analysis builds the ELF's CFG (its own rule)
  std::string without_symbols;  // why the working copy lacks the ELF's names; empty: it has them
  // The analysis files in the run's "symbols" folder; empty: not produced.
  std::string sym_path;
  std::string dot_path;
  std::string var_path;
  std::string seg_path;
  // Decoded: long name -> name, from the symbol map.
  std::unordered_map<std::string, std::string> symbols;
};

// The main analysis as the run calls it; replaceable so that tests can count or fail calls.
using AnalysisFn = std::function<void(const corvalent::ProcessOptions&)>;

// The options of a run, with their defaults: the one record a run reads them from.
struct RunOptions {
  std::string config_path;
  std::string trace_file;
  std::string out_lite;
  std::string out_full;
  std::string temp_dir;
  bool keep_empty = false;
  int jobs = 1;
  bool clean = false;
  bool dryrun = false;
  bool recache = false;
  bool recache_lite = false;
  bool keep_temp = false;
  bool analyse = true;
  // The options of the main analysis of every ELF; the run sets each ELF, its architecture,
  // its outputs and its cache folder. The filter and the progress steer the decoding and
  // the run's own progress too.
  corvalent::AnalyserOptions analyser{.filter_functions = true};
  bool process_traces = true;
  bool out_elfs = false;
  logging::Logger* log = nullptr;  // none: the logger "brenna"
  std::vector<std::string> include_elfs;
  AnalysisFn analysis;           // none: corvalent::process
  bool raise_exception = false;  // the entry `process` hands a failure of the phases back
};

// The ELF records of a run by ELF name, in the order discovery found them.
using ElfInfos = tsl::ordered_map<std::string, ELFProcInfo>;

// The kinds of analysis files, in their fixed order.
struct SlicerKind {
  const char* text;          // "sym"
  const char* cache_suffix;  // ".sym"
  const char* temp_suffix;   // ".symmap.csv"
};
extern const SlicerKind SLICER_KINDS[4];

// The context of one trace run: what the run was asked (its options), what it read before
// any phase ran (the configuration, the local trace and its name, the output folders as
// given with "~" expanded, the temporary root) and the loggers it logs through. It is built
// once by its constructor and read through const accessors by every phase; the phases
// (`brenna_phases.h`, one file each: finding ELFs, preparing their analysis files,
// decoding the trace, copying the results) hand what they make to the next phase as
// values. The only state the context changes is its own life: the phase `process` is in,
// and whether `cleanup` released the run.
class TraceDataProcessor {
 public:
  // Reads the configuration, resolves (and for object storage fetches) the trace and
  // chooses the temporary root. Failures leave the constructor (no run object).
  explicit TraceDataProcessor(RunOptions options);
  ~TraceDataProcessor();
  TraceDataProcessor(const TraceDataProcessor&) = delete;
  TraceDataProcessor& operator=(const TraceDataProcessor&) = delete;

  // The phase driver: every phase in order; the first failure leaves it.
  void process();
  // After a failed run: the output folders that the run made go again when they hold no
  // file (folders only), so that a failure leaves nothing empty behind.
  void remove_empty_made_outputs();
  // Removes the temporary root (unless keep_temp) and releases the run; repeatable.
  void cleanup();
  bool released() const { return released_; }
  // The phase that `process` is in (or stopped in), for failure reports.
  const std::string& phase() const { return phase_; }

  const RunOptions& options() const { return options_; }
  logging::Logger& logger() const { return *log_; }
  // The loggers of the steps that print under names of their own, at the run's level.
  logging::Logger& trasko_logger() const { return *trasko_log_; }
  logging::Logger& varnock_logger() const { return *varnock_log_; }
  logging::Logger& slicer_logger() const { return *slicer_log_; }

  const Config& config() const { return config_; }
  // The local trace (a CoreSight capture's folder ends with "/") and its name.
  const std::string& trace_file() const { return trace_file_; }
  const std::string& trace_name() const { return trace_name_; }
  // The output folders, "~" expanded; empty: that output is not wanted.
  const std::string& out_full() const { return out_full_; }
  const std::string& out_lite() const { return out_lite_; }

  // The temporary root as chosen, and its folders ("" gives the root with a final "/").
  const std::string& temp_path() const { return temp_path_; }
  std::string temp_dir(const std::string& subdir = "") const;
  std::string elfs_temp_dir() const { return temp_dir("elfs"); }
  std::string tasks_temp_dir() const { return temp_dir("tasks"); }
  std::string symbols_temp_dir() const { return temp_dir("symbols"); }
  std::string inputs_temp_dir() const { return temp_dir("inputs"); }

  // The main analysis, or the replacement the options name.
  void analyse(const corvalent::ProcessOptions& options) const;

 private:
  void ensure_live() const;
  void set_up();
  void remove_temp_root();
  void release_made_folders();
  RunOptions options_;
  logging::Logger* log_;
  std::unique_ptr<logging::Logger> trasko_log_;
  std::unique_ptr<logging::Logger> varnock_log_;
  std::unique_ptr<logging::Logger> slicer_log_;
  Config config_;
  std::string temp_path_;
  std::string trace_file_;
  std::string trace_name_;
  std::string out_full_;
  std::string out_lite_;
  bool released_ = false;
  std::string phase_;
  bool keep_temp_pending_ = true;  // the temporary root has not been dealt with yet
  std::string made_temp_parent_;    // the given temporary folder, when the run had to make it
  // What an interrupted run removes before the program exits (pellam::track_temp_folder):
  // the temporary root unless it is kept, and the output folders that the run made.
  std::vector<uint64_t> made_folders_;
  std::vector<std::string> made_outputs_;  // the output folders the run made, local ones
};

// Runs one trace: builds the run object (a failure there leaves the entry), runs its
// phases, logs a failure of the phases with its report ("the trace run failed ..."), cleans up on
// every path and hands the failure back only with `raise_exception`. Returns 0 for a run
// that succeeded, else the failure's exit status (an exit request's own status, a
// CorvalentException's code, 1 for anything else) so that a command line can end with it.
int process(const RunOptions& options);

// The multi-line report of a failure: where it arose (the run's phase), its chain of
// causes, innermost last, and on the last line its kind and message.
std::string failure_report(std::exception_ptr error, const std::string& where = "");
// The exit status of a failure (see `process`).
int failure_status(std::exception_ptr error);

// Where the analysis files of one ELF are cached and under which names; the cache run and
// the cache status check both take them from here.
struct CacheNames {
  std::string cache;       // the cache folder: the ELF's own, else the default for its path
  std::string slicer_dir;  // <cache>/slicer
  std::string cfg_dir;     // <cache>/cfg
  std::string key;         // base name of the analysis files (utility::gen_slicer_file)
  std::string cfg_name;    // name of the stored CFG (utility::gen_cfg_file)
};
CacheNames cache_names(const ELFProcInfo& info, const std::string& architecture, bool filter_functions);
// Whether an analysis-file cache entry holds the bytes that the digest stored beside it
// names: an entry edited or damaged since, one without its digest, or one that
// utility::CacheEntry does not open (a link, a pipe, another owner's) counts as absent.
bool cache_entry_is_sound(const std::string& entry, logging::Logger& log);

}  // namespace brenna
