/*
 * Answers which byte a program holds at an address, from two sources: `.byte` lines in a
 * disassembly listing and section contents read from the ELF. build_pool first scans the function
 * lines for a register-based stack pointer adjustment and builds nothing without one. Otherwise it
 * parses the listing and, given an ELF path, layers the ELF reader over it. A lookup then tries
 * the section spans first and falls back to the listing bytes.
 */
#include "stack/byte_memory.h"

#include <algorithm>

#include "core/elf_file.h"
#include "core/elf_file_info.h"
#include "support/text.h"

namespace hollenby {

namespace {

constexpr uint32_t SHT_PROGBITS = 1;
constexpr uint64_t SHF_ALLOC = 0x2, SHF_EXECINSTR = 0x4;
constexpr uint16_t ET_REL = 1;

const Pattern& addr_insn_re() {
  static const Pattern p{R"(^\s*([0-9a-fA-F]+):\s+(.+)$)"};
  return p;
}
const Pattern& data_byte_re() {
  static const Pattern p{R"(^\.byte\s+(.+)$)", true};
  return p;
}
// Three decimal digits let values up to 999 through, so data_fields still needs its own check
// against 255.
const Pattern& byte_field_re() {
  static const Pattern p{R"(^(?:0[xX][0-9a-fA-F]{1,2}|\d{1,3})$)"};
  return p;
}

constexpr auto trim = text::strip;

// The fields of one data line, or nothing when any field cannot be read: a partly read
// line would lay its later bytes at wrong addresses.
std::optional<std::vector<uint8_t>> data_fields(std::string_view fields) {
  fields = fields.substr(0, fields.find('#'));
  std::vector<uint8_t> values;
  size_t pos = 0;
  while (true) {
    size_t comma = fields.find(',', pos);
    std::string_view field =
        trim(fields.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    // An empty field adds no byte, so a trailing comma does not spoil the line.
    if (!field.empty()) {
      if (!byte_field_re().match(field)) return std::nullopt;
      unsigned value = 0;
      if (field.size() > 1 && (field[1] == 'x' || field[1] == 'X')) {
        // Setting bit 0x20 folds upper case hex letters to lower case: "0x1F" gives 1 * 16 + 15 =
        // 31.
        for (char c : field.substr(2))
          value = value * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
      } else {
        for (char c : field) value = value * 10 + static_cast<unsigned>(c - '0');
      }
      if (value > 255) return std::nullopt;
      values.push_back(static_cast<uint8_t>(value));
    }
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return values;
}

}  // namespace

std::optional<uint8_t> ListingBytes::get(uint64_t addr) const {
  auto it = bytes_.find(addr);
  if (it == bytes_.end()) return std::nullopt;
  return it->second;
}

ListingBytes parse_data_bytes(std::string_view asm_text) {
  std::map<uint64_t, uint8_t> bytes;
  for (std::string_view line : split_lines(asm_text)) {
    auto m = addr_insn_re().match(line);
    if (!m) continue;
    const std::string_view text = trim(*m->group(2));
    auto d = data_byte_re().match(text);
    if (!d) continue;
    uint64_t addr = 0;
    bool too_wide = false;
    const std::string_view digits = *m->group(1);
    for (char c : digits) {
      // Tested before the shift, while the top four bits are still there: sixteen significant
      // digits fit, a seventeenth would push bits out. Leading zeros do no harm.
      if (addr >> 60) too_wide = true;
      addr = addr * 16 + static_cast<uint64_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    if (too_wide) continue;
    auto values = data_fields(*d->group(1));
    if (!values) continue;
    // Fields take consecutive addresses: "100: .byte 1, 2" puts 1 at 0x100 and 2 at 0x101. When
    // two lines cover the same address, the later one wins.
    for (size_t i = 0; i < values->size(); ++i) bytes[addr + i] = (*values)[i];
  }
  return ListingBytes(std::move(bytes));
}

ElfByteReader::ElfByteReader(const std::string& elf_path, std::shared_ptr<const ByteMemory> fallback,
                             logging::Logger& log)
    : fallback_(std::move(fallback)) {
  std::vector<SectionSpan> spans;
  try {
    auto elf = corvalent::ElfFile::open(elf_path);
    // Decided by the header type alone: a linked image may well place .text at address 0.
    const bool relocatable = elf->e_type() == ET_REL;
    std::map<uint32_t, uint64_t> bases;
    if (relocatable) bases = corvalent::synthetic_section_bases(elf->sections());
    for (const auto& section : elf->sections()) {
      if (section.type != SHT_PROGBITS) continue;
      if (relocatable ? !section.has_flag(SHF_EXECINSTR) : !section.has_flag(SHF_ALLOC)) continue;
      auto data = elf->section_data(section);
      if (data.empty()) continue;
      // A relocatable object's sections sit at the synthetic bases its listing uses.
      const uint64_t start = relocatable ? bases.at(section.index) : section.addr;
      spans.push_back({start, start + data.size(), std::vector<uint8_t>(data.begin(), data.end())});
    }
  } catch (const std::exception& e) {
    LOG_DEBUG(log, "could not read section image from {}: {}", elf_path, e.what());
    // Spans gathered before the failure are dropped too, so a half-read image is never used and
    // lookups rest on the fallback.
    spans.clear();
  }
  std::sort(spans.begin(), spans.end());
  spans_ = std::move(spans);
  // starts_ runs parallel to spans_, so it is filled after the sort: get() does a binary search in
  // one and uses the position as an index into the other.
  for (const auto& s : spans_) starts_.push_back(s.start);
}

std::optional<uint8_t> ElfByteReader::get(uint64_t addr) const {
  // Finds the first start above addr; the span before it is the candidate. With starts 0x100 and
  // 0x200, address 0x180 stops at 0x200 and selects the span at 0x100. An address at or past that
  // span's exclusive end goes to the fallback.
  auto it = std::upper_bound(starts_.begin(), starts_.end(), addr);
  if (it != starts_.begin()) {
    const SectionSpan& span = spans_[static_cast<size_t>(it - starts_.begin()) - 1];
    if (addr < span.end) return span.data[addr - span.start];
  }
  return fallback_ ? fallback_->get(addr) : std::nullopt;
}

std::unique_ptr<ByteMemory> build_pool(const FunctionAsm& func_asm, std::string_view asm_text,
                                       const std::string& elf_path, logging::Logger& log) {
  bool needed = false;
  for (const auto& [name, lines] : func_asm) {
    for (const auto& line : lines)
      if ((needed = is_cm_register_sp_adjust(line.text))) break;
    // Without this second break, the next function's lines would overwrite the true result.
    if (needed) break;
  }
  if (!needed) return nullptr;
  auto map = std::make_shared<ListingBytes>(parse_data_bytes(asm_text));
  if (elf_path.empty()) return std::make_unique<ListingBytes>(std::move(*map));
  auto reader = std::make_unique<ElfByteReader>(elf_path, map, log);
  if (reader->has_sections()) return reader;
  // The reader found no sections and is discarded here, so the listing bytes can be moved out of
  // the map it shares.
  return std::make_unique<ListingBytes>(std::move(*map));
}

}  // namespace hollenby
