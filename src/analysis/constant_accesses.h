// Memory accesses at constant addresses, found in one basic block's instructions.
//
// The variables table asks which instructions read or write a fixed address. An address
// is fixed when the block itself computes it from constants: the finder walks the block's
// instructions in order, keeps the value of every general register that an earlier
// instruction of the block set to a constant (`adrp`, `adr`, `mov`/`movz`/`movk`/`movn`,
// `movw`/`movt`, and `add`, `sub`, `orr`, `eor`, `and` of known values, pc-relative forms
// included), and reports every load and store whose address those values determine. A
// block starts knowing nothing: no value flows in from a predecessor or through memory.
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
//   architecture says, and update the base register's known value.
//
// AArch64 and Thumb (Cortex-M) are understood; other architectures give no accesses.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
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
  uint64_t address = 0;    // the constant address accessed
  bool is_write = false;

  bool operator==(const MemoryAccess&) const = default;
};

class ConstantAccessFinder {
 public:
  explicit ConstantAccessFinder(Architecture arch, ConstantMemory memory = {});

  // Forgets every register value: the start of a block.
  void reset() { known_ = 0; }
  // Follows one instruction, appending its constant-address accesses to `out`.
  void step(const Insn& insn, std::vector<MemoryAccess>& out);

  // The accesses of one block, in instruction order.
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
  void set(unsigned id, uint64_t value);
  void forget(unsigned id);
  uint64_t mask(uint64_t v) const { return v & width_mask_; }

  Architecture arch_;
  ConstantMemory memory_;
  bool supported_;
  unsigned pc_offset_;  // what pc reads as, past the instruction's address
  uint64_t width_mask_;
  std::vector<Reg> regs_;  // by capstone register id
  std::array<uint64_t, SLOTS> value_{};
  uint64_t known_ = 0;  // bit per slot
};

}  // namespace corvalent
