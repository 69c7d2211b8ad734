/*
 * Turns prepared block rows into one weighted graph per function. The rows are repaired and
 * grouped, and the set of functions that do not return is worked out over the whole table before
 * the first graph is built, because each graph asks whether its callees belong to that set.
 * Functions are then built in ascending name order into one shared map, and a stub ending in
 * "@plt" looks its target up there, so the order of building affects the result. The entry that
 * takes a path wraps the one that takes a table and puts the path in front of row and column
 * errors.
 */
#include "cfgtext/jessamor_graphs.h"

#include <algorithm>
#include <set>

#include "support/pyformat.h"
#include "support/text.h"

namespace jessamor {

using sabrek::InstructionType;

namespace {

constexpr std::string_view kUnknownContainer = "unknown-target/external";

bool is_call(InstructionType t) {
  return t == InstructionType::CALL || t == InstructionType::CALL_REGISTER || t == InstructionType::CALL_CONDITIONAL ||
         t == InstructionType::CALL_REGISTER_CONDITIONAL;
}

// The graph of one function: its rows, walked in order of end then start address.
void build_function_graph(const std::string& s1_name, const std::vector<const PreparedBlock*>& group,
                          const std::set<std::string>& functions_without_return, FunctionGraphs& function_graphs,
                          logging::Logger& log) {
  // The container part is empty for the function itself, so f gets the key "\tf" and the exit node
  // "\tf\texit_node".
  const std::string s1_container;
  const std::string s1_key = s1_container + "\t" + s1_name;
  const std::string exit_node = s1_key + "\texit_node";

  // Sorts a copy, as the group is the caller's and stays in table order. A row's position in the
  // sorted list becomes the "##" suffix of its call-site nodes, so changing this order renames
  // nodes.
  std::vector<const PreparedBlock*> rows = group;
  std::stable_sort(rows.begin(), rows.end(), [](const PreparedBlock* a, const PreparedBlock* b) {
    if (a->to_addr_int != b->to_addr_int) return a->to_addr_int < b->to_addr_int;
    return a->from_addr_int < b->from_addr_int;
  });
  // The entry is the block with the lowest start address. The rows are sorted by end address
  // first, so with overlapping blocks it need not be row 0; on a tie the earlier row wins.
  size_t start_row_idx = 0;
  for (size_t i = 1; i < rows.size(); ++i)
    if (rows[i]->from_addr_int < rows[start_row_idx]->from_addr_int) start_row_idx = i;

  std::vector<std::string> source_locations;
  for (const PreparedBlock* row : rows) {
    if (!row->src_location) continue;
    std::vector<std::string_view> pieces = pyformat::split(*row->src_location, ';');
    // Every item is closed by ";": the piece after the last one is not an item.
    for (size_t k = 0; k + 1 < pieces.size(); ++k) source_locations.emplace_back(pieces[k]);
  }
  std::set<std::string_view> block_starts;
  for (const PreparedBlock* row : rows) block_starts.insert(row->from_addr);

  bool exit_node_linked = false;
  Symbol* symbol = nullptr;
  for (size_t i = 0; i < rows.size(); ++i) {
    const PreparedBlock& row = *rows[i];
    const std::string from_block_id = s1_key + "\t" + row.from_addr;
    if (i == 0) {
      Symbol graph(s1_name, s1_container, s1_name, -1, source_locations, functions_without_return.contains(s1_name));
      // The pointer stays valid while other graphs are added, since a std::map does not move its
      // elements. It is set on the first row, before the later steps use it.
      symbol = &function_graphs.insert_or_assign(s1_key, std::move(graph)).first->second;
    }
    if (i == start_row_idx) symbol->update_start_node(StartNode{from_block_id});
    bool return_link_added = false;
    std::string asm_text = row.asm_text;  // a fall-through repair below marks it

    for (std::string_view target : pyformat::split(row.block_ids, '\n')) {
      const std::vector<std::string_view> parts = pyformat::split(target, '\t');
      if (parts.size() != 2)
        throw std::invalid_argument("block " + row.from_addr + " of " + s1_name + ": successor line " +
                                    pyformat::str_repr(target) + " is not one function key, a tab and an address");
      std::string s2_name(parts[0]);
      std::string to_addr(parts[1]);
      std::string s2_container;

      // A block that does not branch continues at its end address. When no block starts there, the
      // listed successor is replaced or dropped below.
      if (row.last_instruction == InstructionType::OTHER && !block_starts.contains(row.to_addr)) {
        LOG_WARNING(log,
                    "Block {} links to an unknown target without a branching instruction.\nAddress: {} -> {}.\n"
                    "Full asm: {}.",
                    from_block_id, row.from_addr, row.to_addr, asm_text);
        const std::string_view instruction = text::strip_bytes(asm_text);
        // A block made up of just this one filler instruction gets no edge at all for this
        // successor.
        if (instruction == "nop" || instruction == "mov r8, r8" || instruction == "mov r0, r0") continue;
        // Padding the table left out may sit between the block and its successor.
        const std::string next_addr = format_address(row.to_addr_int + 4);
        if (block_starts.contains(next_addr)) {
          to_addr = next_addr;
          s2_container = s1_container;
          s2_name = s1_name;
          asm_text += "[unprocessed]\n";
        } else {
          // This key differs from the function's own, so the node gets a "##" suffix and a link to
          // the exit node further down.
          s2_container = std::string(kUnknownContainer);
          s2_name = std::string(kUnknownContainer);
        }
      }
      const std::string s2_key = s2_container + "\t" + s2_name;
      if (s1_name.ends_with("@plt")) {
        // "memcpy" sorts before "memcpy@plt", so if it was selected its graph exists by now, and
        // its real start address can replace a placeholder such as "unknown-addr".
        auto built = function_graphs.find(s2_key);
        if (built != function_graphs.end() && built->second.start_node()) {
          const std::string& start = built->second.start_node()->from_block_id;
          to_addr = start.substr(start.rfind('\t') + 1);
        }
      }
      std::string to_block_id = s2_key + "\t" + to_addr;
      const bool calls_own_entry =
          (row.last_instruction == InstructionType::CALL || row.last_instruction == InstructionType::CALL_CONDITIONAL) &&
          symbol->start_node() && to_block_id == symbol->start_node()->from_block_id;
      // The suffix gives each calling block its own node: rows 2 and 5 calling g at 0x40 lead to
      // "\tg\t0x40##2" and "\tg\t0x40##5", so their return links stay apart. A direct call to the
      // function's own entry needs it too, or it would look like a loop back to the entry; a plain
      // branch there keeps the bare id.
      if (s1_key != s2_key || calls_own_entry) to_block_id += "##" + std::to_string(i);
      if (to_block_id == exit_node) exit_node_linked = true;

      // A function's call to itself is left out here and handled by the call case below.
      const bool callee_noreturn = s1_name != s2_name && functions_without_return.contains(s2_name);
      symbol->add_connection(from_block_id, to_block_id, EdgeType::INNER, row.cyc_pred, row.cyc_std, asm_text,
                             callee_noreturn);

      if (return_link_added) continue;
      std::optional<std::string> return_location;
      if (callee_noreturn) {
        return_location = exit_node;
      } else if (is_call(row.last_instruction)) {
        // Another function that does not return was dealt with above, so the second test matters
        // for a self-call inside such a function. A call with no block after it also goes to the
        // exit node.
        if (block_starts.contains(row.to_addr) && !functions_without_return.contains(s2_name))
          return_location = s1_key + "\t" + row.to_addr;
        else
          return_location = exit_node;
      } else if ((row.last_instruction == InstructionType::BRANCH ||
                  row.last_instruction == InstructionType::BRANCH_REGISTER ||
                  row.last_instruction == InstructionType::OTHER) &&
                 s1_key != s2_key) {
        // After a jump out, the target returns straight to this function's caller, so nothing
        // resumes here.
        return_location = exit_node;
      }
      if (!return_location) continue;
      if (*return_location == exit_node) exit_node_linked = true;
      // The block's cycles are already on the INNER edge, so the return link weighs nothing.
      symbol->add_connection(to_block_id, *return_location, EdgeType::OUTER, 0, 0, "", false);
      return_link_added = true;
    }
  }
  if (!exit_node_linked)
    LOG_WARNING(log, "Function {} in {} is not linked to exit node.", s1_name, s1_container);
}

}  // namespace

logging::Logger& default_logger() { return logging::get_logger("pevra_service"); }

FunctionGraphs parse_blocks_file(const BlocksTable& block_data, const std::vector<std::string>& functions,
                                 corvalent::Architecture architecture, logging::Logger& log) {
  FunctionGraphs function_graphs;
  const PreparedTable prepared = fix_block_data(block_data, architecture);
  // The groups point into prepared.rows, which must stay in place until the last graph is built.
  const FunctionGroups groups = group_by_function(prepared);
  const std::set<std::string> functions_without_return = find_noreturn_functions(groups);
  for (const auto& [s1_name, rows] : groups) {
    if (!functions.empty() && std::find(functions.begin(), functions.end(), s1_name) == functions.end()) continue;
    // Checked after the name filter, so a table without this column fails once a function is
    // selected, while a selection that matches nothing returns an empty map.
    if (!prepared.has_src_location) throw KeyError(pyformat::str_repr("r.src_location"));
    build_function_graph(s1_name, rows, functions_without_return, function_graphs, log);
  }
  return function_graphs;
}

FunctionGraphs function_blocks_to_cfg(const std::string& blocks_path, std::string_view functions,
                                      corvalent::Architecture architecture, logging::Logger& log) {
  const BlocksTable table = read_blocks_table(blocks_path);
  std::vector<std::string> functions_list;
  if (!functions.empty())
    for (std::string_view piece : pyformat::split(functions, ',')) functions_list.emplace_back(piece);
  // An unknown architecture is the caller's mistake, not the file's.
  sabrek::create_instruction_handler(architecture);
  try {
    return parse_blocks_file(table, functions_list, architecture, log);
  } catch (const KeyError& e) {
    throw KeyError(blocks_path + ": missing column " + e.what());
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument(blocks_path + ": " + e.what());
  }
}

}  // namespace jessamor
