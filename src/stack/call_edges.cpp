#include "stack/call_edges.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <unordered_set>

#include "support/dot.h"
#include "support/text.h"

namespace hollenby {

namespace {

constexpr std::string_view PLT_SUFFIX = "@plt";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_word(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || static_cast<unsigned char>(c) >= 0x80; }
bool is_word_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// A case-sensitive or case-blind literal at `pos`; the position after it on success.
std::optional<size_t> literal(std::string_view text, size_t pos, std::string_view word, bool blind) {
  if (text.size() - pos < word.size()) return std::nullopt;
  for (size_t i = 0; i < word.size(); ++i) {
    char a = text[pos + i], b = word[i];
    if (blind ? lower(a) != lower(b) : a != b) return std::nullopt;
  }
  return pos + word.size();
}

size_t skip_spaces(std::string_view text, size_t pos) {
  while (pos < text.size() && is_space(text[pos])) ++pos;
  return pos;
}

// "\s+" at `pos`.
std::optional<size_t> spaces(std::string_view text, size_t pos) {
  size_t end = skip_spaces(text, pos);
  if (end == pos) return std::nullopt;
  return end;
}

// "0x[0-9a-fA-F]+\s+" at `pos`.
std::optional<size_t> address_prefix(std::string_view text, size_t pos, bool blind) {
  auto after = literal(text, pos, "0x", blind);
  if (!after) return std::nullopt;
  size_t end = *after;
  while (end < text.size() && is_hex(text[end])) ++end;
  if (end == *after) return std::nullopt;
  return spaces(text, end);
}

enum class TokenKind { NotBracket, Symbol };

// "<?(token)" at `pos`: a run of characters other than ">" and blanks, or, for the
// exchange call's symbol form, an identifier.
std::optional<std::string> token_at(std::string_view text, size_t pos, TokenKind kind) {
  auto run = [&](size_t start) -> std::optional<std::string> {
    size_t end = start;
    if (kind == TokenKind::Symbol) {
      if (end >= text.size() || !is_word_start(text[end])) return std::nullopt;
      ++end;
      while (end < text.size() && is_word(text[end])) ++end;
    } else {
      while (end < text.size() && text[end] != '>' && !is_space(text[end])) ++end;
      if (end == start) return std::nullopt;
    }
    return std::string(text.substr(start, end - start));
  };
  if (pos < text.size() && text[pos] == '<') {
    if (auto token = run(pos + 1)) return token;
  }
  return run(pos);
}

// The operand of a direct call after the mnemonic: blanks, an optional address with
// blanks after it, then the token, the address being given up when no token follows it.
std::optional<std::string> call_operand(std::string_view text, size_t pos, bool blind, TokenKind kind) {
  auto after_spaces = spaces(text, pos);
  if (!after_spaces) return std::nullopt;
  if (auto after_address = address_prefix(text, *after_spaces, blind)) {
    if (auto token = token_at(text, *after_address, kind)) return token;
  }
  return token_at(text, *after_spaces, kind);
}

// A register operand of an indirect call: a letter prefix and decimal digits ("x8", "r3",
// "a12"), or on Cortex-M one of the names r9 to r12 and r14 print as.
std::optional<std::string> register_operand(std::string_view text, size_t pos, char prefix, bool blind,
                                            bool arm_names) {
  auto after_spaces = spaces(text, pos);
  if (!after_spaces) return std::nullopt;
  size_t start = *after_spaces;
  if (start < text.size() && (blind ? lower(text[start]) == prefix : text[start] == prefix)) {
    size_t end = start + 1;
    while (end < text.size() && is_digit(text[end])) ++end;
    if (end > start + 1) return std::string(text.substr(start, end - start));
  }
  if (arm_names) {
    for (std::string_view name : {"sb", "sl", "fp", "ip", "lr"}) {
      auto end = literal(text, start, name, blind);
      if (end && (*end == text.size() || !is_word(text[*end]))) return std::string(text.substr(start, 2));
    }
  }
  return std::nullopt;
}

// "f?call", "f?calla" or "f?calli" at the start; the position after the mnemonic.
std::optional<size_t> tricore_call(std::string_view text, std::string_view suffix) {
  size_t pos = 0;
  if (!text.empty() && lower(text[0]) == 'f') pos = 1;
  auto end = literal(text, pos, "call", true);
  if (!end) return std::nullopt;
  if (!suffix.empty()) return literal(text, *end, suffix, true);
  return end;
}

bool is_condition(std::string_view text, size_t pos, bool blind) {
  for (std::string_view cond : {"eq", "ne", "cs", "hs", "cc", "lo", "mi", "pl", "vs", "vc", "hi", "ls", "ge", "lt",
                                "gt", "le", "al"}) {
    if (literal(text, pos, cond, blind)) return true;
  }
  return false;
}

// The position after a plain branch mnemonic (no link, no register), or none:
// Cortex-M "b", "b<cond>", each optionally ".w" or ".n"; AArch64 "b" and "b.<cond>".
std::optional<size_t> plain_branch(std::string_view text, corvalent::Architecture arch) {
  const bool thumb = arch == corvalent::Architecture::ARM_CORTEXM;
  auto after = literal(text, 0, "b", thumb);
  if (!after) return std::nullopt;
  size_t pos = *after;
  if (thumb) {
    if (is_condition(text, pos, true)) pos += 2;
    if (auto width = literal(text, pos, ".w", true)) pos = *width;
    else if (auto narrow = literal(text, pos, ".n", true)) pos = *narrow;
  } else if (auto dot = literal(text, pos, ".", false)) {
    if (!is_condition(text, *dot, false)) return std::nullopt;
    pos = *dot + 2;
  }
  if (!spaces(text, pos)) return std::nullopt;
  return pos;
}

std::string indirect_warning(const std::string& reg, size_t index, std::string_view prefix = INDIRECT_CALL_PREFIX) {
  return std::string(prefix) + reg + " at instruction " + std::to_string(index);
}

std::string_view strip_chars(std::string_view text, std::string_view chars) {
  while (!text.empty() && chars.find(text.front()) != std::string_view::npos) text.remove_prefix(1);
  while (!text.empty() && chars.find(text.back()) != std::string_view::npos) text.remove_suffix(1);
  return text;
}

std::string_view strip_plt(std::string_view name) {
  if (name.size() >= PLT_SUFFIX.size() && name.substr(name.size() - PLT_SUFFIX.size()) == PLT_SUFFIX) {
    name.remove_suffix(PLT_SUFFIX.size());
  }
  return name;
}

// ---- jumps through a register ------------------------------------------------------------
//
// A function that ends by jumping through a register (Cortex-M "bx r3", "mov pc, r3",
// "ldr pc, [r3, #4]"; AArch64 "br x16") hands over to whatever the register holds: a call
// made as a tail call, unless the register holds the return address (a return) or the
// jump selects a case of a switch inside the function. The listing shows which by how the
// register got its value, read backwards from the jump.

// The mnemonic (lower case, no width suffix) and the operands of an instruction text.
std::pair<std::string, std::string_view> split_instruction(std::string_view text) {
  size_t end = 0;
  while (end < text.size() && !is_space(text[end])) ++end;
  std::string mnemonic = text::lower(text.substr(0, end));
  if (mnemonic.ends_with(".w") || mnemonic.ends_with(".n")) mnemonic.resize(mnemonic.size() - 2);
  return {mnemonic, text::strip(text.substr(end))};
}

// `mnemonic` is `base` with or without an Arm condition suffix ("bx", "bxne").
bool is_form_of(std::string_view mnemonic, std::string_view base) {
  if (!mnemonic.starts_with(base)) return false;
  std::string_view rest = mnemonic.substr(base.size());
  return rest.empty() || (rest.size() == 2 && is_condition(rest, 0, false));
}

// The canonical name of an Arm or AArch64 register ("r9" and "sb" alike give "r9",
// "w3" and "x3" give "x3", "lr" and "x30"... "r14" and "lr" give "lr"); "" for none.
std::string canonical_register(std::string_view name, bool a64) {
  std::string n = text::lower(text::strip(name));
  if (a64) {
    if (n == "lr") return "x30";
    if (n == "fp") return "x29";
    if (n.size() > 1 && (n[0] == 'w' || n[0] == 'x') && std::all_of(n.begin() + 1, n.end(), is_digit))
      return "x" + n.substr(1);
    return n;
  }
  static constexpr std::pair<std::string_view, std::string_view> aliases[] = {
      {"sb", "r9"}, {"sl", "r10"}, {"fp", "r11"}, {"ip", "r12"}, {"r13", "sp"}, {"r14", "lr"}, {"r15", "pc"}};
  for (const auto& [alias, canonical] : aliases)
    if (n == alias) return std::string(canonical);
  return n;
}

// The operands of a text split at top-level commas (a "{...}" list or "[...]" memory
// operand is one operand).
std::vector<std::string_view> split_operands(std::string_view operands) {
  std::vector<std::string_view> out;
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i <= operands.size(); ++i) {
    const char c = i < operands.size() ? operands[i] : ',';
    if (c == '{' || c == '[') ++depth;
    if (c == '}' || c == ']') --depth;
    if (c == ',' && depth <= 0) {
      out.push_back(text::strip(operands.substr(start, i - start)));
      start = i + 1;
    }
  }
  return out;
}

// Whether a register list ("{r4, r5-r7, lr}") holds `reg` (canonical).
bool list_holds(std::string_view list, const std::string& reg) {
  list = strip_chars(list, "{} \t^");
  const auto number = [](const std::string& r) -> int {
    if (r.size() > 1 && r[0] == 'r' && std::all_of(r.begin() + 1, r.end(), is_digit)) return std::stoi(r.substr(1));
    if (r == "sp") return 13;
    if (r == "lr") return 14;
    if (r == "pc") return 15;
    return -1;
  };
  for (std::string_view entry : split_operands(list)) {
    const size_t dash = entry.find('-');
    if (dash == std::string_view::npos) {
      if (canonical_register(entry, false) == reg) return true;
      continue;
    }
    const int lo = number(canonical_register(entry.substr(0, dash), false));
    const int hi = number(canonical_register(entry.substr(dash + 1), false));
    const int r = number(reg);
    if (r >= 0 && lo >= 0 && lo <= r && r <= hi) return true;
  }
  return false;
}

enum class Handover { CALL, RETURN, SWITCH };

// The last instruction before `index` that writes `reg` (canonical): the index of one that
// names it first; none when a register list loads it (`list`, and `stack` when from the
// stack), when a call leaves it undefined, or when nothing writes it.
struct LastWrite {
  std::optional<size_t> at;
  bool list = false;
  bool stack = false;
};
LastWrite last_write(const std::vector<std::string>& instructions, size_t index, const std::string& reg, bool a64) {
  for (size_t j = index; j-- > 0;) {
    auto [mnemonic, operands] = split_instruction(instructions[j]);
    const std::vector<std::string_view> ops = split_operands(operands);
    if (ops.empty()) continue;
    const bool from_stack_pop = operands.find("[sp]") != std::string_view::npos;
    if (!a64 && (is_form_of(mnemonic, "pop") || mnemonic.starts_with("ldm"))) {
      const std::string_view list = ops.back();
      if (!list_holds(list, reg)) continue;
      const bool sp_base = is_form_of(mnemonic, "pop") || canonical_register(strip_chars(ops[0], "!"), false) == "sp";
      return {.list = true, .stack = sp_base};
    }
    if (a64 && mnemonic == "ldp" && ops.size() >= 3) {
      if (canonical_register(ops[0], true) != reg && canonical_register(ops[1], true) != reg) continue;
      return {.list = true, .stack = from_stack_pop};
    }
    // Calls leave the argument registers and the link register undefined.
    if (mnemonic == "bl" || mnemonic == "blx" || mnemonic.starts_with("blr")) {
      if (a64 || reg == "r0" || reg == "r1" || reg == "r2" || reg == "r3" || reg == "r12") return {};
      continue;
    }
    // Instructions that name a register first without writing it.
    if (mnemonic.starts_with("st") || mnemonic.starts_with("push") || mnemonic.starts_with("cmp") ||
        mnemonic.starts_with("cmn") || mnemonic.starts_with("tst") || mnemonic.starts_with("teq") ||
        mnemonic.starts_with("cb") || mnemonic.starts_with("tb") || mnemonic.starts_with("it") ||
        mnemonic == "b" || mnemonic.starts_with("b.") || mnemonic.starts_with("bx") || mnemonic.starts_with("br") ||
        mnemonic == "ret")
      continue;
    if (canonical_register(ops[0], a64) != reg) continue;
    return {.at = j};
  }
  return {};
}

// Whether `reg` (canonical) holds at instruction `index` an address the function made from
// its own pc (Thumb `adr`, `add rX, pc, #k`): the base of a table placed in its code, as a
// switch's is. The compiler reaches data of the program through literal pools or movw/movt,
// never so.
bool holds_code_address(const std::vector<std::string>& instructions, size_t index, const std::string& reg) {
  const LastWrite w = last_write(instructions, index, reg, false);
  if (!w.at) return false;
  auto [mnemonic, operands] = split_instruction(instructions[*w.at]);
  if (mnemonic == "adr") return true;
  const std::vector<std::string_view> ops = split_operands(operands);
  return mnemonic.starts_with("add") && ops.size() == 3 && canonical_register(ops[1], false) == "pc";
}

// A Thumb memory operand "[rT, rI...]" whose base the function made from its own pc: an
// entry of a table in its code, indexed by a register.
bool indexes_code_table(const std::vector<std::string>& instructions, size_t index, std::string_view memory) {
  const std::vector<std::string_view> address = split_operands(strip_chars(memory, "[]!"));
  if (address.size() < 2 || !std::string_view(text::lower(address[1])).starts_with("r")) return false;
  const std::string base = canonical_register(address[0], false);
  return base == "pc" || holds_code_address(instructions, index, base);
}

// How the value that `reg` (canonical) holds at instruction `index` was made, judged by the
// last instruction before it that writes the register.
Handover judge_register(const std::vector<std::string>& instructions, size_t index, const std::string& reg, bool a64) {
  const std::string return_reg = a64 ? "x30" : "lr";
  if (reg == return_reg) return Handover::RETURN;
  const LastWrite w = last_write(instructions, index, reg, a64);
  if (w.list) return w.stack ? Handover::RETURN : Handover::CALL;
  if (!w.at) return Handover::CALL;
  auto [mnemonic, operands] = split_instruction(instructions[*w.at]);
  const std::vector<std::string_view> ops = split_operands(operands);
  const bool from_stack_pop = operands.find("[sp]") != std::string_view::npos;
  const std::string_view first_source = ops.size() > 1 ? ops[1] : std::string_view{};
  // The return address copied, or loaded back from where the prologue saved it.
  if ((is_form_of(mnemonic, "mov") || mnemonic == "movs") && canonical_register(first_source, a64) == return_reg)
    return Handover::RETURN;
  if (mnemonic.starts_with("ldr") && from_stack_pop && ops.size() > 2) return Handover::RETURN;
  // A case's address: an entry of a table added to its base, scaled or extended.
  if (mnemonic.starts_with("add") && ops.size() >= 4) {
    const std::string last = text::lower(ops.back());
    for (std::string_view form : {"sxtb", "sxth", "sxtw", "uxtb", "uxth", "uxtw", "lsl"})
      if (last.starts_with(form)) return Handover::SWITCH;
  }
  // Or loaded from a table in the function's own code.
  if (!a64 && mnemonic.starts_with("ldr") && ops.size() == 2 && indexes_code_table(instructions, *w.at, ops[1]))
    return Handover::SWITCH;
  return Handover::CALL;
}

// The operand to name for a jump through a register or memory that hands over to a
// function the listing cannot name (a call made as a tail call), or none: a return, a
// case of a switch, or no such jump at all.
std::optional<std::string> register_jump(const std::vector<std::string>& instructions, size_t index,
                                         corvalent::Architecture arch) {
  const bool a64 = arch == corvalent::Architecture::AARCH64;
  // Only "b..." (bx, br), "mov..." and "ldr..." can be such a jump.
  const std::string_view head = instructions[index];
  const char first = head.empty() ? '\0' : static_cast<char>(std::tolower(static_cast<unsigned char>(head[0])));
  if (first != 'b' && first != 'm' && first != 'l') return std::nullopt;
  auto [mnemonic, operands] = split_instruction(instructions[index]);
  if (!(a64 ? mnemonic.starts_with("br") : is_form_of(mnemonic, "bx") || mnemonic.starts_with("mov") ||
                                                  mnemonic.starts_with("ldr")))
    return std::nullopt;
  const std::vector<std::string_view> ops = split_operands(operands);
  if (ops.empty()) return std::nullopt;
  std::string_view target;
  if (a64) {
    if (!(mnemonic == "br" || mnemonic == "braa" || mnemonic == "brab" || mnemonic == "braaz" || mnemonic == "brabz"))
      return std::nullopt;
    target = ops[0];
  } else if (is_form_of(mnemonic, "bx")) {
    target = ops[0];
  } else if ((is_form_of(mnemonic, "mov") || mnemonic == "movs") && ops.size() == 2 &&
             canonical_register(ops[0], false) == "pc") {
    target = ops[1];
  } else if (is_form_of(mnemonic, "ldr") && ops.size() >= 2 && canonical_register(ops[0], false) == "pc") {
    // "ldr pc, [sp], #4" returns; "ldr pc, [pc, r3, lsl #2]" (or a base made by `adr`)
    // picks a case of a table in the function's code; anything else loads an address from
    // memory.
    const std::string memory = text::lower(ops[1]);
    if (memory.starts_with("[sp") && (ops.size() > 2 || memory.ends_with("!"))) return std::nullopt;
    if (indexes_code_table(instructions, index, ops[1])) return std::nullopt;
    return std::string(ops[1]);
  } else {
    return std::nullopt;
  }
  const std::string reg = canonical_register(target, a64);
  if (reg.empty() || reg == "pc") return std::nullopt;
  if (judge_register(instructions, index, reg, a64) != Handover::CALL) return std::nullopt;
  return std::string(target);
}

// Replaces every byte that does not begin a well-formed UTF-8 sequence with U+FFFD.
std::string decode_with_replacement(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    size_t length = 0;
    uint32_t lowest = 0;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
      lowest = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      lowest = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      lowest = 0x10000;
    }
    bool valid = length > 0 && i + length <= bytes.size();
    uint32_t code = length ? (c & (0x7F >> length)) : 0;
    for (size_t k = 1; valid && k < length; ++k) {
      unsigned char next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xC0) != 0x80) valid = false;
      code = (code << 6) | (next & 0x3F);
    }
    if (valid && (code < lowest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))) valid = false;
    if (valid) {
      out.append(bytes.substr(i, length));
      i += length;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

// `"\s*` + rest at `pos` where rest is "->\s*\"" (edge) or ";" (end): the shortest quoted
// name from `start` (at least one character) for which `rest_matches` holds.
template <typename Rest>
std::optional<std::pair<std::string, size_t>> lazy_quoted(std::string_view line, size_t start, Rest rest_matches) {
  for (size_t close = start + 1; close < line.size(); ++close) {
    // An escaped character (`\"` of a name that holds a quote) ends nothing.
    if (line[close] == '\\') {
      ++close;
      continue;
    }
    if (line[close] != '"') continue;
    if (auto after = rest_matches(close + 1))
      return std::make_pair(dot::unquote(line.substr(start, close - start)), *after);
  }
  return std::nullopt;
}

struct DotLine {
  std::string first;
  std::optional<std::string> second;
};

std::optional<DotLine> parse_dot_line(std::string_view line) {
  if (line.empty() || line[0] != '"') return std::nullopt;
  auto semicolon = [&](size_t pos) -> std::optional<size_t> {
    pos = skip_spaces(line, pos);
    if (pos < line.size() && line[pos] == ';') return pos + 1;
    return std::nullopt;
  };
  std::optional<std::string> callee;
  auto arrow_then_callee = [&](size_t pos) -> std::optional<size_t> {
    pos = skip_spaces(line, pos);
    auto after_arrow = literal(line, pos, "->", false);
    if (!after_arrow) return std::nullopt;
    pos = skip_spaces(line, *after_arrow);
    if (pos >= line.size() || line[pos] != '"') return std::nullopt;
    auto name = lazy_quoted(line, pos + 1, semicolon);
    if (!name) return std::nullopt;
    callee = name->first;
    return name->second;
  };
  if (auto caller = lazy_quoted(line, 1, arrow_then_callee)) return DotLine{caller->first, callee};
  if (auto node = lazy_quoted(line, 1, semicolon)) return DotLine{node->first, std::nullopt};
  return std::nullopt;
}

}  // namespace

std::string resolve_callee_token(std::string_view token, const AddrToName* addr_to_name) {
  std::string_view name = strip_chars(strip_chars(token, "<>"), " \t\n\r\f\v");
  name = strip_plt(name);
  std::string_view digits = name;
  if (!digits.empty() && digits[0] == '#') digits.remove_prefix(1);
  if (digits.size() > 2 && digits.substr(0, 2) == "0x" &&
      std::all_of(digits.begin() + 2, digits.end(), is_hex)) {
    if (!addr_to_name || addr_to_name->empty()) return "";
    std::string_view hex = digits.substr(2);
    while (hex.size() > 1 && hex[0] == '0') hex.remove_prefix(1);
    if (hex.size() > 16) return "";  // no code address is that large
    uint64_t address = std::stoull(std::string(hex), nullptr, 16);
    auto it = addr_to_name->find(address);
    return it == addr_to_name->end() ? "" : it->second;
  }
  return std::string(name);
}

Callees extract_callees(const std::vector<std::string>& instructions, corvalent::Architecture arch,
                        const AddrToName* addr_to_name) {
  Callees out;
  std::unordered_set<std::string> emitted, tail_emitted;
  auto emit = [&](const std::string& token) {
    std::string name = resolve_callee_token(token, addr_to_name);
    if (!name.empty() && emitted.insert(name).second) out.direct.push_back(std::move(name));
  };
  auto indirect = [&](const std::string& operand, size_t index, bool jump,
                      std::string_view prefix = INDIRECT_CALL_PREFIX) {
    out.indirect.push_back(indirect_warning(operand, index, prefix));
    out.sites.push_back({index, jump});
  };
  for (size_t index = 0; index < instructions.size(); ++index) {
    std::string_view text = instructions[index];
    if (arch == corvalent::Architecture::ARM_CORTEXM || arch == corvalent::Architecture::AARCH64) {
      if (auto operand = register_jump(instructions, index, arch)) {
        indirect(*operand, index, true);
        continue;
      }
      if (auto after = plain_branch(text, arch)) {
        const bool thumb = arch == corvalent::Architecture::ARM_CORTEXM;
        // "<name+0x12>" is a place inside a function, no function's start.
        auto token = call_operand(text, *after, thumb, TokenKind::NotBracket);
        if (token && token->find('+') == std::string::npos) {
          std::string name = resolve_callee_token(*token, addr_to_name);
          if (!name.empty() && tail_emitted.insert(name).second) out.tail.push_back(std::move(name));
        }
        continue;
      }
    }
    if (arch == corvalent::Architecture::AARCH64) {
      // blr and its pointer-authenticating forms blraa, blrab, blraaz and blrabz
      std::optional<size_t> after_blr = literal(text, 0, "blr", false);
      if (after_blr) {
        size_t pos = *after_blr;
        if (auto after_a = literal(text, pos, "a", false)) {
          if (*after_a < text.size() && (text[*after_a] == 'a' || text[*after_a] == 'b')) {
            pos = *after_a + 1;
            if (pos < text.size() && text[pos] == 'z') ++pos;
          }
        }
        if (auto reg = register_operand(text, pos, 'x', false, false)) {
          indirect(*reg, index, false);
          continue;
        }
      }
      if (auto after = literal(text, 0, "bl", false)) {
        if (auto token = call_operand(text, *after, false, TokenKind::NotBracket)) emit(*token);
      }
    } else if (arch == corvalent::Architecture::ARM_CORTEXM) {
      // A call of the non-secure side (`blxns r4`), or a hand-over to it other than the
      // return of a secure entry (`bxns lr`): code this image does not hold.
      for (const std::string_view mnemonic : {"blxns", "bxns"}) {
        auto after = literal(text, 0, mnemonic, true);
        if (!after) continue;
        auto reg = register_operand(text, *after, 'r', true, true);
        if (!reg || (mnemonic == "bxns" && *reg == "lr")) continue;
        indirect(*reg, index, mnemonic == "bxns", NON_SECURE_CALL_PREFIX);
      }
      if (!out.sites.empty() && out.sites.back().index == index) continue;
      if (auto after = literal(text, 0, "blx", true)) {
        if (auto reg = register_operand(text, *after, 'r', true, true)) {
          indirect(*reg, index, false);
          continue;
        }
      }
      if (auto after = literal(text, 0, "bl", true)) {
        size_t pos = *after;
        if (auto wide = literal(text, pos, ".w", true)) {
          if (spaces(text, *wide)) pos = *wide;
        }
        if (auto token = call_operand(text, pos, true, TokenKind::NotBracket)) {
          emit(*token);
          continue;
        }
      }
      if (auto after = literal(text, 0, "blx", true)) {
        if (auto token = call_operand(text, *after, true, TokenKind::Symbol)) {
          emit(*token);
          continue;
        }
        // An exchange call to an immediate (Thumb to Arm state) is a call all the same.
        auto after_spaces = spaces(text, *after);
        if (after_spaces && *after_spaces < text.size() && text[*after_spaces] == '#') {
          size_t end = *after_spaces;
          while (end < text.size() && !is_space(text[end])) ++end;
          emit(std::string(text.substr(*after_spaces, end - *after_spaces)));
        }
      }
    } else if (arch == corvalent::Architecture::TRICORE) {
      if (auto after = tricore_call(text, "i")) {
        if (auto reg = register_operand(text, *after, 'a', true, false)) {
          indirect(*reg, index, false);
          continue;
        }
      }
      for (std::string_view suffix : {"", "a"}) {
        auto after = tricore_call(text, suffix);
        if (!after) continue;
        if (auto token = call_operand(text, *after, true, TokenKind::NotBracket)) {
          emit(*token);
          break;
        }
      }
    }
  }
  return out;
}

CallGraph parse_callgraph_dot(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read call-graph dot file " + path + ": " + std::strerror(errno));
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) throw std::runtime_error("cannot read call-graph dot file " + path);
  return parse_callgraph_dot_text(buffer.str());
}

CallGraph parse_callgraph_dot_text(std::string_view dot_text) {
  const std::string text = decode_with_replacement(dot_text);
  CallGraph graph;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) end = text.size();
    std::string_view line = strip_chars(std::string_view(text).substr(start, end - start), " \t\f\v");
    start = end + 1;
    if (end < text.size() && text[end] == '\r' && start < text.size() && text[start] == '\n') ++start;

    auto parsed = parse_dot_line(line);
    if (!parsed) continue;
    std::string caller(strip_plt(parsed->first));
    if (!parsed->second) {
      graph.try_emplace(caller);
      continue;
    }
    std::string callee(strip_plt(*parsed->second));
    // The PLT stub's edge to the function it reaches joins two names of one node.
    if (caller == callee && parsed->first != *parsed->second) continue;
    auto& callees = graph[caller];
    if (std::find(callees.begin(), callees.end(), callee) == callees.end()) callees.push_back(std::move(callee));
  }
  return graph;
}

void merge_dot_edges(CallGraph& call_graph, const CallGraph& dot_graph) {
  for (const auto& [caller, dot_callees] : dot_graph) {
    auto it = call_graph.find(caller);
    if (it == call_graph.end()) {
      call_graph.emplace(caller, dot_callees);
      continue;
    }
    std::vector<std::string>& callees = it.value();
    std::unordered_set<std::string> had(callees.begin(), callees.end());
    for (const auto& callee : dot_callees) {
      if (had.insert(callee).second) callees.push_back(callee);
    }
  }
}

}  // namespace hollenby
