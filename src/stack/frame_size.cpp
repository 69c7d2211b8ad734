#include "stack/frame_size.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <set>
#include <type_traits>

#include "core/constants.h"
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
  // AArch64 frame and resolver patterns
  Pattern a64_sub_sp{cat({R"(^subs?\s+sp\s*,\s*sp\s*,\s*)", IMM, SHIFT}), I};
  Pattern a64_stp_pre{cat({R"(^stp\s+\w+\s*,\s*\w+\s*,\s*\[sp\s*,\s*)", IMM_NEG, R"(\]\s*!)"}), I};
  Pattern a64_str_pre{cat({R"(^str\s+\w+\s*,\s*\[sp\s*,\s*)", IMM_NEG, R"(\]\s*!)"}), I};
  Pattern a64_sub_sp_reg{R"(^subs?\s+sp\s*,\s*sp\s*,\s*([wx]\d+)\s*(?:,\s*(?:uxtx|sxtx|uxtw|sxtw|lsl)\s*(?:#(\d+))?\s*)?$)", I};
  Pattern a64_add_sp{cat({R"(^adds?\s+sp\s*,\s*sp\s*,\s*)", IMM, SHIFT}), I};
  Pattern a64_pop_post{cat({R"(^ld[rp]\s+\w+\s*,\s*(?:\w+\s*,\s*)?\[sp\]\s*,\s*)", IMM, R"(\s*$)"}), I};
  Pattern a64_mov_from_sp{R"(^mov\s+(?P<reg>x\d+)\s*,\s*sp\s*$)", I};
  Pattern a64_add_from_sp{cat({R"(^add\s+(?P<reg>x\d+)\s*,\s*sp\s*,\s*)", IMM, R"(\s*$)"}), I};
  // A register set from another by an immediate (`sub x8, x29, #16`, `sub.w r4, r7, #8`).
  Pattern a64_derive{cat({R"(^(?P<op>add|sub)\s+(?P<dst>x\d+)\s*,\s*(?P<src>x\d+)\s*,\s*)", IMM, R"(\s*$)"}), I};
  Pattern cm_derive{cat({R"(^(?P<op>adds?|subs?|addw|subw)(?:\.w)?\s+(?P<dst>r\d+|sb|sl|fp|ip)\s*,\s*(?P<src>r\d+|sb|sl|fp|ip)\s*,\s*)",
                         IMM, R"(\s*$)"}), I};
  Pattern a64_mov_to_sp{R"(^mov\s+sp\s*,\s*(?P<reg>x\d+)\s*$)", I};
  Pattern a64_add_to_sp{cat({R"(^(?P<op>add|sub)\s+sp\s*,\s*(?P<reg>x\d+)\s*,\s*)", IMM, R"(\s*$)"}), I};
  Pattern a64_mov_imm{cat({R"(^(?P<mn>mov[zn]?)\s+(?P<reg>[wx]\d+)\s*,\s*)", IMM, R"(\s*$)"}), I};
  Pattern a64_call{R"(^blr?\b)", I};
  // Cortex-M
  Pattern cm_sub_sp{cat({R"(^(?:subs?(?:\.w)?|subw)\s+sp\s*,?\s*(?:sp\s*,\s*)?)", IMM}), I};
  Pattern cm_stmdb{R"(^stmdb(?:\.w)?\s+sp\s*!\s*,\s*\{([^}]+)\})", I};
  Pattern cm_str_pre{cat({R"(^strd?(?:\.w)?\s+\w+\s*,\s*(?:\w+\s*,\s*)?\[sp\s*,\s*)", IMM_NEG, R"(\]\s*!)"}), I};
  Pattern cm_add_sub_sp_reg{R"(^(?P<op>adds?|subs?)(?:\.w)?\s+sp\s*,\s*(?:sp\s*,\s*)?(?P<reg>r\d+)\s*$)", I};
  Pattern cm_ldr_literal{cat({R"(^ldr(?:\.w)?\s+(?P<reg>r\d+)\s*,\s*\[pc\s*,\s*)", IMM, R"(\])"}), I};
  Pattern cm_call{R"(^blx?(?:\.w)?\s)", I};
  Pattern cm_ldm_sp{R"(^ldm(?:ia|fd)?(?:\.w)?\s+sp\s*!\s*,\s*\{([^}]+)\})", I};
  Pattern cm_add_sp{cat({R"(^(?:adds?(?:\.w)?|addw)\s+sp\s*,?\s*(?:sp\s*,\s*)?)", IMM}), I};
  Pattern cm_ldr_post{cat({R"(^ldrd?(?:\.w)?\s+\w+\s*,\s*(?:\w+\s*,\s*)?\[sp\]\s*,\s*)", IMM}), I};
  Pattern cm_mov_from_sp{R"(^movs?\s+(?P<reg>r\d+|sb|sl|fp|ip)\s*,\s*sp\s*$)", I};
  Pattern cm_add_from_sp{cat({R"(^(?:adds?|addw)(?:\.w)?\s+(?P<reg>r\d+|sb|sl|fp|ip)\s*,\s*sp\s*,\s*)", IMM, R"(\s*$)"}), I};
  Pattern cm_mov_to_sp{R"(^movs?\s+sp\s*,\s*(?P<reg>r\d+|sb|sl|fp|ip)\s*$)", I};
  Pattern cm_add_to_sp{cat({R"(^(?P<op>adds?|subs?|addw|subw)(?:\.w)?\s+sp\s*,\s*(?P<reg>r\d+|sb|sl|fp|ip)\s*,\s*)", IMM, R"(\s*$)"}), I};
  // TriCore
  Pattern tc_sub_a_sp{cat({R"(^sub\.a\s+sp\s*,\s*)", IMM}), I};
  Pattern tc_svlcx{R"(^svlcx\b)", I};
  Pattern tc_stucx{R"(^stucx\b)", I};
  Pattern tc_movh_a_sp{R"(^movh\.a\s+sp\s*,)", I};
  Pattern tc_lea_sp{cat({R"(^lea\s+sp\s*,\s*\[sp\]\s*)", IMM}), I};
  Pattern tc_add_a_sp{cat({R"(^add\.a\s+sp\s*,\s*)", IMM}), I};
  // operands and loops
  Pattern sreg{R"(^s(\d+)$)", I};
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

// The two line forms of the listing, matched by hand as the patterns
// "^([0-9a-fA-F]+)\s+<(.+)>:\s*$" (a header) and "^\s*([0-9a-fA-F]+):\s+(.+)$" (an
// instruction) match them: a listing of a large program has millions of lines.
bool is_pattern_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool is_hex_digit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

struct LineParts {
  std::string_view address;  // hexadecimal digits
  std::string_view rest;     // the name, or the instruction text
};

std::optional<LineParts> header_line(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && is_hex_digit(line[i])) ++i;
  const size_t digits = i;
  while (i < line.size() && is_pattern_space(line[i])) ++i;
  if (digits == 0 || i == digits || i >= line.size() || line[i] != '<') return std::nullopt;
  size_t end = line.size();
  while (end > i && is_pattern_space(line[end - 1])) --end;
  // the greedy name runs to the last ">:" that only blanks follow
  if (end < i + 4 || line.substr(end - 2, 2) != ">:") return std::nullopt;
  return LineParts{line.substr(0, digits), line.substr(i + 1, end - 2 - (i + 1))};
}

std::optional<LineParts> instruction_line(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && is_pattern_space(line[i])) ++i;
  const size_t start = i;
  while (i < line.size() && is_hex_digit(line[i])) ++i;
  if (i == start || i >= line.size() || line[i] != ':') return std::nullopt;
  const size_t digits_end = i++;
  const size_t blanks = i;
  while (i < line.size() && is_pattern_space(line[i])) ++i;
  if (i == blanks) return std::nullopt;
  // ".+" needs a character: with nothing after the blanks, the last blank is it
  if (i == line.size()) {
    if (i - blanks < 2) return std::nullopt;
    --i;
  }
  return LineParts{line.substr(start, digits_end - start), line.substr(i)};
}

// `headers`, when given, also gets each header's address -> name, the first at an address
// winning.
template <typename Item, typename MakeItem>
tsl::ordered_map<std::string, std::vector<Item>> parse_functions(std::string_view asm_text, MakeItem make_item,
                                                                 tsl::ordered_map<uint64_t, std::string>* headers =
                                                                     nullptr) {
  tsl::ordered_map<std::string, std::vector<Item>> functions;
  std::optional<std::string> current;
  std::vector<Item> body;
  for (std::string_view line : split_lines(asm_text)) {
    if (auto h = header_line(line)) {
      // Each body gets a vector of its own size; `body` keeps its room for the next one.
      if (current) functions[*current] = std::vector<Item>(std::make_move_iterator(body.begin()),
                                                           std::make_move_iterator(body.end()));
      current = text::unescape_line_breaks(h->rest);
      body.clear();
      if (headers) {
        if (auto addr = parse_unsigned(h->address, 16)) headers->emplace(*addr, *current);
      }
      continue;
    }
    if (!current) continue;
    if constexpr (std::is_same_v<Item, AsmLine>) {
      if (corvalent::is_unresolved_jump_note(line)) {
        if (!body.empty()) body.back().unresolved_jump = true;
        continue;
      }
    }
    if (auto m = instruction_line(line)) {
      if (auto item = make_item(*m)) body.push_back(std::move(*item));
    }
  }
  if (current) functions[*current] = std::move(body);
  return functions;
}

}  // namespace

tsl::ordered_map<std::string, std::vector<std::string>> parse_functions_from_asm(std::string_view asm_text) {
  return parse_functions<std::string>(asm_text, [](const LineParts& m) -> std::optional<std::string> {
    return std::string(trim(m.rest));
  });
}

FunctionAsm parse_functions_with_addrs(std::string_view asm_text, tsl::ordered_map<uint64_t, std::string>* headers) {
  return parse_functions<AsmLine>(
      asm_text,
      [](const LineParts& m) -> std::optional<AsmLine> {
        // An address wider than 64 bits comes from no ELF; such a line is dropped.
        auto addr = parse_unsigned(m.address, 16);
        if (!addr) return std::nullopt;
        return AsmLine{*addr, std::string(trim(m.rest))};
      },
      headers);
}

tsl::ordered_map<uint64_t, std::string> addr_to_name_from_asm_lines(std::string_view asm_text) {
  tsl::ordered_map<uint64_t, std::string> names;
  for (std::string_view line : split_lines(asm_text)) {
    auto h = header_line(line);
    if (!h) continue;
    auto addr = parse_unsigned(h->address, 16);
    if (!addr) continue;
    names.emplace(*addr, text::unescape_line_breaks(h->rest));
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
  // "r" and decimal digits
  if (n.size() > 1 && n[0] == 'r') {
    auto v = parse_int(std::string_view(n).substr(1), 10);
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

bool is_cm_register_sp_adjust(std::string_view text) {
  // Most lines do not name sp at all: they need no pattern.
  bool names_sp = false;
  for (size_t i = 0; i + 1 < text.size() && !names_sp; ++i)
    names_sp = (text[i] == 's' || text[i] == 'S') && (text[i + 1] == 'p' || text[i + 1] == 'P');
  return names_sp && P().cm_add_sub_sp_reg.match(text).has_value();
}

namespace {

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

namespace {

// The frame of a TriCore function: the sum of the decrements outside loop spans (its
// context saves are the frame, and its code lowers the stack once, in its prologue).
int64_t tricore_frame(const std::vector<std::string>& instructions, const std::vector<uint64_t>* addrs) {
  const Patterns& p = P();
  const std::vector<Span> loops = loop_ranges(instructions, addrs);
  std::vector<uint64_t> loop_starts;
  for (const auto& span : loops) loop_starts.push_back(span.first);
  int64_t frame = 0;
  bool saw_absolute_sp_init = false;
  for (size_t idx = 0; idx < instructions.size(); ++idx) {
    const std::string& text = instructions[idx];
    if (!loops.empty() && addrs && idx < addrs->size() && in_loop((*addrs)[idx], loops, loop_starts)) continue;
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
  return frame;
}

// What one Cortex-M or AArch64 instruction does to the stack pointer and to the flow.
struct Step {
  int64_t lowers = 0;          // bytes it lowers sp by; negative: raises it
  bool dynamic = false;        // lowers sp by a register whose value cannot be proved
  int sets_fp = -1;            // a register it sets to sp + fp_bytes ...
  int restores_from = -1;      // ... or the register it sets sp from, to it + fp_bytes
  int64_t fp_bytes = 0;
  int derives_to = -1;         // a register it sets to another one's value + derive_bytes
  int derives_from = -1;
  int64_t derive_bytes = 0;
  bool conditional = false;    // may not execute (IT block, condition code, compare-and-branch)
  bool writes_pc = false;      // leaves the straight line when it executes
  bool falls_through = true;   // the next instruction may follow
  bool indirect = false;       // a jump whose targets the text does not give
  std::optional<uint64_t> target;  // a direct branch's target
  bool is_data = false;
};

int register_number(std::string_view name, bool a64) {
  if (a64) {
    std::string n = lower(trim(name));
    if (n.size() > 1 && (n[0] == 'x' || n[0] == 'w')) {
      auto v = parse_int(std::string_view(n).substr(1), 10);
      if (v && *v < 32) return static_cast<int>(*v);
    }
    return -1;
  }
  auto v = reg_number(name);
  return v ? *v : -1;
}

// The mnemonic without a condition suffix ("popeq" -> "pop"), for the forms whose
// conditional execution matters here; `conditional` says whether it had one.
std::string strip_condition(const std::string& mnemonic, bool& conditional) {
  static constexpr std::string_view bases[] = {"b",   "bx",  "bl",   "blx",  "pop",   "push",  "ldm", "ldmia",
                                               "ldr", "ldrd", "mov", "add",  "sub",   "addw",  "subw", "vpush",
                                               "vpop", "stmdb", "str", "strd", "tbb",  "tbh"};
  const std::string_view core = std::string_view(mnemonic).substr(0, mnemonic.find('.'));
  for (std::string_view base : bases) {
    if (core.size() != base.size() + 2 || !core.starts_with(base)) continue;
    const std::string_view suffix = core.substr(base.size());
    for (std::string_view c : insns::conditions()) {
      if (suffix == c) {
        conditional = true;
        return std::string(base) + mnemonic.substr(core.size());
      }
    }
  }
  return mnemonic;
}

// The last number of a branch's operands (its target), annotations in angle brackets left
// out.
std::optional<uint64_t> branch_target(std::string_view operands) {
  std::string plain;
  int depth = 0;
  for (char c : operands) {
    if (c == '<') ++depth;
    if (depth == 0) plain.push_back(c);
    if (c == '>' && depth > 0) --depth;
  }
  auto numbers = P().hex_target.find_all(plain);
  if (numbers.empty()) return std::nullopt;
  std::string number = lower(*numbers.back().group(1));
  return number.starts_with("0x") ? parse_unsigned(std::string_view(number).substr(2), 16) : parse_unsigned(number, 10);
}

Step read_step(const std::vector<std::string>& instructions, size_t idx, bool a64, const std::vector<uint64_t>* addrs,
               const ByteMemory* memory) {
  const Patterns& p = P();
  Step step;
  const std::string_view raw = trim(instructions[idx]);
  const size_t blank = raw.find_first_of(" \t");
  std::string mnemonic = lower(raw.substr(0, blank));
  const std::string_view operands = blank == std::string_view::npos ? std::string_view{} : trim(raw.substr(blank));
  if (mnemonic.starts_with(".")) {
    step.is_data = true;
    step.falls_through = false;
    return step;
  }
  if (!a64) mnemonic = strip_condition(mnemonic, step.conditional);
  const std::string bare = mnemonic.substr(0, mnemonic.find('.'));
  const Architecture arch = a64 ? Architecture::AARCH64 : Architecture::ARM_CORTEXM;
  // Calls and plain instructions that do not name sp need nothing more.
  const bool register_list = bare == "push" || bare == "pop" || bare == "vpush" || bare == "vpop";
  if (bare == "bl" || (a64 ? bare.starts_with("blr") : bare == "blx")) return step;
  const std::string ops = lower(operands);

  // Flow.
  const insns::Row* row = insns::find(arch, bare);
  if (a64 && (mnemonic.starts_with("b.") || mnemonic.starts_with("bc."))) step.conditional = true;
  if (row) {
    if (row->has(insns::CONDITIONAL)) step.conditional = true;
    if (row->has(insns::WRITES_PC)) {
      // pop / ldm with pc in the list, ldr / mov into pc
      const bool pc_listed = ops.find("pc") != std::string::npos &&
                             (bare == "pop" || bare.starts_with("ldm") ? ops.find('{') != std::string::npos
                                                                        : ops.starts_with("pc"));
      if (pc_listed) {
        step.writes_pc = true;
        // "ldr pc, [r3, #4]" and "mov pc, r3" go where memory or a register says.
        if ((bare == "ldr" && !ops.starts_with("pc, [sp")) || (bare == "mov" && ops.find("lr") == std::string::npos))
          step.indirect = true;
      }
    } else if (row->has(insns::JUMP)) {
      step.writes_pc = true;
      if (row->has(insns::REGISTER)) {
        const bool to_lr = bare == "bx" && (ops == "lr" || ops == "r14");
        step.indirect = !to_lr;
      } else {
        step.target = branch_target(operands);
      }
    } else if (row->has(insns::RETURN) || row->has(insns::TRAP)) {
      step.writes_pc = true;
    }
  } else if (!a64 && bare == "add" && ops.starts_with("pc")) {
    step.writes_pc = true;
    step.indirect = true;
  }
  step.falls_through = !step.writes_pc || step.conditional;

  // The stack pointer: named, or moved by a register list.
  const std::string text = mnemonic + " " + std::string(operands);
  std::optional<Match> m;
  if (ops.find("sp") == std::string::npos && !register_list) {
    // What a frame pointer's value is carried into, to set sp from later.
    if ((bare.starts_with("add") || bare.starts_with("sub")) && (m = (a64 ? p.a64_derive : p.cm_derive).match(text))) {
      if (auto v = imm_value(*m)) {
        step.derives_to = register_number(*m->group("dst"), a64);
        step.derives_from = register_number(*m->group("src"), a64);
        step.derive_bytes = lower(*m->group("op")).starts_with("sub") ? -*v : *v;
      }
    }
    return step;
  }
  if (a64) {
    if ((m = p.a64_sub_sp.match(text)) || (m = p.a64_stp_pre.match(text)) || (m = p.a64_str_pre.match(text))) {
      if (auto v = imm_value(*m)) step.lowers = *v;
    } else if ((m = p.a64_add_sp.match(text)) || (m = p.a64_pop_post.match(text))) {
      if (auto v = imm_value(*m)) step.lowers = -*v;
    } else if ((m = p.a64_sub_sp_reg.match(text))) {
      auto v = resolve_a64_sp_register(lower(*m->group(1)), idx, instructions);
      auto shift = m->group(2) ? parse_int(*m->group(2), 10) : std::optional<int64_t>(0);
      if (v && shift && *shift < 8) step.lowers = *v * (int64_t{1} << *shift);
      else step.dynamic = true;
    } else if ((m = p.a64_mov_from_sp.match(text))) {
      step.sets_fp = register_number(*m->group("reg"), true);
    } else if ((m = p.a64_add_from_sp.match(text))) {
      step.sets_fp = register_number(*m->group("reg"), true);
      step.fp_bytes = imm_value(*m).value_or(0);
    } else if ((m = p.a64_mov_to_sp.match(text))) {
      step.restores_from = register_number(*m->group("reg"), true);
    } else if ((m = p.a64_add_to_sp.match(text))) {
      step.restores_from = register_number(*m->group("reg"), true);
      const int64_t k = imm_value(*m).value_or(0);
      step.fp_bytes = lower(*m->group("op")) == "add" ? k : -k;
    }
    return step;
  }
  // A register list, the common case, read without a pattern.
  if ((bare == "push" || bare == "pop" || bare == "vpush" || bare == "vpop") && ops.starts_with("{") &&
      ops.find('}') != std::string::npos && ops.find('}') > 1) {
    const std::string_view list = std::string_view(ops).substr(1, ops.find('}') - 1);
    const int64_t bytes = bare[0] == 'v' ? count_vfp_bytes(list) : 4 * count_regs(list);
    step.lowers = bare.ends_with("push") ? bytes : -bytes;
    return step;
  }
  if ((m = p.cm_stmdb.match(text))) {
    step.lowers = 4 * count_regs(*m->group(1));
  } else if ((m = p.cm_sub_sp.match(text)) || (m = p.cm_str_pre.match(text))) {
    if (auto v = imm_value(*m)) step.lowers = *v;
  } else if ((m = p.cm_ldm_sp.match(text))) {
    step.lowers = -4 * count_regs(*m->group(1));
  } else if ((m = p.cm_add_sp.match(text)) || (m = p.cm_ldr_post.match(text))) {
    if (auto v = imm_value(*m)) step.lowers = -*v;
  } else if ((m = p.cm_add_sub_sp_reg.match(text))) {
    const bool sub = lower(*m->group("op")).starts_with("sub");
    if (auto v = resolve_sp_register(lower(*m->group("reg")), idx, instructions, addrs, memory)) {
      step.lowers = sub ? *v : -*v;
    } else if (sub) {
      step.dynamic = true;
    }
  } else if ((m = p.cm_mov_from_sp.match(text))) {
    step.sets_fp = register_number(*m->group("reg"), false);
  } else if ((m = p.cm_add_from_sp.match(text))) {
    step.sets_fp = register_number(*m->group("reg"), false);
    step.fp_bytes = imm_value(*m).value_or(0);
  } else if ((m = p.cm_mov_to_sp.match(text))) {
    step.restores_from = register_number(*m->group("reg"), false);
  } else if ((m = p.cm_add_to_sp.match(text))) {
    step.restores_from = register_number(*m->group("reg"), false);
    const int64_t k = imm_value(*m).value_or(0);
    step.fp_bytes = lower(*m->group("op")).starts_with("add") ? k : -k;
  }
  return step;
}

int64_t clamp_add(int64_t a, int64_t b) {
  int64_t sum;
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? INT64_MAX : INT64_MIN;
  return sum;
}

// The stack below the function's entry at one instruction, with the frame pointer that
// the path set from sp: its register and the offset it holds.
struct Depth {
  int64_t below = 0;
  int fp = -1;
  int64_t fp_below = 0;
  // The frame pointer proper (x29; r7 or r11), kept while other registers are set from sp
  // after it (a pointer to a local passed on, clang's `mov x9, sp` sizing an alloca).
  int frame_fp = -1;
  int64_t frame_fp_below = 0;
};

// The largest depth over the paths through a Cortex-M or AArch64 function, each path from
// its entry: a worklist over the instructions, branches read from the text. A depth
// reached along a forward branch or fall-through that is deeper than what an instruction
// had raises it again; one reached along a backward branch (a loop coming round) never
// does, so an adjustment inside a loop counts once. Code no path from the entry reaches
// (the cases of a table jump, a second entry point inside the symbol) is walked from the
// depth of the function's jumps through tables or registers, or from the entry's depth
// when it has none.
FrameMeasure walk_frame(const std::vector<std::string>& instructions, bool a64, const std::vector<uint64_t>* addrs,
                        const ByteMemory* memory) {
  FrameMeasure out;
  const size_t n = instructions.size();
  // Scratch room kept from one function to the next: a listing of many small functions
  // would otherwise allocate four vectors for each.
  thread_local std::vector<Step> steps;
  thread_local std::vector<std::pair<uint64_t, size_t>> by_address;
  thread_local std::vector<std::optional<Depth>> at;
  thread_local std::vector<size_t> work;
  steps.clear();
  by_address.clear();
  work.clear();
  at.assign(n, std::nullopt);
  steps.reserve(n);
  for (size_t idx = 0; idx < n; ++idx) {
    steps.push_back(read_step(instructions, idx, a64, addrs, memory));
    if (steps.back().dynamic) out.dynamic.push_back(idx);
  }
  const bool addressed = addrs && addrs->size() == n;
  // Instructions by address: a listing gives them in ascending order.
  if (addressed) {
    by_address.reserve(n);
    for (size_t idx = 0; idx < n; ++idx) by_address.emplace_back((*addrs)[idx], idx);
    if (!std::is_sorted(by_address.begin(), by_address.end())) std::sort(by_address.begin(), by_address.end());
  }
  auto index_of = [&](uint64_t address) -> std::optional<size_t> {
    auto it = std::lower_bound(by_address.begin(), by_address.end(), std::pair<uint64_t, size_t>{address, 0});
    if (it == by_address.end() || it->first != address) return std::nullopt;
    return it->second;
  };
  int64_t indirect_depth = 0;  // the deepest jump through a table or register reached
  // A generous bound on raises: forward edges cannot cycle, so the walk ends anyway.
  size_t budget = 8 * n + 64;
  auto reach = [&](size_t to, const Depth& depth, bool forward) {
    if (!at[to]) {
      at[to] = depth;
    } else if (forward && depth.below > at[to]->below && budget > 0) {
      --budget;
      at[to] = depth;
    } else {
      return;
    }
    work.push_back(to);
  };
  auto run = [&]() {
    while (!work.empty()) {
      const size_t idx = work.back();
      work.pop_back();
      const Step& step = steps[idx];
      const Depth in = *at[idx];
      if (step.indirect) indirect_depth = std::max(indirect_depth, in.below);
      Depth done = in;
      if (step.sets_fp >= 0) {
        done.fp = step.sets_fp;
        done.fp_below = clamp_add(in.below, -step.fp_bytes);
        if (a64 ? step.sets_fp == 29 : step.sets_fp == 7 || step.sets_fp == 11) {
          done.frame_fp = done.fp;
          done.frame_fp_below = done.fp_below;
        }
      } else if (step.restores_from >= 0 && step.restores_from == in.fp) {
        done.below = clamp_add(in.fp_below, -step.fp_bytes);
      } else if (step.restores_from >= 0 && step.restores_from == in.frame_fp) {
        done.below = clamp_add(in.frame_fp_below, -step.fp_bytes);
      } else if (step.derives_to >= 0 && step.derives_from >= 0 &&
                 (step.derives_from == in.fp || step.derives_from == in.frame_fp)) {
        done.fp = step.derives_to;
        done.fp_below = clamp_add(step.derives_from == in.fp ? in.fp_below : in.frame_fp_below, -step.derive_bytes);
      } else if (step.restores_from >= 0 && !step.conditional) {
        // sp set from a register that holds no offset of it the path made: a size the
        // program computes (`subs r3, r2, r3; mov sp, r3`, clang's `mov sp, x8`).
        if (std::find(out.dynamic.begin(), out.dynamic.end(), idx) == out.dynamic.end()) out.dynamic.push_back(idx);
      }
      if (step.lowers > 0 || !step.conditional) done.below = clamp_add(done.below, step.lowers);
      out.frame = std::max(out.frame, done.below);
      // A conditional instruction that writes pc goes on only when it did not execute.
      const Depth& next = step.conditional && step.writes_pc ? in : done;
      if (step.falls_through && idx + 1 < n) reach(idx + 1, next, true);
      if (step.target && addressed) {
        if (auto to = index_of(*step.target)) reach(*to, done, *to > idx);
      }
    }
  };
  if (n == 0) return out;
  reach(0, Depth{}, true);
  run();
  for (size_t idx = 0; idx < n; ++idx) {
    if (at[idx] || steps[idx].is_data) continue;
    reach(idx, Depth{indirect_depth}, true);
    run();
  }
  return out;
}

}  // namespace

InstructionFlow instruction_flow(const std::vector<std::string>& instructions, size_t idx,
                                 corvalent::Architecture arch) {
  const Step step = read_step(instructions, idx, arch == Architecture::AARCH64, nullptr, nullptr);
  return {step.falls_through, step.target};
}

FrameMeasure measure_frame(const std::vector<std::string>& instructions, corvalent::Architecture arch,
                           const std::vector<uint64_t>* addrs, const ByteMemory* memory) {
  switch (arch) {
    case Architecture::AARCH64: return walk_frame(instructions, true, addrs, memory);
    case Architecture::ARM_CORTEXM: return walk_frame(instructions, false, addrs, memory);
    case Architecture::TRICORE: return FrameMeasure{tricore_frame(instructions, addrs), {}};
    default: return {};
  }
}

int64_t compute_frame_size(const std::vector<std::string>& instructions, corvalent::Architecture arch,
                           const std::vector<uint64_t>* addrs, const ByteMemory* memory) {
  return measure_frame(instructions, arch, addrs, memory).frame;
}

}  // namespace hollenby
