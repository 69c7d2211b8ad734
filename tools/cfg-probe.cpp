// cfg-probe: prints the code regions, functions, blocks, edges and call sites that the
// CFG engine recovers from an ELF, its resolved, unresolved and open indirect jumps ("open
// SITE FUNCTION NAME known=N": a jump whose targets are not all known), and the coverage
// figure of its function symbols.
// Test equipment for the engine's tests and for debugging; not a user program.
//
// usage: cfg-probe [--arch aarch64|armcortexm] [--no-scan] [--no-resolve] [--summary]
//                  [--missed] ELF
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "cfg/coverage.h"
#include "cfg/recovery.h"
#include "core/constants.h"
#include "support/argparse.h"
#include "support/errors.h"
#include "support/exit_status.h"

using namespace corvalent;
using namespace corvalent::cfg;

// Recovers the control flow of one ELF and prints it as plain text lines. The ELF becomes an
// Image, a Lifter is built over that image, and recover() turns both into the cfg that the rest of
// main reads. The listing comes first unless --summary is given, then the totals and the coverage
// line, then the missed instructions if asked for. Image and lifter stay in use after recovery,
// because the open jumps and the coverage are worked out from them.
int main(int argc, char** argv) {
  using argparse::Action;
  argparse::ArgumentParser parser("cfg-probe", "Prints what the CFG engine recovers from an ELF.");
  parser.add_argument({.flags = {"--arch"}, .default_value = std::string(), .help = "architecture (default: from the ELF)"});
  parser.add_argument({.flags = {"--no-scan"}, .action = Action::STORE_TRUE, .help = "no complete scan of the code"});
  parser.add_argument({.flags = {"--no-resolve"}, .action = Action::STORE_TRUE, .help = "leave indirect jumps unresolved"});
  parser.add_argument({.flags = {"--summary"}, .action = Action::STORE_TRUE, .help = "print the totals only"});
  parser.add_argument({.flags = {"--missed"}, .action = Action::STORE_TRUE,
                       .help = "list the symbol instructions in no block"});
  parser.add_argument({.dest = "elf", .help = "ELF file"});
  int status = 0;
  // An empty result ends the run here with the code left in status, before any file is opened.
  std::optional<argparse::Namespace> args = argparse::run_parser(parser, argc, argv, status);
  if (!args) return status;
  const std::string path = args->str("elf"), arch_name = args->str("arch");
  const bool summary = args->flag("summary"), missed = args->flag("missed");
  RecoveryOptions opts;
  // The switches can only turn a step off; without them the defaults of RecoveryOptions stand.
  if (args->flag("no_scan")) opts.force_complete_scan = false;
  if (args->flag("no_resolve")) opts.resolve_indirect_jumps = false;
  try {
    auto elf = ElfFile::open(path);
    // Without --arch, every machine other than AArch64 is treated as Cortex-M.
    Architecture arch = elf->e_machine() == elf::EM_AARCH64 ? Architecture::AARCH64 : Architecture::ARM_CORTEXM;
    if (!arch_name.empty()) {
      // An unknown name throws inside the try, so it is reported like an unreadable ELF and exits
      // with 1.
      auto a = architecture_from_name(arch_name);
      if (!a) throw CorvalentException(CorvalentError::BAD_INPUT_ERROR, "unknown architecture " + arch_name);
      arch = *a;
    }
    // The measured span covers building the image, the lifter and the recovery, but not opening
    // the ELF, the printing or the coverage.
    auto t0 = std::chrono::steady_clock::now();
    auto image = Image::from_elf(*elf, arch);
    Lifter lifter(*image);
    auto cfg = recover(*image, lifter, opts);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Summed outside the summary check because the totals line is printed in both modes. The sums
    // are per function, and blocks are counted from local_blocks() while the listing walks
    // blocks().
    uint64_t blocks = 0, edges = 0, calls = 0;
    for (const auto& [fa, f] : cfg->functions.items()) {
      blocks += f->local_blocks().size();
      edges += f->transition_graph().edge_count();
      calls += f->call_sites().size();
    }
    if (!summary) {
      for (const auto& r : cfg->regions) fmt::print("region {:#x} {:#x}\n", r.start, r.end);
      for (const auto& [fa, f] : cfg->functions.items()) {
        fmt::print("function {:#x} {} size={}{}{}{}\n", fa, f->name(), f->size(), f->is_plt() ? " plt" : "",
                   f->is_alignment() ? " alignment" : "", f->returning() ? "" : " noreturn");
        for (const auto& b : f->blocks()) {
          fmt::print("  block {:#x} {}\n", b.addr, b.size);
          // Only the destination is printed; the source is the block line above.
          for (const auto& e : f->transition_graph().out_edges(b.addr)) {
            fmt::print("    edge {:#x} {}{}\n", e.dst, to_string(e.type), e.outside ? " outside" : "");
          }
        }
        // A call without a known target shows -1 and one without a return address shows none, so
        // the line keeps its number of fields.
        for (const auto& [site, cs] : f->call_sites()) {
          fmt::print("  call {:#x} {} {}\n", site, cs.target ? fmt::format("{:#x}", *cs.target) : "-1",
                     cs.return_addr ? fmt::format("{:#x}", *cs.return_addr) : "none");
        }
      }
      // Each target brings its own leading space: site 0x100 with targets 0x200 and 0x240 gives
      // "jump 0x100 0x200 0x240".
      for (const auto& [site, targets] : cfg->indirect_jumps) {
        std::string list;
        for (uint64_t t : targets) list += fmt::format(" {:#x}", t);
        fmt::print("jump {:#x}{}\n", site, list);
      }
      for (uint64_t u : cfg->unresolved_jumps) fmt::print("unresolved {:#x}\n", u);
      for (const OpenJump& j : open_jumps(*cfg, lifter))
        fmt::print("open {:#x} {:#x} {} known={}\n", j.site, j.function, cfg->functions.get(j.function)->name(), j.known);
      for (const auto& p : cfg->problems) fmt::print("problem {}\n", p);
    }
    Coverage c = symbol_coverage(*image, lifter, *cfg);
    fmt::print("functions {} blocks {} edges {} call_sites {} resolved_jumps {} unresolved_jumps {}\n",
               cfg->functions.size(), blocks, edges, calls, cfg->indirect_jumps.size(),
               cfg->unresolved_jumps.size());
    fmt::print("coverage symbols {} instructions {} in_one_block {} in_none {} in_several {}\n", c.symbols,
               c.instructions, c.in_one, c.in_none, c.in_several);
    // Independent of --summary: with both switches the output is the totals followed by the missed
    // addresses.
    if (missed) {
      for (uint64_t m : c.missed) fmt::print("missed {:#x}\n", m);
    }
    // Goes to standard error, so the varying time does not disturb a comparison of standard
    // output.
    fmt::print(stderr, "recovery seconds {:.3f}\n", secs);
  } catch (const std::exception& e) {
    corvalent::report_failure(e, "cfg-probe");
    return 1;
  }
  return 0;
}
