// fennick: the fatbin report of one CUDA host ELF. Exits 0 when the run completed (a
// report written, or no fat binary in the ELF), 3 for an input or symbol map path that
// names no regular file or an input that is no readable ELF, 1 for any other failure, 2
// for a usage error.
#include "cuda/cli.h"
#include "storage/cleanup.h"
#include "support/argparse.h"
#include "support/exit_status.h"

namespace {

// "--input", "--output", "--symmap" (required) and "-l/--log" (default INFO).
argparse::ArgumentParser make_parser() {
  argparse::ArgumentParser parser(
      "fennick",
      "Reports the cubins and PTX of the CUDA fat binary in a host ELF as JSON (<elf>.fatbin.json). The symbol map, "
      "call graph and blocks table of each cubin come from the main analysis of the host ELF.");
  parser.add_argument({.flags = {"--input"}, .default_value = std::string(), .required = true,
                       .help = "The host ELF that holds the fat binary"});
  parser.add_argument({.flags = {"--output"}, .default_value = std::string(), .required = true,
                       .help = "Folder for the <elf>.fatbin.json report"});
  parser.add_argument({.flags = {"--symmap"}, .default_value = std::string(), .required = true,
                       .help = "The host ELF's symbol map CSV (name, long_name, start_address, size, namespace, "
                               "container)"});
  argparse::Argument level = argparse::log_level_argument("INFO");
  level.help = "Logging level";
  parser.add_argument(level);
  return parser;
}

}  // namespace

static int run_program(int argc, char** argv) {
  // An interrupted run leaves no temporary file, folder or open upload behind.
  pellam::install_interrupt_cleanup();
  logging::Logger& logger = logging::get_logger("fennick");
  try {
    argparse::ArgumentParser parser = make_parser();
    int status = 0;
    std::optional<argparse::Namespace> args = argparse::run_parser(parser, argc, argv, status);
    if (!args) return status;
    logger.set_level(argparse::log_level(*args));
    logging::basic_config("%(asctime)s.%(msecs)03d | %(levelname).1s | %(funcName)s | %(lineno)d | %(message)s",
                          "%H:%M:%S");
    return fennick::main({args->str("input"), args->str("output"), args->str("symmap")}, logger);
  } catch (const std::exception& e) {
    corvalent::report_failure(e, logger);
    return 1;
  }
}

// An answer printed on standard output that did not reach it fails the run.
int main(int argc, char** argv) {
  return corvalent::finish_standard_output(run_program(argc, argv), "fennick");
}
