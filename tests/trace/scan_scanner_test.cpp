// The scanner over a hand-made trace root: records, keep and discard rules, messages,
// "config.ini", the trace filter and the configuration identifiers.
#include <gtest/gtest.h>

#include "scan_test_util.h"
#include "trace/brenna_scan.h"
#include "trace/brenna_scan_ini.h"

namespace {

using namespace brenna_scan;
using scan_test::Capture;
using scan_test::Scratch;

// Builds trace roots in scratch folders and checks which configurations the scanner keeps, which
// paths their records hold and which messages it logs. Several tests lay out the tree with
// make_trace_root, scan it and compare the result through ids(), which joins each identifier with
// the trace name, or with "-" when the configuration has no trace. A Capture has to exist before
// the scan whose messages it records. The last test needs no files: it makes the records by hand
// to check identifiers, equality and the search for clashes.
std::vector<std::string> ids(const std::vector<FlatConfig>& configs) {
  std::vector<std::string> out;
  for (const auto& c : configs) out.push_back(c.unique_identifier() + (c.trace ? c.trace->name : "-"));
  return out;
}

TEST(ScanScanner, WalksTheTraceRootAndKeepsUsableConfigurations) {
  Scratch s;
  const std::string root = scan_test::make_trace_root(s);
  Capture capture;
  const std::vector<FlatConfig> configs = scan(root, false);
  // B2 is a CoreSight bundle, so its identifier "P1_1.0_arm64_B2/" leaves the trace out; C1 and C2
  // are told apart here by the name that ids() appends.
  ASSERT_EQ(ids(configs), (std::vector<std::string>{"P1_1.0_arm64_B1_T1/T1", "P1_1.0_arm64_B2/C1",
                                                    "P1_1.0_arm64_B2/C2", "P2_v1_tricore_B_T/T"}));
  const std::string a = root + "/P1/1.0/arm64";
  const FlatConfig& c0 = configs[0];
  EXPECT_EQ(c0.project->path, root + "/P1");
  EXPECT_EQ(c0.architecture->path, a);
  // Bins also holds .cache/c.elf and readme.txt. Neither may be listed: the first lies in a
  // skipped folder, the second has no ELF magic.
  EXPECT_EQ(c0.architecture->bins, (std::vector<std::string>{a + "/Bins/a.elf", a + "/Bins/sub/b.elf"}));
  EXPECT_EQ(c0.architecture->arch, "aarch64");
  EXPECT_FALSE(c0.architecture->bare);
  EXPECT_EQ(c0.bundle->tasks_file, a + "/Data/B1/proc/target_qnx_tasks.txt");
  EXPECT_EQ(c0.bundle->pmap_file, a + "/Data/B1/proc/target_processes.pmap.txt");
  EXPECT_EQ(c0.bundle->mappings_file, a + "/Data/B1/proc/target_processes.mappings.txt");
  EXPECT_EQ(c0.bundle->tasks_dir, a + "/Data/B1/tasks");
  EXPECT_FALSE(c0.bundle->coresight);
  EXPECT_EQ(c0.trace->files,
            (std::vector<std::string>{a + "/Data/B1/traces/T1/run1.ad", a + "/Data/B1/traces/T1/run2.ad"}));
  // Configurations share the tree's records.
  EXPECT_EQ(configs[1].bundle.get(), configs[2].bundle.get());
  EXPECT_TRUE(configs[1].bundle->coresight);
  // A CoreSight trace lists the capture folder itself, not the cstrace.bin inside it, whereas a
  // TRACE32 trace lists its ".ad" files.
  EXPECT_EQ(configs[1].trace->files, (std::vector<std::string>{a + "/Data/B2/traces/C1/cap"}));
  EXPECT_EQ(configs[1].bundle->tasks_file, "");
  // This config.ini sets no Architecture, so the field stays empty instead of being taken from the
  // folder name "tricore".
  EXPECT_EQ(configs[3].architecture->arch, "");
  EXPECT_TRUE(configs[3].architecture->bare);  // through a DEFAULT reference

  // The order matters: a folder is judged after its children. Dropping P1/2.0/arm64 leaves 2.0
  // without architectures, so 2.0 follows it, while P1 survives through 1.0. P3 falls the same
  // way, one level at a time.
  const std::vector<std::string> expected = {
      "discarding: " + a + "/Data/B1/traces/T2/. no files",
      "trace file at the root: " + a + "/Data/B1/traces/stray.ad",
      "discarding: " + a + "/Data/B3/. inconsistent maps",
      "discarding: " + a + "/Data/B4/. no traces",
      "discarding: " + root + "/P1/2.0/arm64/. no bins or buns",
      "discarding: " + root + "/P1/2.0/. no architectures",
      "discarding: " + root + "/P3/v/a/. no bins or buns",
      "discarding: " + root + "/P3/v/. no architectures",
      "discarding: " + root + "/P3/. no versions",
      "projects: 2",
  };
  EXPECT_EQ(capture.messages(), expected);
}

TEST(ScanScanner, ShowAllKeepsEverythingWithoutMessages) {
  Scratch s;
  const std::string root = scan_test::make_trace_root(s);
  Capture capture;
  const std::vector<FlatConfig> configs = scan(root, true);
  // With everything shown, T2 stays without files, B3 despite its single dump and P3 without
  // binaries. B4 has no trace, hence the "-". P1/2.0 adds no entry because it has no bundle to
  // make one from.
  EXPECT_EQ(ids(configs), (std::vector<std::string>{"P1_1.0_arm64_B1_T1/T1", "P1_1.0_arm64_B1_T2/T2",
                                                    "P1_1.0_arm64_B2/C1", "P1_1.0_arm64_B2/C2", "P1_1.0_arm64_B3_T/T",
                                                    "P1_1.0_arm64_B4/-", "P2_v1_tricore_B_T/T", "P3_v_a_B_T/T"}));
  // Versions without bundles yield no configuration, but their records are there.
  Scanner scanner(root, true);
  const auto projects = scanner.scan();
  ASSERT_EQ(projects.size(), 3u);
  EXPECT_EQ(projects[0]->vers.size(), 2u);
  EXPECT_TRUE(projects[0]->vers[1]->arcs[0]->buns.empty());
  EXPECT_EQ(configs.size(), 8u);
  EXPECT_FALSE(configs[5].trace);  // B4: a bundle without traces
  EXPECT_TRUE(configs[1].trace->files.empty());
  // Other messages, such as the one about the stray ".ad" file, may still appear, so the check
  // looks for "discarding" alone.
  for (const std::string& m : capture.messages()) EXPECT_EQ(m.find("discarding"), std::string::npos) << m;
}

TEST(ScanScanner, ScanProjectReplacesVersionsAndFiltersTraces) {
  Scratch s;
  const std::string root = scan_test::make_trace_root(s);
  // The project starts with no versions; scan_project fills them in through the shared pointer, so
  // the later checks can read them from this object.
  auto project = std::make_shared<Project>(Project{"P1", root + "/P1/", {}});
  const std::string t1 = root + "/P1/1.0/arm64/Data/B1/traces/T1/";
  // The filter names T1 alone. B2 then has no trace left and is dropped like B4, which leaves one
  // configuration.
  auto configs = scan_project(false, project, std::vector<std::string>{t1});
  ASSERT_EQ(ids(configs), (std::vector<std::string>{"P1_1.0_arm64_B1_T1/T1"}));
  EXPECT_EQ(project->vers.size(), 1u);
  EXPECT_EQ(configs[0].project.get(), project.get());
  // Without the trailing "/" of the listed form nothing matches.
  configs = scan_project(false, project, std::vector<std::string>{t1.substr(0, t1.size() - 1)});
  EXPECT_TRUE(configs.empty());
  // The previous call left one version here, so an empty list shows that each call replaces the
  // versions instead of adding to them.
  EXPECT_TRUE(project->vers.empty());
  // An empty filter with everything shown: every bundle, without traces.
  configs = scan_project(true, project, std::vector<std::string>{});
  // The four are B1 to B4 of version 1.0. Version 2.0 has no bundles and adds nothing.
  EXPECT_EQ(configs.size(), 4u);
  for (const auto& c : configs) EXPECT_FALSE(c.trace);
}

TEST(ScanScanner, TasksFolderNeedsBothTheListAndAMap) {
  Scratch s;
  s.write("a/tasks.txt", "");
  s.write("b/task_maps_0xff.txt.bak", "");
  s.write("c/tasks.txt", "");
  s.write("c/task_maps_0x0.txt", "");
  s.write("d/task_maps_0x.txt", "");
  s.write("d/tasks.txt", "");
  EXPECT_EQ(Scanner::check_tasks_dir(s.path("a")), "");
  EXPECT_EQ(Scanner::check_tasks_dir(s.path("b")), "");
  EXPECT_EQ(Scanner::check_tasks_dir(s.path("c")), s.path("c"));
  EXPECT_EQ(Scanner::check_tasks_dir(s.path("d")), "");  // no hexadecimal digit
  EXPECT_EQ(Scanner::check_tasks_dir(s.path("missing")), "");
  // Text after ".txt" does not stop a name from matching. Folder "b" was refused above because it
  // lacks tasks.txt, not because of this file.
  EXPECT_EQ(get_task_maps_filenames(s.path("b")), (std::vector<std::string>{"task_maps_0xff.txt.bak"}));
}

TEST(ScanScanner, ConfigIniDefaultsAndErrors) {
  Scratch s;
  EXPECT_EQ(Scanner::parse_config(s.path("none.ini")), (ArchitectureConfig{"", false}));
  s.dir("folder.ini");
  EXPECT_EQ(Scanner::parse_config(s.path("folder.ini")), (ArchitectureConfig{"", false}));
  // Section names are case-sensitive: "[TRACE]" is not "[trace]", so its Architecture is ignored
  // and the defaults come back. Key names are not, as the next check shows, and ":" separates as
  // well as "=".
  EXPECT_EQ(Scanner::parse_config(s.write("upper.ini", "[TRACE]\nArchitecture = x\n")), (ArchitectureConfig{"", false}));
  EXPECT_EQ(Scanner::parse_config(s.write("keys.ini", "[trace]\narchitecture: tricore\n")),
            (ArchitectureConfig{"tricore", false}));
  const std::string bad = s.write("bad.ini", "[trace]\nBaremetal = sometimes\n");
  try {
    Scanner::parse_config(bad);
    FAIL();
  } catch (const IniError& e) {
    EXPECT_NE(std::string(e.what()).find(bad), std::string::npos) << e.what();
  }
  // A bad value ends the whole scan.
  const std::string root = scan_test::make_trace_root(s);
  // This replaces the valid config.ini of P2. The key stands before any section header, and the
  // IniError must pass through scan() instead of dropping just this architecture.
  s.write("root/P2/v1/tricore/config.ini", "Baremetal = yes\n");
  EXPECT_THROW(scan(root, false), IniError);
}

TEST(ScanScanner, MissingOrEmptyRootsGiveNothing) {
  Scratch s;
  Capture capture;
  EXPECT_TRUE(scan(s.path("missing"), false).empty());
  s.dir("empty");
  EXPECT_TRUE(scan(s.path("empty"), false).empty());
  // An empty root and a missing one look the same to the caller; each of the two scans logs its
  // own count.
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{"projects: 0", "projects: 0"}));
}

TEST(ScanRecords, UniqueIdentifierAndEquality) {
  // Each call makes new project, version, architecture and bundle records, so two results are
  // equal only if the comparison looks at values and not at pointers.
  auto make = [](const std::string& p, const std::string& v, bool cs, std::shared_ptr<Trace> t) {
    auto project = std::make_shared<Project>(Project{p, "/r/" + p, {}});
    auto version = std::make_shared<Version>(Version{v, "/r/v", {}});
    auto arch = std::make_shared<Architecture>(Architecture{"arm64", "/r/a", {}, {}, "", false});
    auto bundle = std::make_shared<Bundle>(Bundle{"B1", "/r/b", {}});
    bundle->coresight = cs;
    return FlatConfig{project, version, arch, bundle, std::move(t)};
  };
  auto t7 = std::make_shared<Trace>(Trace{"T7", "/r/t", {}});
  const struct {
    FlatConfig config;
    std::string uid;
  } cases[] = {
      {make("P", "1.0", false, t7), "P_1.0_arm64_B1_T7/"},
      {make("P", "1.0", true, t7), "P_1.0_arm64_B1/"},
      {make("P", "1.0", false, nullptr), "P_1.0_arm64_B1/"},
      {make("P", "1.0", false, std::make_shared<Trace>(Trace{"", "", {}})), "P_1.0_arm64_B1_/"},
  };
  // A missing trace leaves out the "_" and the name, while a trace with an empty name keeps the
  // "_", giving "B1_/" instead of "B1/".
  for (const auto& c : cases) EXPECT_EQ(c.config.unique_identifier(), c.uid);
  // Defaults of a bundle made from its first three fields.
  const Bundle b{"B", "/b", {}};
  EXPECT_TRUE(b.pmap_file.empty() && b.tasks_file.empty() && b.mappings_file.empty() && b.tasks_dir.empty());
  EXPECT_FALSE(b.coresight);
  // Equal by value, also across separate trees.
  EXPECT_EQ(make("P", "1.0", false, t7), make("P", "1.0", false, std::make_shared<Trace>(*t7)));
  EXPECT_FALSE(make("P", "1.0", false, t7) == make("P", "1.0", true, t7));

  // Names holding "_" can make different configurations share one identifier.
  const std::vector<FlatConfig> clash = {make("A_B", "C", false, t7), make("A", "B_C", false, t7),
                                         make("A", "B_C", true, t7), make("A", "B_C", true, t7)};
  // "A_B" with "C" and "A" with "B_C" both join to "A_B_C_arm64_B1_T7/".
  EXPECT_EQ(clash[0].unique_identifier(), clash[1].unique_identifier());
  // The second argument holds indices into the list, and each clash comes back as a pair of such
  // indices.
  EXPECT_EQ(check_identifiers(clash, {0, 1}), (std::vector<std::pair<size_t, size_t>>{{0, 1}}));
  // Traces of one CoreSight bundle share their bundle's folders by design; one
  // configuration chosen twice is no clash either.
  EXPECT_TRUE(check_identifiers(clash, {2, 3}).empty());
  EXPECT_TRUE(check_identifiers(clash, {0, 0}).empty());
}

}  // namespace
