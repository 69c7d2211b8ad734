#include "core/fatbin.h"

#include "core/elf_file.h"
#include "support/subprocess.h"

namespace corvalent {

std::string cuda_tool_objdump() { return support::find_tool("CUDA_TOOL_OBJDUMP", "cuobjdump"); }

std::pair<bool, std::vector<std::string>> is_cuda_fatbin(const std::string& elf_file_path,
                                                         logging::Logger& logger) {
  std::vector<std::string> names;
  try {
    auto elf = ElfFile::open(elf_file_path);
    bool has_fatbin = false;
    for (const auto& s : elf->sections())
      if (s.name.starts_with(".nv_fatbin")) has_fatbin = true;
    // Only a file with a fat-binary section is worth starting the CUDA tool for: every
    // other file gives the same answer without it.
    if (!has_fatbin) return {false, names};
    try {
      auto r = support::run_process({cuda_tool_objdump(), "-all", elf_file_path});
      if (r.exit_code != 0) {
        LOG_WARNING(logger, "cuda object dump tool refused {} (exit status {}): not taken as a fatbin",
                    elf_file_path, r.exit_code);
        return {false, names};
      }
    } catch (const std::exception& e) {
      LOG_WARNING(logger, "cuda object dump tool could not run for {}: {}", elf_file_path, e.what());
      return {false, names};
    }
    for (const auto& s : elf->sections()) {
      if (s.type != elf::SHT_DYNAMIC) continue;
      for (const auto& d : elf->dynamic_entries(s)) {
        if (d.tag != elf::DT_NEEDED) continue;
        try {
          names.push_back(elf->dynamic_string(s, d.value));
        } catch (const std::exception& e) {
          LOG_WARNING(logger, "name of the needed library could not be resolved: {}", e.what());
        }
      }
    }
    return {true, names};
  } catch (const std::exception&) {
    return {false, names};
  }
}

}  // namespace corvalent
