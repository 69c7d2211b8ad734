#include "trace/rimbault.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>

#include "core/constants.h"
#include "core/elf_file.h"
#include "core/elf_file_info.h"
#include "core/insn.h"
#include "disasm/elf_disassembler.h"
#include "support/posixpath.h"
#include "support/utility_cache.h"

namespace rimbault {

namespace {

constexpr const char* kCacheKind = "disassembly";

// Each line costs at least its address and length in the payload; a count that the
// remaining bytes cannot hold is a damaged file, never an allocation.
constexpr size_t kMinLineBytes = 8 + 4;
constexpr size_t kMinSectionBytes = 8 + 8 + 4;

std::string option_fingerprint(int arch, int mode, bool skipdata) {
  return std::to_string(arch) + ":" + std::to_string(mode) + ":" + (skipdata ? "skipdata" : "");
}

// Whether a symbol is a mapping symbol and, if so, whether it opens data ("$d") or code
// ("$t", "$a"); "$d.1" and the like mark too, "$dx" is an ordinary name.
std::optional<bool> mapping_marks_data(const corvalent::SymbolTableEntry& e) {
  if (e.type != corvalent::elf::STT_NOTYPE || !e.in_code_section) return std::nullopt;
  const std::optional<corvalent::ArmMarkers> marker = corvalent::arm_mapping_marker(e.name);
  if (marker == corvalent::ArmMarkers::DATA) return true;
  if (marker == corvalent::ArmMarkers::ARM_THUMB_CODE || marker == corvalent::ArmMarkers::ARM_32_CODE) return false;
  return std::nullopt;
}

// The stretches of the executable sections that the ELF's mapping symbols mark as data,
// read as a linker-aware disassembler reads them: a "$d" opens data that runs to the next
// "$t"/"$a" of its section, or to the section's end. Unlike the analysis of functions, a
// trace range may start anywhere (a pool just before a function, code no symbol covers),
// so the stretches are bounded by sections, not by function extents. None when the ELF
// has no mapping symbols.
std::vector<corvalent::ElfDisassembler::DataSequences> mapped_data(
    const corvalent::ElfFileInfo& info, const std::vector<corvalent::SymbolTableEntry>& entries,
    bool& has_markers) {
  std::map<uint64_t, bool> markers;  // address -> opens data
  for (const auto& e : entries)
    if (auto data = mapping_marks_data(e)) markers[e.addr] = *data;
  has_markers = !markers.empty();
  std::vector<corvalent::ElfDisassembler::DataSequences> out;
  for (const corvalent::ExecSection& sec : info.exec_sections()) {
    const uint64_t sec_end = sec.begin + sec.bytes.size();
    std::optional<uint64_t> open;
    for (auto it = markers.lower_bound(sec.begin); it != markers.end() && it->first < sec_end; ++it) {
      if (it->second) {
        if (!open) open = it->first;
      } else if (open) {
        if (it->first > *open) out.push_back({*open, it->first, true});
        open.reset();
      }
    }
    if (open && sec_end > *open) out.push_back({*open, sec_end, true});
  }
  return out;
}

}  // namespace

bool skipdata_for(int arch) { return arch == CS_ARCH_ARM; }

std::string facts_architecture(const std::string& provided_architecture) {
  std::string name = provided_architecture;
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  auto a = corvalent::architecture_from_name(name);
  if (!a) return provided_architecture;
  if (*a == corvalent::Architecture::ARM) return std::string(to_string(corvalent::Architecture::ARM_CORTEXM));
  return std::string(to_string(*a));
}

Rimbault::Rimbault(logging::Logger& log, const std::string& cache_root)
    : logger_(&log),
      cache_dir_(posixpath::join(cache_root.empty() ? utility::get_cache_dir("") : cache_root,
                                 cache_folder)) {
  std::filesystem::create_directories(cache_dir_);
}

std::string Rimbault::cache_key(const corvalent::OpenedElf& elf, int arch, int mode) {
  const std::string text = elf.digest + ":" + std::to_string(arch) + ":" +
                           std::to_string(mode) + ":" + std::to_string(cache_version) + ":" +
                           (skipdata_for(arch) ? "1" : "0");
  return utility::hash_text_xxh128(text);
}

const ElfRimbault& Rimbault::get_elf_cache(const corvalent::OpenedElf& elf, int arch, int mode,
                                           const std::string& provided_architecture) {
  const std::string& elf_path = elf.path;
  const std::string key = cache_key(elf, arch, mode);
  if (auto it = elf_cache_.find(key); it != elf_cache_.end()) return it->second;

  const std::string file_name = key + cache_suffix;
  const std::string file_path = posixpath::join(cache_dir_, file_name);
  const bool skipdata = skipdata_for(arch);
  const utility::CacheHeader header{kCacheKind, cache_version, utility::build_identity(),
                                    elf.digest, option_fingerprint(arch, mode, skipdata)};

  if (auto payload = utility::load_cache_file(file_path, header, logger_)) {
    if (auto entry = decode(*payload)) {
      LOG_INFO(*logger_, "loaded: {}. elf: {}", file_name, elf_path);
      return elf_cache_.emplace(key, std::move(*entry)).first->second;
    }
    LOG_DEBUG(*logger_, "cache file {}: malformed payload", file_path);
  }

  // A missing, unreadable or damaged file is regenerated and replaced.
  LOG_INFO(*logger_, "generating: {}. elf: {}", file_name, elf_path);
  ElfRimbault entry = generate_elf_cache(elf, arch, mode, provided_architecture, *logger_);
  const ElfRimbault& stored = elf_cache_.emplace(key, std::move(entry)).first->second;
  utility::dump_cache_file(file_path, header, encode(stored));
  return stored;
}

ElfRimbault Rimbault::generate_elf_cache(const corvalent::OpenedElf& opened, int arch, int mode,
                                         const std::string& provided_architecture,
                                         logging::Logger& log) {
  using namespace corvalent;
  const std::shared_ptr<const ElfFile>& elf = opened.file;
  const ElfFileInfo info(elf, opened.path, facts_architecture(provided_architecture), &log);

  const Decoder css(info.architecture(), static_cast<cs_arch>(arch), static_cast<cs_mode>(mode), skipdata_for(arch));
  // The ELF's own mapping symbols say where its data lies; only an ELF without them (a
  // stripped one) falls back to the pools its pc-relative loads read.
  const std::vector<SymbolTableEntry> entries = symbol_table_entries(info);
  bool has_markers = false;
  std::vector<ElfDisassembler::DataSequences> data_seqs;
  if (info.architecture() == Architecture::ARM_CORTEXM) {
    data_seqs = mapped_data(info, entries, has_markers);
    if (!has_markers)
      data_seqs = ElfDisassembler::detect_data_sequences(info, css, DisasmSymbolMap{}, log, &entries);
  }
  // The pools of a relocatable object lie at its synthetic section bases, while its lines
  // are keyed by sh_addr (0 for every section): applied here they would land in the wrong
  // section, so such an object is decoded without them.
  if (info.is_relocatable()) data_seqs.clear();

  ElfRimbault result;
  for (const ElfSection& section : elf->sections()) {
    if (!section.is_exec()) continue;
    const uint64_t beg = section.addr;
    const uint64_t end = beg + section.size;
    auto chunk = ElfDisassembler::disassemble_chunk(beg, end, beg, elf->section_data(section), css,
                                                    info.architecture(), {}, data_seqs, nullptr,
                                                    false, log);
    if (!chunk) continue;
    ElfAsmSection s{beg, end, {}};
    s.ins.reserve(chunk->instructions.size());
    for (const InsnPtr& insn : chunk->instructions) s.ins.emplace_back(insn->address, insn->text());
    result.sections.push_back(std::move(s));
  }
  return result;
}

std::string Rimbault::get_asm_instructions(const corvalent::OpenedElf& elf, int arch, int mode,
                                           uint64_t start_addr, uint64_t end_addr,
                                           const std::string& provided_architecture) {
  const ElfRimbault& entry = get_elf_cache(elf, arch, mode, provided_architecture);
  auto section = std::find_if(entry.sections.begin(), entry.sections.end(), [&](const auto& s) {
    return start_addr >= s.beg && end_addr < s.end;
  });
  std::string result;
  if (section == entry.sections.end()) return result;
  auto it = std::lower_bound(section->ins.begin(), section->ins.end(), start_addr,
                             [](const auto& line, uint64_t addr) { return line.first < addr; });
  for (; it != section->ins.end() && it->first <= end_addr; ++it) {
    if (!result.empty()) result += '\n';
    result += it->second;
  }
  return result;
}

std::string Rimbault::encode(const ElfRimbault& entry) {
  utility::ByteWriter w;
  w.u32(static_cast<uint32_t>(entry.sections.size()));
  for (const auto& s : entry.sections) {
    w.u64(s.beg);
    w.u64(s.end);
    w.u32(static_cast<uint32_t>(s.ins.size()));
    for (const auto& [addr, text] : s.ins) {
      w.u64(addr);
      w.str(text);
    }
  }
  return w.data();
}

std::optional<ElfRimbault> Rimbault::decode(std::string_view payload) {
  utility::ByteReader r(payload);
  auto count = r.u32();
  if (!count || *count > r.remaining() / kMinSectionBytes) return std::nullopt;
  ElfRimbault entry;
  entry.sections.resize(*count);
  for (auto& s : entry.sections) {
    auto beg = r.u64();
    auto end = r.u64();
    auto n = r.u32();
    if (!beg || !end || !n || *n > r.remaining() / kMinLineBytes) return std::nullopt;
    s.beg = *beg;
    s.end = *end;
    s.ins.reserve(*n);
    for (uint32_t i = 0; i < *n; ++i) {
      auto addr = r.u64();
      auto text = r.str();
      if (!addr || !text) return std::nullopt;
      // The range lookup searches by address: a file whose lines are out of order is damaged.
      if (!s.ins.empty() && *addr < s.ins.back().first) return std::nullopt;
      s.ins.emplace_back(*addr, std::move(*text));
    }
  }
  if (!r.at_end()) return std::nullopt;
  return entry;
}

}  // namespace rimbault
