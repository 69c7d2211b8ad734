/*
 * Checks what ElfFileInfo derives from an opened ELF file: architecture and capstone mode, load
 * and executable ranges, made-up section bases for relocatable objects, counts, strings and the
 * fatbin flag. Most tests build the info through one helper that opens a fixture by name, then
 * compare the answers with values fixed by that fixture or recomputed from the raw ElfFile tables.
 * Refused inputs go through a second helper that compares the error code and the whole message.
 * The base rules are also run on hand-made section lists, without a file. The fatbin test alone
 * changes process state, the environment and a logger's handlers, and puts it back at its end.
 */
#include "core/elf_file_info.h"

#include <capstone/capstone.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/fatbin.h"
#include "test_files.h"

namespace corvalent {
namespace {

const std::string kFx = FIXTURE_DIR;

// An empty arch makes no request, so the file's own machine decides. Exceptions from opening the
// file or from building the info pass straight to the caller, which expect_error relies on.
ElfFileInfo info_of(const std::string& name, const std::string& arch = "") {
  return ElfFileInfo(ElfFile::open(kFx + "/" + name), kFx + "/" + name, arch);
}

// The message is compared whole, so changing an error text means changing it here too. An
// exception of a type not derived from CorvalentException is not caught here and fails the running
// test.
void expect_error(const std::string& name, const std::string& arch, CorvalentError code, const std::string& msg) {
  try {
    info_of(name, arch);
    // Reached only when nothing was thrown. The failure is non-fatal, so the cases after this one
    // still run.
    ADD_FAILURE() << name << " accepted";
  } catch (const CorvalentException& e) {
    EXPECT_EQ(e.error_code, code) << name;
    EXPECT_EQ(e.message, msg) << name;
  }
}

// The result points into a buffer that the next call on the same thread refills, so read what you
// need from it before looking up another symbol. The file must have a symbol table, and a name
// that is not found gives null.
const ElfSymbolEntry* find_symbol(const ElfFile& elf, const std::string& name) {
  // Static so that the returned pointer outlives the call; a plain local vector would leave it
  // dangling.
  static thread_local std::vector<ElfSymbolEntry> syms;
  syms = elf.symbols(*elf.symtab());
  for (const auto& s : syms)
    if (s.name == name) return &s;
  return nullptr;
}

TEST(ElfFileInfo, CortexMFirmware) {
  auto info = info_of("cm4_app.elf");
  EXPECT_EQ(info.architecture(), Architecture::ARM_CORTEXM);
  EXPECT_EQ(info.cs_arch(), CS_ARCH_ARM);
  // Capstone's little-endian flag is 0, so the value really rests on the Thumb and M-class bits.
  EXPECT_EQ(info.cs_mode(), CS_MODE_LITTLE_ENDIAN | CS_MODE_THUMB | CS_MODE_MCLASS);
  EXPECT_FALSE(info.is_relocatable());
  EXPECT_FALSE(info.is_stripped());
  EXPECT_FALSE(info.is_64bit());
  EXPECT_FALSE(info.is_pic());
  EXPECT_FALSE(info.is_fatbin());
  // Only relocatable objects get synthetic bases; a linked program already has its addresses.
  EXPECT_TRUE(info.section_bases().empty());
  EXPECT_EQ(info.base_address(), 0x08000000u);
  EXPECT_EQ(info.dependencies(), "");
  EXPECT_EQ(info.section_count(), static_cast<int>(info.elf()->sections().size()));
  EXPECT_EQ(info.program_header_count(), static_cast<int>(info.elf()->segments().size()));
  EXPECT_GE(info.function_count(), 3);
  EXPECT_GE(info.variable_count(), 5);

  // Every PT_LOAD is a half-open pair, in program-header order.
  size_t loads = 0;
  for (const auto& p : info.elf()->segments())
    if (p.type == elf::PT_LOAD) {
      // Stops the test before the index below can run past a list that is too short; the count
      // after the loop catches one that is too long.
      ASSERT_LT(loads, info.load_segments().size());
      // The end uses memsz, not the size in the file, so a zero-filled tail counts as part of the
      // segment: vaddr 0x1000 with memsz 0x20 gives {0x1000, 0x1020}.
      EXPECT_EQ(info.load_segments()[loads], (LoadSegment{p.vaddr, p.vaddr + p.memsz}));
      ++loads;
    }
  EXPECT_EQ(loads, info.load_segments().size());

  // The executable section holds the code of every function, end excluded like a segment's.
  const ElfSection* text = info.elf()->section_by_name(".text");
  auto it = std::find_if(info.exec_sections().begin(), info.exec_sections().end(),
                         [&](const ExecSection& e) { return e.begin == text->addr; });
  ASSERT_NE(it, info.exec_sections().end());
  EXPECT_EQ(it->end, text->addr + text->size);
  EXPECT_EQ(it->bytes.size(), text->size);
  // An ARM function symbol carries the Thumb bit in bit 0, so a value of 0x101 means code at
  // 0x100. It is cleared to get the address of the first instruction.
  uint64_t add_values = find_symbol(*info.elf(), "add_values")->value & ~1ull;
  EXPECT_TRUE(it->contains(add_values));
  // Compared without masking: the entry address keeps the Thumb bit just as the symbol does.
  EXPECT_EQ(info.entry_address(), find_symbol(*info.elf(), "Reset_Handler")->value);
}

TEST(ElfFileInfo, ArchitectureRequests) {
  // Requests match whatever their letter case, and the messages below show the name in lower case.
  EXPECT_EQ(info_of("a64_static.elf", "AArch64").architecture(), Architecture::AARCH64);
  auto a64 = info_of("a64_static.elf");
  EXPECT_EQ(a64.cs_arch(), CS_ARCH_ARM64);
  EXPECT_EQ(a64.cs_mode(), CS_MODE_ARM);
  EXPECT_TRUE(a64.is_64bit());
  EXPECT_EQ(info_of("cm4_app.elf", "ArmCortexM").architecture(), Architecture::ARM_CORTEXM);

  using E = CorvalentError;
  expect_error("cm4_app.elf", "arm", E::UNSUPPORTED_FEATURE_ERROR, "unsupported provided elf architecture arm");
  expect_error("cm4_app.elf", "X86", E::UNSUPPORTED_FEATURE_ERROR, "unsupported provided elf architecture x86");
  // The option takes the architectures' own names, not Cortex-M's other name.
  expect_error("cm4_app.elf", "CortexM", E::UNSUPPORTED_FEATURE_ERROR, "unsupported provided elf architecture cortexm");
  // TriCore is a known name, so the request itself is accepted and the clash with the file is bad
  // input, not an unsupported feature.
  expect_error("cm4_app.elf", "TriCore", E::BAD_INPUT_ERROR,
               "architecture mismatch. elf architecture: armcortexm. provided architecture: tricore.");
  // The request is valid here, yet the error is about the file's machine: an unsupported machine
  // is reported as such and not as a mismatch.
  expect_error("x86_64.elf", "aarch64", E::UNSUPPORTED_FEATURE_ERROR, "unsupported elf architecture EM_X86_64");
  // A machine number without a known name is printed in decimal; 17185 is 0x4321.
  expect_error("machine_unknown.elf", "", E::UNSUPPORTED_FEATURE_ERROR, "unsupported elf architecture 17185");
  expect_error("machine_none.elf", "", E::BAD_INPUT_ERROR, "invalid elf file");
  EXPECT_THROW(ElfFileInfo(nullptr, "none", ""), CorvalentException);
}

TEST(ElfFileInfo, ASecondArchitectureSelectionConfirmsOrFailsWithoutChanges) {
  auto info = info_of("a64_static.elf");
  info.set_elf_architecture("aarch64");
  EXPECT_EQ(info.cs_arch(), CS_ARCH_ARM64);
  // The throw must leave the earlier selection whole, so the architecture and mode are read again
  // afterwards.
  EXPECT_THROW(info.set_elf_architecture("tricore"), CorvalentException);
  EXPECT_EQ(info.architecture(), Architecture::AARCH64);
  EXPECT_EQ(info.cs_mode(), CS_MODE_ARM);
}

TEST(ElfFileInfo, TriCoreModesAreExactFlagMatches) {
  struct Case { const char* file; int mode; };
  const Case modes[] = {{"tricore_110.elf", CS_MODE_TRICORE_110}, {"tricore_120.elf", CS_MODE_TRICORE_120},
                        {"tricore_130.elf", CS_MODE_TRICORE_130}, {"tricore_131.elf", CS_MODE_TRICORE_131},
                        {"tricore_160.elf", CS_MODE_TRICORE_160}, {"tricore_161.elf", CS_MODE_TRICORE_161},
                        {"tricore_162.elf", CS_MODE_TRICORE_162}};
  for (const auto& c : modes) {
    auto info = info_of(c.file);
    EXPECT_EQ(info.architecture(), Architecture::TRICORE) << c.file;
    EXPECT_EQ(info.cs_arch(), CS_ARCH_TRICORE) << c.file;
    EXPECT_EQ(info.cs_mode(), c.mode) << c.file;
  }
  using E = CorvalentError;
  expect_error("tricore_pcp.elf", "", E::UNSUPPORTED_FEATURE_ERROR, "unsupported tricore mode: PCP");
  expect_error("tricore_pcp2.elf", "", E::UNSUPPORTED_FEATURE_ERROR, "unsupported tricore mode: PCP2");
  expect_error("tricore_noflags.elf", "", E::BAD_INPUT_ERROR, "unknown tricore flags: 0");
  // 1048577 is 0x100001, two bits set at once. Such a mix is refused and not resolved to a mode by
  // one of its bits.
  expect_error("tricore_mixed.elf", "", E::BAD_INPUT_ERROR, "unknown tricore flags: 1048577");
}

// The section lookup by address answers as the first executable section in section order
// that holds the address would, at and around every section's edges: over the fixtures'
// linked programs and relocatable objects (empty sections, sections that share a start).
TEST(ElfFileInfo, ExecSectionAtAgreesWithTheSectionList) {
  for (const char* name : {"cm4_app.elf", "rel_layout.o", "a64_static.elf", "a64_dyn.elf", "mem_a.o"}) {
    auto info = info_of(name);
    const auto& secs = info.exec_sections();
    // The plain scan serves as the reference. It returns a pointer into the same list, so the
    // comparison below is by identity and tells apart two sections that share a start.
    auto first_holding = [&](uint64_t addr) -> const ExecSection* {
      for (const auto& s : secs)
        if (s.contains(addr)) return &s;
      return nullptr;
    };
    std::vector<uint64_t> probes{0, ~uint64_t{0}};
    // A section [0x40, 0x140) is probed at 0x3f, 0x40, 0x41, 0x13f, 0x140 and 0xc0. For a section
    // that begins at 0, begin - 1 wraps to the highest address, which is a valid probe too.
    for (const auto& s : secs)
      for (uint64_t a : {s.begin - 1, s.begin, s.begin + 1, s.end - 1, s.end, (s.begin + s.end) / 2}) probes.push_back(a);
    for (uint64_t a : probes) EXPECT_EQ(info.exec_section_at(a), first_holding(a)) << name << " " << a;
  }
}

TEST(ElfFileInfo, SyntheticBasesOfARelocatableObject) {
  auto info = info_of("rel_layout.o");
  EXPECT_TRUE(info.is_relocatable());
  EXPECT_EQ(info.base_address(), 0u);
  EXPECT_TRUE(info.load_segments().empty());
  EXPECT_EQ(info.program_header_count(), 0);
  const auto& secs = info.elf()->sections();
  ASSERT_EQ(info.section_bases().size(), secs.size());
  uint64_t file_end = 0;
  // NOBITS sections count here with their full size although they hold no file bytes, because the
  // rule under test does the same.
  for (const auto& s : secs) file_end = std::max(file_end, s.offset + s.size);
  uint64_t first_nobits = (file_end + 0xfff) / 0x1000 * 0x1000;
  // Bases are looked up by section index, and at() throws for an index that has none.
  auto base_of = [&](const char* name) { return info.section_bases().at(info.elf()->section_by_name(name)->index); };
  EXPECT_EQ(info.section_bases().at(0), 0u);
  EXPECT_EQ(base_of(".text"), 0x40u);
  EXPECT_EQ(base_of(".data"), 0x140u);
  EXPECT_EQ(base_of(".bss"), first_nobits);
  EXPECT_EQ(base_of(".bss.b"), first_nobits + 0x20);
  EXPECT_EQ(base_of(".strtab"), 0x1e0u);

  // Executable PROGBITS only; an empty one gives (begin, begin, no bytes).
  ASSERT_EQ(info.exec_sections().size(), 2u);
  EXPECT_EQ(info.exec_sections()[0].begin, 0x40u);
  EXPECT_EQ(info.exec_sections()[0].end, 0x140u);
  EXPECT_EQ(info.exec_sections()[0].bytes.size(), 0x100u);
  EXPECT_EQ(info.exec_sections()[1].end, info.exec_sections()[1].begin);
  EXPECT_TRUE(info.exec_sections()[1].bytes.empty());
  // With a half-open range, an empty section does not hold even its own begin.
  EXPECT_FALSE(info.exec_sections()[1].contains(info.exec_sections()[1].begin));
}

TEST(ElfFileInfo, SyntheticBaseRules) {
  auto sec = [](uint32_t index, uint32_t type, uint64_t offset, uint64_t size) {
    ElfSection s;
    s.index = index;
    s.type = type;
    s.offset = offset;
    s.size = size;
    return s;
  };
  // A .bss of 0x21 bytes pushes the next NOBITS section to the following 16-byte step.
  auto b = synthetic_section_bases({sec(0, 0, 0, 0), sec(1, elf::SHT_PROGBITS, 0x40, 0x1d0),
                                    sec(2, elf::SHT_NOBITS, 0x210, 0x21), sec(3, elf::SHT_NOBITS, 0x210, 0)});
  EXPECT_EQ(b.at(2), 0x1000u);
  EXPECT_EQ(b.at(3), 0x1030u);
  // A file that ends exactly on a page boundary starts NOBITS there, not a page later;
  // a NOBITS section reaching past the file's end raises every NOBITS base.
  b = synthetic_section_bases({sec(1, elf::SHT_PROGBITS, 0x40, 0x1fc0), sec(2, elf::SHT_NOBITS, 0x2000, 0)});
  EXPECT_EQ(b.at(2), 0x2000u);
  // Four NOBITS bytes move the end to 0x2004, which rounds up to 0x3000.
  b = synthetic_section_bases({sec(1, elf::SHT_PROGBITS, 0x40, 0x1fc0), sec(2, elf::SHT_NOBITS, 0x2000, 4)});
  EXPECT_EQ(b.at(2), 0x3000u);
  EXPECT_TRUE(synthetic_section_bases({}).empty());
}

TEST(ElfFileInfo, RelocatableObjectFromTheCompiler) {
  auto info = info_of("cm4_obj.o");
  // NOBITS sections all lie above every file-backed byte, each at a distinct base.
  uint64_t file_end = 0;
  for (const auto& s : info.elf()->sections()) if (!s.is_nobits()) file_end = std::max(file_end, s.offset + s.size);
  // A set drops equal bases, so its size counts distinct ones.
  std::set<uint64_t> nobits_bases;
  for (const auto& s : info.elf()->sections())
    if (s.is_nobits()) {
      EXPECT_GE(info.section_bases().at(s.index), file_end);
      nobits_bases.insert(info.section_bases().at(s.index));
    }
  EXPECT_GE(nobits_bases.size(), 2u);
}

TEST(ElfFileInfo, DynamicProgramFacts) {
  auto info = info_of("a64_dyn.elf");
  EXPECT_TRUE(info.is_pic());
  // Each library name is followed by a semicolon, the last one too; a program without any gives an
  // empty string.
  EXPECT_EQ(info.dependencies(), "liba64lib.so;");
  // Functions exported and imported stand in .symtab and .dynsym: both count.
  int in_tables = 0;
  // The comparison adds 0 or 1 per symbol, so a function listed in both tables adds 2.
  for (const auto& s : info.elf()->sections())
    if (s.type == elf::SHT_SYMTAB || s.type == elf::SHT_DYNSYM)
      for (const auto& sym : info.elf()->symbols(s)) in_tables += sym.type == elf::STT_FUNC;
  EXPECT_EQ(info.function_count(), in_tables);
}

TEST(ElfFileInfo, DataSectionsAndStrings) {
  auto info = info_of("cm4_app.elf");
  const ElfFile& elf = *info.elf();
  EXPECT_FALSE(ElfFileInfo::is_data_section(nullptr));
  EXPECT_TRUE(ElfFileInfo::is_data_section(elf.section_by_name(".data")));
  // The second argument asks for read-only data, which rules out the writable .data and keeps
  // .rodata.
  EXPECT_FALSE(ElfFileInfo::is_data_section(elf.section_by_name(".data"), true));
  EXPECT_TRUE(ElfFileInfo::is_data_section(elf.section_by_name(".rodata"), true));
  EXPECT_FALSE(ElfFileInfo::is_data_section(elf.section_by_name(".bss")));
  EXPECT_FALSE(ElfFileInfo::is_data_section(elf.section_by_name(".text")));
  EXPECT_FALSE(ElfFileInfo::is_data_section(elf.section_by_name(".comment")));

  auto strings = info.extract_strings();
  // Keyed by address so that a string can be found from its symbol; at() throws, and so fails the
  // test, if no string starts exactly there.
  std::map<uint64_t, std::string> by_addr(strings.begin(), strings.end());
  EXPECT_EQ(by_addr.at(find_symbol(elf, "banner")->value), "corvalent cortex-m fixture");
  EXPECT_EQ(by_addr.at(find_symbol(elf, "greeting")->value), "hello firmware");
  for (const auto& [addr, text] : strings) {
    EXPECT_GE(text.size(), 4u);
    EXPECT_EQ(text.find('\n'), std::string::npos);
  }

  // Runs: 4 bytes are enough, 3 are not, a line feed splits, tab stays, 0x80 ends.
  auto rel = info_of("rel_layout.o");  // .data = "ABCD\0EFGH\0..." at synthetic base 0x140
  auto rs = rel.extract_strings();
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(rs[0], (std::pair<uint64_t, std::string>{0x140, "ABCD"}));
  // 0x140 plus four letters and the zero byte gives 0x145.
  EXPECT_EQ(rs[1], (std::pair<uint64_t, std::string>{0x145, "EFGH"}));
  // The argument is the shortest run accepted, so a minimum of 5 drops both four-letter strings.
  EXPECT_TRUE(rel.extract_strings(5).empty());
}

TEST(ElfFileInfo, FatbinTestUsesTheCudaToolOnlyForAFatbinSection) {
  const test_files::ScratchDir scratch("fatbin_tool_");
  const std::string dir = scratch.root.string();
  std::string log = dir + "/calls.log";
  std::string tool = dir + "/cuobjdump";
  {
    // The inner scope closes the stream before the script is run: its text must be flushed, and
    // Linux refuses to execute a file still open for writing.
    std::ofstream t(tool);
    t << "#!/bin/sh\necho \"$@\" >> " << log << "\nexit ${FAKE_CUOBJDUMP_STATUS:-0}\n";
  }
  ::chmod(tool.c_str(), 0755);
  ::setenv("CUDA_TOOL_OBJDUMP", tool.c_str(), 1);
  ::unsetenv("FAKE_CUOBJDUMP_STATUS");
  std::remove(log.c_str());

  auto& logger = logging::get_logger("fennick");
  auto capture = std::make_shared<logging::CaptureHandler>();
  logger.add_handler(capture);

  auto [fat, libs] = is_cuda_fatbin(kFx + "/fatbin.elf", logger);
  EXPECT_TRUE(fat);
  EXPECT_EQ(libs, std::vector<std::string>{"libcuda.so"});
  EXPECT_TRUE(info_of("fatbin.elf").is_fatbin());
  EXPECT_FALSE(is_cuda_fatbin(kFx + "/cm4_app.elf", logger).first);
  // A file that cannot be opened answers false and does not throw.
  EXPECT_FALSE(is_cuda_fatbin(kFx + "/missing.elf", logger).first);
  std::ifstream calls(log);
  std::string line;
  int n = 0;
  while (std::getline(calls, line)) {
    EXPECT_NE(line.find("-all "), std::string::npos);
    EXPECT_NE(line.find("fatbin.elf"), std::string::npos);
    ++n;
  }
  // One call comes from the direct check and one through ElfFileInfo. The firmware and the missing
  // file add none, so the tool is not run for them.
  EXPECT_EQ(n, 2);

  // A fatbin section the tool refuses is not a fatbin, and says so.
  ::setenv("FAKE_CUOBJDUMP_STATUS", "1", 1);
  EXPECT_FALSE(is_cuda_fatbin(kFx + "/fatbin.elf", logger).first);
  EXPECT_TRUE(capture->contains("fatbin.elf", logging::WARNING));
  ::setenv("CUDA_TOOL_OBJDUMP", (dir + "/no-such-tool").c_str(), 1);
  // A tool that cannot be started makes the flag false; building the info still succeeds.
  EXPECT_FALSE(info_of("fatbin.elf").is_fatbin());
  ::unsetenv("CUDA_TOOL_OBJDUMP");
  ::unsetenv("FAKE_CUOBJDUMP_STATUS");
  // The logger is held by reference and outlives this test, so a handler left on it would go on
  // capturing messages from later ones.
  logger.remove_handler(capture);
}

}  // namespace
}  // namespace corvalent
