// The call graph as dot text: each function of the result and the functions it calls, in
// the order the call graph holds them, each statement once; placeholders are left out.
// An import stub with a library in the dependency information also points to the import.
#include <algorithm>
#include <cctype>
#include <unordered_set>

#include <xxhash.h>

#include "analysis/writers/writers.h"
#include "support/dot.h"
#include "support/posixpath.h"
#include "symbols/utility_elf_symbols.h"
#include "support/text.h"

namespace corvalent {

bool is_call_graph_path(const std::string& path) {
  return text::lower(posixpath::splitext(posixpath::basename(path)).second) == ".dot";
}

void write_call_graph(const RunContext& context, const AnalysisResult& result, OutputFile& out) {
  LOG_INFO(context.logger(), "generating control flow graph");
  OutputBuffer buffer(out);
  buffer.append("digraph {\n");
  const NameCallGraph& call_graph = result.get_callgraph();
  // Statements written, by their 128-bit digest: a program's graph has hundreds of
  // thousands, and their texts would cost more than the graph.
  struct DigestHash {
    size_t operator()(const XXH128_hash_t& h) const { return static_cast<size_t>(h.low64); }
  };
  struct DigestEq {
    bool operator()(const XXH128_hash_t& a, const XXH128_hash_t& b) const { return XXH128_isEqual(a, b); }
  };
  std::unordered_set<XXH128_hash_t, DigestHash, DigestEq> parsed_nodes;
  auto write_to_buffer = [&](const std::string& statement) {
    if (!parsed_nodes.insert(XXH3_128bits(statement.data(), statement.size())).second) return;
    buffer.append(statement);
    buffer.append(";\n");
  };
  auto node = [](const std::string& n) { return dot::quote(n); };
  auto edge = [&](const std::string& a, const std::string& b) { return node(a) + " -> " + node(b); };
  const DepsInfo& deps_info = context.deps_info();
  auto deps_it = deps_info.find(context.elf_base_name());
  auto write_extra_plt = [&](const std::string& name) {
    if (!std::string_view(name).ends_with(PLT_SUFFIX) || deps_it == deps_info.end()) return;
    std::string name_no_plt = name.substr(0, name.size() - PLT_SUFFIX.size());
    for (const auto& candidate : get_matching_symbol_names(name_no_plt)) {
      auto it = deps_it->second.find(candidate);
      if (!candidate.empty() && it != deps_it->second.end() && !it->second.empty()) {
        write_to_buffer(node(name_no_plt));
        write_to_buffer(edge(name, name_no_plt));
        return;
      }
    }
  };
  for (const auto& [f1, callees] : call_graph) {
    if (is_stub_symbol(f1)) continue;
    write_to_buffer(node(f1));
    write_extra_plt(f1);
    for (const auto& f2 : callees) {
      if (is_stub_symbol(f2)) continue;
      write_to_buffer(node(f2));
      write_extra_plt(f2);
      write_to_buffer(edge(f1, f2));
    }
  }
  buffer.append("}");
  buffer.flush();
  out.commit();
}

}  // namespace corvalent
