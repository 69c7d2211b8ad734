// ELF discovery and pairing, the working copies, the per-ELF analysis files with their
// cache, and the generation on a pool of workers: first on the fixture folder of ELFs
// with a stand-in analysis (to count and fail calls), then with the main analysis itself.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "brenna_test_util.h"
#include "support/csv.h"
#include "support/errors.h"
#include "support/utility_cache.h"
#include "test_files.h"

using namespace brenna;
using namespace brenna_test;

namespace {

std::string config_text(const std::vector<std::string>& dirs, const std::string& extra = "baremetal_trace: true\n") {
  std::string text = extra + "trasko:\n  elf_dirs:\n";
  for (const auto& d : dirs) text += "    - " + d + "\n";
  return text;
}

struct ElfRun {
  Scratch s;
  Capture cap;
  RunOptions o;
  std::string bins;
  explicit ElfRun(bool with_cache = true) {
    bins = s.elf_folder("bins", with_cache);
    o.config_path = s.write("cfg.yml", config_text({bins}));
    o.temp_dir = s.path("tmp");
    o.process_traces = false;
    o.log = &cap.logger;
  }
  void reconfigure(const std::string& text) { o.config_path = s.write("cfg.yml", text); }
};

TEST(BrennaDiscovery, PairsStrippedBuildsWithDebugBuildsAndMaps) {
  ElfRun r;
  r.s.write("bins/notes.txt", "not an ELF");
  // A large file of another kind is passed over without being read.
  {
    std::ofstream big(r.bins + "/disk.img", std::ios::binary);
    big.seekp((int64_t{2} << 30) - 1);
    big.put('\0');
  }
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  TraceDataProcessor run(r.o);
  auto scan = scan_elf_directories(run, {});
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 256 * 1024) << "KB";
  ASSERT_EQ(scan.size(), 2u);
  const ELFProcInfo& a64 = scan.at("heap_a64");
  ASSERT_TRUE(a64.stripped && a64.non_stripped);
  EXPECT_EQ(a64.stripped->path, r.bins + "/heap_a64");
  EXPECT_EQ(a64.non_stripped->path, r.bins + "/heap_a64.debug");
  EXPECT_EQ(a64.stripped->digest, utility::hash_file_xxh128(r.bins + "/heap_a64"));
  EXPECT_EQ(a64.architecture, corvalent::Architecture::AARCH64);
  EXPECT_EQ(a64.map_path, "");
  EXPECT_EQ(a64.cache_path, std::optional<std::string>(r.bins + "/.cache/"));
  const ELFProcInfo& cm = scan.at("mem_app.elf");
  ASSERT_TRUE(cm.stripped);
  EXPECT_EQ(cm.stripped->path, r.bins + "/mem_app.elf");
  EXPECT_FALSE(cm.non_stripped);
  EXPECT_EQ(cm.map_path, r.bins + "/mem_app.map");
  EXPECT_NE(a64.elf_arch, cm.elf_arch);
  EXPECT_TRUE(r.cap.has("no magic: " + r.bins + "/heap_a64"));
  EXPECT_FALSE(r.cap.has("notes.txt"));  // not an ELF: silently left out
  run.cleanup();
}

// A stripped ELF is paired with a debug build of its own name only when both come from one
// build: equal GNU build IDs, or, without them, the same loadable sections. Otherwise the
// run warns naming both and keeps the stripped ELF as it is.
TEST(BrennaDiscovery, ADebugBuildIsPairedOnlyWithItsOwnBuild) {
  const std::string fx = std::string(FIXTURE_DIR) + "/";
  struct Case {
    const char* what;
    std::string stripped, debug;
    bool paired;
  } cases[] = {
      {"same build ID", fx + "trace_bid_a.stripped.elf", fx + "trace_bid_a.elf", true},
      {"another build ID", fx + "trace_bid_a.stripped.elf", fx + "trace_bid_b.elf", false},
      {"no build IDs, same loadable sections", fx + "heap_a64.stripped.elf", fx + "heap_a64.elf", true},
      {"no build IDs, other loadable sections", fx + "heap_a64.stripped.elf", fx + "trace_asm_a64.elf", false},
  };
  for (const auto& c : cases) {
    Scratch s;
    Capture cap;
    fs::create_directories(s.root / "bins");
    fs::copy_file(c.stripped, s.root / "bins" / "prog");
    fs::copy_file(c.debug, s.root / "bins" / "prog.debug");
    RunOptions o;
    o.config_path = s.write("cfg.yml", config_text({s.path("bins")}));
    o.temp_dir = s.path("tmp");
    o.process_traces = false;
    o.log = &cap.logger;
    TraceDataProcessor run(o);
    auto scan = scan_elf_directories(run, {});
    const ELFProcInfo& info = scan.at("prog");
    ASSERT_TRUE(info.stripped) << c.what;
    EXPECT_EQ(info.stripped->path, s.path("bins/prog")) << c.what;
    EXPECT_EQ(info.non_stripped ? info.non_stripped->path : "", c.paired ? s.path("bins/prog.debug") : "") << c.what;
    EXPECT_EQ(cap.has("debug build of another build: " + s.path("bins/prog.debug") + ". stripped elf: " +
                          s.path("bins/prog") + ". using the stripped elf as it is",
                      logging::WARNING),
              !c.paired)
        << c.what;
    run.cleanup();
  }
}

TEST(BrennaDiscovery, ConflictsAndRejectedFiles) {
  struct Case {
    std::string name;
    std::function<void(ElfRun&)> prepare;
    std::string error;  // the scan fails with this
    std::string logged;  // or logs this and goes on
  };
  const std::vector<Case> cases = {
      {"same debug build in two folders",
       [](ElfRun& r) {
         r.s.elf_folder("bins2", false);
         r.reconfigure(config_text({r.bins, r.s.path("bins2")}));
       },
       // Folders are listed in name order: the stripped heap_a64 is the first twin met.
       "multiple stripped elfs: heap_a64", ""},
      {"one name, two builds with their symbols",
       [](ElfRun& r) {
         fs::create_directories(r.s.root / "other");
         fs::copy_file(std::string(FIXTURE_DIR) + "/trace_bid_b.elf", r.s.root / "other" / "heap_a64.debug");
         r.reconfigure(config_text({r.bins, r.s.path("other")}));
       },
       "multiple non-stripped elfs: heap_a64 (", ""},
      {"one name, two architectures",
       [](ElfRun& r) {
         fs::create_directories(r.s.root / "other");
         fs::copy_file(r.bins + "/heap_a64.debug", r.s.root / "other" / "mem_app.elf.debug");
         r.reconfigure(config_text({r.bins, r.s.path("other")}));
       },
       "arch mismatch. ", ""},
      {"a name that would leave the run's folder",
       [](ElfRun& r) { fs::copy_file(r.bins + "/heap_a64.debug", r.bins + "/.debug"); }, "",
       "invalid elf name: "},
      {"a truncated ELF",
       [](ElfRun& r) {
         std::string bytes = test_files::read_file(r.bins + "/heap_a64.debug").substr(0, 40);
         r.s.write("bins/cut.elf", bytes);
       },
       "", "unknown arch: "},
      {"an architecture that does not fit",
       [](ElfRun& r) { r.reconfigure("architecture: tricore\n" + config_text({r.bins})); },
       "architecture tricore does not fit", ""},
  };
  for (const auto& c : cases) {
    ElfRun r(false);
    c.prepare(r);
    TraceDataProcessor run(r.o);
    if (!c.error.empty()) {
      try {
        scan_elf_directories(run, {});
        ADD_FAILURE() << c.name << ": no failure";
      } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << c.name << ": " << e.what();
      }
    } else {
      auto scan = scan_elf_directories(run, {});
      EXPECT_TRUE(r.cap.has(c.logged, logging::ERROR)) << c.name;
      EXPECT_EQ(scan.size(), 2u) << c.name;
      EXPECT_FALSE(scan.contains("")) << c.name;
    }
    run.cleanup();
  }
}

TEST(BrennaDiscovery, TaskMapsNameTheElfsOfAQnxTrace) {
  ElfRun r(false);
  r.s.write("maps/task_maps_0x1A2B.txt",
            "magic___________|address_range_____________________|offset__________|perms|dev_|inode_______|"
            "pathname___\n"
            "1A2B|0000000000001000--0000000000002FFF|0000000000000000|r-xp |0001|          16|/proc/boot/heap_a64\n"
            "1A2B|0000000000003000--0000000000003FFF|0000000000000000|r-xp |0001|          17|/proc/boot/libgone.so\n");
  r.reconfigure("trasko:\n  elf_dirs: [" + r.bins + "]\n  task_maps_directory: " + r.s.path("maps") + "\n");
  TraceDataProcessor run(r.o);
  sanity_check(run);
  const trasko::ProcessResult maps = load_task_maps(run);
  EXPECT_TRUE(r.cap.has("loading task mappings"));
  auto scan = scan_elf_directories(run, maps);
  ASSERT_EQ(scan.size(), 1u);
  EXPECT_EQ(scan.at("heap_a64").task_magics, std::set<std::string>{"1A2B"});
  EXPECT_TRUE(r.cap.has("discarding: " + r.bins + "/mem_app.elf"));
  EXPECT_TRUE(r.cap.has("discarding: " + r.bins + "/mem_app.map"));
  // A mapped binary that no ELF folder holds is reported, once.
  EXPECT_EQ(r.cap.count("mapped binary not found in the elf folders: libgone.so"), 1u);
  EXPECT_FALSE(r.cap.has("mapped binary not found in the elf folders: heap_a64"));
  run.cleanup();
}

TEST(BrennaDiscovery, QnxDumpsAreConvertedIntoTheTasksFolder) {
  ElfRun r(false);
  const std::string qnx = std::string(FIXTURE_SRC_DIR) + "/qnx";
  r.reconfigure("trasko:\n  elf_dirs: [" + r.bins + "]\n  target_tasks_file: " + qnx +
                "/tasks_dump.txt\n  target_pmap_file: " + qnx + "/pmap_dump.txt\n  target_mappings_file: " + qnx +
                "/mappings_dump.txt\n");
  TraceDataProcessor run(r.o);
  sanity_check(run);
  create_temp_dirs(run);
  const trasko::ProcessResult maps = load_task_maps(run);
  EXPECT_TRUE(r.cap.has("generating task mappings"));
  EXPECT_TRUE(fs::exists(run.temp_path() + "/tasks/tasks.txt"));
  EXPECT_TRUE(fs::exists(run.temp_path() + "/tasks/task_maps_0x1A2B.txt"));
  EXPECT_TRUE(maps.referenced_binaries.contains("/proc/boot/app"));
  // None of the fixture ELFs is mapped by the traced tasks.
  EXPECT_TRUE(scan_elf_directories(run, maps).empty());
  EXPECT_TRUE(r.cap.has("discarding: " + r.bins + "/heap_a64"));
  run.cleanup();
}

// A stand-in for the main analysis: writes a small file for every requested output,
// counts its calls and refuses the ELFs named in `refuse`.
struct FakeAnalysis {
  std::atomic<int> calls{0};
  std::set<std::string> refuse;
  corvalent::CorvalentError refuse_with = corvalent::CorvalentError::BAD_INPUT_ERROR;
  std::mutex mutex;
  std::vector<std::string> requested;
  AnalysisFn fn() {
    return [this](const corvalent::ProcessOptions& po) {
      ++calls;
      const std::string name = fs::path(po.analyser.elf_file_path).filename().string();
      if (refuse.contains(name))
        throw corvalent::CorvalentException(refuse_with, "refused: " + name);
      for (const auto* p : {&po.out_sym_map_file, &po.out_plot_file, &po.out_vars_file, &po.segments})
        if (!p->empty()) {
          std::ofstream(*p) << "name,long_name\n" << name << "\n";
          std::lock_guard lock(mutex);
          requested.push_back(fs::path(*p).filename().string());
        }
    };
  }
};

TEST(BrennaAnalysisFiles, CacheIsReusedAndCheckedBeforeUse) {
  ElfRun r;
  FakeAnalysis fake;
  r.o.analysis = fake.fn();
  r.o.include_elfs = {r.bins + "/mem_app.elf"};
  r.o.keep_temp = true;
  // Each run's own temporary root, kept.
  auto run_once = [&] {
    r.cap.handler->clear();
    TraceDataProcessor run(r.o);
    run.process();
    return run.temp_path();
  };
  const std::string t1 = run_once();
  EXPECT_EQ(fake.calls, 1);
  EXPECT_TRUE(r.cap.has("varnock: mem_app.elf (stripped + map)"));
  EXPECT_TRUE(r.cap.has("types: sym, dot. name: mem_app.elf"));
  // A Cortex-M ELF is analysed without the CFG engine: no variables table is asked for.
  EXPECT_EQ(fake.requested, (std::vector<std::string>{"mem_app.elf.symmap.csv", "mem_app.elf.callgraph.dot"}));

  // A second run with another temporary root takes everything from the cache.
  const std::string t2 = run_once();
  EXPECT_EQ(fake.calls, 1);
  EXPECT_TRUE(r.cap.has("sym cached: "));
  EXPECT_EQ(test_files::read_file(t2 + "/symbols/mem_app.elf.symmap.csv"),
            test_files::read_file(t1 + "/symbols/mem_app.elf.symmap.csv"));

  // An entry that no longer holds the bytes stored with it (cut short, edited, or without
  // its digest) is never used: the kind is made again and the entry replaced.
  std::string sym_entry;
  for (const auto& e : fs::directory_iterator(r.bins + "/.cache/slicer"))
    if (e.path().extension() == ".sym") sym_entry = e.path().string();
  ASSERT_FALSE(sym_entry.empty());
  const std::string stored = test_files::read_file(sym_entry);
  EXPECT_EQ(test_files::read_file(sym_entry + ".xxh128"), utility::hash_file_xxh128(sym_entry) + "\n");
  const std::pair<const char*, std::function<void()>> damages[] = {
      {"empty", [&] { std::ofstream(sym_entry, std::ios::trunc).close(); }},
      {"edited", [&] { r.s.write(sym_entry, "name,long_name\nEVIL\n"); }},
      {"without its digest", [&] { fs::remove(sym_entry + ".xxh128"); }},
  };
  int calls = fake.calls;
  for (const auto& [what, damage] : damages) {
    damage();
    const std::string t = run_once();
    EXPECT_TRUE(r.cap.has("ignoring damaged cache entry: " + sym_entry, logging::WARNING)) << what;
    EXPECT_EQ(fake.calls, ++calls) << what;
    EXPECT_EQ(test_files::read_file(t + "/symbols/mem_app.elf.symmap.csv"), stored) << what;
    EXPECT_EQ(test_files::read_file(sym_entry), stored) << what;
    EXPECT_TRUE(cache_entry_is_sound(sym_entry, r.cap.logger)) << what;
  }
  for (const auto& e : fs::directory_iterator(r.bins + "/.cache/slicer"))
    EXPECT_EQ(e.path().string().find(".part-"), std::string::npos);

  // Re-caching makes the files again.
  r.o.recache = true;
  run_once();
  EXPECT_EQ(fake.calls, calls + 1);
}

// What someone else may leave under an analysis-file entry's name is never copied: the
// entry is opened once, checked against its digest and copied from that same file, so a
// link to a device, a pipe or an entry anyone else may write costs a remake, not the run's
// disk or a hang. Another user's entry is not taken either, also in a `.cache/` beside the
// ELFs that a team shares: whoever wrote it could have written its digest too.
TEST(BrennaAnalysisFiles, PlantedCacheEntriesAreNeverCopied) {
  struct Plant {
    const char* what;
    // Turns the sound entry `e` into the plant; false when that cannot be done here.
    std::function<bool(const std::string&)> plant;
  };
  const Plant plants[] = {
      {"a link to /dev/zero", [](const std::string& e) { fs::remove(e); fs::create_symlink("/dev/zero", e); return true; }},
      {"a pipe", [](const std::string& e) { fs::remove(e); return ::mkfifo(e.c_str(), 0600) == 0; }},
      {"writable by anyone", [](const std::string& e) { return ::chmod(e.c_str(), 0646) == 0; }},
      {"writable by its group", [](const std::string& e) { return ::chmod(e.c_str(), 0664) == 0; }},
      // Only root can give a file away.
      {"owned by another user", [](const std::string& e) { return ::geteuid() == 0 && ::chown(e.c_str(), 65534, 65534) == 0; }},
  };
  for (const bool beside : {true, false}) {
    ElfRun r(beside);
    FakeAnalysis fake;
    r.o.analysis = fake.fn();
    r.o.include_elfs = {r.bins + "/mem_app.elf"};
    r.o.keep_temp = true;
    auto run_once = [&] {
      r.cap.handler->clear();
      TraceDataProcessor run(r.o);
      run.process();
      return run.temp_path();
    };
    run_once();
    const std::string slicer = beside ? r.bins + "/.cache/slicer" : r.s.path("pkgcache/slicer");
    std::string sym_entry;
    for (const auto& e : fs::directory_iterator(slicer))
      if (e.path().extension() == ".sym") sym_entry = e.path().string();
    ASSERT_FALSE(sym_entry.empty());
    const std::string stored = test_files::read_file(sym_entry);
    for (const Plant& p : plants) {
      const std::string what = std::string(p.what) + (beside ? " beside the elfs" : " in the own cache");
      fs::remove(sym_entry);
      r.s.write(sym_entry, stored);
      fs::permissions(sym_entry, fs::perms(0644));
      if (!p.plant(sym_entry)) continue;
      // A reader that waits on the pipe ends this test rather than the suite's clock, and
      // one that copies the endless device stops at the size limit instead of the disk.
      ::alarm(60);
      // The cache status check sees what the run will.
      EXPECT_FALSE(cache_entry_is_sound(sym_entry, r.cap.logger)) << what;
      rlimit saved{};
      ::getrlimit(RLIMIT_FSIZE, &saved);
      const rlimit small{64 << 20, saved.rlim_max};
      ::setrlimit(RLIMIT_FSIZE, &small);
      const auto saved_signal = std::signal(SIGXFSZ, SIG_IGN);
      const int calls = fake.calls;
      std::string t;
      EXPECT_NO_THROW(t = run_once()) << what;
      ::setrlimit(RLIMIT_FSIZE, &saved);
      std::signal(SIGXFSZ, saved_signal);
      ASSERT_FALSE(t.empty()) << what;
      uintmax_t written = 0;
      for (const auto& e : fs::recursive_directory_iterator(t))
        if (e.is_regular_file()) written += e.file_size();
      EXPECT_LT(written, uintmax_t{1} << 20) << what;
      EXPECT_EQ(test_files::read_file(t + "/symbols/mem_app.elf.symmap.csv"), stored) << what;
      EXPECT_EQ(fake.calls, calls + 1) << what;
      ::alarm(0);
      EXPECT_TRUE(r.cap.has("cache entry " + sym_entry + ": ", logging::DEBUG)) << what;
      // Made again and replaced by a sound entry of the user's own.
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(sym_entry))) << what;
      EXPECT_EQ(test_files::read_file(sym_entry), stored) << what;
      EXPECT_TRUE(cache_entry_is_sound(sym_entry, r.cap.logger)) << what;
    }
  }
}

// What someone else may leave under a digest's name is replaced when the entry is stored
// again, never written through: a link's target stays as it was, a pipe does not hold the
// run.
TEST(BrennaAnalysisFiles, PlantedDigestsAreReplacedNotWrittenThrough) {
  for (const bool link : {true, false}) {
    ElfRun r(true);
    FakeAnalysis fake;
    r.o.analysis = fake.fn();
    r.o.include_elfs = {r.bins + "/mem_app.elf"};
    r.o.keep_temp = true;
    {
      TraceDataProcessor run(r.o);
      run.process();
    }
    std::string sym_entry;
    for (const auto& e : fs::directory_iterator(r.bins + "/.cache/slicer"))
      if (e.path().extension() == ".sym") sym_entry = e.path().string();
    ASSERT_FALSE(sym_entry.empty());
    const std::string digest = sym_entry + ".xxh128";
    const std::string victim = r.s.write("victim.txt", "someone else's file\n");
    fs::remove(digest);
    if (link) fs::create_symlink(victim, digest);
    else ASSERT_EQ(::mkfifo(digest.c_str(), 0600), 0);
    ::alarm(60);  // a writer that waits on the pipe ends this test, not the suite's clock
    const int calls = fake.calls;
    {
      TraceDataProcessor run(r.o);
      EXPECT_NO_THROW(run.process()) << link;
    }
    ::alarm(0);
    EXPECT_EQ(fake.calls, calls + 1) << link;
    EXPECT_EQ(test_files::read_file(victim), "someone else's file\n") << link;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(digest))) << link;
    EXPECT_TRUE(cache_entry_is_sound(sym_entry, r.cap.logger)) << link;
  }
}

// A run logs its steps (the converter, the ELF generation, the analysis) at its own level
// through loggers of its own: the named loggers that other runs share keep their levels.
// A cache folder beside the ELFs that the run cannot write (here its "slicer" is a file)
// only saves no work: the analysis files are made, not kept, and the run goes on.
TEST(BrennaAnalysisFiles, ACacheFolderThatCannotBeWrittenKeepsNothingAndFailsNothing) {
  ElfRun r;
  FakeAnalysis fake;
  r.o.analysis = fake.fn();
  r.o.include_elfs = {r.bins + "/mem_app.elf"};
  r.o.out_full = r.s.path("out");
  r.s.write("bins/.cache/slicer", "a file where the folder would be");
  for (int run = 0; run < 2; ++run) {
    r.cap.handler->clear();
    EXPECT_EQ(process(r.o), 0);
    EXPECT_TRUE(r.cap.has("cache folder " + r.bins + "/.cache/ cannot be written: the analysis files of "
                          "mem_app.elf are not kept",
                          logging::WARNING));
    EXPECT_TRUE(fs::exists(r.s.root / "out" / "symbols" / "mem_app.elf.symmap.csv"));
  }
  EXPECT_EQ(fake.calls, 2);  // nothing kept, so made again
}

TEST(BrennaAnalysisFiles, RunLeavesSharedLoggerLevelsAlone) {
  ElfRun r;
  FakeAnalysis fake;
  logging::Logger* seen = nullptr;
  r.o.analysis = [&](const corvalent::ProcessOptions& po) {
    seen = po.log;
    fake.fn()(po);
  };
  r.o.include_elfs = {r.bins + "/mem_app.elf"};
  const char* const names[] = {"trasko", "varnock", "slicer"};
  for (const char* name : names) logging::get_logger(name).set_level(logging::CRITICAL);
  TraceDataProcessor run(r.o);
  run.process();
  for (const char* name : names) {
    EXPECT_EQ(logging::get_logger(name).level(), logging::CRITICAL) << name;
    logging::get_logger(name).set_level(logging::NOTSET);
  }
  ASSERT_NE(seen, nullptr);
  EXPECT_NE(seen, &logging::get_logger("slicer"));
  EXPECT_EQ(seen->name(), "slicer");
  EXPECT_EQ(seen->level(), r.cap.logger.level());
  EXPECT_EQ(fake.calls, 1);
}

// Each ELF's analysis takes the run's analysis options whole; the ELF, its architecture
// and its outputs are the run's to set.
TEST(BrennaAnalysisFiles, AnalysisTakesTheRunsOptions) {
  ElfRun r;
  FakeAnalysis fake;
  std::optional<corvalent::ProcessOptions> seen;
  r.o.analysis = [&](const corvalent::ProcessOptions& po) {
    seen = po;
    fake.fn()(po);
  };
  r.o.include_elfs = {r.bins + "/mem_app.elf"};
  r.o.analyser.elf_file_path = "other.elf";
  r.o.analyser.provided_architecture = "tricore";
  r.o.analyser.include_unknown = true;
  r.o.analyser.caller_demangles = true;
  r.o.analyser.show_progress = true;
  r.o.analyser.dump_cfg = true;  // a Cortex-M ELF has no CFG to keep
  TraceDataProcessor run(r.o);
  run.process();
  ASSERT_TRUE(seen);
  EXPECT_EQ(fs::path(seen->analyser.elf_file_path).filename(), "mem_app.elf");
  EXPECT_NE(seen->analyser.provided_architecture, "tricore");
  EXPECT_TRUE(seen->analyser.filter_functions && seen->analyser.include_unknown && seen->analyser.caller_demangles &&
              seen->analyser.show_progress);
  EXPECT_FALSE(seen->analyser.dump_cfg);
}

// A run over the one stripped ELF of `bins` whose map the generation tools cannot read;
// traces are not processed.
RunOptions map_case_options(Scratch& s, Capture& cap, const std::string& bins) {
  RunOptions o;
  o.config_path = s.write("cfg.yml", config_text({bins}));
  o.temp_dir = s.path("tmp");
  o.process_traces = false;
  o.log = &cap.logger;
  o.include_elfs = {bins + "/mem_app.elf"};
  return o;
}

TEST(BrennaElfCopies, AnUnreadableMapCostsOnlyItsElfsNames) {
  // The generation tools read maps of the three-table layout only: for a GNU ld map the run
  // warns naming the map and the layout it takes, and goes on with the stripped ELF as it
  // is, noting that ELF as one without symbols.
  Scratch s;
  Capture cap;
  const std::string bins = s.elf_folder("bins", false, true);
  TraceDataProcessor run(map_case_options(s, cap, bins));
  create_temp_dirs(run);
  const ElfInfos elfs = copy_elf_files_to_temp(run, {});
  EXPECT_TRUE(cap.has("varnock: mem_app.elf (stripped + map)"));
  const std::string why = "unreadable map: " + bins + "/mem_app.map. stripped elf used as it is: " + bins + "/mem_app.elf";
  EXPECT_TRUE(cap.has(why + ". the map reader takes maps with an image summary, a module summary and a symbol table",
                      logging::WARNING));
  ASSERT_EQ(elfs.size(), 1u);
  EXPECT_EQ(elfs.at("mem_app.elf").without_symbols, why);
  EXPECT_EQ(test_files::read_file(run.temp_path() + "/elfs/mem_app.elf"), test_files::read_file(bins + "/mem_app.elf"));
  run.cleanup();
}

// A whole run that went on without an ELF's names says so in its closing summary, where a
// user reads what the run left out, not only in a warning among the steps.
TEST(BrennaElfCopies, TheRunsSummaryNamesAnElfThatWentWithoutItsNames) {
  Scratch s;
  Capture cap;
  const std::string bins = s.elf_folder("bins", false, true);
  RunOptions o = map_case_options(s, cap, bins);
  o.raise_exception = true;
  ASSERT_EQ(process(o), 0);
  const std::string why = "unreadable map: " + bins + "/mem_app.map. stripped elf used as it is: " + bins + "/mem_app.elf";
  EXPECT_TRUE(cap.has("     1: elf: mem_app.elf. no symbols. " + why, logging::WARNING));
}

TEST(BrennaAnalysisFiles, SymbolMapsLieBesideTheWorkingCopiesForTheDecoder) {
  ElfRun r;
  FakeAnalysis fake;
  r.s.write("kestrum", "#!/bin/sh\n");
  r.s.write("trace.ad", "x");
  r.reconfigure("kestrum: " + r.s.path("kestrum") + "\n" + config_text({r.bins}));
  r.o.analysis = fake.fn();
  r.o.include_elfs = {r.bins + "/mem_app.elf"};
  r.o.process_traces = true;
  r.o.trace_file = r.s.path("trace.ad");
  r.o.out_full = r.s.path("out");
  r.o.keep_temp = true;
  TraceDataProcessor run(r.o);
  // The fake symbol map has no long names: the run stops after preparing the ELFs.
  EXPECT_ANY_THROW(run.process());
  EXPECT_EQ(test_files::read_file(run.temp_path() + "/elfs/mem_app.elf.symmap.csv"),
            test_files::read_file(run.temp_path() + "/symbols/mem_app.elf.symmap.csv"));
  run.cleanup();
}

TEST(BrennaAnalysisFiles, FirstFailureInSubmissionOrderWins) {
  ElfRun r;
  fs::copy_file(r.bins + "/heap_a64.debug", r.bins + "/third");
  FakeAnalysis fake;
  r.o.analysis = fake.fn();
  r.o.jobs = 3;
  TraceDataProcessor run(r.o);
  create_temp_dirs(run);
  ElfInfos elfs = copy_elf_files_to_temp(run, {});
  ASSERT_EQ(elfs.size(), 3u);
  std::vector<std::string> order;
  for (const auto& [name, info] : elfs) order.push_back(name);
  fake.refuse = {order[1]};
  try {
    generate_all_slicer_files(run, elfs);
    ADD_FAILURE() << "no failure";
  } catch (const trasko::ExitRequest& e) {
    EXPECT_EQ(e.status, static_cast<int>(corvalent::CorvalentError::BAD_INPUT_ERROR));
  }
  EXPECT_TRUE(r.cap.has("refused: " + order[1], logging::ERROR));
  EXPECT_FALSE(elfs.at(order[0]).sym_path.empty());
  EXPECT_TRUE(elfs.at(order[1]).sym_path.empty());
  EXPECT_TRUE(elfs.at(order[2]).sym_path.empty());

  // A stripped ELF the analysis refuses (a system library without a debug build or a
  // map) costs only its own names: a warning naming it, an empty symbol map, a note.
  {
    ElfInfos again = copy_elf_files_to_temp(run, {});
    fake.refuse_with = corvalent::CorvalentError::ELF_STRIPPED;
    r.cap.handler->clear();
    generate_all_slicer_files(run, again);
    const ELFProcInfo& refused = again.at(order[1]);
    EXPECT_EQ(refused.without_symbols, "stripped elf without a debug build or a map: " + refused.elf.path);
    EXPECT_TRUE(r.cap.has(refused.without_symbols + ". going on without the symbols of " + order[1], logging::WARNING));
    EXPECT_EQ(test_files::read_file(refused.sym_path), "name,long_name,start_address,size,namespace,container\r\n");
    EXPECT_FALSE(again.at(order[0]).sym_path.empty());
    EXPECT_FALSE(again.at(order[2]).sym_path.empty());
    EXPECT_TRUE(again.at(order[2]).without_symbols.empty());
    // Its records keep the decoder's long names.
    ElfInfos named;
    named.emplace(order[1], refused);
    load_symmaps(named);
    EXPECT_EQ(get_short_name(named, order[1], "some_function"), "some_function");
  }
  run.cleanup();
}

// Every analysis file of the run's "symbols" folder, by name, with its bytes.
std::map<std::string, std::string> symbols_folder(const std::string& folder) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(folder))
    out[e.path().filename().string()] = test_files::read_file(e.path().string());
  return out;
}

// The temporary root of the one run kept in `folder`.
std::string kept_root(const std::string& folder) {
  std::vector<std::string> roots;
  for (const auto& e : fs::directory_iterator(folder)) roots.push_back(e.path().string());
  EXPECT_EQ(roots.size(), 1u) << folder;
  return roots.empty() ? folder : roots[0];
}

TEST(BrennaAnalysisFiles, MainAnalysisMakesEveryFileInParallelAsSerially) {
  ElfRun r;
  RunOptions o = r.o;
  o.out_full = r.s.path("out");
  o.keep_temp = true;
  o.raise_exception = true;

  o.jobs = 1;
  ASSERT_EQ(process(o), 0);
  EXPECT_TRUE(r.cap.has("varnock: heap_a64 (stripped + non-stripped)"));
  EXPECT_TRUE(r.cap.has("varnock: mem_app.elf (stripped + map)"));
  const std::string root = kept_root(r.s.path("tmp"));
  const auto serial = symbols_folder(root + "/symbols");
  std::set<std::string> names;
  for (const auto& [name, bytes] : serial) {
    names.insert(name);
    EXPECT_FALSE(bytes.empty()) << name;
  }
  EXPECT_EQ(names, (std::set<std::string>{"heap_a64.symmap.csv", "heap_a64.callgraph.dot", "heap_a64.vars.csv",
                                          "heap_a64.segments.csv", "mem_app.elf.symmap.csv",
                                          "mem_app.elf.callgraph.dot", "mem_app.elf.segments.csv"}));
  EXPECT_TRUE(fs::exists(r.s.path("out/symbols/heap_a64.vars.csv")));
  // The analysis stored the AArch64 CFG under the name the run looks for.
  const std::string cfg = utility::gen_cfg_file(utility::hash_file_xxh128(root + "/elfs/heap_a64"), false);
  EXPECT_TRUE(fs::exists(r.bins + "/.cache/cfg/" + cfg)) << cfg;
  // An unfiltered run (what the data provider's cache step makes) reads the same CFG: the
  // filter picks functions after the CFG, so it is no part of the CFG's name.
  {
    RunOptions all = o;
    all.analyser.filter_functions = false;
    all.temp_dir = r.s.path("tmp_all");
    r.cap.handler->clear();
    ASSERT_EQ(process(all), 0);
    std::vector<std::string> cfgs;
    for (const auto& e : fs::directory_iterator(r.bins + "/.cache/cfg"))
      if (e.path().filename().string().starts_with(cfg.substr(0, 32))) cfgs.push_back(e.path().filename().string());
    EXPECT_EQ(cfgs, std::vector<std::string>{cfg});
    fs::remove_all(r.s.root / "tmp_all");
  }

  // A second run takes every file from the cache: no analysis runs.
  r.cap.handler->clear();
  o.temp_dir = r.s.path("tmp2");
  ASSERT_EQ(process(o), 0);
  EXPECT_FALSE(r.cap.has("generating: "));
  EXPECT_EQ(r.cap.count(" cached: "), 7u);
  EXPECT_EQ(symbols_folder(kept_root(r.s.path("tmp2")) + "/symbols"), serial);

  // Made afresh on four workers, the files are the same bytes.
  fs::remove_all(r.s.root / "tmp");
  fs::remove_all(r.bins + "/.cache");
  fs::create_directories(r.bins + "/.cache");
  r.cap.handler->clear();
  o.temp_dir = r.s.path("tmp");
  o.jobs = 4;
  ASSERT_EQ(process(o), 0);
  EXPECT_EQ(r.cap.count("generating: "), 2u);
  EXPECT_EQ(symbols_folder(kept_root(r.s.path("tmp")) + "/symbols"), serial);
}

// Runs the analysis without a trace on a folder `bins` holding the fixture `image` as
// fw.elf and, when given, the fixture `debug` as fw.elf.debug; gives the symbols folder.
std::string analyse_folder(Scratch& s, Capture& cap, const std::string& bins, const std::string& image,
                           const std::string& debug, const std::string& trace = "") {
  const std::string fx = std::string(FIXTURE_DIR) + "/";
  fs::create_directories(s.root / bins);
  fs::copy_file(fx + image, s.root / bins / "fw.elf");
  if (!debug.empty()) fs::copy_file(fx + debug, s.root / bins / "fw.elf.debug");
  RunOptions o;
  o.config_path = s.write(bins + ".yml", (trace.empty() ? "" : "kestrum: " + std::string(STAND_IN_DIR) + "/kestrum\n") +
                                             config_text({s.path(bins)}));
  o.process_traces = !trace.empty();
  if (!trace.empty()) o.trace_file = s.write(bins + "_trace/run.ad", trace);
  o.out_full = s.path(bins + "_out");
  if (!trace.empty()) o.out_lite = s.path(bins + "_lite");
  o.raise_exception = true;
  o.log = &cap.logger;
  cap.handler->clear();
  EXPECT_EQ(process(o), 0) << bins;
  return s.path(bins + "_out/symbols");
}

// A stripped ELF whose debug build lies beside it (a whole build, or a file made with
// --only-keep-debug) is analysed with that build's source lines: its segments are those
// of a run on the unstripped ELF, source locations included.
TEST(BrennaAnalysisFiles, AStrippedElfReadsItsSourceLinesFromItsDebugTwin) {
  Scratch s;
  Capture cap;
  auto segments_of = [&](const std::string& bins, const std::string& debug,
                         const std::string& image = "trace_fw_g.stripped.elf") {
    const std::string symbols = analyse_folder(s, cap, bins, debug.empty() ? "trace_fw_g.elf" : image, debug);
    if (!debug.empty()) EXPECT_TRUE(cap.has("varnock: fw.elf (stripped + non-stripped)")) << debug;
    return test_files::read_file(symbols + "/fw.elf.segments.csv");
  };
  const std::string unstripped = segments_of("plain", "");
  const auto rows = csv::parse(unstripped);
  ASSERT_GT(rows.size(), 1u);
  const auto column = std::find(rows[0].begin(), rows[0].end(), "r.src_location") - rows[0].begin();
  size_t located = 0;
  for (size_t i = 1; i < rows.size(); ++i) located += !rows[i][static_cast<size_t>(column)].empty();
  EXPECT_GT(located, 0u);
  EXPECT_EQ(segments_of("twin", "trace_fw_g.elf"), unstripped);
  EXPECT_EQ(segments_of("kept", "trace_fw_g.dbg"), unstripped);
  // The image keeps its symbols and names its twin in .gnu_debuglink (--strip-debug).
  EXPECT_EQ(segments_of("linked", "trace_fw_g.dbg", "trace_fw_g.nodebug.elf"), unstripped);
}

// Every split-debug layout gives the unstripped run's tables and trace tables, byte for
// byte: everything stripped beside the --only-keep-debug twin, and symbols kept with the
// twin named in .gnu_debuglink (Cortex-M linked at address 0, whose twin's table holds
// mapping symbols of .debug_frame at addresses of its code, and AArch64).
TEST(BrennaAnalysisFiles, SplitDebugLayoutsGiveTheUnstrippedRunsTables) {
  for (const std::string program : {"div_at0", "trace_a64_g"}) {
    SCOPED_TRACE(program);
    const std::string twin = program == "div_at0" ? program + ".debug" : program + ".dbg";
    Scratch s;
    Capture cap;
    // The tables a run writes for fw.elf (the ELF copy aside) and its trace tables, by
    // file name.
    auto outputs_of = [&](const std::string& bins, const std::string& image, const std::string& debug,
                          const std::string& trace) {
      std::map<std::string, std::string> out;
      const std::string symbols = analyse_folder(s, cap, bins, image, debug, trace);
      for (const auto& e : fs::directory_iterator(symbols))
        if (e.path().filename() != "fw.elf") out[e.path().filename().string()] = test_files::read_file(e.path().string());
      for (const std::string table : {"_out/trace32_full_run.csv", "_lite/trace32_lite_run.csv"})
        if (fs::exists(s.path(bins + table))) out[table] = test_files::read_file(s.path(bins + table));
      return out;
    };
    // A trace through every function of the symbol map, each run whole: its assembly comes
    // from the ELF the run works on.
    const auto symmap = csv::parse(outputs_of("first", program + ".elf", "", "").at("fw.elf.symmap.csv"));
    ASSERT_GT(symmap.size(), 2u);
    const size_t step = program == "div_at0" ? 2 : 4;
    std::string trace, prev = "_", prev_container = "0:_";
    for (size_t i = 1; i < symmap.size(); ++i) {
      const uint64_t start = std::stoull(symmap[i][2]) & ~uint64_t{1}, size = std::stoull(symmap[i][3]);
      if (size < step) continue;
      const std::string name = symmap[i][1], next = i + 1 < symmap.size() ? symmap[i + 1][1] : "->";
      trace += fmt::format("RAW {},{},{},0:fw.elf,{},0:fw.elf,{},{},10,4,{},{},0,0,0,0,call,p_0,{},{:x},{:x},0\n", prev,
                           name, next, name, next, 10 * i, prev_container, prev, i - 1, start, start + size - step);
      prev = name;
      prev_container = "0:fw.elf";
    }
    const auto unstripped = outputs_of("plain", program + ".elf", "", trace);
    ASSERT_TRUE(unstripped.count("_out/trace32_full_run.csv"));
    const auto full = csv::parse(unstripped.at("_out/trace32_full_run.csv"));
    ASSERT_EQ(full.size(), 1 + static_cast<size_t>(std::count(trace.begin(), trace.end(), '\n')));
    for (size_t i = 1; i < full.size(); ++i) EXPECT_FALSE(full[i].back().empty()) << i;  // its assembly
    EXPECT_EQ(outputs_of("twin", program + ".stripped.elf", twin, trace), unstripped);
    EXPECT_EQ(outputs_of("linked", program + ".nodebug.elf", twin, trace), unstripped);
  }
}

// A run opens and hashes each ELF it finds once: its working copy, its analysis and the
// disassembly of its traced ranges all read it through its record.
TEST(BrennaAnalysisFiles, ARunOfTwentyElfsOpensEachOnce) {
  Scratch s;
  Capture cap;
  fs::create_directories(s.root / "bins");
  std::string trace;
  for (int i = 0; i < 20; ++i) {
    const bool cortex = i % 2 == 0;
    const std::string name = fmt::format("app{:02}.elf", i);
    fs::copy_file(std::string(FIXTURE_DIR) + (cortex ? "/mem_app.elf" : "/heap_a64.elf"), s.root / "bins" / name);
    trace += "CALL " + name + (cortex ? " mem_a_entry\n" : " use\n");
  }
  RunOptions o;
  o.config_path = s.write("cfg.yml", "kestrum: " + std::string(STAND_IN_DIR) + "/kestrum\n" + config_text({s.path("bins")}));
  o.trace_file = s.write("run.ad", trace);
  o.out_full = s.path("out");
  o.raise_exception = true;
  o.log = &cap.logger;
  const uint64_t before = corvalent::elf_files_opened();
  ASSERT_EQ(process(o), 0);
  EXPECT_EQ(corvalent::elf_files_opened() - before, 20u);
  const auto rows = csv::parse(test_files::read_file(s.path("out/trace32_full_run.csv")));
  ASSERT_EQ(rows.size(), 21u);
  for (size_t i = 1; i < rows.size(); ++i) EXPECT_FALSE(rows[i][22].empty()) << i;
}

}  // namespace
