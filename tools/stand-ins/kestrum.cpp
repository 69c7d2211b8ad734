// Test equipment: a stand-in for the maker's trace decoder `kestrum`, which is not on
// these machines. It accepts the two command lines the trace processor gives it, checks
// what they name, reads a small text trace of our own and writes the 22-column decoder
// CSV(s) where the trace processor looks for them.
//
//   kestrum parse-trace32 -i TRACE --no_json_data --metadata_root_dir TASKS
//       --elfs_root_dir ELFS --elfpaths a,b --arch ARCH --exclude_idle_time [--show_progress]
//       --keep_dump_data --output_dir OUT [--sympaths a:a.sym,...] [--address_ranges merged]
//       (--baremetal_trace | --tasks_file F --mmap_files m1,m2) --use_all_branches
//     writes OUT/trace32.json_data.csv
//   kestrum parse --dump_csv_data --use_atoms --elfpath ELFS --offline_dir CAPTURE
//       --keep_dump_data --output_dir OUT [--sympath TASKS] [--address_ranges merged]
//       --no_wait_keypress --use_all_branches
//     writes OUT/dumps_json/csal_<name>_<part>.json_data.csv per part, <name> being the
//     last folder name of the text before the last "/" of CAPTURE
//
// The trace ("stand-in trace"): UTF-8 lines, blank lines and lines starting with "#" skipped.
//   CALL <elf> <long_name> [core]  a record entering the function; its address range is
//                                  taken from ELFS/<elf>.symmap.csv (start_address, size)
//   MARK <elf> <marker>            a record whose long name is the marker ("->", "@plt"),
//                                  without addresses
//   RAW <csv record>               written as it stands
//   HEADER <csv record>            replaces the header row
//   PART <n>                       CoreSight: later records go to part n (default 0)
// A CoreSight capture is read from CAPTURE/cstrace.bin.merged when CAPTURE is a folder.
// With symbol lists (--sympaths, --sympath), CALL records of functions missing from the
// ELF's list are dropped; without "--address_ranges merged" the address columns stay empty.
// Generated columns: containers "0:<elf>", the s1 name columns the long name, the s2 ones
// the next generated record's function of the same part (its own for the last), so that
// the records chain like a decoder's links; r.prev_name, r.prev and r.prev_container the
// previous record's long name and container ("_" and "0:_" first), r.dt the record
// number, r.type "call", r.link_idx the record number, r.core_num the core.
//
// Bad command lines and missing inputs: message on standard output, exit status 2. A CALL
// of an unknown function: exit status 3. Hooks for tests, from the environment:
//   KESTRUM_STAND_IN_ARGV=file     appends the arguments, one per line, then an empty line
//   KESTRUM_STAND_IN_TIME=file     appends the seconds its decoding took, one line per run
//   KESTRUM_STAND_IN_STDOUT=text   prints text on standard output
//   KESTRUM_STAND_IN_STDERR=text   prints text on standard error
//   KESTRUM_STAND_IN_NO_CSV=1      writes nothing
//   KESTRUM_STAND_IN_EXIT=n        exits with status n after its work
//   KESTRUM_STAND_IN_SIGNAL=n      raises signal n after its work
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/csv.h"

namespace fs = std::filesystem;

namespace {

const std::vector<std::string> kHeader = {
    "r.prev_name",   "s1.name",      "s2.name",        "s1.container", "s1.long_name", "s2.container",
    "s2.long_name",  "r.dt",         "r.delta_dt",     "r.cyc",        "r.prev_container", "r.prev",
    "r.prev_delta_dt", "r.prev_cyc", "r.ctx_switch",   "r.is_lbl",     "r.type",       "r.path_ids",
    "r.link_idx",    "r.from_addr",  "r.to_addr",      "r.core_num"};

[[noreturn]] void fail(int status, const std::string& message) {
  std::cout << "kestrum: " << message << std::endl;
  std::exit(status);
}

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  std::stringstream ss(text);
  std::string item;
  while (std::getline(ss, item, sep)) out.push_back(item);
  return out;
}

std::string join_path(const std::string& dir, const std::string& name) { return (fs::path(dir) / name).string(); }

struct Args {
  std::string command;
  std::map<std::string, std::string> values;
  std::set<std::string> switches;
  bool has(const std::string& o) const { return values.count(o) || switches.count(o); }
  std::string get(const std::string& o) const {
    auto it = values.find(o);
    return it == values.end() ? "" : it->second;
  }
};

Args parse_args(int argc, char** argv) {
  if (argc < 2) fail(2, "missing subcommand");
  Args a;
  a.command = argv[1];
  std::set<std::string> value_opts, switch_opts, required;
  if (a.command == "parse-trace32") {
    value_opts = {"-i", "--metadata_root_dir", "--elfs_root_dir", "--elfpaths", "--arch", "--output_dir",
                  "--sympaths", "--address_ranges", "--tasks_file", "--mmap_files"};
    switch_opts = {"--no_json_data", "--exclude_idle_time", "--show_progress", "--keep_dump_data",
                   "--baremetal_trace", "--use_all_branches"};
    required = {"-i", "--elfs_root_dir", "--elfpaths", "--arch", "--output_dir"};
  } else if (a.command == "parse") {
    value_opts = {"--elfpath", "--offline_dir", "--output_dir", "--sympath", "--address_ranges"};
    switch_opts = {"--dump_csv_data", "--use_atoms", "--keep_dump_data", "--no_wait_keypress",
                   "--use_all_branches"};
    required = {"--elfpath", "--offline_dir", "--output_dir"};
  } else {
    fail(2, "unknown subcommand: " + a.command);
  }
  for (int i = 2; i < argc; ++i) {
    const std::string o = argv[i];
    if (switch_opts.count(o)) {
      a.switches.insert(o);
    } else if (value_opts.count(o)) {
      if (i + 1 >= argc) fail(2, "missing value: " + o);
      a.values[o] = argv[++i];
    } else {
      fail(2, "unknown argument: " + o);
    }
  }
  if (a.command == "parse-trace32" && !a.has("--baremetal_trace")) required.insert({"--tasks_file", "--mmap_files"});
  for (const auto& r : required)
    if (!a.has(r)) fail(2, "missing option: " + r);
  return a;
}

// A long name's address range from an ELF's symbol map: (start, size).
using SymbolMap = std::map<std::string, std::pair<uint64_t, uint64_t>>;

SymbolMap read_symbol_map(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail(2, "symbol map not found: " + path);
  csv::Reader reader(in);
  SymbolMap out;
  auto header = reader.next();
  if (!header) return out;
  size_t long_col = 1, start_col = 2, size_col = 3;
  for (size_t i = 0; i < header->size(); ++i) {
    if ((*header)[i] == "long_name") long_col = i;
    if ((*header)[i] == "start_address") start_col = i;
    if ((*header)[i] == "size") size_col = i;
  }
  while (auto row = reader.next()) {
    if (row->size() <= std::max({long_col, start_col, size_col})) continue;
    try {
      out.emplace((*row)[long_col], std::make_pair(std::stoull((*row)[start_col]), std::stoull((*row)[size_col])));
    } catch (const std::exception&) {
      fail(2, "bad symbol map row in " + path);
    }
  }
  return out;
}

std::set<std::string> read_symbol_list(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail(2, "symbol list not found: " + path);
  csv::Reader reader(in);
  std::set<std::string> out;
  while (auto row = reader.next())
    if (!row->empty()) out.insert((*row)[0]);
  return out;
}

struct Decoder {
  Args args;
  std::string elf_dir;
  bool ranges = false;
  bool filtered = false;
  std::map<std::string, std::string> list_files;  // ELF name -> symbol list path
  std::map<std::string, SymbolMap> symbol_maps;
  std::map<std::string, std::set<std::string>> lists;
  std::map<std::string, std::vector<std::vector<std::string>>> parts;  // part -> rows
  std::map<std::string, std::vector<std::string>> headers;
  std::string part = "0";
  std::map<std::string, size_t> generated;  // part -> row count after its last generated record
  std::string prev_container = "0:_", prev = "_";
  int count = 0;

  const SymbolMap& symbols_of(const std::string& elf) {
    auto it = symbol_maps.find(elf);
    if (it == symbol_maps.end()) it = symbol_maps.emplace(elf, read_symbol_map(join_path(elf_dir, elf + ".symmap.csv"))).first;
    return it->second;
  }

  bool listed(const std::string& elf, const std::string& long_name) {
    if (!filtered) return true;
    auto file = list_files.find(elf);
    if (file == list_files.end()) return true;
    auto it = lists.find(elf);
    if (it == lists.end()) it = lists.emplace(elf, read_symbol_list(file->second)).first;
    return it->second.count(long_name) > 0;
  }

  void record(const std::string& elf, const std::string& long_name, const std::string& from, const std::string& to,
              const std::string& core) {
    ++count;
    const std::string container = "0:" + elf;
    const std::string n = std::to_string(count);
    // A record is a link: the previous record of the part now leads into this function,
    // so its "to" side names it, and the links chain as a decoder's do.
    auto& rows = parts[part];
    if (generated.count(part) && generated[part] == rows.size()) {
      auto& last = rows.back();
      last[2] = long_name;
      last[5] = container;
      last[6] = long_name;
    }
    rows.push_back({prev, long_name, long_name, container, long_name, container, long_name, n, "1", "1",
                    prev_container, prev, "1", "1", "0", "0", "call", "0", n, from, to, core});
    generated[part] = rows.size();
    prev_container = container;
    prev = long_name;
  }

  void line(const std::string& text, int number) {
    std::string kind = text.substr(0, text.find(' '));
    std::string rest = text.size() > kind.size() ? text.substr(kind.size() + 1) : "";
    auto words = split(rest, ' ');
    if (kind == "CALL" && (words.size() == 2 || words.size() == 3)) {
      const auto& symbols = symbols_of(words[0]);
      auto it = symbols.find(words[1]);
      if (it == symbols.end()) fail(3, fmt::format("line {}: unknown function {} in {}", number, words[1], words[0]));
      if (!listed(words[0], words[1])) return;
      std::string from, to;
      if (ranges) {
        const auto [start, size] = it->second;
        from = fmt::format("0x{:x}", start);
        to = fmt::format("0x{:x}", start + (size ? size - 1 : 0));
      }
      record(words[0], words[1], from, to, words.size() == 3 ? words[2] : "0");
    } else if (kind == "MARK" && words.size() == 2) {
      record(words[0], words[1], "", "", "0");
    } else if (kind == "RAW") {
      auto rows = csv::parse(rest);
      parts[part].push_back(rows.empty() ? std::vector<std::string>{} : rows[0]);
    } else if (kind == "HEADER") {
      auto rows = csv::parse(rest);
      headers[part] = rows.empty() ? std::vector<std::string>{} : rows[0];
    } else if (kind == "PART" && words.size() == 1) {
      part = words[0];
      parts[part];
    } else {
      fail(2, fmt::format("line {}: cannot read: {}", number, text));
    }
  }

  void read_trace(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail(2, "trace not found: " + path);
    std::string text;
    int number = 0;
    while (std::getline(in, text)) {
      ++number;
      if (!text.empty() && text.back() == '\r') text.pop_back();
      if (text.empty() || text[0] == '#') continue;
      line(text, number);
    }
  }

  void write_csv(const std::string& path, const std::vector<std::vector<std::string>>& rows,
                 const std::vector<std::string>& header) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) fail(2, "cannot write " + path);
    csv::Writer writer(out);
    auto write = [&](const std::vector<std::string>& row) {
      writer.writerow(std::vector<csv::Cell>(row.begin(), row.end()));
    };
    write(header);
    for (const auto& row : rows) write(row);
  }
};

void require_dir(const std::string& path, const std::string& what) {
  if (!fs::is_directory(path)) fail(2, what + " is not a folder: " + path);
}
void require_file(const std::string& path, const std::string& what) {
  if (!fs::is_regular_file(path)) fail(2, what + " not found: " + path);
}

}  // namespace

int main(int argc, char** argv) {
  const auto started = std::chrono::steady_clock::now();
  if (const char* log = std::getenv("KESTRUM_STAND_IN_ARGV")) {
    std::ofstream out(log, std::ios::app);
    for (int i = 1; i < argc; ++i) out << argv[i] << '\n';
    out << '\n';
  }
  Decoder d;
  d.args = parse_args(argc, argv);
  const Args& a = d.args;
  const std::string output_dir = a.get("--output_dir");
  require_dir(output_dir, "--output_dir");
  d.ranges = a.get("--address_ranges") == "merged";
  std::string trace;
  std::string csv_path;
  std::string name;
  if (a.command == "parse-trace32") {
    static const std::set<std::string> arches = {"arm", "aarch64", "armcortexm", "tricore", "x86"};
    if (!arches.count(a.get("--arch"))) fail(2, "unsupported architecture: " + a.get("--arch"));
    d.elf_dir = a.get("--elfs_root_dir");
    require_dir(d.elf_dir, "--elfs_root_dir");
    const std::string meta = a.get("--metadata_root_dir");
    auto elfs = split(a.get("--elfpaths"), ',');
    for (const auto& elf : elfs) require_file(join_path(d.elf_dir, elf), "elf");
    if (!a.has("--baremetal_trace")) {
      require_file(a.get("--tasks_file"), "--tasks_file");
      for (const auto& m : split(a.get("--mmap_files"), ',')) require_file(join_path(meta, m), "task map");
    }
    if (a.has("--sympaths")) {
      d.filtered = true;
      for (const auto& pair : split(a.get("--sympaths"), ',')) {
        auto colon = pair.find(':');
        if (colon == std::string::npos) fail(2, "bad --sympaths entry: " + pair);
        const std::string elf = pair.substr(0, colon);
        if (std::find(elfs.begin(), elfs.end(), elf) == elfs.end()) fail(2, "--sympaths names no elf: " + elf);
        d.list_files[elf] = join_path(meta, pair.substr(colon + 1));
        require_file(d.list_files[elf], "symbol list");
      }
    }
    trace = a.get("-i");
    csv_path = join_path(output_dir, "trace32.json_data.csv");
  } else {
    d.elf_dir = a.get("--elfpath");
    require_dir(d.elf_dir, "--elfpath");
    if (a.has("--sympath")) {
      const std::string lists = a.get("--sympath");
      require_dir(lists, "--sympath");
      d.filtered = true;
      for (const auto& entry : fs::directory_iterator(lists)) {
        const std::string file = entry.path().filename().string();
        if (file.size() > 4 && file.ends_with(".sym")) d.list_files[file.substr(0, file.size() - 4)] = entry.path().string();
      }
    }
    const std::string capture = a.get("--offline_dir");
    trace = fs::is_directory(capture) ? join_path(capture, "cstrace.bin.merged") : capture;
    std::string folder = capture.substr(0, capture.rfind('/') == std::string::npos ? 0 : capture.rfind('/'));
    while (folder.ends_with("/")) folder.pop_back();
    name = folder.substr(folder.rfind('/') == std::string::npos ? 0 : folder.rfind('/') + 1);
  }
  d.read_trace(trace);
  if (a.has("--show_progress")) std::cerr << "decoded " << d.count << " records" << std::endl;
  if (!std::getenv("KESTRUM_STAND_IN_NO_CSV")) {
    if (a.command == "parse-trace32") {
      d.write_csv(csv_path, d.parts["0"], d.headers.count("0") ? d.headers["0"] : kHeader);
    } else {
      const std::string dumps = join_path(output_dir, "dumps_json");
      fs::create_directories(dumps);
      if (d.parts.empty()) d.parts["0"];
      for (const auto& [part, rows] : d.parts)
        d.write_csv(join_path(dumps, "csal_" + name + "_" + part + ".json_data.csv"), rows,
                    d.headers.count(part) ? d.headers[part] : kHeader);
    }
  }
  if (const char* log = std::getenv("KESTRUM_STAND_IN_TIME")) {
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    std::ofstream(log, std::ios::app) << fmt::format("{:.6f}\n", took.count());
  }
  if (const char* text = std::getenv("KESTRUM_STAND_IN_STDOUT")) std::cout << text << std::flush;
  if (const char* text = std::getenv("KESTRUM_STAND_IN_STDERR")) std::cerr << text << std::flush;
  if (const char* sig = std::getenv("KESTRUM_STAND_IN_SIGNAL")) std::raise(std::atoi(sig));
  if (const char* status = std::getenv("KESTRUM_STAND_IN_EXIT")) return std::atoi(status);
  return 0;
}
