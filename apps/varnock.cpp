// varnock: gives a stripped ELF its symbol table again from a debug ELF, a linker map or a
// symbol map CSV. Exits 0 when the output was written, 1 when it was not (or when not
// exactly one symbol source is named), 2 on a usage error.
#include <sys/stat.h>

#include <iostream>

#include "elfkit/varnock.h"
#include "storage/cleanup.h"
#include "storage/output_check.h"
#include "support/argparse.h"
#include "support/exit_status.h"

static int run_program(int argc, char** argv) {
  // An interrupted run leaves no temporary file, folder or open upload behind.
  pellam::install_interrupt_cleanup();
  argparse::ArgumentParser parser("ELF Generator");
  parser.add_argument({.flags = {"-e", "--elf"}, .required = true, .help = "Stripped ELF"});
  parser.add_argument({.flags = {"-d", "--debug_elf"}, .help = "ELF with symbols"});
  parser.add_argument({.flags = {"-m", "--map_file"}, .help = "Map file"});
  parser.add_argument({.flags = {"-c", "--sym_csv"}, .help = "CSV symbol file"});
  parser.add_argument({.flags = {"-o", "--out"}, .help = "Output ELF"});
  parser.add_argument(argparse::log_level_argument("DEBUG"));
  int status = 0;
  std::optional<argparse::Namespace> args = argparse::run_parser(parser, argc, argv, status);
  if (!args) return status;
  const std::string debug_elf = args->str("debug_elf"), map_file = args->str("map_file"),
                    sym_csv = args->str("sym_csv");
  if (!debug_elf.empty() + !map_file.empty() + !sym_csv.empty() != 1) {
    std::cout << "Error: You must specify exactly one of the following options: --debug_elf, --map_file, "
                 "or --sym_csv.\n";
    return 1;
  }
  const std::string elf = args->str("elf");
  const std::string out = args->str("out").empty() ? elf + ".full" : args->str("out");
  // An output that would replace an input, or that is no regular file (a pipe would be
  // left holding half an ELF, or be replaced by a file), is a usage error.
  std::optional<std::string> problem = pellam::find_output_conflict(
      {{"-e/--elf", elf}, {"-d/--debug_elf", debug_elf}, {"-m/--map_file", map_file}, {"-c/--sym_csv", sym_csv}},
      {{"-o/--out", out}});
  struct stat st {};
  if (!problem && ::stat(out.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    problem = "-o/--out " + out + " is not a regular file";
  if (problem) {
    try {
      parser.error(*problem);
    } catch (const argparse::ParseExit& e) {
      std::cerr << e.err << std::flush;
      return e.status;
    }
  }
  logging::basic_config("%(asctime)s.%(msecs)03d | %(levelname).1s | %(message)s", "%H:%M:%S");
  logging::Logger& logger = logging::get_logger("varnock");
  logger.set_level(argparse::log_level(*args));
  try {
    bool written = !debug_elf.empty() ? varnock::generate_with_debug_elf(elf, debug_elf, out, logger)
                   : !map_file.empty() ? varnock::generate_with_map_file(elf, map_file, out, logger)
                                       : varnock::generate_with_sym_csv(elf, sym_csv, out, logger);
    return written ? 0 : 1;
  } catch (const std::exception& e) {
    return corvalent::report_failure(e, logger);
  }
}

// An answer printed on standard output that did not reach it fails the run.
int main(int argc, char** argv) {
  return corvalent::finish_standard_output(run_program(argc, argv), "varnock");
}
