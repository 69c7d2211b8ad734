#include "support/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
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
  // The first task finishes only once the second has been taken from the queue, so the
  // order does not depend on how busy the machine is.
  std::promise<void> second_taken;
  std::shared_future<void> gate = second_taken.get_future().share();
  q.submit([gate] { gate.wait(); return 1; });
  q.submit([] { return 2; });
  EXPECT_EQ(q.next(), 2);
  second_taken.set_value();
  EXPECT_EQ(q.next(), 1);
  EXPECT_EQ(q.next(), std::nullopt);

  support::CompletionQueue<int> failing(pool);
  failing.submit([]() -> int { throw std::runtime_error("boom"); });
  EXPECT_THROW(failing.next(), std::runtime_error);
}

}  // namespace
