/*
 * Lists the functions and variables of one ELF, or of the ELFs found in a folder, as text with
 * optional disassembly and as a symbol CSV. process picks the files, process_file opens each one
 * and sets up its handlers, and process_elf walks the symbol tables and hands every selected
 * symbol to each handler in turn. On the way remap_symbol settles which section holds the symbol,
 * and so its status, address and bytes. Handlers must be closed after the last symbol: that
 * publishes the CSV and prints the closing tally.
 */
#include "elfkit/garrow.h"

#include <capstone/capstone.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "support/csv.h"
#include "support/errors.h"
#include "support/posixpath.h"
#include "support/utility_elf.h"
#include "support/walk.h"
#include "symbols/utility_elf_symbols.h"
#include "storage/output_check.h"
#include "storage/stream.h"

namespace garrow {

using corvalent::CorvalentError;
using corvalent::CorvalentException;
using corvalent::ElfFile;

namespace {

const std::vector<std::string> ALIGN_SUFFIXES = {"_ALIGN", "_SEC"};
const std::string ROM_SUFFIX = "_ROM_SEC";

std::string hex8(uint64_t value) { return fmt::format("{:08x}", value); }

// The folder of the running program: where the CSV goes when no folder is named.
std::string program_dir() {
  // The link leads to the running executable on Linux; where it cannot be read, the current folder
  // is used instead.
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? posixpath::abspath(".") : exe.parent_path().string();
}

}  // namespace

// Without a default label a compiler can warn when a new enumerator is not handled; the return
// after the switch catches values outside the enumeration.
std::string symbol_type_name(SymbolType type) {
  switch (type) {
    case SymbolType::NOTYPE: return "NOTYPE";
    case SymbolType::OBJECT: return "OBJECT";
    case SymbolType::FUNC: return "FUNC";
    case SymbolType::SECTION: return "SECTION";
    case SymbolType::FILE: return "FILE";
    case SymbolType::COMMON: return "COMMON";
    case SymbolType::TLS: return "TLS";
    case SymbolType::LOOS: return "LOOS";
    case SymbolType::HIOS: return "HIOS";
    case SymbolType::LOPROC: return "LOPROC";
    case SymbolType::HIPROC: return "HIPROC";
    case SymbolType::UNKNOWN: return "UNKNOWN";
  }
  return "UNKNOWN";
}

SymbolType get_symbol_type(uint8_t code, logging::Logger& log) {
  switch (code) {
    // These codes are cast as they stand, so the enumerators must keep the ELF numbering. Others,
    // such as 7 or 11, give a warning and UNKNOWN, which process_elf passes over.
    case 0: case 1: case 2: case 3: case 4: case 5: case 6: case 10: case 12: case 13: case 15:
      return static_cast<SymbolType>(code);
    default:
      LOG_WARNING(log, "unknown symbol type: {}", ElfFile::symbol_type_name(code));
      return SymbolType::UNKNOWN;
  }
}

std::vector<ElfSection> get_sections(const ElfFile& elf) {
  std::vector<ElfSection> sections;
  for (const corvalent::ElfSection& s : elf.sections()) {
    ElfSection section{s.addr, s.size, s.name, ElfFile::section_type_name(s.type), s.is_exec(), {}};
    // A NOBITS section has a size but no bytes in the file, so its data stays empty. Code that
    // slices bytes must go by `data.size()`, not `size`.
    if (!s.is_nobits()) section.data = elf.section_data(s);
    sections.push_back(std::move(section));
  }
  return sections;
}

// Pairs a NOBITS section with the executable section whose name has the same stem. If section 3 is
// "FAST_ALIGN" and section 7 is "FAST_ROM_SEC", the stem "FAST" gives the pair (3, 7). The first
// matching ROM section wins, and a section without a partner gives no pair.
AlignPairs get_align_section_indices(const std::vector<ElfSection>& sections) {
  std::vector<std::pair<size_t, std::string>> align, rom;
  for (size_t i = 0; i < sections.size(); ++i) {
    const ElfSection& s = sections[i];
    if (s.exec) {
      if (s.type == "SHT_PROGBITS" && s.name.ends_with(ROM_SUFFIX)) rom.emplace_back(i, ROM_SUFFIX);
    } else if (s.type == "SHT_NOBITS") {
      for (const std::string& suffix : ALIGN_SUFFIXES)
        if (s.name.ends_with(suffix)) align.emplace_back(i, suffix);
    }
  }
  AlignPairs pairs;
  for (const auto& [a, a_suffix] : align) {
    std::string stem = sections[a].name.substr(0, sections[a].name.size() - a_suffix.size());
    for (const auto& [r, r_suffix] : rom) {
      if (sections[r].name.substr(0, sections[r].name.size() - r_suffix.size()) == stem) {
        pairs.emplace_back(a, r);
        break;
      }
    }
  }
  return pairs;
}

// Gives the section index, the address to use and a message. An empty message means success;
// process_elf turns index -1 into NO_SECTION and any other message into BAD_SECTION, so a new
// failure path must set a message.
RemapResult remap_symbol(const std::vector<ElfSection>& sections, const AlignPairs& align_section_indices,
                         uint64_t symbol_addr, SymbolType symbol_type) {
  int64_t position = -1;
  for (size_t i = 0; i < sections.size() && position < 0; ++i)
    if (sections[i].contains(symbol_addr)) position = static_cast<int64_t>(i);
  if (position < 0) return {-1, symbol_addr, "addr. unmatched: " + hex8(symbol_addr)};
  const ElfSection& holder = sections[position];
  // Variables may live in any section and functions already in executable PROGBITS need no change;
  // the rest is for functions whose address falls elsewhere.
  if (symbol_type != SymbolType::FUNC || (holder.exec && holder.type == "SHT_PROGBITS"))
    return {position, symbol_addr, ""};
  if (align_section_indices.empty()) return {position, symbol_addr, "no good section: " + hex8(symbol_addr)};
  for (const auto& [a, r] : align_section_indices) {
    const ElfSection& align = sections[a];
    const ElfSection& rom = sections[r];
    // The function's offset is counted from the end of the align section and applied to the start
    // of the ROM section. With align at 0x1000, size 0x20, and ROM at 0x8000, size 0x100, address
    // 0x1050 has offset 0x30 and becomes 0x8030; 0x1120 has offset 0x100 and does not belong to
    // this pair.
    uint64_t align_end = align.beg + align.size;
    if (symbol_addr >= align_end && symbol_addr - align_end < rom.size)
      return {static_cast<int64_t>(r), rom.beg + (symbol_addr - align_end), ""};
  }
  return {position, symbol_addr, "failed to remap: " + hex8(symbol_addr)};
}

// ---- symbol CSV ----

std::string CSVSymbolHandler::get_output_file(const std::string& elf_path, const std::string& out_path,
                                              logging::Logger& log) {
  if (elf_path.empty()) throw CorvalentException(CorvalentError::BAD_INPUT_ERROR, "empty elf path");
  std::string filename = posixpath::basename(elf_path);
  if (filename.empty())
    throw CorvalentException(CorvalentError::BAD_INPUT_ERROR, "empty csv filename. elf: " + elf_path);
  std::string dir = posixpath::expanduser(out_path.empty() ? program_dir() : out_path);
  std::error_code ec;
  if (std::filesystem::is_regular_file(dir, ec))
    throw CorvalentException(CorvalentError::IO_ERROR_ON_OUTPUT_FILE, "file exists at the output directory: " + dir);
  // The error code is not looked at, because the folder test that follows decides: a folder that
  // already exists is fine, and anything else throws.
  std::filesystem::create_directories(dir, ec);
  if (!std::filesystem::is_directory(dir, ec))
    throw CorvalentException(CorvalentError::IO_ERROR_ON_OUTPUT_FILE, "failed to create directory: " + dir);
  // The ELF's own extension is kept, so "app.elf" gives "app.elf.csv" and does not collide with
  // the map of "app.bin".
  std::string result = posixpath::abspath(posixpath::normpath(posixpath::join(dir, filename + ".csv")));
  LOG_INFO(log, "CSV: {}", result);
  return result;
}

CSVSymbolHandler::CSVSymbolHandler(const std::string& elf_path, const std::string& out_path, logging::Logger& log)
    : path_(get_output_file(elf_path, out_path, log)) {
  // A name in the output folder that leads back to the ELF (a link) would replace it.
  if (auto conflict = pellam::find_output_conflict({{"elf", elf_path}}, {{"--symmap", path_}}))
    throw CorvalentException(CorvalentError::IO_ERROR_ON_OUTPUT_FILE, *conflict);
  try {
    // A name made in the output folder: a link or a pipe found there is replaced.
    out_ = std::make_unique<pellam::OutputStream>(path_, pellam::StreamOptions{.gzip = false, .replace_existing = true});
  } catch (const pellam::PublishError& e) {
    throw CorvalentException(CorvalentError::IO_ERROR_ON_OUTPUT_FILE, "cannot write file: " + path_ + ": " + e.cause());
  }
  // handle() must write its fields in this column order, with `name_short` under "name" and
  // `name_long` under "long_name".
  write(csv::format_row({std::string("symbol"), std::string("name"), std::string("long_name"),
                         std::string("start_address"), std::string("size"), std::string("namespace")}));
}

// An unpublished output is discarded with the stream.
CSVSymbolHandler::~CSVSymbolHandler() = default;

void CSVSymbolHandler::write(const std::string& text) {
  if (!out_) return;
  try {
    *out_ << text;
  } catch (const std::exception&) {
    // Dropping the stream discards the partial file and turns later write() and close() calls into
    // no-ops.
    out_.reset();
    throw CorvalentException(CorvalentError::IO_ERROR_ON_OUTPUT_FILE, "cannot write file: " + path_);
  }
}

void CSVSymbolHandler::handle(const Symbol& s) {
  // Symbols without a usable section appear in the listing with a marker but stay out of the map.
  if (s.status != SymbolStatus::OK) return;
  write(csv::format_row({s.name, s.name_short, s.name_long, s.addr, s.size, s.namespace_}));
}

void CSVSymbolHandler::close() {
  if (!out_) return;
  try {
    // The stream is closed explicitly so that a failure to publish can be reported; a second
    // close() finds no stream and does nothing.
    out_->close();
  } catch (const std::exception&) {
    out_.reset();
    throw CorvalentException(CorvalentError::IO_ERROR_ON_OUTPUT_FILE, "cannot write file: " + path_);
  }
  out_.reset();
}

// ---- listing ----

void print_line(const std::string& line, bool is_error) {
  std::FILE* stream = is_error ? stderr : stdout;
  // Cleared first, so an error left by an earlier call is not taken for the cause of this one.
  errno = 0;
  if (std::fputs(line.c_str(), stream) != EOF && std::fputc('\n', stream) != EOF) return;
  // A reader that went away gets its own exception type, so callers can tell it from a real write
  // failure such as a full disk.
  if (errno == EPIPE) throw OutputClosed();
  throw CorvalentException(CorvalentError::IO_ERROR_ON_OUTPUT_FILE,
                           std::string("cannot write to standard ") + (is_error ? "error" : "output") +
                               (errno ? std::string(": ") + std::strerror(errno) : std::string()));
}

// The disassembler is set up before the heading is printed, so an unsupported architecture throws
// before anything is listed.
StdSymbolHandler::StdSymbolHandler(const ElfFile& elf, bool disasm, logging::Logger& log)
    : log_(log), arm_(elf.e_machine() == corvalent::elf::EM_ARM), disasm_(disasm) {
  if (disasm) {
    utility::ArchAndMode am = utility::get_arch_and_mode(elf);
    if (!am.error.empty()) throw CorvalentException(CorvalentError::UNSUPPORTED_FEATURE_ERROR, am.error);
    csh handle = 0;
    if (cs_open(static_cast<cs_arch>(*am.cs_arch), static_cast<cs_mode>(*am.cs_mode), &handle) != CS_ERR_OK)
      throw CorvalentException(CorvalentError::UNSUPPORTED_FEATURE_ERROR,
                               "cannot disassemble " + elf.path() + ": capstone refuses its architecture");
    cs_option(handle, CS_OPT_DETAIL, CS_OPT_OFF);
    // With SKIPDATA on, capstone emits undecodable bytes as data and goes on; with it off,
    // decoding stops at the first such byte.
    cs_option(handle, CS_OPT_SKIPDATA, am.skipdata ? CS_OPT_ON : CS_OPT_OFF);
    cs_ = handle;
    cs_mode_ = *am.cs_mode;
  }
  print_line("  address   size      type      name");
}

StdSymbolHandler::~StdSymbolHandler() {
  if (cs_) {
    csh handle = cs_;
    cs_close(&handle);
  }
}

void StdSymbolHandler::handle(const Symbol& s) {
  // 'N' marks an address in no section and 'B' one whose section does not suit a function; a blank
  // means the address was settled.
  char marker = s.status == SymbolStatus::NO_SECTION ? 'N' : s.status == SymbolStatus::BAD_SECTION ? 'B' : ' ';
  print_line(fmt::format("{} {:08x}  {:08x}  {:<8}  {:<30}", marker, s.addr, s.size, symbol_type_name(s.type), s.name));
  if (cs_ && s.status == SymbolStatus::OK && s.type == SymbolType::FUNC && s.data) dump_asm(s);
}

void StdSymbolHandler::dump_asm(const Symbol& s) {
  const std::span<const uint8_t> data = *s.data;
  // process_elf cuts the bytes at the section's end, so a size of 32 with 16 bytes left arrives
  // here as a mismatch. Such a function is logged and not decoded.
  if (s.size != data.size()) {
    LOG_ERROR(log_, "{}: size: {}. data: {}", s.name, s.size, data.size());
    print_line();
    return;
  }
  if (s.size == 0) {
    print_line("...");
    print_line();
    return;
  }
  // A Thumb function's value carries bit 0: decode from the even address in Thumb state.
  const bool thumb = arm_ && (s.addr & 1);
  const uint64_t start = thumb ? s.addr & ~uint64_t{1} : s.addr;
  // The mode is set for each ARM function, because one handle serves them all and would otherwise
  // keep the state of the previous function.
  if (arm_) cs_option(cs_, CS_OPT_MODE, thumb ? (cs_mode_ | CS_MODE_THUMB) : cs_mode_);
  // One instruction buffer is reused by each step of the loop. print_line can throw, so the buffer
  // is freed on that path as well.
  cs_insn* insn = cs_malloc(cs_);
  const uint8_t* code = data.data();
  size_t left = data.size();
  uint64_t address = start;
  uint64_t total_size = 0;
  std::string end_mnemonic;
  try {
    // Each call moves `code`, `left` and `address` past the decoded instruction, and the loop ends
    // when the bytes run out or one does not decode.
    while (cs_disasm_iter(cs_, &code, &left, &address, insn)) {
      print_line(fmt::format("{:08x}  {:02x}  {} {}", insn->address, insn->size, insn->mnemonic, insn->op_str));
      end_mnemonic = insn->mnemonic;
      total_size += insn->size;
    }
  } catch (...) {
    cs_free(insn, 1);
    throw;
  }
  cs_free(insn, 1);
  // Decoding that stopped early did not reach the function's end, so its last mnemonic is left out
  // of the tally.
  if (total_size != s.size) {
    LOG_ERROR(log_, "{}: size: {}. processed: {}", s.name, s.size, total_size);
  } else {
    auto found = std::find_if(em_.begin(), em_.end(), [&](const auto& e) { return e.first == end_mnemonic; });
    if (found == em_.end()) em_.emplace_back(end_mnemonic, 1);
    else ++found->second;
  }
  print_line();
}

void StdSymbolHandler::close() {
  if (!disasm_) return;
  // Mnemonics come in the order they were first met, for example "end_mnemonics: {'bx': 12, 'b':
  // 3}"; the braces stay empty when no function was fully decoded.
  std::string text = "end_mnemonics: {";
  for (size_t i = 0; i < em_.size(); ++i) text += fmt::format("{}'{}': {}", i ? ", " : "", em_[i].first, em_[i].second);
  print_line(text + "}");
}

// ---- the run ----

namespace {

void process_elf(const ElfFile& elf, const std::string& filename, const Options& options,
                 const std::vector<std::unique_ptr<SymbolHandler>>& handlers, const Callback& callback,
                 logging::Logger& log) {
  LOG_INFO(log, "ELF: {}", filename);
  size_t num_functions = 0, num_variables = 0, num_func_nidx = 0, num_func_bidx = 0;
  std::string stt_file;
  const std::vector<ElfSection> sections = get_sections(elf);
  const AlignPairs align_section_indices = get_align_section_indices(sections);
  const bool arm = elf.e_machine() == corvalent::elf::EM_ARM;
  for (const corvalent::ElfSection& table : elf.sections()) {
    if (table.type != corvalent::elf::SHT_SYMTAB && table.type != corvalent::elf::SHT_DYNSYM) continue;
    for (const corvalent::ElfSymbolEntry& entry : elf.symbols(table)) {
      SymbolType type = get_symbol_type(entry.type, log);
      if (type == SymbolType::FILE) {
        // The name applies to the local symbols that follow, until the next file symbol replaces
        // it.
        stt_file = entry.name;
        continue;
      }
      if (type == SymbolType::FUNC) {
        if (!options.include_functions) continue;
        ++num_functions;
      } else if (type == SymbolType::OBJECT) {
        if (!options.include_variables) continue;
        ++num_variables;
      } else {
        continue;
      }
      Symbol symbol;
      symbol.bind = entry.bind;
      // Static functions of one name stay apart by their source file: a local "init" after the
      // file symbol "uart.c" becomes "uart.c_init".
      symbol.name = symbol.bind == corvalent::elf::STB_LOCAL ? stt_file + "_" + entry.name : entry.name;
      symbol.name_short = symbol.name_long = symbol.name;
      symbol.type = type;
      symbol.size = entry.size;
      RemapResult remap = remap_symbol(sections, align_section_indices, entry.value, type);
      if (!remap.message.empty())
        LOG_WARNING(log, "{}. type: {}. name: {}", remap.message, symbol_type_name(type), symbol.name);
      symbol.addr = remap.addr;
      if (remap.section < 0) {
        symbol.status = SymbolStatus::NO_SECTION;
        ++num_func_nidx;
      } else if (!remap.message.empty()) {
        symbol.status = SymbolStatus::BAD_SECTION;
        ++num_func_bidx;
      } else {
        // Thumb code starts at the even address; the bytes never reach outside the section.
        const ElfSection& section = sections[remap.section];
        uint64_t start = arm && type == SymbolType::FUNC ? symbol.addr & ~uint64_t{1} : symbol.addr;
        // Both values are clamped to the bytes present. In a section at 0x8000 with 0x100 bytes, a
        // Thumb function at 0x80f1 of size 0x20 starts at 0x80f0, so `begin` is 0xf0 and `length`
        // is cut to 0x10. A NOBITS section gives an empty span.
        uint64_t begin = std::min<uint64_t>(start - section.beg, section.data.size());
        uint64_t length = std::min<uint64_t>(symbol.size, section.data.size() - begin);
        symbol.data = section.data.subspan(begin, length);
      }
      // The callback gets the table's own value beside the symbol, whose address may have been
      // remapped.
      if (callback) callback(entry.value, symbol);
      for (const auto& handler : handlers) handler->handle(symbol);
    }
  }
  if (options.include_variables) LOG_INFO(log, "variables: {}", num_variables);
  if (options.include_functions) {
    LOG_INFO(log, "functions: {}", num_functions);
    if (num_func_nidx) LOG_WARNING(log, "no section index: {}", num_func_nidx);
    if (num_func_bidx) LOG_WARNING(log, "bad section index: {}", num_func_bidx);
  }
}

}  // namespace

void process_file(const std::string& filepath, const Options& options, logging::Logger& log,
                  const Callback& callback) {
  if (!utility::is_elf_file(filepath))
    throw CorvalentException(CorvalentError::BAD_INPUT_ERROR, "file is not elf: " + filepath);
  std::unique_ptr<ElfFile> elf = ElfFile::open(filepath);
  std::vector<std::unique_ptr<SymbolHandler>> handlers;
  if (!options.silent) handlers.push_back(std::make_unique<StdSymbolHandler>(*elf, options.disasm, log));
  if (!options.output_symmap_dir.empty()) handlers.push_back(std::make_unique<CSVSymbolHandler>(filepath, options.output_symmap_dir, log));
  process_elf(*elf, filepath, options, handlers, callback, log);
  // Reached only when every symbol was handled; if process_elf throws, the handlers are destroyed
  // unclosed and no CSV is published.
  for (const auto& handler : handlers) handler->close();
}

void process(const std::string& path, const Options& options, logging::Logger& log) {
  std::error_code ec;
  // A file named directly must be an ELF, or process_file throws; in a folder, files that are not
  // ELFs are passed over.
  if (std::filesystem::is_regular_file(path, ec)) {
    process_file(path, options, log);
    return;
  }
  if (!std::filesystem::is_directory(path, ec))
    throw CorvalentException(CorvalentError::BAD_INPUT_ERROR, "path not found: " + path);
  // The input folder itself must be readable; only its regular files are read.
  const std::vector<walk::Entry> entries = walk::list(path, [&](const std::string& message) {
    throw CorvalentException(CorvalentError::BAD_INPUT_ERROR, message);
  });
  std::vector<std::string> files;
  for (const walk::Entry& entry : entries) {
    if (entry.kind != walk::Kind::File) continue;
    std::string file = posixpath::abspath(posixpath::normpath(posixpath::join(path, entry.name)));
    if (utility::is_elf_file(file)) files.push_back(std::move(file));
  }
  // A map written into the folder it reads ("a" gives "a.csv") may not replace an ELF
  // that is still to be read.
  if (!options.output_symmap_dir.empty()) {
    const std::string dir = posixpath::expanduser(options.output_symmap_dir);
    std::vector<pellam::NamedFile> inputs, outputs;
    for (const std::string& file : files) {
      inputs.push_back({"elf", file});
      outputs.push_back({"--symmap", posixpath::join(dir, posixpath::basename(file) + ".csv")});
    }
    // The whole list is checked before the first ELF is processed, since each CSVSymbolHandler
    // compares its output with its own ELF and knows nothing of the others.
    if (auto conflict = pellam::find_output_conflict(inputs, outputs))
      throw CorvalentException(CorvalentError::IO_ERROR_ON_OUTPUT_FILE, *conflict);
  }
  // Each ELF's listing is headed by its path, as llvm-nm heads each file's.
  for (size_t i = 0; i < files.size(); ++i) {
    if (!options.silent) {
      if (i) print_line();
      print_line(files[i] + ":");
    }
    process_file(files[i], options, log);
  }
}

}  // namespace garrow
