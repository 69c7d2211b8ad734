/*
 * Turns machine code into self-contained instruction records and answers questions about them. A
 * decoder hands bytes to capstone one instruction at a time, and the result is copied field by
 * field into a record, with one copy routine per architecture for the operands. For AArch64, words
 * that decode alike everywhere are answered from a cache inside the decoder, which even const
 * calls change. Register names and table rows come from tables built on first use, so a record
 * needs only its architecture and numbers to find them.
 */
#include "core/insn.h"

#include <endian.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <ostream>

#include "core/insns.h"
#include "support/huge_pages.h"

namespace corvalent {

namespace {

// What capstone numbers per architecture, read once through a throw-away handle: register
// names by register number, and the instruction-table rows by instruction id (capstone
// names an id by its mnemonic without condition or width suffix, as the tables list it).
struct Numbered {
  std::vector<std::string> names;
  std::vector<const insns::Row*> rows;
};

Numbered build_numbered(Architecture arch, unsigned reg_count, unsigned insn_count) {
  Numbered r;
  csh h = 0;
  // If this capstone build lacks the architecture, both vectors stay empty, and the bounds checks
  // in register_name and table_row then give an empty name and null.
  if (cs_open(default_cs_arch(arch), default_cs_mode(arch), &h) != CS_ERR_OK) return r;
  r.names.resize(reg_count);
  for (unsigned i = 1; i < reg_count; ++i) {
    const char* n = cs_reg_name(h, i);
    if (n) r.names[i] = n;
  }
  r.rows.resize(insn_count, nullptr);
  // Id 0 means no instruction, so its row stays null, as does that of an id the tables do not
  // list.
  for (unsigned id = 1; id < insn_count; ++id) {
    if (const char* n = cs_insn_name(h, id)) r.rows[id] = insns::find(arch, n);
  }
  cs_close(&h);
  return r;
}

const Numbered& numbered(Architecture arch) {
  // Function-local statics: built once, thread-safe, never changed afterwards.
  switch (arch) {
    case Architecture::ARM:
    case Architecture::ARM_CORTEXM: {
      // One instruction set, one table: Thumb numbers its registers and instructions as Arm does.
      static const Numbered n = build_numbered(Architecture::ARM_CORTEXM, ARM_REG_ENDING, ARM_INS_ENDING);
      return n;
    }
    case Architecture::AARCH64: {
      static const Numbered n = build_numbered(arch, ARM64_REG_ENDING, ARM64_INS_ENDING);
      return n;
    }
    case Architecture::TRICORE: {
      static const Numbered n = build_numbered(arch, TRICORE_REG_ENDING, TRICORE_INS_ENDING);
      return n;
    }
    case Architecture::X86:
    default: {
      static const Numbered n = build_numbered(Architecture::X86, X86_REG_ENDING, X86_INS_ENDING);
      return n;
    }
  }
}

void copy_arm(const cs_arm& d, Insn& out) {
  out.has_cc = true;
  out.cc = static_cast<uint8_t>(d.cc);
  out.writeback = d.writeback;
  for (unsigned i = 0; i < d.op_count; ++i) {
    const cs_arm_op& o = d.operands[i];
    Operand op;
    op.access = o.access;
    op.shift_type = static_cast<uint8_t>(o.shift.type);
    op.shift_value = static_cast<uint8_t>(o.shift.value);
    switch (o.type) {
      case ARM_OP_REG:
        op.kind = OpKind::REG;
        op.reg = static_cast<uint16_t>(o.reg);
        break;
      case ARM_OP_IMM:
      case ARM_OP_CIMM:
      case ARM_OP_PIMM:
        // Coprocessor operands (CIMM, PIMM) keep their number in value but are marked OTHER, so
        // that code looking for immediates does not take them for constants.
        op.kind = o.type == ARM_OP_IMM ? OpKind::IMM : OpKind::OTHER;
        op.value = o.imm;
        break;
      case ARM_OP_MEM:
        op.kind = OpKind::MEM;
        op.base = static_cast<uint16_t>(o.mem.base);
        op.index = static_cast<uint16_t>(o.mem.index);
        op.scale = static_cast<int8_t>(o.mem.scale);
        op.value = o.mem.disp;
        // A left shift given with the memory operand replaces the amount copied above; zero leaves
        // that amount alone.
        if (o.mem.lshift) op.shift_value = static_cast<uint8_t>(o.mem.lshift);
        break;
      case ARM_OP_FP:
        op.kind = OpKind::FP;
        break;
      default:
        op.kind = OpKind::OTHER;
        op.reg = static_cast<uint16_t>(o.reg);
        break;
    }
    out.operands.push_back(op);
  }
}

// Works as copy_arm does, with the extender added. Scale keeps its default of 1, and the kinds
// that fall to the default case store neither register nor value.
void copy_arm64(const cs_arm64& d, Insn& out) {
  out.has_cc = true;
  out.cc = static_cast<uint8_t>(d.cc);
  out.writeback = d.writeback;
  for (unsigned i = 0; i < d.op_count; ++i) {
    const cs_arm64_op& o = d.operands[i];
    Operand op;
    op.access = o.access;
    op.shift_type = static_cast<uint8_t>(o.shift.type);
    op.shift_value = static_cast<uint8_t>(o.shift.value);
    op.ext = static_cast<uint8_t>(o.ext);
    switch (o.type) {
      case ARM64_OP_REG:
        op.kind = OpKind::REG;
        op.reg = static_cast<uint16_t>(o.reg);
        break;
      case ARM64_OP_IMM:
      case ARM64_OP_CIMM:
        op.kind = o.type == ARM64_OP_IMM ? OpKind::IMM : OpKind::OTHER;
        op.value = o.imm;
        break;
      case ARM64_OP_MEM:
        op.kind = OpKind::MEM;
        op.base = static_cast<uint16_t>(o.mem.base);
        op.index = static_cast<uint16_t>(o.mem.index);
        op.value = o.mem.disp;
        break;
      case ARM64_OP_FP:
        op.kind = OpKind::FP;
        break;
      default:
        op.kind = OpKind::OTHER;
        break;
    }
    out.operands.push_back(op);
  }
}

// The condition code is left unset, so has_cc stays false and cc must not be read; the same holds
// for copy_x86.
void copy_tricore(const cs_tricore& d, Insn& out) {
  for (unsigned i = 0; i < d.op_count; ++i) {
    const cs_tricore_op& o = d.operands[i];
    Operand op;
    op.access = o.access;
    switch (o.type) {
      case TRICORE_OP_REG:
        op.kind = OpKind::REG;
        op.reg = static_cast<uint16_t>(o.reg);
        break;
      case TRICORE_OP_IMM:
        op.kind = OpKind::IMM;
        op.value = o.imm;
        break;
      case TRICORE_OP_MEM:
        op.kind = OpKind::MEM;
        op.base = o.mem.base;
        op.value = o.mem.disp;
        break;
      default:
        op.kind = OpKind::OTHER;
        break;
    }
    out.operands.push_back(op);
  }
}

void copy_x86(const cs_x86& d, Insn& out) {
  for (unsigned i = 0; i < d.op_count; ++i) {
    const cs_x86_op& o = d.operands[i];
    Operand op;
    op.access = o.access;
    switch (o.type) {
      case X86_OP_REG:
        op.kind = OpKind::REG;
        op.reg = static_cast<uint16_t>(o.reg);
        break;
      case X86_OP_IMM:
        op.kind = OpKind::IMM;
        op.value = o.imm;
        break;
      // For [rax + rcx*4 + 8] this stores base rax, index rcx, scale 4 and value 8.
      case X86_OP_MEM:
        op.kind = OpKind::MEM;
        op.base = static_cast<uint16_t>(o.mem.base);
        op.index = static_cast<uint16_t>(o.mem.index);
        op.scale = static_cast<int8_t>(o.mem.scale);
        op.value = o.mem.disp;
        break;
      default:
        op.kind = OpKind::OTHER;
        break;
    }
    out.operands.push_back(op);
  }
}

// Expects a fresh record: operands are appended and group bits are or-ed in, so anything left from
// an earlier instruction would mix with the new one.
void copy_insn(const cs_insn& ci, Architecture arch, Insn& out) {
  out.address = ci.address;
  out.size = static_cast<uint8_t>(ci.size);  // capstone's longest is 15 (x86)
  out.arch = arch;
  out.id = ci.id;
  std::memcpy(out.bytes.data(), ci.bytes, std::min<size_t>(ci.size, out.bytes.size()));
  out.mnemonic = ci.mnemonic;
  out.op_str = ci.op_str;
  // Skip-data entries carry no detail.
  if (ci.id == 0 || ci.detail == nullptr) return;
  out.has_detail = true;
  const cs_detail& d = *ci.detail;
  for (unsigned i = 0; i < d.groups_count; ++i) {
    // Groups is one byte, so only group numbers 0 to 7 have a bit (7 gives 0x80). Capstone's
    // architecture-specific groups start at 128 and are left out.
    if (d.groups[i] < 8) out.groups |= group_bit(d.groups[i]);
  }
  switch (arch) {
    case Architecture::ARM:
    case Architecture::ARM_CORTEXM:
      copy_arm(d.arm, out);
      break;
    case Architecture::AARCH64:
      copy_arm64(d.arm64, out);
      break;
    case Architecture::TRICORE:
      copy_tricore(d.tricore, out);
      break;
    case Architecture::X86:
      copy_x86(d.x86, out);
      break;
  }
}

}  // namespace

// The view points into a table that lasts until the program exits, so callers may keep it.
std::string_view register_name(Architecture arch, unsigned reg) {
  const auto& n = numbered(arch).names;
  if (reg == 0 || reg >= n.size()) return {};
  return n[reg];
}

unsigned address_bits(Architecture arch) {
  return (arch == Architecture::AARCH64 || arch == Architecture::X86) ? 64 : 32;
}

// For Arm, -4 becomes 0xfffffffc; for AArch64 it becomes 0xfffffffffffffffc.
uint64_t reduce_imm(int64_t value, Architecture arch) {
  auto v = static_cast<uint64_t>(value);
  return address_bits(arch) == 64 ? v : (v & 0xffffffffull);
}

void reserve_instructions(std::vector<Insn>& out, size_t count) {
  if (count <= out.capacity()) return;
  out.reserve(count);
  // This has to follow the reserve, which may move the buffer, and come before the new records are
  // written, since writing them is what faults the pages in.
  support::advise_huge_pages(out.data(), out.capacity() * sizeof(Insn));
}

// Overwrites the storage without freeing it, so a caller that holds a heap block must release it
// first, as the copy assignment does.
void OperandList::copy_from(const OperandList& o) {
  n_ = o.n_;
  if (!o.spilled()) {
    std::memcpy(static_cast<void*>(&s_), &o.s_, sizeof s_);
    return;
  }
  s_.spill.data = new Operand[n_];
  // A copied block has no spare room: a copy of 5 operands has capacity 5, and the next push grows
  // it to 10.
  s_.spill.capacity = n_;
  std::copy_n(o.s_.spill.data, n_, s_.spill.data);
}

void OperandList::push_spilled(const Operand& op) {
  const Operand copy = op;  // `op` may be one of this list's own
  // The order of the two tests matters: with exactly three operands the bytes of capacity still
  // hold inline operands and mean nothing as a number. The fourth operand makes a block of 6, the
  // seventh one of 12.
  if (n_ == kInline || n_ == s_.spill.capacity) {
    const uint32_t capacity = n_ * 2;
    auto* data = new Operand[capacity];
    std::copy_n(begin(), n_, data);
    // The old operands must be copied out before this, and the new pointer stored after it,
    // because pointer and inline operands share the same bytes. With three operands nothing is on
    // the heap and this frees nothing.
    release();
    s_.spill.data = data;
    s_.spill.capacity = capacity;
  }
  s_.spill.data[n_++] = copy;
}

const insns::Row* table_row(const Insn& insn) {
  const auto& rows = numbered(insn.arch).rows;
  return insn.id < rows.size() ? rows[insn.id] : nullptr;
}

std::string_view Insn::reg_name(unsigned reg) const { return register_name(arch, reg); }

// An operand that does not exist gives 0, the same as a real zero, so check the operand count
// where the difference matters.
uint64_t Insn::uimm(size_t i) const {
  return i < operands.size() ? reduce_imm(operands[i].value, arch) : 0;
}

std::string Insn::text() const {
  std::string s = mnemonic.str();
  s += ' ';
  s += op_str.view();
  // An instruction without operands, such as "ret", has a trailing blank at this point, which the
  // trimming removes.
  auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

Insn Insn::data_word(uint64_t address, std::span<const uint8_t> data, std::string_view op_str,
                     Architecture arch) {
  Insn w;
  w.address = address;
  // Data beyond the 16 bytes of the record is cut: 20 bytes give a size of 16.
  w.size = static_cast<uint8_t>(std::min<size_t>(data.size(), w.bytes.size()));
  std::memcpy(w.bytes.data(), data.data(), w.size);
  w.arch = arch;
  w.mnemonic = ".byte";
  w.op_str = op_str;
  return w;
}

cs_arch default_cs_arch(Architecture arch) {
  switch (arch) {
    case Architecture::ARM:
    case Architecture::ARM_CORTEXM:
      return CS_ARCH_ARM;
    case Architecture::AARCH64:
      return CS_ARCH_ARM64;
    case Architecture::TRICORE:
      return CS_ARCH_TRICORE;
    case Architecture::X86:
      return CS_ARCH_X86;
  }
  // Reached only by a value that none of the cases names.
  return CS_ARCH_ARM;
}

cs_mode default_cs_mode(Architecture arch) {
  switch (arch) {
    case Architecture::ARM_CORTEXM:
      return static_cast<cs_mode>(CS_MODE_THUMB | CS_MODE_MCLASS);
    case Architecture::ARM:
      return CS_MODE_ARM;
    case Architecture::AARCH64:
      return CS_MODE_ARM;
    case Architecture::TRICORE:
      return CS_MODE_TRICORE_162;
    case Architecture::X86:
      return CS_MODE_64;
  }
  return CS_MODE_ARM;
}

Decoder::Decoder(Architecture arch, cs_arch cs_architecture, cs_mode mode, bool skipdata)
    : arch_(arch), skipdata_(skipdata) {
  if (cs_open(cs_architecture, mode, &handle_) != CS_ERR_OK) {
    throw CorvalentException(CorvalentError::UNDEFINED_ERROR,
                             fmt::format("capstone cannot open architecture {} mode {}",
                                         static_cast<int>(cs_architecture),
                                         static_cast<unsigned>(mode)));
  }
  // Detail must be on before cs_malloc, which allocates room for it only then; otherwise records
  // would come out without operands or groups.
  cs_option(handle_, CS_OPT_DETAIL, CS_OPT_ON);
  cs_option(handle_, CS_OPT_SKIPDATA, skipdata ? CS_OPT_ON : CS_OPT_OFF);
  scratch_ = cs_malloc(handle_);
  // The cache reads words as little-endian and tests them with A64 bit patterns, so every other
  // architecture or mode goes without it.
  cache_words_ = arch == Architecture::AARCH64 && cs_architecture == CS_ARCH_ARM64 && mode == CS_MODE_ARM;
}

bool word_is_position_independent(uint32_t word) {
  // For the BL word 0x94000001, the shift gives 0x25 and the mask leaves 5, so it is never cached.
  if (((word >> 26) & 7) == 5) return false;             // branch, exception, system
  // The mask skips bit 31, which tells ADR (0x10000000) from ADRP (0x90000000), so one test
  // catches both.
  if ((word & 0x1f000000) == 0x10000000) return false;   // ADR, ADRP
  // The size bits and the vector bit are masked out, so literal loads of any width, into general
  // or vector registers, match.
  if ((word & 0x3b000000) == 0x18000000) return false;   // LDR, LDRSW, PRFM (literal)
  return true;
}

Decoder::~Decoder() {
  if (scratch_) cs_free(scratch_, 1);
  if (handle_) cs_close(&handle_);
}

// Looks in the word cache first and falls back to capstone. Either way a success moves the
// pointer, the bytes left and the address past the instruction, which the loop in decode_each
// relies on.
bool Decoder::next(const uint8_t*& p, size_t& left, uint64_t& address, Insn& out) const {
  CachedWord* entry = nullptr;
  uint32_t word = 0;
  if (cache_words_ && left >= 4) {
    std::memcpy(&word, p, 4);
    word = le32toh(word);
    if (word_is_position_independent(word)) {
      // Allocated at the first word that qualifies, so decoders that never meet one do not pay for
      // the table.
      if (!word_cache_) word_cache_ = std::make_unique<CachedWord[]>(size_t{1} << kWordCacheBits);
      // The multiplication spreads similar words, and the top 14 bits of the 32-bit product pick
      // one of 16384 entries.
      entry = &word_cache_[(word * 0x9E3779B1u) >> (32 - kWordCacheBits)];
      // The held flag is needed because an unused entry has word 0, which would otherwise match a
      // real zero word and return an empty record.
      if (entry->held && entry->word == word) {
        out = entry->insn;
        // The stored record carries the address where it was first decoded, so it has to be
        // replaced.
        out.address = address;
        p += 4;
        left -= 4;
        address += 4;
        return true;
      }
    }
  }
  if (!cs_disasm_iter(handle_, &p, &left, &address, scratch_)) return false;
  copy_insn(*scratch_, arch_, out);
  // Skip-data entries have id 0 and are not kept, so the cache holds only decoded instructions.
  if (entry && out.id != 0 && out.size == 4) {
    entry->word = word;
    entry->held = true;
    entry->insn = out;
  }
  return true;
}

void Decoder::decode_into(std::span<const uint8_t> code, uint64_t address, std::vector<Insn>& out,
                          size_t max_count) const {
  decode_each(code, address, [&out](Insn&& i) {
    out.push_back(std::move(i));
    return true;
  }, max_count);
}

std::vector<Insn> Decoder::decode_all(std::span<const uint8_t> code, uint64_t address) const {
  std::vector<Insn> out;
  // Guesses three bytes per instruction: 1200 bytes reserve 401 records, plenty for 300 four-byte
  // instructions, while 600 two-byte Thumb ones make the vector grow.
  reserve_instructions(out, code.size() / 3 + 1);
  decode_into(code, address, out);
  return out;
}

}  // namespace corvalent
