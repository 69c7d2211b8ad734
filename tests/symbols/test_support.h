// Shared helpers of the symbol tests: fixtures opened with their file information, a
// captured logger, and a PATH override for fake demanglers.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/elf_file.h"
#include "core/elf_file_info.h"
#include "support/log.h"

namespace symtest {

inline const std::string kFx = FIXTURE_DIR;

struct Opened {
  std::shared_ptr<const corvalent::ElfFile> elf;
  std::unique_ptr<corvalent::ElfFileInfo> info;
};

inline Opened open_fixture(const std::string& name) {
  Opened o;
  std::string path = kFx + "/" + name;
  o.elf = std::shared_ptr<const corvalent::ElfFile>(corvalent::ElfFile::open(path));
  o.info = std::make_unique<corvalent::ElfFileInfo>(o.elf, path, "");
  return o;
}

// The value of a symbol of the fixture's own static symbol table.
inline uint64_t value_of(const corvalent::ElfFile& elf, const std::string& name) {
  for (const auto& section : elf.sections()) {
    if (section.type != corvalent::elf::SHT_SYMTAB) continue;
    for (const auto& s : elf.symbols(section))
      if (s.name == name) return s.value;
  }
  ADD_FAILURE() << "no symbol " << name;
  return 0;
}

// A logger of its own per test, at DEBUG, that keeps every record.
struct Captured {
  explicit Captured(const std::string& name)
      : logger(logging::get_logger("symtest." + name)),
        handler(std::make_shared<logging::CaptureHandler>()) {
    logger.clear_handlers();
    logger.set_level(logging::DEBUG);
    logger.set_propagate(false);
    logger.add_handler(handler);
  }
  bool has(const std::string& text, int level) const {
    for (const auto& r : handler->records())
      if (r.level == level && r.message == text) return true;
    return false;
  }
  size_t count(const std::string& text) const {
    size_t n = 0;
    for (const auto& r : handler->records())
      if (r.message == text) ++n;
    return n;
  }
  logging::Logger& logger;
  std::shared_ptr<logging::CaptureHandler> handler;
};

// Puts a directory of fake tools first on PATH (or makes PATH only that directory) for
// the life of the object.
class PathOverride {
 public:
  explicit PathOverride(const std::string& dir, bool only = false) {
    const char* old = std::getenv("PATH");
    old_ = old ? old : "";
    std::string value = only ? dir : dir + ":" + old_;
    setenv("PATH", value.c_str(), 1);
  }
  ~PathOverride() { setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

// Writes an executable shell script `name` into `dir`.
inline void write_tool(const std::string& dir, const std::string& name, const std::string& body) {
  std::filesystem::create_directories(dir);
  std::string path = dir + "/" + name;
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

inline std::string temp_dir(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() /
             ("corvalent_symtest_" + std::to_string(::getpid()) + "_" + name);
  std::filesystem::create_directories(dir);
  return dir.string();
}

}  // namespace symtest
