/*
 * Test support that prepares logging and a cache directory around each test, and computes expected
 * values for comparison. Addresses come from walking an object's ELF symbol table, and line
 * numbers from tags in the fixture source or from running llvm-symbolizer-16. The lookups keep no
 * state between calls: each reopens its file or starts a new process. They throw
 * std::runtime_error when an answer is missing or ambiguous, so a broken fixture can't pass for a
 * valid expectation.
 */
#include "fixture_support.h"

#include <gtest/gtest.h>
#include <llvm/BinaryFormat/ELF.h>
#include <llvm/Object/ELFObjectFile.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/subprocess.h"

namespace dwarf_fixtures {

namespace fs = std::filesystem;

// capture_ and logger_ are null until this has run, so a derived fixture must not use them in its
// constructor.
void CapturedTest::SetUp() {
  if (!cache_prefix_.empty()) {
    cache_dir_ = fs::temp_directory_path() /
                 (cache_prefix_ + std::to_string(::getpid()) + "_" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A process id can be reused, so a directory left by an interrupted run is emptied first.
    fs::remove_all(cache_dir_);
    fs::create_directories(cache_dir_);
    ::setenv("CORVALENT_CACHE_DIR", cache_dir_.c_str(), 1);
  }
  capture_ = std::make_shared<logging::CaptureHandler>();
  logger_ = &logging::get_logger(logger_name_);
  logger_->set_level(logging::DEBUG);
  logger_->set_propagate(false);
  logger_->clear_handlers();
  logger_->add_handler(capture_);
}

// The cache directory is removed only if SetUp made one; without a prefix cache_dir_ stays empty.
void CapturedTest::TearDown() {
  logger_->clear_handlers();
  if (!cache_dir_.empty()) fs::remove_all(cache_dir_);
}

std::string elf(const std::string& name) { return std::string(FIXTURE_DIR) + "/dwarf/" + name; }
std::string source(const std::string& name) { return std::string(FIXTURE_SRC_DIR) + "/dwarf/" + name; }

std::vector<Symbol> symbols(const std::string& elf_path) {
  auto bin = llvm::object::ObjectFile::createObjectFile(elf_path);
  if (!bin) throw std::runtime_error(llvm::toString(bin.takeError()));
  const auto* obj = llvm::cast<llvm::object::ELFObjectFileBase>(bin->getBinary());
  std::vector<Symbol> out;
  // Carries over from one symbol to the next. ELF puts local symbols first, so globals get
  // whichever file name came last.
  std::string file;
  for (const llvm::object::ELFSymbolRef sym : obj->symbols()) {
    auto name = sym.getName();
    auto value = sym.getValue();
    if (!name || !value) throw std::runtime_error("bad symbol in " + elf_path);
    if (sym.getELFType() == llvm::ELF::STT_FILE) {
      file = name->str();
      continue;
    }
    // Clearing bit 0 turns a Thumb function's value 0x1001 into its code address 0x1000.
    out.push_back({name->str(), *value & ~uint64_t{1}, sym.getSize(), file,
                   sym.getELFType() == llvm::ELF::STT_FUNC});
  }
  return out;
}

Symbol function(const std::string& elf_path, const std::string& name, const std::string& file) {
  std::vector<Symbol> found;
  for (const auto& s : symbols(elf_path))
    if (s.function && s.name == name && (file.empty() || s.file == file)) found.push_back(s);
  if (found.size() != 1)
    throw std::runtime_error(elf_path + ": " + std::to_string(found.size()) + " function symbols " + name);
  return found[0];
}

uint64_t marker_line(const std::string& source_name, const std::string& tag) {
  std::ifstream in(source(source_name));
  std::string line;
  for (uint64_t n = 1; std::getline(in, line); ++n) {
    for (const char* kind : {"@fn ", "@line "}) {
      const auto at = line.find(std::string(kind) + tag);
      if (at == std::string::npos) continue;
      const auto end = at + std::strlen(kind) + tag.size();
      // The tag must end at a space or the line's end, so "loop" does not match "@fn loop2".
      if (end == line.size() || line[end] == ' ') return n;
    }
  }
  throw std::runtime_error("no marker " + tag + " in " + source_name);
}

std::vector<SymbolizedLine> symbolize(const std::string& elf_path, const std::vector<uint64_t>& addresses) {
  std::ostringstream input;
  for (uint64_t a : addresses) input << "0x" << std::hex << a << "\n";
  // Without inlined frames and function names, each address yields one output line, which lets
  // results pair with addresses by position.
  auto r = support::run_process({"llvm-symbolizer-16", "--obj=" + elf_path, "--no-inlines", "--output-style=GNU",
                                 "--functions=none"},
                                {.input = input.str()});
  if (r.exit_code != 0) throw std::runtime_error("llvm-symbolizer-16: " + r.err);
  std::vector<SymbolizedLine> out;
  std::istringstream in(r.out);
  for (std::string location; out.size() < addresses.size() && std::getline(in, location);) {
    // "file:line", or "file:line (discriminator n)"
    location = location.substr(0, location.find(" ("));
    // Splitting at the last colon keeps colons in the path: "a:b.c:12" gives "a:b.c" and 12.
    const auto colon = location.rfind(':');
    out.push_back({location.substr(0, colon), std::stoull(location.substr(colon + 1))});
  }
  if (out.size() != addresses.size()) throw std::runtime_error("llvm-symbolizer-16: short answer for " + elf_path);
  return out;
}

// Starts a process per call; for many addresses, one symbolize call is cheaper.
uint64_t symbolized_line(const std::string& elf_path, uint64_t address) { return symbolize(elf_path, {address})[0].line; }

}  // namespace dwarf_fixtures
