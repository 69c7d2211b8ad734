// The command line of the batch data provider "quenby": its parser and the lists its
// options take.
#pragma once

#include <string>
#include <vector>

#include "support/argparse.h"

namespace quenby {

// The command line; `parse_args` throws argparse::ParseExit for help and usage errors.
argparse::ArgumentParser make_parser();
argparse::Namespace parse_args(const std::vector<std::string>& args);

// A comma-separated list; the empty text gives the empty list, empty pieces stay.
std::vector<std::string> split_list(const std::string& text);

}  // namespace quenby
