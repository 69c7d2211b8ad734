// CustomElfDataStatistics: how much of an ELF one analysis run covered.
//
// Six counts (functions and variables: in the ELF, relevant to the run, processed by it),
// their three sums, and per kind a coverage and an incompleteness percentage computed once
// at construction. A kind without relevant symbols keeps 100.0 / 0.0.
#pragma once

#include <cstdint>
#include <string>

namespace corvalent {

struct CustomElfDataStatistics {
  CustomElfDataStatistics() = default;
  CustomElfDataStatistics(int64_t total_functions, int64_t total_variables,
                          int64_t total_relevant_functions, int64_t total_relevant_variables,
                          int64_t total_processed_functions, int64_t total_processed_variables);

  void calculate();
  // The 17-line text report, after a leading newline, without a final newline.
  std::string report() const;

  bool operator==(const CustomElfDataStatistics&) const = default;

  int64_t total_functions = 0;
  int64_t total_variables = 0;
  int64_t total_symbols = 0;
  int64_t total_relevant_functions = 0;
  int64_t total_relevant_variables = 0;
  int64_t total_relevant_symbols = 0;
  int64_t total_processed_functions = 0;
  int64_t total_processed_variables = 0;
  int64_t total_processed_symbols = 0;
  double relevant_symbols_coverage = 100.0;
  double relevant_symbols_incompleteness = 0.0;
  double relevant_functions_coverage = 100.0;
  double relevant_functions_incompleteness = 0.0;
  double relevant_variables_coverage = 100.0;
  double relevant_variables_incompleteness = 0.0;
};

}  // namespace corvalent
