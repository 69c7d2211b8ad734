/*
 * Builds call graphs over integer ids and searches them without recursion, so deep call chains do
 * not use up the program stack. Names are interned into ids that index parallel per-node
 * containers, and the builders turn a name-keyed graph into edges between those ids. The searches
 * then work on ids alone: a stamped preorder walk, and Tarjan's algorithm from one root or from
 * all nodes.
 */
#include "stack/id_graph.h"

#include <stdexcept>
#include <utility>

namespace hollenby::detail {

// Both containers grow together, so the returned id is a valid index into each.
int IdGraph::add_node(std::string name) {
  names_.push_back(std::move(name));
  callees_.emplace_back();
  return static_cast<int>(names_.size() - 1);
}

int IdGraph::intern(const std::string& name) {
  if (auto it = ids_.find(name); it != ids_.end()) return it->second;
  const int id = add_node(name);
  // The key has to view the stored name, not the parameter, whose string may be gone after the
  // call.
  ids_.emplace(names_.back(), id);
  return id;
}

void IdGraph::reserve(size_t count) {
  ids_.reserve(count);
  callees_.reserve(count);
}

int IdGraph::add_unnamed() { return add_node(std::string()); }

void IdGraph::add_callee(int caller, int callee) {
  const auto n = static_cast<int>(size());
  // Both ends are checked before the append, so a rejected edge leaves the graph unchanged.
  if (caller < 0 || caller >= n || callee < 0 || callee >= n)
    throw std::out_of_range("call edge " + std::to_string(caller) + " -> " + std::to_string(callee) +
                            " in a graph of " + std::to_string(n) + " nodes");
  callees_[caller].push_back(callee);
}

int IdGraph::id_of(const std::string& name) const {
  auto it = ids_.find(name);
  if (it == ids_.end()) throw std::out_of_range("no function " + name + " in the call graph");
  return it->second;
}

std::optional<int> IdGraph::find(const std::string& name) const {
  auto it = ids_.find(name);
  if (it == ids_.end()) return std::nullopt;
  return it->second;
}

IdGraph reachable_id_graph(const std::string& entry, const CallGraph& call_graph) {
  IdGraph graph;
  graph.intern(entry);
  // Ids are handed out as names are met, so a plain index sweep visits every reached name.
  for (int id = 0; static_cast<size_t>(id) < graph.size(); ++id) {
    auto it = call_graph.find(graph.name(id));
    // A name that is only ever called has no entry and stays a node without callees.
    if (it == call_graph.end()) continue;
    for (const auto& callee : it->second) graph.add_callee(id, graph.intern(callee));
  }
  return graph;
}

IdGraph whole_id_graph(const CallGraph& call_graph) {
  IdGraph graph;
  graph.reserve(call_graph.size());
  for (const auto& [caller, callees] : call_graph) {
    const int id = graph.intern(caller);
    for (const auto& callee : callees) graph.add_callee(id, graph.intern(callee));
  }
  return graph;
}

void reachable_ids(const IdGraph& graph, int start, std::vector<uint32_t>& marks, uint32_t stamp,
                   std::vector<int>& out) {
  std::vector<int> pending{start};
  while (!pending.empty()) {
    const int id = pending.back();
    pending.pop_back();
    // Ids are marked when popped, not when pushed, so one may be pending twice and the later copy
    // is dropped here. With 0 -> 1, 2 and 1 -> 2, 3 this gives 0, 1, 2, 3; marking at the push
    // would give 0, 1, 3, 2.
    if (marks[id] == stamp) continue;
    marks[id] = stamp;
    const auto& callees = graph.callees(id);
    // Pushed in reverse so that the first callee is popped first.
    for (auto it = callees.rbegin(); it != callees.rend(); ++it) {
      if (marks[*it] != stamp) pending.push_back(*it);
    }
    out.push_back(id);
  }
}

namespace {

// Tarjan's algorithm from each of `roots` not reached before, in turn.
std::vector<int> tarjan_from(const IdGraph& graph, const std::vector<int>& roots) {
  const size_t n = graph.size();
  std::vector<int> index(n, -1), low(n, -1), component(n, -1);
  std::vector<char> on_stack(n, 0);
  std::vector<int> stack;
  std::vector<std::pair<int, size_t>> work;
  // Shared by all roots, so discovery indices, and the component ids taken from them, never
  // repeat.
  int counter = 0;

  auto discover = [&](int v) {
    index[v] = low[v] = counter++;
    stack.push_back(v);
    on_stack[v] = 1;
    work.emplace_back(v, 0);
  };
  for (int root : roots) {
    if (index[root] >= 0) continue;
    discover(root);
    while (!work.empty()) {
      auto& [func, cursor] = work.back();
      const auto& out = graph.callees(func);
      bool descended = false;
      while (cursor < out.size()) {
        // The cursor moves on before any descent, so the node resumes at its next callee.
        int callee = out[cursor++];
        if (index[callee] < 0) {
          discover(callee);  // invalidates the references above; the loop re-reads the top
          descended = true;
          break;
        }
        // A callee already off the stack belongs to a finished component and must not lower this
        // node's value.
        if (on_stack[callee] && index[callee] < low[func]) low[func] = index[callee];
      }
      if (descended) continue;
      // Copied because the pop destroys the entry that func refers to.
      int done = func;
      work.pop_back();
      if (!work.empty()) {
        int parent = work.back().first;
        if (low[done] < low[parent]) low[parent] = low[done];
      }
      // No member reaches anything discovered earlier, so the stack down to this node is one
      // component. For 0 -> 1, 1 -> 2, 2 -> 1, node 2 gets low 1 and stays on the stack; node 1
      // then closes with both as component 1, and 0 ends alone as component 0.
      if (low[done] == index[done]) {
        while (true) {
          int member = stack.back();
          stack.pop_back();
          on_stack[member] = 0;
          component[member] = index[done];
          if (member == done) break;
        }
      }
    }
  }
  return component;
}

}  // namespace

std::vector<int> tarjan_components(const IdGraph& graph, int root) { return tarjan_from(graph, {root}); }

std::vector<int> tarjan_all_components(const IdGraph& graph) {
  std::vector<int> roots(graph.size());
  for (size_t id = 0; id < roots.size(); ++id) roots[id] = static_cast<int>(id);
  return tarjan_from(graph, roots);
}

}  // namespace hollenby::detail
