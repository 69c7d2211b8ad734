#include "stack/listing_frames.h"

#include "stack/byte_memory.h"
#include "stack/frame_size.h"

namespace hollenby {

MeasuredListing measure_listing(std::string_view asm_text, corvalent::Architecture arch, const std::string& elf_path,
                                logging::Logger& log) {
  MeasuredListing out;
  AddrToName headers;
  FunctionAsm func_asm = parse_functions_with_addrs(asm_text, &headers);
  std::unique_ptr<ByteMemory> pool;
  if (arch == corvalent::Architecture::ARM_CORTEXM) pool = build_pool(func_asm, asm_text, elf_path, log);
  out.functions.reserve(func_asm.size());
  for (auto it = func_asm.begin(); it != func_asm.end(); ++it) {
    ListingFunction function{it->first, {}, 0, {}, {}};
    std::vector<AsmLine>& lines = it.value();
    function.addresses.reserve(lines.size());
    function.instructions.reserve(lines.size());
    for (auto& line : lines) {
      function.addresses.push_back(line.addr);
      function.instructions.push_back(std::move(line.text));
    }
    FrameMeasure measured = measure_frame(function.instructions, arch, &function.addresses, pool.get());
    function.frame_size = measured.frame;
    for (size_t idx : measured.dynamic) function.dynamic_allocations.push_back(function.addresses[idx]);
    out.functions.push_back(std::move(function));
  }
  out.header_addresses = std::move(headers);
  return out;
}

}  // namespace hollenby
