// Worker processes: outcomes in task order whatever order the workers end in, failures of
// every kind counted, and never more workers at once than asked.
#include "support/process_pool.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "test_files.h"

namespace {

namespace fs = std::filesystem;
using support::WorkerOutcome;

TEST(ProcessPool, OutcomesInTaskOrderAndAtMostJobsWorkersAtOnce) {
  test_files::ScratchDir s("process_pool_test_");
  fs::create_directories(s.root / "running");
  const size_t count = 7;
  auto task = [&](size_t i) -> bool {
    // Markers of the workers running now: more than two would be a breach of the limit.
    s.write("running/" + std::to_string(i), "");
    size_t running = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(s.root / "running")) ++running;
    if (running > 2) s.write("too_many_" + std::to_string(i), "");
    // Earlier tasks take longer, so workers end out of task order.
    std::this_thread::sleep_for(std::chrono::milliseconds(15 * (count - i)));
    fs::remove(s.root / "running" / std::to_string(i));
    if (i % 3 == 1) return false;
    if (i == 5) throw std::runtime_error("task failed");
    if (i == 6) _exit(7);
    return true;
  };
  const std::vector<WorkerOutcome> outcomes = support::run_in_worker_processes(count, 2, task);
  EXPECT_EQ(outcomes, (std::vector<WorkerOutcome>{WorkerOutcome::Succeeded, WorkerOutcome::Failed,
                                                  WorkerOutcome::Succeeded, WorkerOutcome::Succeeded,
                                                  WorkerOutcome::Failed, WorkerOutcome::Failed,
                                                  WorkerOutcome::Failed}));
  for (const auto& e : fs::directory_iterator(s.root))
    EXPECT_FALSE(e.path().filename().string().starts_with("too_many_")) << e.path();
  // No job count still runs one worker at a time; no task gives no outcome.
  EXPECT_EQ(support::run_in_worker_processes(2, 0, [](size_t) { return true; }),
            (std::vector<WorkerOutcome>{WorkerOutcome::Succeeded, WorkerOutcome::Succeeded}));
  EXPECT_TRUE(support::run_in_worker_processes(0, 4, [](size_t) { return true; }).empty());
}

}  // namespace
