// The lifter: decoded instructions of an image, one block at a time.
//
// Every address is decoded at most once per run: the decoded instruction (an `Insn`
// record) and what it does to control flow (`Flow`) are kept in flat arrays indexed by
// the address within its executable section, so that recovery, resolvers and callers of
// `lift` share one decoding. Only bytes of executable sections outside data regions are
// decoded; a data region is marked by ARM mapping symbols or added by recovery (jump
// tables, literal-pool words), and decoding never runs into one.
//
// A block ends after a branch, call, return, write to pc or trap (`udf`, `bkpt`, `brk`,
// `hlt`; the trap is part of the block), or before an undecodable word, a data region or
// unmapped memory. A block whose first word cannot be decoded has size 0. On Cortex-M
// decoding is Thumb; an IT block is decoded as a whole and never split, and the
// instructions it makes conditional are conditional here whatever their encoding says.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "cfg/image.h"
#include "core/insn.h"

namespace corvalent::cfg {

// What an instruction does to control flow.
enum class FlowKind : uint8_t {
  NONE,           // falls through
  JUMP,           // direct jump (conditional or not) to `target`
  CALL,           // direct call to `target`
  INDIRECT_JUMP,  // jump through a register or memory (tables, veneers, tail calls)
  INDIRECT_CALL,
  RET,
  TRAP,
};

struct Flow {
  FlowKind kind = FlowKind::NONE;
  bool conditional = false;  // also falls through
  uint64_t target = 0;       // JUMP and CALL
  bool ends_block() const { return kind != FlowKind::NONE; }
  bool falls_through() const {
    return kind == FlowKind::NONE || conditional || kind == FlowKind::CALL ||
           kind == FlowKind::INDIRECT_CALL;
  }
};

// Classifies one decoded instruction by its row of the instruction tables (`insns`) and
// its operands; `in_it` marks an instruction inside a Thumb IT block.
Flow classify(const Insn& insn, bool in_it);

struct Block {
  uint64_t addr = 0;
  uint64_t size = 0;
  std::vector<Insn> insns;
};

class Lifter {
 public:
  explicit Lifter(const Image& image);
  ~Lifter();
  Lifter(const Lifter&) = delete;
  Lifter& operator=(const Lifter&) = delete;

  const Image& image() const { return image_; }
  // Instruction alignment of the architecture (2 for Thumb, 4 for AArch64).
  unsigned alignment() const { return align_; }
  // The first address at or after `addr` where code can be decoded (inside an area);
  // UINT64_MAX when there is none. Walks over a range skip the unmapped stretches with it.
  uint64_t next_code_address(uint64_t addr) const;

  // The instruction at `addr`, or null when nothing decodes there (unmapped, outside the
  // executable sections, inside a data region, undecodable, or misaligned).
  const Insn* insn_at(uint64_t addr);
  // Its flow; only valid after insn_at(addr) gave an instruction.
  const Flow& flow_at(uint64_t addr);
  bool in_it_block(uint64_t addr);

  // Marks [start, end) as data: nothing is decoded there from now on.
  void add_data(uint64_t start, uint64_t end);
  bool is_data(uint64_t addr) const;

  // The block at `addr` ending as described above.
  Block lift(uint64_t addr);
  // Exactly `size` bytes of instructions from `addr`; throws std::runtime_error when they
  // do not decode to exactly that size, UnmappedMemory when unmapped.
  Block lift(uint64_t addr, uint64_t size);

  // Hands over every record decoded so far, in the chunks that hold them (which do not
  // move: pointers from insn_at stay valid), and lets go of the rest: the lifter then
  // knows no code and decodes nothing more.
  std::vector<std::vector<Insn>> release_records();

 private:
  struct Area {
    uint64_t start = 0, end = 0;
    std::vector<int32_t> slot;  // per aligned unit: -1 unknown, -2 nothing, else index
    const Section* section = nullptr;
  };
  Area* area_at(uint64_t addr);
  // The instruction at `addr` (inside `area`, within its bytes); false when none decodes.
  bool decode(const Area& area, uint64_t addr, Insn& out) const;
  void decode_it_run(Area& area, uint64_t addr, int count);
  int32_t store(Insn&& insn, bool in_it);
  // The record stored as number `i`.
  Insn& record(int32_t i);
  const Insn& record(int32_t i) const { return const_cast<Lifter*>(this)->record(i); }

  const Image& image_;
  unsigned align_;
  Decoder decoder_;
  std::vector<Area> areas_;
  // Instructions in chunks that never move, so that pointers to them stay valid: the first
  // two hold kFirstChunk records, each further one as many as all before it. A run decodes
  // what its traversals reach, and a small image costs a small chunk rather than room for
  // every slot, made and unmapped again for each image.
  static constexpr size_t kFirstChunk = 256;
  std::vector<std::vector<Insn>> chunks_;
  size_t stored_ = 0;
  // Reserved for every slot, so they never move: references to flows stay valid.
  std::vector<Flow> flows_;
  std::vector<uint8_t> in_it_;
  std::vector<Region> data_;  // sorted, disjoint
};

}  // namespace corvalent::cfg
