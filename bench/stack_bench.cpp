// The stack depth report of one ELF, timed: the report of every entry named in a file (one
// name a line; empty: the call graph's roots) written as JSON, and the seconds the report
// took printed on standard output. bench/stack_real.sh compares the JSON with what GCC
// recorded of the same build.
//   stack-bench ELF ARCHITECTURE ENTRIES_FILE OUT_JSON [BUDGET [--no-engine-targets]]
// With a budget each entry gets its verdict; --no-engine-targets leaves out the call targets
// the CFG engine proved, so that the verdicts show what they are worth.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "driver/process.h"
#include "stack/entries.h"
#include "stack/listing_frames.h"

int main(int argc, char** argv) {
  if (argc < 5 || argc > 7 || (argc == 7 && std::strcmp(argv[6], "--no-engine-targets") != 0)) {
    std::fprintf(stderr, "usage: %s ELF ARCHITECTURE ENTRIES_FILE OUT_JSON [BUDGET [--no-engine-targets]]\n", argv[0]);
    return 2;
  }
  hollenby::StackOptions options;
  std::ifstream entries(argv[3]);
  if (!entries) {
    std::fprintf(stderr, "%s: cannot read the entries file\n", argv[3]);
    return 2;
  }
  std::vector<std::string> names;
  for (std::string line; std::getline(entries, line);)
    if (!line.empty()) names.push_back(line);
  if (!names.empty()) options.entry_functions = names;
  if (argc > 5) options.stack_budget = std::stoll(argv[5]);
  const bool engine_targets = argc < 7;
  logging::get_logger("hollenby").set_level(logging::ERROR);
  try {
    bench::Stopwatch clock;
    const auto measure = [](std::string_view asm_text, corvalent::Architecture arch, const std::string& elf,
                            const corvalent::StackFrames* frames) {
      return hollenby::measure_listing(asm_text, arch, elf, logging::get_logger("hollenby"), frames);
    };
    const auto process = [engine_targets](const corvalent::ProcessOptions& o) {
      corvalent::ProcessOptions run = o;
      if (!engine_targets) run.resolved_branches = nullptr;
      corvalent::process(run);
    };
    const nlohmann::ordered_json report =
        hollenby::detail::analyze_hollenby(argv[1], std::string(argv[2]), options, {}, measure, process);
    const double seconds = clock.seconds();
    std::ofstream out(argv[4]);
    out << report.dump(1) << '\n';
    if (!out) {
      std::fprintf(stderr, "%s: cannot write the report\n", argv[4]);
      return 2;
    }
    std::printf("%.3f\n", seconds);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", argv[1], e.what());
    return 2;
  }
  return 0;
}
