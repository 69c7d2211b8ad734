// The relocation index: type tables and in-place addend decoding, extraction from real
// and exactly shaped objects, and the index queries.
#include <gtest/gtest.h>

#include <set>
#include <unordered_set>

#include "core/elf_file.h"
#include "core/elf_file_info.h"
#include "core/insn.h"
#include "symbols/hadrix_types.h"
#include "symbols/hadrix.h"

using namespace hadrix;
using corvalent::ElfFile;
using corvalent::ElfFileInfo;

namespace {

// ---- in-place addends -------------------------------------------------------------------

TEST(RelocDecode, SignExtend) {
  // The top bit of the given width decides the sign. In 26 bits, 2^26 - 8 has bit 25 set, so 2^26
  // is subtracted and -8 remains; 5 with junk at bit 16 loses the junk and stays 5.
  EXPECT_EQ(sign_extend((1 << 26) - 8, 26), -8);
  EXPECT_EQ(sign_extend((1 << 16) + 5, 16), 5);
  EXPECT_EQ(sign_extend(0xFFFF, 16), -1);
  // 0x7FFF and 0x8000 sit on the two sides of the sign bit, so a width that is off by one fails on
  // one of them.
  EXPECT_EQ(sign_extend(0x7FFF, 16), 32767);
  EXPECT_EQ(sign_extend(0x8000, 16), -32768);
}

// Each row gives a decoder four little-endian bytes and the signed addend it must read out of the
// instruction's immediate fields, or out of the whole word for arm_abs32.
TEST(RelocDecode, ArmFields) {
  struct Case {
    AddendDecoder decode;
    std::vector<uint8_t> bytes;
    int64_t want;
  };
  // Traces of some rows: EBFFFFFE has imm24 = -2, times 4 is -8. FBFFFFFF is a BLX whose H bit
  // adds 2, so -4 + 2 = -2. In Thumb F3FF D7FF, J1 and J2 are 0 with S = 0, which makes both upper
  // offset bits 1 and gives 2^24 - 2. F241 2034 joins imm4 = 1, i = 0, imm3 = 2 and imm8 = 0x34
  // into 0x1234, and E3010234 joins 1 and 0x234 into the same value.
  const std::vector<Case> cases = {
      {arm_abs32, {0xFC, 0xFF, 0xFF, 0xFF}, -4},
      {arm_abs32, {0x00, 0x00, 0x00, 0x80}, -(int64_t{1} << 31)},
      {arm_abs32, {0xFF, 0xFF, 0xFF, 0x7F}, (int64_t{1} << 31) - 1},
      {arm_a32_branch, {0xFE, 0xFF, 0xFF, 0xEB}, -8},
      {arm_a32_branch, {0x00, 0x00, 0x00, 0xEB}, 0},
      {arm_a32_branch, {0x01, 0x00, 0x00, 0xEA}, 4},
      {arm_a32_branch, {0x00, 0x00, 0x00, 0xFB}, 2},
      {arm_a32_branch, {0x00, 0x00, 0x00, 0xFA}, 0},
      {arm_a32_branch, {0xFF, 0xFF, 0xFF, 0xFB}, -2},
      {arm_t32_branch, {0xFF, 0xF7, 0xFE, 0xFF}, -4},
      {arm_t32_branch, {0x00, 0xF0, 0x00, 0xF8}, 0},
      {arm_t32_branch, {0xFF, 0xF3, 0xFF, 0xD7}, (int64_t{1} << 24) - 2},
      {arm_t32_branch, {0x00, 0xF4, 0x00, 0xD0}, -(int64_t{1} << 24)},
      {arm_t32_movw_movt, {0x40, 0xF2, 0x00, 0x00}, 0},
      {arm_t32_movw_movt, {0x41, 0xF2, 0x34, 0x20}, 0x1234},
      {arm_t32_movw_movt, {0x4F, 0xF6, 0xFC, 0x70}, -4},
      {arm_t32_movw_movt, {0x48, 0xF2, 0x00, 0x00}, -32768},
      {arm_a32_movw_movt, {0x34, 0x02, 0x01, 0xE3}, 0x1234},
      {arm_a32_movw_movt, {0xFC, 0x0F, 0x0F, 0xE3}, -4},
      {arm_a32_movw_movt, {0x00, 0x00, 0x48, 0xE3}, -32768},
  };
  for (const auto& c : cases) {
    // Offset 0 with exactly four bytes also shows that a decoder needs nothing past the field.
    EXPECT_EQ(c.decode(c.bytes, 0), c.want);
    // The same four bytes at an offset, with other bytes around them.
    std::vector<uint8_t> padded = {0xAA, 0xBB, 0xCC};
    padded.insert(padded.end(), c.bytes.begin(), c.bytes.end());
    padded.push_back(0xDD);
    // Offset 3 is unaligned, so a decoder has to assemble the field from bytes relative to the
    // offset; a neighbouring 0xAA..0xCC or 0xDD read by mistake would change the result.
    EXPECT_EQ(c.decode(padded, 3), c.want);
  }
}

// ---- type tables ------------------------------------------------------------------------

TEST(RelocTables, Arm) {
  ArchTable t = table_for("EM_ARM", 32);
  EXPECT_EQ(t.name(28), "R_ARM_CALL");
  EXPECT_TRUE(t.is_branch(28));
  // The bias is how far ahead of the instruction the PC reads: 8 bytes in A32 state, 4 in Thumb.
  // It is added back when a target is computed, so it has to match the relocation's instruction
  // set.
  EXPECT_EQ(t.pc_bias(28), 8);
  EXPECT_EQ(t.pc_bias(10), 4);
  EXPECT_EQ(t.pc_bias(51), 4);
  const std::vector<uint8_t> word = {0x34, 0x02, 0x01, 0xE3};
  // Type 51 has a bias but no in-place decoder. The pair is then {0, false}, and the 0 carries no
  // meaning without the flag.
  EXPECT_EQ(t.decode(51, std::span<const uint8_t>(word), 0), (std::pair<int64_t, bool>{0, false}));
  EXPECT_FALSE(t.is_branch(43));
  EXPECT_EQ(t.pc_bias(43), 0);
  // The same four bytes that type 51 left undecoded give 0x1234 here, so the relocation type alone
  // selects the decoder, not the look of the bytes.
  EXPECT_EQ(t.decode(43, std::span<const uint8_t>(word), 0), (std::pair<int64_t, bool>{0x1234, true}));
  // A number with no table entry gets a name built from the architecture's prefix and the number,
  // is no branch and has no known addend.
  EXPECT_EQ(t.name(1000), "R_ARM_1000");
  EXPECT_FALSE(t.is_branch(1000));
  EXPECT_EQ(t.decode(1000, std::span<const uint8_t>(word), 0).second, false);
  // Four bytes exactly fit; one fewer does not; no bytes never decode.
  EXPECT_TRUE(t.decode(2, std::span<const uint8_t>(word), 0).second);
  EXPECT_FALSE(t.decode(2, std::span<const uint8_t>(word).first(3), 0).second);
  // A missing byte range is passed as nullopt and ends like a short one: no addend, no error.
  EXPECT_FALSE(t.decode(2, std::nullopt, 0).second);
  // The ELF class does not matter for ARM: asking for 64 gives the same names as 32.
  EXPECT_EQ(table_for("EM_ARM", 64).name(10), "R_ARM_THM_CALL");
}

TEST(RelocTables, AArch64) {
  for (int cls : {64, 32}) {
    // Leaving the class out and passing 64 must select the same 64-bit table; the 32-bit table is
    // checked separately below.
    ArchTable t = cls == 64 ? table_for("EM_AARCH64") : table_for("EM_AARCH64", 64);
    for (uint32_t b : {279u, 280u, 282u, 283u}) {
      EXPECT_TRUE(t.is_branch(b));
      // A64 branch offsets count from the branch itself, so there is nothing to add back.
      EXPECT_EQ(t.pc_bias(b), 0);
    }
    EXPECT_EQ(t.name(560), "R_AARCH64_TLSDESC_LD_PREL19");
    EXPECT_EQ(t.name(283), "R_AARCH64_CALL26");
    // Number 21 has no name in this table and takes the fallback form, while in the 32-bit table
    // below it is a call. Looking up a number in the wrong class's table would therefore lose the
    // branch.
    EXPECT_EQ(t.name(21), "R_AARCH64_21");
    const std::vector<uint8_t> word = {0, 0, 0, 0x94};
    // The bytes form a valid BL instruction, yet nothing is decoded: this table reads no addend
    // from the code, and AArch64 objects carry theirs in the relocation records.
    EXPECT_FALSE(t.decode(283, std::span<const uint8_t>(word), 0).second);
  }
  ArchTable p32 = table_for("EM_AARCH64", 32);
  EXPECT_EQ(p32.name(21), "R_AARCH64_P32_CALL26");
  EXPECT_TRUE(p32.is_branch(21));
  EXPECT_EQ(p32.pc_bias(21), 0);
  // The fallback name has no P32 part, even from the 32-bit table. Code that tests for the P32
  // prefix will not match unknown types.
  EXPECT_EQ(p32.name(86), "R_AARCH64_86");
  EXPECT_FALSE(p32.is_branch(25));
  EXPECT_EQ(aarch64_p32_reloc_names().size(), 72u);
}

TEST(RelocTables, TriCoreAndOthers) {
  ArchTable t = table_for("EM_TRICORE", 32);
  EXPECT_TRUE(t.is_branch(4));
  EXPECT_TRUE(t.is_branch(1));
  EXPECT_FALSE(t.is_branch(2));
  EXPECT_EQ(t.name(6), "R_TRICORE_HIADJ");
  EXPECT_EQ(t.name(12), "R_TRICORE_HI");
  EXPECT_EQ(t.name(50), "R_TRICORE_50");
  // The range runs past the 50 named types, so the fallback numbers are checked for a zero bias
  // too.
  for (uint32_t r = 0; r < 60; ++r) EXPECT_EQ(t.pc_bias(r), 0);
  EXPECT_EQ(tricore_reloc_names().size(), 50u);
  ArchTable x = table_for("EM_X86_64", 64);
  // For a machine without a table the name is just "R_" and the number, nothing is a branch, and
  // the other queries answer with neutral values instead of failing.
  EXPECT_EQ(x.name(5), "R_5");
  EXPECT_FALSE(x.is_branch(5));
  EXPECT_EQ(x.pc_bias(5), 0);
  EXPECT_FALSE(x.decode(5, std::nullopt, 0).second);
}

// ---- extraction from objects ------------------------------------------------------------

struct Object {
  std::shared_ptr<const ElfFile> elf;
  // Base address for each section index. An object's symbol values are offsets into their
  // sections, so they become comparable with field addresses only after a base is added.
  std::map<uint32_t, uint64_t> bases;
  RelocationIndex index = RelocationIndex::empty();

  // Builds the index in one of two ways: from an ElfFileInfo, which supplies the section bases
  // itself, or from the bare ELF file with bases computed here. The TriCore test uses the second
  // way.
  explicit Object(const std::string& name, bool through_info = true) {
    std::string path = std::string(FIXTURE_DIR) + "/" + name;
    elf = ElfFile::open(path);
    if (through_info) {
      ElfFileInfo info(elf, path, "");
      bases = info.section_bases();
      index = RelocationIndex::build(info);
    } else {
      bases = corvalent::synthetic_section_bases(elf->sections());
      index = RelocationIndex::build(*elf, bases);
    }
  }
  // The name must exist in the object, since the lookup result is dereferenced directly.
  const corvalent::ElfSection& section(const std::string& n) const { return *elf->section_by_name(n); }
  // Throws std::out_of_range when the section has no base, so use it only for sections that were
  // given one.
  uint64_t base(const std::string& n) const { return bases.at(section(n).index); }
  corvalent::ElfSymbolEntry symbol(const std::string& n) const {
    for (const auto& s : elf->symbols(*elf->symtab())) {
      if (s.name == n) return s;
    }
    // Records a failure but does not stop the test; the caller goes on with a default entry.
    ADD_FAILURE() << "no symbol " << n;
    return {};
  }
  // The records in index order, by type name.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& r : index) out.push_back(r.rtype_name + " " + r.sym_name);
    return out;
  }
};

TEST(RelocIndex, ThumbRelAddendsAndBias) {
  Object o("relocs_thumb.o");
  const uint64_t text = o.base(".text");
  // The list order is the index order, by field address and then by type, so the positions used
  // below (all[0] to all[6]) depend on it.
  EXPECT_EQ(o.names(), (std::vector<std::string>{
                           "R_ARM_THM_CALL ext_func", "R_ARM_THM_CALL local_helper",
                           "R_ARM_THM_MOVW_ABS_NC ext_var", "R_ARM_THM_MOVT_ABS ext_var",
                           "R_ARM_THM_JUMP24 ext_tail", "R_ARM_ABS32 ext_var", "R_ARM_ABS32 .data"}));
  for (const auto& r : o.index) {
    EXPECT_EQ(r.section_idx, o.section(".text").index);  // .rel.data does not count
    EXPECT_FALSE(r.is_rela);
    EXPECT_TRUE(r.addend_known) << r.rtype_name;
  }
  // Calls: in-place -4 with bias 4; the external one has no target.
  std::vector<RelocRef> all(o.index.begin(), o.index.end());
  const RelocRef& ext = all[0];
  // A target is symbol + addend + bias. The assembler stored -4 and the Thumb bias is 4, so they
  // cancel and the call lands on the symbol itself.
  EXPECT_EQ(ext.addend, -4);
  EXPECT_EQ(ext.pc_bias, 4);
  EXPECT_TRUE(ext.is_branch);
  EXPECT_TRUE(ext.is_undefined());
  EXPECT_EQ(o.index.target_address(ext), std::nullopt);
  // The local call reaches the function itself (Thumb bit cleared).
  const RelocRef& local = all[1];
  // Bit 0 of a Thumb function symbol marks the instruction set and is no part of the address; the
  // index has already cleared it in sym_value.
  uint64_t helper = o.symbol("local_helper").value & ~uint64_t{1};
  EXPECT_EQ(local.sym_value, helper);
  EXPECT_EQ(local.sym_type, corvalent::elf::STT_FUNC);
  EXPECT_EQ(o.index.target_address(local), text + helper);
  // movw/movt carry the same in-place addend.
  EXPECT_EQ(all[2].addend, 4);
  EXPECT_EQ(all[3].addend, 4);
  EXPECT_FALSE(all[2].is_branch);
  EXPECT_EQ(all[2].pc_bias, 0);
  EXPECT_EQ(all[4].addend, -4);
  EXPECT_EQ(all[4].pc_bias, 4);
  // Pool words.
  EXPECT_EQ(all[5].addend, 8);
  EXPECT_TRUE(all[6].is_section_symbol());
  // Equality with the bare section base means that this word's addend is 0.
  EXPECT_EQ(o.index.target_address(all[6]), o.base(".data"));
  // Marking the real instructions leaves the pool words as data words.
  auto bytes = o.elf->section_data(o.section(".text"));
  corvalent::Decoder d(corvalent::Architecture::ARM_CORTEXM);
  std::vector<std::pair<uint64_t, int64_t>> spans;
  uint64_t pool = all[5].field_addr;
  for (const auto& i : d.decode_all(bytes, text)) {
    // decode_all runs through the whole section and would also turn the literal pool into
    // instructions. Marking those would make the pool words count as instruction fields, so all
    // from the first pool word on is left out.
    if (i.address < pool) spans.emplace_back(i.address, i.size);
  }
  o.index.mark_instructions(spans);
  auto words = o.index.data_words();
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(words[0], all[5]);
  // at() must return a pointer to the index's own record, not to a copy, hence the comparison of
  // addresses.
  EXPECT_EQ(o.index.at(pool), &*(o.index.begin() + 5));
  EXPECT_EQ(o.index.for_instruction(text + 2, 4).size(), 1u);
}

// A branch field of an object is a placeholder: the relocation says where the branch
// goes, a function of the object or the import slot of an undefined symbol.
TEST(RelocIndex, BranchTargetsComeFromTheRelocations) {
  for (const char* name : {"relocs_thumb.o", "relocs_a64.o"}) {
    SCOPED_TRACE(name);
    Object o(name);
    std::set<uint64_t> slots;
    size_t branches = 0;
    for (const auto& r : o.index) {
      // Thumb fields may start at 4n + 2. Rounding down to 4n and asking for four bytes still
      // covers such a field: for one at text + 2 the window is text to text + 3.
      const auto target = o.index.branch_target(r.field_addr & ~uint64_t{3}, 4);
      if (!r.is_branch) continue;
      ++branches;
      ASSERT_TRUE(target.has_value()) << r.sym_name;
      if (r.is_undefined()) {
        // import_at maps a slot address back to the symbol's name and gives null for an address
        // that is no slot, as the local branch below shows.
        ASSERT_NE(o.index.import_at(*target), nullptr) << r.sym_name;
        EXPECT_EQ(*o.index.import_at(*target), r.sym_name);
        // Import slots lie above every section of the object.
        for (const auto& [index, base] : o.bases) EXPECT_GT(*target, base + o.elf->sections()[index].size);
        // The set merges equal addresses, so the count of 2 after the loop proves that different
        // symbols get different slots.
        slots.insert(*target);
      } else {
        EXPECT_EQ(*target, o.base(".text") + (o.symbol(r.sym_name).value & ~uint64_t{1}));
        EXPECT_EQ(o.index.import_at(*target), nullptr);
      }
    }
    // The comparison counts as 1 when true: the Thumb object has three branches (two calls and a
    // tail jump), the AArch64 one 3 - 1 = 2.
    EXPECT_EQ(branches, 3u - (std::string(name) == "relocs_a64.o"));
    EXPECT_EQ(slots.size(), 2u);  // ext_func and ext_tail
  }
  // An instruction without a branch relocation has no relocated target.
  Object o("relocs_thumb.o");
  // The first call starts at text + 2, so a two-byte window at text ends just before it.
  EXPECT_EQ(o.index.branch_target(o.base(".text"), 2), std::nullopt);
}

// Here the code bytes are not decoded, but the type number still yields the name, the bias and the
// branch flag. A caller must check addend_known before using the 0 in addend.
TEST(RelocIndex, BigEndianAddendsAreNotDecoded) {
  Object o("relocs_thumb_be.o");
  ASSERT_EQ(o.index.size(), 7u);
  for (const auto& r : o.index) {
    EXPECT_FALSE(r.addend_known) << r.rtype_name;
    EXPECT_EQ(r.addend, 0);
  }
  EXPECT_EQ(o.index.begin()->pc_bias, 4);
  EXPECT_TRUE(o.index.begin()->is_branch);
}

TEST(RelocIndex, CompiledA32AndThumb) {
  Object a("relocs_a32.o");
  std::map<std::string, RelocRef> by;
  // emplace keeps the first record for a repeated name, so the checks below see the one at the
  // lowest address.
  for (const auto& r : a.index) by.emplace(r.rtype_name + " " + r.sym_name, r);
  ASSERT_TRUE(by.count("R_ARM_CALL ext_func"));
  // The A32 counterpart of the Thumb case: -8 stored and a bias of 8 cancel out.
  EXPECT_EQ(by.at("R_ARM_CALL ext_func").addend, -8);
  EXPECT_EQ(by.at("R_ARM_CALL ext_func").pc_bias, 8);
  ASSERT_TRUE(by.count("R_ARM_JUMP24 ext_tail"));
  EXPECT_EQ(by.at("R_ARM_JUMP24 ext_tail").addend, -8);
  ASSERT_TRUE(by.count("R_ARM_MOVW_ABS_NC .LANCHOR0"));
  EXPECT_TRUE(by.at("R_ARM_MOVW_ABS_NC .LANCHOR0").is_local_label());
  EXPECT_TRUE(by.at("R_ARM_MOVW_ABS_NC .LANCHOR0").addend_known);
  EXPECT_FALSE(by.at("R_ARM_MOVW_ABS_NC ext_var").is_local_label());

  Object t("relocs_thumb_c.o");
  std::vector<std::string> names = t.names();
  EXPECT_EQ(names.front(), "R_ARM_THM_CALL ext_func");
  // Searched for by name, so the test does not depend on where the compiler places the tail jump.
  EXPECT_NE(std::find(names.begin(), names.end(), "R_ARM_THM_JUMP24 ext_tail"), names.end());
  for (const auto& r : t.index) EXPECT_TRUE(r.addend_known);
}

TEST(RelocIndex, AArch64Rela) {
  Object o("relocs_a64.o");
  EXPECT_EQ(o.names(), (std::vector<std::string>{"R_AARCH64_CALL26 ext_func",
                                                 "R_AARCH64_ADR_GOT_PAGE ext_var",
                                                 "R_AARCH64_LD64_GOT_LO12_NC ext_var",
                                                 "R_AARCH64_JUMP26 ext_tail"}));
  std::vector<RelocRef> all(o.index.begin(), o.index.end());
  EXPECT_TRUE(all[0].is_rela);
  EXPECT_TRUE(all[0].addend_known);
  EXPECT_TRUE(all[0].is_branch);
  EXPECT_EQ(all[0].pc_bias, 0);
  // ADR_GOT_PAGE only forms the page address of the GOT slot; the LD64 relocation marks the load
  // that reads the slot, and just that one counts.
  EXPECT_FALSE(all[1].is_got_entry());
  EXPECT_TRUE(all[2].is_got_entry());
  EXPECT_TRUE(all[3].is_branch);
}

TEST(RelocIndex, Ilp32AndTriCore) {
  Object p("relocs_ilp32.o");
  EXPECT_EQ(p.names(), (std::vector<std::string>{
                           "R_AARCH64_P32_CALL26 ext_func", "R_AARCH64_P32_JUMP26 ext_tail",
                           "R_AARCH64_P32_GOT_LD_PREL19 ext_var", "R_AARCH64_86 ext_var",
                           "R_AARCH64_P32_LD32_GOT_LO12_NC ext_var"}));
  std::vector<RelocRef> all(p.index.begin(), p.index.end());
  EXPECT_TRUE(all[0].is_branch);
  EXPECT_EQ(all[1].addend, 8);
  EXPECT_TRUE(all[2].is_got_entry());
  // is_got_entry goes by the type's name, so type 86, which has only a fallback name, is not
  // recognised although it refers to the same variable.
  EXPECT_FALSE(all[3].is_got_entry());
  EXPECT_TRUE(all[4].is_got_entry());

  Object t("relocs_tricore.o", false);
  EXPECT_EQ(t.names(), (std::vector<std::string>{"R_TRICORE_24ABS ext_func", "R_TRICORE_HIADJ ext_var",
                                                 "R_TRICORE_LO ext_var", "R_TRICORE_50 local_fn"}));
  std::vector<RelocRef> tc(t.index.begin(), t.index.end());
  EXPECT_TRUE(tc[0].is_branch);
  EXPECT_FALSE(tc[1].is_branch);
  EXPECT_EQ(tc[1].addend, 16);
  // Type 50 has only a fallback name, yet its target resolves, because its addend is known and its
  // bias is 0.
  EXPECT_EQ(t.index.target_address(tc[3]), t.base(".text") + t.symbol("local_fn").value);
}

TEST(RelocIndex, OddShapes) {
  Object o("relocs_odd.o");
  const uint64_t text = o.base(".text");
  const uint64_t data = o.base(".data");
  // Types 0 and symbol 0 are no references; .rel.data, a section without symbol table
  // and one linked to a string table do not count.
  EXPECT_EQ(o.names(), (std::vector<std::string>{"R_ARM_REL32 ext_func", "R_ARM_THM_CALL ext_func",
                                                 "R_ARM_ABS32 .data", "R_ARM_ABS32 big",
                                                 "R_ARM_200 ext_func", "R_ARM_ABS32 .Llab"}));
  const RelocRef* first = o.index.at(text);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->rtype, 3u);  // the lower type first
  // Type 3 has no usable in-place decoding here, while type 10 at the same address does; each
  // record carries its own flag.
  EXPECT_FALSE(first->addend_known);
  auto both = o.index.for_instruction(text, 4);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[1].rtype, 10u);
  EXPECT_EQ(both[1].addend, -4);
  // A nameless section symbol takes its section's name.
  const RelocRef* sec = o.index.at(text + 0xc);
  ASSERT_NE(sec, nullptr);
  EXPECT_EQ(sec->sym_name, ".data");
  EXPECT_EQ(o.index.target_address(*sec), data + 16);
  // SHN_XINDEX resolved through the extended index table.
  const RelocRef* big = o.index.at(text + 0x10);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(big->sym_shndx, SymbolSection::of(o.section(".data").index));
  // The symbol lies 4 bytes into .data and the addend is another 4, so the symbol is at data + 4
  // and the target at data + 8.
  EXPECT_EQ(o.index.symbol_address(*big), data + 4);
  EXPECT_EQ(o.index.target_address(*big), data + 8);
  const RelocRef* unknown = o.index.at(text + 0x14);
  ASSERT_NE(unknown, nullptr);
  EXPECT_EQ(unknown->addend, 0);
  EXPECT_FALSE(unknown->addend_known);
  EXPECT_FALSE(unknown->is_branch);
  const RelocRef* label = o.index.at(text + 0x18);
  ASSERT_NE(label, nullptr);
  EXPECT_TRUE(label->is_local_label());
  EXPECT_EQ(o.index.in_section(o.section(".text").index).size(), 6u);
  EXPECT_TRUE(o.index.in_section(o.section(".data").index).empty());
}

// A linked image yields an index without records, and each query on it must give null or an empty
// result rather than fail.
TEST(RelocIndex, LinkedInputIsEmpty) {
  std::string path = std::string(FIXTURE_DIR) + "/disasm_cm_pools.elf";
  std::shared_ptr<const ElfFile> elf = ElfFile::open(path);
  ElfFileInfo info(elf, path, "");
  auto index = RelocationIndex::build(info);
  EXPECT_TRUE(index.is_empty());
  EXPECT_EQ(index.size(), 0u);
  EXPECT_EQ(index.at(0x8000), nullptr);
  EXPECT_TRUE(index.for_instruction(0x8000, 4).empty());
  EXPECT_TRUE(index.data_words().empty());
}

// ---- queries on records made by hand ------------------------------------------------

RelocRef ref(uint64_t addr, uint32_t type) {
  // Fields not set here keep their defaults; tests that need a symbol, an addend or a bias set
  // them on the returned record.
  RelocRef r;
  r.field_addr = addr;
  r.rtype = type;
  r.rtype_name = "R_" + std::to_string(type);
  return r;
}

TEST(RelocIndexQueries, OrderAndAddressLookups) {
  // The records are given out of order on purpose for the lookups: the constructor has to sort
  // them, since at() must find the lowest type at an address.
  RelocationIndex idx({ref(0x200, 10), ref(0x200, 3), ref(0xfe, 1), ref(0x100, 1),
                       ref(0x102, 1), ref(0x104, 1)},
                      {});
  EXPECT_EQ(idx.at(0x200)->rtype, 3u);
  auto two = idx.for_instruction(0x200, 4);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].rtype, 3u);
  EXPECT_EQ(two[1].rtype, 10u);
  // The window is half open, 0x100 up to but not including 0x104. It takes 0x100 and 0x102 and
  // leaves out 0xfe before it and 0x104 right at its end.
  auto in = idx.for_instruction(0x100, 4);
  ASSERT_EQ(in.size(), 2u);
  EXPECT_EQ(in[0].field_addr, 0x100u);
  EXPECT_EQ(in[1].field_addr, 0x102u);
  EXPECT_TRUE(idx.for_instruction(0x100, 0).empty());
  // A size of zero or less describes no bytes, so it matches nothing, not even a field at the
  // address itself.
  EXPECT_TRUE(idx.for_instruction(0x100, -2).empty());
  EXPECT_EQ(idx.at(0x101), nullptr);
}

TEST(RelocIndexQueries, InstructionMarks) {
  RelocationIndex idx({ref(0x100, 1), ref(0x107, 1), ref(0xfc, 1), ref(0x108, 1), ref(0x110, 1),
                       ref(0x124, 1)},
                      {});
  // Until instructions are marked, every record counts as a data word.
  EXPECT_EQ(idx.data_words().size(), 6u);
  // Unsorted and overlapping marks. Together they cover 0x100 to 0x107 and 0x120 to 0x123; the
  // zero-size mark at 0x110 covers nothing. Of the records, only 0x100 and 0x107 lie inside, while
  // 0x108 and 0x124 sit just past an end.
  std::vector<std::pair<uint64_t, int64_t>> marks = {
      {0x120, 4}, {0x102, 4}, {0x110, 0}, {0x100, 4}, {0x106, 2}};
  idx.mark_instructions(marks);
  for (const auto& r : idx) {
    bool inside = r.field_addr == 0x100 || r.field_addr == 0x107;
    EXPECT_EQ(idx.is_data_word(r), !inside) << std::hex << r.field_addr;
  }
  std::vector<std::pair<uint64_t, int64_t>> again = {{0x300, 4}};
  // A second call replaces the earlier marks instead of adding to them: 0x100 is a data word
  // again. is_data_word looks only at the address, so it also answers for records that are not in
  // the index.
  idx.mark_instructions(again);
  EXPECT_TRUE(idx.is_data_word(ref(0x100, 1)));
  EXPECT_FALSE(idx.is_data_word(ref(0x302, 1)));
}

TEST(RelocIndexQueries, SymbolAndTargetAddresses) {
  RelocationIndex idx({}, {{2, 0x40}});
  RelocRef r = ref(0x10, 10);
  r.sym_shndx = SymbolSection::of(2);
  r.sym_value = 0x10;
  EXPECT_EQ(idx.symbol_address(r), 0x50u);
  r.addend = -4;
  r.addend_known = true;
  r.pc_bias = 4;
  // Section base 0x40 plus value 0x10 gives 0x50, and -4 + 4 changes nothing; with addend 8 and no
  // bias the result is 0x58.
  EXPECT_EQ(idx.target_address(r), 0x50u);
  r.addend = 8;
  r.pc_bias = 0;
  EXPECT_EQ(idx.target_address(r), 0x58u);
  r.addend_known = false;
  // An unknown addend gives no target at all. Treating it as 0 would yield a plausible but wrong
  // address.
  EXPECT_EQ(idx.target_address(r), std::nullopt);
  for (auto k : {SymbolSection::Kind::UNDEF, SymbolSection::Kind::COMMON, SymbolSection::Kind::ABS}) {
    r.sym_shndx = {k, 0};
    EXPECT_EQ(idx.symbol_address(r), std::nullopt);
  }
  r.sym_shndx = SymbolSection::of(7);
  // Section 7 has no entry in the base map, so the symbol has no address, the same as for the
  // kinds without a section.
  EXPECT_EQ(idx.symbol_address(r), std::nullopt);
}

TEST(RelocRefRecord, PredicatesEqualityAndHash) {
  RelocRef r = ref(0x10, 2);
  r.sym_shndx = {SymbolSection::Kind::UNDEF, 0};
  EXPECT_TRUE(r.is_undefined());
  r.sym_shndx = {SymbolSection::Kind::COMMON, 0};
  // COMMON counts as undefined because the object gives it no storage; ABS is defined but belongs
  // to no section.
  EXPECT_TRUE(r.is_undefined());
  r.sym_shndx = {SymbolSection::Kind::ABS, 0};
  EXPECT_FALSE(r.is_undefined());
  EXPECT_EQ(r.sym_shndx.to_string(), "SHN_ABS");
  r.sym_type = corvalent::elf::STT_NOTYPE;
  r.sym_bind = corvalent::elf::STB_LOCAL;
  // A local label needs three things at once: no type, local binding and a real section. ABS fails
  // the last one, section 3 passes, and the global binding further down fails again.
  EXPECT_FALSE(r.is_local_label());
  r.sym_shndx = SymbolSection::of(3);
  EXPECT_EQ(r.sym_shndx.to_string(), "3");
  EXPECT_TRUE(r.is_local_label());
  r.sym_bind = corvalent::elf::STB_GLOBAL;
  EXPECT_FALSE(r.is_local_label());
  for (auto n : {"R_AARCH64_LD64_GOT_LO12_NC", "R_AARCH64_P32_GOT_LD_PREL19"}) {
    r.rtype_name = n;
    EXPECT_TRUE(r.is_got_entry());
  }
  // Forming a GOT page address, the ARM GOT type and an unknown number are all rejected, so having
  // GOT in the name is not enough.
  for (auto n : {"R_AARCH64_P32_ADR_GOT_PAGE", "R_ARM_GOT_BREL", "R_AARCH64_999"}) {
    r.rtype_name = n;
    EXPECT_FALSE(r.is_got_entry());
  }
  RelocRef copy = r;
  EXPECT_EQ(copy, r);
  // Equal records must hash alike, or the set below would keep both.
  EXPECT_EQ(std::hash<RelocRef>{}(copy), std::hash<RelocRef>{}(r));
  std::unordered_set<RelocRef> set = {r, copy};
  EXPECT_EQ(set.size(), 1u);
  copy.addend = 1;
  // The addend takes part in equality, so two references to one symbol with different addends stay
  // distinct.
  EXPECT_FALSE(copy == r);
}

}  // namespace
