// The fatbin test, cubin and PTX discovery, kernel-to-host linking and the report, run
// against the CUDA tool stand-ins and a host ELF that carries two cubins and a PTX text.
#include <gtest/gtest.h>
#include <unistd.h>

#include "cuda/fennick.h"
#include "cuda_test_util.h"
#include "test_files.h"

namespace {

using namespace cuda_test;
using fennick::CudaAnalyser;
using fennick::CudaCubinSymbol;

// kFx is defined in a header included above this line, so it is initialised before this constant
// is built from it.
const std::string kHost = kFx + "/cuda_host.elf";
// The row order matters. The first scale row belongs to other.elf and must be passed over; of the
// two scale rows for cuda_host.elf, the one ending in @first comes earlier and must win. addk has
// a single row, and _Z6helperv has none, so it stays unlinked.
const std::string kHostSymmap =
    "name,long_name,start_address,size,namespace,container\r\n"
    "scale,_ZN2ns5scaleEPff,66412,60,ns,other.elf\r\n"
    "addk,_Z4addkPi,66352,60,,cuda_host.elf\r\n"
    "scale,_ZN2ns5scaleEPff@first,66412,60,ns,cuda_host.elf\r\n"
    "scale,_ZN2ns5scaleEPff,66412,60,ns,cuda_host.elf\r\n";

// Has to run before an analyser is built on the returned path, because the constructor reads the
// map and throws if the file is missing.
std::string host_symmap(const std::string& dir) {
  write(dir + "/host.symmap.csv", kHostSymmap);
  return dir + "/host.symmap.csv";
}

// Gives the first symbol with that mangled name, or null. The pointer leads into the caller's
// vector, so it is valid only while that vector lives unchanged; callers assert it before they
// dereference it.
const CudaCubinSymbol* find(const std::vector<CudaCubinSymbol>& symbols, const std::string& mangled) {
  for (const auto& s : symbols)
    if (s.mangled_name == mangled) return &s;
  return nullptr;
}

TEST(CudaToolPaths, VariableWinsEvenEmptyThenPathThenBareName) {
  const test_files::ScratchDir scratch("fennick_tools_");
  const std::string dir = scratch.root.string();
  {
    // The file does not exist, yet the path comes back unchanged: locating a tool does not check
    // that a path taken from the variable leads anywhere.
    EnvVar objdump("CUDA_TOOL_OBJDUMP", dir + "/no-such-tool");
    // Set but empty still counts as set, so the result is an empty path and not a search of PATH.
    EnvVar filt("CUDA_TOOL_FILT", "");
    EnvVar path("PATH", kStandIns);
    ::unsetenv("CUDA_TOOL_DISASSM");
    auto t = fennick::CudaToolPaths::locate();
    EXPECT_EQ(t.objdump, dir + "/no-such-tool");
    EXPECT_EQ(t.filt, "");
    EXPECT_EQ(t.disassm, kStandIns + "/nvdisasm");
  }
  // The inner scope has ended and restored its variables. PATH now names a scratch folder with no
  // tools in it, so the search fails and the bare program name is the last resort.
  EnvVar path("PATH", dir);
  ::unsetenv("CUDA_TOOL_OBJDUMP");
  EXPECT_EQ(fennick::CudaToolPaths::locate().objdump, "cuobjdump");
}

TEST(CudaAnalyser, ConstructorReadsTheSymbolMapAndNamesTheElf) {
  const test_files::ScratchDir scratch("fennick_ctor_");
  const std::string dir = scratch.root.string();
  Captured log("ctor");
  write(dir + "/header.csv", "name,long_name,start_address,size,namespace,container\r\n");
  // No file exists at this ELF path. Construction reads the symbol map and takes the name from the
  // path, without needing the ELF itself.
  CudaAnalyser a("some/dir/app.elf", dir + "/header.csv", log.logger, stand_ins());
  EXPECT_EQ(a.elf_file_name(), "app.elf");
  EXPECT_EQ(a.elf_file_path(), "some/dir/app.elf");
  EXPECT_EQ(a.df_symmap().columns().size(), 6u);
  EXPECT_TRUE(a.df_symmap().rows().empty());
  // Every row is as wide as the header: a short record is padded with empty cells, the
  // cells of a long one past the header dropped; a row added by hand must fit too.
  write(dir + "/ragged.csv", "name,long_name,start_address,size,namespace,container\r\nk\r\nk,l,0,0,,app.elf,x\r\n");
  // The table is copied into a local because the analyser is a temporary that is gone at the end
  // of this statement.
  fennick::SymbolMapTable map = CudaAnalyser("app.elf", dir + "/ragged.csv", log.logger, stand_ins()).df_symmap();
  using Row = fennick::SymbolMapTable::Row;
  ASSERT_EQ(map.rows().size(), 2u);
  // The record holds one cell, k, and the five missing ones become nullopt.
  EXPECT_EQ(map.rows()[0], (Row{"k", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
  // An empty cell inside a record also reads as nullopt, as the namespace does here, while the
  // seventh cell, x, is cut off.
  EXPECT_EQ(map.rows()[1], (Row{"k", "l", "0", "0", std::nullopt, "app.elf"}));
  // Five and seven cells are both refused against a header of six. Unlike records read from a
  // file, rows added by hand are not padded or cut.
  EXPECT_THROW(map.add_row(Row(5)), std::invalid_argument);
  EXPECT_THROW(map.add_row(Row(7)), std::invalid_argument);
  map.add_row(Row(6));
  EXPECT_EQ(map.rows().size(), 3u);
  EXPECT_EQ(CudaAnalyser("app.elf", dir + "/header.csv", log.logger, stand_ins()).elf_file_name(), "app.elf");

  write(dir + "/empty.csv", "");
  // A file without a header, a missing file and an empty path each make the constructor throw, so
  // no analyser exists without a usable table.
  EXPECT_ANY_THROW(CudaAnalyser("app.elf", dir + "/empty.csv", log.logger, stand_ins()));
  EXPECT_ANY_THROW(CudaAnalyser("app.elf", dir + "/missing.csv", log.logger, stand_ins()));
  EXPECT_ANY_THROW(CudaAnalyser("app.elf", "", log.logger, stand_ins()));
  // The logger captures from DEBUG up, so this shows that the failures above are reported by
  // exception alone and not logged as well.
  EXPECT_TRUE(log.capture->records().empty());
}

TEST(CudaAnalyser, HostSymbolIsTheFirstRowOfThisElfWithTheNameHoldingTheMangledNameAsText) {
  const test_files::ScratchDir scratch("fennick_match_");
  const std::string dir = scratch.root.string();
  Captured log("match");
  write(dir + "/m.csv",
        "name,long_name,start_address,size,namespace,container\r\n"
        "k,_Z1kv,0,0,,other.elf\r\n"          // another ELF
        "x,_Z1kv,0,0,,app.elf\r\n"            // another short name
        "k,,0,0,,app.elf\r\n"                 // no long name
        "k,pre_Z1kv.first,0,0,,app.elf\r\n"   // holds the name: the first match
        "k,_Z1kv,0,0,,app.elf\r\n"
        "d,_Z1dXv,0,0,,app.elf\r\n"           // "." in a name is a dot, not any character
        "e,a[b,0,0,,app.elf\r\n");            // not a pattern: no error for "["
  CudaAnalyser a("app.elf", dir + "/m.csv", log.logger, stand_ins());
  // The first three rows fail on container, short name and empty long name in turn. The fourth
  // contains _Z1kv and wins over the exact match after it, and its whole long name is returned,
  // not the part that matched.
  EXPECT_EQ(a.find_host_symbol("_Z1kv", "k"), "pre_Z1kv.first");
  // As a pattern, _Z1d.v would match _Z1dXv. As plain text it does not, and no match gives an
  // empty string.
  EXPECT_EQ(a.find_host_symbol("_Z1d.v", "d"), "");
  EXPECT_EQ(a.find_host_symbol("a[b", "e"), "a[b");
  EXPECT_EQ(a.find_host_symbol("_Z1kv", "nobody"), "");

  write(dir + "/nocol.csv", "name,start_address\r\nk,0\r\n");
  CudaAnalyser b("app.elf", dir + "/nocol.csv", log.logger, stand_ins());
  // The constructor accepted a header without long_name and container; the missing columns show up
  // at the first lookup, as an exception and not as an empty result.
  EXPECT_THROW(b.find_host_symbol("_Z1kv", "k"), std::out_of_range);
}

TEST(CudaAnalyser, FatbinTestNeedsTheSectionAndTheTool) {
  Captured log("fattest");
  // The pair holds the verdict and the CUDA libraries that the ELF depends on.
  auto [fat, needed] = CudaAnalyser::is_cuda_fatbin(kHost, log.logger, stand_ins());
  EXPECT_TRUE(fat);
  EXPECT_EQ(needed, std::vector<std::string>{"libcudart.so.13"});
  // The extra parentheses keep the commas inside the braces from being read as separate macro
  // arguments.
  EXPECT_EQ(CudaAnalyser::is_cuda_fatbin(kFx + "/cuda_host_plain.elf", log.logger, stand_ins()),
            (std::pair<bool, std::vector<std::string>>{false, {}}));
  // An unreadable path answers false and does not throw, so a caller can probe arbitrary files.
  EXPECT_FALSE(CudaAnalyser::is_cuda_fatbin(kFx + "/no-such.elf", log.logger, stand_ins()).first);
  auto broken = stand_ins();
  // The same host that passed above now fails, because the object dump tool cannot be run.
  broken.objdump = kFx + "/no-such-tool";
  EXPECT_FALSE(CudaAnalyser::is_cuda_fatbin(kHost, log.logger, broken).first);
}

TEST(CudaAnalyser, AnalyseListsCubinsInListingOrderWithLinkedKernels) {
  const test_files::ScratchDir scratch("fennick_analyse_");
  const std::string dir = scratch.root.string();
  Captured log("analyse");
  CudaAnalyser a(kHost, host_symmap(dir), log.logger, stand_ins());
  auto r = a.analyse();
  ASSERT_TRUE(r.is_fatbin);
  EXPECT_EQ(r.fatbin.path, kHost);
  EXPECT_EQ(r.fatbin.name, "cuda_host.elf");
  EXPECT_EQ(r.fatbin.symmap, dir + "/host.symmap.csv");
  EXPECT_EQ(r.fatbin.dependencies, std::vector<std::string>{"libcudart.so.13"});
  // The embedded images are numbered 1 to 3 across both kinds: 1 and 3 are cubins, 2 is the PTX
  // text, and each kind goes to its own list.
  ASSERT_EQ(r.fatbin.cubins.size(), 2u);
  EXPECT_EQ(r.fatbin.cubins[0].name, "cuda_host.1.sm_87.cubin");
  EXPECT_EQ(r.fatbin.cubins[1].name, "cuda_host.3.sm_90.cubin");
  ASSERT_EQ(r.fatbin.ptxs.size(), 1u);
  EXPECT_EQ(r.fatbin.ptxs[0].name, "cuda_host.2.sm_90.ptx");

  for (const auto& cubin : r.fatbin.cubins) {
    EXPECT_NE(cubin.bbcfg.find("subgraph \"cluster__Z4addkPi\""), std::string::npos);
    ASSERT_EQ(cubin.symbols.size(), 5u) << cubin.name;
    // The symbols keep their table order: a section first, an object last and the three functions
    // between them. Entries that are not functions are kept too.
    EXPECT_EQ(cubin.symbols[0].type, "STT_SECTION");
    EXPECT_EQ(cubin.symbols[4].type, "STT_OBJECT");
    const auto* add = find(cubin.symbols, "_Z4addkPi");
    const auto* scale = find(cubin.symbols, "_ZN2ns5scaleEPff");
    const auto* helper = find(cubin.symbols, "_Z6helperv");
    ASSERT_TRUE(add && scale && helper);
    EXPECT_EQ(*add, (CudaCubinSymbol{"addk", "_Z4addkPi", "addk", "_Z4addkPi", "STT_FUNC"}));
    // The short name loses both namespace and parameters: ns::scale becomes scale. That is what
    // the map's name column is compared with, and the @first row is the earliest match for this
    // ELF.
    EXPECT_EQ(*scale, (CudaCubinSymbol{"scale", "_ZN2ns5scaleEPff", "ns::scale", "_ZN2ns5scaleEPff@first", "STT_FUNC"}));
    // A function without a map row stays in the list with an empty host symbol.
    EXPECT_EQ(*helper, (CudaCubinSymbol{"helper", "_Z6helperv", "helper", "", "STT_FUNC"}));
    // One linked function is enough: helper has no host symbol, and the answer is still true.
    EXPECT_TRUE(cubin.has_linked_kernel());
  }
  EXPECT_TRUE(log.capture->messages(logging::WARNING).empty());
}

TEST(CudaAnalyser, PlainElfRunsOnlyTheFatbinTest) {
  const test_files::ScratchDir scratch("fennick_plain_");
  const std::string dir = scratch.root.string();
  Captured log("plain");
  EnvVar calls("CUDA_STAND_IN_LOG", dir + "/calls.log");
  CudaAnalyser a(kFx + "/cuda_host_plain.elf", host_symmap(dir), log.logger, stand_ins());
  auto r = a.analyse();
  EXPECT_FALSE(r.is_fatbin);
  // The record stays at its defaults: even the path and name are left unset for an ELF that is not
  // a fat binary.
  EXPECT_EQ(r.fatbin, fennick::CudaFatbin{});
  // An empty log means the ELF was turned down before any tool was started.
  EXPECT_EQ(test_files::read_file(dir + "/calls.log"), "");
}

// The tools run in private folders: a relative ELF path still names the ELF there.
TEST(CudaAnalyser, RelativeElfPathReachesTheToolsAsAbsolute) {
  const test_files::ScratchDir scratch("fennick_relative_");
  const std::string dir = scratch.root.string();
  Captured log("relative");
  const std::string relative = std::filesystem::relative(kHost).string();
  // Guards the test itself: with an absolute path here, the checks below would prove nothing.
  ASSERT_NE(relative[0], '/');
  CudaAnalyser a(relative, host_symmap(dir), log.logger, stand_ins());
  auto r = a.analyse();
  // The result keeps the path as the caller gave it; the absolute form is for the tools.
  EXPECT_EQ(r.fatbin.path, relative);
  ASSERT_EQ(r.fatbin.cubins.size(), 2u);
  EXPECT_EQ(r.fatbin.cubins[0].symbols.size(), 5u);
  EXPECT_FALSE(r.fatbin.cubins[0].bbcfg.empty());
  EXPECT_TRUE(log.capture->messages(logging::WARNING).empty());
}

TEST(CudaAnalyser, BlankLinesOfToolOutputAreSkipped) {
  const test_files::ScratchDir scratch("fennick_blank_");
  const std::string dir = scratch.root.string();
  Captured log("blank");
  // Puts blank lines into the cubin listing, the PTX listing and the symbol table.
  EnvVar blank("CUDA_STAND_IN_BLANK", "lelf,lptx,symbols");
  CudaAnalyser a(kHost, host_symmap(dir), log.logger, stand_ins());
  auto r = a.analyse();
  ASSERT_EQ(r.fatbin.cubins.size(), 2u);
  // The counts equal those of an undisturbed run, five symbols and one PTX, so a blank line
  // neither becomes an entry nor ends the parsing early.
  EXPECT_EQ(r.fatbin.cubins[0].symbols.size(), 5u);
  EXPECT_EQ(r.fatbin.ptxs.size(), 1u);
  EXPECT_TRUE(log.capture->messages(logging::WARNING).empty());
}

TEST(CudaAnalyser, ToolFailuresAreLoggedAndLeaveWhatWasGathered) {
  const test_files::ScratchDir scratch("fennick_fail_");
  const std::string dir = scratch.root.string();
  const std::string symmap = host_symmap(dir);
  struct Case {
    std::string fail;
    // What must survive each failure. When symbols fails, the graph is kept because it was
    // obtained before the symbol table was read; when xelf or bbcfg fails, the cubin stays listed
    // with neither graph nor symbols. A failed lelf does not stop the PTX search, nor does a
    // failed lptx touch the cubins.
    size_t cubins, symbols, ptxs;
    bool bbcfg;
    std::string warning;
  } cases[] = {
      {"xelf", 2, 0, 1, false, "error in find_symbols_inside_cubin Command '"},
      {"bbcfg", 2, 0, 1, false, "error in find_symbols_inside_cubin "},
      {"symbols", 2, 0, 1, true, "error in find_symbols_inside_cubin "},
      {"lelf", 0, 0, 1, false, "error in find_cubins_inside_cuda_fatbin Command '"},
      {"lptx", 2, 5, 0, true, "error in find_ptxs_inside_cuda_fatbin "},
  };
  for (const auto& c : cases) {
    // Each case gets a logger of its own, so a warning from an earlier case cannot satisfy this
    // one.
    Captured log("fail_" + c.fail);
    EnvVar fail("CUDA_STAND_IN_FAIL", c.fail);
    auto r = CudaAnalyser(kHost, symmap, log.logger, stand_ins()).analyse();
    EXPECT_TRUE(r.is_fatbin) << c.fail;
    ASSERT_EQ(r.fatbin.cubins.size(), c.cubins) << c.fail;
    // In the lelf case the list is empty and there is no first cubin to look at.
    if (c.cubins) {
      EXPECT_EQ(r.fatbin.cubins[0].symbols.size(), c.symbols) << c.fail;
      EXPECT_EQ(!r.fatbin.cubins[0].bbcfg.empty(), c.bbcfg) << c.fail;
    }
    EXPECT_EQ(r.fatbin.ptxs.size(), c.ptxs) << c.fail;
    EXPECT_TRUE(log.capture->contains(c.warning, logging::WARNING)) << c.fail;
  }
  // A demangler that fails leaves the mangled name.
  Captured log("fail_filt");
  // Declared after the loop, whose own setting of this variable has been undone by then, so the
  // demangler alone fails here.
  EnvVar fail("CUDA_STAND_IN_FAIL", "filt");
  auto r = CudaAnalyser(kHost, symmap, log.logger, stand_ins()).analyse();
  ASSERT_EQ(r.fatbin.cubins.size(), 2u);
  const auto* add = find(r.fatbin.cubins[0].symbols, "_Z4addkPi");
  ASSERT_TRUE(add);
  EXPECT_EQ(add->demangled_name, "_Z4addkPi");
  // The map still has an addk row holding this mangled name. The link is lost because a row must
  // match by short name too, and without the demangler that name is not addk.
  EXPECT_EQ(add->host_symbol, "");
}

TEST(CudaAnalyser, CubinNamesThatAreNotPlainFileNamesAreRefused) {
  // Refused are the empty name, the two dot names and whatever contains a slash, since a cubin
  // name comes from tool output and is used to form a path.
  for (const char* bad : {"", ".", "..", "../x.cubin", "/tmp/x.cubin", "a/b.cubin"})
    EXPECT_FALSE(fennick::is_safe_cubin_name(bad)) << bad;
  EXPECT_TRUE(fennick::is_safe_cubin_name("app.1.sm_87.cubin"));
  Captured log("unsafe");
  const test_files::ScratchDir scratch("fennick_unsafe_");
  const std::string dir = scratch.root.string();
  CudaAnalyser a(kHost, host_symmap(dir), log.logger, stand_ins());
  auto [bbcfg, symbols] = a.find_cubin_symbols("../cuda_host.1.sm_87.cubin");
  EXPECT_TRUE(bbcfg.empty());
  EXPECT_TRUE(symbols.empty());
  EXPECT_TRUE(log.capture->contains("is not a plain file name", logging::WARNING));
}

TEST(FatbinReport, MembersInOrderFourBlankIndentAsciiNoFinalLineEnd) {
  Captured log("report");
  fennick::CudaFatbin f;
  f.path = "d/app.elf";
  f.name = "app.elf";
  f.symmap = "d/app.sym";
  // The graph text is given here but has no member in the expected report. The second cubin shows
  // that an empty list is written as [] on one line.
  f.cubins = {{"k.1.sm_87.cubin", {{"addk", "_Z4addkPi", "addk", "_Z4addkPi", "STT_FUNC"}}, "digraph {}"},
              {"k.2.sm_90.cubin", {}, ""}};
  f.ptxs = {{"k.3.sm_90.ptx"}, {"caf\xc3\xa9"}};
  const std::string expected =
      "{\n"
      "    \"path\": \"d/app.elf\",\n"
      "    \"name\": \"app.elf\",\n"
      "    \"symmap\": \"d/app.sym\",\n"
      "    \"dependencies\": [],\n"
      "    \"cubins\": [\n"
      "        {\n"
      "            \"name\": \"k.1.sm_87.cubin\",\n"
      "            \"symbols\": [\n"
      "                {\n"
      "                    \"short_name\": \"addk\",\n"
      "                    \"mangled_name\": \"_Z4addkPi\",\n"
      "                    \"demangled_name\": \"addk\",\n"
      "                    \"host_symbol\": \"_Z4addkPi\",\n"
      "                    \"type\": \"STT_FUNC\"\n"
      "                }\n"
      "            ]\n"
      "        },\n"
      "        {\n"
      "            \"name\": \"k.2.sm_90.cubin\",\n"
      "            \"symbols\": []\n"
      "        }\n"
      "    ],\n"
      "    \"ptxs\": [\n"
      "        \"k.3.sm_90.ptx\",\n"
      "        \"caf\\u00e9\"\n"
      "    ]\n"
      "}";
  EXPECT_EQ(fennick::report_text(CudaAnalyser::generate_fatbin_report(f, log.logger)), expected);
  EXPECT_TRUE(log.capture->contains("generating fatbin report", logging::INFO));
}

}  // namespace
