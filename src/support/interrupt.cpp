#include "support/interrupt.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "support/log.h"

namespace support::interrupt {

namespace {

struct State {
  std::mutex mutex;
  uint64_t next_id = 1;
  std::map<uint64_t, pid_t> children;
  std::vector<std::function<void()>> cleanup_steps;
  std::vector<std::function<void()>> fork_resets;
};

// Never destroyed: the watcher may use it while the process exits. A worker made by fork
// gets a fresh one (the parent's mutex may have been held by a thread that the fork did
// not copy).
State* g_state = new State;
std::atomic<bool> g_installed{false};
std::atomic<bool> g_signalled{false};   // the handler has seen a signal
std::atomic<bool> g_interrupted{false};  // the watcher has begun to act on it
int g_pipe[2] = {-1, -1};
// In a worker process: the program that made it (0 in the program itself).
std::atomic<pid_t> g_worker_parent{0};

// How long a child may take to end after the signal before it is killed.
constexpr auto GRACE = std::chrono::seconds(5);

void on_signal(int sig) {
  // A second signal while the clean-up runs ends the process at once; a write to the
  // closed pipe again only fails (EPIPE) while the clean-up runs.
  if (g_signalled.exchange(true)) {
    if (sig == SIGPIPE) return;
    // A worker is told of its parent's death once for each of the parent's threads that
    // ends: those repeats are one event, already being handled.
    if (g_worker_parent != 0 && ::getppid() != g_worker_parent) return;
    ::_exit(128 + sig);
  }
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(sig);
  [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &b, 1);
  errno = saved;
}

// Whether the child has ended; it is left for the thread that started it to reap.
bool child_ended(pid_t pid, bool block) {
  for (;;) {
    siginfo_t info{};
    const int rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return true;  // already reaped (ECHILD): gone
    return info.si_pid != 0;
  }
}

void stop_children(int sig) {
  std::vector<pid_t> children;
  {
    std::lock_guard lock(g_state->mutex);
    for (const auto& [id, pid] : g_state->children) children.push_back(pid);
  }
  for (pid_t pid : children) ::kill(-pid, sig);
  const auto deadline = std::chrono::steady_clock::now() + GRACE;
  for (pid_t pid : children) {
    while (!child_ended(pid, false)) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(-pid, SIGKILL);
        child_ended(pid, true);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

void watch(int read_end, std::promise<void>* started) {
  started->set_value();
  unsigned char sig = 0;
  for (;;) {
    const ssize_t n = ::read(read_end, &sig, 1);
    if (n == 1) break;
    if (n < 0 && errno == EINTR) continue;
    return;
  }
  g_interrupted = true;
  size_t count = 0;
  {
    std::lock_guard lock(g_state->mutex);
    count = g_state->children.size();
  }
  if (count > 0)
    LOG_WARNING(logging::get_logger("interrupt"), "interrupted by {}: stopping {} child process{}",
                sig == SIGINT    ? "SIGINT"
                : sig == SIGPIPE ? "SIGPIPE"
                : sig == SIGHUP  ? "SIGHUP"
                                 : "SIGTERM",
                count, count == 1 ? "" : "es");
  // Children are told to stop as a terminal or a runner would (a closed pipe is the
  // parent's, not theirs).
  stop_children(sig == SIGPIPE ? SIGTERM : sig);
  std::vector<std::function<void()>> steps;
  {
    std::lock_guard lock(g_state->mutex);
    steps = g_state->cleanup_steps;
  }
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    try {
      (*it)();
    } catch (...) {
    }
  }
  if (sig == SIGPIPE) {
    // Ends as a closed pipe ends a program that does not handle it.
    ::signal(SIGPIPE, SIG_DFL);
    ::kill(::getpid(), SIGPIPE);
  }
  ::_exit(128 + sig);
}

// A pipe for the handler and a watcher thread reading it. Returns once the thread runs: a
// process that forks right after must not copy a thread half made.
bool start_watcher() {
  if (::pipe2(g_pipe, O_CLOEXEC) != 0) return false;
  std::promise<void> started;
  std::future<void> running = started.get_future();
  std::thread(watch, g_pipe[0], &started).detach();
  running.wait();
  return true;
}

}  // namespace

void install() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!start_watcher()) return;
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    // A reader that went away (`brenna ... 2>&1 | head`) ends the program as a signal does,
    // unless the program chose to see it as EPIPE.
    struct sigaction pipe {};
    if (::sigaction(SIGPIPE, nullptr, &pipe) == 0 && pipe.sa_handler == SIG_DFL) ::sigaction(SIGPIPE, &sa, nullptr);
    // A closed terminal or session hangs up: the same clean end, unless the program was
    // started to ignore it (nohup).
    struct sigaction hangup {};
    if (::sigaction(SIGHUP, nullptr, &hangup) == 0 && hangup.sa_handler == SIG_DFL) ::sigaction(SIGHUP, &sa, nullptr);
    g_installed = true;
  });
}

bool installed() { return g_installed; }

bool interrupted() { return g_interrupted; }

void block_until_exit() {
  for (;;) ::pause();
}

uint64_t track_child(pid_t pid) {
  std::unique_lock lock(g_state->mutex);
  if (g_interrupted) {
    // The watcher has taken its list already: this child is stopped here, and the caller
    // waits for the exit with the others.
    lock.unlock();
    ::kill(-pid, SIGTERM);
    block_until_exit();
  }
  const uint64_t id = g_state->next_id++;
  g_state->children.emplace(id, pid);
  return id;
}

uint64_t start_tracked_child(const std::function<pid_t()>& start) {
  std::unique_lock lock(g_state->mutex);
  if (g_interrupted) {
    // The watcher may have taken its list already: nothing new starts, and the caller
    // waits for the exit.
    lock.unlock();
    block_until_exit();
  }
  // The watcher lists the children under this lock: it sees this one.
  const pid_t pid = start();
  if (pid <= 0) return 0;
  const uint64_t id = g_state->next_id++;
  g_state->children.emplace(id, pid);
  return id;
}

void untrack_child(uint64_t id) {
  std::lock_guard lock(g_state->mutex);
  g_state->children.erase(id);
}

void add_cleanup_step(std::function<void()> step) {
  std::lock_guard lock(g_state->mutex);
  g_state->cleanup_steps.push_back(std::move(step));
}

void add_fork_reset(std::function<void()> reset) {
  std::lock_guard lock(g_state->mutex);
  g_state->fork_resets.push_back(std::move(reset));
}

void restart_in_worker() {
  if (!g_installed) return;
  // Only the forking thread exists here; the parent's state is copied, not locked.
  State* fresh = new State;
  fresh->cleanup_steps = g_state->cleanup_steps;
  fresh->fork_resets = g_state->fork_resets;
  g_state = fresh;
  for (const auto& reset : fresh->fork_resets) reset();
  // The parent's pipe is the parent's: a signal to this worker must wake its own watcher.
  ::close(g_pipe[0]);
  ::close(g_pipe[1]);
  g_signalled = false;
  g_interrupted = false;
  g_worker_parent = ::getppid();
  start_watcher();
}

}  // namespace support::interrupt
