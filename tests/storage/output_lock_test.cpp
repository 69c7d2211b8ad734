// Output locks: one run per output file, whatever spelling names it, released with the run.
#include "storage/output_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "test_files.h"

namespace {

namespace fs = std::filesystem;
using pellam::NamedFile;
using pellam::OutputInUse;
using pellam::OutputLocks;

// The message of the refusal when `outputs` are locked while `held` is; none when taken.
std::optional<std::string> refusal(const std::vector<NamedFile>& outputs) {
  try {
    OutputLocks locks(outputs);
    return std::nullopt;
  } catch (const OutputInUse& e) {
    return std::string(e.what());
  }
}

TEST(OutputLocks, OneRunPerOutputFile) {
  const test_files::ScratchDir scratch("output-lock-");
  const std::string out = scratch.path("out");
  fs::create_directories(out);
  fs::create_directory_symlink(out, scratch.path("link"));
  ASSERT_EQ(::mkfifo(scratch.path("pipe").c_str(), 0600), 0);
  {
    const OutputLocks held({{"--blocks", out + "/fw.elf.blocks.csv"}, {"--slice", out + "/fw.elf.segments.csv"},
                            {"--plot", scratch.path("pipe")}, {"--dump-sym-map", "s3://bucket/fw.elf.symmap.csv"}});
    struct Case {
      std::vector<NamedFile> outputs;
      std::optional<std::string> refused;
    } cases[] = {
        // the same file, named as given, through a link to its folder, or from its folder
        {{{"--blocks", out + "/fw.elf.blocks.csv"}}, "--blocks " + out + "/fw.elf.blocks.csv is being written by another run"},
        {{{"--dump-sym-map", out + "/fw.elf.symmap.csv"}, {"--slice", scratch.path("link") + "/fw.elf.segments.csv"}},
         "--slice " + scratch.path("link") + "/fw.elf.segments.csv is being written by another run"},
        {{{"--blocks", out + "/./fw.elf.blocks.csv"}}, "--blocks " + out + "/./fw.elf.blocks.csv is being written by another run"},
        // other files of the folder, a pipe (written in place, one writer after another)
        // and object storage (published whole by the store) take no lock
        {{{"--blocks", out + "/other.elf.blocks.csv"}, {"--plot", scratch.path("pipe")}}, std::nullopt},
        {{{"--dump-sym-map", "s3://bucket/fw.elf.symmap.csv"}}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(c.outputs), c.refused) << c.outputs.front().path;
  }
  // Released with the run that held them.
  EXPECT_EQ(refusal({{"--blocks", out + "/fw.elf.blocks.csv"}}), std::nullopt);
}

}  // namespace
