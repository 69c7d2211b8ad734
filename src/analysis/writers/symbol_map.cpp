// The symbol map CSV: every analysed function, its primary symbol and aliases, each once,
// with the file its code is in; an import's stub also names the library it comes from.
#include <cstdint>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "analysis/writers/writers.h"
#include "support/csv.h"
#include "symbols/utility_elf_symbols.h"

namespace corvalent {

namespace {

// The file a function's code is in: this ELF, or for an import the library the
// dependency information names ("" when it names none).
std::string get_target_container(const RunContext& context, const CustomElfSymbolData& elf_function) {
  const ELFSymbol& sym = *elf_function.symbol;
  if (!sym.is_import()) return context.elf_base_name();
  auto elf_it = context.deps_info().find(context.elf_base_name());
  if (elf_it == context.deps_info().end()) return "";
  for (const auto& candidate : get_matching_symbol_names(sym.name_id())) {
    auto it = elf_it->second.find(candidate);
    if (it != elf_it->second.end() && !it->second.empty()) return it->second;
  }
  return "";
}

}  // namespace

void write_symbol_map(const RunContext& context, const AnalysisResult& result, OutputFile& out) {
  LOG_INFO(context.logger(), "generating symmap file");
  const std::string& elf_base_name = context.elf_base_name();
  OutputBuffer buffer(out);
  auto row = [&](const std::vector<csv::Cell>& cells) { buffer.append(csv::format_row(cells)); };
  row({std::string("name"), std::string("long_name"), std::string("start_address"), std::string("size"),
       std::string("namespace"), std::string("container")});
  // The project container rule has no configured project word here, so the source map
  // it would read is not computed.
  // Each (address, name_id) once; the names are viewed in the symbols, which outlive the map.
  struct KeyHash {
    std::size_t operator()(const std::pair<uint64_t, std::string_view>& k) const {
      return std::hash<std::string_view>{}(k.second) ^ (std::hash<uint64_t>{}(k.first) * 0x9E3779B97F4A7C15ull);
    }
  };
  std::unordered_set<std::pair<uint64_t, std::string_view>, KeyHash> written_symbols;
  written_symbols.reserve(result.get_functions().size());
  const auto& elf_symbols = context.symbol_manager().elf_symbols();
  for (const auto& function : result.get_functions()) {
    const ELFSymbolPtr& fsym = function->symbol;
    if (is_stub_symbol(fsym->name())) continue;
    std::string container = get_target_container(context, *function);
    std::vector<ELFSymbolPtr> symbols{fsym};
    auto primary_it = elf_symbols.find(fsym->addr());
    if (primary_it != elf_symbols.end()) {
      const ELFSymbolPtr& primary = primary_it->second;
      if (primary->name() != fsym->name()) symbols.push_back(primary);
      for (const auto& alias : primary->aliases())
        if (alias->name() != fsym->name()) symbols.push_back(alias);
    }
    for (const auto& sym : symbols) {
      if (!written_symbols.emplace(sym->addr(), sym->name_id()).second) continue;
      if (!std::string_view(sym->short_name()).ends_with(PLT_SUFFIX)) {
        row({sym->short_name(), sym->name_id(), sym->addr(), sym->size(), sym->namespace_(), container});
        continue;
      }
      if (!container.empty() && container != elf_base_name) {
        auto strip = [](const std::string& s) {
          return std::string_view(s).ends_with(PLT_SUFFIX) ? s.substr(0, s.size() - PLT_SUFFIX.size()) : s;
        };
        row({strip(sym->short_name()), strip(sym->name_id()), uint64_t{0}, uint64_t{0}, sym->namespace_(), container});
      }
      row({sym->short_name(), sym->name_id(), sym->addr(), sym->size(), sym->namespace_(), elf_base_name});
    }
  }
  buffer.flush();
  out.commit();
}

}  // namespace corvalent
