// lorrim's trace bundle as the validator reads it: the input is the bundle's trace CSV,
// beside a "symbols" folder holding the AArch64 fixture that the seed rows name. Both
// passes run (sanity, then the execution replay on the CFG), then the shrink mode on the
// same table.
#include <filesystem>
#include <string>

#include "harness.h"
#include "trace/lorrim.h"

namespace {

// Made once per process: the bundle folder with its ELF; only the trace changes per input.
const std::string& bundle() {
  static const std::string dir = [] {
    namespace fs = std::filesystem;
    const fs::path root = fs::path(fuzzing::scratch_dir()) / "bundle";
    fs::create_directories(root / "symbols");
    fs::copy_file(fs::path(FUZZ_FIXTURE_DIR) / "lorrim_flow_a64.elf", root / "symbols" / "lorrim_flow_a64.elf",
                  fs::copy_options::overwrite_existing);
    return root.string();
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  logging::Logger& logger = fuzzing::quiet_logger();
  const std::string& folder = bundle();
  const std::string trace = fuzzing::write_input(data, size, "bundle/trace.csv");
  fuzzing::guarded([&] { lorrim::validate(folder, true, logger); });
  fuzzing::guarded([&] {
    // The shrunk copy lands in the bundle, where the next input's discovery would find it.
    if (auto shrunk = lorrim::shrink_trace_data(trace)) std::filesystem::remove(*shrunk);
  });
  return 0;
}
