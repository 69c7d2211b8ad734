/*
 * Turns a call graph, frame sizes and indirect-call warnings into the JSON stack report.
 * build_results refuses bad budgets and unknown entries, chooses the entry functions, and for each
 * one follows aliases to its node, computes the worst-case depth and gathers the unresolved call
 * sites it can reach. All entries share one depth cache, whose id graph may grow with each walk,
 * so the tables indexed by id are extended after the depth is computed and before they are used.
 * With a budget, each section also gets a verdict, which all_verdicts_pass later reads back from
 * the finished report.
 */
#include "stack/report.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "stack/hazards.h"
#include "stack/id_graph.h"
#include "support/errors.h"
#include "support/pyformat.h"

namespace hollenby {

namespace {

// Named entries are returned as given, repeats included, unless the roots of the binary are wanted
// too. Then the sorted roots not already named follow them: main named, with roots isr and main,
// gives main, isr.
std::vector<std::string> choose_entries(const CallGraph& call_graph, const StackOptions& options,
                                        const NameMap* alias_of) {
  const bool named = options.entry_functions && !options.entry_functions->empty();
  if (named && !options.binary_roots) return *options.entry_functions;

  std::unordered_set<std::string> called;
  // A function that calls itself counts as called, so a purely self-recursive one is not a root.
  for (const auto& [caller, callees] : call_graph) called.insert(callees.begin(), callees.end());
  std::vector<std::string> roots;
  for (const auto& [name, callees] : call_graph) {
    if (called.count(name)) continue;
    // An alias is another name for a node, and listing it as a root would report the same function
    // twice.
    if (alias_of && alias_of->count(name)) continue;
    roots.push_back(name);
  }
  std::vector<std::string> entries = named ? *options.entry_functions : std::vector<std::string>{};
  // When each function is called by another, as in a graph that is one cycle, there is no root.
  // The smallest name is taken, so the choice does not depend on map order.
  if (entries.empty() && roots.empty() && !call_graph.empty()) {
    std::vector<std::string> keys;
    for (const auto& [name, callees] : call_graph) keys.push_back(name);
    roots.push_back(*std::min_element(keys.begin(), keys.end()));
  }
  std::sort(roots.begin(), roots.end());
  std::unordered_set<std::string> given(entries.begin(), entries.end());
  for (auto& root : roots) {
    if (!given.count(root)) entries.push_back(std::move(root));
  }
  return entries;
}

// Follows aliases through to the end, as one alias may lead to another. With a -> b and b -> a,
// starting at a, the walk moves to b, finds a already seen and returns b.
std::string node_of(const std::string& entry, const NameMap* alias_of) {
  std::string node = entry;
  if (!alias_of) return node;
  std::unordered_set<std::string> seen{node};
  for (auto it = alias_of->find(node); it != alias_of->end(); it = alias_of->find(node)) {
    if (!seen.insert(it->second).second) break;  // a looping alias map stops where it closes
    node = it->second;
  }
  return node;
}

int64_t threshold_bytes(int64_t budget, const Number& threshold_pct) {
  if (const auto* pct = std::get_if<int64_t>(&threshold_pct)) {
    // The product can pass 64 bits for a large budget, so it is formed in 128 and clamped
    // afterwards. A budget of 1001 at 80 percent gives 80080 / 100 = 800.
    __int128 product = static_cast<__int128>(budget) * *pct;
    __int128 quotient = product / 100;  // truncated toward zero, as the exact quotient is
    if (quotient > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
    if (quotient < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(quotient);
  }
  double value = std::trunc(static_cast<double>(budget) * std::get<double>(threshold_pct) / 100.0);
  // The constant is 2 to the 63rd, the first double too large for int64_t. The negated comparisons
  // also catch NaN, so the cast below never receives a value it cannot represent, which would be
  // undefined behaviour.
  if (!(value < 9.2233720368547758e18)) return std::numeric_limits<int64_t>::max();
  if (!(value > -9.2233720368547758e18)) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);
}

}  // namespace

// Sections without a verdict are skipped, so a report made without a budget passes. An unbounded
// verdict counts as not passing, just like a failure.
bool all_verdicts_pass(const nlohmann::ordered_json& report) {
  auto analysis = report.find("stack_analysis");
  if (analysis == report.end() || !analysis->is_object()) return true;
  for (const auto& [entry, section] : analysis->items()) {
    auto verdict = section.find("verdict");
    if (verdict != section.end() && (!verdict->is_string() || verdict->get<std::string>() != VERDICT_PASS)) return false;
  }
  return true;
}

bool is_supported_arch(corvalent::Architecture arch) {
  return std::find(SUPPORTED_ARCHITECTURES.begin(), SUPPORTED_ARCHITECTURES.end(), arch) != SUPPORTED_ARCHITECTURES.end();
}

std::string_view timing_architecture(corvalent::Architecture arch) {
  switch (arch) {
    case corvalent::Architecture::ARM_CORTEXM: return "armv7e-m";
    case corvalent::Architecture::TRICORE: return "tc3xx";
    default: return corvalent::short_name(arch);
  }
}

std::string unsupported_architecture_message(const std::optional<std::string>& architecture) {
  std::string supported;
  for (auto arch : SUPPORTED_ARCHITECTURES) {
    if (!supported.empty()) supported += ", ";
    supported += corvalent::short_name(arch);
  }
  return "unsupported architecture: " + (architecture ? pyformat::str_repr(*architecture) : std::string("None")) +
         "  (supported: " + supported + ")";
}

// Zero is refused as well as negative values, because build_results divides by the budget. No
// budget at all is accepted.
void check_stack_budget(const std::optional<int64_t>& stack_budget) {
  if (stack_budget && *stack_budget <= 0) {
    throw std::invalid_argument("stack budget must be a positive number of bytes, got " +
                                std::to_string(*stack_budget));
  }
}

// Keeps whole numbers as JSON integers, so a threshold given as 80 is not written as 80.0.
nlohmann::ordered_json number_json(const Number& value) {
  if (const auto* whole = std::get_if<int64_t>(&value)) return *whole;
  return std::get<double>(value);
}

std::vector<std::string> reachable(const std::string& entry, const CallGraph& call_graph) {
  const detail::IdGraph graph = detail::reachable_id_graph(entry, call_graph);
  std::vector<uint32_t> marks(graph.size(), 0);
  std::vector<int> ids;
  // The walk starts at id 0, so the graph must give the entry that id. The marks begin at 0 and
  // this walk uses 1, which makes each id unvisited at first.
  detail::reachable_ids(graph, 0, marks, 1, ids);
  std::vector<std::string> names;
  names.reserve(ids.size());
  for (int id : ids) names.push_back(graph.name(id));
  return names;
}

nlohmann::ordered_json build_results(corvalent::Architecture arch, const CallGraph& call_graph,
                                     const FrameSizes& frame_sizes, const IndirectWarnings& all_indirect_warnings,
                                     const StackOptions& options, const NameMap* indirect_owner,
                                     const NameMap* alias_of) {
  check_stack_budget(options.stack_budget);
  if (options.entry_functions) {
    // A misspelt entry would be charged as an unknown callee and could pass: refuse it.
    std::unordered_set<std::string_view> called;
    for (const auto& [caller, callees] : call_graph) called.insert(callees.begin(), callees.end());
    for (const auto& entry : *options.entry_functions) {
      // A name that appears only as a callee is accepted too: it is known to the graph even
      // without a frame or edges of its own.
      if (frame_sizes.count(entry) || call_graph.count(entry) || called.count(entry) ||
          (alias_of && alias_of->count(entry))) {
        continue;
      }
      throw corvalent::CorvalentException(corvalent::CorvalentError::BAD_INPUT_ERROR,
                                          "unknown entry function " + pyformat::str_repr(entry) +
                                              ": no function of that name");
    }
  }
  const std::vector<std::string> entries = choose_entries(call_graph, options, alias_of);
  auto frame_or_unknown = [&](const std::string& name) {
    auto it = frame_sizes.find(name);
    return it == frame_sizes.end() ? options.unknown_callee_size : it->second;
  };

  // The indirect sites an entry reaches, met in the order reachable() gives the names: over
  // ids, with each name's owner of sites looked up once.
  DepthCache walked;
  // This is a reference into the cache, so it shows the ids that later depth computations add.
  const detail::IdGraph& graph = walked.graph(call_graph);
  // The sites a name stands for: its own, else those of the name that owns them for it.
  auto sites_of = [&](const std::string& name) -> const IndirectWarnings::value_type* {
    const std::string* owner = &name;
    if (!all_indirect_warnings.count(name)) {
      if (!indirect_owner) return nullptr;
      auto it = indirect_owner->find(name);
      if (it == indirect_owner->end()) return nullptr;
      owner = &it->second;
    }
    auto texts = all_indirect_warnings.find(*owner);
    return texts == all_indirect_warnings.end() ? nullptr : &*texts;
  };
  // By id, extended as the walks add entries the call graph does not name.
  std::vector<const IndirectWarnings::value_type*> sites;
  std::vector<uint32_t> marks;  // the number of the entry that last reached the id
  std::vector<int> reached;

  nlohmann::ordered_json stack_analysis = nlohmann::ordered_json::object();
  std::unordered_map<std::string, size_t> section_of;
  int64_t with_warnings = 0, passed = 0, failed = 0, unbounded = 0;
  double max_usage_pct = 0.0;
  uint32_t entry_number = 0;
  // Room for every section at once: growing would copy each section made so far, since an
  // object's keys are const and its members cannot move.
  stack_analysis.get_ref<nlohmann::ordered_json::object_t&>().reserve(entries.size());
  for (const auto& entry : entries) {
    const std::string node = node_of(entry, alias_of);
    // The node may be missing from the call graph. This call has to come before id_of below, since
    // it passes the cache that takes in such entries.
    HollenbyResult record = compute_worst_case_depth(node, frame_sizes, call_graph, options.max_recursion_depth,
                                                     options.unknown_callee_size, options.work_cap, &walked);
    std::vector<std::string> unresolved_sites;
    std::unordered_set<const std::string*> handled;
    auto add_sites = [&](const IndirectWarnings::value_type* owned) {
      // Several reached functions can share one owner of sites. Its texts are added only the first
      // time, or one site would be reported repeatedly.
      if (!owned || !handled.insert(&owned->first).second) return;
      const auto& [owner, texts] = *owned;
      for (const auto& text : texts) {
        if (text.starts_with(INDIRECT_CALL_PREFIX)) record.has_indirect_calls = true;
        if (text.starts_with(NON_SECURE_CALL_PREFIX)) record.has_unknown_callees = true;
        // The owner is compared with the entry's own name and not its node, so an entry reached
        // through an alias gets the "in ...: " form for sites its node owns.
        record.warnings.push_back(owner == entry ? text : "in " + owner + ": " + text);
        unresolved_sites.push_back(record.warnings.back());
      }
    };
    while (sites.size() < graph.size()) {
      sites.push_back(sites_of(graph.name(static_cast<int>(sites.size()))));
      marks.push_back(0);
    }
    reached.clear();
    // Raising the number for each entry makes old marks stale at once, so they need no clearing.
    // It starts from 1, as 0 means never reached.
    detail::reachable_ids(graph, graph.id_of(node), marks, ++entry_number, reached);
    for (int id : reached) add_sites(sites[id]);
    // Counted only now, because the sites added above can give a warning to an entry whose depth
    // computation had none.
    if (!record.warnings.empty()) ++with_warnings;
    // What keeps the worst case from being a bound: each indirect call site the walk could
    // not follow, each dynamic stack allocation, each recursion whose depth the user did
    // not bound, and a cycle too large to walk exactly.
    std::vector<std::string> unbounded_by = std::move(unresolved_sites);
    for (const auto& text : record.warnings) {
      // A bound on recursion given by the user lifts only the recursion warnings. A cycle cut
      // short by the work cap still leaves the result unbounded.
      if ((!options.recursion_bounded && text.starts_with(RECURSION_WARNING_PREFIX)) ||
          text.starts_with(WORK_CAP_WARNING_PREFIX))
        unbounded_by.push_back(text);
    }

    // Keys are appended without the ordered object's own lookup, which walks its keys: a
    // path of n functions would cost n squared.
    nlohmann::ordered_json frames = nlohmann::ordered_json::object();
    auto& frame_items = frames.get_ref<nlohmann::ordered_json::object_t&>();
    std::unordered_set<std::string_view> framed;
    // Room for every frame at once: a const key makes growing copy each member.
    frame_items.reserve(record.worst_case_path.size());
    framed.reserve(record.worst_case_path.size());
    for (const auto& name : record.worst_case_path) {
      // The path can hold the recursion marker, which is no function, and can repeat a name.
      // Skipping both keeps the object's keys unique, which emplace_back does not check.
      if (name == RECURSION_MARKER || !framed.insert(name).second) continue;
      frame_items.emplace_back(name, frame_or_unknown(name));
    }
    nlohmann::ordered_json section = nlohmann::ordered_json::object();
    // An alias without a frame of its own shows its node's frame, and the unknown-callee size is
    // used if neither has one.
    section["frame_size"] = frame_or_unknown(frame_sizes.count(entry) ? entry : node);
    section["worst_case_depth"] = record.worst_case_depth;
    nlohmann::ordered_json path = nlohmann::ordered_json::array();
    auto& path_items = path.get_ref<nlohmann::ordered_json::array_t&>();
    path_items.reserve(record.worst_case_path.size());
    // The names are moved out here, so the frames above must already be built: `framed` holds
    // views of these strings and must not be read after this.
    for (auto& name : record.worst_case_path) path_items.emplace_back(std::move(name));
    section["worst_case_path"] = std::move(path);
    section["average_depth"] = number_json(record.average_depth);
    section["per_function_frames"] = std::move(frames);
    section["warnings"] = std::move(record.warnings);
    section["has_recursion"] = record.has_recursion;
    section["has_indirect_calls"] = record.has_indirect_calls;
    section["has_unknown_callees"] = record.has_unknown_callees;
    if (options.stack_budget) {
      const int64_t budget = *options.stack_budget;
      const int64_t threshold = threshold_bytes(budget, options.threshold_pct);
      const double usage = pyformat::py_round(
          static_cast<double>(record.worst_case_depth) / static_cast<double>(budget) * 100.0, 1);
      // The verdict compares bytes and not the rounded percentage. With a budget of 10000 and a
      // threshold of 80 percent, 8000 bytes pass, while 8001 fail although the usage shown is
      // still 80.0.
      const bool pass = record.worst_case_depth <= threshold;
      section["budget"] = budget;
      section["threshold_pct"] = number_json(options.threshold_pct);
      section["threshold_bytes"] = threshold;
      section["usage_pct"] = usage;
      // A known worst case already over the threshold fails whatever else the entry
      // reaches: more stack can only make it worse.
      if (!pass) {
        section["verdict"] = std::string(VERDICT_FAIL);
        ++failed;
      } else if (!unbounded_by.empty()) {
        // The known depth fits, but something reached has no known limit, so the entry can be
        // neither passed nor failed.
        section["verdict"] = std::string(VERDICT_UNBOUNDED);
        ++unbounded;
      } else {
        section["verdict"] = std::string(VERDICT_PASS);
        ++passed;
      }
      // Written next to a failing verdict as well, so the reader sees that the true depth may be
      // larger still.
      if (!unbounded_by.empty()) section["unbounded_by"] = unbounded_by;
      if (usage > max_usage_pct) max_usage_pct = usage;
    }
    // A name listed twice is analysed twice: its section is replaced in place.
    auto& sections = stack_analysis.get_ref<nlohmann::ordered_json::object_t&>();
    if (auto at = section_of.find(entry); at != section_of.end()) {
      // Only the value is assigned, since the key is const, and the section keeps its first
      // position.
      std::next(sections.begin(), static_cast<std::ptrdiff_t>(at->second))->second = std::move(section);
    } else {
      // The size is taken before the append, so it is the index the new section will have.
      section_of.emplace(entry, sections.size());
      sections.emplace_back(entry, std::move(section));
    }
  }

  nlohmann::ordered_json summary = nlohmann::ordered_json::object();
  // This counts the entries analysed, not the functions reached from them.
  summary["total_functions_analyzed"] = entries.size();
  summary["functions_with_warnings"] = with_warnings;
  if (options.stack_budget) {
    summary["passed"] = passed;
    summary["failed"] = failed;
    summary["unbounded"] = unbounded;
    summary["max_usage_pct"] = max_usage_pct;
  }

  nlohmann::ordered_json report = nlohmann::ordered_json::object();
  report["architecture"] = std::string(corvalent::short_name(arch));
  report["timing_architecture"] = std::string(timing_architecture(arch));
  report["stack_analysis"] = std::move(stack_analysis);
  report["summary"] = std::move(summary);
  if (options.whole_binary) {
    // This part gets no budget, entry list or aliases, so it does not depend on which entries were
    // chosen.
    report["whole_binary"] = whole_binary(call_graph, frame_sizes, all_indirect_warnings,
                                          options.max_recursion_depth, options.unknown_callee_size);
  }
  return report;
}

}  // namespace hollenby
