// The symbol-level outputs of one run: ELF information CSV, symbol map CSV and call-graph
// dot file, each written from the analyser's result through an OutputFile.
#include <fmt/format.h>

#include <unordered_set>

#include "analysis/elf_analyser.h"
#include "analysis/output_file.h"
#include "support/csv.h"
#include "support/errors.h"
#include "support/posixpath.h"

namespace corvalent {

// The whole table is built in one string and written once, so a value that cannot be encoded
// throws before a row is written or committed. Without elffile_info the output still holds the
// header row.
void ElfAnalyser::generate_elf_info_file(const std::string& out_elfinfo_file) {
  LOG_INFO(*logger_, "generating elfinfo report");
  if (out_elfinfo_file.empty())
    throw CorvalentException(CorvalentError::INTERNAL_ERROR,
                             "generating elf info report failed: missing elf file info path");
  auto out = open_output(out_elfinfo_file, compress_out_csv);
  csv::Dialect dialect;
  dialect.quoting = csv::Quoting::NONE;
  std::string text = csv::format_row({std::string("attribute"), std::string("value")}, dialect);
  if (elffile_info) {
    const ElfFileInfo& i = *elffile_info;
    auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
    // symbol_count is derived, not read: 3 functions and 2 variables give 5. Addresses carry a 0x
    // prefix, so 4096 reads 0x1000.
    std::vector<std::pair<std::string, std::string>> rows = {
        {"architecture", std::string(to_string(i.architecture))},
        {"base_address", fmt::format("{:#x}", i.base_address)},
        {"entry_address", fmt::format("{:#x}", i.entry_address)},
        {"relocatable", flag(i.is_relocatable)},
        {"pic", flag(i.is_pic)},
        {"fatbin", flag(i.is_fatbin)},
        {"dependencies", i.dependencies},
        {"program_headers_count", std::to_string(i.program_header_count)},
        {"section_count", std::to_string(i.section_count)},
        {"symbol_count", std::to_string(i.function_count + i.variable_count)},
        {"function_count", std::to_string(i.function_count)},
        {"variable_count", std::to_string(i.variable_count)},
    };
    for (const auto& [k, v] : rows) {
      // The dialect has quoting off, so the error is rethrown with the attribute's name to show
      // which value did not fit.
      try {
        text += csv::format_row({k, v}, dialect);
      } catch (const csv::Error& e) {
        throw CorvalentException(CorvalentError::INTERNAL_ERROR,
                                 "generating elf info report failed: " + k + ": " + e.what());
      }
    }
  }
  out->write(text);
  out->commit();
}

// A function defined here belongs to this ELF; an import belongs to the library that the
// dependency information gives for the first matching spelling of its name_id. An empty result
// means the library is unknown, a case generate_symmap_file has to test for.
std::string ElfAnalyser::get_target_container(const CustomElfSymbolData& elf_function) const {
  const ELFSymbol& sym = *elf_function.symbol;
  if (!sym.is_import) return elf_base_name;
  auto elf_it = deps_info.find(elf_base_name);
  if (elf_it == deps_info.end()) return "";
  for (const auto& candidate : get_matching_symbol_names(sym.name_id)) {
    auto it = elf_it->second.find(candidate);
    // An entry with an empty library counts as no match, so the next spelling is still tried.
    if (it != elf_it->second.end() && !it->second.empty()) return it->second;
  }
  return "";
}

// Writes a row for each name at a function's address, not just one per function. An empty path
// means no symbol map and is no error, unlike in generate_elf_info_file.
void ElfAnalyser::generate_symmap_file(const std::string& out_sym_map_file) {
  LOG_INFO(*logger_, "generating symmap file");
  if (out_sym_map_file.empty()) return;
  auto out = open_output(out_sym_map_file, compress_out_csv);
  OutputBuffer buffer(*out);
  auto row = [&](const std::vector<csv::Cell>& cells) { buffer.append(csv::format_row(cells)); };
  row({std::string("name"), std::string("long_name"), std::string("start_address"), std::string("size"),
       std::string("namespace"), std::string("container")});
  // The project container rule has no configured project word here, so the source map
  // it would read is not computed.
  std::unordered_set<std::string> written_symbols;
  const CustomElfData& data = get_elf_data();
  for (const auto& function : data.get_functions()) {
    const ELFSymbolPtr& fsym = function->symbol;
    if (is_stub_symbol(fsym->name)) continue;
    std::string container = get_target_container(*function);
    std::vector<ELFSymbolPtr> symbols{fsym};
    // The function's symbol may be the primary one at its address or one of the aliases, hence the
    // name comparisons. If it is b, and the primary a has aliases b and c, the list becomes b, a,
    // c.
    auto primary_it = symbol_manager->elf_symbols.find(fsym->addr);
    if (primary_it != symbol_manager->elf_symbols.end()) {
      const ELFSymbolPtr& primary = primary_it->second;
      if (primary->name != fsym->name) symbols.push_back(primary);
      for (const auto& alias : primary->aliases)
        if (alias->name != fsym->name) symbols.push_back(alias);
    }
    for (const auto& sym : symbols) {
      // Two functions at one address collect the same names, and this key keeps the second from
      // repeating rows. The address is part of it, so one name at two addresses keeps both rows.
      std::string key = std::to_string(sym->addr) + ":" + sym->name_id;
      if (!written_symbols.insert(key).second) continue;
      if (!std::string_view(sym->short_name).ends_with(PLT_SUFFIX)) {
        row({sym->short_name, sym->name_id, sym->addr, sym->size, sym->namespace_, container});
        continue;
      }
      // A PLT stub whose library is known gets two rows: first the import, with the suffix cut,
      // address 0 and size 0, in that library; then the stub itself. A 16-byte stub at 4096 gives
      // 0, 0, library and then 4096, 16, this ELF.
      if (!container.empty() && container != elf_base_name) {
        // Only short_name was tested for the suffix, so each name is checked again before cutting;
        // otherwise a name_id without it would lose its last characters.
        auto strip = [](const std::string& s) {
          return std::string_view(s).ends_with(PLT_SUFFIX) ? s.substr(0, s.size() - PLT_SUFFIX.size()) : s;
        };
        row({strip(sym->short_name), strip(sym->name_id), uint64_t{0}, uint64_t{0}, sym->namespace_, container});
      }
      // The stub's own code lies in this ELF whatever library provides the import, so container is
      // not used here.
      row({sym->short_name, sym->name_id, sym->addr, sym->size, sym->namespace_, elf_base_name});
    }
  }
  // Rows may still sit in the buffer, so it must be flushed before the output is committed.
  buffer.flush();
  out->commit();
}

// A path whose extension is not exactly ".dot" returns before any output is opened; the comparison
// is case-sensitive, so "graph.DOT" writes nothing.
void ElfAnalyser::generate_callgraph_file(const std::string& output_dotfile_path) {
  LOG_INFO(*logger_, "generating control flow graph");
  if (posixpath::splitext(posixpath::basename(output_dotfile_path)).second != ".dot") return;
  auto out = open_output(output_dotfile_path);
  OutputBuffer buffer(*out);
  buffer.append("digraph {\n");
  const NameCallGraph& call_graph = get_elf_data().get_callgraph();
  std::unordered_set<std::string> parsed_nodes;
  auto write_to_buffer = [&](const std::string& statement) {
    // Nodes and edges share one set keyed by their full text: a function called by five others is
    // declared once, yet keeps five edges.
    if (!parsed_nodes.insert(statement).second) return;
    buffer.append(statement);
    buffer.append(";\n");
  };
  auto node = [](const std::string& n) { return "\"" + n + "\""; };
  auto edge = [&](const std::string& a, const std::string& b) { return node(a) + " -> " + node(b); };
  auto deps_it = deps_info.find(elf_base_name);
  // Extends a call through a stub by one step, from the stub to the import's name without the
  // suffix. The matching spelling only proves that a library is known; the node keeps the stub's
  // own spelling.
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
    // Skipping a placeholder caller drops its edges too; its callees appear only where another
    // entry names them.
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
  out->commit();
}

}  // namespace corvalent
