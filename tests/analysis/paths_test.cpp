// Segments and the path enumeration over hand-built function graphs.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "analysis/writers/writers.h"
#include "analysis/output_file.h"
#include "analysis/segment.h"
#include "core/insn.h"

namespace corvalent {
namespace {

InsnPtr insn(uint64_t address, uint16_t size, std::string mnemonic, std::string op_str = "",
             std::vector<OpKind> operands = {}) {
  Insn i;
  i.address = address;
  i.size = size;
  i.id = 1;
  i.has_detail = true;
  i.mnemonic = std::move(mnemonic);
  i.op_str = std::move(op_str);
  for (OpKind k : operands) i.operands.push_back(Operand{.kind = k});
  return std::make_shared<const Insn>(std::move(i));
}

// A block of `count` 2-byte "nop"s, or of the given instructions.
BlockPtr block(uint64_t start, std::vector<InsnPtr> insns, std::string within = "f") {
  uint64_t end = insns.empty() ? start : insns.back()->address + insns.back()->size;
  return std::make_shared<CustomElfBlock>(start, end, end - start, true, std::move(insns), std::move(within));
}
BlockPtr nops(uint64_t start, int count = 1) {
  std::vector<InsnPtr> v;
  for (int i = 0; i < count; ++i) v.push_back(insn(start + 2 * i, 2, "nop"));
  return block(start, std::move(v));
}

std::vector<std::pair<std::vector<std::string>, SymbolDataPtr>> all_paths(const CallGraphMap& calls, const BlockGraph& g,
                                                                          logging::Logger& log) {
  FunctionPaths paths(calls, g, Architecture::ARM_CORTEXM, log);
  std::vector<std::pair<std::vector<std::string>, SymbolDataPtr>> out;
  while (auto p = paths.next()) out.emplace_back(p->first.blocks, p->second);
  return out;
}

class Paths : public ::testing::Test {
 protected:
  void SetUp() override {
    log.set_level(logging::DEBUG);
    log.set_propagate(false);
    log.clear_handlers();
    log.add_handler(capture);
  }
  logging::Logger& log = logging::get_logger("test.paths");
  std::shared_ptr<logging::CaptureHandler> capture = std::make_shared<logging::CaptureHandler>();
};

TEST_F(Paths, EndAtCallsAndLeaves) {
  BlockGraph empty;
  EXPECT_TRUE(all_paths({}, empty, log).empty());

  auto f = CustomElfSymbolData::empty_for(std::make_shared<ELFSymbol>(
      "g", "g", "g", 0x900, 4, std::nullopt, elf::STT_FUNC, std::nullopt, "", "", false, false, false));
  BlockGraph g;
  auto a = nops(0x100), b = nops(0x110), c = nops(0x120);
  g.add_edge(a, b);
  g.add_edge(b, c);
  CallGraphMap calls{{0x110, f}};
  auto paths = all_paths(calls, g, log);
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_EQ(paths[0].first, (std::vector<std::string>{"0x100", "0x110"}));
  EXPECT_EQ(paths[0].second, f);
  EXPECT_EQ(paths[1].first, (std::vector<std::string>{"0x120"}));
  EXPECT_EQ(paths[1].second, nullptr);
}

TEST_F(Paths, LongPathsAreCutAndSaySo) {
  BlockGraph g;
  std::vector<BlockPtr> chain;
  for (int i = 0; i < 20; ++i) chain.push_back(nops(0x1000 + 0x10 * i));
  for (int i = 0; i + 1 < 20; ++i) g.add_edge(chain[i], chain[i + 1]);
  auto paths = all_paths({}, g, log);
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(paths[0].first.size(), 17u);
  EXPECT_EQ(paths[0].first.front(), "0x1030");
  EXPECT_TRUE(capture->contains("path from block 0x1000 cut after 17 blocks", logging::DEBUG));
}

// A graph whose paths grow exponentially (every block of a layer goes to every block of the
// next, as an interpreter's dispatches go to any handler): the walk stops at its most paths
// and says that paths are left out; one that stops exactly at its last path does not.
TEST_F(Paths, ExponentialGraphsStopAtTheMostPathsAndSaySo) {
  BlockGraph g;
  constexpr int LAYERS = 12, WIDTH = 2;  // WIDTH^(LAYERS-1) = 2048 paths from the first block
  std::vector<std::vector<BlockPtr>> layers(LAYERS);
  uint64_t a = 0x1000;
  for (auto& layer : layers)
    for (int k = 0; k < WIDTH; ++k) {
      layer.push_back(nops(a));
      g.add_node(layer.back());
      a += 2;
    }
  for (int l = 0; l + 1 < LAYERS; ++l)
    for (const auto& from : layers[l])
      for (const auto& to : layers[l + 1]) g.add_edge(from, to);
  const CallGraphMap calls;
  size_t total = 0;
  {
    FunctionPaths paths(calls, g, Architecture::ARM_CORTEXM, log);
    std::span<const uint32_t> p;
    while (paths.next_indices(p)) ++total;
    EXPECT_FALSE(paths.cut());
  }
  ASSERT_GT(total, 2048u);
  for (const size_t most : {size_t{100}, total}) {
    FunctionPaths paths(calls, g, Architecture::ARM_CORTEXM, log, most);
    std::span<const uint32_t> p;
    size_t n = 0;
    while (paths.next_indices(p)) ++n;
    EXPECT_EQ(n, std::min(most, total));
    EXPECT_EQ(paths.cut(), most < total) << most;
    EXPECT_FALSE(paths.next_indices(p));
  }
}

TEST_F(Paths, CallFreeLoopStillYieldsItsSegment) {
  BlockGraph g;
  auto a = nops(0x200), b = nops(0x210);
  g.add_edge(a, b);
  g.add_edge(b, a);
  auto paths = all_paths({}, g, log);
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(paths[0].first, (std::vector<std::string>{"0x200", "0x210"}));
  EXPECT_TRUE(capture->contains("loop without call or exit from block 0x200", logging::DEBUG));
}

TEST_F(Paths, LoopBodyThatCallsCarriesLoopFlags) {
  auto f = CustomElfSymbolData::empty_for(std::make_shared<ELFSymbol>(
      "g", "g", "g", 0x900, 4, std::nullopt, elf::STT_FUNC, std::nullopt, "", "", false, false, false));
  auto test = block(0x320, {insn(0x320, 2, "cmp", "r3, #9", {OpKind::REG, OpKind::IMM}), insn(0x322, 2, "blo", "#0x300")});
  auto body = block(0x300, {insn(0x300, 4, "bl", "#0x900", {OpKind::IMM})});
  BlockGraph g;
  g.add_edge(test, body);
  g.add_edge(body, test);
  CallGraphMap calls{{0x300, f}};
  FunctionPaths again(calls, g, Architecture::ARM_CORTEXM, log);
  auto first = again.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first.blocks, (std::vector<std::string>{"0x320", "0x300"}));
  EXPECT_EQ(first->first.loop_flags, LOOP_INSIDE | LOOP_OP_REG | LOOP_OP_IMM);
  EXPECT_EQ(first->second, f);
}

// An output that keeps what is written.
class TextOutput : public OutputFile {
 public:
  void write(std::string_view text) override { text_ += text; }
  void commit() override {}
  const std::string& final_path() const override { return path_; }
  const std::string& text() const { return text_; }

 private:
  std::string text_, path_;
};

// The segments table composes each record in place; it must read back as the same record
// written field by field: one-line and several-line instruction fields, inner quotes and
// commas, a callee's names, a call site without a known callee.
TEST_F(Paths, SegmentRowsComposedInPlaceMatchTheirFields) {
  auto callee = CustomElfSymbolData::empty_for(std::make_shared<ELFSymbol>(
      "h<a, b>", "h<a, b>", "h<a, b>", 0x900, 4, std::nullopt, elf::STT_FUNC, std::nullopt, "", "", false, false,
      false));
  auto self = CustomElfSymbolData::empty_for(std::make_shared<ELFSymbol>(
      "f", "f", "f", 0x100, 0x40, std::nullopt, elf::STT_FUNC, std::nullopt, "", "", false, false, false));
  auto one = block(0x100, {insn(0x100, 2, "nop")});
  auto quoted = block(0x102, {insn(0x102, 4, "ldr", "r0, =\"x,y\""), insn(0x106, 4, "bl", "#0x900")});
  auto plain = block(0x10a, {insn(0x10a, 2, "bx", "lr")});
  auto unknown = block(0x10c, {insn(0x10c, 2, "blx", "r3")});
  for (const auto& b : {one, quoted, plain, unknown}) self->blocks.insert({b->start_addr, b});
  self->make_graphs();
  self->local_transition_graph->add_edge(one, quoted);
  self->local_transition_graph->add_edge(one, plain);
  self->local_transition_graph->add_edge(one, unknown);
  auto info = std::make_shared<FunctionInfo>();
  info->elf_function = self;
  info->call_graph_map = {{0x102, callee}, {0x10c, nullptr}};
  for (Architecture arch : {Architecture::ARM_CORTEXM, Architecture::AARCH64}) {
    TextOutput in_place, by_fields;
    {
      OutputBuffer out(in_place);
      auto rows = build_elf_segments_per_function(info, arch, log);
      while (rows->write_next(out)) {
      }
      out.flush();
    }
    size_t count = 0;
    {
      OutputBuffer out(by_fields);
      auto rows = build_elf_segments_per_function(info, arch, log);
      while (auto row = rows->next()) {
        out.append_row(*row);
        ++count;
      }
      out.flush();
    }
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(in_place.text(), by_fields.text());
    EXPECT_NE(in_place.text().find("\"nop \nldr r0, =\"\"x,y\"\"\nbl #0x900\""), std::string::npos) << in_place.text();
    EXPECT_NE(in_place.text().find("non-user-code"), std::string::npos);
  }
}

// Rows composed in place take their loop flags from each block's numbered symbol and last
// compare; they must say what loop_flags_of says of the same path: a backward step inside
// the function, its compare's operands, a step into a block of another symbol that ends
// the look-back, and a loop with no call or exit, kept as one row.
TEST_F(Paths, InPlaceRowsCarryTheLoopFlagsOfTheirPaths) {
  auto callee = CustomElfSymbolData::empty_for(std::make_shared<ELFSymbol>(
      "g", "g", "g", 0x900, 4, std::nullopt, elf::STT_FUNC, std::nullopt, "", "", false, false, false));
  auto self = CustomElfSymbolData::empty_for(std::make_shared<ELFSymbol>(
      "f", "f", "f", 0x300, 0x100, std::nullopt, elf::STT_FUNC, std::nullopt, "", "", false, false, false));
  auto entry = block(0x300, {insn(0x300, 2, "nop")});
  auto head = block(0x340, {insn(0x340, 2, "test", "r1, [r2]", {OpKind::REG, OpKind::MEM}),
                            insn(0x342, 2, "cmp", "r0, #1", {OpKind::REG, OpKind::IMM}), insn(0x344, 2, "bne", "#0x360")});
  auto body = block(0x360, {insn(0x360, 2, "adds", "r0, #1")});
  auto call_back = block(0x330, {insn(0x330, 4, "bl", "#0x900", {OpKind::IMM})});
  auto inlined = block(0x310, {insn(0x310, 2, "cmp", "r5, r6", {OpKind::REG, OpKind::REG})}, "h");
  auto mid = block(0x350, {insn(0x350, 2, "adds", "r1, #1")});
  auto call_after = block(0x348, {insn(0x348, 4, "bl", "#0x900", {OpKind::IMM})});
  self->make_graphs();
  BlockGraph& g = *self->local_transition_graph;
  g.add_edge(entry, head);
  // Backward into call_back: head's last compare (cmp, not test) gives the operands.
  g.add_edge(head, body);
  g.add_edge(body, call_back);
  // Backward into another symbol's block: no loop; backward into call_after: a loop whose
  // look-back stops at that block, so its compare does not count.
  g.add_edge(head, inlined);
  g.add_edge(inlined, mid);
  g.add_edge(mid, call_after);
  // A loop of its own with no call and no exit.
  auto spin_a = block(0x3c0, {insn(0x3c0, 2, "cmp", "r3, #0", {OpKind::REG, OpKind::IMM})});
  auto spin_b = block(0x3d0, {insn(0x3d0, 2, "b", "#0x3c0")});
  g.add_edge(spin_b, spin_a);
  g.add_edge(spin_a, spin_b);
  auto info = std::make_shared<FunctionInfo>();
  info->elf_function = self;
  info->call_graph_map = {{0x330, callee}, {0x348, callee}};
  for (Architecture arch : {Architecture::ARM_CORTEXM, Architecture::AARCH64}) {
    TextOutput in_place, by_fields;
    std::vector<std::string> flags;
    {
      OutputBuffer out(in_place);
      auto rows = build_elf_segments_per_function(info, arch, log);
      while (rows->write_next(out)) {
      }
      out.flush();
    }
    {
      OutputBuffer out(by_fields);
      auto rows = build_elf_segments_per_function(info, arch, log);
      while (auto row = rows->next()) {
        out.append_row(*row);
        flags.push_back(row->back());
      }
      out.flush();
    }
    EXPECT_EQ(in_place.text(), by_fields.text());
    // entry-head-body-call_back, entry-head-inlined-mid-call_after, the spinning loop.
    std::sort(flags.begin(), flags.end());
    EXPECT_EQ(flags, (std::vector<std::string>{std::to_string(LOOP_INSIDE), std::to_string(LOOP_INSIDE),
                                               std::to_string(LOOP_INSIDE | LOOP_OP_REG | LOOP_OP_IMM)}))
        << in_place.text();
  }
}

// The blocks table composes its records in place too; they must read back as the records
// written field by field: quotes and commas in instructions and names, successors in two
// symbols (sorted), a block without instructions (no row).
TEST_F(Paths, BlockRowsComposedInPlaceMatchTheirFields) {
  auto self = CustomElfSymbolData::empty_for(std::make_shared<ELFSymbol>(
      "f<a, b>", "f<a, b>", "f<a, b>", 0x100, 0x40, std::nullopt, elf::STT_FUNC, std::nullopt, "", "", false, false,
      false));
  auto quoted = block(0x100, {insn(0x100, 4, "ldr", "r0, =\"x,y\""), insn(0x104, 2, "bne", "#0x110")}, "f<a, b>");
  auto plain = block(0x106, {insn(0x106, 2, "bx", "lr")}, "f<a, b>");
  auto empty = block(0x108, {}, "f<a, b>");
  auto other = block(0x110, {insn(0x110, 2, "nop")}, "g");
  for (const auto& b : {quoted, plain, empty}) self->blocks.insert({b->start_addr, b});
  auto info = std::make_shared<FunctionInfo>();
  info->elf_function = self;
  info->control_flow_graph_map[0x100].insert(other);
  info->control_flow_graph_map[0x100].insert(plain);
  info->control_flow_graph_map[0x106];
  info->control_flow_graph_map[0x108];
  TextOutput in_place, by_fields;
  size_t count = 0;
  {
    OutputBuffer out(in_place);
    auto rows = build_elf_blocks_per_function(info, Architecture::ARM_CORTEXM, log);
    while (rows->write_next(out)) {
    }
    out.flush();
  }
  {
    OutputBuffer out(by_fields);
    auto rows = build_elf_blocks_per_function(info, Architecture::ARM_CORTEXM, log);
    while (auto row = rows->next()) {
      out.append_row(*row);
      ++count;
    }
    out.flush();
  }
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(in_place.text(), by_fields.text());
  EXPECT_NE(in_place.text().find("\"ldr r0, =\"\"x,y\"\"\nbne #0x110\n\",\"f<a, b>\t0x106\ng\t0x110\""),
            std::string::npos)
      << in_place.text();
}

// A large function's rows are composed by worker threads in batches once it has had a few
// rows, and its walk skips the parts that cannot end before the cut-off unless debug
// messages are asked for. Either way the table must hold the bytes of the plain walk at
// debug level: a ladder of branches whose paths end at calls (known and unknown callees)
// or run past the cut-off, instructions with quotes, and a loop with no call or exit of its
// own. Batches of a few paths with two waiting at most make every hand-over path run.
TEST_F(Paths, RowsOfWorkersAndSkippedPartsAreThoseOfThePlainWalk) {
  auto callee = CustomElfSymbolData::empty_for(std::make_shared<ELFSymbol>(
      "g", "g", "g", 0x900, 4, std::nullopt, elf::STT_FUNC, std::nullopt, "", "", false, false, false));
  auto self = CustomElfSymbolData::empty_for(std::make_shared<ELFSymbol>(
      "f", "f", "f", 0x1000, 0x1000, std::nullopt, elf::STT_FUNC, std::nullopt, "", "", false, false, false));
  self->make_graphs();
  BlockGraph& g = *self->local_transition_graph;
  uint64_t next = 0x1000;
  auto add = [&](std::vector<InsnPtr> insns = {}) {
    const uint64_t at = next;
    next += 0x10;
    if (insns.empty()) insns.push_back(insn(at, 2, "nop"));
    auto b = block(at, std::move(insns));
    self->blocks.insert({b->start_addr, b});
    return b;
  };
  CallGraphMap calls;
  // Rungs of two branches that join again; the left branch of rungs 2 and 5 calls g, the
  // right branch of rung 3 loads a quoted string, and rung 4 may leave for a call through
  // a register that ends the function.
  BlockPtr join = add();
  for (int rung = 0; rung < 8; ++rung) {
    BlockPtr left = add();
    BlockPtr right = rung == 3 ? add({insn(next, 4, "ldr", "r0, =\"a,b\"")}) : add();
    BlockPtr after = add();
    if (rung == 2 || rung == 5) calls.insert({left->start_addr, callee});
    if (rung == 4) {
      BlockPtr away = add({insn(next, 2, "blx", "r3")});
      calls.insert({away->start_addr, nullptr});
      g.add_edge(join, away);
    }
    g.add_edge(join, left);
    g.add_edge(join, right);
    g.add_edge(left, after);
    g.add_edge(right, after);
    join = after;
  }
  // A tail too long for the rungs' paths: they are cut before its leaf.
  for (int i = 0; i < 6; ++i) {
    BlockPtr b = add();
    g.add_edge(join, b);
    join = b;
  }
  // A loop with no call and no exit, walked on its own.
  BlockPtr spin_a = add(), spin_b = add();
  g.add_edge(spin_a, spin_b);
  g.add_edge(spin_b, spin_a);
  auto info = std::make_shared<FunctionInfo>();
  info->elf_function = self;
  info->call_graph_map = calls;

  auto table = [&](int level, const SegmentThreads& threads) {
    log.set_level(level);
    TextOutput text;
    OutputBuffer out(text, 64);
    build_elf_segments_per_function(info, Architecture::ARM_CORTEXM, log, threads)->write_all(out);
    out.flush();
    return text.text();
  };
  const std::string plain = table(logging::DEBUG, SegmentThreads{});
  EXPECT_TRUE(capture->contains("cut after 17 blocks", logging::DEBUG));
  EXPECT_TRUE(capture->contains("loop without call or exit", logging::DEBUG));
  EXPECT_NE(plain.find("non-user-code"), std::string::npos);
  EXPECT_NE(plain.find("\"\"a,b\"\""), std::string::npos);
  EXPECT_GT(std::count(plain.begin(), plain.end(), '\n'), 100);
  EXPECT_EQ(table(logging::INFO, SegmentThreads{}), plain);
  for (size_t batch_bytes : {1, 1000, 100000}) {
    const SegmentThreads threads{.threaded = true, .alone_rows = 3, .batch_bytes = batch_bytes, .batches_ahead = 2};
    EXPECT_EQ(table(logging::INFO, threads), plain) << batch_bytes;
  }
  // Threads stay off at debug level, where the walk's messages come in row order.
  capture->clear();
  EXPECT_EQ(table(logging::DEBUG, SegmentThreads{.threaded = true, .alone_rows = 3, .batch_bytes = 1000}), plain);
  EXPECT_TRUE(capture->contains("cut after 17 blocks", logging::DEBUG));

  // A child made by fork after the workers started has none of them: it starts its own
  // (waiting for its parent's would never end; the alarm ends such a child, generously late).
  const SegmentThreads threads{.threaded = true, .alone_rows = 3, .batch_bytes = 1000, .batches_ahead = 2};
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(600);
    _exit(table(logging::INFO, threads) == plain ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(SegmentRecord, AddressFormsPerArchitecture) {
  auto b = block(0x1000, {insn(0x1000, 4, "add", "x0, x0, #1"), insn(0x1004, 4, "sub", "x1, x1, #1"),
                          insn(0x1008, 4, "ret")});
  Segment a64({b}, Architecture::AARCH64);
  EXPECT_EQ(a64.instructions_addrs, std::vector<std::string>{"0x1000;2"});
  EXPECT_EQ(a64.instructions.back(), "ret ");
  EXPECT_EQ(a64.end_address, "0x1008");
  Segment cm({b}, Architecture::ARM_CORTEXM);
  EXPECT_EQ(cm.instructions_addrs, (std::vector<std::string>{"0x1000", "0x1004", "0x1008"}));
  Segment one({block(0x2000, {insn(0x2000, 4, "ret")})}, Architecture::AARCH64);
  EXPECT_EQ(one.instructions_addrs, std::vector<std::string>{"0x2000"});
  Segment none(std::vector<BlockPtr>{}, Architecture::AARCH64);
  EXPECT_FALSE(none.is_valid());
  EXPECT_EQ(none.start_address, "");
  EXPECT_EQ(none.loop_flags, LOOP_NONE);
}

}  // namespace
}  // namespace corvalent
