// The one place where the stack depth entries meet the frame-size analysis: an assembly
// listing split into its functions, each with its instruction texts and measured frame,
// and the listing's header address -> function name map. Cortex-M register-form frame
// adjustments read their constants from a pool built from the listing's data lines and,
// when given, the ELF's section images.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/options.h"
#include "stack/call_edges.h"
#include "support/log.h"

namespace hollenby {

struct ListingFunction {
  std::string name;
  std::vector<std::string> instructions;
  int64_t frame_size = 0;
  std::vector<uint64_t> addresses;            // of the instructions, when the listing gives them
  std::vector<uint64_t> dynamic_allocations;  // instructions that lower sp by an unknown amount
  std::vector<size_t> unresolved_jumps;       // instructions the listing notes as jumps to unknown targets
  // Functions whose code this one goes on in, listed under them (where symbols nest), and
  // whose instructions from the place entered are appended to its own...
  std::vector<std::string> goes_on_in;
  // ...or, past the room a listing allows such copies, which it calls as a tail call would
  // (their whole frame counted above its own).
  std::vector<std::string> calls_into;
  // Where the engine saw its code go on in other functions' code without a call.
  std::vector<uint64_t> reaches;
};

struct MeasuredListing {
  std::vector<ListingFunction> functions;  // listing order, one body per name
  AddrToName header_addresses;             // listing order, first header at an address wins
};

// `frames`, when given, holds the frames the CFG engine worked out from values, by
// function start: they stand for the text's measure.
using ListingMeasurer = std::function<MeasuredListing(std::string_view asm_text, corvalent::Architecture arch,
                                                      const std::string& elf_path,
                                                      const corvalent::StackFrames* frames)>;

// Measures with the frame-size analysis: a function the engine's `frames` hold takes its
// frame from there; any other is measured from its text. `elf_path` may be empty.
MeasuredListing measure_listing(std::string_view asm_text, corvalent::Architecture arch, const std::string& elf_path,
                                logging::Logger& log, const corvalent::StackFrames* frames = nullptr);

}  // namespace hollenby
