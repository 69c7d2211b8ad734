// Times the symbol manager of one ELF beside `llvm-nm --demangle` on the same file.
//
// usage: symbol-bench [--list] [--log] ELF [DEBUG_ELF]
// Prints the number of symbols kept, both times in seconds and their ratio; exits 1 when
// the manager takes more than three times as long as llvm-nm. --list also prints every
// symbol (address, size, name, name_id, aliases); --log shows the manager's warnings.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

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
  bool list = false, log = false;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--list") list = true;
    else if (arg == "--log") log = true;
    else files.push_back(arg);
  }
  if (files.empty() || files.size() > 2) {
    std::fprintf(stderr, "usage: symbol-bench [--list] [--log] ELF [DEBUG_ELF]\n");
    return 2;
  }
  try {
    std::string path = files[0];
    auto quiet = &logging::get_logger("symbol-bench");
    quiet->set_level(log ? logging::WARNING : logging::ERROR);
    if (log) quiet->add_handler(std::make_shared<logging::StreamHandler>());

    auto start = std::chrono::steady_clock::now();
    std::shared_ptr<const corvalent::ElfFile> elf(corvalent::ElfFile::open(path));
    std::unique_ptr<corvalent::ElfFile> debug;
    if (files.size() > 1) debug = corvalent::ElfFile::open(files[1]);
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
    if (list) {
      for (const auto& [addr, s] : manager.elf_symbols()) {
        std::printf("%#llx %llu %s %s", static_cast<unsigned long long>(addr),
                    static_cast<unsigned long long>(s->size()), s->name().c_str(), s->name_id().c_str());
        for (const auto& a : s->aliases()) std::printf(" | %s", a->name().c_str());
        std::printf("\n");
      }
    }
    size_t aliases = 0;
    for (const auto& [addr, s] : manager.elf_symbols()) aliases += s->aliases().size();
    double ratio = nm_time > 0 ? manager_time / nm_time : 0;
    std::printf("symbols: %zu (+%zu aliases)\nsymbol manager: %.3f s\nllvm-nm --demangle: %.3f s\n"
                "ratio: %.2f\n",
                manager.elf_symbols().size(), aliases, manager_time, nm_time, ratio);
    return ratio <= 3.0 ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "symbol-bench: %s\n", e.what());
    return 2;
  }
}
