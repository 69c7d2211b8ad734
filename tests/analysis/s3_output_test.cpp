// Outputs written straight to object storage (a moto server on loopback), compressed ones
// gzipped while streaming to KEY.gz.
#include <gtest/gtest.h>

#include "storage/s3_test_env.h"
#include "storage/stream.h"
#include "support/subprocess.h"

namespace {

class CorvalentS3 : public s3test::MotoTest {};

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

}  // namespace
