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
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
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

// One operand in 16 bytes: a program keeps one record per decoded instruction, so the
// small fields are bit-fields sized to what capstone numbers (checked below).
struct Operand {
  int64_t value = 0;       // IMM: immediate as capstone reports it; MEM: displacement
  uint16_t reg = 0;        // REG: the register; OTHER: the system register, when there is one
  uint8_t shift_value = 0;
  OpKind kind : 3 = OpKind::INVALID;
  int8_t scale : 5 = 1;    // MEM: index scale (x86), or -1 when Arm subtracts the index
  uint32_t base : 10 = 0;  // MEM: base register (0: none)
  uint32_t index : 10 = 0; // MEM: index register (0: none)
  uint8_t shift_type : 4 = 0;  // capstone's shifter/extender of the architecture (0: none)
  uint8_t ext : 4 = 0;         // AArch64 extender (uxtw, sxtw, ...; 0: none)
  uint8_t access : 4 = 0;      // ACCESS_READ | ACCESS_WRITE

  bool operator==(const Operand&) const = default;
};
static_assert(sizeof(Operand) == 16);
// Every register number of every architecture fits `base` and `index`, and every shifter,
// extender, access and condition code its field: a capstone that numbers past them fails
// here instead of truncating.
static_assert(ARM_REG_ENDING <= 1024 && ARM64_REG_ENDING <= 1024 && TRICORE_REG_ENDING <= 1024 &&
              X86_REG_ENDING <= 1024);
static_assert(ARM_SFT_RRX_REG < 16 && ARM64_SFT_ROR < 16 && ARM64_EXT_SXTX < 16);
static_assert((CS_AC_READ | CS_AC_WRITE) < 16);
static_assert(ARM_CC_AL < 32 && ARM64_CC_NV < 32);

// Operands of one instruction: up to three inline (most instructions), more on the heap
// (register lists of push/pop/ldm/stm). The heap block's address and room share the bytes
// of the inline operands, which are unused once the list spills.
class OperandList {
 public:
  OperandList() noexcept {}
  OperandList(const OperandList& o) { copy_from(o); }
  OperandList(OperandList&& o) noexcept { take(o); }
  OperandList& operator=(const OperandList& o) {
    if (this != &o) {
      release();
      copy_from(o);
    }
    return *this;
  }
  OperandList& operator=(OperandList&& o) noexcept {
    if (this != &o) {
      release();
      take(o);
    }
    return *this;
  }
  ~OperandList() { release(); }

  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  const Operand* begin() const { return spilled() ? s_.spill.data : s_.inline_; }
  const Operand* end() const { return begin() + n_; }
  Operand* begin() { return spilled() ? s_.spill.data : s_.inline_; }
  Operand* end() { return begin() + n_; }
  const Operand& operator[](size_t i) const { return begin()[i]; }
  Operand& operator[](size_t i) { return begin()[i]; }
  const Operand& back() const { return begin()[n_ - 1]; }
  void push_back(const Operand& op) {
    if (n_ < kInline) {
      s_.inline_[n_++] = op;
      return;
    }
    push_spilled(op);
  }
  void clear() {
    release();
    n_ = 0;
  }
  bool operator==(const OperandList& o) const {
    return size() == o.size() && std::equal(begin(), end(), o.begin());
  }

 private:
  static constexpr uint32_t kInline = 3;
  struct Spill {
    Operand* data;
    uint32_t capacity;
  };
  union Store {
    Operand inline_[kInline];
    Spill spill;
    Store() noexcept {}  // an operand begins its life when push_back writes it
  };
  bool spilled() const { return n_ > kInline; }
  void release() noexcept {
    if (spilled()) delete[] s_.spill.data;
  }
  void copy_from(const OperandList& o);
  void take(OperandList& o) noexcept {
    std::memcpy(static_cast<void*>(&s_), &o.s_, sizeof s_);
    n_ = o.n_;
    if (o.spilled()) o.n_ = 0;  // the heap block is this list's now
  }
  void push_spilled(const Operand& op);

  Store s_;
  uint32_t n_ = 0;
};

// Text kept inside the record up to N - 1 characters and on the heap beyond, for
// capstone's mnemonics and operand texts: nearly all are short, a few (register lists,
// vector operands, x86 prefixes) are not, and none is ever cut. The last byte holds the
// length, or kHeap when the text lives on the heap; then the first bytes hold the heap
// block's address and the text's length.
template <size_t N>
class InlineText {
  static_assert(N >= 16 && N < 128);

 public:
  InlineText() noexcept { buf_[N - 1] = 0; }
  InlineText(std::string_view s) {  // NOLINT: implicit, like a string
    buf_[N - 1] = 0;
    assign(s);
  }
  InlineText(const char* s) : InlineText(std::string_view(s)) {}  // NOLINT
  InlineText(const std::string& s) : InlineText(std::string_view(s)) {}  // NOLINT
  InlineText(const InlineText& o) {
    if (o.on_heap()) {
      buf_[N - 1] = 0;
      assign(o.view());
    } else {
      std::memcpy(buf_, o.buf_, N);
    }
  }
  InlineText(InlineText&& o) noexcept { take(o); }
  InlineText& operator=(const InlineText& o) {
    if (this != &o) assign(o.view());
    return *this;
  }
  InlineText& operator=(InlineText&& o) noexcept {
    if (this != &o) {
      release();
      take(o);
    }
    return *this;
  }
  InlineText& operator=(std::string_view s) {
    assign(s);
    return *this;
  }
  InlineText& operator=(const char* s) { return *this = std::string_view(s); }
  InlineText& operator=(const std::string& s) { return *this = std::string_view(s); }
  ~InlineText() { release(); }

  std::string_view view() const {
    const auto tag = static_cast<unsigned char>(buf_[N - 1]);
    if (tag != kHeap) [[likely]]
      return {buf_, tag};
    return {heap_data(), heap_size()};
  }
  operator std::string_view() const { return view(); }
  std::string str() const { return std::string(view()); }
  size_t size() const { return view().size(); }
  bool empty() const { return size() == 0; }
  bool starts_with(std::string_view p) const { return view().starts_with(p); }
  bool ends_with(std::string_view p) const { return view().ends_with(p); }

  friend bool operator==(const InlineText& a, const InlineText& b) { return a.view() == b.view(); }
  friend bool operator==(const InlineText& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const InlineText& a, const char* b) { return a.view() == b; }
  friend bool operator==(const InlineText& a, const std::string& b) { return a.view() == b; }
  friend std::ostream& operator<<(std::ostream& os, const InlineText& t) { return os << t.view(); }

 private:
  static constexpr unsigned char kHeap = 0xff;
  bool on_heap() const { return static_cast<unsigned char>(buf_[N - 1]) == kHeap; }
  char* heap_data() const {
    char* p;
    std::memcpy(&p, buf_, sizeof p);
    return p;
  }
  uint32_t heap_size() const {
    uint32_t n;
    std::memcpy(&n, buf_ + sizeof(char*), sizeof n);
    return n;
  }
  void release() noexcept {
    if (on_heap()) delete[] heap_data();
  }
  void take(InlineText& o) noexcept {
    std::memcpy(buf_, o.buf_, N);
    if (o.on_heap()) o.buf_[N - 1] = 0;  // the heap block is this text's now
  }
  // `s` may point into this text.
  void assign(std::string_view s) {
    char* old = on_heap() ? heap_data() : nullptr;
    if (s.size() < N) {
      if (!s.empty()) std::memmove(buf_, s.data(), s.size());
      buf_[N - 1] = static_cast<char>(s.size());
    } else {
      if (s.size() > UINT32_MAX) throw std::length_error("instruction text too long");
      char* p = new char[s.size()];
      std::memcpy(p, s.data(), s.size());
      const auto n = static_cast<uint32_t>(s.size());
      std::memcpy(buf_, &p, sizeof p);
      std::memcpy(buf_ + sizeof p, &n, sizeof n);
      buf_[N - 1] = static_cast<char>(kHeap);
    }
    delete[] old;
  }

  char buf_[N];
};

// A mnemonic as capstone prints it (at most 31 characters; 15 inline).
using Mnemonic = InlineText<16>;
// An operand text as capstone prints it (23 characters inline: most AArch64 loads and
// stores fit, register lists may not).
using OperandText = InlineText<24>;

// Capstone's generic groups, as bits of `Insn::groups`.
inline constexpr uint8_t group_bit(int cs_group) { return static_cast<uint8_t>(1u << cs_group); }

// 128 bytes: the engine keeps one per decoded instruction of a whole program.
struct Insn {
  uint64_t address = 0;
  uint32_t id = 0;    // capstone instruction id; 0: nothing decoded (data)
  uint8_t size = 0;   // at most 16 (`bytes`)
  Architecture arch : 8 = Architecture::ARM_CORTEXM;
  uint8_t cc : 5 = 0;  // arm_cc / arm64_cc value when has_cc
  bool has_cc : 1 = false;  // ARM and AArch64 only
  bool has_detail : 1 = false;
  bool writeback : 1 = false;
  uint8_t groups = 0;  // bits of CS_GRP_* (group_bit)
  std::array<uint8_t, 16> bytes{};
  Mnemonic mnemonic;
  OperandText op_str;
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
  static Insn data_word(uint64_t address, std::span<const uint8_t> bytes, std::string_view op_str,
                        Architecture arch);
};
static_assert(sizeof(Insn) == 128);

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
// The first block holds half the records expected (all of them when they are fewer than
// the floor, so that a small function takes no more than it can use), each next one half
// the one before (down to a floor), so that a generous estimate leaves little room
// unused. The blocks live as long as any of their records is held.
class InsnBlocks {
 public:
  // `expected`: at most about how many records will be added.
  explicit InsnBlocks(size_t expected = 0)
      : next_(expected > 0 && expected < kFloor ? expected : std::max<size_t>(expected / 2, kFloor)) {}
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
  // `out` is a fresh record.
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
  // AArch64 words decoded before, by word: capstone spends most of a decode printing
  // (an alias's name is looked up among all of them), and a program repeats its frame
  // set-ups, moves and returns thousands of times. Only words whose record does not depend
  // on their address are kept (see word_is_position_independent), in a table of fixed size
  // where a word takes the place of the one before it in its entry.
  struct CachedWord {
    uint32_t word = 0;
    bool held = false;
    Insn insn;
  };
  static constexpr unsigned kWordCacheBits = 14;
  mutable std::unique_ptr<CachedWord[]> word_cache_;
  bool cache_words_ = false;
};

// Whether capstone decodes this AArch64 word to the same record at every address but for
// the address itself: false for the PC-relative classes (branches and the rest of the
// branch, exception and system group, ADR and ADRP, loads of a literal).
bool word_is_position_independent(uint32_t word);

}  // namespace corvalent
