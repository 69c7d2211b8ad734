#include "dwarf/dwarf_common.h"

#include <mutex>
#include <set>

#include "core/elf_file_info.h"
#include "dwarf/tonsel.h"

namespace dwarfcommon {

using llvm::object::ELFObjectFileBase;
using llvm::object::ObjectFile;
using llvm::object::SectionRef;

std::string error_text(llvm::Error error) { return llvm::toString(std::move(error)); }

OpenElf open_elf(const std::string& path) {
  auto bin = ObjectFile::createObjectFile(path);
  if (!bin) throw ElfFormatError(path + ": " + error_text(bin.takeError()));
  OpenElf out;
  out.binary = std::move(*bin);
  out.elf = llvm::dyn_cast<ELFObjectFileBase>(out.binary.getBinary());
  if (out.elf == nullptr) throw ElfFormatError(path + ": not an ELF file");
  return out;
}

std::optional<SectionRef> find_section(const ObjectFile& obj, std::string_view name) {
  for (const SectionRef& sec : obj.sections()) {
    auto n = sec.getName();
    if (!n) {
      llvm::consumeError(n.takeError());
      continue;
    }
    if (*n == llvm::StringRef(name.data(), name.size())) return sec;
  }
  return std::nullopt;
}

std::string section_contents(const SectionRef& section, const std::string& path) {
  auto c = section.getContents();
  if (!c) throw ElfFormatError(path + ": " + error_text(c.takeError()));
  return c->str();
}

bool has_dwarf_info(const ObjectFile& obj) {
  return find_section(obj, ".debug_info").has_value() ||
         find_section(obj, ".zdebug_info").has_value();
}

std::unique_ptr<llvm::DWARFContext> make_context(const ObjectFile& obj) {
  return llvm::DWARFContext::create(
      obj, llvm::DWARFContext::ProcessDebugRelocations::Process, nullptr, "",
      [](llvm::Error e) { llvm::consumeError(std::move(e)); },
      [](llvm::Error e) { llvm::consumeError(std::move(e)); });
}

std::string form_string(const llvm::DWARFFormValue& value) {
  auto s = value.getAsCString();
  if (!s) throw std::runtime_error(error_text(s.takeError()));
  return tonsel::decode_name(*s);
}

bool is_tombstone(uint64_t address, uint8_t address_size) {
  const uint64_t all_ones = address_size >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * address_size)) - 1;
  return address == all_ones || address == all_ones - 1;
}

std::map<uint32_t, uint64_t> synthetic_section_bases(const ELFObjectFileBase& elf) {
  std::vector<corvalent::ElfSection> sections;
  for (const auto& sec : elf.sections()) {
    const llvm::object::ELFSectionRef es(sec);
    corvalent::ElfSection record;
    record.index = static_cast<uint32_t>(sec.getIndex());
    record.type = es.getType();
    record.offset = es.getOffset();
    record.size = sec.getSize();
    sections.push_back(std::move(record));
  }
  return corvalent::synthetic_section_bases(sections);
}

uint64_t placed_symbol_address(const llvm::object::ELFSymbolRef& symbol, uint64_t value,
                               const std::map<uint32_t, uint64_t>& bases) {
  auto sec = symbol.getSection();
  if (!sec) {
    llvm::consumeError(sec.takeError());
    return value;
  }
  if (*sec == symbol.getObject()->section_end()) return value;
  auto base = bases.find(static_cast<uint32_t>((*sec)->getIndex()));
  return base == bases.end() ? value : base->second + value;
}

logging::Logger& named_module_logger(std::string_view name) {
  static std::mutex mutex;
  static std::set<std::string, std::less<>> initialised;
  logging::Logger& logger = logging::get_logger(name);
  std::lock_guard lock(mutex);
  if (initialised.insert(std::string(name)).second) logger.set_level(logging::INFO);
  return logger;
}

}  // namespace dwarfcommon
