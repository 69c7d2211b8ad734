// Calls that pick a case on the disassembly road: a Thumb-1 switch calls a callee (libgcc's
// `__gnu_thumb1_case_uqi`, `_sqi`, `_uhi`, `_shi`, `_si`) that returns, not after the call,
// but to a case it reads from the table that follows the call. The callee is recognised by
// running its code (cfg::run_case_callee), not by its name, so stripped and renamed copies
// are found too; the cases are those of every index the bound on r0 at the call allows.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "analysis/run_context.h"
#include "core/insn.h"

namespace corvalent {

namespace cfg {
class Image;
class Lifter;
}  // namespace cfg

class CaseCalls {
 public:
  explicit CaseCalls(const RunContext& context);
  ~CaseCalls();
  CaseCalls(const CaseCalls&) = delete;
  CaseCalls& operator=(const CaseCalls&) = delete;

  // Whether `call` (a direct Thumb call) calls a callee that picks a case.
  bool picks(const Insn& call);
  // The cases of the call at `insns[call]` in the order of their indexes, each once; none
  // when it picks no case or r0 has no bound on a path from the function's start.
  std::optional<std::vector<uint64_t>> cases(const std::vector<InsnPtr>& insns, size_t call);

 private:
  bool ready();
  const RunContext& context_;
  std::unique_ptr<cfg::Image> image_;
  std::unique_ptr<cfg::Lifter> lifter_;
  bool tried_ = false;
  std::map<uint64_t, bool> picks_;  // callee → whether it picks a case
};

// Some path of a function's instructions from its first to the one at `to` (direct
// branches followed inside the function, calls taken to return), oldest first; empty when
// there is none.
std::vector<Insn> path_from_entry(const std::vector<InsnPtr>& insns, size_t to);

}  // namespace corvalent
