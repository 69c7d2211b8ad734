// The per-cubin outputs: symbol map, call graph and blocks table.
#include <gtest/gtest.h>

#include "cuda/cubin_outputs.h"
#include "cuda_test_util.h"
#include "support/csv.h"
#include "test_files.h"

namespace {

using namespace cuda_test;
using fennick::CudaCubin;
using fennick::CudaCubinSymbol;

// Column order and CRLF line ends are part of the expected output, since the files are compared
// byte for byte.
const std::string kHeader = "name,long_name,start_address,size,namespace,container\r\n";

// Builds a function symbol with a host symbol that is not empty, which is what gets it into the
// outputs. The short name is set to the full demangled name, namespace included.
CudaCubinSymbol linked(const std::string& mangled, const std::string& demangled) {
  return {demangled, mangled, demangled, "host_" + mangled, "STT_FUNC"};
}

TEST(CubinSymbolMapAndCallGraph, LinkedKernelsAndTheLaunchPair) {
  const test_files::ScratchDir scratch("fennick_symmap_");
  const std::string dir = scratch.root.string();
  Captured log("symmap");
  // The expected files contain add, mul twice and operator,: f drops out for its empty host
  // symbol, and g for its type although it has one.
  CudaCubin cubin{"k.sm_87.cubin",
                  {linked("_Z3addPi", "add"),
                   {"f", "_Z1fv", "f", "", "STT_FUNC"},          // no host symbol
                   {"g", "g", "g", "host_g", "STT_OBJECT"},       // not a function
                   linked("_Z3mulPi", "ns::mul"),
                   linked("_Z3mulPi", "ns::mul"),                 // listed twice: written twice
                   linked("_Z1cv", "operator,")},
                  ""};
  // The launch entry is added when both the library and the entry name are given; one without the
  // other changes nothing.
  struct Case {
    std::string lib, entry;
    bool pair;
  } cases[] = {{"", "", false}, {"libcudart.so.13", "", false}, {"", "launch", false},
               {"libcudart.so.13", "__cudaLaunchKernel", true}};
  for (const auto& c : cases) {
    fennick::generate_cubin_symmap(cubin, dir, c.lib, c.entry, log.logger);
    // The folder is passed with a trailing slash here and without one above; both files must land
    // in the same place.
    fennick::generate_cubin_callgraph(cubin, dir + "/", c.lib, c.entry, log.logger);
    // The long name is the cubin name, a colon and the mangled name, which keeps equal kernels of
    // different cubins apart. ns::mul is written as mul with the namespace column left empty, and
    // operator, is quoted because of its comma.
    std::string symmap = kHeader + "add,k.sm_87.cubin:_Z3addPi,0,0,,k.sm_87.cubin\r\n" +
                         "mul,k.sm_87.cubin:_Z3mulPi,0,0,,k.sm_87.cubin\r\n" +
                         "mul,k.sm_87.cubin:_Z3mulPi,0,0,,k.sm_87.cubin\r\n" +
                         "\"operator,\",k.sm_87.cubin:_Z1cv,0,0,,k.sm_87.cubin\r\n";
    std::string dot = "digraph {\n\"k.sm_87.cubin:_Z3addPi\";\n\"k.sm_87.cubin:_Z3mulPi\";\n"
                      "\"k.sm_87.cubin:_Z3mulPi\";\n\"k.sm_87.cubin:_Z1cv\";\n";
    if (c.pair) {
      symmap += "__cudaLaunchKernel,__cudaLaunchKernel,0,0,,libcudart.so.13\r\n";
      // The launch entry becomes a node with one edge to each listed kernel, so a kernel listed
      // twice gets two edges.
      dot += "\"__cudaLaunchKernel\";\n"
             "\"__cudaLaunchKernel\" -> \"k.sm_87.cubin:_Z3addPi\";\n"
             "\"__cudaLaunchKernel\" -> \"k.sm_87.cubin:_Z3mulPi\";\n"
             "\"__cudaLaunchKernel\" -> \"k.sm_87.cubin:_Z3mulPi\";\n"
             "\"__cudaLaunchKernel\" -> \"k.sm_87.cubin:_Z1cv\";\n";
    }
    // The closing brace ends the file without a line end.
    dot += "}";
    EXPECT_EQ(test_files::read_file(dir + "/k.sm_87.cubin.symmap.csv"), symmap) << c.lib << "/" << c.entry;
    EXPECT_EQ(test_files::read_file(dir + "/k.sm_87.cubin.callgraph.dot"), dot) << c.lib << "/" << c.entry;
  }
  CudaCubin empty{"e.cubin", {}, ""};
  // Without kernels the launch row is still written, as it depends on the two names and not on the
  // symbols.
  fennick::generate_cubin_symmap(empty, dir, "lib", "launch", log.logger);
  fennick::generate_cubin_callgraph(empty, dir, "", "", log.logger);
  EXPECT_EQ(test_files::read_file(dir + "/e.cubin.symmap.csv"), kHeader + "launch,launch,0,0,,lib\r\n");
  EXPECT_EQ(test_files::read_file(dir + "/e.cubin.callgraph.dot"), "digraph {\n}");
  EXPECT_TRUE(log.capture->contains("generating cubin symmap file", logging::INFO));
  EXPECT_TRUE(log.capture->contains("generating cubin callgraph file", logging::INFO));
}

TEST(CubinOutputs, NamesFromToolsNeverLeaveTheOutputFolder) {
  const test_files::ScratchDir scratch("fennick_escape_");
  const std::string dir = scratch.root.string();
  Captured log("escape");
  // An empty folder gives a bare relative name, not one that starts at the root, and a trailing
  // slash is not doubled.
  EXPECT_EQ(fennick::cubin_output_path("", "k.cubin", ".symmap.csv"), "k.cubin.symmap.csv");
  EXPECT_EQ(fennick::cubin_output_path("d/", "k.cubin", ".x"), "d/k.cubin.x");
  for (const char* bad : {"../k.cubin", "a/k.cubin", ".."}) {
    CudaCubin cubin{bad, {linked("_Z1kv", "k")}, "digraph { }"};
    // The output folder is a subfolder, so that a name starting with ../ would land in the scratch
    // folder itself, where the check after the loop can see it.
    EXPECT_THROW(fennick::generate_cubin_data(cubin, dir + "/sub", dir + "/sub", dir + "/sub/x.blocks.csv", "", "",
                                              log.logger),
                 std::invalid_argument)
        << bad;
  }
  // This is where ../k.cubin would have put its symbol map. The name must be refused before a file
  // is written, not afterwards.
  EXPECT_FALSE(std::filesystem::exists(dir + "/k.cubin.symmap.csv"));
}

// The fixture cubin as the disassembler stand-in draws it: the host blocks-table contract
// (end addresses, "0x" without padding, a line end after every instruction, sorted
// successors without a final line end).
TEST(CubinBlocks, FixtureCubinRowsFollowTheHostBlocksContract) {
  const test_files::ScratchDir scratch("fennick_blocks_");
  const std::string dir = scratch.root.string();
  Captured log("blocks");
  // helper has no host symbol, so its blocks must be missing from the table even though it is
  // among the symbols.
  CudaCubin cubin{"c.cubin",
                  {{"helper", "_Z6helperv", "helper", "", "STT_FUNC"}, linked("_Z4addkPi", "addk"),
                   linked("_ZN2ns5scaleEPff", "ns::scale")},
                  fennick::run_tool({kStandIns + "/nvdisasm", "-bbcfg", "-poff", kFx + "/cuda_kernels.cubin"})};
  fennick::generate_cubin_data(cubin, dir, dir, dir + "/c.cubin.blocks.csv", "", "", log.logger);
  const std::string a = "c.cubin:_Z4addkPi", s = "c.cubin:_ZN2ns5scaleEPff";
  // The expected rows go through the project's own CSV formatter, so cells with line ends get the
  // same quoting as in the file.
  auto row = [](std::vector<csv::Cell> cells) { return csv::format_row(cells); };
  const std::string expected =
      row({std::string("s1.name"), std::string("s1.long_name"), std::string("r.from_addr"), std::string("r.to_addr"),
           std::string("r.asm"), std::string("db.block_ids"), std::string("r.src_location")}) +
      row({a, a, std::string("0x0"), std::string("0x40"), std::string("MOV R1, c[0x0][0x28]\n@P0 BRA 0x40\n"),
           a + "\t0x40\n" + a + "\t0x80", std::string("c.cubin")}) +
      row({a, a, std::string("0x40"), std::string("0x80"), std::string("IADD3 R2, R2, 0x1, RZ\nST.E [R2.64], R5\n"),
           a + "\t0x80", std::string("c.cubin")}) +
      row({a, a, std::string("0x80"), std::string("0xa0"), std::string("EXIT\n"), std::string(), std::string("c.cubin")}) +
      row({s, s, std::string("0x0"), std::string("0x40"), std::string("MOV R3, c[0x0][0x28]\n@P0 BRA 0x30\n"),
           s + "\t0x40\n" + s + "\t0x60", std::string("c.cubin")}) +
      row({s, s, std::string("0x40"), std::string("0x60"), std::string("ST.E [R4.64], R5\n"), s + "\t0x60",
           std::string("c.cubin")}) +
      row({s, s, std::string("0x60"), std::string("0x80"), std::string("EXIT\n"), std::string(), std::string("c.cubin")});
  // Each instruction takes 0x20 bytes and addresses start at 0x0 for each kernel. In addk, two
  // instructions give 0x0 to 0x40, the next two end at 0x80 and EXIT ends at 0xa0. Successors are
  // named by kernel and start address, separated by a tab.
  EXPECT_EQ(test_files::read_file(dir + "/c.cubin.blocks.csv"), expected);
  EXPECT_TRUE(std::filesystem::exists(dir + "/c.cubin.symmap.csv"));
  EXPECT_TRUE(std::filesystem::exists(dir + "/c.cubin.callgraph.dot"));
  EXPECT_TRUE(log.capture->messages(logging::WARNING).empty());
}

TEST(CubinBlocks, SameBlockNameInTwoKernelsAndUnknownEdgeEnds) {
  const test_files::ScratchDir scratch("fennick_collide_");
  const std::string dir = scratch.root.string();
  Captured log("collide");
  // The blocks are told apart by their full names, ka.L_x_1 and kb.L_x_1. One block has an empty
  // label, and ghost appears in edges without ever being declared as a node of the subgraph.
  CudaCubin cubin{"c.cubin",
                  {linked("ka", "ka"), linked("kb", "kb")},
                  R"(digraph c {
  subgraph "cluster_ka" { "ka" [label="{0000:  MOV R1, R2 ;\l}"]; "ka.L_x_1" [label="{0010:  EXIT ;\l}"];
                          "ka" -> "ka.L_x_1"; }
  subgraph "cluster_kb" { "kb" [label="{0000:  NOP ;\l0010:  NOP ;\l}"]; "kb.L_x_1" [label="{}"];
                          "kb" -> "kb.L_x_1"; "kb" -> "ghost"; "ghost" -> "kb"; }
})"};
  fennick::generate_cubin_blocks(cubin, dir + "/b.csv", log.logger);
  // Addresses are counted, not taken from the labels: EXIT is labelled 0010 but starts at 0x20,
  // after one instruction. A block without instructions still takes 0x20, which is why the last
  // row runs from 0x40 to 0x60 with no text.
  EXPECT_EQ(test_files::read_file(dir + "/b.csv"),
            "s1.name,s1.long_name,r.from_addr,r.to_addr,r.asm,db.block_ids,r.src_location\r\n"
            "c.cubin:ka,c.cubin:ka,0x0,0x20,\"MOV R1, R2\n\",c.cubin:ka\t0x20,c.cubin\r\n"
            "c.cubin:ka,c.cubin:ka,0x20,0x40,\"EXIT\n\",,c.cubin\r\n"
            "c.cubin:kb,c.cubin:kb,0x0,0x40,\"NOP\nNOP\n\",c.cubin:kb\t0x40,c.cubin\r\n"
            "c.cubin:kb,c.cubin:kb,0x40,0x60,,,c.cubin\r\n");
  // Edges with an unknown end are logged and left out, one message for each direction, and the
  // rest of the table is still written: kb keeps its successor at 0x40.
  EXPECT_TRUE(log.capture->contains("found edge to non existing node ghost", logging::ERROR));
  EXPECT_TRUE(log.capture->contains("found edge on non existing node ghost", logging::ERROR));

  // A graph that cannot be read leaves no file; an unlinked cubin gives the header alone.
  CudaCubin none{"n.cubin", {}, ""};
  // The graph text is empty here, so parsing throws before the output file is created.
  EXPECT_THROW(fennick::generate_cubin_blocks(none, dir + "/none.csv", log.logger), std::invalid_argument);
  EXPECT_FALSE(std::filesystem::exists(dir + "/none.csv"));
  // The graph is now readable, but the cubin has no symbols, so none of its subgraphs belongs to a
  // linked kernel.
  none.bbcfg = cubin.bbcfg;
  fennick::generate_cubin_blocks(none, dir + "/none.csv", log.logger);
  EXPECT_EQ(test_files::read_file(dir + "/none.csv"),
            "s1.name,s1.long_name,r.from_addr,r.to_addr,r.asm,db.block_ids,r.src_location\r\n");
}

TEST(CubinOutputs, HexAddressOfAText) {
  EXPECT_EQ(fennick::generate_32bit_hex_address(""), "e3b0c442");
  // The result is the first eight hex digits, 32 bits, of the SHA-256 digest of the text. It is
  // the same in each run, but different texts can share an address.
  EXPECT_EQ(fennick::generate_32bit_hex_address("abc"), "ba7816bf");
}

}  // namespace
