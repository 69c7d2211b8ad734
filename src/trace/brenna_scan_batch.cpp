// The configuration export (YAML file and JSON echo) and the batch runs of the trace
// processor over chosen configurations.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>

#include "storage/cleanup.h"
#include "storage/pellam.h"
#include "trace/brenna_scan.h"
#include "storage/stream.h"
#include "support/temp_dir.h"

namespace brenna_scan {

using pellam::Path;
namespace fs = std::filesystem;

namespace {

// --- YAML text of the fixed configuration schema ---

bool implicit_scalar(const std::string& s) {
  static const std::regex special(
      "^(?:~|null|Null|NULL|yes|Yes|YES|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF|y|Y|n|N|=|<<"
      "|[-+]?(?:0b[0-1_]+|0[0-7_]+|(?:0|[1-9][0-9_]*)|0x[0-9a-fA-F_]+|[1-9][0-9_]*(?::[0-5]?[0-9])+)"
      "|[-+]?(?:[0-9][0-9_]*)\\.[0-9_]*(?:[eE][-+][0-9]+)?|\\.[0-9_]+(?:[eE][-+][0-9]+)?"
      "|[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+\\.[0-9_]*|[-+]?\\.(?:inf|Inf|INF)|\\.(?:nan|NaN|NAN)"
      "|[0-9][0-9][0-9][0-9]-[0-9][0-9]?-[0-9][0-9]?.*)$");
  return std::regex_match(s, special);
}

// Double-quoted with the escapes the YAML library writes for text outside printable ASCII.
std::string yaml_double_quoted(const std::string& s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    uint32_t cp = c;
    size_t len = 1;
    if (c >= 0xF0 && i + 3 < s.size()) {
      cp = ((c & 0x07u) << 18) | ((s[i + 1] & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) | (s[i + 3] & 0x3Fu);
      len = 4;
    } else if (c >= 0xE0 && i + 2 < s.size()) {
      cp = ((c & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu);
      len = 3;
    } else if (c >= 0xC0 && i + 1 < s.size()) {
      cp = ((c & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu);
      len = 2;
    }
    i += len;
    switch (cp) {
      case 0: out += "\\0"; continue;
      case 0x07: out += "\\a"; continue;
      case 0x08: out += "\\b"; continue;
      case 0x09: out += "\\t"; continue;
      case 0x0A: out += "\\n"; continue;
      case 0x0B: out += "\\v"; continue;
      case 0x0C: out += "\\f"; continue;
      case 0x0D: out += "\\r"; continue;
      case 0x1B: out += "\\e"; continue;
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case 0x85: out += "\\N"; continue;
      case 0xA0: out += "\\_"; continue;
      case 0x2028: out += "\\L"; continue;
      case 0x2029: out += "\\P"; continue;
      default: break;
    }
    if (cp >= 0x20 && cp < 0x7F)
      out += static_cast<char>(cp);
    else if (cp <= 0xFF)
      out += fmt::format("\\x{:02X}", cp);
    else if (cp <= 0xFFFF)
      out += fmt::format("\\u{:04X}", cp);
    else
      out += fmt::format("\\U{:08X}", cp);
  }
  return out + "\"";
}

std::string yaml_scalar(const std::string& s) {
  if (s.empty()) return "''";
  bool ascii = true;
  for (unsigned char c : s)
    if (c < 0x20 || c >= 0x7f) ascii = false;
  if (!ascii) return yaml_double_quoted(s);
  static const std::string indicators = "-?:,[]{}#&*!|>'\"%@`";
  // Plain unless it ends in a blank or ":", holds ": " or " #", or would read as another
  // type; then its first character decides: no indicator, or a leading "-", "?" or ":"
  // followed by a non-blank.
  const bool plain_body = s.back() != ' ' && s.back() != ':' && s.find(": ") == std::string::npos &&
                          s.find(" #") == std::string::npos && !implicit_scalar(s);
  const bool plain =
      plain_body && ((indicators.find(s[0]) == std::string::npos && s.front() != ' ') ||
                     ((s[0] == '-' || s[0] == '?' || s[0] == ':') && s.size() > 1 && s[1] != ' '));
  if (plain) return s;
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

std::vector<std::string> elf_dirs_of(const Architecture& a) {
  std::set<std::string> dirs;
  for (const std::string& bin : a.bins) dirs.insert(Path::dirname(bin));
  return {dirs.begin(), dirs.end()};
}

std::string default_filename(const FlatConfig& fc) {
  // A configuration without a trace (kept only when everything is shown) has no trace part.
  std::string name = fc.project->name + "_" + fc.version->name + "_" + fc.architecture->name + "_" + fc.bundle->name;
  if (fc.trace) name += "_" + fc.trace->name;
  return name + ".yml";
}

nlohmann::ordered_json configuration_mapping(const FlatConfig& fc, const std::string& kestrum) {
  nlohmann::ordered_json m;
  m["kestrum"] = kestrum;
  nlohmann::ordered_json trasko;
  trasko["elf_dirs"] = elf_dirs_of(*fc.architecture);
  if (!fc.bundle->pmap_file.empty()) trasko["target_pmap_file"] = fc.bundle->pmap_file;
  if (!fc.bundle->tasks_file.empty()) trasko["target_tasks_file"] = fc.bundle->tasks_file;
  if (!fc.bundle->mappings_file.empty()) trasko["target_mappings_file"] = fc.bundle->mappings_file;
  if (!fc.bundle->tasks_dir.empty()) trasko["task_maps_directory"] = fc.bundle->tasks_dir;
  m["trasko"] = trasko;
  if (!fc.architecture->arch.empty()) m["architecture"] = fc.architecture->arch;
  if (fc.architecture->bare) m["baremetal_trace"] = true;
  if (fc.bundle->coresight) m["coresight_trace"] = true;
  return m;
}

void emit_yaml(const nlohmann::ordered_json& m, int indent, std::string& out) {
  std::vector<std::string> keys;
  for (auto it = m.begin(); it != m.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  const std::string pad(static_cast<size_t>(indent), ' ');
  for (const std::string& key : keys) {
    const auto& v = m.at(key);
    out += pad + yaml_scalar(key) + ":";
    if (v.is_object()) {
      out += "\n";
      emit_yaml(v, indent + 2, out);
    } else if (v.is_array()) {
      if (v.empty()) {
        out += " []\n";
        continue;
      }
      out += "\n";
      for (const auto& item : v) out += pad + "- " + yaml_scalar(item.get<std::string>()) + "\n";
    } else if (v.is_boolean()) {
      out += v.get<bool>() ? " true\n" : " false\n";
    } else {
      out += " " + yaml_scalar(v.get<std::string>()) + "\n";
    }
  }
}

}  // namespace

std::string configuration_yaml(const FlatConfig& fc, const std::string& kestrum) {
  std::string out;
  emit_yaml(configuration_mapping(fc, kestrum), 0, out);
  return out;
}

std::string configuration_json(const FlatConfig& fc, const std::string& kestrum) {
  return configuration_mapping(fc, kestrum).dump(2, ' ', true);
}

void export_configuration(const FlatConfig& fc, const std::string& kestrum, const std::string& filename,
                          std::ostream* out, logging::Logger* log) {
  std::ostream& os = out ? *out : std::cout;
  logging::Logger& export_log = log ? *log : logger();
  const std::string name = filename.empty() ? default_filename(fc) : filename;
  if (fs::is_regular_file(name)) {
    LOG_WARNING(export_log, "overwriting: {}", name);
  } else {
    LOG_INFO(export_log, "generating : {}", name);
    os << "exporting: " << name << "\n";
  }
  os << configuration_json(fc, kestrum) << "\n";
  os.flush();
  const std::string text = configuration_yaml(fc, kestrum);
  try {
    // A name made here replaces whatever has it; one the caller gave is taken as it stands.
    pellam::OutputStream file(name, {.gzip = false, .replace_existing = filename.empty()});
    file << text;
    file.close();
  } catch (const pellam::PublishError& e) {
    throw std::runtime_error("cannot write configuration file: " + name + ": " + e.cause());
  }
}

void export_configurations(const std::vector<FlatConfig>& configs, const std::vector<long>& config_numbers,
                           const std::string& kestrum, std::ostream* out) {
  if (kestrum.empty()) throw brenna::ValueError("kestrum path not set");
  if (!fs::is_regular_file(kestrum)) throw std::runtime_error("kestrum file does not exist: " + kestrum);
  for (long n : config_numbers) {
    if (n < 0 || n >= static_cast<long>(configs.size()))
      throw brenna::ValueError("invalid configuration number: " + std::to_string(n));
    export_configuration(configs[static_cast<size_t>(n)], kestrum, "", out);
  }
}

// --- batch processing ---

bool removable_output_folder(const std::string& path) {
  if (path.empty() || Path::is_s3(path)) return false;
  std::error_code ec;
  const fs::path target = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec || target.empty() || target == target.root_path()) return false;
  const auto holds = [&](const fs::path& inner) {
    if (inner.empty()) return false;
    std::error_code e2;
    const fs::path c = fs::weakly_canonical(inner, e2);
    if (e2) return false;
    auto t = target.begin();
    auto i = c.begin();
    for (; t != target.end() && i != c.end(); ++t, ++i)
      if (*t != *i) return false;
    return t == target.end();  // `target` is `inner` or one of its parents
  };
  if (holds(fs::current_path(ec))) return false;
  if (const char* home = getenv("HOME"); home && *home && holds(home)) return false;
  return true;
}

BatchFolders batch_folders(const FlatConfig& fc, const BatchOptions& options) {
  BatchFolders f;
  const std::string uid = fc.unique_identifier();
  const auto join = [](const std::string& base, const std::vector<std::string>& parts) {
    std::optional<std::string> j = Path::join(base, parts);
    return j ? *j : base;
  };
  if (!options.output.empty()) {
    if (options.filter_functions) f.lite = join(options.output, {"AD", uid});
    f.full = f.lite.empty() ? join(options.output, {uid}) : join(options.output, {"PEVRA", uid});
  }
  if (!options.temp_dir.empty()) {
    // A folder of the batch's own inside the given one: whatever else is there stays.
    const std::string parent = Path::abspath(options.temp_dir);
    std::error_code ec;
    if (!fs::exists(parent, ec)) {
      fs::create_directories(parent);
      f.made_temp_parent = parent;
    }
    std::string name = uid;
    std::replace(name.begin(), name.end(), '/', '_');
    while (name.ends_with("_")) name.pop_back();
    f.temp = support::make_temp_dir_in(parent, "brenna_scan_" + name + "_");
    f.temp_is_own = true;
  } else if (!options.output.empty() && !Path::is_s3(options.output)) {
    f.temp = Path::abspath(join(options.output, {"temp", uid}));
  } else {
    // No local place for temporary data: a new folder in the system's temporary location
    // (also for an object-storage output, whose URI text is no local folder).
    f.temp = support::make_temp_dir("brenna_scan_");
    f.temp_is_own = true;
  }
  f.run_temp = (fs::path(f.temp) / "run").string();
  return f;
}

namespace {

std::string numbers_text(const std::vector<long>& numbers) {
  std::string s = "[";
  for (size_t i = 0; i < numbers.size(); ++i) s += (i ? ", " : "") + std::to_string(numbers[i]);
  return s + "]";
}

// Folders registered to be removed if the program is interrupted, for as long as this lives.
class MadeFolders {
 public:
  MadeFolders() = default;
  MadeFolders(const MadeFolders&) = delete;
  MadeFolders& operator=(const MadeFolders&) = delete;
  ~MadeFolders() {
    for (uint64_t id : ids_) pellam::untrack(id);
  }
  void add(const std::string& folder) { ids_.push_back(pellam::track_temp_folder(folder)); }

 private:
  std::vector<uint64_t> ids_;
};

// The temporary folder the batch made for a configuration, and the given folder that it
// made to hold it when nothing else is in that.
void remove_own_folder(const BatchFolders& folders) {
  std::error_code ec;
  fs::remove_all(folders.temp, ec);
  if (!folders.made_temp_parent.empty()) fs::remove(folders.made_temp_parent, ec);
}

void remove_local_folder(const std::string& folder) {
  if (folder.empty() || Path::is_s3(folder) || !fs::is_directory(folder)) return;
  if (!removable_output_folder(folder)) {
    LOG_WARNING(logger(), "not removing: {}", folder);
    return;
  }
  Path::rmtree(folder, &logger());
}

}  // namespace

BatchResult process_configurations(const std::vector<FlatConfig>& configs, const std::vector<long>& config_numbers,
                                   const BatchOptions& options) {
  LOG_INFO(logger(), "process_configurations: {}. output: {}", numbers_text(config_numbers), options.output);

  // Every number is checked before anything is made or removed.
  std::vector<size_t> positions;
  const long count = static_cast<long>(configs.size());
  for (long n : config_numbers) {
    const long pos = n < 0 ? n + count : n;
    if (pos < 0 || pos >= count) throw std::out_of_range("invalid configuration number: " + std::to_string(n));
    positions.push_back(static_cast<size_t>(pos));
  }
  if (!options.output.empty()) {
    for (const auto& [a, b] : check_identifiers(configs, positions))
      throw brenna::ValueError("configurations " + std::to_string(a) + " and " + std::to_string(b) +
                               " would share the result folder " + configs[a].unique_identifier());
  }

  // The trace processor's runs log as "brenna" at this batch's level.
  const std::unique_ptr<logging::Logger> brenna_log = logging::Logger::for_run("brenna", logger().level());
  const RunFn run = options.run ? options.run : RunFn([](const brenna::RunOptions& o) { return brenna::process(o); });

  BatchResult result;
  std::set<std::string> prepared;  // identifiers whose folders this call has made
  for (size_t pos : positions) {
    const FlatConfig& c = configs[pos];
    const std::string uid = c.unique_identifier();
    const BatchFolders folders = batch_folders(c, options);
    const bool first = prepared.insert(uid).second;
    // Earlier results of this configuration go, once per call; nothing else under the
    // output root is touched.
    if (first && !options.keep_temp) {
      remove_local_folder(folders.lite);
      remove_local_folder(folders.full);
      if (!folders.temp_is_own) remove_local_folder(folders.temp);
    }
    // What the configuration's runs make goes if the program is interrupted before their
    // end: result folders that were not there, and a temporary folder of the batch's own.
    // Each goes from the first folder of its path that the run makes.
    MadeFolders made;
    for (const std::string* result_folder : {&folders.lite, &folders.full}) {
      if (result_folder->empty()) continue;
      const std::string fresh = Path::is_s3(*result_folder) ? "" : pellam::first_missing_folder(*result_folder);
      Path::makedirs(*result_folder, true);
      if (!fresh.empty()) made.add(fresh);
    }
    if (!options.keep_temp) {
      const std::string fresh = folders.temp_is_own ? folders.temp : pellam::first_missing_folder(folders.temp);
      if (!fresh.empty()) made.add(fresh);
    }
    fs::create_directories(folders.temp);
    try {
      const std::string config_file = (fs::path(folders.temp) / "config.yml").string();
      export_configuration(c, options.kestrum, config_file, options.out);

      std::vector<std::string> files;
      if (c.trace && !c.trace->files.empty()) files = c.trace->files;
      else files.push_back("");
      bool clean = options.clean && first;
      for (const std::string& trace_file : files) {
        brenna::RunOptions o;
        o.config_path = config_file;
        o.trace_file = trace_file;
        o.out_lite = folders.lite;
        o.out_full = folders.full;
        o.temp_dir = folders.run_temp;  // beside "config.yml", so a clean start keeps it
        // As a direct run of the exported configuration does: one input, one bundle.
        o.keep_empty = false;
        o.analyse = options.analyse;
        o.analyser.filter_functions = options.filter_functions;
        o.jobs = 1;
        o.clean = clean;
        o.dryrun = false;
        o.recache = options.recache;
        o.recache_lite = options.recache_lite;
        o.keep_temp = true;
        o.analyser.show_progress = true;
        o.log = brenna_log.get();
        o.process_traces = options.process_traces && !options.output.empty();
        o.include_elfs = options.include_elfs;
        o.raise_exception = options.raise_exception;
        clean = false;  // the outputs of the earlier trace files stay
        ++result.runs;
        if (run(o) != 0) ++result.failed;
      }
    } catch (...) {
      // A failure leaves the configuration's temporary folder of the output tree for
      // inspection; one the batch made fresh for itself, that nobody asked to keep, goes:
      // its name was never shown, so it would only pile up.
      if (folders.temp_is_own && !options.keep_temp) remove_own_folder(folders);
      throw;
    }
    if (!options.keep_temp && fs::is_directory(folders.temp)) {
      if (folders.temp_is_own)
        remove_own_folder(folders);
      else if (removable_output_folder(folders.temp))
        fs::remove_all(folders.temp);
      else
        LOG_WARNING(logger(), "not removing: {}", folders.temp);
    }
  }
  if (result.failed) LOG_ERROR(logger(), "{} of {} trace runs failed", result.failed, result.runs);
  LOG_INFO(logger(), "Done");
  return result;
}

}  // namespace brenna_scan
