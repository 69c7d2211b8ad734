// The analysis options on the programs' command lines: the argparse argument of a row of
// the options table as a program spells it, and the row's field set from the parsed value.
// An option left off the command line keeps the record's default.
#pragma once

#include <string>

#include "core/analysis_options.h"
#include "support/argparse.h"

namespace analysis_arguments {

// The argument for `option` spelled as `spelling` (one of the row's); `help`, when given,
// replaces the spelling's. Its destination follows from its flags.
argparse::Argument argument(const corvalent::AnalysisOption& option, const corvalent::OptionSpelling& spelling,
                            const std::string& help = {});

// Sets the field of `option` in `options` from `dest` of the parsed values, when present.
void set_option(const corvalent::AnalysisOption& option, const argparse::Namespace& ns, const std::string& dest,
                corvalent::ProcessOptions& options);

}  // namespace analysis_arguments
