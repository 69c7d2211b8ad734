// A run whose ELF is rewritten while it is analysed (a parallel build step writing the file
// in place): the run keeps working on what it read, then ends with a clear error naming the
// file, and nothing it was to write is left, neither under the outputs' names nor as
// temporary files beside them.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "driver/process.h"
#include "support/errors.h"
#include "support/log.h"
#include "test_files.h"

namespace fs = std::filesystem;

namespace corvalent {
namespace {

// Cuts the file at `path` short on the first record that contains `cue`: a point of the
// run where the ELF has been read and the outputs are still to come.
class CutOnCue : public logging::Handler {
 public:
  CutOnCue(std::string path, std::string cue) : path_(std::move(path)), cue_(std::move(cue)) {}
  bool cut() const { return cut_; }

 protected:
  void emit(const std::string&, const logging::Record& record) override {
    if (cut_ || record.message.find(cue_) == std::string::npos) return;
    fs::resize_file(path_, 1000);
    cut_ = true;
  }

 private:
  std::string path_, cue_;
  bool cut_ = false;
};

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

TEST(ChangedInput, AnElfCutShortDuringTheRunFailsItAndLeavesNothing) {
  struct Road {
    const char* fixture;
    bool engine;
    const char* cue;  // logged once the ELF is read, before any output is written
  };
  for (const Road& road : {Road{"slicer_cm4.elf", false, "building custom elf data for"},
                           Road{"cfg_a64_static.elf", true, "building angr elf data for"}}) {
    SCOPED_TRACE(road.fixture);
    const test_files::ScratchDir dir("changed_input_");
    const std::string elf = (dir.root / "x.elf").string();
    fs::copy_file(std::string(FIXTURE_DIR) + "/" + road.fixture, elf);
    const fs::path out = dir.root / "out";
    fs::create_directories(out);

    logging::Logger& log = logging::get_logger("test.changed_input");
    log.set_level(logging::DEBUG);
    log.set_propagate(false);
    log.clear_handlers();
    auto cutter = std::make_shared<CutOnCue>(elf, road.cue);
    log.add_handler(cutter);
    ProcessOptions o{.analyser = {.elf_file_path = elf,
                                  .use_angr = road.engine,
                                  .cfg_dir = (dir.root / "cache").string(),
                                  .out_asm_file = (out / "x.asm").string()},
                     .segments = (out / "s.csv").string(),
                     .blocks_file_path = (out / "b.csv").string(),
                     .out_sym_map_file = (out / "m.csv").string(),
                     .out_plot_file = (out / "g.dot").string(),
                     .out_elfinfo_file = (out / "i.csv").string(),
                     .log = &log};
    try {
      process(o);
      ADD_FAILURE() << "the run succeeded on a file cut short under it";
    } catch (const CorvalentException& e) {
      EXPECT_EQ(e.error_code, CorvalentError::BAD_INPUT_ERROR);
      EXPECT_NE(std::string(e.what()).find("elf file " + elf + " changed during the run"), std::string::npos)
          << e.what();
    }
    log.clear_handlers();
    EXPECT_TRUE(cutter->cut()) << "the cue was never logged";
    EXPECT_EQ(names_in(out), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace corvalent
