// Outputs written straight to object storage (a moto server on loopback), compressed ones
// gzipped while streaming to KEY.gz.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "storage/s3_test_env.h"
#include "storage/stream.h"
#include "support/subprocess.h"
#include "test_files.h"

namespace {

class CorvalentS3 : public s3test::MotoTest {};

// The program's environment pointed at a canned store, with short retry waits.
std::vector<std::pair<std::string, std::string>> canned_env(int port) {
  return {{"AWS_ACCESS_KEY_ID", "testing"},
          {"AWS_SECRET_ACCESS_KEY", "testing"},
          {"AWS_DEFAULT_REGION", "us-east-1"},
          {"AWS_SHARED_CREDENTIALS_FILE", "/nonexistent/credentials"},
          {"AWS_CONFIG_FILE", "/nonexistent/config"},
          {"AWS_ENDPOINT_URL", "http://127.0.0.1:" + std::to_string(port)},
          {"PELLAM_S3_RETRY_BASE_MS", "1"}};
}

support::ProcessResult run_corvalent(const std::vector<std::pair<std::string, std::string>>& env,
                                     std::vector<std::string> extra) {
  std::string elf = std::string(FIXTURE_DIR) + "/slicer_tricore.elf";
  std::vector<std::string> argv{std::string(TOOLS_BIN_DIR) + "/corvalent", "-e", elf, "-l", "error"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return support::run_process(argv, {.env = env});
}

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Every output that the store refuses ends the run with exit status 5 and one message
// naming the URI and the cause, whichever writer it is.
TEST(CorvalentS3Faults, EveryRefusedOutputExitsFive) {
  s3test::CannedServer server({{403, s3test::error_xml("AccessDenied", "Access Denied")}});
  auto env = canned_env(server.port());
  struct Case {
    std::string option, uri;
  } cases[] = {{"--elfinfo", "s3://out/t.elfinfo.csv"}, {"--plot", "s3://out/t.dot"},
               {"--dump-asm", "s3://out/t.asm"},        {"--slice", "s3://out/t.segments.csv"},
               {"--blocks", "s3://out/t.blocks.csv"}};
  for (const auto& c : cases) {
    auto r = run_corvalent(env, {c.option, c.uri});
    EXPECT_EQ(r.exit_code, 5) << c.option << "\n" << r.err;
    std::string message = "failed to write: " + c.uri + ": AccessDenied (Access Denied)";
    EXPECT_EQ(count(r.err, message), 1u) << c.option << "\n" << r.err;
    EXPECT_EQ(count(r.err, "failed"), 1u) << c.option << "\n" << r.err;
  }
  // A store that keeps failing is retried, then reported the same way.
  s3test::CannedServer failing({{500, s3test::error_xml("InternalError", "down")}});
  auto r = run_corvalent(canned_env(failing.port()), {"--slice", "s3://out/t.csv"});
  EXPECT_EQ(r.exit_code, 5) << r.err;
  EXPECT_EQ(count(r.err, "failed to write: s3://out/t.csv: InternalError (down)"), 1u) << r.err;
  EXPECT_EQ(failing.requests().size(), 10u);
}

TEST_F(CorvalentS3, OutputsGoToObjectStorage) {
  std::vector<std::pair<std::string, std::string>> env;
  for (const char* v : {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_DEFAULT_REGION", "AWS_SHARED_CREDENTIALS_FILE",
                        "AWS_CONFIG_FILE", "AWS_ENDPOINT_URL"})
    env.emplace_back(v, std::getenv(v));
  std::string elf = std::string(FIXTURE_DIR) + "/slicer_tricore.elf";
  auto run = [&](std::vector<std::string> extra) {
    std::vector<std::string> argv{std::string(TOOLS_BIN_DIR) + "/corvalent", "-e", elf, "-l", "error"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return support::run_process(argv, {.env = env});
  };
  auto plain = run({"--dump-sym-map", uri("out/t.symmap.csv"), "--plot", uri("out/t.dot"), "--blocks",
                    uri("out/t.blocks.csv")});
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_EQ(get("out/t.symmap.csv"),
            "name,long_name,start_address,size,namespace,container\r\n"
            "main,main,2147483648,12,,slicer_tricore.elf\r\n"
            "helper,helper,2147483660,4,,slicer_tricore.elf\r\n");
  EXPECT_EQ(get("out/t.dot"), "digraph {\n\"main\";\n\"helper\";\n\"main\" -> \"helper\";\n}");
  EXPECT_TRUE(get("out/t.blocks.csv").starts_with("s1.name,s1.long_name,"));

  auto packed = run({"-coc", "--elfinfo", uri("z/t.elfinfo.csv"), "--slice", uri("z/t.segments.csv")});
  ASSERT_EQ(packed.exit_code, 0) << packed.err;
  EXPECT_TRUE(pellam::read_text(uri("z/t.elfinfo.csv.gz")).starts_with("attribute,value\r\narchitecture,tricore\r\n"));
  EXPECT_TRUE(pellam::read_text(uri("z/t.segments.csv.gz")).starts_with("r.from_addr,r.to_addr,"));
  EXPECT_THROW(get("z/t.elfinfo.csv"), std::exception);
}

// The stub marker beside a symbol map is read access the output does not need: a refusal
// is "no marker" with a warning; a missing bucket is reported naming option, output and
// marker.
TEST(CorvalentS3Faults, TheSymbolMapsStubMarkerIsNamedAndMayBeUnreadable) {
  s3test::CannedServer write_only({{403, ""}, {200, ""}});
  auto r = run_corvalent(canned_env(write_only.port()), {"-l", "warning", "--dump-sym-map", "s3://out/t.symmap.csv"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("--dump-sym-map s3://out/t.symmap.csv: cannot read the stub marker "
                       "s3://out/pregenerated/slicer_tricore.elf: 403 (Forbidden); taking it as absent"),
            std::string::npos)
      << r.err;
  auto reqs = write_only.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0], "HEAD /out/pregenerated/slicer_tricore.elf");
  EXPECT_EQ(reqs[1], "PUT /out/t.symmap.csv");

  s3test::CannedServer no_bucket({{404, ""}});
  r = run_corvalent(canned_env(no_bucket.port()), {"--dump-sym-map", "s3://out/t.symmap.csv"});
  EXPECT_EQ(r.exit_code, 5) << r.err;
  EXPECT_NE(r.err.find("--dump-sym-map s3://out/t.symmap.csv: cannot check the stub marker "
                       "s3://out/pregenerated/slicer_tricore.elf: NoSuchBucket (The specified bucket does not exist)"),
            std::string::npos)
      << r.err;

  // Refused everywhere: the output's own failure is what ends the run.
  s3test::CannedServer refused({{403, s3test::error_xml("AccessDenied", "Access Denied")}});
  r = run_corvalent(canned_env(refused.port()), {"--dump-sym-map", "s3://out/t.symmap.csv"});
  EXPECT_EQ(r.exit_code, 5) << r.err;
  EXPECT_EQ(count(r.err, "failed to write: s3://out/t.symmap.csv: AccessDenied (Access Denied)"), 1u) << r.err;
}

// A compressed output needs a name that names a file or an object to add ".gz" to.
TEST(CorvalentS3Faults, CompressingAFolderLikeNameIsRefused) {
  s3test::CannedServer server({{200, ""}});
  auto env = canned_env(server.port());
  const test_files::ScratchDir scratch("corvalent-coc-");
  const std::string dir = scratch.root.string();
  for (const std::string& out : {std::string("s3://out/dir/"), std::string("s3://out/"), std::string("s3://out"),
                                 dir + "/"}) {
    auto r = run_corvalent(env, {"-coc", "--elfinfo", out});
    EXPECT_EQ(r.exit_code, 5) << out << "\n" << r.err;
    EXPECT_NE(r.err.find("failed to open: " + out + " for writing: "), std::string::npos) << r.err;
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(std::filesystem::is_empty(dir));
}

}  // namespace
