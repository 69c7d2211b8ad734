// lorrim: the trace bundle validator's command line. Checks a processed trace bundle's
// rows and, with -e, replays its traced control flow on the bundle's ELF files; with -s
// writes a shrunk test CSV beside the bundle's trace CSV.
//
// Exit status: 0 when the bundle validates and after shrinking, 1 when validation fails
// or the bundle cannot be read, 2 for a rejected command line.
#include <iostream>

#include "storage/cleanup.h"
#include "support/argparse.h"
#include "support/exit_status.h"
#include "trace/lorrim.h"

static int run_program(int argc, char** argv) {
  // An interrupted run leaves no temporary file, folder or open upload behind.
  pellam::install_interrupt_cleanup();
  logging::basic_config("%(asctime)s.%(msecs)03d | %(levelname).1s | %(message)s", "%H:%M:%S");
  logging::Logger& logger = logging::get_logger("lorrim");
  logger.set_level(logging::INFO);

  argparse::ArgumentParser parser(
      "lorrim",
      "Checks that a processed AArch64 trace bundle (a full-trace CSV and its symbols folder of ELFs) is "
      "consistent: per traced path its context markers, link indices, names, address ranges and cycles.");
  parser.add_argument({.flags = {"-b", "--bundle"},
                       .required = true,
                       .help = "The folder of the full-trace CSV and its symbols folder"});
  parser.add_argument({.flags = {"-e", "--run-execution-validator"},
                       .action = argparse::Action::STORE_TRUE,
                       .help = "Also replay the traced control flow on the bundle's ELFs"});
  parser.add_argument({.flags = {"-s", "--shrink-trace"},
                       .action = argparse::Action::STORE_TRUE,
                       .help = "Write a shrunk copy of the trace CSV beside it, for tests, instead of checking"});
  int status = 0;
  auto args = argparse::run_parser(parser, argc, argv, status);
  if (!args) return status;
  const std::string bundle = args->str("bundle");
  try {
    if (args->flag("shrink_trace")) {
      lorrim::BundleData data = lorrim::get_bundle_data(bundle, logger);
      auto written = lorrim::shrink_trace_data(data.trace);
      LOG_INFO(logger, "Shrunk test trace: '{}'", written ? *written : std::string("None"));
      return 0;
    }
    return lorrim::validate(bundle, args->flag("run_execution_validator"), logger) ? 0 : 1;
  } catch (const std::exception& e) {
    corvalent::report_failure(e, logger);
    return 1;
  }
}

// An answer printed on standard output that did not reach it fails the run.
int main(int argc, char** argv) {
  return corvalent::finish_standard_output(run_program(argc, argv), "lorrim");
}
