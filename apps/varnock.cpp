// varnock: gives a stripped ELF its symbol table again from a debug ELF, a linker map or a
// symbol map CSV. Exits 0 when the output was written, 1 when it was not (a symbol source
// that is missing or unusable, or not exactly one named), 2 on a usage error, 3 for a
// stripped ELF that cannot be read, 5 for an output that cannot be written.
#include <sys/stat.h>

#include <iostream>

#include "elfkit/varnock.h"
#include "storage/cleanup.h"
#include "storage/output_check.h"
#include "support/argparse.h"
#include "support/errors.h"
#include "support/exit_status.h"

static int run_program(int argc, char** argv) {
  // An interrupted run leaves no temporary file, folder or open upload behind.
  pellam::install_interrupt_cleanup();
  argparse::ArgumentParser parser(
      "varnock",
      "Writes a stripped ELF again with a symbol table, taken from exactly one of: its debug build, a linker map, "
      "or a symbol map CSV. Loadable segments stay byte-identical.");
  parser.add_argument({.flags = {"-e", "--elf"}, .required = true, .help = "The stripped ELF"});
  parser.add_argument({.flags = {"-d", "--debug_elf"}, .help = "The ELF's debug build, whose symbols it gets"});
  parser.add_argument({.flags = {"-m", "--map_file"},
                       .help = "A linker map with image, module and global symbol tables, whose global symbols it "
                               "gets"});
  parser.add_argument({.flags = {"-c", "--sym_csv"},
                       .help = "A symbol map CSV (name, long_name, start_address, size, namespace, container)"});
  parser.add_argument({.flags = {"-o", "--out"}, .help = "The ELF to write (default: ELF.full)"});
  parser.add_argument(argparse::log_level_argument("INFO"));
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
  if (!problem && ::stat(out.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    // An output that cannot be written, as every program reports one.
    std::cerr << "varnock: error: -o/--out " << out << ": cannot be written: it is a folder\n";
    return static_cast<int>(corvalent::CorvalentError::IO_ERROR_ON_OUTPUT_FILE);
  }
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
