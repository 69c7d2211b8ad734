// What the benchmark programs share: an ELF read the way the slicer reads it (file,
// ELF facts, symbol manager), its function symbols, a clock, medians, and the result line
// that `make bench` collects into its table.
//
// A result line is one line of standard output:
//   BENCH|<benchmark>|<ours>|<reference>|<ratio>|<bound>|<holds: yes or no>
// Each field is free text without "|"; every benchmark under bench/ prints one or more.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/elf_file.h"
#include "core/elf_file_info.h"
#include "disasm/elf_disassembler.h"
#include "support/log.h"
#include "symbols/symbol_manager.h"

namespace bench {

class Stopwatch {
 public:
  double seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// A quiet logger: the benchmarks time work, not messages.
inline logging::Logger& quiet_logger() {
  auto& logger = logging::get_logger("bench");
  logger.set_level(logging::ERROR);
  return logger;
}

// One ELF as the slicer holds it. The function symbols are every STT_FUNC record the
// symbol manager keeps, in its order, as the disassembler takes them.
struct LoadedElf {
  std::shared_ptr<const corvalent::ElfFile> elf;
  std::unique_ptr<corvalent::ElfFileInfo> info;
  std::unique_ptr<corvalent::SymbolManager> symbols;
  corvalent::DisasmSymbolMap functions;

  explicit LoadedElf(const std::string& path) {
    elf = corvalent::ElfFile::open(path);
    info = std::make_unique<corvalent::ElfFileInfo>(elf, path, "");
    symbols = std::make_unique<corvalent::SymbolManager>(elf.get(), nullptr, "", *info, false, quiet_logger());
    for (const auto& [addr, sym] : symbols->elf_symbols()) {
      if (sym->type() == corvalent::elf::STT_FUNC)
        functions.insert({addr, corvalent::DisasmSymbol{sym->name_id(), sym->size()}});
    }
  }
};

// "1.234 s" and what follows it, as a result line's time fields read.
inline std::string seconds_text(double seconds, const char* what = "") {
  char text[64];
  std::snprintf(text, sizeof text, "%.3f s%s", seconds, what);
  return text;
}

inline void print_result(const std::string& benchmark, const std::string& ours, const std::string& reference,
                         double ratio, const std::string& bound, bool holds) {
  std::printf("BENCH|%s|%s|%s|%.2f|%s|%s\n", benchmark.c_str(), ours.c_str(), reference.c_str(), ratio,
              bound.c_str(), holds ? "yes" : "no");
  std::fflush(stdout);
}

}  // namespace bench
