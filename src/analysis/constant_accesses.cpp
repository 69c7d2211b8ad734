#include "analysis/constant_accesses.h"

#include <capstone/capstone.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>

namespace corvalent {

namespace {

bool is_thumb_like(Architecture arch) { return arch == Architecture::ARM_CORTEXM || arch == Architecture::ARM; }

// The mnemonic without Thumb's width qualifier (".w", ".n").
std::string_view plain_mnemonic(const Insn& insn) {
  std::string_view m = insn.mnemonic.view();
  if (m.ends_with(".w") || m.ends_with(".n")) m.remove_suffix(2);
  return m;
}

bool starts_with_any(std::string_view m, std::initializer_list<std::string_view> prefixes) {
  for (auto p : prefixes)
    if (m.starts_with(p)) return true;
  return false;
}

bool is_any(std::string_view m, std::initializer_list<std::string_view> names) {
  for (auto n : names)
    if (m == n) return true;
  return false;
}

enum class Kind {
  OTHER,       // may write its first operand and any operand marked written
  NO_DEST,     // writes no general register (compares, branches, hints)
  LOAD,        // one memory operand (or a literal), one or more data registers
  STORE,
  LOAD_LIST,   // Thumb ldm/vldm: base register, then the register list
  STORE_LIST,
  NOT_ACCESS,  // exclusive, atomic, tagged or authenticated memory access: no plain load or store
  NOTHING,     // prefetches, pushes: no register the finder tracks changes
  POP,         // writes every register it lists
  CALL_OUT,    // a supervisor or hypervisor call: the handler may change any register
  CALL,        // a procedure call: the callee may change the registers it need not keep
};

// AArch64 SIMD structure loads and stores (ld1..ld4, ld1r..ld4r, st1..st4); SVE forms
// carry a letter after the digit and are not plain accesses.
std::optional<bool> vector_structure(std::string_view m) {
  if (m.size() < 3 || (m[0] != 'l' && m[0] != 's') || m[1] != (m[0] == 'l' ? 'd' : 't')) return std::nullopt;
  if (m[2] < '1' || m[2] > '4') return std::nullopt;
  std::string_view rest = m.substr(3);
  if (rest.empty() || (m[0] == 'l' && rest == "r")) return m[0] == 'l';
  return std::nullopt;
}

Kind classify_a64(std::string_view m) {
  if (starts_with_any(m, {"prfm", "prfum"})) return Kind::NOTHING;
  if (is_any(m, {"svc", "hvc", "smc"})) return Kind::CALL_OUT;
  if (is_any(m, {"bl", "blr", "blraa", "blrab", "blraaz", "blrabz"})) return Kind::CALL;
  if (starts_with_any(m, {"ldx", "ldax", "stx", "stlx", "ldadd", "ldclr", "ldeor", "ldset", "ldsmax", "ldsmin",
                          "ldumax", "ldumin", "stadd", "stclr", "steor", "stset", "stsmax", "stsmin", "stumax",
                          "stumin", "swp", "cas", "ldraa", "ldrab", "ldg", "stg", "stzg", "st2g", "stz2g"}))
    return Kind::NOT_ACCESS;
  if (auto load = vector_structure(m)) return *load ? Kind::LOAD : Kind::STORE;
  const bool has_digit = m.find_first_of("0123456789") != std::string_view::npos;
  if (m.starts_with("ld")) return has_digit ? Kind::NOT_ACCESS : Kind::LOAD;
  if (m.starts_with("st")) return has_digit ? Kind::NOT_ACCESS : Kind::STORE;
  if (is_any(m, {"cmp", "cmn", "tst", "ccmp", "ccmn", "fcmp", "fcmpe", "fccmp", "fccmpe", "b", "br",
                 "ret", "cbz", "cbnz", "tbz", "tbnz", "msr", "hint", "nop", "dmb", "dsb", "isb", "brk", "hlt", "udf", "bti", "yield", "wfe", "wfi", "sev", "sevl"}) ||
      m.starts_with("b."))
    return Kind::NO_DEST;
  return Kind::OTHER;
}

Kind classify_thumb(std::string_view m) {
  if (is_any(m, {"pld", "pldw", "pli", "push", "vpush"})) return Kind::NOTHING;
  if (is_any(m, {"pop", "vpop"})) return Kind::POP;
  if (m == "svc") return Kind::CALL_OUT;
  if (is_any(m, {"bl", "blx"})) return Kind::CALL;
  if (starts_with_any(m, {"ldrex", "strex", "ldaex", "stlex", "lda", "stl", "clrex"})) return Kind::NOT_ACCESS;
  if (starts_with_any(m, {"ldm", "vldm"})) return Kind::LOAD_LIST;
  if (starts_with_any(m, {"stm", "vstm"})) return Kind::STORE_LIST;
  if (starts_with_any(m, {"ldr", "vldr"})) return Kind::LOAD;
  if (starts_with_any(m, {"str", "vstr"})) return Kind::STORE;
  if (is_any(m, {"cmp", "cmn", "tst", "teq", "b", "bx", "cbz", "cbnz", "tbb", "tbh", "nop", "msr",
                 "dmb", "dsb", "isb", "bkpt", "udf", "wfi", "wfe", "sev", "yield", "cpsie", "cpsid", "vcmp",
                 "vcmpe"}) ||
      m.starts_with("it"))
    return Kind::NO_DEST;
  return Kind::OTHER;
}

// The kind of a mnemonic, classified once per thread and architecture family: a function's
// blocks are walked again until their states settle, and a program has few mnemonics.
Kind kind_of(std::string_view m, bool thumb) {
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  thread_local std::unordered_map<std::string, Kind, Hash, std::equal_to<>> known[2];
  auto& kinds = known[thumb ? 1 : 0];
  if (auto it = kinds.find(m); it != kinds.end()) return it->second;
  const Kind kind = thumb ? classify_thumb(m) : classify_a64(m);
  kinds.emplace(std::string(m), kind);
  return kind;
}

// Bytes one listed register transfers, from its name ("x3", "w3", "q0", "d1", "s2",
// "r4"); `arrangement` is the operand text, which tells a vector register's width.
unsigned register_bytes(std::string_view name, std::string_view arrangement) {
  if (name.empty()) return 4;
  switch (name[0]) {
    case 'x':
    case 'd':
      return 8;
    case 'q':
      return 16;
    case 'h':
      return 2;
    case 'b':
      return 1;
    case 'v':
      for (auto full : {".16b", ".8h", ".4s", ".2d"})
        if (arrangement.find(full) != std::string_view::npos) return 16;
      return 8;
    default:
      return 4;
  }
}

// `value` shifted or extended as an operand says; none for a shift the finder does not
// follow (rotations, shifts by a register).
std::optional<uint64_t> apply_shift(Architecture arch, const Operand& op, uint64_t value) {
  if (arch == Architecture::AARCH64) {
    switch (op.ext) {
      case ARM64_EXT_INVALID:
      case ARM64_EXT_UXTX:
      case ARM64_EXT_SXTX:
        break;
      case ARM64_EXT_UXTB:
        value &= 0xff;
        break;
      case ARM64_EXT_UXTH:
        value &= 0xffff;
        break;
      case ARM64_EXT_UXTW:
        value &= 0xffffffff;
        break;
      case ARM64_EXT_SXTB:
        value = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(value)));
        break;
      case ARM64_EXT_SXTH:
        value = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int16_t>(value)));
        break;
      case ARM64_EXT_SXTW:
        value = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(value)));
        break;
      default:
        return std::nullopt;
    }
    const unsigned amount = op.shift_value & 63;
    switch (op.shift_type) {
      case ARM64_SFT_INVALID:
        return op.shift_value && op.ext ? value << amount : value;  // an extend's own shift
      case ARM64_SFT_LSL:
        return value << amount;
      case ARM64_SFT_LSR:
        return value >> amount;
      case ARM64_SFT_ASR:
        return static_cast<uint64_t>(static_cast<int64_t>(value) >> amount);
      default:
        return std::nullopt;
    }
  }
  const unsigned amount = op.shift_value & 31;
  const auto v32 = static_cast<uint32_t>(value);
  switch (op.shift_type) {
    case ARM_SFT_INVALID:
      return op.kind == OpKind::MEM && op.shift_value ? uint64_t{v32} << amount : value;
    case ARM_SFT_LSL:
      return uint64_t{v32} << amount;
    case ARM_SFT_LSR:
      return uint64_t{v32 >> amount};
    case ARM_SFT_ASR:
      return static_cast<uint64_t>(static_cast<uint32_t>(static_cast<int32_t>(v32) >> amount));
    default:
      return std::nullopt;
  }
}

}  // namespace

std::optional<uint64_t> ConstantMemory::read(uint64_t addr, unsigned bytes) const {
  if (!sections_ || bytes == 0 || bytes > 8) return std::nullopt;
  for (const ExecSection& s : *sections_) {
    if (addr < s.begin || addr - s.begin > s.bytes.size() || s.bytes.size() - (addr - s.begin) < bytes) continue;
    const uint8_t* p = s.bytes.data() + (addr - s.begin);
    uint64_t v = 0;
    for (unsigned i = 0; i < bytes; ++i) v |= uint64_t{p[little_endian_ ? i : bytes - 1 - i]} << (8 * i);
    return v;
  }
  return std::nullopt;
}

ConstantAccessFinder::ConstantAccessFinder(Architecture arch, ConstantMemory memory, ObjectOf object_of,
                                           ReadOnlyAt read_only)
    : arch_(arch),
      memory_(memory),
      object_of_(std::move(object_of)),
      read_only_(std::move(read_only)),
      supported_(arch == Architecture::AARCH64 || is_thumb_like(arch)),
      pc_offset_(arch == Architecture::ARM ? 8 : 4),
      width_mask_(address_bits(arch) >= 64 ? ~uint64_t{0} : (uint64_t{1} << address_bits(arch)) - 1) {
  if (!supported_) return;
  const unsigned ending =
      arch == Architecture::AARCH64 ? unsigned{ARM64_REG_ENDING} : unsigned{ARM_REG_ENDING};
  regs_.resize(ending);
  for (unsigned id = 1; id < ending; ++id) {
    std::string_view name = register_name(arch, id);
    Reg r;
    auto number = [&](std::string_view digits) {
      int n = 0;
      for (char c : digits) {
        if (c < '0' || c > '9') return -1;
        n = n * 10 + (c - '0');
      }
      return digits.empty() ? -1 : n;
    };
    if (arch == Architecture::AARCH64) {
      if (name == "sp" || name == "wsp") {
        r.slot = SP;
        r.narrow = name == "wsp";
      } else if (name == "xzr" || name == "wzr") {
        r.slot = ZERO;
      } else if (name == "fp" || name == "x29") {
        r.slot = 29;
      } else if (name == "lr" || name == "x30") {
        r.slot = 30;
      } else if (name.size() >= 2 && (name[0] == 'x' || name[0] == 'w')) {
        int n = number(name.substr(1));
        if (n >= 0 && n <= 30) {
          r.slot = static_cast<int8_t>(n);
          r.narrow = name[0] == 'w';
        }
      }
    } else {
      static constexpr std::pair<std::string_view, int> named[] = {
          {"sb", 9}, {"sl", 10}, {"fp", 11}, {"ip", 12}, {"sp", SP}, {"lr", 14}, {"pc", PC}};
      for (const auto& [n, slot] : named)
        if (name == n) r.slot = static_cast<int8_t>(slot);
      if (r.slot < 0 && name.size() >= 2 && name[0] == 'r') {
        int n = number(name.substr(1));
        if (n >= 0 && n <= 15) r.slot = static_cast<int8_t>(n == 13 ? SP : n == 15 ? PC : n);
      }
    }
    regs_[id] = r;
  }
}

bool ConstantAccessFinder::known(unsigned id, uint64_t insn_addr, uint64_t& value) const {
  const Reg r = reg(id);
  if (r.slot < 0) return false;
  if (r.slot == ZERO) {
    value = 0;
    return true;
  }
  if (r.slot == PC) {
    value = mask(insn_addr + pc_offset_);
    return true;
  }
  if (!(state_.known >> r.slot & 1)) return false;
  value = r.narrow ? state_.value[r.slot] & 0xffffffff : state_.value[r.slot];
  return true;
}

std::optional<uint64_t> ConstantAccessFinder::pointer_base(unsigned id, uint64_t insn_addr) const {
  const Reg r = reg(id);
  if (!object_of_ || r.slot < 0 || r.narrow || r.slot == PC || r.slot == ZERO) return std::nullopt;
  if (state_.inside >> r.slot & 1) return state_.value[r.slot];
  uint64_t v = 0;
  if (known(id, insn_addr, v)) return v;
  return std::nullopt;
}

void ConstantAccessFinder::set(unsigned id, uint64_t value) {
  const Reg r = reg(id);
  if (r.slot < 0 || r.slot == ZERO || r.slot == PC) return;
  state_.value[r.slot] = r.narrow ? value & 0xffffffff : mask(value);  // a w register clears the upper half
  state_.known |= uint64_t{1} << r.slot;
  state_.inside &= ~(uint64_t{1} << r.slot);
}

void ConstantAccessFinder::set_inside(unsigned id, uint64_t base) {
  const Reg r = reg(id);
  if (!object_of_ || r.slot < 0 || r.slot == ZERO || r.slot == PC || r.narrow) return forget(id);
  state_.value[r.slot] = mask(base);
  state_.known &= ~(uint64_t{1} << r.slot);
  state_.inside |= uint64_t{1} << r.slot;
}

void ConstantAccessFinder::forget(unsigned id) {
  const Reg r = reg(id);
  if (r.slot < 0) return;
  state_.known &= ~(uint64_t{1} << r.slot);
  state_.inside &= ~(uint64_t{1} << r.slot);
}

void ConstantAccessFinder::forget_call_clobbered() {
  // AAPCS: r0-r3, r12 and lr; AAPCS64: x0-x18 and x30. The stack pointer comes back.
  const uint64_t clobbered = arch_ == Architecture::AARCH64 ? ((uint64_t{1} << 19) - 1) | (uint64_t{1} << 30)
                                                            : uint64_t{0xf} | (uint64_t{1} << 12) | (uint64_t{1} << 14);
  state_.known &= ~clobbered;
  state_.inside &= ~clobbered;
}

void ConstantAccessFinder::hand_on(int slot, uint64_t insn_addr, std::vector<MemoryAccess>& out) const {
  if (!object_of_ || !read_only_ || slot < 0 || slot >= SP) return;
  const uint64_t bit = uint64_t{1} << slot;
  if (!((state_.known | state_.inside) & bit)) return;
  const uint64_t pointer = state_.value[static_cast<size_t>(slot)];
  const std::optional<uint64_t> object = object_of_(pointer);
  if (!object || !read_only_(*object)) return;
  const MemoryAccess read{insn_addr, pointer, false, true};
  for (auto it = out.rbegin(); it != out.rend() && it->insn_addr == insn_addr; ++it)
    if (!it->is_write && object_of_(it->address) == object) return;
  out.push_back(read);
}

void ConstantAccessFinder::leave(uint64_t insn_addr, std::vector<MemoryAccess>& out) const {
  // AAPCS: r0-r3; AAPCS64: x0-x7.
  const int arguments = arch_ == Architecture::AARCH64 ? 8 : 4;
  for (int slot = 0; slot < arguments; ++slot) hand_on(slot, insn_addr, out);
}

// How far before an object a pointer stepped into it may start: one element of the widest
// access there is.
constexpr uint64_t kBeforeObject = 16;

bool ConstantAccessFinder::meet(State& into, const State& other) const {
  const State before = into;
  for (int slot = 0; slot < SLOTS; ++slot) {
    const uint64_t bit = uint64_t{1} << slot;
    if (!((into.known | into.inside) & bit)) continue;
    const uint64_t a = into.value[slot], b = other.value[slot];
    if (into.known & other.known & bit && a == b) continue;
    // A pointer from the address both give (one of them, or both, past it), or from the
    // start of the object that holds two different addresses; else nothing. A slot only
    // ever loses, so a walk over a loop ends.
    std::optional<uint64_t> from;
    if (object_of_ && ((other.known | other.inside) & bit)) {
      const std::optional<uint64_t> oa = a == b ? std::nullopt : object_of_(a), ob = a == b ? std::nullopt : object_of_(b);
      if (a == b) from = a;
      else if (oa && ob && *oa == *ob) from = *oa;
      // A pointer set one element before an object and stepped into it by a pre-indexed
      // access (`ldr r3, =K-4` ... `ldr r2, [r3, #4]!`): from the address before it.
      else if (ob && a < *ob && *ob - a <= kBeforeObject) from = a;
      else if (oa && b < *oa && *oa - b <= kBeforeObject) from = b;
    }
    into.known &= ~bit;
    into.inside &= ~bit;
    if (from) {
      into.value[slot] = *from;
      into.inside |= bit;
    }
  }
  return !(into == before);
}

// Every register operand that the instruction writes, and its first one when `first_too`.
void ConstantAccessFinder::forget_written(const Insn& insn, bool first_too) {
  const auto& ops = insn.operands;
  for (size_t i = 0; i < ops.size(); ++i)
    if (ops[i].kind == OpKind::REG && ((ops[i].access & ACCESS_WRITE) || (i == 0 && first_too))) forget(ops[i].reg);
}

// Every register operand, and a base register written back.
void ConstantAccessFinder::forget_operands(const Insn& insn) {
  for (const auto& op : insn.operands) {
    if (op.kind == OpKind::REG) forget(op.reg);
    if (op.kind == OpKind::MEM && insn.writeback) forget(op.base);
  }
}

void ConstantAccessFinder::step(const Insn& insn, std::vector<MemoryAccess>& out) {
  if (!supported_ || !insn.has_detail || insn.is_data()) return;
  const bool thumb = is_thumb_like(arch_);
  const uint64_t addr = insn.address;

  // An instruction an IT block makes conditional may or may not run: what it would write is
  // no longer known, and its access is no plain load or store.
  if (thumb && insn.has_cc && insn.cc != ARM_CC_AL && insn.cc != ARM_CC_INVALID) return forget_operands(insn);

  const std::string_view m = plain_mnemonic(insn);
  const Kind kind = kind_of(m, thumb);
  switch (kind) {
    case Kind::NOTHING:
    case Kind::NO_DEST:
      return;
    case Kind::CALL_OUT:
      reset();
      return;
    case Kind::CALL:
      leave(addr, out);
      forget_call_clobbered();
      return;
    case Kind::POP:
    case Kind::NOT_ACCESS:
      return forget_operands(insn);
    case Kind::LOAD_LIST:
    case Kind::STORE_LIST:
      return step_list(insn, m, kind == Kind::LOAD_LIST, out);
    case Kind::LOAD:
    case Kind::STORE:
      return step_load_store(insn, m, kind == Kind::LOAD, out);
    case Kind::OTHER:
      break;
  }
  step_other(insn, m);
}

// A Thumb ldm/stm or vldm/vstm: one access per listed register, at consecutive addresses.
void ConstantAccessFinder::step_list(const Insn& insn, std::string_view m, bool load, std::vector<MemoryAccess>& out) {
  const auto& ops = insn.operands;
  const uint64_t addr = insn.address;
  if (ops.empty() || ops[0].kind != OpKind::REG) return forget_written(insn, true);
  const size_t count = ops.size() - 1;
  unsigned bytes = 0;
  for (size_t i = 1; i < ops.size(); ++i) bytes += register_bytes(insn.reg_name(ops[i].reg), "");
  const bool down = m.ends_with("db") || (load && m.ends_with("ea")) || (!load && m.ends_with("fd"));
  uint64_t base = 0;
  if (known(ops[0].reg, addr, base)) {
    uint64_t at = down ? mask(base - bytes) : base;
    for (size_t i = 1; i <= count; ++i) {
      out.push_back({addr, at, !load});
      at = mask(at + register_bytes(insn.reg_name(ops[i].reg), ""));
    }
    if (insn.writeback) set(ops[0].reg, down ? base - bytes : base + bytes);
  } else if (auto inside = pointer_base(ops[0].reg, addr)) {
    const uint64_t from = down ? mask(*inside - bytes) : *inside;
    for (size_t i = 1; i <= count; ++i) out.push_back({addr, from, !load, true});
    if (insn.writeback) set_inside(ops[0].reg, down ? *inside - bytes : *inside + bytes);
  } else if (insn.writeback) {
    forget(ops[0].reg);
  }
  if (load)
    for (size_t i = 1; i < ops.size(); ++i) forget(ops[i].reg);
}

// A load or store of one or more registers, at a memory operand or a literal.
void ConstantAccessFinder::step_load_store(const Insn& insn, std::string_view m, bool load,
                                           std::vector<MemoryAccess>& out) {
  const auto& ops = insn.operands;
  const uint64_t addr = insn.address;
  size_t mem = ops.size();
  for (size_t i = 0; i < ops.size(); ++i)
    if (ops[i].kind == OpKind::MEM) {
      mem = i;
      break;
    }
  std::vector<unsigned> data;  // the registers transferred, in order
  std::optional<uint64_t> at;
  bool indexed = false;  // `at` is the base; the offset from it is not known
  std::optional<uint64_t> inside_after;  // the base's pointer base after a writeback
  const Operand* base_op = nullptr;
  std::optional<uint64_t> updated_base;  // the base's value after a writeback, when known
  if (mem == ops.size()) {
    // A literal load: the address is the operand's absolute value.
    for (size_t i = 0; i < ops.size(); ++i) {
      if (ops[i].kind == OpKind::REG) data.push_back(ops[i].reg);
      if (ops[i].kind == OpKind::IMM) {
        at = insn.uimm(i);
        break;
      }
    }
  } else {
    for (size_t i = 0; i < mem; ++i)
      if (ops[i].kind == OpKind::REG) data.push_back(ops[i].reg);
    const Operand& op = ops[mem];
    base_op = &op;
    const bool post = mem + 1 < ops.size();  // [base], offset
    const bool post_imm = post && ops[mem + 1].kind == OpKind::IMM;
    uint64_t base = 0;
    const bool base_known = known(op.base, addr, base);
    // A pc-relative load reads from the word-aligned pc.
    if (base_known && reg(op.base).slot == PC) base &= ~uint64_t{3};
    std::optional<uint64_t> index;  // the index register's value, scaled
    if (uint64_t v = 0; op.index && known(op.index, addr, v)) index = apply_shift(arch_, op, v);
    const uint64_t displacement = static_cast<uint64_t>(op.value);
    if (base_known && (!op.index || index)) {
      const uint64_t offset = displacement + (!op.index ? 0 : op.scale < 0 ? 0 - *index : *index);
      const uint64_t effective = mask(base + offset);
      at = post ? base : effective;
      if (insn.writeback) {
        if (!post) updated_base = effective;
        else if (post_imm) updated_base = mask(base + static_cast<uint64_t>(ops[mem + 1].value));
      }
    } else if (reg(op.base).slot != PC) {
      // An offset only the running code knows: from a known base with an index register,
      // from a base that points inside an object, or, "[rN, rM]", from an index register
      // that holds the address.
      std::optional<uint64_t> from = base_known ? std::optional(base) : pointer_base(op.base, addr);
      if (uint64_t v = 0; !from && op.index && op.scale >= 0 && op.shift_value == 0 && !displacement &&
                          known(op.index, addr, v))
        from = v;
      if (from) {
        at = post ? *from : mask(*from + displacement);
        indexed = true;
        if (insn.writeback)
          inside_after = !post ? *at : post_imm ? mask(*from + static_cast<uint64_t>(ops[mem + 1].value)) : *from;
      }
    }
  }
  const std::optional<uint64_t> first = at;
  if (at) {
    for (size_t i = 0; i < std::max<size_t>(data.size(), 1); ++i) {
      out.push_back({addr, *at, !load, indexed});
      if (i < data.size() && !indexed) at = mask(*at + register_bytes(insn.reg_name(data[i]), insn.op_str));
    }
  }
  // The address of a constant object stored away (a callee's argument on the stack).
  if (!load)
    for (unsigned r : data)
      if (!reg(r).narrow) hand_on(reg(r).slot, addr, out);
  if (base_op && insn.writeback) {
    // A base stepped by an offset the code computes still points where it pointed.
    if (updated_base)
      set(base_op->base, *updated_base);
    else if (inside_after)
      set_inside(base_op->base, *inside_after);
    else
      forget(base_op->base);
  }
  if (load)
    for (unsigned r : data) forget(r);
  // A plain word load from the code's constant bytes (a literal pool) loads a known value.
  if (load && first && !indexed && data.size() == 1 && m == "ldr") {
    const unsigned bytes = register_bytes(insn.reg_name(data[0]), insn.op_str);
    if (bytes == 4 || bytes == 8)
      if (auto value = memory_.read(*first, bytes)) set(data[0], *value);
  }
}

// Any other instruction that may write its first operand.
void ConstantAccessFinder::step_other(const Insn& insn, std::string_view m) {
  const bool thumb = is_thumb_like(arch_);
  const auto& ops = insn.operands;
  const uint64_t addr = insn.address;
  // Registers set to values the block computes from constants.
  if (ops.empty() || ops[0].kind != OpKind::REG) return forget_written(insn, true);
  const unsigned dest = ops[0].reg;
  auto value_of = [&](size_t i) -> std::optional<uint64_t> {
    if (i >= ops.size()) return std::nullopt;
    const Operand& op = ops[i];
    uint64_t v = 0;
    if (op.kind == OpKind::IMM) return apply_shift(arch_, op, insn.uimm(i));
    if (op.kind == OpKind::REG && known(op.reg, addr, v)) return apply_shift(arch_, op, v);
    return std::nullopt;
  };
  std::optional<uint64_t> result;
  uint64_t old = 0;
  const bool dest_known = known(dest, addr, old);
  if (arch_ == Architecture::AARCH64) {
    if (is_any(m, {"adrp", "adr", "mov", "movz"}) && ops.size() == 2) {
      result = value_of(1);
    } else if (m == "movn" && ops.size() == 2) {
      if (auto v = value_of(1)) result = ~*v;
    } else if (m == "movk" && ops.size() == 2 && dest_known && ops[1].kind == OpKind::IMM) {
      const unsigned shift = ops[1].shift_type == ARM64_SFT_LSL ? ops[1].shift_value & 63 : 0;
      result = (old & ~(uint64_t{0xffff} << shift)) | ((insn.uimm(1) & 0xffff) << shift);
    }
  } else {
    if (is_any(m, {"movw", "mov", "movs"}) && ops.size() == 2) {
      result = value_of(1);
    } else if (is_any(m, {"mvn", "mvns"}) && ops.size() == 2) {
      if (auto v = value_of(1)) result = ~*v;
    } else if (m == "movt" && ops.size() == 2 && dest_known && ops[1].kind == OpKind::IMM) {
      result = (old & 0xffff) | ((insn.uimm(1) & 0xffff) << 16);
    } else if (m == "adr" && ops.size() == 2 && ops[1].kind == OpKind::IMM) {
      result = ((addr + pc_offset_) & ~uint64_t{3}) + static_cast<uint64_t>(ops[1].value);
    }
  }
  static constexpr std::string_view arithmetic[] = {"add", "adds", "addw", "sub", "subs", "subw",
                                                    "orr", "orrs", "eor", "eors", "and", "ands"};
  if (!result && std::find(std::begin(arithmetic), std::end(arithmetic), m) != std::end(arithmetic) &&
      (ops.size() == 2 || ops.size() == 3)) {
    // Two operands (Thumb's "adds r0, #1", "add r0, pc") use the destination as the first.
    const size_t first = ops.size() == 3 ? 1 : 0;
    std::optional<uint64_t> a = value_of(first), b = value_of(first + 1);
    // The Thumb address forms ("add r0, pc, #imm", adr) start from the word-aligned pc.
    if (a && thumb && first == 1 && ops[1].kind == OpKind::REG && reg(ops[1].reg).slot == PC &&
        ops[2].kind == OpKind::IMM)
      *a &= ~uint64_t{3};
    if (a && b) {
      switch (m[0]) {
        case 'a':
          result = m[1] == 'd' ? *a + *b : *a & *b;
          break;
        case 's':
          result = *a - *b;
          break;
        case 'o':
          result = *a | *b;
          break;
        default:
          result = *a ^ *b;
          break;
      }
    }
  }
  if (result) {
    for (size_t i = 1; i < ops.size(); ++i)
      if (ops[i].kind == OpKind::REG && (ops[i].access & ACCESS_WRITE)) forget(ops[i].reg);
    set(dest, *result);
    return;
  }
  // A pointer, copied or moved by an amount the code computes ("add r7, r7, r6, lsl #2"
  // with r7 the address of a table, "add r1, r2" with r2 a section anchor), still points
  // from the address it had; moved by a constant, from that address moved alike.
  std::optional<uint64_t> inside;
  auto pointer_at = [&](size_t i) -> std::optional<uint64_t> {
    if (i >= ops.size() || ops[i].kind != OpKind::REG || ops[i].shift_type != 0) return std::nullopt;
    return pointer_base(ops[i].reg, addr);
  };
  if (is_any(m, {"mov", "movs"}) && ops.size() == 2) {
    inside = pointer_at(1);
  } else if (is_any(m, {"add", "adds", "addw", "sub", "subs", "subw"}) && (ops.size() == 2 || ops.size() == 3)) {
    const size_t first = ops.size() == 3 ? 1 : 0;
    const bool add = m[0] == 'a';
    std::optional<uint64_t> a = pointer_at(first), b = pointer_at(first + 1);
    std::optional<uint64_t> a_value = value_of(first), b_value = value_of(first + 1);
    if (a && !b) {
      // Pointer plus or minus an amount, known or not.
      inside = b_value ? mask(add ? *a + *b_value : *a - *b_value) : *a;
    } else if (b && !a && add && !a_value) {
      inside = b;
    }
  }
  if (inside) {
    for (size_t i = 1; i < ops.size(); ++i)
      if (ops[i].kind == OpKind::REG && (ops[i].access & ACCESS_WRITE)) forget(ops[i].reg);
    set_inside(dest, *inside);
  } else {
    forget_written(insn, true);
  }
}

std::vector<MemoryAccess> ConstantAccessFinder::block_accesses(const std::vector<InsnPtr>& instructions) {
  reset();
  std::vector<MemoryAccess> out;
  for (const auto& insn : instructions)
    if (insn) step(*insn, out);
  return out;
}

std::vector<MemoryAccess> function_accesses(ConstantAccessFinder& finder, const std::vector<FlowBlock>& blocks) {
  using State = ConstantAccessFinder::State;
  const size_t n = blocks.size();
  std::vector<size_t> predecessors(n, 0);
  for (const FlowBlock& b : blocks)
    for (size_t s : b.successors)
      if (s < n) ++predecessors[s];
  // What each block starts with; none while no known path has reached it. The entry and
  // blocks nothing leads to start knowing nothing.
  std::vector<std::optional<State>> start(n);
  std::set<size_t> pending;
  for (size_t i = 0; i < n; ++i)
    if (blocks[i].entry || predecessors[i] == 0) {
      start[i] = State{};
      pending.insert(i);
    }
  std::vector<MemoryAccess> ignored;
  // Each start only loses what it knows, one slot a step at most twice (a constant, then a
  // pointer into an object, then nothing), so the walk ends.
  auto walk = [&](size_t i) {
    finder.set_state(*start[i]);
    for (const auto& insn : *blocks[i].instructions)
      if (insn) finder.step(*insn, ignored);
    ignored.clear();
    const State end = finder.state();
    for (size_t s : blocks[i].successors) {
      if (s >= n || blocks[s].entry) continue;
      if (!start[s]) start[s] = end;
      else if (!finder.meet(*start[s], end)) continue;
      pending.insert(s);
    }
  };
  for (;;) {
    while (!pending.empty()) {
      const size_t i = *pending.begin();
      pending.erase(pending.begin());
      walk(i);
    }
    // A cycle that nothing known enters (code reached only through a table the engine did
    // not resolve) starts from nothing at its first block.
    auto unreached = std::find_if(start.begin(), start.end(), [](const auto& s) { return !s; });
    if (unreached == start.end()) break;
    *unreached = State{};
    pending.insert(static_cast<size_t>(unreached - start.begin()));
  }
  std::vector<MemoryAccess> out;
  for (size_t i = 0; i < n; ++i) {
    finder.set_state(*start[i]);
    for (const auto& insn : *blocks[i].instructions)
      if (insn) finder.step(*insn, out);
    // A block that ends in a direct jump to nothing of the function's: a tail call.
    const InsnPtr last = blocks[i].instructions->empty() ? nullptr : blocks[i].instructions->back();
    if (blocks[i].successors.empty() && last && last->has_detail && plain_mnemonic(*last) == "b" &&
        !(is_thumb_like(last->arch) && last->has_cc && last->cc != ARM_CC_AL && last->cc != ARM_CC_INVALID))
      finder.leave(last->address, out);
  }
  return out;
}

}  // namespace corvalent
