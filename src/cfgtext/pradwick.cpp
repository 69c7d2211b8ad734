/*
 * Renders a blocks CSV as text, with one section per function that shows its loops, its
 * instructions and its labelled edges. The table is loaded and checked, rows are selected and
 * grouped by function, and format_function then resolves one function's edges, runs the loop
 * analysis on them and prints the result. The edges must be complete, with fall-throughs after
 * calls filled in, before the analysis starts, because the printed loops, counts and edge notes
 * are all read from it. Problems in the table surface as exceptions, which the entry that takes a
 * path rethrows with that path in front.
 */
#include "cfgtext/pradwick.h"

#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <unordered_set>

#include "support/csv.h"
#include "support/pyformat.h"
#include "support/text.h"

namespace pradwick {

void Table::add_row(Row row) {
  if (row.size() != columns_.size())
    throw std::invalid_argument("a row of " + std::to_string(row.size()) + " cells in a table of " +
                                std::to_string(columns_.size()) + " columns");
  rows_.push_back(std::move(row));
}

// The exception carries the bare column name; function_blocks_to_cfg adds the path and the quotes.
// With a repeated header name the first column is used.
size_t Table::column(std::string_view name) const {
  for (size_t i = 0; i < columns_.size(); ++i)
    if (columns_[i] == name) return i;
  throw MissingColumn(std::string(name));
}

namespace {

std::string read_file_bytes(const std::string& path) {
  std::error_code ec;
  // The flag is true for a path that is not there and false for the other failures, so a caller
  // can tell them apart.
  if (!std::filesystem::exists(path, ec)) throw FileError(path + ": no such file", true);
  // Tested before opening, because on some systems a directory opens as a stream and fails at the
  // first read.
  if (std::filesystem::is_directory(path, ec)) throw FileError(path + ": is a directory, not a blocks table", false);
  // Binary mode matters, as the bytes may be gzip data and must arrive unchanged.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw FileError(path + ": cannot be opened", false);
  std::ostringstream text;
  text << in.rdbuf();
  // An empty file is no read error: it gives an empty string, and the later steps report what is
  // wrong with it.
  if (in.bad()) throw FileError(path + ": cannot be read", false);
  return text.str();
}

std::string gunzip(const std::string& data, const std::string& path) {
  z_stream z{};
  // 15 selects the largest window, and adding 32 makes zlib detect a gzip or zlib header by
  // itself.
  if (inflateInit2(&z, 15 + 32) != Z_OK) throw FileError(path + ": cannot start gzip decompression", false);
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  char buffer[65536];
  int rc = Z_OK;
  while (true) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    rc = inflate(&z, Z_NO_FLUSH);
    // zlib reports Z_BUF_ERROR when it can make no progress, so a file that breaks off early
    // leaves the loop here and does not spin.
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    // The output space left unused is subtracted, so just the bytes written in this round are
    // appended.
    out.append(buffer, sizeof buffer - z.avail_out);
    if (rc == Z_STREAM_END) {
      if (z.avail_in == 0) break;
      // A gzip file may consist of several members in a row. The reset keeps the input position,
      // so decoding goes on with the next member and its output is appended to the same text.
      inflateReset(&z);  // another gzip member follows
    }
  }
  // Frees zlib's state before the check below can throw.
  inflateEnd(&z);
  if (rc != Z_STREAM_END) throw FileError(path + ": not a complete gzip stream", false);
  return out;
}

// A missing cell is shown as "nan", so a block without instructions prints that word as its text.
std::string text_of(const std::optional<std::string>& cell) { return cell ? *cell : "nan"; }

using text::join;

}  // namespace

Table read_blocks_csv(const std::string& path) {
  std::string data = read_file_bytes(path);
  // The name decides, not the content: compressed data under another extension goes to the CSV
  // parser as it is.
  if (path.size() >= 3 && path.compare(path.size() - 3, 3, ".gz") == 0) data = gunzip(data, path);
  std::vector<std::vector<std::string>> rows;
  try {
    rows = csv::parse(data);
  } catch (const csv::Error& e) {
    throw std::invalid_argument(path + ": not a CSV table: " + e.what());
  }
  auto blank = [](const std::vector<std::string>& row) { return row.empty() || (row.size() == 1 && row[0].empty()); };
  // Blank lines carry no row; the first other line is the header.
  size_t line = 0;
  while (line < rows.size() && blank(rows[line])) ++line;
  if (line == rows.size()) throw std::invalid_argument(path + ": no columns to parse from the file");
  Table table(std::move(rows[line]));
  const size_t width = table.columns().size();
  while (++line < rows.size()) {
    auto& row = rows[line];
    if (blank(row)) continue;
    if (row.size() > width)
      throw std::invalid_argument(path + ": row " + std::to_string(line + 1) + " has " + std::to_string(row.size()) +
                                  " fields, the header " + std::to_string(width));
    Table::Row cells(width);
    // Cells left unset stand for both an empty field and one missing at the end of a short record.
    for (size_t i = 0; i < row.size(); ++i)
      if (!row[i].empty()) cells[i] = std::move(row[i]);
    table.add_row(std::move(cells));
  }
  return table;
}

std::string function_blocks_to_cfg(const std::string& blocks_path, const std::optional<std::string>& functions,
                                   Architecture architecture) {
  Table table = read_blocks_csv(blocks_path);
  std::vector<std::string> names;
  std::string text = functions.value_or("");
  size_t start = 0;
  // The bound is inclusive so that the piece after the last comma is handled too. When no comma is
  // left, comma becomes the text's size and start then moves past it, which ends the loop.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    std::string_view piece = strip(std::string_view(text).substr(start, comma - start));
    // Names are trimmed and empty pieces dropped, so "f, g," selects f and g.
    if (!piece.empty()) names.emplace_back(piece);
    start = comma + 1;
  }
  // A text without any name means every function. It has to become an absent list, since
  // df_to_cfg_text refuses an empty one.
  auto wanted = names.empty() ? std::nullopt : std::optional(names);
  if (!branch_conds_of(architecture)) return df_to_cfg_text(table, wanted, architecture);  // the message as it is
  // Errors of the table name the file they come from.
  try {
    return df_to_cfg_text(table, wanted, architecture);
  } catch (const MissingColumn& e) {
    throw MissingColumn(blocks_path + ": no column " + pyformat::str_repr(e.what()));
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument(blocks_path + ": " + e.what());
  }
}

std::string df_to_cfg_text(const Table& work, const std::optional<std::vector<std::string>>& functions,
                           Architecture arch) {
  const BranchConds* branch_conds = branch_conds_of(arch);
  if (!branch_conds) unknown_arch(corvalent::short_name(arch));
  const Pattern* call_ops = call_ops_of(arch);
  const size_t c_from = work.column("r.from_addr");
  std::vector<Int> from_int;
  from_int.reserve(work.rows().size());
  // The start addresses of all rows are read before any selection, so a malformed one stops the
  // rendering even if it belongs to a function nobody asked for.
  for (const auto& row : work.rows()) {
    auto value = addr_int_cell(row[c_from]);
    if (!value)
      throw std::invalid_argument("invalid literal for int() with base 16: " + pyformat::str_repr(text_of(row[c_from])) +
                                  " (r.from_addr)");
    from_int.push_back(*value);
  }
  std::vector<std::string> parts;
  const size_t c_name = work.column("s1.name"), c_long = work.column("s1.long_name");
  std::vector<bool> keep(work.rows().size(), true);
  if (functions) {
    std::vector<std::string> names;
    // Drops repeated names but keeps their order, so that an unknown name is reported once.
    for (const auto& n : *functions)
      if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
    if (names.empty())
      throw std::invalid_argument("functions=[] names no function; pass None to render every function");
    std::unordered_set<std::string> known;
    for (const auto& row : work.rows()) {
      // A function can be asked for by either its s1.name or its s1.long_name.
      if (row[c_name]) known.insert(*row[c_name]);
      if (row[c_long]) known.insert(*row[c_long]);
    }
    // These notices enter the list before the sections, so they open the output in the order of
    // the request. A name that is not found does not stop the others from being rendered.
    for (const auto& n : names)
      if (!known.contains(n))
        parts.push_back("Function " + pyformat::str_repr(n) +
                        " not found in binary, the function is either inlined or wrong symbol name was provided.");
    std::unordered_set<std::string> wanted(names.begin(), names.end());
    for (size_t i = 0; i < work.rows().size(); ++i) {
      const auto& row = work.rows()[i];
      keep[i] = (row[c_name] && wanted.contains(*row[c_name])) || (row[c_long] && wanted.contains(*row[c_long]));
    }
  }
  const size_t c_to = work.column("r.to_addr"), c_asm = work.column("r.asm"), c_ids = work.column("db.block_ids"),
               c_src = work.column("r.src_location");
  // The hash map has no useful order, so the keys are kept beside it in order of first appearance,
  // and that is the order of the sections.
  std::vector<std::string> keys;
  std::unordered_map<std::string, std::vector<size_t>> groups;
  for (size_t i = 0; i < work.rows().size(); ++i) {
    const auto& name = work.rows()[i][c_name];
    // A row without s1.name belongs to no section, even when its long name was asked for.
    if (!keep[i] || !name) continue;
    auto [it, fresh] = groups.try_emplace(*name);
    if (fresh) keys.push_back(*name);
    it->second.push_back(i);
  }
  for (const auto& key : keys) {
    const auto& members = groups[key];
    std::vector<FunctionRow> rows;
    for (size_t i : members) {
      const auto& row = work.rows()[i];
      rows.push_back({BlockRow{*row[c_from], row[c_to], row[c_asm], row[c_src]}, from_int[i], row[c_ids]});
    }
    // The title is the long name of the group's first row in table order, while s1.name is the key
    // that successors are matched against.
    parts.push_back(
        format_function(std::move(rows), key, text_of(work.rows()[members[0]][c_long]), *branch_conds, call_ops, arch));
  }
  return join(parts, "\n" + std::string(60, '-') + "\n\n");
}

std::vector<std::pair<std::string, std::string>> parse_successors(const std::optional<std::string>& raw) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!raw || raw->empty()) return out;
  std::string_view text = strip(*raw);
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view piece = strip(text.substr(start, nl - start));
    start = nl + 1;
    size_t tab = piece.find('\t');
    // A line without exactly one tab is skipped and raises no error: "f\t0x10\njunk\ng\t0x40"
    // yields two pairs.
    if (tab == std::string_view::npos || piece.find('\t', tab + 1) != std::string_view::npos) continue;
    out.emplace_back(std::string(strip(piece.substr(0, tab))), std::string(strip(piece.substr(tab + 1))));
  }
  return out;
}

std::string last_instr(std::string_view asm_text) {
  auto lines = split_lines(strip(asm_text));
  // Searches backwards past blank lines, so "mov r0, r1\nret\n\n" gives "ret"; text without any
  // instruction gives an empty string.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it)
    if (auto s = strip(*it); !s.empty()) return std::string(s);
  return "";
}

// Works in three steps on rows of a single function. S keeps the edges that stay inside it, L
// finds the loops on those edges, and T prints the blocks in address order. The later steps look
// blocks up by the text of their start address, so that text has to be the same in rows and
// successor lines.
std::string format_function(std::vector<FunctionRow> rows, const std::string& func_key,
                            const std::string& display_name, const BranchConds& branch_conds,
                            const Pattern* call_ops, Architecture arch) {
  // S: successor map.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const FunctionRow& a, const FunctionRow& b) { return a.from_int < b.from_int; });
  std::unordered_set<std::string> block_addrs;
  std::vector<std::string> sorted_addrs;
  for (const auto& r : rows) {
    block_addrs.insert(r.block.from_addr);
    sorted_addrs.push_back(r.block.from_addr);
  }
  // The entry is the block with the lowest start address, which the sort has put first.
  const std::string entry = sorted_addrs.empty() ? "" : sorted_addrs[0];
  EdgeMap edges;
  std::unordered_set<std::string> unresolved_call_blocks;
  std::vector<bool> is_call(rows.size(), false);
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    // Without call patterns for the architecture no block counts as a call, and the fall-through
    // repair below is skipped.
    is_call[i] = call_ops && call_ops->match(last_instr(text_of(r.block.asm_text)));
    std::vector<std::string> list;
    for (const auto& [func, addr] : parse_successors(r.block_ids)) {
      // Edges into other functions, or to an address where no block starts, are left out. A block
      // left with none is printed as an exit.
      if (func != func_key || !block_addrs.contains(addr)) continue;
      auto to_int = addr_int(addr);
      if (!to_int) continue;
      if (is_call[i] && *to_int == r.from_int) {
        // A call that names its own start: an unresolved relocation, not a jump.
        unresolved_call_blocks.insert(r.block.from_addr);
        continue;
      }
      list.push_back(addr);
    }
    edges[r.block.from_addr] = std::move(list);
  }
  if (call_ops) {
    for (size_t i = 0; i < rows.size(); ++i) {
      auto& list = edges[rows[i].block.from_addr];
      if (!list.empty()) continue;
      // Execution resumes after a call, so a call block without an edge gets the next block by
      // address. With blocks 0x0, 0x10 and 0x20, a call in 0x10 that goes to another function gets
      // the edge to 0x20. Without this a loop containing such a call would be cut open and missed.
      // The last block has no next one and stays an exit.
      if (is_call[i] && i + 1 < rows.size()) list = {sorted_addrs[i + 1]};
    }
  }

  // L: loops.
  std::vector<BlockRow> blocks;
  for (const auto& r : rows) blocks.push_back(r.block);
  // The parents, innermost loops and back-edge records in the result are indexes into a.loops, so
  // that vector must keep its order until printing is done.
  LoopAnalysis a = analyze_loops(blocks, edges, entry, arch, branch_conds, call_ops);
  std::unordered_map<std::string, std::vector<int>> loops_by_header;  // a recursion and a loop may share one
  for (size_t i = 0; i < a.loops.size(); ++i) loops_by_header[a.loops[i].header].push_back(static_cast<int>(i));

  // T: text.
  std::vector<std::string> lines{"function: " + display_name + " (entry: bb_" + entry + ")", ""};
  for (auto& l : render_loops_block(a.loops, display_name, a.irreducible, a.unreachable_cycle)) lines.push_back(l);
  for (const auto& r : rows) {
    const std::string& addr = r.block.from_addr;
    const std::string asm_text = text_of(r.block.asm_text);
    const auto& block_edges = edges[addr];
    const std::string source = r.block.src_location.value_or("");
    std::vector<std::string> ann;
    if (addr == entry) ann.push_back("entry");
    auto inner = a.innermost_of.find(addr);
    // A block that heads loops lists each of them with the loop around it. Any other block names
    // just its innermost loop.
    if (auto h = loops_by_header.find(addr); h != loops_by_header.end()) {
      for (int index : h->second) {
        const LoopRecord& own = a.loops[index];
        std::string text = "loop-header " + own.id;
        if (own.kind == "recursion") text += ", recursion";
        else if (!own.trips) text += ", trips=?";
        else if (own.provenance == "max") text += ", trips<=" + int_text(*own.trips);
        else text += ", trips=" + int_text(*own.trips);
        ann.push_back(text);
        // A negative parent marks an outermost loop.
        if (own.parent >= 0) ann.push_back("in " + a.loops[own.parent].id);
      }
    } else if (inner != a.innermost_of.end()) {
      ann.push_back("in " + a.loops[inner->second].id);
    }
    // Left off for blocks outside every loop; the loop summary explains that such a block runs
    // once per call.
    if (inner != a.innermost_of.end()) ann.push_back(iters_annotation(addr, a.iters_of));
    if (unresolved_call_blocks.contains(addr)) ann.push_back("external-call (unresolved reloc)");
    // Means that no edge stays in the function, so a return and a jump to another function look
    // alike here.
    if (block_edges.empty()) ann.push_back("exit");
    std::string line = "[" + display_name + "_" + addr + "] " + addr + "-" + text_of(r.block.to_addr);
    if (!ann.empty()) line += "  (" + join(ann, ", ") + ")";
    lines.push_back(line);
    if (!strip(source).empty()) lines.push_back("source: " + source);
    for (auto l : split_lines(strip(asm_text)))
      if (auto s = strip(l); !s.empty()) lines.push_back("  " + std::string(s));
    if (!block_edges.empty()) {
      std::vector<std::string> parts;
      for (const auto& e : edge_conditions(asm_text, block_edges, r.block.to_addr, branch_conds)) {
        std::vector<std::string> qualifiers;
        if (e.label && !e.label->empty()) qualifiers.push_back(*e.label);
        // An edge that closes a recorded loop names that loop; one that runs backwards without
        // forming a natural loop is marked irreducible. Cycles the entry cannot reach get no mark
        // here and appear in the summary alone.
        if (auto closes = a.back_edge_record.find({addr, e.succ}); closes != a.back_edge_record.end())
          qualifiers.push_back("back-edge, loop " + a.loops[closes->second].id);
        else if (a.irreducible.contains({addr, e.succ}))
          qualifiers.push_back("backward-edge, irreducible");
        std::string part = "bb_" + e.succ;
        if (!qualifiers.empty()) part += " (" + join(qualifiers, ", ") + ")";
        parts.push_back(part);
      }
      lines.push_back("  -> " + join(parts, ", "));
    }
    lines.push_back("");
  }
  return join(lines, "\n");
}

std::vector<std::string> render_loops_block(const std::vector<LoopRecord>& loops, const std::string& display_name,
                                            const EdgeSet& irreducible, const EdgeSet& unreachable) {
  std::vector<std::string> out;
  // A function without loops or cycles gets no summary, not even the blank line that otherwise
  // ends it.
  if (loops.empty() && irreducible.empty() && unreachable.empty()) return out;
  if (!loops.empty()) {
    size_t derived = 0;
    int depth = 0;
    for (const auto& r : loops) {
      if (r.trips) ++derived;
      depth = std::max(depth, r.depth);
    }
    out.push_back("loops: " + std::to_string(loops.size()) + " (" + std::to_string(derived) +
                  " with a derived trip count; max nesting depth " + std::to_string(depth) + ")");
    out.push_back("  iters = executions of a block per single call of " + display_name +
                  " (product of enclosing trip counts);");
    out.push_back("  ? = not derivable from the code \u2014 treat that block's cost as per-iteration, not per-call.");
    out.push_back("  A block with no iters annotation is in no loop and runs once per call.");
  }
  for (const auto& r : loops) {
    std::string id = r.id;
    // Pads short ids to three characters so the rows line up; longer ones are kept whole.
    if (id.size() < 3) id += std::string(3 - id.size(), ' ');
    std::vector<std::string> latches;
    for (const auto& l : r.latches) latches.push_back("bb_" + l);
    std::string line = "  " + id + " " + (r.kind == "recursion" ? "recursion" : "loop") + "  header bb_" + r.header +
                       "  latch " + join(latches, ",") + "  depth " + std::to_string(r.depth);
    if (r.parent >= 0) line += "  in " + loops[r.parent].id;
    line += "  blocks " + std::to_string(r.body.size());
    if (!r.source.empty()) line += "  source=" + r.source;
    // A loop without a trip count gives the reason, as a short token and in full, or
    // "reason=other" when none was recorded. One with a count gives the evidence, and an upper
    // limit is written with "<=".
    if (!r.trips) {
      line += "  trips ?  ";
      line += r.reason.empty() ? "reason=other" : "reason=" + reason_token(r.reason) + " (" + r.reason + ")";
    } else if (r.provenance == "max") {
      line += "  trips <=" + int_text(*r.trips) + "  (" + r.evidence + ")";
    } else {
      line += "  trips " + int_text(*r.trips) + " " + r.provenance + "  (" + r.evidence + ")";
    }
    out.push_back(line);
  }
  if (!irreducible.empty())
    out.push_back("cycles: " + std::to_string(irreducible.size()) +
                  " backward edge(s) that are not natural loops \u2014 " + edge_list(irreducible) +
                  ". Multi-entry/irreducible: no trip count is derivable, and blocks on them can run more often than "
                  "iters says.");
  if (!unreachable.empty())
    out.push_back("cycles: " + std::to_string(unreachable.size()) +
                  " backward edge(s) on blocks the entry cannot reach \u2014 " + edge_list(unreachable) +
                  ". The CFG is incomplete here (unresolved indirect or table dispatch), so dominance is undefined and "
                  "no loop or trip count can be claimed; those blocks may run any number of times.");
  out.push_back("");
  return out;
}

std::string edge_list(const EdgeSet& edges) {
  std::vector<std::pair<std::string, std::string>> sorted(edges.begin(), edges.end());
  // By source address; edges that share a source by destination address, then text.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    // Sorting by number puts 0x9 before 0x10, which comparing the text would reverse. An address
    // that cannot be read counts as 0.
    Int sa = addr_int(a.first).value_or(0), sb = addr_int(b.first).value_or(0);
    if (sa != sb) return sa < sb;
    return addr_int(a.second).value_or(0) < addr_int(b.second).value_or(0);
  });
  std::vector<std::string> parts;
  for (const auto& [from, to] : sorted) parts.push_back("bb_" + from + " -> bb_" + to);
  return join(parts, ", ");
}

std::string iters_annotation(const std::string& addr, const std::unordered_map<std::string, IterCount>& iters_of) {
  auto it = iters_of.find(addr);
  // A block without an entry is taken to run once. An entry without a count gives "iters=?", and a
  // count that is a limit gives "iters<=".
  if (it == iters_of.end()) return "iters=1";
  if (!it->second.count) return "iters=?";
  return (it->second.bound ? "iters<=" : "iters=") + it->second.count->text();
}

std::string reason_token(std::string_view reason) {
  // The first phrase found in the reason wins, so a specific phrase has to stand before a general
  // one that would match the same text.
  for (const auto& [needle, token] : reason_tokens())
    if (reason.find(needle) != std::string_view::npos) return token;
  return "other";
}

}  // namespace pradwick
