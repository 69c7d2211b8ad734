// The QNX process-map converter: from three text dumps of a running QNX target to the
// task list and task map files that the trace decoder reads, and back.
//
// The dumps are the task list (a header line, then "magic|pid|space id|threads|name" per
// task), the pmap dump and the mappings dump (sections opened by "PID: n" lines, each
// holding comma-separated rows of 13 and 15 columns). The readers turn them into a
// process data map: PID -> `ProcData`, in task-list order, each process with its pmap rows
// (`PMapEntry`) and mapping rows (`MappingEntry`) as the texts of their columns. From that
// map the converter writes `tasks.txt` and one "task_maps_0x<magic>.txt" per task, checks
// every mapped binary against the ELF folders, and returns a `ProcessResult`: which task
// magics each binary's file name belongs to, and which binary paths the tasks map.
// `parse_mmaps` reads a folder of ready task map files back into the same kind of result.
//
// Everything a conversion keeps lives in that one call: the logger it is given, and the
// record of binaries missing from the ELF folders (`ElfFinder`, which lists the folders
// once). Malformed dumps are logged at error level and end the conversion with an
// `ExitRequest` (status 1) that names the file; a number or text that does not parse is a
// CorvalentException (BAD_INPUT_ERROR) naming the file and line, or, for a column that is
// only read when the outputs are written, the process and the column.
#pragma once

#include <tsl/ordered_map.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/log.h"

namespace trasko {

// Ends a conversion on malformed input; a program exits with `status`.
class ExitRequest : public std::runtime_error {
 public:
  ExitRequest(const std::string& message, int status = 1)
      : std::runtime_error(message), status(status) {}
  const int status;
};

struct TaskEntry {
  std::string magic;
  int64_t pid = 0;
  int64_t space_id = 0;
  int64_t thr = 0;
  std::string name;
  bool operator==(const TaskEntry&) const = default;
};

// One row of the pmap dump: the trimmed texts of its 13 columns.
struct PMapEntry {
  std::string vaddr, size, flags, prot, maxprot, dev, ino, offset, rsv, guardsize, refcnt,
      mapcnt, path;
  bool operator==(const PMapEntry&) const = default;
};

// One row of the mappings dump: the trimmed texts of its 15 columns.
struct MappingEntry {
  std::string mi_vaddr, ri_flags, mi_flags, mi_pte_prot, mi_prot, ri_prot, ri_maxprot, mi_paddr,
      mi_hwattr, mi_pgsize, mi_sharecnt, dev, ino, ri_offset, object_name;
  bool operator==(const MappingEntry&) const = default;
};

// A half-open address range [begin, end). The end is one wider than an address, so a
// range may end one past the highest 64-bit address.
struct AddressRange {
  uint64_t begin = 0;
  unsigned __int128 end = 0;
  bool operator==(const AddressRange&) const = default;
};
using AddressRanges = std::vector<AddressRange>;

struct ProcData {
  ProcData(int64_t pid, int64_t space_id, std::string magic, std::string command,
           std::string filename)
      : pid(pid), space_id(space_id), magic(std::move(magic)), command(std::move(command)),
        filename(std::move(filename)) {}
  int64_t pid;
  int64_t space_id;
  std::string magic;
  std::string command;
  std::string filename;
  std::vector<MappingEntry> mappings;
  std::vector<PMapEntry> pmap_entries;
  AddressRanges address_ranges;
};

// PID -> process, in the order of the task list.
using ProcessMap = tsl::ordered_map<int64_t, ProcData>;

struct ProcessResult {
  // A binary's file name (no folder part) -> the magics of the tasks associated with it.
  std::map<std::string, std::set<std::string>> file_magic_map;
  // The binary paths that the tasks' memory maps refer to.
  std::set<std::string> referenced_binaries;
  bool operator==(const ProcessResult&) const = default;
};

// --- Readers of the dumps (local paths or object-storage URIs) ---

std::vector<TaskEntry> read_tasks_file(const std::string& filename, logging::Logger& log);
void parse_pmap(ProcessMap& data, const std::string& filename, logging::Logger& log);
void parse_mappings(ProcessMap& data, const std::string& filename, logging::Logger& log);

// A hexadecimal number as the dumps write it: surrounding blanks, a sign and a "0x"
// prefix allowed. Throws CorvalentException (BAD_INPUT_ERROR) naming `what`.
__int128 parse_hex(const std::string& text, const std::string& what);

// --- Address ranges ---

// The ranges of the process's own executable: its pmap rows whose path ends with its
// file name. A PID outside `data` logs "pid not in data: <pid>" and gives none.
AddressRanges get_pid_address_ranges(int64_t pid, const ProcessMap& data, logging::Logger& log);
// One range per mapping row: [mi_paddr, mi_paddr + mi_pgsize).
AddressRanges get_mapped_address_ranges(const std::vector<MappingEntry>& mappings);
// Stable sort by begin.
AddressRanges sort_address_ranges(AddressRanges ranges);
// Sorted, with overlapping and touching ranges joined.
AddressRanges merge_address_ranges(const AddressRanges& ranges);
// For ranges sorted by begin.
bool is_address_in_address_ranges(uint64_t address, const AddressRanges& ranges);
// Every process's `address_ranges` from its own executable's pmap rows.
void parse_address_ranges(ProcessMap& data, logging::Logger& log);

// --- Task list and task map files ---

// Which mapped binaries the ELF folders lack. The folders are listed once, at the first
// check; each missing file name is recorded once, with a suggested near name: a listed
// file whose name starts with it or with which it starts (the first in name order).
class ElfFinder {
 public:
  explicit ElfFinder(std::vector<std::string> elf_dirs) : elf_dirs_(std::move(elf_dirs)) {}
  // Paths that name no binary (empty, "*...", "{...", "/dev/...", a folder ending in "/")
  // are not looked for.
  void check_elf_exists(const std::string& elf_path);
  const tsl::ordered_map<std::string, std::optional<std::string>>& missing_elfs() const {
    return missing_;
  }

 private:
  std::vector<std::string> elf_dirs_;
  std::optional<std::set<std::string>> candidates_;
  tsl::ordered_map<std::string, std::optional<std::string>> missing_;
};

// "r", "w", "x" for the bits 1, 2, 4 of a hexadecimal protection, "-" for a clear bit,
// then "p ": "r-xp ".
std::string prot_str(const std::string& prot_val);

void dump_tasks_file(const ProcessMap& data, const std::string& filename);
// One file per task: prefix + magic + suffix. Every row's path is checked with `finder`.
void dump_mmap_files(const ProcessMap& data, const std::string& out_mmap_file_prefix,
                     const std::string& out_mmap_file_suffix, ElfFinder& finder);

// --- Conversion and reading back ---

// Reads the three dumps, writes `out_dir`/tasks.txt and `out_dir`/task_maps_0x<magic>.txt,
// warns about missing binaries that have a near name, and returns the tasks' executables
// with their magics and the mapped binaries.
ProcessResult process(const std::string& target_tasks_file, const std::string& target_pmap_file,
                      const std::string& target_mappings_file,
                      const std::vector<std::string>& elf_dirs, const std::string& out_dir,
                      logging::Logger& log);

// False for the empty text and for texts beginning "*", "{" or "/dev/".
bool is_valid_tasks_map_path_entry(const std::string& pathname);
std::set<std::string> get_referenced_binaries(const ProcessMap& data);

// Reads the task map files of a folder (local or object storage): every mapped binary,
// keyed by its file name, with the magics of the files that map it.
ProcessResult parse_mmaps(const std::string& directory, logging::Logger& log);

}  // namespace trasko
