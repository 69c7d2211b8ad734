#include "stack/frame_size.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <set>

#include "core/insns.h"
#include "support/text.h"

namespace hollenby {

using corvalent::Architecture;

namespace {

// Immediate fragments shared by every immediate-reading pattern.
constexpr std::string_view IMM = R"(#(?P<neg>-)?(?:0[xX](?P<hex>[0-9a-fA-F]+)|(?P<dec>\d+)))";
constexpr std::string_view IMM_NEG = R"(#-(?:0[xX](?P<hex>[0-9a-fA-F]+)|(?P<dec>\d+)))";
constexpr std::string_view SHIFT = R"((?:\s*,\s*lsl\s*#(?P<shift>\d+))?\s*$)";

std::string cat(std::initializer_list<std::string_view> parts) {
  std::string s;
  for (auto p : parts) s += p;
  return s;
}

struct Patterns {
  static constexpr bool I = true;
  // listing
  Pattern func_header{R"(^([0-9a-fA-F]+)\s+<(.+)>:\s*$)"};
  Pattern insn{R"(^\s*[0-9a-fA-F]+:\s+(.+)$)"};
  Pattern addr_insn{R"(^\s*([0-9a-fA-F]+):\s+(.+)$)"};
  // AArch64 frame and resolver patterns
  Pattern a64_sub_sp{cat({R"(^subs?\s+sp\s*,\s*sp\s*,\s*)", IMM, SHIFT}), I};
  Pattern a64_stp_pre{cat({R"(^stp\s+\w+\s*,\s*\w+\s*,\s*\[sp\s*,\s*)", IMM_NEG, R"(\]\s*!)"}), I};
  Pattern a64_str_pre{cat({R"(^str\s+\w+\s*,\s*\[sp\s*,\s*)", IMM_NEG, R"(\]\s*!)"}), I};
  Pattern a64_sub_sp_reg{R"(^subs?\s+sp\s*,\s*sp\s*,\s*([wx]\d+)\s*$)", I};
  Pattern a64_mov_imm{cat({R"(^(?P<mn>mov[zn]?)\s+(?P<reg>[wx]\d+)\s*,\s*)", IMM, R"(\s*$)"}), I};
  Pattern a64_call{R"(^blr?\b)", I};
  // Cortex-M
  Pattern cm_push{R"(^push(?:\.w)?\s+\{([^}]+)\})", I};
  Pattern cm_sub_sp{cat({R"(^(?:subs?(?:\.w)?|subw)\s+sp\s*,?\s*(?:sp\s*,\s*)?)", IMM}), I};
  Pattern cm_vpush{R"(^vpush(?:\.w)?\s+\{([^}]+)\})", I};
  Pattern cm_stmdb{R"(^stmdb(?:\.w)?\s+sp\s*!\s*,\s*\{([^}]+)\})", I};
  Pattern cm_str_pre{cat({R"(^strd?(?:\.w)?\s+\w+\s*,\s*(?:\w+\s*,\s*)?\[sp\s*,\s*)", IMM_NEG, R"(\]\s*!)"}), I};
  Pattern cm_add_sub_sp_reg{R"(^(?P<op>adds?|subs?)(?:\.w)?\s+sp\s*,\s*(?:sp\s*,\s*)?(?P<reg>r\d+)\s*$)", I};
  Pattern cm_ldr_literal{cat({R"(^ldr(?:\.w)?\s+(?P<reg>r\d+)\s*,\s*\[pc\s*,\s*)", IMM, R"(\])"}), I};
  Pattern cm_call{R"(^blx?(?:\.w)?\s)", I};
  // TriCore
  Pattern tc_sub_a_sp{cat({R"(^sub\.a\s+sp\s*,\s*)", IMM}), I};
  Pattern tc_svlcx{R"(^svlcx\b)", I};
  Pattern tc_stucx{R"(^stucx\b)", I};
  Pattern tc_movh_a_sp{R"(^movh\.a\s+sp\s*,)", I};
  Pattern tc_lea_sp{cat({R"(^lea\s+sp\s*,\s*\[sp\]\s*)", IMM}), I};
  Pattern tc_add_a_sp{cat({R"(^add\.a\s+sp\s*,\s*)", IMM}), I};
  // operands and loops
  Pattern sreg{R"(^s(\d+)$)", I};
  Pattern core_reg{R"(^r(\d+)$)"};
  Pattern dreg{R"(^[dD](\d+)$)"};
  Pattern mnemonic{R"(^([a-z][\w.]*))", I};
  Pattern width_suffix{R"(\.(?:n|w)$)", I};
  Pattern hex_target{R"(#?(0x[0-9a-fA-F]+|\d+))"};
};

const Patterns& P() {
  static const Patterns patterns;
  return patterns;
}

const std::set<std::string, std::less<>>& branch_mnemonics() {
  static const std::set<std::string, std::less<>> set = [] {
    std::set<std::string, std::less<>> s = {"b",   "cbz", "cbnz", "tbz",  "tbnz", "j",    "jz",   "jnz",  "jeq",  "jne",
                                            "jlt", "jge", "jgez", "jgtz", "jlez", "jltz", "jnei", "jeqi", "loop", "loopu"};
    static constexpr std::array<std::string_view, 17> conds = {"eq", "ne", "cs", "hs", "cc", "lo", "mi", "pl", "vs",
                                                               "vc", "hi", "ls", "ge", "lt", "gt", "le", "al"};
    for (auto c : conds) {
      s.insert("b" + std::string(c));
      s.insert("b." + std::string(c));
    }
    return s;
  }();
  return set;
}


constexpr auto trim = text::strip;
using text::lower;

// Digits in `base` -> value; nothing on overflow or a bad digit.
std::optional<uint64_t> parse_unsigned(std::string_view digits, int base) {
  if (digits.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    if (d >= base) return std::nullopt;
    if (__builtin_mul_overflow(v, static_cast<uint64_t>(base), &v) || __builtin_add_overflow(v, d, &v))
      return std::nullopt;
  }
  return v;
}

std::optional<int64_t> parse_int(std::string_view digits, int base) {
  auto v = parse_unsigned(digits, base);
  if (!v || *v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(*v);
}

// A whole-word, case-insensitive occurrence of `word` in `text` (what "\bword\b" finds for
// a word that begins and ends with word characters).
bool mentions_word(std::string_view text, std::string_view word) {
  auto is_word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  const std::string t = lower(text), w = lower(word);
  for (size_t pos = t.find(w); pos != std::string::npos; pos = t.find(w, pos + 1)) {
    bool before = pos == 0 || !is_word(t[pos - 1]);
    bool after = pos + w.size() == t.size() || !is_word(t[pos + w.size()]);
    if (before && after) return true;
  }
  return false;
}

}  // namespace

// ---- listing reader ----------------------------------------------------------------------


namespace {

template <typename Item, typename MakeItem>
tsl::ordered_map<std::string, std::vector<Item>> parse_functions(std::string_view asm_text, const Pattern& insn,
                                                                 MakeItem make_item) {
  tsl::ordered_map<std::string, std::vector<Item>> functions;
  std::optional<std::string> current;
  std::vector<Item> body;
  for (std::string_view line : split_lines(asm_text)) {
    if (auto h = P().func_header.match(line)) {
      if (current) functions[*current] = std::move(body);
      current = std::string(*h->group(2));
      body = {};
      continue;
    }
    if (!current) continue;
    if (auto m = insn.match(line)) {
      if (auto item = make_item(*m)) body.push_back(std::move(*item));
    }
  }
  if (current) functions[*current] = std::move(body);
  return functions;
}

}  // namespace

tsl::ordered_map<std::string, std::vector<std::string>> parse_functions_from_asm(std::string_view asm_text) {
  return parse_functions<std::string>(asm_text, P().insn, [](const Match& m) -> std::optional<std::string> {
    return std::string(trim(*m.group(1)));
  });
}

FunctionAsm parse_functions_with_addrs(std::string_view asm_text) {
  return parse_functions<AsmLine>(asm_text, P().addr_insn, [](const Match& m) -> std::optional<AsmLine> {
    // An address wider than 64 bits comes from no ELF; such a line is dropped.
    auto addr = parse_unsigned(*m.group(1), 16);
    if (!addr) return std::nullopt;
    return AsmLine{*addr, std::string(trim(*m.group(2)))};
  });
}

tsl::ordered_map<uint64_t, std::string> addr_to_name_from_asm_lines(std::string_view asm_text) {
  tsl::ordered_map<uint64_t, std::string> names;
  for (std::string_view line : split_lines(asm_text)) {
    auto h = P().func_header.match(line);
    if (!h) continue;
    auto addr = parse_unsigned(*h->group(1), 16);
    if (!addr) continue;
    names.emplace(*addr, std::string(*h->group(2)));
  }
  return names;
}

// ---- operands ----------------------------------------------------------------------------

std::optional<int64_t> imm_value(const Match& m) {
  std::optional<int64_t> value;
  if (auto hex = m.group("hex")) value = parse_int(*hex, 16);
  else if (auto dec = m.group("dec")) value = parse_int(*dec, 10);
  if (!value) return std::nullopt;
  if (auto shift = m.group("shift")) {
    auto n = parse_int(*shift, 10);
    if (!n) return std::nullopt;
    if (*value != 0) {
      if (*n >= 63 || *value > (INT64_MAX >> *n)) return std::nullopt;
      *value <<= *n;
    }
  }
  if (m.group("neg")) *value = -*value;
  return value;
}

std::optional<int> reg_number(std::string_view name) {
  static const std::array<std::pair<std::string_view, int>, 11> aliases = {{{"sb", 9},
                                                                           {"sl", 10},
                                                                           {"fp", 11},
                                                                           {"ip", 12},
                                                                           {"sp", 13},
                                                                           {"lr", 14},
                                                                           {"pc", 15},
                                                                           {"r9", 9},
                                                                           {"r10", 10},
                                                                           {"r11", 11},
                                                                           {"r12", 12}}};
  const std::string n(trim(lower(name)));
  for (const auto& [alias, number] : aliases)
    if (n == alias) return number;
  if (auto m = P().core_reg.match(n)) {
    auto v = parse_int(*m->group(1), 10);
    if (v && *v <= INT32_MAX) return static_cast<int>(*v);
  }
  return std::nullopt;
}

std::optional<int> dreg_number(std::string_view name) {
  if (auto m = P().dreg.match(trim(name))) {
    auto v = parse_int(*m->group(1), 10);
    if (v && *v <= INT32_MAX) return static_cast<int>(*v);
  }
  return std::nullopt;
}

namespace {

template <typename Number>
int64_t count_list(std::string_view list, Number number) {
  int64_t count = 0;
  size_t pos = 0;
  while (true) {
    size_t comma = list.find(',', pos);
    std::string_view entry = trim(list.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    if (entry.find('-') != std::string_view::npos) {
      size_t dash = entry.find('-');
      std::string_view lo_text = entry.substr(0, dash), rest = entry.substr(dash + 1);
      std::string_view hi_text = rest.substr(0, rest.find('-'));
      auto lo = number(trim(lo_text)), hi = number(trim(hi_text));
      count += (lo && hi) ? std::max<int64_t>(int64_t{*hi} - *lo + 1, 1) : 1;
    } else {
      count += 1;
    }
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return count;
}

}  // namespace

int64_t count_regs(std::string_view reg_list) { return count_list(reg_list, reg_number); }
int64_t count_double_regs(std::string_view reg_list) { return count_list(reg_list, dreg_number); }

int64_t count_vfp_bytes(std::string_view reg_list) {
  auto sreg_number = [](std::string_view s) -> std::optional<int64_t> {
    if (auto m = P().sreg.match(s)) return parse_int(*m->group(1), 10);
    return std::nullopt;
  };
  int64_t total = 0;
  size_t pos = 0;
  while (true) {
    size_t comma = reg_list.find(',', pos);
    std::string_view entry =
        trim(reg_list.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    if (size_t dash = entry.find('-'); dash != std::string_view::npos) {
      std::string_view lo_text = trim(entry.substr(0, dash)), hi_text = trim(entry.substr(dash + 1));
      auto slo = sreg_number(lo_text), shi = sreg_number(hi_text);
      if (slo && shi) {
        total += 4 * std::max<int64_t>(*shi - *slo + 1, 1);
      } else {
        auto dlo = dreg_number(lo_text), dhi = dreg_number(hi_text);
        total += (dlo && dhi) ? 8 * std::max<int64_t>(int64_t{*dhi} - *dlo + 1, 1) : 8;
      }
    } else {
      total += sreg_number(entry) ? 4 : 8;
    }
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return total;
}

// ---- loops -------------------------------------------------------------------------------

std::vector<Span> loop_ranges(const std::vector<std::string>& instructions, const std::vector<uint64_t>* addrs) {
  if (!addrs || addrs->empty()) return {};
  const uint64_t entry = addrs->front();
  std::vector<Span> spans;
  for (size_t idx = 0; idx < instructions.size() && idx < addrs->size(); ++idx) {
    const std::string& text = instructions[idx];
    auto m = P().mnemonic.match(text);
    if (!m) continue;
    std::string mnemonic = lower(*m->group(1));
    if (auto w = P().width_suffix.search(mnemonic)) mnemonic.erase(w->start());
    if (!branch_mnemonics().count(mnemonic)) continue;
    auto numbers = P().hex_target.find_all(text);
    if (numbers.empty()) continue;
    std::string number = lower(*numbers.back().group(1));
    // A target beyond 64 bits is no address of this function.
    auto target = number.starts_with("0x") ? parse_unsigned(std::string_view(number).substr(2), 16)
                                           : parse_unsigned(number, 10);
    if (!target) continue;
    const uint64_t own = (*addrs)[idx];
    if (entry <= *target && *target < own) spans.emplace_back(*target, own);
  }
  return merge_ranges(std::move(spans));
}

std::vector<Span> merge_ranges(std::vector<Span> ranges) {
  if (ranges.empty()) return {};
  std::sort(ranges.begin(), ranges.end());
  std::vector<Span> merged{ranges.front()};
  for (size_t i = 1; i < ranges.size(); ++i) {
    auto [start, end] = ranges[i];
    if (start <= merged.back().second) merged.back().second = std::max(merged.back().second, end);
    else merged.emplace_back(start, end);
  }
  return merged;
}

bool in_loop(uint64_t addr, const std::vector<Span>& ranges, const std::vector<uint64_t>& starts) {
  auto it = std::upper_bound(starts.begin(), starts.end(), addr);
  if (it == starts.begin()) return false;
  return addr <= ranges[static_cast<size_t>(it - starts.begin()) - 1].second;
}

// ---- stack-pointer register resolution ---------------------------------------------------

std::optional<int64_t> read_word_le(const ByteMemory& memory, uint64_t addr) {
  uint32_t value = 0;
  for (uint64_t i = 0; i < 4; ++i) {
    auto b = memory.get(addr + i);
    if (!b) return std::nullopt;
    value |= static_cast<uint32_t>(*b) << (8 * i);
  }
  return static_cast<int64_t>(static_cast<int32_t>(value));
}

namespace {
bool plausible(int64_t v) { return v >= -MAX_PLAUSIBLE_SP_ADJUST && v <= MAX_PLAUSIBLE_SP_ADJUST; }
}  // namespace

std::optional<int64_t> resolve_sp_register(std::string_view reg, size_t idx, const std::vector<std::string>& instructions,
                                           const std::vector<uint64_t>* addrs, const ByteMemory* memory) {
  if (!addrs || addrs->empty() || !memory || idx >= addrs->size() || idx > instructions.size()) return std::nullopt;
  for (size_t j = idx; j-- > 0;) {
    const std::string& text = instructions[j];
    // A call clobbers r0-r3 without naming them: no value survives one.
    if (P().cm_call.match(text)) return std::nullopt;
    if (!mentions_word(text, reg)) continue;
    auto m = P().cm_ldr_literal.match(text);
    if (!m || lower(*m->group("reg")) != reg) return std::nullopt;
    auto offset = imm_value(*m);
    if (!offset) return std::nullopt;
    // Thumb reads the PC as the instruction's address plus 4, aligned down to a word.
    const uint64_t pool = (((*addrs)[j] + 4) & ~uint64_t{3}) + static_cast<uint64_t>(*offset);
    auto word = read_word_le(*memory, pool);
    if (word && !plausible(*word)) return std::nullopt;
    return word;
  }
  return std::nullopt;
}

std::optional<int64_t> resolve_a64_sp_register(std::string_view reg, size_t idx,
                                               const std::vector<std::string>& instructions) {
  if (reg.empty()) return std::nullopt;
  const std::string number(reg.substr(1));
  for (size_t j = std::min(idx, instructions.size()); j-- > 0;) {
    const std::string& text = instructions[j];
    if (P().a64_call.match(text)) return std::nullopt;
    if (!mentions_word(text, reg) && !mentions_word(text, "w" + number) && !mentions_word(text, "x" + number))
      continue;
    auto m = P().a64_mov_imm.match(text);
    if (!m || lower(m->group("reg")->substr(1)) != lower(number)) return std::nullopt;
    auto value = imm_value(*m);
    if (!value) return std::nullopt;
    // movn writes the inverse of its immediate: a negative x value, or a 32-bit w value far
    // beyond any frame. Either way it is no stack allocation.
    if (lower(*m->group("mn")) == "movn") {
      const bool wide = std::tolower(static_cast<unsigned char>(m->group("reg")->front())) == 'x';
      *value = wide ? ~*value : static_cast<int64_t>(static_cast<uint32_t>(~static_cast<uint64_t>(*value)));
    }
    if (!plausible(*value)) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

// ---- frame size --------------------------------------------------------------------------

bool is_cm_register_sp_adjust(std::string_view text) { return P().cm_add_sub_sp_reg.match(text).has_value(); }

namespace {

// Cortex-M "push {..., lr}" / "stmdb sp!, {..., lr}"; AArch64 pre-indexed "stp x29, x30,
// [sp, #-n]!" or "str x30, [sp, #-n]!".
bool saves_link_register(std::string_view text, bool a64) {
  const std::string t = lower(text);
  if (a64) return (t.starts_with("stp ") || t.starts_with("str ")) && t.find("x30") != std::string::npos &&
                  t.find("[sp, #-") != std::string::npos && t.ends_with("!");
  return (t.starts_with("push") || t.starts_with("stmdb sp!") || t.starts_with("stmfd sp!")) &&
         t.find("lr") != std::string::npos;
}

// The instruction-table row of a listing line's mnemonic: the mnemonic before any dot
// ("b.eq", "pop.w"), else that without its condition suffix ("bne", "bxeq").
const insns::Row* table_row_of(std::string_view mnemonic, Architecture arch) {
  mnemonic = mnemonic.substr(0, mnemonic.find('.'));
  if (const insns::Row* row = insns::find(arch, mnemonic)) return row;
  for (std::string_view c : insns::conditions())
    if (mnemonic.size() > c.size() && mnemonic.ends_with(c))
      return insns::find(arch, mnemonic.substr(0, mnemonic.size() - c.size()));
  return nullptr;
}

void add_bytes(int64_t& frame, std::optional<int64_t> bytes) {
  int64_t sum;
  if (bytes && *bytes > 0 && !__builtin_add_overflow(frame, *bytes, &sum)) frame = sum;
}

}  // namespace

bool ends_straight_line(std::string_view text, Architecture arch) {
  const std::string t = lower(text);
  const std::string_view m = std::string_view(t).substr(0, t.find_first_of(" \t"));
  const insns::Row* row = table_row_of(m, arch);
  if (!row || !row->has(insns::JUMP | insns::CALL | insns::RETURN)) return false;
  if (!row->has(insns::WRITES_PC)) return true;
  return m.starts_with("pop") || m.starts_with("ldm") || t.find(" pc,") != std::string::npos;
}

int64_t compute_frame_size(const std::vector<std::string>& instructions, corvalent::Architecture arch,
                           const std::vector<uint64_t>* addrs, const ByteMemory* memory) {
  const bool a64 = arch == Architecture::AARCH64, cm = arch == Architecture::ARM_CORTEXM,
             tc = arch == Architecture::TRICORE;
  if (!a64 && !cm && !tc) return 0;
  const Architecture table_arch = a64 ? Architecture::AARCH64 : Architecture::ARM_CORTEXM;
  const Patterns& p = P();
  const std::vector<Span> loops = loop_ranges(instructions, addrs);
  std::vector<uint64_t> loop_starts;
  for (const auto& span : loops) loop_starts.push_back(span.first);
  int64_t frame = 0;
  bool saw_absolute_sp_init = false;
  // A function saves its return address once per call, never once per iteration. A
  // prologue that a compiler moved onto the one path that needs it (shrink-wrapping) can
  // sit inside the span of a backward branch that joins a shared exit; the first save of
  // the link register counts there, with the adjustments that follow it up to the next
  // branch, as the rest of its prologue.
  bool saved_link = false, in_moved_prologue = false;

  for (size_t idx = 0; idx < instructions.size(); ++idx) {
    const std::string& text = instructions[idx];
    if (!loops.empty() && addrs && idx < addrs->size() && in_loop((*addrs)[idx], loops, loop_starts)) {
      if (!saved_link && (a64 || cm) && saves_link_register(text, a64)) {
        saved_link = in_moved_prologue = true;
      } else if (!in_moved_prologue || ends_straight_line(text, table_arch)) {
        in_moved_prologue = false;
        continue;
      }
    } else {
      in_moved_prologue = false;
      if (!saved_link && (a64 || cm) && saves_link_register(text, a64)) saved_link = true;
    }
    if (a64) {
      // An immediate subtraction counts only when it lowers sp: "sub sp, sp, #-16" raises it.
      if (auto m = p.a64_sub_sp.match(text)) add_bytes(frame, imm_value(*m));
      else if (auto m = p.a64_stp_pre.match(text)) add_bytes(frame, imm_value(*m));
      else if (auto m = p.a64_str_pre.match(text)) add_bytes(frame, imm_value(*m));
      else if (auto m = p.a64_sub_sp_reg.match(text))
        add_bytes(frame, resolve_a64_sp_register(lower(*m->group(1)), idx, instructions));
    } else if (cm) {
      if (auto m = p.cm_push.match(text)) add_bytes(frame, 4 * count_regs(*m->group(1)));
      else if (auto m = p.cm_sub_sp.match(text)) add_bytes(frame, imm_value(*m));
      else if (auto m = p.cm_vpush.match(text)) add_bytes(frame, count_vfp_bytes(*m->group(1)));
      else if (auto m = p.cm_stmdb.match(text)) add_bytes(frame, 4 * count_regs(*m->group(1)));
      else if (auto m = p.cm_str_pre.match(text)) add_bytes(frame, imm_value(*m));
      else if (auto m = p.cm_add_sub_sp_reg.match(text)) {
        auto value = resolve_sp_register(lower(*m->group("reg")), idx, instructions, addrs, memory);
        if (value) {
          const int64_t delta = lower(*m->group("op")).starts_with("sub") ? -*value : *value;
          if (delta < 0) add_bytes(frame, -delta);
        }
      }
    } else {
      if (auto m = p.tc_sub_a_sp.match(text)) add_bytes(frame, imm_value(*m));
      else if (p.tc_svlcx.match(text) || p.tc_stucx.match(text)) add_bytes(frame, 64);
      else if (p.tc_movh_a_sp.match(text)) saw_absolute_sp_init = true;
      else if (auto m = p.tc_lea_sp.match(text)) {
        auto offset = imm_value(*m);
        if (offset && *offset < 0 && !saw_absolute_sp_init) add_bytes(frame, -*offset);
      } else if (auto m = p.tc_add_a_sp.match(text)) {
        auto offset = imm_value(*m);
        if (offset && *offset < 0) add_bytes(frame, -*offset);
      }
    }
  }
  return frame;
}

}  // namespace hollenby
