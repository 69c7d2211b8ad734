// The bytes of literal-pool words, for valuing Cortex-M register-form stack adjustments.
//
// Thumb-1 code can lower sp by more than 508 bytes only through a register loaded from a
// literal pool, so the frame computation needs the pool word's bytes. Two sources answer:
//
// - ListingBytes: the ".byte" data lines of the listing, as an address -> byte map. It is
//   lossy (a pool word that decodes as an instruction leaves a hole), but holes only ever
//   make a word unreadable, never wrong: a data line with a field that cannot be read is
//   dropped whole.
// - ElfByteReader: the ELF's section images (allocated PROGBITS sections at their addresses;
//   in a relocatable object, the executable ones at the same synthetic addresses the listing
//   uses), with a ListingBytes behind it for every address the images do not cover.
//
// `build_pool` makes one of them per run, and only when the listing holds the register form.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "stack/frame_size.h"
#include "support/log.h"

namespace hollenby {

class ListingBytes : public ByteMemory {
 public:
  explicit ListingBytes(std::map<uint64_t, uint8_t> bytes = {}) : bytes_(std::move(bytes)) {}
  std::optional<uint8_t> get(uint64_t addr) const override;
  const std::map<uint64_t, uint8_t>& bytes() const { return bytes_; }

 private:
  std::map<uint64_t, uint8_t> bytes_;
};

// The data bytes of every ".byte" line of the listing, across all functions.
ListingBytes parse_data_bytes(std::string_view asm_text);

class ElfByteReader : public ByteMemory {
 public:
  // Reads the section images of `elf_path`. A file that cannot be read leaves no image (and
  // logs "could not read section image from <path>: <error>" at debug level); every lookup
  // then goes to `fallback`.
  ElfByteReader(const std::string& elf_path, std::shared_ptr<const ByteMemory> fallback, logging::Logger& log);
  std::optional<uint8_t> get(uint64_t addr) const override;
  bool has_sections() const { return !spans_.empty(); }

 private:
  struct SectionSpan {
    uint64_t start, end;  // [start, end)
    std::vector<uint8_t> data;
    auto operator<=>(const SectionSpan&) const = default;
  };
  std::shared_ptr<const ByteMemory> fallback_;
  std::vector<SectionSpan> spans_;
  std::vector<uint64_t> starts_;
};

// The pool of one run: nothing when no instruction of `func_asm` is a register-form stack
// adjustment; otherwise the ELF's section image over the listing's data bytes, or the data
// bytes alone when `elf_path` is empty or yields no section image.
std::unique_ptr<ByteMemory> build_pool(const FunctionAsm& func_asm, std::string_view asm_text,
                                       const std::string& elf_path, logging::Logger& log);

}  // namespace hollenby
