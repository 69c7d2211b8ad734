/*
 * Finds the recursion cycles of a call graph with one run of Tarjan's algorithm and turns them,
 * the callees of unknown size and the indirect-call texts into JSON. Every caller and callee name
 * becomes a node under an artificial start node, the resulting components are grouped back into
 * names, and those that are cycles get a leading name. Warnings are gathered in that order, and
 * repeated texts are dropped at the end.
 */
#include "stack/hazards.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_set>

#include "stack/id_graph.h"

namespace hollenby {

namespace {

bool has_callees(const CallGraph& call_graph, const std::string& name) {
  auto it = call_graph.find(name);
  return it != call_graph.end() && !it->second.empty();
}

}  // namespace

nlohmann::ordered_json whole_binary(const CallGraph& call_graph, const FrameSizes& frame_sizes,
                                    const IndirectWarnings& all_indirect_warnings, int64_t max_recursion_depth,
                                    int64_t unknown_callee_size) {
  std::set<std::string> nodes;
  for (const auto& [caller, callees] : call_graph) {
    nodes.insert(caller);
    nodes.insert(callees.begin(), callees.end());
  }

  // A start node above every function, so that one walk reaches them all; it has no name,
  // so no function's look-up finds it.
  detail::IdGraph graph;
  const int start = graph.add_unnamed();
  // Interning every name before any edge is added means id_of below finds each callee, and ids
  // follow the sorted order of the names.
  for (const auto& name : nodes) graph.add_callee(start, graph.intern(name));
  for (int id = start + 1; static_cast<size_t>(id) < graph.size(); ++id) {
    auto it = call_graph.find(graph.name(id));
    if (it == call_graph.end()) continue;
    for (const auto& callee : it->second) graph.add_callee(id, graph.id_of(callee));
  }
  // Nothing calls the start node, so it stays a component of its own. It calls every function, so
  // no id is left at -1 for the grouping below.
  std::vector<int> component = detail::tarjan_components(graph, start);

  std::map<int, std::vector<std::string>> groups;
  for (int id = start + 1; static_cast<size_t>(id) < graph.size(); ++id)
    groups[component[id]].push_back(graph.name(id));

  std::map<std::string, std::set<std::string>> callers;
  for (const auto& [caller, callees] : call_graph) {
    for (const auto& callee : callees) callers[callee].insert(caller);
  }

  std::vector<std::vector<std::string>> cycles;
  for (auto& [id, members] : groups) {
    std::sort(members.begin(), members.end());
    // A component of one member is a cycle only when that function calls itself directly.
    bool is_cycle = members.size() > 1;
    if (!is_cycle) {
      auto it = call_graph.find(members[0]);
      is_cycle = it != call_graph.end() &&
                 std::find(it->second.begin(), it->second.end(), members[0]) != it->second.end();
    }
    if (!is_cycle) continue;
    std::set<std::string> inside(members.begin(), members.end());
    // The first member in sorted order is the fallback when no caller lies outside. With a -> c, c
    // -> b and b -> c, the members are b and c; b is called only from inside, c also by a, so the
    // cycle is listed as c, b.
    std::string name = members[0];
    for (const auto& member : members) {
      auto it = callers.find(member);
      if (it == callers.end()) continue;
      bool entered = std::any_of(it->second.begin(), it->second.end(),
                                 [&](const std::string& caller) { return !inside.count(caller); });
      if (entered) {
        name = member;
        break;
      }
    }
    std::vector<std::string> cycle{name};
    for (const auto& member : members) {
      if (member != name) cycle.push_back(member);
    }
    cycles.push_back(std::move(cycle));
  }
  std::sort(cycles.begin(), cycles.end());

  std::vector<std::string> lines;
  for (const auto& cycle : cycles) lines.push_back(recursion_warning(cycle[0], max_recursion_depth));
  for (const auto& node : nodes) {
    // The nodes include callers, so one listed with an empty callee list and no frame size is
    // reported too.
    if (!has_callees(call_graph, node) && !frame_sizes.count(node)) {
      lines.push_back(unknown_callee_warning(node, unknown_callee_size));
    }
  }
  std::vector<std::string> owners;
  for (const auto& [owner, texts] : all_indirect_warnings) owners.push_back(owner);
  std::sort(owners.begin(), owners.end());
  for (const auto& owner : owners) {
    for (const auto& text : all_indirect_warnings.at(owner)) lines.push_back("in " + owner + ": " + text);
  }

  nlohmann::ordered_json warnings = nlohmann::ordered_json::array();
  std::unordered_set<std::string> seen;
  for (auto& line : lines) {
    // The set keeps its own copy, so the text can be moved out of the line afterwards.
    if (seen.insert(line).second) warnings.push_back(std::move(line));
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["warnings"] = std::move(warnings);
  out["cycles"] = cycles;
  return out;
}

}  // namespace hollenby
