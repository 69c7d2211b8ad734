// Finding the ELFs of a run: the configured folders listed, each file checked (an ELF, its
// architecture and mode, stripped or not) and, when it is an ELF, opened and hashed once
// for the whole run, and the builds of one ELF name paired (a stripped build with its debug
// build, or else with a linker map beside it) in one record per ELF name.
#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <tuple>

#include "core/constants.h"
#include "core/elf_file.h"
#include "core/opened_elf.h"
#include "storage/pellam.h"
#include "support/posixpath.h"
#include "support/utility_cache.h"
#include "support/utility_elf.h"
#include "symbols/utility_elf_symbols.h"
#include "trace/brenna.h"
#include "trace/brenna_files.h"
#include "trace/brenna_phases.h"

namespace brenna {

namespace fs = std::filesystem;
using pellam::Path;
using files::LocalCopy;

namespace {

// The ELF name of a listing entry: one trailing ".debug" removed.
std::string elf_name_of(const std::string& entry_name) {
  std::string name = entry_name;
  if (name.ends_with(".debug")) name.resize(name.size() - 6);
  return name;
}

// A name that may be joined into the run's folders: not empty, not "." or "..", and
// without separators.
bool is_safe_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos;
}

// Whether the configured architecture fits the ELF's machine.
bool architecture_fits(const corvalent::ElfFile& elf, corvalent::Architecture wanted) {
  using corvalent::Architecture;
  switch (elf.e_machine()) {
    case 40:  // EM_ARM
      return wanted == Architecture::ARM || wanted == Architecture::ARM_CORTEXM;
    case 183:  // EM_AARCH64
      return wanted == Architecture::AARCH64;
    case 44:  // EM_TRICORE
      return wanted == Architecture::TRICORE;
    case 3:   // EM_386
    case 62:  // EM_X86_64
      return wanted == Architecture::X86;
    default:
      return false;
  }
}

// Capstone's architecture and mode of an opened ELF; `filepath` names it in errors.
std::pair<int, int> arch_and_mode_of(const TraceDataProcessor& run, const corvalent::ElfFile& elf,
                                     const std::string& filepath) {
  const std::string& architecture = run.config().architecture;
  utility::ArchAndMode am = utility::get_arch_and_mode(elf);
  std::string error = am.error;
  if (error.empty() && !architecture.empty()) {
    auto wanted = corvalent::architecture_from_name(architecture);
    if (!wanted)
      error = "unsupported architecture: " + architecture;
    else if (!architecture_fits(elf, *wanted))
      error = "architecture " + architecture + " does not fit the machine " + elf.machine_name();
  }
  if (!error.empty()) throw std::runtime_error("file: " + filepath + ". error: " + error);
  return {am.cs_arch.value_or(-1), am.cs_mode.value_or(-1)};
}

// A listed file that is an ELF, opened and hashed, with what discovery reads of it.
struct FoundFile {
  corvalent::OpenedElf elf;
  bool stripped = false;
  int arch = -1;
  int mode = -1;
};

// A listed file, when it is an ELF: opened and hashed, with stripped, architecture and mode
// read. None for a file that is not an ELF (said nothing of); architecture and mode -1 for
// one that the ELF reader rejects ("not elf: ").
std::optional<FoundFile> check_file(const TraceDataProcessor& run, const std::string& file_path) {
  FoundFile found;
  try {
    std::optional<corvalent::OpenedElf> elf = open_elf(run, file_path);
    if (!elf) return std::nullopt;
    found.elf = std::move(*elf);
  } catch (const corvalent::ElfError&) {
    LOG_WARNING(run.logger(), "not elf: {}", file_path);
    return found;
  }
  found.stripped = utility::is_stripped(*found.elf.file);
  std::tie(found.arch, found.mode) = arch_and_mode_of(run, *found.elf.file, file_path);
  return found;
}

// The 32-bit word at `p` in the ELF's byte order.
uint32_t word_of(const corvalent::ElfFile& elf, const uint8_t* p) {
  return elf.is_little_endian() ? uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24
                                : uint32_t{p[3]} | uint32_t{p[2]} << 8 | uint32_t{p[1]} << 16 | uint32_t{p[0]} << 24;
}

// The GNU build ID of an ELF (the description of its NT_GNU_BUILD_ID note, in hex), or
// none. Notes are read within their section's bytes only.
std::optional<std::string> gnu_build_id(const corvalent::ElfFile& elf) {
  auto u32 = [&](const uint8_t* p) { return word_of(elf, p); };
  auto pad4 = [](uint64_t n) { return (n + 3) & ~uint64_t{3}; };
  for (const corvalent::ElfSection& section : elf.sections()) {
    if (section.type != corvalent::elf::SHT_NOTE) continue;
    const std::span<const uint8_t> bytes = elf.section_data(section);
    uint64_t off = 0;
    while (off + 12 <= bytes.size()) {
      const uint64_t namesz = u32(&bytes[off]), descsz = u32(&bytes[off + 4]), type = u32(&bytes[off + 8]);
      const uint64_t name_at = off + 12, desc_at = name_at + pad4(namesz);
      if (desc_at > bytes.size() || descsz > bytes.size() - desc_at) break;
      if (type == 3 && namesz == 4 && std::memcmp(&bytes[name_at], "GNU", 4) == 0) {
        std::string hex;
        for (uint64_t i = 0; i < descsz; ++i) hex += fmt::format("{:02x}", bytes[desc_at + i]);
        return hex;
      }
      off = desc_at + pad4(descsz);
    }
  }
  return std::nullopt;
}

// Whether two builds load the same: the same allocated sections by name, address and
// size, with the same bytes wherever both files hold them. A debug file made with
// --only-keep-debug keeps the sections' places but not their bytes.
bool same_loaded_sections(const corvalent::ElfFile& a, const corvalent::ElfFile& b) {
  auto allocated = [](const corvalent::ElfFile& elf) {
    std::vector<const corvalent::ElfSection*> out;
    for (const corvalent::ElfSection& section : elf.sections())
      if (section.has_flag(corvalent::elf::SHF_ALLOC)) out.push_back(&section);
    return out;
  };
  const auto sa = allocated(a), sb = allocated(b);
  if (sa.size() != sb.size()) return false;
  for (size_t i = 0; i < sa.size(); ++i) {
    const corvalent::ElfSection &x = *sa[i], &y = *sb[i];
    if (x.name != y.name || x.addr != y.addr || x.size != y.size) return false;
    if (x.is_nobits() || y.is_nobits()) continue;
    const auto bx = a.section_data(x), by = b.section_data(y);
    if (!std::equal(bx.begin(), bx.end(), by.begin(), by.end())) return false;
  }
  return true;
}

// Whether a debug build belongs to a stripped one: their GNU build IDs match, or, when
// either lacks one, what they load is the same.
bool same_build(const corvalent::ElfFile& stripped, const corvalent::ElfFile& debug) {
  try {
    const auto id_a = gnu_build_id(stripped), id_b = gnu_build_id(debug);
    if (id_a && id_b) return *id_a == *id_b;
    return same_loaded_sections(stripped, debug);
  } catch (const std::exception&) {
    return false;
  }
}

// Whether an ELF holds what --only-keep-debug keeps of a program: sections in place, its
// code without bytes.
bool debug_only(const corvalent::ElfFile& elf) {
  bool code = false;
  for (const corvalent::ElfSection& section : elf.sections()) {
    if (!section.has_flag(corvalent::elf::SHF_ALLOC) || !section.has_flag(corvalent::elf::SHF_EXECINSTR)) continue;
    if (!section.is_nobits()) return false;
    code = true;
  }
  return code;
}

// Whether `twin` is the debug file an image with its symbols names: the file whose bytes
// have the CRC-32 its .gnu_debuglink gives (whatever the file is called now), or, without
// a link, one of its build.
bool debug_twin_of(const corvalent::ElfFile& image, const corvalent::OpenedElf& twin) {
  if (!debug_only(*twin.file) || debug_only(image)) return false;
  if (const corvalent::ElfSection* link = image.section_by_name(".gnu_debuglink")) {
    const std::span<const uint8_t> bytes = image.section_data(*link);
    const auto end = std::find(bytes.begin(), bytes.end(), uint8_t{0});
    const size_t crc_at = (static_cast<size_t>(end - bytes.begin()) + 4) & ~size_t{3};
    if (crc_at + 4 > bytes.size()) return false;
    const std::span<const uint8_t> file = twin.file->bytes();
    return word_of(image, &bytes[crc_at]) == static_cast<uint32_t>(crc32_z(crc32_z(0, Z_NULL, 0), file.data(), file.size()));
  }
  return same_build(image, *twin.file);
}

}  // namespace

std::optional<corvalent::OpenedElf> open_elf(const TraceDataProcessor& run, const std::string& path) {
  // An object is fetched once; its opened copy stays readable after the copy is gone.
  LocalCopy local(path, &run.logger());
  std::error_code ec;
  if (!fs::is_regular_file(local.path(), ec)) return std::nullopt;
  // Only an ELF is read whole: a large file of another kind in the folder costs nothing.
  if (!corvalent::ElfFile::has_elf_magic(local.path())) return std::nullopt;
  return corvalent::OpenedElf::open(local.path(), path);
}

std::string get_filename(const std::string& filepath, bool remove_extension) {
  if (filepath.empty()) return filepath;
  const auto first = filepath.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string::npos) return "";
  const auto last = filepath.find_last_not_of(" \t\n\r\f\v");
  std::string name = filepath.substr(first, last - first + 1);
  if (auto p = name.rfind('/'); p != std::string::npos) name = name.substr(p + 1);
  if (auto p = name.rfind('\\'); p != std::string::npos) name = name.substr(p + 1);
  if (remove_extension) {
    auto dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) name.resize(dot);
  }
  return name;
}

ElfInfos scan_elf_directories(const TraceDataProcessor& run, const trasko::ProcessResult& task_maps) {
  const Config& config = run.config();
  const std::vector<std::string>& include_elfs = run.options().include_elfs;
  logging::Logger& log = run.logger();
  const bool process_based = !config.coresight_trace && !config.baremetal_trace;
  std::set<std::string> referenced;
  if (process_based)
    for (const auto& p : task_maps.referenced_binaries)
      if (auto name = get_filename(p); !name.empty()) referenced.insert(name);

  std::set<std::string> seen;
  ElfInfos result;
  for (const auto& folder : config.trasko.elf_dirs) {
    const std::string cache_dir = Path::join(folder, {".cache/"}).value_or(folder + "/.cache/");
    std::optional<std::string> cache_path;
    if (Path::is_dir(cache_dir).value_or(false)) cache_path = cache_dir;
    for (const auto& entry : Path::list_files(folder, false, true)) {
      const std::string& path = entry.location;
      if (seen.contains(path)) continue;
      if (!include_elfs.empty() && std::find(include_elfs.begin(), include_elfs.end(), path) == include_elfs.end())
        continue;
      seen.insert(path);
      const std::string name = elf_name_of(entry.name);
      if (process_based && !referenced.contains(name)) {
        LOG_INFO(log, "discarding: {}", path);
        continue;
      }
      // The name becomes a path in the run's folders: it must stay inside them.
      if (!is_safe_name(name)) {
        LOG_ERROR(log, "invalid elf name: {}", path);
        continue;
      }
      std::optional<FoundFile> found = check_file(run, path);
      if (!found) continue;
      if (found->arch == -1) {
        LOG_ERROR(log, "unknown arch: {}", path);
        continue;
      }
      if (found->mode == -1) {
        LOG_ERROR(log, "unknown mode: {}", path);
        continue;
      }
      std::set<std::string> magics;
      if (auto it = task_maps.file_magic_map.find(name); it != task_maps.file_magic_map.end())
        magics = it->second;
      if (magics.empty()) LOG_INFO(log, "no magic: {}", path);
      if (config.trasko.excluded_elfs.contains(name)) continue;
      auto it = result.find(name);
      if (it == result.end()) {
        ELFProcInfo info;
        info.architecture = corvalent::supported_architecture(found->elf.file->machine_name());
        info.elf_arch = found->arch;
        info.elf_mode = found->mode;
        info.cache_path = cache_path;
        it = result.emplace(name, std::move(info)).first;
      } else {
        if (it->second.elf_arch != found->arch)
          throw std::runtime_error(
              fmt::format("arch mismatch. {} vs {}. name: {}", it->second.elf_arch, found->arch, name));
        if (it->second.elf_mode != found->mode)
          throw std::runtime_error(
              fmt::format("mode mismatch. {} vs {}. name: {}", it->second.elf_mode, found->mode, name));
      }
      ELFProcInfo& info = it.value();
      info.task_magics.insert(magics.begin(), magics.end());
      if (found->stripped) {
        if (info.stripped) throw std::runtime_error("multiple stripped elfs: " + name);
        info.stripped = std::move(found->elf);
      } else if (!info.non_stripped) {
        info.non_stripped = std::move(found->elf);
      } else {
        // An image that kept its symbols beside the debug file it names (--strip-debug,
        // --add-gnu-debuglink): the image is the program, the twin gives the lines, as a
        // stripped image and its twin do. Two builds of one name are no such pair.
        corvalent::OpenedElf& first = *info.non_stripped;
        corvalent::OpenedElf& second = found->elf;
        const bool first_is_twin = debug_twin_of(*second.file, first);
        if (info.stripped || (!first_is_twin && !debug_twin_of(*first.file, second)))
          throw std::runtime_error(fmt::format("multiple non-stripped elfs: {} ({} and {})", name,
                                               posixpath::dirname(first.path), posixpath::dirname(second.path)));
        if (first_is_twin) {
          info.stripped = std::move(second);
        } else {
          info.stripped = std::move(first);
          info.non_stripped = std::move(second);
        }
      }
    }
  }
  // What the task maps name but no folder holds leaves its records without symbols.
  for (const auto& name : referenced)
    if (result.find(name) == result.end() && !config.trasko.excluded_elfs.contains(name))
      LOG_WARNING(log, "mapped binary not found in the elf folders: {}. task maps: {}", name,
                  config.trasko.task_maps_directory.empty() ? run.tasks_temp_dir() : config.trasko.task_maps_directory);
  for (auto it = result.begin(); it != result.end(); ++it) {
    // A name is no proof: a debug build from another build would give the stripped ELF
    // its names at the wrong addresses.
    ELFProcInfo& info = it.value();
    if (info.stripped && info.non_stripped && !same_build(*info.stripped->file, *info.non_stripped->file)) {
      LOG_WARNING(log, "debug build of another build: {}. stripped elf: {}. using the stripped elf as it is",
                  info.non_stripped->path, info.stripped->path);
      info.non_stripped.reset();
    }
    if (info.non_stripped) continue;
    const std::string candidate = posixpath::splitext(info.stripped->path).first + ".map";
    if (Path::is_file(candidate).value_or(false)) info.map_path = candidate;
  }
  return result;
}

}  // namespace brenna
