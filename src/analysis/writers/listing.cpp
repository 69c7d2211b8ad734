// The assembly listing.
//
// On the capstone road the disassembler writes the listing while it decodes (its text is
// the disassembler's own, see ElfDisassembler in src/disasm), and the block builder commits
// it once the disassembly is complete. On the engine road the listing is written here from
// the recovered CFG, once the generated symbols exist, so that it names functions as the
// call graph and the symbol map do.
#include <fmt/format.h>

#include <iterator>
#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "analysis/writers/writers.h"
#include "cfg/lifter.h"
#include "cfg/recovery.h"

namespace corvalent {

namespace {

// Addresses, a bit each in pages of 64 KiB made as they are reached: the listing's every
// instruction costs a bit, not an entry of a list as long as the program.
class AddressBits {
 public:
  // Sets the bit of `addr`; whether it was set already.
  bool insert(uint64_t addr) {
    std::vector<uint64_t>& page = pages_[addr >> kPageShift];
    if (page.empty()) page.resize(kWords);
    const uint64_t offset = addr & kPageMask, mask = uint64_t{1} << (offset % 64);
    uint64_t& word = page[offset / 64];
    const bool was = (word & mask) != 0;
    word |= mask;
    return was;
  }
  // Every address set, ascending.
  std::vector<uint64_t> sorted() const {
    std::vector<uint64_t> keys;
    keys.reserve(pages_.size());
    for (const auto& [key, page] : pages_) keys.push_back(key);
    std::sort(keys.begin(), keys.end());
    std::vector<uint64_t> out;
    for (uint64_t key : keys) {
      const std::vector<uint64_t>& page = pages_.at(key);
      for (size_t w = 0; w < page.size(); ++w)
        for (uint64_t bits = page[w]; bits; bits &= bits - 1)
          out.push_back((key << kPageShift) + w * 64 + static_cast<unsigned>(__builtin_ctzll(bits)));
    }
    return out;
  }

 private:
  static constexpr unsigned kPageShift = 16;
  static constexpr uint64_t kPageMask = (uint64_t{1} << kPageShift) - 1;
  static constexpr size_t kWords = (size_t{1} << kPageShift) / 64;
  std::unordered_map<uint64_t, std::vector<uint64_t>> pages_;
};

}  // namespace

// The listing of every CFG function, by address: "%08x <name>:\n", then "%8x:  mnemonic
// operands\n" per instruction of its blocks by address, an empty line between two functions.
// Names are those of the call graph and the symbol map, generated ones included.
void write_engine_listing(const RunContext& context, const cfg::Cfg& cfg, cfg::Lifter& lifter,
                          const RelevantFunctions& relevant_functions, OutputFile& out) {
  const bool rust = context.symbol_manager().is_rust();
  // The addresses listed, and those listed more than once.
  AddressBits listed, twice;
  OutputBuffer buffer(out);
  std::string& text = buffer.text();
  bool first = true;
  for (const cfg::Function* f : cfg.functions.values()) {
    lifter.trim(cfg::Lifter::Keep::OLDEST);  // no record is held from one function to the next
    std::string name;
    if (auto it = relevant_functions.find(f->addr()); it != relevant_functions.end())
      name = rust ? it->second->name() : it->second->name_id();
    else if (context.use_gen_symbols())
      name = context.symbol_manager().get_prefixed_symbol_name(f->name());  // as a generated symbol would be named
    else
      name = f->name();
    fmt::format_to(std::back_inserter(text), "{}{:08x} <{}>:\n", first ? "" : "\n", f->addr(),
                   name);
    first = false;
    for (const cfg::BlockNode& b : f->blocks()) {
      for (uint64_t a = b.addr; a < b.addr + b.size;) {
        const Insn* insn = lifter.insn_at(a);
        if (!insn) break;
        if (listed.insert(a)) twice.insert(a);
        fmt::format_to(std::back_inserter(text), "{:8x}:  {} {}\n", a, insn->mnemonic.view(), insn->op_str);
        a += insn->size;
      }
    }
    buffer.flush_if_full();
  }
  // Instructions listed twice: one warning with their count, each address at debug level (a
  // real program can hold thousands, which would bury every other line of the log).
  const std::vector<uint64_t> duplicated = twice.sorted();
  for (uint64_t a : duplicated) LOG_DEBUG(context.logger(), "duplicate: {:x}", a);
  const size_t duplicates = duplicated.size();
  if (duplicates) LOG_WARNING(context.logger(), "asm duplicate addresses: {}", duplicates);
  buffer.flush();
  out.commit();
}

}  // namespace corvalent
