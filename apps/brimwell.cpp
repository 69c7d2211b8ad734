// brimwell: stub libraries and their symbol maps for every shared library below a folder.
// Exits 0 when every input got its stub, 1 when some did not or the run failed, 2 on a
// usage error, 5 when the output folder cannot be made.
#include "elfkit/brimwell.h"
#include "storage/cleanup.h"
#include "support/argparse.h"
#include "support/errors.h"
#include "support/exit_status.h"

static int run_program(int argc, char** argv) {
  // An interrupted run leaves no temporary file, folder or open upload behind.
  pellam::install_interrupt_cleanup();
  argparse::ArgumentParser parser(
      "brimwell",
      "Makes an interface stub library (with llvm-ifs) and its symbol map for every shared library below a "
      "folder.");
  parser.add_argument({.flags = {"--input-dir"}, .required = true,
                       .help = "Folder searched at any depth for shared libraries"});
  parser.add_argument({.flags = {"--output-dir"}, .required = true,
                       .help = "Folder for the stubs (stub/) and their symbol maps (symmap/)"});
  parser.add_argument(argparse::log_level_argument("INFO"));
  int status = 0;
  std::optional<argparse::Namespace> args = argparse::run_parser(parser, argc, argv, status);
  if (!args) return status;
  logging::Logger& logger = logging::get_logger("brimwell");
  logger.set_level(argparse::log_level(*args));
  logging::basic_config("%(asctime)s.%(msecs)03d | %(levelname).1s | %(funcName)s | %(lineno)d | %(message)s",
                        "%H:%M:%S");
  try {
    return brimwell::run(args->str("input_dir"), args->str("output_dir"), logger) ? 0 : 1;
  } catch (const std::exception& e) {
    // An output that cannot be written and memory that could not be had have statuses of
    // their own; every other failure is 1.
    const int status = corvalent::report_failure(e, logger);
    return status == static_cast<int>(corvalent::CorvalentError::IO_ERROR_ON_OUTPUT_FILE) ||
                   status == static_cast<int>(corvalent::CorvalentError::MEM_LIMIT_EXCEEDED)
               ? status
               : 1;
  }
}

// An answer printed on standard output that did not reach it fails the run.
int main(int argc, char** argv) {
  return corvalent::finish_standard_output(run_program(argc, argv), "brimwell");
}
