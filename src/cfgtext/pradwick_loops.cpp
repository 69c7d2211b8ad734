/*
 * Finds the loops of one function from its blocks' instruction text and successor lists, and works
 * out how often a loop body runs. analyze_loops drives the work: it splits rows into instruction
 * lines, takes recursive calls out of the edges, labels the edges, computes dominators, gathers
 * back edges into loops and then has the exit tests counted. trips_from_guard counts one exit test
 * by combining the limit, the counter's single step and its value on entry; the constants come
 * from reaching_immediate, which searches backwards through predecessors. A value that cannot be
 * proved ends in a refusal with a reason and a stage, not in a guess. State kept between calls is
 * limited to constant tables, built once on first use.
 */
#include "cfgtext/pradwick_loops.h"
#include "support/text.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <limits>
#include <unordered_set>

namespace pradwick {

// ---- integers -------------------------------------------------------------------------

std::string int_text(Int value) {
  // The digit loop below runs only while the magnitude is non-zero, so without this test 0 would
  // print as an empty string.
  if (value == 0) return "0";
  bool negative = value < 0;
  // Work on the magnitude as unsigned so that the most negative value prints too.
  unsigned __int128 magnitude = negative ? -static_cast<unsigned __int128>(value) : static_cast<unsigned __int128>(value);
  // Digits are collected lowest first with the sign last, then read backwards: -120 is stored as
  // "021-" and returned as "-120".
  std::string digits;
  while (magnitude) {
    digits.push_back(static_cast<char>('0' + static_cast<int>(magnitude % 10)));
    magnitude /= 10;
  }
  if (negative) digits.push_back('-');
  return {digits.rbegin(), digits.rend()};
}

// Writes a step with its sign in front, so that 4 reads "+4", 0 reads "+0" and -4 reads "-4".
std::string signed_text(Int value) { return value >= 0 ? "+" + int_text(value) : int_text(value); }

namespace {

// Signed overflow is undefined in C++, so sums, differences and products of values read from
// instructions go through these helpers. An empty result means the exact value does not fit, and
// callers turn it into "not known".
std::optional<Int> checked_add(Int a, Int b) {
  Int r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}
std::optional<Int> checked_sub(Int a, Int b) {
  Int r;
  if (__builtin_sub_overflow(a, b, &r)) return std::nullopt;
  return r;
}
std::optional<Int> checked_mul(Int a, Int b) {
  Int r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}
// value * 2^amount, none when it does not fit.
std::optional<Int> checked_lsl(Int value, Int amount) {
  // A shift by a negative count is undefined in C++, so it is refused before any shift is formed.
  if (amount < 0) return std::nullopt;
  // Zero stays zero however far it is shifted, so it is answered before the limit on the amount
  // applies.
  if (value == 0) return Int(0);
  // Up to 126 the power of two itself still fits the signed type, and checked_mul catches a
  // product that does not. Multiplying instead of shifting also gives negative values their
  // arithmetic result: -3 by 2 becomes -12.
  if (amount >= 127) return std::nullopt;
  return checked_mul(value, Int(1) << static_cast<int>(amount));
}

// Compares register names and mnemonics without regard to case. The casts are needed because
// std::tolower is undefined for a negative char.
bool equals_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

using text::join;

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // An empty pattern is found at whatever position the search starts from, so the loop below would
  // not end.
  if (from.empty()) return;
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Continues behind the inserted text, so that a replacement which contains the pattern is not
    // replaced again.
    pos += to.size();
  }
}


// Orders ids by their numeric value; as text, "0x9" would sort after "0x10".
Int addr_key(const std::string& id) { return addr_int(id).value_or(0); }

// Blocks in ascending address order, a block that is no address counting as 0; the sort
// is stable over the set's own order.
std::vector<std::string> by_address(const BlockSet& blocks) {
  std::vector<std::string> out(blocks.begin(), blocks.end());
  std::stable_sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) { return addr_key(a) < addr_key(b); });
  return out;
}

// The lookups in this file return references, so a missing key needs an empty list that outlives
// the call.
const std::vector<std::string> kNoLines;
// An edge may lead to a block that has no row; such a block reads as one without instructions.
const std::vector<std::string>& lines_of(const AsmMap& asm_by_addr, const std::string& block) {
  auto it = asm_by_addr.find(block);
  return it == asm_by_addr.end() ? kNoLines : it->second;
}
// A block without incoming edges has no key in the map, so an absent entry means "no
// predecessors", not an error.
const std::vector<std::string>& preds_of(const PredMap& preds, const std::string& block) {
  auto it = preds.find(block);
  return it == preds.end() ? kNoLines : it->second;
}

}  // namespace

// ---- tables ---------------------------------------------------------------------------

const std::vector<Architecture>& loop_architectures() {
  // unknown_arch lists the names in this order. parse_arch accepts by the branch tables and not by
  // this list, so an architecture added to one has to be added to the other, or the message will
  // disagree with what is accepted.
  static const std::vector<Architecture> archs{Architecture::ARM_CORTEXM, Architecture::AARCH64, Architecture::TRICORE};
  return archs;
}

Architecture parse_arch(std::string_view name) {
  const auto arch = corvalent::architecture_from_name(name);
  // A name can be known to the program and still have no branch table here; both cases end in the
  // same error.
  if (arch && branch_conds_of(*arch)) return *arch;
  // This call throws, which is why the function needs no return value after it.
  unknown_arch(name);
}

void unknown_arch(std::string_view name) {
  std::string choices;
  for (Architecture a : loop_architectures())
    choices += (choices.empty() ? "" : ", ") + pyformat::str_repr(corvalent::short_name(a));
  throw std::invalid_argument("Unknown arch " + pyformat::str_repr(name) + ". Choose from: [" + choices + "]");
}

namespace {

// Holds one row per condition with the mnemonics of the three architectures, then turns it round
// into a lookup by mnemonic. On Cortex-M "beq" yields "ne=fallthrough" and "eq=taken". The part
// before "=" is the condition under which that edge is followed, and cont_condition cuts it out
// again, so the spelling of the labels is part of the logic.
const std::map<Architecture, BranchConds>& all_branch_conds() {
  static const auto tables = [] {
    struct Row {
      const char* fallthrough;
      const char* taken;
      std::vector<const char*> cortexm, aarch64, tricore;
    };
    const std::vector<Row> rows{
        {"ne=fallthrough", "eq=taken", {"beq"}, {"b.eq"}, {"jeq", "jeq.a"}},
        {"eq=fallthrough", "ne=taken", {"bne"}, {"b.ne"}, {"jne", "jne.a", "jned", "jnei"}},
        {"le=fallthrough", "gt=taken", {"bgt"}, {"b.gt"}, {"jgtz"}},
        {"ge=fallthrough", "lt=taken", {"blt"}, {"b.lt"}, {"jlt", "jltz"}},
        {"lt=fallthrough", "ge=taken", {"bge"}, {"b.ge"}, {"jge", "jgez"}},
        {"gt=fallthrough", "le=taken", {"ble"}, {"b.le"}, {"jlez"}},
        {"ls=fallthrough", "hi=taken", {"bhi"}, {"b.hi"}, {}},
        {"hi=fallthrough", "ls=taken", {"bls"}, {"b.ls"}, {}},
        {"cc=fallthrough", "cs=taken", {"bcs"}, {"b.cs", "b.hs"}, {}},
        {"cs=fallthrough", "cc=taken", {"bcc"}, {"b.cc", "b.lo"}, {}},
        {"lo=fallthrough", "hs=taken", {"bhs"}, {}, {"jge.u"}},
        {"hs=fallthrough", "lo=taken", {"blo"}, {}, {"jlt.u"}},
        {"pl=fallthrough", "mi=taken", {"bmi"}, {"b.mi"}, {}},
        {"mi=fallthrough", "pl=taken", {"bpl"}, {"b.pl"}, {}},
        {"vc=fallthrough", "vs=taken", {"bvs"}, {"b.vs"}, {}},
        {"vs=fallthrough", "vc=taken", {"bvc"}, {"b.vc"}, {}},
        {"nz=fallthrough", "z=taken", {"cbz"}, {"cbz"}, {"jz", "jz.a"}},
        {"z=fallthrough", "nz=taken", {"cbnz"}, {"cbnz"}, {"jnz", "jnz.a", "loop", "loopu"}},
        {"nz=fallthrough", "z-bit=taken", {}, {"tbz"}, {"jz.t"}},
        {"z=fallthrough", "nz-bit=taken", {}, {"tbnz"}, {"jnz.t"}},
    };
    // An architecture gets an entry only through a mnemonic listed for it. That is what makes
    // branch_conds_of return null for the others.
    std::map<Architecture, BranchConds> out;
    for (const auto& row : rows) {
      for (const char* m : row.cortexm) out[Architecture::ARM_CORTEXM][m] = {row.fallthrough, row.taken};
      for (const char* m : row.aarch64) out[Architecture::AARCH64][m] = {row.fallthrough, row.taken};
      for (const char* m : row.tricore) out[Architecture::TRICORE][m] = {row.fallthrough, row.taken};
    }
    return out;
  }();
  return tables;
}

}  // namespace

// Null means that loops are not read for this architecture. Otherwise the pointer stays valid
// until the program ends, because it leads into a static table.
const BranchConds* branch_conds_of(Architecture arch) {
  const auto& tables = all_branch_conds();
  auto it = tables.find(arch);
  return it == tables.end() ? nullptr : &it->second;
}

// Recognises a call by the start of its instruction line. The Cortex-M pattern wants white space
// after the mnemonic, so the conditional branches "blt" and "ble" are not taken for "bl", and "blx
// lr" is left out because it jumps to the return address. With the null returned for other
// architectures, callers treat no line as a call.
const Pattern* call_ops_of(Architecture arch) {
  static const Pattern cortexm(R"(^(?:bl(?:eq|ne|cs|cc|hs|mi|pl|vs|vc|hi|ge|gt|al)?(?:\.w)?\s|blx\s+(?!lr\b)))", true);
  static const Pattern aarch64(R"(^(?:bl\b|blr(?:aa|ab|aaz|abz)?\b))", true);
  static const Pattern tricore(R"(^(?:f?call[ai]?|jl[ai]?)\b)", true);
  switch (arch) {
    case Architecture::ARM_CORTEXM: return &cortexm;
    case Architecture::AARCH64: return &aarch64;
    case Architecture::TRICORE: return &tricore;
    default: return nullptr;
  }
}

namespace {
// These literals are spliced into the patterns below by string concatenation. The number macro
// opens a capture group of its own and so moves the numbers of later groups: in the add/sub fold
// pattern the immediate is group 4 and its shift group 5, which fold_of relies on.
#define PRADWICK_NUM R"((-?(?:0x[0-9a-fA-F]+|\d+)))"
#define PRADWICK_W R"((?:\.w|\.n)?)"
#define PRADWICK_SHIFT R"((?:\s*,\s*lsl\s*#(?P<shift>\d+))?)"
}  // namespace

// The entries fill the members of Patterns by position, so a new pattern must stand where its
// member is declared; two swapped entries would still compile. The anchors at the end matter as
// well: "add r3, r3, #1" is a step, while "add r3, r3, r2" must not match as one.
const Patterns& patterns() {
  static const Patterns p{
      Pattern(R"(^(?:cmp|cmn|cmpb))" PRADWICK_W R"(\s+(?P<reg>[a-z]\w*)\s*,\s*#?(?P<imm>-?(?:0x[0-9a-fA-F]+|\d+)))" PRADWICK_SHIFT R"(\s*$)", true),
      Pattern(R"(^(?:cbz|cbnz)\s+([a-z]\w*)\s*,)", true),
      Pattern(R"(^(?P<op>add|sub)(?P<flags>s?)(?:w|\.w|\.n)?\s+(?P<dst>[a-z]\w*)\s*,\s*(?:(?P<src>[a-z]\w*)\s*,\s*)?#?(?P<imm>-?(?:0x[0-9a-fA-F]+|\d+)))" PRADWICK_SHIFT R"(\s*$)", true),
      Pattern(R"(^(?:movs?|mov\.(?:a|aa|d)))" PRADWICK_W R"(\s+(?P<dst>[a-z]\w*)\s*,\s*(?P<src>[a-z]\w*)\s*$)", true),
      Pattern(R"(^(add|sub)(?:s|w|\.w|s\.w)?\s+([a-z]\w*)\s*,\s*(?:([a-z]\w*)\s*,\s*)?#?)" PRADWICK_NUM R"((?:\s*,\s*lsl\s*#(\d+))?\s*$)", true),
      Pattern(R"(^(add|sub)(?:s|\.w|s\.w)?\s+([a-z]\w*)\s*,\s*([a-z]\w*)\s*,\s*([a-z]\w*)\s*,\s*(lsl|lsr|asr)\s*#(\d+)\s*$)", true),
      Pattern(R"(^(lsl|lsr|asr)(?:s|\.w|s\.w)?\s+([a-z]\w*)\s*,\s*([a-z]\w*)\s*,\s*#(\d+)\s*$)", true),
      Pattern(R"(^(?:ands|tst)(?:\.w|\.n)?\s+(?P<reg>[a-z]\w*)\s*,\s*(?:(?P<src>[a-z]\w*)\s*,\s*)?#(?P<mask>0x[0-9a-fA-F]+|\d+)\s*$)", true),
      Pattern(R"(^(uxtb|uxth|sxtb|sxth)(?:\.w)?\s+([a-z]\w*)\s*,)", true),
      Pattern(R"(^(?:movs?|movw|movz|mov\.[au]))" PRADWICK_W R"(\s+(?P<dst>[a-z]\w*)\s*,\s*#?(?P<imm>-?(?:0x[0-9a-fA-F]+|\d+)))" PRADWICK_SHIFT R"(\s*$)", true),
      Pattern(R"(^(?:cmp|cmn|cmpb))" PRADWICK_W R"(\s+(?P<reg>[a-z]\w*)\s*,\s*(?P<other>[a-z]\w*)\s*$)", true),
      Pattern(R"(^(?:jeq|jne|jlt|jge)(?:\.u)?\s+(?P<reg>[a-z]\w*)\s*,\s*(?P<other>[a-z]\w*)\s*,)", true),
      Pattern(R"(^(?:jz|jnz)(?:\.a)?\s+(?P<reg>[a-z]\w*)\s*,)", true),
      Pattern(R"(^loop\s+(?P<reg>[a-z]\w*)\s*,)", true),
      Pattern(R"(^(?:jeq|jne|jlt|jge|jlt\.u|jge\.u)\s+([a-z]\w*)\s*,\s*#?)" PRADWICK_NUM R"(\s*,)", true),
      Pattern(R"(^(?:b|bl|blx|bx|blr|br|brk|cbn?z|tbn?z|b\.\w+|b(?:eq|ne|gt|lt|ge|le|hi|ls|cs|cc|hs|lo|mi|pl|vs|vc)(?:\.w)?|j\w*|f?call[ai]?|jl[ai]?|ret\w*|loopu?|rfe|rfm|fret|svc|nop|dsb|dmb|isb|wfi|wfe)$)", true),
  };
  return p;
}

// The lowest and highest value that a narrowing instruction leaves unchanged, both included. A
// counter that reaches 300 comes out of "uxtb" as 44, so trips_from_guard refuses a range that
// leaves these bounds. The mnemonic must already be in lower case.
std::optional<std::pair<Int, Int>> truncation_range(std::string_view mnemonic) {
  if (mnemonic == "uxtb") return std::pair<Int, Int>{0, 255};
  if (mnemonic == "uxth") return std::pair<Int, Int>{0, 65535};
  if (mnemonic == "sxtb") return std::pair<Int, Int>{-128, 127};
  if (mnemonic == "sxth") return std::pair<Int, Int>{-32768, 32767};
  return std::nullopt;
}

namespace {
bool one_of(std::string_view s, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}
}  // namespace

// The conditions under which a counter that rises towards its limit stays in the loop. Inequality
// is in this list and in the falling one, because it stops at the limit from either side.
bool cont_up(std::string_view c) { return one_of(c, {"ne", "nz", "lt", "lo", "mi", "le", "ls"}); }
bool cont_down(std::string_view c) { return one_of(c, {"ne", "nz", "gt", "hi", "pl", "ge", "hs"}); }
// Under these conditions the loop still goes on when the counter equals the limit, which costs one
// lap more than the strict forms.
bool cont_inclusive(std::string_view c) { return one_of(c, {"le", "ls", "ge", "hs"}); }

// The left side is a fragment of a refusal sentence and the right side its short form. "is
// updated", for example, occurs in "r3 is updated 2 times in the loop body". Rewording a refusal
// further down therefore means checking that its fragment still occurs in it.
const std::vector<std::pair<std::string, std::string>>& reason_tokens() {
  static const std::vector<std::pair<std::string, std::string>> tokens{
      {"recursive call", "recursion"},
      {"no exit test", "no-exit-test"},
      {"written inside the loop", "limit-varies-per-lap"},
      {"is computed, not constant", "limit-computed"},
      {"no definition of", "limit-is-parameter"},
      {"different constants", "limit-path-dependent"},
      {"more than", "limit-too-far-back"},
      {"limit is neither", "limit-not-immediate"},
      {"no register add/sub of", "step-not-in-register"},
      {"is updated", "step-path-dependent"},
      {"no single induction step", "no-induction-step"},
      {"is not constant on entry", "init-not-constant"},
      {"no constant initialiser", "init-not-visible"},
      {"no single preheader", "no-preheader"},
      {"that is a bit test, not a compare", "mask-is-a-bit-test"},
      {"the counter wraps", "counter-wraps"},
      {"not a countable range", "not-countable"},
      {"condition not recognised", "condition-unknown"},
      {"no instructions", "empty-guard"},
  };
  return tokens;
}

// Whether a call may change the register under the calling convention: on Cortex-M that is r0 to
// r3, r12 and lr. reaching_immediate uses this so that a constant loaded before a call is not
// believed after it. An unlisted register or architecture counts as preserved.
bool call_clobbers(Architecture arch, std::string_view reg) {
  const std::string r = lower(reg);
  auto numbered = [&](std::string_view prefix, int lo, int hi) {
    if (!r.starts_with(prefix) || r.size() == prefix.size()) return false;
    std::string_view digits = std::string_view(r).substr(prefix.size());
    // The length limit comes before std::stoi, which would throw on a number too long for an int.
    if (digits.size() > 2 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    // A leading zero is not part of a register name, so "r03" is not read as r3.
    if (digits.size() == 2 && digits[0] == '0') return false;
    int n = std::stoi(std::string(digits));
    return n >= lo && n <= hi;
  };
  if (arch == Architecture::ARM_CORTEXM)
    return numbered("r", 0, 3) || numbered("r", 12, 12) || numbered("r", 14, 14) || r == "ip" || r == "lr";
  if (arch == Architecture::AARCH64)
    return numbered("x", 0, 18) || numbered("w", 0, 18) || numbered("x", 30, 30) || numbered("w", 30, 30) || r == "lr";
  if (arch == Architecture::TRICORE) return numbered("d", 0, 7) || numbered("a", 2, 7) || numbered("e", 0, 6) || numbered("p", 2, 6);
  return false;
}

// ---- text primitives ------------------------------------------------------------------

namespace {
using text::is_space;
}  // namespace


// Searches from the end for the last line that is not blank and returns its first word in lower
// case, the key of the branch tables. Text without such a line gives an empty string, for which
// the tables have no entry.
std::string last_opcode(std::string_view asm_text) {
  auto lines = split_lines(strip(asm_text));
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string_view line = strip(*it);
    if (line.empty()) continue;
    size_t end = 0;
    while (end < line.size() && !is_space(line[end])) ++end;
    return lower(line.substr(0, end));
  }
  return "";
}

// A missing cell becomes the single line "nan", the text Python gives for a missing value, while a
// blank cell yields no lines at all. The "nan" line matches no instruction pattern and writes no
// register, but a block holding it does not count as empty.
std::vector<std::string> instrs(const std::optional<std::string>& cell) {
  std::string_view text = cell ? std::string_view(*cell) : std::string_view("nan");
  std::vector<std::string> out;
  for (auto line : split_lines(strip(text))) {
    auto s = strip(line);
    if (!s.empty()) out.emplace_back(s);
  }
  return out;
}

namespace {
// Python's int(text, base) for bases 10 and 16 (no underscores); none when it does not parse
// or does not fit 127 bits.
std::optional<Int> parse_int(std::string_view text, int base) {
  text = strip(text);
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  // The prefix is optional in base 16: "0x1f" and "1f" both give 31. A bare "0x" is left empty
  // here and refused by the next test.
  if (base == 16 && text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
  if (text.empty()) return std::nullopt;
  // The value is built as a non-negative number and negated last. The negation therefore cannot
  // overflow, and the most negative value of the type does not parse.
  Int value = 0;
  for (char ch : text) {
    int d;
    if (ch >= '0' && ch <= '9') d = ch - '0';
    else if (base == 16 && ch >= 'a' && ch <= 'f') d = ch - 'a' + 10;
    else if (base == 16 && ch >= 'A' && ch <= 'F') d = ch - 'A' + 10;
    else return std::nullopt;
    auto m = checked_mul(value, base);
    if (!m) return std::nullopt;
    auto a = checked_add(*m, d);
    if (!a) return std::nullopt;
    value = *a;
  }
  return negative ? -value : value;
}
}  // namespace

// Chooses the base by looking behind the minus signs, so "-0x10" gives -16 and "10" gives 10. The
// loop accepts several signs but parse_int takes only one, so "--5" still fails.
std::optional<Int> num(std::string_view text) {
  std::string l = lower(text);
  size_t i = 0;
  while (i < l.size() && l[i] == '-') ++i;
  int base = std::string_view(l).substr(i).starts_with("0x") ? 16 : 10;
  return parse_int(text, base);
}

// Reads the "imm" group and applies the optional left shift: "cmp r3, #1, lsl #12" gives 4096.
std::optional<Int> imm_of(const Match& match) {
  auto value = num(match.group("imm").value_or(""));
  if (!value) return std::nullopt;
  // Some patterns have no shift group at all, others have one that took no part in the match. Both
  // mean an unshifted value, but the group must be known to exist before it is asked for.
  if (!match.has_group("shift")) return value;
  auto shift = match.group("shift");
  if (!shift || shift->empty()) return value;
  auto amount = parse_int(*shift, 10);
  // A shift was written but cannot be read, so the unshifted value would be wrong; the result is
  // none.
  if (!amount) return std::nullopt;
  return checked_lsl(*value, *amount);
}

// Takes the first operand as the one an instruction writes, after ruling out mnemonics that write
// no register there. "ldr r3, [r2]" writes r3, whereas "str r3, [r2]" and "cmp r3, #4" do not.
bool writes(std::string_view instr, std::string_view reg) {
  size_t b = 0;
  while (b < instr.size() && is_space(instr[b])) ++b;
  instr.remove_prefix(b);
  if (instr.empty()) return false;
  size_t e = 0;
  while (e < instr.size() && !is_space(instr[e])) ++e;
  std::string mnemonic = lower(instr.substr(0, e));
  // The pattern covers the whole mnemonic, so "bic" is not mistaken for a branch although it
  // begins with "b".
  if (patterns().branchish.match(mnemonic)) return false;
  for (std::string_view prefix : {"st", "push", "cmp", "cmn", "tst", "teq"})
    if (std::string_view(mnemonic).starts_with(prefix)) return false;
  std::string_view rest = instr.substr(e);
  size_t r = 0;
  while (r < rest.size() && is_space(rest[r])) ++r;
  rest.remove_prefix(r);
  if (rest.empty()) return false;
  std::string_view dest = strip(rest.substr(0, rest.find(',')));
  return lower(dest) == lower(reg);
}

// Addresses are read as hexadecimal with or without the prefix, so "0x100" and "100" name the same
// place.
std::optional<Int> addr_int(std::string_view addr) { return parse_int(addr, 16); }
// The "nan" that stands for a missing cell is not a hexadecimal number, so a missing address gives
// none.
std::optional<Int> addr_int_cell(const std::optional<std::string>& addr) {
  return addr_int(addr ? std::string_view(*addr) : std::string_view("nan"));
}

// ---- edge labels ----------------------------------------------------------------------

std::vector<LabelledEdge> edge_conditions(std::string_view asm_text, const std::vector<std::string>& block_edges,
                                          const std::optional<std::string>& to_addr, const BranchConds& branch_conds) {
  // Pairs each successor with the label of the branch that ends the block. For a block that ends
  // at 0x108 with the successors 0x100 and 0x108, the second is the fallthrough and the first the
  // taken edge, whatever order the table lists them in.
  std::string opcode = last_opcode(asm_text);
  const LabelPair* labels = nullptr;
  if (auto it = branch_conds.find(opcode); it != branch_conds.end()) labels = &it->second;
  // The name is looked up as written first, and only then without its width suffix, so "beq.w"
  // finds the entry of "beq".
  if (!labels && (opcode.ends_with(".w") || opcode.ends_with(".n"))) {
    if (auto it = branch_conds.find(std::string_view(opcode).substr(0, opcode.size() - 2)); it != branch_conds.end())
      labels = &it->second;
  }
  auto fallthrough = addr_int_cell(to_addr);
  std::vector<size_t> positions;
  for (size_t i = 0; i < block_edges.size(); ++i)
    if (fallthrough && addr_int(block_edges[i]) == fallthrough) positions.push_back(i);
  // The end address decides only when exactly one successor lies there. With none or several, the
  // position in the list decides instead.
  bool resolved = fallthrough && positions.size() == 1;
  std::vector<LabelledEdge> out;
  for (size_t i = 0; i < block_edges.size(); ++i) {
    LabelledEdge edge{block_edges[i], std::nullopt};
    if (labels) {
      // Index 0 gets the fallthrough label and 1 the taken one. Once the fallthrough is known the
      // other successors count as taken; when going by position, a third successor stays without a
      // label.
      size_t index = resolved ? (i == positions[0] ? 0 : 1) : i;
      if (index == 0) edge.label = labels->fallthrough;
      else if (index == 1) edge.label = labels->taken;
    }
    out.push_back(std::move(edge));
  }
  return out;
}

// Takes the bare condition out of an edge label: "ne=fallthrough" gives "ne" and "nz-bit=taken"
// gives "nz". A label without "=" is used whole, because substr then runs to the end.
std::optional<std::string> cont_condition(const std::optional<std::string>& label) {
  if (!label || label->empty()) return std::nullopt;
  std::string head = label->substr(0, label->find('='));
  replace_all(head, "-bit", "");
  return lower(strip(head));
}

// ---- graph primitives -----------------------------------------------------------------

PredMap predecessors(const EdgeMap& edges) {
  // Only blocks that are some edge's target get a key, so the map has to be read through preds_of.
  // A successor that is listed twice also enters its source twice.
  PredMap preds;
  for (const auto& [src, succs] : edges)
    for (const auto& s : succs) preds[s].push_back(src);
  return preds;
}

// Finds the immediate dominator of the blocks reachable from the entry by refining estimates until
// a pass changes nothing. The entry is recorded as its own dominator, which ends upward walks.
// Unreachable blocks get no dominator; the visited set goes back to the caller as the set of
// reachable blocks.
Dominators immediate_dominators(const std::string& entry, const EdgeMap& edges, const PredMap& preds) {
  std::vector<std::string> postorder;
  std::set<std::string> visited{entry};
  // An explicit stack of blocks with the index of their next successor replaces recursion, so a
  // long chain of blocks cannot exhaust the call stack.
  std::vector<std::pair<std::string, size_t>> stack{{entry, 0}};
  while (!stack.empty()) {
    auto [block, index] = stack.back();
    stack.pop_back();
    auto it = edges.find(block);
    const auto& succs = it == edges.end() ? kNoLines : it->second;
    if (index < succs.size()) {
      // The block goes back with its next index before the successor is pushed, so the successor
      // is finished first and the block enters the postorder after it.
      stack.emplace_back(block, index + 1);
      const std::string& next = succs[index];
      if (visited.insert(next).second) stack.emplace_back(next, 0);
    } else {
      postorder.push_back(block);
    }
  }
  // In reverse postorder a block comes before its successors except along retreating edges, so
  // most estimates are right after the first pass.
  std::vector<std::string> rpo(postorder.rbegin(), postorder.rend());
  std::unordered_map<std::string, size_t> rpo_num;
  for (size_t i = 0; i < rpo.size(); ++i) rpo_num[rpo[i]] = i;
  std::unordered_map<std::string, std::string> idom{{entry, entry}};
  // Climbs from both blocks until the paths meet, moving the one with the larger number, which is
  // farther from the entry. With A leading to B and C and both leading to D, the order is A, C, B,
  // D; intersecting C and B climbs from each to A, the dominator of D.
  auto intersect = [&](std::string left, std::string right) {
    while (left != right) {
      while (rpo_num.at(left) > rpo_num.at(right)) left = idom.at(left);
      while (rpo_num.at(right) > rpo_num.at(left)) right = idom.at(right);
    }
    return left;
  };
  // A predecessor behind a back edge has no estimate in the first pass, and one found later can
  // move a dominator further up, so the passes repeat until nothing changes.
  bool changed = true;
  while (changed) {
    changed = false;
    for (const auto& block : rpo) {
      if (block == entry) continue;
      std::optional<std::string> candidate;
      for (const auto& p : preds_of(preds, block)) {
        // Unreachable predecessors must not weaken the result, and those without an estimate have
        // nothing to climb from: the lookups in intersect would throw.
        if (!rpo_num.contains(p) || !idom.contains(p)) continue;
        candidate = candidate ? intersect(p, *candidate) : p;
      }
      if (candidate) {
        auto cur = idom.find(block);
        if (cur == idom.end() || cur->second != *candidate) {
          idom[block] = *candidate;
          changed = true;
        }
      }
    }
  }
  return {std::move(idom), std::move(visited)};
}

bool dominates(const std::unordered_map<std::string, std::string>& idom, const std::string& ancestor,
               const std::string& node) {
  // A block dominates itself even when it is unreachable, so an edge from a block to itself counts
  // as a back edge anywhere in the graph.
  if (ancestor == node) return true;
  std::string current = node;
  for (auto it = idom.find(current); it != idom.end(); it = idom.find(current)) {
    const std::string& parent = it->second;
    // Only the entry is its own parent, so the top of the tree is reached; without this test the
    // walk would stay here for good.
    if (parent == current) return false;
    if (parent == ancestor) return true;
    current = parent;
  }
  return false;
}

// Runs a depth-first search from each root that is still unvisited and collects the edges that
// lead back to a block on the current path. Later roots serve the blocks that earlier ones did not
// reach. The result depends on the order of roots and successors, so it tells that a cycle exists
// rather than which edge is its true end.
EdgeSet retreating_edges(const std::vector<std::string>& roots, const EdgeMap& edges) {
  EdgeSet retreating;
  std::unordered_set<std::string> visited;
  for (const auto& root : roots) {
    if (visited.contains(root)) continue;
    visited.insert(root);
    // The current path is kept apart from the visited set: an edge to a visited block that is
    // already finished closes no cycle.
    std::unordered_set<std::string> on_stack{root};
    std::vector<std::pair<std::string, size_t>> stack{{root, 0}};
    while (!stack.empty()) {
      auto [block, index] = stack.back();
      stack.pop_back();
      auto it = edges.find(block);
      const auto& succs = it == edges.end() ? kNoLines : it->second;
      if (index < succs.size()) {
        stack.emplace_back(block, index + 1);
        const std::string& next = succs[index];
        if (on_stack.contains(next)) {
          retreating.emplace(block, next);
        } else if (!visited.contains(next)) {
          visited.insert(next);
          on_stack.insert(next);
          stack.emplace_back(next, 0);
        }
      } else {
        // With its successors done the block leaves the path, so later edges to it are no longer
        // retreating.
        on_stack.erase(block);
      }
    }
  }
  return retreating;
}

// Collects the blocks that reach the latch without passing the header, by walking predecessors
// backwards. The header is in the set from the start and is not pushed, which stops the walk
// there. With H leading to B, B to L and L back to H, the body is H, L and B; a block that loops
// to itself is a body of one.
BlockSet natural_loop_body(const std::string& header, const std::string& latch, const PredMap& preds) {
  BlockSet body{header};
  std::vector<std::string> stack;
  if (latch != header) {
    body.insert(latch);
    stack.push_back(latch);
  }
  while (!stack.empty()) {
    std::string block = stack.back();
    stack.pop_back();
    for (const auto& p : preds_of(preds, block))
      if (body.insert(p).second) stack.push_back(p);
  }
  return body;
}

// ---- reaching constants ---------------------------------------------------------------

std::optional<std::string> copy_source(std::string_view instr, std::string_view dst) {
  // Gives the source of a plain register move into `dst`: "mov r3, r5" read for r3 gives "r5".
  auto m = patterns().mov_reg.match(instr);
  if (!m || !equals_ci(*m->group("dst"), dst)) return std::nullopt;
  std::string src(*m->group("src"));
  // A move of a register onto itself names no other place to look, so it is not treated as a copy.
  if (equals_ci(src, dst)) return std::nullopt;
  return src;
}

// Applies a shift to a constant known at this point; none means that the amount is negative or a
// left shift does not fit.
std::optional<Int> shift_value(Int value, std::string_view kind, Int amount) {
  if (amount < 0) return std::nullopt;
  if (kind == "lsl") return checked_lsl(value, amount);
  if (kind == "lsr") {
    // Constants are held as plain signed numbers, but a logical right shift works on a bit
    // pattern, here the low 32 bits: -1 shifted right by 28 gives 15.
    Int low = value & Int(0xFFFFFFFF);
    return amount >= 64 ? Int(0) : Int(low >> static_cast<int>(amount));
  }
  // Past this amount only the sign is left, 0 or -1, and shifting by the full width of the type
  // would be undefined.
  if (amount >= 127) return value < 0 ? Int(-1) : Int(0);
  return value >> static_cast<int>(amount);
}

namespace {

// A foldable write: its source registers in operand order and how their values combine.
struct Fold {
  // combine reads the values by position, so they must be passed in the order of `sources`.
  std::vector<std::string> sources;
  std::function<std::optional<Int>(const std::vector<Int>&)> combine;
};

// Recognises an add or subtract of a shifted register, a shift by an immediate, and an add or
// subtract of an immediate. It counts only when `dst` is the destination. Nothing is evaluated
// here: the lambdas capture copies, and reaching_immediate calls them once the source values are
// known.
std::optional<Fold> fold_of(std::string_view instr, std::string_view dst) {
  const auto& p = patterns();
  if (auto m = p.fold_shifted.match(instr); m && equals_ci(*m->group(2), dst)) {
    int sign = lower(*m->group(1)) == "add" ? 1 : -1;
    std::string kind = lower(*m->group(5));
    auto amount = num(*m->group(6));
    std::string left(*m->group(3)), right(*m->group(4));
    if (amount) {
      Int a = *amount;
      // When both operands are the same register it is resolved only once: "add r3, r2, r2, lsl
      // #2" with r2 = 5 gives 5 + 20 = 25.
      if (equals_ci(left, right))
        return Fold{{left}, [=](const std::vector<Int>& v) -> std::optional<Int> {
                      auto s = shift_value(v[0], kind, a);
                      if (!s) return std::nullopt;
                      auto t = checked_mul(*s, sign);
                      return t ? checked_add(v[0], *t) : std::nullopt;
                    }};
      // Only the second operand is shifted: "add r3, r2, r1, lsl #2" with r2 = 100 and r1 = 3
      // gives 112, and the same "sub" gives 88.
      return Fold{{left, right}, [=](const std::vector<Int>& v) -> std::optional<Int> {
                    auto s = shift_value(v[1], kind, a);
                    if (!s) return std::nullopt;
                    auto t = checked_mul(*s, sign);
                    return t ? checked_add(v[0], *t) : std::nullopt;
                  }};
    }
  }
  if (auto m = p.fold_shift.match(instr); m && equals_ci(*m->group(2), dst)) {
    std::string kind = lower(*m->group(1));
    if (auto amount = num(*m->group(4))) {
      Int a = *amount;
      return Fold{{std::string(*m->group(3))},
                  [=](const std::vector<Int>& v) -> std::optional<Int> { return shift_value(v[0], kind, a); }};
    }
  }
  if (auto m = p.fold_imm.match(instr); m && equals_ci(*m->group(2), dst)) {
    int sign = lower(*m->group(1)) == "add" ? 1 : -1;
    auto imm = num(*m->group(4));
    std::optional<Int> shifted = imm;
    if (imm && m->group(5)) {
      auto amount = num(*m->group(5));
      shifted = amount ? checked_lsl(*imm, *amount) : std::nullopt;
    }
    std::optional<Int> delta = shifted ? checked_mul(*shifted, sign) : std::nullopt;
    if (delta) {
      Int d = *delta;
      // The form with two operands, "adds r3, #4", reads its own destination, so the search goes
      // on for that register above this line.
      std::string source = m->group(3) ? std::string(*m->group(3)) : std::string(dst);
      return Fold{{source}, [=](const std::vector<Int>& v) -> std::optional<Int> { return checked_add(v[0], d); }};
    }
  }
  return std::nullopt;
}

Reach refuse(std::string reason) { return Reach{std::nullopt, "", std::move(reason)}; }

}  // namespace

// The constant a register holds just before line `before` of a block, or at the block's end when
// that is none. The search goes backwards over the predecessors and stops on a path at the nearest
// write. An immediate move gives a value; a copy or fold is resolved through its source registers
// by recursion. One path without a usable constant refuses the whole, and so does a write inside
// `body`, the loop in question.
Reach reaching_immediate(const std::string& reg, const std::string& block, std::optional<size_t> before,
                         const BlockSet& body, const AsmMap& asm_by_addr, const PredMap& preds,
                         std::optional<Architecture> arch, int max_blocks, int hops) {
  // The AArch64 zero registers read as 0 whatever was written to them.
  if (equals_ci(reg, "wzr") || equals_ci(reg, "xzr")) return Reach{Int(0), reg + " is the zero register", ""};
  // Without an architecture there is no call pattern, and calls are then not seen as writes.
  const Pattern* calls = arch ? call_ops_of(*arch) : nullptr;
  const bool clobbered_by_calls = calls && call_clobbers(*arch, reg);
  std::unordered_set<std::string> seen;
  std::vector<std::pair<std::string, std::optional<size_t>>> frontier{{block, before}};
  std::set<Int> values;
  std::set<std::string> evidence;
  // The start block is searched only above `before` at first and stays open: the search
  // reaching it again around a cycle reads the whole of it, whose lower lines then run
  // before the read.
  while (!frontier.empty()) {
    auto [addr, cutoff] = frontier.back();
    frontier.pop_back();
    // True when the start block comes up a second time, now without a cutoff: its own lines below
    // the read can then supply the value.
    const bool around_a_cycle = !cutoff && before && addr == block;
    if (!cutoff) {
      if (seen.contains(addr)) continue;
      seen.insert(addr);
    }
    // Only blocks that are read whole are counted, so the partial first look at the start block is
    // free.
    if (static_cast<int>(seen.size()) > max_blocks)
      return refuse("the definition of " + reg + " is more than " + std::to_string(max_blocks) + " blocks back");
    const auto& lines = lines_of(asm_by_addr, addr);
    size_t window = cutoff ? std::min(*cutoff, lines.size()) : lines.size();
    std::optional<size_t> write;
    // Goes upwards from the line above the cutoff, because the last write before the read is the
    // one that counts.
    for (size_t i = window; i-- > 0;) {
      // A call hands back its callee's value in every caller-saved register: it is a write
      // of them, although its operand names none.
      if (writes(lines[i], reg) || (clobbered_by_calls && calls->match(lines[i]))) {
        write = i;
        break;
      }
    }
    if (!write) {
      const auto& ps = preds_of(preds, addr);
      // The walk has reached a block nobody leads to without finding a write, so the value was
      // there before the function's code could set it.
      if (ps.empty()) return refuse("no definition of " + reg + " reaches bb_" + addr + " \u2014 a parameter or a global");
      for (const auto& p : ps)
        if (!seen.contains(p)) frontier.emplace_back(p, std::nullopt);
      continue;
    }
    const std::string& line = lines[*write];
    if (body.contains(addr))
      return refuse("limit register " + reg + " is written inside the loop (" + line + " @bb_" + addr +
                    ") \u2014 the bound varies per lap");
    // A value that flows back into its own computation changes on every lap of that cycle:
    // what leaves it is no constant, only a fresh constant is.
    if (auto m = patterns().mov_imm.match(line); around_a_cycle && !(m && equals_ci(*m->group("dst"), reg)))
      return refuse(reg + " is defined in another loop (" + line + " @bb_" + addr +
                    ") \u2014 its value on leaving that loop is not a constant");
    // find_init searches for this wording and replaces parts of it, so the two places have to
    // change together.
    const std::string computed = "limit register " + reg + " is computed, not constant (" + line + " @bb_" + addr + ")";
    if (auto m = patterns().mov_imm.match(line); m && equals_ci(*m->group("dst"), reg)) {
      auto value = imm_of(*m);
      if (!value) return refuse(computed);
      values.insert(*value);
      evidence.insert(line + " @bb_" + addr);
      continue;
    }
    std::optional<Fold> fold;
    if (auto src = copy_source(line, reg))
      fold = Fold{{*src}, [](const std::vector<Int>& v) -> std::optional<Int> { return v[0]; }};
    else
      fold = fold_of(line, reg);
    if (!fold) return refuse(computed);
    // Limits the depth of the recursion, which would otherwise not end where registers are copied
    // to each other around a cycle.
    if (hops >= kMaxCopyHops)
      return refuse(reg + " is behind more than " + std::to_string(kMaxCopyHops) + " register copies or folds");
    std::vector<Int> source_values;
    std::vector<std::string> trails;
    for (const auto& source : fold->sources) {
      // The source is read as it stood at the write and not at the end of the block. In "mov r2,
      // #8", "mov r3, r2", "mov r2, #1" the value of r3 is therefore 8.
      Reach sub = reaching_immediate(source, addr, *write, body, asm_by_addr, preds, arch, max_blocks, hops + 1);
      if (!sub.value) return sub;
      source_values.push_back(*sub.value);
      trails.push_back(sub.trail);
    }
    auto combined = fold->combine(source_values);
    if (!combined) return refuse(computed);
    values.insert(*combined);
    evidence.insert(line + " @bb_" + addr + " <- " + join(trails, "; "));
  }
  // Equal constants from several paths collapse into one entry: 10 on both branches is accepted,
  // 10 and 20 are refused as two. The set is empty when the walk only went round a cycle that has
  // no write and no way in.
  if (values.size() != 1)
    return refuse(reg + " reaches the compare with " + std::to_string(values.size()) + " different constants");
  return Reach{*values.begin(), join(std::vector<std::string>(evidence.begin(), evidence.end()), "; "), ""};
}

// ---- induction step, initial value, span ----------------------------------------------

std::pair<std::optional<Step>, std::vector<Step>> find_step(const BlockSet& body, const AsmMap& asm_by_addr,
                                                            std::string_view iv) {
  // Collects the lines that add an immediate to the register or subtract one from it in place. The
  // first result is set only when there is exactly one; the full list lets the caller tell "none"
  // from "several", since with several the change per lap depends on the path.
  std::vector<Step> steps;
  for (const auto& block : by_address(body)) {
    const auto& lines = lines_of(asm_by_addr, block);
    for (size_t i = 0; i < lines.size(); ++i) {
      auto m = patterns().step.match(lines[i]);
      if (!m || !equals_ci(*m->group("dst"), iv)) continue;
      auto src = m->group("src");
      // "add r3, r2, #1" gives r3 a new value derived from another register, so it is no step of
      // r3.
      if (src && !equals_ci(*src, iv)) continue;
      // An immediate too wide to hold is kept as a step of 0, which no span counts.
      Int delta = imm_of(*m).value_or(0);
      // A subtraction becomes a negative step, so "subs r3, #1" is recorded as -1.
      if (lower(*m->group("op")).starts_with("sub")) delta = checked_mul(delta, -1).value_or(0);
      steps.push_back({delta, block, lines[i], i});
    }
  }
  if (steps.size() == 1) return {steps[0], steps};
  return {std::nullopt, steps};
}

Init find_init(const std::string& header, const BlockSet& body, const PredMap& preds, const AsmMap& asm_by_addr,
               std::string_view iv, std::optional<Architecture> arch) {
  // The value on entry is well defined only when a single edge enters the loop from outside; it is
  // then searched from the end of the block that edge comes from.
  std::vector<std::string> outside;
  for (const auto& p : preds_of(preds, header))
    if (!body.contains(p)) outside.push_back(p);
  if (outside.size() != 1) return Init{std::nullopt, "", "", "no single preheader"};
  const std::string& pre = outside[0];
  const std::string reg(iv);
  Reach r = reaching_immediate(reg, pre, std::nullopt, body, asm_by_addr, preds, arch);
  if (!r.value) {
    // reaching_immediate words its reasons for a limit, but the register here is the counter.
    // "limit register r3 is computed, not constant" becomes "r3 is not constant on entry", which
    // reason_tokens also maps to a different short form.
    std::string reason = r.reason;
    replace_all(reason, "limit register " + reg, reg);
    if (reason.starts_with("no definition of"))
      reason = "no constant initialiser for " + reg + " reaching bb_" + pre;
    else if (reason.find("is computed, not constant") != std::string::npos)
      replace_all(reason, "is computed, not constant", "is not constant on entry");
    return Init{std::nullopt, "", "", reason};
  }
  // "exact" stands for evidence that names the block right before the loop, "likely" for a
  // constant that was found further back.
  std::string prov = r.trail.find("@bb_" + pre) != std::string::npos ? "exact" : "likely";
  return Init{r.value, pre, prov, ""};
}

// Counts the laps of a counter that starts at `init`, is stepped and is then tested. From 0 by 3
// while "lt" 10 it is tested at 3, 6, 9 and 12, so there are 4 laps: 10 / 3 rounded up. From 0 by
// 5 while "le" 10 it is tested at 5, 10 and 15, so there are 3: 10 / 5 plus 1.
std::optional<Int> trips_from_span(Int init, Int delta, Int limit, std::string_view cont) {
  // A counter that does not move reaches no limit, and the division below would be by zero.
  if (delta == 0) return std::nullopt;
  std::optional<Int> span;
  if (delta > 0) {
    // The counter must start below the limit and the condition must be one that a rising counter
    // ends. Anything else could stop only by wrapping, or at once, and is not counted.
    if (!cont_up(cont) || !(init < limit)) return std::nullopt;
    span = checked_sub(limit, init);
  } else {
    if (!cont_down(cont) || !(init > limit)) return std::nullopt;
    span = checked_sub(init, limit);
  }
  Int step;
  // Takes the size of the step without its sign; the check covers the one value whose negation
  // does not fit.
  if (!span || __builtin_mul_overflow(delta, delta < 0 ? -1 : 1, &step)) return std::nullopt;
  Int count = cont_inclusive(cont) ? *span / step + 1 : *span / step + (*span % step ? 1 : 0);
  if (count < 1 || count > kTripsSanityCap) return std::nullopt;
  return count;
}

// ---- trip count of one exit test ------------------------------------------------------

namespace {

// The stage says how far the derivation came: 0 no instructions, 1 exit test and limit, 2 continue
// condition, 3 step, 4 initial value, 5 range. A success carries 6. count_trips reports the reason
// with the highest stage.
GuardResult refusal(std::string reason, int stage) {
  GuardResult r;
  r.reason = std::move(reason);
  r.stage = stage;
  return r;
}

std::string mnemonic_of(std::string_view line) {
  line = strip(line);
  size_t e = 0;
  while (e < line.size() && !is_space(line[e])) ++e;
  return lower(line.substr(0, e));
}

// Whether an Arm or AArch64 instruction sets the condition flags that a following
// conditional branch reads.
bool sets_flags(std::string_view line) {
  std::string m = mnemonic_of(line);
  if (m.ends_with(".w") || m.ends_with(".n")) m.resize(m.size() - 2);
  if (one_of(m, {"cmp", "cmn", "cmpb", "tst", "teq", "ccmp", "ccmn", "fcmp", "fcmpe", "fccmp", "fccmpe", "vcmp",
                 "vcmpe", "vmrs", "msr", "addsw", "subsw"}))
    return true;
  // An "s" at the end is not proof by itself: "bls" ends in one and sets no flags. The rest of the
  // mnemonic must therefore be an operation with a flag-setting form.
  if (m.size() < 2 || m.back() != 's') return false;
  std::string base = m.substr(0, m.size() - 1);
  return one_of(base, {"add", "adc", "sub", "sbc", "rsb", "rsc", "and", "orr", "orn", "eor", "bic", "mov", "mvn", "lsl",
                       "lsr", "asr", "ror", "rrx", "mul", "mla", "neg", "ngc", "umull", "smull", "umlal", "smlal"});
}

// The condition that holds for "cmp b, a" when `cond` holds for "cmp a, b"; none for the
// sign and overflow tests, which have no mirror.
std::optional<std::string> mirrored_condition(std::string_view cond) {
  // With the bound 10 in r2, "cmp r2, r3" going on under "gt" means 10 > r3, that is r3 "lt" 10.
  // "cs" is the unsigned "not below" just like "hs", so both mirror to "ls".
  static const std::map<std::string, std::string, std::less<>> mirror{
      {"eq", "eq"}, {"ne", "ne"}, {"z", "z"},   {"nz", "nz"}, {"lt", "gt"}, {"gt", "lt"}, {"le", "ge"}, {"ge", "le"},
      {"lo", "hi"}, {"hi", "lo"}, {"ls", "hs"}, {"hs", "ls"}, {"cs", "ls"}, {"cc", "hi"}};
  auto it = mirror.find(cond);
  if (it == mirror.end()) return std::nullopt;
  return it->second;
}

// A TriCore hardware loop ("loop counter, label") ending the guard: the counter it enters with
// counts the laps.
std::optional<GuardResult> trips_of_hardware_loop(const std::string& guard, const std::string& last, size_t last_index,
                                                  const BlockSet& body, const PredMap& preds, const AsmMap& asm_by_addr,
                                                  Architecture arch) {
  const auto& p = patterns();
  if (auto m = p.tc_loop.match(last)) {
    std::string counter(*m->group("reg"));
    // The counter is read as it stands at the loop instruction. Passing the body makes a write of
    // the counter inside the loop a refusal.
    Reach r = reaching_immediate(counter, guard, last_index, body, asm_by_addr, preds, arch);
    if (!r.value) return refusal(r.reason, 4);
    Int start = *r.value;
    // The instruction jumps back while the counter is not yet zero before it is decremented, so a
    // counter that enters with 9 gives 10 laps.
    auto trips = checked_add(start, 1);
    if (!trips || *trips < 1 || *trips > kTripsSanityCap)
      return refusal(counter + " enters the hardware loop holding " + int_text(start) + ", which is not a trip count", 5);
    GuardResult out;
    out.trips = trips;
    out.provenance = "exact";
    out.evidence = "hardware loop: " + counter + "=" + int_text(start) + " @entry (" + r.trail + "); `" + last +
                   "` tests " + counter + " before decrementing it, so the body runs " + int_text(start) + "+1 times";
    out.stage = 6;
    return out;
  }
  return std::nullopt;
}

// The register a guard's exit test compares and the limit it is compared with.
struct ExitTest {
  // Stays empty when no exit test was recognised; the other fields carry meaning only once it is
  // set.
  std::optional<std::string> induction;
  Int limit = 0;
  // Kept as evidence, but also compared with the line of the step in trips_from_guard: equal text
  // in the guard shows that one instruction both steps and tests.
  std::string limit_instr;
  std::optional<size_t> limit_index;  // the line of the exit test within the guard
  // Set for a masked test only: the highest value the mask keeps intact, which the counter's range
  // must not exceed.
  std::optional<Int> mask_limit;
};

// Finds the exit test that ends the guard, into `test`, reading `cont` mirrored when the
// test compares the bound with the counter; a refusal when a register limit is not known.
std::optional<GuardResult> find_exit_test(ExitTest& test, std::optional<std::string>& cont, const std::string& guard,
                                          const std::vector<std::string>& lines, const BlockSet& body,
                                          const PredMap& preds, const AsmMap& asm_by_addr, Architecture arch) {
  const auto& p = patterns();
  // The caller must have ruled out an empty guard, since back() on an empty vector is undefined.
  const std::string& last = lines.back();
  const size_t last_index = lines.size() - 1;
  // These are references, so assigning to them fills `test` for the caller.
  std::optional<std::string>& induction = test.induction;
  Int& limit = test.limit;
  std::string& limit_instr = test.limit_instr;
  std::optional<size_t>& limit_index = test.limit_index;
  std::optional<Int>& mask_limit = test.mask_limit;
  // Fills the test from a compare of two registers, taking the second as the limit. The limit is
  // read at the line of the compare, so a later write does not count. An empty return means
  // success and a value is the refusal to pass on.
  auto resolve_register_limit = [&](const Match& m, const std::string& line, size_t index) -> std::optional<GuardResult> {
    std::string other(*m.group("other"));
    Reach r = reaching_immediate(other, guard, index, body, asm_by_addr, preds, arch);
    if (!r.value) return refusal(r.reason, 1);
    induction = std::string(*m.group("reg"));
    limit = *r.value;
    limit_instr = line + " (" + other + " = " + int_text(limit) + " via " + r.trail + ")";
    limit_index = index;
    return std::nullopt;
  };

  // TriCore compares and jumps in one instruction, so the last line alone holds counter and limit.
  // The forms with an immediate, with zero and with a second register are tried in that order.
  if (arch == Architecture::TRICORE) {
    if (auto m = p.tc_jcmp.match(last)) {
      if (auto value = num(*m->group(2))) {
        induction = std::string(*m->group(1));
        limit = *value;
        limit_instr = last;
        limit_index = last_index;
      }
    } else if (auto m = p.tc_jz.match(last)) {
      induction = std::string(*m->group("reg"));
      limit = 0;
      limit_instr = last;
      limit_index = last_index;
    } else if (auto m = p.tc_jcmp_reg.match(last)) {
      if (auto failed = resolve_register_limit(*m, last, last_index)) return *failed;
    }
  }
  // "cbz" and "cbnz" carry their own compare with zero and leave the flags alone, so they are
  // settled before flag-setting instructions are looked for.
  if (!induction) {
    if (auto m = p.cbz.match(last)) {
      induction = std::string(*m->group(1));
      limit = 0;
      limit_instr = last;
      limit_index = last_index;
    }
  }
  // A flags-reading branch tests what the nearest flag-setting instruction above it left,
  // so that instruction, and no compare further up, is the exit test. A test-bit branch
  // reads no flags and counts no laps; neither does any TriCore branch.
  std::string opcode = last_opcode(last);
  if (!induction && arch != Architecture::TRICORE && !one_of(opcode, {"tbz", "tbnz"})) {
    std::optional<size_t> setter;
    for (size_t i = lines.size(); i-- > 0;)
      if (sets_flags(lines[i])) {
        setter = i;
        break;
      }
    if (setter) {
      const std::string& line = lines[*setter];
      if (auto m = p.cmp_imm.match(line)) {
        // cmn adds its operand, so "cmn r, #k" compares r with -k.
        const bool negated = mnemonic_of(line).starts_with("cmn");
        // The most negative value has no positive counterpart, so it cannot be negated for "cmn".
        if (auto value = imm_of(*m); value && (!negated || *value != std::numeric_limits<Int>::min())) {
          induction = std::string(*m->group("reg"));
          limit = negated ? -*value : *value;
          limit_instr = line;
          limit_index = setter;
        }
      } else if (auto s = p.step.match(line); s && !s->group("flags")->empty() &&
                                               (!s->group("src") || equals_ci(*s->group("src"), *s->group("dst")))) {
        // The flags describe the result against zero, so the stepped register is the counter and
        // the limit is 0: "subs r3, #1" followed by "bne" goes on until r3 reaches 0.
        induction = std::string(*s->group("dst"));
        limit = 0;
        limit_instr = line;
        limit_index = setter;
      } else if (auto c = p.cmp_reg.match(line)) {
        std::string first(*c->group("reg")), second(*c->group("other"));
        // The operands are swapped only when the second register has exactly one step in the loop
        // and the first has none. In the other cases the first operand is taken as the counter.
        if (find_step(body, asm_by_addr, second).first && find_step(body, asm_by_addr, first).second.empty()) {
          // The bound compared with the counter ("cmp bound, counter"): the stepped register
          // counts, and the branch reads the compare mirrored.
          Reach r = reaching_immediate(first, guard, *setter, body, asm_by_addr, preds, arch);
          if (!r.value) return refusal(r.reason, 1);
          induction = second;
          limit = *r.value;
          limit_instr = line + " (" + first + " = " + int_text(limit) + " via " + r.trail + ")";
          limit_index = setter;
          // A condition without a mirror image becomes none, and trips_from_guard then refuses it
          // as not recognised.
          cont = cont ? mirrored_condition(*cont) : std::nullopt;
        } else if (auto failed = resolve_register_limit(*c, line, *setter)) {
          return *failed;
        }
      } else if (auto a = p.and_mask.match(line)) {
        auto mask = num(*a->group("mask"));
        auto next = mask ? checked_add(*mask, 1) : std::nullopt;
        // Accepts only masks of the form 2^n - 1, whose bits vanish against the next number: 7 & 8
        // is 0, but 6 & 7 is 6. Such a mask leaves 0..mask unchanged, so within that range the
        // test equals a compare with zero.
        if (mask && next && *mask > 0 && (*mask & *next) == 0) {
          // "ands r3, r2, #7" tests the value of r2, while the form with one register tests that
          // register itself.
          induction = std::string(a->group("src") ? *a->group("src") : *a->group("reg"));
          limit = 0;
          limit_instr = line;
          limit_index = setter;
          mask_limit = *mask;
        }
      }
    }
  }
  // Also returned when nothing was recognised; the caller has to look at `induction` to tell the
  // difference.
  return std::nullopt;
}

}  // namespace

// Derives the laps that one exit test allows. `branch_cont` is the condition on the edge that
// stays in the loop. The order is fixed: the exit test names the counter, its step and initial
// value are then looked up, and only when the range is known can wrapping and the span be judged.
// The first failure ends the attempt with its stage.
GuardResult trips_from_guard(const std::string& guard, const std::optional<std::string>& branch_cont,
                             const std::string& header, const BlockSet& body, const PredMap& preds,
                             const AsmMap& asm_by_addr, Architecture arch) {
  const auto& p = patterns();
  // A copy, because find_exit_test may replace the condition by its mirror image.
  std::optional<std::string> cont = branch_cont;
  const auto& lines = lines_of(asm_by_addr, guard);
  if (lines.empty()) return refusal("no instructions in the guard block", 0);
  const std::string& last = lines.back();
  const size_t last_index = lines.size() - 1;

  // The hardware loop instruction counts by itself, without a separate step or limit, so it is
  // handled before the general path.
  if (arch == Architecture::TRICORE)
    if (auto out = trips_of_hardware_loop(guard, last, last_index, body, preds, asm_by_addr, arch)) return *out;

  ExitTest test;
  if (auto failed = find_exit_test(test, cont, guard, lines, body, preds, asm_by_addr, arch)) return *failed;
  const std::optional<std::string>& induction = test.induction;
  const Int limit = test.limit;
  const std::string& limit_instr = test.limit_instr;
  const std::optional<size_t>& limit_index = test.limit_index;
  const std::optional<Int>& mask_limit = test.mask_limit;
  if (!induction) return refusal("limit is neither an immediate nor a register compare", 1);
  const std::string& counter = *induction;
  // Tested only after the search for the exit test, because mirroring can remove the condition.
  if (!cont) return refusal("loop-continue condition not recognised", 2);

  auto [step, steps] = find_step(body, asm_by_addr, counter);
  if (!step) {
    if (steps.empty())
      return refusal("no register add/sub of " + counter +
                         " in the loop body \u2014 the counter is not in a register, or the loop is not counted",
                     3);
    std::vector<std::string> listed;
    for (size_t i = 0; i < steps.size() && i < 3; ++i) listed.push_back(steps[i].line + " @bb_" + steps[i].block);
    return refusal(counter + " is updated " + std::to_string(steps.size()) + " times in the loop body (" +
                       join(listed, ", ") + ") \u2014 the per-lap delta depends on the path taken",
                   3);
  }
  Init init = find_init(header, body, preds, asm_by_addr, counter, arch);
  if (!init.value) return refusal(init.reason, 4);

  // The two ends of the path the counter takes; the checks below ask whether this whole range
  // survives narrowing and masking.
  const Int lo = std::min(*init.value, limit), hi = std::max(*init.value, limit);
  for (const auto& block : by_address(body)) {
    for (const auto& line : lines_of(asm_by_addr, block)) {
      auto m = p.truncate.match(line);
      if (!m || !equals_ci(*m->group(2), counter)) continue;
      auto range = truncation_range(lower(*m->group(1)));
      if (!range) continue;
      // With "uxtb" on the counter, a range of 0..200 passes, while 0..300 is refused because the
      // counter would fall back to 0 after 255 and miss its limit.
      if (lo < range->first || hi > range->second)
        return refusal(counter + " is narrowed by `" + line + "` each lap, and the range " + int_text(lo) + ".." +
                           int_text(hi) + " does not fit " + int_text(range->first) + ".." + int_text(range->second) +
                           " \u2014 the counter wraps",
                       5);
    }
  }
  // Outside the mask the test also fires at other multiples of mask + 1: with the mask 7, a
  // counter that starts at 20 and falls is already stopped at 16.
  if (mask_limit && (lo < 0 || hi > *mask_limit))
    return refusal("`" + limit_instr + "` masks " + counter + " to 0.." + int_text(*mask_limit) + ", but the range is " +
                       int_text(lo) + ".." + int_text(hi) + " \u2014 that is a bit test, not a compare against zero",
                   5);

  // One instruction such as "subs" may be both the step and the test. The test then sees the
  // stepped value, so no correction is due, although step and limit are the same line.
  const bool implicit = step->line == limit_instr && step->block == guard;
  // When the guard compares before it steps, the compare sees the counter one step behind,
  // so the laps are those of a counter that starts one step earlier.
  const bool compared_before_step = !implicit && step->block == guard && limit_index && step->index > *limit_index;
  // For "cmp r3, #9", "add r3, #1", "bne" with r3 starting at 0, the compare sees 0 to 9, which is
  // 10 laps. Starting one step earlier, at -1, gives the span 9 - (-1) = 10.
  std::optional<Int> span_init = compared_before_step ? checked_sub(*init.value, step->delta) : init.value;
  // An equality exit test is met only when the counter lands on the limit: a span that is
  // no multiple of the step steps over it, and the loop runs until the counter wraps.
  if (span_init && (*cont == "ne" || *cont == "nz") && step->delta != 0) {
    // From 0 by 3 a limit of 9 is met after three laps, but a limit of 10 leaves a remainder of 1
    // and is refused. A step that leads away from the limit can pass here and is refused by
    // trips_from_span.
    auto span = checked_sub(limit, *span_init);
    if (span && *span % step->delta != 0)
      return refusal(counter + ": init " + int_text(*init.value) + ", step " + signed_text(step->delta) + ", limit " +
                         int_text(limit) + ", continue on " + *cont +
                         " \u2014 the span is no multiple of the step, so the counter steps over the limit",
                     5);
  }
  std::optional<Int> trips = span_init ? trips_from_span(*span_init, step->delta, limit, *cont) : std::nullopt;
  if (!trips)
    return refusal(counter + ": init " + int_text(*init.value) + ", step " + signed_text(step->delta) + ", limit " +
                       int_text(limit) + ", continue on " + *cont + " \u2014 not a countable range",
                   5);
  GuardResult out;
  out.trips = trips;
  out.provenance = init.provenance;
  out.stage = 6;
  // Step and limit come from the same line here, so the evidence quotes that line only once.
  if (implicit) {
    std::string limit_note = "limit " + int_text(limit) + " (implicit, " + limit_instr + " @bb_" + guard + ")";
    out.evidence = "init " + counter + "=" + int_text(*init.value) + " @bb_" + init.preheader + "; step " +
                   signed_text(step->delta) + "; " + limit_note + "; continue on " + *cont;
  } else {
    std::string limit_note = "limit " + int_text(limit) + " (" + limit_instr + " @bb_" + guard + ")";
    out.evidence = "init " + counter + "=" + int_text(*init.value) + " @bb_" + init.preheader + "; step " +
                   signed_text(step->delta) + " (" + step->line + " @bb_" + step->block + "); " + limit_note +
                   "; continue on " + *cont;
  }
  if (compared_before_step) out.evidence += "; compared before its step, so the exit test sees one lap more";
  return out;
}

// ---- loop analysis of a function ------------------------------------------------------

BigCount::BigCount(uint64_t v) {
  // The number is stored in groups of nine decimal digits, lowest first: 5000000001 becomes 1 and
  // 5. The loop runs at least once, so zero also has a group, which text() relies on.
  do {
    limbs_.push_back(static_cast<uint32_t>(v % 1000000000u));
    v /= 1000000000u;
  } while (v);
}

// Multiplies group by group as on paper. 999999999 times 10 leaves 999999990 in the group and
// carries 9. The product needs the wide type, because a group times a 64-bit factor does not fit
// 64 bits.
void BigCount::multiply(uint64_t factor) {
  unsigned __int128 carry = 0;
  for (auto& limb : limbs_) {
    unsigned __int128 product = static_cast<unsigned __int128>(limb) * factor + carry;
    limb = static_cast<uint32_t>(product % 1000000000u);
    carry = product / 1000000000u;
  }
  // With a 64-bit factor the remaining carry can be larger than one group, so it may append
  // several.
  while (carry) {
    limbs_.push_back(static_cast<uint32_t>(carry % 1000000000u));
    carry /= 1000000000u;
  }
  while (limbs_.size() > 1 && limbs_.back() == 0) limbs_.pop_back();
}

// Groups below the highest are padded to nine digits: 1 and 5 print as "5000000001", and without
// the zeros it would be "51".
std::string BigCount::text() const {
  std::string out = std::to_string(limbs_.back());
  for (size_t i = limbs_.size() - 1; i-- > 0;) {
    std::string part = std::to_string(limbs_[i]);
    out += std::string(9 - part.size(), '0') + part;
  }
  return out;
}

namespace {

// The continue condition of a loop block that ends in a conditional return (Thumb's
// IT-predicated "popeq {..., pc}" or "bxle lr"): the loop goes on under the negated
// condition, so the block is an exit test like a branch out of the loop.
std::optional<std::string> conditional_return_cont(Architecture arch, std::string_view line) {
  if (arch != Architecture::ARM_CORTEXM) return std::nullopt;
  static const Pattern ret(
      R"(^(pop|ldm(?:ia|fd)?|ldr|mov|bx)(eq|ne|cs|hs|cc|lo|mi|pl|vs|vc|hi|ls|ge|lt|gt|le)(?:\.w|\.n)?\s+(.*)$)", true);
  auto m = ret.match(line);
  if (!m) return std::nullopt;
  std::string base = lower(*m->group(1)), operands = lower(*m->group(3));
  static const Pattern pc(R"(\bpc\b)", true);
  // "bx" returns only through lr; the other instructions return when pc is among their operands.
  // "popeq {r4, pc}" is thus a return, and "ldreq r0, [r1]" is not.
  bool returns = base == "bx" ? strip(operands) == "lr" : pc.search(operands).has_value();
  if (!returns) return std::nullopt;
  // The map covers every condition the pattern can capture. One added to the pattern has to be
  // added here too, or at() throws.
  static const std::map<std::string, std::string, std::less<>> negated{
      {"eq", "ne"}, {"ne", "eq"}, {"cs", "cc"}, {"hs", "lo"}, {"cc", "cs"}, {"lo", "hs"}, {"mi", "pl"}, {"pl", "mi"},
      {"vs", "vc"}, {"vc", "vs"}, {"hi", "ls"}, {"ls", "hi"}, {"ge", "lt"}, {"lt", "ge"}, {"gt", "le"}, {"le", "gt"}};
  return negated.at(lower(*m->group(2)));
}

}  // namespace

namespace {

// The edges the loop analysis follows. A call returns: the successor of a call block is its
// return site (the block at its end, else the next one in address order), not the callee.
// A call to the function's own entry is a recursion, collected in `recursive_calls`; as an
// edge it would hide every loop the recursive call sits in behind a back edge to the entry.
EdgeMap loop_edges(const EdgeMap& edges, const AsmMap& asm_by_addr,
                   const std::unordered_map<std::string, std::optional<std::string>>& to_addr_of,
                   const std::string& entry, const Pattern* call_ops, std::vector<std::string>& recursive_calls) {
  // Works on a copy, since the caller's edges are those of the table. Without a call pattern,
  // calls cannot be told from jumps and the edges stay as they are.
  EdgeMap out = edges;
  if (!call_ops) return out;
  std::vector<std::string> by_address;
  for (const auto& [addr, lines] : asm_by_addr) by_address.push_back(addr);
  std::sort(by_address.begin(), by_address.end(),
            [](const std::string& a, const std::string& b) { return addr_key(a) < addr_key(b); });
  for (auto it = out.begin(); it != out.end(); ++it) {
    const std::string& block = it->first;
    if (block == entry || std::find(it->second.begin(), it->second.end(), entry) == it->second.end()) continue;
    const auto& lines = lines_of(asm_by_addr, block);
    // Only a block that ends in a call is a recursion; a plain jump to the entry remains an edge
    // and can form a loop.
    if (lines.empty() || !call_ops->match(lines.back())) continue;
    recursive_calls.push_back(block);
    std::vector<std::string> kept;
    for (const auto& succ : it->second)
      if (succ != entry) kept.push_back(succ);
    // The entry was the only successor, so the block would lose its way onwards; the block it
    // returns to is looked up instead.
    if (kept.empty()) {
      std::optional<std::string> site;
      auto to = to_addr_of.find(block);
      const std::optional<Int> end = to == to_addr_of.end() ? std::nullopt : addr_int_cell(to->second);
      for (const auto& addr : by_address)
        if (end && addr_int(addr) == end) site = addr;
      if (!site) {
        // Without a block at the end address, the one with the next higher address is taken. The
        // last block of the function has none and keeps an empty list.
        auto next = std::upper_bound(by_address.begin(), by_address.end(), block,
                                     [](const std::string& a, const std::string& b) { return addr_key(a) < addr_key(b); });
        if (next != by_address.end()) site = *next;
      }
      if (site) kept.push_back(*site);
    }
    it.value() = std::move(kept);
  }
  return out;
}


// Whether each edge, by its source and successor, is taken on a condition, and which.
using EdgeConditions = std::map<std::pair<std::string, std::string>, std::optional<std::string>>;

// Each loop's parent, the smallest loop whose body holds its body, and its depth.
void set_nesting(std::vector<LoopRecord>& loops) {
  // Equal bodies do not nest in each other. std::includes needs both sets in sorted order, so the
  // block set must stay an ordered one.
  auto proper_subset = [](const BlockSet& a, const BlockSet& b) {
    return a.size() < b.size() && std::includes(b.begin(), b.end(), a.begin(), a.end());
  };
  for (size_t i = 0; i < loops.size(); ++i) {
    int held = -1;
    for (size_t j = 0; j < loops.size(); ++j) {
      if (i == j || !proper_subset(loops[i].body, loops[j].body)) continue;
      // Of several enclosing loops the smallest is the direct parent; of equally small ones the
      // first record is kept.
      if (held < 0 || loops[j].body.size() < loops[held].body.size()) held = static_cast<int>(j);
    }
    loops[i].parent = held;
  }
  for (auto& r : loops) {
    int depth = 1;
    // The walk ends because a parent's body is strictly larger than its child's, so the chain
    // cannot close on itself. An outermost loop has depth 1.
    for (int p = r.parent; p >= 0; p = loops[p].parent) ++depth;
    r.depth = depth;
  }
}

// A loop's trip count from the exit tests inside it: the fewest laps any test allows, else
// why none is known.
void count_trips(LoopRecord& r, const EdgeMap& edges, const EdgeConditions& cond_of, const PredMap& preds,
                 const AsmMap& asm_by_addr, Architecture arch) {
  if (r.kind == "recursion") {
    r.reason = "recursive call, not an iteration \u2014 depth is not statically bounded here";
    return;
  }
  // A guard is a block whose last instruction can leave the loop, kept with the condition for
  // staying in.
  std::vector<std::pair<std::string, std::optional<std::string>>> guards;
  for (const auto& block : by_address(r.body)) {
    auto it = edges.find(block);
    if (it == edges.end()) continue;
    const auto& succs = it->second;
    // A conditional return has no edge of its own, so a block with a single successor inside the
    // loop can still be an exit test.
    if (succs.size() == 1 && r.body.contains(succs[0])) {
      const auto& lines = lines_of(asm_by_addr, block);
      if (auto cont = lines.empty() ? std::nullopt : conditional_return_cont(arch, lines.back()))
        guards.emplace_back(block, cont);
      continue;
    }
    if (succs.size() != 2) continue;
    int inside = static_cast<int>(r.body.contains(succs[0])) + static_cast<int>(r.body.contains(succs[1]));
    // With both successors inside, or both outside, the branch does not decide whether the loop
    // goes on.
    if (inside != 1) continue;
    const std::string& stay = r.body.contains(succs[0]) ? succs[0] : succs[1];
    auto c = cond_of.find({block, stay});
    guards.emplace_back(block, cont_condition(c == cond_of.end() ? std::nullopt : c->second));
  }
  if (guards.empty()) {
    r.reason = "no exit test inside the loop \u2014 exit is unconditional or indirect";
    return;
  }
  std::optional<GuardResult> best;
  std::string best_reason;
  int best_stage = -1;
  for (const auto& [guard, cond] : guards) {
    GuardResult g = trips_from_guard(guard, cond, r.header, r.body, preds, asm_by_addr, arch);
    if (g.trips) {
      // The loop ends at whichever test fires first, so the smallest count holds.
      if (!best || *g.trips < *best->trips) best = g;
    } else if (g.stage > best_stage) {
      best_stage = g.stage;
      best_reason = g.reason;
    }
  }
  if (!best) {
    r.reason = best_reason.empty() ? "trip count not derivable" : best_reason;
    return;
  }
  r.trips = best->trips;
  r.provenance = best->provenance;
  r.evidence = best->evidence;
  // Another exit may fire earlier, whether or not it could be counted, so with several tests the
  // number is only an upper bound.
  if (guards.size() >= 2) {
    r.provenance = "max";
    r.evidence += "; " + std::to_string(guards.size()) + " exit tests \u2014 this bounds the loop from above";
  }
}

}  // namespace

// Runs the whole analysis of one function. The steps build on each other: the edges must be free
// of recursive calls before dominators are computed, all records must exist before nesting is set,
// and the counts per block need the trip counts of the loops.
LoopAnalysis analyze_loops(const std::vector<BlockRow>& rows, const EdgeMap& table_edges, const std::string& entry,
                           Architecture arch, const BranchConds& branch_conds, const Pattern* call_ops) {
  // 1. Per-block maps.
  AsmMap asm_by_addr;
  std::vector<std::string> row_order;
  std::unordered_map<std::string, std::optional<std::string>> to_addr_of;
  std::unordered_map<std::string, std::string> src_of;
  for (const auto& row : rows) {
    // Remembers each block at its first appearance. If an address occurs in several rows, the maps
    // keep the data of the last one.
    if (!asm_by_addr.contains(row.from_addr)) row_order.push_back(row.from_addr);
    asm_by_addr[row.from_addr] = instrs(row.asm_text);
    to_addr_of[row.from_addr] = row.to_addr;
    std::string src = row.src_location ? std::string(strip(*row.src_location)) : "";
    while (!src.empty() && src.back() == ';') src.pop_back();
    src_of[row.from_addr] = src;
  }
  std::vector<std::string> recursive_calls;
  // From here on dominance, bodies and conditions use these edges and not the table's, so that
  // they agree with each other.
  const EdgeMap edges = loop_edges(table_edges, asm_by_addr, to_addr_of, entry, call_ops, recursive_calls);
  PredMap preds = predecessors(edges);

  // 2. Edge conditions.
  EdgeConditions cond_of;
  for (const auto& [src, succs] : edges) {
    std::string text;
    std::optional<std::string> to_addr;
    if (auto it = asm_by_addr.find(src); it != asm_by_addr.end()) {
      // Joined again from the cleaned lines, because edge_conditions looks for the last
      // instruction in a single text. A source block without a row gives empty text and therefore
      // no labels.
      text = join(it->second, "\n");
      to_addr = to_addr_of[src];
    }
    for (auto& e : edge_conditions(text, succs, to_addr, branch_conds)) cond_of[{src, e.succ}] = e.label;
  }

  // 3. Dominance.
  Dominators dom = immediate_dominators(entry, edges, preds);

  // 4. Back edges, grouped by header.
  LoopAnalysis out;
  struct Group {
    std::vector<std::string> latches;
    BlockSet body;
  };
  std::map<std::string, Group> groups;
  std::vector<std::string> header_order;
  for (const auto& [src, succs] : edges) {
    for (const auto& succ : succs) {
      // An edge is a back edge when its target dominates its source, meaning that the source
      // cannot be reached without passing the target.
      if (!dominates(dom.idom, succ, src)) continue;
      out.back_edges.emplace(src, succ);
      // Back edges to the same header form one loop: their latches are collected and their bodies
      // united, so a loop with a "continue" is not reported twice.
      auto [it, fresh] = groups.try_emplace(succ);
      if (fresh) header_order.push_back(succ);
      it->second.latches.push_back(src);
      auto body = natural_loop_body(succ, src, preds);
      it->second.body.insert(body.begin(), body.end());
    }
  }
  // Records are numbered in the order they are added, so sorting the headers makes L1 the loop
  // with the lowest address.
  std::stable_sort(header_order.begin(), header_order.end(),
                   [](const std::string& a, const std::string& b) { return addr_key(a) < addr_key(b); });
  // The recursive calls make one recursion headed at the entry, which comes before a loop
  // that the entry may head as well.
  std::sort(recursive_calls.begin(), recursive_calls.end(),
            [](const std::string& a, const std::string& b) { return addr_key(a) < addr_key(b); });
  const bool recursion = !recursive_calls.empty() && dom.reachable.contains(entry);
  int loop_number = 0, recursion_number = 0;
  auto add_record = [&](const std::string& header, bool is_recursion, std::vector<std::string> latches, BlockSet body) {
    LoopRecord r;
    r.kind = is_recursion ? "recursion" : "loop";
    r.id = is_recursion ? "R" + std::to_string(++recursion_number) : "L" + std::to_string(++loop_number);
    r.header = header;
    r.latches = std::move(latches);
    std::stable_sort(r.latches.begin(), r.latches.end(),
                     [](const std::string& a, const std::string& b) { return addr_key(a) < addr_key(b); });
    r.body = std::move(body);
    auto s = src_of.find(header);
    r.source = s == src_of.end() ? "" : s->second;
    // Taken before the record is appended, so it is the position the record will have; the back
    // edges are mapped to it.
    const int index = static_cast<int>(out.loops.size());
    for (const auto& latch : r.latches) out.back_edge_record[{latch, header}] = index;
    out.loops.push_back(std::move(r));
  };
  bool recursion_pending = recursion;
  auto add_recursion = [&] {
    BlockSet body;
    for (const auto& call : recursive_calls) {
      // The call edges were removed from `preds`, but the walk still starts at the calling block
      // and collects what leads there from the entry.
      auto part = natural_loop_body(entry, call, preds);
      body.insert(part.begin(), part.end());
      out.back_edges.emplace(call, entry);
    }
    add_record(entry, true, recursive_calls, std::move(body));
    recursion_pending = false;
  };
  for (const auto& header : header_order) {
    // Places the recursion before the first loop whose header is not below the entry; if there is
    // no such loop, it is added after the last one.
    if (recursion_pending && addr_key(entry) <= addr_key(header)) add_recursion();
    const Group& g = groups[header];
    add_record(header, false, g.latches, g.body);
  }
  if (recursion_pending) add_recursion();

  // 5, 6. Nesting and depth.
  auto& loops = out.loops;
  set_nesting(loops);

  // 7. Trip counts.
  for (auto& r : loops) count_trips(r, edges, cond_of, preds, asm_by_addr, arch);

  // 8. Cycles that are not loops.
  std::vector<std::string> roots{entry};
  // The entry comes first, so the other roots serve only to find cycles that the entry does not
  // reach.
  for (const auto& [src, succs] : edges) roots.push_back(src);
  for (const auto& e : retreating_edges(roots, edges)) {
    // What is left is a cycle without a dominating header. If the entry leads to A and to B, and
    // these lead to each other, neither dominates the other; the cycle is irreducible when
    // reachable and listed apart when not.
    if (out.back_edges.contains(e)) continue;
    (dom.reachable.contains(e.first) ? out.irreducible : out.unreachable_cycle).insert(e);
  }

  // 9. Innermost record.
  for (size_t i = 0; i < loops.size(); ++i) {
    for (const auto& block : loops[i].body) {
      auto it = out.innermost_of.find(block);
      // The loop with the smallest body is the innermost one; between equal bodies the earlier
      // record stays.
      if (it == out.innermost_of.end() || loops[i].body.size() < loops[it->second].body.size())
        out.innermost_of[block] = static_cast<int>(i);
    }
  }

  // 10. Iteration counts.
  for (const auto& block : row_order) {
    IterCount ic;
    // The neutral start of a product over the loops around the block: inside a loop of 10 laps
    // within one of 4 it becomes 40, and outside any loop it stays 1.
    ic.count = BigCount(1);
    for (const auto& r : loops) {
      if (!r.body.contains(block)) continue;
      if (!r.trips) {
        // One unknown factor makes the product unknown. A recursion record has no trip count, so
        // the blocks in its body end here as well.
        ic.count.reset();
        break;
      }
      ic.count->multiply(static_cast<uint64_t>(*r.trips));
      // A single upper bound among the factors makes the whole product an upper bound.
      if (r.provenance == "max") ic.bound = true;
    }
    out.iters_of[block] = ic;
  }
  return out;
}

}  // namespace pradwick
