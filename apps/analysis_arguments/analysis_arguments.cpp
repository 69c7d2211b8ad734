/*
 * Carries a row of the analysis options table to the command line and back: argument builds the
 * parser's argument from a spelling, and set_option later writes the parsed value into the row's
 * field. Both switch on the row's kind, so the action chosen in one has to fit the field type
 * written by the other.
 */
#include "analysis_arguments/analysis_arguments.h"

#include <optional>
#include <stdexcept>

namespace analysis_arguments {

using corvalent::OptionKind;

argparse::Argument argument(const corvalent::AnalysisOption& option, const corvalent::OptionSpelling& spelling,
                            const std::string& help) {
  argparse::Argument a{.required = spelling.required, .help = help.empty() ? std::string(spelling.help) : help};
  // An empty slot in the spelling holds no flag and is not registered.
  for (std::string_view flag : spelling.flags)
    if (!flag.empty()) a.flags.emplace_back(flag);
  switch (option.kind) {
    case OptionKind::text: break;
    case OptionKind::flag: a.action = argparse::Action::STORE_TRUE; break;
    case OptionKind::toggle:
    // Both kinds parse alike; set_option tells them apart, storing a bool for a toggle and an
    // optional bool for a tristate.
    case OptionKind::tristate: a.action = argparse::Action::BOOLEAN_OPTIONAL; break;
    case OptionKind::integer:
      a.type = argparse::int_type;
      a.type_name = "int";
      break;
    case OptionKind::text_list:
    case OptionKind::logger:
      throw std::logic_error("the analysis option " + std::string(option.name) + " has no command-line form");
  }
  return a;
}

void set_option(const corvalent::AnalysisOption& option, const argparse::Namespace& ns, const std::string& dest,
                corvalent::ProcessOptions& options) {
  // This comes before the switch, so an absent list or logger value does not throw.
  if (!ns.has(dest)) return;
  switch (option.kind) {
    case OptionKind::text: corvalent::option_field<std::string>(option, options) = ns.str(dest); break;
    case OptionKind::flag:
    case OptionKind::toggle: corvalent::option_field<bool>(option, options) = ns.flag(dest); break;
    case OptionKind::tristate:
      corvalent::option_field<std::optional<bool>>(option, options) = ns.optional_flag(dest);
      break;
    case OptionKind::integer: corvalent::option_field<int>(option, options) = static_cast<int>(std::stol(ns.str(dest))); break;
    case OptionKind::text_list:
    case OptionKind::logger:
      throw std::logic_error("the analysis option " + std::string(option.name) + " has no command-line form");
  }
}

}  // namespace analysis_arguments
