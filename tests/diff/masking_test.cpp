// Masked instruction texts and list digests, on instructions decoded from the bytes that
// llvm-mc-16 --show-encoding gives for them (capstone 5 prints some of them its own way:
// `add r0, r1, #4` is add.w, x29 and x30 are fp and lr).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/elf_file.h"
#include "core/insn.h"
#include "diff/masking.h"

using namespace corvalent;

namespace {

constexpr auto CM = Architecture::ARM_CORTEXM;
constexpr auto A64 = Architecture::AARCH64;
constexpr auto TC = Architecture::TRICORE;

Insn decode(Architecture arch, std::vector<uint8_t> bytes, uint64_t address = 0x1000) {
  std::vector<Insn> insns = Decoder(arch).decode_all(bytes, address);
  EXPECT_EQ(insns.size(), 1u);
  return insns.empty() ? Insn{} : insns.front();
}

std::vector<Insn> decode_all(Architecture arch, std::vector<uint8_t> bytes, uint64_t address = 0x1000) {
  return Decoder(arch).decode_all(bytes, address);
}

ELFSymbolPtr symbol(const std::string& name_id, uint64_t addr, uint8_t type) {
  auto s = std::make_shared<ELFSymbol>(name_id, name_id, name_id, addr, 4, elf::STB_GLOBAL, type, elf::STV_DEFAULT,
                                       "", "", false, false, false);
  s->set_name_id(name_id);
  return s;
}

ResolvedData entry(std::string symbol, int64_t offset, bool from_reloc) {
  ResolvedData d;
  d.symbol = std::move(symbol);
  d.offset = offset;
  d.from_reloc = from_reloc;
  return d;
}

// A function table that is not empty: with none at all every mask is empty.
struct Tables {
  SymbolsByAddress functions{{0x400, symbol("foo", 0x400, elf::STT_FUNC)}};
  SymbolsByAddress variables{{0x600, symbol("counter", 0x600, elf::STT_OBJECT)}};
};

std::string mask(const Insn& insn, Architecture arch, const ResolvedMap& resolved = {}) {
  Tables t;
  return mask_instruction(insn, arch, t.functions, t.variables, &resolved);
}

// The masked texts of a function's instructions, masked in order.
std::vector<std::string> mask_function(const std::vector<Insn>& insns, Architecture arch,
                                       const ResolvedMap& resolved = {}) {
  Tables t;
  InstructionMasker masker(arch, t.functions, t.variables, &resolved);
  std::vector<std::string> out;
  for (const Insn& insn : insns) out.push_back(masker.mask(insn));
  return out;
}

struct Case {
  const char* what;
  Architecture arch;
  std::vector<uint8_t> bytes;
  uint64_t address;
  ResolvedMap resolved;
  const char* expected;
};

}  // namespace

// The rules of the masking one by one; an immediate or displacement that does not depend
// on the layout prints its value.
TEST(Masking, WorkedExamples) {
  const std::vector<Case> cases = {
      // add r0, r1, #4: a plain constant.
      {"add constant", CM, {0x01, 0xf1, 0x04, 0x00}, 0x1000, {}, "add.w r0 r1 0x4"},
      // ldr r3, [r2, #4]: an offset from a register other than pc.
      {"ldr register offset", CM, {0x53, 0x68}, 0x1000, {}, "ldr r3 <mem: r2, <ind>, 0x4>"},
      {"ldr resolved", CM, {0x58, 0x68}, 0x1000, {{0x1000, entry("g", 4, false)}}, "ldr r0 <mem: g+0x4>"},
      {"ldr literal from relocation", CM, {0x04, 0x4b}, 0x1000, {{0x1000, entry("g1", 0, true)}},
       "ldr r3 <mem: g1>"},
      {"movw from relocation", CM, {0x40, 0xf2, 0x00, 0x00}, 0x1000, {{0x1000, entry("g1", 8, true)}},
       "movw r0 g1+0x8"},
      // b #0x400 and b #0x120, decoded at 0x200.
      {"branch to a function", CM, {0xfe, 0xe0}, 0x200, {}, "b foo"},
      {"branch elsewhere", CM, {0x8e, 0xe7}, 0x200, {}, "b <imm>"},
      // ldr x0, #0x600 decoded at 0: a literal load of a variable.
      {"aarch64 literal of a variable", A64, {0x00, 0x30, 0x00, 0x58}, 0, {}, "ldr x0 counter"},
      // ldrsw x1, #0x600: only the exact "ldr" and "str" name a variable.
      {"ldrsw is not ldr", A64, {0x01, 0x30, 0x00, 0x98}, 0, {}, "ldrsw x1 <imm>"},
      {"nop", CM, {0x00, 0xbf}, 0x1000, {}, "nop"},
      // ldr r0, [pc, #16]: a pool address stays masked without a name.
      {"ldr literal unnamed", CM, {0x04, 0x48}, 0x1000, {}, "ldr r0 <mem: pc, <ind>, <dis>>"},
      // tbb [pc, r0]
      {"table branch", CM, {0xdf, 0xe8, 0x00, 0xf0}, 0x1000, {}, "tbb <mem: pc, r0, <dis>>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mask(decode(c.arch, c.bytes, c.address), c.arch, c.resolved), c.expected) << c.what;
  }
}

TEST(Masking, NamesAndPlaceholdersOfResolvedEntries) {
  const Insn ldr = decode(CM, {0x58, 0x68});  // ldr r0, [r3, #4]
  EXPECT_EQ(mask(ldr, CM, {{0x1000, entry("g", 0, false)}}), "ldr r0 <mem: g>");
  EXPECT_EQ(mask(ldr, CM, {{0x1000, entry("g", 16, false)}}), "ldr r0 <mem: g+0x10>");
  EXPECT_EQ(mask(ldr, CM, {{0x1000, entry("g", -4, false)}}), "ldr r0 <mem: g+-0x4>");
  // A linked literal load of a plain constant is named by the constant's text.
  const Insn literal = decode(CM, {0x04, 0x4b});  // ldr r3, [pc, #16]
  EXPECT_EQ(mask(literal, CM, {{0x1000, entry("0x12345678", 0, false)}}), "ldr r3 <mem: 0x12345678>");
  EXPECT_NE(mask(literal, CM, {{0x1000, entry("0x12345678", 0, false)}}),
            mask(literal, CM, {{0x1000, entry("0x12345679", 0, false)}}));

  // A relocation that names nothing printable: registers keep their names, immediates
  // stay masked, memory operands print their registers.
  const ResolvedMap placeholder{{0x1000, entry("", 0, true)}};
  EXPECT_EQ(mask(ldr, CM, placeholder), "ldr r0 <mem: r3, <ind>, 0x4>");
  EXPECT_EQ(mask(decode(CM, {0x40, 0xf2, 0x00, 0x00}), CM, placeholder), "movw r0 <imm>");  // movw r0, #0
  EXPECT_EQ(mask(decode(CM, {0x00, 0xf0, 0x00, 0xfa}), CM, placeholder), "bl <imm>");      // bl #0x1404

  // A name without a relocation never replaces an immediate, but does name the register
  // of a branch.
  EXPECT_EQ(mask(decode(CM, {0x40, 0xf2, 0x00, 0x00}), CM, {{0x1000, entry("g1", 0, false)}}), "movw r0 <imm>");
  EXPECT_EQ(mask(decode(CM, {0x98, 0x47}), CM, {{0x1000, entry("handler", 0, false)}}), "blx handler");  // blx r3
  EXPECT_EQ(mask(decode(CM, {0x98, 0x47}), CM, {{0x1000, entry("handler", 0, true)}}), "blx r3");

  // tbz w0, #3, #0x1040: only the branch target, the last immediate, takes the name.
  const Insn tbz = decode(A64, {0x00, 0x02, 0x18, 0x36});
  EXPECT_EQ(mask(tbz, A64, {{0x1000, entry("g", 0, true)}}), "tbz w0 <imm> g");
  // ldr x0, [x1], #8: with a memory operand every immediate stays masked.
  const Insn post = decode(A64, {0x20, 0x84, 0x40, 0xf8});
  EXPECT_EQ(mask(post, A64, {{0x1000, entry("g", 0, true)}}), "ldr x0 <mem: g> <imm>");
}

TEST(Masking, EmptyTextsAndOperandKinds) {
  const Insn nop = decode(CM, {0x00, 0xbf});
  const SymbolsByAddress none;
  EXPECT_EQ(mask_instruction(nop, CM, none, none, nullptr), "");
  const uint8_t word[] = {0x78, 0x56, 0x34, 0x12};
  EXPECT_EQ(mask(Insn::data_word(0x1000, word, "0x12345678", CM), CM), "");
  // No resolved data at all is the same as no entry.
  Tables t;
  EXPECT_EQ(mask_instruction(decode(CM, {0x53, 0x68}), CM, t.functions, t.variables, nullptr),
            "ldr r3 <mem: r2, <ind>, 0x4>");

  // An invalid operand gives two tokens; other kinds give one placeholder each.
  Insn odd = nop;
  Operand invalid;
  invalid.kind = OpKind::INVALID;
  Operand other;
  other.kind = OpKind::OTHER;
  Operand fp;
  fp.kind = OpKind::FP;
  Operand unnamed;
  unnamed.kind = OpKind::REG;
  Operand bare_mem;
  bare_mem.kind = OpKind::MEM;
  for (const Operand& op : {invalid, other, fp, unnamed, bare_mem}) odd.operands.push_back(op);
  EXPECT_EQ(mask(odd, CM), "nop <inv> <oth> <oth> <fp> <reg> <mem: <bas>, <ind>, <dis>>");
}

// Changed constants and stack frames show; what only moved does not.
TEST(Masking, ConstantsAndFrameOffsetsShowAddressesDoNot) {
  const std::vector<Case> cases = {
      {"mov.w r0, #1", CM, {0x4f, 0xf0, 0x01, 0x00}, 0x1000, {}, "mov.w r0 0x1"},
      {"mov.w r0, #2", CM, {0x4f, 0xf0, 0x02, 0x00}, 0x1000, {}, "mov.w r0 0x2"},
      {"cmp r0, #10", CM, {0x0a, 0x28}, 0x1000, {}, "cmp r0 0xa"},
      {"sub sp, #16", CM, {0x84, 0xb0}, 0x1000, {}, "sub sp 0x10"},
      {"mov r0, #0xff000000 (A32)", Architecture::ARM, {0xff, 0x04, 0xa0, 0xe3}, 0x1000, {}, "mov r0 -0x1000000"},
      {"mov w0, #1", A64, {0x20, 0x00, 0x80, 0x52}, 0x1000, {}, "mov w0 0x1"},
      {"mov x0, #-1", A64, {0x00, 0x00, 0x80, 0x92}, 0x1000, {}, "mov x0 -0x1"},
      {"sub sp, sp, #16", A64, {0xff, 0x43, 0x00, 0xd1}, 0x1000, {}, "sub sp sp 0x10"},
      // Stack and structure offsets.
      {"str r0, [sp, #8]", CM, {0x02, 0x90}, 0x1000, {}, "str r0 <mem: sp, <ind>, 0x8>"},
      {"ldr r0, [r1, #-4]", CM, {0x51, 0xf8, 0x04, 0x0c}, 0x1000, {}, "ldr r0 <mem: r1, <ind>, -0x4>"},
      {"str x0, [sp, #8]", A64, {0xe0, 0x07, 0x00, 0xf9}, 0x1000, {}, "str x0 <mem: sp, <ind>, 0x8>"},
      {"stp x29, x30, [sp, #-16]!", A64, {0xfd, 0x7b, 0xbf, 0xa9}, 0x1000, {}, "stp fp lr <mem: sp, <ind>, -0x10>"},
      {"ld.w d15, [sp]#4", TC, {0x19, 0xaf, 0x04, 0x00}, 0x1000, {}, "ld.w d15 <mem: sp, <ind>, 0x4>"},
      // Addresses and their parts.
      {"ldr.w r0, [pc, #-4]", CM, {0x5f, 0xf8, 0x04, 0x00}, 0x1000, {}, "ldr.w r0 <mem: pc, <ind>, <dis>>"},
      {"adr r0, #8", CM, {0x02, 0xa0}, 0x1000, {}, "adr r0 <imm>"},
      {"movt r0, #0x1234", CM, {0xc1, 0xf2, 0x34, 0x20}, 0x1000, {}, "movt r0 <imm>"},
      {"add r0, pc, #8 (A32)", Architecture::ARM, {0x08, 0x00, 0x8f, 0xe2}, 0x1000, {}, "add r0 pc <imm>"},
      {"adrp x0, #0x2000", A64, {0x00, 0x00, 0x00, 0xb0}, 0x1000, {}, "adrp x0 <imm>"},
      {"ldr x1, [x0, #0x18]", A64, {0x01, 0x0c, 0x40, 0xf9}, 0x1000, {}, "ldr x1 <mem: x0, <ind>, <dis>>"},
      {"ldur w0, [x29, #-4]", A64, {0xa0, 0xc3, 0x5f, 0xb8}, 0x1000, {}, "ldur w0 <mem: fp, <ind>, <dis>>"},
      {"ldr x0, #0x1600 (literal)", A64, {0x00, 0x30, 0x00, 0x58}, 0x1000, {}, "ldr x0 <imm>"},
      {"prfm pldl1keep, #0x1048", A64, {0x00, 0x02, 0x00, 0xd8}, 0x1000, {}, "prfm <imm>"},
      {"movh.a a15, #0xd000", TC, {0x91, 0x00, 0x00, 0xfd}, 0x1000, {}, "movh.a a15 <imm>"},
      {"lea a15, [a15]#4", TC, {0xd9, 0xff, 0x04, 0x00}, 0x1000, {}, "lea a15 <mem: a15, <ind>, <dis>>"},
      {"ld.w d15, [a15]#4", TC, {0x19, 0xff, 0x04, 0x00}, 0x1000, {}, "ld.w d15 <mem: a15, <ind>, <dis>>"},
      {"ld.w d15, #0x10 (absolute)", TC, {0x85, 0x0f, 0x10, 0x00}, 0x1000, {}, "ld.w d15 <imm>"},
      // x86 keeps every immediate and displacement masked.
      {"mov eax, [rsp + 8]", Architecture::X86, {0x8b, 0x44, 0x24, 0x08}, 0x1000, {},
       "mov eax <mem: rsp, <ind>, <dis>>"},
      {"mov eax, 5", Architecture::X86, {0xb8, 0x05, 0x00, 0x00, 0x00}, 0x1000, {}, "mov eax <imm>"},
      // A resolved entry keeps an immediate masked.
      {"mov.w r0, #1 resolved", CM, {0x4f, 0xf0, 0x01, 0x00}, 0x1000, {{0x1000, entry("g", 0, false)}},
       "mov.w r0 <imm>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mask(decode(c.arch, c.bytes, c.address), c.arch, c.resolved), c.expected) << c.what;
  }
}

TEST(Masking, MovedCodeMasksAlike) {
  // b #0x120 at 0x200 and the same bytes at 0x300 (b #0x220): both "b <imm>".
  EXPECT_EQ(mask(decode(CM, {0x8e, 0xe7}, 0x200), CM), mask(decode(CM, {0x8e, 0xe7}, 0x300), CM));
  // A call reaches foo from two places with two encodings.
  const Insn near = decode(CM, {0xff, 0xf7, 0xfe, 0xff}, 0x400);  // bl #0x400
  const Insn far = decode(CM, {0xff, 0xf7, 0x7e, 0xff}, 0x500);  // bl #0x400
  EXPECT_EQ(mask(near, CM), "bl foo");
  EXPECT_EQ(mask(far, CM), "bl foo");

  // The adrp/add pair of one global, at two places with two pages and two low parts, and
  // a load through it; the add after the pair is a plain constant again once x0 is reset.
  const std::vector<Insn> first = decode_all(A64, {
                                                      0x00, 0x00, 0x00, 0xb0,  // adrp x0, #0x2000
                                                      0x00, 0x40, 0x00, 0x91,  // add x0, x0, #0x10
                                                      0x01, 0x0c, 0x40, 0xf9,  // ldr x1, [x0, #0x18]
                                                      0xa0, 0x00, 0x80, 0xd2,  // mov x0, #5
                                                      0x00, 0x40, 0x00, 0x91,  // add x0, x0, #0x10
                                                  });
  const std::vector<Insn> second = decode_all(A64, {
                                                       0x00, 0x00, 0x00, 0xd0,  // adrp x0, #0x3000
                                                       0x00, 0x80, 0x01, 0x91,  // add x0, x0, #0x60
                                                       0x01, 0x0c, 0x40, 0xf9,  // ldr x1, [x0, #0x18]
                                                       0xa0, 0x00, 0x80, 0xd2,  // mov x0, #5
                                                       0x00, 0x40, 0x00, 0x91,  // add x0, x0, #0x10
                                                   },
                                              0x1400);
  const std::vector<std::string> expected = {"adrp x0 <imm>", "add x0 x0 <imm>", "ldr x1 <mem: x0, <ind>, <dis>>",
                                             "mov x0 0x5", "add x0 x0 0x10"};
  EXPECT_EQ(mask_function(first, A64), expected);
  EXPECT_EQ(mask_function(second, A64), expected);
  // Out of context the add is a constant.
  EXPECT_EQ(mask(first[1], A64), "add x0 x0 0x10");

  // w8 is x8: a load into w8 ends the address in x8.
  EXPECT_EQ(mask_function(decode_all(A64,
                                     {
                                         0x08, 0x00, 0x00, 0xb0,  // adrp x8, #0x2000
                                         0x08, 0x11, 0x40, 0xb9,  // ldr w8, [x8, #16]
                                         0x08, 0x41, 0x00, 0x91,  // add x8, x8, #0x10
                                     }),
                          A64),
            (std::vector<std::string>{"adrp x8 <imm>", "ldr w8 <mem: x8, <ind>, <dis>>", "add x8 x8 0x10"}));

  // TriCore: the low half added to a movh'd high half.
  EXPECT_EQ(mask_function(decode_all(TC,
                                     {
                                         0x7b, 0x00, 0x00, 0x2d,  // movh d2, #0xd000
                                         0x1b, 0x02, 0xd0, 0x22,  // addi d2, d2, #0x2d00
                                     }),
                          TC),
            (std::vector<std::string>{"movh d2 <imm>", "addi d2 d2 <imm>"}));
  EXPECT_EQ(mask(decode(TC, {0x1b, 0x02, 0xd0, 0x22}), TC), "addi d2 d2 0x2d00");
}

TEST(Masking, DigestOfTexts) {
  EXPECT_EQ(hash_instructions({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(hash_instructions({"ab", "c"}), abc);
  EXPECT_EQ(hash_instructions({"a", "bc"}), abc);
  EXPECT_EQ(hash_instructions({"abc", ""}), abc);
  EXPECT_NE(hash_instructions({"mov.w r0 0x1"}), hash_instructions({"mov.w r0 0x2"}));
}
