// The instruction model on assembled instructions of every architecture: the expectations
// sit beside each instruction in the fixture sources (classify_*.s, after "=>"). Then every
// classifier of the toolkit over those same instructions: they must agree.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cfg/lifter.h"
#include "cfgtext/sabrek.h"
#include "core/elf_file.h"
#include "core/insn.h"
#include "core/insns.h"
#include "disasm/elf_instruction.h"
#include "stack/frame_size.h"

using namespace corvalent;
namespace EI = ElfInstruction;

namespace {

struct Expect {
  std::string source_line;
  bool jump = false, cond = false, uncond = false, ret = false, nop = false, trap = false;
  std::optional<InsnInfo> access;  // with any ldr/str mnemonic (match_ldr_str false)
};

// "M:LOAD/r0/pc/~/8": kind, reg, base, index ("~": no register), disp.
InsnInfo parse_access(const std::string& token) {
  std::vector<std::string> parts;
  std::string rest = token.substr(2);
  size_t pos;
  while ((pos = rest.find('/')) != std::string::npos) {
    parts.push_back(rest.substr(0, pos));
    rest = rest.substr(pos + 1);
  }
  parts.push_back(rest);
  EXPECT_EQ(parts.size(), 5u) << token;
  parts.resize(5);
  auto reg = [](const std::string& r) -> std::optional<std::string> {
    if (r == "~") return std::nullopt;
    return r;
  };
  InsnInfo info;
  info.type = parts[0] == "LOAD" ? InsnType::LOAD : InsnType::STORE;
  info.reg = parts[1];
  info.base = reg(parts[2]);
  info.index = reg(parts[3]);
  info.disp = std::stoll(parts[4]);
  return info;
}

std::vector<Expect> read_expectations(const std::string& path) {
  std::ifstream in(path);
  std::vector<Expect> out;
  std::string line;
  while (std::getline(in, line)) {
    auto pos = line.find("=>");
    if (pos == std::string::npos || line.find_first_not_of(" \t") == line.find_first_of("@/#"))
      continue;
    Expect e;
    e.source_line = line;
    std::istringstream flags(line.substr(pos + 2));
    std::string f;
    while (flags >> f) {
      if (f == "J") e.jump = true;
      if (f == "C") e.cond = true;
      if (f == "U") e.uncond = true;
      if (f == "R") e.ret = true;
      if (f == "N") e.nop = true;
      if (f == "T") e.trap = true;
      if (f.starts_with("M:")) e.access = parse_access(f);
    }
    out.push_back(e);
  }
  return out;
}

std::vector<Insn> decode_text(const std::string& object, Architecture arch) {
  auto elf = ElfFile::open(object);
  const ElfSection* text = elf->section_by_name(".text");
  EXPECT_NE(text, nullptr);
  Decoder d(arch);
  auto data = elf->section_data(*text);
  return d.decode_all(data, 0x1000);
}

struct ArchCase {
  const char* name;
  Architecture arch;
};

class ClassifyTable : public ::testing::TestWithParam<ArchCase> {};

TEST_P(ClassifyTable, AgreesWithWhatEachInstructionDoes) {
  const auto& p = GetParam();
  auto expect = read_expectations(std::string(FIXTURE_SRC_DIR) + "/disasm/classify_" + p.name + ".s");
  auto insns = decode_text(std::string(FIXTURE_DIR) + "/disasm_classify_" + p.name + ".o", p.arch);
  ASSERT_EQ(insns.size(), expect.size());
  for (size_t i = 0; i < insns.size(); ++i) {
    const Insn& insn = insns[i];
    const Expect& e = expect[i];
    SCOPED_TRACE(e.source_line + "  decoded as: " + insn.text());
    EXPECT_FALSE(EI::is_invalid(insn));
    EXPECT_EQ(EI::is_jump(insn, p.arch), e.jump);
    EXPECT_EQ(EI::is_conditional_jump(insn, p.arch), e.cond);
    EXPECT_EQ(EI::is_unconditional_jump(insn, p.arch), e.uncond);
    EXPECT_EQ(EI::is_return(insn, p.arch), e.ret);
    EXPECT_EQ(EI::is_nop(insn, p.arch), e.nop);
    EXPECT_EQ(EI::is_trap(insn, p.arch), e.trap);
    EXPECT_FALSE(EI::is_jump(insn, p.arch) && EI::is_return(insn, p.arch));
    auto access = EI::parse_memory_access(insn, std::nullopt, false);
    EXPECT_EQ(access, e.access) << (access ? to_string(*access) : "none");
    if (access && e.access) {
      EXPECT_EQ(access->type, e.access->type);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Architectures, ClassifyTable,
                         ::testing::Values(ArchCase{"cm", Architecture::ARM_CORTEXM},
                                           ArchCase{"cm_v8m", Architecture::ARM_CORTEXM},
                                           ArchCase{"arm", Architecture::ARM},
                                           ArchCase{"a64", Architecture::AARCH64},
                                           ArchCase{"a64_v88", Architecture::AARCH64},
                                           ArchCase{"x86", Architecture::X86}),
                         [](const auto& info) { return std::string(info.param.name); });

// TriCore has no assembler here: hand-encoded words, checked against capstone's text.
struct TriCoreWord {
  std::vector<uint8_t> bytes;
  const char* mnemonic;
  bool jump, cond, uncond, ret, nop;
};
const std::vector<TriCoreWord>& tricore_words() {
  static const std::vector<TriCoreWord> words = {
      {{0x00, 0x90}, "ret", false, false, false, true, false},
      {{0x00, 0x80}, "rfe", false, false, false, true, false},
      {{0x00, 0x70}, "fret", false, false, false, true, false},
      {{0x00, 0x00}, "nop", false, false, false, false, true},
      {{0x00, 0xa0}, "debug", false, false, false, false, false},
      {{0x6d, 0x00, 0x00, 0x00}, "call", true, false, true, false, false},
      {{0xed, 0x00, 0x00, 0x00}, "calla", true, false, true, false, false},
      {{0x2d, 0x00, 0x00, 0x00}, "calli", true, false, true, false, false},
      {{0x61, 0x00, 0x00, 0x00}, "fcall", true, false, true, false, false},
      {{0xe1, 0x00, 0x00, 0x00}, "fcalla", true, false, true, false, false},
      {{0x2d, 0x3f, 0x12, 0x70}, "fcalli", true, false, true, false, false},
      {{0x1d, 0x00, 0x00, 0x00}, "j", true, false, true, false, false},
      {{0x9d, 0x00, 0x00, 0x00}, "ja", true, false, true, false, false},
      {{0xdc, 0x0b}, "ji", true, false, true, false, false},
      {{0x5d, 0x00, 0x00, 0x00}, "jl", true, false, true, false, false},
      {{0xdd, 0x00, 0x00, 0x00}, "jla", true, false, true, false, false},
      {{0x2d, 0x0d, 0x23, 0xd0}, "jli", true, false, true, false, false},
      {{0xfd, 0x0e, 0x75, 0xdf}, "loopu", true, false, true, false, false},
      {{0x1e, 0x02}, "jeq", true, true, false, false, false},
      {{0x5e, 0x02}, "jne", true, true, false, false, false},
      {{0x7d, 0x00, 0x00, 0x00}, "jeq.a", true, true, false, false, false},
      {{0x7f, 0x0f, 0xb2, 0xe8}, "jge.u", true, true, false, false, false},
      {{0x2e, 0x00}, "jz.t", true, true, false, false, false},
      {{0x7c, 0x00}, "jnz.a", true, true, false, false, false},
      {{0x1f, 0x46, 0xda, 0xfb}, "jned", true, true, false, false, false},
      {{0xfc, 0x00}, "loop", true, true, false, false, false},
  };
  return words;
}

Insn decode_tricore(const TriCoreWord& w) {
  Decoder d(Architecture::TRICORE);
  auto v = d.decode_all(w.bytes, 0x80000000);
  EXPECT_EQ(v.size(), 1u) << w.mnemonic;
  return v.empty() ? Insn{} : v[0];
}

TEST(ClassifyTriCore, HandEncodedInstructions) {
  for (const auto& c : tricore_words()) {
    const Insn i = decode_tricore(c);
    SCOPED_TRACE(i.text());
    EXPECT_EQ(i.mnemonic, c.mnemonic);
    EXPECT_FALSE(i.has_cc);
    EXPECT_EQ(EI::is_jump(i, Architecture::TRICORE), c.jump);
    EXPECT_EQ(EI::is_conditional_jump(i, Architecture::TRICORE), c.cond);
    EXPECT_EQ(EI::is_unconditional_jump(i, Architecture::TRICORE), c.uncond);
    EXPECT_EQ(EI::is_return(i, Architecture::TRICORE), c.ret);
    EXPECT_EQ(EI::is_nop(i, Architecture::TRICORE), c.nop);
    EXPECT_EQ(EI::parse_memory_access(i, std::nullopt, false), std::nullopt);
  }
  // Immediates of a 32-bit target are reduced modulo 2^32.
  Decoder d(Architecture::TRICORE);
  auto call = d.decode_all(std::vector<uint8_t>{0x6d, 0x00, 0x00, 0x00}, 0x80000000);
  EXPECT_EQ(call[0].uimm(0), 0x80000000u);
}

Insn decode_one(Architecture arch, std::vector<uint8_t> bytes) {
  Decoder d(arch);
  auto v = d.decode_all(bytes, 0x1000);
  EXPECT_EQ(v.size(), 1u);
  return v.empty() ? Insn{} : v[0];
}

TEST(Classify, NoInstructionAndDataWords) {
  EXPECT_TRUE(EI::is_invalid(nullptr));
  EXPECT_TRUE(EI::src_regs(nullptr).empty());
  EXPECT_TRUE(EI::dst_regs(nullptr).empty());
  EXPECT_EQ(EI::get_mnemonic_stem(nullptr), std::nullopt);
  for (auto a : ALL_ARCHITECTURES) {
    EXPECT_FALSE(EI::is_jump(nullptr, a));
    EXPECT_FALSE(EI::is_return(nullptr, a));
    EXPECT_FALSE(EI::is_conditional_jump(nullptr, a));
    EXPECT_FALSE(EI::is_unconditional_jump(nullptr, a));
  }
  const uint8_t word[] = {0x70, 0x47, 0x00, 0x00};
  Insn w = Insn::data_word(0x100, word, "0x70, 0x47", Architecture::ARM_CORTEXM);
  EXPECT_TRUE(EI::is_invalid(w));
  EXPECT_TRUE(EI::is_raw_bytes(w));
  EXPECT_FALSE(EI::is_nop(w, Architecture::ARM_CORTEXM));
  EXPECT_FALSE(EI::is_jump(w, Architecture::ARM_CORTEXM));
  EXPECT_FALSE(EI::is_return(w, Architecture::ARM_CORTEXM));
  // Capstone's skip-data entries look the same.
  Decoder skip(Architecture::ARM_CORTEXM, true);
  auto v = skip.decode_all(std::vector<uint8_t>{0xff, 0xff}, 0x10);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].mnemonic, ".byte");
  EXPECT_TRUE(EI::is_invalid(v[0]));
}

TEST(Classify, RegistersReadAndWritten) {
  // pop {r4, pc}
  Insn pop = decode_one(Architecture::ARM_CORTEXM, {0x10, 0xbd});
  EXPECT_EQ(EI::dst_regs(pop), (std::vector<std::string>{"r4", "pc"}));
  EXPECT_TRUE(EI::src_regs(pop).empty());
  // add r0, r1 reads and writes r0
  Insn add = decode_one(Architecture::ARM_CORTEXM, {0x08, 0x44});
  EXPECT_EQ(EI::dst_regs(add), (std::vector<std::string>{"r0"}));
  EXPECT_EQ(EI::src_regs(add), (std::vector<std::string>{"r0", "r1"}));
}

TEST(Classify, MnemonicStem) {
  struct Case {
    const char* mnemonic;
    const char* stem;
  };
  for (auto c : std::vector<Case>{{"ldr.w", "ldr"}, {"bxeq", "bx"}, {"b.eq", "b"}, {"bics", "bi"},
                                  {"pop", "pop"}, {"ret", "ret"}, {"bne.w", "bne"}}) {
    Insn i;
    i.id = 1;
    i.mnemonic = c.mnemonic;
    EXPECT_EQ(EI::get_mnemonic_stem(i), std::string(c.stem)) << c.mnemonic;
  }
}

TEST(Classify, CategoryViewsOfTheTables) {
  using insns::contains;
  const auto A64 = Architecture::AARCH64, CM = Architecture::ARM_CORTEXM, TC = Architecture::TRICORE,
             X86 = Architecture::X86;
  EXPECT_TRUE(contains(insns::RETURN_INSTRUCTIONS, A64, "retaa"));
  EXPECT_TRUE(contains(insns::BRANCH_WITH_LINK_INSTRUCTIONS, A64, "blraaz"));
  EXPECT_FALSE(contains(insns::UNCONDITIONAL_BRANCHING_INSTRUCTIONS, A64, "cbz"));
  // TriCore's calls are branches with link and, for block building, unconditional jumps.
  EXPECT_TRUE(contains(insns::BRANCH_WITH_LINK_INSTRUCTIONS, TC, "fcalli"));
  EXPECT_TRUE(contains(insns::UNCONDITIONAL_BRANCHING_INSTRUCTIONS, TC, "fcalli"));
  EXPECT_TRUE(contains(insns::CONDITIONAL_BRANCHING_INSTRUCTIONS, TC, "jz.t"));
  // x86 keeps its return address on the stack: no branch with link.
  EXPECT_TRUE(contains(insns::UNCONDITIONAL_BRANCHING_INSTRUCTIONS, X86, "call"));
  EXPECT_TRUE(insns::INSTRUCTIONS(insns::BRANCH_WITH_LINK_INSTRUCTIONS, X86).items().empty());
  // A table branch is no unconditional branch; pop returns (when it writes pc).
  EXPECT_FALSE(contains(insns::UNCONDITIONAL_BRANCHING_INSTRUCTIONS, CM, "tbb"));
  EXPECT_TRUE(contains(insns::RETURN_INSTRUCTIONS, CM, "pop"));
  EXPECT_EQ(insns::find(CM, "nop"), nullptr);
}

// Memory-access parsing of loads and stores.
TEST(MemoryAccess, LoadsAndStores) {
  const Architecture cm = Architecture::ARM_CORTEXM;
  // ldr r0, [pc, #8]
  Insn ldr = decode_one(cm, {0x02, 0x48});
  auto a = EI::parse_memory_access(ldr, InsnType::LOAD, false);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->type, InsnType::LOAD);
  EXPECT_EQ(a->reg, "r0");
  EXPECT_EQ(a->base, std::optional<std::string>("pc"));
  EXPECT_EQ(a->index, std::nullopt);
  EXPECT_EQ(a->disp, 8);
  EXPECT_EQ(EI::parse_memory_access(ldr, InsnType::LOAD, true), a);
  // ldr.w r0, [pc, #-8]
  Insn ldrw = decode_one(cm, {0x5f, 0xf8, 0x08, 0x00});
  auto w = EI::parse_memory_access(ldrw, InsnType::LOAD, false);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->disp, -8);
  EXPECT_EQ(EI::parse_memory_access(ldrw, InsnType::LOAD, true), std::nullopt);
  // ldrb r0, [r1]
  Insn ldrb = decode_one(cm, {0x08, 0x78});
  EXPECT_EQ(EI::parse_memory_access(ldrb), std::nullopt);
  auto b = EI::parse_memory_access(ldrb, std::nullopt, false);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->reg, "r0");
  EXPECT_EQ(b->base, std::optional<std::string>("r1"));
  EXPECT_EQ(b->disp, 0);
  // str r1, [sp, #4]
  Insn str = decode_one(cm, {0x01, 0x91});
  EXPECT_EQ(EI::parse_memory_access(str, InsnType::LOAD), std::nullopt);
  auto s = EI::parse_memory_access(str);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->type, InsnType::STORE);
  EXPECT_EQ(s->reg, "r1");
  EXPECT_EQ(s->base, std::optional<std::string>("sp"));
  EXPECT_EQ(s->disp, 4);
  // ldrd r0, r1, [r2]: the last register operand wins
  Insn ldrd = decode_one(cm, {0xd2, 0xe9, 0x00, 0x01});
  auto d = EI::parse_memory_access(ldrd, std::nullopt, false);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->reg, "r1");
  // Capitals are the same mnemonic.
  Insn upper = ldr;
  upper.mnemonic = "LDR";
  EXPECT_TRUE(EI::parse_memory_access(upper));
  // An arithmetic instruction and a data word give nothing.
  EXPECT_EQ(EI::parse_memory_access(decode_one(cm, {0x08, 0x44}), std::nullopt, false),
            std::nullopt);
  const uint8_t word[] = {0, 0, 0, 0};
  EXPECT_EQ(EI::parse_memory_access(Insn::data_word(0, word, "", cm), std::nullopt, false),
            std::nullopt);
  // AArch64 literal load: the target is an immediate, no memory operand.
  Insn lit = decode_one(Architecture::AARCH64, {0x02, 0x00, 0x00, 0x58});
  auto l = EI::parse_memory_access(lit);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->reg, "x2");
  EXPECT_EQ(l->base, std::optional<std::string>(""));
  EXPECT_EQ(l->index, std::optional<std::string>(""));
  EXPECT_EQ(l->disp, -1);
  // AArch64 register-offset load.
  Insn reg = decode_one(Architecture::AARCH64, {0x23, 0x78, 0x62, 0xf8});
  auto r = EI::parse_memory_access(reg);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reg, "x3");
  EXPECT_EQ(r->base, std::optional<std::string>("x1"));
  EXPECT_EQ(r->index, std::optional<std::string>("x2"));
}

// ---- every classifier over the same instructions ---------------------------------------
//
// The instruction model's predicates (with the jump-target classification's call test),
// the CFG engine's lifter, the classifier of block-table texts and the stack analysis'
// end-of-straight-run test all answer from the instruction tables. Each answer is brought
// to one kind (none, jump, call, return, trap), with whether it is conditional and whether
// its target comes from a register, and the classifiers that serve an architecture must
// agree on every instruction of its fixture.
// Where they differ today by their own rules, the difference is listed below, so that a new
// one fails here and a mended one must leave the list.

enum class Kind { NONE, JUMP, CALL, RETURN, TRAP };

std::string_view name(Kind k) {
  static constexpr std::string_view names[] = {"none", "jump", "call", "return", "trap"};
  return names[static_cast<int>(k)];
}

struct Answer {
  Kind kind = Kind::NONE;
  bool conditional = false;
  bool indirect = false;
};

Answer model_answer(const Insn& i, Architecture a) {
  Answer r;
  r.conditional = EI::is_conditional_jump(i, a);
  if (EI::is_trap(i, a)) r.kind = Kind::TRAP;
  else if (EI::is_return(i, a)) r.kind = Kind::RETURN;
  else if (EI::is_jump(i, a)) r.kind = EI::is_call(i, a) ? Kind::CALL : Kind::JUMP;
  return r;
}

Answer engine_answer(const Insn& i) {
  const cfg::Flow f = cfg::classify(i, false);
  Answer r;
  r.conditional = f.conditional;
  switch (f.kind) {
    case cfg::FlowKind::NONE: r.kind = Kind::NONE; break;
    case cfg::FlowKind::JUMP: r.kind = Kind::JUMP; break;
    case cfg::FlowKind::INDIRECT_JUMP: r.kind = Kind::JUMP, r.indirect = true; break;
    case cfg::FlowKind::CALL: r.kind = Kind::CALL; break;
    case cfg::FlowKind::INDIRECT_CALL: r.kind = Kind::CALL, r.indirect = true; break;
    case cfg::FlowKind::RET: r.kind = Kind::RETURN; break;
    case cfg::FlowKind::TRAP: r.kind = Kind::TRAP; break;
  }
  return r;
}

// The text classifier has no conditional kind of branch; a trap that its lists count as a
// branch (the table says so) is a trap here.
Answer text_answer(const sabrek::InstructionHandler& h, const Insn& i) {
  using T = sabrek::InstructionType;
  Answer r;
  switch (h.get_instruction_type(i.text())) {
    case T::OTHER: break;
    case T::RETURN: r.kind = Kind::RETURN; break;
    case T::CALL: r.kind = Kind::CALL; break;
    case T::CALL_CONDITIONAL: r.kind = Kind::CALL, r.conditional = true; break;
    case T::CALL_REGISTER: r.kind = Kind::CALL, r.indirect = true; break;
    case T::CALL_REGISTER_CONDITIONAL: r.kind = Kind::CALL, r.conditional = r.indirect = true; break;
    case T::BRANCH: r.kind = Kind::JUMP; break;
    case T::BRANCH_REGISTER: r.kind = Kind::JUMP, r.indirect = true; break;
  }
  const insns::Row* row = table_row(i);
  if (r.kind == Kind::JUMP && row && row->has(insns::TEXT_BRANCH)) r = {Kind::TRAP, false, false};
  return r;
}

// Instructions on which a classifier stands apart by its own rule: which one, and why.
struct Known {
  std::string_view fixture;
  std::string_view text;
  std::string_view apart;  // "model", "engine", "text" or "stack"
};
const std::vector<Known>& known_differences() {
  static const std::vector<Known> known = {
      // The model takes an ldr of pc from the stack for a return only with write-back (a
      // pop); the engine and the text take any.
      {"cm", "ldr.w pc, [sp, #4]", "model"},
      // The text takes any ldr into pc for a return, a table dispatch included.
      {"cm", "ldr pc, [r1], #4", "text"},
      {"cm", "ldr.w pc, [r3, r0, lsl #2]", "text"},
      // The text knows moves into pc, not other writes of it; the straight run knows the
      // writes of pc by the instructions that return by them.
      {"cm", "add pc, r1", "text"},
      {"cm", "add pc, r1", "stack"},
      // The text's return test names pop, ldm, ldmia and ldmfd, not ldmdb; the engine takes
      // pc loaded from anywhere but the stack (a saved context) for a jump, no return.
      {"cm_v8m", "ldmdb r0, {r4, pc}", "text"},
      {"cm_v8m", "ldmdb r0, {r4, pc}", "engine"},
      // The text's lists name bkpt and brk among the branches, but no other trap.
      {"cm", "udf #0", "text"},
      {"cm", "udf.w #0xff", "text"},
      {"a64", "udf #0", "text"},
      {"a64", "hlt #0", "text"},
      // A pop ends a straight run even without pc: it tears the frame down.
      {"cm", "pop {r4, r5}", "stack"},
  };
  return known;
}

std::vector<Insn> instructions_of(std::string_view name, Architecture arch) {
  if (arch != Architecture::TRICORE)
    return decode_text(std::string(FIXTURE_DIR) + "/disasm_classify_" + std::string(name) + ".o", arch);
  std::vector<Insn> out;
  for (const auto& w : tricore_words()) out.push_back(decode_tricore(w));
  return out;
}

class ClassifiersAgree : public ::testing::TestWithParam<ArchCase> {};

TEST_P(ClassifiersAgree, OnEveryInstructionOfTheFixture) {
  const Architecture a = GetParam().arch;
  // The engine's classification answers for Arm, Thumb, AArch64 and TriCore words (the
  // engine is not run on TriCore programs); the text classifier serves Cortex-M, AArch64
  // and TriCore, the straight-run test Cortex-M and AArch64.
  std::unique_ptr<sabrek::InstructionHandler> text;
  if (a != Architecture::ARM) text = sabrek::create_instruction_handler(a);
  const bool stack = a == Architecture::ARM_CORTEXM || a == Architecture::AARCH64;
  size_t met = 0;
  for (const Insn& insn : instructions_of(GetParam().name, a)) {
    const std::string t = insn.text();
    SCOPED_TRACE(t);
    std::set<std::string_view> apart;
    for (const auto& k : known_differences())
      if (k.fixture == GetParam().name && k.text == t) apart.insert(k.apart);
    met += apart.size();
    const Answer model = model_answer(insn, a), engine = engine_answer(insn);
    // The kind every classifier not standing apart gives.
    const Kind kind = apart.count("model") ? engine.kind : model.kind;
    if (apart.count("model") || apart.count("engine")) {
      EXPECT_NE(name(model.kind), name(engine.kind));
    } else {
      EXPECT_EQ(name(model.kind), name(engine.kind));
      // Whether it falls through when not taken. A table branch is conditional to the
      // model (it has several successors) but never falls through.
      const insns::Row* row = table_row(insn);
      if (!(row && row->has(insns::TABLE))) {
        EXPECT_EQ(model.conditional, engine.conditional);
      }
    }
    if (text) {
      const Answer by_text = text_answer(*text, insn);
      if (apart.count("text")) {
        EXPECT_NE(name(by_text.kind), name(kind));
      } else {
        EXPECT_EQ(name(by_text.kind), name(kind));
        // Register targets; a call's condition glued to its mnemonic.
        if (by_text.kind == Kind::JUMP || by_text.kind == Kind::CALL) {
          EXPECT_EQ(by_text.indirect, engine.indirect);
        }
        if (by_text.kind == Kind::CALL) {
          EXPECT_EQ(by_text.conditional, engine.conditional);
        }
      }
    }
    if (stack) {
      const bool transfers = kind == Kind::JUMP || kind == Kind::CALL || kind == Kind::RETURN;
      EXPECT_EQ(hollenby::ends_straight_line(t, a), apart.count("stack") ? !transfers : transfers);
    }
  }
  // Every listed difference is still met.
  size_t listed = 0;
  for (const auto& k : known_differences()) listed += k.fixture == GetParam().name;
  EXPECT_EQ(met, listed);
}

INSTANTIATE_TEST_SUITE_P(Architectures, ClassifiersAgree,
                         ::testing::Values(ArchCase{"cm", Architecture::ARM_CORTEXM},
                                           ArchCase{"cm_v8m", Architecture::ARM_CORTEXM},
                                           ArchCase{"arm", Architecture::ARM},
                                           ArchCase{"a64", Architecture::AARCH64},
                                           ArchCase{"a64_v88", Architecture::AARCH64},
                                           ArchCase{"tricore", Architecture::TRICORE}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
