// Worker processes for tasks that must not share a process: each task runs in a child of
// its own (fork), at most a given number at a time, started in task order. A task's outcome
// is its worker's exit status; outcomes are handed back in task order, whatever order the
// workers end in, so that a caller's report never depends on timing.
//
// Threads (`thread_pool.h`) serve work that can share a process; this pool serves work
// that changes process-wide state (logger handlers, exit requests) or must survive a
// crash of its neighbour.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

namespace support {

enum class WorkerOutcome {
  Succeeded,   // the task returned true
  Failed,      // the task returned false or threw, or its worker died
  NotStarted,  // no worker process could be made
};

// Runs `task(i)` for every i below `count` in worker processes, at most `jobs` (at least
// one) at a time. Standard output and error are flushed before each fork, and by each
// worker before it ends, so no buffered text is written twice or lost. `not_started(i)`, when
// given, is called in this process as soon as the worker of task i cannot be made.
std::vector<WorkerOutcome> run_in_worker_processes(size_t count, unsigned jobs,
                                                   const std::function<bool(size_t)>& task,
                                                   const std::function<void(size_t)>& not_started = {});

}  // namespace support
