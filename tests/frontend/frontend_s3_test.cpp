// The front end and the dependency resolver with object-storage inputs and outputs, against
// the moto_server that the storage tests start.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "elfkit/mirrendel.h"
#include "brenna_cli/command_line.h"
#include "storage/s3_test_env.h"

namespace fs = std::filesystem;

namespace {

std::string fx(const std::string& name) { return std::string(FIXTURE_DIR) + "/" + name; }

std::string file_text(const std::string& path) {
  // Binary mode and the unformatted iterator keep every byte, line ends and whitespace included,
  // so ELF files can be uploaded and compared whole. A file that cannot be opened reads as an
  // empty string.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs the command line in-process against the base fixture's bucket. One capture handler listens
// to both loggers, so a test can check a log line without knowing which of the two wrote it.
class FrontendS3Test : public s3test::MotoTest {
 protected:
  void SetUp() override {
    s3test::MotoTest::SetUp();
    // A skip in the base SetUp only returns from that function, so it has to be checked here. The
    // capture is then still null.
    if (IsSkipped()) return;
    // The final 1 overwrites a value inherited from the environment, so the caller's own setting
    // cannot pick the bucket; the deps test puts in its own.
    setenv("MIRRENDEL_STUB_BUCKET", "", 1);
    capture = std::make_shared<logging::CaptureHandler>();
    brenna_cli::logger().add_handler(capture);
    mirrendel::logger().add_handler(capture);
    mirrendel::logger().set_level(logging::INFO);
  }
  void TearDown() override {
    // GoogleTest calls TearDown after a skipped SetUp too, when there is no handler to remove.
    // Otherwise the handler must go, because the loggers outlive this fixture.
    if (capture) {
      brenna_cli::logger().remove_handler(capture);
      mirrendel::logger().remove_handler(capture);
    }
    unsetenv("MIRRENDEL_STUB_BUCKET");
  }
  void put_file(const std::string& key, const std::string& path) { put(key, file_text(path)); }
  std::vector<std::string> keys(const std::string& prefix) {
    // The prefix is matched as plain text, not as a folder: "reports" finds "reports/x" and would
    // find "reports2/x" as well. Sorting lets tests compare against a fixed list.
    auto page = pellam::S3Client().list_objects_v2(bucket, prefix);
    std::sort(page.keys.begin(), page.keys.end());
    return page.keys;
  }
  int run(std::vector<std::string> args) {
    // Only the output text is reset. Captured log lines pile up over the runs of one test, so a
    // match may come from an earlier run.
    out.str("");
    return brenna_cli::run(args, out);
  }
  std::shared_ptr<logging::CaptureHandler> capture;
  std::ostringstream out;
};

TEST_F(FrontendS3Test, SliceFromAndToObjectStorage) {
  put_file("in/prog_v1_a64.elf", fx("prog_v1_a64.elf"));
  // The doubled slash after "out" must not reach the keys, which are expected with a single one.
  // Choosing --symmap leaves out the other tables, but the elfinfo table is written regardless.
  ASSERT_EQ(run({"slice", uri("in/prog_v1_a64.elf"), uri("out//"), "--symmap", "--korv"}), 0);
  EXPECT_EQ(keys("out/"), (std::vector<std::string>{"out/prog_v1_a64.elf.elfinfo.csv", "out/prog_v1_a64.elf.symmap.csv"}));
  EXPECT_TRUE(get("out/prog_v1_a64.elf.symmap.csv").starts_with("name,"));

  // A missing object is an input that cannot be read (3), found in staging.
  EXPECT_EQ(run({"slice", uri("in/missing.elf"), uri("out2")}), 3);
  EXPECT_TRUE(capture->contains("downloading file failed: "));
}

TEST_F(FrontendS3Test, DiffUploadsTheTableUnderThePrefix) {
  put_file("a/prog_v1_a64.elf", fx("prog_v1_a64.elf"));
  put_file("b/prog_v2_a64.elf", fx("prog_v2_a64.elf"));
  const std::string table = "prog_v1_a64.elf~prog_v2_a64.elf.diff.csv";
  // Both spellings must give the same key. The second pass finds the table already there and still
  // returns 0, whereas a host folder holding the table makes diff fail with 5.
  for (std::string dst : {"reports", "reports/"}) {
    ASSERT_EQ(run({"diff", uri("a/prog_v1_a64.elf"), uri("b/prog_v2_a64.elf"), uri(dst)}), 0);
    EXPECT_EQ(keys("reports"), std::vector<std::string>{"reports/" + table});
  }
  // One input from the store and one from the host can be mixed. A bucket without a prefix puts
  // the table at the top level, and "prog_" lists it without the objects under a/, b/ and
  // reports/.
  ASSERT_EQ(run({"diff", uri("a/prog_v1_a64.elf"), fx("prog_v2_a64.elf"), "s3://" + bucket}), 0);
  EXPECT_EQ(keys("prog_"), std::vector<std::string>{table});
  EXPECT_TRUE(get(table).starts_with("status,symbol,stt_type,similarity_ratio,reason"));
}

TEST_F(FrontendS3Test, DepsWithStubLibrariesFromTheStore) {
  const std::string prefix = std::string(mirrendel::STUB_KEY_PREFIX);
  put_file(prefix + "libcudart.so.13", fx("deps_stubs/libcudart.so.13"));
  put_file(prefix + "libcublas.so.13", fx("deps_stubs/libcublas.so.13"));
  // The configured bucket's fixed prefix is what a default run lists.
  setenv("MIRRENDEL_STUB_BUCKET", bucket.c_str(), 1);
  ASSERT_EQ(run({"deps", "--input", fx("deps_cuda"), "--output", uri("res")}), 0);
  // The whole list is compared, so it also shows that libcublas.so.13, though uploaded as a stub,
  // is not copied. The key ending in a slash is an object of its own.
  EXPECT_EQ(keys("res/"), (std::vector<std::string>{"res/deps-info.json", "res/pregenerated/",
                                                    "res/pregenerated/libcudart.so.13",
                                                    "res/pregenerated/libcudart.so.13.callgraph.dot",
                                                    "res/pregenerated/libcudart.so.13.symmap.csv"}));
  auto doc = nlohmann::ordered_json::parse(get("res/deps-info.json"));
  // The report maps each importing ELF to its symbols, and each symbol to the library that
  // provides it.
  EXPECT_EQ(doc["cuda_app"]["cudaMalloc"], "libcudart.so.13");
  EXPECT_EQ(doc["libcublas.so.13"], nlohmann::ordered_json::object());
  EXPECT_EQ(get("res/pregenerated/libcudart.so.13"), file_text(fx("deps_stubs/libcudart.so.13")));
  const std::string symmap = get("res/pregenerated/libcudart.so.13.symmap.csv");
  EXPECT_NE(symmap.find("cudaMalloc"), std::string::npos);
  EXPECT_EQ(symmap.find("cudaUnused"), std::string::npos);  // nobody imports it
  EXPECT_TRUE(capture->contains("downloading stub lib " + uri(prefix + "libcudart.so.13") + " and storing on location " +
                                uri("res/pregenerated")));

  // A given prefix takes the place of the configured one; a project ELF of a stub's name wins.
  setenv("MIRRENDEL_STUB_BUCKET", "", 1);
  put_file("mine/libcudart.so.13", fx("deps_stubs/libcudart.so.13"));
  put_file("mine/cuda_app", fx("deps_cuda/cuda_app"));
  // A listed name that cannot be a file name in the stub folder is passed over.
  put_file("mine/evil\\x.so", fx("deps_stubs/libcudart.so.13"));
  fs::path local = fs::temp_directory_path() / ("deps_s3_" + bucket);
  fs::create_directories(local);
  // An output ending in .json is taken as the report file itself, so the pregenerated folder is
  // expected beside it in the local folder.
  ASSERT_EQ(run({"deps", "--input", fx("deps_cuda"), "--output", (local / "out.json").string(), "--pregenerated",
                 uri("mine")}),
            0);
  auto local_doc = nlohmann::ordered_json::parse(file_text((local / "out.json").string()));
  EXPECT_EQ(local_doc["cuda_app"]["cudaFree"], "libcudart.so.13");
  EXPECT_TRUE(fs::exists(local / "pregenerated" / "libcudart.so.13.symmap.csv"));
  EXPECT_FALSE(fs::exists(local / "pregenerated" / "cuda_app"));
  EXPECT_TRUE(capture->contains("invalid stub library name, skipped: " + uri("mine/evil\\x.so"), logging::WARNING));
  fs::remove_all(local);

  // A version configuration in the store naming objects in the store.
  put("cfg/version.json", R"({"artifacts": [{"name": "cuda_app", "url": ")" + uri("mine/cuda_app") +
                              R"(", "symlinks": []}, {"name": "cudart", "url": ")" + uri("mine/libcudart.so.13") +
                              R"(", "symlinks": ["libcudart.so.13"]}]})");
  ASSERT_EQ(run({"deps", "--input", uri("cfg/version.json"), "--output", uri("cfg/out.json")}), 0);
  // The provider appears under its artifact name, "cudart", although both the object and the
  // symlink are called libcudart.so.13.
  EXPECT_EQ(nlohmann::ordered_json::parse(get("cfg/out.json"))["cuda_app"]["cudaMalloc"], "cudart");
  EXPECT_EQ(run({"deps", "--input", uri("cfg/missing.json"), "--output", uri("cfg/out.json")}), 3);
}

}  // namespace
