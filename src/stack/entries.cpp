#include "stack/entries.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "driver/process.h"
#include "stack/local_names.h"
#include "support/errors.h"
#include "support/input_check.h"
#include "support/pyformat.h"

namespace hollenby {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view PLT_SUFFIX = "@plt";

// The whole listing as UTF-8 text with "\r\n" and a lone "\r" read as "\n".
std::string read_listing(const std::string& path) {
  // A folder opens as a stream that reads nothing: it would pass for an empty listing; a
  // pipe would block the reader.
  if (auto problem = support::input_kind_problem(path)) {
    throw corvalent::CorvalentException(corvalent::CorvalentError::BAD_INPUT_ERROR,
                                        "assembly listing " + path + " is " + *problem);
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::system_error(errno ? errno : ENOENT, std::generic_category(), "cannot read assembly listing " + path);
  }
  std::string bytes;
  // Room for the whole file at once: growing a large listing by chunks copies it over and over.
  std::error_code ec;
  if (const auto size = fs::file_size(path, ec); !ec) bytes.reserve(static_cast<size_t>(size));
  char chunk[1 << 16];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) bytes.append(chunk, static_cast<size_t>(in.gcount()));
  if (in.bad()) throw std::runtime_error("cannot read assembly listing " + path);
  // Checked in place; copied only when a carriage return is to go.
  const bool has_cr = bytes.find('\r') != std::string::npos;
  std::string text;
  if (has_cr) text.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80 && !has_cr) continue;  // the common case: plain ASCII
    size_t length = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3
                                                           : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
    bool valid = length > 0 && i + length <= bytes.size();
    for (size_t k = 1; valid && k < length; ++k) valid = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
    if (valid && length >= 3) {
      const unsigned char second = static_cast<unsigned char>(bytes[i + 1]);
      if ((c == 0xE0 && second < 0xA0) || (c == 0xED && second >= 0xA0) || (c == 0xF0 && second < 0x90) ||
          (c == 0xF4 && second >= 0x90)) {
        valid = false;
      }
    }
    if (!valid) {
      throw std::runtime_error("assembly listing " + path + " is not valid UTF-8 (byte " + std::to_string(i) + ")");
    }
    if (c == '\r') {
      text += '\n';
      if (i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
      continue;
    }
    if (has_cr) text.append(bytes, i, length);
    i += length - 1;
  }
  if (has_cr) return text;
  return bytes;
}

bool is_regular_file(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::is_regular_file(path, ec);
}

// An entry named by another symbol at a function's address (printf where the listing heads
// the function iprintf) stands for that function.
void add_entry_aliases(const StackOptions& options, const std::string& elf_path, const AddrToName& addr_to_name,
                       const FrameSizes& frame_sizes, const CallGraph& call_graph, NameMap& alias_of) {
  if (!options.entry_functions) return;
  std::optional<tsl::ordered_map<std::string, uint64_t>> name_to_addr;
  for (const auto& entry : *options.entry_functions) {
    if (frame_sizes.count(entry) || call_graph.count(entry) || alias_of.count(entry)) continue;
    if (!name_to_addr) name_to_addr = load_func_name_to_addr(elf_path);
    auto address = name_to_addr->find(entry);
    if (address == name_to_addr->end()) continue;
    auto listed = addr_to_name.find(address->second);
    if (listed == addr_to_name.end() || listed->second == entry) continue;
    if (frame_sizes.count(listed->second) || call_graph.count(listed->second)) alias_of.insert_or_assign(entry, listed->second);
  }
}

// The names an indirect site's targets stand for, when the CFG engine proved them all and
// the listing names each; none otherwise. A jump's targets inside its own function are the
// cases of a switch, no call.
std::optional<std::vector<std::string>> resolved_callees(const ListingFunction& function, const IndirectSite& site,
                                                         const corvalent::ResolvedBranches* resolved,
                                                         const AddrToName& addr_to_name) {
  if (!resolved || function.addresses.size() != function.instructions.size()) return std::nullopt;
  auto found = resolved->find(function.addresses[site.index]);
  if (found == resolved->end()) return std::nullopt;
  const uint64_t first = function.addresses.front(), last = function.addresses.back();
  std::vector<std::string> names;
  for (uint64_t target : found->second) {
    if (site.jump && target >= first && target <= last) continue;
    auto name = addr_to_name.find(target);
    if (name == addr_to_name.end()) return std::nullopt;
    names.push_back(name->second);
  }
  return names;
}

// An entry that the listing alone does not head, named as the ELF's symbol table names a
// file-local function: the one listing function keyed "<file>_<name>" (or a "#2" twin of
// it) stands for it. Two or more: the name says too little.
void add_local_key_aliases(const StackOptions& options, const FrameSizes& frame_sizes, const CallGraph& call_graph,
                           NameMap& alias_of) {
  if (!options.entry_functions) return;
  for (const auto& entry : *options.entry_functions) {
    if (entry.empty() || frame_sizes.count(entry) || call_graph.count(entry) || alias_of.count(entry)) continue;
    std::vector<std::string> keys;
    for (const auto& [name, frame] : frame_sizes) {
      std::string_view key = name;
      if (const size_t hash = key.rfind('#'); hash != std::string_view::npos &&
          std::all_of(key.begin() + static_cast<std::ptrdiff_t>(hash) + 1, key.end(), [](char c) { return c >= '0' && c <= '9'; }))
        key = key.substr(0, hash);
      if (key.size() <= entry.size() + 1 || !key.ends_with(entry) || key[key.size() - entry.size() - 1] != '_') continue;
      const std::string_view file = key.substr(0, key.size() - entry.size() - 1);
      // a source file's base name: a stem and an extension, no folder
      if (file.find('/') != std::string_view::npos || file.find('.') == std::string_view::npos ||
          file.front() == '.' || file.back() == '.')
        continue;
      keys.push_back(name);
    }
    if (keys.size() == 1) {
      alias_of.insert_or_assign(entry, keys.front());
    } else if (keys.size() > 1) {
      std::string listed;
      for (const auto& key : keys) listed += (listed.empty() ? "" : ", ") + key;
      throw corvalent::CorvalentException(corvalent::CorvalentError::BAD_INPUT_ERROR,
                                          "entry function " + pyformat::str_repr(entry) + " names " +
                                              std::to_string(keys.size()) + " file-local functions (" + listed +
                                              "): name one by its key");
    }
  }
}

// The shared pipeline from the listing text on. `call_graph` is the main analysis's call
// graph, when there is one; `symbols` is given exactly when there is an ELF to read local
// functions and function symbols from; `resolved`, when the main analysis ran the CFG
// engine, holds the indirect branches whose targets it proved.
nlohmann::ordered_json run_pipeline(std::string asm_text, corvalent::Architecture arch,
                                    std::optional<CallGraph> call_graph_of_analysis,
                                    const StackOptions& options, const std::string& elf_path,
                                    const std::optional<LocalFunctions>& symbols, const ListingMeasurer& measure,
                                    const corvalent::ResolvedBranches* resolved = nullptr,
                                    const corvalent::StackFrames* frames = nullptr) {
  asm_text = split_twin_headers(std::move(asm_text), elf_path, symbols ? &*symbols : nullptr);
  MeasuredListing listing = measure(asm_text, arch, elf_path, frames);
  // Done with, here and below: the room of a large listing serves what follows.
  std::string().swap(asm_text);

  AddrToName addr_to_name;
  if (symbols) addr_to_name = load_func_addr_to_name(elf_path);
  for (const auto& [address, name] : listing.header_addresses) addr_to_name.insert_or_assign(address, name);

  // A PLT stub is headed "puts@plt" while calls to it name "puts": the stub takes the name
  // its callers use, unless a function of that name is in the listing too.
  std::unordered_set<std::string> listed, stubs;
  for (const auto& function : listing.functions) listed.insert(function.name);
  for (auto& function : listing.functions) {
    const std::string& name = function.name;
    if (name.size() > PLT_SUFFIX.size() && name.compare(name.size() - PLT_SUFFIX.size(), PLT_SUFFIX.size(), PLT_SUFFIX) == 0) {
      std::string bare = name.substr(0, name.size() - PLT_SUFFIX.size());
      if (!listed.count(bare)) function.name = std::move(bare);
      stubs.insert(function.name);
    }
  }

  FrameSizes frame_sizes;
  CallGraph call_graph;
  IndirectWarnings all_indirect_warnings;
  // A branch to the start of another function is a tail call: the functions are those the
  // listing heads and, with an ELF, its function symbols.
  std::unordered_set<std::string_view> functions;
  functions.reserve(listing.functions.size() + addr_to_name.size());
  for (const auto& function : listing.functions) functions.insert(function.name);
  for (const auto& [address, name] : addr_to_name) functions.insert(name);
  // The function whose code holds an address: the one that starts nearest below it.
  std::vector<std::pair<uint64_t, const std::string*>> starts;
  for (const auto& [address, name] : addr_to_name) starts.emplace_back(address, &name);
  std::sort(starts.begin(), starts.end());
  auto function_holding = [&](uint64_t address) -> std::optional<std::string> {
    auto it = std::upper_bound(starts.begin(), starts.end(), std::pair{address, static_cast<const std::string*>(nullptr)},
                               [](const auto& a, const auto& b) { return a.first < b.first; });
    if (it == starts.begin()) return std::nullopt;
    return *std::prev(it)->second;
  };
  for (auto& function : listing.functions) {
    frame_sizes.insert_or_assign(function.name, function.frame_size);
    Callees callees = extract_callees(function.instructions, arch, &addr_to_name);
    auto add_callee = [&](std::string name) {
      if (std::find(callees.direct.begin(), callees.direct.end(), name) == callees.direct.end()) {
        callees.direct.push_back(std::move(name));
      }
    };
    for (auto& name : callees.tail) {
      if (name == function.name || !functions.count(name)) continue;
      add_callee(std::move(name));
    }
    for (const std::string& name : function.calls_into) add_callee(name);
    for (uint64_t target : function.reaches) {
      if (auto name = function_holding(target); name && *name != function.name) add_callee(*name);
    }
    // Sites the engine resolved completely call their targets; a PLT stub's jump through
    // its slot is the function it is named after, no site of its own.
    std::vector<std::string> unresolved;
    for (size_t i = 0; i < callees.sites.size(); ++i) {
      const IndirectSite& site = callees.sites[i];
      if (site.jump && stubs.count(function.name)) continue;
      if (auto names = resolved_callees(function, site, resolved, addr_to_name)) {
        for (auto& name : *names) add_callee(std::move(name));
        continue;
      }
      unresolved.push_back(std::move(callees.indirect[i]));
    }
    // A jump the listing's text reads as picking a case (or as no jump at all) whose
    // targets the CFG engine proved: those at another function's start are tail calls;
    // one neither in the function nor at a start is no case the walk can follow.
    if (resolved && !resolved->empty() && function.addresses.size() == function.instructions.size()) {
      for (size_t index = 0; index < function.addresses.size(); ++index) {
        if (!resolved->count(function.addresses[index]) ||
            std::any_of(callees.sites.begin(), callees.sites.end(), [&](const IndirectSite& s) { return s.index == index; }))
          continue;
        if (auto names = resolved_callees(function, IndirectSite{index, true}, resolved, addr_to_name)) {
          for (auto& name : *names) add_callee(std::move(name));
        } else {
          unresolved.push_back(std::string(UNRESOLVED_JUMP_PREFIX) + pyformat::hex(function.addresses[index]));
        }
      }
    }
    for (uint64_t address : function.dynamic_allocations)
      unresolved.push_back(std::string(DYNAMIC_ALLOCATION_PREFIX) + pyformat::hex(address));
    // A jump the main analysis could not follow that the listing's text did not already
    // make a call through a pointer (one read as picking a case of a switch, say).
    for (size_t index : function.unresolved_jumps) {
      if (std::any_of(callees.sites.begin(), callees.sites.end(), [&](const IndirectSite& s) { return s.index == index; }))
        continue;
      const bool addressed = index < function.addresses.size() && function.addresses.size() == function.instructions.size();
      unresolved.push_back(std::string(UNRESOLVED_JUMP_PREFIX) +
                           (addressed ? pyformat::hex(function.addresses[index]) : "instruction " + std::to_string(index)));
    }
    call_graph.insert_or_assign(function.name, std::move(callees.direct));
    if (!unresolved.empty()) all_indirect_warnings.insert_or_assign(function.name, std::move(unresolved));
  }
  functions = {};
  // The call graph of the main analysis has a function that goes on in another's code call
  // that one; its code from the place entered already counts for the caller.
  std::unordered_map<std::string, std::vector<std::string>> goes_on_in;
  for (auto& function : listing.functions)
    if (!function.goes_on_in.empty()) goes_on_in.emplace(function.name, std::move(function.goes_on_in));
  std::vector<ListingFunction>().swap(listing.functions);
  if (call_graph_of_analysis) {
    CallGraph dot_graph = std::move(*call_graph_of_analysis);
    for (const auto& [caller, entered] : goes_on_in) {
      auto it = dot_graph.find(caller);
      if (it == dot_graph.end()) continue;
      std::erase_if(it.value(), [&](const std::string& callee) {
        return std::find(entered.begin(), entered.end(), callee) != entered.end();
      });
    }
    merge_dot_edges(call_graph, dot_graph);
  }

  NameMap indirect_owner, alias_of;
  if (symbols) {
    alias_of = apply_stb_local_aliases(stb_local_aliases(elf_path, &*symbols), frame_sizes, call_graph,
                                       &all_indirect_warnings, &indirect_owner);
    add_entry_aliases(options, elf_path, addr_to_name, frame_sizes, call_graph, alias_of);
  } else {
    add_local_key_aliases(options, frame_sizes, call_graph, alias_of);
  }
  nlohmann::ordered_json result =
      build_results(arch, call_graph, frame_sizes, all_indirect_warnings, options, &indirect_owner, &alias_of);
  if (symbols) warn_ambiguous_entries(result, *symbols, frame_sizes, elf_path);
  return result;
}

ListingMeasurer frame_size_measurer() {
  return [](std::string_view asm_text, corvalent::Architecture arch, const std::string& elf_path,
            const corvalent::StackFrames* frames) {
    return measure_listing(asm_text, arch, elf_path, logging::get_logger("hollenby"), frames);
  };
}

}  // namespace

corvalent::Architecture resolve_architecture(const std::optional<std::string>& architecture) {
  const auto arch = architecture ? corvalent::architecture_from_name(*architecture) : std::nullopt;
  if (!arch || !is_supported_arch(*arch)) throw std::invalid_argument(unsupported_architecture_message(architecture));
  return *arch;
}

nlohmann::ordered_json analyze_from_files(const std::string& asm_path, const std::optional<std::string>& architecture,
                                          const std::optional<std::string>& callgraph_dot_path,
                                          const StackOptions& options, const std::string& elf_path) {
  return detail::analyze_from_files(asm_path, architecture, callgraph_dot_path, options, elf_path,
                                    frame_size_measurer());
}

nlohmann::ordered_json analyze_hollenby(const std::string& elf_path, const std::optional<std::string>& architecture,
                                        const StackOptions& options, const corvalent::AnalyserOptions& analysis) {
  return detail::analyze_hollenby(elf_path, architecture, options, analysis, frame_size_measurer(),
                                  [](const corvalent::ProcessOptions& o) { corvalent::process(o); });
}

namespace detail {

nlohmann::ordered_json analyze_from_files(const std::string& asm_path, const std::optional<std::string>& architecture,
                                          const std::optional<std::string>& callgraph_dot_path,
                                          const StackOptions& options, const std::string& elf_path,
                                          const ListingMeasurer& measure) {
  const corvalent::Architecture arch = resolve_architecture(architecture);
  check_stack_budget(options.stack_budget);

  // The listing is the caller's input: one that cannot be read is bad input.
  std::string asm_text;
  try {
    asm_text = read_listing(asm_path);
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::no_such_file_or_directory) throw corvalent::MissingInput(asm_path, e.what());
    throw corvalent::CorvalentException(corvalent::CorvalentError::BAD_INPUT_ERROR, e.what());
  }
  std::optional<LocalFunctions> symbols;
  if (!elf_path.empty()) symbols = stb_local_functions(elf_path);
  std::optional<CallGraph> dot_graph;
  if (callgraph_dot_path && is_regular_file(*callgraph_dot_path)) dot_graph = parse_callgraph_dot(*callgraph_dot_path);
  return run_pipeline(std::move(asm_text), arch, std::move(dot_graph), options, elf_path, symbols, measure);
}

nlohmann::ordered_json analyze_hollenby(const std::string& elf_path, const std::optional<std::string>& architecture,
                                        const StackOptions& options, const corvalent::AnalyserOptions& analysis,
                                        const ListingMeasurer& measure, const ProcessRunner& process) {
  // Without a name, the ELF's machine says, once the main analysis has read the ELF.
  std::optional<corvalent::Architecture> arch;
  if (architecture && !architecture->empty()) arch = resolve_architecture(architecture);
  check_stack_budget(options.stack_budget);

  // The main analysis hands over its listing and call graph in memory: no file is written.
  std::string asm_text, dot_text;
  corvalent::ProcessOptions run;
  run.analyser = analysis;
  run.analyser.elf_file_path = elf_path;
  run.analyser.out_asm_file.clear();
  run.listing_text = &asm_text;
  run.call_graph_text = &dot_text;
  run.analyser.provided_architecture = arch ? corvalent::to_string(*arch) : "";
  run.log = &logging::get_logger("hollenby");
  corvalent::ResolvedBranches resolved;
  run.resolved_branches = &resolved;
  // Frames are worked out from values by the CFG engine wherever it runs: on every
  // architecture it can recover. An ELF that names none is refused by the run itself.
  std::optional<corvalent::Architecture> machine = arch;
  if (!machine) {
    try {
      machine = detect_arch_from_elf(elf_path);
    } catch (const std::exception&) {
    }
  }
  corvalent::StackFrames frames;
  if (machine && !run.analyser.use_angr && corvalent::architecture_engine_support(*machine).value_or(
                                               corvalent::EngineSupport{false, false}).allowed)
    run.analyser.use_angr = true;
  if (run.analyser.use_angr.value_or(false)) run.stack_frames = &frames;
  try {
    process(run);
  } catch (const corvalent::CorvalentException& e) {
    // The report has no option for a stripped ELF: say what does.
    if (e.error_code != corvalent::CorvalentError::ELF_STRIPPED) throw;
    throw corvalent::CorvalentException(e.error_code,
                                        "stripped elf: " + elf_path +
                                            " has no symbol table (the report measures functions by their symbols: "
                                            "give it the ELF with its symbols, or restore them first with varnock)");
  }

  if (!arch) arch = machine ? *machine : detect_arch_from_elf(elf_path);

  CallGraph dot_graph = parse_callgraph_dot_text(dot_text);
  std::string().swap(dot_text);
  LocalFunctions symbols = stb_local_functions(elf_path);
  return run_pipeline(std::move(asm_text), *arch, std::move(dot_graph), options, elf_path, symbols, measure, &resolved,
                      run.stack_frames);
}

}  // namespace detail

}  // namespace hollenby
