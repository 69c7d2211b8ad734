// brenna: the trace processor's command line. Reads a trace configuration and a trace,
// prepares the ELF files and their analysis files, and decodes the trace.
//
// Exit status: 0 for a run that succeeded, 2 for a rejected command line, 1 when the run
// cannot be set up (configuration or trace unreadable), and otherwise the status of the
// run's failure (an analysis error code, or 1), so that a failed run never looks like a
// successful one to a calling script.
#include <chrono>
#include <iostream>

#include "storage/cleanup.h"
#include "support/argparse.h"
#include "support/exit_status.h"
#include "trace/brenna.h"

namespace {

argparse::Namespace parse_args(int argc, char** argv, int& status, bool& ok) {
  argparse::ArgumentParser parser(
      "brenna",
      "Turns one hardware trace into full and lite per-function CSV tables: finds the configuration's ELFs, makes "
      "their analysis files, runs the trace decoder and writes trace32_full_<trace>.csv and "
      "trace32_lite_<trace>.csv.");
  parser.add_argument({.flags = {"-f", "--config"}, .required = true, .help = "The trace configuration (YAML)"});
  parser.add_argument({.flags = {"-x", "--trace"}, .required = true, .help = "The trace to decode"});
  parser.add_argument({.flags = {"-j", "--jobs"}, .default_value = std::string("1"), .type = argparse::int_type,
                       .type_name = "int", .help = "Maximum number of parallel tasks"});
  parser.add_argument({.flags = {"-e", "--keep-empty"}, .action = argparse::Action::STORE_TRUE,
                       .help = "Keep lines with no ASM"});
  parser.add_argument({.flags = {"-c", "--clean"}, .action = argparse::Action::STORE_TRUE,
                       .help = "Clean output directory"});
  parser.add_argument({.flags = {"-d", "--dryrun"}, .action = argparse::Action::STORE_TRUE, .help = "Dry run"});
  parser.add_argument({.flags = {"-r", "--recache"}, .action = argparse::Action::STORE_TRUE, .help = "Re-cache files"});
  parser.add_argument({.flags = {"-v", "--verbose"}, .action = argparse::Action::STORE_TRUE,
                       .help = "Verbose logging"});
  parser.add_argument({.flags = {"-p", "--progress"}, .action = argparse::Action::STORE_TRUE, .help = "Show progress"});
  parser.add_argument({.flags = {"-m", "--keep-temp"}, .action = argparse::Action::STORE_TRUE,
                       .help = "Keep temporary data"});
  parser.add_argument({.flags = {"--temp-dir"}, .help = "Temporary directory"});
  parser.add_argument({.flags = {"--out-lite"}, .help = "Output directory for lite version"});
  parser.add_argument({.flags = {"--out-full"}, .help = "Output directory for full version"});
  parser.add_argument(argparse::log_level_argument("warning", argparse::LevelCase::lower));
  auto args = argparse::run_parser(parser, argc, argv, status);
  ok = args.has_value();
  return args ? *args : argparse::Namespace{};
}

int run_main(const argparse::Namespace& args, logging::Logger& log) {
  const auto start = std::chrono::steady_clock::now();
  brenna::RunOptions o;
  o.config_path = args.str("config");
  o.trace_file = args.str("trace");
  o.out_lite = args.str("out_lite");
  o.out_full = args.str("out_full");
  o.temp_dir = args.str("temp_dir");
  o.keep_empty = args.flag("keep_empty");
  o.jobs = std::stoi(args.str("jobs"));
  o.clean = args.flag("clean");
  o.dryrun = args.flag("dryrun");
  o.recache = args.flag("recache");
  o.keep_temp = args.flag("keep_temp");
  o.analyser.show_progress = args.flag("progress");
  o.log = &log;
  const int status = brenna::process(o);
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  LOG_INFO(log, "finished in {:.2f} seconds", elapsed);
  return status;
}

}  // namespace

static int run_program(int argc, char** argv) {
  // An interrupted run leaves no temporary file, folder or open upload behind.
  pellam::install_interrupt_cleanup();
  int status = 0;
  bool ok = false;
  argparse::Namespace args = parse_args(argc, argv, status, ok);
  if (!ok) return status;
  const std::string format =
      args.flag("verbose") ? "%(asctime)s.%(msecs)03d | %(name)-7s | %(levelname).1s | %(funcName)s | %(message)s"
                           : "%(asctime)s.%(msecs)03d | %(name)-7s | %(levelname).1s | %(message)s";
  logging::basic_config(format, "%H:%M:%S");
  logging::Logger& log = logging::get_logger("brenna");
  log.set_level(argparse::log_level(args));
  try {
    return run_main(args, log);
  } catch (const std::exception& e) {
    // The run could not be set up: nothing was run, nothing to clean up.
    corvalent::report_failure(e, "brenna");
    return 1;
  }
}

// An answer printed on standard output that did not reach it fails the run.
int main(int argc, char** argv) {
  return corvalent::finish_standard_output(run_program(argc, argv), "brenna");
}
