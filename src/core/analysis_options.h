// The analysis options that callers set, as one table: a row per option with its name
// (the keyword of the Python entry `corvalent.process`; the rows stand in that entry's
// parameter order, which callers may use by position), the field of the run's record it
// fills, its kind, and how the programs spell it on their command lines (flags and help).
// The default of an option is its field's in a default-made ProcessOptions, so it is
// written once, in core/options.h.
//
// The programs declare their command-line options from these rows and the Python entry
// its keywords; the diff gives its two analysers the options marked `compared` through
// copy_compared_options.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/options.h"

namespace corvalent {

enum class OptionKind {
  text,           // a string
  flag,           // a bool that a command line can only switch on
  toggle,         // a bool that a command line switches on or off ("--x/--no-x")
  tristate,       // unset, on or off
  integer,        // an int
  text_list,      // unset or a list of strings
  logger,         // where the run's log records go; Python callers only
};

// Where an option's value lands: a field of the run's record or of its analyser's.
using OptionField =
    std::variant<std::string AnalyserOptions::*, bool AnalyserOptions::*, std::optional<bool> AnalyserOptions::*,
                 int AnalyserOptions::*, std::optional<std::vector<std::string>> AnalyserOptions::*,
                 std::string ProcessOptions::*, bool ProcessOptions::*, logging::Logger* ProcessOptions::*>;

// How a program offers an option: its flags (none: the program does not offer it), its
// help, and whether it must be given.
struct OptionSpelling {
  std::array<std::string_view, 2> flags;
  std::string_view help;
  bool required = false;
};

struct AnalysisOption {
  std::string_view name;
  OptionField field;
  OptionKind kind;
  OptionSpelling slicer;  // the program corvalent (its parser is named "slicer")
  OptionSpelling brenna;  // the subcommands slice and diff of brenna-cli
  bool compared = false;  // the diff's analysers take it from the run
};

std::span<const AnalysisOption> analysis_options();
// The row of that name; std::out_of_range for a name no row has.
const AnalysisOption& analysis_option(std::string_view name);

// The field of `option` in `options`, as a T (the type its kind names); std::logic_error
// when the row's field is not a T.
template <class T>
T& option_field(const AnalysisOption& option, ProcessOptions& options) {
  return std::visit(
      [&](auto member) -> T& {
        using Member = decltype(member);
        if constexpr (std::is_same_v<Member, T AnalyserOptions::*>) {
          return options.analyser.*member;
        } else if constexpr (std::is_same_v<Member, T ProcessOptions::*>) {
          return options.*member;
        } else {
          throw std::logic_error("analysis option " + std::string(option.name) + " is read as another type");
        }
      },
      option.field);
}

// Copies the analyser options marked `compared` from `from` to `to`.
void copy_compared_options(const AnalyserOptions& from, AnalyserOptions& to);

}  // namespace corvalent
