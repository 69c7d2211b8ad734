// The lifter: decoded instructions of an image, one block at a time.
//
// Every address is decoded once per run for what control flow needs: the size of the
// instruction there and what it does to control flow (`Flow`) are kept for the whole run in
// a flat table of small entries, one per aligned unit of the executable sections, so that
// recovery, resolvers and callers of `lift` share one decoding. The instruction records
// themselves (`Insn`, 128 bytes each) are kept up to a budget: `trim` lets go of the ones
// beyond it, and an address asked for again is decoded again, to the same record. A
// program's records thus cost the budget, not a record per instruction of the program.
// Only bytes of executable sections outside data regions are decoded; a data region is
// marked by ARM mapping symbols or added by recovery (jump tables, literal-pool words), and
// decoding never runs into one.
//
// A block ends after a branch, call, return, write to pc or trap (`udf`, `bkpt`, `brk`,
// `hlt`; the trap is part of the block), or before an undecodable word, a data region or
// unmapped memory. A block whose first word cannot be decoded has size 0. On Cortex-M
// decoding is Thumb; an IT block is decoded as a whole and never split, and the
// instructions it makes conditional are conditional here whatever their encoding says.
// Capstone reads an instruction inside an IT block by the IT before it, so a record there
// is always decoded again with its IT, in one sequence.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>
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
  // Bytes of instruction records kept before `trim` lets some go: 48 MiB of them,
  // some 390 thousand instructions.
  static constexpr size_t kRecordBudget = size_t{48} << 20;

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
  // executable sections, inside a data region, undecodable, or misaligned). The record
  // stays where it is until `trim` lets it go.
  const Insn* insn_at(uint64_t addr);
  // Its flow; none unless insn_at(addr) gave an instruction.
  Flow flow_at(uint64_t addr) const;
  // The size of the instruction at `addr` as decoded; 0 unless insn_at(addr) gave one.
  unsigned size_at(uint64_t addr) const;
  // Whether the instruction at `addr`, as decoded, has a nonzero immediate for its first
  // operand (the target of a direct branch or call has one); false unless insn_at(addr)
  // gave an instruction. Callers that look for direct targets decode only those.
  bool has_leading_immediate(uint64_t addr) const;
  bool in_it_block(uint64_t addr);
  // Decodes the instruction at `addr` with `decoder` (of this lifter's architecture) into
  // `out`, as the lifter decodes it outside an IT block; false when nothing decodes there
  // or `addr` is outside the areas. Reads only what stays as constructed (the areas and
  // the image's bytes), so a thread with its own decoder may call it while another uses
  // the lifter.
  bool decode_with(const Decoder& decoder, uint64_t addr, Insn& out) const;
  // Instructions decoded so far, for the first time or again.
  size_t decodes() const { return decodes_; }

  // Marks [start, end) as data: nothing is decoded there from now on.
  void add_data(uint64_t start, uint64_t end);
  bool is_data(uint64_t addr) const;

  // The block at `addr` ending as described above.
  Block lift(uint64_t addr);
  // Exactly `size` bytes of instructions from `addr`; throws std::runtime_error when they
  // do not decode to exactly that size, UnmappedMemory when unmapped.
  Block lift(uint64_t addr, uint64_t size);

  // Which records `trim` keeps. Recovery goes back to what it decoded last (a callee, a
  // table's dispatch block), so the newest stay. A pass that visits every function once,
  // in an order that the next pass repeats, keeps the oldest: letting them go would leave
  // the next pass only the records of the functions it reaches last, each let go before
  // it gets there, while records kept from the start of the order are found again by every
  // pass after it.
  enum class Keep { NEWEST, OLDEST };
  // Lets go of records while more than the budget are held, keeping `keep`.
  // Every pointer insn_at gave before may then dangle: a caller trims only where it holds
  // none (between functions, not inside one).
  void trim(Keep keep = Keep::NEWEST);

 private:
  static constexpr size_t kChunk = 4096;  // records per chunk of the store
  enum SlotState : uint8_t { UNKNOWN = 0, NOTHING = 1, DECODED = 2 };
  // What the lifter keeps of one aligned unit for the whole run, in 8 bytes: one for
  // every 2 or 4 bytes of code, so their size is most of the lifter's.
  struct Slot {
    // The record's number in the store, or -1 when not held. A record whose number does
    // not fit is not linked from its slot: it is decoded again when asked for.
    int32_t record : 22 = -1;
    uint32_t state : 2 = UNKNOWN;
    uint32_t size : 4 = 0;  // of the instruction decoded there (at most 4 bytes on every target)
    uint32_t kind : 3 = 0;  // FlowKind
    uint32_t conditional : 1 = 0;
    // JUMP and CALL: (target - address) in aligned units, when it fits (else far_target,
    // and the target is in far_targets_).
    int32_t target : 26 = 0;
    uint32_t far_target : 1 = 0;
    uint32_t leading_immediate : 1 = 0;
    uint32_t it_back : 4 = 0;  // units back to the IT of an instruction inside an IT block; 0: none
  };
  static_assert(sizeof(Slot) == 8);
  static constexpr int32_t kMaxRecord = (1 << 21) - 1;
  static constexpr int64_t kMaxTarget = (int64_t{1} << 25) - 1;
  struct Area {
    uint64_t start = 0, end = 0;
    size_t first = 0;  // number of its first slot in slots_
    const Section* section = nullptr;
  };
  // Room for kChunk records, mapped for the chunk alone: a chunk whose records go is
  // emptied and used again, and the lifter gives its memory back to the system when it
  // goes, rather than leaving it with the allocator.
  class Chunk {
   public:
    Chunk();
    ~Chunk();
    Chunk(const Chunk&) = delete;
    Chunk& operator=(const Chunk&) = delete;
    size_t size() const { return slots_.size(); }
    bool full() const { return slots_.size() == kChunk; }
    Insn& operator[](size_t i) { return records_[i]; }
    uint32_t slot(size_t i) const { return slots_[i]; }
    Insn& push(Insn&& insn, uint32_t slot);
    void clear();

   private:
    Insn* records_;
    std::vector<uint32_t> slots_;  // the slot each record was decoded for
  };
  Area* area_at(uint64_t addr);
  const Area* area_at(uint64_t addr) const { return const_cast<Lifter*>(this)->area_at(addr); }
  Slot& slot(const Area& area, uint64_t addr) { return slots_[area.first + (addr - area.start) / align_]; }
  const Slot* decoded_slot(uint64_t addr) const;
  // The instruction at `addr` (inside `area`, within its bytes); false when none decodes.
  // `decode` begins a sequence (the rest of an IT block cut short is taken up first);
  // `decode_next` goes on with one, inside an IT block.
  bool decode(const Area& area, uint64_t addr, Insn& out);
  bool decode_next(const Area& area, uint64_t addr, Insn& out);
  // The instruction at `addr` (inside `area`) as `decoder` reads it, alone.
  static bool decode_in(const Area& area, const Decoder& decoder, uint64_t addr, Insn& out);
  // The instructions of the IT at `it_addr`, decoded after it.
  void decode_it_run(Area& area, uint64_t it_addr, int count);
  bool inside_decoded(Area& area, uint64_t addr);
  // The record of a slot decoded before whose record has gone: decoded again as it was
  // first, with its IT when it lies inside an IT block.
  const Insn* decode_again(Area& area, uint64_t addr);
  // Keeps `insn` as what the slot at `addr` holds, its flow and record; `it_back`: the
  // units back to its IT, 0 outside an IT block.
  const Insn& store(Area& area, uint64_t addr, Insn&& insn, unsigned it_back);
  // Keeps `insn` as the slot's record.
  const Insn& keep(Slot& s, Insn&& insn);
  Insn& record(int32_t i) { return (*chunks_[static_cast<size_t>(i) / kChunk])[static_cast<size_t>(i) % kChunk]; }

  const Image& image_;
  unsigned align_;
  Decoder decoder_;
  // Instructions of the IT decoded last that capstone still expects: decoding anything
  // else first would read it as inside that IT block.
  int it_pending_ = 0;
  size_t decodes_ = 0;
  std::vector<Area> areas_;
  std::vector<Slot> slots_;
  std::unordered_map<uint64_t, uint64_t> far_targets_;  // address -> target not within 2 GiB
  // Records in chunks that never move, so that pointers to them stay valid until the
  // chunk's records go: `live_` lists the chunks in use in the order they were begun, and
  // `free_` the emptied ones, which the next records fill.
  std::vector<std::unique_ptr<Chunk>> chunks_;
  std::deque<uint32_t> live_;
  std::vector<uint32_t> free_;
  std::vector<Region> data_;  // sorted, disjoint
};

}  // namespace corvalent::cfg
