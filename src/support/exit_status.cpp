#include "support/exit_status.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "support/errors.h"

namespace corvalent {

int exit_status_of(const std::exception& failure) {
  if (const auto* e = dynamic_cast<const CorvalentException*>(&failure)) return e->exit_status();
  return static_cast<int>(CorvalentError::UNDEFINED_ERROR);
}

int report_failure(const std::exception& failure, logging::Logger& log, std::string_view func, int line) {
  if (log.is_enabled_for(logging::ERROR)) log.log(logging::ERROR, func, line, failure.what());
  return exit_status_of(failure);
}

int report_failure(const std::exception& failure, std::string_view prog) {
  // Whatever the program wrote to standard output stays before the report.
  std::cout.flush();
  std::cerr << prog << ": error: " << failure.what() << std::endl;
  return exit_status_of(failure);
}

int finish_standard_output(int status, std::string_view prog, bool closed_pipe_is_success) {
  // The C stream first: std::cout writes through it, and its flush would hide the cause.
  errno = 0;
  const bool flush_failed = std::fflush(stdout) != 0;
  const int err = errno;
  std::cout.flush();
  if (!flush_failed && !std::ferror(stdout) && !std::cout.fail()) return status;
  if (status != 0 || (closed_pipe_is_success && flush_failed && err == EPIPE)) return status;
  std::string cause = "cannot write to standard output";
  if (flush_failed && err != 0) cause += std::string(": ") + std::strerror(err);
  return report_failure(CorvalentException(CorvalentError::IO_ERROR_ON_OUTPUT_FILE, cause), prog);
}

}  // namespace corvalent
