// mirrendel: resolves which library provides each dynamic import of a set of ELFs and
// writes the dependency JSON (--out) or prints a report per ELF. Exits 0 on success, 2 on
// a usage error, 3 for an input that does not exist or cannot be used, 5 when the JSON or
// the report could not be written, 1 for any other failure.
#include <iostream>

#include "elfkit/mirrendel.h"
#include "storage/cleanup.h"
#include "storage/output_check.h"
#include "support/argparse.h"
#include "support/errors.h"
#include "support/exit_status.h"

static int run_program(int argc, char** argv) {
  // An interrupted run leaves no temporary file, folder or open upload behind.
  pellam::install_interrupt_cleanup();
  argparse::ArgumentParser parser(
      mirrendel::PROGRAM_NAME,
      "Finds which library provides each dynamic import of a set of ELFs: a report per ELF, or the dependency "
      "JSON with --out.");
  parser.add_argument({.flags = {}, .dest = "path",
                       .help = "an ELF, a folder searched at any depth, or a version configuration (.json, local or "
                               "s3://)"});
  parser.add_argument({.flags = {"--out"}, .default_value = std::string(),
                       .help = "Write the dependency JSON here (local or s3://) instead of the report"});
  parser.add_argument({.flags = {"--pregenerated"}, .default_value = std::string(),
                       .help = "An s3:// folder of pre-generated stub libraries to resolve imports against as well "
                               "(default: none, unless MIRRENDEL_STUB_BUCKET names a bucket)"});
  int status = 0;
  std::optional<argparse::Namespace> args = argparse::run_parser(parser, argc, argv, status);
  if (!args) return status;
  // A JSON that would replace the input (an ELF or a version configuration) is a usage error.
  if (auto conflict = pellam::find_output_conflict({{"path", args->str("path")}}, {{"--out", args->str("out")}})) {
    try {
      parser.error(*conflict);
    } catch (const argparse::ParseExit& e) {
      std::cerr << e.err << std::flush;
      return e.status;
    }
  }
  logging::basic_config("%(asctime)s.%(msecs)03d | %(levelname).1s | %(message)s", "%H:%M:%S", logging::INFO);
  logging::Logger& logger = mirrendel::logger();
  try {
    mirrendel::process(args->str("path"), args->str("out"), args->str("pregenerated"));
    return 0;
  } catch (const mirrendel::InputError& e) {
    corvalent::report_failure(e, logger);
    return static_cast<int>(corvalent::CorvalentError::BAD_INPUT_ERROR);
  } catch (const mirrendel::OutputError& e) {
    corvalent::report_failure(e, logger);
    return static_cast<int>(corvalent::CorvalentError::IO_ERROR_ON_OUTPUT_FILE);
  } catch (const std::exception& e) {
    return corvalent::report_failure(e, logger);
  }
}

// An answer printed on standard output that did not reach it fails the run.
int main(int argc, char** argv) {
  return corvalent::finish_standard_output(run_program(argc, argv), mirrendel::PROGRAM_NAME);
}
