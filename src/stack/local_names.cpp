/*
 * Tells apart file-local functions that share a bare name and links the two names one such
 * function can go by, working from the symbol records of an ELF file. One step rewrites listing
 * headers that give one name to several addresses. Another builds pairs of names, and a third
 * copies frames, call edges and indirect-call owners across each pair, so that a lookup by either
 * name succeeds. The last step warns report entries whose bare name fits several places. The alias
 * map and the warnings judge ambiguity by the same table, which counts places and not records.
 */
#include "stack/local_names.h"

#include <map>
#include <set>
#include <string_view>
#include <utility>

#include "support/text.h"

namespace hollenby {

namespace {

using Place = std::pair<uint32_t, uint64_t>;

// The views point into the parsed line, so a Header must not outlive the text it came from.
struct Header {
  std::string_view address;  // hexadecimal digits
  std::string_view gap;      // the blanks and tabs after them
  std::string_view name;
};

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A function header line: hex digits, blanks or tabs, "<name>:", optional blanks or tabs.
std::optional<Header> parse_header(std::string_view line) {
  size_t pos = 0;
  while (pos < line.size() && is_hex_digit(line[pos])) ++pos;
  if (pos == 0) return std::nullopt;
  size_t gap_end = pos;
  while (gap_end < line.size() && (line[gap_end] == ' ' || line[gap_end] == '\t')) ++gap_end;
  if (gap_end == pos || gap_end >= line.size() || line[gap_end] != '<') return std::nullopt;
  size_t end = line.size();
  while (end > gap_end && (line[end - 1] == ' ' || line[end - 1] == '\t')) --end;
  // The shortest tail accepted is "<x>:", four characters, so an empty name is refused. For
  // "08000100 <init>:" the digits end at 8, the gap at 9 and the line at 16, which leaves 16 - 2 -
  // 9 - 1 = 4 characters of name.
  if (end < gap_end + 4 || line.substr(end - 2, 2) != ">:") return std::nullopt;
  return Header{line.substr(0, pos), line.substr(pos, gap_end - pos), line.substr(gap_end + 1, end - 2 - gap_end - 1)};
}

std::optional<uint64_t> hex_value(std::string_view digits) {
  while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
  // Leading zeros are gone by now, so more than 16 digits cannot fit in 64 bits, and stoull would
  // throw on them.
  if (digits.size() > 16) return std::nullopt;
  return std::stoull(std::string(digits), nullptr, 16);
}

// Calls `visit(line)` for each line of `text` (split at "\n", the line without it).
template <typename Visit>
void for_each_line(std::string_view text, Visit visit) {
  size_t start = 0;
  // The test is <= so that text ending in a newline yields one last empty line, visited with the
  // flag false. "a\n" gives "a" with true, then "" with false, and a caller that adds a newline
  // only on true rebuilds the text exactly.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    visit(text.substr(start, end - start), end < text.size());
    start = end + 1;
  }
}

LocalFunctions symbols_or_read(const std::string& elf_path, const LocalFunctions* symbols) {
  return symbols ? *symbols : stb_local_functions(elf_path);
}

}  // namespace

AmbiguityTable ambiguous_locals(const LocalFunctions& functions) {
  // bare name -> (place -> key of its first record), places in order of first record
  tsl::ordered_map<std::string, std::vector<std::pair<Place, std::string>>> places;
  for (const auto& record : functions) {
    auto& list = places[record.bare_name];
    bool known = false;
    for (const auto& [place, key] : list) known = known || place == record.where;
    // A further record for a known place adds nothing, so two symbols for one function do not make
    // its name ambiguous.
    if (!known) list.emplace_back(record.where, record.prefixed_name);
  }
  AmbiguityTable table;
  for (const auto& [bare, list] : places) {
    if (list.size() < 2) continue;
    auto& counts = table[bare];
    // Counts places per key: init at two places under a.c_init and b.c_init gives 1 and 1, while
    // two places that share one key give a single entry of 2.
    for (const auto& [place, key] : list) ++counts[key];
  }
  return table;
}

std::string split_twin_headers(std::string asm_text, const std::string& elf_path, const LocalFunctions* symbols) {
  if (elf_path.empty()) return asm_text;
  tsl::ordered_map<std::string, std::set<uint64_t>> heads;
  for_each_line(asm_text, [&](std::string_view line, bool) {
    if (auto header = parse_header(line)) {
      auto address = hex_value(header->address);
      auto& set = heads[text::unescape_line_breaks(header->name)];
      // A header whose address does not fit still registers its name, but adds nothing towards the
      // two addresses that make it shared.
      if (address) set.insert(*address);
    }
  });
  std::set<std::string> shared;
  for (const auto& [name, addresses] : heads) {
    if (addresses.size() >= 2) shared.insert(name);
  }
  if (shared.empty() || elf_path.empty()) return asm_text;

  std::map<std::pair<uint64_t, std::string>, std::string> keys;
  for (const auto& record : symbols_or_read(elf_path, symbols)) {
    // The first record at an address and bare name decides the key, as try_emplace leaves an
    // existing one alone.
    if (shared.count(record.bare_name)) keys.try_emplace({record.pc_address, record.bare_name}, record.prefixed_name);
  }
  if (keys.empty() || is_rust(elf_path)) return asm_text;

  std::string out;
  out.reserve(asm_text.size());
  for_each_line(asm_text, [&](std::string_view line, bool has_newline) {
    std::optional<Header> header = parse_header(line);
    std::optional<uint64_t> address = header ? hex_value(header->address) : std::nullopt;
    // Both address and name must match a local function, so a global that shares the name keeps
    // its header.
    auto key = address ? keys.find({*address, text::unescape_line_breaks(header->name)}) : keys.end();
    if (key != keys.end()) {
      out.append(header->address).append(header->gap).append("<");
      out.append(text::escape_line_breaks(key->second)).append(">:");
    } else {
      out.append(line);
    }
    if (has_newline) out.push_back('\n');
  });
  return out;
}

NameMap stb_local_aliases(const std::string& elf_path, const LocalFunctions* symbols) {
  const LocalFunctions functions = symbols_or_read(elf_path, symbols);
  NameMap aliases;
  for (const auto& record : functions) aliases.try_emplace(record.bare_name, record.prefixed_name);

  NameMap folded;
  std::map<std::pair<Place, std::string>, std::string> first_key;
  for (const auto& record : functions) {
    auto [it, inserted] = first_key.try_emplace({record.where, record.bare_name}, record.prefixed_name);
    // Another key for the same place and bare name is a folded copy: it is mapped to the first key
    // seen there.
    if (!inserted && record.prefixed_name != it->second) folded.try_emplace(record.prefixed_name, it->second);
  }
  AmbiguityTable dropped = ambiguous_locals(functions);
  if ((dropped.empty() && folded.empty()) || is_rust(elf_path)) return aliases;

  // An ambiguous bare name must not lead to one of its functions at random, so its alias goes.
  // Folded keys are added afterwards and never replace an alias that stayed.
  for (const auto& [bare, counts] : dropped) aliases.erase(bare);
  for (const auto& [key, survivor] : folded) aliases.try_emplace(key, survivor);
  return aliases;
}

NameMap apply_stb_local_aliases(const NameMap& aliases, FrameSizes& frame_sizes, CallGraph& call_graph,
                                const IndirectWarnings* all_indirect_warnings, NameMap* indirect_owner) {
  // Reads both owner structures through their pointers, so it may be called only inside the check
  // below that both are given.
  auto owner_of = [&](const std::string& name) -> std::optional<std::string> {
    if (all_indirect_warnings->count(name)) return name;
    auto it = indirect_owner->find(name);
    if (it != indirect_owner->end()) return it->second;
    return std::nullopt;
  };
  NameMap alias_of;
  for (const auto& [bare, prefixed] : aliases) {
    const bool bare_is_node = frame_sizes.count(bare) > 0;
    const bool prefixed_is_node = frame_sizes.count(prefixed) > 0;
    if (bare_is_node && prefixed_is_node) continue;  // two functions, a global beside a static

    if (all_indirect_warnings && indirect_owner) {
      // Both owners are looked up before either insertion, and only the side that lacks one
      // receives the other's.
      auto bare_owner = owner_of(bare);
      auto prefixed_owner = owner_of(prefixed);
      if (bare_owner && !prefixed_owner) indirect_owner->try_emplace(prefixed, *bare_owner);
      if (prefixed_owner && !bare_owner) indirect_owner->try_emplace(bare, *prefixed_owner);
    }

    const std::string& alias = bare_is_node ? prefixed : bare;
    const std::string& node = bare_is_node ? bare : prefixed;
    // This must run before the edges are copied, since the copy would give the alias a call graph
    // entry and it would no longer be recorded. When neither name has a frame, no alias is
    // recorded.
    if (frame_sizes.count(node) && !call_graph.count(alias)) alias_of.try_emplace(alias, node);

    if (auto it = frame_sizes.find(bare); it != frame_sizes.end()) {
      frame_sizes.try_emplace(prefixed, it->second);
    } else if (auto jt = frame_sizes.find(prefixed); jt != frame_sizes.end()) {
      frame_sizes.try_emplace(bare, jt->second);
    }

    if (auto it = call_graph.find(bare); it != call_graph.end()) {
      if (!call_graph.count(prefixed)) {
        // The edges are copied out first, so that the insertion does not read from an element of
        // the map it is changing.
        std::vector<std::string> copy = it->second;
        call_graph.emplace(prefixed, std::move(copy));
      }
    } else if (auto jt = call_graph.find(prefixed); jt != call_graph.end()) {
      std::vector<std::string> copy = jt->second;
      call_graph.emplace(bare, std::move(copy));
    }
  }
  return alias_of;
}

void warn_ambiguous_entries(nlohmann::ordered_json& output, const LocalFunctions& symbols,
                            const FrameSizes& frame_sizes, const std::string& elf_path) {
  if (!output.is_object() || !output.contains("stack_analysis")) return;
  auto& entries = output["stack_analysis"];
  if (!entries.is_object() || entries.empty()) return;

  std::vector<std::pair<std::string, tsl::ordered_map<std::string, int64_t>>> ambiguous;
  for (const auto& [bare, counts] : ambiguous_locals(symbols)) {
    // An entry with its own frame was measured under that very name, so the warning would be
    // untrue for it.
    if (entries.contains(bare) && !frame_sizes.count(bare)) ambiguous.emplace_back(bare, counts);
  }
  if (ambiguous.empty() || is_rust(elf_path)) return;

  for (const auto& [name, counts] : ambiguous) {
    std::string keys;
    int64_t total = 0;
    bool shared_key = false;
    for (const auto& [key, count] : counts) {
      if (!keys.empty()) keys += ", ";
      keys += key;
      if (count > 1) {
        // With counts of 1 for a.c_init and 2 for b.c_init, the text reads "3 functions (a.c_init,
        // b.c_init [2 of them, one node])".
        keys += " [" + std::to_string(count) + " of them, one node]";
        shared_key = true;
      }
      total += count;
    }
    std::string text = name + " names " + std::to_string(total) + " functions (" + keys +
                       "): none of them is measured under it; name one by its key";
    if (shared_key) text += "; the functions under one key cannot be told apart";
    auto& warnings = entries[name]["warnings"];
    const bool had_none = warnings.empty();
    // Inserting at begin needs an array here, which build_results writes for each section even
    // when it has no warnings.
    warnings.insert(warnings.begin(), text);
    // The summary counted this entry's warnings before this one was added.
    if (had_none && output.contains("summary") && output["summary"].contains("functions_with_warnings")) {
      // The contains tests above keep operator[] from adding keys to the output, which could move
      // the sections that `entries` refers to.
      auto& count = output["summary"]["functions_with_warnings"];
      count = count.get<int64_t>() + 1;
    }
  }
}

}  // namespace hollenby
