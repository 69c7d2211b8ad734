// The disassembler on a whole image, as the analysis runs it: every function symbol of the
// symbol manager, literal pools from mapping symbols (or found by their loads), and the
// listing written to a stream.
#include <sstream>
#include <string_view>

#include "core/elf_file.h"
#include "core/elf_file_info.h"
#include "disasm/elf_disassembler.h"
#include "harness.h"
#include "symbols/symbol_manager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvalent;
  logging::Logger& logger = fuzzing::quiet_logger();
  fuzzing::guarded([&] {
    std::shared_ptr<const ElfFile> elf =
        ElfFile::from_bytes(std::string_view(reinterpret_cast<const char*>(data), size), "input.elf");
    ElfFileInfo info(elf, "input.elf", "", &logger);
    SymbolManager symbols(elf.get(), nullptr, "", info, true, logger);
    DisasmSymbolMap functions;
    for (const auto& [addr, sym] : symbols.elf_symbols())
      if (sym->type() == corvalent::elf::STT_FUNC) functions.insert({addr, {sym->name_id(), sym->size()}});
    std::ostringstream listing;
    ElfDisassembler::DisassembleOptions options{.listing = &listing, .include_unknown = (size & 1) != 0};
    ElfDisassembler::disassemble(info, functions, options, logger);
  });
  return 0;
}
