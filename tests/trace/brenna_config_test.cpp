// The trace configuration: path resolution, the YAML reader with its defaults and its
// errors naming the file, and the sanity check's rules in their order.
#include <gtest/gtest.h>

#include "brenna_test_util.h"

using namespace brenna;
using namespace brenna_test;

namespace {

// Checks how a trace run's settings are read and vetted, from single paths up to whole
// configurations. Paths are resolved against a root first, then YAML texts are loaded into a
// configuration or refused with an error, and last whole runs are built from such texts and passed
// to the sanity check. The sanity cases share one scratch folder that holds the files a valid run
// would name, so a failure comes from the case's settings and not from missing fixtures.
TEST(BrennaFixPath, ResolvesNamesAgainstTheRoot) {
  // An unset HOME is read as empty text, since a string must not be built from a null pointer.
  const std::string home = getenv("HOME") ? getenv("HOME") : "";
  struct Case {
    std::string root, name, expected;
  } cases[] = {
      {"/data/", "x", "/data//x"},  // plain concatenation, the doubled slash stays
      {".", "dumps/tasks.txt", "./dumps/tasks.txt"},
      {"", "rel/x", "rel/x"},
      {"/r", "", ""},
      {"/r", "/abs/~x", "/abs/~x"},
      {"/r", "s3://b/k", "s3://b/k"},
      {"s3://bucket/proj", "bins", "s3://bucket/proj/bins"},
      {"/r", "~/x", home + "/x"},
  };
  // An empty name stays empty instead of turning into the root, absolute names and names with a
  // scheme ignore the root, and a tilde is expanded only at the start, so "/abs/~x" is left alone.
  for (const auto& c : cases)
    EXPECT_EQ(fix_path(c.root, c.name), c.expected) << c.root << " + " << c.name;
}

TEST(BrennaConfig, ReadsSettingsWithTheirDefaults) {
  Scratch s;
  Capture cap;
  const std::string file = s.write("c.yml",
                                   "root_dir: /data/\n"
                                   "kestrum: ~/bin/kestrum\n"
                                   "architecture: aarch64\n"
                                   "coresight_trace: 'false'\n"
                                   "trasko:\n"
                                   "  elf_dirs: [bins, /abs/elfs]\n"
                                   "  target_tasks_file: tasks.txt\n"
                                   "  excluded_elfs: [a, b]\n");
  Config c = load_config(file, true, s.path("inputs"), cap.logger);
  EXPECT_EQ(c.root_dir, "/data/");
  // Only the end and the missing tilde are checked, so the test holds for whatever home folder it
  // runs under.
  EXPECT_TRUE(c.kestrum.ends_with("/bin/kestrum"));
  EXPECT_FALSE(c.kestrum.starts_with("~"));
  EXPECT_EQ(c.architecture, "aarch64");
  EXPECT_TRUE(c.coresight_trace);  // a quoted "false" is a non-empty text
  EXPECT_FALSE(c.baremetal_trace);
  // The root "/data/" and the name "bins" are joined with another slash, which gives
  // "/data//bins"; the absolute entry is taken as it is.
  EXPECT_EQ(c.trasko.elf_dirs, (std::vector<std::string>{"/data//bins", "/abs/elfs"}));
  EXPECT_EQ(c.trasko.target_tasks_file, "/data//tasks.txt");
  EXPECT_EQ(c.trasko.target_pmap_file, "");  // empty settings stay empty
  EXPECT_EQ(c.trasko.excluded_elfs, (std::set<std::string>{"a", "b"}));
  EXPECT_TRUE(cap.has("config: " + file));

  // Without trace processing the decoder key may be absent; the root defaults to ".".
  const std::string bare = s.write("b.yml", "baremetal_trace: yes\ntrasko:\n  elf_dirs: [e]\n");
  Config b = load_config(bare, false, s.path("inputs"), cap.logger);
  EXPECT_EQ(b.kestrum, "");
  EXPECT_EQ(b.root_dir, ".");
  // Unquoted, yes is read as a boolean, unlike the quoted text above.
  EXPECT_TRUE(b.baremetal_trace);
  EXPECT_EQ(b.trasko.elf_dirs, std::vector<std::string>{"./e"});
}

TEST(BrennaConfig, BadFilesGiveErrorsNamingTheFileAndCause) {
  Scratch s;
  Capture cap;
  struct Case {
    std::string text, cause;
    // Passed on as the second argument of load_config. When true, a configuration without the
    // kestrum key is refused; the cases about other keys pass false so that the absent kestrum is
    // not what they report.
    bool traces;
  } cases[] = {
      {"trasko:\n  elf_dirs: []\n", "missing key: kestrum", true},
      {"kestrum: k\n", "missing key: trasko", true},
      {"trasko:\n", "trasko must be a mapping", false},
      {"trasko:\n  elf_dirs: []\n  elf_folder: x\n", "unexpected key in trasko: elf_folder", false},
      {"trasko:\n  target_tasks_file: t\n", "missing key: trasko.elf_dirs", false},
      {"trasko:\n  elf_dirs: [[a]]\n", "every entry of trasko.elf_dirs must be text", false},
      {"trasko:\n  elf_dirs: []\n  target_pmap_file: null\n", "trasko.target_pmap_file must be text", false},
      {"- a\n- b\n", "the top level must be a mapping", false},
      {"", "the top level must be a mapping", false},
      {"trasko: {elf_dirs: [a]\n", "invalid YAML", false},
  };
  for (const auto& c : cases) {
    const std::string file = s.write("bad.yml", c.text);
    try {
      // Returning normally is the failure here. Only a runtime_error is caught, so an exception of
      // another kind fails the test too.
      load_config(file, c.traces, s.path("inputs"), cap.logger);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(file), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.cause), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(load_config(s.path("missing.yml"), false, s.path("inputs"), cap.logger),
               std::runtime_error);
}

// A run over a configuration, for the sanity check.
struct SanityCase {
  std::string name;
  std::string yaml;  // "@" stands for the scratch folder
  bool process_traces;
  std::string out_full;
  std::string trace;
  // Compared as the beginning of the message, after its "@" has been replaced as well.
  std::string expected;  // "" for a pass
};

std::string replace_all(std::string text, const std::string& what, const std::string& with) {
  // The search goes on behind the inserted text, so a replacement that contains the searched text
  // is not replaced again. With "@" turned into "/t", "@/a:@/b" becomes "/t/a:@/b", the search
  // resumes at 2, finds the next one at 5 and ends with "/t/a:/t/b". The searched text must not be
  // empty, or the loop would find it at every position and not end.
  for (size_t p = 0; (p = text.find(what, p)) != std::string::npos; p += with.size()) text.replace(p, what.size(), with);
  return text;
}

TEST(BrennaSanityCheck, RulesApplyInOrder) {
  Scratch s;
  Capture cap;
  s.write("dumps/tasks.txt", "x");
  s.write("dumps/pmap.txt", "x");
  s.write("dumps/map.txt", "x");
  s.write("trace/run.ad", "x");
  s.write("kestrum", "#!/bin/sh\n");
  fs::create_directories(s.root / "elfs");
  fs::create_directories(s.root / "maps");
  // Indented by two spaces so that it can follow the elf_dirs line inside the trasko mapping.
  const std::string dumps = "  target_tasks_file: @/dumps/tasks.txt\n  target_pmap_file: @/dumps/pmap.txt\n"
                            "  target_mappings_file: @/dumps/map.txt\n";
  const std::string elfs = "  elf_dirs: [@/elfs]\n";
  // A case may break a later rule only if an earlier one does not stop it first. With all three
  // dumps set on a bare-metal run, for example, the message names the tasks file, and with only
  // the tasks file set it names the pmap file as the next one absent. The relative "p" is reported
  // as "./p" because these texts set no root_dir.
  const std::vector<SanityCase> cases = {
      {"no outputs", "kestrum: @/kestrum\nbaremetal_trace: true\ntrasko:\n" + elfs, true, "", "@/trace/run.ad",
       "no output directory set"},
      {"no traces, nothing set", "baremetal_trace: true\ntrasko:\n" + elfs, false, "", "@/none.ad", ""},
      {"trace file missing", "kestrum: @/kestrum\nbaremetal_trace: true\ntrasko:\n" + elfs, true, "@/o",
       "@/trace/none.ad", "file not found: @/trace/none.ad"},
      {"trace file a folder", "kestrum: @/kestrum\nbaremetal_trace: true\ntrasko:\n" + elfs, true, "@/o", "@/trace",
       "a folder, not a file: @/trace"},
      {"coresight needs a folder", "kestrum: @/kestrum\ncoresight_trace: true\ntrasko:\n" + elfs, true, "@/o",
       "@/trace/run.ad", "directory not found: @/trace/run.ad"},
      // A bundle without traces (listed with -a) gives a run without a trace file.
      {"no trace file given", "kestrum: @/kestrum\ncoresight_trace: true\ntrasko:\n" + elfs, true, "@/o", "",
       "no trace to process: the run names no trace file. config: @/cfg.yml"},
      {"bare-metal with dumps", "baremetal_trace: true\ntrasko:\n" + elfs + dumps, false, "", "",
       "unexpected file set: @/dumps/tasks.txt"},
      {"task maps and a dump", "trasko:\n" + elfs + "  task_maps_directory: @/maps\n  target_pmap_file: p\n", false,
       "", "", "unexpected file set: ./p"},
      {"task maps folder missing", "trasko:\n" + elfs + "  task_maps_directory: @/nomaps\n", false, "", "",
       "directory not found: @/nomaps"},
      // A set task-map folder selects the ready-task-maps mode, so the dumps are the stray part.
      {"dumps and a task-map folder", "trasko:\n" + elfs + dumps + "  task_maps_directory: @/maps\n", false, "",
       "", "unexpected file set: @/dumps/tasks.txt"},
      {"dump missing", "trasko:\n" + elfs + "  target_tasks_file: @/dumps/tasks.txt\n", false, "", "",
       "file not set: trasko.target_pmap_file"},
      {"elf folder missing", "baremetal_trace: true\ntrasko:\n  elf_dirs: [@/elfs, @/gone]\n", false, "", "",
       "directory not found: @/gone"},
      {"decoder missing", "kestrum: @/nokestrum\nbaremetal_trace: true\ntrasko:\n" + elfs, true, "@/o",
       "@/trace/run.ad", "file not found: @/nokestrum"},
      {"all set", "kestrum: @/kestrum\nbaremetal_trace: true\ntrasko:\n" + elfs, true, "@/o", "@/trace/run.ad", ""},
  };
  for (const auto& c : cases) {
    // The scratch path is absolute, so path resolution leaves it unchanged and the expected
    // messages can quote it directly.
    const std::string at = s.root.string();
    RunOptions o;
    // The same name is rewritten for each case; the message about a run without a trace file
    // quotes it as "@/cfg.yml".
    o.config_path = s.write("cfg.yml", replace_all(c.yaml, "@", at));
    o.trace_file = replace_all(c.trace, "@", at);
    o.out_full = replace_all(c.out_full, "@", at);
    o.temp_dir = s.path("tmp");
    o.process_traces = c.process_traces;
    o.log = &cap.logger;
    TraceDataProcessor run(o);
    const std::string expected = replace_all(c.expected, "@", at);
    if (expected.empty()) {
      EXPECT_NO_THROW(sanity_check(run)) << c.name;
    } else {
      try {
        sanity_check(run);
        ADD_FAILURE() << c.name << ": passed";
      } catch (const ValueError& e) {
        // A prefix match leaves the rest of the message free, and the case name tells which row
        // failed.
        EXPECT_TRUE(std::string(e.what()).starts_with(expected)) << c.name << ": " << e.what();
      }
    }
    // Nothing is created by the check.
    EXPECT_FALSE(fs::exists(s.root / "o")) << c.name;
    run.cleanup();
  }
}

}  // namespace
