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

void check_symbol(const llvm::object::ELFSymbolRef& symbol, const std::string& path) {
  const llvm::object::DataRefImpl ref = symbol.getRawDataRefImpl();
  std::optional<std::string> error = visit_elf(*symbol.getObject(), [&](const auto& elf) -> std::optional<std::string> {
    auto entry = elf.getSymbol(ref);
    if (!entry) return error_text(entry.takeError());
    return std::nullopt;
  });
  if (error) throw ElfFormatError(path + ": symbol table: " + *error);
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

logging::Logger& named_module_logger(std::string_view name) {
  static std::mutex mutex;
  static std::set<std::string, std::less<>> initialised;
  logging::Logger& logger = logging::get_logger(name);
  std::lock_guard lock(mutex);
  if (initialised.insert(std::string(name)).second) logger.set_level(logging::INFO);
  return logger;
}

}  // namespace dwarfcommon
