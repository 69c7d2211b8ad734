// The one exception type for user-visible failures of the toolkit.
//
// Every failure a user or a calling program is meant to see carries a code from
// CorvalentError and a message; the programs turn the code into their exit status.
// The text form (what()) is the message alone, never the code.
#pragma once

#include <stdexcept>
#include <stop_token>
#include <string>

namespace corvalent {

enum class CorvalentError : int {
  UNDEFINED_ERROR = 1,
  INTERNAL_ERROR = 2,
  BAD_INPUT_ERROR = 3,
  UNSUPPORTED_FEATURE_ERROR = 4,
  IO_ERROR_ON_OUTPUT_FILE = 5,
  ELF_STRIPPED = 6,
  MEM_LIMIT_EXCEEDED = 7,
};

const char* to_string(CorvalentError code);

class CorvalentException : public std::runtime_error {
 public:
  CorvalentException(CorvalentError error_code, std::string message)
      : std::runtime_error(message), error_code(error_code), message(std::move(message)) {}

  const CorvalentError error_code;
  const std::string message;

  int exit_status() const { return static_cast<int>(error_code); }
};

// An input file that does not exist at all: BAD_INPUT_ERROR that keeps the path, so that
// a caller can name it (Python callers get a FileNotFoundError with its filename).
class MissingInput : public CorvalentException {
 public:
  MissingInput(std::string path, std::string message)
      : CorvalentException(CorvalentError::BAD_INPUT_ERROR, std::move(message)), path(std::move(path)) {}
  const std::string path;
};

// A run that its caller cancelled (through the stop token of its options) ends with this,
// from the next point where it looks at the token; it has published no further output.
class RunCancelled : public std::runtime_error {
 public:
  RunCancelled() : std::runtime_error("the run was cancelled") {}
};

inline void throw_if_stopped(const std::stop_token& stop) {
  if (stop.stop_requested()) throw RunCancelled();
}

// A guarded step turns any failure it catches into INTERNAL_ERROR with a prefix that
// names the step ("compressing csv file failed: ") followed by the caught failure's text.
inline CorvalentException wrap_internal(const std::string& prefix, const std::exception& cause) {
  return CorvalentException(CorvalentError::INTERNAL_ERROR, prefix + cause.what());
}

}  // namespace corvalent
