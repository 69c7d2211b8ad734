// The entry of the block graphs: one weighted `Symbol` graph per chosen function of a
// blocks table.
//
// Each function's blocks are walked in order of end address, then start address; every
// successor line of a block becomes an INNER edge weighted by the block's predicted cycle
// count. A successor outside the function (a call or a jump out) gets a call-site node of
// its own ("...##<row position>"), and from there one OUTER return link per block leads
// back to where execution resumes: the caller's next block, or the function's exit node
// when the callee never returns or nothing follows. Blocks that fall through to no block
// and functions whose graph never reaches the exit node are reported as warnings.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cfgtext/jessamor.h"
#include "cfgtext/jessamor_table.h"
#include "support/log.h"

namespace jessamor {

// Function key ("\t" + function name) -> its graph, in ascending order of the names
// (which is also the order in which the graphs were built).
using FunctionGraphs = std::map<std::string, Symbol>;

// The logger that receives the warnings when the caller names none.
logging::Logger& default_logger();  // "pevra_service"

// Builds the graphs of the functions named in `functions` (every function when the list
// is empty; names compared exactly with s1.name). Errors as fix_block_data, plus
// std::invalid_argument for a malformed successor line or source range.
FunctionGraphs parse_blocks_file(const BlocksTable& block_data, const std::vector<std::string>& functions,
                                 corvalent::Architecture architecture, logging::Logger& log = default_logger());

// Reads the blocks CSV at `blocks_path` and builds the graphs of the functions named in
// `functions`, a text of names joined by "," (pieces kept as they are, not trimmed; the
// empty text selects every function). Failures name the file; an architecture without
// instruction classifiers is std::invalid_argument before the file is read.
FunctionGraphs function_blocks_to_cfg(const std::string& blocks_path, std::string_view functions,
                                      corvalent::Architecture architecture, logging::Logger& log = default_logger());

}  // namespace jessamor
