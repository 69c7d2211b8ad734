// brenna_scan: lists the trace configurations of a trace root, exports chosen ones as trace
// processor configuration files, or runs the trace processor over them.
//
// Exit status: 0 after a table, an export or a batch whose runs all succeeded; 2 for a
// rejected command line; 1 when the scan, the export or the batch fails, and when any
// trace processor run of the batch failed (the count is logged).
#include <iostream>

#include "storage/cleanup.h"
#include "support/argparse.h"
#include "support/exit_status.h"
#include "trace/brenna_scan.h"

namespace {

using namespace brenna_scan;
using argparse::Action;

argparse::ArgumentParser make_parser() {
  argparse::ArgumentParser p(
      "brenna_scan",
      "Lists the traces of a trace root (<project>/<version>/<architecture>/ with Bins and Data), numbered; "
      "exports the configuration of chosen ones or runs brenna over them.");
  p.add_argument({.dest = "root", .help = "Trace root directory"});
  p.add_argument({.flags = {"-a", "--all"}, .action = Action::STORE_TRUE, .help = "Show all configurations"});
  p.add_argument({.flags = {"-g", "--kestrum"}, .help = "Path to the trace decoder kestrum"});
  p.add_argument({.flags = {"-c", "--configs"}, .nargs = "+", .type = argparse::int_type, .type_name = "int",
                  .help = "Configurations to process"});
  p.add_argument({.flags = {"-o", "--output"}, .help = "Output directory for processing"});
  p.add_argument({.flags = {"-m", "--keep-temp"}, .action = Action::STORE_TRUE, .help = "Keep temporary data"});
  p.add_argument({.flags = {"-f", "--filter"},
                  .action = Action::BOOLEAN_OPTIONAL,
                  .default_value = true,
                  .help = "If enabled data will be filtered (only user-code functions). If disabled, lite data "
                          "output will be skipped."});
  p.add_argument({.flags = {"-n", "--analyse"},
                  .action = Action::BOOLEAN_OPTIONAL,
                  .default_value = true,
                  .help = "If enabled, binary will be fully statically analysed. This will additionally dump "
                          "callgraphs, segments and blocks."});
  p.add_argument(argparse::log_level_argument("warning", argparse::LevelCase::lower));
  p.add_argument({.flags = {"--clean"}, .action = Action::STORE_TRUE, .help = "Clean output directory"});
  p.add_argument({.flags = {"--temp-dir"}, .help = "Temporary directory"});
  p.add_argument({.flags = {"--export"}, .action = Action::STORE_TRUE, .help = "Export configuration"});
  return p;
}

int run_main(const argparse::Namespace& args, std::ostream& out) {
  const std::vector<FlatConfig> configs = scan(args.str("root"), args.flag("all"));
  if (!args.has("configs")) {
    print_configurations(configs, out);
    return 0;
  }
  std::vector<long> numbers;
  for (const std::string& n : args.list("configs")) numbers.push_back(std::stol(n));
  if (args.flag("export")) {
    export_configurations(configs, numbers, args.str("kestrum"), &out);
    return 0;
  }
  BatchOptions o;
  o.kestrum = args.str("kestrum");
  o.output = args.str("output");
  o.filter_functions = args.flag("filter");
  o.analyse = args.flag("analyse");
  o.keep_temp = args.flag("keep_temp");
  o.temp_dir = args.str("temp_dir");
  o.clean = args.flag("clean");
  o.recache = false;
  o.out = &out;
  // The batch logs how many of its runs failed: the status says it again, not a second line.
  return process_configurations(configs, numbers, o).failed ? 1 : 0;
}

}  // namespace

static int run_program(int argc, char** argv) {
  // An interrupted run leaves no temporary file, folder or open upload behind.
  pellam::install_interrupt_cleanup();
  int status = 0;
  const argparse::ArgumentParser parser = make_parser();
  std::optional<argparse::Namespace> args = argparse::run_parser(parser, argc, argv, status);
  if (!args) return status;
  logging::basic_config("%(asctime)s.%(msecs)03d | %(name)-7s | %(levelname).1s | %(message)s", "%H:%M:%S");
  brenna_scan::logger().set_level(argparse::log_level(*args));
  try {
    return run_main(*args, std::cout);
  } catch (const std::exception& e) {
    corvalent::report_failure(e, "brenna_scan");
    return 1;
  }
}

// An answer printed on standard output that did not reach it fails the run.
int main(int argc, char** argv) {
  return corvalent::finish_standard_output(run_program(argc, argv), "brenna_scan");
}
