// The results of a trace run beside its trace CSVs: each output folder's "symbols" folder
// with the per-ELF analysis files and, when wanted, the ELF files; and the task map
// files of a folder by name.
#include <filesystem>

#include "storage/pellam.h"
#include "support/posixpath.h"
#include "trace/brenna.h"
#include "trace/brenna_phases.h"

namespace brenna {

using pellam::Path;

void copy_files_in_target_dirs(const TraceDataProcessor& run, const ElfInfos& elf_infos) {
  const RunOptions& options = run.options();
  const std::string lite_target = run.out_lite().empty() ? "" : run.out_lite() + "/symbols";
  const std::string full_target = run.out_full().empty() ? "" : run.out_full() + "/symbols";
  if (!lite_target.empty()) Path::makedirs(lite_target);
  if (!full_target.empty()) Path::makedirs(full_target);
  auto copy_file_to_dir = [](const std::string& src_file, const std::string& dst_dir) {
    if (src_file.empty() || dst_dir.empty()) return;
    const std::string destination = Path::abspath(dst_dir) + "/" + posixpath::basename(src_file);
    if (Path::exists(destination)) return;
    pellam::copy_file(src_file, destination);
  };
  // The trace bundle validator finds the ELFs in the "symbols" folder beside a full trace
  // CSV, so the ELF files go there whenever full trace outputs are written.
  const bool copy_elfs = options.out_elfs || (options.process_traces && !run.out_full().empty());
  for (const auto& [name, info] : elf_infos) {
    if (copy_elfs) {
      copy_file_to_dir(info.elf_path, lite_target);
      copy_file_to_dir(info.elf_path, full_target);
    }
    if (options.analyse) {
      copy_file_to_dir(info.sym_path, lite_target);
      copy_file_to_dir(info.sym_path, full_target);
    }
    copy_file_to_dir(info.dot_path, lite_target);
    copy_file_to_dir(info.dot_path, full_target);
    copy_file_to_dir(info.var_path, full_target);
    copy_file_to_dir(info.seg_path, full_target);
    copy_file_to_dir(info.blc_path, full_target);
  }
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
