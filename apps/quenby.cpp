// quenby: the batch data provider. "quenby cache <root>/<project>/<version>/<arch>/Bins"
// builds the per-ELF analysis caches of that project version and architecture, or with
// "--status" reports on them in "status.csv" beside the ELF files; "quenby process" runs
// the traces of one bundle through the trace processor.
#include <iostream>

#include "quenby/command_line.h"
#include "storage/cleanup.h"
#include "support/exit_status.h"
#include "support/posixpath.h"
#include "trace/quenby.h"

using namespace quenby;

static int run_program(int argc, char** argv) {
  // An interrupted run leaves no temporary file, folder or open upload behind.
  pellam::install_interrupt_cleanup();
  std::vector<std::string> args(argv + 1, argv + argc);
  argparse::Namespace ns;
  try {
    ns = parse_args(args);
  } catch (const argparse::ParseExit& e) {
    std::cout << e.out;
    std::cerr << e.err;
    return e.status;
  }
  logging::basic_config(LOG_FORMAT, "%H:%M:%S", logging::INFO);
  logger().set_level(argparse::log_level(ns));
  const int jobs = std::stoi(ns.str("jobs"));
  try {
    if (ns.str("command") == "cache") {
      CacheDataProcessor p(ns.str("project"), ns.flag("full"), jobs, split_list(ns.str("include_elfs")));
      if (ns.flag("status")) {
        p.check_status();
        return 0;
      }
      const CacheResult r = p.process();
      if (!r.ok) return 1;
      if (r.failed) {
        std::cerr << "quenby: " << r.failed << " of " << r.tasks << " cache tasks failed\n";
        return 1;
      }
      return 0;
    }
    const Tools tools{posixpath::normpath(posixpath::abspath(ns.str("kestrum"))),
                      ns.has("pprocessor") ? std::optional<std::string>(ns.str("pprocessor")) : std::nullopt,
                      ns.str("pprocessor_py")};
    const std::optional<std::string> transfer =
        ns.has("transfer_target") ? std::optional<std::string>(ns.str("transfer_target")) : std::nullopt;
    ParseDataProcessor p(tools, ns.str("traces"), split_list(ns.str("include_traces")), ns.str("output"), transfer,
                         jobs);
    if (ns.flag("status")) {
      p.check_status();
      return 0;
    }
    const ProcessResult r = p.process();
    if (!r.ok) return 1;
    if (r.failed) {
      std::cerr << "quenby: " << r.failed << " of " << r.tasks << " trace tasks failed\n";
      return 1;
    }
    return 0;
  } catch (const std::exception& e) {
    corvalent::report_failure(e, "quenby");
    return 1;
  }
}

// An answer printed on standard output that did not reach it fails the run.
int main(int argc, char** argv) {
  return corvalent::finish_standard_output(run_program(argc, argv), "quenby");
}
