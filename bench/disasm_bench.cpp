// Times the disassembler on every function symbol of an ELF beside a plain capstone linear
// sweep of the same bytes (bench/capstone_sweep.h, in this process).
//
// usage: disasm-bench [--runs N] [--label NAME] [--min-seconds S] ELF
// The disassembler runs through its library entry as the slicer calls it: literal pools from
// mapping symbols or pc-relative loads, data words, jump tables. After two untimed passes
// of each, N rounds (default 5) are timed; the per-pass medians and the median of the
// per-round ratios are printed, then the result line. Exits 1 when the ratio is above 2.
// A pass over a small ELF takes a few tens of milliseconds, so a busy machine's scheduling
// could make the figure: within a round the two sides take turns pass by pass, each
// repeating until it has run at least S seconds (default 1; each side its own count), and
// a round's ratio compares their times per pass.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/capstone_sweep.h"

namespace {

constexpr double BOUND = 2.0;

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  double min_seconds = 1.0;
  std::string label, path;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    else if (arg == "--label" && i + 1 < argc) label = argv[++i];
    else if (arg == "--min-seconds" && i + 1 < argc) min_seconds = std::max(0.0, std::atof(argv[++i]));
    else path = arg;
  }
  if (path.empty()) {
    std::fprintf(stderr, "usage: disasm-bench [--runs N] [--label NAME] [--min-seconds S] ELF\n");
    return 2;
  }
  if (label.empty()) label = std::filesystem::path(path).filename().string();
  try {
    bench::LoadedElf loaded(path);
    auto& logger = bench::quiet_logger();
    auto ours = [&] { return corvalent::ElfDisassembler::disassemble(*loaded.info, loaded.functions, {}, logger); };
    bench::CapstoneSweep sweep(loaded);

    // The first passes pay for pages the later ones reuse.
    auto result = ours();
    ours();
    auto swept = sweep.run();
    sweep.run();
    bench::Stopwatch our_clock;
    ours();
    const double our_pass = our_clock.seconds();
    bench::Stopwatch sweep_clock;
    sweep.run();
    const double sweep_pass = sweep_clock.seconds();

    size_t instructions = 0, data_words = 0, tables = 0, bytes = 0;
    for (const auto& [addr, entry] : result) {
      if (!entry.asm_) continue;
      tables += entry.asm_->jump_tables.size();
      for (const auto& insn : entry.asm_->instructions) {
        (insn->is_data() ? data_words : instructions) += 1;
        bytes += insn->size;
      }
    }
    std::printf("%s: %zu function symbols\ndisassembler: %zu instructions, %zu data words, %zu jump tables, %zu bytes\n"
                "sweep: %zu instructions, %zu bytes, %zu undecodable units skipped\n",
                label.c_str(), loaded.functions.size(), instructions, data_words, tables, bytes, swept.instructions,
                swept.bytes, swept.skipped);

    auto passes_for = [&](double pass) {
      return std::max(1, static_cast<int>(std::ceil(min_seconds / std::max(pass, 1e-6))));
    };
    const int our_repeat = passes_for(our_pass), sweep_repeat = passes_for(sweep_pass);
    std::vector<double> our_times, sweep_times, ratios;
    for (int i = 0; i < runs; ++i) {
      double our_total = 0, sweep_total = 0;
      for (int k = 0; k < std::max(our_repeat, sweep_repeat); ++k) {
        if (k < our_repeat) {
          bench::Stopwatch clock;
          ours();
          our_total += clock.seconds();
        }
        if (k < sweep_repeat) {
          bench::Stopwatch clock;
          sweep.run();
          sweep_total += clock.seconds();
        }
      }
      our_times.push_back(our_total / our_repeat);
      sweep_times.push_back(sweep_total / sweep_repeat);
      ratios.push_back(our_times.back() / sweep_times.back());
    }
    double ratio = bench::median(ratios);
    std::printf("runs: %d rounds of %d pass(es) of ours and %d of the sweep, taking turns; medians per pass\n"
                "disassembler: %.3f s\ncapstone sweep: %.3f s\nratio: %.2f\n",
                runs, our_repeat, sweep_repeat, bench::median(our_times), bench::median(sweep_times), ratio);
    bench::print_result("disasm " + label, bench::seconds_text(bench::median(our_times)),
                        bench::seconds_text(bench::median(sweep_times), " capstone sweep"), ratio, "ratio <= 2",
                        ratio <= BOUND);
    return ratio <= BOUND ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "disasm-bench: %s\n", e.what());
    return 2;
  }
}
