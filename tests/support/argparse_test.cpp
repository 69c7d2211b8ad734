/*
 * These tests pin a command-line parser's results and its exact error and help wording. Most of
 * them build a fresh parser with slicer_like, feed it an argument list and read the namespace that
 * comes back. A rejected command line or a help request surfaces as a ParseExit carrying a status
 * and the text for each stream, so nothing ends the test process. error_of turns such an exit into
 * a bare message that can be compared whole. The last test builds its own parser with subcommands.
 */
#include "support/argparse.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using argparse::Action;
using argparse::Argument;

std::string error_of(const argparse::ArgumentParser& p, std::vector<std::string> args);

// The flags share prefixes on purpose: --elf begins --elf-debug, and three options begin with
// --comp, which is what the abbreviation tests rely on. Renaming or adding an option here changes
// their expected messages.
argparse::ArgumentParser slicer_like() {
  argparse::ArgumentParser p("slicer");
  p.add_argument({.flags = {"-e", "--elf"}, .required = true, .help = "ELF file path"});
  p.add_argument({.flags = {"-d", "--elf-debug"}, .default_value = std::string(), .help = "ELF.debug file path"});
  p.add_argument({.flags = {"-ce", "--comparing-elf"}, .default_value = std::string(), .help = "Path to comparing elf"});
  p.add_argument({.flags = {"-co", "--compare-out"}, .default_value = std::string(), .help = "Output directory"});
  p.add_argument({.flags = {"-cv", "--compare-verbose"}, .action = Action::STORE_TRUE, .help = "Dump verbose info"});
  p.add_argument({.flags = {"--use-angr"}, .action = Action::BOOLEAN_OPTIONAL, .help = "Use angr for processing"});
  // The conversion runs before the choices are checked, so debug is accepted as DEBUG, and a bad
  // value is reported in its converted form: verbose appears as 'VERBOSE'.
  p.add_argument({.flags = {"-l", "--log"},
                  .default_value = std::string("INFO"),
                  .choices = {"DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"},
                  .type = [](const std::string& s) {
                    std::string u = s;
                    std::transform(u.begin(), u.end(), u.begin(), ::toupper);
                    return u;
                  },
                  .help = "Logging level"});
  p.add_argument({.flags = {"--jobs"}, .default_value = std::string("4"), .type = argparse::int_type, .type_name = "int"});
  return p;
}

// Gives the message of a usage error, or "(accepted)" when parsing succeeds, so an unexpected
// success shows up as a plain mismatch. The expected status is 2, so help, which exits with 0,
// does not belong here.
std::string error_of(const argparse::ArgumentParser& p, std::vector<std::string> args) {
  try {
    p.parse_args(args);
  } catch (const argparse::ParseExit& e) {
    EXPECT_EQ(e.status, 2);
    auto nl = e.err.rfind("slicer: error: ");
    // The marker is 15 characters long, so the message starts at nl + 15. Taking size - nl - 16
    // characters also leaves out the final newline. The marker holds the program name, so only
    // parsers named slicer are trimmed.
    return nl == std::string::npos ? e.err : e.err.substr(nl + 15, e.err.size() - nl - 16);
  }
  return "(accepted)";
}

TEST(Argparse, ParsesValuesSwitchesAndDefaults) {
  auto p = slicer_like();
  auto ns = p.parse_args({"-e", "fw.elf", "--elf-debug=fw.debug", "-cv", "-l", "debug", "--no-use-angr"});
  EXPECT_EQ(ns.str("elf"), "fw.elf");
  EXPECT_EQ(ns.str("elf_debug"), "fw.debug");
  EXPECT_EQ(ns.str("comparing_elf"), "");
  EXPECT_TRUE(ns.flag("compare_verbose"));
  EXPECT_EQ(ns.str("log"), "DEBUG");
  // This switch has three states: true, false from the --no- form, and nullopt when neither form
  // was given, as checked below.
  EXPECT_EQ(ns.optional_flag("use_angr"), false);
  auto defaults = p.parse_args({"--elf", "x"});
  EXPECT_EQ(defaults.optional_flag("use_angr"), std::nullopt);
  EXPECT_FALSE(defaults.flag("compare_verbose"));
  EXPECT_EQ(defaults.str("log"), "INFO");
  // A key that no argument declared is a caller's mistake, not an empty value.
  EXPECT_THROW(ns.str("elf_debgu"), argparse::UndeclaredOption);
  // Lookups use the derived key with underscores, so the spelling with a dash counts as
  // undeclared.
  EXPECT_THROW(ns.flag("compare-verbose"), argparse::UndeclaredOption);
  EXPECT_THROW(defaults.has("jobz"), argparse::UndeclaredOption);
  // Unique prefixes of long options, and attached short values.
  EXPECT_EQ(p.parse_args({"-e", "x", "--elf-d", "a.debug"}).str("elf_debug"), "a.debug");
  // --el begins two options and is refused, whereas --elf above is accepted although it also
  // begins --elf-debug: an exact match wins.
  EXPECT_EQ(error_of(p, {"--el", "a.elf"}), "ambiguous option: --el could match --elf, --elf-debug");
  EXPECT_EQ(p.parse_args({"-ea.elf"}).str("elf"), "a.elf");
  // -ce must be matched as a whole flag before any reading as a short option with an attached
  // value, as in -ea.elf.
  EXPECT_EQ(p.parse_args({"-e", "a", "-ce", "b"}).str("comparing_elf"), "b");
}

TEST(Argparse, UsageErrorsSayWhatArgparseSays) {
  auto p = slicer_like();
  EXPECT_EQ(error_of(p, {}), "the following arguments are required: -e/--elf");
  EXPECT_EQ(error_of(p, {"-e"}), "argument -e/--elf: expected one argument");
  EXPECT_EQ(error_of(p, {"-e", "x", "--bogus", "y"}), "unrecognized arguments: --bogus y");
  EXPECT_EQ(error_of(p, {"-e", "x", "-l", "verbose"}),
            "argument -l/--log: invalid choice: 'VERBOSE' (choose from 'DEBUG', 'INFO', 'WARNING', 'ERROR', 'CRITICAL')");
  EXPECT_EQ(error_of(p, {"-e", "x", "--jobs", "many"}), "argument --jobs: invalid int value: 'many'");
  EXPECT_EQ(error_of(p, {"-e", "x", "--comp", "y"}), "ambiguous option: --comp could match --comparing-elf, --compare-out, --compare-verbose");
  // -cv takes no value, so the whole word is reported as unrecognized.
  EXPECT_EQ(error_of(p, {"-e", "x", "-cv=1"}), "unrecognized arguments: -cv=1");
}

TEST(Argparse, HelpAndUsageLayout) {
  ::setenv("COLUMNS", "80", 1);
  auto p = slicer_like();
  try {
    p.parse_args({"-h"});
    // Reached only if parsing returns normally; without it a parser that ignored -h would pass
    // unnoticed.
    FAIL();
  } catch (const argparse::ParseExit& e) {
    EXPECT_EQ(e.status, 0);
    EXPECT_TRUE(e.err.empty());
    EXPECT_TRUE(e.out.starts_with("usage: slicer [-h] -e ELF [-d ELF_DEBUG]")) << e.out;
    EXPECT_NE(e.out.find("\noptions:\n  -h, --help            show this help message and exit\n"), std::string::npos) << e.out;
    EXPECT_NE(e.out.find("  -e ELF, --elf ELF     ELF file path\n"), std::string::npos) << e.out;
    // Help texts start at column 24. This option's flags already take 27 columns with their
    // indent, so its text moves to the next line.
    EXPECT_NE(e.out.find("  --use-angr, --no-use-angr\n                        Use angr for processing\n"),
              std::string::npos) << e.out;
    // Wrapped usage lines are indented under the first option.
    EXPECT_NE(e.out.find("\n              "), std::string::npos);
  }
}

TEST(Argparse, PositionalsAndSubcommands) {
  argparse::ArgumentParser p("brenna-cli");
  // The destination serves twice: as the key holding the chosen subcommand's name, and as the
  // argument name in the error for an unknown one.
  p.set_subparsers_dest("command");
  auto& slice = p.add_subparser("slice", "slice an ELF");
  slice.add_argument({.dest = "elf"});
  slice.add_argument({.flags = {"--out"}, .default_value = std::string(".")});
  auto& diff = p.add_subparser("diff");
  diff.add_argument({.dest = "elfs", .nargs = "+"});
  auto ns = p.parse_args({"slice", "fw.elf", "--out", "o"});
  EXPECT_EQ(ns.str("command"), "slice");
  EXPECT_EQ(ns.str("elf"), "fw.elf");
  EXPECT_EQ(ns.str("out"), "o");
  EXPECT_EQ(p.parse_args({"diff", "a", "b"}).list("elfs"), (std::vector<std::string>{"a", "b"}));
  try {
    p.parse_args({"bogus"});
    FAIL();
  } catch (const argparse::ParseExit& e) {
    EXPECT_NE(e.err.find("argument command: invalid choice: 'bogus' (choose from 'slice', 'diff')"), std::string::npos);
  }
  try {
    p.parse_args({"slice"});
    FAIL();
  } catch (const argparse::ParseExit& e) {
    EXPECT_NE(e.err.find("the following arguments are required: elf"), std::string::npos) << e.err;
  }
}

}  // namespace
