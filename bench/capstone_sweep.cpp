// The reference of the disassembler benchmark: a plain capstone linear sweep over the bytes
// of every function symbol of an ELF, with the capstone architecture and mode the toolkit
// picks for that ELF and instruction details on (the disassembler needs them too). No pools,
// no tables, no records kept: an undecodable unit (2 bytes in Thumb, 4 elsewhere) is skipped.
//
// usage: capstone-sweep [--repeat K] ELF
// Reads the ELF and its symbols untimed, sweeps once untimed (so both sides run warm), then
// times K sweeps (default 1) and prints what one decoded and "seconds: S", S the time of
// one sweep.
#include <capstone/capstone.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <exception>

#include "bench/bench_support.h"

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
    const corvalent::ElfFileInfo& info = *loaded.info;
    csh handle;
    if (cs_open(static_cast<cs_arch>(info.cs_arch.value_or(0)), static_cast<cs_mode>(info.cs_mode.value_or(0)), &handle) != CS_ERR_OK) {
      std::fprintf(stderr, "capstone-sweep: capstone refuses the architecture of %s\n", path);
      return 2;
    }
    cs_option(handle, CS_OPT_DETAIL, CS_OPT_ON);
    const size_t unit = (info.cs_mode.value_or(0) & CS_MODE_THUMB) ? 2 : 4;
    cs_insn* insn = cs_malloc(handle);

    size_t instructions = 0, bytes = 0, skipped = 0;
    auto sweep = [&] {
      instructions = bytes = skipped = 0;
      for (const auto& [addr, symbol] : loaded.functions) {
        auto section = std::find_if(info.exec_sections.begin(), info.exec_sections.end(),
                                    [&](const corvalent::ExecSection& s) { return s.contains(addr); });
        if (section == info.exec_sections.end() || symbol.size == 0) continue;
        uint64_t end = std::min(addr + symbol.size, section->end + 1);
        const uint8_t* code = section->bytes.data() + (addr - section->begin);
        size_t left = end - addr;
        uint64_t address = addr;
        bytes += left;
        while (left > 0) {
          if (cs_disasm_iter(handle, &code, &left, &address, insn)) {
            ++instructions;
            continue;
          }
          size_t step = std::min(unit, left);
          code += step, left -= step, address += step;
          ++skipped;
        }
      }
    };
    sweep();
    bench::Stopwatch clock;
    for (int i = 0; i < repeat; ++i) sweep();
    double seconds = clock.seconds() / repeat;
    cs_free(insn, 1);
    cs_close(&handle);
    std::printf("sweep: %zu instructions, %zu bytes, %zu undecodable units skipped\nseconds: %.6f\n", instructions,
                bytes, skipped, seconds);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "capstone-sweep: %s\n", e.what());
    return 2;
  }
}
