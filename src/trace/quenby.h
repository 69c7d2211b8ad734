// The batch data provider "quenby": its records, the tool check and the `cache`
// subcommand, which has the trace processor build the per-ELF analysis caches of one
// project version and architecture ("<root>/<project>/<version>/<architecture>/Bins")
// and reports on them in "status.csv" beside the ELF files.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "storage/pellam.h"
#include "support/log.h"
#include "trace/brenna_scan.h"

namespace quenby {

// The "/"-separated components of a location (a local path normalised, otherwise its
// "s3://" URI), trailing separators dropped.
std::vector<std::string> location_parts(const pellam::File& location);

inline constexpr const char* LOG_FORMAT =
    "%(asctime)s.%(msecs)03d | %(name)-7s | %(process)d | %(levelname).1s | %(funcName)s:%(lineno)d  | %(message)s";

// The logger "data-provider".
logging::Logger& logger();

struct Tools {
  std::string kestrum;
  std::optional<std::string> pprocessor;
  std::string pprocessor_py;
  // Throws brenna::ValueError "Tool kestrum is not a file: X." unless `kestrum` names an
  // existing regular file (links followed).
  void do_sanity_check() const;
  bool operator==(const Tools&) const = default;
};

struct ProjectDetails {
  std::string root;
  std::string project;
  std::string version;
  std::string architecture;
  bool operator==(const ProjectDetails&) const = default;
};

struct TraceBundleDetails {
  std::string root;
  std::string project;
  std::string version;
  std::string architecture;
  std::string bundle;
  std::vector<std::string> traces;
  bool operator==(const TraceBundleDetails&) const = default;
};

// What every trace processor run of this program shares: no function filter, no full
// analysis, failures raised, `run` as the runner, and the configuration's echo, which is of
// no use to this program's user, into `echo`.
brenna_scan::BatchOptions provider_batch_options(const brenna_scan::RunFn& run, std::ostream& echo);

// One gap of the status report: an ELF lacking at least one of its cache files.
struct CacheGap {
  std::string elf;
  bool found_cfg = false;
  bool found_sym = false;
  bool found_var = false;
  bool operator==(const CacheGap&) const = default;
};

// The outcome of a cache run: tasks handed out and tasks that failed.
struct CacheResult {
  bool ok = true;  // false: the run could not start (the ELF folder is not there)
  int tasks = 0;
  int failed = 0;
};

class CacheDataProcessor {
 public:
  // `run` replaces the trace processor run (tests); none: brenna::process.
  CacheDataProcessor(const std::string& project, bool full, int jobs, std::vector<std::string> include_elfs,
                     brenna_scan::RunFn run = {});

  std::vector<brenna_scan::FlatConfig> _get_configs_for_version_n_arch(const ProjectDetails& pd) const;
  // Builds the caches; a failed task is reported on its channel and counted.
  CacheResult process() const;
  void _do_sanity_check() const;
  // One task: the trace processor over the cache configuration for `include_elfs` (all
  // ELFs when empty). False when it failed (reported on the task's channel).
  bool _cache(const std::string& version, const std::string& arch, const std::vector<brenna_scan::FlatConfig>& configs,
              long config_id, const std::vector<std::string>& include_elfs) const;
  std::optional<ProjectDetails> _to_project_details() const;
  // Writes "status.csv" and logs the verdict; returns the gaps (none when the check ended early).
  std::vector<CacheGap> check_status() const;
  void _dump_status(const std::vector<CacheGap>& errs) const;

  // The configuration a cache run uses: the first one found, with its process maps left
  // out (as a bare-metal trace), so that every ELF of the Bins folder is prepared.
  static brenna_scan::FlatConfig cache_configuration(const brenna_scan::FlatConfig& first);
  // The ELF paths in tasks: a stripped ELF, its ".debug" partner and any other file of the
  // same ELF name go to one task; tasks in the order of their first path.
  static std::vector<std::vector<std::string>> group_elfs(const std::vector<std::string>& paths);
  // An include list with the partners that `bins` holds for its ELFs (same ELF name, as
  // `group_elfs` takes it) appended in `bins` order: a stripped ELF is never prepared
  // without its debug build.
  static std::vector<std::string> with_partners(const std::vector<std::string>& include,
                                                const std::vector<std::string>& bins);

 private:
  std::optional<pellam::File> _bins;
  bool _full;
  int _jobs;
  std::vector<std::string> _include_elfs;
  brenna_scan::RunFn run_;
};

// The outcome of a processing run: false when it stopped before its tasks; the tasks
// handed out and those that failed.
struct ProcessResult {
  bool ok = true;
  int tasks = 0;
  int failed = 0;
};

// The `process` subcommand: every trace of one bundle ("<root>/<project>/<version>/
// <architecture>/Data/<bundle>/traces") through the trace processor, the post-processing
// script and the transfer of the results.
class ParseDataProcessor {
 public:
  // `run` replaces the trace processor run (tests); none: brenna::process.
  ParseDataProcessor(Tools tools, const std::string& traces, std::vector<std::string> include_traces,
                     const std::string& output, const std::optional<std::string>& transfer_target, int jobs,
                     brenna_scan::RunFn run = {});

  void _do_sanity_check() const;
  std::optional<TraceBundleDetails> _to_trace_details() const;
  std::vector<std::string> _list_project_traces(const std::string& traces) const;
  std::optional<std::vector<brenna_scan::FlatConfig>> _get_configs_for_bundle(
      const std::optional<TraceBundleDetails>& tbd) const;
  static std::optional<long> _get_config_id_for_trace(const std::vector<brenna_scan::FlatConfig>& configs,
                                                      const std::optional<TraceBundleDetails>& tbd,
                                                      const std::string& trace);

  ProcessResult process() const;
  bool _prepare_common_dirs(const TraceBundleDetails& tbd, const std::vector<brenna_scan::FlatConfig>& configs,
                            const std::string& temp_dir, const std::string& output_dir) const;
  // The traces of one task, in order (traces sharing a result folder go to one task, so
  // that they never write one folder at the same time). False when one of them failed.
  bool _process_traces(const std::vector<std::string>& batches, const TraceBundleDetails& tbd,
                       const std::vector<brenna_scan::FlatConfig>& configs, const std::string& temp_dir,
                       const std::string& output_dir) const;
  // The traces of the bundle in tasks: one task per result folder, in trace order.
  std::vector<std::vector<std::string>> task_batches(const TraceBundleDetails& tbd,
                                                     const std::vector<brenna_scan::FlatConfig>& configs) const;
  // Rows (trace folder, raw trace files minus outputs) for traces whose counts differ;
  // writes "status.csv" into the output location. None when the check ended early.
  std::optional<std::vector<std::pair<std::string, long>>> check_status() const;

 private:
  Tools _tools;
  int _jobs;
  std::optional<pellam::File> _traces;
  std::optional<pellam::File> _output;
  std::vector<std::string> _include_traces;
  std::optional<pellam::File> _transfer_target;
  brenna_scan::RunFn run_;
};

}  // namespace quenby
