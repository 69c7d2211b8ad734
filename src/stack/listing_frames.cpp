#include "stack/listing_frames.h"

#include "stack/byte_memory.h"
#include "stack/frame_size.h"

namespace hollenby {

MeasuredListing measure_listing(std::string_view asm_text, corvalent::Architecture arch, const std::string& elf_path,
                                logging::Logger& log) {
  MeasuredListing out;
  FunctionAsm func_asm = parse_functions_with_addrs(asm_text);
  std::unique_ptr<ByteMemory> pool;
  if (arch == corvalent::Architecture::ARM_CORTEXM) pool = build_pool(func_asm, asm_text, elf_path, log);
  for (const auto& [name, lines] : func_asm) {
    ListingFunction function{name, {}, 0};
    std::vector<uint64_t> addrs;
    for (const auto& line : lines) {
      addrs.push_back(line.addr);
      function.instructions.push_back(line.text);
    }
    function.frame_size = compute_frame_size(function.instructions, arch, &addrs, pool.get());
    out.functions.push_back(std::move(function));
  }
  out.header_addresses = addr_to_name_from_asm_lines(asm_text);
  return out;
}

}  // namespace hollenby
