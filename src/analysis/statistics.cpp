/*
 * Derives symbol totals and percentages from six counts given at construction, then formats them
 * as a text report. The percentages are worked out once, in the constructor, so report only reads
 * stored values and can be called repeatedly with the same result.
 */
#include "analysis/statistics.h"

#include <cmath>

#include <fmt/format.h>

#include "support/pyformat.h"

namespace corvalent {

// Each symbol total is the sum of its function and variable counts. calculate reads these members,
// so it has to run after the initialisers.
CustomElfDataStatistics::CustomElfDataStatistics(
    int64_t total_functions, int64_t total_variables, int64_t total_relevant_functions,
    int64_t total_relevant_variables, int64_t total_processed_functions,
    int64_t total_processed_variables)
    : total_functions_(total_functions),
      total_variables_(total_variables),
      total_symbols_(total_functions + total_variables),
      total_relevant_functions_(total_relevant_functions),
      total_relevant_variables_(total_relevant_variables),
      total_relevant_symbols_(total_relevant_functions + total_relevant_variables),
      total_processed_functions_(total_processed_functions),
      total_processed_variables_(total_processed_variables),
      total_processed_symbols_(total_processed_functions + total_processed_variables) {
  calculate();
}

namespace {
// Coverage and incompleteness of one kind; each is rounded on its own, never derived
// from the other.
void percentages(int64_t relevant, int64_t processed, double& coverage, double& incompleteness) {
  // Avoids a division by zero; both outputs then keep the values they had before the call.
  if (relevant == 0) return;
  double r = static_cast<double>(relevant);
  double p = static_cast<double>(processed);
  // With 3 relevant and 2 processed, coverage is 66.67 and incompleteness 33.33.
  coverage = pyformat::py_round((p / r) * 100.0, 2);
  // The absolute value matters when more was processed than was relevant: 5 of 4 gives a coverage
  // of 125 and an incompleteness of 25, not -25.
  incompleteness = pyformat::py_round(std::fabs(((p - r) / r) * 100.0), 2);
}
}  // namespace

// The symbol figures come from the summed counts, not from averaging the other two: 1 of 1
// functions and 0 of 3 variables give 25% coverage, not 50%.
void CustomElfDataStatistics::calculate() {
  percentages(total_relevant_symbols_, total_processed_symbols_, relevant_symbols_coverage_,
              relevant_symbols_incompleteness_);
  percentages(total_relevant_functions_, total_processed_functions_, relevant_functions_coverage_,
              relevant_functions_incompleteness_);
  percentages(total_relevant_variables_, total_processed_variables_, relevant_variables_coverage_,
              relevant_variables_incompleteness_);
}

std::string CustomElfDataStatistics::report() const {
  using pyformat::float_repr;
  // The text begins with a line break, so the title starts on a fresh line even after other
  // output.
  std::string r = "\n";
  r += "--- ELF FILE ANALYSES REPORT ---\n";
  r += fmt::format("# of elf symbols: {}\n", total_symbols_);
  r += fmt::format("  of which functions: {}\n", total_functions_);
  r += fmt::format("  of which variables: {}\n", total_variables_);
  r += fmt::format("# of relevant symbols: {}\n", total_relevant_symbols_);
  r += fmt::format("  of which functions: {}\n", total_relevant_functions_);
  r += fmt::format("  of which variables: {}\n", total_relevant_variables_);
  r += fmt::format("# of processed symbols: {}\n", total_processed_symbols_);
  r += fmt::format("  of which functions: {}\n", total_processed_functions_);
  r += fmt::format("  of which variables: {}\n", total_processed_variables_);
  r += "% of relevant coverage: " + float_repr(relevant_symbols_coverage_) + "%\n";
  r += "  of which functions coverage: " + float_repr(relevant_functions_coverage_) + "%\n";
  r += "  of which variables coverage: " + float_repr(relevant_variables_coverage_) + "%\n";
  r += "% of relevant incompleteness: " + float_repr(relevant_symbols_incompleteness_) + "%\n";
  r += "  of which functions incompleteness: " + float_repr(relevant_functions_incompleteness_) +
       "%\n";
  r += "  of which variables incompleteness: " + float_repr(relevant_variables_incompleteness_) +
       "%\n";
  // No line break follows the closing rule; a caller that prints more must add its own.
  r += "--------------------------------";
  return r;
}

}  // namespace corvalent
