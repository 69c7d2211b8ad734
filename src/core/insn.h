// The instruction record shared by every subsystem, and the capstone decoder that fills it.
//
// An `Insn` is a plain value copied out of capstone while the decode loop runs: address,
// size, raw bytes, capstone's instruction id, mnemonic and operand text as capstone 5
// prints them, capstone's generic groups as bits, the condition code (only ARM and
// AArch64 instructions have one), and the operands (kind, access, register, immediate,
// memory base/index/displacement, shift). Nothing refers back to capstone once decoding
// is done, so records can be kept, copied, cached and compared freely; register names are
// looked up in a constant per-architecture table (`reg_name`).
//
// Two kinds of record carry no detail (no operands, no groups, no condition code):
// capstone's skip-data entries and the data words the disassembler makes for literal
// pools and jump tables. Both have id 0 and the mnemonic ".byte".
//
// Addresses are plain byte addresses; the Thumb bit never rides on one. Immediates keep
// capstone's signed value; `Insn::uimm` reduces one modulo 2^(address width) (2^32 for
// Arm, Thumb and TriCore, 2^64 for AArch64 and x86), which is what a branch target or an
// address constant means.
#pragma once

#include <capstone/capstone.h>

#include <algorithm>
#include <array>
#include <iosfwd>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/constants.h"
#include "support/errors.h"

namespace insns {
struct Row;
}

namespace corvalent {

enum class OpKind : uint8_t { INVALID = 0, REG = 1, IMM = 2, MEM = 3, FP = 4, OTHER = 5 };

// Access bits of an operand (capstone's CS_AC_READ / CS_AC_WRITE).
inline constexpr uint8_t ACCESS_READ = CS_AC_READ;
inline constexpr uint8_t ACCESS_WRITE = CS_AC_WRITE;

struct Operand {
  OpKind kind = OpKind::INVALID;
  uint8_t access = 0;      // ACCESS_READ | ACCESS_WRITE
  uint8_t shift_type = 0;  // capstone's shifter/extender of the architecture (0: none)
  uint8_t shift_value = 0;
  uint8_t ext = 0;  // AArch64 extender (uxtw, sxtw, ...; 0: none)
  uint16_t reg = 0;    // REG: the register; OTHER: the system register, when there is one
  uint16_t base = 0;   // MEM: base register (0: none)
  uint16_t index = 0;  // MEM: index register (0: none)
  int8_t scale = 1;    // MEM: index scale (x86), or -1 when Arm subtracts the index
  int64_t value = 0;   // IMM: immediate as capstone reports it; MEM: displacement

  bool operator==(const Operand&) const = default;
};

// Operands of one instruction: up to three inline (most instructions), more on the heap
// (register lists of push/pop/ldm/stm).
class OperandList {
 public:
  size_t size() const { return heap_.empty() ? n_ : heap_.size(); }
  bool empty() const { return size() == 0; }
  const Operand* begin() const { return heap_.empty() ? inline_.data() : heap_.data(); }
  const Operand* end() const { return begin() + size(); }
  Operand* begin() { return heap_.empty() ? inline_.data() : heap_.data(); }
  Operand* end() { return begin() + size(); }
  const Operand& operator[](size_t i) const { return begin()[i]; }
  Operand& operator[](size_t i) { return begin()[i]; }
  const Operand& back() const { return begin()[size() - 1]; }
  void push_back(const Operand& op) {
    if (heap_.empty() && n_ < inline_.size()) {
      inline_[n_++] = op;
      return;
    }
    if (heap_.empty()) heap_.assign(inline_.begin(), inline_.begin() + n_);
    heap_.push_back(op);
  }
  void clear() {
    n_ = 0;
    heap_.clear();
  }
  bool operator==(const OperandList& o) const {
    return size() == o.size() && std::equal(begin(), end(), o.begin());
  }

 private:
  std::array<Operand, 3> inline_{};
  uint8_t n_ = 0;
  std::vector<Operand> heap_;
};

// A mnemonic as capstone prints it (at most 31 characters), kept inline.
class Mnemonic {
 public:
  Mnemonic() = default;
  Mnemonic(std::string_view s) { assign(s); }  // NOLINT: implicit, like a string
  Mnemonic(const char* s) : Mnemonic(std::string_view(s)) {}
  Mnemonic(const std::string& s) : Mnemonic(std::string_view(s)) {}
  std::string_view view() const { return {buf_.data(), n_}; }
  operator std::string_view() const { return view(); }
  std::string str() const { return std::string(view()); }
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  bool starts_with(std::string_view p) const { return view().starts_with(p); }
  bool ends_with(std::string_view p) const { return view().ends_with(p); }
  friend bool operator==(const Mnemonic& a, const Mnemonic& b) { return a.view() == b.view(); }
  friend bool operator==(const Mnemonic& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const Mnemonic& a, const char* b) { return a.view() == b; }

 private:
  void assign(std::string_view s) {
    n_ = static_cast<uint8_t>(std::min(s.size(), buf_.size()));
    std::copy_n(s.data(), n_, buf_.data());
  }
  std::array<char, 31> buf_{};
  uint8_t n_ = 0;
};
std::ostream& operator<<(std::ostream& os, const Mnemonic& m);

// Capstone's generic groups, as bits of `Insn::groups`.
inline constexpr uint8_t group_bit(int cs_group) { return static_cast<uint8_t>(1u << cs_group); }

struct Insn {
  uint64_t address = 0;
  uint16_t size = 0;
  Architecture arch = Architecture::ARM_CORTEXM;
  bool has_detail = false;
  bool has_cc = false;  // ARM and AArch64 only
  uint8_t cc = 0;       // arm_cc / arm64_cc value when has_cc
  uint8_t groups = 0;   // bits of CS_GRP_* (group_bit)
  bool writeback = false;
  uint32_t id = 0;  // capstone instruction id; 0: nothing decoded (data)
  std::array<uint8_t, 16> bytes{};
  Mnemonic mnemonic;
  std::string op_str;
  OperandList operands;

  bool operator==(const Insn&) const = default;

  std::span<const uint8_t> raw() const { return {bytes.data(), size}; }
  uint64_t end() const { return address + size; }
  bool in_group(int cs_group) const { return (groups & group_bit(cs_group)) != 0; }
  bool is_data() const { return id == 0; }
  // Register name as capstone prints it ("pc", "lr", "r0", "x30", "%d15"...); empty for
  // register 0 (no register) or an unknown number.
  std::string_view reg_name(unsigned reg) const;
  // Immediate of operand `i` reduced modulo 2^(address width).
  uint64_t uimm(size_t i) const;
  // "mnemonic op_str" with surrounding blanks trimmed.
  std::string text() const;

  // A data word of the disassembler: id 0, ".byte", no detail; `op_str` as given.
  static Insn data_word(uint64_t address, std::span<const uint8_t> bytes, std::string op_str,
                        Architecture arch);
};

// Reserves room for `count` records in `out`. A large buffer is backed by huge pages
// where the system allows it: filling hundreds of megabytes of fresh records one 4 KiB
// page fault at a time costs more than decoding them.
void reserve_instructions(std::vector<Insn>& out, size_t count);

// An instruction record shared by the disassembly and the blocks cut from it.
using InsnPtr = std::shared_ptr<const Insn>;

// Records made one after the other and kept together, as a function's disassembly is:
// they are stored in blocks, and each InsnPtr handed out shares the block of its record,
// so that a function's instructions cost a few allocations rather than one each. A
// record never moves once handed out: a full block stays as it is and the next is begun.
// The first block holds half the records expected, each next one half the one before
// (down to a floor), so that a generous estimate leaves little room unused. The blocks
// live as long as any of their records is held.
class InsnBlocks {
 public:
  // `expected`: at most about how many records will be added.
  explicit InsnBlocks(size_t expected = 0) : next_(std::max<size_t>(expected / 2, kFloor)) {}
  InsnPtr add(Insn&& insn) {
    open() = std::move(insn);
    return keep();
  }
  // A fresh record made in place at the end of the blocks, for a decoder to fill; then
  // keep() hands it out or drop() takes it back. Opening again drops one left open.
  Insn& open() {
    if (open_) block_->pop_back();
    if (!block_ || block_->size() == block_->capacity()) begin_block();
    open_ = true;
    return block_->emplace_back();
  }
  InsnPtr keep() {
    open_ = false;
    return InsnPtr(block_, &block_->back());
  }
  void drop() {
    if (open_) block_->pop_back();
    open_ = false;
  }

 private:
  static constexpr size_t kFloor = 16;
  void begin_block() {
    block_ = std::make_shared<std::vector<Insn>>();
    block_->reserve(next_);
    next_ = std::max(next_ / 2, kFloor);
  }
  std::shared_ptr<std::vector<Insn>> block_;
  size_t next_;
  bool open_ = false;
};

// Register names of a capstone architecture, from a constant table built on first use.
std::string_view register_name(Architecture arch, unsigned reg);
// Width of an address in bits: 64 for AArch64 and x86, 32 for Arm, Thumb and TriCore.
unsigned address_bits(Architecture arch);
// `value` modulo 2^(address_bits(arch)): a signed immediate as the address or branch
// target it stands for. Every such reduction of the toolkit is this one.
uint64_t reduce_imm(int64_t value, Architecture arch);

// The row of the instruction tables (`insns`) for the instruction's capstone id, which
// capstone names by the mnemonic without condition code or width suffix, as the tables
// list it: "b" for "bne.w". Null for data words and for what the tables do not list.
const insns::Row* table_row(const Insn& insn);

// The capstone architecture and mode an Architecture is decoded with by default (Thumb
// with M-class for Cortex-M, Arm for ARM, AArch64, TriCore 1.6.2, x86-64).
cs_arch default_cs_arch(Architecture arch);
cs_mode default_cs_mode(Architecture arch);

// One capstone handle with instruction detail on. Not thread-safe: one per thread or run.
class Decoder {
 public:
  Decoder(Architecture arch, cs_arch cs_architecture, cs_mode mode, bool skipdata);
  explicit Decoder(Architecture arch, bool skipdata = false)
      : Decoder(arch, default_cs_arch(arch), default_cs_mode(arch), skipdata) {}
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  Architecture architecture() const { return arch_; }
  bool skipdata() const { return skipdata_; }

  // Decodes `code` (its first byte at `address`) until the bytes end or, without
  // skip-data, an undecodable word; calls `sink` for each instruction, stopping when it
  // returns false. At most `max_count` instructions when that is not 0.
  void decode(std::span<const uint8_t> code, uint64_t address,
              const std::function<bool(Insn&&)>& sink, size_t max_count = 0) const {
    decode_each(code, address, sink, max_count);
  }
  // The same with any callable (no std::function in the hot loop).
  template <class Sink>
  void decode_each(std::span<const uint8_t> code, uint64_t address, Sink&& sink,
                   size_t max_count = 0) const {
    const uint8_t* p = code.data();
    size_t left = code.size();
    uint64_t addr = address;
    size_t n = 0;
    while (left > 0) {
      Insn insn;
      if (!next(p, left, addr, insn)) return;
      if (!sink(std::move(insn))) return;
      if (max_count && ++n >= max_count) return;
    }
  }
  // Decodes one instruction at `p` into `out` and advances; false when nothing decodes.
  bool next(const uint8_t*& p, size_t& left, uint64_t& address, Insn& out) const;
  // The same, appended to `out`.
  void decode_into(std::span<const uint8_t> code, uint64_t address, std::vector<Insn>& out,
                   size_t max_count = 0) const;
  std::vector<Insn> decode_all(std::span<const uint8_t> code, uint64_t address) const;

 private:
  Architecture arch_;
  bool skipdata_;
  csh handle_ = 0;
  cs_insn* scratch_ = nullptr;
};

}  // namespace corvalent
