// fennick: the fatbin report of one CUDA host ELF. Exits 0 when the run completed (a
// report written, or no fat binary in the ELF), 3 for an input or symbol map path that
// names no regular file, 1 for any other failure, 2 for a usage error.
#include "cuda/cli.h"

int main(int argc, char** argv) {
  logging::Logger& logger = logging::get_logger("fennick");
  try {
    argparse::ArgumentParser parser = fennick::make_parser();
    int status = 0;
    std::optional<argparse::Namespace> args = argparse::run_parser(parser, argc, argv, status);
    if (!args) return status;
    logger.set_level(logging::level_from_name(args->str("log")));
    logging::basic_config("%(asctime)s.%(msecs)03d | %(levelname).1s | %(funcName)s | %(lineno)d | %(message)s",
                          "%H:%M:%S");
    return fennick::main({args->str("input"), args->str("output"), args->str("symmap")}, logger);
  } catch (const std::exception& e) {
    LOG_ERROR(logger, "{}", e.what());
    return 1;
  }
}
