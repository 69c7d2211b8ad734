// Times CFG recovery (with the complete scan) of one ELF beside a plain capstone sweep of
// its executable sections, decoding with detail as recovery does. Prints one line per
// measurement; bench/cfg.sh puts llvm-objdump -d beside them.
//
// usage: cfg-bench ELF
#include <fmt/format.h>

#include <cstdio>

#include "bench/bench_support.h"
#include "cfg/recovery.h"

using namespace corvalent;
using namespace corvalent::cfg;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: cfg-bench ELF\n");
    return 2;
  }
  try {
    auto elf = ElfFile::open(argv[1]);
    Architecture arch = elf->e_machine() == elf::EM_AARCH64 ? Architecture::AARCH64 : Architecture::ARM_CORTEXM;

    bench::Stopwatch sweep_clock;
    auto image = Image::from_elf(*elf, arch);
    Decoder decoder(arch);
    const unsigned align = arch == Architecture::AARCH64 ? 4 : 2;
    size_t swept = 0;
    for (const Section& s : image->sections()) {
      if (!s.is_executable) continue;
      for (uint64_t off = 0; off < s.data.size();) {
        const uint8_t* p = s.data.data() + off;
        size_t left = s.data.size() - off;
        uint64_t addr = s.addr + off;
        Insn insn;
        if (decoder.next(p, left, addr, insn)) {
          ++swept;
          off += insn.size;
        } else {
          off += align;
        }
      }
    }
    double sweep = sweep_clock.seconds();

    bench::Stopwatch recovery_clock;
    auto image2 = Image::from_elf(*elf, arch);
    Lifter lifter(*image2);
    auto cfg = recover(*image2, lifter);
    double recovery = recovery_clock.seconds();
    size_t blocks = 0;
    for (const auto& [a, f] : cfg->functions.items()) blocks += f->local_blocks().size();
    fmt::print("capstone sweep: {:.3f} s ({} instructions)\n", sweep, swept);
    fmt::print("cfg recovery: {:.3f} s ({} functions, {} blocks)\n", recovery, cfg->functions.size(), blocks);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cfg-bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
