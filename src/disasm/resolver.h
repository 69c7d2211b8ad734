// The indirect-jump resolver interface of the CFG engine, and the deadline wrapper.
//
// When the CFG recovery meets an indirect jump it asks its resolvers in order: `filter`
// says whether a resolver takes the jump, `resolve` gives the targets. A timeless
// resolver is cheap and exact (a veneer `ldr pc, [pc, #imm]`) and is never put under a
// deadline; every other one is wrapped in a `TimeLimitedResolver` that shares the run's
// single deadline. After the deadline the wrapper declines every further jump; a
// resolution that `filter` admitted runs to its end.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/insn.h"

namespace corvalent {

// What the CFG engine hands a resolver about its state; defined by the engine.
class CfgView;

enum class JumpKind { BORING, CALL, RET };

struct IndirectJumpSite {
  uint64_t addr = 0;       // address of the indirect jump instruction
  uint64_t func_addr = 0;  // function being recovered
  std::span<const Insn> block;  // the block that ends in the jump
  JumpKind jumpkind = JumpKind::BORING;
};

struct Resolution {
  bool resolved = false;
  std::vector<uint64_t> targets;
  // Every target the jump can take is among `targets`: a table read to its proved bound
  // with no entry left out, a constant.
  bool complete = false;
  // What makes the targets the same on every path that reaches the jump is among the
  // claims the resolver handed back (the registers the targets were computed from keep,
  // on every path, what the instructions that made them put there): recovery need not read
  // another path to know it.
  bool proved = false;
};

class IndirectJumpResolver {
 public:
  explicit IndirectJumpResolver(bool timeless) : timeless_(timeless) {}
  virtual ~IndirectJumpResolver() = default;
  bool timeless() const { return timeless_; }
  virtual bool filter(const CfgView* cfg, const IndirectJumpSite& site) = 0;
  virtual Resolution resolve(const CfgView* cfg, const IndirectJumpSite& site) = 0;

 private:
  bool timeless_;
};

// Monotonic clock in seconds; replaceable for tests.
using MonotonicClock = std::function<double()>;
double monotonic_seconds();

class TimeLimitedResolver final : public IndirectJumpResolver {
 public:
  TimeLimitedResolver(std::shared_ptr<IndirectJumpResolver> inner, double deadline,
                      MonotonicClock clock = monotonic_seconds)
      : IndirectJumpResolver(false),
        inner_(std::move(inner)),
        deadline_(deadline),
        clock_(std::move(clock)) {}

  // False once the clock reads past the deadline (a reading equal to it still asks the
  // inner resolver); otherwise the inner resolver's answer.
  bool filter(const CfgView* cfg, const IndirectJumpSite& site) override {
    if (expired()) return false;
    return inner_->filter(cfg, site);
  }
  Resolution resolve(const CfgView* cfg, const IndirectJumpSite& site) override {
    return inner_->resolve(cfg, site);
  }
  double deadline() const { return deadline_; }
  // Whether the clock reads past the deadline now: a run that ends so may have been cut.
  bool expired() const { return clock_() > deadline_; }
  const IndirectJumpResolver& inner() const { return *inner_; }

 private:
  std::shared_ptr<IndirectJumpResolver> inner_;
  double deadline_;
  MonotonicClock clock_;
};

// The resolvers of one CFG run: with `timeout_seconds` > 0, every resolver that is not
// timeless is wrapped, in place, with the deadline now + timeout; otherwise the list is
// returned unchanged.
std::vector<std::shared_ptr<IndirectJumpResolver>> with_deadline(
    std::vector<std::shared_ptr<IndirectJumpResolver>> resolvers, int timeout_seconds,
    MonotonicClock clock = monotonic_seconds);

}  // namespace corvalent
