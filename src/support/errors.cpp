/*
 * Maps each error code to the spelling of its enumerator.
 */
#include "support/errors.h"

namespace corvalent {

const char* to_string(CorvalentError code) {
  switch (code) {
    case CorvalentError::UNDEFINED_ERROR: return "UNDEFINED_ERROR";
    case CorvalentError::INTERNAL_ERROR: return "INTERNAL_ERROR";
    case CorvalentError::BAD_INPUT_ERROR: return "BAD_INPUT_ERROR";
    case CorvalentError::UNSUPPORTED_FEATURE_ERROR: return "UNSUPPORTED_FEATURE_ERROR";
    case CorvalentError::IO_ERROR_ON_OUTPUT_FILE: return "IO_ERROR_ON_OUTPUT_FILE";
    case CorvalentError::ELF_STRIPPED: return "ELF_STRIPPED";
    case CorvalentError::MEM_LIMIT_EXCEEDED: return "MEM_LIMIT_EXCEEDED";
  }
  // Reached only by a value cast from outside the enumerators; with no default label, compiler
  // switch warnings can point out a new code that lacks a case.
  return "UNKNOWN";
}

}  // namespace corvalent
