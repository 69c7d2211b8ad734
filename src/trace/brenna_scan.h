// The trace project scanner: walks a trace root (project / version / architecture, with
// "Bins/", "Data/" and "config.ini" in each architecture folder; bundles with "proc/",
// "traces/" and "tasks/" inside "Data/"), numbers the configurations it finds (one per
// trace), prints them as a table, exports one as a trace processor configuration file and
// runs the trace processor over chosen configurations.
//
// Paths in the records are display forms: a local path absolute and normalised without a
// trailing separator, an object-storage URI unchanged. Messages name listed paths (local
// folders with "/" appended). Every message goes to the logger "brenna_scan".
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "support/log.h"
#include "trace/brenna.h"

namespace brenna_scan {

logging::Logger& logger();

struct ArchitectureConfig {
  std::string architecture;
  bool baremetal_trace = false;
  bool operator==(const ArchitectureConfig&) const = default;
};

struct Trace {
  std::string name;
  std::string path;
  std::vector<std::string> files;
  bool operator==(const Trace&) const = default;
};
using TracePtr = std::shared_ptr<Trace>;

struct Bundle {
  std::string name;
  std::string path;
  std::vector<TracePtr> traces;
  std::string pmap_file;
  std::string tasks_file;
  std::string mappings_file;
  std::string tasks_dir;
  bool coresight = false;
  bool operator==(const Bundle& o) const;
};
using BundlePtr = std::shared_ptr<Bundle>;

struct Architecture {
  std::string name;
  std::string path;
  std::vector<std::string> bins;
  std::vector<BundlePtr> buns;
  std::string arch;
  bool bare = false;
  bool operator==(const Architecture& o) const;
};
using ArchitecturePtr = std::shared_ptr<Architecture>;

struct Version {
  std::string name;
  std::string path;
  std::vector<ArchitecturePtr> arcs;
  bool operator==(const Version& o) const;
};
using VersionPtr = std::shared_ptr<Version>;

struct Project {
  std::string name;
  std::string path;
  std::vector<VersionPtr> vers;
  bool operator==(const Project& o) const;
};
using ProjectPtr = std::shared_ptr<Project>;

// One configuration: the records of the tree from a project down to one trace (none only
// for a bundle without traces, kept when everything is shown). Shares the tree's records.
struct FlatConfig {
  ProjectPtr project;
  VersionPtr version;
  ArchitecturePtr architecture;
  BundlePtr bundle;
  TracePtr trace;  // may be null

  // project_version_architecture_bundle[_trace] + "/" (no trace part for a CoreSight bundle
  // or a configuration without trace). Names in which "_" occurs can make two
  // configurations share this text: `check_identifiers` finds such pairs.
  std::string unique_identifier() const;
  bool operator==(const FlatConfig& o) const;
};

class Scanner {
 public:
  explicit Scanner(std::string root_dir, bool show_all = false);

  std::vector<ProjectPtr> scan() const;
  std::string rel_path(const std::string& path) const;
  static std::string display_path(const std::string& path);
  // The "trace" section of an architecture's "config.ini"; defaults when the file is
  // missing. Throws IniError (naming the file) for a file that is not valid INI or a
  // "Baremetal" value that is not a truth word.
  static ArchitectureConfig parse_config(const std::string& file_uri);
  // `directory` when it holds "tasks.txt" and at least one task map file, else "".
  static std::string check_tasks_dir(const std::string& directory);
  std::vector<std::string> scan_trace_files(const std::string& directory) const;
  std::vector<TracePtr> scan_traces(const std::string& directory,
                                    const std::optional<std::vector<std::string>>& include_traces = {}) const;
  std::vector<BundlePtr> scan_bundles(const std::string& directory,
                                      const std::optional<std::vector<std::string>>& include_traces = {}) const;
  std::vector<std::string> scan_bins(const std::string& directory) const;
  std::vector<ArchitecturePtr> scan_architectures(const std::string& directory,
                                                  const std::optional<std::vector<std::string>>& include_traces = {}) const;
  std::vector<VersionPtr> scan_versions(const std::string& directory,
                                        const std::optional<std::vector<std::string>>& include_traces = {}) const;
  std::vector<ProjectPtr> scan_projects(const std::optional<std::vector<std::string>>& include_traces = {}) const;

  const std::string& root_dir() const { return root_dir_; }
  bool show_all() const { return show_all_; }

 private:
  std::string root_dir_;
  bool show_all_;
};

// The file names (no folder) of the task map files of a folder ("task_maps_0x<hex>.txt"),
// in listing order; empty for a missing folder.
std::vector<std::string> get_task_maps_filenames(const std::string& directory);

// One configuration per trace (a bundle without traces gives one with no trace), depth-first.
std::vector<FlatConfig> flatten(const std::vector<ProjectPtr>& projects);

// Scans one project folder (root unused) and replaces `project->vers` with the result.
std::vector<FlatConfig> scan_project(bool show_all, const ProjectPtr& project,
                                     const std::optional<std::vector<std::string>>& include_traces = {});
// Scans a trace root; logs "projects: N" at info level.
std::vector<FlatConfig> scan(const std::string& root, bool show_all);

// Pairs of positions (i < j) of configurations with different records that nevertheless
// have the same unique identifier (and so would share result folders).
std::vector<std::pair<size_t, size_t>> check_identifiers(const std::vector<FlatConfig>& configs,
                                                         const std::vector<size_t>& positions);

// --- configuration export ---

// Writes one trace processor configuration (YAML) to `filename` (default
// "P_V_A_B_T.yml" in the working folder) and echoes it as JSON on `out`.
// Its two log lines go to `log` (none: the logger "brenna_scan").
void export_configuration(const FlatConfig& fc, const std::string& kestrum, const std::string& filename = "",
                          std::ostream* out = nullptr, logging::Logger* log = nullptr);
// Exports the configurations of the given numbers. Throws brenna::ValueError for an empty
// decoder path or a bad number, std::runtime_error for a missing decoder.
void export_configurations(const std::vector<FlatConfig>& configs, const std::vector<long>& config_numbers,
                           const std::string& kestrum, std::ostream* out = nullptr);
// The YAML text of a configuration's mapping (keys sorted, block style).
std::string configuration_yaml(const FlatConfig& fc, const std::string& kestrum);
// The JSON text of the same mapping, keys in the order they were added.
std::string configuration_json(const FlatConfig& fc, const std::string& kestrum);

// --- batch processing ---

// One trace processor run; returns its status (0: success). Replaceable in tests.
using RunFn = std::function<int(const brenna::RunOptions&)>;

struct BatchOptions {
  std::string kestrum;
  std::string output;
  bool filter_functions = true;
  bool analyse = true;
  bool keep_temp = false;
  std::string temp_dir;
  bool clean = false;
  bool recache = false;
  bool recache_lite = false;
  bool process_traces = true;
  bool raise_exception = false;
  std::vector<std::string> include_elfs;
  RunFn run;              // none: brenna::process
  std::ostream* out = nullptr;  // where the export echoes; none: std::cout
};

// The folders of one configuration of a batch.
struct BatchFolders {
  std::string lite;  // "" when not made
  std::string full;  // "" when not made
  std::string temp;  // local; holds "config.yml"
  std::string run_temp;  // the trace processor's temporary root: "run" inside `temp`
  // Made fresh by this batch (inside the given temporary folder, or in the system's
  // temporary location when there is no local place for it): removed whole at the end.
  bool temp_is_own = false;
  std::string made_temp_parent;  // the given temporary folder, when the batch made it
};
BatchFolders batch_folders(const FlatConfig& fc, const BatchOptions& options);

// The result of a batch: the number of trace processor runs and of failed ones.
struct BatchResult {
  int runs = 0;
  int failed = 0;
};

// Runs the trace processor over the configurations at `config_numbers` (negative numbers
// count from the end). Throws std::out_of_range for a number outside the list and
// brenna::ValueError when chosen configurations would share a result folder.
BatchResult process_configurations(const std::vector<FlatConfig>& configs, const std::vector<long>& config_numbers,
                                   const BatchOptions& options);

// Whether a folder may be removed as a batch's output: never "/", the home folder, the
// working folder or a folder that holds one of them.
bool removable_output_folder(const std::string& path);

// --- table and sizes ---

std::string get_formatted_size_string(long long size);
long long get_file_size(const std::string& filename);
long long get_directory_size(const std::string& directory);
std::string get_total_file_size_str(const Trace& trace);
// The configuration table, one row per configuration, as printed.
std::string format_configurations(const std::vector<FlatConfig>& configs);
void print_configurations(const std::vector<FlatConfig>& configs, std::ostream& out);

// `part` joined under the local or object-storage location `base`; "base/part" where the
// location cannot be read as one.
std::string join_location(const std::string& base, const std::string& part);

}  // namespace brenna_scan
