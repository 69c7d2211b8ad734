// The dependency resolver on the AArch64 fixture folder: per-ELF reading, input discovery,
// version configurations, closure and resolution, the JSON and the text report, and whole
// runs without object storage.
#include "elfkit/mirrendel.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "storage/stream.h"
#include "support/subprocess.h"

namespace fs = std::filesystem;
using namespace mirrendel;

namespace {

const std::string DEPS = std::string(FIXTURE_DIR) + "/deps";

class MirrendelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    capture = std::make_shared<logging::CaptureHandler>();
    logger().add_handler(capture);
    logger().set_level(logging::DEBUG);
    // No stub libraries unless a test asks for them: nothing here needs the store.
    setenv("MIRRENDEL_STUB_BUCKET", "", 1);
    tmp = fs::temp_directory_path() /
          ("mirrendel_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
           std::to_string(::getpid()));
    fs::remove_all(tmp);
    fs::create_directories(tmp);
  }
  void TearDown() override {
    logger().remove_handler(capture);
    fs::remove_all(tmp);
    unsetenv("MIRRENDEL_STUB_BUCKET");
  }
  static void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }
  static std::string read(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::shared_ptr<logging::CaptureHandler> capture;
  fs::path tmp;
};

std::map<std::string, std::string> self_links(std::initializer_list<std::string> names) {
  std::map<std::string, std::string> m;
  for (const auto& n : names) m[n] = n;
  return m;
}

std::vector<std::string> import_names(const MirrendelData& d) {
  std::vector<std::string> v;
  for (const auto& [k, _] : d.imports) v.push_back(k);
  return v;
}

TEST_F(MirrendelTest, ReadsNeededLibrariesImportsAndExports) {
  auto links = self_links({"libA.so", "libB.so"});
  MirrendelData app = process_file({"app", DEPS + "/app"}, links);
  EXPECT_EQ(app.name, "app");
  EXPECT_EQ(app.needed_libs, (std::vector<std::string>{"libA.so", "libB.so"}));
  // Undefined globals and the undefined weak reference are imports, in table order; the
  // absolute symbol is neither import nor export.
  EXPECT_EQ(import_names(app), (std::vector<std::string>{"a_fn", "b_fn", "shared_name", "weak_ref"}));
  for (const auto& [_, lib] : app.imports) EXPECT_EQ(lib, "");
  EXPECT_EQ(app.exports, (std::set<std::string>{"app_main", "weak_def"}));
  EXPECT_TRUE(capture->contains("processing: " + DEPS + "/app"));

  EXPECT_TRUE(app.missing_libs.empty());
  // A DT_NEEDED name the link map does not know is no needed library, and no input
  // provides it: it is missing.
  MirrendelData unlinked = process_file({"app", DEPS + "/app"}, self_links({"libB.so"}));
  EXPECT_EQ(unlinked.needed_libs, (std::vector<std::string>{"libB.so"}));
  EXPECT_EQ(unlinked.missing_libs, (std::vector<std::string>{"libA.so"}));
  // Two links that lead to one artifact record it twice.
  MirrendelData twice = process_file({"app", DEPS + "/app"}, {{"libA.so", "core"}, {"libB.so", "core"}});
  EXPECT_EQ(twice.needed_libs, (std::vector<std::string>{"core", "core"}));
}

TEST_F(MirrendelTest, VersionedExportsCarryEveryQualifiedForm) {
  MirrendelData v = process_file({"libv.so", DEPS + "/libv.so"}, {});
  EXPECT_EQ(v.exports, (std::set<std::string>{"foo", "foo@@V1", "foo@V1", "foo@V0"}));
  EXPECT_TRUE(v.imports.empty());
  // An import that needs a version is also recorded under its qualified name, and both
  // forms resolve to the library that exports it.
  MirrendelData user = process_file({"vuser", DEPS + "/vuser"}, self_links({"libv.so"}));
  EXPECT_EQ(import_names(user), (std::vector<std::string>{"foo", "foo@V1"}));
  SrdMap srds;
  srds.emplace("vuser", user);
  srds.emplace("libv.so", v);
  update_needed_libs(srds);
  resolve_imports(srds);
  EXPECT_EQ(srds.at("vuser").imports.at("foo@V1"), "libv.so");
  EXPECT_EQ(srds.at("vuser").imports.at("foo"), "libv.so");
}

TEST_F(MirrendelTest, PltStubsAreCollected) {
  MirrendelData exe = process_file({"app_exe", std::string(FIXTURE_DIR) + "/deps_plt/app_exe"}, {});
  ASSERT_EQ(exe.plt_stubs.size(), 1u);
  EXPECT_EQ(exe.plt_stubs[0].symbol.name, "a_fn");
  EXPECT_TRUE(exe.imports.contains("a_fn"));
}

TEST_F(MirrendelTest, InputsThatCannotBeUsedGiveEmptyRecords) {
  struct Case {
    std::string path;
    std::vector<std::string> lines;
  };
  const std::string missing = (tmp / "nope.so").string();
  const std::vector<Case> cases = {
      {DEPS + "/reloc.o", {"Discarding: " + DEPS + "/reloc.o (not dyn or exec)"}},
      {DEPS + "/notes.txt", {"Discarding: " + DEPS + "/notes.txt (not elf file)"}},
      {missing, {"Check your " + missing + " file for invalid entries!", "Discarding: " + missing + " (not elf file)"}},
  };
  for (const auto& c : cases) {
    capture->clear();
    MirrendelData d = process_file({"x", c.path}, self_links({"libA.so"}));
    EXPECT_EQ(d.name, "x");
    EXPECT_TRUE(d.exports.empty() && d.imports.empty() && d.needed_libs.empty() && d.plt_stubs.empty()) << c.path;
    for (const auto& line : c.lines) EXPECT_TRUE(capture->contains(line)) << line;
  }
  // An unreadable input is kept under its name; a nameless one is left out.
  ElfsInfo info;
  info.elfs = {{"gone", missing}, {"", DEPS + "/libC.so"}, {"libC.so", DEPS + "/libC.so"}};
  auto records = process_elfs(info);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].name, "gone");
  EXPECT_EQ(records[1].name, "libC.so");
}

TEST_F(MirrendelTest, FolderWalkIsSortedFollowsLinksAndStopsAtCycles) {
  fs::create_directories(tmp / "sub");
  fs::copy_file(DEPS + "/libC.so", tmp / "sub" / "libC.so");
  fs::copy_file(DEPS + "/libD.so", tmp / "libD.so");
  fs::copy_file(DEPS + "/notes.txt", tmp / "notes.txt");
  fs::create_symlink(tmp / "libD.so", tmp / "alias.so");
  // A link back to the top folder: walking it would never end.
  fs::create_directory_symlink(tmp, tmp / "sub" / "loop");
  ElfsInfo info = get_elf_files(tmp.string());
  std::vector<ElfFileInfo> expected = {{"alias.so", (tmp / "alias.so").string()},
                                       {"libD.so", (tmp / "libD.so").string()},
                                       {"libC.so", (tmp / "sub" / "libC.so").string()}};
  EXPECT_EQ(info.elfs, expected);
  EXPECT_EQ(info.artifact_by_link, self_links({"alias.so", "libD.so", "libC.so"}));
  EXPECT_TRUE(capture->contains("skipped, not an ELF file: " + (tmp / "notes.txt").string(), logging::DEBUG));
  EXPECT_EQ(info.skipped, 1u);
  EXPECT_TRUE(capture->contains("folder link cycle, not followed: " + (tmp / "sub" / "loop").string()));

  // A single file keeps the caller's path; a missing path or a URI is logged.
  ElfsInfo one = get_elf_files(DEPS + "/../deps/libC.so");
  ASSERT_EQ(one.elfs.size(), 1u);
  EXPECT_EQ(one.elfs[0], (ElfFileInfo{"libC.so", DEPS + "/../deps/libC.so"}));
  for (std::string bad : {(tmp / "missing").string(), std::string("s3://bucket/key.so")}) {
    EXPECT_TRUE(get_elf_files(bad).elfs.empty());
    EXPECT_TRUE(capture->contains("skipped, neither a file nor a folder: " + bad, logging::DEBUG));
  }
}

TEST_F(MirrendelTest, VersionConfiguration) {
  write(tmp / "v.json",
        R"({"artifacts": [{"name": "core", "url": "/x/libcore.so.1", "symlinks": ["libcore.so", "libcore.so.1"], "extra": 1},
                          {"name": "lone", "url": "s3://b/lone.so", "symlinks": []},
                          {"name": "core2", "url": "/y/libcore.so.2", "symlinks": ["libcore.so"]}]})");
  ElfsInfo info = get_elfs_from_version_config((tmp / "v.json").string());
  EXPECT_EQ(info.elfs, (std::vector<ElfFileInfo>{{"core", "/x/libcore.so.1"}, {"lone", "s3://b/lone.so"},
                                                  {"core2", "/y/libcore.so.2"}}));
  EXPECT_EQ(info.artifact_by_link,
            (std::map<std::string, std::string>{{"libcore.so", "core2"}, {"libcore.so.1", "core"}}));

  const std::vector<std::string> malformed = {
      "not json", "[]", R"({"other": []})", R"({"artifacts": {}})", R"({"artifacts": [1]})",
      R"({"artifacts": [{"name": "a", "url": "u"}]})", R"({"artifacts": [{"name": "a", "symlinks": []}]})",
      R"({"artifacts": [{"name": 3, "url": "u", "symlinks": []}]})"};
  for (const auto& text : malformed) {
    write(tmp / "bad.json", text);
    try {
      get_elfs_from_version_config((tmp / "bad.json").string());
      ADD_FAILURE() << "accepted: " << text;
    } catch (const InputError& e) {
      EXPECT_FALSE(e.not_found);
      EXPECT_NE(std::string(e.what()).find((tmp / "bad.json").string()), std::string::npos) << e.what();
    }
  }
  try {
    get_elfs_from_version_config((tmp / "missing.json").string());
    ADD_FAILURE();
  } catch (const InputError& e) {
    EXPECT_TRUE(e.not_found);
  }
}

MirrendelData rec(const std::string& name, std::vector<std::string> needed, std::set<std::string> exports,
                  std::vector<std::string> imports, std::vector<std::string> plt = {}) {
  MirrendelData d{.name = name, .path = "/" + name, .exports = std::move(exports), .imports = {},
                  .needed_libs = std::move(needed), .plt_stubs = {}};
  for (const auto& i : imports) d.imports[i] = "";
  for (const auto& p : plt) {
    caskey::PLTStubEntry e;
    e.symbol.name = p;
    d.plt_stubs.push_back(e);
  }
  return d;
}

SrdMap map_of(std::vector<MirrendelData> records) {
  SrdMap m;
  for (auto& r : records) {
    std::string name = r.name;
    m.emplace(name, std::move(r));
  }
  return m;
}

TEST_F(MirrendelTest, ClosureIsBreadthFirstAndDirectLibrariesWin) {
  SrdMap srds = map_of({rec("app", {"B", "C", "gone"}, {"own"}, {"shared", "b_only", "d_only", "own", "nobody"}, {"own"}),
                        rec("B", {"D"}, {"b_only"}, {}), rec("C", {}, {"shared"}, {}),
                        rec("D", {"B"}, {"shared", "d_only"}, {})});
  EXPECT_EQ(get_needed_libs(srds.at("app"), srds, false), (std::vector<std::string>{"B", "C", "gone"}));
  update_needed_libs(srds);
  EXPECT_EQ(srds.at("app").needed_libs, (std::vector<std::string>{"B", "C", "gone", "D"}));
  // B and D need each other: each needs the other, and neither itself.
  EXPECT_EQ(srds.at("B").needed_libs, (std::vector<std::string>{"D"}));
  EXPECT_EQ(srds.at("D").needed_libs, (std::vector<std::string>{"B"}));
  // "gone" stands for no record: a gap of app's, warned about once.
  EXPECT_EQ(srds.at("app").missing_libs, (std::vector<std::string>{"gone"}));
  EXPECT_TRUE(capture->contains("needed library not found: gone (needed by app)", logging::WARNING));
  resolve_imports(srds);
  const auto& imports = srds.at("app").imports;
  EXPECT_EQ(imports.at("shared"), "C");  // direct before the indirect D
  EXPECT_EQ(imports.at("b_only"), "B");
  EXPECT_EQ(imports.at("d_only"), "D");
  EXPECT_EQ(imports.at("own"), "app");  // a PLT stub of its own export
  EXPECT_EQ(imports.at("nobody"), "");
}

TEST_F(MirrendelTest, DependencyJsonLayout) {
  EXPECT_EQ(dependency_json({}), "{}");
  SrdMap srds = map_of({rec("b", {}, {}, {"z\xc3\xa9ta", "y"}), rec("B", {}, {}, {"q"}), rec("a", {}, {}, {"u"})});
  srds.at("b").imports["z\xc3\xa9ta"] = "lib\"x";
  srds.at("b").imports["y"] = "liby";
  EXPECT_EQ(dependency_json(srds),
            "{\n  \"B\": {},\n  \"a\": {},\n  \"b\": {\n    \"z\xc3\xa9ta\": \"lib\\\"x\",\n    \"y\": \"liby\"\n  }\n}");

  fs::create_directories(tmp / "out");
  output_results(srds, (tmp / "out" / "d.json").string());
  EXPECT_EQ(read(tmp / "out" / "d.json"), dependency_json(srds));
  EXPECT_THROW(output_results(srds, (tmp / "missing" / "d.json").string()), OutputError);
}

TEST_F(MirrendelTest, TextReport) {
  MirrendelData d = rec("app", {"libA.so", "old"}, {"zeta", "alpha"}, {"b", "a"});
  d.imports["a"] = "libA.so";
  // Missing libraries close the list, marked; one the list already holds is marked there.
  d.missing_libs = {"libc.so.6", "old"};
  std::ostringstream out;
  print_srd(d, out);
  EXPECT_EQ(out.str(),
            "\n=== app\n- needed: 3\n  libA.so\n  old [not found]\n  libc.so.6 [not found]\n- exports: 2\n  alpha\n"
            "  zeta\n- imports: 2. resolved: 1\n  a [libA.so]\n  b [unresolved]\n");
  std::ostringstream empty;
  print_srd(rec("x", {}, {}, {}), empty);
  EXPECT_EQ(empty.str(), "\n=== x\n- needed: 0\n- exports: 0\n- imports: 0. resolved: 0\n");
}

TEST_F(MirrendelTest, WholeRunOverTheFixtureFolder) {
  fs::create_directories(tmp / "out");
  const std::string out = (tmp / "out" / "deps-info.json").string();
  process(DEPS, out, "");
  auto doc = nlohmann::ordered_json::parse(read(out));
  EXPECT_EQ(doc["app"], nlohmann::ordered_json::parse(
                            R"({"a_fn": "libA.so", "b_fn": "libB.so", "shared_name": "libC.so"})"));
  EXPECT_EQ(doc["libA.so"], nlohmann::ordered_json::parse(R"({"c_only": "libC.so"})"));
  // A relocatable object is found by the walk and discarded by the reader: present, empty.
  EXPECT_EQ(doc["reloc.o"], nlohmann::ordered_json::object());
  EXPECT_FALSE(doc.contains("notes.txt"));
  EXPECT_FALSE(fs::exists(tmp / "out" / "pregenerated"));

  // What a root holds beside its libraries (documentation, caches, object files) is
  // skipped: each named at DEBUG, counted once at INFO; nothing failed, so no ERROR, and no
  // WARNING for what is normal. Without a bucket named, no store is asked or warned about.
  unsetenv("MIRRENDEL_STUB_BUCKET");
  capture->clear();
  process(DEPS, out, "");
  EXPECT_EQ(capture->messages(logging::WARNING), std::vector<std::string>{});
  EXPECT_TRUE(capture->contains("skipped, not an ELF file: " + DEPS + "/notes.txt", logging::DEBUG));
  EXPECT_TRUE(capture->contains("Discarding: " + DEPS + "/reloc.o (not dyn or exec)", logging::DEBUG));
  EXPECT_FALSE(capture->contains("skipped, not an ELF file", logging::INFO));
  EXPECT_FALSE(capture->contains("Discarding: ", logging::INFO));
  for (const std::string line : {"files skipped that are not ELF files: 1",
                                 "inputs skipped that are neither executables nor shared libraries: 1 of 8"})
    EXPECT_TRUE(capture->contains(line, logging::INFO)) << line;

  std::ostringstream report;
  process(DEPS, "", "", report);
  EXPECT_NE(report.str().find("=== app\n- needed: 4\n  libA.so\n  libB.so\n  libC.so\n  libD.so\n"),
            std::string::npos)
      << report.str();
  EXPECT_NE(report.str().find("  shared_name [libC.so]\n"), std::string::npos);
  EXPECT_NE(report.str().find("  weak_ref [unresolved]\n"), std::string::npos);

  // A name that ends in ".JSON" is no version configuration: it goes to the folder walk,
  // and a path that names nothing is refused rather than resolved into an empty result.
  fs::remove(out);
  for (const std::string& missing : {(tmp / "X.JSON").string(), (tmp / "nothing").string()}) {
    try {
      process(missing, out, "");
      ADD_FAILURE() << missing;
    } catch (const InputError& e) {
      EXPECT_TRUE(e.not_found);
      EXPECT_EQ(std::string(e.what()), missing + ": No such file or directory");
    }
  }
  // An object-storage folder is not walked: refused too, as no missing file.
  try {
    process("s3://bucket/elfs/", out, "");
    ADD_FAILURE();
  } catch (const InputError& e) {
    EXPECT_FALSE(e.not_found);
  }
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(MirrendelTest, GapsAreNamedGnuUniqueObjectsAreExportsAndNoElfNeedsItself) {
  // prog needs libunique.so, beside it, and libgone.so, which the folder lacks; it reads
  // libunique.so's GNU-unique object.
  const std::string gaps = std::string(FIXTURE_DIR) + "/deps_gaps";
  std::ostringstream report;
  process(gaps, "", "", report);
  EXPECT_NE(report.str().find("=== prog\n- needed: 2\n  libunique.so\n  libgone.so [not found]\n"), std::string::npos)
      << report.str();
  EXPECT_NE(report.str().find("- imports: 3. resolved: 2\n  gone_fn [unresolved]\n  rep_size [libunique.so]\n"
                              "  shared_rep [libunique.so]\n"),
            std::string::npos)
      << report.str();
  EXPECT_NE(report.str().find("=== libunique.so\n- needed: 0\n- exports: 2\n  rep_size\n  shared_rep\n"),
            std::string::npos)
      << report.str();
  EXPECT_TRUE(capture->contains("needed library not found: libgone.so (needed by prog)", logging::WARNING));

  const std::string out = (tmp / "deps-info.json").string();
  process(gaps, out, "");
  EXPECT_EQ(nlohmann::ordered_json::parse(read(out))["prog"],
            nlohmann::ordered_json::parse(R"({"shared_rep": "libunique.so", "rep_size": "libunique.so"})"));
}

TEST_F(MirrendelTest, MalformedLibraryIsSkippedAndTheRunGoesOn) {
  // libC.so cut short: it is skipped with a warning, and the other libraries still
  // resolve what they provide (shared_name now from libD.so, the only other exporter).
  fs::create_directories(tmp / "in");
  for (std::string lib : {"app", "libA.so", "libB.so", "libD.so"}) fs::copy_file(DEPS + "/" + lib, tmp / "in" / lib);
  const std::string whole = read(DEPS + "/libC.so");
  for (size_t keep : {whole.size() / 2, size_t{70}}) {
    std::ofstream(tmp / "in" / "libC.so", std::ios::binary | std::ios::trunc) << whole.substr(0, keep);
    capture->clear();
    const std::string out = (tmp / "deps-info.json").string();
    process((tmp / "in").string(), out, "");
    EXPECT_TRUE(capture->contains("Discarding: " + (tmp / "in" / "libC.so").string() + " (malformed elf: ",
                                  logging::WARNING))
        << keep;
    auto doc = nlohmann::ordered_json::parse(read(out));
    EXPECT_EQ(doc["libC.so"], nlohmann::ordered_json::object());
    EXPECT_EQ(doc["app"], nlohmann::ordered_json::parse(
                              R"({"a_fn": "libA.so", "b_fn": "libB.so", "shared_name": "libD.so"})"));
  }
}

TEST_F(MirrendelTest, ReportThatCannotBeWrittenFails) {
  std::ofstream full("/dev/full");
  ASSERT_TRUE(full.is_open());
  EXPECT_THROW(process(DEPS, "", "", full), OutputError);
}

TEST_F(MirrendelTest, ProgramExitsNonZeroWhenItCouldNotDoItsJob) {
  const std::string program = std::string(TOOLS_BIN_DIR) + "/mirrendel";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  // A lone input that is malformed is the job failing (inside a folder it is skipped).
  {
    const std::string whole = read(DEPS + "/libC.so");
    std::ofstream(tmp / "cut.so", std::ios::binary) << whole.substr(0, 70);
  }
  const std::vector<Case> cases = {
      {{program, DEPS, "--out", (tmp / "d.json").string()}, 0, ""},
      {{program, (tmp / "cut.so").string(), "--out", (tmp / "d.json").string()}, 3, (tmp / "cut.so").string()},
      {{program, (tmp / "missing").string()}, 3, (tmp / "missing").string() + ": No such file or directory"},
      {{program, DEPS, "--out", (tmp / "no" / "d.json").string()}, 5, (tmp / "no" / "d.json").string()},
      // The text report on a standard output that takes nothing.
      {{"sh", "-c", "exec \"$0\" \"$@\" >/dev/full", program, DEPS}, 5, "the text report could not be written"},
      {{program}, 2, ""},
  };
  for (const auto& c : cases) {
    support::ProcessResult r = support::run_process(c.args, {.env = {{"MIRRENDEL_STUB_BUCKET", ""}}});
    EXPECT_EQ(r.exit_code, c.status) << c.args.back() << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

TEST_F(MirrendelTest, DuplicateNamesKeepTheFirst) {
  for (std::string sub : {"one", "two"}) {
    fs::create_directories(tmp / sub);
    fs::copy_file(DEPS + "/libC.so", tmp / sub / "libC.so");
  }
  fs::create_directories(tmp / "out");
  process(tmp.string(), (tmp / "out" / "d.json").string(), "");
  EXPECT_TRUE(capture->contains("duplicate elf name: libC.so", logging::WARNING));
  EXPECT_EQ(read(tmp / "out" / "d.json"), "{\n  \"libC.so\": {}\n}");

  // A link in one folder to the library in another is the same file: no warning.
  fs::remove(tmp / "two" / "libC.so");
  fs::create_symlink(tmp / "one" / "libC.so", tmp / "two" / "libC.so");
  capture->clear();
  process(tmp.string(), (tmp / "out" / "d.json").string(), "");
  EXPECT_FALSE(capture->contains("duplicate elf name", logging::WARNING));
  EXPECT_TRUE(capture->contains("duplicate elf name: libC.so (the same file as ", logging::DEBUG));
}

TEST_F(MirrendelTest, StubPrefixAndNames) {
  EXPECT_EQ(stub_prefix("s3://b/stubs"), "s3://b/stubs/");
  EXPECT_EQ(stub_prefix("/local/stubs/"), "/local/stubs/");
  EXPECT_EQ(stub_prefix(""), "");  // the bucket variable is set and empty
  setenv("MIRRENDEL_STUB_BUCKET", "store", 1);
  EXPECT_EQ(stub_prefix(""), "s3://store/pregenerated/cuda/13.0/aarch64/stub/");
  // No bucket named: no stub libraries, from nobody's store.
  unsetenv("MIRRENDEL_STUB_BUCKET");
  EXPECT_EQ(stub_prefix(""), "");
  for (std::string ok : {"libcudart.so.13", "a..b", ".hidden"}) EXPECT_TRUE(valid_stub_name(ok)) << ok;
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a/b", "a\\b", std::string("a\0b", 3)}) EXPECT_FALSE(valid_stub_name(bad)) << bad;
}

TEST_F(MirrendelTest, LocalStubFolderAndUnreachableStore) {
  // A local folder of stub libraries stands in for the store.
  fs::create_directories(tmp / "stubs");
  fs::create_directories(tmp / "out");
  for (std::string lib : {"libcudart.so.13", "libcublas.so.13"})
    fs::copy_file(std::string(FIXTURE_DIR) + "/deps_stubs/" + lib, tmp / "stubs" / lib);
  const std::string out = (tmp / "out" / "deps-info.json").string();
  process(std::string(FIXTURE_DIR) + "/deps_cuda", out, (tmp / "stubs").string());
  auto doc = nlohmann::ordered_json::parse(read(out));
  EXPECT_EQ(doc["cuda_app"],
            nlohmann::ordered_json::parse(R"({"cudaMalloc": "libcudart.so.13", "cudaFree": "libcudart.so.13"})"));
  const fs::path pre = tmp / "out" / "pregenerated";
  EXPECT_TRUE(fs::exists(pre / "libcudart.so.13"));
  const std::string dot = read(pre / "libcudart.so.13.callgraph.dot");
  EXPECT_NE(dot.find("\"cudaMalloc\";"), std::string::npos) << dot;
  EXPECT_NE(dot.find("\"cudaFree\";"), std::string::npos) << dot;
  EXPECT_EQ(dot.find("cudaUnused"), std::string::npos) << dot;
  EXPECT_FALSE(fs::exists(pre / "libcublas.so.13"));
  EXPECT_FALSE(fs::exists(pre / "libcublas.so.13.symmap.csv"));

  // A store that does not answer: a warning, and the run goes on without stubs.
  setenv("AWS_ENDPOINT_URL", "http://127.0.0.1:9", 1);
  setenv("AWS_MAX_ATTEMPTS", "1", 1);
  setenv("AWS_ACCESS_KEY_ID", "testing", 1);
  setenv("AWS_SECRET_ACCESS_KEY", "testing", 1);
  fs::remove_all(pre);
  capture->clear();
  process(std::string(FIXTURE_DIR) + "/deps_cuda", out, "s3://nowhere/stubs/");
  EXPECT_TRUE(capture->contains("stub libraries not available from s3://nowhere/stubs/", logging::WARNING));
  EXPECT_EQ(nlohmann::ordered_json::parse(read(out))["cuda_app"], nlohmann::ordered_json::object());
  EXPECT_FALSE(fs::exists(pre));
  unsetenv("AWS_ENDPOINT_URL");
  unsetenv("AWS_MAX_ATTEMPTS");
}

}  // namespace
