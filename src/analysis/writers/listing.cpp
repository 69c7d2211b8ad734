// The assembly listing: per function a "\n<address> <name>:" header and its instructions
// and data words, in disassembly order. The disassembler writes that text while the block
// builder decodes, so the analysis opens the output here, hands it to the builder, and
// the builder commits it once the disassembly is complete.
#include "analysis/writers/writers.h"

namespace corvalent {

std::unique_ptr<OutputFile> open_listing(const RunContext&, const std::string& path) { return open_output(path); }

}  // namespace corvalent
