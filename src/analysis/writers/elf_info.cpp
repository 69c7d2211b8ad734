// The ELF information CSV: one "attribute,value" row per fact of the ELF. Values are
// quoted where they need it, as in every other table: a needed-library name may legally
// hold a comma or a double quote.
#include "analysis/writers/writers.h"
#include "support/csv.h"

namespace corvalent {

void write_elf_info(const RunContext& context, const AnalysisResult&, OutputFile& out) {
  LOG_INFO(context.logger(), "generating elfinfo report");
  csv::Dialect dialect;
  std::string text = csv::format_row({std::string("attribute"), std::string("value")}, dialect);
  {
    const ElfFileInfo& i = context.elffile_info();
    auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
    std::vector<std::pair<std::string, std::string>> rows = {
        {"architecture", std::string(to_string(i.architecture()))},
        {"base_address", hex_addr(i.base_address())},
        {"entry_address", hex_addr(i.entry_address())},
        {"relocatable", flag(i.is_relocatable())},
        {"pic", flag(i.is_pic())},
        {"fatbin", flag(i.is_fatbin())},
        {"dependencies", i.dependencies()},
        {"program_headers_count", std::to_string(i.program_header_count())},
        {"section_count", std::to_string(i.section_count())},
        {"symbol_count", std::to_string(i.function_count() + i.variable_count())},
        {"function_count", std::to_string(i.function_count())},
        {"variable_count", std::to_string(i.variable_count())},
    };
    for (const auto& [k, v] : rows) text += csv::format_row({k, v}, dialect);
  }
  out.write(text);
  out.commit();
}

}  // namespace corvalent
