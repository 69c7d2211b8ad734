// `garrow`: the ELF symbol extractor.
//
// One run opens one ELF, builds its section table (one record per section header, the
// position equal to the section index, contents as spans into the mapped file: a section
// without file contents holds none), pairs every alignment section ("X_ALIGN" or "X_SEC",
// NOBITS, not executable) with its ROM copy ("X_ROM_SEC", executable PROGBITS), and walks
// every entry of every symbol table. Each function and variable becomes a `Symbol`: the
// section that holds it (a function linked into an alignment area moves onto its ROM
// copy), its status and its bytes; it goes first to the caller's callback and then to
// each handler: the listing on standard output (with optional disassembly) and the
// symbol CSV.
//
// A Thumb function's value carries bit 0; its bytes are cut, and disassembled, from the
// even address, while the reported address stays the value as stored.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/elf_file.h"
#include "support/log.h"

namespace pellam {
class OutputStream;
}

namespace garrow {

enum class SymbolType : int {
  NOTYPE = 0, OBJECT = 1, FUNC = 2, SECTION = 3, FILE = 4, COMMON = 5, TLS = 6,
  LOOS = 10, HIOS = 12, LOPROC = 13, HIPROC = 15, UNKNOWN = 20,
};
// The member name ("FUNC", "LOPROC" for 13).
std::string symbol_type_name(SymbolType type);

enum class SymbolStatus : int { OK = 0, NO_SECTION = 1, BAD_SECTION = 2 };

struct ElfSection {
  uint64_t beg = 0;
  uint64_t size = 0;
  std::string name;
  std::string type;  // "SHT_PROGBITS", "SHT_NOBITS", ...
  bool exec = false;
  std::span<const uint8_t> data;  // empty for SHT_NOBITS: never materialised
  bool contains(uint64_t addr) const { return size > 0 && addr >= beg && addr - beg < size; }
};

struct Symbol {
  uint64_t addr = 0;
  uint64_t size = 0;
  std::optional<std::span<const uint8_t>> data;  // valid while the run's ELF is open
  SymbolType type = SymbolType::NOTYPE;
  uint8_t bind = 0;  // elf::STB_*
  std::string name;
  std::string name_short;
  std::string name_long;
  std::string namespace_;
  SymbolStatus status = SymbolStatus::OK;
};

std::vector<ElfSection> get_sections(const corvalent::ElfFile& elf);
// Logs "unknown symbol type: " and gives UNKNOWN for a code outside the enumeration.
SymbolType get_symbol_type(uint8_t code, logging::Logger& log);

// (alignment section position, ROM section position), in alignment-section order.
using AlignPairs = std::vector<std::pair<size_t, size_t>>;
AlignPairs get_align_section_indices(const std::vector<ElfSection>& sections);

struct RemapResult {
  int64_t section = -1;  // -1: no section holds the address
  uint64_t addr = 0;
  std::string message;   // empty unless something went wrong
  bool operator==(const RemapResult&) const = default;
};
// The section of a symbol and the address to report. A function in an alignment area
// moves onto the ROM copy: the code starts where the alignment section ends, so both the
// range test and the offset are measured from that end.
RemapResult remap_symbol(const std::vector<ElfSection>& sections, const AlignPairs& align_section_indices,
                         uint64_t symbol_addr, SymbolType symbol_type);

class SymbolHandler {
 public:
  virtual ~SymbolHandler() = default;
  virtual void handle(const Symbol& s) = 0;
  virtual void close() = 0;
};

// The symbol CSV "<dir>/<elf base name>.csv": symbol,name,long_name,start_address,size,
// namespace; one row per symbol of status OK. Written under a temporary name and renamed
// by close(), so a failed run never leaves a partial file.
class CSVSymbolHandler : public SymbolHandler {
 public:
  CSVSymbolHandler(const std::string& elf_path, const std::string& out_path, logging::Logger& log);
  ~CSVSymbolHandler() override;
  void handle(const Symbol& s) override;
  void close() override;
  // The absolute CSV path; creates the folder. Throws CorvalentException for an empty ELF
  // path or base name, a file in place of the folder, or a folder that cannot be made.
  static std::string get_output_file(const std::string& elf_path, const std::string& out_path, logging::Logger& log);

 private:
  void write(const std::string& text);

  std::string path_;
  std::unique_ptr<pellam::OutputStream> out_;  // published by close() only
};

// Standard output ended early (the reader went away): the program ends quietly with 0.
struct OutputClosed : std::exception {
  const char* what() const noexcept override { return "standard output closed"; }
};
// Writes a line and a line feed to standard output (or error); throws OutputClosed when
// the reader has gone (a closed pipe), IO_ERROR_ON_OUTPUT_FILE for any other failed write
// (a full disk): the listing is then lost.
void print_line(const std::string& line = "", bool is_error = false);

// The listing: a header, one row per symbol and, with disassembly, the instructions of
// every function whose bytes are known, then the end-mnemonic statistic. A function whose
// instructions do not cover its size is logged as an error and the listing goes on.
class StdSymbolHandler : public SymbolHandler {
 public:
  StdSymbolHandler(const corvalent::ElfFile& elf, bool disasm, logging::Logger& log);
  ~StdSymbolHandler() override;
  void handle(const Symbol& s) override;
  void close() override;

 private:
  void dump_asm(const Symbol& s);
  logging::Logger& log_;
  bool arm_ = false;
  size_t cs_ = 0;  // capstone handle; 0 without disassembly
  int cs_mode_ = 0;
  std::vector<std::pair<std::string, size_t>> em_;  // end mnemonic -> count, first-insertion order
  bool disasm_ = false;
};

struct Options {
  bool include_functions = true;
  bool include_variables = true;
  std::string output_symmap_dir;  // empty: no CSV
  bool silent = false;
  bool disasm = false;
};

// Called with the symbol's value as stored (Thumb bit included) and the symbol.
using Callback = std::function<void(uint64_t original_symbol_addr, const Symbol& symbol)>;

// One ELF. Throws CorvalentException "file is not elf: <path>" or the reader's error.
void process_file(const std::string& filepath, const Options& options, logging::Logger& log,
                  const Callback& callback = {});
// One ELF, or every ELF directly inside a folder (in name order).
void process(const std::string& path, const Options& options, logging::Logger& log);

}  // namespace garrow
