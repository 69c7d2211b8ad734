/*
 * Runs queued jobs on a fixed set of threads. enqueue adds a job under mutex_ and wakes one
 * worker; the workers loop in run and take jobs from the front of the queue. The destructor sets
 * stopping_, wakes them all and joins them.
 */
#include "support/thread_pool.h"

#include <sched.h>

namespace support {

unsigned available_cpu_count() {
  // The processors this process may run on (a container or `taskset` may allow fewer than
  // the machine has).
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  // hardware_concurrency may give 0 when the count is unknown.
  return n > 0 ? n : 1;
}

unsigned default_worker_count() {
  unsigned n = available_cpu_count();
  return n > 1 ? n - 1 : 1;
}

ThreadPool::ThreadPool(unsigned workers) {
  if (workers == 0) workers = 1;
  threads_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { run(); });
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void ThreadPool::enqueue(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

void ThreadPool::run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      // Tests the queue and not stopping_, so jobs still queued at shutdown are run first.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Run without the lock, so other workers can take jobs meanwhile and the job itself may call
    // enqueue.
    job();
  }
}

}  // namespace support
