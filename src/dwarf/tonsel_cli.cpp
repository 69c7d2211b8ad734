// The operations of the `tonsel` command line: resolve every function symbol of an ELF or
// a folder of ELF files (log output only), or print the source positions of given
// addresses. The program itself (apps/tonsel.cpp) parses the arguments and sets up logging.
#include <llvm/BinaryFormat/ELF.h>
#include <sys/stat.h>


#include "core/elf_file.h"
#include "dwarf/dwarf_common.h"
#include "dwarf/tonsel.h"
#include "support/log.h"
#include "support/posixpath.h"
#include "support/utility_elf.h"
#include "support/walk.h"

namespace tonsel {

namespace {

void resolve_all_walk(const std::string& path, logging::Logger& logger, walk::Walker& walker) {
  if (utility::is_elf_file(path)) {
    resolve_all_in_elf(path, logger);
    return;
  }
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  // The walker enters a folder once and never one outside the input (a link to /proc
  // would otherwise reach the whole file system); devices and FIFOs are not read.
  auto entries = walker.enter(path);
  if (!entries) return;
  for (const walk::Entry& entry : *entries)
    if (entry.kind != walk::Kind::Other)
      resolve_all_walk(posixpath::abspath(posixpath::join(path, entry.name)), logger, walker);
}

}  // namespace

void resolve_all(const std::string& path, logging::Logger& logger) {
  walk::Walker walker(path, [&](const std::string& message) { LOG_WARNING(logger, "{}", message); });
  resolve_all_walk(path, logger, walker);
}

void resolve_all_in_elf(const std::string& elf_path, logging::Logger& logger) {
  size_t found = 0, not_found = 0;
  LOG_INFO(logger, "elf: {}", elf_path);
  // Opened once: the resolver reads it, and the walk below sees the same bytes.
  const std::unique_ptr<corvalent::ElfFile> elf = corvalent::ElfFile::open(elf_path);
  auto file = dwarfcommon::open_elf(*elf);
  Tonsel resolver(*elf, corvalent::supported_architecture(elf->machine_name()), false, true, {}, &logger);
  // An object's functions are asked for where the resolver places them.
  const bool is_rel = file.elf->getEType() == llvm::ELF::ET_REL;
  const auto bases = is_rel ? dwarfcommon::synthetic_section_bases(*file.elf) : std::map<uint32_t, uint64_t>{};
  auto walk = [&](auto range) {
    for (const llvm::object::ELFSymbolRef sym : range) {
      dwarfcommon::check_symbol(sym, elf_path);
      if (sym.getELFType() != llvm::ELF::STT_FUNC) continue;
      auto name = sym.getName();
      auto value = sym.getValue();
      if (!name || !value) {
        const std::string err = !name ? dwarfcommon::error_text(name.takeError())
                                      : dwarfcommon::error_text(value.takeError());
        throw dwarfcommon::ElfFormatError(elf_path + ": " + err);
      }
      if (resolver.should_skip_symbol_name(name->str())) continue;
      const uint64_t address = is_rel ? dwarfcommon::placed_symbol_address(sym, *value, bases) : *value;
      if (address == 0 || sym.getSize() == 0) continue;
      if (resolver.resolve(address)) {
        ++found;
      } else {
        ++not_found;
        LOG_DEBUG(logger, "{:08x}: no source info. {}", address, name->str());
      }
    }
  };
  walk(file.elf->getDynamicSymbolIterators());
  walk(file.elf->symbols());
  LOG_INFO(logger, "found: {}. not found: {}", found, not_found);
}

void print_resolved_addresses(const std::string& elf_path, const std::vector<uint64_t>& addresses,
                              std::ostream& out, logging::Logger& logger) {
  const std::unique_ptr<Tonsel> resolver = Tonsel::open(elf_path, false, true, {}, &logger);
  // A file that could not be read is a failure, not code without lines; an ELF without
  // DWARF is the latter.
  if (resolver->build_failed()) throw UnusableElf(resolver->build_error());
  for (uint64_t address : addresses) {
    if (auto r = resolver->resolve(address))
      out << fmt::format("{:08x}: {:08x} {}:{}:{}\n", address, r->address, r->file, r->line, r->column);
    else
      out << fmt::format("{:08x}: no source info\n", address);
  }
  out.flush();
}

std::optional<uint64_t> parse_int_literal(std::string_view text) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  unsigned base = 10;
  if (text.size() >= 2 && text[0] == '0') {
    const char p = static_cast<char>(text[1] | 0x20);
    if (p == 'x') base = 16;
    if (p == 'o') base = 8;
    if (p == 'b') base = 2;
    if (base != 10) {
      text.remove_prefix(2);
      // Python allows one underscore right after the prefix.
      if (!text.empty() && text[0] == '_') text.remove_prefix(1);
    }
  }
  if (text.empty() || text.front() == '_' || text.back() == '_') return std::nullopt;
  unsigned __int128 value = 0;
  bool all_zero = true;
  char prev = 0;
  for (char c : text) {
    if (c == '_') {
      if (prev == '_') return std::nullopt;
      prev = c;
      continue;
    }
    unsigned d;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') d = static_cast<unsigned>((c | 0x20) - 'a' + 10);
    else return std::nullopt;
    if (d >= base) return std::nullopt;
    if (d != 0) all_zero = false;
    value = value * base + d;
    if (value > UINT64_MAX) return std::nullopt;
    prev = c;
  }
  // A decimal literal does not begin with 0 unless it is zero.
  if (base == 10 && text.size() > 1 && text[0] == '0' && !all_zero) return std::nullopt;
  if (negative && value != 0) return std::nullopt;  // no negative addresses
  return static_cast<uint64_t>(value);
}

}  // namespace tonsel
