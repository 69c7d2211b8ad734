#include "elfkit/varnock.h"

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <fstream>
#include <functional>
#include <set>

#include "core/constants.h"
#include "storage/output_check.h"
#include "storage/stream.h"
#include "support/csv.h"
#include "support/errors.h"
#include "support/utility_elf.h"

namespace varnock {

using corvalent::CorvalentError;
using corvalent::CorvalentException;
using corvalent::ElfFile;
using corvalent::ElfSection;
namespace elf = corvalent::elf;

namespace {

constexpr uint16_t SHN_LORESERVE = 0xff00;
constexpr uint64_t SHF_INFO_LINK = 0x40, SHF_TLS = 0x400;

const std::vector<std::pair<uint64_t, char>> SECTION_FLAGS = {
    {0x1, 'W'}, {0x2, 'A'}, {0x4, 'X'}, {0x10, 'M'}, {0x20, 'S'},
    {0x40, 'I'}, {0x80, 'L'}, {0x100, 'O'}, {0x200, 'G'}, {0x400, 'T'}};

// A symbol as it goes into the new table.
struct NewSymbol {
  std::string name;
  uint64_t value = 0;
  uint64_t size = 0;
  uint8_t info = 0;
  uint8_t other = 0;
  uint16_t shndx = 0;
};

// Appends integers in the file's byte order and width.
class Encoder {
 public:
  explicit Encoder(bool little_endian) : le_(little_endian) {}
  void put(std::string& out, uint64_t value, int width) const {
    for (int i = 0; i < width; ++i) {
      int shift = le_ ? 8 * i : 8 * (width - 1 - i);
      out.push_back(static_cast<char>((value >> shift) & 0xff));
    }
  }
  void patch(std::string& out, size_t at, uint64_t value, int width) const {
    std::string bytes;
    put(bytes, value, width);
    out.replace(at, width, bytes);
  }

 private:
  bool le_;
};

uint64_t read_uint(std::span<const uint8_t> bytes, size_t at, int width, bool le) {
  uint64_t v = 0;
  for (int i = 0; i < width; ++i) {
    uint64_t b = bytes[at + i];
    v |= le ? b << (8 * i) : b << (8 * (width - 1 - i));
  }
  return v;
}

void align_to(std::string& out, size_t alignment) {
  while (out.size() % alignment) out.push_back('\0');
}

// The index of the first section with that name in `names`, or 0 (SHN_UNDEF).
uint16_t index_by_name(const std::vector<std::string>& names, const std::string& name) {
  if (name.empty()) return 0;
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return static_cast<uint16_t>(i);
  return 0;
}

// The section table of the output: every input section except the old symbol tables, the
// string tables that only they used and their extended-index tables.
struct Layout {
  uint32_t shstrndx = 0;  // e_shstrndx of the input, as stored
  std::vector<const ElfSection*> kept;
  std::vector<int64_t> new_index;  // input index -> output index, -1 when dropped
  std::vector<std::string> names;  // output names, the two added tables included
};

Layout plan_sections(const ElfFile& in) {
  const auto& sections = in.sections();
  const uint32_t shstrndx =
      static_cast<uint32_t>(read_uint(in.bytes(), in.is_64bit() ? 0x3e : 0x32, 2, in.is_little_endian()));
  std::set<uint32_t> dropped;
  for (const ElfSection& s : sections)
    if (s.type == elf::SHT_SYMTAB) dropped.insert(s.index);
  for (const ElfSection& s : sections)
    if (s.type == elf::SHT_SYMTAB_SHNDX && dropped.count(s.link)) dropped.insert(s.index);
  for (const ElfSection& s : sections) {
    if (s.type != elf::SHT_SYMTAB || s.link == shstrndx || s.link >= sections.size()) continue;
    bool used_elsewhere = false;
    for (const ElfSection& other : sections)
      used_elsewhere = used_elsewhere || (!dropped.count(other.index) && other.link == s.link && other.index != 0);
    if (!used_elsewhere && sections[s.link].type == elf::SHT_STRTAB) dropped.insert(s.link);
  }
  // Relocations against the old table would lose their symbols: refuse rather than break them.
  for (const ElfSection& s : sections)
    if ((s.type == elf::SHT_RELA || s.type == elf::SHT_REL) && dropped.count(s.link))
      throw CorvalentException(CorvalentError::UNSUPPORTED_FEATURE_ERROR,
                               "relocations of " + s.name + " refer to the symbol table to be replaced: " + in.path());
  Layout layout;
  layout.shstrndx = shstrndx;
  layout.new_index.assign(sections.size(), -1);
  for (const ElfSection& s : sections) {
    if (dropped.count(s.index)) continue;
    layout.new_index[s.index] = static_cast<int64_t>(layout.kept.size());
    layout.kept.push_back(&s);
    layout.names.push_back(s.name);
  }
  layout.names.push_back(".strtab");
  layout.names.push_back(".symtab");
  return layout;
}

// Writes `in` with a new ".strtab" and ".symtab" holding `symbols` (locals first; the
// first `num_locals` entries after the null symbol are local), in the section table that
// `layout` planned for it.
void write_with_symtab(const ElfFile& in, const Layout& layout, const std::vector<NewSymbol>& symbols,
                       uint32_t num_locals, const std::string& out_path) {
  const bool is64 = in.is_64bit(), le = in.is_little_endian();
  const Encoder enc(le);
  std::span<const uint8_t> bytes = in.bytes();
  const uint32_t shstrndx = layout.shstrndx;
  if (shstrndx == 0 || shstrndx >= in.sections().size() || shstrndx >= SHN_LORESERVE)
    throw CorvalentException(CorvalentError::BAD_INPUT_ERROR, "no section name table: " + in.path());
  const size_t total_sections = layout.names.size();
  if (total_sections >= SHN_LORESERVE)
    throw CorvalentException(CorvalentError::UNSUPPORTED_FEATURE_ERROR, "too many sections: " + in.path());

  std::string out(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // Section names.
  std::string shstrtab(1, '\0');
  std::vector<uint32_t> name_offsets;
  for (const std::string& name : layout.names) {
    name_offsets.push_back(name.empty() ? 0 : static_cast<uint32_t>(shstrtab.size()));
    if (!name.empty()) shstrtab += name + '\0';
  }
  // Symbol names and entries.
  std::string strtab(1, '\0');
  std::string symtab;
  const int word = is64 ? 8 : 4;
  auto put_symbol = [&](const NewSymbol& s, uint32_t name_offset) {
    enc.put(symtab, name_offset, 4);
    if (is64) {
      symtab.push_back(static_cast<char>(s.info));
      symtab.push_back(static_cast<char>(s.other));
      enc.put(symtab, s.shndx, 2);
      enc.put(symtab, s.value, 8);
      enc.put(symtab, s.size, 8);
    } else {
      enc.put(symtab, s.value, 4);
      enc.put(symtab, s.size, 4);
      symtab.push_back(static_cast<char>(s.info));
      symtab.push_back(static_cast<char>(s.other));
      enc.put(symtab, s.shndx, 2);
    }
  };
  put_symbol(NewSymbol{}, 0);
  for (const NewSymbol& s : symbols) {
    uint32_t offset = 0;
    if (!s.name.empty()) {
      offset = static_cast<uint32_t>(strtab.size());
      strtab += s.name + '\0';
    }
    put_symbol(s, offset);
  }

  align_to(out, 8);
  const uint64_t shstrtab_offset = out.size();
  out += shstrtab;
  const uint64_t strtab_offset = out.size();
  out += strtab;
  align_to(out, word);
  const uint64_t symtab_offset = out.size();
  out += symtab;
  align_to(out, word);
  const uint64_t shoff = out.size();

  auto put_header = [&](uint32_t name, uint32_t type, uint64_t flags, uint64_t addr, uint64_t offset,
                        uint64_t size, uint32_t link, uint32_t info, uint64_t align, uint64_t entsize) {
    enc.put(out, name, 4);
    enc.put(out, type, 4);
    enc.put(out, flags, word);
    enc.put(out, addr, word);
    enc.put(out, offset, word);
    enc.put(out, size, word);
    enc.put(out, link, 4);
    enc.put(out, info, 4);
    enc.put(out, align, word);
    enc.put(out, entsize, word);
  };
  auto remap = [&](uint32_t index) -> uint32_t {
    return index < layout.new_index.size() && layout.new_index[index] >= 0
               ? static_cast<uint32_t>(layout.new_index[index]) : 0;
  };
  const uint32_t strtab_index = static_cast<uint32_t>(total_sections - 2);
  for (size_t i = 0; i < layout.kept.size(); ++i) {
    const ElfSection& s = *layout.kept[i];
    bool info_is_index = s.type == elf::SHT_RELA || s.type == elf::SHT_REL || (s.flags & SHF_INFO_LINK);
    uint64_t offset = s.offset, size = s.size;
    if (s.index == shstrndx) {
      offset = shstrtab_offset;
      size = shstrtab.size();
    }
    put_header(name_offsets[i], s.type, s.flags, s.addr, offset, size, s.index == 0 ? 0 : remap(s.link),
               info_is_index ? remap(s.info) : s.info, s.addralign, s.entsize);
  }
  put_header(name_offsets[strtab_index], elf::SHT_STRTAB, 0, 0, strtab_offset, strtab.size(), 0, 0, 1, 0);
  put_header(name_offsets[strtab_index + 1], elf::SHT_SYMTAB, 0, 0, symtab_offset, symtab.size(), strtab_index,
             num_locals + 1, word, is64 ? 24 : 16);

  enc.patch(out, is64 ? 0x28 : 0x20, shoff, word);
  enc.patch(out, is64 ? 0x3a : 0x2e, is64 ? 64 : 40, 2);
  enc.patch(out, is64 ? 0x3c : 0x30, total_sections, 2);
  enc.patch(out, is64 ? 0x3e : 0x32, remap(shstrndx), 2);

  // The result is the same program: a runnable input stays runnable (an input read from a
  // copy that is gone gets the default mode). Written through the stream layer, so that it
  // appears under its name only once complete.
  std::error_code ec;
  const auto status = std::filesystem::status(in.path(), ec);
  std::optional<unsigned> mode;
  if (!ec && std::filesystem::is_regular_file(status)) mode = static_cast<unsigned>(status.permissions());
  try {
    pellam::OutputStream file(out_path, {.gzip = false, .mode = mode});
    file.write(out.data(), static_cast<std::streamsize>(out.size()));
    file.close();
  } catch (const pellam::PublishError& e) {
    throw CorvalentException(CorvalentError::IO_ERROR_ON_OUTPUT_FILE, "cannot write file: " + out_path + ": " + e.cause());
  }
}

void check_sections(const ElfFile& binary, const std::string& elf_file) {
  if (binary.sections().size() <= 1)
    throw CorvalentException(CorvalentError::BAD_INPUT_ERROR, "no sections: " + elf_file);
}

std::unique_ptr<ElfFile> prepare_gen(const std::string& elf_file) {
  std::unique_ptr<ElfFile> binary;
  try {
    binary = ElfFile::open(elf_file);
  } catch (const std::exception& e) {
    throw CorvalentException(CorvalentError::BAD_INPUT_ERROR, "failed to parse: " + elf_file + " (" + e.what() + ")");
  }
  check_sections(*binary, elf_file);
  return binary;
}

bool is_regular_file(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// The symbol-table name of a record and, for a local symbol, its source file. The long
// name of a local is its file, "_" and its own name ("main.c_helper"; for C++ the mangled
// name, "a.cpp__ZL6helperv"); a file name has a dot, which no C name and no mangled name
// before it has. Anything else is a global under its long name.
std::pair<std::string, std::string> symbol_name_and_file(const std::string& name, const std::string& long_name) {
  auto is_file = [](std::string_view prefix) { return !prefix.empty() && prefix.find('.') != std::string_view::npos; };
  if (long_name == name || name.empty()) return {long_name, ""};
  if (long_name.size() > name.size() + 1 && long_name.ends_with("_" + name)) {
    std::string_view file(long_name.data(), long_name.size() - name.size() - 1);
    if (is_file(file)) return {name, std::string(file)};
  }
  if (size_t mangled = long_name.find("__Z"); mangled != std::string::npos) {
    std::string_view file(long_name.data(), mangled);
    if (is_file(file)) return {long_name.substr(mangled + 1), std::string(file)};
  }
  return {long_name, ""};
}

// The section that holds an address: an executable one first, else any other allocated
// one that is not thread-local (their addresses are offsets in a thread's block).
const ElfSection* section_holding(const ElfFile& binary, uint64_t address) {
  for (bool code : {true, false})
    for (const ElfSection& s : binary.sections()) {
      const bool allocated = (s.flags & elf::SHF_ALLOC) && !(s.flags & SHF_TLS);
      if (allocated && s.is_exec() == code && s.addr <= address && address < s.addr + s.size) return &s;
    }
  return nullptr;
}

// The records of a symbol map CSV whose address lies in an allocated section. The ELF is
// asked for (`elf_of`) only when the first record needs it; nullptr (a failure it logged)
// gives no records.
std::vector<SymbolEntry> read_sym_csv(const std::string& sym_file, logging::Logger& log,
                                      const std::function<const ElfFile*()>& elf_of) {
  static const std::vector<std::string> HEADER = {"name", "long_name", "start_address", "size", "namespace", "container"};
  // Only a regular file is opened: a pipe would block the reader for ever.
  struct stat st {};
  if (::stat(sym_file.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    LOG_ERROR(log, "file: {}. exception: not a regular file", sym_file);
    return {};
  }
  std::ifstream in(sym_file, std::ios::binary);
  std::error_code ec;
  if (!in || std::filesystem::is_directory(sym_file, ec)) {
    LOG_ERROR(log, "file: {}. exception: {}", sym_file, std::strerror(errno ? errno : ENOENT));
    return {};
  }
  const ElfFile* binary = nullptr;
  std::vector<SymbolEntry> result;
  csv::Reader reader(in);
  size_t record_number = 0;
  auto bad = [&](const std::string& what) {
    return CorvalentException(CorvalentError::BAD_INPUT_ERROR,
                              "symbol csv " + sym_file + ": record " + std::to_string(record_number) + ": " + what);
  };
  while (true) {
    std::optional<std::vector<std::string>> row;
    try {
      row = reader.next();
    } catch (const csv::Error& e) {
      throw bad(e.what());
    }
    if (!row) break;
    ++record_number;
    if (record_number == 1) {
      if (*row != HEADER) {
        std::string fields = "[";
        for (size_t i = 0; i < row->size(); ++i) fields += (i ? ", '" : "'") + (*row)[i] + "'";
        throw CorvalentException(CorvalentError::BAD_INPUT_ERROR,
                                 "invalid header. file: " + sym_file + ". header: " + fields + "]");
      }
      continue;
    }
    if (row->size() < 4) throw bad("expected at least 4 fields, got " + std::to_string(row->size()));
    uint64_t address = 0, size = 0;
    try {
      address = ondrell::parse_integer((*row)[2], 10);
      size = ondrell::parse_integer((*row)[3], 10);
    } catch (const std::invalid_argument& e) {
      throw bad(e.what());
    }
    if (!binary && !(binary = elf_of())) return {};
    if (const ElfSection* s = section_holding(*binary, address)) {
      auto [name, file] = symbol_name_and_file((*row)[0], (*row)[1]);
      result.push_back(SymbolEntry{s->name, address, size, std::move(name), std::move(file)});
    }
  }
  return result;
}

}  // namespace

std::string section_flags_text(uint64_t flags) {
  std::string text;
  for (const auto& [bit, letter] : SECTION_FLAGS)
    if (flags & bit) text += letter;
  return text.empty() ? "None" : text;
}

SectionMap read_elf_sections(const ElfFile& binary) {
  SectionMap map;
  for (const ElfSection& s : binary.sections())
    map[s.name] = SectionData{s.name, s.type, s.addr, s.offset, s.size, section_flags_text(s.flags)};
  return map;
}

int get_section_index(const ElfFile& elf, const std::string& section_name) {
  for (const ElfSection& s : elf.sections())
    if (!s.name.empty() && s.name == section_name) return static_cast<int>(s.index);
  return -1;
}

bool update_elf_with_symbols(const std::vector<SymbolEntry>& symbols, const SectionMap& sections,
                             const ElfFile& binary, const std::string& updated_elf, logging::Logger& log) {
  // Indices in the output table, where the old symbol tables no longer count.
  const Layout layout = plan_sections(binary);
  // Cortex-M code is Thumb code: a function's value carries bit 0, or every reader of the
  // table would decode it as Arm code.
  const bool thumb = binary.e_machine() == elf::EM_ARM;
  // Locals come first, each file's after the FILE symbol that names their file, so that
  // readers tie them to it again; then the globals. Both in record order.
  std::vector<std::string> files;
  std::map<std::string, std::vector<NewSymbol>> locals_by_file;
  std::vector<NewSymbol> globals;
  for (const SymbolEntry& record : symbols) {
    const uint8_t bind = record.file.empty() ? elf::STB_GLOBAL : elf::STB_LOCAL;
    NewSymbol s{record.name, record.origin, record.size, static_cast<uint8_t>(bind << 4 | elf::STT_NOTYPE), 0, 0};
    auto found = sections.find(record.section);
    if (found != sections.end()) {
      s.shndx = index_by_name(layout.names, record.section);
      bool code = found->second.flags.find('X') != std::string::npos;
      s.info = static_cast<uint8_t>(bind << 4 | (code ? elf::STT_FUNC : elf::STT_OBJECT));
      if (code && thumb) s.value |= 1;
    }
    if (record.file.empty()) {
      globals.push_back(std::move(s));
      continue;
    }
    auto [it, added] = locals_by_file.try_emplace(record.file);
    if (added) files.push_back(record.file);
    it->second.push_back(std::move(s));
  }
  std::vector<NewSymbol> entries;
  for (const std::string& file : files) {
    entries.push_back(NewSymbol{file, 0, 0, static_cast<uint8_t>(elf::STB_LOCAL << 4 | elf::STT_FILE), 0, elf::SHN_ABS});
    for (NewSymbol& s : locals_by_file[file]) entries.push_back(std::move(s));
  }
  const uint32_t num_locals = static_cast<uint32_t>(entries.size());
  for (NewSymbol& s : globals) entries.push_back(std::move(s));
  write_with_symtab(binary, layout, entries, num_locals, updated_elf);
  LOG_INFO(log, "Created elf with .symtab: {}. Symbols: {}", updated_elf, symbols.size());
  return true;
}

bool update_elf_with_debug_elf(const ElfFile& binary, const ElfFile& binary_debug, const std::string& updated_elf,
                               logging::Logger& log) {
  const ElfSection* symtab = binary_debug.symtab();
  if (!binary_debug.section_by_name(".strtab") &&
      !(symtab && symtab->link < binary_debug.sections().size() &&
        binary_debug.sections()[symtab->link].type == elf::SHT_STRTAB)) {
    LOG_ERROR(log, "missing strtab section");
    return false;
  }
  if (!symtab) {
    LOG_ERROR(log, "missing symtab section");
    return false;
  }
  const Layout layout = plan_sections(binary);
  std::vector<corvalent::ElfSymbolEntry> debug_symbols = binary_debug.symbols(*symtab);
  std::vector<NewSymbol> locals, globals;
  for (size_t i = 1; i < debug_symbols.size(); ++i) {
    const corvalent::ElfSymbolEntry& d = debug_symbols[i];
    NewSymbol s{d.name, d.value, d.size, static_cast<uint8_t>(d.bind << 4 | d.type), d.visibility, 0};
    if (d.shndx >= SHN_LORESERVE && d.shndx != elf::SHN_XINDEX) {
      s.shndx = d.shndx;  // absolute and common symbols need no section
    } else if (d.section_index != 0 && d.section_index < binary_debug.sections().size()) {
      s.shndx = index_by_name(layout.names, binary_debug.sections()[d.section_index].name);
    }
    // The symbol of a section that the stripped ELF no longer has names nothing, and a
    // mapping symbol of one ("$d" of .debug_frame, at an offset of that section) marks
    // nothing of this image.
    const bool lost_section = s.shndx == 0 && d.shndx != elf::SHN_UNDEF;
    if ((d.type == elf::STT_SECTION && s.shndx == 0) || (lost_section && corvalent::arm_mapping_marker(d.name)))
      continue;
    (d.bind == elf::STB_LOCAL ? locals : globals).push_back(std::move(s));
  }
  const uint32_t num_locals = static_cast<uint32_t>(locals.size());
  locals.insert(locals.end(), globals.begin(), globals.end());
  write_with_symtab(binary, layout, locals, num_locals, updated_elf);
  LOG_INFO(log, "Created elf with .symtab: {}. Symbols: {}", updated_elf, debug_symbols.size());
  return true;
}

bool generate_with_debug_elf(const std::string& elf_file, const std::string& debug_elf_file,
                             const std::string& out_file, logging::Logger& log) {
  std::unique_ptr<ElfFile> binary = prepare_gen(elf_file);
  if (!utility::is_elf_file(debug_elf_file)) {
    LOG_WARNING(log, "not elf file: {}", debug_elf_file);
    return false;
  }
  std::unique_ptr<ElfFile> debug;
  try {
    debug = ElfFile::open(debug_elf_file);
  } catch (const std::exception& e) {
    LOG_WARNING(log, "failed to parse debug elf: {} ({})", debug_elf_file, e.what());
    return false;
  }
  return generate_with_debug_elf(*binary, *debug, out_file, log);
}

bool generate_with_debug_elf(const ElfFile& binary, const ElfFile& debug, const std::string& out_file,
                             logging::Logger& log) {
  check_sections(binary, binary.path());
  return update_elf_with_debug_elf(binary, debug, out_file, log) && is_regular_file(out_file);
}

bool generate_with_map_file(const std::string& elf_file, const std::string& map_file, const std::string& out_file,
                            logging::Logger& log) {
  return generate_with_map_file(*prepare_gen(elf_file), map_file, out_file, log);
}

bool generate_with_map_file(const ElfFile& binary, const std::string& map_file, const std::string& out_file,
                            logging::Logger& log) {
  check_sections(binary, binary.path());
  std::optional<ondrell::MapContent> content = ondrell::process(map_file, log);
  if (!content || content->sym_items.empty()) {
    LOG_WARNING(log, "failed to parse or empty map content: {}", map_file);
    return false;
  }
  return update_elf_with_symbols(content->sym_items, read_elf_sections(binary), binary, out_file, log) &&
         is_regular_file(out_file);
}

bool generate_with_sym_csv(const std::string& elf_file, const std::string& csv_file, const std::string& out_file,
                           logging::Logger& log) {
  std::unique_ptr<ElfFile> binary = prepare_gen(elf_file);
  std::vector<SymbolEntry> records;
  try {
    records = read_sym_csv(csv_file, log, [&] { return binary.get(); });
  } catch (const CorvalentException& e) {
    // A file that is no symbol map is an unusable symbol source, like a map that is none.
    LOG_WARNING(log, "not a symbol map: {}", e.message);
  }
  if (records.empty()) {
    LOG_WARNING(log, "failed to parse or empty symbol csv file: {}", csv_file);
    return false;
  }
  return update_elf_with_symbols(records, read_elf_sections(*binary), *binary, out_file, log) &&
         is_regular_file(out_file);
}

std::vector<SymbolEntry> create_symbol_entries_from_sym_file_csv(const std::string& elf_file,
                                                                 const std::string& sym_file, logging::Logger& log) {
  std::unique_ptr<ElfFile> binary;
  return read_sym_csv(sym_file, log, [&]() -> const ElfFile* {
    try {
      binary = ElfFile::open(elf_file);
    } catch (const std::exception& e) {
      LOG_ERROR(log, "file: {}. exception: {}", elf_file, e.what());
    }
    return binary.get();
  });
}

}  // namespace varnock
