// ondrell: reads one linker map and logs how many image, module and symbol entries it
// holds. Exits 1 when the map cannot be used, 2 on a usage error.
#include "elfkit/ondrell.h"
#include "support/argparse.h"
#include "support/exit_status.h"

static int run_program(int argc, char** argv) {
  argparse::ArgumentParser parser(
      "ondrell",
      "Reads a linker map with Image Summary, Module Summary and Global Symbols tables and logs how many entries "
      "each holds (at INFO).");
  parser.add_argument({.flags = {}, .dest = "filename", .help = "the linker map"});
  parser.add_argument(argparse::log_level_argument("INFO"));
  int status = 0;
  std::optional<argparse::Namespace> args = argparse::run_parser(parser, argc, argv, status);
  if (!args) return status;
  logging::basic_config("%(asctime)s.%(msecs)03d | %(levelname).1s | %(message)s", "%H:%M:%S");
  logging::Logger& logger = logging::get_logger("slicer");
  logger.set_level(argparse::log_level(*args));
  const std::string filename = args->str("filename");
  try {
    std::optional<ondrell::MapContent> content = ondrell::process(filename, logger);
    LOG_INFO(logger, "map: {}", filename);
    // The reader has logged why it read nothing.
    if (!content) return 1;
    LOG_INFO(logger, "img: {}", content->img_items.size());
    LOG_INFO(logger, "mod: {}", content->mod_items.size());
    LOG_INFO(logger, "sym: {}", content->sym_items.size());
    return 0;
  } catch (const std::exception& e) {
    corvalent::report_failure(e, logger);
    return 1;
  }
}

// An answer printed on standard output that did not reach it fails the run.
int main(int argc, char** argv) {
  return corvalent::finish_standard_output(run_program(argc, argv), "ondrell");
}
