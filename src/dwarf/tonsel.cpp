#include "dwarf/tonsel.h"

#include <llvm/BinaryFormat/Dwarf.h>
#include <llvm/BinaryFormat/ELF.h>
#include <llvm/DebugInfo/DWARF/DWARFDebugLine.h>
#include <llvm/DebugInfo/DWARF/DWARFUnit.h>
#include <sys/stat.h>

#include <algorithm>
#include <unordered_set>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "core/elf_file.h"
#include "core/utility_elf.h"
#include "dwarf/dwarf_common.h"
#include "support/log.h"
#include "support/posixpath.h"
#include "support/utility_cache.h"

namespace tonsel {

using dwarfcommon::error_text;
using llvm::DWARFDie;
using llvm::DWARFFormValue;
using llvm::DWARFUnit;
namespace dw = llvm::dwarf;

logging::Logger& module_logger() { return logging::get_logger(PROGRAM_NAME); }

namespace {

constexpr std::string_view kVariantWords[] = {
    "constprop", "isra", "lto_priv", "part", "clone", "__uniq", "cold",
    "hot", "llvm", "localalias", "omp_fn", "omp_outlined", "i", "split"};

bool is_regular_file(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool path_exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

// Tags whose subtrees hold types, members, parameters and variables but no subprogram.
bool no_subprogram_inside(dw::Tag tag) {
  switch (static_cast<unsigned>(tag)) {
    case dw::DW_TAG_GNU_call_site:
    case dw::DW_TAG_GNU_call_site_parameter:
    case dw::DW_TAG_GNU_formal_parameter_pack:
    case dw::DW_TAG_GNU_template_parameter_pack:
    case dw::DW_TAG_array_type:
    case dw::DW_TAG_atomic_type:
    case dw::DW_TAG_base_type:
    case dw::DW_TAG_const_type:
    case dw::DW_TAG_constant:
    case dw::DW_TAG_enumeration_type:
    case dw::DW_TAG_enumerator:
    case dw::DW_TAG_file_type:
    case dw::DW_TAG_formal_parameter:
    case dw::DW_TAG_inheritance:
    case dw::DW_TAG_label:
    case dw::DW_TAG_member:
    case dw::DW_TAG_packed_type:
    case dw::DW_TAG_pointer_type:
    case dw::DW_TAG_ptr_to_member_type:
    case dw::DW_TAG_reference_type:
    case dw::DW_TAG_restrict_type:
    case dw::DW_TAG_rvalue_reference_type:
    case dw::DW_TAG_set_type:
    case dw::DW_TAG_string_type:
    case dw::DW_TAG_subrange_type:
    case dw::DW_TAG_subroutine_type:
    case dw::DW_TAG_template_type_parameter:
    case dw::DW_TAG_template_value_parameter:
    case dw::DW_TAG_thrown_type:
    case dw::DW_TAG_typedef:
    case dw::DW_TAG_unspecified_parameters:
    case dw::DW_TAG_unspecified_type:
    case dw::DW_TAG_variable:
    case dw::DW_TAG_volatile_type:
      return true;
    default:
      return false;
  }
}

// Pruned walk: the subprograms among a DIE's children in DIE order, then the subtrees
// pushed, last pushed first. Nested functions are found because subprograms are entered.
// A unit whose DIE tree is damaged (an entry that could not be read, after an abbreviation
// the reader mis-parsed, cuts the tree short) yields nothing: what was read of it cannot be
// trusted. Gives back false for such a unit.
template <typename Fn>
bool for_each_subprogram(DWARFUnit& cu, Fn&& fn) {
  const DWARFDie unit_die = cu.getUnitDIE(false);
  if (!unit_die.isValid()) return false;
  std::vector<DWARFDie> found;
  std::vector<DWARFDie> stack{unit_die};
  while (!stack.empty()) {
    DWARFDie die = stack.back();
    stack.pop_back();
    if (!die.hasChildren()) continue;
    // A list of children ends with a null entry; running out of entries before it means
    // the unit was cut short.
    DWARFDie child = die.getFirstChild();
    for (;;) {
      if (!child.isValid()) return false;
      if (child.isNULL()) break;
      const dw::Tag tag = child.getTag();
      if (tag == dw::DW_TAG_subprogram) found.push_back(child);
      if (child.hasChildren() && !no_subprogram_inside(tag)) stack.push_back(child);
      child = child.getSibling();
    }
  }
  for (const DWARFDie& die : found) fn(die);
  return true;
}

// low_pc and the exclusive high_pc of a DIE with both bounds, read by the form class of
// DW_AT_high_pc; nothing when a bound is missing or of another class. The end is computed
// without wrapping.
struct PcPair {
  uint64_t low;
  __int128 high;
  uint64_t section = llvm::object::SectionedAddress::UndefSection;  // of low, in an object
};
std::optional<PcPair> die_pc_pair(const DWARFDie& die) {
  auto low_attr = die.find(dw::DW_AT_low_pc);
  auto high_attr = die.find(dw::DW_AT_high_pc);
  if (!low_attr || !high_attr) return std::nullopt;
  auto sectioned = low_attr->getAsSectionedAddress();
  if (!sectioned) return std::nullopt;
  auto low = std::optional<uint64_t>(sectioned->Address);
  if (high_attr->isFormClass(DWARFFormValue::FC_Address)) {
    auto high = high_attr->getAsAddress();
    if (!high) return std::nullopt;
    return PcPair{*low, static_cast<__int128>(*high), sectioned->SectionIndex};
  }
  if (high_attr->isFormClass(DWARFFormValue::FC_Constant)) {
    const dw::Form form = high_attr->getForm();
    __int128 offset;
    if (form == dw::DW_FORM_sdata || form == dw::DW_FORM_implicit_const) {
      auto v = high_attr->getAsSignedConstant();
      if (!v) return std::nullopt;
      offset = *v;
    } else {
      auto v = high_attr->getAsUnsignedConstant();
      if (!v) return std::nullopt;
      offset = static_cast<__int128>(*v);
    }
    return PcPair{*low, static_cast<__int128>(*low) + offset, sectioned->SectionIndex};
  }
  return std::nullopt;
}

std::string hex_bytes(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// The descriptor of the GNU build-id note of an object, empty when it has none.
std::string build_id_of(const llvm::object::ObjectFile& obj, const std::string& path) {
  for (const auto& sec : obj.sections()) {
    if (llvm::object::ELFSectionRef(sec).getType() != llvm::ELF::SHT_NOTE) continue;
    const std::string data = dwarfcommon::section_contents(sec, path);
    size_t pos = 0;
    auto rd = [&](size_t at) {
      uint32_t v;
      std::memcpy(&v, data.data() + at, 4);
      return obj.isLittleEndian() ? v : __builtin_bswap32(v);
    };
    while (pos + 12 <= data.size()) {
      const uint32_t namesz = rd(pos), descsz = rd(pos + 4), type = rd(pos + 8);
      const size_t name_at = pos + 12;
      const size_t desc_at = name_at + ((size_t{namesz} + 3) & ~size_t{3});
      const size_t next = desc_at + ((size_t{descsz} + 3) & ~size_t{3});
      if (desc_at + descsz > data.size() || next > data.size() + 3) break;
      if (type == llvm::ELF::NT_GNU_BUILD_ID && namesz == 4 &&
          std::memcmp(data.data() + name_at, "GNU", 4) == 0)
        return data.substr(desc_at, descsz);
      pos = next;
    }
  }
  return {};
}

struct SymbolRecord {
  std::string name;
  uint8_t type;
  uint8_t bind;
  uint64_t value;
  uint64_t size;
};

// Every symbol table of the file, the dynamic one first (its usual section order); each
// inner list is one table in table order. With `section_bases` (a relocatable object),
// values are placed at their section's synthetic base.
std::vector<std::vector<SymbolRecord>> read_symbol_tables(const llvm::object::ELFObjectFileBase& elf,
                                                          const std::string& path,
                                                          const std::map<uint32_t, uint64_t>* section_bases) {
  std::vector<std::vector<SymbolRecord>> tables;
  auto read = [&](auto range) {
    std::vector<SymbolRecord> table;
    for (const llvm::object::ELFSymbolRef sym : range) {
      dwarfcommon::check_symbol(sym, path);
      auto name = sym.getName();
      if (!name) throw dwarfcommon::ElfFormatError(path + ": " + error_text(name.takeError()));
      auto value = sym.getValue();
      if (!value) throw dwarfcommon::ElfFormatError(path + ": " + error_text(value.takeError()));
      const uint64_t address =
          section_bases ? dwarfcommon::placed_symbol_address(sym, *value, *section_bases) : *value;
      table.push_back({name->str(), sym.getELFType(), sym.getBinding(), address, sym.getSize()});
    }
    if (!table.empty()) tables.push_back(std::move(table));
  };
  read(elf.getDynamicSymbolIterators());
  read(elf.symbols());
  return tables;
}

}  // namespace

std::optional<std::string> optimization_variant_base(std::string_view name) {
  // The suffix must close the name: ".<word>.<digits>", the last one wins.
  size_t digits = name.size();
  while (digits > 0 && name[digits - 1] >= '0' && name[digits - 1] <= '9') --digits;
  if (digits == name.size() || digits == 0 || name[digits - 1] != '.') return std::nullopt;
  const std::string_view head = name.substr(0, digits - 1);
  for (std::string_view word : kVariantWords) {
    if (head.size() < word.size() + 2) continue;
    if (head.substr(head.size() - word.size()) != word) continue;
    if (head[head.size() - word.size() - 1] != '.') continue;
    return std::string(head.substr(0, head.size() - word.size() - 1));
  }
  return std::nullopt;
}

std::string decode_name(std::string_view bytes) {
  size_t i = 0;
  const size_t n = bytes.size();
  auto fail = [&](size_t at) {
    throw std::runtime_error("'utf-8' codec can't decode byte 0x" +
                             hex_bytes(bytes.substr(at, 1)) + " in position " + std::to_string(at) +
                             ": invalid utf-8");
  };
  while (i < n) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    size_t len;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xc2 && c <= 0xdf) {
      len = 2, cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3, cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4, cp = c & 0x07;
    } else {
      fail(i);
      return {};
    }
    if (i + len > n) fail(i);
    for (size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(bytes[i + k]);
      if ((cc & 0xc0) != 0x80) fail(i);
      cp = (cp << 6) | (cc & 0x3f);
    }
    if ((len == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) ||
        (len == 4 && (cp < 0x10000 || cp > 0x10ffff)))
      fail(i);
    i += len;
  }
  return std::string(bytes);
}

// Everything LLVM of one build; dropped when the constructor returns.
struct Tonsel::Build {
  dwarfcommon::OpenElf file;
  std::unique_ptr<llvm::DWARFContext> ctx;
  std::string path;
  bool is_rel = false;
  bool supplement_done = false;
  bool cache_key_done = false;
  std::vector<std::vector<SymbolRecord>> symbols;
  std::map<std::string, uint64_t> functions_at_zero;  // function symbols at 0 -> size
  std::unordered_map<uint64_t, bool> one_based;  // per CU offset: files counted from 1
  // Per unit: why LLVM must not parse its line table, or nothing. The header is walked once
  // per unit, not again for every local function whose file is asked for.
  std::unordered_map<const DWARFUnit*, std::optional<std::string>> line_table_damage;
  // A relocatable object's sections all start at 0; the analysis places them at synthetic
  // bases (see ElfFileInfo), and so do the rows, subprograms and symbols read here.
  std::map<uint32_t, uint64_t> section_bases;
  // The spans of the line sequences read, first row to end, by first row: where a
  // function without a size (hand-written assembly) ends as far as its lines go.
  std::map<uint64_t, uint64_t> sequences;

  uint64_t place(const llvm::object::SectionedAddress& a) const {
    if (!is_rel || a.SectionIndex == llvm::object::SectionedAddress::UndefSection) return a.Address;
    auto it = section_bases.find(static_cast<uint32_t>(a.SectionIndex));
    return it == section_bases.end() ? a.Address : it->second + a.Address;
  }

  // Name resolution needs the resolver's options and the supplement's strings.
  Tonsel* self = nullptr;

  bool uses_one_based_indexing(DWARFUnit& cu, const llvm::DWARFDebugLine::Prologue& p,
                               bool warn);
  std::optional<std::string> get_referenced_name(const DWARFDie& die);
  DWARFDie get_referenced_die(const DWARFDie& die);
  std::optional<std::string> get_decl_file_name(const DWARFDie& die);
  const std::optional<std::string>& unreadable_line_table(DWARFUnit& cu);
  std::string get_func_prefix(const DWARFDie& die);
  std::string get_string_from_offset(uint64_t offset, bool alt);
  std::optional<std::string> resolve_die_name(const DWARFDie& die, bool with_prefix = true);
  std::set<uint64_t> live_ends_at_zero(DWARFUnit& cu);
};

bool Tonsel::Build::uses_one_based_indexing(DWARFUnit& cu, const llvm::DWARFDebugLine::Prologue& p,
                                            bool warn) {
  const uint16_t line_version = p.getVersion() != 0 ? p.getVersion() : cu.getVersion();
  if (line_version < 5) return true;
  if (p.IncludeDirectories.empty()) return false;
  const DWARFDie top = cu.getUnitDIE(true);
  auto comp_attr = top.find(dw::DW_AT_comp_dir);
  if (!comp_attr) return false;
  const std::string compilation_dir = dwarfcommon::form_string(*comp_attr);
  const std::string first_dir = dwarfcommon::form_string(p.IncludeDirectories[0]);
  if (compilation_dir == first_dir) return false;
  std::string producer;
  if (auto prod = top.find(dw::DW_AT_producer)) producer = dwarfcommon::form_string(*prod);
  // That toolchain writes version 5 line programs with the earlier numbering.
  if (producer.find("GNU") != std::string::npos && self->architecture_ == corvalent::Architecture::TRICORE)
    return true;
  if (warn)
    LOG_WARNING(*self->logger_,
                "First directory ('{}') does not match compilation directory ('{}'). This is "
                "unusual for DWARF 5 and could indicate a non-compliant toolchain.",
                first_dir, compilation_dir);
  return false;
}

// Strings of the main string section come through the DWARF library; only the
// supplementary file's strings are read here.
std::string Tonsel::Build::get_string_from_offset(uint64_t offset, bool alt) {
  if (!alt || !self->supplement_str_) {
    LOG_DEBUG(*self->logger_, "No .debug_str section. alt: {}", alt ? "True" : "False");
    return {};
  }
  const std::string& s = *self->supplement_str_;
  if (offset >= s.size()) return {};
  const size_t end = s.find('\0', offset);
  return decode_name(std::string_view(s).substr(offset, end == std::string::npos ? std::string::npos
                                                                               : end - offset));
}

std::optional<std::string> Tonsel::Build::get_referenced_name(const DWARFDie& die) {
  for (dw::Attribute attr : {dw::DW_AT_linkage_name, dw::DW_AT_MIPS_linkage_name, dw::DW_AT_name}) {
    auto v = die.find(attr);
    if (!v) continue;
    const dw::Form form = v->getForm();
    if (form == dw::DW_FORM_GNU_strp_alt || form == dw::DW_FORM_strp_sup)
      return get_string_from_offset(v->getRawUValue(), true);
    if (v->isFormClass(DWARFFormValue::FC_String)) return dwarfcommon::form_string(*v);
    LOG_WARNING(*self->logger_, "Unhandled attribute form: {}", dw::FormEncodingString(form).str());
  }
  return std::nullopt;
}

DWARFDie Tonsel::Build::get_referenced_die(const DWARFDie& die) {
  for (dw::Attribute attr : {dw::DW_AT_abstract_origin, dw::DW_AT_specification}) {
    auto v = die.find(attr);
    if (!v) continue;
    const dw::Form form = v->getForm();
    // References into a supplementary file are not followed.
    if (form == dw::DW_FORM_GNU_ref_alt || form == dw::DW_FORM_ref_sup4 ||
        form == dw::DW_FORM_ref_sup8)
      continue;
    DWARFDie ref = die.getAttributeValueAsReferencedDie(*v);
    if (ref.isValid()) return ref;
  }
  return {};
}

const std::optional<std::string>& Tonsel::Build::unreadable_line_table(DWARFUnit& cu) {
  auto it = line_table_damage.find(&cu);
  if (it == line_table_damage.end()) it = line_table_damage.emplace(&cu, dwarfcommon::unreadable_line_table(*ctx, cu)).first;
  return it->second;
}

std::optional<std::string> Tonsel::Build::get_decl_file_name(const DWARFDie& die) {
  auto decl = die.find(dw::DW_AT_decl_file);
  if (!decl) return std::nullopt;
  auto number = decl->getAsUnsignedConstant();
  if (!number) return std::nullopt;
  DWARFUnit* cu = die.getDwarfUnit();
  if (unreadable_line_table(*cu)) return std::nullopt;
  auto lt = ctx->getLineTableForUnit(cu, [](llvm::Error e) { llvm::consumeError(std::move(e)); });
  if (!lt) {
    llvm::consumeError(lt.takeError());
    return std::nullopt;
  }
  if (*lt == nullptr) return std::nullopt;
  const auto& p = (*lt)->Prologue;
  const int64_t index = uses_one_based_indexing(*cu, p, false) ? static_cast<int64_t>(*number) - 1
                                                               : static_cast<int64_t>(*number);
  if (index < 0 || index >= static_cast<int64_t>(p.FileNames.size())) return std::nullopt;
  return dwarfcommon::form_string(p.FileNames[index].Name);
}

std::string Tonsel::Build::get_func_prefix(const DWARFDie& die) {
  if (!self->prefix_local_) return {};
  auto ext = die.find(dw::DW_AT_external);
  const bool external = ext && ext->getAsUnsignedConstant().value_or(0) != 0;
  if (external) return {};
  auto file = get_decl_file_name(die);
  if (!file || file->empty()) return {};
  return posixpath::basename(*file) + "_";
}

std::optional<std::string> Tonsel::Build::resolve_die_name(const DWARFDie& start, bool with_prefix) {
  std::set<uint64_t> visited;
  DWARFDie current = start;
  while (current.isValid()) {
    if (!visited.insert(current.getOffset()).second) {
      LOG_DEBUG(*self->logger_, "Cycle detected, aborting.");
      return std::nullopt;
    }
    auto name = get_referenced_name(current);
    if (name && !name->empty()) {
      std::string full = (with_prefix ? get_func_prefix(current) : std::string()) + *name;
      LOG_DEBUG(*self->logger_, "Resolved: {}", full);
      return full;
    }
    current = get_referenced_die(current);
  }
  return std::nullopt;
}

// The end addresses of this CU's functions that the symbol table places at address 0: a
// line sequence of the CU that starts at 0 is live code only when it ends at one of them;
// otherwise it belongs to a function the linker removed.
std::set<uint64_t> Tonsel::Build::live_ends_at_zero(DWARFUnit& cu) {
  std::set<uint64_t> ends;
  if (functions_at_zero.empty()) return ends;
  for_each_subprogram(cu, [&](const DWARFDie& die) {
    auto pc = die_pc_pair(die);
    if (!pc || pc->low != 0 || pc->high <= 0) return;
    auto name = resolve_die_name(die, false);
    if (!name) return;
    auto it = functions_at_zero.find(*name);
    if (it != functions_at_zero.end() && static_cast<__int128>(it->second) == pc->high)
      ends.insert(it->second);
  });
  return ends;
}

Tonsel::Tonsel(const corvalent::ElfFile& elf, std::optional<corvalent::Architecture> architecture,
               bool prefix_local, bool skip_optimization_variants, std::vector<Span> scope_ranges,
               logging::Logger* logger, std::string digest)
    : elffile_(elf.path()),
      architecture_(architecture),
      prefix_local_(prefix_local),
      skip_optimization_variants_(skip_optimization_variants),
      scope_ranges_(std::move(scope_ranges)),
      logger_(logger != nullptr ? logger : &module_logger()) {
  std::sort(scope_ranges_.begin(), scope_ranges_.end());
  input_digest_ = std::move(digest);
  build_cache(elf);
}

Tonsel::Tonsel(std::string elffile, BuildStatus status, std::string error, bool prefix_local,
               bool skip_optimization_variants, std::vector<Span> scope_ranges, logging::Logger* logger)
    : elffile_(std::move(elffile)),
      prefix_local_(prefix_local),
      skip_optimization_variants_(skip_optimization_variants),
      scope_ranges_(std::move(scope_ranges)),
      logger_(logger != nullptr ? logger : &module_logger()),
      status_(status),
      build_error_(std::move(error)) {
  std::sort(scope_ranges_.begin(), scope_ranges_.end());
}

std::unique_ptr<Tonsel> Tonsel::open(const std::string& path, bool prefix_local, bool skip_optimization_variants,
                                     std::vector<Span> scope_ranges, logging::Logger* logger) {
  logging::Logger& log = logger != nullptr ? *logger : module_logger();
  auto unusable = [&](BuildStatus status, std::string error) {
    return std::unique_ptr<Tonsel>(new Tonsel(path, status, std::move(error), prefix_local,
                                              skip_optimization_variants, std::move(scope_ranges), logger));
  };
  if (!is_regular_file(path)) {
    std::error_code ec;
    const std::string why = !path_exists(path)                          ? "File not found: "
                            : std::filesystem::is_directory(path, ec) ? "Not an ELF file but a folder: "
                                                                        : "Not a regular file: ";
    LOG_ERROR(log, "{}{}", why, path);
    return unusable(BuildStatus::NotFound, why + path);
  }
  std::unique_ptr<corvalent::ElfFile> elf;
  try {
    elf = corvalent::ElfFile::open(path);
  } catch (const std::exception& e) {
    // Only a refused file is looked at again, to name the cause.
    if (!corvalent::ElfFile::has_elf_magic(path)) {
      LOG_ERROR(log, "File is not ELF: {}", path);
      return unusable(BuildStatus::NotElf, "File is not ELF: " + path);
    }
    LOG_ERROR(log, "Failed to initialize address resolver: {}", e.what());
    return unusable(BuildStatus::Failed, e.what());
  }
  return std::make_unique<Tonsel>(*elf, corvalent::supported_architecture(elf->machine_name()), prefix_local,
                                  skip_optimization_variants, std::move(scope_ranges), logger);
}

Tonsel::~Tonsel() = default;

uint64_t Tonsel::code_address(uint64_t value) const {
  return architecture_ ? utility::normalize_addr(value, *architecture_) : value;
}

const corvalent::ElfFile& dwarf_file_for(const corvalent::ElfFile& elf, const corvalent::ElfFile* debug) {
  if (debug == nullptr) return elf;
  auto carries_dwarf = [](const corvalent::ElfFile& file) {
    return file.section_by_name(".debug_info") != nullptr || file.section_by_name(".zdebug_info") != nullptr;
  };
  // The usual split: code and symbols in the ELF, DWARF only in the debug file.
  if (!carries_dwarf(elf) && carries_dwarf(*debug)) return *debug;
  return elf;
}

void Tonsel::build_cache(const corvalent::ElfFile& elf) {
  try {
    Build b;
    b.self = this;
    b.path = elffile_;
    b.file = dwarfcommon::open_elf(elf);
    b.is_rel = b.file.elf->getEType() == llvm::ELF::ET_REL;
    if (b.is_rel) b.section_bases = dwarfcommon::synthetic_section_bases(*b.file.elf);
    build_verified(b);
  } catch (const std::exception& e) {
    // The tables keep what was built before the error, but without ranges and answers
    // every lookup answers nothing.
    LOG_ERROR(*logger_, "Failed to initialize address resolver: {}", e.what());
    status_ = BuildStatus::Failed;
    build_error_ = e.what();
    addr_ranges_.clear();
    answer_addr_.clear();
    answers_.clear();
    answer_page_.clear();
  }
}

void Tonsel::build_answers() {
  answer_addr_.clear();
  answers_.clear();
  answer_page_.clear();
  answer_addr_.reserve(rows_.size());
  answers_.reserve(rows_.size());
  for (size_t i = 0; i < rows_.size(); ++i) {
    const Row& row = rows_[i];
    // Rows of two sequences at one address (code placed twice): the sequence read first answers.
    if (!answer_addr_.empty() && answer_addr_.back() == row.address) continue;
    const std::string* file = nullptr;
    auto table = cu_file_tables_.find(cu_offsets_[row.cu]);
    if (table != cu_file_tables_.end()) {
      auto entry = table->second.find(row.file);
      if (entry != table->second.end()) file = &entry->second;
    }
    answer_addr_.push_back(row.address);
    answers_.push_back({file, row.file, row.line, row.column});
  }
  if (answer_addr_.empty()) return;
  // Pages small enough that a page holds a few answers, and never more pages than answers.
  answer_base_ = answer_addr_.front();
  const uint64_t span = answer_addr_.back() - answer_base_;
  answer_shift_ = 4;
  while (answer_shift_ < 63 && (span >> answer_shift_) >= answer_addr_.size()) ++answer_shift_;
  const size_t pages = static_cast<size_t>(span >> answer_shift_) + 2;
  answer_page_.resize(pages);
  size_t i = 0;
  for (size_t p = 0; p < pages; ++p) {
    const unsigned __int128 start = answer_base_ + (static_cast<unsigned __int128>(p) << answer_shift_);
    while (i < answer_addr_.size() && answer_addr_[i] < start) ++i;
    answer_page_[p] = static_cast<uint32_t>(i);
  }
}

ptrdiff_t Tonsel::find_answer(uint64_t address) const {
  if (answer_addr_.empty() || address < answer_base_) return -1;
  const uint64_t page = (address - answer_base_) >> answer_shift_;
  if (page + 1 >= answer_page_.size()) return static_cast<ptrdiff_t>(answer_addr_.size()) - 1;
  const auto begin = answer_addr_.begin() + answer_page_[page];
  const auto end = answer_addr_.begin() + answer_page_[page + 1];
  return (std::upper_bound(begin, end, address) - answer_addr_.begin()) - 1;
}

bool Tonsel::admitted(uint64_t address) const {
  auto gate = std::upper_bound(addr_ranges_.begin(), addr_ranges_.end(), address,
                               [](uint64_t a, const Span& s) { return a < s.first; });
  return gate != addr_ranges_.begin() && address < std::prev(gate)->second;
}

std::optional<uint64_t> Tonsel::elf_to_dwarf(uint64_t address) const {
  auto it = std::upper_bound(elf_to_dwarf_ranges_.begin(), elf_to_dwarf_ranges_.end(), address,
                             [](uint64_t a, const auto& t) { return a < std::get<0>(t); });
  if (it == elf_to_dwarf_ranges_.begin()) return std::nullopt;
  const auto& [elf_start, elf_end, dwarf_start, dwarf_end] = *std::prev(it);
  if (!(elf_start <= address && address < elf_end)) return std::nullopt;
  const uint64_t dwarf_addr = dwarf_start + (address - elf_start);
  if (dwarf_addr < dwarf_end) return dwarf_addr;
  return std::nullopt;
}

std::optional<Tonsel::SourceLine> Tonsel::locate(uint64_t address) const {
  auto direct = [&](uint64_t a) -> std::optional<SourceLine> {
    if (!admitted(a)) return std::nullopt;
    const ptrdiff_t i = find_answer(a);
    if (i < 0) return std::nullopt;
    const Answer& ans = answers_[static_cast<size_t>(i)];
    return SourceLine{ans.file ? std::string_view(*ans.file) : std::string_view(), ans.file != nullptr, ans.file_index,
                      answer_addr_[static_cast<size_t>(i)], ans.line, ans.column};
  };
  if (auto found = direct(address)) return found;
  auto mapped = elf_to_dwarf(address);
  if (mapped && *mapped != address) return direct(*mapped);
  return std::nullopt;
}

void Tonsel::build_verified(Build& b) {
  if (!scope_ranges_.empty() && b.is_rel) {
    LOG_DEBUG(*logger_, "relocatable object: ignoring the DWARF scope");
    scope_ranges_.clear();
  }
  if (scope_ranges_.empty()) {
    build_cache_for_elf(b, std::nullopt, true);
    return;
  }
  build_cache_for_elf(b, std::nullopt, false);
  std::string reason;
  if (declared_ranges_violated_) {
    reason = fmt::format(
        "CU at {:#x} emitted line entries outside the ranges it declares, so a skipped CU "
        "cannot be trusted to hold none of the scope",
        *declared_ranges_violated_);
  } else if (cus_seen_ != 0 && cus_parsed_ == 0) {
    reason = fmt::format("no CU of {} declared any of the scope's code", cus_seen_);
  } else {
    build_cache_for_elf(b, std::set<uint64_t>{}, true);
    return;
  }
  std::set<uint64_t> remainder = skipped_cu_offsets_;
  LOG_INFO(*logger_, "{}; rebuilding the DWARF cache over every CU", reason);
  LOG_INFO(*logger_, "reusing the {} CUs already parsed; reading the {} it skipped", cus_parsed_,
           remainder.size());
  scope_ranges_.clear();
  skipped_cu_offsets_.clear();
  declared_ranges_violated_.reset();
  build_cache_for_elf(b, remainder, true);
}

void Tonsel::load_executable_spans(Build& b) {
  exec_spans_.clear();
  for (const auto& sec : b.file.elf->sections()) {
    const llvm::object::ELFSectionRef es(sec);
    if ((es.getFlags() & llvm::ELF::SHF_EXECINSTR) == 0) continue;
    // Sections of a relocatable object all sit at 0 and say nothing; a linked image may
    // well place its code at 0.
    if (es.getAddress() == 0 && b.is_rel) continue;
    exec_spans_.emplace_back(es.getAddress(), es.getAddress() + es.getSize());
  }
  std::sort(exec_spans_.begin(), exec_spans_.end());
}

bool Tonsel::is_live_code(uint64_t address) const {
  if (exec_spans_.empty()) return true;
  for (const auto& [lo, hi] : exec_spans_)
    if (lo <= address && address < hi) return true;
  return false;
}

void Tonsel::load_supplement(Build& b) {
  supplement_str_.reset();
  supplement_usable_ = false;
  auto sec = dwarfcommon::find_section(*b.file.binary.getBinary(), ".gnu_debugaltlink");
  if (!sec) return;
  const std::string data = dwarfcommon::section_contents(*sec, b.path);
  const size_t nul = data.find('\0');
  if (nul == std::string::npos) {
    LOG_WARNING(*logger_, "Invalid {} format", ".gnu_debugaltlink");
    return;
  }
  if (nul == 0) return;
  std::string path = decode_name(std::string_view(data).substr(0, nul));
  const std::string build_id = data.substr(nul + 1);
  // Debuggers look a relative supplement up beside the ELF, not in the working folder.
  if (!posixpath::isabs(path))
    path = posixpath::join(posixpath::dirname(posixpath::abspath(b.path)), path);
  if (!path_exists(path)) {
    LOG_WARNING(*logger_, "Supplementary file not found: {}", path);
    return;
  }
  // The name comes from the file: a pipe or a device there would block or never end.
  if (!is_regular_file(path)) {
    LOG_WARNING(*logger_, "Supplementary file is not a regular file: {}", path);
    return;
  }
  dwarfcommon::OpenElf supp = dwarfcommon::open_elf(path);
  const llvm::object::ObjectFile& obj = *supp.binary.getBinary();
  if (!build_id.empty() && build_id_of(obj, path) != build_id) {
    LOG_WARNING(*logger_, "Supplementary file build ID does not match: {}", path);
    return;
  }
  // A supplement may hold nothing but the strings shared by the files that name it.
  auto str = dwarfcommon::find_section(obj, ".debug_str");
  if (!dwarfcommon::has_dwarf_info(obj) && !str) {
    LOG_WARNING(*logger_, "No DWARF info in supplementary file: {}", path);
    return;
  }
  supplement_usable_ = true;
  if (str) supplement_str_ = dwarfcommon::section_contents(*str, path);
}

std::string Tonsel::debugaltlink_key(Build& b) {
  auto sec = dwarfcommon::find_section(*b.file.binary.getBinary(), ".gnu_debugaltlink");
  if (!sec) return "-";
  return hex_bytes(dwarfcommon::section_contents(*sec, b.path)) + ":" +
         (supplement_usable_ ? "1" : "0");
}

void Tonsel::compute_subprogram_map_file(Build& b) {
  cache_path_.clear();
  if (!is_regular_file(b.path)) return;
  std::string name;
  try {
    // The bytes are those of the opened file: the digest reads nothing again.
    if (input_digest_.empty()) input_digest_ = utility::hash_text_xxh128(b.file.binary.getBinary()->getData());
    cache_key_suffix_ = std::string(prefix_local_ ? "1" : "0") + ":" + debugaltlink_key(b);
    name = utility::gen_dwarf_map_file(input_digest_, cache_key_suffix_);
  } catch (const std::exception& e) {
    LOG_DEBUG(*logger_, "no cache key for {}: {}", b.path, e.what());
    return;
  }
  cache_path_ = posixpath::join(std::vector<std::string>{utility::get_cache_dir(b.path), "dwarf", name});
}

namespace {
utility::CacheHeader map_header(const std::string& digest, const std::string& suffix) {
  return {"dwarf-subprogram-map", SUBPROGRAM_MAP_FORMAT, utility::build_identity(),
          digest, suffix};
}
}  // namespace

bool Tonsel::load_subprogram_map() {
  if (cache_path_.empty() || !is_regular_file(cache_path_)) return false;
  auto payload = utility::load_cache_file(cache_path_, map_header(input_digest_, cache_key_suffix_),
                                          logger_);
  std::map<std::string, Span> names;
  std::set<std::string> discarded;
  bool usable = payload.has_value();
  if (usable) {
    utility::ByteReader r(*payload);
    auto count = r.u32();
    usable = count.has_value();
    for (uint32_t i = 0; usable && i < *count; ++i) {
      auto name = r.str();
      auto lo = r.u64();
      auto hi = r.u64();
      usable = name && lo && hi && *lo > 0 && *lo < *hi;
      if (usable) names.emplace(*name, Span{*lo, *hi});
    }
    auto dcount = usable ? r.u32() : std::nullopt;
    usable = usable && dcount.has_value();
    for (uint32_t i = 0; usable && i < *dcount; ++i) {
      auto name = r.str();
      usable = name.has_value();
      if (usable) discarded.insert(*name);
    }
    usable = usable && r.at_end();
  }
  if (!usable) {
    LOG_INFO(*logger_, "cached subprogram map unusable, walking the DIEs: {}", cache_path_);
    return false;
  }
  for (auto& [k, v] : names) dwarf_addresses_.insert_or_assign(k, v);
  discarded_names_.insert(discarded.begin(), discarded.end());
  LOG_INFO(*logger_, "subprogram map: {} names from cache, {} ambiguous, DIE walk skipped",
           names.size(), discarded.size());
  return true;
}

void Tonsel::save_subprogram_map() {
  if (cache_path_.empty()) return;
  utility::ByteWriter w;
  w.u32(static_cast<uint32_t>(dwarf_addresses_.size()));
  for (const auto& [name, span] : dwarf_addresses_) {
    w.str(name);
    w.u64(span.first);
    w.u64(span.second);
  }
  w.u32(static_cast<uint32_t>(discarded_names_.size()));
  for (const auto& name : discarded_names_) w.str(name);
  try {
    std::error_code ec;
    std::filesystem::create_directories(posixpath::dirname(cache_path_), ec);
    if (ec) throw std::runtime_error(posixpath::dirname(cache_path_) + ": " + ec.message());
    utility::dump_cache_file(cache_path_, map_header(input_digest_, cache_key_suffix_), w.data());
    LOG_INFO(*logger_, "cached {} subprogram names: {}", dwarf_addresses_.size(), cache_path_);
  } catch (const std::exception& e) {
    LOG_DEBUG(*logger_, "could not cache the subprogram map: {}", e.what());
  }
}

void Tonsel::build_cache_for_elf(Build& b, const std::optional<std::set<uint64_t>>& only_cus,
                                 bool finalize) {
  const llvm::object::ObjectFile& obj = *b.file.binary.getBinary();
  if (!dwarfcommon::has_dwarf_info(obj)) {
    LOG_WARNING(*logger_, "no dwarf info: {}", b.path);
    status_ = BuildStatus::NoDwarf;
    return;
  }
  load_executable_spans(b);
  if (!b.ctx) {
    b.ctx = dwarfcommon::make_context(obj, logger_);
    b.symbols = read_symbol_tables(*b.file.elf, b.path, b.is_rel ? &b.section_bases : nullptr);
    for (const auto& table : b.symbols)
      for (const auto& s : table)
        if (s.type == llvm::ELF::STT_FUNC && s.size != 0 &&
            code_address(s.value) == 0)
          b.functions_at_zero.emplace(s.name, s.size);
  }
  if (!b.supplement_done) {
    load_supplement(b);
    b.supplement_done = true;
  }
  if (!b.cache_key_done) {
    compute_subprogram_map_file(b);
    b.cache_key_done = true;
  }
  if (!only_cus && !subprogram_map_cached_) subprogram_map_cached_ = load_subprogram_map();

  size_t cu_count = 0;
  for (const auto& unit : b.ctx->compile_units()) {
    DWARFUnit& cu = *unit;
    if (cu.isTypeUnit()) continue;
    ++cu_count;
    const uint64_t cu_offset = cu.getOffset();
    if (only_cus && !only_cus->count(cu_offset)) continue;
    // What a unit gives is copied out by the end of its turn, so LLVM's parsed entries of
    // it go then: kept, the entries of every unit would be held at once, the largest part
    // of the memory a build takes. A later reference into the unit parses it again.
    struct ReleaseEntries {
      DWARFUnit& unit;
      ~ReleaseEntries() { unit.clear(); }
    } release_entries{cu};
    // Every entry is read by the subprogram walk and for code at 0; otherwise only the
    // unit's own.
    const bool all_entries = (!subprogram_map_cached_ && !subprograms_walked_.count(cu_offset)) ||
                             !b.functions_at_zero.empty();
    if (auto unreadable = dwarfcommon::unreadable_unit(cu, !all_entries)) {
      LOG_WARNING(*logger_, "{} in {}; it is left out", *unreadable, b.path);
      continue;
    }

    bool in_scope = true;
    if (!scope_ranges_.empty()) {
      auto ranges = cu.getUnitDIE(true).getAddressRanges();
      if (!ranges) {
        LOG_DEBUG(*logger_, "CU at {:#x}: could not read its address ranges; parsing it: {}",
                  cu_offset, error_text(ranges.takeError()));
      } else {
        std::vector<Span> spans;
        for (const auto& r : *ranges)
          if (r.LowPC < r.HighPC) spans.emplace_back(r.LowPC, r.HighPC);
        if (!spans.empty()) {
          in_scope = false;
          for (const auto& [lo, hi] : spans) {
            for (const auto& [slo, shi] : scope_ranges_)
              if (lo < shi && slo < hi) in_scope = true;
            if (in_scope) break;
          }
          if (in_scope) cu_declared_spans_[cu_offset] = spans;
        }
      }
    }
    if (in_scope)
      ++cus_parsed_;
    else
      skipped_cu_offsets_.insert(cu_offset);

    std::optional<std::string> unreadable;
    if (in_scope) unreadable = b.unreadable_line_table(cu);
    if (unreadable)
      LOG_WARNING(*logger_, "CU at {:#x}: {} in {}; its line rows are left out", cu_offset, *unreadable, b.path);
    if (in_scope && !unreadable) {
      auto lt_or = b.ctx->getLineTableForUnit(&cu, [&](llvm::Error e) {
        LOG_DEBUG(*logger_, "CU at {:#x}: line program: {}", cu_offset, error_text(std::move(e)));
      });
      if (!lt_or) throw std::runtime_error(fmt::format("CU at {:#x}: {}", cu_offset,
                                                       error_text(lt_or.takeError())));
      const llvm::DWARFDebugLine::LineTable* lt = *lt_or;
      if (lt != nullptr) {
        ++line_programs_read_;
        const auto& p = lt->Prologue;
        const bool one_based = b.uses_one_based_indexing(cu, p, true);
        std::vector<std::string> include_dirs;
        include_dirs.reserve(p.IncludeDirectories.size());
        for (const auto& d : p.IncludeDirectories) include_dirs.push_back(dwarfcommon::form_string(d));
        auto& file_table = cu_file_tables_[cu_offset];
        for (size_t idx = 0; idx < p.FileNames.size(); ++idx) {
          const auto& fe = p.FileNames[idx];
          const int64_t dir_index = static_cast<int64_t>(fe.DirIdx) - (one_based ? 1 : 0);
          const std::string filename = dwarfcommon::form_string(fe.Name);
          std::string full_path = filename;
          if (dir_index >= 0 && dir_index < static_cast<int64_t>(include_dirs.size()) &&
              !include_dirs[dir_index].empty())
            full_path = posixpath::join(include_dirs[dir_index], filename);
          std::replace(full_path.begin(), full_path.end(), '\\', '/');
          file_table[one_based ? idx + 1 : idx] = posixpath::normpath(full_path);
        }

        const uint32_t cu_index = static_cast<uint32_t>(cu_offsets_.size());
        cu_offsets_.push_back(cu_offset);
        const std::vector<Span>* declared = nullptr;
        if (!scope_ranges_.empty()) {
          auto it = cu_declared_spans_.find(cu_offset);
          if (it != cu_declared_spans_.end()) declared = &it->second;
        }
        const uint8_t addr_size = p.getAddressSize() != 0 ? p.getAddressSize() : cu.getAddressByteSize();
        std::optional<std::set<uint64_t>> live_ends;
        auto add_rows = [&](const std::vector<const llvm::DWARFDebugLine::Row*>& seq, uint64_t end,
                            bool cut) {
          if (seq.empty()) return;
          const uint64_t first = seq.front()->Address.Address;
          // Sequences of functions the linker removed keep their unrelocated addresses: a
          // tombstone, or 0, where they would answer for live code of an image at 0.
          if (dwarfcommon::is_tombstone(first, addr_size)) return;
          if (first == 0 && !b.is_rel) {
            if (!live_ends) live_ends = b.live_ends_at_zero(cu);
            if (!cut || !live_ends->count(end)) return;
          }
          if (cut) {
            const uint64_t placed_first = b.place(seq.front()->Address);
            if (placed_first < end) {
              auto [slot, fresh] = b.sequences.emplace(placed_first, end);
              if (!fresh) slot->second = std::max(slot->second, end);
            }
          }
          for (size_t k = 0; k < seq.size(); ++k) {
            const auto* row = seq[k];
            const uint64_t address = b.place(row->Address);
            if (cut && address >= end) continue;
            // A row followed by another at its address covers no byte: the last row at an
            // address describes the instruction there.
            if (k + 1 < seq.size() && seq[k + 1]->Address.Address == row->Address.Address) continue;
            if (declared != nullptr && !declared->empty() && !declared_ranges_violated_ &&
                is_live_code(address)) {
              bool inside = false;
              for (const auto& [lo, hi] : *declared)
                if (lo <= address && address <= hi) {
                  inside = true;
                  break;
                }
              if (!inside) declared_ranges_violated_ = cu_offset;
            }
            line_entries_[address] = rows_.size();
            rows_.push_back({address, row->File, row->Line, row->Column, cu_index});
          }
        };
        std::vector<const llvm::DWARFDebugLine::Row*> sequence;
        for (const auto& row : lt->Rows) {
          if (!row.EndSequence) {
            sequence.push_back(&row);
            continue;
          }
          add_rows(sequence, b.place(row.Address), true);
          sequence.clear();
        }
        add_rows(sequence, 0, false);
        // The compact rows hold all that is needed; LLVM's copy of the table can go.
        b.ctx->clearLineTableForUnit(&cu);
        const size_t total = rows_.size();
        if (total > 0 && total % 30000 == 0) LOG_INFO(*logger_, "DWARF line entries: {} total", total);
      }
    }

    // The subprogram step: every admitted CU, in scope or not.
    if (!subprogram_map_cached_ && subprograms_walked_.insert(cu_offset).second) {
      const bool sound = for_each_subprogram(cu, [&](const DWARFDie& die) {
        auto pc = die_pc_pair(die);
        if (!pc) return;
        if (b.is_rel) {
          const uint64_t placed = b.place({pc->low, pc->section});
          pc->high += static_cast<__int128>(placed) - static_cast<__int128>(pc->low);
          pc->low = placed;
        }
        if (!(pc->low > 0 && static_cast<__int128>(pc->low) < pc->high)) return;
        auto name = b.resolve_die_name(die);
        if (!name || name->empty()) return;
        if (discarded_names_.count(*name)) return;
        const Span span{pc->low, static_cast<uint64_t>(pc->high)};
        auto it = dwarf_addresses_.find(*name);
        if (it != dwarf_addresses_.end()) {
          if (it->second != span) {
            discarded_names_.insert(*name);
            dwarf_addresses_.erase(it);
          }
        } else {
          dwarf_addresses_.emplace(*name, span);
        }
      });
      if (!sound)
        LOG_WARNING(*logger_, "CU at {:#x}: damaged DIE tree in {}; its subprograms are left out",
                    cu_offset, b.path);
    }
  }

  if (!only_cus && !subprogram_map_cached_) save_subprogram_map();
  cus_seen_ = std::max(cus_seen_, cu_count);
  if (!finalize) return;
  symbol_pass(b);
  // Spans overlap (an ELF span and a DWARF span, nested functions); admission is a
  // membership test, so the gate is their disjoint union.
  auto merge = [](std::vector<Span>& spans) {
    std::sort(spans.begin(), spans.end());
    std::vector<Span> merged;
    for (const auto& s : spans) {
      if (s.first >= s.second) continue;
      if (!merged.empty() && s.first <= merged.back().second)
        merged.back().second = std::max(merged.back().second, s.second);
      else
        merged.push_back(s);
    }
    spans = std::move(merged);
  };
  merge(addr_ranges_);
  // Every address of a line sequence that holds an admitted function has a row: the
  // padding after a function, and the alignment before one, are answered too.
  std::vector<Span> whole;
  for (const auto& [lo, hi] : b.sequences) {
    auto after = std::lower_bound(addr_ranges_.begin(), addr_ranges_.end(), hi,
                                  [](const Span& s, uint64_t a) { return s.first < a; });
    if (after != addr_ranges_.begin() && lo < std::prev(after)->second) whole.emplace_back(lo, hi);
  }
  if (!whole.empty()) {
    addr_ranges_.insert(addr_ranges_.end(), whole.begin(), whole.end());
    merge(addr_ranges_);
  }
  std::stable_sort(rows_.begin(), rows_.end(),
                   [](const Row& a, const Row& b) { return a.address < b.address; });
  std::sort(elf_to_dwarf_ranges_.begin(), elf_to_dwarf_ranges_.end());
  build_answers();
  // The answers hold what lookups need: the rows and the row index go (their room too).
  rows_dropped_ = rows_.size();
  rows_ = std::vector<Row>();
  line_entries_ = std::unordered_map<uint64_t, size_t>();
  const size_t remaining = skipped_cu_offsets_.size();
  if (remaining != 0)
    LOG_INFO(*logger_, "DWARF cache built: {} of {} CUs in scope, {} line entries total",
             cus_seen_ - remaining, cus_seen_, line_entry_count());
  else
    LOG_INFO(*logger_, "DWARF cache built: {} CUs, {} line entries total", cus_seen_, line_entry_count());
}

void Tonsel::symbol_pass(Build& b) {
  addr_ranges_.clear();
  // Where a function symbol starts: a DWARF span that starts there is that function's, so
  // a symbol of its name elsewhere (a secure gateway veneer, a thunk) is other code.
  std::unordered_set<uint64_t> function_starts;
  for (const auto& table : b.symbols)
    for (const auto& sym : table)
      if (sym.type == llvm::ELF::STT_FUNC) function_starts.insert(code_address(sym.value));
  for (const auto& table : b.symbols) {
    std::string stt_file;
    for (const auto& sym : table) {
      std::string symbol_name = sym.name;
      if (sym.type == llvm::ELF::STT_FILE) {
        stt_file = symbol_name;
        continue;
      }
      if (sym.type != llvm::ELF::STT_FUNC) continue;
      // A name the DWARF gives two spans cannot be mapped into the DWARF, but its own span
      // still admits its addresses: static functions of one name in several files resolve.
      // A compiler clone's code has rows like any other: the variant rule keeps its name
      // out of the DWARF mapping (the DWARF names it by its origin) but not its addresses.
      const bool variant = should_skip_symbol_name(symbol_name);
      const bool ambiguous = variant || discarded_names_.count(symbol_name) != 0;
      const uint64_t symbol_addr = code_address(sym.value);
      const uint64_t symbol_size = sym.size;
      bool admit = scope_ranges_.empty();
      if (!admit && symbol_addr != 0) {
        const uint64_t end = symbol_addr + std::max<uint64_t>(symbol_size, 1);
        for (const auto& [lo, hi] : scope_ranges_)
          if (symbol_addr < hi && lo < end) {
            admit = true;
            break;
          }
      }
      if (prefix_local_ && sym.bind == llvm::ELF::STB_LOCAL && !stt_file.empty())
        symbol_name = stt_file + "_" + symbol_name;
      // Address 0 is code only in a linked image whose live rows start there.
      if (symbol_addr == 0 && (b.is_rel || !line_entries_.count(0))) continue;
      // The end of the line sequence whose rows cover the symbol's first address, if any.
      std::optional<uint64_t> sequence_end;
      if (auto seq = b.sequences.upper_bound(symbol_addr);
          seq != b.sequences.begin() && symbol_addr < std::prev(seq)->second)
        sequence_end = std::prev(seq)->second;
      if (symbol_size == 0) {
        // A function without a size (hand-written assembly) reaches as far as the line
        // sequence that holds its first row.
        if (line_entries_.count(symbol_addr) && sequence_end && admit)
          addr_ranges_.emplace_back(symbol_addr, *sequence_end);
        continue;
      }
      const auto dw = ambiguous ? dwarf_addresses_.end() : dwarf_addresses_.find(symbol_name);
      if (dw != dwarf_addresses_.end()) {
        const auto [dwarf_lo, dwarf_hi] = dw->second;
        if (dwarf_lo != 0 && dwarf_hi != 0 && dwarf_hi > dwarf_lo && !(dwarf_lo != symbol_addr && function_starts.count(dwarf_lo)))
          elf_to_dwarf_ranges_.emplace_back(symbol_addr, symbol_addr + symbol_size, dwarf_lo, dwarf_hi);
      }
      const bool row_at_elf = line_entries_.count(symbol_addr) != 0;
      // Rows inside the span answer even where its first address has none (GCC's ".cold"
      // parts may start with a few bytes that no row covers).
      if (!row_at_elf && admit) {
        auto seq = b.sequences.upper_bound(symbol_addr);
        if (seq != b.sequences.begin()) --seq;
        for (; seq != b.sequences.end() && seq->first < symbol_addr + symbol_size; ++seq) {
          const uint64_t lo = std::max(seq->first, symbol_addr);
          const uint64_t hi = std::min(seq->second, symbol_addr + symbol_size);
          if (lo < hi) addr_ranges_.emplace_back(lo, hi);
        }
      }
      bool row_at_dwarf = false;
      if (dw != dwarf_addresses_.end() && dw->second.first != symbol_addr)
        row_at_dwarf = line_entries_.count(dw->second.first) != 0;
      if (row_at_elf && admit) addr_ranges_.emplace_back(symbol_addr, symbol_addr + symbol_size);
      if (row_at_dwarf && admit) addr_ranges_.push_back(dw->second);
    }
  }
}

bool Tonsel::should_skip_symbol_name(std::string_view name) const {
  if (!skip_optimization_variants_) return false;
  auto base = optimization_variant_base(name);
  if (!base) return false;
  LOG_DEBUG(*logger_, "optimized symbol base: {}", *base);
  return true;
}

std::optional<uint64_t> Tonsel::map_elf_to_dwarf(uint64_t address) const {
  MemoShard& memo = memo_shard(address);
  {
    std::lock_guard lock(memo.mutex);
    auto it = memo.mapping_cache.find(address);
    if (it != memo.mapping_cache.end()) return it->second;
  }
  std::optional<uint64_t> result = elf_to_dwarf(address);
  std::lock_guard lock(memo.mutex);
  memo.mapping_cache.emplace(address, result);
  return result;
}

const std::optional<SourcePosition>& Tonsel::memo_resolve_address(uint64_t address) const {
  MemoShard& memo = memo_shard(address);
  {
    std::lock_guard lock(memo.mutex);
    auto it = memo.resolve_cache.find(address);
    if (it != memo.resolve_cache.end()) return it->second;
  }
  std::optional<SourcePosition> result;
  if (admitted(address)) {
    const ptrdiff_t i = find_answer(address);
    if (i >= 0) {
      const Answer& ans = answers_[static_cast<size_t>(i)];
      std::string file = ans.file ? *ans.file : "<unknown:" + std::to_string(ans.file_index) + ">";
      result = SourcePosition{std::move(file), answer_addr_[static_cast<size_t>(i)], ans.line, ans.column};
    }
  }
  // Entries are never replaced or removed, and the map's nodes never move, so the stored
  // value may be read after the lock is released.
  std::lock_guard lock(memo.mutex);
  return memo.resolve_cache.emplace(address, std::move(result)).first->second;
}

std::optional<SourcePosition> Tonsel::resolve_address(uint64_t address) const {
  return memo_resolve_address(address);
}

std::optional<SourcePosition> Tonsel::resolve(uint64_t address) const {
  if (const auto& direct = memo_resolve_address(address)) return direct;
  auto mapped = map_elf_to_dwarf(address);
  if (mapped && *mapped != address) return memo_resolve_address(*mapped);
  return std::nullopt;
}

}  // namespace tonsel
