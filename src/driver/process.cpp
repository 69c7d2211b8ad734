#include "driver/process.h"

#include <chrono>
#include <exception>
#include <string>

#include "analysis/run_context.h"
#include "core/analysis_options.h"
#include "core/corvalent_utils.h"
#include "diff/bindiff.h"
#include "diff/test_impact.h"
#include "storage/output_check.h"
#include "storage/stream.h"
#include "support/errors.h"
#include "support/log.h"
#include "support/utility_cache.h"

namespace corvalent {

namespace {

// Binary-diff mode: both builds opened without the CFG engine (the diff needs symbols and
// disassembly only), then compared; the single-ELF outputs are not written.
void run_diff(const ProcessOptions& o, logging::Logger& log) {
  auto analyser_options = [&](const std::string& elf, const std::string& elf_debug) {
    AnalyserOptions ao;
    ao.elf_file_path = elf;
    ao.elf_debug_file_path = elf_debug;
    ao.symbol_prefix = CorvalentUtils::get_elf_prefix(elf);
    copy_compared_options(o.analyser, ao);
    ao.use_angr = false;
    return ao;
  };
  RunContext base(analyser_options(o.analyser.elf_file_path, o.analyser.elf_debug_file_path), log);
  RunContext comparing(analyser_options(o.comparing_elf_file_path, o.comparing_elf_debug_file_path), log);
  Bindiff(base, comparing, o.compare_out, o.compare_verbose).analyse();
}

}  // namespace

std::optional<std::string> find_run_output_conflict(const ProcessOptions& o) {
  if (auto conflict = find_output_conflict(o)) return conflict;
  return pellam::find_output_conflict({{"--map-test-to-symbol", o.map_test_to_symbol}},
                                      {{"the test impact map", SYMBOL_IMPACTS_TEST_MAP_FILE}});
}

void process(const ProcessOptions& o) {
  logging::Logger& log = o.log ? *o.log : logging::get_logger("slicer");
  const auto start = std::chrono::system_clock::now();
  std::exception_ptr failure;
  // Each mode owns its run's objects: they are gone by the time the elapsed time is logged.
  try {
    std::string version(utility::program_version());
    if (!version.empty()) LOG_INFO(log, "version: {}", version);
    // Accepted by the command line, yet nothing writes such a file: refusing tells the
    // caller, where a run that wrote nothing would report success.
    if (!o.out_symbols_file.empty())
      throw CorvalentException(CorvalentError::UNSUPPORTED_FEATURE_ERROR,
                               "--dump-symbols " + o.out_symbols_file +
                                   ": no symbol CSV is written; --dump-sym-map writes the symbol map");
    DepsInfo deps_info = load_deps_info(o.deps_info_file);
    if (!o.map_test_to_symbol.empty()) {
      // The mapping writes only its own map: the ELF and every output path go unused.
      TestImpactMapper(o.map_test_to_symbol, o.analyser.provided_architecture, o.analyser.show_progress,
                       o.analyser.dump_cfg, o.analyser.cfg_dir, &log);
    } else if (!o.comparing_elf_file_path.empty()) {
      // The diff writes only into its output folder: the single-ELF outputs go unused.
      run_diff(o, log);
    } else {
      check_outputs_writable(o);
      const auto locks = lock_outputs(o);
      run_single_elf(o, log, deps_info);
    }
  } catch (const pellam::PublishError& e) {
    // Any output that cannot be published, local or on object storage, at open or at
    // commit, from whichever writer.
    failure = std::make_exception_ptr(CorvalentException(CorvalentError::IO_ERROR_ON_OUTPUT_FILE, e.what()));
  } catch (...) {
    failure = std::current_exception();
  }
  double elapsed = std::chrono::duration<double>(std::chrono::system_clock::now() - start).count();
  LOG_INFO(log, "corvalent done in {} seconds", format_elapsed(elapsed));
  if (failure) std::rethrow_exception(failure);
}

}  // namespace corvalent
