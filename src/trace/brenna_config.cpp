// The trace configuration: the YAML file, the path resolution of its settings, and the
// sanity check that a run makes before it creates anything.
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "storage/pellam.h"
#include "support/input_check.h"
#include "support/posixpath.h"
#include "trace/brenna.h"
#include "trace/brenna_phases.h"

namespace brenna {

namespace {

using pellam::Path;

[[noreturn]] void config_error(const std::string& file, const std::string& what) {
  throw std::runtime_error("config " + file + ": " + what);
}

// Whether a YAML value counts as set, as a dynamic language's truth test would have it:
// booleans by value, numbers when not zero, texts when not empty (a quoted "false" is a
// non-empty text), collections when not empty, null never.
bool truthy(const YAML::Node& node) {
  if (!node || node.IsNull()) return false;
  if (node.IsSequence() || node.IsMap()) return node.size() > 0;
  const std::string& text = node.Scalar();
  if (node.Tag() == "!") return !text.empty();  // quoted: always a text
  bool b;
  if (YAML::convert<bool>::decode(node, b)) return b;
  long long i;
  if (YAML::convert<long long>::decode(node, i)) return i != 0;
  double d;
  if (YAML::convert<double>::decode(node, d)) return d != 0.0;
  return !text.empty();
}

// A text setting: absent or null gives `fallback`; a collection is refused.
std::string text_value(const YAML::Node& node, const std::string& fallback, const std::string& file,
                       const std::string& key) {
  if (!node || node.IsNull()) return fallback;
  if (!node.IsScalar()) config_error(file, key + " must be text");
  return node.Scalar();
}

// A path setting of the trasko section: absent gives the empty text; null or a collection
// is refused (the setting must be text).
std::string path_value(const YAML::Node& node, const std::string& file, const std::string& key) {
  if (!node) return "";
  if (!node.IsScalar()) config_error(file, key + " must be text");
  return node.Scalar();
}

}  // namespace

std::string fix_path(const std::string& root, const std::string& filename) {
  if (filename.empty()) return filename;
  if (Path::is_s3(filename) || posixpath::isabs(filename)) return filename;
  std::string expanded = Path::expanduser(filename);
  if (root.empty() || Path::is_s3(expanded) || posixpath::isabs(expanded)) return expanded;
  return root + "/" + expanded;
}

Config load_config(const std::string& filename, bool process_traces, const std::string& inputs_dir,
                   logging::Logger& log) {
  const std::string filepath = Path::expanduser(filename);
  LOG_INFO(log, "config: {}", filepath);
  if (auto problem = support::input_kind_problem(filepath)) config_error(filepath, *problem);  // a pipe would block
  std::ifstream in(filepath, std::ios::binary);
  if (!in) config_error(filepath, "cannot be read");
  std::stringstream text;
  text << in.rdbuf();
  YAML::Node doc;
  try {
    doc = YAML::Load(text.str());
  } catch (const YAML::Exception& e) {
    config_error(filepath, std::string("invalid YAML: ") + e.what());
  }
  if (!doc.IsMap()) config_error(filepath, "the top level must be a mapping");

  Config config;
  try {
    config.root_dir = Path::expanduser(text_value(doc["root_dir"], ".", filepath, "root_dir"));
    if (process_traces) {
      if (!doc["kestrum"]) config_error(filepath, "missing key: kestrum");
      config.kestrum = Path::expanduser(text_value(doc["kestrum"], "", filepath, "kestrum"));
    }
    const YAML::Node trasko = doc["trasko"];
    if (!trasko) config_error(filepath, "missing key: trasko");
    if (!trasko.IsMap()) config_error(filepath, "trasko must be a mapping");
    static const std::set<std::string> fields = {"elf_dirs", "target_tasks_file", "target_pmap_file",
                                                 "target_mappings_file", "task_maps_directory",
                                                 "excluded_elfs"};
    for (const auto& item : trasko) {
      const std::string key = item.first.IsScalar() ? item.first.Scalar() : "?";
      if (!fields.contains(key)) config_error(filepath, "unexpected key in trasko: " + key);
    }
    TraskoConfig& t = config.trasko;
    const YAML::Node dirs = trasko["elf_dirs"];
    if (!dirs) config_error(filepath, "missing key: trasko.elf_dirs");
    if (!dirs.IsNull()) {
      if (!dirs.IsSequence()) config_error(filepath, "trasko.elf_dirs must be a list");
      for (const auto& d : dirs) {
        if (!d.IsScalar()) config_error(filepath, "every entry of trasko.elf_dirs must be text");
        t.elf_dirs.push_back(d.Scalar());
      }
    }
    t.target_tasks_file = path_value(trasko["target_tasks_file"], filepath, "trasko.target_tasks_file");
    t.target_pmap_file = path_value(trasko["target_pmap_file"], filepath, "trasko.target_pmap_file");
    t.target_mappings_file = path_value(trasko["target_mappings_file"], filepath, "trasko.target_mappings_file");
    t.task_maps_directory = path_value(trasko["task_maps_directory"], filepath, "trasko.task_maps_directory");
    const YAML::Node excluded = trasko["excluded_elfs"];
    if (excluded && !excluded.IsNull()) {
      if (excluded.IsScalar()) {
        t.excluded_elfs.insert(excluded.Scalar());
      } else if (excluded.IsSequence()) {
        for (const auto& e : excluded) {
          if (!e.IsScalar()) config_error(filepath, "every entry of trasko.excluded_elfs must be text");
          t.excluded_elfs.insert(e.Scalar());
        }
      } else {
        config_error(filepath, "trasko.excluded_elfs must be a list");
      }
    }
    config.architecture = text_value(doc["architecture"], "", filepath, "architecture");
    config.baremetal_trace = truthy(doc["baremetal_trace"]);
    config.coresight_trace = truthy(doc["coresight_trace"]);
  } catch (const YAML::Exception& e) {
    config_error(filepath, std::string("invalid value: ") + e.what());
  }

  // Only the task-map folder is ever fetched: an object, or a folder synchronised into
  // the run's inputs folder.
  auto get_path = [&](const std::string& name, bool download) {
    const std::string path = fix_path(config.root_dir, name);
    if (!download || path.empty() || !Path::is_s3(path)) return path;
    Path::makedirs(inputs_dir);
    auto file = pellam::to_file(path);
    if (Path::is_file(path).value_or(false))
      return pellam::download_file_s3(std::get<pellam::S3File>(*file), inputs_dir, "", &log).path;
    std::string trimmed = path;
    while (trimmed.ends_with("/")) trimmed.pop_back();
    std::string name_part = posixpath::basename(trimmed);
    if (name_part.empty() || name_part == "." || name_part == ".." || trimmed.find("://") + 3 >= trimmed.size())
      name_part = "task_maps";
    const std::string local = posixpath::join(inputs_dir, name_part);
    Path::makedirs(local);
    if (!pellam::sync_s3_to_local(path, local, 10, &log).value_or(false))
      throw std::runtime_error("Failed download file: " + path);
    return local;
  };
  TraskoConfig& t = config.trasko;
  t.target_tasks_file = get_path(t.target_tasks_file, false);
  t.target_pmap_file = get_path(t.target_pmap_file, false);
  t.target_mappings_file = get_path(t.target_mappings_file, false);
  t.task_maps_directory = get_path(t.task_maps_directory, true);
  for (auto& d : t.elf_dirs) d = get_path(d, false);
  t.target_pmap_file = Path::expanduser(t.target_pmap_file);
  t.target_tasks_file = Path::expanduser(t.target_tasks_file);
  t.target_mappings_file = Path::expanduser(t.target_mappings_file);
  return config;
}

// ---------------------------------------------------------------------------------------
// Sanity check

namespace {

// `key` names the setting, for a file the configuration does not give at all.
void ensure_file_exists(const std::string& filename, std::string_view key = {}) {
  if (filename.empty() && !key.empty()) throw ValueError("file not set: " + std::string(key));
  if (Path::is_file(filename).value_or(false)) return;
  // A folder given where a file is wanted is no missing file.
  if (!Path::is_s3(filename) && Path::is_dir(filename).value_or(false))
    throw ValueError("a folder, not a file: " + filename);
  throw ValueError("file not found: " + filename);
}

void ensure_no_file(const std::string& filename) {
  if (!filename.empty()) throw ValueError("unexpected file set: " + filename);
}

void ensure_directory_exists(const std::string& dir_uri) {
  if (!Path::is_dir(dir_uri).value_or(false)) throw ValueError("directory not found: " + dir_uri);
}

void ensure_no_directory(const std::string& directory) {
  if (!directory.empty()) throw ValueError("unexpected directory set: " + directory);
}

}  // namespace

void sanity_check(const TraceDataProcessor& run) {
  const Config& config = run.config();
  const TraskoConfig& t = config.trasko;
  const bool process_traces = run.options().process_traces;
  if (process_traces && run.out_lite().empty() && run.out_full().empty()) throw ValueError("no output directory set");
  // A bundle listed without traces gives a run with none: say so, not "not found: ".
  if (process_traces && run.options().trace_file.empty())
    throw ValueError("no trace to process: the run names no trace file. config: " + run.options().config_path);
  if (process_traces) {
    if (config.coresight_trace)
      ensure_directory_exists(run.trace_file());
    else
      ensure_file_exists(run.trace_file());
  }
  if (config.coresight_trace || config.baremetal_trace || !t.task_maps_directory.empty()) {
    ensure_no_file(t.target_tasks_file);
    ensure_no_file(t.target_pmap_file);
    ensure_no_file(t.target_mappings_file);
    if (!config.coresight_trace && !config.baremetal_trace) ensure_directory_exists(t.task_maps_directory);
  } else {
    ensure_file_exists(t.target_tasks_file, "trasko.target_tasks_file");
    ensure_file_exists(t.target_pmap_file, "trasko.target_pmap_file");
    ensure_file_exists(t.target_mappings_file, "trasko.target_mappings_file");
    ensure_no_directory(t.task_maps_directory);
  }
  for (const auto& d : t.elf_dirs) ensure_directory_exists(d);
  // The decoder runs only after the long ELF analysis: a wrong path must stop the run now.
  if (process_traces) {
    if (config.kestrum.empty()) throw ValueError("trace decoder not set: kestrum");
    if (!std::filesystem::is_regular_file(config.kestrum)) throw ValueError("file not found: " + config.kestrum);
  }
  LOG_INFO(run.logger(), "sanity check: passed");
}

}  // namespace brenna
