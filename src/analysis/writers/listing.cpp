// The assembly listing.
//
// On the capstone road the disassembler writes the listing while it decodes (its text is
// the disassembler's own, see ElfDisassembler in src/disasm), and the block builder commits
// it once the disassembly is complete. On the engine road the listing is written here from
// the recovered CFG, once the generated symbols exist, so that it names functions as the
// call graph and the symbol map do. On AArch64 its text is decoded and written on a thread
// of its own while the analysis goes on: each instruction decodes alone there, as the
// listing's own decoder can decode it. On Thumb an instruction inside an IT block reads
// by its IT, which the lifter decodes with it: the listing is then written on the
// analysis's thread.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <iterator>
#include <string>
#include <unordered_map>
#include <vector>

#include "analysis/writers/writers.h"
#include "cfg/lifter.h"
#include "cfg/recovery.h"
#include "support/text.h"
#include "support/thread_pool.h"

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

void append_header(std::string& text, bool first, uint64_t addr, std::string_view name) {
  // A name is read back from this line: its line breaks are escaped.
  fmt::format_to(std::back_inserter(text), "{}{:08x} <{}>:\n", first ? "" : "\n", addr,
                 text::escape_line_breaks(name));
}

void append_line(std::string& text, uint64_t addr, const Insn& insn) {
  fmt::format_to(std::back_inserter(text), "{:8x}:  {} {}\n", addr, insn.mnemonic.view(), insn.op_str);
}

// Instructions listed twice: one warning with their count, each address at debug level (a
// real program can hold thousands, which would bury every other line of the log). The
// messages name the listing's writer, as they always have.
void log_duplicates(const RunContext& context, const AddressBits& twice) {
  const std::vector<uint64_t> duplicated = twice.sorted();
  logging::Logger& log = context.logger();
  for (uint64_t a : duplicated) CLOG_AS(log, logging::DEBUG, "write_engine_listing", "duplicate: {:x}", a);
  if (const size_t duplicates = duplicated.size())
    CLOG_AS(log, logging::WARNING, "write_engine_listing", "asm duplicate addresses: {}", duplicates);
}

}  // namespace

// The call graph's name and the symbol map's, generated ones included.
std::string engine_function_name(const RunContext& context, const RelevantFunctions& relevant_functions,
                                 const cfg::Function& f) {
  if (auto it = relevant_functions.find(f.addr()); it != relevant_functions.end())
    return context.symbol_manager().is_rust() ? it->second->name() : it->second->name_id();
  if (context.use_gen_symbols())
    return context.symbol_manager().get_prefixed_symbol_name(f.name());  // as a generated symbol would be named
  return f.name();
}

// What the listing's text is written from: the functions in the listing's order, their
// names, and where the walk stopped inside a block, at an address where nothing decodes
// (block address -> that address; a block listed to its end has none). Nothing here
// changes while the text is written.
struct EngineListing::Text {
  Text(const cfg::Lifter& lifter, OutputFile& out) : lifter(lifter), out(out) {}
  const cfg::Lifter& lifter;
  OutputFile& out;
  std::vector<const cfg::Function*> functions;
  std::vector<std::string> names;
  std::unordered_map<uint64_t, uint64_t> stops;
  std::unordered_map<uint64_t, size_t> unresolved;  // jump -> targets known
  uint64_t end_of(const cfg::BlockNode& b) const {
    if (stops.empty()) return b.addr + b.size;
    // Another function's block at the same address may be shorter than the one that stopped.
    auto it = stops.find(b.addr);
    return it == stops.end() ? b.addr + b.size : std::min(b.addr + b.size, it->second);
  }
  std::atomic<bool> cancel = false;
  std::exception_ptr error;
};

// The listing of every CFG function that kept blocks, by address: "%08x <name>:\n", then
// "%8x:  mnemonic operands\n" per instruction of its blocks by address (an unresolved
// jump's note under its line), an empty line between two functions.
EngineListing::EngineListing(const RunContext& context, const cfg::Cfg& cfg, cfg::Lifter& lifter,
                             const RelevantFunctions& relevant_functions, OutputFile& out,
                             std::unordered_map<uint64_t, size_t> unresolved)
    : text_(std::make_unique<Text>(lifter, out)) {
  text_->unresolved = std::move(unresolved);
  // The walk over the listing's instructions, on this thread, without their records: which
  // addresses decode is known from the lifter's decoding, and an address no pass decoded
  // yet is decoded here. It takes the names, where a block's listing stops short, and the
  // addresses listed more than once.
  AddressBits listed, twice;
  // A function whose blocks went to the symbol that holds them (padding, code a symbol's
  // size covers) lists nothing: no header either.
  for (const cfg::Function* f : cfg.functions.values())
    if (!f->local_blocks().empty()) text_->functions.push_back(f);
  text_->names.reserve(text_->functions.size());
  for (const cfg::Function* f : text_->functions) {
    lifter.trim(cfg::Lifter::Keep::OLDEST);  // no record is held from one function to the next
    text_->names.push_back(engine_function_name(context, relevant_functions, *f));
    for (const cfg::BlockNode& b : f->blocks()) {
      for (uint64_t a = b.addr; a < b.addr + b.size;) {
        unsigned size = lifter.size_at(a);
        if (!size) {
          const Insn* insn = lifter.insn_at(a);
          if (!insn) {
            text_->stops.emplace(b.addr, a);
            break;
          }
          size = insn->size;
        }
        if (listed.insert(a)) twice.insert(a);
        a += size;
      }
    }
  }
  log_duplicates(context, twice);
  // The text, over the addresses the walk listed: `insn_at(a)` gives the instruction at `a`,
  // decoded again; the output is committed once it is whole.
  auto write_text = [text = text_.get()](auto&& insn_at) {
    OutputBuffer buffer(text->out);
    std::string& out = buffer.text();
    for (size_t i = 0; i < text->functions.size(); ++i) {
      if (text->cancel) return;
      const cfg::Function& f = *text->functions[i];
      append_header(out, i == 0, f.addr(), text->names[i]);
      for (const cfg::BlockNode& b : f.blocks()) {
        for (uint64_t a = b.addr, end = text->end_of(b); a < end;) {
          const Insn* insn = insn_at(a);
          if (!insn) break;  // it decoded on the walk: not met
          append_line(out, a, *insn);
          if (!text->unresolved.empty()) {
            if (auto u = text->unresolved.find(a); u != text->unresolved.end()) out += unresolved_jump_note_line(u->second);
          }
          a += insn->size;
        }
      }
      buffer.flush_if_full();
    }
    buffer.flush();
    text->out.commit();
  };
  if (context.architecture() != Architecture::AARCH64 || support::available_cpu_count() < 2) {
    // By the lifter, which decodes an instruction inside an IT block with its IT. Nothing
    // is held from one instruction to the next.
    write_text([&](uint64_t a) {
      lifter.trim(cfg::Lifter::Keep::OLDEST);
      return lifter.insn_at(a);
    });
    return;
  }
  // By the listing's own decoder, each instruction alone, on a thread of its own.
  thread_ = std::thread([text = text_.get(), write_text, arch = context.architecture()] {
    try {
      const Decoder decoder(arch);
      Insn insn;
      write_text([&](uint64_t a) -> const Insn* {
        insn = Insn{};
        return text->lifter.decode_with(decoder, a, insn) ? &insn : nullptr;
      });
    } catch (...) {
      text->error = std::current_exception();
    }
  });
}

EngineListing::~EngineListing() {
  if (!thread_.joinable()) return;
  text_->cancel = true;
  thread_.join();
}

void EngineListing::finish() {
  if (!thread_.joinable()) return;
  thread_.join();
  if (text_->error) std::rethrow_exception(text_->error);
}

}  // namespace corvalent
