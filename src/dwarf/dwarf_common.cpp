/*
 * Opens ELF objects through LLVM and tests them for damage before LLVM's DWARF reader works on
 * them. An OpenElf keeps the object alive; make_context runs the two whole-object checks, on
 * compressed sizes and on relocation sections, and builds the context according to their answers.
 * The per-unit checks, unreadable_unit and unreadable_line_table, are separate calls on the units
 * of a built context, to be made before LLVM decodes the entries or line rows concerned. The
 * checks answer with a text for damage and with nothing otherwise, so the caller decides what to
 * leave out. An llvm::Error has to be taken or consumed before it is destroyed, which is why
 * skipped failures still go through consumeError.
 */
#include "dwarf/dwarf_common.h"

#include <fmt/format.h>
#include <llvm/DebugInfo/DWARF/DWARFDebugAbbrev.h>
#include <llvm/Object/Decompressor.h>
#include <llvm/Object/ELFObjectFile.h>
#include <llvm/Support/MemoryBuffer.h>

#include <algorithm>
#include <cstring>

#include "core/elf_file.h"
#include "core/elf_file_info.h"
#include "dwarf/tonsel.h"

namespace dwarfcommon {

using llvm::object::ELFObjectFileBase;
using llvm::object::ObjectFile;
using llvm::object::SectionRef;

std::string error_text(llvm::Error error) { return llvm::toString(std::move(error)); }

OpenElf open_elf(const std::string& path) {
  // Read whole, never mapped: a file rewritten in place while a mapping of it is read (a
  // parallel build step) kills the reader with SIGBUS.
  auto buffer = llvm::MemoryBuffer::getFile(path, /*IsText=*/false, /*RequiresNullTerminator=*/false,
                                            /*IsVolatile=*/true);
  if (!buffer) throw ElfFormatError(path + ": " + buffer.getError().message());
  auto object = ObjectFile::createObjectFile((*buffer)->getMemBufferRef());
  if (!object) throw ElfFormatError(path + ": " + error_text(object.takeError()));
  OpenElf out;
  // The object only views the buffer, so both move into one OwningBinary; the object would dangle
  // if the buffer died with this function.
  out.binary = llvm::object::OwningBinary<ObjectFile>(std::move(*object), std::move(*buffer));
  // LLVM also opens other object formats, such as COFF and Mach-O. The cast gives null for those,
  // and they are refused here rather than by createObjectFile.
  out.elf = llvm::dyn_cast<ELFObjectFileBase>(out.binary.getBinary());
  if (out.elf == nullptr) throw ElfFormatError(path + ": not an ELF file");
  return out;
}

OpenElf open_elf(const corvalent::ElfFile& elf) {
  const auto bytes = elf.bytes();
  // The path becomes the buffer's identifier, which getFileName() of the object returns and
  // make_context puts in its messages.
  const llvm::MemoryBufferRef buffer(
      llvm::StringRef(reinterpret_cast<const char*>(bytes.data()), bytes.size()), elf.path());
  auto object = ObjectFile::createObjectFile(buffer);
  if (!object) throw ElfFormatError(elf.path() + ": " + error_text(object.takeError()));
  OpenElf out;
  // With a null buffer the OwningBinary owns the object alone; the bytes stay with `elf`.
  out.binary = llvm::object::OwningBinary<ObjectFile>(std::move(*object), nullptr);
  out.elf = llvm::dyn_cast<ELFObjectFileBase>(out.binary.getBinary());
  if (out.elf == nullptr) throw ElfFormatError(elf.path() + ": not an ELF file");
  return out;
}

// Section names need not be unique: the first match in table order is returned. A section whose
// name cannot be read is passed over, so one bad name does not hide the sections after it.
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
  // A compressed section (SHF_COMPRESSED) is its decompressed bytes.
  const auto* elf = llvm::dyn_cast<llvm::object::ELFObjectFileBase>(section.getObject());
  // A section without the flag is returned byte for byte. The older .zdebug sections do not carry
  // SHF_COMPRESSED, so their contents come back still compressed.
  if (!elf || !(llvm::object::ELFSectionRef(section).getFlags() & llvm::ELF::SHF_COMPRESSED)) return c->str();
  llvm::StringRef name;
  if (auto n = section.getName()) name = *n;
  else llvm::consumeError(n.takeError());
  // The compression header at the start of the contents is laid out by byte order and by 32 or 64
  // bits, so both are passed along.
  auto decompressor = llvm::object::Decompressor::create(name, *c, elf->isLittleEndian(), elf->getBytesInAddress() == 8);
  if (!decompressor) throw ElfFormatError(path + ": " + name.str() + ": " + error_text(decompressor.takeError()));
  llvm::SmallVector<uint8_t, 0> out;
  if (llvm::Error err = decompressor->resizeAndDecompress(out))
    throw ElfFormatError(path + ": " + name.str() + " cannot be decompressed: " + error_text(std::move(err)));
  return std::string(out.begin(), out.end());
}

// .zdebug_info is the older GNU naming of compressed DWARF. The whole name must match, so an
// object that has only .debug_info.dwo counts as having none, and the contents are not looked at.
bool has_dwarf_info(const ObjectFile& obj) {
  return find_section(obj, ".debug_info").has_value() ||
         find_section(obj, ".zdebug_info").has_value();
}

namespace {

// Returns at the first failure, so one section is named even when several are broken. The order of
// the checks matters: an index is compared with the section count before it is used to look into
// the table.
template <class ELFT>
std::optional<std::string> broken_relocation_section_of(const llvm::object::ELFObjectFile<ELFT>& obj) {
  const auto& file = obj.getELFFile();
  auto sections = file.sections();
  if (!sections) return error_text(sections.takeError());
  const size_t count = sections->size();
  for (const auto& shdr : *sections) {
    if (shdr.sh_type != llvm::ELF::SHT_REL && shdr.sh_type != llvm::ELF::SHT_RELA) continue;
    // Only relocations of the DWARF sections matter to reading the DWARF: a linked
    // program's dynamic ones (.rela.dyn of ld.lld's static executables links no symbol
    // table) relocate no section, or one that holds no DWARF.
    if (shdr.sh_info == 0) continue;
    // An sh_info past the table is not skipped here; it falls through so that the check further
    // down can report it.
    if (shdr.sh_info < count) {
      auto target = file.getSectionName((*sections)[shdr.sh_info]);
      // A target whose name cannot be read might be a DWARF section, so its relocations are
      // checked like those of one.
      if (!target) {
        llvm::consumeError(target.takeError());
      } else if (!target->starts_with(".debug") && !target->starts_with(".zdebug")) {
        continue;
      }
    }
    std::string what = "relocation section";
    if (auto name = file.getSectionName(shdr)) what += " " + name->str();
    else llvm::consumeError(name.takeError());
    const bool rela = shdr.sh_type == llvm::ELF::SHT_RELA;
    // The record size depends on the ELF class: 24 bytes for Rela and 16 for Rel in a 64-bit file,
    // 12 and 8 in a 32-bit one.
    const uint64_t record = rela ? sizeof(typename ELFT::Rela) : sizeof(typename ELFT::Rel);
    if (shdr.sh_entsize != record)
      return what + ": entry size " + std::to_string(shdr.sh_entsize) + " is not " + std::to_string(record);
    if (shdr.sh_link >= count) return what + ": sh_link " + std::to_string(shdr.sh_link) + " past the section table";
    const auto link_type = (*sections)[shdr.sh_link].sh_type;
    if (link_type != llvm::ELF::SHT_SYMTAB && link_type != llvm::ELF::SHT_DYNSYM)
      return what + ": sh_link " + std::to_string(shdr.sh_link) + " names no symbol table";
    if (shdr.sh_info >= count) return what + ": sh_info " + std::to_string(shdr.sh_info) + " past the section table";
    // Only whether the records can be reached matters here, so the Expected is reduced to its
    // error and the records are not examined one by one.
    llvm::Error records = rela ? file.relas(shdr).takeError() : file.rels(shdr).takeError();
    if (records) return what + ": " + error_text(std::move(records));
    // Relocations get their values through the linked symbol table, so that table has to be
    // readable too.
    if (auto symbols = file.symbols(&(*sections)[shdr.sh_link]); !symbols)
      return what + ": " + error_text(symbols.takeError());
  }
  return std::nullopt;
}

template <class ELFT>
std::optional<std::string> oversized_compressed_section_of(const llvm::object::ELFObjectFile<ELFT>& obj) {
  const auto& file = obj.getELFFile();
  auto sections = file.sections();
  if (!sections) {
    llvm::consumeError(sections.takeError());  // LLVM's reader names this one itself
    return std::nullopt;
  }
  using Chdr = typename ELFT::Chdr;
  for (const auto& shdr : *sections) {
    // A SHT_NOBITS section occupies no bytes in the file, so there is no compression header to
    // read from it.
    if (!(shdr.sh_flags & llvm::ELF::SHF_COMPRESSED) || shdr.sh_type == llvm::ELF::SHT_NOBITS) continue;
    auto contents = file.getSectionContents(shdr);
    if (!contents) {
      llvm::consumeError(contents.takeError());
      continue;
    }
    // Without a complete header there is no claimed size to compare, so such a section is not
    // reported by this check.
    if (contents->size() < sizeof(Chdr)) continue;
    Chdr header;
    // The fields of Chdr convert from the file's byte order when they are read, so a raw copy
    // serves files of either endianness.
    std::memcpy(&header, contents->data(), sizeof header);
    const uint64_t packed = contents->size() - sizeof(Chdr);
    const uint64_t ratio = header.ch_type == llvm::ELF::ELFCOMPRESS_ZSTD ? 32768 : 1032;
    const uint64_t claimed = header.ch_size;
    // Dividing the claim, instead of multiplying the packed size, cannot overflow. The division
    // rounds down: with 100 packed zlib bytes a claim of 104231 gives 100 and passes, while 104232
    // gives 101 and is reported.
    if (claimed / ratio <= packed) continue;
    std::string what = "compressed section";
    if (auto name = file.getSectionName(shdr)) what += " " + name->str();
    else llvm::consumeError(name.takeError());
    return fmt::format("{}: claims {} bytes once decompressed from {}", what, claimed, packed);
  }
  return std::nullopt;
}

// Turns the run-time class and byte order of an ELF into a typed call: `fn` is instantiated for
// the four LLVM ELF types and must return the same type for each. An object that is none of them
// gives a default-constructed result, which for the callers here is an empty optional, the same
// answer as for no damage.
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

std::optional<std::string> oversized_compressed_section(const ObjectFile& obj) {
  return visit_elf(obj, [](const auto& elf) { return oversized_compressed_section_of(elf); });
}

namespace {

// The first row of the line program at `offset` whose line number is outside what the
// line register holds (0 to 2^32-1), which LLVM's reader would wrap around; or nothing.
// `after_version` is where the header goes on after its version; `end` the table's end.
// Damage of any other kind is LLVM's to report.
std::optional<std::string> line_past_register(const llvm::DataExtractor& data, uint64_t offset, uint64_t after_version,
                                              uint64_t end, uint16_t version, uint8_t offset_size) {
  namespace dw = llvm::dwarf;
  // One error runs through all the reads. Once it is set, later reads return 0 and leave the
  // position alone, so a single test after a group of reads is enough.
  llvm::Error err = llvm::Error::success();
  uint64_t pos = after_version;
  if (version >= 5) pos += 2;  // address size, segment selector size
  const uint64_t header_length = data.getUnsigned(&pos, offset_size, &err);
  const uint64_t header_start = pos;
  pos += 1;                    // minimum instruction length
  if (version >= 4) pos += 1;  // maximum operations per instruction
  pos += 1;                    // default is_stmt
  const int8_t line_base = static_cast<int8_t>(data.getU8(&pos, &err));
  const uint8_t line_range = data.getU8(&pos, &err);
  const uint8_t opcode_base = data.getU8(&pos, &err);
  // opcode_base is one past the last standard opcode: 13 means operand counts for opcodes 1 to 12.
  // With 0 or 1 the vector stays empty, and no opcode reaches the branch that indexes it.
  std::vector<uint8_t> operand_counts(opcode_base > 0 ? opcode_base - 1 : 0);
  for (uint8_t& n : operand_counts) n = data.getU8(&pos, &err);
  // The min keeps the subtraction from wrapping when the header has already passed the end of the
  // table; the room left then counts as 0.
  if (err || header_length > end - std::min(end, header_start)) {
    llvm::consumeError(std::move(err));
    return std::nullopt;
  }
  // The header length counts from the byte after its own field, so the opcodes are found without
  // parsing the directory and file tables in between.
  pos = header_start + header_length;
  int64_t line = 1;
  auto row = [&]() -> std::optional<std::string> {
    if (line >= 0 && line <= int64_t{0xffffffff}) return std::nullopt;
    return fmt::format("line table at {:#x}: a row at line {}, outside 0 to 4294967295", offset, line);
  };
  // Far past any real line: the register has gone wild, and stays so.
  constexpr int64_t kBound = int64_t{1} << 40;
  while (pos < end) {
    const uint8_t op = data.getU8(&pos, &err);
    if (err) break;
    if (op >= opcode_base) {
      // The modulo below is undefined for a line range of 0, so the walk ends there without a
      // finding.
      if (line_range == 0) break;
      // A special opcode encodes its line advance. With line_base -5, line_range 14 and
      // opcode_base 13, opcode 20 advances the line by -5 + (20 - 13) % 14 = 2.
      line += line_base + (op - opcode_base) % line_range;
      if (auto bad = row()) return bad;
    } else if (op == 0) {
      const uint64_t size = data.getULEB128(&pos, &err);
      if (err || size > end - pos) break;
      // The stated size, not the bytes read from the opcode, fixes where the next one starts, so
      // extended opcodes that do not concern the line are stepped over unread.
      const uint64_t next = pos + size;
      if (size > 0 && data.getU8(&pos, &err) == dw::DW_LNE_end_sequence) {
        // end_sequence emits a row of its own before the registers are reset, so the line is
        // tested before it returns to 1.
        if (auto bad = row()) return bad;
        line = 1;
      }
      pos = next;
    } else if (op == dw::DW_LNS_advance_line) {
      line += data.getSLEB128(&pos, &err);
      if (line > kBound || line < -kBound) line = line > 0 ? kBound : -kBound;
    } else if (op == dw::DW_LNS_copy) {
      if (auto bad = row()) return bad;
    } else if (op == dw::DW_LNS_fixed_advance_pc) {
      // This opcode has a plain 2-byte operand. Operands of other standard opcodes are LEB128
      // values, skipped by their count below.
      pos += 2;
    } else {
      // `op` lies between 1 and opcode_base - 1 here, so the index is within operand_counts.
      for (uint8_t n = 0; n < operand_counts[op - 1] && !err; ++n) data.getULEB128(&pos, &err);
    }
    if (err) break;
  }
  llvm::consumeError(std::move(err));
  return std::nullopt;
}

}  // namespace

// Follows the header field by field in the order LLVM reads it. Tables before version 5 have no
// entry formats, so only their rows are checked; a version 5 table has its formats and counts
// checked first, and its rows last.
std::optional<std::string> unreadable_line_table(const llvm::DWARFContext& ctx, llvm::DWARFUnit& unit) {
  namespace dw = llvm::dwarf;
  auto stmt_list = dw::toSectionOffset(unit.getUnitDIE().find(dw::DW_AT_stmt_list));
  if (!stmt_list) return std::nullopt;
  const llvm::DWARFSection& section = ctx.getDWARFObj().getLineSection();
  const llvm::DataExtractor data(section.Data, ctx.isLittleEndian(), unit.getAddressByteSize());
  llvm::Error err = llvm::Error::success();
  // Truncation and the like are LLVM's to report.
  auto damaged_elsewhere = [&err]() -> bool {
    if (!err) return false;
    llvm::consumeError(std::move(err));
    return true;
  };
  uint64_t pos = *stmt_list;
  uint64_t length = data.getU32(&pos, &err);
  uint8_t offset_size = 4;
  // 0xffffffff is the escape for 64-bit DWARF: the real length follows in 8 bytes, and the header
  // length and offset forms are 8 bytes wide as well.
  if (length == 0xffffffff) {
    length = data.getU64(&pos, &err);
    offset_size = 8;
  }
  // The length is capped at the section size before it is added, so a huge claim cannot wrap the
  // sum, and a table that claims more than the section holds ends with the section.
  const uint64_t end = std::min<uint64_t>(data.size(), pos + std::min<uint64_t>(length, data.size()));
  const uint16_t version = data.getU16(&pos, &err);
  if (damaged_elsewhere()) return std::nullopt;
  const uint64_t after_version = pos;
  auto rows = [&] { return line_past_register(data, *stmt_list, after_version, end, version, offset_size); };
  if (version < 5) return rows();
  const uint8_t address_size = data.getU8(&pos, &err);
  data.getU8(&pos, &err);  // segment selector size
  data.getUnsigned(&pos, offset_size, &err);  // header length
  pos += 5;  // minimum instruction length, operations per instruction, default is_stmt, line base, line range
  const uint8_t opcode_base = data.getU8(&pos, &err);
  pos += opcode_base > 0 ? opcode_base - 1 : 0;
  if (damaged_elsewhere()) return std::nullopt;
  const std::string where = fmt::format("line table at {:#x}", *stmt_list);
  const bool address_size_readable = address_size == 1 || address_size == 2 || address_size == 4 || address_size == 8;
  const dw::FormParams params{version, address_size, offset_size == 8 ? dw::DWARF64 : dw::DWARF32};
  // Both tables have the same shape: a count of formats, pairs of content type and form, a count
  // of entries, then the entries. One body reads both, and the directories must come first because
  // the file name table starts where they end.
  for (const char* table : {"directory", "file name"}) {
    const uint8_t format_count = data.getU8(&pos, &err);
    std::vector<dw::Form> forms;
    for (uint8_t i = 0; i < format_count; ++i) {
      data.getULEB128(&pos, &err);  // content type
      const uint64_t form = data.getULEB128(&pos, &err);
      if (damaged_elsewhere()) return std::nullopt;
      // LLVM reads a 3-byte address index of an entry past the end of a local.
      if (form > 0xffff || form == dw::DW_FORM_indirect || form == dw::DW_FORM_implicit_const ||
          form == dw::DW_FORM_addrx3 || dw::FormEncodingString(static_cast<unsigned>(form)).empty())
        return fmt::format("{}: {} entry format with form {:#x}", where, table, form);
      // The address size matters only to a table that uses the address form; an odd size that no
      // entry depends on is not refused.
      if (form == dw::DW_FORM_addr && !address_size_readable)
        return fmt::format("{}: address size {}", where, address_size);
      forms.push_back(static_cast<dw::Form>(form));
    }
    const uint64_t count = data.getULEB128(&pos, &err);
    // `data` spans the whole section, so a read beyond this table succeeds inside the next one;
    // the comparison with `end` catches that.
    if (damaged_elsewhere() || pos > end) return std::nullopt;
    // A sound entry takes at least one byte, so a count above the bytes left is damage; and
    // entries that take no bytes would never run out of data: LLVM would make every one.
    if (count > end - pos) return fmt::format("{}: {} {} entries in {} bytes", where, count, table, end - pos);
    // The file entries need no walk: nothing after them is located from `pos`, since the row check
    // finds the opcodes through the header length.
    if (std::string_view(table) == "file name") return rows();
    // Entries made only of forms without bytes, such as DW_FORM_flag_present, never move the
    // position; walking them would look like the unterminated string reported below. Forms of
    // variable size have no fixed size and count as taking bytes.
    const bool sized = std::any_of(forms.begin(), forms.end(), [&](dw::Form f) {
      return dw::getFixedFormByteSize(f, params).value_or(1) != 0;
    });
    for (uint64_t e = 0; sized && e < count; ++e) {
      const uint64_t before = pos;
      for (dw::Form form : forms)
        if (!llvm::DWARFFormValue::skipValue(form, data, &pos, params) || pos > end) return std::nullopt;
      // A string without its end in the section is skipped without moving: stop there.
      if (pos == before) return fmt::format("{}: {} entry {} runs past the end of the table", where, table, e);
    }
  }
  return std::nullopt;
}

// Visits the entries as the flat sequence they are stored in, without following the tree, and uses
// the abbreviations only to learn how far each attribute reaches.
std::optional<std::string> unreadable_unit(llvm::DWARFUnit& unit, bool unit_entry_only) {
  const auto* abbreviations = unit.getAbbreviations();
  if (abbreviations == nullptr) return std::nullopt;
  const llvm::DWARFDataExtractor data = unit.getDebugInfoExtractor();
  const uint64_t end = std::min<uint64_t>(unit.getNextUnitOffset(), data.size());
  const llvm::dwarf::FormParams params = unit.getFormParams();
  uint64_t pos = unit.getOffset() + unit.getHeaderSize();
  while (pos < end) {
    const uint64_t entry = pos;
    llvm::Error err = llvm::Error::success();
    const uint64_t code = data.getULEB128(&pos, &err);
    if (err) {
      llvm::consumeError(std::move(err));
      return std::nullopt;
    }
    // A zero code is the null entry that closes a list of children; it has no attributes to skip.
    if (code == 0) continue;
    const auto* declaration = abbreviations->getAbbreviationDeclaration(static_cast<uint32_t>(code));
    // The lookup takes 32 bits, so a code of 0x100000001 would find the declaration of 1; the
    // second test turns that match down.
    if (declaration == nullptr || code > UINT32_MAX) return std::nullopt;
    for (const auto& spec : declaration->attributes()) {
      // Tested before each attribute, so an overrun from the sizes added so far is caught before
      // skipValue decodes at `pos`. A position equal to the size passes, because an attribute
      // without bytes may stand at the very end.
      if (pos > data.size())
        return fmt::format("unit at {:#x}: the entry at {:#x} runs past the end of the section",
                           unit.getOffset(), entry);
      // A size known from the form and the unit is added without reading; strings, blocks and
      // LEB128 values have to be decoded by skipValue to find their end.
      if (auto size = spec.getByteSize(unit)) {
        pos += static_cast<uint64_t>(*size);
        continue;
      }
      if (!llvm::DWARFFormValue::skipValue(spec.Form, data, &pos, params)) return std::nullopt;
    }
    if (unit_entry_only) break;
  }
  return std::nullopt;
}

void check_symbol(const llvm::object::ELFSymbolRef& symbol, const std::string& path) {
  const llvm::object::DataRefImpl ref = symbol.getRawDataRefImpl();
  std::optional<std::string> error = visit_elf(*symbol.getObject(), [&](const auto& elf) -> std::optional<std::string> {
    // The typed getSymbol returns an Expected, so a failure can be passed out as text instead of
    // ending the process.
    auto entry = elf.getSymbol(ref);
    if (!entry) return error_text(entry.takeError());
    return std::nullopt;
  });
  if (error) throw ElfFormatError(path + ": symbol table: " + *error);
}

// The size check comes first and throws, because creating the context decompresses sections;
// broken relocations only change how the context is built. The context reads from `obj`, which
// must outlive it.
std::unique_ptr<llvm::DWARFContext> make_context(const ObjectFile& obj, logging::Logger* logger) {
  if (auto oversized = oversized_compressed_section(obj))
    throw ElfFormatError(obj.getFileName().str() + ": " + *oversized);
  auto relocations = llvm::DWARFContext::ProcessDebugRelocations::Process;
  if (auto broken = broken_relocation_section(obj)) {
    if (logger)
      LOG_WARNING(*logger, "{}: {}; reading its DWARF without applying relocations",
                  obj.getFileName().str(), *broken);
    // The debug sections are then read as their bytes stand in the file, so in a relocatable
    // object addresses and offsets lack what the relocations would have added.
    relocations = llvm::DWARFContext::ProcessDebugRelocations::Ignore;
  }
  // A debug section that cannot be decompressed is left out by the reader: said, since its
  // rows are then missing as they would be for damage the reader reports.
  const std::string path = obj.getFileName().str();
  // The context keeps this handler and may call it after make_context has returned. The path is
  // therefore captured by value, and `logger`, captured as a pointer, must live as long as the
  // context.
  auto on_error = [logger, path](llvm::Error e) {
    // Decompression failures are recognised by how LLVM's text begins; errors with other texts are
    // consumed here without a message.
    const std::string text = error_text(std::move(e));
    if (logger && text.starts_with("failed to decompress"))
      LOG_WARNING(*logger, "{}: {}; what it holds is left out", path, text);
  };
  return llvm::DWARFContext::create(obj, relocations, nullptr, "", on_error,
                                    [](llvm::Error e) { llvm::consumeError(std::move(e)); });
}

std::string form_string(const llvm::DWARFFormValue& value) {
  auto s = value.getAsCString();
  // A plain runtime_error, since one value is at fault and not the whole file: handlers for
  // ElfFormatError do not catch it.
  if (!s) throw std::runtime_error(error_text(s.takeError()));
  // An inline string the reader could not take out of the data comes back as no text.
  if (*s == nullptr) return {};
  return tonsel::decode_name(*s);
}

bool is_tombstone(uint64_t address, uint8_t address_size) {
  // Eight bytes are handled apart because shifting a 64-bit value by 64 is undefined. For 4-byte
  // addresses the two tombstones are 0xffffffff and 0xfffffffe.
  const uint64_t all_ones = address_size >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * address_size)) - 1;
  return address == all_ones || address == all_ones - 1;
}

// Hands the sections to the analysis's own layout function, so that DWARF addresses and the
// analysis agree. Only index, type, offset and size are filled in; if the layout comes to depend
// on another field, it has to be set here too.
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
    // A symbol whose section cannot be determined is treated like one without a section.
    llvm::consumeError(sec.takeError());
    return value;
  }
  // LLVM returns the end iterator for undefined, absolute and common symbols, which have no
  // section to be placed in.
  if (*sec == symbol.getObject()->section_end()) return value;
  auto base = bases.find(static_cast<uint32_t>((*sec)->getIndex()));
  // With a section base of 0x1000, a symbol of value 0x20 is placed at 0x1020. A section missing
  // from the map leaves the value as it is.
  return base == bases.end() ? value : base->second + value;
}

}  // namespace dwarfcommon
