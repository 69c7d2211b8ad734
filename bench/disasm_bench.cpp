// Times the disassembler on every function symbol of an ELF beside a plain capstone linear
// sweep of the same bytes (the program capstone-sweep, built beside this one).
//
// usage: disasm-bench [--runs N] [--label NAME] ELF
// The disassembler runs through its library entry as the slicer calls it: literal pools from
// mapping symbols or pc-relative loads, data words, jump tables. After one untimed run of
// each, N pairs (default 5) alternate a run of ours and a run of the sweep; the medians and
// the median of the per-pair ratios are printed, then the result line. Exits 1 when the
// ratio is above 2. A run of a small ELF repeats its work until it lasts about a quarter
// of a second (the same number of times on both sides, figures per pass), so that a busy
// machine's scheduling does not make the figure.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "support/subprocess.h"

namespace {

constexpr double BOUND = 2.0;

// The sweep's own timing of its work (its ELF reading stays out, as ours does).
double run_sweep(const std::string& sweep, const std::string& elf, int repeat, std::string* report) {
  auto r = support::run_process({sweep, "--repeat", std::to_string(repeat), elf});
  if (r.exit_code != 0) throw std::runtime_error("capstone-sweep failed: " + r.err);
  auto at = r.out.find("seconds: ");
  if (at == std::string::npos) throw std::runtime_error("capstone-sweep printed no time");
  if (report) *report = r.out.substr(0, at);
  return std::strtod(r.out.c_str() + at + 9, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  std::string label, path;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    else if (arg == "--label" && i + 1 < argc) label = argv[++i];
    else path = arg;
  }
  if (path.empty()) {
    std::fprintf(stderr, "usage: disasm-bench [--runs N] [--label NAME] ELF\n");
    return 2;
  }
  if (label.empty()) label = std::filesystem::path(path).filename().string();
  try {
    const std::string sweep =
        support::find_tool("CAPSTONE_SWEEP", (std::filesystem::path(argv[0]).parent_path() / "capstone-sweep").string());
    bench::LoadedElf loaded(path);
    auto& logger = bench::quiet_logger();
    auto ours = [&] { return corvalent::ElfDisassembler::disassemble(*loaded.info, loaded.functions, {}, logger); };

    auto result = ours();
    ours();  // the first runs pay for pages the later ones reuse
    bench::Stopwatch warm;
    ours();
    const int repeat = std::max(1, static_cast<int>(std::ceil(0.25 / std::max(warm.seconds(), 1e-6))));
    size_t instructions = 0, data_words = 0, tables = 0, bytes = 0;
    for (const auto& [addr, entry] : result) {
      if (!entry.asm_) continue;
      tables += entry.asm_->jump_tables.size();
      for (const auto& insn : entry.asm_->instructions) {
        (insn->is_data() ? data_words : instructions) += 1;
        bytes += insn->size;
      }
    }
    std::string sweep_report;
    run_sweep(sweep, path, 1, &sweep_report);
    std::printf("%s: %zu function symbols\ndisassembler: %zu instructions, %zu data words, %zu jump tables, %zu bytes\n%s",
                label.c_str(), loaded.functions.size(), instructions, data_words, tables, bytes, sweep_report.c_str());

    std::vector<double> our_times, sweep_times, ratios;
    for (int i = 0; i < runs; ++i) {
      bench::Stopwatch clock;
      for (int k = 0; k < repeat; ++k) ours();
      our_times.push_back(clock.seconds() / repeat);
      sweep_times.push_back(run_sweep(sweep, path, repeat, nullptr));
      ratios.push_back(our_times.back() / sweep_times.back());
    }
    double ratio = bench::median(ratios);
    std::printf("runs: %d pairs of %d pass(es) each, medians per pass\ndisassembler: %.3f s\ncapstone sweep: %.3f s\nratio: %.2f\n", runs, repeat,
                bench::median(our_times), bench::median(sweep_times), ratio);
    bench::print_result("disasm " + label, bench::seconds_text(bench::median(our_times)),
                        bench::seconds_text(bench::median(sweep_times), " capstone sweep"), ratio, "ratio <= 2",
                        ratio <= BOUND);
    return ratio <= BOUND ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "disasm-bench: %s\n", e.what());
    return 2;
  }
}
