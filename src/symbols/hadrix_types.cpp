/*
 * Supplies per machine what a relocation entry itself leaves out: the name of its type, whether it
 * is a branch, the pc bias of its REL addend and the way to read that addend from the field.
 * `table_for` picks a builder by machine and ELF class, and the builder fills an ArchTable with
 * maps keyed by relocation number. Lookups of a number the maps lack fall back to a name made from
 * the number, a bias of 0 or an unknown addend. The addend decoders expect four readable bytes,
 * which `ArchTable::decode` checks before it calls one.
 */
#include "symbols/hadrix_types.h"

#include <cstring>

namespace hadrix {

namespace {

// Built up from single bytes, so neither the host's byte order nor the alignment of the field
// matters. The caller makes sure that four bytes are there.
uint32_t read32(std::span<const uint8_t> d, size_t off) {
  return uint32_t{d[off]} | (uint32_t{d[off + 1]} << 8) | (uint32_t{d[off + 2]} << 16) |
         (uint32_t{d[off + 3]} << 24);
}
uint32_t read16(std::span<const uint8_t> d, size_t off) {
  return uint32_t{d[off]} | (uint32_t{d[off + 1]} << 8);
}

// The ABI name lists, as LLVM carries them (ELF for the Arm Architecture; ELF for the Arm
// 64-bit Architecture).
NameMap arm_abi_names() {
  NameMap m;
// Each entry of the included list expands to one assignment, so the map follows whatever
// relocations the installed LLVM knows. For a number listed twice the later name stays.
#define ELF_RELOC(name, value) m[value] = #name;
#include "llvm/BinaryFormat/ELFRelocs/ARM.def"
#undef ELF_RELOC
  return m;
}

NameMap aarch64_abi_names() {
  NameMap m;
// The list also carries the names of the 32-bit ELF class. They are kept out here, because those
// objects number their relocations separately and take their names from `aarch64_p32_reloc_names`.
#define ELF_RELOC(name, value) \
  if (std::string_view(#name).find("_P32_") == std::string_view::npos) m[value] = #name;
#include "llvm/BinaryFormat/ELFRelocs/AArch64.def"
#undef ELF_RELOC
  return m;
}

}  // namespace

// Reads the low `bits` bits as a two's complement number and ignores anything above them. `bits`
// counts the sign bit and must lie between 1 and 63. With 16 bits, 0xFFFC gives 0x7FFC - 0x8000 =
// -4.
int64_t sign_extend(int64_t value, int bits) {
  int64_t sign = int64_t{1} << (bits - 1);
  return (value & (sign - 1)) - (value & sign);
}

int64_t arm_abs32(std::span<const uint8_t> d, size_t off) {
  // The cast through int32_t gives the word its sign, so 0xFFFFFFFC is an addend of -4.
  return static_cast<int32_t>(read32(d, off));
}

int64_t arm_a32_branch(std::span<const uint8_t> d, size_t off) {
  uint32_t insn = read32(d, off);
  // The 24-bit immediate counts words, hence the shift and the 26-bit result. In 0xEBFFFFFE it is
  // 0xFFFFFE, which becomes 0x3FFFFF8 and then -8, just what the bias of 8 cancels.
  int64_t imm = int64_t{insn & 0x00FFFFFFu} << 2;
  // BLX (immediate): the H bit is bit 1 of the offset.
  if ((insn & 0xFE000000u) == 0xFA000000u) imm |= int64_t{(insn >> 24) & 1} << 1;
  return sign_extend(imm, 26);
}

int64_t arm_t32_branch(std::span<const uint8_t> d, size_t off) {
  // A 32-bit Thumb instruction is two little-endian halfwords with the leading one at the lower
  // address, so reading it as a single word would swap the halves.
  uint32_t hw1 = read16(d, off), hw2 = read16(d, off + 2);
  int64_t s = (hw1 >> 10) & 1;
  int64_t imm10 = hw1 & 0x3FF;
  int64_t j1 = (hw2 >> 13) & 1, j2 = (hw2 >> 11) & 1;
  int64_t imm11 = hw2 & 0x7FF;
  // The encoding stores the two upper offset bits as J = NOT(I XOR S), undone here. For halfwords
  // 0xF7FF 0xFFFE, s, j1 and j2 are 1, so i1 and i2 are 1 and the offset is 0x1FFFFFC, or -4 in 25
  // bits.
  int64_t i1 = 1 - (j1 ^ s), i2 = 1 - (j2 ^ s);
  int64_t imm = (s << 24) | (i1 << 23) | (i2 << 22) | (imm10 << 12) | (imm11 << 1);
  return sign_extend(imm, 25);
}

// The immediate is scattered as imm4:i:imm3:imm8. Halfwords 0xF241 0x2034 give 1, 0, 2 and 0x34,
// together 0x1234. The addend is the signed 16-bit value for movw and movt alike; the movt one is
// not shifted up.
int64_t arm_t32_movw_movt(std::span<const uint8_t> d, size_t off) {
  uint32_t hw1 = read16(d, off), hw2 = read16(d, off + 2);
  int64_t imm4 = hw1 & 0xF, i = (hw1 >> 10) & 1, imm3 = (hw2 >> 12) & 7, imm8 = hw2 & 0xFF;
  return sign_extend((imm4 << 12) | (i << 11) | (imm3 << 8) | imm8, 16);
}

int64_t arm_a32_movw_movt(std::span<const uint8_t> d, size_t off) {
  uint32_t insn = read32(d, off);
  // Bits 16 to 19 of the instruction are the top four of the immediate and move down to 12 to 15:
  // 0xE3010234 gives 0x1000 | 0x234 = 0x1234.
  return sign_extend(((insn >> 4) & 0xF000) | (insn & 0xFFF), 16);
}

// The result is never empty: a number without a known name is appended to the prefix, as in
// "R_ARM_" and "250".
std::string ArchTable::name(uint32_t rtype) const {
  auto it = names_.find(rtype);
  if (it != names_.end()) return std::string(it->second);
  return prefix_ + std::to_string(rtype);
}

// Zero comes back for non-branches as well as for branches without a bias, so it does not tell the
// two apart.
int ArchTable::pc_bias(uint32_t rtype) const {
  auto it = branches_.find(rtype);
  return it == branches_.end() ? 0 : it->second;
}

// The second value says whether the addend is real; the 0 in {0, false} is only a filler. It is
// false without a decoder, without bytes, or when fewer than four bytes remain: in an 8-byte
// section offset 4 can be decoded and offset 6 cannot.
std::pair<int64_t, bool> ArchTable::decode(uint32_t rtype,
                                           std::optional<std::span<const uint8_t>> data,
                                           uint64_t off) const {
  auto it = decoders_.find(rtype);
  if (it == decoders_.end() || !data || off + 4 > data->size()) return {0, false};
  return {it->second(*data, static_cast<size_t>(off)), true};
}

// Built on the first call and kept for the rest of the program. Numbers in the gaps, such as 29 or
// 86, get the fallback name from `ArchTable::name`.
const NameMap& aarch64_p32_reloc_names() {
  static const NameMap m = {
      {1, "R_AARCH64_P32_ABS32"},
      {2, "R_AARCH64_P32_ABS16"},
      {3, "R_AARCH64_P32_PREL32"},
      {4, "R_AARCH64_P32_PREL16"},
      {5, "R_AARCH64_P32_MOVW_UABS_G0"},
      {6, "R_AARCH64_P32_MOVW_UABS_G0_NC"},
      {7, "R_AARCH64_P32_MOVW_UABS_G1"},
      {8, "R_AARCH64_P32_MOVW_SABS_G0"},
      {9, "R_AARCH64_P32_LD_PREL_LO19"},
      {10, "R_AARCH64_P32_ADR_PREL_LO21"},
      {11, "R_AARCH64_P32_ADR_PREL_PG_HI21"},
      {12, "R_AARCH64_P32_ADD_ABS_LO12_NC"},
      {13, "R_AARCH64_P32_LDST8_ABS_LO12_NC"},
      {14, "R_AARCH64_P32_LDST16_ABS_LO12_NC"},
      {15, "R_AARCH64_P32_LDST32_ABS_LO12_NC"},
      {16, "R_AARCH64_P32_LDST64_ABS_LO12_NC"},
      {17, "R_AARCH64_P32_LDST128_ABS_LO12_NC"},
      {18, "R_AARCH64_P32_TSTBR14"},
      {19, "R_AARCH64_P32_CONDBR19"},
      {20, "R_AARCH64_P32_JUMP26"},
      {21, "R_AARCH64_P32_CALL26"},
      {22, "R_AARCH64_P32_MOVW_PREL_G0"},
      {23, "R_AARCH64_P32_MOVW_PREL_G0_NC"},
      {24, "R_AARCH64_P32_MOVW_PREL_G1"},
      {25, "R_AARCH64_P32_GOT_LD_PREL19"},
      {26, "R_AARCH64_P32_ADR_GOT_PAGE"},
      {27, "R_AARCH64_P32_LD32_GOT_LO12_NC"},
      {28, "R_AARCH64_P32_LD32_GOTPAGE_LO14"},
      {80, "R_AARCH64_P32_TLSGD_ADR_PREL21"},
      {81, "R_AARCH64_P32_TLSGD_ADR_PAGE21"},
      {82, "R_AARCH64_P32_TLSGD_ADD_LO12_NC"},
      {83, "R_AARCH64_P32_TLSLD_ADR_PREL21"},
      {84, "R_AARCH64_P32_TLSLD_ADR_PAGE21"},
      {85, "R_AARCH64_P32_TLSLD_ADD_LO12_NC"},
      {87, "R_AARCH64_P32_TLSLD_MOVW_DTPREL_G1"},
      {88, "R_AARCH64_P32_TLSLD_MOVW_DTPREL_G0"},
      {89, "R_AARCH64_P32_TLSLD_MOVW_DTPREL_G0_NC"},
      {90, "R_AARCH64_P32_TLSLD_ADD_DTPREL_HI12"},
      {91, "R_AARCH64_P32_TLSLD_ADD_DTPREL_LO12"},
      {92, "R_AARCH64_P32_TLSLD_ADD_DTPREL_LO12_NC"},
      {103, "R_AARCH64_P32_TLSIE_ADR_GOTTPREL_PAGE21"},
      {104, "R_AARCH64_P32_TLSIE_LD32_GOTTPREL_LO12_NC"},
      {105, "R_AARCH64_P32_TLSIE_LD_GOTTPREL_PREL19"},
      {106, "R_AARCH64_P32_TLSLE_MOVW_TPREL_G1"},
      {107, "R_AARCH64_P32_TLSLE_MOVW_TPREL_G0"},
      {108, "R_AARCH64_P32_TLSLE_MOVW_TPREL_G0_NC"},
      {109, "R_AARCH64_P32_TLSLE_ADD_TPREL_HI12"},
      {110, "R_AARCH64_P32_TLSLE_ADD_TPREL_LO12"},
      {111, "R_AARCH64_P32_TLSLE_ADD_TPREL_LO12_NC"},
      {112, "R_AARCH64_P32_TLSLE_LDST8_TPREL_LO12"},
      {113, "R_AARCH64_P32_TLSLE_LDST8_TPREL_LO12_NC"},
      {114, "R_AARCH64_P32_TLSLE_LDST16_TPREL_LO12"},
      {115, "R_AARCH64_P32_TLSLE_LDST16_TPREL_LO12_NC"},
      {116, "R_AARCH64_P32_TLSLE_LDST32_TPREL_LO12"},
      {117, "R_AARCH64_P32_TLSLE_LDST32_TPREL_LO12_NC"},
      {118, "R_AARCH64_P32_TLSLE_LDST64_TPREL_LO12"},
      {119, "R_AARCH64_P32_TLSLE_LDST64_TPREL_LO12_NC"},
      {122, "R_AARCH64_P32_TLSDESC_LD_PREL19"},
      {123, "R_AARCH64_P32_TLSDESC_ADR_PREL21"},
      {124, "R_AARCH64_P32_TLSDESC_ADR_PAGE21"},
      {125, "R_AARCH64_P32_TLSDESC_LD32_LO12_NC"},
      {126, "R_AARCH64_P32_TLSDESC_ADD_LO12_NC"},
      {127, "R_AARCH64_P32_TLSDESC_CALL"},
      {180, "R_AARCH64_P32_COPY"},
      {181, "R_AARCH64_P32_GLOB_DAT"},
      {182, "R_AARCH64_P32_JUMP_SLOT"},
      {183, "R_AARCH64_P32_RELATIVE"},
      {184, "R_AARCH64_P32_TLS_DTPMOD"},
      {185, "R_AARCH64_P32_TLS_DTPREL"},
      {186, "R_AARCH64_P32_TLS_TPREL"},
      {187, "R_AARCH64_P32_TLSDESC"},
      {188, "R_AARCH64_P32_IRELATIVE"},
  };
  return m;
}

// The numbers run from 0 to 49 without a gap, so only higher ones get the fallback name.
const NameMap& tricore_reloc_names() {
  static const NameMap m = {
      {0, "R_TRICORE_NONE"},     {1, "R_TRICORE_32REL"},    {2, "R_TRICORE_32ABS"},
      {3, "R_TRICORE_24REL"},    {4, "R_TRICORE_24ABS"},    {5, "R_TRICORE_16SM"},
      {6, "R_TRICORE_HIADJ"},    {7, "R_TRICORE_LO"},       {8, "R_TRICORE_LO2"},
      {9, "R_TRICORE_18ABS"},    {10, "R_TRICORE_10SM"},    {11, "R_TRICORE_15REL"},
      {12, "R_TRICORE_HI"},      {13, "R_TRICORE_16LI"},    {14, "R_TRICORE_10A8"},
      {15, "R_TRICORE_16A8"},    {16, "R_TRICORE_10A9"},    {17, "R_TRICORE_16A9"},
      {18, "R_TRICORE_10OFF"},   {19, "R_TRICORE_16OFF"},   {20, "R_TRICORE_8ABS"},
      {21, "R_TRICORE_16ABS"},   {22, "R_TRICORE_16BIT"},   {23, "R_TRICORE_3POS"},
      {24, "R_TRICORE_5POS"},    {25, "R_TRICORE_PCPHI"},   {26, "R_TRICORE_PCPLO"},
      {27, "R_TRICORE_PCPPAGE"}, {28, "R_TRICORE_PCPOFF"},  {29, "R_TRICORE_PCPTEXT"},
      {30, "R_TRICORE_5POS2"},   {31, "R_TRICORE_BRCC"},    {32, "R_TRICORE_BRCZ"},
      {33, "R_TRICORE_BRNN"},    {34, "R_TRICORE_RRN"},     {35, "R_TRICORE_4CONST"},
      {36, "R_TRICORE_4REL"},    {37, "R_TRICORE_4REL2"},   {38, "R_TRICORE_5REL"},
      {39, "R_TRICORE_16SM2"},   {40, "R_TRICORE_5POS3"},   {41, "R_TRICORE_4OFF"},
      {42, "R_TRICORE_4OFF2"},   {43, "R_TRICORE_4OFF4"},   {44, "R_TRICORE_42OFF"},
      {45, "R_TRICORE_42OFF2"},  {46, "R_TRICORE_42OFF4"},  {47, "R_TRICORE_2OFF"},
      {48, "R_TRICORE_8CONST2"}, {49, "R_TRICORE_4POS"},
  };
  return m;
}

ArchTable arm_table() {
  NameMap names = arm_abi_names();
  std::map<std::string_view, uint32_t> by_name;
  // Inverts the map so that the groups below can be written by name. The views in `by_name` refer
  // to text reached through `names`, which is why `names` is moved away only at the very end.
  for (const auto& [n, s] : names) by_name[s] = n;
  std::map<uint32_t, int> branches;
  std::map<uint32_t, AddendDecoder> decoders;
  // Registers a group of types. A bias, even 0, makes the type a branch, while nullopt leaves it
  // an ordinary reference. A null decoder leaves the REL addend unknown, as for the short Thumb
  // jumps, so `target_address` finds no target for them.
  auto set = [&](std::initializer_list<std::string_view> group, std::optional<int> bias,
                 AddendDecoder dec) {
    for (auto name : group) {
      auto it = by_name.find(name);
      // Names the LLVM list does not have are skipped without an error.
      if (it == by_name.end()) continue;
      // The bias is how far pc reads ahead of the instruction: 8 bytes in A32 code, 4 in Thumb.
      if (bias) branches[it->second] = *bias;
      if (dec) decoders[it->second] = dec;
    }
  };
  set({"R_ARM_PC24", "R_ARM_CALL", "R_ARM_JUMP24", "R_ARM_PLT32"}, 8, arm_a32_branch);
  set({"R_ARM_THM_CALL", "R_ARM_THM_JUMP24"}, 4, arm_t32_branch);
  set({"R_ARM_THM_JUMP19", "R_ARM_THM_JUMP11", "R_ARM_THM_JUMP8", "R_ARM_THM_JUMP6"}, 4, nullptr);
  set({"R_ARM_THM_MOVW_ABS_NC", "R_ARM_THM_MOVT_ABS", "R_ARM_THM_MOVW_PREL_NC",
       "R_ARM_THM_MOVT_PREL"},
      std::nullopt, arm_t32_movw_movt);
  set({"R_ARM_MOVW_ABS_NC", "R_ARM_MOVT_ABS", "R_ARM_MOVW_PREL_NC", "R_ARM_MOVT_PREL"},
      std::nullopt, arm_a32_movw_movt);
  set({"R_ARM_ABS32"}, std::nullopt, arm_abs32);
  return ArchTable(std::move(names), "R_ARM_", std::move(branches), std::move(decoders));
}

// There are no decoders, so addends are known only from RELA sections, the usual form on this
// machine.
ArchTable aarch64_table() {
  NameMap names = aarch64_abi_names();
  std::map<std::string_view, uint32_t> by_name;
  for (const auto& [n, s] : names) by_name[s] = n;
  std::map<uint32_t, int> branches;
  for (auto name : {"R_AARCH64_CALL26", "R_AARCH64_JUMP26", "R_AARCH64_CONDBR19",
                    "R_AARCH64_TSTBR14"}) {
    auto it = by_name.find(name);
    // The entry itself marks the type as a branch; its bias is 0 because AArch64 branch offsets
    // count from the branch instruction's own address.
    if (it != by_name.end()) branches[it->second] = 0;
  }
  return ArchTable(std::move(names), "R_AARCH64_", std::move(branches), {});
}

ArchTable aarch64_p32_table() {
  // These are TSTBR14, CONDBR19, JUMP26 and CALL26 in `aarch64_p32_reloc_names`; the two lists
  // must agree.
  std::map<uint32_t, int> branches = {{18, 0}, {19, 0}, {20, 0}, {21, 0}};
  return ArchTable(aarch64_p32_reloc_names(), "R_AARCH64_", std::move(branches), {});
}

ArchTable tricore_table() {
  std::map<uint32_t, int> branches;
  // The branch types are given by their numbers in `tricore_reloc_names`. Absolute ones are among
  // them, such as 4, R_TRICORE_24ABS.
  for (uint32_t t : {1, 3, 4, 11, 31, 32, 33, 36, 37, 38}) branches[t] = 0;
  return ArchTable(tricore_reloc_names(), "R_TRICORE_", std::move(branches), {});
}

ArchTable table_for(std::string_view machine, int elfclass) {
  // Has to come before the plain EM_AARCH64 test, which would otherwise give 32-bit objects the
  // 64-bit numbering.
  if (machine == "EM_AARCH64" && elfclass == 32) return aarch64_p32_table();
  if (machine == "EM_ARM") return arm_table();
  if (machine == "EM_AARCH64") return aarch64_table();
  if (machine == "EM_TRICORE") return tricore_table();
  // An unknown machine still gets a usable table: type 8 is named "R_8", no type is a branch and
  // no REL addend is decoded. Its index therefore has records but no import slots or branch
  // targets.
  return ArchTable({}, "R_", {}, {});
}

}  // namespace hadrix
