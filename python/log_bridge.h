// Runs a library call for Python with the GIL released and its log records delivered to
// a Python logger.
//
// The call runs on a worker thread and logs through a C++ logger of its own, borrowed
// from a pool for the length of the call, so two calls running at the same time never
// see each other's records. Its records are queued; the calling thread, which holds no
// GIL while it waits, wakes for each batch, takes the GIL and hands the records to the
// Python logger (through makeRecord and handle, keeping the C++ function name, line and
// time), so the caller's handlers, filters and levels apply and every Python handler runs
// on the thread that called. A failure of the call is raised on the calling thread once
// every record it logged has been delivered.
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "support/errors.h"
#include "support/log.h"

namespace pybridge {

namespace py = pybind11;

// Queues the records of one call until the calling thread takes them.
class QueueHandler : public logging::Handler {
 public:
  // Waits until there are records or the call has finished; returns the records and
  // whether the call has finished.
  // Waits at most `patience`, so that the caller can look for signals in between.
  std::pair<std::vector<logging::Record>, bool> wait(std::chrono::milliseconds patience) {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, patience, [&] { return !records_.empty() || finished_; });
    return {std::move(records_), finished_};
  }
  void finish() {
    std::lock_guard lock(mutex_);
    finished_ = true;
    ready_.notify_one();
  }

 protected:
  void emit(const std::string&, const logging::Record& record) override {
    std::lock_guard lock(mutex_);
    records_.push_back(record);
    ready_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<logging::Record> records_;
  bool finished_ = false;
};

// A C++ logger reserved for one call; it goes back to the pool, without handlers, after.
class BorrowedLogger {
 public:
  BorrowedLogger() {
    std::lock_guard lock(pool_mutex());
    auto& free = free_loggers();
    if (free.empty()) {
      logger_ = &logging::get_logger("python_bridge.call" + std::to_string(next_index()++));
      logger_->set_propagate(false);
    } else {
      logger_ = free.back();
      free.pop_back();
    }
  }
  ~BorrowedLogger() {
    logger_->clear_handlers();
    std::lock_guard lock(pool_mutex());
    free_loggers().push_back(logger_);
  }
  BorrowedLogger(const BorrowedLogger&) = delete;
  BorrowedLogger& operator=(const BorrowedLogger&) = delete;
  logging::Logger& logger() { return *logger_; }

 private:
  static std::mutex& pool_mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<logging::Logger*>& free_loggers() {
    static std::vector<logging::Logger*> loggers;
    return loggers;
  }
  static int& next_index() {
    static int n = 0;
    return n;
  }
  logging::Logger* logger_;
};

// Hands C++ records to a Python logger. Called with the GIL held.
inline void deliver(py::handle py_logger, const std::vector<logging::Record>& records) {
  for (const logging::Record& r : records) {
    if (!py_logger.attr("isEnabledFor")(r.level).cast<bool>()) continue;
    py::object record = py_logger.attr("makeRecord")(py_logger.attr("name"), r.level, "", r.line, r.message,
                                                     py::none(), py::none(), r.func);
    const double created =
        std::chrono::duration<double>(r.time.time_since_epoch()).count();
    record.attr("created") = created;
    record.attr("msecs") = std::fmod(created, 1.0) * 1000.0;
    py_logger.attr("handle")(record);
  }
}

// Runs `work` with the GIL released, its records going to `py_logger` (a logging.Logger).
// Called with the GIL held. While it waits, the calling thread looks for signals every
// 50 ms: when a signal handler raises (Ctrl-C: KeyboardInterrupt), the run is asked to stop
// through its stop token, its remaining records are delivered, and once it has ended the
// handler's exception is raised in place of the run's outcome. A Python log handler that
// raises stops the run the same way.
inline void run_with_python_logging(py::handle py_logger,
                                    const std::function<void(logging::Logger&, std::stop_token)>& work) {
  BorrowedLogger borrowed;
  logging::Logger& logger = borrowed.logger();
  // The Python logger decides what is worth formatting; NOTSET there means everything.
  const int level = py_logger.attr("getEffectiveLevel")().cast<int>();
  logger.set_level(level > logging::NOTSET ? level : 1);
  auto queue = std::make_shared<QueueHandler>();
  logger.add_handler(queue);

  std::exception_ptr failure;
  std::stop_source stop;
  std::thread worker([&] {
    try {
      work(logger, stop.get_token());
    } catch (...) {
      failure = std::current_exception();
    }
    queue->finish();
  });
  std::exception_ptr delivery_failure;
  std::optional<py::error_already_set> interrupted;
  while (true) {
    std::pair<std::vector<logging::Record>, bool> batch;
    {
      py::gil_scoped_release release;
      batch = queue->wait(std::chrono::milliseconds(50));
    }
    if (!interrupted && PyErr_CheckSignals() != 0) {
      interrupted.emplace();  // takes the handler's exception out of the interpreter
      stop.request_stop();
    }
    if (!delivery_failure) {
      try {
        deliver(py_logger, batch.first);
      } catch (...) {
        // A handler that raised (KeyboardInterrupt among them, when Ctrl-C lands while a
        // handler runs) ends the run too. Keep draining: the worker must end before
        // anything leaves this frame.
        delivery_failure = std::current_exception();
        stop.request_stop();
      }
    }
    if (batch.second) break;
  }
  {
    py::gil_scoped_release release;
    worker.join();
  }
  if (interrupted) throw std::move(*interrupted);
  // A run cancelled because a handler raised ends with the handler's exception (a Ctrl-C
  // that landed while a handler ran is KeyboardInterrupt, not the cancellation it caused).
  if (failure && delivery_failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const corvalent::RunCancelled&) {
      std::rethrow_exception(delivery_failure);
    } catch (...) {
    }
  }
  if (failure) std::rethrow_exception(failure);
  if (delivery_failure) std::rethrow_exception(delivery_failure);
}

}  // namespace pybridge
