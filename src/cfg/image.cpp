#include "cfg/image.h"

#include <fmt/format.h>
#include <llvm/BinaryFormat/ELF.h>
#include <llvm/DebugInfo/DWARF/DWARFDataExtractor.h>
#include <llvm/DebugInfo/DWARF/DWARFDebugFrame.h>
#include <llvm/Object/Decompressor.h>
#include <llvm/Support/ARMAttributeParser.h>
#include <llvm/Support/ARMBuildAttributes.h>
#include <llvm/Support/Casting.h>
#include <llvm/TargetParser/Triple.h>

#include <algorithm>
#include <map>

#include "support/log.h"
#include "support/posixpath.h"
#include "symbols/caskey.h"
#include "symbols/utility_elf_symbols.h"

namespace corvalent::cfg {

UnmappedMemory::UnmappedMemory(uint64_t addr, uint64_t size)
    : std::runtime_error(fmt::format("unmapped memory: {:#x} ({} bytes)", addr, size)), addr_(addr) {}

std::unique_ptr<Image> Image::load(const std::string& path, Architecture arch,
                                   const std::string& debug_path) {
  auto elf = ElfFile::open(path);
  std::unique_ptr<ElfFile> debug;
  if (!debug_path.empty()) debug = ElfFile::open(debug_path);
  auto image = from_elf(*elf, arch, debug.get());
  image->owned_elf_ = std::move(elf);
  image->owned_debug_ = std::move(debug);
  return image;
}

std::unique_ptr<Image> Image::from_elf(const ElfFile& elf, Architecture arch,
                                       const ElfFile* debug_elf) {
  std::unique_ptr<Image> image(new Image());
  image->arch_ = arch;
  image->elf_ = &elf;
  image->filename_ = elf.path();
  image->entry_ = utility::normalize_addr(elf.e_entry(), arch);
  image->read_sections(elf);
  image->read_symbols(elf, false);
  if (debug_elf) image->read_symbols(*debug_elf, true);
  image->read_plt(elf);
  image->read_relocations(elf);
  image->read_unwind_tables(elf);
  image->read_build_attributes(elf);
  image->build_data_regions();
  return image;
}

std::string Image::arch_name() const {
  switch (arch_) {
    case Architecture::AARCH64: return "AARCH64";
    case Architecture::ARM_CORTEXM: return "ARMCortexM";
    case Architecture::ARM: return "ARMEL";
    case Architecture::X86: return "AMD64";
    default: return "TRICORE";
  }
}

std::string Image::binary_name() const { return posixpath::basename(filename_); }

void Image::read_sections(const ElfFile& elf) {
  auto file = elf.bytes();
  auto file_span = [&](uint64_t off, uint64_t n) -> std::span<const uint8_t> {
    if (off > file.size()) return {};
    return file.subspan(off, std::min<uint64_t>(n, file.size() - off));
  };
  for (const auto& s : elf.sections()) {
    if (!s.has_flag(elf::SHF_ALLOC) || s.size == 0) continue;
    Section sec;
    sec.name = s.name;
    sec.addr = s.addr;
    sec.memsize = s.size;
    sec.is_executable = s.has_flag(elf::SHF_EXECINSTR);
    sec.is_writable = s.has_flag(elf::SHF_WRITE);
    if (!s.is_nobits()) {
      sec.data = file_span(s.offset, s.size);  // a section cut by the file's end keeps what exists
      sec.filesize = sec.data.size();
    }
    sections_.push_back(sec);
  }
  for (const auto& p : elf.segments()) {
    if (p.type != elf::PT_LOAD) continue;
    Segment seg;
    seg.vaddr = p.vaddr;
    seg.memsize = p.memsz;
    seg.data = file_span(p.offset, std::min(p.filesz, p.memsz));
    seg.filesize = seg.data.size();
    seg.is_executable = (p.flags & 1) != 0;  // PF_X
    seg.is_writable = (p.flags & 2) != 0;    // PF_W
    segments_.push_back(seg);
  }
  // Memory comes from the sections when there are any (a linked ELF's sections say more
  // exactly what is code than its segments), else from the segments.
  if (!sections_.empty()) {
    for (const auto& s : sections_) mappings_.push_back({s.addr, s.memsize, s.filesize, s.data, s.is_writable});
  } else {
    for (const auto& s : segments_) mappings_.push_back({s.vaddr, s.memsize, s.filesize, s.data, s.is_writable});
  }
  std::stable_sort(mappings_.begin(), mappings_.end(),
                   [](const Mapping& a, const Mapping& b) { return a.addr < b.addr; });
  if (!mappings_.empty()) {
    min_addr_ = mappings_.front().addr;
    for (const auto& m : mappings_) max_addr_ = std::max(max_addr_, m.addr + m.memsize);
  }
}

void Image::read_symbols(const ElfFile& elf, bool from_debug) {
  const ElfSection* table = elf.symtab();
  if (!table) table = elf.dynsym();
  if (!table) return;
  for (const auto& e : elf.symbols(*table)) {
    if (e.index == 0) continue;
    if (e.type == elf::STT_SECTION || e.type == elf::STT_FILE) continue;
    Symbol s;
    s.name = e.name;
    s.size = e.size;
    s.type = e.type;
    s.addr = s.is_function() ? utility::normalize_addr(e.value, arch_) : e.value;
    s.is_import = e.shndx == elf::SHN_UNDEF;
    s.from_debug = from_debug;
    const auto& sections = elf.sections();
    s.in_code_section = e.section_index > 0 && e.section_index < sections.size() &&
                        sections[e.section_index].has_flag(elf::SHF_EXECINSTR);
    symbols_.push_back(std::move(s));
  }
}

namespace {

uint32_t word_at(std::span<const uint8_t> d, uint64_t off) {
  return d[off] | d[off + 1] << 8 | d[off + 2] << 16 | uint32_t{d[off + 3]} << 24;
}

// The GOT slot that an `.iplt` entry jumps through: AArch64 `adrp x16, P; ldr x17,
// [x16, #o]`, or A32 `add ip, pc, #a; add ip, ip, #b; ldr pc, [ip, #c]!`.
std::optional<uint64_t> iplt_slot(std::span<const uint8_t> d, uint64_t off, uint64_t addr, bool a64) {
  if (off + 12 > d.size()) return std::nullopt;
  uint32_t w0 = word_at(d, off), w1 = word_at(d, off + 4), w2 = word_at(d, off + 8);
  if (a64) {
    if ((w0 & 0x9f00001f) != 0x90000010 || (w1 & 0xffc003ff) != 0xf9400211) return std::nullopt;
    int64_t imm = ((w0 >> 29) & 3) | (((w0 >> 5) & 0x7ffff) << 2);
    if (imm & (int64_t{1} << 20)) imm -= int64_t{1} << 21;
    uint64_t page = (addr & ~uint64_t{0xfff}) + static_cast<uint64_t>(imm * 4096);
    return page + ((w1 >> 10) & 0xfff) * 8;
  }
  auto rot_imm = [](uint32_t w) { uint32_t v = w & 0xff, r = ((w >> 8) & 0xf) * 2; return r ? (v >> r) | (v << (32 - r)) : v; };
  if ((w0 & 0xfffff000) != 0xe28fc000 || (w1 & 0xfffff000) != 0xe28cc000 || (w2 & 0xfffff000) != 0xe5bcf000)
    return std::nullopt;
  return (addr + 8 + rot_imm(w0) + rot_imm(w1) + (w2 & 0xfff)) & 0xffffffff;
}

// The plainest of the names an IFUNC goes by: fewest leading underscores, then the
// shortest, then the first in the table ("memcpy" before "__libc_memcpy").
bool plainer_name(const std::string& a, const std::string& b) {
  auto underscores = [](const std::string& s) { return s.find_first_not_of('_'); };
  if (underscores(a) != underscores(b)) return underscores(a) < underscores(b);
  return a.size() < b.size();
}

}  // namespace

// A statically linked program calls its IRELATIVE functions through stubs in `.iplt`
// (lld) or `.plt` (GNU ld); each stub is named after the IFUNC whose resolver its slot's
// relocation names, so calls through it keep their callee. Without symbols the stub is
// named as objdump names it, after the resolver ("*ABS*+0x4155b0@plt"). The slots of
// IRELATIVE and JUMP_SLOT relocations hold, in the file, only what the loader overwrites.
void Image::read_iplt(const ElfFile& elf) {
  if (elf.e_type() == elf::ET_REL) return;
  const bool a64 = elf.e_machine() == elf::EM_AARCH64;
  if (!a64 && elf.e_machine() != elf::EM_ARM) return;
  const uint32_t irelative = a64 ? 1032 : 160, jump_slot = a64 ? 1026 : 22;
  std::map<uint64_t, uint64_t> resolver_of;  // slot → resolver address
  for (const auto& sec : elf.sections()) {
    if (sec.type != elf::SHT_RELA && sec.type != elf::SHT_REL) continue;
    std::vector<ElfRelocationEntry> relocations;
    try {
      relocations = elf.relocations(sec);
    } catch (const std::exception&) {
      continue;  // a damaged table names no slot
    }
    for (const auto& r : relocations) {
      if (r.type == jump_slot) loader_slots_.push_back(r.offset);
      if (r.type != irelative) continue;
      loader_slots_.push_back(r.offset);
      uint64_t resolver = static_cast<uint64_t>(r.addend);
      if (!r.has_addend) {  // REL: the slot holds it
        auto bytes = bytes_at(r.offset);
        if (bytes.size() < 4) continue;
        resolver = word_at(bytes, 0);
      }
      resolver_of[r.offset] = a64 ? resolver : resolver & 0xfffffffe;
    }
  }
  std::sort(loader_slots_.begin(), loader_slots_.end());
  loader_slots_.erase(std::unique(loader_slots_.begin(), loader_slots_.end()), loader_slots_.end());
  if (resolver_of.empty()) return;
  std::map<uint64_t, std::string> ifunc_names;
  for (const auto& s : symbols_) {
    if (s.type != elf::STT_GNU_IFUNC || s.is_import) continue;
    auto [it, added] = ifunc_names.try_emplace(s.addr, s.name);
    if (!added && plainer_name(s.name, it->second)) it->second = s.name;
  }
  const uint64_t entry = a64 ? 16 : 12;
  for (const char* name : {".iplt", ".plt"}) {
    const ElfSection* plt = elf.section_by_name(name);
    if (!plt || plt->is_nobits() || !plt->has_flag(elf::SHF_EXECINSTR)) continue;
    std::span<const uint8_t> data;
    try {
      data = elf.section_data(*plt);
    } catch (const std::exception&) {
      continue;
    }
    for (uint64_t off = 0; off + entry <= data.size();) {
      auto slot = iplt_slot(data, off, plt->addr + off, a64);
      auto r = slot ? resolver_of.find(*slot) : resolver_of.end();
      if (r == resolver_of.end()) {
        off += 4;
        continue;
      }
      auto n = ifunc_names.find(r->second);
      std::string stub_name =
          n != ifunc_names.end() ? n->second : fmt::format("*ABS*+{:#x}@plt", r->second);
      // A32 code in a Thumb image: the lifter cannot decode it.
      plt_.push_back({stub_name, plt->addr + off, entry, a64 || arch_ != Architecture::ARM_CORTEXM, true});
      ifunc_resolvers_.push_back(r->second);
      off += entry;
    }
  }
  std::sort(ifunc_resolvers_.begin(), ifunc_resolvers_.end());
  ifunc_resolvers_.erase(std::unique(ifunc_resolvers_.begin(), ifunc_resolvers_.end()), ifunc_resolvers_.end());
}

void Image::read_plt(const ElfFile& elf) {
  read_iplt(elf);
  if (!elf.dynsym()) return;
  auto& logger = logging::get_logger("corvalent.cfg");
  std::vector<caskey::PLTStubEntry> stubs;
  try {
    // The stubs it cannot pair with a symbol are the symbol tables' matter, reported where
    // they are read: said here again, each would be said twice in one run.
    const std::unique_ptr<logging::Logger> quiet = logging::Logger::for_run("corvalent.cfg", logging::ERROR);
    stubs = caskey::get_dyn_elf_symbols(elf, std::nullopt, std::nullopt, *quiet);
  } catch (const std::exception& e) {
    LOG_WARNING(logger, "{}: no PLT stubs ({})", filename_, e.what());
    return;
  }
  for (const auto& s : stubs) plt_.push_back({s.symbol.name + "@plt", s.addr, s.size});
}

namespace {

// The length of the leading entries of a frame table that LLVM's reader can be given.
// It keeps the CIEs in a map keyed by offset whose two largest keys are reserved: an FDE
// whose CIE pointer names one of them (in .eh_frame a pointer past the FDE wraps to it)
// makes the reader use a slot that holds no CIE. The table ends before such an FDE, and
// before a CIE whose address size the reader cannot read, as it ends at any entry that
// cannot be read.
// A CIE of version 4 or later names the address size of what follows it, and the reader
// takes it for every address it reads from then on; it can read 1, 2, 4 or 8 bytes only,
// and any other size makes it read wild memory. The body starts after the CIE id.
bool cie_address_size_readable(std::span<const uint8_t> body) {
  if (body.empty() || body[0] < 4) return true;
  // The size follows the augmentation text; a text that runs to the end of the entry
  // would have the reader take it from the next one.
  const auto nul = std::find(body.begin() + 1, body.end(), uint8_t{0});
  if (nul == body.end() || std::next(nul) == body.end()) return false;
  const uint8_t size = *std::next(nul);
  return size == 1 || size == 2 || size == 4 || size == 8;
}

size_t readable_frame_prefix(std::span<const uint8_t> data, bool is_eh, bool little_endian) {
  auto read = [&](size_t at, size_t width) {
    uint64_t v = 0;
    for (size_t i = 0; i < width; ++i) {
      const uint64_t byte = data[at + i];
      v |= little_endian ? byte << (8 * i) : byte << (8 * (width - 1 - i));
    }
    return v;
  };
  size_t off = 0;
  while (data.size() - off >= 4) {
    const size_t start = off;
    uint64_t length = read(off, 4);
    off += 4;
    bool dwarf64 = false;
    if (length == 0xffffffff) {
      if (data.size() - off < 8) break;
      length = read(off, 8);
      off += 8;
      dwarf64 = true;
    }
    if (length == 0) break;
    const size_t id_width = dwarf64 && !is_eh ? 8 : 4;
    if (data.size() - off < id_width) break;  // the reader stops here too
    // The reader reads the id even of an entry too short to hold it, and looks an FDE's CIE
    // up before it notices an entry that runs past the end.
    const uint64_t id = read(off, id_width);
    const bool is_cie = is_eh ? id == 0 : id == (dwarf64 ? ~uint64_t{0} : uint64_t{0xffffffff});
    if (!is_cie) {
      const uint64_t key = is_eh ? static_cast<uint64_t>(off) - id : id;
      if (key >= ~uint64_t{0} - 1) return start;
    }
    if (length < id_width) break;
    // It reads a CIE that runs past the end as far as the section goes, address size too.
    const uint64_t in_section = std::min<uint64_t>(length, data.size() - off);
    if (is_cie && !cie_address_size_readable(data.subspan(off + id_width, in_section - id_width))) return start;
    if (length > data.size() - off) break;
    off += length;
  }
  return data.size();
}

}  // namespace

// LLVM's reader parses the CIEs and FDEs; an entry it cannot read ends the table, and the
// FDEs before it still count. FDEs of code the linker dropped point at 0 or nowhere, and
// are left out with every FDE outside the executable sections.
void Image::read_unwind_tables(const ElfFile& elf) {
  if (elf.e_type() == elf::ET_REL) return;  // unrelocated: the addresses mean nothing yet
  const llvm::Triple::ArchType triple = arch_ == Architecture::AARCH64 ? llvm::Triple::aarch64
                                        : arch_ == Architecture::ARM_CORTEXM ? llvm::Triple::thumb
                                                                              : llvm::Triple::arm;
  const uint8_t address_size = elf.is_64bit() ? 8 : 4;
  for (const char* name : {".eh_frame", ".debug_frame"}) {
    const ElfSection* sec = elf.section_by_name(name);
    if (!sec || sec->is_nobits() || sec->size == 0) continue;
    std::span<const uint8_t> data;
    try {
      data = elf.section_data(*sec);
    } catch (const std::exception&) {
      continue;
    }
    const bool is_eh = name[1] == 'e';
    // A compressed section (SHF_COMPRESSED, as -gz and Go write .debug_frame) is read as
    // its decompressed bytes, or left out, saying why, when this build lacks the codec.
    llvm::SmallVector<uint8_t, 0> decompressed;
    if (sec->flags & llvm::ELF::SHF_COMPRESSED) {
      llvm::Expected<llvm::object::Decompressor> decompressor = llvm::object::Decompressor::create(
          name, llvm::StringRef(reinterpret_cast<const char*>(data.data()), data.size()), elf.is_little_endian(),
          elf.is_64bit());
      llvm::Error err = decompressor ? decompressor->resizeAndDecompress(decompressed) : decompressor.takeError();
      if (err) {
        LOG_WARNING(logging::get_logger("corvalent.cfg"), "{}: {} is compressed and cannot be read: {}", filename_,
                    name, llvm::toString(std::move(err)));
        continue;
      }
      data = std::span<const uint8_t>(decompressed.data(), decompressed.size());
    }
    const size_t readable = readable_frame_prefix(data, is_eh, elf.is_little_endian());
    if (readable < data.size()) {
      // Worded as LLVM's reader words an FDE whose CIE it cannot find.
      LOG_WARNING(logging::get_logger("corvalent.cfg"),
                  "{}: {} read in part: parsing FDE data at 0x{:x} failed due to missing CIE", filename_, name,
                  readable);
      data = data.first(readable);
    }
    llvm::DWARFDataExtractor extractor(llvm::ArrayRef<uint8_t>(data.data(), data.size()), elf.is_little_endian(),
                                       address_size);
    llvm::DWARFDebugFrame frame(triple, is_eh, is_eh ? sec->addr : 0);
    if (llvm::Error err = frame.parse(extractor)) {
      LOG_WARNING(logging::get_logger("corvalent.cfg"), "{}: {} read in part: {}", filename_, name,
                  llvm::toString(std::move(err)));
    }
    for (const llvm::dwarf::FrameEntry& entry : frame.entries()) {
      const auto* fde = llvm::dyn_cast<llvm::dwarf::FDE>(&entry);
      if (!fde || fde->getAddressRange() == 0) continue;
      const uint64_t start = utility::normalize_addr(fde->getInitialLocation(), arch_);
      const uint64_t end = start + fde->getAddressRange();
      if (end < start || !exec_section_at(start)) continue;
      unwind_.push_back({start, end});
    }
  }
  read_arm_exidx(elf);
  std::sort(unwind_.begin(), unwind_.end());
  // Two tables may describe one function: the first range at a start stays.
  unwind_.erase(std::unique(unwind_.begin(), unwind_.end(),
                            [](const Region& a, const Region& b) { return a.start == b.start; }),
                unwind_.end());
}

// The Arm exception index (.ARM.exidx, EHABI): entries of two words sorted by the start of
// the code they describe, the first a 31-bit offset from itself to that start; the second
// says EXIDX_CANTUNWIND (1), holds the unwinding instructions themselves (bit 31 set), or
// points at an entry of .ARM.extab. Each entry covers the code up to the next entry's start
// (the linker ends a run of code with a CANTUNWIND entry). The linker merges neighbouring
// entries that say the same, so only one that points at .ARM.extab, whose exception table
// is its function's own, is one function's range, its landing pads inside.
void Image::read_arm_exidx(const ElfFile& elf) {
  if (arch_ != Architecture::ARM_CORTEXM && arch_ != Architecture::ARM) return;
  const ElfSection* sec = elf.section_by_type(0x70000001);  // SHT_ARM_EXIDX
  if (!sec || sec->is_nobits() || sec->size < 8) return;
  std::span<const uint8_t> data;
  try {
    data = elf.section_data(*sec);
  } catch (const std::exception&) {
    return;
  }
  auto word = [&](size_t at) {
    uint32_t w = 0;
    for (unsigned i = 0; i < 4; ++i) w |= uint32_t{data[at + i]} << (elf.is_little_endian() ? 8 * i : 8 * (3 - i));
    return w;
  };
  std::vector<std::pair<uint64_t, bool>> entries;  // start, has an exception table
  for (size_t at = 0; at + 8 <= data.size(); at += 8) {
    const uint32_t offset = word(at);
    if (offset & 0x80000000u) continue;  // no prel31 offset: not an index entry
    // The 31-bit offset, sign-extended, from the entry's own address.
    const int64_t delta = static_cast<int64_t>(static_cast<int32_t>(offset << 1) >> 1);
    const uint64_t start = (sec->addr + at + static_cast<uint64_t>(delta)) & 0xffffffffu;
    const uint32_t how = word(at + 4);
    entries.emplace_back(utility::normalize_addr(start, arch_), how != 1 && !(how & 0x80000000u));
  }
  std::sort(entries.begin(), entries.end());
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto [start, unwinds] = entries[i];
    const Section* code = exec_section_at(start);
    if (!unwinds || !code) continue;
    uint64_t end = code->addr + code->memsize;
    if (i + 1 < entries.size()) end = std::min(end, entries[i + 1].first);
    if (end > start) unwind_.push_back({start, end});
  }
}

// The build attributes of an Arm ELF (.ARM.attributes), read with LLVM's parser: the file's
// Tag_CPU_arch and Tag_THUMB_ISA_use say whether Thumb code has the 32-bit branch. Anything
// malformed leaves what was read before it, or the default.
void Image::read_build_attributes(const ElfFile& elf) {
  if (arch_ != Architecture::ARM_CORTEXM && arch_ != Architecture::ARM) return;
  const ElfSection* sec = elf.section_by_type(llvm::ELF::SHT_ARM_ATTRIBUTES);
  if (!sec || sec->is_nobits() || sec->size < 1) return;
  std::span<const uint8_t> data;
  try {
    data = elf.section_data(*sec);
  } catch (const std::exception&) {
    return;
  }
  llvm::ARMAttributeParser parser;
  llvm::consumeError(parser.parse(llvm::ArrayRef<uint8_t>(data.data(), data.size()),
                                  elf.is_little_endian() ? llvm::support::little : llvm::support::big));
  const std::optional<unsigned> cpu_arch = parser.getAttributeValue(llvm::ARMBuildAttrs::CPU_arch);
  const std::optional<unsigned> thumb_isa = parser.getAttributeValue(llvm::ARMBuildAttrs::THUMB_ISA_use);
  // Thumb-1 alone (Thumb-2 has `b.w`), or, where the ISA is the architecture's, one before
  // Armv6T2 (v6K among them), Armv6-M or Armv8-M Baseline.
  using namespace llvm::ARMBuildAttrs;
  if (thumb_isa && (*thumb_isa == Allowed || *thumb_isa == AllowThumb32)) {
    short_branches_only_ = *thumb_isa == Allowed;
  } else if (cpu_arch) {
    const unsigned a = *cpu_arch;
    short_branches_only_ = a <= v6KZ || a == v6K || a == v6_M || a == v6S_M || a == v8_M_Base;
  }
}

void Image::build_data_regions() {
  if (arch_ != Architecture::ARM_CORTEXM && arch_ != Architecture::ARM && arch_ != Architecture::AARCH64) return;
  // Mapping symbols in address order; at one address the one later in the table wins.
  std::vector<std::pair<uint64_t, bool>> marks;  // (addr, is data)
  for (size_t i = 0; i < symbols_.size(); ++i) {
    const auto& s = symbols_[i];
    if (s.from_debug || !s.in_code_section || s.name.size() < 2 || s.name[0] != '$') continue;
    char k = s.name[1];
    if (s.name.size() > 2 && s.name[2] != '.') continue;
    if (k != 'd' && k != 't' && k != 'a' && k != 'x') continue;
    if (!exec_section_at(s.addr)) continue;  // marks in sections without code mark no code
    marks.push_back({s.addr, k == 'd'});
  }
  std::stable_sort(marks.begin(), marks.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<uint64_t, bool>> last;
  for (const auto& m : marks) {
    if (!last.empty() && last.back().first == m.first) last.back() = m;
    else last.push_back(m);
  }
  for (size_t i = 0; i < last.size(); ++i) {
    if (!last[i].second) continue;
    const Section* sec = exec_section_at(last[i].first);
    uint64_t end = sec->addr + sec->memsize;
    size_t j = i + 1;
    while (j < last.size() && last[j].second && last[j].first < end) ++j;
    if (j < last.size() && last[j].first < end) end = last[j].first;
    if (!data_regions_.empty() && data_regions_.back().end >= last[i].first) {
      data_regions_.back().end = std::max(data_regions_.back().end, end);
    } else {
      data_regions_.push_back({last[i].first, end});
    }
    i = j - 1;
  }
}

const Image::Mapping* Image::mapping_at(uint64_t addr) const {
  auto it = std::upper_bound(mappings_.begin(), mappings_.end(), addr,
                             [](uint64_t a, const Mapping& m) { return a < m.addr; });
  // Mappings may overlap (a TLS NOBITS section over the next section): look back a little.
  for (int k = 0; k < 4 && it != mappings_.begin(); ++k) {
    --it;
    if (addr - it->addr < it->memsize) return &*it;
  }
  return nullptr;
}

bool Image::is_mapped(uint64_t addr) const { return mapping_at(addr) != nullptr; }

bool Image::is_writable(uint64_t addr) const {
  const Mapping* m = mapping_at(addr);
  return m && m->writable && !covers(relro_, addr);
}

std::optional<uint64_t> Image::read_word(uint64_t addr, unsigned n) const {
  const unsigned width = arch_ == Architecture::AARCH64 ? 8 : 4;
  if (n == width) {
    auto it = std::lower_bound(relocated_.begin(), relocated_.end(), std::pair{addr, uint64_t{0}});
    if (it != relocated_.end() && it->first == addr) return it->second;
  }
  auto bytes = bytes_at(addr);
  if (n == 0 || n > 8 || bytes.size() < n) return std::nullopt;
  uint64_t v = 0;
  for (unsigned i = 0; i < n; ++i) v |= uint64_t{bytes[i]} << (8 * i);
  return v;
}

uint64_t Image::relocated_run(uint64_t addr, unsigned stride) const {
  auto it = std::lower_bound(relocated_.begin(), relocated_.end(), std::pair{addr, uint64_t{0}});
  uint64_t n = 0;
  for (; it != relocated_.end() && it->first == addr + n * stride; ++it) ++n;
  return n;
}

const Symbol* Image::data_symbol_at(uint64_t addr) const {
  auto it = std::upper_bound(data_symbols_.begin(), data_symbols_.end(), std::pair{addr, SIZE_MAX});
  // Symbols may nest (a table inside a larger object): look back over a few starts.
  for (int k = 0; k < 8 && it != data_symbols_.begin(); ++k) {
    --it;
    const Symbol& s = symbols_[it->second];
    if (addr >= s.addr && addr - s.addr < s.size) return &s;
  }
  return nullptr;
}

// The relocations that put an address into a word of the loaded program: relative ones
// (the base, 0 here, plus an addend) and absolute ones naming a symbol this ELF defines. A
// position-independent program's tables of code addresses hold nothing else in the file.
// And the ranges PT_GNU_RELRO makes read-only once they are applied, and the data
// symbols by address.
void Image::read_relocations(const ElfFile& elf) {
  // The sections that PT_GNU_RELRO covers, but for the program's own variables: a linker
  // may stretch the segment over the start of .data, which the program still writes.
  std::vector<Region> relro_segments;
  for (const auto& p : elf.segments()) {
    if (p.type == 0x6474e552 && p.memsz > 0) relro_segments.push_back({p.vaddr, p.vaddr + p.memsz});  // PT_GNU_RELRO
  }
  for (const Section& sec : sections_) {
    const std::string_view n = sec.name;
    const bool variables = n == ".data" || n == ".bss" || (n.starts_with(".data.") && !n.starts_with(".data.rel.ro")) ||
                           n.starts_with(".bss.");
    if (!sec.is_writable || variables) continue;
    for (const Region& r : relro_segments) {
      if (sec.addr >= r.start && sec.end() <= r.end) relro_.push_back({sec.addr, sec.end()});
    }
  }
  std::sort(relro_.begin(), relro_.end());
  for (size_t i = 0; i < symbols_.size(); ++i) {
    const Symbol& s = symbols_[i];
    if (s.size > 0 && !s.is_import && (s.type == elf::STT_OBJECT || s.type == elf::STT_NOTYPE))
      data_symbols_.emplace_back(s.addr, i);
  }
  std::sort(data_symbols_.begin(), data_symbols_.end());
  if (elf.e_type() == elf::ET_REL) return;  // an object's relocations are the linker's business
  const bool a64 = elf.e_machine() == elf::EM_AARCH64;
  if (!a64 && elf.e_machine() != elf::EM_ARM) return;
  const uint32_t relative = a64 ? 1027 : 23, absolute = a64 ? 257 : 2;  // R_*_RELATIVE, R_AARCH64_ABS64, R_ARM_ABS32
  for (const auto& sec : elf.sections()) {
    if (sec.type != elf::SHT_RELA && sec.type != elf::SHT_REL) continue;
    std::vector<ElfRelocationEntry> relocations;
    std::vector<ElfSymbolEntry> symbols;
    try {
      relocations = elf.relocations(sec);
      if (sec.link != 0 && sec.link < elf.sections().size()) symbols = elf.symbols(elf.sections()[sec.link]);
    } catch (const std::exception&) {
      continue;  // a damaged table names no word
    }
    for (const auto& r : relocations) {
      if (r.type != relative && r.type != absolute) continue;
      int64_t addend = r.addend;
      if (!r.has_addend) {  // REL: the word holds it
        auto bytes = bytes_at(r.offset);
        if (bytes.size() < 4) continue;
        addend = static_cast<int32_t>(bytes[0] | bytes[1] << 8 | bytes[2] << 16 | uint32_t{bytes[3]} << 24);
      }
      uint64_t value = static_cast<uint64_t>(addend);
      if (r.type == absolute) {
        if (r.symbol == 0 || r.symbol >= symbols.size() || symbols[r.symbol].shndx == elf::SHN_UNDEF) continue;
        value += symbols[r.symbol].value;
      }
      if (!a64) value &= 0xffffffffu;
      relocated_.emplace_back(r.offset, value);
    }
  }
  std::sort(relocated_.begin(), relocated_.end());
  relocated_.erase(std::unique(relocated_.begin(), relocated_.end(),
                               [](const auto& a, const auto& b) { return a.first == b.first; }),
                   relocated_.end());
}

std::span<const uint8_t> Image::bytes_at(uint64_t addr) const {
  const Mapping* m = mapping_at(addr);
  if (!m || addr - m->addr >= m->filesize) return {};
  return m->data.subspan(addr - m->addr);
}

std::vector<uint8_t> Image::load(uint64_t addr, uint64_t n) const {
  std::vector<uint8_t> out;
  out.reserve(std::min<uint64_t>(n, 1 << 20));
  uint64_t a = addr;
  while (out.size() < n) {
    const Mapping* m = mapping_at(a);
    if (!m) throw UnmappedMemory(a, n - out.size());
    uint64_t off = a - m->addr;
    uint64_t take = std::min(n - out.size(), m->memsize - off);
    for (uint64_t i = 0; i < take; ++i) {
      out.push_back(off + i < m->filesize ? m->data[off + i] : 0);  // NOBITS tail reads as zeros
    }
    a += take;
  }
  return out;
}

const Section* Image::exec_section_at(uint64_t addr) const {
  for (const auto& s : sections_) {
    if (s.is_executable && addr >= s.addr && addr - s.addr < s.memsize) return &s;
  }
  return nullptr;
}

std::vector<Region> Image::default_code_regions() const {
  std::vector<Region> secs, segs;
  for (const auto& s : sections_) {
    if (s.is_executable) secs.push_back({s.addr, s.addr + std::min(s.memsize, s.filesize)});
  }
  for (const auto& s : segments_) {
    if (s.is_executable) segs.push_back({s.vaddr, s.vaddr + std::min(s.memsize, s.filesize)});
  }
  std::vector<Region> out = secs;
  if (elf_->sections().size() <= 1 && !segs.empty()) {
    out.insert(out.end(), segs.begin(), segs.end());
  } else if (!secs.empty()) {
    for (const auto& g : segs) {
      bool holds = std::any_of(secs.begin(), secs.end(), [&](const Region& r) { return g.contains(r.start); });
      if (!holds) out.push_back(g);
    }
  }
  std::erase_if(out, [](const Region& r) { return r.start >= r.end; });
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace corvalent::cfg
