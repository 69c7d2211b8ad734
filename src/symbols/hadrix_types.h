// Relocation-type knowledge per machine for hadrix, the relocation index (`hadrix.h`).
//
// One `ArchTable` per object answers, for a relocation type number: its ABI name (or the
// table's prefix followed by the number), whether it relocates a pc-relative branch
// displacement, the pc bias an assembler folds into such a branch's in-place (REL)
// addend, and the in-place addend decoded from the field bytes where the encoding is
// known (ARM only). Tables exist for ARM, AArch64 LP64 and ILP32, and TriCore; every
// other machine gets a table that knows nothing and names every type "R_<number>".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace hadrix {

// A REL addend decoder: the four bytes at `off` of `data` (guaranteed present).
using AddendDecoder = int64_t (*)(std::span<const uint8_t> data, size_t off);

// The low `bits` of `value` as a two's-complement number.
int64_t sign_extend(int64_t value, int bits);

// ARM in-place addend decoders (little-endian fields).
int64_t arm_abs32(std::span<const uint8_t> data, size_t off);
int64_t arm_a32_branch(std::span<const uint8_t> data, size_t off);
int64_t arm_t32_branch(std::span<const uint8_t> data, size_t off);
int64_t arm_t32_movw_movt(std::span<const uint8_t> data, size_t off);
int64_t arm_a32_movw_movt(std::span<const uint8_t> data, size_t off);

using NameMap = std::map<uint32_t, std::string_view>;

class ArchTable {
 public:
  ArchTable(NameMap names, std::string prefix, std::map<uint32_t, int> branches,
            std::map<uint32_t, AddendDecoder> decoders)
      : names_(std::move(names)),
        prefix_(std::move(prefix)),
        branches_(std::move(branches)),
        decoders_(std::move(decoders)) {}

  std::string name(uint32_t rtype) const;
  bool is_branch(uint32_t rtype) const { return branches_.count(rtype) != 0; }
  int pc_bias(uint32_t rtype) const;
  // (addend, known): decoded from the REL field at `off`; (0, false) without a decoder,
  // without bytes (big-endian objects) or when fewer than four bytes remain.
  std::pair<int64_t, bool> decode(uint32_t rtype, std::optional<std::span<const uint8_t>> data,
                                  uint64_t off) const;

  const NameMap& names() const { return names_; }
  const std::string& prefix() const { return prefix_; }

 private:
  NameMap names_;
  std::string prefix_;
  std::map<uint32_t, int> branches_;
  std::map<uint32_t, AddendDecoder> decoders_;
};

// AArch64 ILP32 names (72 entries) and TriCore names (0 to 49).
const NameMap& aarch64_p32_reloc_names();
const NameMap& tricore_reloc_names();

ArchTable arm_table();
ArchTable aarch64_table();
ArchTable aarch64_p32_table();
ArchTable tricore_table();
// The table of a machine name ("EM_ARM", "EM_AARCH64", "EM_TRICORE") and ELF class; the
// ELF class matters only for AArch64 (32: ILP32).
ArchTable table_for(std::string_view machine, int elfclass = 64);

}  // namespace hadrix
