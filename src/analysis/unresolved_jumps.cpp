/*
 * Logs each unresolved jump through one shared wording, at a level chosen by the length of the
 * list.
 */
#include "analysis/unresolved_jumps.h"

#include <fmt/format.h>

namespace corvalent {

namespace {

// At most this many are each a warning of their own.
constexpr size_t kFewJumps = 10;

std::string describe(const UnresolvedJump& j) {
  std::string text = fmt::format("unresolved indirect jump at {:#x} in {}: {}", j.site, j.function, j.instruction);
  // One known target adds "(1 target known, others may exist)"; zero adds nothing.
  if (j.known > 0)
    text += fmt::format(" ({} {} known, others may exist)", j.known, j.known == 1 ? "target" : "targets");
  return text;
}

}  // namespace

void log_unresolved_jumps(logging::Logger& log, const std::vector<UnresolvedJump>& jumps) {
  // Ten jumps give ten warnings, eleven give one warning and eleven INFO lines; an empty list logs
  // nothing.
  if (jumps.size() <= kFewJumps) {
    for (const UnresolvedJump& j : jumps) LOG_WARNING(log, "{}", describe(j));
    return;
  }
  LOG_WARNING(log, "{} indirect jumps whose targets are not all known; each is named at INFO", jumps.size());
  for (const UnresolvedJump& j : jumps) LOG_INFO(log, "{}", describe(j));
}

}  // namespace corvalent
