#include "support/exit_status.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <new>
#include <string>

#include "support/errors.h"

namespace corvalent {

namespace {

// What the report says: memory that could not be had in the words of the exit status table.
std::string failure_text(const std::exception& failure) {
  if (dynamic_cast<const std::bad_alloc*>(&failure)) return "memory limit exceeded: " + std::string(failure.what());
  return failure.what();
}

}  // namespace

int exit_status_of(const std::exception& failure) {
  if (const auto* e = dynamic_cast<const CorvalentException*>(&failure)) return e->exit_status();
  // Memory that could not be had (a limit set on the process, or none left).
  if (dynamic_cast<const std::bad_alloc*>(&failure)) return static_cast<int>(CorvalentError::MEM_LIMIT_EXCEEDED);
  return static_cast<int>(CorvalentError::UNDEFINED_ERROR);
}

int report_failure(const std::exception& failure, logging::Logger& log, std::string_view func, int line) {
  if (log.is_enabled_for(logging::ERROR)) log.log(logging::ERROR, func, line, failure_text(failure));
  return exit_status_of(failure);
}

int report_failure(const std::exception& failure, std::string_view prog) {
  // Whatever the program wrote to standard output stays before the report.
  std::cout.flush();
  std::cerr << prog << ": error: " << failure_text(failure) << std::endl;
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
