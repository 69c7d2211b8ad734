// The phases of a trace run, each a function of the run's context (`TraceDataProcessor`)
// and of what the phases before it made; `TraceDataProcessor::process` calls them in this
// order:
//
//   sanity_check, create_out_dirs, create_temp_dirs      (brenna_config.cpp, brenna_run.cpp)
//   load_task_maps -> trasko::ProcessResult               (brenna_run.cpp)
//   copy_elf_files_to_temp -> ElfInfos                    (brenna_find.cpp finds the ELFs,
//   generate_all_slicer_files, copy_elfs_symmaps           brenna_prepare.cpp prepares them)
//   process_trace_data -> decoder CSVs, load_symmaps,     (brenna_decode.cpp)
//   TraceTables::generate_output_data per decoder CSV
//   copy_files_in_target_dirs, CountedMessages::flush      (brenna_results.cpp, brenna_run.cpp)
//
// A phase reads the context and the values it is given and returns what it makes; none
// keeps state between calls, so each can be called on its own (the batch provider's status
// check prepares the ELFs as a cache run does, without analysing them).
#pragma once

#include <tsl/ordered_map.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "support/log.h"
#include "trace/brenna.h"
#include "trace/trasko.h"

namespace rimbault {
class Rimbault;
}

namespace brenna {

// The tables a trace run writes for a trace: "trace32_full_<trace>.csv" and
// "trace32_lite_<trace>.csv"; and whether a file name is one of them (any trace's).
inline std::string full_table_name(const std::string& trace) { return "trace32_full_" + trace + ".csv"; }
inline std::string lite_table_name(const std::string& trace) { return "trace32_lite_" + trace + ".csv"; }
inline bool is_trace_table_name(std::string_view name) {
  return (name.starts_with("trace32_full_") || name.starts_with("trace32_lite_")) && name.ends_with(".csv");
}

// --- configuration and sanity check ---

// `filename` under `root` unless it is absolute or an object-storage URI ("~" expanded).
std::string fix_path(const std::string& root, const std::string& filename);
// Reads a trace configuration; `inputs_dir` is the local folder that receives the task
// maps when they lie in object storage.
Config load_config(const std::string& filename, bool process_traces, const std::string& inputs_dir,
                   logging::Logger& log);
// Checks that the configuration and the options fit a run; creates nothing. Throws
// ValueError naming the first rule that fails.
void sanity_check(const TraceDataProcessor& run);

// --- folders, task maps and counted warnings ---

void create_out_dirs(const TraceDataProcessor& run);
// The temporary root's folders; a clean start first empties the root, keeping "inputs".
void create_temp_dirs(const TraceDataProcessor& run);
// The task maps of a QNX trace: read from the configured folder, or made from the dumps
// into the run's "tasks" folder. Empty for a bare-metal or CoreSight trace.
trasko::ProcessResult load_task_maps(const TraceDataProcessor& run);

// Warnings that repeat from record to record, each counted and logged once at the end of
// the run, most frequent first (equal counts in the order first seen).
class CountedMessages {
 public:
  void add(const std::string& message);
  // Logs "<count>: <message>" per message at warning level and forgets them.
  void flush(logging::Logger& log);

 private:
  tsl::ordered_map<std::string, int> counts_;
};

// --- finding the ELFs ---

// The last component of a path (blanks around the path dropped), less its extension when
// asked (a leading "." is no extension).
std::string get_filename(const std::string& filepath, bool remove_extension = false);
// The one place where a trace run opens an ELF and hashes its bytes: a file it finds in the
// configured folders (an object fetched first) or a working copy it makes. Every later step
// reads the ELF through the record that holds this. None for a file that is no ELF at all;
// ElfError for an ELF that the reader rejects.
std::optional<corvalent::OpenedElf> open_elf(const TraceDataProcessor& run, const std::string& path);
// The ELFs of the configured folders by name, paired (stripped build, debug build, linker
// map), each file opened and hashed once; for a QNX trace only those the task maps
// reference. The records are those of found ELFs: they have no working copy yet.
ElfInfos scan_elf_directories(const TraceDataProcessor& run, const trasko::ProcessResult& task_maps);

// --- preparing the ELFs and their analysis files ---

// The working copy of every ELF found, in the run's "elfs" folder (a stripped build given
// its symbols back when it can be), reused when its record still holds.
ElfInfos copy_elf_files_to_temp(const TraceDataProcessor& run, const trasko::ProcessResult& task_maps);
// The analysis files of one ELF, from the cache or made by the main analysis: its record
// with their paths.
std::pair<std::string, ELFProcInfo> generate_slicer_files(const TraceDataProcessor& run,
                                                          const std::pair<std::string, ELFProcInfo>& id_info);
// The analysis files of every ELF, one by one or on a pool of `jobs` workers; each record
// gets its paths in submission order, and the first failure in that order is raised.
void generate_all_slicer_files(const TraceDataProcessor& run, ElfInfos& elf_infos);
// Each ELF's symbol map beside its working copy, for the decoder.
void copy_elfs_symmaps(const TraceDataProcessor& run, const ElfInfos& elf_infos);

// --- decoding ---

// (local trace path, trace name); none when a fetch reported failure. A CoreSight
// capture is a folder: its path is the folder's, with "/" at the end, so that the name
// ("the last folder name before the last /") is the capture's for everyone who reads it.
std::optional<std::pair<std::string, std::string>> get_trace_paths(const std::string& trace_file,
                                                                   const std::string& temp_dir, bool coresight_trace,
                                                                   logging::Logger& log);
// Writes "<ELF>.sym" (the long names of the ELF's symbol map) into `out_dir` for each
// ELF with a symbol map; ELF name -> list file name.
tsl::ordered_map<std::string, std::string> generate_kestrum_sympaths(const ElfInfos& elf_infos,
                                                                     const std::string& out_dir);
// Runs the trace decoder: (index, decoder CSV path, part) per decoder output.
std::vector<std::tuple<int, std::string, std::string>> process_trace_data(const TraceDataProcessor& run,
                                                                         const ElfInfos& elf_infos);
// The number of CSV records of a local file, the header included.
size_t count_rows_in_csv(const std::string& csv_file_path);
// Fills the symbol table (long name -> name) of every record that has a symbol map and
// no table yet.
void load_symmaps(ElfInfos& elf_infos);
// The short name of a long name that the decoder reports for an ELF.
std::string get_short_name(const ElfInfos& elf_infos, const std::string& elf_name, const std::string& sym_name);

// Turns a run's decoder CSVs into its full and lite trace CSVs. The assembly text of an
// address range is looked up once per run, whatever decoder CSV it appears in.
class TraceTables {
 public:
  TraceTables(const TraceDataProcessor& run, const ElfInfos& elf_infos, CountedMessages& counted);
  ~TraceTables();
  TraceTables(const TraceTables&) = delete;
  TraceTables& operator=(const TraceTables&) = delete;

  // One decoder CSV to "trace32_full_<trace_name>.csv" and "trace32_lite_<trace_name>.csv".
  void generate_output_data(const std::string& trace_name, const std::string& trace_csv);

 private:
  // The assembly of a record's ranges, kept per (ELF, ranges) for the life of the tables.
  const std::string& get_asm_instructions(const std::string& from_address_str, const std::string& to_address_str,
                                          const std::string& elf_name);
  const TraceDataProcessor& run_;
  const ElfInfos& elf_infos_;
  CountedMessages& counted_;
  std::unique_ptr<rimbault::Rimbault> rimbault_;
  std::unordered_map<std::string, std::string> asm_ins_cache_;
};

// --- results ---

// The "symbols" folder beside each output: the ELFs' analysis files and, when wanted, the
// ELF files; a file already there is kept only when it holds the bytes this run would write.
// A file there that this run does not write (the tables of an ELF an earlier run used, a
// firmware since renamed) goes, named at INFO, unless the output folder holds trace CSVs
// of other traces than `own_csvs` (the names of the CSVs this run wrote): those may be
// read with it.
void copy_files_in_target_dirs(const TraceDataProcessor& run, const ElfInfos& elf_infos,
                               const std::set<std::string>& own_csvs = {});
// The task map files ("task_maps_0x<hex>.txt...") of a local folder or prefix, by name.
std::vector<std::string> get_task_maps_filenames(const std::string& directory);
// Whether some ELF of the run is mapped by a task of that magic.
bool has_elf_for_magic(const ElfInfos& elf_infos, const std::string& magic);
// The mapped files of the task maps that a task of that magic maps, in the maps' order.
std::vector<std::string> get_files_for_magic(const trasko::ProcessResult& task_maps, const std::string& magic);

}  // namespace brenna
