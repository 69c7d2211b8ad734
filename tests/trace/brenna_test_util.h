// Shared pieces of the trace processor's tests: a scratch folder per test, a captured
// logger, and a configuration file written from YAML text.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fmt/format.h>

#include <fstream>
#include <memory>
#include <string>

#include "core/elf_file.h"
#include "support/log.h"
#include "test_files.h"
#include "test_log.h"
#include "trace/brenna.h"
#include "trace/brenna_phases.h"

namespace brenna_test {

namespace fs = std::filesystem;

inline const std::string kTraceElfs = std::string(FIXTURE_DIR) + "/trace_elfs";

// The Cortex-M firmware's symbols as a linker map in the three-table layout that the ELF
// generation tools read (image, module and global-symbol tables). The fixture folder holds
// the firmware's GNU ld map, which those tools do not read.
inline std::string readable_map_of(const std::string& debug_elf) {
  auto elf = corvalent::ElfFile::open(debug_elf);
  std::string map = "Image Summary\nSection Base Size(hex) Size(dec) SecOffs\n";
  for (const auto& s : elf->sections())
    if (s.flags & 2) map += fmt::format("{} {:08x} {:x} {} {:x}\n", s.name, s.addr, s.size, s.size, s.offset);
  map += "Load Map of the image summary\nModule Summary\nOrigin+Size Section Module\n";
  map += fmt::format("{:08x}+{:x} .text mem_a.o\n", elf->section_by_name(".text")->addr, 4);
  map += "Global Symbols (sorted numerically)\n";
  for (uint8_t type : {2, 1})
    for (const auto& s : elf->symbols(*elf->symtab()))
      if (s.type == type && s.bind == 1)
        map += fmt::format("{} {:08x}+{:x} {}\n", elf->sections()[s.section_index].name, s.value, s.size, s.name);
  return map;
}

struct Scratch : test_files::ScratchDir {
  Scratch() : ScratchDir("brenna_test_") {
    // Caches of this test stay in its folder.
    setenv("CORVALENT_CACHE_DIR", (root / "pkgcache").c_str(), 1);
  }
  // A copy of the fixture ELF folder, with a ".cache/" folder when asked, and the
  // firmware's map in the layout the generation tools read unless `gnu_map`.
  std::string elf_folder(const std::string& name, bool with_cache, bool gnu_map = false) const {
    fs::create_directories(root / name);
    for (const auto& entry : fs::directory_iterator(kTraceElfs))
      fs::copy_file(entry.path(), root / name / entry.path().filename());
    if (!gnu_map) write(name + "/mem_app.map", readable_map_of(std::string(FIXTURE_DIR) + "/mem_app.elf"));
    if (with_cache) fs::create_directories(root / name / ".cache");
    return path(name);
  }
};

struct Capture : test_log::CapturedLogger {
  explicit Capture(const std::string& name = "test.brenna") : CapturedLogger(name) {}
};

}  // namespace brenna_test
