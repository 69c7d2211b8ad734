// The execution pass: replays a context's traced AArch64 instruction addresses on its ELF.
//
// A candidate state is a program counter with what is known of the registers and of the
// memory the replay itself wrote. Values are either absolute or relative to the stack
// pointer the state started with (a fresh state knows nothing else), which is enough to
// follow a return address through a frame's store and reload. Stepping one instruction
// gives its possible successors: both arms of a conditional branch, the target of a
// direct branch or call, and the register's value for an indirect branch, call or return
// when it is known, else, for a jump, the targets the CFG found for it (a switch's cases);
// an indirect target known neither way gives no successor, and the recovery rules decide
// about the traced address after it.
#include <set>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <iostream>

#include "cfg/cache.h"
#include "cfg/function.h"
#include "cfg/image.h"
#include "cfg/lifter.h"
#include "cfg/recovery.h"
#include "core/insn.h"
#include "support/errors.h"
#include "support/posixpath.h"
#include "support/utility_cache.h"
#include "trace/lorrim.h"
#include "support/pyformat.h"

namespace fs = std::filesystem;
using corvalent::CorvalentError;
using corvalent::CorvalentException;
using corvalent::Insn;
using corvalent::OpKind;
namespace cfg = corvalent::cfg;

namespace lorrim {

namespace {

// A known value: absolute, or the starting stack pointer plus an offset.
struct Value {
  bool stack = false;
  uint64_t v = 0;
  bool operator<(const Value& o) const { return stack != o.stack ? stack < o.stack : v < o.v; }
  bool operator==(const Value& o) const = default;
};

constexpr int kSp = 31;
constexpr int kZero = 32;
constexpr int kNone = -1;

// x0..x30 → 0..30, w0..w30 the same register, sp/wsp → 31, xzr/wzr → 32.
int reg_index(std::string_view name, bool* is32) {
  if (is32) *is32 = false;
  if (name == "sp" || name == "wsp") return kSp;
  if (name == "xzr" || name == "wzr") return kZero;
  if (name == "fp") return 29;
  if (name == "lr") return 30;
  if (name.size() < 2 || (name[0] != 'x' && name[0] != 'w')) return kNone;
  int n = 0;
  for (char c : name.substr(1)) {
    if (c < '0' || c > '9') return kNone;
    n = n * 10 + (c - '0');
  }
  if (n > 30) return kNone;
  if (is32) *is32 = name[0] == 'w';
  return n;
}

using pyformat::hex;

bool is_return(std::string_view m) { return m == "ret" || m == "retaa" || m == "retab"; }
bool is_indirect_call(std::string_view m) {
  return m == "blr" || m == "blraa" || m == "blrab" || m == "blraaz" || m == "blrabz";
}
// Pointer authentication signs or strips a pointer in place; the replay keeps its value.
bool is_pointer_auth(std::string_view m) {
  return m.starts_with("pac") || m.starts_with("aut") || m.starts_with("xpac");
}

}  // namespace

struct ExecutionValidator::State {
  uint64_t pc = 0;
  std::map<int, Value> regs;
  std::map<Value, Value> memory;  // 8-byte words the replay stored
  std::string text() const { return fmt::format("<State @ {}>", hex(pc)); }
};

namespace {

struct Tracker {
  ExecutionValidator::State& s;
  const Insn& insn;

  std::optional<Value> read(int r) const {
    if (r == kZero) return Value{false, 0};
    auto it = s.regs.find(r);
    if (it == s.regs.end()) return std::nullopt;
    return it->second;
  }
  void write(int r, std::optional<Value> v, bool is32) {
    if (r == kZero || r == kNone) return;
    if (v && is32) {
      if (v->stack) v.reset();
      else v->v &= 0xffffffffu;
    }
    if (v) s.regs[r] = *v;
    else s.regs.erase(r);
  }
  int reg_of(size_t i, bool* is32) const {
    if (i >= insn.operands.size() || insn.operands[i].kind != OpKind::REG) return kNone;
    return reg_index(insn.reg_name(insn.operands[i].reg), is32);
  }
  std::optional<Value> reg_value(size_t i) const {
    bool is32 = false;
    int r = reg_of(i, &is32);
    if (r == kNone) return std::nullopt;
    auto v = read(r);
    if (v && is32 && !v->stack) v->v &= 0xffffffffu;
    if (v && is32 && v->stack) return std::nullopt;
    return v;
  }

  // Every register the instruction writes loses its value, unless a rule below knows it.
  void forget_written() {
    for (size_t i = 0; i < insn.operands.size(); ++i) {
      const auto& op = insn.operands[i];
      if (op.kind == OpKind::REG && (op.access & corvalent::ACCESS_WRITE)) write(reg_of(i, nullptr), std::nullopt, false);
      if (op.kind == OpKind::MEM && insn.writeback) write(reg_index(insn.reg_name(op.base), nullptr), std::nullopt, false);
    }
  }

  void memory_access(bool store, bool pair) {
    size_t mem = insn.operands.size();
    for (size_t i = 0; i < insn.operands.size(); ++i)
      if (insn.operands[i].kind == OpKind::MEM) mem = i;
    if (mem == insn.operands.size()) return forget_written();
    const auto& op = insn.operands[mem];
    const int base = reg_index(insn.reg_name(op.base), nullptr);
    std::optional<Value> base_value = op.index ? std::nullopt : read(base);
    // Post-index: an immediate after the memory operand; the access uses the old base.
    const bool post = mem + 1 < insn.operands.size() && insn.operands[mem + 1].kind == OpKind::IMM;
    std::optional<Value> addr = base_value;
    if (addr && !post) addr->v += static_cast<uint64_t>(op.value);
    std::optional<Value> new_base;
    if (base_value && insn.writeback)
      new_base = Value{base_value->stack,
                       base_value->v + static_cast<uint64_t>(post ? insn.operands[mem + 1].value : op.value)};
    const size_t nregs = pair ? 2 : 1;
    bool wide = true;
    for (size_t i = 0; i < nregs; ++i) {
      bool is32 = false;
      if (reg_of(i, &is32) == kNone || is32) wide = false;
    }
    if (store) {
      for (size_t i = 0; i < nregs; ++i) {
        if (!addr) break;
        Value slot{addr->stack, addr->v + 8 * i};
        auto v = wide ? reg_value(i) : std::nullopt;
        if (v) s.memory[slot] = *v;
        else s.memory.erase(slot);
      }
      // A narrower store or one at an unknown place may overwrite any word we know.
      if (!addr || !wide) s.memory.clear();
    } else {
      for (size_t i = 0; i < nregs; ++i) {
        bool is32 = false;
        int r = reg_of(i, &is32);
        std::optional<Value> v;
        if (addr && wide) {
          auto it = s.memory.find(Value{addr->stack, addr->v + 8 * i});
          if (it != s.memory.end()) v = it->second;
        }
        write(r, v, is32);
      }
    }
    if (insn.writeback) write(base, new_base, false);
  }

  void run() {
    const std::string_view m = insn.mnemonic.view();
    if (is_pointer_auth(m)) return;
    if (m == "stp" || m == "str") return memory_access(true, m == "stp");
    if (m == "ldp" || m == "ldr") return memory_access(false, m == "ldp");
    if (m.starts_with("st")) {  // other stores: memory we know may change
      s.memory.clear();
      return forget_written();
    }
    bool is32 = false;
    const int dst = reg_of(0, &is32);
    std::optional<Value> result;
    bool known_rule = false;
    const size_t n = insn.operands.size();
    if ((m == "mov" || m == "movz") && n == 2) {
      known_rule = true;
      if (insn.operands[1].kind == OpKind::IMM)
        result = Value{false, static_cast<uint64_t>(insn.operands[1].value) << insn.operands[1].shift_value};
      else
        result = reg_value(1);
    } else if ((m == "adr" || m == "adrp") && n == 2 && insn.operands[1].kind == OpKind::IMM) {
      known_rule = true;
      result = Value{false, static_cast<uint64_t>(insn.operands[1].value)};
    } else if ((m == "add" || m == "sub") && n == 3 && insn.operands[2].kind == OpKind::IMM) {
      known_rule = true;
      result = reg_value(1);
      uint64_t imm = static_cast<uint64_t>(insn.operands[2].value) << insn.operands[2].shift_value;
      if (result) result->v = m == "add" ? result->v + imm : result->v - imm;
    }
    if (known_rule && dst != kNone) {
      forget_written();
      write(dst, result, is32);
      return;
    }
    forget_written();
  }
};

}  // namespace

const ExecutionValidator::HookTable& ExecutionValidator::manual_address_hooks() {
  // No ELF of ours needs one yet; an entry maps an ELF content digest to source and
  // next addresses.
  static const HookTable table;
  return table;
}

ExecutionValidator::ExecutionValidator(const std::string& elf, bool is_elf_pic, corvalent::Architecture arch,
                                       logging::Logger& logger, const HookTable& hooks)
    : BaseValidator(logger), elf_(elf), arch_(arch) {
  std::error_code ec;
  if (elf.empty() || !fs::is_regular_file(elf, ec))
    throw CorvalentException(CorvalentError::UNDEFINED_ERROR,
                             "ExecutionValidator initialization failed. ELF does not exist: " + elf + ".");
  elf_hash_ = utility::hash_file_xxh128(elf);
  // Our image places every ELF at the addresses written in it, which is what a
  // position-independent ELF needs for its traced addresses to match.
  (void)is_elf_pic;
  if (arch != corvalent::Architecture::AARCH64)
    throw CorvalentException(CorvalentError::UNSUPPORTED_FEATURE_ERROR,
                             "ExecutionValidator: architecture " + std::string(corvalent::to_string(arch)) +
                                 " is not supported");
  image_ = cfg::Image::load(elf, corvalent::Architecture::AARCH64);
  lifter_ = std::make_unique<cfg::Lifter>(*image_);
  initialize_cfg();
  for (const cfg::OpenJump& j : cfg::open_jumps(*cfg_, *lifter_)) {
    open_jumps_.insert(j.site);
    functions_with_open_jumps_.insert(j.function);
  }
  if (auto it = hooks.find(elf_hash_); it != hooks.end()) hooks_ = it->second;
}

ExecutionValidator::~ExecutionValidator() = default;

void ExecutionValidator::initialize_cfg() {
  // One model per ELF content, shared by every copy of the ELF and every later run. The
  // cache is versioned and bound to the content digest; a damaged or stale file is a
  // miss and is written again.
  const fs::path folder = fs::path(utility::get_cache_dir(elf_)) / "validator";
  fs::create_directories(folder);
  const std::string path = (folder / (elf_hash_ + ".pkl")).string();
  const cfg::CacheOptions options{.arch = corvalent::Architecture::AARCH64};
  if (fs::exists(path)) {
    cfg_ = cfg::load_cfg(path, elf_hash_, options);
    if (cfg_) {
      LOG_DEBUG(logger_, "Loading CFG for {}", posixpath::basename(elf_));
      return;
    }
  }
  LOG_DEBUG(logger_, "Generating CFG for {}", posixpath::basename(elf_));
  cfg_ = cfg::recover(*image_, *lifter_);
  cfg::save_cfg(*cfg_, path, elf_hash_, options);
}

void ExecutionValidator::print(const std::string& line) {
  std::cout << line << std::endl;
  stdout_lines_.push_back(line);
}

const cfg::Function* ExecutionValidator::floor_func(uint64_t addr) const {
  const auto& items = cfg_->functions.items();
  auto it = items.upper_bound(addr);
  if (it == items.begin()) return nullptr;
  return std::prev(it)->second.get();
}

bool ExecutionValidator::tail_calls_reach(uint64_t from, uint64_t to) const {
  std::set<uint64_t> seen{from};
  std::vector<uint64_t> work{from};
  while (!work.empty()) {
    const cfg::Function* f = cfg_->functions.get(work.back());
    work.pop_back();
    if (!f) continue;
    // A jump whose targets are not all known may have handed over to any function.
    if (functions_with_open_jumps_.count(f->addr())) return true;
    for (const cfg::Edge& e : f->transition_graph().edges()) {
      if (!e.outside || e.type != cfg::EdgeType::TRANSITION || f->is_local(e.dst)) continue;
      // The function whose code the branch goes on in, at its start or past it (glibc's
      // `_setjmp` branches to the second instruction of `__sigsetjmp`).
      const cfg::Function* next = floor_func(e.dst);
      if (!next) continue;
      if (next->addr() == to) return true;
      if (seen.insert(next->addr()).second) work.push_back(next->addr());
    }
  }
  return false;
}

std::pair<bool, bool> ExecutionValidator::insn_data(uint64_t addr) {
  cfg::Block block = lifter_->lift(addr);
  if (block.insns.empty()) return {false, false};
  const std::string_view m = block.insns.back().mnemonic.view();
  return {is_return(m), is_indirect_call(m)};
}

std::vector<ExecutionValidator::State> ExecutionValidator::step(const State& state) {
  if (auto hook = hooks_.find(state.pc); hook != hooks_.end()) {
    State to{hook->second, {}, {}};
    print("Using manually hooked states. " + state.text() + " -> " + to.text() + ".");
    return {to};
  }
  const Insn* insn = lifter_->insn_at(state.pc);
  if (!insn) throw std::runtime_error("no instruction decodes at " + hex(state.pc));
  const cfg::Flow flow = lifter_->flow_at(state.pc);
  State after = state;
  const std::string_view m = insn->mnemonic.view();
  std::vector<State> out;
  auto go = [&](State s, uint64_t pc) {
    s.pc = pc;
    out.push_back(std::move(s));
  };
  Tracker tracker{after, *insn};
  auto target_reg = [&](size_t i) -> std::optional<uint64_t> {
    auto v = tracker.reg_value(i);
    if (!v || v->stack) return std::nullopt;
    return v->v;
  };
  switch (flow.kind) {
    case cfg::FlowKind::NONE:
      tracker.run();
      go(after, insn->end());
      break;
    case cfg::FlowKind::JUMP:
      go(after, flow.target);
      if (flow.conditional) go(after, insn->end());
      break;
    case cfg::FlowKind::CALL:
      after.regs[30] = Value{false, insn->end()};
      go(after, flow.target);
      break;
    case cfg::FlowKind::INDIRECT_CALL: {
      auto target = target_reg(0);
      after.regs[30] = Value{false, insn->end()};
      if (target) go(after, *target);
      break;
    }
    case cfg::FlowKind::INDIRECT_JUMP:
    case cfg::FlowKind::RET: {
      if (m == "eret") break;  // leaves to an exception level the trace does not follow
      std::optional<uint64_t> target;
      const bool has_reg = !insn->operands.empty() && insn->operands[0].kind == OpKind::REG;
      if (has_reg) {
        target = target_reg(0);
      } else if (is_return(m)) {  // the link register, authenticated or not
        auto v = tracker.read(30);
        if (v && !v->stack) target = v->v;
      }
      if (target) {
        go(after, *target);
      } else if (auto proved = cfg_->indirect_jumps.find(state.pc); proved != cfg_->indirect_jumps.end()) {
        // A value read from memory the walk does not hold (a switch's table): the targets
        // the CFG found for the jump, the traced address picking among them.
        for (uint64_t t : proved->second) go(after, t);
      }
      if (flow.conditional) go(after, insn->end());
      break;
    }
    case cfg::FlowKind::TRAP:
      break;
  }
  return out;
}

bool ExecutionValidator::validate_addr(uint64_t addr) {
  auto it = std::find_if(next_.begin(), next_.end(), [&](const State& s) { return s.pc == addr; });
  if (it == next_.end()) return false;
  const State state = *it;
  try {
    next_ = step(state);
  } catch (const std::exception& e) {
    std::string candidates = "[";
    for (size_t i = 0; i < next_.size(); ++i) candidates += (i ? ", " : "") + next_[i].text();
    candidates += "]";
    fatal_error(logger_, "ExecutionValidator",
                "Error: " + std::string(e.what()) + " State: " + state.text() + ". Addr: " + hex(addr) +
                    ". Next: " + candidates + ". Elf: " + elf_,
                elf_);
    return false;
  }
  return true;
}

std::vector<ExecutionValidator::State> ExecutionValidator::run_flow_recovery(
    const std::string& path_id, const std::vector<uint64_t>& addrs, size_t i, const cfg::Function* prev_func,
    const cfg::Function* curr_func, Progress* progress) {
  const uint64_t trace_addr = addrs[i];
  auto [prev_return, prev_indirect_call] = insn_data(addrs[i - 1]);
  auto error = [&](const std::string& reason) { fatal_error(logger_, "ExecutionValidator", reason, elf_); };
  if (!prev_return && !prev_indirect_call && !open_jumps_.count(addrs[i - 1])) {
    if (progress) progress->stop();
    LOG_WARNING(logger_,
                "Manual validation required. If the trace appears correct, proceed with hooking. Path: {}. Elf: {}. "
                "Addrs: {} -> {}",
                path_id, elf_, hex(addrs[i - 1]), hex(trace_addr));
    return {};
  }
  if (prev_indirect_call) {
    print("Encountered an indirect call. Assuming target resolution is correct.");
    return {State{trace_addr, {}, {}}};
  }
  if (open_jumps_.count(addrs[i - 1])) {
    // A jump through a value the walk does not hold and whose targets the CFG does not
    // know all of (a tail call through a pointer read from memory, `br x16`).
    print("Encountered an indirect jump whose targets are not all known. Assuming target resolution is correct.");
    return {State{trace_addr, {}, {}}};
  }
  if (!prev_func) {
    error("Failed to recover incorrect data flow: Missing previous function");
    return {};
  }
  if (!curr_func) {
    error("Failed to recover incorrect data flow: Missing current function");
    return {};
  }
  const uint64_t prev_addr = trace_addr - insn_size_of(arch_).value_or(4);
  // A return lands after a call in the function returned into, and that call must reach
  // the function that returns: the call sites to look at are those of the current
  // function.
  const std::vector<uint64_t> calls = curr_func->get_call_sites();
  if (calls.empty()) {
    error("Failed to recover incorrect data flow. Returning to function with no calls. Prev trace addr: " +
          hex(addrs[i - 1]) + ". Curr trace addr: " + hex(trace_addr) + ".");
    return {};
  }
  for (uint64_t call : calls) {
    cfg::Block block = lifter_->lift(call);
    if (block.insns.empty()) continue;
    if (block.insns.back().address != prev_addr) continue;
    std::optional<uint64_t> callee = curr_func->get_call_target(call);
    // An unresolved call (through a register) may have reached any function; a called
    // function may have handed over to the one that returned by tail calls (`b g`).
    if (callee && *callee != prev_func->addr() && !tail_calls_reach(*callee, prev_func->addr())) {
      error("Failed to recover incorrect data flow. Returning function never calls traced function.");
      return {};
    }
    break;
  }
  return {State{trace_addr, {}, {}}};
}

bool ExecutionValidator::validate(const std::string& path_id, const std::vector<uint64_t>& trace_addrs,
                                  Progress* progress) {
  if (trace_addrs.empty()) {
    LOG_WARNING(logger_, "No trace addresses for path: {}. elf: {}", path_id, elf_);
    return true;
  }
  next_ = {State{trace_addrs[0], {}, {}}};
  const cfg::Function* prev_func = nullptr;
  const cfg::Function* curr_func = nullptr;
  // The index that a recovery last restarted from: a second failure there ends the
  // check instead of recovering forever.
  std::optional<size_t> recovered_at;
  size_t i = 0;
  while (i < trace_addrs.size()) {
    const uint64_t trace_addr = trace_addrs[i];
    prev_func = curr_func;
    curr_func = floor_func(trace_addr);
    if (validate_addr(trace_addr)) {
      if (progress) progress->advance();
      ++i;
      continue;
    }
    if (i == 0) {
      fatal_error(logger_, "ExecutionValidator", "Invalid first trace address.", elf_);
      return false;
    }
    if (recovered_at == i) {
      fatal_error(logger_, "ExecutionValidator", "Incorrect trace data flow", elf_);
      return false;
    }
    next_ = run_flow_recovery(path_id, trace_addrs, i, prev_func, curr_func, progress);
    if (next_.empty()) {
      fatal_error(logger_, "ExecutionValidator", "Incorrect trace data flow", elf_);
      return false;
    }
    recovered_at = i;  // the same address is tested again against the recovered state
  }
  return true;
}

}  // namespace lorrim
