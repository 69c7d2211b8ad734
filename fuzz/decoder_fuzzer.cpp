// A decoder CSV as the trace processor turns it into its full and lite trace CSVs: the
// header check, the containers and short names of every row, and the assembly of each
// address range looked up in the Cortex-M fixture the rows name ("c0:mem_app.elf").
#include <capstone/capstone.h>

#include <filesystem>
#include <memory>
#include <string>

#include "harness.h"
#include "trace/brenna.h"
#include "trace/brenna_phases.h"

namespace {

namespace fs = std::filesystem;

// The run is made once per process (reading its configuration and making its folders is
// not what is under test); only the decoder CSV changes per input.
struct DecoderRun {
  brenna::RunOptions options;
  std::unique_ptr<brenna::TraceDataProcessor> run;
  brenna::ElfInfos elfs;

  explicit DecoderRun(logging::Logger& log) {
    const fs::path root = fs::path(fuzzing::scratch_dir()) / "decoder";
    fs::create_directories(root);
    const std::string config = (root / "cfg.yml").string();
    const std::string trace = (root / "run.ad").string();
    const std::string text = "baremetal_trace: true\ntrasko:\n  elf_dirs: [" + root.string() + "]\n";
    fuzzing::write_input(reinterpret_cast<const uint8_t*>(text.data()), text.size(), "decoder/cfg.yml");
    fuzzing::write_input(reinterpret_cast<const uint8_t*>("x"), 1, "decoder/run.ad");
    options.config_path = config;
    options.trace_file = trace;
    options.temp_dir = (root / "tmp").string();
    options.out_full = (root / "full").string();
    options.out_lite = (root / "lite").string();
    options.keep_temp = true;
    options.keep_empty = true;
    options.process_traces = false;
    options.log = &log;
    fs::create_directories(options.out_full);
    fs::create_directories(options.out_lite);
    run = std::make_unique<brenna::TraceDataProcessor>(options);
    brenna::ELFProcInfo info;
    info.elf_arch = CS_ARCH_ARM;
    info.elf_mode = CS_MODE_THUMB | CS_MODE_MCLASS;
    info.architecture = corvalent::Architecture::ARM_CORTEXM;
    info.elf = corvalent::OpenedElf::open(std::string(FUZZ_FIXTURE_DIR) + "/mem_app.elf");
    info.symbols = {{"main@fw", "main"}, {"mem_a_entry@fw", "mem_a_entry"}};
    elfs.emplace("mem_app.elf", std::move(info));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  logging::Logger& logger = fuzzing::quiet_logger();
  static DecoderRun decoder(logger);
  const std::string path = fuzzing::write_input(data, size, "decoder/decoded.csv");
  fuzzing::guarded([&] {
    brenna::CountedMessages counted;
    brenna::TraceTables tables(*decoder.run, decoder.elfs, counted);
    tables.generate_output_data("run", path);
  });
  return 0;
}
