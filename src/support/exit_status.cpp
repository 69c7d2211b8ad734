#include "support/exit_status.h"

#include "support/errors.h"

namespace corvalent {

int exit_status_of(const std::exception& failure) {
  if (const auto* e = dynamic_cast<const CorvalentException*>(&failure)) return e->exit_status();
  return static_cast<int>(CorvalentError::UNDEFINED_ERROR);
}

}  // namespace corvalent
