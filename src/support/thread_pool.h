// One pool utility for the whole toolkit: a fixed number of worker threads (at least one)
// running submitted tasks, with results taken in submission order (futures) or in
// completion order (CompletionQueue).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace support {

// The processors this process may run on, at least one.
unsigned available_cpu_count();
// Available processors minus one, never less than one.
unsigned default_worker_count();

class ThreadPool {
 public:
  explicit ThreadPool(unsigned workers = default_worker_count());
  ~ThreadPool();  // finishes the queued tasks, then joins
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  unsigned size() const { return static_cast<unsigned>(threads_.size()); }

  template <class F>
  auto submit(F&& f) -> std::future<decltype(f())> {
    using R = decltype(f());
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
    std::future<R> result = task->get_future();
    enqueue([task] { (*task)(); });
    return result;
  }

  void enqueue(std::function<void()> job);

 private:
  void run();
  std::vector<std::thread> threads_;
  std::deque<std::function<void()>> jobs_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ = false;
};

// Results of tasks in the order they finish. A task's exception is rethrown by next().
template <class R>
class CompletionQueue {
 public:
  explicit CompletionQueue(ThreadPool& pool) : pool_(pool) {}

  template <class F>
  void submit(F&& f) {
    {
      std::lock_guard lock(mutex_);
      ++pending_;
    }
    pool_.enqueue([this, fn = std::forward<F>(f)]() mutable {
      std::optional<R> value;
      std::exception_ptr error;
      try {
        value.emplace(fn());
      } catch (...) {
        error = std::current_exception();
      }
      std::lock_guard lock(mutex_);
      done_.push_back({std::move(value), error});
      cv_.notify_one();
    });
  }

  // The next finished result; none once every submitted task has been taken.
  std::optional<R> next() {
    std::unique_lock lock(mutex_);
    if (pending_ == 0) return std::nullopt;
    cv_.wait(lock, [&] { return !done_.empty(); });
    auto item = std::move(done_.front());
    done_.pop_front();
    --pending_;
    if (item.error) std::rethrow_exception(item.error);
    return std::move(item.value);
  }

  // Waits for every task still running (for example after next() rethrew).
  ~CompletionQueue() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return done_.size() == pending_; });
  }

 private:
  struct Item {
    std::optional<R> value;
    std::exception_ptr error;
  };
  ThreadPool& pool_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Item> done_;
  size_t pending_ = 0;
};

}  // namespace support
