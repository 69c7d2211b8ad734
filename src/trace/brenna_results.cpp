// The results of a trace run beside its trace CSVs: each output folder's "symbols" folder
// with the per-ELF analysis files and, when wanted, the ELF files; and the task map
// files of a folder by name.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>
#include <set>

#include "storage/pellam.h"
#include "support/posixpath.h"
#include "trace/brenna.h"
#include "trace/brenna_files.h"
#include "trace/brenna_phases.h"

namespace brenna {

namespace fs = std::filesystem;
using pellam::Path;

namespace {

// Whether two files hold the same bytes; a file in object storage is fetched to be read.
bool same_bytes(const std::string& a, const std::string& b, logging::Logger& log) {
  files::LocalCopy local_a(a, &log), local_b(b, &log);
  std::error_code ec1, ec2;
  if (fs::file_size(local_a.path(), ec1) != fs::file_size(local_b.path(), ec2) || ec1 || ec2) return false;
  std::ifstream in_a(local_a.path(), std::ios::binary), in_b(local_b.path(), std::ios::binary);
  std::vector<char> buf_a(1 << 16), buf_b(1 << 16);
  while (in_a && in_b) {
    in_a.read(buf_a.data(), static_cast<std::streamsize>(buf_a.size()));
    in_b.read(buf_b.data(), static_cast<std::streamsize>(buf_b.size()));
    if (in_a.gcount() != in_b.gcount() ||
        !std::equal(buf_a.begin(), buf_a.begin() + in_a.gcount(), buf_b.begin()))
      return false;
  }
  return !in_a.bad() && !in_b.bad();
}

// What an earlier run left in `symbols` that this run did not write: a renamed ELF and its
// tables would be read as belonging to the trace. Kept when another trace's CSV in the
// output folder may need them.
void remove_files_of_other_runs(const std::string& out, const std::string& symbols,
                                const std::set<std::string>& written, const std::set<std::string>& own_csvs,
                                logging::Logger& log) {
  if (symbols.empty()) return;
  for (const pellam::ListEntry& entry : Path::list_files(out)) {
    if (!entry.is_dir && is_trace_table_name(entry.name) && !own_csvs.count(entry.name)) {
      LOG_INFO(log, "keeping what {} holds besides this run's files: another trace's table is there: {}", symbols,
               entry.location);
      return;
    }
  }
  const std::string root = Path::abspath(symbols);
  for (const pellam::ListEntry& entry : Path::list_files(symbols)) {
    const std::string location = root + "/" + entry.name;
    if (written.count(location)) continue;
    LOG_INFO(log, "removing: {}. this run did not write it", location);
    if (entry.is_dir)
      Path::rmtree(location, &log);
    else
      Path::rm(location);
  }
}

}  // namespace

void copy_files_in_target_dirs(const TraceDataProcessor& run, const ElfInfos& elf_infos,
                               const std::set<std::string>& own_csvs) {
  const RunOptions& options = run.options();
  logging::Logger& log = run.logger();
  const std::string lite_target = run.out_lite().empty() ? "" : run.out_lite() + "/symbols";
  const std::string full_target = run.out_full().empty() ? "" : run.out_full() + "/symbols";
  if (!lite_target.empty()) Path::makedirs(lite_target);
  if (!full_target.empty()) Path::makedirs(full_target);
  // A file an earlier run left under a name this run writes is kept only when it holds
  // what this run would write: an older build's files beside this build's trace would be
  // read as this build's. Of two files of this run under one name, the first stays.
  std::set<std::string> written;
  auto copy_file_to_dir = [&](const std::string& src_file, const std::string& dst_dir) {
    if (src_file.empty() || dst_dir.empty()) return;
    const std::string destination = Path::abspath(dst_dir) + "/" + posixpath::basename(src_file);
    if (!written.insert(destination).second) return;
    if (Path::exists(destination)) {
      if (same_bytes(src_file, destination, log)) return;
      LOG_INFO(log, "replacing: {}. it differs from this run's {}", destination, src_file);
    }
    pellam::copy_file(src_file, destination);
  };
  // The trace bundle validator finds the ELFs in the "symbols" folder beside a full trace
  // CSV, so the ELF files go there whenever full trace outputs are written.
  const bool copy_elfs = options.out_elfs || (options.process_traces && !run.out_full().empty());
  for (const auto& [name, info] : elf_infos) {
    if (copy_elfs) {
      copy_file_to_dir(info.elf.path, lite_target);
      copy_file_to_dir(info.elf.path, full_target);
    }
    if (options.analyse) {
      copy_file_to_dir(info.sym_path, lite_target);
      copy_file_to_dir(info.sym_path, full_target);
    }
    copy_file_to_dir(info.dot_path, lite_target);
    copy_file_to_dir(info.dot_path, full_target);
    copy_file_to_dir(info.var_path, full_target);
    copy_file_to_dir(info.seg_path, full_target);
  }
  remove_files_of_other_runs(run.out_lite(), lite_target, written, own_csvs, log);
  remove_files_of_other_runs(run.out_full(), full_target, written, own_csvs, log);
}

std::vector<std::string> get_task_maps_filenames(const std::string& directory) {
  std::vector<std::string> names;
  if (directory.empty()) return names;
  for (const auto& entry : Path::list_files(directory, false, true)) {
    if (entry.is_dir) continue;
    const std::string& n = entry.name;
    const std::string prefix = "task_maps_0x";
    if (!n.starts_with(prefix)) continue;
    size_t end = prefix.size();
    while (end < n.size() && std::isxdigit(static_cast<unsigned char>(n[end]))) ++end;
    if (end > prefix.size() && n.compare(end, 4, ".txt") == 0) names.push_back(n);
  }
  return names;
}

bool has_elf_for_magic(const ElfInfos& elf_infos, const std::string& magic) {
  for (const auto& [name, info] : elf_infos)
    if (info.task_magics.contains(magic)) return true;
  return false;
}

std::vector<std::string> get_files_for_magic(const trasko::ProcessResult& task_maps, const std::string& magic) {
  std::vector<std::string> files;
  for (const auto& [file, magics] : task_maps.file_magic_map)
    if (magics.contains(magic)) files.push_back(file);
  return files;
}

}  // namespace brenna
