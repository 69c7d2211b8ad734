/*
 * Puts the resolvers that are not timeless under one absolute deadline, so time spent in one is
 * lost to the others.
 */
#include "disasm/resolver.h"

namespace corvalent {

double monotonic_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::vector<std::shared_ptr<IndirectJumpResolver>> with_deadline(
    std::vector<std::shared_ptr<IndirectJumpResolver>> resolvers, int timeout_seconds,
    MonotonicClock clock) {
  if (timeout_seconds <= 0) return resolvers;
  // Read once before the loop: clock 100.0 and timeout 30 give every wrapper 130.0.
  double deadline = clock() + timeout_seconds;
  for (auto& r : resolvers) {
    if (!r->timeless()) r = std::make_shared<TimeLimitedResolver>(r, deadline, clock);
  }
  return resolvers;
}

}  // namespace corvalent
