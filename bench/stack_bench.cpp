// The stack depth report of one ELF, timed: the report of every entry named in a file (one
// name a line; empty: the call graph's roots) written as JSON, and the seconds the report
// took printed on standard output. bench/stack_real.sh compares the JSON with what GCC
// recorded of the same build.
//   stack-bench ELF ARCHITECTURE ENTRIES_FILE OUT_JSON
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "stack/entries.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s ELF ARCHITECTURE ENTRIES_FILE OUT_JSON\n", argv[0]);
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
  logging::get_logger("hollenby").set_level(logging::ERROR);
  try {
    bench::Stopwatch clock;
    const nlohmann::ordered_json report = hollenby::analyze_hollenby(argv[1], std::string(argv[2]), options);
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
