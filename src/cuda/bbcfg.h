// The CUDA disassembler's basic-block graph of one cubin, read from dot.
//
// The graph holds one subgraph per kernel; each block is a node whose record label lists
// its instructions ("{name:\l0000:  MOV R1, R2 ;\l0010:  EXIT ;\l}"), each edge a
// control-flow successor. Names are kept whole (quotes removed): two kernels may both have
// a block ".L_x_1", told apart by their full node names "<kernel>.L_x_1".
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/log.h"

namespace fennick {

struct BbcfgEndpoint {
  std::string name;
  std::optional<std::string> port;
  std::optional<std::string> compass;
  bool operator==(const BbcfgEndpoint&) const = default;
};

struct BbcfgEdge {
  BbcfgEndpoint src;
  BbcfgEndpoint dst;
  bool operator==(const BbcfgEdge&) const = default;
};

using Attributes = std::vector<std::pair<std::string, std::string>>;

struct BbcfgNode {
  std::string name;  // the node's full name, without surrounding quotes
  Attributes attributes;
  // The attribute's value, or none.
  const std::string* attribute(const std::string& key) const;
};

struct BbcfgGraph {
  std::string name;  // without surrounding quotes
  Attributes attributes;
  std::vector<BbcfgNode> nodes;  // nodes of this graph that none of its subgraphs holds, in file order
  std::vector<BbcfgEdge> edges;  // edges stated in this graph (not in a subgraph), in file order
  std::vector<BbcfgGraph> subgraphs;  // directly nested subgraphs, in file order
  const BbcfgNode* node(const std::string& name) const;
};

// Reads the first graph of `bbcfg_string`: the path of an existing dot file, or dot text.
// Throws std::invalid_argument "No graphs found" when there is none, std::runtime_error
// with the reader's message for text that is not dot.
BbcfgGraph parse_cubin_bbcfg(const std::string& bbcfg_string, logging::Logger& logger);

// An edge end "name", "name:port" or "name:port:compass" (compass one or more of n, s, e,
// w), surrounding double quotes removed; text of another shape is all name.
BbcfgEndpoint parse_endpoint(const std::string& text);

// The instruction texts of a block label, in order: escapes decoded, braces at the ends
// removed, record escapes undone, split at "\l", and of each piece "XXXX:  text ;" the
// text. Throws std::invalid_argument for a malformed escape.
std::vector<std::string> parse_bbcfg_block_instructions(const std::string& raw_label_data);

}  // namespace fennick
