// Slice data to call graph: the callee of a segment whose last instruction names its
// target as "<symbol>" or "<symbol+0xoffset>" is filled in from the symbol map, and the
// completed table becomes a call graph.
//
// The slice data is the segments table this analysis writes: the assembly text in r.asm
// (position 4), the caller in s1.long_name (6) and the callee in s2.long_name (7). Long
// names, the symbol map's unique keys, name the functions throughout, as in the call-graph
// dot of the analysis.
#include <sys/stat.h>

#include <map>
#include <set>
#include <unordered_map>
#include <tsl/ordered_map.h>
#include <tsl/ordered_set.h>

#include "analysis/writers/writers.h"
#include "storage/stream.h"
#include "support/csv.h"
#include "support/dot.h"
#include "support/errors.h"
#include "support/posixpath.h"

namespace corvalent {

namespace {

constexpr size_t ASM_COLUMN = 4;     // r.asm
constexpr size_t CALLER_COLUMN = 6;  // s1.long_name
constexpr size_t CALLEE_COLUMN = 7;  // s2.long_name

struct SymbolEntry {
  std::optional<uint64_t> addr;  // none when the map's row has no address or size
  uint64_t size = 0;
};

// The symbol map by long name (rows' order; a later row of a name replaces its values),
// and the long name of each short name (the last row's).
struct SymbolLookup {
  tsl::ordered_map<std::string, SymbolEntry> by_long_name;
  std::map<std::string, std::string> long_name_of;
  // The long names at each address, in the order of by_long_name.
  std::unordered_map<uint64_t, std::vector<std::string>> by_addr;

  const std::pair<std::string, SymbolEntry>* find(const std::string& name) const {
    auto it = by_long_name.find(name);
    if (it == by_long_name.end()) {
      auto alias = long_name_of.find(name);
      if (alias != long_name_of.end()) it = by_long_name.find(alias->second);
    }
    return it == by_long_name.end() ? nullptr : &*it;
  }
};

std::optional<uint64_t> decimal(const std::string& text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  try {
    return std::stoull(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Hexadecimal digits with an optional "0x": the offset of "<f+0x1c>"; none for other text.
std::optional<uint64_t> hex_offset(std::string text) {
  if (text.starts_with("0x") || text.starts_with("0X")) text = text.substr(2);
  if (text.empty() || text.size() > 16 || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
    return std::nullopt;
  return std::stoull(text, nullptr, 16);
}

SymbolLookup read_symbol_map(const std::string& path) {
  auto rows = csv::parse(pellam::read_text(path));
  if (rows.empty()) throw CorvalentException(CorvalentError::BAD_INPUT_ERROR, "symbol map " + path + " is empty");
  const auto& header = rows.front();
  auto column = [&](const std::string& name) {
    for (size_t i = 0; i < header.size(); ++i)
      if (header[i] == name) return i;
    throw CorvalentException(CorvalentError::BAD_INPUT_ERROR, "symbol map " + path + " has no column " + name);
  };
  const size_t name = column("name"), long_name = column("long_name"), start = column("start_address"),
               size = column("size");
  SymbolLookup lookup;
  for (size_t r = 1; r < rows.size(); ++r) {
    const auto& row = rows[r];
    auto cell = [&](size_t c) { return c < row.size() ? row[c] : std::string(); };
    if (cell(name).empty()) continue;
    const std::string key = cell(long_name).empty() ? cell(name) : cell(long_name);
    SymbolEntry entry;
    auto a = decimal(cell(start)), s = decimal(cell(size));
    if (a && s) {
      entry.addr = a;
      entry.size = *s;
    } else if (!cell(start).empty() && !a) {
      throw CorvalentException(CorvalentError::BAD_INPUT_ERROR,
                               "symbol map " + path + ": start_address '" + cell(start) + "' is not a decimal number");
    }
    lookup.by_long_name[key] = entry;
    lookup.long_name_of[cell(name)] = key;
  }
  // After all rows: a later row of a name replaces its entry's address.
  for (const auto& [key, entry] : lookup.by_long_name)
    if (entry.addr) lookup.by_addr[*entry.addr].push_back(key);
  return lookup;
}

// "<f>" or "<f+0x1c>" at the end of a token: the symbol's name and the offset, if any. An
// offset is only what follows the last "+" when it is hexadecimal; a name with a "+" of
// its own ("operator+") stays whole.
std::pair<std::string, std::optional<uint64_t>> jump_target(const std::string& token) {
  auto inner = [](const std::string& piece) {
    std::string t = piece.substr(piece.rfind('<') == std::string::npos ? 0 : piece.rfind('<') + 1);
    return t.substr(0, t.find('>'));
  };
  size_t plus = token.rfind('+');
  if (plus != std::string::npos) {
    const std::string after = token.substr(plus + 1);
    if (auto offset = hex_offset(after.substr(0, after.find('>')))) return {inner(token.substr(0, plus)), offset};
  }
  return {inner(token), std::nullopt};
}

}  // namespace

void slice_to_callgraph(const RunContext& context, const AnalysisResult& result, const std::string& slice_data_path,
                        const std::string& sym_map_path_in) {
  logging::Logger& log = context.logger();
  const std::string slice = posixpath::normpath(posixpath::abspath(slice_data_path));
  struct stat st {};
  if (slice_data_path.empty() || ::stat(slice.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    throw CorvalentException(CorvalentError::BAD_INPUT_ERROR, "invalid slice data filepath");
  const std::string basedir = posixpath::dirname(slice);
  const std::string basename = posixpath::splitext(posixpath::basename(slice)).first;
  const std::string basepath = posixpath::join(basedir, basename);
  std::string sym_map_path = sym_map_path_in;
  if (sym_map_path.empty()) {
    sym_map_path = basedir + "/" + basename + ".sym";
    auto out = open_output(sym_map_path, false, OutputName::made);
    write_symbol_map(context, result, *out);
  }
  const SymbolLookup symbols = read_symbol_map(sym_map_path);

  // Resolving jumps.
  auto rows = csv::parse(pellam::read_text(slice));
  if (rows.empty())
    throw CorvalentException(CorvalentError::BAD_INPUT_ERROR, "slice data " + slice + " holds no header row");
  std::erase_if(rows, [](const std::vector<std::string>& row) { return row.empty(); });  // blank lines
  size_t resolved = 0;
  for (size_t r = 1; r < rows.size(); ++r) {
    auto& row = rows[r];
    if (row.size() <= CALLEE_COLUMN)
      throw CorvalentException(CorvalentError::BAD_INPUT_ERROR, "slice data " + slice + ": row " + std::to_string(r + 1) +
                                                                    " has fewer than " +
                                                                    std::to_string(CALLEE_COLUMN + 1) + " fields");
    if (!row[CALLEE_COLUMN].empty()) continue;
    const std::string& asm_text = row[ASM_COLUMN];
    const std::string last_line = asm_text.substr(asm_text.rfind('\n') == std::string::npos ? 0 : asm_text.rfind('\n') + 1);
    const std::string token = last_line.substr(last_line.rfind(' ') == std::string::npos ? 0 : last_line.rfind(' ') + 1);
    if (!token.ends_with('>')) continue;
    const auto [target, offset] = jump_target(token);
    const auto* entry = symbols.find(target);
    if (!offset) {
      if (!entry) {
        LOG_ERROR(log, "stcfg: jum to symbol {} without offset missing from map", target);
        continue;
      }
      LOG_DEBUG(log, "stcfg: include missing jump to {}", target);
      row[CALLEE_COLUMN] = entry->first;
      ++resolved;
      continue;
    }
    if (!entry || !entry->second.addr) {
      LOG_ERROR(log, "stcfg: jum to symbol {} with offset {} missing from map", target, *offset);
      continue;
    }
    const uint64_t destination = *entry->second.addr + *offset;
    static const std::vector<std::string> kNone;
    const auto at = symbols.by_addr.find(destination);
    const std::vector<std::string>& hits = at == symbols.by_addr.end() ? kNone : at->second;
    if (hits.size() == 1) {
      LOG_DEBUG(log, "stcfg: include missing jump with offset {} to {}", *offset, target);
      row[CALLEE_COLUMN] = hits.front();
      ++resolved;
    } else if (hits.size() > 1) {
      LOG_ERROR(log, "stcfg: multiple symbols with same address {}", destination);
    } else if (*offset <= entry->second.size) {
      const std::string& caller = row[CALLER_COLUMN];
      if (entry->first.find(caller) != std::string::npos)
        LOG_DEBUG(log, "stcfg: jumping within same {}", target);
      else
        LOG_DEBUG(log, "stcfg: jumping outside symbol {} to {}", caller, target);
    } else {
      LOG_DEBUG(log, "stcfg: strange jump with offset {} from {} to {} with size {}", *offset, row[CALLER_COLUMN], target,
                entry->second.size);
    }
  }
  {
    auto out = open_output(slice + ".updated", false, OutputName::made);
    OutputBuffer buffer(*out);
    for (const auto& row : rows) buffer.append_row(row);
    buffer.flush();
    out->commit();
  }
  LOG_INFO(log, "stcfg: added missing {} target symbols from slice data", resolved);

  // Call mapping: callers in order of first appearance, each with its callees.
  tsl::ordered_map<std::string, tsl::ordered_set<std::string>> calls;
  for (size_t r = 1; r < rows.size(); ++r) {
    const auto& row = rows[r];
    if (row[CALLER_COLUMN].empty()) continue;
    auto& callees = calls[row[CALLER_COLUMN]];
    if (!row[CALLEE_COLUMN].empty()) callees.insert(row[CALLEE_COLUMN]);
  }

  // The dot file, in the line forms of the analysis's call graph. Node names and edges are
  // kept apart: a function named "a_b" is not the edge from a to b.
  std::string text = "digraph {\n";
  // Each (caller, callee) pair comes once: callers are unique keys, callees a set.
  std::set<std::string> nodes;
  auto node = [&](const std::string& name) {
    if (nodes.insert(name).second) text += dot::quote(name) + ";\n";
  };
  for (const auto& [caller, callees] : calls) {
    node(caller);
    for (const auto& callee : callees) {
      node(callee);
      text += dot::quote(caller) + " -> " + dot::quote(callee) + ";\n";
    }
  }
  text += "}";
  auto out = open_output(basepath + ".dot", false, OutputName::made);
  out->write(text);
  out->commit();
}

}  // namespace corvalent
