#include "quenby/command_line.h"

#include <cctype>

#include "support/pyformat.h"

namespace quenby {

std::vector<std::string> split_list(const std::string& text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  for (std::string_view item : pyformat::split(text, ',')) out.emplace_back(item);
  return out;
}

namespace {

const char* kCacheHelp =
    "Generate project-wide cache.\n\n* Full cache (Updates entire .cache directory, such as the: asm, slicer, cfg "
    "subdirectories)\nTrigger conditions:\n  - The angr dependency version has changed.\n  - The control flow graph "
    "generation parameters have changed, \n    or the valid regions in the slicer logic have been modified.\n\n* "
    "Lite cache (Updates only the slicer and asm subdirectories present in the .cache directory)\nTrigger "
    "conditions:\n  - The pickled control flow graphs have been updated.\n  - The slicer version has changed, "
    "affecting the generation of \n    *.symmap.csv and/or *.vars.csv.\n";

}  // namespace

argparse::ArgumentParser make_parser() {
  using argparse::Action;
  argparse::ArgumentParser p("quenby", "Data Provider");
  p.add_argument({.flags = {"-j", "--jobs"}, .default_value = std::string("4"), .type = argparse::int_type,
                  .type_name = "int", .help = "Number of jobs/processes to be executed in parallel. Default: 4"});
  p.add_argument(argparse::log_level_argument("warning", argparse::LevelCase::lower, "Log level"));
  p.add_argument({.flags = {"-g", "--kestrum"}, .help = "Path to kestrum"});
  p.set_subparsers_dest("command", true);
  argparse::ArgumentParser& cache = p.add_subparser("cache", kCacheHelp);
  cache.add_argument({.dest = "project",
                      .help = "Path to the project directory containing versions, architectures, and binaries."});
  cache.add_argument({.flags = {"--full"}, .action = Action::STORE_TRUE,
                      .help = "Re/Generate control flow graphs cache. Triggers generating new symbols cache as "
                              "well. Default: False"});
  cache.add_argument({.flags = {"--include-elfs"}, .default_value = std::string(""),
                      .help = "A comma-separated list of absolute ELF paths to be included. If not provided, all "
                              "ELFs will be cached."});
  cache.add_argument({.flags = {"--status"}, .action = Action::STORE_TRUE,
                      .help = "Generates project-wide cache status. If enabled - it does NOT cache project."});
  argparse::ArgumentParser& process = p.add_subparser("process", "Process trace data");
  process.add_argument({.flags = {"-t", "--traces"}, .required = true,
                        .help = "Path to the traces directory which must be located within the project "
                                "directory.If a relative path is given, it is treated as relative to it."});
  process.add_argument({.flags = {"-o", "--output"}, .required = true,
                        .help = "Base output directory. Directories will be in the form of "
                                "base_output_$PROJECT_$TRACE"});
  process.add_argument({.flags = {"-p", "--pprocessor"},
                        .help = "Path to pprocessor for unique segments.Generally used in development - fast "
                                "retrieval of unique segments of the processed data."});
  process.add_argument({.flags = {"-pp", "--pprocessor-py"}, .default_value = std::string("python3"),
                        .help = "Path to pprocessor python interpreter. Default: system python interpreter"});
  process.add_argument({.flags = {"--transfer-target"},
                        .help = "Directory path where processed trace data from args.output is moved.Useful for "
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
  if (ns.str("command") == "process" && ns.str("kestrum").empty())
    parser.error("the following arguments are required: -g/--kestrum");
  return ns;
}

}  // namespace quenby
