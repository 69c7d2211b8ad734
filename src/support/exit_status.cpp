#include "support/exit_status.h"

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

}  // namespace corvalent
