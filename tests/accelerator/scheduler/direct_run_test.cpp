// A producer's task handed over with `direct` runs on the producer's thread when the queue is
// empty, nothing taken waits for a core and a core has room; otherwise it is queued. The run
// counts against the core like a worker's, and teardown waits for it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "launched.h"
#include "support/log_capture.h"
#include "support/bounded_wait.h"

namespace norvalis {
namespace {

using namespace norvalis::testing;

const CoreId kC0{Cluster::Cluster0, Core::Core0};
const CoreId kC1{Cluster::Cluster0, Core::Core1};

// A direct hand-over on a thread of its own: whether it was taken, and whether the task's
// result was already set when the hand-over returned.
struct Handover {
  Handover(Launched& l, NPUTask task) {
    result = task.result.get_future();
    thread = std::thread([this, &l, t = std::move(task)]() mutable {
      taken = l.queue->submit(std::move(t), true);
      readyOnReturn = isReady(result);
      returned = true;
    });
  }
  ~Handover() {
    if (thread.joinable()) testing::joinWithin(thread, "the thread `thread`");
  }

  std::future<bool> result;
  std::atomic<bool> taken{false}, readyOnReturn{false}, returned{false};
  std::thread thread;
};

NPUTask taskOn(const Launched& l, std::vector<CoreId> targets) {
  NPUTask t = l.model.task();
  t.target_cores = std::move(targets);
  return t;
}

TEST(SchedulerDirectRun, RunsOnTheCallersThreadCountedAgainstTheLeastUsedCore) {
  Launched l(CoreMode::Single, {kC0, kC1}, 1);
  ASSERT_EQ(l.status, StatusCode::OK);
  std::future<bool> first = l.push();  // a worker's task on core 0
  ASSERT_TRUE(l.gate.waitingFor({kC0}));

  Handover h(l, l.model.task());
  // The direct task runs on core 1, the free one, while its hand-over has not returned.
  ASSERT_TRUE(l.gate.waitingFor({kC0, kC1}));
  EXPECT_EQ(l.usage(), (std::vector<int32_t>{1, 1}));
  EXPECT_FALSE(h.returned.load());
  l.gate.release(kC1);
  testing::joinWithin(h.thread, "the thread `h.thread`");
  EXPECT_TRUE(h.taken && h.readyOnReturn);
  EXPECT_TRUE(testing::bounded("the result of `h.result`", [&] { return h.result.get(); }));
  EXPECT_EQ(l.usage(), (std::vector<int32_t>{1, 0}));
  l.gate.release(kC0);
  EXPECT_TRUE(testing::bounded("the result of `first`", [&] { return first.get(); }));
}

TEST(SchedulerDirectRun, NeverOvertakesATaskThatWaitsForACore) {
  Launched l(CoreMode::Single, {kC0, kC1}, 1);
  ASSERT_EQ(l.status, StatusCode::OK);
  std::future<bool> running = l.push(taskOn(l, {kC0}));
  ASSERT_TRUE(l.gate.waitingFor({kC0}));
  // Taken by the dispatcher, it waits for core 0; core 1 stays free.
  std::future<bool> waiting = l.push(taskOn(l, {kC0}));
  ASSERT_TRUE(eventually([&] { return l.queue->size() == 0; }));

  Handover h(l, taskOn(l, {kC1}));
  testing::joinWithin(h.thread, "the thread `h.thread`");  // queued: the hand-over returns at once
  EXPECT_TRUE(h.taken.load());
  EXPECT_FALSE(h.readyOnReturn.load());
  EXPECT_EQ(l.gate.waiting(), std::vector<CoreId>{kC0});

  // Once the waiting task has its core, the queued one follows on core 1.
  l.gate.release(kC0);
  ASSERT_TRUE(l.gate.waitingFor({kC0, kC1}));
  l.gate.open();
  EXPECT_TRUE(testing::bounded("the result of `running`", [&] { return running.get(); }));
  EXPECT_TRUE(testing::bounded("the result of `waiting`", [&] { return waiting.get(); }));
  EXPECT_TRUE(testing::bounded("the result of `h.result`", [&] { return h.result.get(); }));
}

// Without target cores a group task finds room but no core: the dispatcher fails it.
TEST(SchedulerDirectRun, ATaskWithoutACoreIsLeftToTheDispatcher) {
  Launched l(CoreMode::Global8, clusterCores({Cluster::Cluster0, Cluster::Cluster1}), 1);
  ASSERT_EQ(l.status, StatusCode::OK);
  l.gate.open();
  LogCapture cap;
  NPUTask t = taskOn(l, {});
  std::future<bool> result = t.result.get_future();
  EXPECT_TRUE(l.queue->submit(std::move(t), true));
  EXPECT_FALSE(testing::bounded("the result of `result`", [&] { return result.get(); }));
  EXPECT_EQ(cap.texts(spdlog::level::err), std::vector<std::string>{"Failed to find available cores."});
  EXPECT_EQ(l.driver->count(FakeDriver::Op::Post), 0u);
}

TEST(SchedulerDirectRun, PausedOrClosedQueueTakesNoDirectRun) {
  Launched l(CoreMode::Single, {kC0}, 1);
  ASSERT_EQ(l.status, StatusCode::OK);
  l.gate.open();
  l.queue->pause();
  ASSERT_EQ(l.acc->removeScheduler(&l.model), StatusCode::OK);
  ASSERT_EQ(l.acc->addScheduler(&l.model), StatusCode::OK);  // its dispatcher stops at once
  {
    Handover h(l, l.model.task());
    testing::joinWithin(h.thread, "the thread `h.thread`");
    EXPECT_TRUE(h.taken.load());
    EXPECT_FALSE(h.readyOnReturn.load());
    EXPECT_EQ(l.queue->size(), 1u);
    // Resumed with a new scheduler, as after a reset: the queued task runs.
    ASSERT_EQ(l.acc->removeScheduler(&l.model), StatusCode::OK);
    l.queue->resume();
    ASSERT_EQ(l.acc->addScheduler(&l.model), StatusCode::OK);
    EXPECT_TRUE(testing::bounded("the result of `h.result`", [&] { return h.result.get(); }));
  }
  l.queue->close();
  Handover refused(l, l.model.task());
  testing::joinWithin(refused.thread, "the thread `refused.thread`");
  EXPECT_FALSE(refused.taken.load());
}

TEST(SchedulerDirectRun, DisposeWaitsForARunOnACallersThread) {
  Launched l(CoreMode::Single, {kC0}, 1);
  ASSERT_EQ(l.status, StatusCode::OK);
  Handover h(l, l.model.task());
  ASSERT_TRUE(l.gate.waitingFor({kC0}));
  std::atomic<bool> disposed{false};
  std::thread disposer([&] {
    EXPECT_EQ(l.acc->dispose(&l.model), StatusCode::OK);
    disposed = true;
  });
  // The queue is closed at once; the scheduler stays until the run ends.
  ASSERT_TRUE(eventually([&] { return !l.queue->isOpen(); }));
  EXPECT_FALSE(disposed.load());
  l.gate.release(kC0);
  testing::joinWithin(disposer, "the thread `disposer`");
  testing::joinWithin(h.thread, "the thread `h.thread`");
  EXPECT_TRUE(testing::bounded("the result of `h.result`", [&] { return h.result.get(); }));
}

TEST(SchedulerDirectRun, AFailedRunClosesTheQueue) {
  Launched l(CoreMode::Single, {kC0}, 1);
  ASSERT_EQ(l.status, StatusCode::OK);
  l.gate.release(kC0, 1, false);  // the core times out
  LogCapture cap;
  NPUTask t = l.model.task();
  std::future<bool> result = t.result.get_future();
  EXPECT_TRUE(l.queue->submit(std::move(t), true));
  EXPECT_FALSE(testing::bounded("the result of `result`", [&] { return result.get(); }));
  EXPECT_FALSE(l.queue->isOpen());
  const auto code = static_cast<int32_t>(static_cast<uint32_t>(kC0.cluster) | static_cast<uint32_t>(kC0.core));
  EXPECT_EQ(l.acc->getPendingResetRequests(), std::vector<int32_t>{code});
  EXPECT_EQ(cap.texts(spdlog::level::err),
            (std::vector<std::string>{"[" + fmt::format("{:x}", code) + "] Timeout occurred",
                                      "A fatal error occurred while executing the NPU task. Please dispose of the "
                                      "model and relaunch it"}));
}

}  // namespace
}  // namespace norvalis
