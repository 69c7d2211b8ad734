// The single-ELF analysis: classes, totals and symbol rankings of built and shaped ELFs,
// checked against arm-none-eabi-size's own section table.
#include "elfkit/elf_memory.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "support/errors.h"

namespace {

using wexley::json;

std::string fx(const std::string& name) { return std::string(FIXTURE_DIR) + "/" + name; }

// Copies the first entry with this name, or gives JSON null when there is none; the size-tool
// comparison uses the null to pass over sections that take no memory.
json section_named(const json& report, const std::string& name) {
  for (const auto& s : report["sections"])
    if (s["name"] == name) return s;
  return nullptr;
}

// "name size addr" rows of `arm-none-eabi-size -A`.
std::map<std::string, uint64_t> size_table(const std::string& path) {
  // A file that cannot be opened yields an empty map, so the caller must check for that before
  // trusting the sums.
  std::ifstream in(path);
  std::map<std::string, uint64_t> sizes;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream row(line);
    std::string name;
    uint64_t size = 0, addr = 0;
    // A row counts only if a name, a decimal size and a decimal address all parse. The column
    // titles fail at the size, and the Total row, which has no address, fails at the third field.
    // A row ".text 600 134217728" stores 600 under ".text".
    if (row >> name >> size >> addr && name[0] == '.') sizes[name] = size;
  }
  return sizes;
}

TEST(ElfMemory, WorkedExampleTotals) {
  json r = wexley::wexley_from_elf(fx("mem_worked.elf")).report;
  // Initialised data counts twice, as its flash image and as its RAM copy: ROM is 600 + 200 + 40 =
  // 840 and RAM is 40 + 100 = 140. Comparing the dump also fixes the key order.
  EXPECT_EQ(r["summary"].dump(),
            R"({"rom_total":840,"ram_static_total":140,"code_size":600,"rodata_size":200,"data_size":40,"bss_size":100})");
  EXPECT_EQ(r["architecture"], "cortexm");
  EXPECT_EQ(r["elf_type"], "executable");
  std::vector<std::string> keys;
  for (auto& [k, v] : r.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"elf_path", "elf_type", "architecture", "sections", "summary",
                                            "top_consumers", "all_symbols"}));
  EXPECT_EQ(r["sections"].size(), 4u);  // .comment takes no memory
  EXPECT_EQ(r["sections"][0].dump(),
            R"({"name":".text","address":"0x08000000","size":600,"type":"code","flags":"AX","memory_region":"ROM"})");
  EXPECT_EQ(r["top_consumers"]["rom"][0]["name"], "main");
  EXPECT_EQ(r["top_consumers"]["rom"].size(), 3u);
  EXPECT_EQ(r["top_consumers"]["ram"][0].dump(), R"({"name":"buffer","size":100,"type":"STT_OBJECT"})");
}

TEST(ElfMemory, TopNSlicesLikeAList) {
  // rom holds main 400, table 200, tick 200 (table first: equal sizes keep table order).
  struct Case { long long top_n; std::vector<std::string> names; };
  // A negative top_n drops entries from the end: with three symbols, -1 keeps 3 - 1 = 2, and -5
  // reaches past the start and keeps none. A count above the length, such as 10, returns the whole
  // list.
  for (const Case& c : std::vector<Case>{{0, {}}, {1, {"main"}}, {10, {"main", "table", "tick"}},
                                         {-1, {"main", "table"}}, {-5, {}}}) {
    json rom = wexley::wexley_from_elf(fx("mem_worked.elf"), c.top_n).report["top_consumers"]["rom"];
    std::vector<std::string> names;
    for (auto& e : rom) names.push_back(e["name"]);
    EXPECT_EQ(names, c.names) << "top_n " << c.top_n;
  }
}

TEST(ElfMemory, GnuLinkedFirmwareMatchesSizeTool) {
  json r = wexley::wexley_from_elf(fx("mem_app.elf")).report;
  auto sizes = size_table(fx("mem_app.size"));
  ASSERT_FALSE(sizes.empty());
  uint64_t rom = 0, ram = 0;
  for (auto& [name, size] : sizes) {
    json s = section_named(r, name);
    if (s.is_null()) continue;  // .comment, .ARM.attributes
    EXPECT_EQ(s["size"], size) << name;
    // The totals are rebuilt from the tool's sizes: .bss and .heap need only RAM, .data goes to
    // both sums, and whatever else the report lists is flash.
    if (name == ".bss" || name == ".heap") ram += size;
    else if (name == ".data") rom += size, ram += size;
    else rom += size;
  }
  EXPECT_EQ(r["summary"]["rom_total"], rom);
  EXPECT_EQ(r["summary"]["ram_static_total"], ram);
  // The constructor table stays in flash where the linker put it.
  EXPECT_EQ(section_named(r, ".init_array")["memory_region"], "ROM");
  EXPECT_EQ(section_named(r, ".init_array")["type"], "rodata");
  EXPECT_EQ(section_named(r, ".data")["memory_region"], "RAM");
}

TEST(ElfMemory, SectionShapes) {
  json r = wexley::wexley_from_elf(fx("mem_shapes.elf")).report;
  struct Case { const char* name; const char* type; };
  // A dotted suffix keeps the data class, as in .data.buffers, but merely sharing the first
  // letters does not: .dataX is bss.
  for (const Case& c : std::vector<Case>{{".data", "data"}, {".data.buffers", "data"}, {".dataX", "bss"},
                                         {".init_array", "data"}, {".bss", "bss"}}) {
    EXPECT_EQ(section_named(r, c.name)["type"], c.type) << c.name;
  }
  EXPECT_EQ(section_named(r, ".bss")["size"], 0);
  EXPECT_EQ(section_named(r, ".text")["address"], "0x00000000");
  // NOBITS data and a constructor table with no program headers take RAM only (the
  // rodata is the dynamic symbol table yaml2obj adds).
  const json& sum = r["summary"];
  // The rodata size is read from the report because yaml2obj decides it; only the 64 bytes beside
  // it are fixed by the test.
  EXPECT_EQ(sum["rom_total"], 64 + sum["rodata_size"].get<int>());
  EXPECT_EQ(sum["data_size"], 56);
  EXPECT_EQ(sum["bss_size"], 8);
  // This 64 is data 56 + bss 8. It is a different sum from the 64 in rom_total, since bss takes no
  // flash.
  EXPECT_EQ(sum["ram_static_total"], 64);
  const json& all = r["all_symbols"];
  EXPECT_FALSE(all.contains("absolute"));
  EXPECT_FALSE(all.contains("stray"));
  // Same-named file-locals stay apart; the later table's copy of a global wins.
  EXPECT_EQ(all["a.c_init"]["size"], 12);
  // The key of a file-local joins file name, underscore and symbol name, while a global such as
  // start keeps its bare name.
  EXPECT_EQ(all["b.c_init"]["size"], 20);
  EXPECT_EQ(all["start"]["size"], 12);
  EXPECT_EQ(all["pool"].dump(), R"({"size":32,"type":"STT_OBJECT","region":"RAM","section_type":"data"})");
  // Both copies of start rank; the top lists use the bare names.
  EXPECT_EQ(r["top_consumers"]["rom"].size(), 4u);
}

TEST(ElfMemory, ConstructorTablesCountWhereTheyLoad) {
  wexley::ElfMemory m = wexley::wexley_from_elf(fx("mem_arrays.elf"));
  struct Case { const char* name; const char* type; const char* region; };
  for (const Case& c : std::vector<Case>{{".preinit_array", "rodata", "ROM"}, {".init_array", "rodata", "ROM"},
                                         {".fini_array", "data", "RAM"}}) {
    json s = section_named(m.report, c.name);
    EXPECT_EQ(s["type"], c.type) << c.name;
    EXPECT_EQ(s["memory_region"], c.region) << c.name;
  }
  // The copied table is RAM at run time and flash in the image.
  EXPECT_EQ(m.report["summary"].dump(),
            R"({"rom_total":280,"ram_static_total":12,"code_size":256,"rodata_size":12,"data_size":12,"bss_size":0})");
  ASSERT_EQ(m.load_images.size(), 1u);
  EXPECT_EQ(m.load_images[0].section, ".fini_array");
  // The load address is 0x10c = 268 bytes past 0x08000000, which equals the 256 bytes of code plus
  // the 12 of rodata. The table's own 12 bytes bring rom_total to 280.
  EXPECT_EQ(m.load_images[0].load_address, 0x0800010cu);
  EXPECT_EQ(m.load_images[0].size, 12u);
}

TEST(ElfMemory, RelocatableAndForeignMachines) {
  json o = wexley::wexley_from_elf(fx("mem_a.o")).report;
  EXPECT_EQ(o["elf_type"], "relocatable");
  // An unlinked object has no memory regions yet, but its sections are still classed, so code_size
  // and the rom ranking must be filled all the same.
  for (auto& s : o["sections"]) EXPECT_TRUE(s["memory_region"].is_null()) << s["name"];
  EXPECT_GT(o["summary"]["code_size"].get<uint64_t>(), 0u);
  EXPECT_FALSE(o["top_consumers"]["rom"].empty());

  json w = wexley::wexley_from_elf(fx("mem_wide.elf")).report;
  EXPECT_EQ(w["architecture"], "EM_X86_64");
  EXPECT_EQ(w["elf_type"], "executable");
  // Addresses are padded to at least eight hex digits; one above 32 bits grows to nine and must
  // not be cut.
  EXPECT_EQ(section_named(w, ".far")["address"], "0x100000000");
  EXPECT_TRUE(w["all_symbols"].empty());
}

TEST(ElfMemory, BadInputNamesTheFile) {
  // Three kinds of bad input: a path that does not exist, an ELF cut short, and a readable text
  // file that is no ELF.
  for (const std::string& path : {fx("no_such.elf"), fx("truncated.elf"), std::string(FIXTURE_SRC_DIR) + "/elfkit/mem.ld"}) {
    // Caught by hand, since both the error code and the message need checking; ADD_FAILURE reports
    // a path that was accepted.
    try {
      wexley::wexley_from_elf(path);
      ADD_FAILURE() << path;
    } catch (const corvalent::CorvalentException& e) {
      EXPECT_EQ(e.error_code, corvalent::CorvalentError::BAD_INPUT_ERROR);
      EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    }
  }
}

}  // namespace
