#include "support/process_pool.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <map>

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
  std::map<pid_t, size_t> running;
  size_t next = 0;
  while (next < count || !running.empty()) {
    if (next < count && running.size() < limit) {
      flush_standard_streams();
      const pid_t pid = fork();
      if (pid == 0) {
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
      if (pid < 0) {
        outcomes[next] = WorkerOutcome::NotStarted;
        if (not_started) not_started(next);
      } else {
        running.emplace(pid, next);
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
    outcomes[it->second] = WIFEXITED(status) && WEXITSTATUS(status) == 0 ? WorkerOutcome::Succeeded
                                                                         : WorkerOutcome::Failed;
    running.erase(it);
  }
  return outcomes;
}

}  // namespace support
