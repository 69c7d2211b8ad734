// The loaded image the CFG engine works on: one ELF as it sits in memory.
//
// An `Image` holds the ELF's sections (with their executable flag, address and memory
// and file sizes), its loadable segments, its symbols in table order (mapping symbols
// "$a"/"$t"/"$d"/"$x" included, the debug ELF's merged in after them), the entry point
// and the PLT stubs as "<name>@plt" functions (a static program's `.iplt` stubs named after
// the IRELATIVE function they reach, e.g. "memcmp"). Memory is what the loader would map: the
// file bytes of every allocated section, zeros for the NOBITS tail of one. `load` refuses
// any byte that nothing maps with `UnmappedMemory`, a distinct error, so that callers can
// tell a block in unmapped memory from a malformed file.
//
// Addresses are plain byte addresses (no Thumb bit): a Thumb symbol's value is cleared
// of bit 0 when it is read. Position-independent ELFs are loaded at base 0, so every
// address is the ELF's own virtual address.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/constants.h"
#include "core/elf_file.h"

namespace corvalent::cfg {

// Bytes that no section or segment of the image maps.
class UnmappedMemory : public std::runtime_error {
 public:
  UnmappedMemory(uint64_t addr, uint64_t size);
  uint64_t addr() const { return addr_; }

 private:
  uint64_t addr_;
};

struct Section {
  std::string name;
  uint64_t addr = 0;      // min_addr
  uint64_t memsize = 0;
  uint64_t filesize = 0;  // 0 for NOBITS
  bool is_executable = false;
  bool is_writable = false;  // the program may change its bytes as it runs
  std::span<const uint8_t> data;  // filesize bytes
  uint64_t end() const { return addr + memsize; }
};

struct Segment {
  uint64_t vaddr = 0;  // min_addr
  uint64_t memsize = 0;
  uint64_t filesize = 0;
  bool is_executable = false;
  bool is_writable = false;
  std::span<const uint8_t> data;  // filesize bytes
};

struct Symbol {
  std::string name;
  uint64_t addr = 0;  // rebased_addr: byte address, Thumb bit cleared
  uint64_t size = 0;
  uint8_t type = 0;   // STT_*
  bool is_import = false;  // undefined in this ELF
  bool from_debug = false;
  // Defined in an executable section: only such a mapping symbol ("$t", "$d", ...) marks
  // code or data among the code (those of debug sections hold offsets, not addresses).
  bool in_code_section = false;
  bool is_function() const { return type == elf::STT_FUNC || type == elf::STT_GNU_IFUNC; }
};

struct PltStub {
  std::string name;  // "<name>@plt", or the IFUNC's own name for a stub over an IRELATIVE slot
  uint64_t addr = 0;
  uint64_t size = 0;
  bool decodable = true;  // false: an A32 stub in a Thumb image, which nothing lifts
  bool irelative = false;  // over an IRELATIVE slot: code of this program, not an import
};

// A half-open address range.
struct Region {
  uint64_t start = 0;
  uint64_t end = 0;  // exclusive
  bool operator==(const Region&) const = default;
  bool operator<(const Region& o) const { return start != o.start ? start < o.start : end < o.end; }
  bool contains(uint64_t a) const { return a >= start && a < end; }
};

// Whether `a` lies in one of `regions` (sorted by start, disjoint).
inline bool covers(const std::vector<Region>& regions, uint64_t a) {
  auto it = std::upper_bound(regions.begin(), regions.end(), a,
                             [](uint64_t x, const Region& r) { return x < r.start; });
  return it != regions.begin() && std::prev(it)->contains(a);
}

class Image {
 public:
  // Loads `path` (and the symbols of `debug_path` when not empty) for `arch`. Throws
  // ElfError naming the file when it cannot be read.
  static std::unique_ptr<Image> load(const std::string& path, Architecture arch,
                                     const std::string& debug_path = "");
  // The same from an already opened ELF, which must outlive the image.
  static std::unique_ptr<Image> from_elf(const ElfFile& elf, Architecture arch,
                                         const ElfFile* debug_elf = nullptr);

  Architecture arch() const { return arch_; }
  // "AARCH64" or "ARMCortexM" (lower-cased, the architecture's own name).
  std::string arch_name() const;
  bool is_thumb() const { return arch_ == Architecture::ARM_CORTEXM; }
  const std::string& filename() const { return filename_; }
  std::string binary_name() const;  // the base name of filename()
  const ElfFile& elf() const { return *elf_; }

  const std::vector<Section>& sections() const { return sections_; }
  const std::vector<Segment>& segments() const { return segments_; }
  const std::vector<Symbol>& symbols() const { return symbols_; }
  const std::vector<PltStub>& plt_stubs() const { return plt_; }
  // Whether `addr` is a GOT slot the loader fills (IRELATIVE or JUMP_SLOT relocation).
  bool is_loader_slot(uint64_t addr) const {
    return std::binary_search(loader_slots_.begin(), loader_slots_.end(), addr);
  }
  // The resolvers that IRELATIVE relocations name: code the loader calls. Ascending.
  const std::vector<uint64_t>& ifunc_resolvers() const { return ifunc_resolvers_; }
  // The address ranges of the FDEs of `.eh_frame` and `.debug_frame`, and of the entries
  // of `.ARM.exidx` that unwind, that start in an executable section: each is one function
  // (or one part of one, such as its cold part).
  // Sorted by start, then end; no two with the same start.
  const std::vector<Region>& unwind_ranges() const { return unwind_; }
  uint64_t entry() const { return entry_; }
  // Whether the Thumb code was built for a core whose only unconditional branch reaches
  // 2 KB (Armv6-M and older: no 32-bit `b.w`), as `.ARM.attributes` says. A compiler's
  // jump that reaches farther there is a `bl`. True when the image does not say.
  bool has_short_branches_only() const { return short_branches_only_; }
  // Lowest mapped address and the exclusive end of the highest mapping.
  uint64_t min_addr() const { return min_addr_; }
  uint64_t max_addr() const { return max_addr_; }

  // `n` bytes at `addr`; throws UnmappedMemory when any of them is not mapped.
  std::vector<uint8_t> load(uint64_t addr, uint64_t n) const;
  // The mapped bytes from `addr` to the end of the mapping that holds it (empty when
  // `addr` is not mapped or lies in a NOBITS tail). No copy.
  std::span<const uint8_t> bytes_at(uint64_t addr) const;
  bool is_mapped(uint64_t addr) const;
  // Whether `addr` is mapped by a writable section (or segment): what it holds in the file
  // is only where the program starts. The sections PT_GNU_RELRO covers are not (the
  // program's own `.data` and `.bss` aside): the loader makes them read-only once their
  // relocations are applied (`.data.rel.ro`, the GOT).
  bool is_writable(uint64_t addr) const;
  // The `n`-byte word at `addr` as the loaded program holds it (at base 0): the file's
  // bytes, or what a relative or absolute relocation of the word puts there; none when not
  // all `n` bytes are mapped with file bytes.
  std::optional<uint64_t> read_word(uint64_t addr, unsigned n) const;
  // How many consecutive words of `stride` bytes from `addr` a relocation fills: a table of
  // addresses in a position-independent program.
  uint64_t relocated_run(uint64_t addr, unsigned stride) const;
  // The sized data symbol (object, or untyped) whose bytes hold `addr`; the one starting
  // at `addr` when several do.
  const Symbol* data_symbol_at(uint64_t addr) const;
  // The executable section (or, without sections, segment) holding `addr`.
  const Section* exec_section_at(uint64_t addr) const;

  // The executable regions: executable sections (file-backed part), plus executable
  // segments that hold no executable section's start; segments only when the ELF has no
  // sections. Sorted.
  std::vector<Region> default_code_regions() const;
  // Data inside code marked by ARM mapping symbols: from a "$d" to the next "$t"/"$a"/"$x"
  // (or the end of its section), in executable sections only. Sorted, disjoint.
  const std::vector<Region>& mapped_data_regions() const { return data_regions_; }

 private:
  Image() = default;
  void read_sections(const ElfFile& elf);
  void read_symbols(const ElfFile& elf, bool from_debug);
  void read_plt(const ElfFile& elf);
  void read_iplt(const ElfFile& elf);
  void read_unwind_tables(const ElfFile& elf);
  void read_arm_exidx(const ElfFile& elf);
  void read_build_attributes(const ElfFile& elf);
  void read_relocations(const ElfFile& elf);
  void build_data_regions();

  Architecture arch_ = Architecture::AARCH64;
  std::string filename_;
  std::unique_ptr<ElfFile> owned_elf_, owned_debug_;
  const ElfFile* elf_ = nullptr;
  std::vector<Section> sections_;  // allocated sections only (or segments as sections)
  std::vector<Segment> segments_;
  std::vector<Symbol> symbols_;
  std::vector<PltStub> plt_;
  std::vector<uint64_t> loader_slots_;  // sorted
  std::vector<uint64_t> ifunc_resolvers_;
  std::vector<Region> unwind_;
  std::vector<Region> relro_;                              // sorted
  std::vector<std::pair<uint64_t, uint64_t>> relocated_;  // word address -> value, sorted
  std::vector<std::pair<uint64_t, size_t>> data_symbols_;  // start -> symbols_ index, sorted
  std::vector<Region> data_regions_;
  uint64_t entry_ = 0;
  bool short_branches_only_ = true;
  uint64_t min_addr_ = 0, max_addr_ = 0;
  // Mappings sorted by address, for load(): index into sections_ or segments_.
  struct Mapping {
    uint64_t addr, memsize, filesize;
    std::span<const uint8_t> data;
    bool writable = false;
  };
  std::vector<Mapping> mappings_;
  const Mapping* mapping_at(uint64_t addr) const;
};

}  // namespace corvalent::cfg
