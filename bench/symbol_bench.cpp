// Times the symbol manager of one ELF beside `llvm-nm --demangle` on the same file.
//
// usage: symbol-bench ELF [DEBUG_ELF]
// Prints the number of symbols kept, both times in seconds and their ratio; exits 1 when
// the manager takes more than three times as long as llvm-nm.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "core/elf_file.h"
#include "core/elf_file_info.h"
#include "support/subprocess.h"
#include "symbols/symbol_manager.h"

namespace {
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: symbol-bench ELF [DEBUG_ELF]\n");
    return 2;
  }
  try {
    std::string path = argv[1];
    auto quiet = &logging::get_logger("symbol-bench");
    quiet->set_level(logging::ERROR);

    auto start = std::chrono::steady_clock::now();
    std::shared_ptr<const corvalent::ElfFile> elf(corvalent::ElfFile::open(path));
    std::unique_ptr<corvalent::ElfFile> debug;
    if (argc > 2) debug = corvalent::ElfFile::open(argv[2]);
    corvalent::ElfFileInfo info(elf, path, "");
    corvalent::SymbolManager manager(elf.get(), debug.get(), "", info, false, *quiet);
    double manager_time = seconds_since(start);

    start = std::chrono::steady_clock::now();
    std::string nm = support::find_tool("LLVM_NM", "llvm-nm-16");
    auto r = support::run_process({nm, "--demangle", path});
    double nm_time = seconds_since(start);
    if (r.exit_code != 0) {
      std::fprintf(stderr, "llvm-nm failed: %s\n", r.err.c_str());
      return 2;
    }
    size_t aliases = 0;
    for (const auto& [addr, s] : manager.elf_symbols) aliases += s->aliases.size();
    double ratio = nm_time > 0 ? manager_time / nm_time : 0;
    std::printf("symbols: %zu (+%zu aliases)\nsymbol manager: %.3f s\nllvm-nm --demangle: %.3f s\n"
                "ratio: %.2f\n",
                manager.elf_symbols.size(), aliases, manager_time, nm_time, ratio);
    return ratio <= 3.0 ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "symbol-bench: %s\n", e.what());
    return 2;
  }
}
