/*
 * Defines the quenby command line and turns raw argument words into a Namespace. parse_args builds
 * a fresh parser with make_parser, runs it on the words after the program name, then applies the
 * one rule that depends on the chosen subcommand. The program entry reads the result by key and
 * passes the include options through split_list before it creates a processor.
 */
#include "quenby/command_line.h"

#include <cctype>

#include "support/pyformat.h"

namespace quenby {

// Each piece is copied into its own string, so the result does not depend on the lifetime of text.
// For example, "a,,b" gives "a", "" and "b"; spaces around a comma are not trimmed here.
std::vector<std::string> split_list(const std::string& text) {
  std::vector<std::string> out;
  // An unset include option defaults to empty text, and this return makes it an empty list rather
  // than leaving the outcome to split.
  if (text.empty()) return out;
  for (std::string_view item : pyformat::split(text, ',')) out.emplace_back(item);
  return out;
}

namespace {

const char* kCacheHelp =
    "Prepare the analysis caches (symbol maps, call graphs, tables, disassembly) of every ELF of a project's Bins "
    "folder afresh. The stored CFGs are kept unless --full is given: use it after a change to the CFG engine or "
    "its options.";

}  // namespace

argparse::ArgumentParser make_parser() {
  using argparse::Action;
  argparse::ArgumentParser p(
      "quenby",
      "Prepares the analysis caches of a project's ELFs (cache), or runs brenna over every trace of a bundle "
      "(process).");
  // The default is text, not a number, because the caller reads jobs with str and converts it with
  // std::stoi.
  p.add_argument({.flags = {"-j", "--jobs"}, .default_value = std::string("4"), .type = argparse::int_type,
                  .type_name = "int", .help = "Number of jobs/processes to be executed in parallel. Default: 4"});
  p.add_argument(argparse::log_level_argument("warning", argparse::LevelCase::lower, "Log level"));
  // Not marked required, since cache runs without it; parse_args demands it for process.
  p.add_argument({.flags = {"-g", "--kestrum"}, .help = "Path to the trace decoder kestrum"});
  // The caller compares this key with "cache" and handles anything else as process, so a further
  // subcommand needs its own branch there.
  p.set_subparsers_dest("command", true);
  argparse::ArgumentParser& cache = p.add_subparser("cache", kCacheHelp);
  cache.add_argument({.dest = "project",
                      .help = "Path to the project directory containing versions, architectures, and binaries."});
  cache.add_argument({.flags = {"--full"}, .action = Action::STORE_TRUE,
                      .help = "Recover the stored CFGs afresh as well"});
  cache.add_argument({.flags = {"--include-elfs"}, .default_value = std::string(""),
                      .help = "A comma-separated list of absolute ELF paths to be included. If not provided, all "
                              "ELFs will be cached."});
  cache.add_argument({.flags = {"--status"}, .action = Action::STORE_TRUE,
                      .help = "Generates project-wide cache status. If enabled - it does NOT cache project."});
  argparse::ArgumentParser& process = p.add_subparser("process", "Run brenna over every trace of a bundle");
  process.add_argument({.flags = {"-t", "--traces"}, .required = true,
                        .help = "Path to the traces directory which must be located within the project "
                                "directory. If a relative path is given, it is treated as relative to it."});
  process.add_argument({.flags = {"-o", "--output"}, .required = true,
                        .help = "Base output directory; each trace's results go to OUTPUT/<id>/"});
  // Has no default, so the caller can tell an absent script from a given one with has;
  // --transfer-target works the same way.
  process.add_argument({.flags = {"-p", "--pprocessor"},
                        .help = "A post-processing script run on each processed trace (for example to list its "
                                "unique segments)"});
  process.add_argument({.flags = {"-pp", "--pprocessor-py"}, .default_value = std::string("python3"),
                        .help = "The interpreter that runs the post-processing script (default: python3)"});
  process.add_argument({.flags = {"--transfer-target"},
                        .help = "Directory where processed trace data from --output is moved. Useful for "
                                "offloading files to a slower disk or secondary storage."});
  process.add_argument({.flags = {"--include-traces"}, .default_value = std::string(""),
                        .help = "Comma separated list of traces that are included from --traces directory. If not "
                                "provided all traces inside --traces will be included"});
  process.add_argument({.flags = {"--status"}, .action = Action::STORE_TRUE,
                        .help = "Generates project-wide process status. If enabled - it does NOT process traces."});
  return p;
}

argparse::Namespace parse_args(const std::vector<std::string>& args) {
  const argparse::ArgumentParser parser = make_parser();
  argparse::Namespace ns = parser.parse_args(args);
  // Checked after parsing because the need depends on the subcommand. An absent option and an
  // explicitly empty one both read as empty here, and error leaves by throwing ParseExit.
  if (ns.str("command") == "process" && ns.str("kestrum").empty())
    parser.error("the following arguments are required: -g/--kestrum");
  return ns;
}

}  // namespace quenby
