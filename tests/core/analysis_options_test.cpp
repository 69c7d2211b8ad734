// The table of the analysis options: every row reaches a field of the type its kind
// names, names are unique, and the diff's copy carries the rows marked compared and
// nothing else.
#include "core/analysis_options.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using corvalent::AnalyserOptions;
using corvalent::AnalysisOption;
using corvalent::OptionKind;
using corvalent::option_field;
using corvalent::ProcessOptions;

// Sets the row's field to a value other than its default; false when the kind and the
// field's type disagree.
bool set_other_than_default(const AnalysisOption& option, ProcessOptions& o) {
  try {
    switch (option.kind) {
      case OptionKind::text: option_field<std::string>(option, o) = "x"; break;
      case OptionKind::flag: option_field<bool>(option, o) = true; break;
      case OptionKind::toggle: option_field<bool>(option, o) = !option_field<bool>(option, o); break;
      case OptionKind::tristate: option_field<std::optional<bool>>(option, o) = true; break;
      case OptionKind::integer: option_field<int>(option, o) = 7; break;
      case OptionKind::text_list: option_field<std::optional<std::vector<std::string>>>(option, o).emplace(); break;
      case OptionKind::logger: option_field<logging::Logger*>(option, o) = &logging::get_logger("options"); break;
    }
    return true;
  } catch (const std::logic_error&) {
    return false;
  }
}

TEST(AnalysisOptions, RowsReachFieldsOfTheirKind) {
  std::set<std::string_view> names;
  ProcessOptions o;
  for (const AnalysisOption& option : corvalent::analysis_options()) {
    EXPECT_TRUE(names.insert(option.name).second) << option.name;
    EXPECT_TRUE(set_other_than_default(option, o)) << option.name;
  }
  EXPECT_EQ(corvalent::analysis_option("output_file_path").name, "output_file_path");
  EXPECT_EQ(&option_field<std::string>(corvalent::analysis_option("output_file_path"), o), &o.segments);
  EXPECT_THROW(corvalent::analysis_option("segments"), std::out_of_range);
  EXPECT_THROW(option_field<bool>(corvalent::analysis_option("cfg_dir"), o), std::logic_error);
}

TEST(AnalysisOptions, TheDiffCopiesTheComparedOptionsOnly) {
  ProcessOptions from;
  for (const AnalysisOption& option : corvalent::analysis_options()) set_other_than_default(option, from);
  ProcessOptions to;
  corvalent::copy_compared_options(from.analyser, to.analyser);
  const ProcessOptions defaults;
  size_t compared = 0;
  for (const AnalysisOption& option : corvalent::analysis_options()) {
    if (option.compared) ++compared;
    ProcessOptions expected = defaults;
    if (option.compared) set_other_than_default(option, expected);
    ProcessOptions probe = to;  // the row's field only, compared through its own type
    switch (option.kind) {
      case OptionKind::text:
        EXPECT_EQ(option_field<std::string>(option, probe), option_field<std::string>(option, expected)) << option.name;
        break;
      case OptionKind::flag:
      case OptionKind::toggle:
        EXPECT_EQ(option_field<bool>(option, probe), option_field<bool>(option, expected)) << option.name;
        break;
      case OptionKind::tristate:
        EXPECT_EQ(option_field<std::optional<bool>>(option, probe), option_field<std::optional<bool>>(option, expected))
            << option.name;
        break;
      case OptionKind::integer:
        EXPECT_EQ(option_field<int>(option, probe), option_field<int>(option, expected)) << option.name;
        break;
      default: break;
    }
  }
  // The options both analysers of a diff share with the run.
  EXPECT_EQ(compared, 7u);
  EXPECT_EQ(to.analyser.provided_architecture, "x");
  EXPECT_EQ(to.analyser.out_asm_file, "");
  EXPECT_EQ(to.analyser.use_angr, std::nullopt);
}

}  // namespace
