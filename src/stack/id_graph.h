// The call graph with names interned to integers, for the graph algorithms of the stack
// depth analysis: ids are handed out in the order nodes are first met, and each id keeps
// its callees as ids in the graph's own list order. A node may have no name (a start node
// the algorithms add above the functions); no look-up by name finds it.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "stack/depth.h"

namespace hollenby::detail {

class IdGraph {
 public:
  // The id of `name`, a new one (without callees) when the name is new.
  int intern(const std::string& name);
  // A new node without a name or callees.
  int add_unnamed();
  // Appends `callee` to the callees of `caller`; std::out_of_range unless both are ids of
  // the graph.
  void add_callee(int caller, int callee);
  // Room for `count` named nodes.
  void reserve(size_t count);

  size_t size() const { return names_.size(); }
  // Empty for a node without a name.
  const std::string& name(int id) const { return names_[id]; }
  const std::vector<int>& callees(int id) const { return callees_[id]; }
  // The id of a name interned before; std::out_of_range naming it otherwise.
  int id_of(const std::string& name) const;
  // The id of a name interned before, if it was.
  std::optional<int> find(const std::string& name) const;

 private:
  int add_node(std::string name);

  // Per id. A deque keeps each name where it is as nodes are added: `ids_` views them.
  std::deque<std::string> names_;
  std::vector<std::vector<int>> callees_;          // per id
  std::unordered_map<std::string_view, int> ids_;  // the named nodes: name -> id
};

// The part of `call_graph` reachable from `entry`, entry as id 0.
IdGraph reachable_id_graph(const std::string& entry, const CallGraph& call_graph);
// All of `call_graph`: callers and callees, ids in the order the graph lists them.
IdGraph whole_id_graph(const CallGraph& call_graph);

// Appends to `out` the ids reachable from `start`, start first, each once, in depth-first
// preorder that follows each node's callee order. Iterative. An id whose entry in `marks`
// (one per id) equals `stamp` counts as visited and the search marks what it visits, so
// that successive searches over one graph take a new stamp rather than clearing the marks.
void reachable_ids(const IdGraph& graph, int start, std::vector<uint32_t>& marks, uint32_t stamp,
                   std::vector<int>& out);

// Tarjan's components from `root`, with an explicit work stack: id -> component id (the
// discovery index of the component's first-discovered member), -1 where not reached.
std::vector<int> tarjan_components(const IdGraph& graph, int root);
// The same from every node in id order: each id in a component; ids stay distinct across
// the separate searches.
std::vector<int> tarjan_all_components(const IdGraph& graph);

}  // namespace hollenby::detail
