#include "trace/rimbault.h"

#include <algorithm>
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

}  // namespace

bool skipdata_for(const std::string& provided_architecture) {
  return corvalent::architecture_from_name(provided_architecture) ==
         corvalent::Architecture::ARM_CORTEXM;
}

Rimbault::Rimbault(logging::Logger& log, const std::string& cache_root)
    : logger_(&log),
      cache_dir_(posixpath::join(cache_root.empty() ? utility::get_cache_dir("") : cache_root,
                                 cache_folder)) {
  std::filesystem::create_directories(cache_dir_);
}

const std::string& Rimbault::hash_file(const std::string& file_path) {
  auto it = file_hash_.find(file_path);
  if (it != file_hash_.end()) return it->second;
  // Computed before inserting: a failure leaves nothing behind, and the next lookup tries again.
  std::string digest = utility::hash_file_xxh128(file_path);
  return file_hash_.emplace(file_path, std::move(digest)).first->second;
}

std::string Rimbault::cache_key(const std::string& elf_path, int arch, int mode,
                                const std::string& provided_architecture) {
  const std::string text = hash_file(elf_path) + ":" + std::to_string(arch) + ":" +
                           std::to_string(mode) + ":" + std::to_string(cache_version) + ":" +
                           (skipdata_for(provided_architecture) ? "1" : "0");
  return utility::hash_text_xxh128(text);
}

const ElfRimbault& Rimbault::get_elf_cache(const std::string& elf_path, int arch, int mode,
                                           const std::string& provided_architecture) {
  const std::string key = cache_key(elf_path, arch, mode, provided_architecture);
  if (auto it = elf_cache_.find(key); it != elf_cache_.end()) return it->second;

  const std::string file_name = key + cache_suffix;
  const std::string file_path = posixpath::join(cache_dir_, file_name);
  const bool skipdata = skipdata_for(provided_architecture);
  const utility::CacheHeader header{kCacheKind, cache_version, std::string(utility::program_version()),
                                    hash_file(elf_path), option_fingerprint(arch, mode, skipdata)};

  if (auto payload = utility::load_cache_file(file_path, header, logger_)) {
    if (auto entry = decode(*payload)) {
      LOG_INFO(*logger_, "loaded: {}. elf: {}", file_name, elf_path);
      return elf_cache_.emplace(key, std::move(*entry)).first->second;
    }
    LOG_DEBUG(*logger_, "cache file {}: malformed payload", file_path);
  }

  // A missing, unreadable or damaged file is regenerated and replaced.
  LOG_INFO(*logger_, "generating: {}. elf: {}", file_name, elf_path);
  ElfRimbault entry = generate_elf_cache(elf_path, arch, mode, provided_architecture, *logger_);
  const ElfRimbault& stored = elf_cache_.emplace(key, std::move(entry)).first->second;
  utility::dump_cache_file(file_path, header, encode(stored));
  return stored;
}

ElfRimbault Rimbault::generate_elf_cache(const std::string& elf_path, int arch, int mode,
                                         const std::string& provided_architecture,
                                         logging::Logger& log) {
  using namespace corvalent;
  std::shared_ptr<const ElfFile> elf = ElfFile::open(elf_path);
  // Either name of Cortex-M reaches the ELF facts by its canonical name; any other text
  // goes as given and is refused there.
  std::string provided = provided_architecture;
  if (auto a = architecture_from_name(provided_architecture)) provided = std::string(to_string(*a));
  const ElfFileInfo info(elf, elf_path, provided, &log);

  const Decoder css(info.architecture(), static_cast<cs_arch>(arch), static_cast<cs_mode>(mode),
                    skipdata_for(provided_architecture));
  const DisasmSymbolMap no_symbols;
  std::vector<ElfDisassembler::DataSequences> data_seqs =
      ElfDisassembler::marked_data_sequences(info, no_symbols, log);
  if (data_seqs.empty())
    data_seqs = ElfDisassembler::detect_data_sequences(info, css, no_symbols, log);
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

std::string Rimbault::get_asm_instructions(const std::string& elf_path, int arch, int mode,
                                           uint64_t start_addr, uint64_t end_addr,
                                           const std::string& provided_architecture) {
  const ElfRimbault& entry = get_elf_cache(elf_path, arch, mode, provided_architecture);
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
