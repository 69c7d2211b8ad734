/*
 * Turns the relocations of an object's executable sections into a sorted table and answers address
 * queries by binary search in it. `build` picks the relocation sections to read,
 * `refs_from_section` makes the records with the help of the machine's ArchTable, and the
 * constructor sorts them and hands out the import slots. `addrs_` runs parallel to `refs_`, so a
 * position found in one is valid in the other, and neither may be reordered alone. The data-word
 * queries need `mark_instructions` to have run; before that every record counts as a data word.
 */
#include "symbols/hadrix.h"

#include <algorithm>

#include "core/elf_file.h"
#include "support/errors.h"
#include "symbols/hadrix_types.h"

namespace hadrix {

using corvalent::ElfFile;
using corvalent::ElfSection;
namespace elf = corvalent::elf;

std::string SymbolSection::to_string() const {
  switch (kind) {
    case Kind::UNDEF:
      return "SHN_UNDEF";
    case Kind::ABS:
      return "SHN_ABS";
    case Kind::COMMON:
      return "SHN_COMMON";
    case Kind::INDEX:
      break;
  }
  return std::to_string(index);
}

const std::vector<std::string_view>& got_entry_reloc_names() {
  static const std::vector<std::string_view> names = {
      "R_AARCH64_LD64_GOT_LO12_NC",     "R_AARCH64_LD64_GOTPAGE_LO15",
      "R_AARCH64_LD64_GOTOFF_LO15",     "R_AARCH64_GOT_LD_PREL19",
      "R_AARCH64_P32_LD32_GOT_LO12_NC", "R_AARCH64_P32_LD32_GOTPAGE_LO14",
      "R_AARCH64_P32_GOT_LD_PREL19"};
  return names;
}

// The match is on the name, not the number, so one list serves both AArch64 ELF classes, which
// number these relocations differently.
bool is_got_entry_reloc_name(std::string_view name) {
  const auto& n = got_entry_reloc_names();
  return std::find(n.begin(), n.end(), name) != n.end();
}

// A common symbol counts as undefined because it has no place in any section of this object until
// a linker allocates it. An absolute symbol counts as defined, though `symbol_address` has no
// address for it.
bool RelocRef::is_undefined() const {
  return sym_shndx.kind == SymbolSection::Kind::UNDEF ||
         sym_shndx.kind == SymbolSection::Kind::COMMON;
}

bool RelocRef::is_got_entry() const { return is_got_entry_reloc_name(rtype_name); }

// All three conditions are needed: an undefined symbol may also be untyped, and a global untyped
// symbol is visible outside the object.
bool RelocRef::is_local_label() const {
  return sym_type == elf::STT_NOTYPE && sym_shndx.is_index() && sym_bind == elf::STB_LOCAL;
}

RelocationIndex::RelocationIndex(std::vector<RelocRef> refs,
                                 std::map<uint32_t, uint64_t> section_bases, uint64_t end)
    : refs_(std::move(refs)), section_bases_(std::move(section_bases)) {
  // `at`, `for_instruction` and `branch_target` search by address, so this order is what they rest
  // on. Being stable, the sort leaves records of equal address and type in the order they were
  // read.
  std::stable_sort(refs_.begin(), refs_.end(), [](const RelocRef& a, const RelocRef& b) {
    return std::pair(a.field_addr, a.rtype) < std::pair(b.field_addr, b.rtype);
  });
  addrs_.reserve(refs_.size());
  for (const auto& r : refs_) addrs_.push_back(r.field_addr);
  if (end == 0) {
    for (const auto& [index, base] : section_bases_) end = std::max(end, base);
    end += 0x10000;
  }
  // Slots start on a 4 KiB boundary: an `end` of 0x12345 gives 0x13000, while 0x13000 stays as it
  // is, which is still free because `end` is exclusive.
  uint64_t next = (end + 0xfff) & ~uint64_t{0xfff};
  for (const auto& r : refs_) {
    if (!r.is_branch || !r.is_undefined() || r.sym_name.empty()) continue;
    // A name that already has a slot keeps it and `next` does not move. Branches to foo, bar and
    // foo again, starting from 0x13000, give foo 0x13000 and bar 0x13004.
    if (!import_slots_.emplace(r.sym_name, next).second) continue;
    imports_.emplace(next, r.sym_name);
    next += 4;
  }
}

namespace {

// What stays the same for every relocation section of one object. `sections` is a reference into
// the ElfFile, which must outlive the context.
struct ObjectContext {
  ArchTable table;
  const std::vector<ElfSection>& sections;
  bool thumb_functions;
  bool little_endian;
};

// The raw `shndx` decides the reserved cases. Any other value becomes an INDEX, whether or not
// such a section exists, so users of the index look it up in a table or check its range first.
SymbolSection symbol_section(const corvalent::ElfSymbolEntry& s) {
  switch (s.shndx) {
    case elf::SHN_UNDEF:
      return {SymbolSection::Kind::UNDEF, 0};
    case elf::SHN_ABS:
      return {SymbolSection::Kind::ABS, 0};
    case elf::SHN_COMMON:
      return {SymbolSection::Kind::COMMON, 0};
    default:
      // SHN_XINDEX comes resolved through SHT_SYMTAB_SHNDX.
      return SymbolSection::of(s.section_index);
  }
}

// Appends one record per usable entry of `rsec` to `out`. The caller has already checked that
// `rsec.info` names an existing section and that `base` is its address.
void refs_from_section(const ElfFile& file, const ObjectContext& ctx, const ElfSection& rsec,
                       const std::vector<corvalent::ElfSymbolEntry>& symtab, uint64_t base,
                       std::vector<RelocRef>& out) {
  uint32_t target = rsec.info;
  bool is_rela = rsec.type == elf::SHT_RELA;
  std::optional<std::span<const uint8_t>> bytes;
  // REL entries carry no addend, so it has to come from the section's bytes. The decoders read
  // little-endian only; for a big-endian object `bytes` stays empty and the addends are recorded
  // as unknown.
  if (!is_rela && ctx.little_endian) bytes = file.section_data(ctx.sections.at(target));
  for (const auto& e : file.relocations(rsec)) {
    // Type 0 is the no-op relocation, and symbol 0 is the reserved null entry, which names no
    // target.
    if (e.type == 0 || e.symbol == 0) continue;
    if (e.symbol >= symtab.size()) {
      throw corvalent::CorvalentException(
          corvalent::CorvalentError::BAD_INPUT_ERROR,
          "relocation in " + rsec.name + " of " + file.path() + " names symbol " +
              std::to_string(e.symbol) + " beyond its symbol table");
    }
    const auto& sym = symtab[e.symbol];
    RelocRef r;
    r.field_addr = base + e.offset;
    r.section_idx = target;
    r.rtype = e.type;
    r.rtype_name = ctx.table.name(e.type);
    r.sym_name = sym.name;
    r.sym_shndx = symbol_section(sym);
    // Section symbols usually have no name of their own, so the record takes the section's, such
    // as ".text".
    if (r.sym_name.empty() && sym.type == elf::STT_SECTION && r.sym_shndx.is_index() &&
        r.sym_shndx.index < ctx.sections.size()) {
      r.sym_name = ctx.sections[r.sym_shndx.index].name;
    }
    r.sym_type = sym.type;
    r.sym_bind = sym.bind;
    r.sym_value = sym.value;
    // Bit 0 of an ARM function symbol marks Thumb code and is not part of the address: 0x101
    // stands for code at 0x100.
    if (ctx.thumb_functions && sym.type == elf::STT_FUNC) r.sym_value &= ~uint64_t{1};
    r.sym_size = sym.size;
    // A RELA addend is explicit, so no bias has to be undone and the target is simply symbol plus
    // addend.
    if (is_rela) {
      r.addend = e.addend;
      r.addend_known = true;
      r.pc_bias = 0;
    } else {
      auto [addend, known] = ctx.table.decode(e.type, bytes, e.offset);
      r.addend = addend;
      r.addend_known = known;
      r.pc_bias = ctx.table.pc_bias(e.type);
    }
    r.is_branch = ctx.table.is_branch(e.type);
    r.is_rela = is_rela;
    out.push_back(std::move(r));
  }
}

}  // namespace

RelocationIndex RelocationIndex::build(const corvalent::ElfFileInfo& info) {
  if (!info.is_relocatable() || !info.elf()) return empty();
  return build(*info.elf(), info.section_bases());
}

RelocationIndex RelocationIndex::build(const ElfFile& file,
                                       const std::map<uint32_t, uint64_t>& section_bases) {
  if (file.e_type() != elf::ET_REL) return empty();
  // A copy, because the finished index takes the map over and needs it later for `symbol_address`.
  std::map<uint32_t, uint64_t> bases = section_bases;
  const auto& sections = file.sections();
  ObjectContext ctx{table_for(file.machine_name(), file.is_64bit() ? 64 : 32), sections,
                    file.machine_name() == "EM_ARM", file.is_little_endian()};
  std::vector<bool> exec(sections.size(), false);
  for (size_t i = 0; i < sections.size(); ++i) {
    // NOBITS sections have no bytes in the file and so hold no instructions to relocate.
    exec[i] = sections[i].has_flag(elf::SHF_EXECINSTR) && sections[i].type != elf::SHT_NOBITS;
  }
  std::map<uint32_t, std::vector<corvalent::ElfSymbolEntry>> symtabs;
  std::vector<RelocRef> refs;
  for (const auto& rsec : sections) {
    if (rsec.type != elf::SHT_REL && rsec.type != elf::SHT_RELA) continue;
    uint32_t target = rsec.info;
    // Without a base for the target section no effective field address can be formed, so its
    // relocations are left out.
    if (target >= sections.size() || !exec[target] || !bases.count(target)) continue;
    if (rsec.link == 0 || rsec.link >= sections.size()) continue;
    const ElfSection& link = sections[rsec.link];
    if (link.type != elf::SHT_SYMTAB && link.type != elf::SHT_DYNSYM) continue;
    // Several relocation sections often link to the same symbol table, which is therefore parsed
    // once and kept for the others.
    auto it = symtabs.find(rsec.link);
    if (it == symtabs.end()) it = symtabs.emplace(rsec.link, file.symbols(link)).first;
    refs_from_section(file, ctx, rsec, it->second, bases.at(target), refs);
  }
  // Data sections count too, so that no import slot falls inside one. An empty section is treated
  // as one byte long: with the last base at 0x2000 and size 0, `end` is 0x2001 and the slots start
  // at 0x3000, not on the section's own base.
  uint64_t end = 0;
  for (const auto& [index, base] : bases)
    if (index < sections.size()) end = std::max(end, base + std::max<uint64_t>(sections[index].size, 1));
  return RelocationIndex(std::move(refs), std::move(bases), end);
}

// The pointer leads into `refs_` and must not be used after the index is gone.
const RelocRef* RelocationIndex::at(uint64_t addr) const {
  auto it = std::lower_bound(addrs_.begin(), addrs_.end(), addr);
  if (it == addrs_.end() || *it != addr) return nullptr;
  return &refs_[static_cast<size_t>(it - addrs_.begin())];
}

std::vector<RelocRef> RelocationIndex::for_instruction(uint64_t insn_addr, int64_t insn_size) const {
  if (insn_size <= 0) return {};
  auto lo = std::lower_bound(addrs_.begin(), addrs_.end(), insn_addr);
  // The end is exclusive: a 4-byte instruction at 0x100 takes fields starting at 0x100 to 0x103,
  // and one at 0x104 belongs to its successor.
  auto hi = std::lower_bound(lo, addrs_.end(), insn_addr + static_cast<uint64_t>(insn_size));
  return {refs_.begin() + (lo - addrs_.begin()), refs_.begin() + (hi - addrs_.begin())};
}

std::vector<RelocRef> RelocationIndex::in_section(uint32_t section_idx) const {
  std::vector<RelocRef> out;
  for (const auto& r : refs_) {
    if (r.section_idx == section_idx) out.push_back(r);
  }
  return out;
}

// Sorts the ranges and merges those that overlap or touch, leaving the disjoint ascending spans
// `is_data_word` searches. (0x100, 4), (0x104, 4) and (0x110, 2) become [0x100, 0x108) and [0x110,
// 0x112). Ranges without a positive size are dropped.
void RelocationIndex::mark_instructions(std::span<const std::pair<uint64_t, int64_t>> ranges) {
  std::vector<std::pair<uint64_t, uint64_t>> spans;
  spans.reserve(ranges.size());
  for (const auto& [addr, size] : ranges) {
    if (size > 0) spans.emplace_back(addr, addr + static_cast<uint64_t>(size));
  }
  std::sort(spans.begin(), spans.end());
  std::vector<uint64_t> starts, ends;
  for (const auto& [b, e] : spans) {
    if (!starts.empty() && b <= ends.back()) {
      ends.back() = std::max(ends.back(), e);
    } else {
      starts.push_back(b);
      ends.push_back(e);
    }
  }
  insn_starts_ = std::move(starts);
  insn_ends_ = std::move(ends);
}

// Only the last span starting at or before the field can contain it, since spans are disjoint.
// With spans [0x100, 0x108) and [0x110, 0x112), a field at 0x106 is code and one at 0x108 is data.
bool RelocationIndex::is_data_word(const RelocRef& ref) const {
  auto it = std::upper_bound(insn_starts_.begin(), insn_starts_.end(), ref.field_addr);
  if (it == insn_starts_.begin()) return true;
  size_t i = static_cast<size_t>(it - insn_starts_.begin()) - 1;
  return !(ref.field_addr >= insn_starts_[i] && ref.field_addr < insn_ends_[i]);
}

std::vector<RelocRef> RelocationIndex::data_words() const {
  std::vector<RelocRef> out;
  for (const auto& r : refs_) {
    if (is_data_word(r)) out.push_back(r);
  }
  return out;
}

std::optional<uint64_t> RelocationIndex::symbol_address(const RelocRef& ref) const {
  if (!ref.sym_shndx.is_index()) return std::nullopt;
  auto it = section_bases_.find(ref.sym_shndx.index);
  if (it == section_bases_.end()) return std::nullopt;
  // In a relocatable object a symbol's value is an offset into its section, so the section's base
  // is added.
  return it->second + ref.sym_value;
}

std::optional<uint64_t> RelocationIndex::target_address(const RelocRef& ref) const {
  auto s = symbol_address(ref);
  if (!s || !ref.addend_known) return std::nullopt;
  // Unsigned wraparound makes negative addends subtract. A REL call of a function at 0x1000 with
  // addend -8 and bias 8 gives 0x1000 again.
  return *s + static_cast<uint64_t>(ref.addend) + static_cast<uint64_t>(int64_t{ref.pc_bias});
}

// Takes the first branch relocation in the instruction that yields an address. Others, such as one
// against an absolute symbol, are passed over and the search goes on.
std::optional<uint64_t> RelocationIndex::branch_target(uint64_t insn_addr, uint64_t insn_size) const {
  auto lo = std::lower_bound(addrs_.begin(), addrs_.end(), insn_addr);
  for (auto it = lo; it != addrs_.end() && *it < insn_addr + insn_size; ++it) {
    const RelocRef& ref = refs_[static_cast<size_t>(it - addrs_.begin())];
    if (!ref.is_branch) continue;
    if (ref.is_undefined()) {
      auto slot = import_slots_.find(ref.sym_name);
      // The constructor gave every named undefined branch symbol a slot, so only a nameless one is
      // missing here.
      if (slot != import_slots_.end()) return slot->second;
      continue;
    }
    // A section symbol plus addend lands on the function at that offset; a function
    // symbol plus its (bias-only) addend on the function itself.
    if (auto target = target_address(ref)) return target;
  }
  return std::nullopt;
}

// Only the exact slot address matches, not the bytes between two slots.
const std::string* RelocationIndex::import_at(uint64_t address) const {
  auto it = imports_.find(address);
  return it == imports_.end() ? nullptr : &it->second;
}

}  // namespace hadrix

// Covers the same fields as the defaulted `operator==`, so equal records hash alike. A field added
// to RelocRef belongs here as well.
size_t std::hash<hadrix::RelocRef>::operator()(const hadrix::RelocRef& r) const noexcept {
  size_t h = 0;
  auto mix = [&h](size_t v) { h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2); };
  mix(std::hash<uint64_t>{}(r.field_addr));
  mix(r.section_idx);
  mix(r.rtype);
  mix(std::hash<std::string>{}(r.rtype_name));
  mix(std::hash<std::string>{}(r.sym_name));
  mix(r.sym_type);
  mix(r.sym_bind);
  // The multiplier keeps kinds apart that share index 0: INDEX adds 0, ABS 2000006.
  mix(static_cast<size_t>(r.sym_shndx.kind) * 1000003u + r.sym_shndx.index);
  mix(std::hash<uint64_t>{}(r.sym_value));
  mix(std::hash<uint64_t>{}(r.sym_size));
  mix(std::hash<int64_t>{}(r.addend));
  mix(r.addend_known);
  mix(r.is_branch);
  mix(static_cast<size_t>(r.pc_bias));
  mix(r.is_rela);
  return h;
}
