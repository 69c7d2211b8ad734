/*
 * Turns a command line into a Namespace of values keyed by dest, and renders the usage and help
 * text for the same declarations. Arguments and subcommands must be declared before parsing,
 * because parse_into works from those lists alone. It walks the words once, storing options as it
 * meets them and setting positionals aside, then hands out the positionals, fills in defaults,
 * reports what is missing, and passes the remaining words to the chosen subparser, which writes
 * into the same Namespace. Help requests and user errors both leave by throwing ParseExit, which
 * run_parser turns into output and an exit status.
 */
#include "support/argparse.h"
#include "support/log.h"
#include "support/text.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace argparse {

namespace {

// COLUMNS unset, unparsable, zero or negative counts as 80. Two columns are kept free, so 80 gives
// 78, and the result is never below 11, which keeps the width arithmetic of the callers usable on
// tiny terminals.
size_t text_width() {
  const char* c = std::getenv("COLUMNS");
  long cols = c ? std::strtol(c, nullptr, 10) : 0;
  if (cols <= 0) cols = 80;
  return static_cast<size_t>(std::max(cols - 2, 11L));
}

// Splits on whitespace, so line breaks and runs of spaces in the text are lost, and refills the
// lines greedily. Empty or blank text yields no lines at all, which format_help relies on to spot
// an item without help.
std::vector<std::string> wrap(const std::string& text, size_t width) {
  std::vector<std::string> words;
  std::istringstream in(text);
  std::string w;
  while (in >> w) words.push_back(w);
  std::vector<std::string> lines;
  std::string line;
  for (const auto& word : words) {
    // The 1 is the joining space. The check for an empty line lets a word longer than the width
    // stand on a line of its own, overlong, instead of pushing a blank line before it.
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      lines.push_back(line);
      line.clear();
    }
    if (!line.empty()) line += ' ';
    line += word;
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

// The whole text must parse as a number: "-5" and "-1e3" pass, "-5x" does not. strtod also takes
// forms such as "-inf", so those count as numbers too.
bool looks_negative_number(const std::string& s) {
  if (s.size() < 2 || s[0] != '-') return false;
  char* end = nullptr;
  std::strtod(s.c_str(), &end);
  return end && *end == '\0';
}

// Decides whether a word may be taken as a value. A lone "-" is not an option, so it can name a
// positional, and "-5" can follow an option as its value; "--" does count as option-like.
bool is_option_like(const std::string& s) { return s.size() > 1 && s[0] == '-' && !looks_negative_number(s); }

std::string quote(const std::string& s) { return "'" + s + "'"; }

using text::join;

// An explicit dest wins; otherwise the first "--" flag names it, and failing that the first flag
// without its leading dashes. Dashes inside become underscores: {"-n", "--dry-run"} stores to
// "dry_run". A positional has no flags to derive from, so it needs its dest set.
std::string default_dest(const Argument& a) {
  if (!a.dest.empty()) return a.dest;
  std::string chosen;
  for (const auto& f : a.flags)
    if (f.starts_with("--")) {
      chosen = f.substr(2);
      break;
    }
  if (chosen.empty() && !a.flags.empty()) chosen = a.flags[0].substr(a.flags[0].find_first_not_of('-'));
  std::replace(chosen.begin(), chosen.end(), '-', '_');
  return chosen;
}

}  // namespace

// For use as an Argument's type: checks that the text is a decimal integer and returns it in
// normal form, so "+7" and "007" both become "7". Text that is not a number, or does not fit a
// long long, raises invalid_argument, which convert_value reports as a usage error.
std::string int_type(const std::string& text) {
  size_t pos = 0;
  try {
    long long v = std::stoll(text, &pos, 10);
    // stoll stops at the first character it cannot use, so "7x" would otherwise pass as 7; here
    // pos is 1 and the size is 2.
    if (pos != text.size()) throw std::invalid_argument(text);
    return std::to_string(v);
  } catch (const std::exception&) {
    // Out-of-range input arrives here as a different exception type; rethrowing gives callers one
    // type that carries the original text.
    throw std::invalid_argument(text);
  }
}

Argument log_level_argument(const std::string& default_level, LevelCase names, const std::string& help) {
  // The text is brought to the choices' case before it is compared with them, so every
  // program takes a level in any case and lists the names as its users know them.
  auto to_case = [names](const std::string& text) {
    std::string out = text;
    for (char& c : out) {
      const auto u = static_cast<unsigned char>(c);
      c = static_cast<char>(names == LevelCase::upper ? std::toupper(u) : std::tolower(u));
    }
    return out;
  };
  // The default goes through to_case as well, because parse_into stores defaults as they are,
  // without running type or checking choices.
  std::vector<std::string> choices;
  for (const char* name : {"DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"}) choices.push_back(to_case(name));
  return {.flags = {"-l", "--log"},
          .default_value = to_case(default_level),
          .choices = std::move(choices),
          .type = to_case,
          .help = help};
}

// Reads the dest "log", which add_argument derives from the "--log" flag; a Namespace without it
// makes str() throw. The name is upper-cased again because the argument may have been declared
// with lower-case choices.
int log_level(const Namespace& ns) {
  std::string name = ns.str("log");
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return logging::level_from_name(name);
}

// --------------------------------------------------------------------------------------
// Namespace

bool Namespace::has(const std::string& dest) const { return !std::holds_alternative<std::monostate>(get(dest)); }

const Value& Namespace::get(const std::string& dest) const {
  // Every declared argument has a value after parsing (its default at least), so a key
  // without one is a misspelling in the caller, not an absent option.
  auto it = values_.find(dest);
  if (it == values_.end()) throw UndeclaredOption("no argument stores to '" + dest + "'");
  return it->second;
}

// The fallback is returned for a value of any other type as well as for an unset one, but an
// undeclared dest still throws from get().
std::string Namespace::str(const std::string& dest, const std::string& fallback) const {
  const Value& v = get(dest);
  if (auto s = std::get_if<std::string>(&v)) return *s;
  return fallback;
}

bool Namespace::flag(const std::string& dest) const {
  const Value& v = get(dest);
  if (auto b = std::get_if<bool>(&v)) return *b;
  return false;
}

// Keeps "not given" apart from false, which flag() merges. This matters for a BOOLEAN_OPTIONAL
// argument without a default, whose value stays unset until one of its two flags is used.
std::optional<bool> Namespace::optional_flag(const std::string& dest) const {
  const Value& v = get(dest);
  if (auto b = std::get_if<bool>(&v)) return *b;
  return std::nullopt;
}

// A single string comes back as a list of one, so callers need not care whether the argument took
// one value or several. Unset and other types give an empty list.
std::vector<std::string> Namespace::list(const std::string& dest) const {
  const Value& v = get(dest);
  if (auto l = std::get_if<std::vector<std::string>>(&v)) return *l;
  if (auto s = std::get_if<std::string>(&v)) return {*s};
  return {};
}

long Namespace::count(const std::string& dest) const {
  const Value& v = get(dest);
  if (auto c = std::get_if<long>(&v)) return *c;
  return 0;
}

// --------------------------------------------------------------------------------------
// Parser

ArgumentParser::ArgumentParser(std::string prog, std::string description, bool add_help)
    : prog_(std::move(prog)), description_(std::move(description)) {
  // Stored directly, not through add_argument, so dest is filled in by hand. Being first in the
  // list also puts it first in the usage and help text.
  if (add_help) {
    Argument h;
    h.flags = {"-h", "--help"};
    h.action = Action::HELP;
    h.dest = "help";
    h.help = "show this help message and exit";
    arguments_.push_back(std::move(h));
  }
}

// Completes the declaration before storing it. The returned reference points into the argument
// vector, so a further add_argument may invalidate it; finish with it first.
Argument& ArgumentParser::add_argument(Argument arg) {
  arg.dest = default_dest(arg);
  // A switch the user leaves out must still read as a definite bool, so the default becomes the
  // opposite of what the flag stores, unless the caller set one.
  if (arg.action == Action::STORE_TRUE && std::holds_alternative<std::monostate>(arg.default_value))
    arg.default_value = false;
  if (arg.action == Action::STORE_FALSE && std::holds_alternative<std::monostate>(arg.default_value))
    arg.default_value = true;
  // Each long flag gains a negative twin right after it: "--color" becomes "--color",
  // "--no-color". Short flags get none. No default is filled in here, so an unused pair stays
  // unset.
  if (arg.action == Action::BOOLEAN_OPTIONAL) {
    std::vector<std::string> flags;
    for (const auto& f : arg.flags) {
      flags.push_back(f);
      if (f.starts_with("--")) flags.push_back("--no-" + f.substr(2));
    }
    arg.flags = flags;
  }
  arguments_.push_back(std::move(arg));
  return arguments_.back();
}

// The subparser lives on the heap, so the returned reference stays valid when more subcommands are
// added. subparsers_ and subparser_help_ are matched by index and must grow together. The child's
// program name includes the parent's, as in "tool build", so its usage shows the full command.
ArgumentParser& ArgumentParser::add_subparser(const std::string& name, const std::string& help) {
  subparsers_.emplace_back(name, std::make_unique<ArgumentParser>(prog_ + " " + name));
  subparser_help_.push_back(help);
  return *subparsers_.back().second;
}

std::string ArgumentParser::metavar_of(const Argument& a) const {
  if (!a.metavar.empty()) return a.metavar;
  if (!a.choices.empty()) return "{" + join(a.choices, ",") + "}";
  if (a.flags.empty()) return a.dest;
  std::string m = a.dest;
  std::transform(m.begin(), m.end(), m.begin(), [](unsigned char c) { return std::toupper(c); });
  return m;
}

// Shows the value pattern after a flag: "?" gives "[M]", "+" gives "M [M ...]", and a count such
// as "2" gives "M M". Actions that take no value give an empty string, which callers read as
// "print the flag alone".
std::string ArgumentParser::format_args(const Argument& a) const {
  if (a.action != Action::STORE && a.action != Action::APPEND) return "";
  std::string m = metavar_of(a);
  if (a.nargs.empty()) return m;
  if (a.nargs == "?") return "[" + m + "]";
  if (a.nargs == "*") return "[" + m + " ...]";
  if (a.nargs == "+") return m + " [" + m + " ...]";
  int n = std::atoi(a.nargs.c_str());
  std::vector<std::string> parts(static_cast<size_t>(std::max(n, 0)), m);
  return join(parts, " ");
}

// The left column of the help text. The value is repeated after each flag, as in "-o OUT, --out
// OUT", while a positional shows just its metavar.
std::string ArgumentParser::invocation(const Argument& a) const {
  if (a.flags.empty()) return metavar_of(a);
  std::string args = format_args(a);
  std::vector<std::string> parts;
  for (const auto& f : a.flags) parts.push_back(args.empty() ? f : f + " " + args);
  return join(parts, ", ");
}

// One unit of the usage line, which wrapping never splits. Only the first flag is shown, except
// for an on/off pair, which reads "--color | --no-color"; brackets mark what may be left out.
std::string ArgumentParser::usage_part(const Argument& a) const {
  if (a.flags.empty()) return format_args(a).empty() ? metavar_of(a) : format_args(a);
  std::string part;
  if (a.action == Action::BOOLEAN_OPTIONAL) {
    part = join(a.flags, " | ");
  } else {
    std::string args = format_args(a);
    part = args.empty() ? a.flags[0] : a.flags[0] + " " + args;
  }
  return a.required ? part : "[" + part + "]";
}

// Tries everything on one line first and wraps only when that is too wide. Options come before
// positionals whatever their order of declaration, and a subcommand list comes last.
std::string ArgumentParser::usage_body(size_t) const {
  const std::string prefix = "usage: ";
  size_t width = text_width();
  std::vector<std::string> opt_parts, pos_parts;
  for (const auto& a : arguments_) {
    if (a.suppress_help) continue;
    (a.flags.empty() ? pos_parts : opt_parts).push_back(usage_part(a));
  }
  if (!subparsers_.empty()) {
    std::vector<std::string> names;
    for (const auto& [n, p] : subparsers_) names.push_back(n);
    pos_parts.push_back("{" + join(names, ",") + "} ...");
  }
  std::string one = prog_;
  for (const auto& p : opt_parts) one += " " + p;
  for (const auto& p : pos_parts) one += " " + p;
  if (prefix.size() + one.size() <= width) return prefix + one;

  auto get_lines = [&](const std::vector<std::string>& parts, const std::string& indent, bool with_prefix) {
    std::vector<std::string> lines, line;
    // Starts one short because each part adds its own size plus a space, even the first on a line.
    // For a program "tool" the length starts at 6 and becomes 11 after the name, the true size of
    // "usage: tool".
    size_t line_len = with_prefix ? prefix.size() - 1 : indent.size() - 1;
    for (const auto& part : parts) {
      // A part too wide for any line is still placed, alone, since an empty line is never broken.
      if (line_len + 1 + part.size() > width && !line.empty()) {
        lines.push_back(indent + join(line, " "));
        line.clear();
        line_len = indent.size() - 1;
      }
      line.push_back(part);
      line_len += part.size() + 1;
    }
    if (!line.empty()) lines.push_back(indent + join(line, " "));
    // The first line was built with the indent like the others, but "usage: " is put in front of
    // it at the end, so its indent has to come off.
    if (with_prefix && !lines.empty()) lines[0] = lines[0].substr(indent.size());
    return lines;
  };
  std::vector<std::string> lines;
  // With a name of up to about three quarters of the width, continuation lines align under the
  // first argument: "tool" gives an indent of 7 + 4 + 1 = 12. A longer name would leave too little
  // room, so it gets a line to itself and the rest is indented by 7.
  if (prefix.size() + prog_.size() <= width * 3 / 4) {
    std::string indent(prefix.size() + prog_.size() + 1, ' ');
    if (!opt_parts.empty()) {
      std::vector<std::string> first = {prog_};
      first.insert(first.end(), opt_parts.begin(), opt_parts.end());
      lines = get_lines(first, indent, true);
      // Wrapped separately from the options so that positionals begin on a fresh line.
      auto rest = get_lines(pos_parts, indent, false);
      lines.insert(lines.end(), rest.begin(), rest.end());
    } else {
      std::vector<std::string> first = {prog_};
      first.insert(first.end(), pos_parts.begin(), pos_parts.end());
      lines = get_lines(first, indent, true);
    }
  } else {
    std::string indent(prefix.size(), ' ');
    std::vector<std::string> parts = opt_parts;
    parts.insert(parts.end(), pos_parts.begin(), pos_parts.end());
    lines = {prog_};
    auto rest = get_lines(parts, indent, false);
    lines.insert(lines.end(), rest.begin(), rest.end());
  }
  return prefix + join(lines, "\n");
}

std::string ArgumentParser::format_usage() const { return usage_body(0) + "\n"; }

std::string ArgumentParser::format_help() const {
  size_t width = text_width();
  std::string out = format_usage();
  if (!description_.empty()) out += "\n" + join(wrap(description_, width), "\n") + "\n";

  struct Item { std::string invocation; std::string help; };
  std::vector<Item> positionals, optionals;
  if (!subparsers_.empty()) {
    std::vector<std::string> names;
    for (const auto& [n, p] : subparsers_) names.push_back(n);
    // The first entry lists all subcommand names without help; the entries after it, indented by
    // two more spaces, carry each one's own help.
    positionals.push_back({"{" + join(names, ",") + "}", ""});
    for (size_t i = 0; i < subparsers_.size(); ++i)
      positionals.push_back({"  " + subparsers_[i].first, subparser_help_[i]});
  }
  for (const auto& a : arguments_) {
    if (a.suppress_help) continue;
    std::string help = a.help;
    size_t at;
    while ((at = help.find("%(prog)s")) != std::string::npos) help.replace(at, 8, prog_);
    (a.flags.empty() ? positionals : optionals).push_back({invocation(a), help});
  }
  const size_t indent = 2;
  size_t max_len = 0;
  for (const auto* list : {&positionals, &optionals})
    for (const auto& it : *list) max_len = std::max(max_len, it.invocation.size() + indent);
  // The help column sits two past the longest invocation but no further than 24, and moves left on
  // narrow terminals, down to 4. At width 78 with only "-h, --help" (10 characters), max_len is
  // 12, help starts at 14 and action_width is 10.
  size_t max_help_position = std::min<size_t>(24, std::max<size_t>(width > 20 ? width - 20 : 0, 4));
  size_t help_position = std::min(max_len + 2, max_help_position);
  size_t help_width = std::max<size_t>(width > help_position ? width - help_position : 0, 11);
  // With at least one item help_position is 4 or more, so this unsigned subtraction cannot wrap;
  // with no items the value goes unused.
  size_t action_width = help_position - indent - 2;

  auto section = [&](const char* title, const std::vector<Item>& items) {
    if (items.empty()) return;
    out += std::string("\n") + title + ":\n";
    for (const auto& it : items) {
      std::string head = std::string(indent, ' ') + it.invocation;
      auto lines = wrap(it.help, help_width);
      if (lines.empty()) {
        out += head + "\n";
        continue;
      }
      // An invocation that fits is padded so that its help starts in the shared column. A longer
      // one keeps its own line and the help begins on the next, at the same column.
      if (it.invocation.size() <= action_width) {
        head += std::string(action_width - it.invocation.size() + 2, ' ');
        out += head + lines[0] + "\n";
      } else {
        out += head + "\n" + std::string(help_position, ' ') + lines[0] + "\n";
      }
      for (size_t i = 1; i < lines.size(); ++i) out += std::string(help_position, ' ') + lines[i] + "\n";
    }
  };
  section("positional arguments", positionals);
  section("options", optionals);
  return out;
}

// Does not return. The parsing helpers count on that: they carry on after a call to it as if the
// bad case were gone, for instance reading args[i] right after the bounds check.
void ArgumentParser::error(const std::string& message) const {
  ParseExit e;
  e.status = 2;
  e.err = format_usage() + prog_ + ": error: " + message + "\n";
  throw e;
}

// Skips argv[0]; the vector overload expects the words without the program name.
Namespace ArgumentParser::parse_args(int argc, char** argv) const {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return parse_args(args);
}

Namespace ArgumentParser::parse_args(const std::vector<std::string>& args) const {
  Namespace ns;
  parse_into(args, 0, ns);
  return ns;
}

namespace {

// How messages name an argument: all its flags, as in "-o/--out", or the dest of a positional.
std::string option_name(const Argument& a) { return a.flags.empty() ? a.dest : join(a.flags, "/"); }

// A value as its argument's type and choices take it.
std::string convert_value(const ArgumentParser& parser, const Argument& a, const std::string& raw) {
  std::string v = raw;
  // Conversion comes before the choices check, so choices are compared with the converted text.
  // That is how "debug" matches "DEBUG" for a log level whose type upper-cases it.
  if (a.type) {
    try {
      v = a.type(raw);
    } catch (const std::exception&) {
      parser.error("argument " + option_name(a) + ": invalid " +
                   (a.type_name.empty() ? "value" : a.type_name + " value") + ": " + quote(raw));
    }
  }
  if (!a.choices.empty() && std::find(a.choices.begin(), a.choices.end(), v) == a.choices.end()) {
    std::vector<std::string> q;
    for (const auto& c : a.choices) q.push_back(quote(c));
    parser.error("argument " + option_name(a) + ": invalid choice: " + quote(v) + " (choose from " + join(q, ", ") +
                 ")");
  }
  return v;
}

// The option a flag names, or the one option a "--" prefix of a flag names.
const Argument* find_option(const ArgumentParser& parser, const std::vector<Argument>& arguments,
                            const std::string& flag) {
  // An exact match is looked for across all arguments before any prefix, so "--out" stays usable
  // beside "--output".
  for (const auto& a : arguments)
    for (const auto& f : a.flags)
      if (f == flag) return &a;
  if (flag.starts_with("--")) {
    std::vector<std::pair<const Argument*, std::string>> matches;
    for (const auto& a : arguments)
      for (const auto& f : a.flags)
        if (f.starts_with("--") && f.starts_with(flag)) matches.emplace_back(&a, f);
    if (matches.size() == 1) return matches[0].first;
    if (matches.size() > 1) {
      std::vector<std::string> names;
      for (const auto& m : matches) names.push_back(m.second);
      parser.error("ambiguous option: " + flag + " could match " + join(names, ", "));
    }
  }
  return nullptr;
}

// Takes the values of a store or append option, from `explicit_value` or from the
// arguments at `i` on, and stores them.
void store_values(const ArgumentParser& parser, const Argument& a, const std::vector<std::string>& args, size_t& i,
                  const std::optional<std::string>& explicit_value, Namespace& ns) {
  std::vector<std::string> values;
  if (explicit_value) {
    // A value written after "=" or attached to a short flag is taken as it stands, even if it
    // starts with a dash, and the following words are left alone.
    values.push_back(*explicit_value);
  } else if (a.nargs.empty() || std::isdigit(static_cast<unsigned char>(a.nargs[0]))) {
    // Running out of words or meeting an option-like word before n values are taken is an error. i
    // is the caller's index, so each value taken here is skipped by parse_into's loop.
    int n = a.nargs.empty() ? 1 : std::atoi(a.nargs.c_str());
    for (int k = 0; k < n; ++k) {
      if (i >= args.size() || is_option_like(args[i]))
        parser.error("argument " + option_name(a) + ": " +
                     (n == 1 ? std::string("expected one argument") : "expected " + std::to_string(n) + " arguments"));
      values.push_back(args[i++]);
    }
  } else {
    while (i < args.size() && !is_option_like(args[i]) && args[i] != "--") {
      values.push_back(args[i++]);
      if (a.nargs == "?") break;
    }
    if (a.nargs == "+" && values.empty())
      parser.error("argument " + option_name(a) + ": expected at least one argument");
  }
  for (auto& v : values) v = convert_value(parser, a, v);
  // The stored type depends on nargs: none gives a plain string, while "1" and the other list
  // forms give a vector, even for one value. "?" gives a string, or const_value when the flag
  // stands without a value.
  Value stored;
  if (a.nargs.empty() || a.nargs == "1") {
    stored = a.nargs.empty() ? Value(values[0]) : Value(values);
  } else if (a.nargs == "?") {
    stored = values.empty() ? a.const_value : Value(values[0]);
  } else {
    stored = values;
  }
  if (a.action == Action::APPEND) {
    auto list = ns.list(a.dest);
    if (auto s = std::get_if<std::string>(&stored)) list.push_back(*s);
    else if (auto l = std::get_if<std::vector<std::string>>(&stored)) list.insert(list.end(), l->begin(), l->end());
    ns.set(a.dest, list);
  } else {
    ns.set(a.dest, stored);
  }
}

}  // namespace

// Works in passes: scan the words, assign positionals, apply defaults and required checks, then
// run the subcommand. Positionals wait until the scan ends because they may be mixed with options.
void ArgumentParser::parse_into(const std::vector<std::string>& args, size_t start, Namespace& ns) const {
  std::map<std::string, bool> seen;
  std::vector<std::string> extras;
  std::vector<std::string> positional_values;
  bool only_positionals = false;
  size_t sub_index = std::string::npos;

  size_t i = start;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // The first "--" is dropped and makes every later word a positional, even one that starts with
    // a dash; a second "--" is then an ordinary value.
    if (!only_positionals && arg == "--") {
      only_positionals = true;
      ++i;
      continue;
    }
    if (only_positionals || !is_option_like(arg)) {
      // Once there are as many positional words as declared positionals, the next one is the
      // subcommand name. With one positional declared, "a build x" gives "a" to it and leaves "x"
      // for the "build" parser. Scanning stops here, since later options belong to the subparser.
      if (!subparsers_.empty() && positional_values.size() == static_cast<size_t>(std::count_if(
              arguments_.begin(), arguments_.end(), [](const Argument& a) { return a.flags.empty(); }))) {
        sub_index = i;
        break;
      }
      positional_values.push_back(arg);
      ++i;
      continue;
    }
    std::string flag = arg;
    std::optional<std::string> explicit_value;
    // Only the first "=" splits, so "--define=a=b" has the value "a=b". "--out=" gives an empty
    // value, which still counts as given.
    size_t eq = arg.find('=');
    if (arg.starts_with("--") && eq != std::string::npos) {
      flag = arg.substr(0, eq);
      explicit_value = arg.substr(eq + 1);
    }
    const Argument* opt = find_option(*this, arguments_, flag);
    // Only options that take a value are split this way. Combined switches such as "-vq" are not
    // taken apart and end up among the unrecognized arguments.
    if (!opt && !arg.starts_with("--") && arg.size() > 2) {
      // "-eVALUE": a short option with its value attached.
      const Argument* short_opt = find_option(*this, arguments_, arg.substr(0, 2));
      if (short_opt && (short_opt->action == Action::STORE || short_opt->action == Action::APPEND)) {
        opt = short_opt;
        flag = arg.substr(0, 2);
        explicit_value = arg.substr(2);
      }
    }
    if (!opt) {
      // Kept for later, not reported at once, so missing required arguments are reported first.
      extras.push_back(arg);
      ++i;
      continue;
    }
    const Argument& a = *opt;
    // Tracks what was given on the command line by dest, so two options that share a dest satisfy
    // each other's required check.
    seen[a.dest] = true;
    ++i;
    switch (a.action) {
      // Thrown during the scan, so help works even when required arguments are absent; an error in
      // an earlier word still comes first.
      case Action::HELP: {
        ParseExit e;
        e.status = 0;
        e.out = format_help();
        throw e;
      }
      case Action::STORE_TRUE:
      case Action::STORE_FALSE:
      case Action::COUNT:
      case Action::BOOLEAN_OPTIONAL:
        if (explicit_value)
          error("argument " + option_name(a) + ": ignored explicit argument " + quote(*explicit_value));
        if (a.action == Action::STORE_TRUE) ns.set(a.dest, true);
        else if (a.action == Action::STORE_FALSE) ns.set(a.dest, false);
        else if (a.action == Action::COUNT) ns.set(a.dest, ns.count(a.dest) + 1);
        else ns.set(a.dest, !flag.starts_with("--no-"));
        break;
      case Action::STORE:
      case Action::APPEND:
        store_values(*this, a, args, i, explicit_value, ns);
        break;
    }
  }

  // Positionals, in order.
  size_t next = 0;
  std::vector<std::string> missing;
  for (const auto& a : arguments_) {
    if (!a.flags.empty()) continue;
    // The list forms "*" and "+" take everything left, so a single-value positional declared after
    // one finds nothing and is reported missing.
    size_t left = positional_values.size() - next;
    if (a.nargs.empty() || a.nargs == "1") {
      if (left == 0) {
        missing.push_back(a.dest);
        continue;
      }
      ns.set(a.dest, convert_value(*this, a, positional_values[next++]));
    } else if (a.nargs == "?") {
      // An absent optional positional gets its default, not const_value, which is for an option
      // flag given without a value.
      ns.set(a.dest, left ? Value(convert_value(*this, a, positional_values[next++])) : a.default_value);
    } else {
      std::vector<std::string> vals;
      while (next < positional_values.size()) vals.push_back(convert_value(*this, a, positional_values[next++]));
      if (a.nargs == "+" && vals.empty()) {
        missing.push_back(a.dest);
        continue;
      }
      ns.set(a.dest, vals);
    }
  }
  for (; next < positional_values.size(); ++next) extras.push_back(positional_values[next]);

  for (const auto& a : arguments_) {
    if (a.action == Action::HELP) continue;
    if (a.required && !seen.count(a.dest)) missing.push_back(option_name(a));
    // Only fills gaps. In a subparser the Namespace already holds the parent's values, so a dest
    // declared in both keeps the parent's value, even a default, when the subcommand's option is
    // not given.
    if (!ns.values().count(a.dest)) ns.set(a.dest, a.default_value);
  }
  if (!subparsers_.empty() && sub_index == std::string::npos && subparsers_required_) missing.push_back(subparsers_dest_);
  // All missing arguments go into one message, and this check comes before the subcommand runs, so
  // the parent's own requirements are settled first.
  if (!missing.empty()) error("the following arguments are required: " + join(missing, ", "));

  if (sub_index != std::string::npos) {
    const std::string& name = args[sub_index];
    for (const auto& [n, p] : subparsers_) {
      if (n == name) {
        // Checked before descending, so a stray option ahead of the subcommand is reported with
        // the parent's usage, not the child's.
        if (!extras.empty()) error("unrecognized arguments: " + join(extras, " "));
        // Recorded before the child parses, so the caller can read which subcommand was chosen
        // from the shared Namespace.
        ns.set(subparsers_dest_, name);
        p->parse_into(args, sub_index + 1, ns);
        return;
      }
    }
    std::vector<std::string> q;
    for (const auto& [n, p] : subparsers_) q.push_back(quote(n));
    error("argument " + subparsers_dest_ + ": invalid choice: " + quote(name) + " (choose from " + join(q, ", ") + ")");
  }
  if (!extras.empty()) error("unrecognized arguments: " + join(extras, " "));
}

// An empty result means the program should end with exit_status: 0 after help, printed to stdout,
// or 2 after a usage error, printed to stderr. Only ParseExit is caught; other exceptions pass
// through to the caller.
std::optional<Namespace> run_parser(const ArgumentParser& parser, int argc, char** argv, int& exit_status) {
  try {
    exit_status = 0;
    return parser.parse_args(argc, argv);
  } catch (const ParseExit& e) {
    std::fputs(e.out.c_str(), stdout);
    std::fputs(e.err.c_str(), stderr);
    exit_status = e.status;
    return std::nullopt;
  }
}

}  // namespace argparse
