#include "cfg/resolvers.h"

#include <algorithm>
#include <array>
#include <map>

#include "cfg/evaluator.h"
#include "symbols/utility_elf_symbols.h"

namespace corvalent {

bool CfgView::is_code(uint64_t addr) const {
  return cfg::covers(regions_, addr) && image_.exec_section_at(addr);
}

namespace cfg {

using namespace detail;

namespace {

// Reads `n` entries and turns them into targets; none when the table leaves the file.
std::optional<std::vector<uint64_t>> read_table(const Image& image, const Value& v, uint64_t n,
                                                bool relative) {
  if (n == 0 || n > MAX_TABLE_ENTRIES) return std::nullopt;
  std::vector<uint64_t> out;
  for (uint64_t i = 0; i < n; ++i) {
    auto e = read_uint(image, v.table + (i << v.stride_shift), v.elem);
    if (!e) return std::nullopt;
    uint64_t entry = v.is_signed ? sign_extend(*e, v.elem) : *e;
    out.push_back(!relative ? entry : v.negated ? v.c - (entry << v.shift) : v.c + (entry << v.shift));
  }
  return out;
}

// The targets that lie in code (an Arm target without its Thumb bit), and for a jump table
// inside the function's symbol or at another function's start (a table of handlers the
// jump hands over to); the table's bytes become data, and what the targets rely on becomes
// claims, once the jump resolves. The targets are complete when none was left out and none
// was read from writable memory.
Resolution accept(const CfgView* cfg, const std::vector<uint64_t>& targets, bool jump_table, Region table,
                  bool writable, const std::vector<PathClaim>& claims = {},
                  const std::optional<std::vector<PathClaim>>& same_everywhere = std::nullopt) {
  Resolution r;
  bool dropped = false;
  for (uint64_t t : targets) {
    t = utility::normalize_addr(t, cfg->image().arch());
    if (!cfg->is_code(t) ||
        (jump_table && cfg->function_range() && !cfg->function_range()->contains(t) && !cfg->is_function_start(t))) {
      dropped = true;
      continue;
    }
    if (std::find(r.targets.begin(), r.targets.end(), t) == r.targets.end()) r.targets.push_back(t);
  }
  r.resolved = !r.targets.empty();
  r.complete = r.resolved && !dropped && !writable;
  if (r.resolved && table.start < table.end) cfg->add_table_data(table);
  if (r.resolved) cfg->add_claims(claims);
  if (r.complete && same_everywhere) {
    cfg->add_claims(*same_everywhere);
    r.proved = true;
  }
  return r;
}

// Claims that the registers `regs` hold at the jump (the path's last instruction), on every
// path, what this path computed them from: constants, read-only memory and the index a
// bound or the table's extent covers. None when the path does not show it.
std::optional<std::vector<PathClaim>> same_everywhere(const State& st, std::initializer_list<int> regs) {
  std::vector<PathClaim> out;
  const int32_t use = static_cast<int32_t>(st.trace.size() - 1);
  for (int r : regs) {
    if (r == NO_REG || !st.provenance(r, use, out)) return std::nullopt;
  }
  for (PathClaim& c : out) c.completeness = true;
  return out;
}

// The bound of the value in index register `idx` at the jump (the path's last
// instruction), and its proof.
std::optional<std::pair<uint64_t, int32_t>> bound_at_jump(State& st, int idx) {
  if (idx < 0 || idx >= ZERO_REG) return std::nullopt;
  return st.bounded(idx, static_cast<int32_t>(st.trace.size() - 1));
}

uint8_t log2_size(uint8_t n) { return n == 8 ? 3 : n == 4 ? 2 : n == 2 ? 1 : 0; }

// The entries of a table of addresses that the code reads under no bound (a computed
// goto's labels, indexed by an opcode): up to the end of the data symbol that holds it, or
// of the run of words that relocations fill (a position-independent program's table), or,
// where neither tells, of the words that are addresses of the function's own code. None
// when nothing tells.
std::optional<uint64_t> table_extent(const CfgView& cfg, const Value& v) {
  const Image& image = cfg.image();
  const uint64_t stride = uint64_t{1} << v.stride_shift;
  if (stride < v.elem) return std::nullopt;
  if (const Symbol* sym = image.data_symbol_at(v.table)) {
    const uint64_t n = (sym->addr + sym->size - v.table) / stride;
    if (n > 0) return n;
  }
  // Without a symbol, tables of one program may lie side by side: the table ends where its
  // words stop being addresses of the function's own code.
  const uint64_t relocated = image.relocated_run(v.table, static_cast<unsigned>(stride));
  const std::optional<Region>& range = cfg.function_range();
  if (!range) return relocated > 0 ? std::optional(relocated) : std::nullopt;
  uint64_t n = 0;
  for (; n < (relocated > 0 ? relocated : MAX_TABLE_ENTRIES); ++n) {
    auto w = read_uint(image, v.table + n * stride, v.elem);
    if (!w || !range->contains(utility::normalize_addr(*w, image.arch())) || !cfg.is_code(*w)) break;
  }
  if (n > 0) return n;
  return std::nullopt;
}

// How many entries a table read has: the bound its index has (with its proof), else, for a
// table of addresses, its extent. The proof is -1 when the extent alone tells.
std::optional<std::pair<uint64_t, int32_t>> table_entries(const CfgView& cfg, const Value& v, bool relative) {
  std::optional<uint64_t> extent = relative ? std::nullopt : table_extent(cfg, v);
  if (v.count && v.proof >= 0) {
    if (extent && *extent < *v.count) return std::pair{*extent, -1};
    return std::pair{*v.count, v.proof};
  }
  if (extent) return std::pair{*extent, -1};
  return std::nullopt;
}

const Insn* jump_of(const IndirectJumpSite& site) { return site.block.empty() ? nullptr : &site.block.back(); }

}  // namespace

bool ThumbTableResolver::filter(const CfgView*, const IndirectJumpSite& site) {
  const Insn* j = jump_of(site);
  return j && j->arch != Architecture::AARCH64 && (j->id == ARM_INS_TBB || j->id == ARM_INS_TBH);
}

Resolution ThumbTableResolver::resolve(const CfgView* cfg, const IndirectJumpSite& site) {
  const Insn& j = site.block.back();
  if (j.operands.empty() || j.operands[0].kind != OpKind::MEM) return {};
  State st = evaluate(cfg, site.block);
  const int idx = canon(j, j.operands[0].index);
  auto bound = bound_at_jump(st, idx);
  if (!bound) {
    // The index's own range, when the code made it so (a masked or shifted value).
    const Value x = st.get(idx);
    if (x.kind != Value::UNKNOWN || !x.count || x.stride_shift != 0) return {};
    const int32_t proof = st.carry(idx, static_cast<int32_t>(st.trace.size() - 1));
    if (proof < 0) return {};
    bound = std::pair{*x.count, proof};
  }
  Value v;
  // The table lies after the instruction, or where a register points (`adr.w r1, table;
  // tbh [r1, r0, lsl #1]`); the targets count from the instruction either way.
  v.table = j.address + 4;
  if (j.operands[0].base != ARM_REG_PC) {
    const Value b = st.get(canon(j, j.operands[0].base));
    if (b.kind != Value::CONST) return {};
    v.table = b.c;
  }
  v.elem = j.id == ARM_INS_TBB ? 1 : 2;
  v.stride_shift = log2_size(v.elem);
  v.c = j.address + 4;
  v.shift = 1;
  auto targets = read_table(cfg->image(), v, bound->first, true);
  if (!targets) return {};
  uint64_t end = v.table + (bound->first << v.stride_shift);
  const int base = j.operands[0].base == ARM_REG_PC ? ZERO_REG : canon(j, j.operands[0].base);
  return accept(cfg, *targets, true, {v.table, (end + 1) & ~uint64_t{1}}, cfg->image().is_writable(v.table),
                st.proofs[static_cast<size_t>(bound->second)], same_everywhere(st, {base}));
}

bool ArmLoadPcTableResolver::filter(const CfgView*, const IndirectJumpSite& site) {
  const Insn* j = jump_of(site);
  return j && j->arch != Architecture::AARCH64 && j->id == ARM_INS_LDR && j->operands.size() == 2 &&
         j->operands[0].kind == OpKind::REG && j->operands[0].reg == ARM_REG_PC &&
         j->operands[1].kind == OpKind::MEM && j->operands[1].index != 0;
}

Resolution ArmLoadPcTableResolver::resolve(const CfgView* cfg, const IndirectJumpSite& site) {
  const Insn& j = site.block.back();
  const Operand& mem = j.operands[1];
  if (mem.shift_value != 2) return {};
  State st = evaluate(cfg, site.block);
  Value v;
  v.elem = 4;
  v.stride_shift = 2;
  if (mem.base == ARM_REG_PC) {
    v.table = align4(j.address + 4);
  } else {
    Value b = st.get(canon(j, mem.base));
    if (b.kind != Value::CONST) return {};
    v.table = b.c;
    v.writable = b.writable;
  }
  const int idx = canon(j, mem.index);
  std::optional<std::pair<uint64_t, int32_t>> bound = bound_at_jump(st, idx);
  if (!bound) {
    // The index's own range, or the table's extent.
    const Value x = st.get(idx);
    Value entries = v;
    if (x.kind == Value::UNKNOWN && x.count && x.stride_shift == 0) {
      entries.count = x.count;
      entries.proof = st.carry(idx, static_cast<int32_t>(st.trace.size() - 1));
    }
    bound = table_entries(*cfg, entries, false);
  }
  if (!bound) return {};
  auto targets = read_table(cfg->image(), v, bound->first, false);
  if (!targets) return {};
  static const std::vector<PathClaim> none;
  return accept(cfg, *targets, true, {v.table, v.table + 4 * bound->first},
                v.writable || cfg->image().is_writable(v.table),
                bound->second >= 0 ? st.proofs[static_cast<size_t>(bound->second)] : none,
                same_everywhere(st, {mem.base == ARM_REG_PC ? ZERO_REG : canon(j, mem.base)}));
}

bool A64TableResolver::filter(const CfgView*, const IndirectJumpSite& site) {
  const Insn* j = jump_of(site);
  if (!j || j->arch != Architecture::AARCH64) return false;
  return j->id == ARM64_INS_BR || (resolves_calls_ && j->id == ARM64_INS_BLR);
}

Resolution A64TableResolver::resolve(const CfgView* cfg, const IndirectJumpSite& site) {
  const Insn& j = site.block.back();
  if (j.operands.empty() || j.operands[0].kind != OpKind::REG) return {};
  State st = evaluate(cfg, site.block);
  Value v = st.get(canon(j, j.operands[0].reg));
  bool relative = v.kind == Value::SUM;
  if (!relative && !(v.kind == Value::ENTRY && v.elem == 8)) return {};
  if (v.stride_shift == 0) v.stride_shift = log2_size(v.elem);
  const auto entries = table_entries(*cfg, v, relative);
  if (!entries) return {};
  uint64_t n = entries->first;
  auto targets = read_table(cfg->image(), v, n, relative);
  if (!targets) return {};
  bool is_call = j.id == ARM64_INS_BLR;
  static const std::vector<PathClaim> none;
  return accept(cfg, *targets, !is_call, {v.table, v.table + (n << v.stride_shift)},
                v.writable || cfg->image().is_writable(v.table),
                entries->second >= 0 ? st.proofs[static_cast<size_t>(entries->second)] : none,
                same_everywhere(st, {canon(j, j.operands[0].reg)}));
}

bool ArmRegisterTableResolver::filter(const CfgView*, const IndirectJumpSite& site) {
  const Insn* j = jump_of(site);
  if (!j || j->arch == Architecture::AARCH64 || j->operands.empty()) return false;
  if (j->id == ARM_INS_BX) return j->operands[0].kind == OpKind::REG;
  if (j->id == ARM_INS_BLX) return resolves_calls_ && j->operands[0].kind == OpKind::REG;
  return (j->id == ARM_INS_MOV || j->id == ARM_INS_ADD) && j->operands.size() == 2 &&
         j->operands[0].kind == OpKind::REG && j->operands[0].reg == ARM_REG_PC && j->operands[1].kind == OpKind::REG;
}

Resolution ArmRegisterTableResolver::resolve(const CfgView* cfg, const IndirectJumpSite& site) {
  const Insn& j = site.block.back();
  const Operand& op = j.id == ARM_INS_MOV || j.id == ARM_INS_ADD ? j.operands[1] : j.operands[0];
  State st = evaluate(cfg, site.block);
  const int reg = canon(j, op.reg);
  Value v = st.get(reg);
  if (j.id == ARM_INS_ADD) {
    // `add pc, rN`: the entry counts from pc, the jump's own address plus 4.
    if (v.kind != Value::ENTRY) return {};
    v.kind = Value::SUM;
    v.c = j.address + 4;
  }
  const bool relative = v.kind == Value::SUM;
  if (!relative && !(v.kind == Value::ENTRY && v.elem == 4)) return {};
  if (v.stride_shift == 0) v.stride_shift = log2_size(v.elem);
  const auto entries = table_entries(*cfg, v, relative);
  if (!entries) return {};
  const uint64_t n = entries->first;
  auto targets = read_table(cfg->image(), v, n, relative);
  if (!targets) return {};
  static const std::vector<PathClaim> none;
  return accept(cfg, *targets, j.id != ARM_INS_BLX, {v.table, v.table + (n << v.stride_shift)},
                v.writable || cfg->image().is_writable(v.table),
                entries->second >= 0 ? st.proofs[static_cast<size_t>(entries->second)] : none,
                same_everywhere(st, {reg}));
}

bool ConstantTargetResolver::filter(const CfgView*, const IndirectJumpSite& site) {
  const Insn* j = jump_of(site);
  if (!j || j->operands.empty() || j->operands[0].kind != OpKind::REG) return false;
  if (j->arch == Architecture::AARCH64) return j->id == ARM64_INS_BR || j->id == ARM64_INS_BLR;
  return j->id == ARM_INS_BX || j->id == ARM_INS_BLX || j->id == ARM_INS_MOV;
}

Resolution ConstantTargetResolver::resolve(const CfgView* cfg, const IndirectJumpSite& site) {
  const Insn& j = site.block.back();
  State st = evaluate(cfg, site.block);
  // `mov pc, rN` names the target second.
  const Operand& op = j.id == ARM_INS_MOV && j.arch != Architecture::AARCH64 && j.operands.size() == 2
                          ? j.operands[1]
                          : j.operands[0];
  if (op.kind != OpKind::REG) return {};
  Value v = st.get(canon(j, op.reg));
  const bool call = j.arch == Architecture::AARCH64 ? j.id == ARM64_INS_BLR : j.id == ARM_INS_BLX;
  if (v.kind == Value::ADDRESS && !call && v.count && *v.count <= MAX_TABLE_ENTRIES && v.proof >= 0 &&
      v.stride_shift >= (j.arch == Architecture::AARCH64 ? 2 : 1)) {
    // A jump into a table of code: a base and an index of limited range scaled to the
    // entries' size (libffi's `adr x5, 1f; and w4, w4, #0x1f; add x5, x5, x4, lsl #3; br x5`).
    std::vector<uint64_t> targets;
    for (uint64_t i = 0; i < *v.count; ++i) targets.push_back(v.table + (i << v.stride_shift));
    return accept(cfg, targets, true, {}, v.writable, st.proofs[static_cast<size_t>(v.proof)],
                  same_everywhere(st, {canon(j, op.reg)}));
  }
  if (v.kind != Value::CONST) return {};
  return accept(cfg, {v.c}, false, {}, v.writable, {}, same_everywhere(st, {canon(j, op.reg)}));
}

std::optional<std::pair<uint64_t, std::vector<PathClaim>>> register_bound(const CfgView* cfg,
                                                                          std::span<const Insn> path, unsigned reg) {
  if (path.empty()) return std::nullopt;
  State st = evaluate(cfg, path);
  const int r = canon(path.back(), reg);
  const int32_t use = static_cast<int32_t>(path.size() - 1);
  if (auto b = st.bounded(r, use)) return std::pair{b->first, st.proofs[static_cast<size_t>(b->second)]};
  const Value x = st.get(r);
  if (x.kind != Value::UNKNOWN || !x.count || x.stride_shift != 0) return std::nullopt;
  const int32_t proof = st.carry(r, use);
  if (proof < 0) return std::nullopt;
  return std::pair{*x.count, st.proofs[static_cast<size_t>(proof)]};
}

std::optional<uint64_t> run_case_callee(const Image& image, Lifter& lifter, uint64_t callee, uint64_t return_address,
                                        uint64_t index, Region* read) {
  if (image.arch() == Architecture::AARCH64) return std::nullopt;
  constexpr uint64_t STACK_TOP = 0x80000000u;  // where the stack is, for the run: no code lies there
  std::array<std::optional<uint32_t>, 16> r{};
  r[0] = static_cast<uint32_t>(index);
  r[13] = STACK_TOP;
  r[14] = static_cast<uint32_t>(return_address | 1);  // a Thumb return address
  std::map<uint32_t, std::optional<uint32_t>> stack;
  auto reg = [&](const Insn& insn, const Operand& op) { return canon(insn, op.reg); };
  auto value = [&](const Insn& insn, const Operand& op) -> std::optional<uint32_t> {
    if (op.kind == OpKind::IMM) return static_cast<uint32_t>(op.value);
    if (op.kind != OpKind::REG) return std::nullopt;
    const int n = reg(insn, op);
    if (n < 0 || n > 14) return std::nullopt;
    return r[n];
  };
  auto set = [&](const Insn& insn, const Operand& op, std::optional<uint32_t> v) {
    const int n = reg(insn, op);
    if (n < 0 || n > 14) return false;
    r[n] = v;
    return true;
  };
  uint64_t a = callee;
  for (int steps = 0; steps < 24; ++steps) {
    const Insn* insn = lifter.insn_at(a);
    if (!insn) return std::nullopt;
    const Flow f = lifter.flow_at(a);
    std::string_view m = insn->mnemonic;
    if (m.ends_with(".w")) m.remove_suffix(2);
    const auto& ops = insn->operands;
    if (m == "push" || m == "pop") {
      const bool push = m == "push";
      if (!r[13]) return std::nullopt;
      uint32_t at = push ? *r[13] - 4 * static_cast<uint32_t>(ops.size()) : *r[13];
      if (push) r[13] = at;
      std::optional<uint32_t> target;
      for (const Operand& op : ops) {
        const int n = reg(*insn, op);
        if (n < 0 || n > 15) return std::nullopt;
        if (push) stack[at] = n == 15 ? std::nullopt : r[n];
        else if (n == 15) target = stack[at];
        else if (n != 13) r[n] = stack[at];
        at += 4;
      }
      if (!push) r[13] = at;
      if (!push && f.kind == FlowKind::RET) return target ? std::optional<uint64_t>(*target & ~1u) : std::nullopt;
    } else if (f.kind == FlowKind::RET || f.kind == FlowKind::INDIRECT_JUMP) {
      // `bx lr`, `mov pc, lr`: where the register it computed says.
      if (f.conditional || ops.empty()) return std::nullopt;
      const auto target = value(*insn, ops.back());
      return target ? std::optional<uint64_t>(*target & ~1u) : std::nullopt;
    } else if (f.ends_block()) {
      return std::nullopt;  // a branch or a call: no straight run
    } else if ((m == "mov" || m == "movs") && ops.size() == 2) {
      if (!set(*insn, ops[0], value(*insn, ops[1]))) return std::nullopt;
    } else if ((m == "lsl" || m == "lsls" || m == "lsr" || m == "lsrs") && (ops.size() == 3 || ops.size() == 2)) {
      const auto x = value(*insn, ops[ops.size() - 2]), k = value(*insn, ops.back());
      std::optional<uint32_t> out;
      if (x && k && *k < 32) out = m.starts_with("lsl") ? *x << *k : *x >> *k;
      if (!set(*insn, ops[0], out)) return std::nullopt;
    } else if ((m == "add" || m == "adds" || m == "sub" || m == "subs") && (ops.size() == 3 || ops.size() == 2)) {
      const auto x = value(*insn, ops[ops.size() - 2]), y = value(*insn, ops.back());
      std::optional<uint32_t> out;
      if (x && y) out = m.starts_with("add") ? *x + *y : *x - *y;
      if (!set(*insn, ops[0], out)) return std::nullopt;
    } else if (auto [elem, sgn] = load_kind(*insn); elem && elem <= 4 && ops.size() == 2 && ops[1].kind == OpKind::MEM &&
                                                     !insn->writeback) {
      const Operand& mem = ops[1];
      const int base = canon(*insn, mem.base), idx = mem.index ? canon(*insn, mem.index) : NO_REG;
      if (base < 0 || base > 14 || !r[base] || (idx != NO_REG && (idx < 0 || idx > 14 || !r[idx]))) return std::nullopt;
      const uint32_t at = *r[base] + static_cast<uint32_t>(mem.value) + (idx != NO_REG ? *r[idx] << mem.shift_value : 0);
      std::optional<uint32_t> loaded;
      if (auto s = stack.find(at); s != stack.end()) {
        loaded = s->second;
      } else {
        auto w = read_uint(image, at, elem);
        if (!w || image.is_writable(at)) return std::nullopt;
        loaded = static_cast<uint32_t>(sgn ? sign_extend(*w, elem) : *w);
        if (read) {
          if (read->start == read->end) *read = {at, at + elem};
          read->start = std::min<uint64_t>(read->start, at);
          read->end = std::max<uint64_t>(read->end, at + elem);
        }
      }
      if (!set(*insn, ops[0], loaded)) return std::nullopt;
    } else {
      return std::nullopt;
    }
    a = insn->end();
  }
  return std::nullopt;
}

bool jumps_to_return_address(std::span<const Insn> path) {
  if (path.empty()) return false;
  const Insn& j = path.back();
  // The register jumped through: `bx rN`, `br xN`, `mov pc, rN`.
  const Operand* op = nullptr;
  if (j.arch == Architecture::AARCH64) {
    if (j.id == ARM64_INS_BR && !j.operands.empty()) op = &j.operands[0];
  } else if ((j.id == ARM_INS_BX || j.id == ARM_INS_MOV) && !j.operands.empty()) {
    op = &j.operands[j.id == ARM_INS_MOV && j.operands.size() == 2 ? 1 : 0];
  }
  if (!op || op->kind != OpKind::REG) return false;
  const State st = evaluate(nullptr, path, true);
  return st.get(canon(j, op->reg)).kind == Value::RETURN;
}

bool ArmVeneerResolver::filter(const CfgView*, const IndirectJumpSite& site) {
  const Insn* j = jump_of(site);
  return j && j->arch != Architecture::AARCH64 && j->id == ARM_INS_LDR && j->operands.size() == 2 &&
         j->operands[0].kind == OpKind::REG && j->operands[0].reg == ARM_REG_PC &&
         j->operands[1].kind == OpKind::MEM && j->operands[1].base == ARM_REG_PC &&
         j->operands[1].index == 0;
}

Resolution ArmVeneerResolver::resolve(const CfgView* cfg, const IndirectJumpSite& site) {
  const Insn& j = site.block.back();
  uint64_t at = align4(j.address + 4) + static_cast<uint64_t>(j.operands[1].value);
  auto w = read_uint(cfg->image(), at, 4);
  if (!w) return {};
  return accept(cfg, {*w}, false, {at, at + 4}, cfg->image().is_writable(at));
}

std::vector<std::shared_ptr<IndirectJumpResolver>> default_indirect_jump_resolvers(Architecture arch,
                                                                                   bool resolves_calls) {
  std::vector<std::shared_ptr<IndirectJumpResolver>> out;
  if (arch == Architecture::AARCH64) {
    out.push_back(std::make_shared<A64TableResolver>(resolves_calls));
  } else {
    out.push_back(std::make_shared<ArmVeneerResolver>());
    out.push_back(std::make_shared<ThumbTableResolver>());
    out.push_back(std::make_shared<ArmLoadPcTableResolver>());
    out.push_back(std::make_shared<ArmRegisterTableResolver>(resolves_calls));
  }
  out.push_back(std::make_shared<ConstantTargetResolver>());
  return out;
}

}  // namespace cfg
}  // namespace corvalent
