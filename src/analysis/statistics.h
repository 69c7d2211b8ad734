// CustomElfDataStatistics: how much of an ELF one analysis run covered.
//
// Six counts (functions and variables: in the ELF, relevant to the run, processed by it),
// their three sums, and per kind a coverage and an incompleteness percentage computed once
// at construction. A kind without relevant symbols keeps 100.0 / 0.0.
#pragma once

#include <cstdint>
#include <string>

namespace corvalent {

class CustomElfDataStatistics {
 public:
  CustomElfDataStatistics() = default;
  CustomElfDataStatistics(int64_t total_functions, int64_t total_variables,
                          int64_t total_relevant_functions, int64_t total_relevant_variables,
                          int64_t total_processed_functions, int64_t total_processed_variables);

  // The 17-line text report, after a leading newline, without a final newline.
  std::string report() const;

  bool operator==(const CustomElfDataStatistics&) const = default;

  int64_t total_functions() const { return total_functions_; }
  int64_t total_variables() const { return total_variables_; }
  int64_t total_symbols() const { return total_symbols_; }
  int64_t total_relevant_functions() const { return total_relevant_functions_; }
  int64_t total_relevant_variables() const { return total_relevant_variables_; }
  int64_t total_relevant_symbols() const { return total_relevant_symbols_; }
  int64_t total_processed_functions() const { return total_processed_functions_; }
  int64_t total_processed_variables() const { return total_processed_variables_; }
  int64_t total_processed_symbols() const { return total_processed_symbols_; }
  double relevant_symbols_coverage() const { return relevant_symbols_coverage_; }
  double relevant_symbols_incompleteness() const { return relevant_symbols_incompleteness_; }
  double relevant_functions_coverage() const { return relevant_functions_coverage_; }
  double relevant_functions_incompleteness() const { return relevant_functions_incompleteness_; }
  double relevant_variables_coverage() const { return relevant_variables_coverage_; }
  double relevant_variables_incompleteness() const { return relevant_variables_incompleteness_; }

 private:
  void calculate();

  int64_t total_functions_ = 0;
  int64_t total_variables_ = 0;
  int64_t total_symbols_ = 0;
  int64_t total_relevant_functions_ = 0;
  int64_t total_relevant_variables_ = 0;
  int64_t total_relevant_symbols_ = 0;
  int64_t total_processed_functions_ = 0;
  int64_t total_processed_variables_ = 0;
  int64_t total_processed_symbols_ = 0;
  double relevant_symbols_coverage_ = 100.0;
  double relevant_symbols_incompleteness_ = 0.0;
  double relevant_functions_coverage_ = 100.0;
  double relevant_functions_incompleteness_ = 0.0;
  double relevant_variables_coverage_ = 100.0;
  double relevant_variables_incompleteness_ = 0.0;
};

}  // namespace corvalent
