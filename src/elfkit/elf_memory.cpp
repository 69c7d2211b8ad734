/*
 * Works out how much ROM and RAM one ELF takes and which symbols fill it. wexley_from_elf walks
 * the sections first: place_section compares run and load address through the program headers, and
 * classify_section turns the result into a class and region, from which the totals, section list
 * and load images grow. Each section's class is kept by index, because the symbol pass that
 * follows needs it to choose the list a symbol is ranked in. The report is put together last, from
 * parts moved out of the working lists.
 */
#include "elfkit/elf_memory.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <iterator>
#include <map>
#include <string_view>
#include <unordered_map>

#include "core/constants.h"

namespace wexley {

namespace elf = corvalent::elf;
using corvalent::ElfFile;
using corvalent::ElfSection;
using corvalent::ElfSegment;

namespace {

constexpr uint32_t SHT_PREINIT_ARRAY = 16;

bool is_init_fini_array(uint32_t type) {
  return type == elf::SHT_INIT_ARRAY || type == elf::SHT_FINI_ARRAY || type == SHT_PREINIT_ARRAY;
}

// The reader names constants it knows; a bare number goes out as a JSON integer.
json name_or_number(const std::string& name) {
  // An empty name is ruled out first: all_of is true for an empty range, and std::stoll would
  // throw on it. The unsigned char parameter keeps isdigit defined for bytes above 127.
  if (!name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c); }))
    return std::stoll(name);
  return name;
}

json architecture_of(const ElfFile& file) {
  if (file.e_machine() == 0) return "EM_NONE";
  std::string name = file.machine_name();
  if (auto mapped = e_machine_map(name)) return *mapped;
  return name_or_number(name);
}

// The PT_LOAD segment whose memory image holds `section`, if any.
const ElfSegment* loading_segment(const ElfFile& file, const ElfSection& section) {
  for (const ElfSegment& seg : file.segments()) {
    if (seg.type != elf::PT_LOAD || seg.memsz == 0) continue;
    // Subtracting after the first test avoids the sum of vaddr and memsz, which could wrap. With
    // vaddr 0x20000000 and memsz 0x100, a section at 0x200000ff is inside and one at 0x20000100 is
    // not.
    if (section.addr >= seg.vaddr && section.addr - seg.vaddr < seg.memsz) return &seg;
  }
  return nullptr;
}

std::string base_name(const std::string& path) {
  size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

struct Placement {
  SectionClass cls;
  std::optional<uint64_t> load_address;  // where its image is stored, when copied at start-up
};

// `in_place` stays unset for an object file, for NOBITS, which has no stored image, and when no
// segment loads the section. With a segment at vaddr 0x20000000 and paddr 0x08004000, a section at
// 0x20000010 has its image at 0x08004010, so it is not in place and gets that load address.
Placement place_section(const ElfFile& file, const ElfSection& section, bool relocatable) {
  std::optional<bool> in_place;
  std::optional<uint64_t> load_address;
  if (!relocatable && section.has_flag(elf::SHF_ALLOC) && section.type != elf::SHT_NOBITS) {
    if (const ElfSegment* seg = loading_segment(file, section)) {
      uint64_t lma = seg->paddr + (section.addr - seg->vaddr);
      in_place = lma == section.addr;
      if (!*in_place && section.size > 0) load_address = lma;
    }
  }
  return {classify_section(section, in_place), load_address};
}

}  // namespace

std::optional<std::string> e_machine_map(const std::string& machine_name) {
  const auto arch = corvalent::supported_architecture(machine_name);
  if (!arch) return std::nullopt;
  return std::string(corvalent::short_name(*arch));
}

SectionClass classify_section(const ElfSection& section, std::optional<bool> loads_in_place) {
  const bool writable = section.has_flag(elf::SHF_WRITE);
  if (!section.has_flag(elf::SHF_ALLOC)) return {};
  if (section.type == elf::SHT_NOBITS) {
    // TI's toolchain keeps initialised .data as NOBITS (its image lives in .cinit): still data.
    if (writable && (section.name == ".data" || section.name.starts_with(".data.")))
      return {"data", "RAM"};
    return {"bss", "RAM"};
  }
  if (section.type == elf::SHT_PROGBITS) {
    // Execution is tested before writing, so a section with both flags counts as code in ROM.
    if (section.has_flag(elf::SHF_EXECINSTR)) return {"code", "ROM"};
    if (writable) return {"data", "RAM"};
    return {"rodata", "ROM"};
  }
  // Constructor and destructor tables are writable on paper, but a firmware keeps them in
  // flash; only one that start-up code copies elsewhere takes RAM.
  if (writable && is_init_fini_array(section.type) && loads_in_place.value_or(false))
    return {"rodata", "ROM"};
  // Types other than PROGBITS go by the write flag alone. A writable array that is copied, or
  // whose placement is unknown, also ends up here as data.
  if (writable) return {"data", "RAM"};
  return {"rodata", "ROM"};
}

std::string flags_to_string(uint64_t flags) {
  std::string text;
  if (flags & elf::SHF_WRITE) text += 'W';
  if (flags & elf::SHF_ALLOC) text += 'A';
  if (flags & elf::SHF_EXECINSTR) text += 'X';
  return text;
}

std::string address_text(uint64_t address) { return fmt::format("0x{:08x}", address); }

namespace {


// An ordered_json object is a vector of pairs searched from the front on insertion, so adding by
// key would take quadratic time on a large symbol table. wexley_from_elf makes the keys distinct
// by folding repeats into one record.
json all_symbols_json(const std::vector<SymbolRecord>& records) {
  json all = json::object();
  // The keys are distinct: they go in as they are, without the mapping's look-up per key.
  auto& entries = static_cast<json::object_t::Container&>(all.get_ref<json::object_t&>());
  entries.reserve(records.size());
  for (const SymbolRecord& r : records)
    entries.emplace_back(r.key, json{{"size", r.size}, {"type", r.type}, {"region", r.region},
                                     {"section_type", r.section_type}});
  return all;
}

}  // namespace

ElfMemory wexley_from_elf(const std::string& elf_path, long long top_n, bool with_all_symbols) {
  auto file = ElfFile::open(elf_path);
  const bool relocatable = file->e_type() == elf::ET_REL;

  ElfMemory result;
  json sections = json::array();
  json summary = {{"rom_total", 0}, {"ram_static_total", 0}, {"code_size", 0},
                  {"rodata_size", 0}, {"data_size", 0}, {"bss_size", 0}};
  auto add = [&summary](const char* key, uint64_t size) {
    summary[key] = summary[key].get<uint64_t>() + size;
  };

  std::map<uint32_t, SectionClass> class_by_index;
  for (const ElfSection& section : file->sections()) {
    Placement placement = place_section(*file, section, relocatable);
    // Unallocated sections go in too, with an empty class, so the symbol pass has to test `type`
    // after the look-up.
    class_by_index[section.index] = placement.cls;
    if (!placement.cls.type) continue;
    const std::string& cls = *placement.cls.type;
    json entry;
    entry["name"] = section.name;
    entry["address"] = address_text(section.addr);
    entry["size"] = section.size;
    entry["type"] = cls;
    entry["flags"] = flags_to_string(section.flags);
    // An object file has no final addresses yet, so its region goes out as null; its sizes still
    // count towards the ROM and RAM totals.
    entry["memory_region"] = relocatable ? json(nullptr) : json(*placement.cls.region);
    sections.push_back(std::move(entry));
    if (placement.load_address)
      result.load_images.push_back({section.name, *placement.load_address, section.size});

    if (cls == "code") {
      add("code_size", section.size);
      add("rom_total", section.size);
    } else if (cls == "rodata") {
      add("rodata_size", section.size);
      add("rom_total", section.size);
    } else if (cls == "data") {
      // A PROGBITS .data of 512 bytes adds 512 to `data_size`, `ram_static_total` and `rom_total`;
      // a NOBITS one adds to the first two, as place_section gives it no load address.
      add("data_size", section.size);
      add("ram_static_total", section.size);
      // Initialised data is stored in ROM too, and copied to RAM at start-up.
      if (section.type == elf::SHT_PROGBITS || placement.load_address) add("rom_total", section.size);
    } else {
      add("bss_size", section.size);
      add("ram_static_total", section.size);
    }
  }

  // A ranked symbol: the top lists keep the bare names.
  struct Consumer {
    std::string name;
    uint64_t size;
    json type;
  };
  std::vector<Consumer> rom_list, ram_list;
  std::deque<SymbolRecord> records;  // stable, so that `record_of` can view their keys
  // The views point into the records' own keys. A vector would move its strings on growth, and a
  // short string holds its characters inside itself, so the views would dangle.
  std::unordered_map<std::string_view, size_t> record_of;
  std::unordered_map<std::string, int> local_key_uses;
  for (const ElfSection& table : file->sections()) {
    if (table.type != elf::SHT_SYMTAB && table.type != elf::SHT_DYNSYM) continue;
    std::string current_file;
    for (const auto& sym : file->symbols(table)) {
      if (sym.type == elf::STT_FILE) current_file = base_name(sym.name);
      if (sym.name.empty() || sym.size == 0) continue;
      if (sym.shndx == elf::SHN_UNDEF || sym.shndx == elf::SHN_ABS || sym.shndx == elf::SHN_COMMON)
        continue;
      // SHN_XINDEX only says that the real index did not fit into the field, so such a symbol
      // stays; the look-up goes by `section_index`, not `shndx`.
      if (sym.shndx >= 0xff00 && sym.shndx != elf::SHN_XINDEX) continue;  // other reserved indices
      auto cls = class_by_index.find(sym.section_index);
      if (cls == class_by_index.end() || !cls->second.type) continue;

      json type = name_or_number(ElfFile::symbol_type_name(sym.type));
      std::string key = sym.name;
      if (sym.bind == elf::STB_LOCAL) {
        if (!current_file.empty()) key = current_file + "_" + sym.name;
        // Two locals of one key (same file base name) stay apart by their order.
        int uses = ++local_key_uses[key];
        // Static `init` functions from two files named uart.c become "uart.c_init" and
        // "uart.c_init#2".
        if (uses > 1) key += fmt::format("#{}", uses);
      }
      // A repeated key keeps its place and takes the later entry's record.
      if (auto at = record_of.find(key); at != record_of.end()) {
        SymbolRecord& record = records[at->second];
        record.size = sym.size;
        record.type = type;
        record.region = *cls->second.region;
        record.section_type = *cls->second.type;
      } else {
        records.push_back({std::move(key), sym.size, type, *cls->second.region, *cls->second.type});
        // The view is taken from the stored record, since `key` has been moved from and ends with
        // this pass.
        record_of.emplace(records.back().key, records.size() - 1);
      }
      (*cls->second.region == "ROM" ? rom_list : ram_list).push_back({sym.name, sym.size, std::move(type)});
    }
  }
  // The views have to go before the keys they point at are moved into the result below.
  record_of.clear();
  json rom = json::array(), ram = json::array();
  for (auto [list, out] : {std::pair{&rom_list, &rom}, std::pair{&ram_list, &ram}}) {
    // Stable, so symbols of equal size keep their table order and the cut by `top_n` gives the
    // same list on each run.
    std::stable_sort(list->begin(), list->end(), [](const Consumer& a, const Consumer& b) { return a.size > b.size; });
    keep_first(*list, top_n);
    for (Consumer& c : *list) out->push_back({{"name", std::move(c.name)}, {"size", c.size}, {"type", std::move(c.type)}});
  }

  json& report = result.report;
  report["elf_path"] = elf_path;
  report["elf_type"] = relocatable ? "relocatable" : "executable";
  report["architecture"] = architecture_of(*file);
  report["sections"] = std::move(sections);
  report["summary"] = std::move(summary);
  report["top_consumers"] = {{"rom", std::move(rom)}, {"ram", std::move(ram)}};
  result.all_symbols.assign(std::make_move_iterator(records.begin()), std::make_move_iterator(records.end()));
  if (with_all_symbols) report["all_symbols"] = all_symbols_json(result.all_symbols);
  return result;
}

}  // namespace wexley
