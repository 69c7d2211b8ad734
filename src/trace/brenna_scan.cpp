/*
 * Walks a tree of project, version, architecture, bundle and trace folders, on local disk or in
 * object storage, and turns it into a flat list of configurations. Each level's scan runs the
 * level below first and then decides whether to keep its own folder, so without show_all a folder
 * whose children were all discarded is discarded too. Nodes are held by shared pointers, and
 * flatten hands out entries that point into the same tree rather than copying it. The name-ordered
 * listings fix the order of that list, and check_identifiers later refers to its entries by
 * position.
 */
#include "trace/brenna_scan.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "storage/pellam.h"
#include "storage/s3_client.h"
#include "storage/stream.h"
#include "support/utility_elf.h"
#include "support/walk.h"
#include "trace/brenna_scan_ini.h"

namespace brenna_scan {

using pellam::Path;

logging::Logger& logger() { return logging::get_logger("brenna_scan"); }

namespace {

template <typename T>
bool same_items(const std::vector<std::shared_ptr<T>>& a, const std::vector<std::shared_ptr<T>>& b) {
  // The four-iterator form of std::equal also compares the lengths, so a list that is a prefix of
  // the other is unequal. Order counts: the same items in another order differ.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    // A null pointer equals only another null; this test has to come before the dereference below.
    if (!x || !y) return x == y;
    return x == y || *x == *y;
  });
}

template <typename T>
bool same_ptr(const std::shared_ptr<T>& a, const std::shared_ptr<T>& b) {
  if (!a || !b) return a == b;
  return a == b || *a == *b;
}

// A folder's entries in name order: a local folder's own order differs between copies of
// the same tree, and the configuration numbers must not (object storage lists in key order).
std::vector<pellam::ListEntry> listing(const std::string& uri, bool dirs = true, bool files = true) {
  std::vector<pellam::ListEntry> entries = Path::list_files(uri, dirs, files);
  if (!Path::is_s3(uri))
    std::stable_sort(entries.begin(), entries.end(),
                     [](const pellam::ListEntry& a, const pellam::ListEntry& b) { return a.name < b.name; });
  return entries;
}

// An object that begins with the ELF magic; only its first four bytes are fetched. An
// empty or shorter object is no ELF; errors of the store reach the caller.
bool is_elf_object(const std::string& uri) {
  // std::get throws when the location does not resolve to an S3File, so callers must test
  // Path::is_s3 first, as scan_bins does.
  const pellam::S3File f = std::get<pellam::S3File>(*pellam::to_file(uri));
  // The literal is split because a hex escape takes every hex digit that follows it: written as
  // one string, the E of ELF would become part of the escape.
  return pellam::S3Client().get_object_range(f.bucket, f.key, 0, 4) == std::string("\x7f" "ELF", 4);
}

constexpr auto join = join_location;

}  // namespace

std::string join_location(const std::string& base, const std::string& part) {
  std::optional<std::string> joined = Path::join(base, {part});
  // Path::join may give no result; the parts are then put together with a plain slash, so callers
  // get a string in either case.
  return joined ? *joined : base + "/" + part;
}

// Equality here and in the types below goes by content, not by pointer: same_items descends into
// the children, so two scans of an unchanged tree compare equal although they share no nodes.
bool Bundle::operator==(const Bundle& o) const {
  return name == o.name && path == o.path && same_items(traces, o.traces) && pmap_file == o.pmap_file &&
         tasks_file == o.tasks_file && mappings_file == o.mappings_file && tasks_dir == o.tasks_dir &&
         coresight == o.coresight;
}
bool Architecture::operator==(const Architecture& o) const {
  return name == o.name && path == o.path && bins == o.bins && same_items(buns, o.buns) && arch == o.arch &&
         bare == o.bare;
}
bool Version::operator==(const Version& o) const {
  return name == o.name && path == o.path && same_items(arcs, o.arcs);
}
bool Project::operator==(const Project& o) const {
  return name == o.name && path == o.path && same_items(vers, o.vers);
}
bool FlatConfig::operator==(const FlatConfig& o) const {
  return same_ptr(project, o.project) && same_ptr(version, o.version) && same_ptr(architecture, o.architecture) &&
         same_ptr(bundle, o.bundle) && same_ptr(trace, o.trace);
}

// Project, version, architecture and bundle must be set, as they are dereferenced unchecked; the
// trace may be null. Names p, v, a, b and trace t give "p_v_a_b_t/", while a CoreSight bundle or a
// missing trace gives "p_v_a_b/". The underscore can also occur inside names, so distinct
// configurations can share an identifier: project "a_b" with version "c" reads like project "a"
// with version "b_c". check_identifiers looks for such pairs.
std::string FlatConfig::unique_identifier() const {
  const std::string base = project->name + "_" + version->name + "_" + architecture->name + "_" + bundle->name;
  if (bundle->coresight || !trace) return base + "/";
  return base + "_" + trace->name + "/";
}

// --- Scanner ---

Scanner::Scanner(std::string root_dir, bool show_all) : root_dir_(std::move(root_dir)), show_all_(show_all) {}

std::vector<ProjectPtr> Scanner::scan() const { return scan_projects(std::nullopt); }

std::string Scanner::display_path(const std::string& path) { return Path::abspath(path); }

std::string Scanner::rel_path(const std::string& path) const {
  if (Path::is_s3(path) || Path::is_s3(root_dir_)) {
    std::string root = root_dir_;
    while (!root.empty() && root.back() == '/') root.pop_back();
    std::string target = path;
    while (!target.empty() && target.back() == '/') target.pop_back();
    if (target.rfind(root + "/", 0) == 0) return target.substr(root.size() + 1);
    return target == root ? "." : target;
  }
  const std::filesystem::path target = Path::abspath(path);
  const std::filesystem::path root = Path::abspath(root_dir_);
  // This compares path components without looking at the disk. A path outside the root gets
  // leading ".." parts: "/x/y" against "/r" gives "../x/y".
  return target.lexically_relative(root).string();
}

// A missing file, a file without a "trace" section and a missing key are not errors: the fields
// concerned keep their defaults or become an empty architecture and false. A local file that
// exists but cannot be read raises IniError, while a failed read from object storage passes on as
// the exception it was.
ArchitectureConfig Scanner::parse_config(const std::string& file_uri) {
  ArchitectureConfig config;
  if (!Path::is_file(file_uri).value_or(false)) return config;
  std::string text;
  if (Path::is_s3(file_uri)) {
    text = pellam::read_text(file_uri);
  } else {
    try {
      text = pellam::read_text(Path::abspath(file_uri));
    } catch (const std::exception&) {
      throw IniError("cannot read " + file_uri);
    }
  }
  const IniFile ini = IniFile::parse(text, file_uri);
  if (ini.has_section("trace")) {
    config.architecture = ini.get("trace", "Architecture").value_or("");
    config.baremetal_trace = ini.get_boolean("trace", "Baremetal").value_or(false);
  }
  return config;
}

std::vector<std::string> get_task_maps_filenames(const std::string& directory) {
  std::vector<std::string> names;
  for (const pellam::ListEntry& e : listing(directory, false, true)) {
    if (e.is_dir) continue;
    const std::string& n = e.name;
    if (n.rfind("task_maps_0x", 0) != 0) continue;
    // 12 is the length of "task_maps_0x". For "task_maps_0x1f.txt" the loop below moves i to 14,
    // where ".txt" has to begin.
    size_t i = 12;
    while (i < n.size() && std::isxdigit(static_cast<unsigned char>(n[i]))) ++i;
    // At least one hex digit is required. When the digits run to the end of the name, i equals its
    // size, which compare accepts and finds unequal.
    if (i > 12 && n.compare(i, 4, ".txt") == 0) names.push_back(n);
  }
  return names;
}

// Returns the folder itself when it holds both a task map and "tasks.txt", otherwise an empty
// string, which scan_bundles stores as the bundle's tasks_dir.
std::string Scanner::check_tasks_dir(const std::string& directory) {
  if (get_task_maps_filenames(directory).empty()) return "";
  for (const pellam::ListEntry& e : listing(directory, false, true))
    if (e.name == "tasks.txt") return directory;
  return "";
}

std::vector<std::string> Scanner::scan_trace_files(const std::string& directory) const {
  std::vector<std::string> files;
  // A subfolder is listed as an entry whatever it holds, so a trace folder containing just a
  // subfolder is not empty for scan_traces.
  for (const pellam::ListEntry& e : listing(directory))
    if (e.is_dir || e.name.ends_with(".ad")) files.push_back(display_path(e.location));
  return files;
}

std::vector<TracePtr> Scanner::scan_traces(const std::string& directory,
                                           const std::optional<std::vector<std::string>>& include_traces) const {
  std::vector<TracePtr> traces;
  for (const pellam::ListEntry& e : listing(directory)) {
    // No list means no filter, but an empty list excludes everything. The match is on the exact
    // text of the listing's location, not on the display path, so a differently spelled path to
    // the same trace is left out.
    if (include_traces &&
        std::find(include_traces->begin(), include_traces->end(), e.location) == include_traces->end())
      continue;
    if (e.is_dir) {
      std::vector<std::string> files = scan_trace_files(e.location);
      if (show_all_ || !files.empty())
        traces.push_back(std::make_shared<Trace>(Trace{e.name, display_path(e.location), std::move(files)}));
      else
        LOG_DEBUG(logger(), "discarding: {}. no files", e.location);
    } else if (e.name.ends_with(".ad")) {
      // A loose ".ad" file is reported but makes no trace; a trace has to be a folder.
      LOG_WARNING(logger(), "trace file at the root: {}", e.location);
    }
  }
  return traces;
}

std::vector<BundlePtr> Scanner::scan_bundles(const std::string& directory,
                                             const std::optional<std::vector<std::string>>& include_traces) const {
  std::vector<BundlePtr> bundles;
  for (const pellam::ListEntry& e : listing(directory, true, false)) {
    std::string dumps[3];
    // The order matters: the index in this array is the index in dumps, and the assignments to
    // tasks_file, pmap_file and mappings_file below rely on it.
    const char* names[3] = {"target_qnx_tasks.txt", "target_processes.pmap.txt", "target_processes.mappings.txt"};
    int present = 0;
    for (int i = 0; i < 3; ++i) {
      const std::string p = Path::abspath(join(join(e.location, "proc"), names[i]));
      if (Path::exists(p)) {
        dumps[i] = display_path(p);
        ++present;
      }
    }
    const std::string path = display_path(e.location);
    std::vector<TracePtr> traces = scan_traces(Path::abspath(join(e.location, "traces/")), include_traces);
    const std::string tasks_dir = check_tasks_dir(Path::abspath(join(e.location, "tasks/")));
    // CoreSight is inferred from the data, not read from config.ini: a bundle in which no ".ad"
    // file is reported counts as CoreSight. This flag also decides whether the trace name enters
    // unique_identifier.
    const bool coresight = !Path::contains_ext(path, ".ad");
    if (!show_all_) {
      if (traces.empty()) {
        LOG_DEBUG(logger(), "discarding: {}. no traces", e.location);
        continue;
      }
      // The three dumps belong together: none or all three is accepted. A bundle with tasks and
      // pmap but no mappings has present at 2 and is dropped unless show_all is set.
      if (present != 0 && present != 3) {
        LOG_DEBUG(logger(), "discarding: {}. inconsistent maps", e.location);
        continue;
      }
    }
    auto b = std::make_shared<Bundle>();
    b->name = e.name;
    b->path = path;
    b->traces = std::move(traces);
    b->tasks_file = dumps[0];
    b->pmap_file = dumps[1];
    b->mappings_file = dumps[2];
    b->tasks_dir = tasks_dir;
    b->coresight = coresight;
    bundles.push_back(std::move(b));
  }
  return bundles;
}

namespace {

// The ELFs below a local folder of binaries, as scan_bins finds them in object storage;
// the walker enters each folder once and none outside `directory` (links may loop).
void local_bins(walk::Walker& walker, const std::string& dir, std::vector<std::string>& bins) {
  auto entries = walker.enter(dir);
  if (!entries) return;
  for (const walk::Entry& e : *entries) {
    if (e.kind == walk::Kind::Folder) {
      if (e.name != ".cache") local_bins(walker, e.path, bins);
    } else if (e.kind == walk::Kind::File && utility::is_elf_file(e.path)) {
      bins.push_back(Scanner::display_path(e.path));
    }
  }
}

}  // namespace

// A local folder goes through the walker, which guards against link loops; one that is missing
// gives an empty list. Object storage has no links to loop through, so there the method simply
// calls itself for each subfolder.
std::vector<std::string> Scanner::scan_bins(const std::string& directory) const {
  std::vector<std::string> bins;
  if (!Path::is_s3(directory)) {
    if (!Path::is_dir(directory).value_or(false)) return bins;
    walk::Walker walker(directory, [](const std::string& message) { LOG_WARNING(logger(), "{}", message); });
    local_bins(walker, directory, bins);
    return bins;
  }
  for (const pellam::ListEntry& e : listing(directory)) {
    if (e.is_dir) {
      if (e.name == ".cache") continue;
      for (std::string& b : scan_bins(e.location)) bins.push_back(std::move(b));
    } else if (Path::is_s3(e.location) ? is_elf_object(e.location) : utility::is_elf_file(e.location)) {
      bins.push_back(display_path(e.location));
    }
  }
  return bins;
}

std::vector<ArchitecturePtr> Scanner::scan_architectures(
    const std::string& directory, const std::optional<std::vector<std::string>>& include_traces) const {
  std::vector<ArchitecturePtr> arcs;
  for (const pellam::ListEntry& e : listing(directory, true, false)) {
    std::vector<std::string> bins = scan_bins(display_path(join(e.location, "Bins/")));
    std::vector<BundlePtr> buns = scan_bundles(display_path(join(e.location, "Data/")), include_traces);
    // The configuration is read before the keep-or-discard decision, so an IniError from a folder
    // that would have been discarded still ends the whole scan: no level here catches it.
    const ArchitectureConfig config = parse_config(display_path(join(e.location, "config.ini")));
    const std::string path = display_path(e.location);
    if (show_all_ || (!bins.empty() && !buns.empty()))
      arcs.push_back(std::make_shared<Architecture>(
          Architecture{e.name, path, std::move(bins), std::move(buns), config.architecture, config.baremetal_trace}));
    else
      LOG_DEBUG(logger(), "discarding: {}. no bins or buns", e.location);
  }
  return arcs;
}

std::vector<VersionPtr> Scanner::scan_versions(const std::string& directory,
                                               const std::optional<std::vector<std::string>>& include_traces) const {
  std::vector<VersionPtr> vers;
  for (const pellam::ListEntry& e : listing(directory, true, false)) {
    std::vector<ArchitecturePtr> arcs = scan_architectures(e.location, include_traces);
    if (show_all_ || !arcs.empty())
      vers.push_back(std::make_shared<Version>(Version{e.name, display_path(e.location), std::move(arcs)}));
    else
      LOG_DEBUG(logger(), "discarding: {}. no architectures", e.location);
  }
  return vers;
}

std::vector<ProjectPtr> Scanner::scan_projects(const std::optional<std::vector<std::string>>& include_traces) const {
  std::vector<ProjectPtr> projects;
  // Without a root there is nothing to list. scan_project builds its scanner with an empty root
  // and starts at scan_versions, which does not use it.
  if (root_dir_.empty()) return projects;
  for (const pellam::ListEntry& e : listing(root_dir_, true, false)) {
    std::vector<VersionPtr> vers = scan_versions(e.location, include_traces);
    if (show_all_ || !vers.empty())
      projects.push_back(std::make_shared<Project>(Project{e.name, display_path(e.location), std::move(vers)}));
    else
      LOG_DEBUG(logger(), "discarding: {}. no versions", e.location);
  }
  return projects;
}

// --- library entries ---

std::vector<FlatConfig> flatten(const std::vector<ProjectPtr>& projects) {
  std::vector<FlatConfig> configs;
  for (const ProjectPtr& p : projects)
    for (const VersionPtr& v : p->vers)
      for (const ArchitecturePtr& a : v->arcs)
        for (const BundlePtr& b : a->buns) {
          // A bundle without traces still gets one entry, with a null trace, so that show_all
          // results do not lose it; users of the list must check trace. Two bundles with two and
          // zero traces give three entries.
          if (b->traces.empty()) configs.push_back(FlatConfig{p, v, a, b, nullptr});
          for (const TracePtr& t : b->traces) configs.push_back(FlatConfig{p, v, a, b, t});
        }
  return configs;
}

std::vector<FlatConfig> scan_project(bool show_all, const ProjectPtr& project,
                                     const std::optional<std::vector<std::string>>& include_traces) {
  Scanner scanner("", show_all);
  // The caller's project is changed in place: its versions are replaced even when the result is
  // empty. Entries flattened earlier keep their old nodes alive but see the new vers through the
  // shared project.
  project->vers = scanner.scan_versions(project->path, include_traces);
  if (!show_all && project->vers.empty()) return {};
  return flatten({project});
}

std::vector<FlatConfig> scan(const std::string& root, bool show_all) {
  Scanner scanner(root, show_all);
  std::vector<ProjectPtr> projects = scanner.scan();
  LOG_INFO(logger(), "projects: {}", projects.size());
  return flatten(projects);
}

// Returns pairs of the first position that had an identifier and a later position that clashes
// with it. If positions 0, 2 and 5 all clash, the result is (0, 2) and (0, 5), without (2, 5). A
// position outside configs makes at() throw.
std::vector<std::pair<size_t, size_t>> check_identifiers(const std::vector<FlatConfig>& configs,
                                                         const std::vector<size_t>& positions) {
  std::vector<std::pair<size_t, size_t>> clashes;
  std::map<std::string, size_t> first;
  for (size_t pos : positions) {
    const FlatConfig& c = configs.at(pos);
    // emplace leaves an existing entry alone, so later duplicates are all compared with the first
    // holder.
    auto [it, added] = first.emplace(c.unique_identifier(), pos);
    if (added) continue;
    const FlatConfig& o = configs.at(it->second);
    // Traces of one CoreSight bundle share their bundle's folders by design.
    const bool same_bundle = o.project->name == c.project->name && o.version->name == c.version->name &&
                             o.architecture->name == c.architecture->name && o.bundle->name == c.bundle->name;
    const bool same_trace = (!o.trace && !c.trace) || (o.trace && c.trace && o.trace->name == c.trace->name);
    // Sharing an identifier is accepted when both entries name the same bundle and either it is
    // CoreSight or the trace is the same, as when one position is given twice. Different bundles
    // that merely join to the same text are a clash.
    if (!same_bundle || (!c.bundle->coresight && !same_trace)) clashes.emplace_back(it->second, pos);
  }
  return clashes;
}

}  // namespace brenna_scan
