// The disassembler benchmark's reference on its own (bench/capstone_sweep.h): a plain
// capstone linear sweep over the bytes of every function symbol of an ELF.
//
// usage: capstone-sweep [--repeat K] ELF
// Reads the ELF and its symbols untimed, sweeps once untimed (so that the timed sweeps run
// warm), then times K sweeps (default 1) and prints what one decoded and "seconds: S", S
// the time of one sweep.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "bench/bench_support.h"
#include "bench/capstone_sweep.h"

int main(int argc, char** argv) {
  int repeat = 1;
  const char* path = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--repeat" && i + 1 < argc) repeat = std::max(1, std::atoi(argv[++i]));
    else path = argv[i];
  }
  if (!path) {
    std::fprintf(stderr, "usage: capstone-sweep [--repeat K] ELF\n");
    return 2;
  }
  try {
    bench::LoadedElf loaded(path);
    bench::CapstoneSweep sweep(loaded);
    auto counts = sweep.run();
    bench::Stopwatch clock;
    for (int i = 0; i < repeat; ++i) counts = sweep.run();
    double seconds = clock.seconds() / repeat;
    std::printf("sweep: %zu instructions, %zu bytes, %zu undecodable units skipped\nseconds: %.6f\n",
                counts.instructions, counts.bytes, counts.skipped, seconds);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "capstone-sweep: %s\n", e.what());
    return 2;
  }
}
