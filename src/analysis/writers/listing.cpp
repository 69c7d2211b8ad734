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
#include <vector>

#include "analysis/writers/writers.h"
#include "cfg/lifter.h"
#include "cfg/recovery.h"

namespace corvalent {

// The listing of every CFG function, by address: "%08x <name>:\n", then "%8x:  mnemonic
// operands\n" per instruction of its blocks by address, an empty line between two functions.
// Names are those of the call graph and the symbol map, generated ones included.
void write_engine_listing(const RunContext& context, const cfg::Cfg& cfg, cfg::Lifter& lifter,
                          const RelevantFunctions& relevant_functions, OutputFile& out) {
  const bool rust = context.symbol_manager().is_rust();
  // Every listed address, sorted at the end to find those listed twice: a tree node per
  // instruction costs more than the listing.
  std::vector<uint64_t> listed;
  OutputBuffer buffer(out);
  std::string& text = buffer.text();
  bool first = true;
  for (const cfg::Function* f : cfg.functions.values()) {
    lifter.trim();  // no record is held from one function to the next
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
        listed.push_back(a);
        fmt::format_to(std::back_inserter(text), "{:8x}:  {} {}\n", a, insn->mnemonic.view(), insn->op_str);
        a += insn->size;
      }
    }
    buffer.flush_if_full();
  }
  // Instructions listed twice: one warning with their count, each address at debug level (a
  // real program can hold thousands, which would bury every other line of the log).
  std::sort(listed.begin(), listed.end());
  size_t duplicates = 0;
  for (size_t i = 1; i < listed.size(); ++i) {
    if (listed[i] != listed[i - 1] || (i >= 2 && listed[i - 2] == listed[i])) continue;
    LOG_DEBUG(context.logger(), "duplicate: {:x}", listed[i]);
    ++duplicates;
  }
  if (duplicates) LOG_WARNING(context.logger(), "asm duplicate addresses: {}", duplicates);
  buffer.flush();
  out.commit();
}

}  // namespace corvalent
