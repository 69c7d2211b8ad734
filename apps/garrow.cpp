// garrow: lists the functions and variables of an ELF, or of every ELF in a folder, on
// standard output (optionally with their disassembly) and writes their symbol CSV.
// Exits 0 on success and when standard output is closed early, non-zero on any error (5
// when the listing could not be written otherwise).
#include <csignal>
#include <cstdio>

#include "elfkit/garrow.h"
#include "storage/cleanup.h"
#include "support/argparse.h"
#include "support/exit_status.h"

int main(int argc, char** argv) {
  // An interrupted run leaves no temporary file, folder or open upload behind.
  pellam::install_interrupt_cleanup();
  argparse::ArgumentParser parser(
      "garrow", "Lists the functions and variables of an ELF, or of every ELF in a folder: address, size, type, name.");
  parser.add_argument({.dest = "path", .help = "an ELF, or a folder searched at any depth"});
  parser.add_argument({.flags = {"--no-fun"}, .action = argparse::Action::STORE_TRUE, .help = "leave out functions"});
  parser.add_argument({.flags = {"--no-var"}, .action = argparse::Action::STORE_TRUE, .help = "leave out variables"});
  parser.add_argument({.flags = {"--silent"}, .action = argparse::Action::STORE_TRUE,
                       .help = "print nothing on standard output"});
  parser.add_argument({.flags = {"--disasm"}, .action = argparse::Action::STORE_TRUE,
                       .help = "add each function's disassembly"});
  parser.add_argument({.flags = {"--symmap"}, .help = "folder to write DIR/<elf>.csv, the symbols as CSV"});
  int status = 0;
  std::optional<argparse::Namespace> args = argparse::run_parser(parser, argc, argv, status);
  if (!args) return status;
  // A reader that stops early makes writes fail with EPIPE instead of killing the program.
  std::signal(SIGPIPE, SIG_IGN);
  logging::basic_config("%(asctime)s.%(msecs)03d | %(levelname).1s | %(message)s", "%H:%M:%S");
  logging::Logger& logger = logging::get_logger("garrow");
  garrow::Options options;
  options.include_functions = !args->flag("no_fun");
  options.include_variables = !args->flag("no_var");
  options.output_symmap_dir = args->str("symmap");
  options.silent = args->flag("silent");
  options.disasm = args->flag("disasm");
  try {
    garrow::process(args->str("path"), options, logger);
    // The reader that went away is still a quiet end; any other lost output is a failure.
    return corvalent::finish_standard_output(0, "garrow", true);
  } catch (const garrow::OutputClosed&) {
    return 0;
  } catch (const std::exception& e) {
    return corvalent::report_failure(e, logger);
  }
}
