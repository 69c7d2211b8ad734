/*
 * Derives from an opened ELF the facts that disassembly and analysis need: architecture and
 * Capstone mode, address layout, code sections, symbol counts and library dependencies. The
 * constructor computes them in one pass whose order matters, because later steps read members set
 * by earlier ones. Section addresses come from the headers, except in relocatable files, where a
 * synthetic layout takes their place; code lookup and string extraction both go through that same
 * choice, so their addresses agree. Unsupported or contradictory input ends construction with an
 * exception.
 */
#include "core/elf_file_info.h"

#include <capstone/capstone.h>

#include <algorithm>
#include <cctype>
#include <iterator>

#include "core/fatbin.h"
#include "core/utility_elf.h"
#include "support/text.h"

namespace corvalent {

namespace {

// Rounds up to a multiple of m, which must not be zero; it need not be a power of two. For
// example, 0x1234 with m 0x1000 gives 0x2000, and 0x2000 stays as it is.
uint64_t round_up(uint64_t v, uint64_t m) { return (v + m - 1) / m * m; }

constexpr auto lowered = text::lower;

// ASCII text plus tab, vertical tab, form feed and carriage return. Line feed (0x0a) is not in the
// set, so a multi-line text is split at each newline.
bool printable(uint8_t b) { return (b >= 0x20 && b <= 0x7e) || b == 0x09 || b == 0x0b || b == 0x0c || b == 0x0d; }

}  // namespace

// Sections with file contents use their file offset as address. NOBITS sections have no bytes in
// the file, so they are laid out one after another past the end of everything else. With the
// furthest section end at 0x1234, a first NOBITS section of size 0x11 gets 0x2000 and the next one
// 0x2020.
std::map<uint32_t, uint64_t> synthetic_section_bases(const std::vector<ElfSection>& sections) {
  std::map<uint32_t, uint64_t> bases;
  uint64_t end = 0;
  for (const auto& s : sections) end = std::max(end, s.offset + s.size);
  uint64_t next = round_up(end, 0x1000);
  for (const auto& s : sections) {
    if (s.type == elf::SHT_NOBITS) {
      bases[s.index] = next;
      // An empty NOBITS section still takes a byte, so no two share a base.
      next = round_up(next + std::max<uint64_t>(s.size, 1), 16);
    } else {
      bases[s.index] = s.offset;
    }
  }
  return bases;
}

ElfFileInfo::ElfFileInfo(std::shared_ptr<const ElfFile> elf_in, std::string elf_path,
                         const std::string& provided_architecture, logging::Logger* logger) {
  logging::Logger& log = logger ? *logger : logging::get_logger("corvalent");
  if (!is_valid_elf(elf_in.get())) throw CorvalentException(CorvalentError::BAD_INPUT_ERROR, "invalid elf file");
  elf_ = std::move(elf_in);
  path_ = std::move(elf_path);
  machine_ = elf_->machine_name();
  set_elf_architecture(provided_architecture);
  is_stripped_ = utility::is_stripped(*elf_);
  is_relocatable_ = elf_->e_type() == elf::ET_REL;
  // This must precede get_exec_sections, which reaches these bases through section_address. For
  // other file types the map stays empty and is not consulted.
  if (is_relocatable_) section_bases_ = synthetic_section_bases(elf_->sections());
  base_address_ = get_elf_base_address();
  load_segments_ = get_load_segments();
  exec_sections_ = get_exec_sections();
  // The index holds positions in exec_sections_, so that vector must not be reordered or resized
  // afterwards. Empty sections are left out because they contain no address and could hide a real
  // neighbour from the search.
  for (size_t i = 0; i < exec_sections_.size(); ++i)
    if (exec_sections_[i].begin < exec_sections_[i].end) exec_by_address_.push_back(i);
  std::stable_sort(exec_by_address_.begin(), exec_by_address_.end(),
                   [&](size_t a, size_t b) { return exec_sections_[a].begin < exec_sections_[b].begin; });
  // Comparing neighbours is enough: in a list sorted by begin, if two sections overlap, the
  // earlier one also overlaps its direct successor.
  for (size_t i = 1; i < exec_by_address_.size() && !exec_sections_overlap_; ++i)
    exec_sections_overlap_ = exec_sections_[exec_by_address_[i - 1]].end > exec_sections_[exec_by_address_[i]].begin;
  if (exec_sections_overlap_) exec_by_address_.clear();
  entry_address_ = elf_->e_entry();
  is_64bit_ = elf_->is_64bit();
  is_pic_ = utility::is_pic(*elf_);
  // The check's warnings belong to the run that reads the ELF, when there is one.
  is_fatbin_ = is_cuda_fatbin(*elf_, path_, logger ? *logger : logging::get_logger("fennick")).first;
  program_header_count_ = static_cast<int>(elf_->segments().size());
  section_count_ = static_cast<int>(elf_->sections().size());
  // Table entries are counted, not distinct symbols: a function listed in both the static and the
  // dynamic table adds two.
  for (const auto& s : elf_->sections()) {
    if (s.type == elf::SHT_SYMTAB || s.type == elf::SHT_DYNSYM) {
      elf_->for_each_symbol(s, [&](const ElfSymbolView& sym) {
        if (sym.type == elf::STT_FUNC) ++function_count_;
        else if (sym.type == elf::STT_OBJECT) ++variable_count_;
      });
    }
  }
  // Passing a callback turns an unreadable name into a warning; without it needed_libraries would
  // throw and construction would fail. Each name is followed by a semicolon, the last one too, as
  // in "liba.so;libb.so;".
  for (const auto& name : elf_->needed_libraries([&](const std::string& error) {
         LOG_WARNING(log, "name of the needed library could not be resolved: {}", error);
       }))
    dependencies_ += name + ";";
}

bool ElfFileInfo::is_valid_elf(const ElfFile* elf) { return elf && elf->e_machine() != 0; }

// The provided name never overrides the file's machine; it can only confirm it or cause an
// exception. An empty name skips that check. machine_ must be set before the call.
void ElfFileInfo::set_elf_architecture(const std::string& provided_architecture) {
  if (machine_.empty())
    throw CorvalentException(CorvalentError::BAD_INPUT_ERROR, "unknown elf architecture");
  auto elf_arch = supported_architecture(machine_);
  if (!elf_arch)
    throw CorvalentException(CorvalentError::UNSUPPORTED_FEATURE_ERROR, "unsupported elf architecture " + machine_);
  if (!provided_architecture.empty()) {
    std::string requested = lowered(provided_architecture);
    // This option takes the architectures' own names only ("armcortexm", not "cortexm").
    auto req = architecture_from_name(requested);
    if (req && to_string(*req) != requested) req.reset();
    if (!req || !(*req == Architecture::AARCH64 || *req == Architecture::ARM_CORTEXM || *req == Architecture::TRICORE))
      throw CorvalentException(CorvalentError::UNSUPPORTED_FEATURE_ERROR,
                               "unsupported provided elf architecture " + requested);
    if (*req != *elf_arch)
      throw CorvalentException(CorvalentError::BAD_INPUT_ERROR,
                               "architecture mismatch. elf architecture: " + std::string(to_string(*elf_arch)) +
                                   ". provided architecture: " + requested + ".");
  }
  int arch = 0, mode = 0;
  switch (*elf_arch) {
    case Architecture::AARCH64:
      arch = CS_ARCH_ARM64;
      mode = CS_MODE_ARM;
      break;
    case Architecture::TRICORE:
      arch = CS_ARCH_TRICORE;
      mode = get_tricore_mode(*elf_);
      break;
    // Any other supported architecture is decoded as little-endian Thumb code of the M profile.
    default:
      arch = CS_ARCH_ARM;
      mode = CS_MODE_LITTLE_ENDIAN | CS_MODE_THUMB | CS_MODE_MCLASS;
      break;
  }
  architecture_ = *elf_arch;
  has_architecture_ = true;
  cs_arch_ = arch;
  cs_mode_ = mode;
}

// The whole e_flags word is compared, not single bits, so zero or a combination such as 0x00300000
// matches no entry and ends in the last exception.
int ElfFileInfo::get_tricore_mode(const ElfFile& elf) {
  static const std::pair<uint32_t, int> kModes[] = {
      {0x80000000u, CS_MODE_TRICORE_110}, {0x40000000u, CS_MODE_TRICORE_120},
      {0x20000000u, CS_MODE_TRICORE_130}, {0x00800000u, CS_MODE_TRICORE_131},
      {0x00400000u, CS_MODE_TRICORE_160}, {0x00200000u, CS_MODE_TRICORE_161},
      {0x00100000u, CS_MODE_TRICORE_162}};
  uint32_t flags = elf.e_flags();
  for (const auto& [value, mode] : kModes)
    if (flags == value) return mode;
  if (flags == 0x01000000u)
    throw CorvalentException(CorvalentError::UNSUPPORTED_FEATURE_ERROR, "unsupported tricore mode: PCP");
  if (flags == 0x02000000u)
    throw CorvalentException(CorvalentError::UNSUPPORTED_FEATURE_ERROR, "unsupported tricore mode: PCP2");
  throw CorvalentException(CorvalentError::BAD_INPUT_ERROR, "unknown tricore flags: " + std::to_string(flags));
}

uint64_t ElfFileInfo::get_elf_base_address() const {
  // The optional separates "no PT_LOAD seen yet" from a segment that really starts at 0. Without
  // loadable segments, as is usual for object files, the result is 0.
  std::optional<uint64_t> lowest;
  for (const auto& p : elf_->segments())
    if (p.type == elf::PT_LOAD && (!lowest || p.vaddr < *lowest)) lowest = p.vaddr;
  return lowest.value_or(0);
}

std::vector<LoadSegment> ElfFileInfo::get_load_segments() const {
  std::vector<LoadSegment> out;
  // The end comes from memsz rather than filesz, so the zero-filled tail of a segment belongs to
  // its range.
  for (const auto& p : elf_->segments())
    if (p.type == elf::PT_LOAD) out.push_back({p.vaddr, p.vaddr + p.memsz});
  return out;
}

// Headers of relocatable files usually carry address 0 for every section, which would make them
// indistinguishable, hence the synthetic bases. An index without a base yields 0.
uint64_t ElfFileInfo::section_address(const ElfSection& section) const {
  if (is_relocatable_) {
    auto it = section_bases_.find(section.index);
    return it == section_bases_.end() ? 0 : it->second;
  }
  return section.addr;
}

std::vector<ExecSection> ElfFileInfo::get_exec_sections() const {
  std::vector<ExecSection> out;
  for (const auto& s : elf_->sections()) {
    if (!s.has_flag(elf::SHF_EXECINSTR) || s.type != elf::SHT_PROGBITS) continue;
    ExecSection e;
    e.begin = section_address(s);
    e.end = e.begin + s.size;
    e.bytes = elf_->section_data(s);
    out.push_back(std::move(e));
  }
  return out;
}

const ExecSection* ElfFileInfo::exec_section_at(uint64_t addr) const {
  // With overlapping sections the sorted index is empty, so a linear scan answers instead and the
  // first match in header order wins.
  if (exec_sections_overlap_) {
    for (const auto& s : exec_sections_)
      if (s.contains(addr)) return &s;
    return nullptr;
  }
  // Finds the first section that begins after addr; the one before it is the only candidate. With
  // sections 0x100-0x200 and 0x300-0x400, address 0x250 selects the first, which does not contain
  // it, so the result is null.
  auto after = std::upper_bound(exec_by_address_.begin(), exec_by_address_.end(), addr,
                                [&](uint64_t a, size_t i) { return a < exec_sections_[i].begin; });
  if (after == exec_by_address_.begin()) return nullptr;
  const ExecSection& s = exec_sections_[*std::prev(after)];
  return s.contains(addr) ? &s : nullptr;
}

// With is_readonly set, writable sections are refused as well; otherwise both kinds pass. NOBITS
// sections fail the type test.
bool ElfFileInfo::is_data_section(const ElfSection* sec, bool is_readonly) {
  if (!sec) return false;
  return !sec->has_flag(elf::SHF_EXECINSTR) && sec->type == elf::SHT_PROGBITS && sec->has_flag(elf::SHF_ALLOC) &&
         (!is_readonly || !sec->has_flag(elf::SHF_WRITE));
}

// Collects runs of printable bytes of at least min_length, in the order found. In a section based
// at 0x1000 holding "ab", NUL, "hello", NUL, a minimum of 4 drops "ab" and reports "hello" at
// 0x1003. A replaced text keeps its earlier place in the result.
std::vector<std::pair<uint64_t, std::string>> ElfFileInfo::extract_strings(size_t min_length) const {
  std::vector<std::pair<uint64_t, std::string>> out;
  std::map<uint64_t, size_t> position;  // a later string at the same address replaces the text
  auto store = [&](uint64_t addr, std::string text) {
    auto it = position.find(addr);
    if (it != position.end()) {
      out[it->second].second = std::move(text);
    } else {
      position.emplace(addr, out.size());
      out.emplace_back(addr, std::move(text));
    }
  };
  for (const auto& s : elf_->sections()) {
    if (!is_data_section(&s)) continue;
    uint64_t base = section_address(s);
    auto data = elf_->section_data(s);
    size_t start = 0;
    size_t len = 0;
    for (size_t off = 0; off < data.size(); ++off) {
      if (printable(data[off])) {
        if (len == 0) start = off;
        ++len;
      } else {
        if (len >= min_length) store(base + start, std::string(reinterpret_cast<const char*>(data.data()) + start, len));
        len = 0;
      }
    }
    // A run that reaches the end of the section has no terminator to trigger the store in the
    // loop, so it is stored here.
    if (len >= min_length) store(base + start, std::string(reinterpret_cast<const char*>(data.data()) + start, len));
  }
  return out;
}

}  // namespace corvalent
