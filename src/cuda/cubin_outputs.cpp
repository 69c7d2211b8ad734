/*
 * Writes the symbol map, the call graph and the block table of one cubin. The first two are built
 * as text in memory from the cubin's symbols and written in one go; the block table also parses
 * the cubin's dot graph and is streamed row by row. The three writers share no state and can run
 * alone or in any order, but their files are joined by the long name, so its spelling must stay
 * the same in all of them.
 */
#include "cuda/cubin_outputs.h"

#include <algorithm>
#include <map>

#include "cuda/bbcfg.h"
#include "storage/stream.h"
#include "support/csv.h"
#include "support/dot.h"
#include "support/utility_symbols.h"
#include "support/pyformat.h"

namespace fennick {

namespace {

// generate_cubin_blocks spells the same key from a node name instead of a symbol; a change to the
// format here has to be made there too.
std::string long_name_of(const CudaCubin& cubin, const CudaCubinSymbol& symbol) {
  return cubin.name + ":" + symbol.mangled_name;
}

// Both the symbol map and the call graph ask this, so the launch function appears in both files or
// in neither.
bool launch_pair_given(const std::string& lib, const std::string& entry) { return !lib.empty() && !entry.empty(); }

}  // namespace

// Every cubin output has a name made here, in a folder of the run's outputs: whatever has
// the name already (a link, a pipe) is replaced, never followed.
std::string cubin_output_path(const std::string& dir, const std::string& cubin_name, const std::string& suffix) {
  if (!is_safe_cubin_name(cubin_name))
    throw std::invalid_argument("cubin name '" + cubin_name + "' is not a plain file name");
  std::string path = dir;
  if (!path.empty() && path.back() != '/') path += '/';
  return path + cubin_name + suffix;
}

void generate_cubin_symmap(const CudaCubin& cubin, const std::string& cubin_symmap_dir,
                           const std::string& cuda_runtime_lib, const std::string& cuda_entry_function,
                           logging::Logger& logger) {
  LOG_INFO(logger, "generating cubin symmap file");
  const std::string path = cubin_output_path(cubin_symmap_dir, cubin.name, ".symmap.csv");
  std::string text = csv::format_row({std::string("name"), std::string("long_name"), std::string("start_address"),
                                      std::string("size"), std::string("namespace"), std::string("container")});
  for (const auto& s : cubin.symbols) {
    if (!s.is_linked_kernel()) continue;
    // Kernels get no address or size here, so both columns hold 0, and the namespace column stays
    // empty.
    text += csv::format_row({utility::extract_symbol_simple_name(s.demangled_name, false).short_name,
                             long_name_of(cubin, s), int64_t{0}, int64_t{0}, std::string(), cubin.name});
  }
  // The launch function belongs to the host, so its container is the runtime library rather than
  // the cubin, and its plain name serves as its long name.
  if (launch_pair_given(cuda_runtime_lib, cuda_entry_function))
    text += csv::format_row({cuda_entry_function, cuda_entry_function, int64_t{0}, int64_t{0}, std::string(),
                             cuda_runtime_lib});
  pellam::write_text(path, text, {.replace_existing = true});
}

void generate_cubin_callgraph(const CudaCubin& cubin, const std::string& cubin_callgraph_dir,
                              const std::string& cuda_runtime_lib, const std::string& cuda_entry_function,
                              logging::Logger& logger) {
  LOG_INFO(logger, "generating cubin callgraph file");
  const std::string path = cubin_output_path(cubin_callgraph_dir, cubin.name, ".callgraph.dot");
  std::string text = "digraph {\n";
  // Kernels are stated as nodes first, so they are in the graph even when no launch pair is given
  // and no edge names them. Quoting matters because a bare ":" in dot would split the long name
  // into node and port.
  for (const auto& s : cubin.symbols)
    if (s.is_linked_kernel()) text += dot::quote(long_name_of(cubin, s)) + ";\n";
  if (launch_pair_given(cuda_runtime_lib, cuda_entry_function)) {
    const std::string entry = dot::quote(cuda_entry_function);
    text += entry + ";\n";
    for (const auto& s : cubin.symbols)
      if (s.is_linked_kernel()) text += entry + " -> " + dot::quote(long_name_of(cubin, s)) + ";\n";
  }
  text += "}";
  pellam::write_text(path, text, {.replace_existing = true});
}

void generate_cubin_blocks(const CudaCubin& cubin, const std::string& out_blocks_path, logging::Logger& logger) {
  LOG_INFO(logger, "generating cubin blocks file");
  const BbcfgGraph graph = parse_cubin_bbcfg(cubin.bbcfg, logger);
  std::vector<std::string> linked;
  for (const auto& s : cubin.symbols)
    if (s.is_linked_kernel()) linked.push_back(s.mangled_name);

  pellam::OutputStream out(out_blocks_path, {.replace_existing = true});
  out << csv::format_row({std::string("s1.name"), std::string("s1.long_name"), std::string("r.from_addr"),
                          std::string("r.to_addr"), std::string("r.asm"), std::string("db.block_ids"),
                          std::string("r.src_location")});
  // Each kernel is a top-level subgraph, named by its first block (the kernel's own name).
  // Blocks are keyed by their full node names within their kernel, so ".L_x_1" of one
  // kernel never stands for ".L_x_1" of another.
  for (const BbcfgGraph& kernel : graph.subgraphs) {
    // Also protects the front() below, which needs at least one node.
    if (kernel.nodes.empty()) continue;
    const std::string& kernel_name = kernel.nodes.front().name;
    if (std::find(linked.begin(), linked.end(), kernel_name) == linked.end()) continue;
    const std::string key = cubin.name + ":" + kernel_name;
    struct Block {
      uint64_t start = 0;
      uint64_t end = 0;
      std::vector<std::string> asm_lines;
      std::vector<std::string> targets;
    };
    // Maps a node name to its position in `blocks`. The vector keeps the graph's order for the
    // rows, which the map alone would replace with name order.
    std::map<std::string, size_t> index;
    std::vector<std::pair<std::string, Block>> blocks;
    uint64_t node_id = 0;
    for (const BbcfgNode& node : kernel.nodes) {
      const std::string* label = node.attribute("label");
      if (!label) {
        // A node that only an edge names (the reader cannot tell it from a labelled
        // statement without attributes) is no block.
        LOG_ERROR(logger, "found node without label {}", node.name);
        continue;
      }
      Block b;
      b.asm_lines = parse_bbcfg_block_instructions(*label);
      // The counter runs in 64 bits and only the stored addresses are cut to 32. Blocks of 2, 0
      // and 3 instructions get 0 to 64, 64 to 96 and 96 to 192: an end is exclusive and equals the
      // next start.
      b.start = node_id & 0xFFFFFFFFu;
      node_id += 32 * std::max<uint64_t>(1, b.asm_lines.size());
      b.end = node_id & 0xFFFFFFFFu;
      // Taken before the append, when the size is the position the block is about to get.
      index[node.name] = blocks.size();
      blocks.emplace_back(node.name, std::move(b));
    }
    // Runs after all blocks are placed, since an edge may lead forward to a block whose start was
    // not yet known. Only edges stated in the kernel's own subgraph count, and an edge with an
    // unknown end is logged and dropped while the rest go on.
    for (const BbcfgEdge& edge : kernel.edges) {
      auto src = index.find(edge.src.name);
      if (src == index.end()) {
        LOG_ERROR(logger, "found edge on non existing node {}", edge.src.name);
        continue;
      }
      auto dst = index.find(edge.dst.name);
      if (dst == index.end()) {
        LOG_ERROR(logger, "found edge to non existing node {}", edge.dst.name);
        continue;
      }
      std::string line = key + "\t" + pyformat::hex(blocks[dst->second].second.start);
      auto& targets = blocks[src->second].second.targets;
      // Edges that differ only in their ports lead to the same line, which is kept once.
      if (std::find(targets.begin(), targets.end(), line) == targets.end()) targets.push_back(std::move(line));
    }
    for (auto& [name, b] : blocks) {
      std::string asm_text;
      for (const auto& line : b.asm_lines) asm_text += line + "\n";
      // Sorted as text, so the cell does not depend on the order of the edges in the graph.
      std::sort(b.targets.begin(), b.targets.end());
      std::string block_ids;
      // Line breaks go between targets only, unlike asm_text, where each instruction ends in one.
      // A block without successors gets an empty cell.
      for (size_t i = 0; i < b.targets.size(); ++i) block_ids += (i ? "\n" : "") + b.targets[i];
      // Cells follow the header's order: the key fills both name columns, and the cubin's name
      // stands in the source location column.
      out << csv::format_row({key, key, pyformat::hex(b.start), pyformat::hex(b.end), asm_text, block_ids, cubin.name});
    }
  }
  // Reached only once the rows are written; an exception before it leaves the output unfinished.
  out.close();
}

// A writer that throws stops the ones after it, while files already written stay in place.
void generate_cubin_data(const CudaCubin& cubin, const std::string& cubin_symmap_dir,
                         const std::string& cubin_callgraph_dir, const std::string& out_blocks_path,
                         const std::string& cuda_runtime_lib, const std::string& cuda_entry_function,
                         logging::Logger& logger) {
  generate_cubin_symmap(cubin, cubin_symmap_dir, cuda_runtime_lib, cuda_entry_function, logger);
  generate_cubin_callgraph(cubin, cubin_callgraph_dir, cuda_runtime_lib, cuda_entry_function, logger);
  generate_cubin_blocks(cubin, out_blocks_path, logger);
}

}  // namespace fennick
