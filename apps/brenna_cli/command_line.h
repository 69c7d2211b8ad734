// The command line of the front end "brenna-cli": its parser, the records its subcommands
// take, and one whole run of the program. A run parses, sets up logging, calls the entry
// of the chosen subcommand and turns the outcome into the exit status: 0 success, 2
// rejected command line, a CorvalentException's own code, 1 for anything else.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "frontend/brenna_cli.h"
#include "support/argparse.h"

namespace brenna_cli {

inline constexpr const char* LOG_FORMAT = "%(asctime)s.%(msecs)03d | %(levelname).1s | %(message)s";

argparse::ArgumentParser make_parser();
// The slice handler's arguments from the parsed options (the global -p included).
SliceArgs slice_args(const argparse::Namespace& ns);
// The diff handler's arguments, likewise.
DiffArgs diff_args(const argparse::Namespace& ns);
// The entry functions of --entry-functions: split at every ",", each piece stripped of
// blanks, empty pieces kept; none for an empty text.
std::optional<std::vector<std::string>> entry_list(const std::string& text);

// One run of the program over `args` (without the program name); standard output is
// `out`. Returns the exit status.
int run(const std::vector<std::string>& args, std::ostream& out);

}  // namespace brenna_cli
