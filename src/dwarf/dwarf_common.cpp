#include "dwarf/dwarf_common.h"

#include <mutex>
#include <set>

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

namespace {

template <class ELFT>
std::optional<std::string> broken_relocation_section_of(const llvm::object::ELFObjectFile<ELFT>& obj) {
  const auto& file = obj.getELFFile();
  auto sections = file.sections();
  if (!sections) return error_text(sections.takeError());
  const size_t count = sections->size();
  for (const auto& shdr : *sections) {
    if (shdr.sh_type != llvm::ELF::SHT_REL && shdr.sh_type != llvm::ELF::SHT_RELA) continue;
    std::string what = "relocation section";
    if (auto name = file.getSectionName(shdr)) what += " " + name->str();
    else llvm::consumeError(name.takeError());
    const bool rela = shdr.sh_type == llvm::ELF::SHT_RELA;
    const uint64_t record = rela ? sizeof(typename ELFT::Rela) : sizeof(typename ELFT::Rel);
    if (shdr.sh_entsize != record)
      return what + ": entry size " + std::to_string(shdr.sh_entsize) + " is not " + std::to_string(record);
    if (shdr.sh_link >= count) return what + ": sh_link " + std::to_string(shdr.sh_link) + " past the section table";
    const auto link_type = (*sections)[shdr.sh_link].sh_type;
    if (link_type != llvm::ELF::SHT_SYMTAB && link_type != llvm::ELF::SHT_DYNSYM)
      return what + ": sh_link " + std::to_string(shdr.sh_link) + " names no symbol table";
    if (shdr.sh_info >= count) return what + ": sh_info " + std::to_string(shdr.sh_info) + " past the section table";
    llvm::Error records = rela ? file.relas(shdr).takeError() : file.rels(shdr).takeError();
    if (records) return what + ": " + error_text(std::move(records));
    if (auto symbols = file.symbols(&(*sections)[shdr.sh_link]); !symbols)
      return what + ": " + error_text(symbols.takeError());
  }
  return std::nullopt;
}

template <class Fn>
auto visit_elf(const ObjectFile& obj, Fn&& fn) -> decltype(fn(std::declval<const llvm::object::ELF32LEObjectFile&>())) {
  using namespace llvm::object;
  if (auto* o = llvm::dyn_cast<ELF32LEObjectFile>(&obj)) return fn(*o);
  if (auto* o = llvm::dyn_cast<ELF32BEObjectFile>(&obj)) return fn(*o);
  if (auto* o = llvm::dyn_cast<ELF64LEObjectFile>(&obj)) return fn(*o);
  if (auto* o = llvm::dyn_cast<ELF64BEObjectFile>(&obj)) return fn(*o);
  return {};
}

}  // namespace

std::optional<std::string> broken_relocation_section(const ObjectFile& obj) {
  return visit_elf(obj, [](const auto& elf) { return broken_relocation_section_of(elf); });
}

void check_symbol(const llvm::object::ELFSymbolRef& symbol, const std::string& path) {
  const llvm::object::DataRefImpl ref = symbol.getRawDataRefImpl();
  std::optional<std::string> error = visit_elf(*symbol.getObject(), [&](const auto& elf) -> std::optional<std::string> {
    auto entry = elf.getSymbol(ref);
    if (!entry) return error_text(entry.takeError());
    return std::nullopt;
  });
  if (error) throw ElfFormatError(path + ": symbol table: " + *error);
}

std::unique_ptr<llvm::DWARFContext> make_context(const ObjectFile& obj, logging::Logger* logger) {
  auto relocations = llvm::DWARFContext::ProcessDebugRelocations::Process;
  if (auto broken = broken_relocation_section(obj)) {
    if (logger)
      LOG_WARNING(*logger, "{}: {}; reading its DWARF without applying relocations",
                  obj.getFileName().str(), *broken);
    relocations = llvm::DWARFContext::ProcessDebugRelocations::Ignore;
  }
  return llvm::DWARFContext::create(
      obj, relocations, nullptr, "",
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

logging::Logger& named_module_logger(std::string_view name) {
  static std::mutex mutex;
  static std::set<std::string, std::less<>> initialised;
  logging::Logger& logger = logging::get_logger(name);
  std::lock_guard lock(mutex);
  if (initialised.insert(std::string(name)).second) logger.set_level(logging::INFO);
  return logger;
}

}  // namespace dwarfcommon
