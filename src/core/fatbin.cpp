/*
 * Decides whether an ELF is a CUDA fat binary and, if so, which libraries it needs. The overloads
 * supply what the caller lacks, the opened ELF or the tool's path, and end in the one that takes
 * both. That one checks section names, then runs the tool, then reads the library names.
 */
#include "core/fatbin.h"

#include "support/subprocess.h"

namespace corvalent {

std::string cuda_tool_objdump() { return support::find_tool("CUDA_TOOL_OBJDUMP", "cuobjdump"); }

bool has_fatbin_section(const ElfFile& elf) {
  for (const auto& s : elf.sections())
    if (s.name.starts_with(".nv_fatbin")) return true;
  return false;
}

std::pair<bool, std::vector<std::string>> is_cuda_fatbin(const std::string& elf_file_path,
                                                         logging::Logger& logger) {
  return is_cuda_fatbin(elf_file_path, cuda_tool_objdump(), logger);
}

std::pair<bool, std::vector<std::string>> is_cuda_fatbin(const ElfFile& elf, const std::string& elf_file_path,
                                                         logging::Logger& logger) {
  return is_cuda_fatbin(elf, elf_file_path, cuda_tool_objdump(), logger);
}

std::pair<bool, std::vector<std::string>> is_cuda_fatbin(const std::string& elf_file_path,
                                                         const std::string& objdump_tool, logging::Logger& logger) {
  try {
    // The opened file is a temporary that lives until this full expression ends, so the reference
    // holds for the whole call.
    return is_cuda_fatbin(*ElfFile::open(elf_file_path), elf_file_path, objdump_tool, logger);
  } catch (const std::exception&) {
    return {false, {}};
  }
}

std::pair<bool, std::vector<std::string>> is_cuda_fatbin(const ElfFile& elf, const std::string& elf_file_path,
                                                         const std::string& objdump_tool, logging::Logger& logger) {
  try {
    // Only a file with a fat-binary section is worth starting the CUDA tool for: every
    // other file gives the same answer without it.
    if (!has_fatbin_section(elf)) return {false, {}};
    // A try of its own lets a tool that cannot start be logged; the outer catch answers without a
    // message.
    try {
      auto r = support::run_process({objdump_tool, "-all", elf_file_path});
      if (r.exit_code != 0) {
        LOG_WARNING(logger, "cuda object dump tool refused {} (exit status {}): not taken as a fatbin",
                    elf_file_path, r.exit_code);
        return {false, {}};
      }
    } catch (const std::exception& e) {
      LOG_WARNING(logger, "cuda object dump tool could not run for {}: {}", elf_file_path, e.what());
      return {false, {}};
    }
    return {true, elf.needed_libraries([&](const std::string& error) {
              LOG_WARNING(logger, "name of the needed library could not be resolved: {}", error);
            })};
  } catch (const std::exception&) {
    // An exception while reading the library names also ends here, so the answer is false even
    // after the tool accepted the file.
    return {false, {}};
  }
}

}  // namespace corvalent
