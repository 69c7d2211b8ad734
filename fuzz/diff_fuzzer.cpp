// One build's side of the binary diff: the ELF opened as a diff run opens it, every function
// disassembled, what each instruction refers to named (data flow, and the relocations and
// extern slots of a relocatable object), masked and hashed.
#include <string>

#include "analysis/run_context.h"
#include "diff/bindiff.h"
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvalent;
  logging::Logger& logger = fuzzing::quiet_logger();
  const std::string path = fuzzing::write_input(data, size, "input.elf");
  fuzzing::guarded([&] {
    AnalyserOptions options;
    options.elf_file_path = path;
    options.use_angr = false;
    options.caller_demangles = true;  // no c++filt per input
    RunContext elf(options, logger);
    Bindiff(elf, elf).analyse_elf_symbols(&elf, "base", false);
  });
  return 0;
}
