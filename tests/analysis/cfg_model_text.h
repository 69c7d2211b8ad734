// A CFG model written as text, for tests that build function graphs by hand.
//
// One item per line; `#` starts a comment. Lines after a `func` belong to that function:
//   func <addr> <name> [plt] [alignment] [sym | sym=<addr>:<size>] [import]
//   block <addr> <size> [nonode]
//   edge <src> <dst> [transition|call|return|fake_return] [outside]
//   callsite <block> <target|-> <return|->
// `sym` gives the function the image's symbol of its name, `sym=a:s` a symbol of its own.
// An address is hexadecimal ("0x100") or, with an image, a symbol name with an optional
// offset ("caller", "caller+0x8"). The CFG model gets one node per block (the lowest
// function holding it owns it) with the successors of its transition edges, except for
// blocks marked `nonode`.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "cfg/image.h"
#include "cfg/recovery.h"

namespace corvalent::testing {

// Throws std::runtime_error naming the line for text it cannot read.
std::unique_ptr<cfg::Cfg> load_cfg_model(std::string_view text, const cfg::Image* image = nullptr);

// Functions with their blocks and call sites, in a canonical form:
//   func 0x100 f
//     block 0x100 0x8
//     callsite 0x100 0x200 0x108
std::string dump_cfg_blocks(const cfg::Cfg& cfg);

uint64_t resolve_address(std::string_view token, const cfg::Image* image);

}  // namespace corvalent::testing
