/*
 * Turns brenna-cli's arguments into the values a subcommand's handler takes and maps the outcome
 * to an exit status. run drives it: make_parser declares the options, the parsed namespace goes
 * through slice_args, diff_args or hollenby_args, or is read directly for wexley and deps, and the
 * do_ handler does the work. The destination names declared in make_parser are the strings looked
 * up later, so both sides must change together. Failures end in the catch clauses of run, which
 * choose the status.
 */
#include "brenna_cli/command_line.h"

#include <iostream>
#include <mutex>

#include "support/errors.h"
#include "support/exit_status.h"
#include "analysis_arguments/analysis_arguments.h"
#include "core/analysis_options.h"

namespace brenna_cli {

argparse::ArgumentParser make_parser() {
  using argparse::Action;
  using argparse::Argument;
  argparse::ArgumentParser parser(
      "brenna-cli",
      "Front end of the analyses: slice an ELF into its tables, diff two builds, the worst-case stack depth, "
      "the library of each dynamic import, and the ROM/RAM report.");
  parser.set_subparsers_dest("command", true);
  auto text = [](argparse::ArgumentParser& p, const std::string& flag, const std::string& help) {
    p.add_argument({.flags = {flag}, .help = help});
  };
  auto flag = [](argparse::ArgumentParser& p, const std::string& f, const std::string& help) {
    p.add_argument({.flags = {f}, .action = Action::STORE_TRUE, .help = help});
  };
  // A positional has no flag to derive a destination from, so its name is given as the
  // destination.
  auto positional = [](argparse::ArgumentParser& p, const std::string& name, const std::string& help) {
    p.add_argument({.flags = {}, .dest = name, .help = help});
  };
  // The default is held as text, as a parsed value is: 64 is stored as "64" and opt_int converts
  // it back. With nullopt no default is declared, and the reader has to test for presence.
  auto integer = [](argparse::ArgumentParser& p, const std::string& f, std::optional<long> def, const std::string& help) {
    Argument a{.flags = {f}, .type = argparse::int_type, .type_name = "int", .help = help};
    if (def) a.default_value = std::to_string(*def);
    p.add_argument(std::move(a));
  };

  // The analysis options as brenna-cli spells them (the table's rows), stored under the
  // option's name; `help` replaces the row's where a subcommand words it otherwise.
  auto analysis = [](argparse::ArgumentParser& p, std::string_view name, const std::string& help = {}) {
    const corvalent::AnalysisOption& option = corvalent::analysis_option(name);
    argparse::Argument a = analysis_arguments::argument(option, option.brenna, help);
    // The row's name replaces the destination that would follow from the flags, because
    // analyser_options looks values up by that name whatever the flag's spelling.
    a.dest = std::string(option.name);
    p.add_argument(std::move(a));
  };

  auto& diff = parser.add_subparser("diff", "diff - which functions differ between two builds");
  positional(diff, "elf1", "1st elf to compare");
  positional(diff, "elf2", "2nd elf to compare");
  positional(diff, "out", "output directory");
  analysis(diff, "architecture");
  flag(diff, "--korv", "KORV ELF mode");
  analysis(diff, "compress_out_csv", "Gzip the diff table");
  analysis(diff, "filter_functions");

  auto& slice = parser.add_subparser("slice", "slice - the analysis of one ELF, its outputs named after it in a folder");
  positional(slice, "elf", "elf file");
  positional(slice, "out", "output directory");
  analysis(slice, "architecture");
  flag(slice, "--callgraph", "generate callgraph dot file");
  flag(slice, "--segments", "generate segments csv file");
  flag(slice, "--blocks", "generate blocks csv file");
  flag(slice, "--symmap", "generate symmap csv file");
  flag(slice, "--vars", "generate vars csv file");
  flag(slice, "--asm", "generate asm file");
  flag(slice, "--korv", "KORV ELF mode");
  analysis(slice, "compress_out_csv");
  analysis(slice, "filter_functions");
  flag(slice, "--deps-info", "Use deps-info.json file containing symbol dependency info");
  text(slice, "--deps-path", "folder where deps-info.json is");
  analysis(slice, "use_angr");
  analysis(slice, "allow_stripped");
  analysis(slice, "include_unknown");
  analysis(slice, "resolve_indirect_jumps");
  analysis(slice, "indirect_jumps_timeout");

  auto& hollenby = parser.add_subparser("hollenby", "hollenby - worst-case stack depth analysis");
  // The "?" lets the elf be left off, since --asm-path can take its place.
  hollenby.add_argument({.flags = {}, .dest = "elf", .nargs = "?", .help = "elf file (not needed when --asm-path is provided)"});
  text(hollenby, "--asm-path", "pre-existing .asm file (skips ELF disassembly)");
  text(hollenby, "--callgraph-dot", "pre-existing .callgraph.dot file");
  text(hollenby, "--architecture", "machine architecture (aarch64, cortexm, tricore)");
  // A budget of 0 or less has no usage to judge: refused with the usage.
  hollenby.add_argument({.flags = {"--stack-budget"},
                         .type = [](const std::string& text) {
                           std::string value = argparse::int_type(text);
                           // int_type runs first, so the text is known to be an integer here.
                           // "4096" passes, while "0" and "-1" throw.
                           if (std::stoll(value) <= 0) throw std::invalid_argument(text);
                           return value;
                         },
                         .type_name = "positive int",
                         .help = "stack size in bytes (user-provided, required for pass/fail verdict)"});
  // A negative share of the budget judges nothing: refused with the usage.
  hollenby.add_argument({.flags = {"--threshold"},
                         .default_value = std::string("50"),
                         .type = [](const std::string& text) {
                           std::string value = argparse::int_type(text);
                           // Unlike the budget, zero is accepted: "0" passes and "-1" throws.
                           if (std::stoll(value) < 0) throw std::invalid_argument(text);
                           return value;
                         },
                         .type_name = "non-negative int",
                         .help = "max allowed usage as % of budget (default: 50)"});
  text(hollenby, "--entry-functions", "comma-separated list of entry function names");
  // No default is declared, so hollenby_args can tell a depth the user gave from none at all.
  integer(hollenby, "--max-recursion-depth", std::nullopt,
          "how deep a recursion goes, as you vouch for it: each recursive call is charged this many further "
          "frames (without it, the depth counts 1 and a recursion makes the verdict UNBOUNDED)");
  integer(hollenby, "--unknown-callee-size", 64, "assumed frame size for unknown callees in bytes (default: 64)");

  auto& deps = parser.add_subparser("deps", "deps - which library provides each dynamic import");
  // Required: without an input the resolver has nothing to read.
  deps.add_argument({.flags = {"--input"}, .required = true,
                     .help = "An input folder containing all ELFs and related binaries OR version-config.json file"});
  deps.add_argument({.flags = {"--output"}, .default_value = std::string(DEPS_INFO_JSON_FILE_NAME),
                     .help = "An output folder where the deps-info.json file is to be stored in"});
  deps.add_argument({.flags = {"--pregenerated"}, .default_value = std::string(),
                     .help = "An s3:// folder of pre-generated stub libraries to resolve imports against as well "
                           "(default: none, unless MIRRENDEL_STUB_BUCKET names a bucket)"});

  auto& wex = parser.add_subparser("wexley", "wexley - ROM/RAM memory usage report from ELF section and symbol analysis");
  wex.add_argument({.flags = {"--elf-path"}, .required = true, .help = "Path to the ELF binary or .o file"});
  text(wex, "--comparing-elf-path", "Path to a second ELF to compare against (enables delta report)");
  text(wex, "--map-file", "Path to linker map file (enables region budgets)");
  integer(wex, "--top-n", 10, "Number of top consumers to report per category (default: 10)");

  // The progress flag and the log level belong to the top parser and are not repeated in the
  // subcommands.
  parser.add_argument({.flags = {"-p", "--progress"}, .action = Action::STORE_TRUE, .help = "Show progress"});
  parser.add_argument(argparse::log_level_argument("INFO"));
  return parser;
}

namespace {

// Keeps an option left off the command line apart from one given an empty text.
std::optional<std::string> opt_text(const argparse::Namespace& ns, const std::string& dest) {
  if (!ns.has(dest)) return std::nullopt;
  return ns.str(dest);
}

// Callers that dereference the result directly rely on a default declared in make_parser: 50 for
// threshold, 64 for unknown_callee_size, 10 for top_n. Removing such a default would leave them
// dereferencing an empty optional.
std::optional<long> opt_int(const argparse::Namespace& ns, const std::string& dest) {
  if (!ns.has(dest)) return std::nullopt;
  return std::stol(ns.str(dest));
}

HollenbyArgs hollenby_args(const argparse::Namespace& ns) {
  HollenbyArgs a;
  a.options.entry_functions = entry_list(ns.str("entry_functions"));
  // Without a budget the record's own value stays.
  if (auto budget = opt_int(ns, "stack_budget")) a.options.stack_budget = *budget;
  a.options.threshold_pct = int64_t{*opt_int(ns, "threshold")};
  // A recursion is bounded only by a depth the user gives.
  if (auto depth = opt_int(ns, "max_recursion_depth")) {
    // The depth and the bounded flag are set together; a depth without the flag would not mark the
    // recursion as bounded.
    a.options.max_recursion_depth = *depth;
    a.options.recursion_bounded = true;
  }
  a.options.unknown_callee_size = *opt_int(ns, "unknown_callee_size");
  a.architecture = opt_text(ns, "architecture");
  a.asm_path = ns.str("asm_path");
  a.callgraph_dot = opt_text(ns, "callgraph_dot");
  a.elf = ns.str("elf");
  return a;
}

// The process's log set-up: one handler on standard error with LOG_FORMAT, the root's
// level left as it is. Done once per process.
void setup_logging() {
  // run may be called more than once in a process, and the flag keeps later calls from configuring
  // the handler again.
  static std::once_flag once;
  std::call_once(once, [] { logging::basic_config(LOG_FORMAT, "%H:%M:%S"); });
}

void log_failure(const char* what, const std::exception& e) {
  // The failure's own text on the line after the summary, where a traceback would stand.
  LOG_ERROR(logger(), "{}\n{}", what, e.what());
}

// The analysis options the subcommand declared, from the parsed values (the others keep
// their defaults), and the global -p; `except` names a row the subcommand keeps apart.
corvalent::AnalyserOptions analyser_options(const argparse::Namespace& ns, std::string_view except = {}) {
  // All values go into a full options record, but its analyser part alone is returned, so a row
  // whose field lies elsewhere in the record has no effect here.
  corvalent::ProcessOptions options;
  for (const corvalent::AnalysisOption& option : corvalent::analysis_options()) {
    const std::string dest(option.name);
    // Three tests let a row through: brenna-cli has a spelling for it, the caller did not exclude
    // it, and the parsed values hold its name. For example, diff does not declare use_angr, so
    // that row is passed over and keeps its default.
    if (!option.brenna.flags[0].empty() && option.name != except && ns.values().count(dest))
      analysis_arguments::set_option(option, ns, dest, options);
  }
  options.analyser.show_progress = ns.flag("progress");
  return options.analyser;
}

}  // namespace

// The architecture is used twice: arc takes it directly, and analyser_options applies it again as
// a table row. diff_args excludes the second use.
SliceArgs slice_args(const argparse::Namespace& ns) {
  SliceArgs a;
  a.elf = ns.str("elf");
  a.arc = opt_text(ns, "architecture");
  a.dot = ns.flag("callgraph");
  a.seg = ns.flag("segments");
  a.blc = ns.flag("blocks");
  a.sym = ns.flag("symmap");
  a.var = ns.flag("vars");
  a.asm_ = ns.flag("asm");
  a.out = ns.str("out");
  a.korv_mode = ns.flag("korv");
  a.deps_info = ns.flag("deps_info");
  a.deps_path = opt_text(ns, "deps_path");
  a.analyser = analyser_options(ns);
  return a;
}

DiffArgs diff_args(const argparse::Namespace& ns) {
  DiffArgs a;
  a.elf1 = ns.str("elf1");
  a.elf2 = ns.str("elf2");
  a.arc = opt_text(ns, "architecture");
  a.out = ns.str("out");
  a.korv_mode = ns.flag("korv");
  // The architecture serves the KORV pre-processing only: each analyser reads its ELF's.
  a.analyser = analyser_options(ns, "architecture");
  return a;
}

// " main, ,isr" gives "main", "" and "isr". A text of one blank is not empty, so it gives a list
// with one empty entry rather than none.
std::optional<std::vector<std::string>> entry_list(const std::string& text) {
  if (text.empty()) return std::nullopt;
  const char* ws = " \t\n\r\f\v";
  auto strip = [&](const std::string& s) {
    // For "  ab " the first kept position is 2 and the last is 3, so two characters are taken. An
    // all-blank piece has no such position and must be caught first, as substr would throw on
    // npos.
    size_t b = s.find_first_not_of(ws);
    return b == std::string::npos ? std::string() : s.substr(b, s.find_last_not_of(ws) - b + 1);
  };
  std::vector<std::string> entries;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    entries.push_back(strip(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
    // The test follows the push so that the last piece is kept. After a trailing comma, as in
    // "a,", start equals the text's length, which substr accepts, and an empty entry is added.
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return entries;
}

int run(const std::vector<std::string>& args, std::ostream& out) {
  setup_logging();
  logging::Logger& log = logger();
  // Declared outside the try so that status_of can read it from the catch clauses. It stays empty
  // until parsing has succeeded, so a failure before that keeps its status unchanged.
  std::string command;
  // hollenby's 1 is a verdict (FAIL or UNBOUNDED): a failure that gave no report may not
  // pass for one.
  auto status_of = [&](int status) {
    return command == "hollenby" && status == static_cast<int>(corvalent::CorvalentError::UNDEFINED_ERROR)
               ? static_cast<int>(corvalent::CorvalentError::INTERNAL_ERROR)
               : status;
  };
  try {
    argparse::Namespace ns;
    try {
      ns = make_parser().parse_args(args);
    } catch (const argparse::ParseExit& e) {
      // A parse exit carries its own texts for both streams and its own status, so it returns here
      // without being logged as a failure.
      out << e.out;
      out.flush();
      std::cerr << e.err << std::flush;
      return e.status;
    } catch (const std::exception& e) {
      // Thrown from inside a handler, this leaves the inner try and is caught by the outer
      // clauses, which log it and choose the status.
      throw corvalent::wrap_internal("parsing arguments failed: ", e);
    }
    // The level is known only once parsing is done; a parsing failure is logged at the level set
    // before.
    log.set_level(argparse::log_level(ns));
    // The libraries' own loggers (the CFG image reader's among them) take the run's level.
    logging::root().set_level(log.level());
    command = ns.str("command");
    if (command == "diff") {
      do_diff(diff_args(ns));
    } else if (command == "slice") {
      SliceArgs args = slice_args(ns);
      // An output that would replace the input ELF or another output is a usage error.
      if (auto conflict = find_slice_output_conflict(args)) {
        std::cerr << "brenna-cli slice: error: " << *conflict << "\n" << std::flush;
        return 2;
      }
      do_slice(std::move(args));
    } else if (command == "wexley") {
      do_wexley(ns.str("elf_path"), opt_text(ns, "comparing_elf_path"), opt_text(ns, "map_file"),
                *opt_int(ns, "top_n"), out);
    } else if (command == "hollenby") {
      // The handler's status is returned as it is, without status_of, because a 1 from here is a
      // real verdict. The other subcommands fall through to 0 when nothing was thrown.
      return do_hollenby(hollenby_args(ns), out);
    } else if (command == "deps") {
      // As mirrendel refuses it: the dependency JSON may not replace its own input.
      if (auto conflict = find_deps_output_conflict(ns.str("input"), ns.str("output"))) {
        std::cerr << "brenna-cli deps: error: " << *conflict << "\n" << std::flush;
        return 2;
      }
      do_deps(ns.str("input"), ns.str("output"), ns.str("pregenerated"));
    }
    return 0;
  } catch (const corvalent::CorvalentException& e) {
    // This clause must stand before the std::exception one, which would also match a
    // CorvalentException and log it as undefined.
    log_failure("corvalent error occurred", e);
    return status_of(corvalent::exit_status_of(e));
  } catch (const std::exception& e) {
    log_failure("Undefined error occurred", e);
    return status_of(corvalent::exit_status_of(e));
  } catch (...) {
    // What was thrown is not a std::exception, so there is no text to log. For hollenby the status
    // still becomes INTERNAL_ERROR.
    LOG_ERROR(log, "Undefined error occurred");
    return status_of(static_cast<int>(corvalent::CorvalentError::UNDEFINED_ERROR));
  }
}

}  // namespace brenna_cli
