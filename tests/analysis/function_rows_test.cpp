// The per-function inputs of the segments and blocks tables, as the analysis builds them
// from a run: the source resolver reads the ELF the run has opened, and call sites name the
// result's functions.
#include "analysis/function_rows.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "analysis/capstone_builder.h"
#include "analysis/run_context.h"
#include "dwarf/tonsel.h"
#include "support/log.h"
#include "support/posixpath.h"

namespace corvalent {
namespace {

namespace fs = std::filesystem;

TEST(FunctionRows, SourceLinesComeFromTheRunsOpenedElfAndCallsNameTheirCallees) {
  const fs::path dir = fs::temp_directory_path() / ("corvalent_rows_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path elf = dir / "fw.elf";
  fs::copy_file(std::string(FIXTURE_DIR) + "/slicer_cm4.elf", elf);
  logging::Logger& log = logging::get_logger("function_rows.test");
  log.set_level(logging::ERROR);
  const RunContext context(AnalyserOptions{.elf_file_path = elf.string(), .symbol_prefix = "fx", .use_angr = false},
                           log);
  const AnalysisResult result = build_blocks_with_capstone(context);
  // Once the run has opened its ELF, the rows need the file no more.
  fs::remove_all(dir);
  const PerFunctionInputs inputs(context, result);

  ASSERT_GT(inputs.size(), 0u);
  const std::shared_ptr<FunctionInfo> first = inputs.at(0);
  const tonsel::Tonsel* resolver = first->tonsel.get();
  ASSERT_NE(resolver, nullptr);
  EXPECT_EQ(resolver->status(), tonsel::BuildStatus::Ok) << resolver->build_error();
  std::shared_ptr<FunctionInfo> fib;
  for (size_t i = 0; i < inputs.size(); ++i) {
    std::shared_ptr<FunctionInfo> info = inputs.at(i);
    EXPECT_EQ(info->tonsel.get(), resolver);  // one resolver for the run
    EXPECT_EQ(inputs.architecture(), Architecture::ARM_CORTEXM);
    if (info->elf_function->symbol->name() == "fib") fib = info;
  }

  // fib lies on one line of the C file and calls itself.
  ASSERT_NE(fib, nullptr);
  const FunctionInfo& info = *fib;
  std::vector<uint64_t> addresses;
  for (const auto& [start, block] : info.elf_function->blocks)
    for (const auto& insn : block->instructions) addresses.push_back(insn->address);
  SourceSpans spans;
  FileNames files;
  add_source_lines(spans, files, addresses, resolver);
  ASSERT_EQ(spans.size(), 1u);
  const auto& [file, lowest, highest] = spans.front();
  EXPECT_EQ(posixpath::basename(std::string(files.name(file))), "cm4_slice.c");
  EXPECT_EQ(lowest, 8u);
  EXPECT_EQ(highest, 8u);
  EXPECT_TRUE(std::any_of(info.call_graph_map.begin(), info.call_graph_map.end(),
                          [&](const auto& site) { return site.second == info.elf_function; }));
}

// A function whose blocks lead nowhere keeps no graphs, and its inputs give each of its
// blocks no successor; one with an edge keeps both.
TEST(FunctionRows, UnlinkedFunctionsKeepNoGraphs) {
  logging::Logger& log = logging::get_logger("function_rows.test");
  log.set_level(logging::ERROR);
  const RunContext context(
      AnalyserOptions{.elf_file_path = std::string(FIXTURE_DIR) + "/slicer_cm4.elf", .symbol_prefix = "fx",
                      .use_angr = false},
      log);
  const AnalysisResult kept = build_blocks_with_capstone(context);
  const PerFunctionInputs inputs(context, kept);
  size_t unlinked = 0, linked = 0;
  for (size_t i = 0; i < inputs.size(); ++i) {
    const std::shared_ptr<FunctionInfo> info = inputs.at(i);
    const CustomElfSymbolData& f = *info->elf_function;
    if (f.blocks.empty()) continue;
    EXPECT_EQ(f.local_transition_graph == nullptr, f.control_flow_graph == nullptr);
    if (!f.control_flow_graph) {
      ++unlinked;
      std::vector<uint64_t> starts, nodes;
      for (const auto& [start, block] : f.blocks) starts.push_back(start);
      for (const auto& [node, successors] : info->control_flow_graph_map) {
        nodes.push_back(node);
        EXPECT_TRUE(successors.empty());
      }
      EXPECT_EQ(nodes, starts) << f.symbol->name_id();
      continue;
    }
    ++linked;
    bool edge = false;
    for (const auto& [node, successors] : f.control_flow_graph->out_degree()) edge = edge || successors > 0;
    EXPECT_TRUE(edge) << f.symbol->name_id();
  }
  EXPECT_GT(unlinked, 0u);
  EXPECT_GT(linked, 0u);
}

}  // namespace
}  // namespace corvalent
