// What a program that handles interrupts does on SIGINT and SIGTERM: its children (and
// theirs) are stopped and waited for, a worker process stops its own children and undoes
// its own work, the registered work is undone, and the program exits with 128 + the signal.
// Each case runs in a process of its own, signalled once its child is running.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/interrupt.h"
#include "support/process_pool.h"
#include "support/subprocess.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;

// The folders this process removes when interrupted; a worker forgets its parent's.
std::vector<std::string>& made_folders() {
  static std::vector<std::string> folders;
  return folders;
}

void install_with_folders() {
  support::interrupt::add_fork_reset([] { made_folders().clear(); });
  support::interrupt::add_cleanup_step([] {
    std::error_code ec;
    for (const auto& f : made_folders()) fs::remove_all(f, ec);
  });
  support::interrupt::install();
}

// A child that writes its pid to `pid_file` and then sleeps for a minute.
std::vector<std::string> sleeper(const std::string& pid_file) {
  return {"/bin/sh", "-c", "echo $$ > '" + pid_file + "'.part && mv '" + pid_file + "'.part '" + pid_file +
                               "' && exec sleep 60"};
}

// Signals the process `pid` once `pid_file` exists (the process's child has started),
// unless the process ends first.
void signal_when_running(pid_t pid, const std::string& pid_file, int sig) {
  int status = 0;
  while (!fs::exists(pid_file)) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      ADD_FAILURE() << "ended before its child ran";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, sig);
}

// Whether the process of the pid in `pid_file` still runs (a zombie has ended).
bool still_running(const std::string& pid_file) {
  std::ifstream in(pid_file);
  pid_t pid = 0;
  if (!(in >> pid) || pid <= 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

int exit_status_of(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

TEST(Interrupt, AChildIsStoppedAndWhatWasRegisteredUndoneBeforeTheExit) {
  for (int sig : {SIGTERM, SIGINT}) {
    test_files::ScratchDir s("interrupt_test_");
    const std::string pid_file = s.path("child.pid");
    const std::string folder = s.make_dir("made");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      install_with_folders();
      made_folders().push_back(folder);
      support::run_process(sleeper(pid_file));
      ::_exit(99);  // the child's end reached the caller: it must not
    }
    signal_when_running(pid, pid_file, sig);
    EXPECT_EQ(exit_status_of(pid), 128 + sig);
    EXPECT_FALSE(still_running(pid_file)) << sig;
    EXPECT_FALSE(fs::exists(folder)) << sig;
  }
}

TEST(Interrupt, AWorkerStopsItsOwnChildrenAndUndoesItsOwnWork) {
  test_files::ScratchDir s("interrupt_test_");
  const std::string pid_file = s.path("grandchild.pid");
  const std::string parents = s.make_dir("parents");
  const std::string workers = s.path("workers");
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    install_with_folders();
    made_folders().push_back(parents);
    support::run_in_worker_processes(1, 1, [&](size_t) {
      fs::create_directories(workers);
      made_folders().push_back(workers);
      support::run_process(sleeper(pid_file));
      return true;
    });
    ::_exit(99);
  }
  signal_when_running(pid, pid_file, SIGTERM);
  EXPECT_EQ(exit_status_of(pid), 143);
  EXPECT_FALSE(still_running(pid_file));
  EXPECT_FALSE(fs::exists(workers));
  EXPECT_FALSE(fs::exists(parents));
}

// Without the handling, a child stays in the caller's process group, where a terminal's
// interrupt reaches it directly.
TEST(Interrupt, WithoutTheHandlingAChildStaysInTheCallersGroup) {
  ASSERT_FALSE(support::interrupt::installed());
  const support::ProcessResult r = support::run_process({"/bin/sh", "-c", "ps -o pgid= -p $$"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(std::stol(r.out), static_cast<long>(::getpgrp()));
}

}  // namespace
