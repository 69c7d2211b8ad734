// The converter's outputs (tasks.txt, the task map files), the check of mapped binaries
// against the ELF folders, the conversion run and the reader of task map folders.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "storage/pellam.h"
#include "storage/stream.h"
#include "support/posixpath.h"
#include "trace/trasko.h"
#include "support/text.h"
#include "trace/trasko_text.h"

namespace trasko {

namespace {

constexpr const char* kTasksHeader = "magic|command|state|uid|pid|spaceid|tty|flags|cpu";
constexpr const char* kTaskMapHeader =
    "magic___________|address_range_____________________|offset__________|perms|dev_|inode_______|"
    "pathname___";
constexpr std::string_view kTaskMapPrefix = "task_maps_0x";
constexpr std::string_view kTaskMapSuffix = ".txt";

// The columns are printf's %0<width>X and %<width>d of 128-bit values: a wider value is
// written in full, a negative one keeps its "-" inside the width.
std::string hex_field(const std::string& value, const std::string& what, size_t width) {
  return fmt::format("{:0{}X}", parse_hex(value, what), width);
}

// The task map row of one pmap entry; `where` names the task in messages.
std::string task_map_row(const std::string& magic, const PMapEntry& e, const std::string& where) {
  const __int128 start = parse_hex(e.vaddr, "vaddr of " + where);
  const __int128 last = start + parse_hex(e.size, "size of " + where) - 1;
  std::string row = magic;
  row += '|' + fmt::format("{:016X}--{:016X}", start, last);
  row += '|' + hex_field(e.offset, "offset of " + where, 16);
  row += '|' + prot_str(e.prot);
  row += '|' + hex_field(e.dev, "dev of " + where, 4);
  row += '|' + fmt::format("{:12}", parse_hex(e.ino, "ino of " + where));
  row += '|' + e.path;
  row += '\n';
  return row;
}

// The magic of a task map file name: the hexadecimal digits after "task_maps_0x" when
// ".txt" follows them (the name may go on after that).
std::optional<std::string> task_map_magic(const std::string& name) {
  if (!name.starts_with(kTaskMapPrefix)) return std::nullopt;
  size_t end = kTaskMapPrefix.size();
  while (end < name.size() && std::isxdigit(static_cast<unsigned char>(name[end]))) ++end;
  if (end == kTaskMapPrefix.size() || name.compare(end, kTaskMapSuffix.size(), kTaskMapSuffix) != 0)
    return std::nullopt;
  return name.substr(kTaskMapPrefix.size(), end - kTaskMapPrefix.size());
}

}  // namespace

std::string prot_str(const std::string& prot_val) {
  const __int128 p = parse_hex(prot_val, "prot");
  std::string s;
  s += (p & 1) ? 'r' : '-';
  s += (p & 2) ? 'w' : '-';
  s += (p & 4) ? 'x' : '-';
  return s + "p ";
}

void ElfFinder::check_elf_exists(const std::string& elf_path) {
  if (!is_valid_tasks_map_path_entry(elf_path)) return;
  const std::string name = posixpath::basename(elf_path);
  // A folder path names no file: every listed name would "start with" its empty name.
  if (name.empty() || missing_.contains(name)) return;
  if (!candidates_) {
    candidates_.emplace();
    for (const std::string& dir : elf_dirs_)
      for (const pellam::ListEntry& e : pellam::Path::list_files(dir, false, true))
        if (!e.name.ends_with(".symmap")) candidates_->insert(e.name);
  }
  if (candidates_->contains(name)) return;
  std::optional<std::string> suggestion;
  for (const std::string& c : *candidates_) {
    if (c.starts_with(name) || name.starts_with(c)) {
      suggestion = c;
      break;
    }
  }
  missing_.insert({name, suggestion});
}

void dump_tasks_file(const ProcessMap& data, const std::string& filename) {
  std::string out = std::string(kTasksHeader) + "\n";
  for (const auto& [pid, proc] : data)
    out += proc.magic + "|" + proc.filename + "|state|uid|" + std::to_string(pid) + "|0x" +
           fmt::format("{:04X}", proc.space_id) + "|tty|flags|cpu\n";
  pellam::write_text(filename, out);
}

void dump_mmap_files(const ProcessMap& data, const std::string& out_mmap_file_prefix,
                     const std::string& out_mmap_file_suffix, ElfFinder& finder) {
  for (const auto& [pid, proc] : data) {
    const std::string where = "pid " + std::to_string(pid);
    std::string out = std::string(kTaskMapHeader) + "\n";
    for (const PMapEntry& e : proc.pmap_entries) {
      out += task_map_row(proc.magic, e, where);
      finder.check_elf_exists(e.path);
    }
    pellam::write_text(out_mmap_file_prefix + proc.magic + out_mmap_file_suffix, out, {.replace_existing = true});
  }
}

bool is_valid_tasks_map_path_entry(const std::string& pathname) {
  return !pathname.empty() && !pathname.starts_with("*") && !pathname.starts_with("{") &&
         !pathname.starts_with("/dev/");
}

std::set<std::string> get_referenced_binaries(const ProcessMap& data) {
  std::set<std::string> out;
  for (const auto& [pid, proc] : data)
    for (const PMapEntry& e : proc.pmap_entries)
      if (is_valid_tasks_map_path_entry(e.path)) out.insert(e.path);
  return out;
}

ProcessResult process(const std::string& target_tasks_file, const std::string& target_pmap_file,
                      const std::string& target_mappings_file,
                      const std::vector<std::string>& elf_dirs, const std::string& out_dir,
                      logging::Logger& log) {
  const std::string output_tasks_file = out_dir + "/tasks.txt";
  const std::string out_mmap_file_prefix = out_dir + "/" + std::string(kTaskMapPrefix);
  const std::string out_mmap_file_suffix(kTaskMapSuffix);

  ProcessMap data;
  for (TaskEntry& t : read_tasks_file(target_tasks_file, log)) {
    if (data.contains(t.pid)) exit_run(log, target_tasks_file, "Duplicate PID: " + std::to_string(t.pid));
    data.insert({t.pid, ProcData(t.pid, t.space_id, t.magic, t.name, posixpath::basename(t.name))});
  }
  parse_pmap(data, target_pmap_file, log);
  parse_mappings(data, target_mappings_file, log);
  for (auto it = data.begin(); it != data.end(); ++it)
    it.value().address_ranges = merge_address_ranges(get_mapped_address_ranges(it->second.mappings));

  for (const auto& [pid, proc] : data) {
    LOG_DEBUG(log, "pid: {}. magic: {}. file: {}. pmap_entries: {}", pid, proc.magic, proc.filename,
              proc.pmap_entries.size());
    for (const AddressRange& r : proc.address_ranges)
      LOG_DEBUG(log, "  {:#x} - {:#x}", r.begin, r.end);
  }

  dump_tasks_file(data, output_tasks_file);
  ElfFinder finder(elf_dirs);
  dump_mmap_files(data, out_mmap_file_prefix, out_mmap_file_suffix, finder);
  for (const auto& [name, suggestion] : finder.missing_elfs())
    if (suggestion && !suggestion->empty())
      LOG_WARNING(log, "elf not found: {}. did you mean: {}", name, *suggestion);

  ProcessResult result;
  for (const auto& [pid, proc] : data) result.file_magic_map[proc.filename].insert(proc.magic);
  result.referenced_binaries = get_referenced_binaries(data);
  return result;
}

ProcessResult parse_mmaps(const std::string& directory, logging::Logger& log) {
  ProcessResult result;
  std::vector<pellam::ListEntry> entries = pellam::Path::list_files(directory, false, true);
  // Name order: the result does not depend on it, but which bad file is reported first does.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  for (const pellam::ListEntry& entry : entries) {
    const auto magic = task_map_magic(entry.name);
    if (!magic) continue;
    text::for_each_line(entry.location, [&](const std::string& line, size_t number) {
      const auto fields = text::split(line, '|');
      if (fields.size() != 7) exit_run(log, entry.location, "invalid task_maps line: " + line);
      if (number == 1) return;
      const std::string pathname(::text::strip_bytes(fields[6]));
      if (!is_valid_tasks_map_path_entry(pathname)) return;
      result.referenced_binaries.insert(pathname);
      // Keyed by the file name after the last separator of either kind (a map may hold
      // Windows paths); without a backslash, npos + 1 wraps to 0 and the whole name stays.
      const std::string name = posixpath::basename(pathname);
      result.file_magic_map[name.substr(name.rfind('\\') + 1)].insert(*magic);
    });
  }
  return result;
}

}  // namespace trasko
