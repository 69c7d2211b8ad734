#include "support/process_pool.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <map>

#include "support/interrupt.h"

namespace support {

namespace {

void flush_standard_streams() {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(stdout);
  std::fflush(stderr);
}

}  // namespace

std::vector<WorkerOutcome> run_in_worker_processes(size_t count, unsigned jobs,
                                                   const std::function<bool(size_t)>& task,
                                                   const std::function<void(size_t)>& not_started) {
  std::vector<WorkerOutcome> outcomes(count, WorkerOutcome::Failed);
  const size_t limit = std::max(1u, jobs);
  struct Worker {
    size_t task;
    uint64_t tracked;  // its registration as a child to stop on an interrupt; 0: none
  };
  std::map<pid_t, Worker> running;
  size_t next = 0;
  while (next < count || !running.empty()) {
    if (next < count && running.size() < limit) {
      flush_standard_streams();
      // A program that handles interrupts makes each worker the leader of a process group
      // of its own, which it signals when it is interrupted; the worker handles the signal
      // as the program does. Signals wait until the worker is ready for them.
      const bool own_group = interrupt::installed();
      sigset_t blocked, previous;
      sigemptyset(&blocked);
      sigaddset(&blocked, SIGINT);
      sigaddset(&blocked, SIGTERM);
      sigaddset(&blocked, SIGHUP);
      pthread_sigmask(SIG_BLOCK, &blocked, &previous);
      const pid_t parent = getpid();
      const pid_t pid = fork();
      if (pid == 0) {
        // A worker whose parent is gone (killed outright, say) stops rather than go on and
        // publish for nobody. This thread waits for the workers, so it outlives them.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(1);
        if (own_group) {
          setpgid(0, 0);
          interrupt::restart_in_worker();
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        // The worker never returns into the caller's code: whatever the task does, it ends here.
        bool ok = false;
        try {
          ok = task(next);
        } catch (...) {
          ok = false;
        }
        flush_standard_streams();
        _exit(ok ? 0 : 1);
      }
      pthread_sigmask(SIG_SETMASK, &previous, nullptr);
      if (pid < 0) {
        outcomes[next] = WorkerOutcome::NotStarted;
        if (not_started) not_started(next);
      } else {
        if (own_group) setpgid(pid, pid);
        running.emplace(pid, Worker{next, own_group ? interrupt::track_child(pid) : 0});
      }
      ++next;
      continue;
    }
    int status = 0;
    const pid_t pid = waitpid(-1, &status, 0);
    if (pid < 0) {
      if (errno == EINTR) continue;
      break;  // no child left to wait for: the ones still listed count as failed
    }
    auto it = running.find(pid);
    if (it == running.end()) continue;  // not one of this pool's workers
    if (it->second.tracked) interrupt::untrack_child(it->second.tracked);
    // A worker stopped because the program is interrupted: its outcome is no outcome.
    if (interrupt::interrupted()) interrupt::block_until_exit();
    outcomes[it->second.task] = WIFEXITED(status) && WEXITSTATUS(status) == 0 ? WorkerOutcome::Succeeded
                                                                              : WorkerOutcome::Failed;
    running.erase(it);
  }
  return outcomes;
}

}  // namespace support
