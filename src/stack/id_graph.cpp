#include "stack/id_graph.h"

#include <utility>

namespace hollenby::detail {

int IdGraph::intern(const std::string& name) {
  auto [it, inserted] = ids.try_emplace(name, static_cast<int>(names.size()));
  if (inserted) {
    names.push_back(name);
    callees.emplace_back();
  }
  return it->second;
}

IdGraph reachable_id_graph(const std::string& entry, const CallGraph& call_graph) {
  IdGraph graph;
  graph.intern(entry);
  // Ids are handed out as names are met, so a plain index sweep visits every reached name.
  for (size_t id = 0; id < graph.names.size(); ++id) {
    auto it = call_graph.find(graph.names[id]);
    if (it == call_graph.end()) continue;
    std::vector<int> out;
    out.reserve(it->second.size());
    for (const auto& callee : it->second) out.push_back(graph.intern(callee));
    graph.callees[id] = std::move(out);
  }
  return graph;
}

std::vector<int> tarjan_components(const IdGraph& graph, int root) {
  const size_t n = graph.names.size();
  std::vector<int> index(n, -1), low(n, -1), component(n, -1);
  std::vector<char> on_stack(n, 0);
  std::vector<int> stack;
  std::vector<std::pair<int, size_t>> work;
  int counter = 0;

  auto discover = [&](int v) {
    index[v] = low[v] = counter++;
    stack.push_back(v);
    on_stack[v] = 1;
    work.emplace_back(v, 0);
  };
  discover(root);
  while (!work.empty()) {
    auto& [func, cursor] = work.back();
    const auto& out = graph.callees[func];
    bool descended = false;
    while (cursor < out.size()) {
      int callee = out[cursor++];
      if (index[callee] < 0) {
        discover(callee);  // invalidates the references above; the loop re-reads the top
        descended = true;
        break;
      }
      if (on_stack[callee] && index[callee] < low[func]) low[func] = index[callee];
    }
    if (descended) continue;
    int done = func;
    work.pop_back();
    if (!work.empty()) {
      int parent = work.back().first;
      if (low[done] < low[parent]) low[parent] = low[done];
    }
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
  return component;
}

}  // namespace hollenby::detail
