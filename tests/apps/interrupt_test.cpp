// The programs that run outside tools, stopped by SIGTERM as a CI runner or `kill PID` stops
// them: each stops its children (the stub generator, the trace decoder, the worker
// processes and theirs), removes what the run made, and exits with 143. Each child here is
// a script that writes its pid and sleeps; the program is signalled once it runs.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_files.h"

namespace {

namespace fs = std::filesystem;

const std::string kBin = TOOLS_BIN_DIR;
const std::string kFixtures = FIXTURE_DIR;

struct Scratch : test_files::ScratchDir {
  Scratch() : ScratchDir("interrupt_apps_") { fs::create_directories(root / "tmp"); }
  // A tool that writes its pid (one line per run) to `pids` and sleeps for a minute.
  std::string sleeper(const std::string& name) const {
    const std::string path = write(name, "#!/bin/sh\necho $$ >> '" + this->path("pids") + "'\nexec sleep 60\n");
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
  std::vector<pid_t> pids() const {
    std::ifstream in(path("pids"));
    std::vector<pid_t> out;
    for (pid_t p; in >> p;) out.push_back(p);
    return out;
  }
};

// Starts `argv` in the scratch folder with TMPDIR and `env` set; `output`, when given, is
// its standard output and error (of which the child's copy of `close_in_child` goes).
pid_t start(const Scratch& s, const std::vector<std::string>& argv,
            const std::vector<std::pair<std::string, std::string>>& env = {}, int output = -1,
            int close_in_child = -1) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("TMPDIR", s.path("tmp").c_str(), 1);
    ::setenv("CORVALENT_CACHE_DIR", s.path("cache").c_str(), 1);
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    if (::chdir(s.root.c_str()) != 0) ::_exit(98);
    if (output >= 0) {
      ::signal(SIGPIPE, SIG_DFL);
      if (close_in_child >= 0) ::close(close_in_child);
      ::dup2(output, 1);
      ::dup2(output, 2);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(97);
  }
  return pid;
}

// Runs `argv` as start() does, signals it with `sig` once a tool it started has written
// its pid, and returns its exit status (-1 when it ended before; 1000 + the signal when a
// signal ended it).
int run_and_stop(const Scratch& s, const std::vector<std::string>& argv,
                 const std::vector<std::pair<std::string, std::string>>& env = {}, int sig = SIGTERM) {
  const pid_t pid = start(s, argv, env);
  int status = 0;
  while (s.pids().empty()) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, sig);
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

// Whether a process still runs (a zombie has ended).
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

std::vector<std::string> entries(const std::string& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!fs::exists(folder, ec)) return out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) out.push_back(e.path().string());
  return out;
}

TEST(InterruptedPrograms, BrimwellStopsItsStubGenerator) {
  Scratch s;
  fs::create_directories(s.root / "libs");
  fs::copy_file(kFixtures + "/libstub_a.so", s.root / "libs" / "libstub_a.so");
  const int status = run_and_stop(s, {kBin + "/brimwell", "--input-dir", s.path("libs"), "--output-dir", s.path("st")},
                                  {{"LLVM_TOOL_IFS", s.sleeper("ifs")}});
  EXPECT_EQ(status, 143);
  for (pid_t p : s.pids()) EXPECT_FALSE(running(p)) << p;
  EXPECT_FALSE(fs::exists(s.root / "st"));  // made by the run
  EXPECT_EQ(entries(s.path("tmp")), std::vector<std::string>{});
}

// An output folder that was there stays; the stub folder made in it goes.
TEST(InterruptedPrograms, BrimwellKeepsAnOutputFolderThatWasThere) {
  Scratch s;
  fs::create_directories(s.root / "libs");
  fs::copy_file(kFixtures + "/libstub_a.so", s.root / "libs" / "libstub_a.so");
  fs::create_directories(s.root / "there");
  EXPECT_EQ(run_and_stop(s, {kBin + "/brimwell", "--input-dir", s.path("libs"), "--output-dir", s.path("there")},
                         {{"LLVM_TOOL_IFS", s.sleeper("ifs")}}),
            143);
  EXPECT_TRUE(fs::is_directory(s.root / "there"));
  EXPECT_EQ(entries(s.path("there")), std::vector<std::string>{});
}

// A firmware in an ELF folder, a one-record trace of it and a configuration whose decoder
// sleeps until it is stopped.
void brenna_inputs(Scratch& s) {
  fs::create_directories(s.root / "elfs");
  fs::copy_file(kFixtures + "/mem_app.elf", s.root / "elfs" / "fw.elf");
  s.write("run.ad", "CALL fw.elf reset_handler\n");
  s.write("cfg.yml", "kestrum: " + s.sleeper("kestrum") + "\nbaremetal_trace: true\ntrasko:\n  elf_dirs: [" +
                         s.path("elfs") + "]\n");
}

TEST(InterruptedPrograms, BrennaStopsItsDecoderAndRemovesItsFolders) {
  Scratch s;
  brenna_inputs(s);
  const int status = run_and_stop(s, {kBin + "/brenna", "-f", s.path("cfg.yml"), "-x", s.path("run.ad"), "--out-full",
                                      s.path("out"), "-l", "error"});
  EXPECT_EQ(status, 143);
  for (pid_t p : s.pids()) EXPECT_FALSE(running(p)) << p;
  EXPECT_EQ(entries(s.path("tmp")), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(s.root / "out"));  // made by the run
}

// A reader that went away (`brenna ... 2>&1 | head`): the first line the run logs meets a
// closed pipe. The run removes what it made and ends by SIGPIPE, as it would without it.
TEST(InterruptedPrograms, BrennaWhoseReaderWentAwayRemovesItsFolders) {
  Scratch s;
  brenna_inputs(s);
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const pid_t pid = start(s, {kBin + "/brenna", "-f", s.path("cfg.yml"), "-x", s.path("run.ad"), "--out-full",
                              s.path("out"), "-l", "info"},
                          {}, ends[1], ends[0]);
  ::close(ends[1]);
  ::close(ends[0]);  // the reader goes before the program writes a line
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << status;
  for (pid_t p : s.pids()) EXPECT_FALSE(running(p)) << p;
  EXPECT_EQ(entries(s.path("tmp")), std::vector<std::string>{});
}

// A closed terminal or session (SIGHUP) ends a run as SIGTERM does: children stopped,
// what the run made removed, 128 + 1.
TEST(InterruptedPrograms, AHangUpCleansUpAsAnInterruptDoes) {
  Scratch s;
  brenna_inputs(s);
  const int status = run_and_stop(s, {kBin + "/brenna", "-f", s.path("cfg.yml"), "-x", s.path("run.ad"), "--out-full",
                                      s.path("out"), "-l", "error"},
                                  {}, SIGHUP);
  EXPECT_EQ(status, 129);
  for (pid_t p : s.pids()) EXPECT_FALSE(running(p)) << p;
  EXPECT_EQ(entries(s.path("tmp")), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(s.root / "out"));
}

// quenby's trace bundle: a configuration, an ELF and two traces, each run by a worker.
std::string quenby_inputs(Scratch& s) {
  const std::string arch = "root/P/1.0/cortexm/";
  fs::create_directories(s.root / arch / "Bins");
  fs::copy_file(kFixtures + "/mem_app.elf", s.root / arch / "Bins" / "fw.elf");
  s.write(arch + "config.ini", "[trace]\nArchitecture = armcortexm\nBaremetal = yes\n");
  for (const char* t : {"t1", "t2"})
    s.write(arch + "Data/B1/traces/" + t + "/" + t + "_a.ad", "CALL fw.elf reset_handler\n");
  return s.path(arch + "Data/B1/traces");
}

// A parent killed outright cannot stop its workers: they stop themselves (and their
// decoders) rather than run on and publish for nobody.
TEST(InterruptedPrograms, QuenbysWorkersDieWithTheirParent) {
  Scratch s;
  const std::string traces = quenby_inputs(s);
  const int status = run_and_stop(s, {kBin + "/quenby", "-g", s.sleeper("kestrum"), "process", "-t", traces, "-o",
                                      s.path("qo")},
                                  {}, SIGKILL);
  EXPECT_EQ(status, 1000 + SIGKILL);
  // Well before the sleepers end by themselves (60 s).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (pid_t p : s.pids()) {
    while (running(p) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(running(p)) << p;
  }
}

// The batch runner's temporary folder inside its output tree (OUT/temp/...) goes when it
// is stopped, by SIGTERM as by SIGINT; the result folders it made go too.
TEST(InterruptedPrograms, BrennaScanRemovesTheTemporaryFolderOfItsOutput) {
  for (int sig : {SIGTERM, SIGINT}) {
    Scratch s;
    quenby_inputs(s);
    const int status = run_and_stop(s, {kBin + "/brenna_scan", s.path("root"), "-c", "0", "-g", s.sleeper("kestrum"),
                                        "-o", s.path("scan")},
                                    {}, sig);
    EXPECT_EQ(status, 128 + sig);
    for (pid_t p : s.pids()) EXPECT_FALSE(running(p)) << p;
    EXPECT_EQ(entries(s.path("tmp")), std::vector<std::string>{});
    EXPECT_EQ(entries(s.path("scan")), std::vector<std::string>{}) << sig;
  }
}

TEST(InterruptedPrograms, QuenbyStopsItsWorkersAndTheirDecoders) {
  Scratch s;
  const std::string arch = "root/P/1.0/cortexm/";
  fs::create_directories(s.root / arch / "Bins");
  fs::copy_file(kFixtures + "/mem_app.elf", s.root / arch / "Bins" / "fw.elf");
  s.write(arch + "config.ini", "[trace]\nArchitecture = armcortexm\nBaremetal = yes\n");
  for (const char* t : {"t1", "t2"})
    s.write(arch + "Data/B1/traces/" + t + "/" + t + "_a.ad", "CALL fw.elf reset_handler\n");
  const int status = run_and_stop(s, {kBin + "/quenby", "-g", s.sleeper("kestrum"), "process", "-t",
                                      s.path(arch + "Data/B1/traces"), "-o", s.path("qo")});
  EXPECT_EQ(status, 143);
  for (pid_t p : s.pids()) EXPECT_FALSE(running(p)) << p;
  EXPECT_EQ(entries(s.path("tmp")), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(s.root / "qo"));  // made by the run
}

}  // namespace
