// Decoding the trace of a run: the trace path and name, the symbol lists and the run of
// the trace decoder, the symbol tables and short names, and the full and lite trace CSVs
// made from each decoder CSV.
#include <capstone/capstone.h>
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "core/constants.h"
#include "storage/pellam.h"
#include "storage/stream.h"
#include "support/csv.h"
#include "support/errors.h"
#include "support/posixpath.h"
#include "support/utility_cache.h"
#include "support/subprocess.h"
#include "trace/brenna.h"
#include "trace/brenna_files.h"
#include "trace/brenna_phases.h"
#include "trace/rimbault.h"
#include "support/pyformat.h"
#include "support/text.h"
#include "support/walk.h"

namespace brenna {

namespace fs = std::filesystem;
using pellam::Path;

namespace {

// The decoder CSV's columns, in order.
const std::vector<std::string> DECODER_HEADER = {
    "r.prev_name",     "s1.name",    "s2.name",      "s1.container", "s1.long_name",     "s2.container",
    "s2.long_name",    "r.dt",       "r.delta_dt",   "r.cyc",        "r.prev_container", "r.prev",
    "r.prev_delta_dt", "r.prev_cyc", "r.ctx_switch", "r.is_lbl",     "r.type",           "r.path_ids",
    "r.link_idx",      "r.from_addr", "r.to_addr",   "r.core_num"};
// Must equal the length of DECODER_HEADER. Each data row is checked against it before any column
// is read by index, so the Col values can index a row without further checks.
constexpr size_t DECODER_COLUMNS = 22;
// Positions in DECODER_HEADER, so a change in the column order means changing both. FROM_ADDR also
// serves as a count: the lite table takes the 19 columns before it.
enum Col : size_t {
  PREV_NAME = 0, S1_NAME = 1, S2_NAME = 2, S1_CONTAINER = 3, S1_LONG = 4, S2_CONTAINER = 5, S2_LONG = 6,
  PREV_CONTAINER = 10, PREV = 11, FROM_ADDR = 19, TO_ADDR = 20, CORE_NUM = 21
};

std::string strip(std::string_view s) { return std::string(text::strip_bytes(s)); }
std::string rstrip(std::string_view s) { return std::string(text::rstrip_bytes(s)); }

// Line ends as a text-mode reader sees them: "\r\n" and "\r" become "\n".
std::string universal_newlines(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out += '\n';
      // Skipping the "\n" of a pair keeps "\r\n" from becoming two line ends: "a\r\nb\rc" gives
      // "a\nb\nc".
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

using text::lower;

using text::join;

// The second ":"-separated part of a container field (to the next ":" or the end).
std::string container_elf(const std::string& field, const std::string& csv_path, size_t row) {
  // For "x:lib.so:y" and for "x:lib.so" the result is "lib.so"; "x:" gives an empty string. A
  // field without any ":" throws, and the message carries file and row itself because the callers
  // run this outside at_row.
  const size_t first = field.find(':');
  if (first == std::string::npos)
    throw std::out_of_range(fmt::format("container without ':' in {} row {}: {}", csv_path, row, field));
  const size_t second = field.find(':', first + 1);
  return field.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
}

// A field as a list repr shows it.
std::string quoted_field(const std::string& f) {
  // Double quotes are chosen only when the field has a single quote and no double quote. Thus it's
  // is shown as "it's", while a field with both kinds keeps single quotes and has its single
  // quotes escaped.
  const bool single = f.find('\'') != std::string::npos && f.find('"') == std::string::npos;
  const char q = single ? '"' : '\'';
  std::string out(1, q);
  for (char c : f) {
    if (c == '\\' || c == q) out += '\\';
    if (c == '\n') { out += "\\n"; continue; }
    if (c == '\r') { out += "\\r"; continue; }
    out += c;
  }
  return out + q;
}

// Reads an address after trimming it, with or without "0x". Signs, inner blanks and a bare "0x"
// are rejected with a ValueError that quotes the text as it was given.
uint64_t parse_hex(const std::string& text) {
  std::string t = strip(text);
  std::string digits = t;
  if (digits.size() >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits = digits.substr(2);
  // Sixteen hex digits fill 64 bits exactly, so the length limit keeps std::stoull from
  // overflowing, and the digit check keeps it from stopping early at a stray character.
  if (digits.empty() || digits.size() > 16 ||
      !std::all_of(digits.begin(), digits.end(), [](unsigned char c) { return std::isxdigit(c); }))
    throw ValueError("invalid literal for int() with base 16: '" + text + "'");
  return std::stoull(digits, nullptr, 16);
}

std::string thousands(size_t n) {
  std::string s = std::to_string(n);
  // Works from the right so that earlier insertions don't shift later ones: "1234567" gets a comma
  // at 4, then at 1, giving "1,234,567". The index is signed because a number of one or two digits
  // starts below zero and must skip the loop.
  for (int i = static_cast<int>(s.size()) - 3; i > 0; i -= 3) s.insert(static_cast<size_t>(i), ",");
  return s;
}

// Appends the first `count` fields, which must not exceed the row's size, and then `extra` as one
// more column. A null `extra` adds no column, whereas a pointer to an empty string still adds one,
// which keeps the column count even.
void append_row(std::string& out, const std::vector<std::string>& row, size_t count, const std::string* extra) {
  for (size_t i = 0; i < count; ++i) {
    if (i) out += ',';
    csv::append_minimal_field(out, row[i]);
  }
  if (extra) {
    out += ',';
    csv::append_minimal_field(out, *extra);
  }
  out += "\r\n";
}

// The part number of a CoreSight part file name: the digits after "csal_" + trace name +
// "_" when ".json_data.csv" follows them (the name may go on after that).
std::optional<std::string> part_number(const std::string& file, const std::string& trace_name) {
  const std::string prefix = "csal_" + trace_name + "_";
  if (!file.starts_with(prefix)) return std::nullopt;
  size_t end = prefix.size();
  while (end < file.size() && std::isdigit(static_cast<unsigned char>(file[end]))) ++end;
  // With the trace name "run", "csal_run_12.json_data.csv" gives "12". At least one digit is
  // required, and 14 is the length of ".json_data.csv".
  if (end == prefix.size() || file.compare(end, 14, ".json_data.csv") != 0) return std::nullopt;
  return file.substr(prefix.size(), end - prefix.size());
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Trace paths

std::optional<std::pair<std::string, std::string>> get_trace_paths(const std::string& trace_file,
                                                                   const std::string& temp_dir, bool coresight_trace,
                                                                   logging::Logger& log) {
  // An empty trace file is not a failure: it gives a pair of empty strings. The empty optional is
  // kept for a download that failed.
  if (trace_file.empty()) return std::make_pair(std::string(), std::string());
  auto file = pellam::to_file(trace_file);
  if (file && std::holds_alternative<pellam::S3File>(*file)) {
    if (coresight_trace) {
      std::string uri = trace_file;
      while (uri.ends_with("/")) uri.pop_back();
      std::string folder = Path::dirname(uri);
      while (folder.ends_with("/")) folder.pop_back();
      const std::string name = folder.substr(folder.rfind('/') + 1);
      const std::string local = temp_dir + "/" + name;
      // A sync that returns no value counts as failed, just like one that returns false.
      if (!pellam::sync_s3_to_local(folder, local, 10, &log).value_or(false)) {
        LOG_ERROR(log, "Cannot download traces: {}", trace_file);
        return std::nullopt;
      }
      // The capture is a folder: the decoder and the sanity check get the folder.
      return std::make_pair(local + "/", name);
    }
    Path::makedirs(temp_dir);
    const std::string local = pellam::download_file_s3(std::get<pellam::S3File>(*file), temp_dir, "", &log).path;
    return std::make_pair(local, get_filename(local, true));
  }
  if (coresight_trace) {
    // The capture is named after the folder that holds the trace file.
    const auto slash = trace_file.rfind('/');
    // "/data/t1/trace.bin" is named "t1". A bare file name has no folder, so its trace name is
    // empty. The trace path itself is returned unchanged.
    std::string folder = slash == std::string::npos ? "" : trace_file.substr(0, slash);
    while (folder.ends_with("/")) folder.pop_back();
    return std::make_pair(trace_file, folder.substr(folder.rfind('/') == std::string::npos ? 0 : folder.rfind('/') + 1));
  }
  return std::make_pair(trace_file, get_filename(trace_file, true));
}

// ---------------------------------------------------------------------------------------
// Symbol lists and the decoder run

tsl::ordered_map<std::string, std::string> generate_kestrum_sympaths(const ElfInfos& elf_infos,
                                                                     const std::string& out_dir) {
  // Writes for each ELF with a symbol map a one-column list of the long names, in the map's order,
  // as "<elf name>.sym" in `out_dir`. The result maps ELF names to the list's file name, not its
  // path, since the decoder is given the folder separately.
  tsl::ordered_map<std::string, std::string> result;
  for (const auto& [elf_name, info] : elf_infos) {
    // An ELF without a symbol map gets no list and is missing from the result, so the result can
    // be empty.
    if (info.sym_path.empty()) continue;
    const std::string list_name = elf_name + ".sym";
    const std::string list_path = posixpath::join(out_dir, list_name);
    pellam::InputStream in(info.sym_path);
    csv::Reader reader(in);
    // Streamed row by row and published only when complete; an error discards it.
    pellam::OutputStream out(list_path, {.gzip = false});
    // The header is dropped without a look at its names; load_symmaps is where they are checked.
    reader.next();  // the header
    std::string line;
    while (auto row = reader.next()) {
      if (row->size() < 2)
        throw std::out_of_range(fmt::format("symbol map row without a long name: {} line {}", info.sym_path,
                                            reader.line_num()));
      line.clear();
      // An empty name is written as a quoted empty field, because a bare line end would read as a
      // blank line and not as a row with one field.
      if ((*row)[1].empty())
        line = "\"\"";
      else
        csv::append_minimal_field(line, (*row)[1]);
      line += "\r\n";
      out << line;
    }
    out.close();
    // Entered only after the list is closed, so the result names finished lists only.
    result.emplace(elf_name, list_name);
  }
  return result;
}

// Counts what the CSV reader yields, header included. That is the same count as row_number in
// generate_output_data, so the last progress line there shows equal figures.
size_t count_rows_in_csv(const std::string& csv_file_path) {
  std::ifstream in(csv_file_path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + csv_file_path);
  csv::Reader reader(in);
  size_t rows = 0;
  while (reader.next()) ++rows;
  return rows;
}

// Builds the decoder's command line, runs it and returns the decoder CSVs as tuples. A CoreSight
// run gives one tuple per part (position, CSV path, part number), possibly none; any other run
// gives a single tuple of -1, the renamed CSV and the trace file. A failed decoder run ends in an
// exception.
std::vector<std::tuple<int, std::string, std::string>> process_trace_data(const TraceDataProcessor& run,
                                                                         const ElfInfos& elf_infos) {
  const Config& config = run.config();
  const RunOptions& options = run.options();
  logging::Logger& log = run.logger();
  const std::string& temp_path = run.temp_path();
  const std::string& trace_name = run.trace_name();
  const bool coresight = config.coresight_trace;
  const std::string output_dir = run.temp_dir();
  const std::string elfs_dir = run.elfs_temp_dir();
  // A configured task map folder takes the place of the run's own. The decoder's symbol lists are
  // written to the same folder further down.
  const std::string tasks_dir =
      config.trasko.task_maps_directory.empty() ? run.tasks_temp_dir() : config.trasko.task_maps_directory;
  const std::string tasks_file = posixpath::join(tasks_dir, "tasks.txt");
  const std::vector<std::string> map_files = get_task_maps_filenames(tasks_dir);
  // The two places where results are looked for after the run: this single CSV for a trace32 run,
  // the folder below for the parts of a CoreSight run.
  const std::string output_csv = posixpath::normpath(posixpath::join(temp_path, "trace32.json_data.csv"));
  const std::string csv_data_dir = posixpath::normpath(posixpath::join(temp_path, "dumps_json"));

  // The run's temporary root is its own, made fresh: no decoder CSV of an earlier run is
  // ever found there to be reused.
  std::string trace_csv;
  if (!coresight) {
    trace_csv = posixpath::normpath(posixpath::join(temp_path, "trace32_" + trace_name + ".csv"));
    LOG_INFO(log, "generating: {}", trace_csv);
  }

  // Only the trace32 command passes this on, but it is worked out for CoreSight too, so an unknown
  // name, mixed ELFs or a run without ELFs stops either kind before the decoder starts.
  std::string arch;
  if (!config.architecture.empty()) {
    // Any name the toolkit takes for an architecture; the decoder is given its own name.
    auto named = corvalent::architecture_from_name(lower(config.architecture));
    if (!named) throw ValueError("unsupported provided architecture: " + lower(config.architecture));
    arch = std::string(corvalent::to_string(*named));
  } else {
    // 32-bit and 64-bit ARM both count as "arm" and may stand together; ARM beside TriCore is
    // refused. Other machines set neither flag and lead to an error only when no ARM or TriCore
    // ELF is present.
    bool arm = false, tricore = false;
    for (const auto& [name, info] : elf_infos) {
      if (info.elf_arch == CS_ARCH_ARM || info.elf_arch == CS_ARCH_ARM64) arm = true;
      if (info.elf_arch == CS_ARCH_TRICORE) tricore = true;
    }
    if (arm && tricore) throw std::runtime_error("mixed architectures");
    // Checked ahead of the flags, which would both be false here as well, so that the error names
    // the folders searched instead of an unsupported architecture.
    if (elf_infos.empty()) {
      std::string folders;
      for (const auto& dir : config.trasko.elf_dirs) folders += (folders.empty() ? "" : ", ") + dir;
      throw std::runtime_error("no ELF found in the elf folders: " + (folders.empty() ? std::string("(none given)") : folders));
    }
    if (arm)
      arch = "arm";
    else if (tricore)
      arch = "tricore";
    else
      throw std::runtime_error("unsupported elf architecture");
  }
  LOG_INFO(log, "architecture: {}", arch);

  // The subcommand and its own options come first, then the options both kinds of run share. The
  // joined form is made for the log only.
  std::vector<std::string> command{config.kestrum};
  if (coresight) {
    command.insert(command.end(),
                   {"parse", "--dump_csv_data", "--use_atoms", "--elfpath", elfs_dir, "--offline_dir", run.trace_file()});
  } else {
    // Sorted so that the order of --elfpaths doesn't depend on the order in which the ELFs were
    // found.
    std::vector<std::string> names;
    for (const auto& [name, info] : elf_infos) names.push_back(name);
    std::sort(names.begin(), names.end());
    command.insert(command.end(), {"parse-trace32", "-i", run.trace_file(), "--no_json_data", "--metadata_root_dir",
                                   tasks_dir, "--elfs_root_dir", elfs_dir, "--elfpaths", join(names, ","), "--arch",
                                   arch, "--exclude_idle_time"});
    if (options.analyser.show_progress) command.push_back("--show_progress");
  }
  command.insert(command.end(), {"--keep_dump_data", "--output_dir", output_dir});
  // CoreSight runs get the lists whether or not functions are filtered, and are told just the
  // folder. A trace32 run gets pairs such as "app.elf:app.elf.sym". Without any list the option is
  // left out altogether.
  if (options.analyser.filter_functions || coresight) {
    const auto lists = generate_kestrum_sympaths(elf_infos, tasks_dir);
    if (!lists.empty()) {
      if (coresight) {
        command.insert(command.end(), {"--sympath", tasks_dir});
      } else {
        std::vector<std::string> pairs;
        for (const auto& [elf, list] : lists) pairs.push_back(elf + ":" + list);
        command.insert(command.end(), {"--sympaths", join(pairs, ",")});
      }
    }
  }
  // Asked for only when a full table is wanted: that table keeps the address columns and looks up
  // the assembly by them, while the lite table drops them.
  if (!run.out_full().empty()) command.insert(command.end(), {"--address_ranges", "merged"});
  if (coresight)
    command.push_back("--no_wait_keypress");
  else if (config.baremetal_trace)
    command.push_back("--baremetal_trace");
  else
    command.insert(command.end(), {"--tasks_file", tasks_file, "--mmap_files", join(map_files, ",")});
  command.push_back("--use_all_branches");
  LOG_INFO(log, "kestrum command: {}", join(command, " "));

  const support::ProcessResult result = support::run_process(command);
  // Whatever the decoder prints on its standard output goes to the log as an error, even when it
  // succeeds. Its error stream is logged only on failure.
  const std::string out = rstrip(universal_newlines(result.out));
  if (!out.empty()) LOG_ERROR(log, "{}", out);
  // A run ended by a signal is reported as the negative signal number: exit code 137 becomes -9.
  // Both forms are nonzero and so count as failure below.
  const int status = result.signalled ? -(result.exit_code - 128) : result.exit_code;
  if (status != 0) {
    // What the decoder says on its error stream is the likeliest explanation of a failure.
    const std::string err = rstrip(universal_newlines(result.err));
    if (!err.empty()) LOG_ERROR(log, "kestrum stderr: {}", err);
    throw std::runtime_error("kestrum failed. code: " + std::to_string(status));
  }

  if (coresight) {
    std::vector<std::pair<std::string, std::string>> parts;  // (file name, part number)
    // A listing error is thrown, so an unreadable folder can't pass for a decoding with fewer
    // parts. Files whose names don't fit the part pattern are passed over.
    for (const walk::Entry& entry :
         walk::list(csv_data_dir, [](const std::string& message) { throw std::runtime_error(message); }))
      if (auto number = part_number(entry.name, trace_name)) parts.emplace_back(entry.name, *number);
    // Listing order is the file system's: order by name first so that equal part numbers
    // keep one order on every machine.
    std::sort(parts.begin(), parts.end());
    std::stable_sort(parts.begin(), parts.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    std::vector<std::tuple<int, std::string, std::string>> triples;
    const std::string dir = posixpath::abspath(csv_data_dir);
    // The first value is the position after sorting, not the part number, which travels as the
    // third value.
    for (size_t i = 0; i < parts.size(); ++i)
      triples.emplace_back(static_cast<int>(i), posixpath::join(dir, parts[i].first), parts[i].second);
    return triples;
  }
  // An exit status of zero is not enough: without the CSV the run still counts as failed.
  if (!fs::is_regular_file(output_csv)) throw std::runtime_error("kestrum failed. missing csv: " + output_csv);
  // The decoder's fixed output name is replaced by one that carries the trace name.
  fs::rename(output_csv, trace_csv);
  if (!fs::is_regular_file(trace_csv)) throw std::runtime_error("move failed. missing csv: " + trace_csv);
  return {{-1, trace_csv, run.trace_file()}};
}

// ---------------------------------------------------------------------------------------
// Symbol tables and short names

void load_symmaps(ElfInfos& elf_infos) {
  // Fills each ELF's table from long name to short name, which get_short_name needs before any row
  // is converted.
  for (auto it = elf_infos.begin(); it != elf_infos.end(); ++it) {
    ELFProcInfo& info = it.value();
    // A table that already has entries is kept, so calling this again doesn't read the same maps
    // twice.
    if (!info.symbols.empty()) continue;
    // A missing map is no error here. The table stays empty, and get_short_name decides what that
    // means for each name.
    if (info.sym_path.empty() || !Path::exists(info.sym_path)) continue;
    pellam::InputStream in(info.sym_path);
    csv::Reader reader(in);
    size_t index = 0;
    while (auto row = reader.next()) {
      if (row->size() < 2)
        throw std::out_of_range(fmt::format("symbol map row with fewer than two fields: {} line {}", info.sym_path,
                                            reader.line_num()));
      // The first row must be the header. A map without any rows passes and leaves the table
      // empty.
      if (index++ == 0) {
        if ((*row)[0] != "name" || (*row)[1] != "long_name") throw std::runtime_error("invalid header: " + info.sym_path);
        continue;
      }
      // The columns are swapped on purpose: the row "f,foo(int)" is stored under "foo(int)" with
      // the value "f". When a long name appears twice, the later row wins.
      info.symbols.insert_or_assign(std::move((*row)[1]), std::move((*row)[0]));
    }
  }
}

// Turns a decoder name into the short name of the symbol map. The table comes first, then the
// names that stand for themselves, then the allowance for an ELF without symbols; anything else
// throws, and generate_output_data adds the file and row.
std::string get_short_name(const ElfInfos& elf_infos, const std::string& elf_name, const std::string& sym_name) {
  auto it = elf_infos.find(elf_name);
  if (it == elf_infos.end()) {
    // "_" stands for no ELF in the map and gets a fixed placeholder with blanks around it,
    // whatever the symbol. Any other unknown ELF is an error.
    if (elf_name == "_") return " _ ";
    throw std::runtime_error("elf not found: " + elf_name);
  }
  auto sym = it->second.symbols.find(sym_name);
  if (sym != it->second.symbols.end()) return sym->second;
  if (sym_name == "->" || sym_name == "@plt") return sym_name;
  // An ELF that went without its symbols names its functions as the decoder does.
  if (!it->second.without_symbols.empty()) return sym_name;
  throw std::runtime_error("symbol not found: " + sym_name + ". elf: " + elf_name);
}

// ---------------------------------------------------------------------------------------
// Full and lite trace CSVs

namespace {

// The name of the architecture the run found an ELF to be; empty for a machine the
// analysis does not read.
std::string architecture_name(const ELFProcInfo& info) {
  return info.architecture ? std::string(corvalent::to_string(*info.architecture)) : std::string();
}

}  // namespace

TraceTables::TraceTables(const TraceDataProcessor& run, const ElfInfos& elf_infos, CountedMessages& counted)
    : run_(run), elf_infos_(elf_infos), counted_(counted), rimbault_(std::make_unique<rimbault::Rimbault>(run.logger())) {}

// Defined here, where rimbault.h is included, because destroying the owned Rimbault needs its
// complete type.
TraceTables::~TraceTables() = default;

// Returns the disassembly of one or more address ranges of an ELF, computed on first use. The
// reference points into the cache or to a static empty string, so no text is copied;
// generate_output_data uses it before its next lookup.
const std::string& TraceTables::get_asm_instructions(const std::string& from_address_str,
                                                     const std::string& to_address_str, const std::string& elf_name) {
  static const std::string none;
  if (from_address_str.empty() || to_address_str.empty()) return none;
  // The key holds the address texts as given, so "0x10" and "10" are cached apart though they
  // parse to the same address.
  std::string key;
  key.reserve(elf_name.size() + from_address_str.size() + to_address_str.size() + 2);
  key.append(elf_name).append(1, ':').append(from_address_str).append(1, ':').append(to_address_str);
  // A trace enters the same ranges again and again: each is disassembled once.
  auto cached = asm_ins_cache_.find(key);
  if (cached != asm_ins_cache_.end()) return cached->second;
  auto info = elf_infos_.find(elf_name);
  // The empty result for an unknown ELF is cached as well. The caller sees it as a range without
  // assembly, not as an error.
  if (info == elf_infos_.end()) return asm_ins_cache_[key] = "";
  const std::vector<std::string_view> starts = pyformat::split(from_address_str, '|');
  const std::vector<std::string_view> ends = pyformat::split(to_address_str, '|');
  std::string result;
  // Ranges pair up by position: "0x100|0x200" with "0x110|0x220" means 0x100 to 0x110 and 0x200 to
  // 0x220. Only positions present in both lists are used.
  for (size_t i = 0; i < std::min(starts.size(), ends.size()); ++i) {
    // A malformed address throws before anything is stored, so no partial text enters the cache.
    const uint64_t start = parse_hex(std::string(starts[i]));
    const uint64_t end = parse_hex(std::string(ends[i]));
    const std::string text = rimbault_->get_asm_instructions(info->second.elf, info->second.elf_arch,
                                                             info->second.elf_mode, start, end,
                                                             architecture_name(info->second));
    // Ranges without text are left out, which keeps blank lines from the joined result.
    if (text.empty()) continue;
    if (!result.empty()) result += '\n';
    result += text;
  }
  return asm_ins_cache_[key] = result;
}

// Makes the lite and the full table from one decoder CSV in a single pass: each row is checked,
// gets its short names and is appended to a buffer per table. The symbol tables must be loaded
// beforehand, since a name that can't be resolved ends the run.
void TraceTables::generate_output_data(const std::string& trace_name, const std::string& trace_csv) {
  const std::string& out_lite = run_.out_lite();
  const std::string& out_full = run_.out_full();
  const bool show_progress = run_.options().analyser.show_progress;
  const bool keep_empty = run_.options().keep_empty;
  logging::Logger& log = run_.logger();
  const std::string lite_target =
      out_lite.empty() ? "" : Path::join(out_lite, {lite_table_name(trace_name)}).value();
  const std::string full_target =
      out_full.empty() ? "" : Path::join(out_full, {full_table_name(trace_name)}).value();
  // The lite CSV always has its converted layout (20 columns, short names), also when it
  // is the only output asked for.
  LOG_INFO(log, "Generate output data. Temp: {}", trace_csv);
  size_t total = 0;
  if (show_progress) {
    LOG_INFO(log, "counting number of rows");
    // Costs an extra pass over the whole CSV, so it is made only when progress is shown; nothing
    // but the progress lines uses the total.
    total = count_rows_in_csv(trace_csv);
    LOG_INFO(log, "number of rows: {}", total);
  }
  std::ifstream in(trace_csv, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open the decoder csv: " + trace_csv);
  csv::Reader reader(in);
  // Outputs are published only when complete: a failure leaves no partial file.
  std::unique_ptr<pellam::OutputStream> lite, full;
  // Names made in the output folders: whatever has one of them already is replaced.
  const pellam::StreamOptions made_name{.replace_existing = true};
  // A null stream means that the table isn't wanted, and the code below tests for that before each
  // use.
  if (!lite_target.empty()) lite = std::make_unique<pellam::OutputStream>(lite_target, made_name);
  if (!full_target.empty()) full = std::make_unique<pellam::OutputStream>(full_target, made_name);
  std::string lite_buf, full_buf;
  constexpr size_t FLUSH_AT = 1 << 20;
  // Rows collect in memory and are written once a buffer reaches 1 MiB. The forced call writes
  // whatever is left.
  auto flush = [&](bool force) {
    if (lite && (force || lite_buf.size() >= FLUSH_AT)) {
      lite->write(lite_buf.data(), static_cast<std::streamsize>(lite_buf.size()));
      lite_buf.clear();
    }
    if (full && (force || full_buf.size() >= FLUSH_AT)) {
      full->write(full_buf.data(), static_cast<std::streamsize>(full_buf.size()));
      full_buf.clear();
    }
  };
  auto progress = [&](size_t row) { LOG_INFO(log, "record: {} / {}", thousands(row), thousands(total)); };

  // Counts from 1 with the header as row 1, so the first record is reported as row 2.
  size_t row_number = 0;
  // A value of a row that cannot be used (an address, a name no ELF knows) is reported
  // with the decoder CSV and the row it is in.
  auto at_row = [&](auto&& fn) -> decltype(auto) {
    try {
      // The deduced return type passes a reference on as a reference, so cached assembly reaches
      // the caller without a copy.
      return fn();
    } catch (const ValueError& e) {
      throw ValueError(fmt::format("{}. file: {}. row: {}", e.what(), trace_csv, row_number));
    } catch (const corvalent::CorvalentException&) {
      // Passed on unchanged and without file and row. Handlers are tried in order, so this one
      // must stay ahead of the std::runtime_error handler.
      throw;
    } catch (const std::runtime_error& e) {
      throw std::runtime_error(fmt::format("{}. file: {}. row: {}", e.what(), trace_csv, row_number));
    }
  };
  bool bad_header = false;
  std::string s1_elf;
  while (auto next = reader.next()) {
    std::vector<std::string>& row = *next;
    ++row_number;
    if (row_number == 1) {
      // Names and order must match exactly, because the columns are read by position from here on.
      if (row != DECODER_HEADER) {
        LOG_ERROR(log, "invalid csv header: {}", join(row, ", "));
        // Only noted here; the outputs are discarded and the error thrown after the loop.
        bad_header = true;
        break;
      }
    } else {
      if (row.size() != DECODER_COLUMNS) {
        std::vector<std::string> shown;
        for (const auto& f : row) shown.push_back(quoted_field(f));
        LOG_ERROR(log, "Length of csv row is: {}. Should be 22. Row: [{}]. Terminating.", row.size(),
                  join(shown, ", "));
        throw ValueError("Invalid csv");
      }
      const std::string prev_elf = strip(container_elf(row[PREV_CONTAINER], trace_csv, row_number));
      s1_elf = strip(container_elf(row[S1_CONTAINER], trace_csv, row_number));
      const std::string s2_elf = strip(container_elf(row[S2_CONTAINER], trace_csv, row_number));
      at_row([&] {
        // The decoder's own short names are overwritten with those of the symbol maps, found
        // through the long names. For the previous function the long name is in "r.prev".
        row[PREV_NAME] = get_short_name(elf_infos_, prev_elf, row[PREV]);
        row[S1_NAME] = get_short_name(elf_infos_, s1_elf, row[S1_LONG]);
        row[S2_NAME] = get_short_name(elf_infos_, s2_elf, row[S2_LONG]);
        return 0;
      });
    }
    // Takes columns 0 to 18 and then the core number, 20 in all. The header goes through the same
    // call, so it always lines up with the rows.
    if (lite) append_row(lite_buf, row, FROM_ADDR, &row[CORE_NUM]);  // without the two address columns
    if (full) {
      if (row_number == 1) {
        const std::string asm_name = "r.asm";
        append_row(full_buf, row, row.size(), &asm_name);
      } else {
        // The assembly is looked up under the same trimmed ELF name as the short names.
        const std::string& elf = s1_elf;
        // Trimmed for the lookup and the messages only; the row itself is written with its address
        // fields as they came.
        const std::string from = strip(row[FROM_ADDR]);
        const std::string to = strip(row[TO_ADDR]);
        const bool has_range = !from.empty() && !to.empty();
        static const std::string no_asm;
        const std::string& asm_text =
            has_range ? at_row([&]() -> const std::string& { return get_asm_instructions(from, to, elf); }) : no_asm;
        // Missing assembly is counted and not thrown, with separate messages for a range that gave
        // no text and a row that has no range.
        if (asm_text.empty()) {
          if (has_range)
            counted_.add("elf: " + elf + ". no asm. range: " + from + " - " + to);
          else
            counted_.add("elf: " + elf + ". no asm. missing range");
        }
        // A row without assembly is left out of the full table unless empty rows are to be kept.
        // The lite table has it either way, so the two can differ in length.
        if (!asm_text.empty() || keep_empty) append_row(full_buf, row, row.size(), &asm_text);
      }
    }
    flush(false);
    if (show_progress && row_number % 100000 == 0) progress(row_number);
  }
  if (show_progress) progress(row_number);
  if (bad_header) {
    // A decoder CSV that is not what the decoder writes is a failed decoding, not an
    // empty trace: nothing is published and the run fails.
    if (lite) lite->discard();
    if (full) full->discard();
    throw ValueError("Invalid csv header: " + trace_csv);
  }
  // Must come before the streams are closed, or the rows still below the 1 MiB mark would be lost.
  flush(true);
  // The decoder found nothing to record: tables of headers alone would pass for a trace.
  if (row_number <= 1)
    LOG_WARNING(log, "the trace {} gave no records: the tables hold their header only", trace_name);
  if (lite) {
    // Closing is what publishes the table, so the log names it only afterwards.
    lite->close();
    LOG_INFO(log, "csv_lite: {}", lite_target);
  }
  if (full) {
    full->close();
    LOG_INFO(log, "csv_full: {}", full_target);
  }
}

}  // namespace brenna
