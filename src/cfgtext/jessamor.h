// Block graphs of functions, with cycle weights, for an outside service.
//
// One `Symbol` is the graph of one function of a blocks table: its edges (`BlockEdge`, in
// the order they were added), the node its control enters at (`StartNode`) and the exit
// node, which is no record of its own but the node whose identifier ends in "exit_node".
// A node identifier is three texts joined by tabs: container (empty for the functions of
// a table), function name and an address part (the block's start address text, or
// "exit_node"); a call site carries "##" and the position of the calling row after its
// address part, so every call site is a node of its own.
//
// Edges carry the predicted cycle count of the block they leave (`weight`) and its spread
// (`weight_std`). A graph leaves this module as JSON text (`Symbol::to_json`), where the
// function's own nodes are written as bare address parts and every other node in full,
// or as an edge list for a graph library (`connections_to_networkx_format`).
//
// Errors are exceptions whose types say what kind of failure it is, so that the Python
// module can raise the matching built-in: std::invalid_argument for a bad value,
// `KeyError` for a missing key or column, `AttributeError` for a graph without start
// node, `FileError` for a table that cannot be read.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace jessamor {

class KeyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class AttributeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class FileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The kind of an edge: inside the function's own flow, or a return link from a call site.
enum class EdgeType { INNER, OUTER };
std::string_view edge_type_value(EdgeType type);  // "inner", "outer"
std::string_view edge_type_name(EdgeType type);   // "INNER", "OUTER"

// Kinds of graph features a caller may ask for; nothing here reads them. The first name
// is spelled as the service knows it.
enum class FeatureType : int { WITH_CHIDLREN = 0, WITHOUT_CHILDREN = 1, BOTTLENECK = 2, FLAME_GRAPH = 3 };

struct BlockEdge {
  std::string from_block_id;
  std::string to_block_id;
  double weight = 0;
  double weight_std = 0;
  EdgeType edge_type = EdgeType::INNER;
  std::string asm_text;  // the instructions of the block the edge leaves ("asm" in Python)
  bool is_noreturn = false;

  // The debugging text, Python repr style, one field per line.
  std::string repr() const;
};

struct StartNode {
  std::string from_block_id;
};

// What an edge carries for a graph library: the edge's stored values, unrounded.
struct EdgeAttributes {
  double weight;
  double weight_std;
  bool is_noreturn;
};

class Symbol {
 public:
  // Throws std::invalid_argument when a source range is not "file:first:last" with
  // integer line numbers.
  Symbol(std::string symbol_name, std::string container, std::string symbol_short_name, long long neo4j_id,
         std::vector<std::string> source_locations, bool is_noreturn = false);

  void add_connection(std::string from_block_id, std::string to_block_id, EdgeType edge_type, double weight,
                      double weight_std, std::string asm_text, bool is_noreturn = false);
  void update_start_node(StartNode node) { start_node_ = std::move(node); }

  std::vector<std::tuple<std::string, std::string, EdgeAttributes>> connections_to_networkx_format() const;

  // A node of this function (same container and name, no "##") as its bare address
  // part; any other node unchanged. Throws std::invalid_argument unless the identifier
  // has exactly three tab-separated parts.
  std::string process_block_id(std::string_view block_id) const;

  // The graph as indented JSON text: one entry per block that an edge leaves, in order of
  // its first edge, with its rounded weight ("time"), instructions, targets and no-return
  // marks; the start block's entry marked "is_start" (first, with time 0, no instructions
  // and no targets, when no edge leaves it); the exit entry last. Throws AttributeError
  // without start node.
  std::string to_json() const;

  std::string repr() const;

  const std::string& symbol_name() const { return symbol_name_; }
  const std::string& container() const { return container_; }
  const std::string& symbol_short_name() const { return symbol_short_name_; }
  long long neo4j_id() const { return neo4j_id_; }
  const std::vector<BlockEdge>& connections() const { return connections_; }
  bool is_noreturn() const { return is_noreturn_; }
  const std::vector<std::string>& source_locations() const { return source_locations_; }
  // The widest source range of one file, chosen when the graph is made.
  const std::optional<std::string>& final_source_location() const { return final_source_location_; }
  const std::optional<StartNode>& start_node() const { return start_node_; }

  // The Python object lets its caller rewrite these. Neither changes the edges, and new
  // source ranges leave the range chosen when the graph was made.
  void set_symbol_name(std::string name) { symbol_name_ = std::move(name); }
  void set_container(std::string container) { container_ = std::move(container); }
  void set_symbol_short_name(std::string name) { symbol_short_name_ = std::move(name); }
  void set_neo4j_id(long long id) { neo4j_id_ = id; }
  void set_is_noreturn(bool is_noreturn) { is_noreturn_ = is_noreturn; }
  void set_source_locations(std::vector<std::string> locations) { source_locations_ = std::move(locations); }

  // The widest range over `locations`: per file the smallest first line and the largest
  // last line (a lowered first line skips that item's last line), the widest file wins,
  // the later file on a tie. None for no items.
  static std::optional<std::string> find_source_location(const std::vector<std::string>& locations);

 private:
  std::string symbol_name_;
  std::string container_;
  std::string symbol_short_name_;
  long long neo4j_id_;
  std::vector<BlockEdge> connections_;
  bool is_noreturn_;
  std::vector<std::string> source_locations_;
  std::optional<std::string> final_source_location_;
  std::optional<StartNode> start_node_;
};

// Two decimals, ties to the even neighbour of the scaled value: what "time" shows.
double round_time(double weight);

// A text and a real number as Python's json module writes them with ensure_ascii.
void append_json_string(std::string& out, std::string_view text);
std::string json_number(double value);

}  // namespace jessamor
