// The trace processor configuration export: file text, JSON echo, messages and errors,
// and reading the file back with the trace processor's reader.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "scan_test_util.h"
#include "trace/brenna_phases.h"
#include "trace/brenna_scan.h"

namespace {

using namespace brenna_scan;
using scan_test::Capture;
using scan_test::Scratch;

using test_files::read_file;

// Builds one configuration in memory; the "/t" paths are only text for the exporter. The folder
// name stays "arm64" whatever arch says, so two results can differ in architecture and still share
// the names P, 1, arm64, B and T, which make up the default file name.
FlatConfig config(std::vector<std::string> bins, bool qnx, const std::string& arch, bool bare, bool cs) {
  auto project = std::make_shared<Project>(Project{"P", "/t/P", {}});
  auto version = std::make_shared<Version>(Version{"1", "/t/P/1", {}});
  auto a = std::make_shared<Architecture>(Architecture{"arm64", "/t/P/1/arm64", std::move(bins), {}, arch, bare});
  auto b = std::make_shared<Bundle>(Bundle{"B", "/t/B", {}});
  // The four paths are set together or not at all. Left unset, their keys are missing from the
  // exported text, as the shorter expectations below show.
  if (qnx) {
    b->pmap_file = "/t/B/proc/target_processes.pmap.txt";
    b->tasks_file = "/t/B/proc/target_qnx_tasks.txt";
    b->mappings_file = "/t/B/proc/target_processes.mappings.txt";
    b->tasks_dir = "/t/B/tasks";
  }
  b->coresight = cs;
  auto t = std::make_shared<Trace>(Trace{"T", "/t/B/traces/T", {}});
  return FlatConfig{project, version, a, b, t};
}

TEST(ScanExport, FileTextAndJsonEcho) {
  // Three ELFs in two folders: a.elf and c.elf share /t/Bins, so elf_dirs lists that folder once.
  const FlatConfig full = config({"/t/Bins/a.elf", "/t/Bins/sub/b.elf", "/t/Bins/c.elf"}, true, "aarch64", true, true);
  // The YAML keys come out in alphabetical order at both levels, while the JSON echo below starts
  // with kestrum and keeps an order of its own. A new key has to be placed in both texts.
  EXPECT_EQ(configuration_yaml(full, "/opt/kestrum"),
            "architecture: aarch64\n"
            "baremetal_trace: true\n"
            "coresight_trace: true\n"
            "kestrum: /opt/kestrum\n"
            "trasko:\n"
            "  elf_dirs:\n"
            "  - /t/Bins\n"
            "  - /t/Bins/sub\n"
            "  target_mappings_file: /t/B/proc/target_processes.mappings.txt\n"
            "  target_pmap_file: /t/B/proc/target_processes.pmap.txt\n"
            "  target_tasks_file: /t/B/proc/target_qnx_tasks.txt\n"
            "  task_maps_directory: /t/B/tasks\n");
  EXPECT_EQ(configuration_json(full, "/opt/kestrum"),
            "{\n"
            "  \"kestrum\": \"/opt/kestrum\",\n"
            "  \"trasko\": {\n"
            "    \"elf_dirs\": [\n"
            "      \"/t/Bins\",\n"
            "      \"/t/Bins/sub\"\n"
            "    ],\n"
            "    \"target_pmap_file\": \"/t/B/proc/target_processes.pmap.txt\",\n"
            "    \"target_tasks_file\": \"/t/B/proc/target_qnx_tasks.txt\",\n"
            "    \"target_mappings_file\": \"/t/B/proc/target_processes.mappings.txt\",\n"
            "    \"task_maps_directory\": \"/t/B/tasks\"\n"
            "  },\n"
            "  \"architecture\": \"aarch64\",\n"
            "  \"baremetal_trace\": true,\n"
            "  \"coresight_trace\": true\n"
            "}");
  // Texts that YAML would read as something else are quoted; others stay plain.
  const FlatConfig odd = config({"/t/yes/x.elf"}, false, "yes", false, false);
  // A plain yes is a boolean to YAML 1.1 readers, hence the quotes; inside /t/yes it is only part
  // of a longer text. False flags are left out, but an empty kestrum is still written as ''.
  EXPECT_EQ(configuration_yaml(odd, ""), "architecture: 'yes'\nkestrum: ''\ntrasko:\n  elf_dirs:\n  - /t/yes\n");
  // Unquoted, the colon and blank in "k: x" would start a nested mapping. An empty architecture
  // drops its key, whereas an empty folder list stays as [].
  EXPECT_EQ(configuration_yaml(config({}, false, "", false, false), "k: x"), "kestrum: 'k: x'\ntrasko:\n  elf_dirs: []\n");
  // The two UTF-8 bytes c3 a9 are the one character U+00E9, written as \xE9. Only double-quoted
  // YAML knows such escapes, so single quotes would not do here. Plain 1.5 would read back as a
  // number.
  EXPECT_EQ(configuration_yaml(config({}, false, "caf\xc3\xa9", false, false), "1.5"),
            "architecture: \"caf\\xE9\"\nkestrum: '1.5'\ntrasko:\n  elf_dirs: []\n");
}

TEST(ScanExport, WrittenFileReadsBackThroughTheTraceProcessor) {
  Scratch s;
  logging::Logger& quiet = logging::get_logger("test.scan.quiet");
  quiet.set_level(logging::CRITICAL);
  const std::string minimal = s.path("minimal.yml");
  std::ostringstream out;
  {
    // The block ends the capture before the file is read back, so the expected list covers the
    // export alone.
    Capture capture;
    export_configuration(config({"/t/Bins/a.elf"}, false, "", false, false), "/opt/kestrum", minimal, &out);
    EXPECT_EQ(capture.messages(), (std::vector<std::string>{"generating : " + minimal}));
  }
  // Keys absent from the file must read back as empty texts and false flags.
  const brenna::Config c = brenna::load_config(minimal, true, s.path("inputs"), quiet);
  EXPECT_EQ(c.kestrum, "/opt/kestrum");
  EXPECT_EQ(c.architecture, "");
  EXPECT_FALSE(c.baremetal_trace);
  EXPECT_FALSE(c.coresight_trace);
  EXPECT_EQ(c.trasko.elf_dirs, (std::vector<std::string>{"/t/Bins"}));
  EXPECT_EQ(c.trasko.target_tasks_file, "");
  // rfind with position 0 can match only at the start, so this is a prefix check: the "exporting:
  // " line comes first and the JSON follows it.
  EXPECT_EQ(out.str().rfind("exporting: " + minimal + "\n{\n", 0), 0u) << out.str();

  const std::string qnx = s.path("qnx.yml");
  export_configuration(config({"/t/Bins/a.elf"}, true, "tricore", true, true), "/opt/kestrum", qnx, &out);
  const brenna::Config q = brenna::load_config(qnx, true, s.path("inputs"), quiet);
  EXPECT_EQ(q.architecture, "tricore");
  EXPECT_TRUE(q.baremetal_trace && q.coresight_trace);
  EXPECT_EQ(q.trasko.target_pmap_file, "/t/B/proc/target_processes.pmap.txt");
  EXPECT_EQ(q.trasko.task_maps_directory, "/t/B/tasks");
}

TEST(ScanExport, ChosenNumbersWriteDefaultNamesInTheWorkingFolder) {
  Scratch s;
  const std::string kestrum = s.write("kestrum", "#!/bin/sh\n");
  // Both configurations have the same default file name and differ only in architecture, so the
  // file's content tells which one was written.
  const std::vector<FlatConfig> configs = {config({}, false, "", false, false), config({}, false, "x", false, false)};
  const std::string old = std::filesystem::current_path();
  // Default names are relative, so the files land in the working folder; the scratch folder takes
  // that role until the old one is restored below.
  ASSERT_EQ(chdir(s.root.c_str()), 0);
  std::ostringstream out;
  Capture capture;
  try {
    // The missing kestrum path is reported even though no configuration is chosen.
    export_configurations(configs, {}, "", &out);
    // Unlike FAIL, ADD_FAILURE does not return, so the working folder is still restored after a
    // failed expectation.
    ADD_FAILURE();
  } catch (const brenna::ValueError& e) {
    EXPECT_STREQ(e.what(), "kestrum path not set");
  }
  try {
    export_configurations(configs, {0}, s.path("nokestrum"), &out);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "kestrum file does not exist: " + s.path("nokestrum"));
  }
  // Number 0 was valid, so its absent file shows that the kestrum path is checked before anything
  // is written.
  EXPECT_FALSE(std::filesystem::exists(s.path("P_1_arm64_B_T.yml")));
  // With two configurations, 5 is past the end; -1 is refused too, although the batch runs take it
  // as the last one. Numbers are handled in turn: 0 is written, the bad one throws, and 1 is not
  // reached. The first round therefore creates the file and the second overwrites it.
  for (long bad : {5L, -1L}) {
    try {
      export_configurations(configs, {0, bad, 1}, kestrum, &out);
      ADD_FAILURE();
    } catch (const brenna::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "invalid configuration number: " + std::to_string(bad));
    }
  }
  // Had number 1 been exported as well, the file would hold "architecture: x".
  EXPECT_EQ(read_file(s.path("P_1_arm64_B_T.yml")), configuration_yaml(configs[0], kestrum));
  ASSERT_EQ(chdir(old.c_str()), 0);
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{"generating : P_1_arm64_B_T.yml", "overwriting: P_1_arm64_B_T.yml"}));
  // Writing a new file is the normal action: INFO; replacing one is worth a WARNING.
  EXPECT_EQ(capture.messages(logging::WARNING), (std::vector<std::string>{"overwriting: P_1_arm64_B_T.yml"}));
  // The second export of the same file prints no "exporting: " line.
  const std::string text = out.str();
  EXPECT_EQ(text.find("exporting: "), text.rfind("exporting: "));
}

}  // namespace
