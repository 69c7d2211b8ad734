#include "support/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>

namespace {

TEST(ThreadPool, RunsEveryTaskAndKeepsAtLeastOneWorker) {
  EXPECT_GE(support::default_worker_count(), 1u);
  support::ThreadPool zero(0);
  EXPECT_EQ(zero.size(), 1u);
  support::ThreadPool pool(3);
  std::vector<std::future<int>> results;
  for (int i = 0; i < 100; ++i) results.push_back(pool.submit([i] { return i * i; }));
  for (int i = 0; i < 100; ++i) EXPECT_EQ(results[i].get(), i * i);
}

TEST(ThreadPool, CompletionQueueYieldsInFinishingOrderAndRethrows) {
  support::ThreadPool pool(2);
  support::CompletionQueue<int> q(pool);
  q.submit([] { std::this_thread::sleep_for(std::chrono::milliseconds(150)); return 1; });
  q.submit([] { return 2; });
  EXPECT_EQ(q.next(), 2);
  EXPECT_EQ(q.next(), 1);
  EXPECT_EQ(q.next(), std::nullopt);

  support::CompletionQueue<int> failing(pool);
  failing.submit([]() -> int { throw std::runtime_error("boom"); });
  EXPECT_THROW(failing.next(), std::runtime_error);
}

}  // namespace
