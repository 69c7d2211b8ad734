// The call graph with names interned to integers, for the graph algorithms of the stack
// depth analysis: ids are handed out in the order names are first met, and each id keeps
// its callees as ids in the graph's own list order.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "stack/depth.h"

namespace hollenby::detail {

struct IdGraph {
  std::vector<std::string> names;
  std::unordered_map<std::string, int> ids;
  std::vector<std::vector<int>> callees;

  int intern(const std::string& name);
};

// The part of `call_graph` reachable from `entry`, entry as id 0.
IdGraph reachable_id_graph(const std::string& entry, const CallGraph& call_graph);

// Tarjan's components from `root`, with an explicit work stack: id -> component id (the
// discovery index of the component's first-discovered member), -1 where not reached.
std::vector<int> tarjan_components(const IdGraph& graph, int root);

}  // namespace hollenby::detail
