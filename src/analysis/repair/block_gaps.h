// Bytes of a function symbol that none of its recovered blocks covers, and the block each
// stretch most likely belongs to.
//
// A gap is a stretch between the blocks of a function (taken by start address) or between
// its last block and the symbol's end. Blocks may overlap or nest, so a gap starts only
// where the largest end seen so far stops, never inside an earlier, longer block: bytes a
// block already holds are never handed to a second one. The gap belongs to the block that
// ends where it starts (of blocks that end together, the one that starts first: a block
// nested at the end of a longer one does not take it) unless that block ends in a jump or
// a return; then it belongs to the block that follows (a tail gap after such a block has
// no owner). Bytes before the first block are never a gap.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "analysis/data_model.h"
#include "core/constants.h"
#include "core/insn.h"

namespace corvalent {

std::vector<BlockGap> detect_block_gaps(const BlockMap& blocks, const std::string& symbol_name,
                                        uint64_t symbol_start, uint64_t symbol_size, Architecture architecture);

// The disassembler of gap bytes: skip-data on, so what does not decode comes back as
// ".byte" words instead of ending the decoding.
std::unique_ptr<Decoder> make_gap_decoder(Architecture architecture);

// Whether every decoded instruction of a gap is a no-operation (true for none at all):
// such a gap is alignment padding and stays out of the blocks.
bool gap_is_all_nops(std::span<const Insn> gap_decoded, Architecture architecture);

}  // namespace corvalent
