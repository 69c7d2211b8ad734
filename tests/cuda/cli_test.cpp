// The fennick program: paths checked, the report written, exit statuses; and the folder
// scan for fat-binary hosts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "cuda/cli.h"
#include "cuda_test_util.h"
#include "support/subprocess.h"
#include "test_files.h"

namespace {

using namespace cuda_test;

const std::string kFennick = std::string(TOOLS_BIN_DIR) + "/fennick";

support::ProcessResult fennick_run(const std::vector<std::string>& args, const std::string& cwd = "",
                                   const std::string& objdump = kStandIns + "/cuobjdump") {
  std::vector<std::string> argv{kFennick};
  argv.insert(argv.end(), args.begin(), args.end());
  support::RunOptions o;
  o.cwd = cwd;
  o.env = {{"CUDA_TOOL_OBJDUMP", objdump},
           {"CUDA_TOOL_DISASSM", kStandIns + "/nvdisasm"},
           {"CUDA_TOOL_FILT", kStandIns + "/cu++filt"}};
  return support::run_process(argv, o);
}

std::string symmap_in(const std::string& dir) {
  write(dir + "/host.symmap.csv",
        "name,long_name,start_address,size,namespace,container\r\naddk,_Z4addkPi,66352,60,,cuda_host.elf\r\n");
  return dir + "/host.symmap.csv";
}

TEST(FennickProgram, WritesTheReportForAFatbinHost) {
  const test_files::ScratchDir scratch("fennick_cli_report_");
  const std::string dir = scratch.root.string();
  std::filesystem::copy_file(kFx + "/cuda_host.elf", dir + "/cuda_host.elf");
  symmap_in(dir);
  // Relative paths, from the folder; the output folder and its parents are created.
  auto r = fennick_run({"--input", "./x/../cuda_host.elf", "--output", "out/deep", "--symmap", "host.symmap.csv",
                        "-l", "debug"},
                       dir);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string report = test_files::read_file(dir + "/out/deep/cuda_host.elf.fatbin.json");
  EXPECT_NE(report.find("    \"path\": \"" + dir + "/cuda_host.elf\",\n"), std::string::npos) << report;
  EXPECT_NE(report.find("\"dependencies\": [\n        \"libcudart.so.13\"\n    ]"), std::string::npos);
  EXPECT_NE(report.find("\"host_symbol\": \"_Z4addkPi\""), std::string::npos);
  EXPECT_NE(report.find("\"cuda_host.2.sm_90.ptx\""), std::string::npos);
  EXPECT_EQ(report.back(), '}');
  EXPECT_NE(r.err.find("| I | "), std::string::npos);
  EXPECT_NE(r.err.find("fennick done in "), std::string::npos);
}

TEST(FennickProgram, ExitStatusesAndMessages) {
  const test_files::ScratchDir scratch("fennick_cli_status_");
  const std::string dir = scratch.root.string();
  const std::string symmap = symmap_in(dir);
  // Not a fat binary: a warning, no report, success.
  auto plain = fennick_run({"--input", kFx + "/cuda_host_plain.elf", "--output", dir + "/out", "--symmap", symmap});
  EXPECT_EQ(plain.exit_code, 0);
  EXPECT_NE(plain.err.find("file " + kFx + "/cuda_host_plain.elf is not a fatbin."), std::string::npos) << plain.err;
  EXPECT_TRUE(std::filesystem::is_empty(dir + "/out"));
  // A folder as input, a missing symbol map: status 3, nothing created.
  auto folder = fennick_run({"--input", kFx, "--output", dir + "/o2", "--symmap", symmap});
  EXPECT_EQ(folder.exit_code, fennick::EXIT_BAD_INPUT);
  EXPECT_NE(folder.err.find("invalid input path " + kFx), std::string::npos);
  auto nomap = fennick_run({"--input", kFx + "/cuda_host.elf", "--output", dir + "/o2", "--symmap", dir + "/none.csv"});
  EXPECT_EQ(nomap.exit_code, fennick::EXIT_BAD_INPUT);
  EXPECT_NE(nomap.err.find("invalid symmap path " + dir + "/none.csv"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir + "/o2"));
  // An output that is a file: the error is logged and the status (5) says so.
  write(dir + "/file", "");
  auto clash = fennick_run({"--input", kFx + "/cuda_host.elf", "--output", dir + "/file", "--symmap", symmap});
  EXPECT_EQ(clash.exit_code, fennick::EXIT_OUTPUT);
  EXPECT_NE(clash.err.find("cannot create the output folder " + dir + "/file"), std::string::npos) << clash.err;
  // A fat-binary host without the tool that reads it: an error, no report; the tool is
  // asked for only when there is a fat binary.
  for (const std::string tool : {dir + "/no-such-cuobjdump", std::string("no-such-cuobjdump")}) {
    auto missing = fennick_run({"--input", kFx + "/cuda_host.elf", "--output", dir + "/o3", "--symmap", symmap}, "", tool);
    EXPECT_EQ(missing.exit_code, fennick::EXIT_MISSING_TOOL) << tool;
    EXPECT_NE(missing.err.find("cuda object dump tool not found: " + tool), std::string::npos) << missing.err;
    EXPECT_FALSE(std::filesystem::exists(dir + "/o3/cuda_host.elf.fatbin.json"));
  }
  EXPECT_EQ(fennick_run({"--input", kFx + "/cuda_host_plain.elf", "--output", dir + "/o4", "--symmap", symmap}, "",
                        dir + "/no-such-cuobjdump")
                .exit_code,
            0);
  // The help says what the program writes, and where the per-cubin tables come from.
  const auto help = fennick_run({"-h"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("come from the main analysis of the host ELF"), std::string::npos) << help.out;
  // Usage errors.
  EXPECT_EQ(fennick_run({"--input", "a", "--output", "b"}).exit_code, 2);
  EXPECT_EQ(fennick_run({"--input", "a", "--output", "b", "--symmap", "c", "-l", "verbose"}).exit_code, 2);
}

// The report's name is made in the output folder: a pipe or a link found under it is
// replaced, never written into or through; a report that would replace an input is refused.
TEST(FennickProgram, TheReportReplacesWhatIsPlantedUnderItsName) {
  const test_files::ScratchDir scratch("fennick_cli_planted_");
  const std::string dir = scratch.root.string();
  const std::string symmap = symmap_in(dir);
  write(dir + "/victim", "precious");
  std::filesystem::create_directories(dir + "/pipe");
  ASSERT_EQ(::mkfifo((dir + "/pipe/cuda_host.elf.fatbin.json").c_str(), 0600), 0);
  std::filesystem::create_directories(dir + "/link");
  std::filesystem::create_symlink(dir + "/victim", dir + "/link/cuda_host.elf.fatbin.json");
  for (const char* out : {"/pipe", "/link"}) {
    auto r = fennick_run({"--input", kFx + "/cuda_host.elf", "--output", dir + out, "--symmap", symmap});
    EXPECT_EQ(r.exit_code, 0) << out << "\n" << r.err;
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(dir + out + "/cuda_host.elf.fatbin.json")))
        << out;
  }
  EXPECT_EQ(test_files::read_file(dir + "/victim"), "precious");
  // The symbol map given where the report would go.
  std::filesystem::create_directories(dir + "/same");
  const std::string map_there = dir + "/same/cuda_host.elf.fatbin.json";
  std::filesystem::copy_file(symmap, map_there);
  auto clash = fennick_run({"--input", kFx + "/cuda_host.elf", "--output", dir + "/same", "--symmap", map_there});
  EXPECT_EQ(clash.exit_code, fennick::EXIT_BAD_INPUT);
  EXPECT_NE(clash.err.find("names the input of --symmap; it would be replaced"), std::string::npos) << clash.err;
  EXPECT_EQ(test_files::read_file(map_there), test_files::read_file(symmap));
}

TEST(IdentifyFatbins, FindsEveryHostUnderAFolder) {
  const test_files::ScratchDir scratch("fennick_identify_");
  const std::string dir = scratch.root.string();
  std::filesystem::create_directories(dir + "/sub");
  std::filesystem::copy_file(kFx + "/cuda_host.elf", dir + "/b.elf");
  std::filesystem::copy_file(kFx + "/cuda_host.elf", dir + "/sub/a.elf");
  std::filesystem::copy_file(kFx + "/cuda_host_plain.elf", dir + "/plain.elf");
  write(dir + "/notes.txt", "not an ELF");
  Captured log("identify");
  auto found = fennick::identify_fatbins(dir, log.logger, stand_ins());
  using Found = std::vector<std::pair<std::string, std::vector<std::string>>>;
  EXPECT_EQ(found, (Found{{dir + "/b.elf", {"libcudart.so.13"}}, {dir + "/sub/a.elf", {"libcudart.so.13"}}}));
  EXPECT_TRUE(fennick::identify_fatbins(dir + "/missing", log.logger, stand_ins()).empty());
}

}  // namespace
