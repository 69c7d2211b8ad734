// The trace processor: one run object per hardware trace.
//
// `TraceDataProcessor` reads a YAML trace configuration, checks that it fits the run,
// obtains the task maps of a traced QNX system through the process-map converter, finds
// the ELF files the trace can reach, pairs stripped builds with their debug builds or
// linker maps and gives them their symbol tables back, and produces each ELF's analysis
// files (symbol map, call graph, variables, segments) through the main analysis, with a
// content-keyed cache and an optional pool of workers. The second half of the class
// decodes the trace: it runs the trace decoder `kestrum` on it and turns each decoder CSV
// into a full trace CSV (short names and the assembly of each record) and a lite one, with
// a "symbols" folder of per-ELF files beside each.
//
// The temporary root of a run holds "elfs" (ELF working copies, and beside them their
// symbol maps when traces are processed), "tasks" (the converter's output), "symbols" (the
// per-ELF analysis files) and "inputs" (what the run fetched from object storage: a clean
// start never removes it, so nothing the run just fetched is lost).
//
// Files found in a temporary root that an earlier run kept are reused only when their
// recorded digests still match: every working copy and analysis file gets a small sidecar
// record (".<name>.source" beside a working copy, "<name>.manifest" beside the analysis
// files) naming the inputs it came from and its own digest.
#pragma once

#include <tsl/ordered_map.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/options.h"
#include "support/log.h"
#include "trace/trasko.h"

namespace corvalent {
class ElfFile;
}

namespace rimbault {
class Rimbault;
}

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

// What discovery knows about one ELF name.
struct ELFScanInfo {
  ELFScanInfo(int arch, int mode, std::optional<std::string> cache_path)
      : elf_arch(arch), elf_mode(mode), cache_path(std::move(cache_path)) {}
  int elf_arch;
  int elf_mode;
  std::set<std::string> task_magics;
  std::string elf_stripped;
  std::string elf_non_stripped;
  std::string map_path;
  std::optional<std::string> cache_path;
};

// The per-ELF record of a run.
struct ELFProcInfo {
  ELFProcInfo(int arch, int mode, std::optional<std::string> cache_path)
      : elf_arch(arch), elf_mode(mode), cache_path(std::move(cache_path)) {}
  int elf_arch;
  int elf_mode;
  std::string elf_path;
  std::string sym_path;
  std::string dot_path;
  std::string var_path;
  std::string seg_path;
  std::string blc_path;
  std::unordered_map<std::string, std::string> symbols;  // long name -> name, from the symbol map
  std::optional<std::string> cache_path;
  std::set<std::string> task_magics;  // carried over from discovery, for the trace decoding
};

// The analysis files of one ELF in the run's "symbols" folder; empty: not produced.
struct SlicerData {
  std::string sym_path;
  std::string dot_path;
  std::string var_path;
  std::string seg_path;
  std::string blc_path;
  bool operator==(const SlicerData&) const = default;
};

// The main analysis as the run calls it; replaceable so that tests can count or fail calls.
using AnalysisFn = std::function<void(const corvalent::ProcessOptions&)>;

// The options of a run, with their defaults.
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
  bool filter_functions = true;
  bool analyse = true;
  bool show_progress = false;
  bool process_traces = true;
  bool out_elfs = false;
  logging::Logger* log = nullptr;  // none: the logger "brenna"
  std::vector<std::string> include_elfs;
  AnalysisFn analysis;  // none: corvalent::process
};

// The kinds of analysis files, in their fixed order.
struct SlicerKind {
  const char* text;          // "sym"
  const char* cache_suffix;  // ".sym"
  const char* temp_suffix;   // ".symmap.csv"
};
extern const SlicerKind SLICER_KINDS[5];

class TraceDataProcessor {
 public:
  // Reads the configuration, resolves (and for object storage fetches) the trace and
  // prepares the run's empty state. Failures leave the constructor (no run object).
  explicit TraceDataProcessor(const RunOptions& options);
  ~TraceDataProcessor();
  TraceDataProcessor(const TraceDataProcessor&) = delete;
  TraceDataProcessor& operator=(const TraceDataProcessor&) = delete;

  // The phase driver: every phase in order; the first failure leaves it.
  void process();
  // Removes the temporary root (unless keep_temp) and releases the run; repeatable.
  void cleanup();
  bool released() const { return released_; }
  // The phase that `process` is in (or stopped in), for failure reports.
  const std::string& phase() const { return phase_; }

  // --- configuration ---
  static std::string _fix_path(const std::string& root, const std::string& filename);
  // `inputs_dir`: the local folder that receives object-storage inputs.
  static Config _load_config(const std::string& filename, bool process_traces,
                             const std::string& inputs_dir, logging::Logger& log);

  // --- sanity check ---
  void _do_sanity_check() const;
  static void _ensure_file_exists(const std::string& filename);
  static void _ensure_no_file(const std::string& filename);
  static void _ensure_directory_exists(const std::string& dir_uri);
  static void _ensure_no_directory(const std::string& directory);

  // --- run folders and counted warnings ---
  std::string _get_temp_dir(const std::string& subdir = "") const;
  std::string _get_elfs_temp_dir() const { return _get_temp_dir("elfs"); }
  std::string _get_tasks_temp_dir() const { return _get_temp_dir("tasks"); }
  std::string _get_symbols_temp_dir() const { return _get_temp_dir("symbols"); }
  std::string _get_inputs_temp_dir() const { return _get_temp_dir("inputs"); }
  void _create_out_dirs() const;
  void _create_temp_dirs() const;
  static void _recreate_directory(const std::string& directory);
  void _log_counted_message(const std::string& message);
  void _flush_counted_messages();

  // --- task maps ---
  void _load_task_maps();

  // --- ELF discovery, copies and analysis files ---
  static std::string _get_filename(const std::string& filepath, bool remove_extension = false);
  std::pair<int, int> _get_arch_and_mode(const std::string& filepath) const;
  // The same for an ELF already open; `filepath` names it in errors.
  std::pair<int, int> _arch_and_mode_of(const corvalent::ElfFile& elf, const std::string& filepath) const;
  std::tuple<bool, bool, int, int> _check_file(const std::string& file_path) const;
  tsl::ordered_map<std::string, ELFScanInfo> _scan_elf_directories() const;
  void _copy_elf_files_to_temp();
  std::pair<std::string, SlicerData> _generate_slicer_files(
      const std::pair<std::string, ELFProcInfo>& id_info) const;
  void _generate_all_slicer_files();
  void _copy_elfs_symmaps() const;

  // --- the trace-decoding half ---
  // (local trace path, trace name); none when a fetch reported failure. A CoreSight
  // capture is a folder: its path is the folder's, with "/" at the end, so that the name
  // ("the last folder name before the last /") is the capture's for everyone who reads it.
  static std::optional<std::pair<std::string, std::string>> _get_trace_paths(
      const std::string& trace_file, const std::string& temp_dir, bool coresight_trace,
      logging::Logger& log);
  // Runs the trace decoder: (index, decoder CSV path, part) per decoder output.
  std::vector<std::tuple<int, std::string, std::string>> _process_trace_data();
  // The number of CSV records of a local file, the header included.
  static size_t _count_rows_in_csv(const std::string& csv_file_path);
  // Writes "<ELF>.sym" (the long names of the ELF's symbol map) into `out_dir` for each
  // ELF with a symbol map; ELF name -> list file name.
  tsl::ordered_map<std::string, std::string> _generate_kestrum_sympaths(const std::string& out_dir) const;
  void _load_symmaps();
  std::string _get_short_name(const std::string& elf_name, const std::string& sym_name) const;
  // One decoder CSV to the full and lite trace CSVs.
  void _generate_output_data(const std::string& trace_name, const std::string& trace_csv);
  std::string _get_asm_instructions(const std::string& from_address_str, const std::string& to_address_str,
                                    const std::string& elf_name);
  void _copy_files_in_target_dirs() const;
  // The task map files ("task_maps_0x<hex>.txt...") of a local folder or prefix, by name.
  static std::vector<std::string> get_task_maps_filenames(const std::string& directory);
  bool _has_elf_for_magic(const std::string& magic) const;
  std::vector<std::string> _get_files_for_magic(const std::string& magic) const;

  logging::Logger& logger() const { return *log_; }

  // The run's state (read by tests and by the trace-decoding half).
  int _jobs = 1;
  bool _clean = false;
  bool _dryrun = false;
  bool _recache = false;
  bool _recache_lite = false;
  bool _analyse = true;
  bool _keep_temp = false;
  bool _filter_functions = true;
  bool _process_traces = true;
  std::string _temp_path;
  Config _config;
  std::string _trace_file;
  std::string _trace_name;
  std::string _out_full;
  std::string _out_lite;
  bool _keep_empty = false;
  bool _show_progress = false;
  bool _out_elfs = false;
  std::vector<std::string> _include_elfs;
  tsl::ordered_map<std::string, ELFProcInfo> _elf_infos;
  tsl::ordered_map<std::string, int> _counted_messages;
  trasko::ProcessResult _process_result;
  std::unordered_map<std::string, std::string> _asm_ins_cache;
  std::unique_ptr<rimbault::Rimbault> _rimbault;

 private:
  void ensure_live() const;
  logging::Logger* log_ = nullptr;
  AnalysisFn analysis_;
  bool released_ = false;
  std::string phase_;
  bool keep_temp_pending_ = true;  // the temporary root has not been dealt with yet
};

// The options the keyword entry takes beyond the run's own.
struct EntryOptions : RunOptions {
  bool raise_exception = false;
};

// Runs one trace: builds the run object (a failure there leaves the entry), runs its
// phases, logs a failure of the phases with its report ("Traceback: ..."), cleans up on
// every path and hands the failure back only with `raise_exception`. Returns 0 for a run
// that succeeded, else the failure's exit status (an exit request's own status, a
// CorvalentException's code, 1 for anything else) so that a command line can end with it.
int process(const EntryOptions& options);

// The multi-line report of a failure: where it arose (the run's phase), its chain of
// causes, innermost last, and on the last line its kind and message.
std::string failure_report(std::exception_ptr error, const std::string& where = "");
// The exit status of a failure (see `process`).
int failure_status(std::exception_ptr error);

// Whether the main analysis builds the CFG for this ELF (and so writes the variables
// table and stores a CFG): its architecture (configured, else the ELF's machine) must use
// the CFG engine by default, and the ELF must not be a relocatable object.
bool analysis_uses_engine(const std::string& elf_path, const std::string& architecture);

// Where the analysis files of one ELF are cached and under which names; the cache run and
// the cache status check both take them from here.
struct CacheNames {
  std::string cache;       // the cache folder: the ELF's own, else the default for its path
  std::string slicer_dir;  // <cache>/slicer
  std::string cfg_dir;     // <cache>/cfg
  std::string key;         // base name of the analysis files (utility::gen_slicer_file)
  bool engine = false;     // whether the analysis builds and stores a CFG
  std::string cfg_name;    // name of the stored CFG (utility::gen_cfg_file)
};
CacheNames cache_names(const ELFProcInfo& info, const std::string& architecture, bool filter_functions);

}  // namespace brenna
