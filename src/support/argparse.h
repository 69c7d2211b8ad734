// Command-line parsing with the behaviour of Python's argparse: the same usage and help
// layout, the same error messages ("slicer: error: the following arguments are required:
// -e/--elf"), exit status 2 for a rejected command line and 0 after --help, unique
// prefixes of long options, "--opt=value", choices, paired "--x/--no-x" switches and
// subcommands. The library never exits: parse() throws ParseExit, and a program's main
// turns it into its output and status (run_parser does that).
//
// Command lines belong to the programs in apps/: this parser is in the library
// corvalent_cli, which only the programs and their tests link, and which defines the
// macro below for them. A library that includes this header does not compile.
#pragma once

#ifndef CORVALENT_COMMAND_LINE
#error "command lines belong to the programs in apps/ (link corvalent_cli)"
#endif

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace argparse {

// Ends the parse: `status` 0 after help, 2 for a usage error; `out` goes to stdout, `err`
// to stderr.
struct ParseExit : std::exception {
  int status = 0;
  std::string out;
  std::string err;
  const char* what() const noexcept override { return err.empty() ? out.c_str() : err.c_str(); }
};

enum class Action { STORE, STORE_TRUE, STORE_FALSE, BOOLEAN_OPTIONAL, APPEND, COUNT, HELP };

// A parsed value: absent (None), a flag, a text, a list of texts, or a count.
using Value = std::variant<std::monostate, bool, std::string, std::vector<std::string>, long>;

struct Argument {
  std::vector<std::string> flags;  // "-e", "--elf"; empty for a positional (then `dest` names it)
  std::string dest;                // default: the first long flag without dashes, "-" -> "_"
  Action action = Action::STORE;
  std::string nargs;               // "", "?", "*", "+" or a number
  Value default_value;             // None unless given
  Value const_value;               // the value of nargs "?" without a value
  bool required = false;
  std::vector<std::string> choices;
  std::function<std::string(const std::string&)> type;  // converts (and may throw std::invalid_argument)
  std::string type_name;           // "int", "float": named in "invalid int value: 'x'"
  std::string help;
  bool suppress_help = false;
  std::string metavar;
};

// Reading a key that no argument of the parser stores to.
struct UndeclaredOption : std::logic_error {
  using std::logic_error::logic_error;
};

// The parsed values by destination. Reading a key that no argument declared throws
// UndeclaredOption, so a misspelt key fails at once instead of reading as "".
class Namespace {
 public:
  bool has(const std::string& dest) const;  // present and not None
  const Value& get(const std::string& dest) const;
  std::string str(const std::string& dest, const std::string& fallback = "") const;
  bool flag(const std::string& dest) const;
  std::optional<bool> optional_flag(const std::string& dest) const;
  std::vector<std::string> list(const std::string& dest) const;
  long count(const std::string& dest) const;
  void set(const std::string& dest, Value v) { values_[dest] = std::move(v); }
  const std::map<std::string, Value>& values() const { return values_; }

 private:
  std::map<std::string, Value> values_;
};

class ArgumentParser {
 public:
  explicit ArgumentParser(std::string prog, std::string description = "", bool add_help = true);

  Argument& add_argument(Argument arg);
  // Subcommands: the chosen name is stored under `dest`.
  ArgumentParser& add_subparser(const std::string& name, const std::string& help = "");
  void set_subparsers_dest(const std::string& dest, bool required = true) {
    subparsers_dest_ = dest;
    subparsers_required_ = required;
  }

  Namespace parse_args(const std::vector<std::string>& args) const;
  Namespace parse_args(int argc, char** argv) const;

  // Throws ParseExit with status 2, the usage and "prog: error: message".
  [[noreturn]] void error(const std::string& message) const;

  std::string format_usage() const;
  std::string format_help() const;
  const std::string& prog() const { return prog_; }

 private:
  std::string usage_body(size_t indent_width) const;
  std::string invocation(const Argument& a) const;
  std::string metavar_of(const Argument& a) const;
  std::string format_args(const Argument& a) const;
  std::string usage_part(const Argument& a) const;
  void parse_into(const std::vector<std::string>& args, size_t start, Namespace& ns) const;

  std::string prog_;
  std::string description_;
  std::vector<Argument> arguments_;
  std::vector<std::pair<std::string, std::unique_ptr<ArgumentParser>>> subparsers_;
  std::vector<std::string> subparser_help_;
  std::string subparsers_dest_;
  bool subparsers_required_ = true;
};

// Parses, or prints what ParseExit carries and returns its status through `exit_status`.
std::optional<Namespace> run_parser(const ArgumentParser& parser, int argc, char** argv, int& exit_status);

// The type converter of argparse's type=int.
std::string int_type(const std::string& text);

// The programs' "-l/--log" option: one of the five logging level names, taken in any case
// ("-l info", "-l Warning") and stored, under "log", in the case the program names its
// choices in (upper case "DEBUG" or lower case "debug"); `help` is the option's help text.
enum class LevelCase { upper, lower };
Argument log_level_argument(const std::string& default_level, LevelCase names = LevelCase::upper,
                            const std::string& help = "Logging level");

// The logging level (logging::DEBUG ...) of the value that log_level_argument stored.
int log_level(const Namespace& ns);

}  // namespace argparse
