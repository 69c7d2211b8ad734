// Memory accesses at constant addresses and inside known data objects, found in the
// instructions of a block or of a whole function.
//
// The variables table asks which instructions read or write a global. The finder walks
// instructions in order and keeps, for every general register, what it knows of its
// value: a constant that an earlier instruction set (`adrp`, `adr`, `mov`/`movz`/`movk`/
// `movn`, `movw`/`movt`, a word of a literal pool, and `add`, `sub`, `orr`, `eor`, `and`
// of known values, pc-relative forms included), or, given the program's data objects, a
// pointer somewhere inside one object (its address plus an offset the code computes at
// run time: an array index, a pointer stepped along a table). Every load and store whose
// base register is so known is reported: at its address when the offset is constant too,
// else as an indexed access of the object (`ldrb r0, [r4, r0]` with r4 the address of
// `rx_ring` reads `rx_ring`).
//
// A block alone starts knowing nothing. `function_accesses` carries values along a
// function's control flow: a block starts with what every path into it agrees on (the
// same constant, or pointers into the same object), the function's entry with nothing,
// and a call forgets the registers the procedure call standard lets the callee change.
// No value flows through memory.
//
// What counts as one access:
// - a load or store of one register: one access at its address; a pair or list (`ldp`,
//   `stp`, `ldrd`, `ldm`, `stm`, `vldm`, `ld1 {v0, v1}`) one access per register, at
//   consecutive addresses;
// - a literal load (`ldr x0, label`, Thumb `ldr r0, [pc, #8]`) reads the literal's own
//   address; when the finder is given the program's code bytes and the literal lies in
//   them, the loaded register takes the literal's value, so the global whose address a
//   literal pool holds is reached as a read or write of the global itself (this is how
//   Thumb code addresses globals);
// - exclusive and atomic accesses, prefetches, and Thumb instructions made conditional by
//   an IT block are not accesses (their outcome is not a plain load or store), though the
//   registers they write are forgotten;
// - pre- and post-indexed forms access the address before or after the update, as the
//   architecture says, and update the base register's known value;
// - the address of a constant object (in data the program never writes, when the finder is
//   told where that is) handed on, in an argument register to a call or to a jump that
//   leaves the function (a tail call), or stored to memory (a stack slot for a callee's
//   arguments), is one read of that object by the instruction that hands it on: the code
//   that gets the address reads the table where the finder cannot follow it.
//
// AArch64 and Thumb (Cortex-M) are understood; other architectures give no accesses.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/constants.h"
#include "core/elf_file_info.h"
#include "core/insn.h"

namespace corvalent {

// Bytes that never change while the program runs (its executable sections), so that a
// word loaded from them is a known value. Sections are not copied: they must outlive it.
class ConstantMemory {
 public:
  ConstantMemory() = default;
  ConstantMemory(const std::vector<ExecSection>& sections, bool little_endian)
      : sections_(&sections), little_endian_(little_endian) {}

  // The `bytes`-byte value at `addr`, when every byte of it is inside one section.
  std::optional<uint64_t> read(uint64_t addr, unsigned bytes) const;

 private:
  const std::vector<ExecSection>* sections_ = nullptr;
  bool little_endian_ = true;
};

struct MemoryAccess {
  uint64_t insn_addr = 0;  // the instruction that accesses
  uint64_t address = 0;    // the constant address accessed; indexed: the address it is reached from
  bool is_write = false;
  bool indexed = false;    // at `address` or past it, by an amount only the running code knows

  bool operator==(const MemoryAccess&) const = default;
};

// The start of the data object that holds an address, if any does.
using ObjectOf = std::function<std::optional<uint64_t>(uint64_t)>;
// Whether an address lies in data the program never writes.
using ReadOnlyAt = std::function<bool(uint64_t)>;

class ConstantAccessFinder {
 public:
  // With `object_of`, a register may also hold a pointer into a known object; with
  // `read_only` as well, handing on a constant object's address reads it.
  explicit ConstantAccessFinder(Architecture arch, ConstantMemory memory = {}, ObjectOf object_of = {},
                                ReadOnlyAt read_only = {});

  // What the finder knows of the registers at one point: per slot a constant (`known`), a
  // pointer at `value` or past it by an amount only the running code knows (`inside`), or
  // nothing.
  struct State {
    std::array<uint64_t, 34> value{};
    uint64_t known = 0, inside = 0;  // bit per slot
    bool operator==(const State&) const = default;
  };

  // Forgets every register value: the start of a block.
  void reset() { state_ = State{}; }
  const State& state() const { return state_; }
  void set_state(const State& state) { state_ = state; }
  // Keeps in `into` what it agrees on with `other`; true when `into` changed.
  bool meet(State& into, const State& other) const;
  // Follows one instruction, appending its accesses to `out`.
  void step(const Insn& insn, std::vector<MemoryAccess>& out);

  // A jump at `insn_addr` that leaves the function (a tail call) hands on its argument
  // registers as a call does: a read of each constant object they point into.
  void leave(uint64_t insn_addr, std::vector<MemoryAccess>& out) const;

  // The accesses of one block, in instruction order, starting from nothing.
  std::vector<MemoryAccess> block_accesses(const std::vector<InsnPtr>& instructions);

  // Slots of the register file the finder tracks: 0..30 general registers, then these.
  static constexpr int SP = 31, ZERO = 32, PC = 33, SLOTS = 34;

 private:
  struct Reg {
    int8_t slot = -1;    // -1: not tracked (vector, system or flag registers)
    bool narrow = false; // an AArch64 w register: the low 32 bits of its x register
  };
  Reg reg(unsigned id) const { return id < regs_.size() ? regs_[id] : Reg{}; }
  bool known(unsigned id, uint64_t insn_addr, uint64_t& value) const;
  // The address a register points from when the finder knows the program's objects: its
  // constant, or the base of a pointer moved by an amount only the running code knows.
  std::optional<uint64_t> pointer_base(unsigned id, uint64_t insn_addr) const;
  void set(unsigned id, uint64_t value);
  void set_inside(unsigned id, uint64_t base);
  void forget(unsigned id);
  void forget_call_clobbered();
  void forget_written(const Insn& insn, bool first_too);
  void forget_operands(const Insn& insn);
  // What `step` does per kind of instruction: a register list, a load or store, any other.
  void step_list(const Insn& insn, std::string_view m, bool load, std::vector<MemoryAccess>& out);
  void step_load_store(const Insn& insn, std::string_view m, bool load, std::vector<MemoryAccess>& out);
  void step_other(const Insn& insn, std::string_view m);
  // A read at `insn_addr` of the constant object that the register at `slot` points into,
  // unless `out` has one already for that instruction and object.
  void hand_on(int slot, uint64_t insn_addr, std::vector<MemoryAccess>& out) const;
  uint64_t mask(uint64_t v) const { return v & width_mask_; }

  Architecture arch_;
  ConstantMemory memory_;
  ObjectOf object_of_;
  ReadOnlyAt read_only_;
  bool supported_;
  unsigned pc_offset_;  // what pc reads as, past the instruction's address
  uint64_t width_mask_;
  std::vector<Reg> regs_;  // by capstone register id
  State state_;
};

// A function's blocks as the finder walks them: each block's instructions and the
// positions of its successors inside the function.
struct FlowBlock {
  const std::vector<InsnPtr>* instructions = nullptr;
  std::vector<size_t> successors;
  bool entry = false;  // entered from outside the function (its start)
};

// The accesses of a function's blocks, in block order and, within a block, in instruction
// order, with register values carried along the edges until nothing changes. A block that
// no path from a known block reaches starts knowing nothing.
std::vector<MemoryAccess> function_accesses(ConstantAccessFinder& finder, const std::vector<FlowBlock>& blocks);

}  // namespace corvalent
