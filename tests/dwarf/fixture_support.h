// Facts of the DWARF fixtures taken from the fixtures themselves: symbol addresses from
// the ELF's symbol table, expected lines from the marker comments of the sources and from
// llvm-symbolizer.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/log.h"

namespace dwarf_fixtures {

// A captured logger at DEBUG per test and, given a `cache_prefix`, a private cache root
// (CORVALENT_CACHE_DIR) named after the test, removed afterwards.
class CapturedTest : public ::testing::Test {
 protected:
  explicit CapturedTest(std::string logger_name, std::string cache_prefix = "")
      : logger_name_(std::move(logger_name)), cache_prefix_(std::move(cache_prefix)) {}
  void SetUp() override;
  void TearDown() override;

  std::filesystem::path cache_dir_;
  std::shared_ptr<logging::CaptureHandler> capture_;
  logging::Logger* logger_ = nullptr;

 private:
  std::string logger_name_;
  std::string cache_prefix_;
};

struct Symbol {
  std::string name;
  uint64_t address = 0;  // Thumb bit cleared
  uint64_t size = 0;
  std::string file;      // the STT_FILE symbol in force, for local symbols
  bool function = false;
};

std::string elf(const std::string& name);  // path of a built fixture
std::string source(const std::string& name);  // path of a fixture source
std::vector<Symbol> symbols(const std::string& elf_path);
// The one function symbol of that name (of that file, when given); fails the test otherwise.
Symbol function(const std::string& elf_path, const std::string& name, const std::string& file = "");
// The line of the source that carries "@fn <tag>" or "@line <tag>".
uint64_t marker_line(const std::string& source_name, const std::string& tag);

// llvm-symbolizer's answer for each address: file and line ("??" and 0 where no line row
// holds the address). Where several rows share an address, the last one describes it.
struct SymbolizedLine {
  std::string file;
  uint64_t line = 0;
};
std::vector<SymbolizedLine> symbolize(const std::string& elf_path, const std::vector<uint64_t>& addresses);
uint64_t symbolized_line(const std::string& elf_path, uint64_t address);

}  // namespace dwarf_fixtures
