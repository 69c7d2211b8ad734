/*
 * Finds where a call that picks a case can go by running its callee once per index. A question
 * passes from cases to picks, which builds the image and lifter through ready and remembers its
 * verdict per callee. For the index bound, cases hands register_bound one straight path of
 * instructions from path_from_entry.
 */
#include "analysis/case_calls.h"

#include <algorithm>
#include <unordered_map>

#include "cfg/image.h"
#include "cfg/lifter.h"
#include "cfg/resolvers.h"

namespace corvalent {

CaseCalls::CaseCalls(const RunContext& context) : context_(context) {}

// Defined here because the header only forward-declares Image and Lifter, and unique_ptr needs the
// complete types to delete them.
CaseCalls::~CaseCalls() = default;

// The image and its lifter, made the first time a call asks: most programs have none of
// these calls, and Armv6-M is the only core whose switches make them.
bool CaseCalls::ready() {
  if (tried_) return lifter_ != nullptr;
  // Set before the attempt, so a wrong architecture or a failed load is not tried again.
  tried_ = true;
  if (context_.architecture() != Architecture::ARM_CORTEXM) return false;
  try {
    image_ = cfg::Image::from_elf(context_.elf(), context_.architecture());
    lifter_ = std::make_unique<cfg::Lifter>(*image_);
  } catch (const std::exception&) {
    image_.reset();
    lifter_.reset();
  }
  return lifter_ != nullptr;
}

bool CaseCalls::picks(const Insn& call) {
  const cfg::Flow f = cfg::classify(call, false);
  if (f.kind != cfg::FlowKind::CALL || f.conditional || !ready()) return false;
  const uint64_t callee = f.target, ret = call.end();
  if (auto known = picks_.find(callee); known != picks_.end()) return known->second;
  cfg::Region read;
  const std::optional<uint64_t> back = cfg::run_case_callee(*image_, *lifter_, callee, ret, 0, &read);
  // With the call ending at 0x104, a callee that reads from 0x104 on and comes back to 0x110 picks
  // a case; one that comes back to 0x104 is an ordinary call.
  const bool picks = back && *back != ret && read.start >= ret;
  picks_.emplace(callee, picks);
  return picks;
}

std::optional<std::vector<uint64_t>> CaseCalls::cases(const std::vector<InsnPtr>& insns, size_t call) {
  // Must come first: a true answer guarantees that image_ and lifter_ exist for the runs below.
  if (!picks(*insns[call])) return std::nullopt;
  const std::vector<Insn> path = path_from_entry(insns, call);
  auto bound = cfg::register_bound(nullptr, path, ARM_REG_R0);
  if (!bound || bound->first == 0 || bound->first > 4096) return std::nullopt;
  const uint64_t callee = cfg::classify(*insns[call], false).target, ret = insns[call]->end();
  std::vector<uint64_t> out;
  for (uint64_t i = 0; i < bound->first; ++i) {
    const std::optional<uint64_t> c = cfg::run_case_callee(*image_, *lifter_, callee, ret, i, nullptr);
    // One index that fails drops the whole answer, so a partial list is never returned.
    if (!c) return std::nullopt;
    if (std::find(out.begin(), out.end(), *c) == out.end()) out.push_back(*c);
  }
  return out;
}

std::vector<Insn> path_from_entry(const std::vector<InsnPtr>& insns, size_t to) {
  std::unordered_map<uint64_t, size_t> at;
  for (size_t i = 0; i < insns.size(); ++i) at.emplace(insns[i]->address, i);
  constexpr size_t NONE = SIZE_MAX;
  std::vector<size_t> parent(insns.size(), NONE);
  std::vector<size_t> work{0};
  if (insns.empty() || to >= insns.size()) return {};
  // The entry is its own parent, which marks it reached; `to` equal to 0 thus gives a path of one
  // instruction.
  parent[0] = 0;
  for (size_t w = 0; w < work.size() && parent[to] == NONE; ++w) {
    const size_t i = work[w];
    const Insn& insn = *insns[i];
    if (insn.is_data()) continue;
    const cfg::Flow f = cfg::classify(insn, false);
    auto reach = [&](size_t k) {
      if (k < insns.size() && parent[k] == NONE) {
        parent[k] = i;
        work.push_back(k);
      }
    };
    // The address check stops a fall-through across a gap between neighbouring entries.
    if (f.falls_through() && i + 1 < insns.size() && insns[i + 1]->address == insn.end()) reach(i + 1);
    if (f.kind == cfg::FlowKind::JUMP) {
      if (auto t = at.find(f.target); t != at.end()) reach(t->second);
    }
  }
  std::vector<Insn> path;
  if (parent[to] == NONE) return path;
  for (size_t k = to;; k = parent[k]) {
    path.push_back(*insns[k]);
    if (k == 0) break;
  }
  std::reverse(path.begin(), path.end());
  return path;
}

}  // namespace corvalent
