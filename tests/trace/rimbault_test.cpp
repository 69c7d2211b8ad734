// The disassembly cache on linked fixtures: lines equal to a plain capstone decoding,
// range lookups bounded by one section, the cache file read by a later object, and damaged
// files regenerated. Addresses come from the fixtures' own symbols.
#include "trace/rimbault.h"

#include <gtest/gtest.h>

#include "core/opened_elf.h"

#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/elf_file.h"
#include "core/elf_file_info.h"
#include "core/insn.h"
#include "disasm/elf_disassembler.h"
#include "cache_container.h"
#include "support/errors.h"
#include "test_files.h"

using namespace rimbault;
namespace fs = std::filesystem;

namespace {

const std::string kA64 = std::string(FIXTURE_DIR) + "/trace_asm_a64.elf";
const std::string kCortexM = std::string(FIXTURE_DIR) + "/disasm_cm_pools.elf";

std::string fmt_hex(uint64_t v) { return fmt::format("0x{:x}", v); }

struct Capture {
  logging::Logger& logger;
  std::shared_ptr<logging::CaptureHandler> handler = std::make_shared<logging::CaptureHandler>();
  Capture() : logger(logging::get_logger("test.rimbault")) {
    logger.clear_handlers();
    logger.add_handler(handler);
    logger.set_level(logging::INFO);
    logger.set_propagate(false);
  }
  std::vector<std::string> lines() const { return handler->messages(logging::INFO); }
};

// What a caller knows of an ELF: capstone's numbers and the symbol addresses.
struct Elf {
  std::string path;
  int arch = 0;
  int mode = 0;
  std::map<std::string, uint64_t> addr;
  corvalent::OpenedElf opened;
  std::shared_ptr<const corvalent::ElfFile> elf;
  explicit Elf(const std::string& p) : path(p), opened(corvalent::OpenedElf::open(p)), elf(opened.file) {
    corvalent::ElfFileInfo info(elf, p, "");
    arch = *info.cs_arch();
    mode = *info.cs_mode();
    for (const auto& e : corvalent::symbol_table_entries(info)) addr[e.name] = e.addr;
  }
  const corvalent::ElfSection& section(const std::string& name) const {
    return *elf->section_by_name(name);
  }
};

class RimbaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() /
           ("rimbault_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
  }
  void TearDown() override { fs::remove_all(root); }
  std::vector<fs::path> cache_files() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(root / "asm")) out.push_back(e.path());
    return out;
  }
  fs::path root;
  Capture log;
};

TEST_F(RimbaultTest, LinesEqualAPlainDecodingOfEveryCodeSection) {
  Elf a64(kA64);
  const ElfRimbault entry = Rimbault::generate_elf_cache(a64.opened, a64.arch, a64.mode, "", log.logger);
  ASSERT_EQ(entry.sections.size(), 2u);
  const char* names[] = {".text", ".far_code"};
  for (size_t i = 0; i < 2; ++i) {
    const auto& sec = a64.section(names[i]);
    EXPECT_EQ(entry.sections[i].beg, sec.addr);
    EXPECT_EQ(entry.sections[i].end, sec.addr + sec.size);
    std::vector<std::pair<uint64_t, std::string>> plain;
    corvalent::Decoder decoder(corvalent::Architecture::AARCH64, static_cast<cs_arch>(a64.arch),
                               static_cast<cs_mode>(a64.mode), false);
    decoder.decode(a64.elf->section_data(sec), sec.addr, [&](corvalent::Insn&& insn) {
      plain.emplace_back(insn.address, insn.text());
      return true;
    });
    EXPECT_EQ(entry.sections[i].ins, plain) << names[i];
  }
  // No trailing blank after an instruction without operands.
  EXPECT_EQ(entry.sections[1].ins.back().second, "retaa");
}

TEST_F(RimbaultTest, RangesStayInsideOneSection) {
  Elf a64(kA64);
  Rimbault cache(log.logger, root.string());
  auto query = [&](uint64_t start, uint64_t end) {
    return cache.get_asm_instructions(a64.opened, a64.arch, a64.mode, start, end);
  };
  const uint64_t start = a64.addr.at("_start");
  const uint64_t helper = a64.addr.at("helper");
  const uint64_t far = a64.addr.at("far_code");
  const auto& text = a64.section(".text");
  const auto& far_sec = a64.section(".far_code");

  EXPECT_EQ(query(start, start), "mov x0, #1");
  EXPECT_EQ(query(start + 1, start + 8), "bl #" + fmt_hex(helper) + "\nnop");
  EXPECT_EQ(query(helper, helper + 4), "add x0, x0, #2\nret");
  EXPECT_EQ(query(helper + 4, helper), "");
  EXPECT_EQ(query(far, far_sec.addr + far_sec.size - 1),
            "paciasp\nsub sp, sp, #0x10\nadd sp, sp, #0x10\nretaa");
  // The end must lie inside the start's section.
  EXPECT_EQ(query(helper, text.addr + text.size), "");
  EXPECT_EQ(query(start, far), "");
  EXPECT_EQ(query(0x10, 0x20), "");
}

TEST_F(RimbaultTest, OverlappingSectionsOfAnObjectFileAnswerInHeaderOrder) {
  Elf obj(std::string(FIXTURE_DIR) + "/trace_asm_a64.o");
  Rimbault cache(log.logger, root.string());
  // Both code sections of the object start at 0: the first one in the header answers.
  EXPECT_EQ(cache.get_asm_instructions(obj.opened, obj.arch, obj.mode, 0, 0), "mov x0, #1");
  EXPECT_EQ(cache.get_elf_cache(obj.opened, obj.arch, obj.mode, "").sections.size(), 2u);
}

TEST_F(RimbaultTest, ALaterObjectReadsTheCacheFile) {
  Elf a64(kA64);
  {
    Rimbault cache(log.logger, root.string());
    EXPECT_EQ(cache.get_asm_instructions(a64.opened, a64.arch, a64.mode, 0, UINT64_MAX - 1), "");
    const std::string key = cache.cache_key(a64.opened, a64.arch, a64.mode);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"generating: " + key + ".asm. elf: " + a64.path}));
    ASSERT_EQ(cache_files(), std::vector<fs::path>{root / "asm" / (key + ".asm")});
  }
  log.handler->clear();
  Rimbault later(log.logger, root.string());
  const uint64_t start = a64.addr.at("_start");
  const uint64_t end = a64.section(".text").addr + a64.section(".text").size - 1;
  const std::string key = later.cache_key(a64.opened, a64.arch, a64.mode);
  const std::string from_file = later.get_asm_instructions(a64.opened, a64.arch, a64.mode, start, end);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"loaded: " + key + ".asm. elf: " + a64.path});
  EXPECT_EQ(from_file, Rimbault(log.logger, (root / "fresh").string())
                           .get_asm_instructions(a64.opened, a64.arch, a64.mode, start, end));
  EXPECT_EQ(later.get_elf_cache(a64.opened, a64.arch, a64.mode, ""),
            Rimbault::generate_elf_cache(a64.opened, a64.arch, a64.mode, "", log.logger));

  // The same content under another path finds the same entry, in memory: nothing logged.
  const fs::path copy = root / "copy.elf";
  fs::copy_file(a64.path, copy);
  log.handler->clear();
  const corvalent::OpenedElf copied = corvalent::OpenedElf::open(copy.string());
  EXPECT_EQ(later.cache_key(copied, a64.arch, a64.mode), key);
  later.get_elf_cache(copied, a64.arch, a64.mode, "");
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(RimbaultTest, DamagedCacheFilesAreRegenerated) {
  Elf a64(kA64);
  const ElfRimbault expected = Rimbault::generate_elf_cache(a64.opened, a64.arch, a64.mode, "", log.logger);
  std::string key;
  {
    Rimbault cache(log.logger, root.string());
    key = cache.cache_key(a64.opened, a64.arch, a64.mode);
    cache.get_elf_cache(a64.opened, a64.arch, a64.mode, "");
  }
  const fs::path file = root / "asm" / (key + ".asm");
  const std::string whole = test_files::read_file(file.string());
  struct Damage {
    const char* what;
    std::string bytes;
  };
  std::string flipped = whole;
  flipped.back() = static_cast<char>(flipped.back() ^ 0x55);
  const std::vector<Damage> damages = {
      {"truncated", whole.substr(0, whole.size() / 2)},
      {"empty", ""},
      {"last byte changed", flipped},
      {"not a cache file", "garbage"},
  };
  for (const auto& d : damages) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << d.bytes;
    log.handler->clear();
    Rimbault cache(log.logger, root.string());
    EXPECT_EQ(cache.get_elf_cache(a64.opened, a64.arch, a64.mode, ""), expected) << d.what;
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"generating: " + key + ".asm. elf: " + a64.path}))
        << d.what;
    EXPECT_EQ(test_files::read_file(file.string()), whole) << d.what;
  }
  // A sound file of another build, though it carries this version's text, is made again.
  test_files::rewrite_cache_file_as_build(file.string(), std::string(utility::program_version()));
  log.handler->clear();
  EXPECT_EQ(Rimbault(log.logger, root.string()).get_elf_cache(a64.opened, a64.arch, a64.mode, ""), expected);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"generating: " + key + ".asm. elf: " + a64.path}));
  EXPECT_EQ(test_files::read_file(file.string()), whole);
  // Payloads that pass the container's checks but not the entry's own.
  EXPECT_FALSE(Rimbault::decode(""));
  EXPECT_FALSE(Rimbault::decode(std::string("\xff\xff\xff\xff", 4)));
  std::string extra = Rimbault::encode(expected) + "x";
  EXPECT_FALSE(Rimbault::decode(extra));
  EXPECT_EQ(Rimbault::decode(Rimbault::encode(expected)), expected);
}

// Every name the toolkit takes for Cortex-M (and none) gives the ELF's one entry: the
// ELF decides, and an undecodable word is stepped over rather than ending the decoding.
TEST_F(RimbaultTest, EveryNameOfAnArmElfGivesItsOneEntry) {
  Elf cm(std::string(FIXTURE_DIR) + "/trace_skip_cm.elf");
  const uint64_t main_addr = cm.addr.at("main");
  EXPECT_TRUE(skipdata_for(cm.arch));
  EXPECT_FALSE(skipdata_for(CS_ARCH_ARM64));
  const char* names[] = {"", "arm", "ARM", "cortexm", "armcortexm", "ArmCortexM"};
  {
    Rimbault cache(log.logger, root.string());
    for (const char* name : names)
      EXPECT_EQ(cache.get_asm_instructions(cm.opened, cm.arch, cm.mode, main_addr, main_addr + 9, name),
                "movs r0, #1\nmovs r0, #2\nbx lr")
          << name;
  }
  EXPECT_EQ(cache_files().size(), 1u);
  // A later object reads it from the file.
  log.handler->clear();
  Rimbault later(log.logger, root.string());
  EXPECT_EQ(later.get_asm_instructions(cm.opened, cm.arch, cm.mode, main_addr, main_addr + 9, "cortexm"),
            "movs r0, #1\nmovs r0, #2\nbx lr");
  for (const auto& line : log.lines()) EXPECT_TRUE(line.starts_with("loaded: ")) << line;
}

// A pool between two functions, outside both, whose word read as code would swallow the
// next function's first instruction: its "$d" makes it data, under every name of the
// architecture. Without mapping symbols the pools are found from the loads that read them.
TEST_F(RimbaultTest, MappingSymbolsMarkThePoolBeforeAFunction) {
  Elf cm(std::string(FIXTURE_DIR) + "/trace_pool_cm.elf");
  const uint64_t main_addr = cm.addr.at("main");
  const uint64_t target = cm.addr.at("target");
  const uint64_t pool = target - 4;
  for (const char* name : {"", "arm", "cortexm", "armcortexm"}) {
    Rimbault cache(log.logger, (root / name).string());
    auto query = [&](uint64_t start, uint64_t end) {
      return cache.get_asm_instructions(cm.opened, cm.arch, cm.mode, start, end, name);
    };
    EXPECT_EQ(query(target, target + 5), "movs r0, #1\nadds r0, r0, r1\nbx lr") << name;
    // One data line, with the word's non-zero bytes as every data word shows them.
    EXPECT_EQ(query(pool, pool + 3), ".byte 0xff, 0xf7") << name;
    EXPECT_EQ(query(main_addr, pool - 1), "ldr r0, [pc, #4]\nbl #" + fmt_hex(target) + "\nbx lr") << name;
  }
  Elf cm_nomap(std::string(FIXTURE_DIR) + "/disasm_cm_pools_nomap.elf");
  Rimbault cache(log.logger, root.string());
  bool has_data_word = false;
  for (const auto& s : cache.get_elf_cache(cm_nomap.opened, cm_nomap.arch, cm_nomap.mode, "").sections)
    for (const auto& [addr, text] : s.ins) has_data_word |= text.starts_with(".byte 0x");
  EXPECT_TRUE(has_data_word);
}

TEST_F(RimbaultTest, FailuresStoreNothing) {
  Elf cm(kCortexM);
  Rimbault cache(log.logger, root.string());
  try {
    cache.get_elf_cache(cm.opened, cm.arch, cm.mode, "aarch64");
    FAIL();
  } catch (const corvalent::CorvalentException& e) {
    EXPECT_EQ(e.error_code, corvalent::CorvalentError::BAD_INPUT_ERROR);
    EXPECT_TRUE(e.message.starts_with("architecture mismatch. elf architecture: armcortexm")) << e.message;
  }
  EXPECT_TRUE(cache_files().empty());
  // A file that cannot be opened fails where it is opened, naming it.
  const std::string missing = (root / "missing.elf").string();
  try {
    corvalent::OpenedElf::open(missing);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(missing), std::string::npos) << e.what();
  }
}

}  // namespace
