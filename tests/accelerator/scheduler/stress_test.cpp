// Many producers over eight cores with two I/O slots each: every task runs once and returns
// its own bytes; a failure part-way closes the queue without leaving anyone waiting.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "launched.h"
#include "support/log_capture.h"
#include "support/bounded_wait.h"

namespace norvalis {
namespace {

using namespace norvalis::testing;
using namespace std::chrono_literals;
using Op = FakeDriver::Op;

// Four producers of 400 tasks each make 1600 tasks, each with 64-byte input and output buffers.
constexpr uint64_t kBytes = 64;
constexpr int kProducers = 4;
constexpr int kTasksEach = 400;

// The buffers are sized up front and the item vectors are never resized afterwards, so the
// pointers given to each task stay valid until its result is read.
struct Item {
  std::vector<int8_t> in = std::vector<int8_t>(kBytes);
  std::vector<int8_t> out = std::vector<int8_t>(kBytes);
  std::future<bool> result;
  bool pushed = false;
};

// Each producer pushes its tasks, then waits on their results in push order, as the
// synchronous run does; a refused push ends its pushing.
void produce(Launched& l, std::vector<Item>& items, int producer) {
  for (size_t i = 0; i < items.size(); ++i) {
    Item& item = items[i];
    // The byte pattern varies with producer, item and offset, wrapping through int8_t. For
    // producer 1, item 2, byte 0 it is 31 + 14 = 45. A task that delivered another task's bytes
    // would therefore fail the out == in check.
    for (size_t b = 0; b < kBytes; ++b) item.in[b] = static_cast<int8_t>(producer * 31 + i * 7 + b);
    NPUTask t = l.model.task();
    t.inputs = {{Buffer{item.in.data(), kBytes}}};
    t.outputs = {{Buffer{item.out.data(), kBytes}}};
    // The future is taken before the task is moved into the queue.
    item.result = t.result.get_future();
    item.pushed = l.queue->push(std::move(t));
    // After a refusal, the remaining items keep default-constructed, invalid futures.
    if (!item.pushed) break;
  }
}

TEST(SchedulerStressTest, EveryTaskRunsOnceOverEightCoresAndTwoSlots) {
  Launched l(CoreMode::Single, localCores(8), 2, kBytes);
  ASSERT_EQ(l.status, StatusCode::OK);
  l.gate.open();
  l.driver->setRecordPayloads(false);
  std::vector<std::vector<Item>> items(kProducers);
  for (auto& list : items) list = std::vector<Item>(kTasksEach);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) producers.emplace_back([&, p] { produce(l, items[p], p); });
  // Each producer is joined within a bound, so a stuck push fails the test rather than hanging it.
  for (std::thread& t : producers) testing::joinWithin(t, "the thread `t`");

  for (auto& list : items) {
    for (Item& item : list) {
      ASSERT_TRUE(item.pushed);
      ASSERT_EQ(item.result.wait_for(30s), std::future_status::ready);
      EXPECT_TRUE(testing::bounded("the result of `item.result`", [&] { return item.result.get(); }));
      EXPECT_EQ(item.out, item.in);
    }
  }
  // One run per task, and every count returned.
  EXPECT_EQ(l.driver->count(Op::Post) + l.driver->count(Op::PostCQ), size_t{kProducers * kTasksEach});
  EXPECT_TRUE(eventually([&] {
    for (int32_t n : l.usage()) {
      if (n != 0) return false;
    }
    return true;
  }));
  EXPECT_EQ(l.acc->dispose(&l.model), StatusCode::OK);
}

TEST(SchedulerStressTest, AFailurePartWayLeavesNoProducerWaiting) {
  LogCapture log;
  Launched l(CoreMode::Single, localCores(8), 2, kBytes);
  l.driver->setRecordPayloads(false);
  std::atomic<int> waits{0};
  // Only the 300th core wait across all cores returns false, making that single run fail. Every
  // other wait succeeds.
  l.driver->setWaitHook([&](CoreId, uint64_t, uint64_t) { return ++waits != 300; });
  std::vector<std::vector<Item>> items(kProducers);
  for (auto& list : items) list = std::vector<Item>(kTasksEach);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) producers.emplace_back([&, p] { produce(l, items[p], p); });
  for (std::thread& t : producers) testing::joinWithin(t, "the thread `t`");

  size_t done = 0, failed = 0, refused = 0;
  for (auto& list : items) {
    for (Item& item : list) {
      // An invalid future belongs to an item after a refused push; its producer never reached it.
      if (!item.result.valid()) continue;
      if (!item.pushed) {
        ++refused;
        continue;
      }
      ASSERT_EQ(item.result.wait_for(30s), std::future_status::ready);
      if (awaitTaskResult(item.result) == StatusCode::OK) {
        ++done;
      } else {
        ++failed;
      }
    }
  }
  // At least one task failed through the hook. The 299 waits before it returned true, and the
  // check asks for at least 290 completed tasks.
  EXPECT_GE(failed, 1u);
  EXPECT_GE(done, 290u);
  EXPECT_FALSE(l.queue->isOpen());
  EXPECT_EQ(l.acc->dispose(&l.model), StatusCode::OK);
  (void)refused;
}

}  // namespace
}  // namespace norvalis
