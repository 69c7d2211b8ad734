/*
 * Reads an ELF's machine name and turns its symbol tables into lookup tables for the stack
 * analysis. The loaders walk the sections that is_symbol_table accepts and clear bit 0 of each
 * code address, so addresses from different results can be compared directly. They share no state
 * and need no call order. Each builds its result inside the try block, so an exception part-way
 * drops what was gathered rather than returning half a table. The architecture lookup instead lets
 * its exceptions reach the caller.
 */
#include "stack/elf_facts.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "core/elf_file.h"
#include "stack/report.h"
#include "symbols/utility_elf_symbols.h"

namespace hollenby {

namespace elf = corvalent::elf;
using corvalent::ElfFile;

namespace {

// The base name of an STT_FILE name, with Windows separators read as "/".
std::string source_base_name(std::string name) {
  std::replace(name.begin(), name.end(), '\\', '/');
  size_t slash = name.rfind('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

bool is_symbol_table(const corvalent::ElfSection& section) {
  return section.type == elf::SHT_SYMTAB || section.type == elf::SHT_DYNSYM;
}

// Units of one file name (two folders' util.c) give their static functions of one name
// one key; the main analysis keys the second and later of them, by address, "<key>#2",
// "#3", ..., and so do these records.
void tell_twins_apart(LocalFunctions& functions) {
  // All addresses are gathered before any key changes, since a rank needs the full set. One key at
  // 0x100, 0x200 and 0x300 gives ranks 0, 1 and 2: the plain key, "#2" and "#3". A function listed
  // in two tables has one address, so both records get the same key.
  std::map<std::string, std::set<uint64_t>> addresses;
  for (const auto& f : functions) addresses[f.prefixed_name].insert(f.pc_address);
  for (auto& f : functions) {
    const std::set<uint64_t>& at = addresses.at(f.prefixed_name);
    const auto rank = std::distance(at.begin(), at.find(f.pc_address));
    if (rank > 0) f.prefixed_name += "#" + std::to_string(rank + 1);
  }
}

}  // namespace

corvalent::Architecture detect_arch_from_elf(const std::string& elf_path) {
  auto file = ElfFile::open(elf_path);
  const std::string machine = file->machine_name();
  const auto arch = corvalent::supported_architecture(machine);
  if (!arch || !is_supported_arch(*arch))
    throw std::invalid_argument(unsupported_architecture_message(machine.empty() ? "EM_NONE" : machine));
  return *arch;
}

LocalFunctions stb_local_functions(const std::string& elf_path) {
  try {
    auto file = ElfFile::open(elf_path);
    LocalFunctions out;
    for (const auto& section : file->sections()) {
      if (!is_symbol_table(section)) continue;
      // Starts empty for each table, so locals ahead of its first STT_FILE symbol are skipped
      // rather than credited to a file of the previous table.
      std::string source;
      for (const auto& symbol : file->symbols(section)) {
        if (symbol.type == elf::STT_FILE) {
          source = source_base_name(symbol.name);
          continue;
        }
        if (symbol.type != elf::STT_FUNC || symbol.name.empty() || symbol.bind != elf::STB_LOCAL ||
            source.empty()) {
          continue;
        }
        uint64_t pc = symbol.value & ~uint64_t{1};
        out.push_back(LocalFunction{pc, symbol.name, source + "_" + symbol.name, {symbol.shndx, pc}});
      }
    }
    // Runs once every table is read; ranking per table could give two addresses the same suffix.
    tell_twins_apart(out);
    return out;
  } catch (const std::exception&) {
    return {};
  }
}

bool is_rust(const std::string& elf_path) {
  try {
    auto file = ElfFile::open(elf_path);
    return utility::is_rust_elf(*file);
  } catch (const std::exception&) {
    return false;
  }
}

AddrToName load_func_addr_to_name(const std::string& elf_path) {
  try {
    auto file = ElfFile::open(elf_path);
    AddrToName out;
    // A call names code whatever its symbol's type: a global label of hand-written code
    // (libgcc's NOTYPE __gnu_cmse_nonsecure_call), where no function symbol is.
    std::vector<std::pair<uint64_t, std::string>> labels;
    const auto& sections = file->sections();
    for (const auto& section : sections) {
      if (!is_symbol_table(section)) continue;
      for (const auto& symbol : file->symbols(section)) {
        if (symbol.name.empty()) continue;
        if (symbol.type == elf::STT_FUNC) {
          out.try_emplace(symbol.value & ~uint64_t{1}, symbol.name);
        } else if (symbol.type == elf::STT_NOTYPE && symbol.name[0] != '$' &&
                   (symbol.bind == elf::STB_GLOBAL || symbol.bind == elf::STB_WEAK) && symbol.section_index != 0 &&
                   symbol.section_index < sections.size() && sections[symbol.section_index].is_exec()) {
          labels.emplace_back(symbol.value & ~uint64_t{1}, symbol.name);
        }
      }
    }
    // Added last, so a function symbol keeps its address even when a label there was read first.
    for (auto& [addr, name] : labels) out.try_emplace(addr, std::move(name));
    return out;
  } catch (const std::exception&) {
    return {};
  }
}

std::map<uint64_t, uint64_t> load_func_ends(const std::string& elf_path) {
  try {
    auto file = ElfFile::open(elf_path);
    std::map<uint64_t, uint64_t> out;
    for (const auto& section : file->sections()) {
      if (!is_symbol_table(section)) continue;
      for (const auto& symbol : file->symbols(section)) {
        if (symbol.type != elf::STT_FUNC || symbol.size == 0) continue;
        const uint64_t start = symbol.value & ~uint64_t{1};
        // A new entry starts at 0, so the first symbol sets it. Sizes 0x10 and 0x24 at 0x8000
        // leave 0x8024, one past the last byte.
        uint64_t& end = out[start];
        end = std::max(end, start + symbol.size);
      }
    }
    return out;
  } catch (const std::exception&) {
    return {};
  }
}

tsl::ordered_map<std::string, uint64_t> load_func_name_to_addr(const std::string& elf_path) {
  try {
    auto file = ElfFile::open(elf_path);
    tsl::ordered_map<std::string, uint64_t> out;
    for (const auto& section : file->sections()) {
      if (!is_symbol_table(section)) continue;
      for (const auto& symbol : file->symbols(section)) {
        if (symbol.type != elf::STT_FUNC || symbol.name.empty()) continue;
        // A repeated name keeps the first address read, so later same-named static functions
        // cannot be found here.
        out.try_emplace(symbol.name, symbol.value & ~uint64_t{1});
      }
    }
    return out;
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace hollenby
