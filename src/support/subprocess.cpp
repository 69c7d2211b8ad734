/*
 * Finds a program, starts it with posix_spawn and collects its output and exit status. run_process
 * resolves the name, sets up three channels and the environment and spawns the child, then feeds
 * and drains it in one poll loop until the channels are closed or the timeout passes. Only then
 * does it reap the child and turn its status into a result. When the program handles interrupts,
 * the child is tracked from its start until it has been reaped.
 */
#include "support/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "support/interrupt.h"

extern char** environ;

namespace support {

namespace {

// Owns both descriptors and closes what is still open when it goes, so a throw from run_process
// leaks none. Both are close-on-exec: the child keeps only the copies that dup2 puts at 0, 1 and
// 2.
struct Pipe {
  int fd[2] = {-1, -1};
  // fd[0] is the reading end, fd[1] the writing end. The child's stdin is a socket pair,
  // so that writing to a child that has exited gives EPIPE (MSG_NOSIGNAL), not SIGPIPE.
  explicit Pipe(bool socket = false) {
    int rc = socket ? ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd) : ::pipe2(fd, O_CLOEXEC);
    if (rc != 0) throw SpawnError(std::string("pipe failed: ") + std::strerror(errno));
    if (socket) ::shutdown(fd[0], SHUT_WR);
  }
  ~Pipe() { close_all(); }
  void close_end(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    // -1 marks a closed end, which makes a second close harmless and tells the poll loop that the
    // channel is finished.
    fd[i] = -1;
  }
  void close_all() {
    close_end(0);
    close_end(1);
  }
};

// A name keeps the place where it was first seen and takes the last value given for it, so an
// entry of options.env replaces an inherited one instead of appearing twice.
std::vector<std::string> build_environment(const RunOptions& options) {
  std::map<std::string, std::string> vars;
  std::vector<std::string> order;
  for (char** e = environ; e && *e; ++e) {
    std::string kv(*e);
    size_t eq = kv.find('=');
    std::string k = kv.substr(0, eq);
    if (!vars.count(k)) order.push_back(k);
    vars[k] = eq == std::string::npos ? "" : kv.substr(eq + 1);
  }
  for (const auto& [k, v] : options.env) {
    if (!vars.count(k)) order.push_back(k);
    vars[k] = v;
  }
  std::vector<std::string> out;
  for (const auto& k : order) out.push_back(k + "=" + vars[k]);
  return out;
}

}  // namespace

std::string which(const std::string& name) {
  if (name.empty()) return "";
  auto executable = [](const std::string& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string::npos) return executable(name) ? name : "";
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  // The test is <= so that an empty last entry, as in "/bin:", is still seen; an empty entry means
  // the current folder.
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::string dir = p.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (executable(candidate)) return candidate;
    start = end + 1;
  }
  return "";
}

std::string find_tool(const char* env_var, const std::string& default_name) {
  if (env_var) {
    const char* v = std::getenv(env_var);
    if (v && *v) return v;
  }
  std::string found = which(default_name);
  return found.empty() ? default_name : found;
}

ProcessResult run_process(const std::vector<std::string>& argv, const RunOptions& options) {
  if (argv.empty()) throw SpawnError("no program given");
  std::string program = argv[0];
  if (program.find('/') == std::string::npos) {
    // The search uses this process's PATH; a PATH in options.env reaches only the child.
    std::string found = which(program);
    if (found.empty()) throw SpawnError("program not found: " + program);
    program = found;
  }

  Pipe in(true), out, err;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.fd[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

  // These arrays hold pointers into argv and envs, so neither may change before the spawn.
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  std::vector<std::string> envs = build_environment(options);
  std::vector<char*> cenv;
  for (auto& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  // A program that handles interrupts starts each child as the leader of a process group
  // of its own, which it signals, child and grandchildren alike, when it is interrupted.
  const bool own_group = interrupt::installed();
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (own_group) {
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  }
  pid_t pid = -1;
  int rc = 0;
  const auto spawn = [&] {
    rc = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, cargv.data(), cenv.data());
    return rc == 0 ? pid : -1;
  };
  // Tracked as it starts: an interrupt that comes meanwhile still stops it.
  const uint64_t tracked = own_group ? interrupt::start_tracked_child(spawn) : (spawn(), 0);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) throw SpawnError("cannot start " + argv[0] + ": " + std::strerror(rc));

  // The parent must drop its copies of the child's ends. While it held a writing end, its reads
  // would never see the end of the output; while it held the reading end of stdin, writing to an
  // exited child would not fail.
  in.close_end(0);
  out.close_end(1);
  err.close_end(1);
  if (!options.input) in.close_end(1);

  ProcessResult result;
  const std::string empty;
  const std::string& input = options.input ? *options.input : empty;
  size_t written = 0;
  auto deadline = options.timeout ? std::chrono::steady_clock::now() + *options.timeout
                                  : std::chrono::steady_clock::time_point::max();
  bool killed = false;
  char buf[65536];
  while (out.fd[0] >= 0 || err.fd[0] >= 0 || in.fd[1] >= 0) {
    pollfd fds[3];
    int n = 0;
    int idx_in = -1, idx_out = -1, idx_err = -1;
    if (in.fd[1] >= 0) { idx_in = n; fds[n++] = {in.fd[1], POLLOUT, 0}; }
    if (out.fd[0] >= 0) { idx_out = n; fds[n++] = {out.fd[0], POLLIN, 0}; }
    if (err.fd[0] >= 0) { idx_err = n; fds[n++] = {err.fd[0], POLLIN, 0}; }
    int wait_ms = -1;
    if (options.timeout) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) {
        ::kill(own_group ? -pid : pid, SIGKILL);
        killed = true;
        break;
      }
      // Each wait lasts a second at most, then the deadline is checked again: 2500 ms left gives
      // waits of up to 1000, 1000 and 500.
      wait_ms = static_cast<int>(std::min<long long>(left, 1000));
    }
    int pr = ::poll(fds, n, wait_ms);
    if (pr < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (idx_in >= 0 && fds[idx_in].revents) {
      // A child that has closed its stdin ends the writing, not the run: input left over is
      // dropped.
      if (fds[idx_in].revents & (POLLERR | POLLHUP)) {
        in.close_end(1);
      } else {
        // A blocking send could wait on a child that is itself waiting for its output to be read.
        // A partial send advances written, and the rest goes out in later rounds.
        ssize_t w = ::send(in.fd[1], input.data() + written, std::min<size_t>(input.size() - written, 65536), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) written += static_cast<size_t>(w);
        else if (w < 0 && errno != EAGAIN && errno != EINTR) in.close_end(1);
        if (written >= input.size()) {
          ::shutdown(in.fd[1], SHUT_WR);
          in.close_end(1);
        }
      }
    }
    // A hang-up triggers a read too, so output still in the pipe is taken before a read of 0
    // closes the end.
    auto drain = [&](int idx, Pipe& p, std::string& sink) {
      if (idx < 0 || !fds[idx].revents) return;
      ssize_t r = ::read(p.fd[0], buf, sizeof buf);
      if (r > 0) sink.append(buf, static_cast<size_t>(r));
      else if (r == 0 || (errno != EINTR && errno != EAGAIN)) p.close_end(0);
    };
    drain(idx_out, out, result.out);
    drain(idx_err, err, result.err);
  }

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (tracked) interrupt::untrack_child(tracked);
  // A child stopped because the program is interrupted: the program exits next, and what
  // the caller would do with the child's end (report it, publish what it made) must not run.
  if (interrupt::interrupted()) interrupt::block_until_exit();
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signalled = true;
    result.exit_code = 128 + WTERMSIG(status);
  }
  if (killed) {
    result.signalled = true;
    result.err += "\n[timed out]";
  }
  return result;
}

}  // namespace support
