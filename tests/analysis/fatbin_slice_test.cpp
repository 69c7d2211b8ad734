// The fatbin outputs of a CUDA host program and the slice-to-call-graph conversion, through
// `process`, with the CUDA tool stand-ins.
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "driver/process.h"
#include "support/csv.h"
#include "support/errors.h"
#include "test_files.h"

namespace corvalent {
namespace {

namespace fs = std::filesystem;

std::string fixture(const std::string& name) { return std::string(FIXTURE_DIR) + "/" + name; }

class FatbinAndSlice : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests that run at the same time out of each other's files,
    // which TearDown deletes with the whole directory.
    dir = fs::temp_directory_path() /
          ("corvalent_fatbin_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
    log.set_level(logging::DEBUG);
    log.propagate = false;
    // The logger is looked up by name, so a handler added by an earlier test could still be
    // attached; dropping it leaves this test's capture alone.
    log.clear_handlers();
    log.add_handler(capture);
    const std::string stand_ins = STAND_IN_DIR;
    ::setenv("CUDA_TOOL_OBJDUMP", (stand_ins + "/cuobjdump").c_str(), 1);
    ::setenv("CUDA_TOOL_DISASSM", (stand_ins + "/nvdisasm").c_str(), 1);
    ::setenv("CUDA_TOOL_FILT", (stand_ins + "/cu++filt").c_str(), 1);
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string path(const std::string& name) const { return (dir / name).string(); }

  // name -> (long name, address) of a symbol map.
  std::map<std::string, std::pair<std::string, uint64_t>> symbols_of(const std::string& symmap) {
    std::map<std::string, std::pair<std::string, uint64_t>> out;
    auto rows = csv::parse(test_files::read_file(symmap));
    // Starts at 1 to skip the header. Addresses are read as decimal, and a later row with the same
    // name replaces an earlier one.
    for (size_t i = 1; i < rows.size(); ++i) out[rows[i][0]] = {rows[i][1], std::stoull(rows[i][2])};
    return out;
  }

  fs::path dir;
  logging::Logger& log = logging::get_logger("test.fatbin");
  // googletest builds a new fixture object for each test, so the capture starts empty.
  std::shared_ptr<logging::CaptureHandler> capture = std::make_shared<logging::CaptureHandler>();
};

TEST_F(FatbinAndSlice, CudaHostGetsItsReportAndPerCubinOutputs) {
  // The unnamed stream closes at the end of this statement, so the file is complete before
  // `process` reads it.
  std::ofstream(path("deps.json")) << R"({"cuda_host.elf": {"__cudaLaunchKernel": "libcudart.so.13"}})";
  ProcessOptions o{.analyser = {.elf_file_path = fixture("cuda_host.elf")},
                   .out_sym_map_file = path("host.symmap.csv"),
                   .out_plot_file = path("host.dot"),
                   .deps_info_file = path("deps.json"),
                   .log = &log};
  process(o);
  const std::string report = test_files::read_file(path("cuda_host.elf.fatbin.json"));
  ASSERT_FALSE(report.empty()) << fmt::format("{}", fmt::join(capture->messages(), "\n"));
  EXPECT_NE(report.find("\"name\": \"cuda_host.1.sm_87.cubin\""), std::string::npos);
  // Matches the exact line breaks and indentation, so a change in JSON layout fails here too.
  EXPECT_NE(report.find("\"dependencies\": [\n        \"libcudart.so.13\"\n    ]"), std::string::npos);
  EXPECT_TRUE(capture->contains("gpu_runtime_lib: libcudart.so.13", logging::INFO));
  EXPECT_TRUE(capture->contains("gpu_entry_function: __cudaLaunchKernel", logging::INFO));

  const auto host = symbols_of(path("host.symmap.csv"));
  ASSERT_TRUE(host.contains("addk"));
  for (const char* cubin : {"cuda_host.1.sm_87.cubin", "cuda_host.3.sm_90.cubin"}) {
    const std::string c = cubin;
    const std::string symmap = test_files::read_file(path(c + ".symmap.csv"));
    // The long name carries the cubin's name before the colon, which keeps the same kernel apart
    // in the two cubins.
    EXPECT_NE(symmap.find("addk," + c + ":_Z4addkPi,0,0,," + c + "\r\n"), std::string::npos) << symmap;
    EXPECT_TRUE(symmap.ends_with("__cudaLaunchKernel,__cudaLaunchKernel,0,0,,libcudart.so.13\r\n")) << symmap;
    const std::string dot = test_files::read_file(path(c + ".callgraph.dot"));
    EXPECT_NE(dot.find("\"__cudaLaunchKernel\" -> \"" + c + ":_Z4addkPi\";\n"), std::string::npos) << dot;
    const std::string blocks = test_files::read_file(path(c + ".blocks.csv"));
    // The instruction field is quoted because it contains a line break.
    EXPECT_NE(blocks.find(c + ":_Z4addkPi," + c + ":_Z4addkPi,0x80,0xa0,\"EXIT\n\",," + c + "\r\n"), std::string::npos)
        << blocks;
  }
  EXPECT_TRUE(capture->messages(logging::WARNING).empty());

  // A plain host: no fatbin step at all.
  capture->clear();
  // The options are reused, so the plot and dependency paths stay set; only the ELF and symbol map
  // change.
  o.analyser.elf_file_path = fixture("cuda_host_plain.elf");
  o.out_sym_map_file = path("plain.symmap.csv");
  process(o);
  EXPECT_FALSE(fs::exists(path("cuda_host_plain.elf.fatbin.json")));
  EXPECT_FALSE(capture->contains("generating fatbin file"));
}

TEST_F(FatbinAndSlice, SliceDataGetsItsCalleesAndACallGraph) {
  // The symbol map of the ELF is written beside the slice data first ("<base>.sym").
  const std::string slice = path("run.segments.csv");
  std::ofstream(slice) << "r.from_addr,r.to_addr,s1.name,s2.name,r.asm,r.addrs,s1.long_name,s2.long_name,"
                          "r.src_location,r.loop_flags\r\n";
  ProcessOptions o{.analyser = {.elf_file_path = fixture("cuda_host_plain.elf")}, .slice_to_cfg = slice, .log = &log};
  process(o);
  const auto sym = symbols_of(path("run.segments.sym"));
  ASSERT_TRUE(sym.contains("addk") && sym.contains("scale") && sym.contains("_start"));
  const auto& [add, add_addr] = sym.at("addk");
  const auto& [scale, scale_addr] = sym.at("scale");
  const std::string start = sym.at("_start").first;
  // The subtraction is unsigned, so `scale` must lie above `addk`. If it starts 32 bytes later,
  // this gives "0x20" and the row reads `<addk+0x20>`.
  const std::string to_scale = fmt::format("{:#x}", scale_addr - add_addr);

  auto row = [&](const std::string& caller, const std::string& asm_text, const std::string& callee = "") {
    return csv::format_row({std::string("0x0"), std::string("0x4"), std::string("c"), std::string(), asm_text,
                            std::string("0"), caller, callee, std::string(), std::string("0")});
  };
  // Must be read before the next statement, which truncates the file on opening.
  const std::string header = test_files::read_file(slice);
  std::ofstream(slice) << header << row(start, "mov x0, x1\nbl 0x1 <" + add + ">")  // by name
                       << row(start, "b 0x2 <" + add + "+" + to_scale + ">")       // lands on another symbol
                       << row(start, "b 0x3 <" + add + "+0x4>")                    // inside the target
                       << row(start, "bl 0x4 <operator+>")                         // a "+" that is no offset
                       << row(start, "bl 0x5 <" + add + ">", "kept")               // callee already known
                       << row(start, "ret")                                        // no annotation
                       << row(start, "bl 0x6 <nosuch+0x10>")
                       << row(start, "b 0x7 <" + add + "+0x100000>")
                       << row("a", "nop", "b") << row("a_b", "nop");
  process(o);
  auto rows = csv::parse(test_files::read_file(slice + ".updated"));
  // The header plus ten rows; column 7 is s2.long_name, the callee.
  ASSERT_EQ(rows.size(), 11u);
  EXPECT_EQ(rows[1][7], add);
  EXPECT_EQ(rows[2][7], scale);
  // These rows stay without a callee: an offset inside the target, two unknown names, a plain
  // return, and an offset that reaches no symbol's start.
  for (size_t r : {3, 4, 6, 7, 8}) EXPECT_EQ(rows[r][7], "") << r;
  EXPECT_EQ(rows[5][7], "kept");
  // Rows 1 and 2 only; "kept" was there before.
  EXPECT_TRUE(capture->contains("stcfg: added missing 2 target symbols from slice data", logging::INFO));
  EXPECT_TRUE(capture->contains("stcfg: jum to symbol operator+ without offset missing from map", logging::ERROR));
  EXPECT_TRUE(capture->contains("stcfg: jum to symbol nosuch with offset 16 missing from map", logging::ERROR));
  EXPECT_TRUE(capture->contains("stcfg: jumping outside symbol " + start + " to " + add, logging::DEBUG));
  // 0x100000 from row 8, printed in decimal.
  EXPECT_TRUE(capture->contains("stcfg: strange jump with offset 1048576 from " + start + " to " + add, logging::DEBUG));
  // Nodes appear once, in order of first use, although eight rows share the caller `_start`. A row
  // without a callee adds no edge, so "a_b" stands alone.
  EXPECT_EQ(test_files::read_file(path("run.segments.dot")),
            "digraph {\n\"" + start + "\";\n\"" + add + "\";\n\"" + start + "\" -> \"" + add + "\";\n\"" + scale +
                "\";\n\"" + start + "\" -> \"" + scale + "\";\n\"kept\";\n\"" + start +
                "\" -> \"kept\";\n\"a\";\n\"b\";\n\"a\" -> \"b\";\n\"a_b\";\n}");

  // The ELF is valid and only the slice file is absent, so the error must come from the slice
  // path.
  ProcessOptions bad{.analyser = {.elf_file_path = fixture("cuda_host_plain.elf")}, .slice_to_cfg = path("none.csv"),
                     .log = &log};
  try {
    process(bad);
    // Reached only if `process` returns without throwing.
    FAIL();
  } catch (const CorvalentException& e) {
    EXPECT_EQ(e.error_code, CorvalentError::BAD_INPUT_ERROR);
    EXPECT_EQ(e.message, "invalid slice data filepath");
  }
}

}  // namespace
}  // namespace corvalent
