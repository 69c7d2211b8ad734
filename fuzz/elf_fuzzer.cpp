// Opening an ELF as the analysis does: the reader, its facts, the symbol manager (with its
// PLT stubs) and the relocation index of a relocatable object.
#include <string_view>

#include "core/elf_file.h"
#include "core/elf_file_info.h"
#include "harness.h"
#include "symbols/caskey.h"
#include "symbols/hadrix.h"
#include "symbols/symbol_manager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvalent;
  logging::Logger& logger = fuzzing::quiet_logger();
  fuzzing::guarded([&] {
    std::shared_ptr<const ElfFile> elf =
        ElfFile::from_bytes(std::string_view(reinterpret_cast<const char*>(data), size), "input.elf");
    ElfFileInfo info(elf, "input.elf", "", &logger);
    // The caller demangles: no c++filt per input.
    SymbolManager symbols(elf.get(), nullptr, "", info, true, logger);
    caskey::get_dyn_elf_symbols(*elf, info.cs_arch(), info.cs_mode(), logger);
    auto relocations = hadrix::RelocationIndex::build(info);
    for (const auto& ref : relocations) {
      relocations.symbol_address(ref);
      relocations.target_address(ref);
    }
  });
  return 0;
}
