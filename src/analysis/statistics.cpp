#include "analysis/statistics.h"

#include <cmath>

#include <fmt/format.h>

#include "support/pyformat.h"

namespace corvalent {

CustomElfDataStatistics::CustomElfDataStatistics(
    int64_t total_functions_, int64_t total_variables_, int64_t total_relevant_functions_,
    int64_t total_relevant_variables_, int64_t total_processed_functions_,
    int64_t total_processed_variables_)
    : total_functions(total_functions_),
      total_variables(total_variables_),
      total_symbols(total_functions_ + total_variables_),
      total_relevant_functions(total_relevant_functions_),
      total_relevant_variables(total_relevant_variables_),
      total_relevant_symbols(total_relevant_functions_ + total_relevant_variables_),
      total_processed_functions(total_processed_functions_),
      total_processed_variables(total_processed_variables_),
      total_processed_symbols(total_processed_functions_ + total_processed_variables_) {
  calculate();
}

namespace {
// Coverage and incompleteness of one kind; each is rounded on its own, never derived
// from the other.
void percentages(int64_t relevant, int64_t processed, double& coverage, double& incompleteness) {
  if (relevant == 0) return;
  double r = static_cast<double>(relevant);
  double p = static_cast<double>(processed);
  coverage = pyformat::py_round((p / r) * 100.0, 2);
  incompleteness = pyformat::py_round(std::fabs(((p - r) / r) * 100.0), 2);
}
}  // namespace

void CustomElfDataStatistics::calculate() {
  percentages(total_relevant_symbols, total_processed_symbols, relevant_symbols_coverage,
              relevant_symbols_incompleteness);
  percentages(total_relevant_functions, total_processed_functions, relevant_functions_coverage,
              relevant_functions_incompleteness);
  percentages(total_relevant_variables, total_processed_variables, relevant_variables_coverage,
              relevant_variables_incompleteness);
}

std::string CustomElfDataStatistics::report() const {
  using pyformat::float_repr;
  std::string r = "\n";
  r += "--- ELF FILE ANALYSES REPORT ---\n";
  r += fmt::format("# of elf symbols: {}\n", total_symbols);
  r += fmt::format("  of which functions: {}\n", total_functions);
  r += fmt::format("  of which variables: {}\n", total_variables);
  r += fmt::format("# of relevant symbols: {}\n", total_relevant_symbols);
  r += fmt::format("  of which functions: {}\n", total_relevant_functions);
  r += fmt::format("  of which variables: {}\n", total_relevant_variables);
  r += fmt::format("# of processed symbols: {}\n", total_processed_symbols);
  r += fmt::format("  of which functions: {}\n", total_processed_functions);
  r += fmt::format("  of which variables: {}\n", total_processed_variables);
  r += "% of relevant coverage: " + float_repr(relevant_symbols_coverage) + "%\n";
  r += "  of which functions coverage: " + float_repr(relevant_functions_coverage) + "%\n";
  r += "  of which variables coverage: " + float_repr(relevant_variables_coverage) + "%\n";
  r += "% of relevant incompleteness: " + float_repr(relevant_symbols_incompleteness) + "%\n";
  r += "  of which functions incompleteness: " + float_repr(relevant_functions_incompleteness) +
       "%\n";
  r += "  of which variables incompleteness: " + float_repr(relevant_variables_incompleteness) +
       "%\n";
  r += "--------------------------------";
  return r;
}

}  // namespace corvalent
