// The disassembly cache: for each ELF, the instruction lines of all its executable
// sections, and the answer to one question: which instructions lie between two addresses.
//
// An entry (`ElfRimbault`) holds one `ElfAsmSection` per disassembled executable section,
// in section header order, each with its instructions and data words as (address, text)
// pairs in ascending address order; the text is mnemonic and operands as capstone prints
// them ("ldr r0, [pc, #8]", ".byte 0x01, 0x02, 0x03, 0x04"). On ARM what is data comes
// from the ELF's mapping symbols ("$d" up to the next "$t"), as for the main analysis;
// only an ELF without them has its pools guessed from the loads that read them.
// Disassembling a whole ELF is slow, so an entry is kept twice: in memory for the life of
// the `Rimbault`, and as a cache file in the folder "asm" of the cache root, named by a key that stands for the
// ELF's content, capstone's architecture and mode, the skip-data setting (which changes
// what is decoded) and the format version. The file is the toolkit's versioned cache
// container (utility_cache.h); a file that is missing, damaged, truncated or foreign is a
// miss and the entry is generated and written again, atomically.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/opened_elf.h"
#include "support/log.h"

namespace rimbault {

struct ElfAsmSection {
  uint64_t beg = 0;
  uint64_t end = 0;  // the first address after the section
  std::vector<std::pair<uint64_t, std::string>> ins;
  bool operator==(const ElfAsmSection&) const = default;
};

struct ElfRimbault {
  std::vector<ElfAsmSection> sections;
  bool operator==(const ElfRimbault&) const = default;
};

// Layout version of the cache payload; part of every key.
inline constexpr uint32_t cache_version = 3;
inline constexpr const char* cache_suffix = ".asm";
inline constexpr const char* cache_folder = "asm";

// Whether capstone's skip-data option is on for an ELF of capstone's architecture `arch`:
// it is for ARM (Cortex-M), whose code sections hold data the mapping symbols may not
// all mark; decoding then steps over an undecodable word instead of stopping there.
bool skipdata_for(int arch);

// The architecture name the ELF facts are asked for, from any name the toolkit takes
// for it in any case: "arm", "cortexm" and "armcortexm" all mean the Cortex-M analysis
// of an ARM ELF. Text no architecture has is returned as given (and refused there).
std::string facts_architecture(const std::string& provided_architecture);

class Rimbault {
 public:
  // The cache folder is `cache_root` joined with "asm" (the toolkit's cache root when
  // empty); it is created with its parents when missing.
  explicit Rimbault(logging::Logger& log, const std::string& cache_root = "");

  void set_logger(logging::Logger& log) { logger_ = &log; }
  const std::string& cache_dir() const { return cache_dir_; }

  // The instruction lines from `start_addr` to `end_addr` (both included), joined by
  // "\n"; empty when no single executable section holds both addresses, or none lies
  // between them. `arch` and `mode` are capstone's numbers for the ELF, which the caller
  // has opened and hashed.
  std::string get_asm_instructions(const corvalent::OpenedElf& elf, int arch, int mode,
                                   uint64_t start_addr, uint64_t end_addr,
                                   const std::string& provided_architecture = "");

  // The ELF's entry: from memory, else from its cache file, else generated (and written).
  // `provided_architecture` is only checked against the ELF's machine: the ELF alone
  // decides what its disassembly is, so the name is no part of the key.
  const ElfRimbault& get_elf_cache(const corvalent::OpenedElf& elf, int arch, int mode,
                                   const std::string& provided_architecture);

  // The key of an entry (32 hexadecimal digits).
  static std::string cache_key(const corvalent::OpenedElf& elf, int arch, int mode);

  // Disassembles every executable section of the ELF; uses no state of a cache.
  static ElfRimbault generate_elf_cache(const corvalent::OpenedElf& elf, int arch, int mode,
                                        const std::string& provided_architecture,
                                        logging::Logger& log);

  static std::string encode(const ElfRimbault& entry);
  // None when the payload is not a whole, well-formed entry.
  static std::optional<ElfRimbault> decode(std::string_view payload);

 private:
  logging::Logger* logger_;
  std::string cache_dir_;
  std::map<std::string, ElfRimbault> elf_cache_;
};

}  // namespace rimbault
