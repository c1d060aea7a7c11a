// The reset thread: merged requests, the pause and restart of every model around the device
// reset, and the detachment of every model when a step fails.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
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

constexpr CoreId kA{Cluster::Cluster0, Core::Core0};
constexpr CoreId kB{Cluster::Cluster0, Core::Core1};
constexpr uint64_t kBytes = 16;

// A task whose input is `bytes`; its output lands in `out`.
NPUTask ioTask(const NPUModel& model, std::vector<int8_t>& bytes, std::vector<int8_t>& out) {
  NPUTask t = model.task();
  t.inputs = {{Buffer{bytes.data(), bytes.size()}}};
  t.outputs = {{Buffer{out.data(), out.size()}}};
  return t;
}

TEST(ResetThreadTest, WaitingRequestsMergeAndQueuedTasksRunAfterTheRestart) {
  LogCapture log;
  Launched l(CoreMode::Single, {kA}, 1, kBytes, true);
  ASSERT_EQ(l.status, StatusCode::OK);
  std::vector<std::vector<int8_t>> in(3, std::vector<int8_t>(kBytes)), out(3, std::vector<int8_t>(kBytes));
  for (size_t i = 0; i < 3; ++i) in[i].assign(kBytes, static_cast<int8_t>(i + 1));

  auto running = l.push(ioTask(l.model, in[0], out[0]));
  ASSERT_TRUE(l.gate.waitingFor({kA}));
  l.acc->requestReset(0x10004);
  // The cycle has paused the queue and waits for the running task.
  ASSERT_TRUE(eventually([&] { return !l.queue->isRunning(); }));
  EXPECT_EQ(l.acc->getResetCount(), 1);
  auto second = l.push(ioTask(l.model, in[1], out[1]));
  auto third = l.push(ioTask(l.model, in[2], out[2]));
  EXPECT_TRUE(l.pushed);
  for (int code : {0x10001, 0x10002, 0x10003}) l.acc->requestReset(code);
  ASSERT_TRUE(eventually(
      [&] { return l.acc->getPendingResetRequests() == std::vector<int32_t>{0x10001, 0x10002, 0x10003}; }));

  l.gate.open();
  EXPECT_TRUE(testing::bounded("the result of `running`", [&] { return running.get(); }));
  EXPECT_TRUE(testing::bounded("the result of `second`", [&] { return second.get(); }));
  EXPECT_TRUE(testing::bounded("the result of `third`", [&] { return third.get(); }));
  EXPECT_EQ(out[1], in[1]);
  EXPECT_EQ(out[2], in[2]);
  const std::vector<std::string> expected = {"Resetting 1 models for core 10004... (1th)",
                                             "Resetting 1 models for core 10003... (2th)"};
  ASSERT_TRUE(eventually([&] { return log.texts(spdlog::level::warn) == expected; }));
  ASSERT_TRUE(eventually([&] { return l.driver->count(Op::Reset) == 2; }));
  EXPECT_EQ(l.acc->getResetCount(), 2);
  ASSERT_TRUE(eventually([&] { return l.acc->findScheduler(&l.model) != nullptr && l.queue->isRunning(); }));
  // One upload at the launch and one per cycle.
  EXPECT_EQ(l.driver->count(Op::AllocModelMemory), 3u);

  // The queued tasks ran in their order, after the first cycle's restart.
  std::vector<const void*> order;
  for (const FakeDriver::Call& c : l.driver->calls(Op::Write)) {
    if (c.ptr == in[1].data() || c.ptr == in[2].data()) order.push_back(c.ptr);
  }
  EXPECT_EQ(order, (std::vector<const void*>{in[1].data(), in[2].data()}));
  EXPECT_TRUE(log.texts(spdlog::level::err).empty());
}

TEST(ResetThreadTest, WithoutModelsOnlyTheCountGrows) {
  LogCapture log;
  auto acc = AcceleratorImpl::createWithDriver(std::make_unique<FakeDriver>(), "Kelta2");
  auto* driver = static_cast<FakeDriver*>(&acc->getDriver());
  acc->requestReset(0x10001);
  ASSERT_TRUE(eventually([&] { return acc->getResetCount() == 1; }));
  EXPECT_EQ(driver->count(Op::Reset), 0u);
  EXPECT_TRUE(log.texts(spdlog::level::warn).empty());
}

TEST(ResetThreadTest, AFailedUploadDetachesEveryModelAndEndsTheThread) {
  LogCapture log;
  NPUModel second(CoreMode::Single, {kB}, 2, 0, "second.kvf");  // outlives the accelerator
  Launched l(CoreMode::Single, {kA}, 1, 0, true);
  l.model.filePath() = "first.kvf";
  StatusCode sc = StatusCode::InternalError;
  NPUTaskQueue* secondQueue = l.acc->setModel(&second, sc);
  ASSERT_NE(secondQueue, nullptr);

  auto running = l.push();
  ASSERT_TRUE(l.gate.waitingFor({kA}));
  l.driver->setModelMemoryResult(static_cast<int>(StatusCode::Driver_FailedToAllocateModelMemory), 0);
  l.acc->requestReset(0x10001);
  // The cycle pauses the models in order and waits for the running task of the first.
  ASSERT_TRUE(eventually([&] { return !l.queue->isRunning(); }));
  auto paused = l.push();  // never run
  l.gate.open();
  EXPECT_TRUE(testing::bounded("the result of `running`", [&] { return running.get(); }));

  ASSERT_TRUE(eventually([&] { return l.acc->getModels().empty(); }));
  EXPECT_EQ(awaitTaskResult(paused), StatusCode::Model_NotAlive);
  // Each detached model is told, once.
  EXPECT_TRUE(eventually([&] { return l.model.detachedCalls() == 1 && second.detachedCalls() == 1; }));
  EXPECT_TRUE(l.driver->claimedCores().empty());
  // Their schedulers were removed by the cycle: dispose reports it, the last model first.
  EXPECT_EQ(log.texts(spdlog::level::err),
            (std::vector<std::string>{"Failed to dispose model, second.kvf", "Failed to dispose model, first.kvf"}));

  // The thread has ended: later requests stay queued.
  l.acc->requestReset(0x10002);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(l.acc->getResetCount(), 1);
  EXPECT_EQ(l.acc->getPendingResetRequests(), std::vector<int32_t>{0x10002});
  EXPECT_EQ(l.driver->count(Op::Reset), 1u);
}

TEST(ResetThreadTest, ATimedOutTaskResetsTheNPUAndItsQueueStaysClosed) {
  LogCapture log;
  Launched l(CoreMode::Single, {kA, kB}, 1, 0, true);
  auto timedOut = l.push();
  ASSERT_TRUE(l.gate.waitingFor({kA}));
  l.gate.release(kA, 1, false);
  EXPECT_FALSE(testing::bounded("the result of `timedOut`", [&] { return timedOut.get(); }));
  ASSERT_TRUE(eventually([&] { return l.driver->count(Op::Reset) == 1; }));
  ASSERT_TRUE(eventually([&] {
    return log.texts(spdlog::level::warn) == std::vector<std::string>{"Resetting 1 models for core 10001... (1th)"};
  }));
  ASSERT_TRUE(eventually([&] { return l.acc->findScheduler(&l.model) != nullptr && l.queue->isRunning(); }));
  // Resumed but not reopened: the model must be disposed and launched again.
  EXPECT_FALSE(l.queue->isOpen());
  l.push();
  EXPECT_FALSE(l.pushed);
  EXPECT_EQ(l.acc->dispose(&l.model), StatusCode::OK);
}

}  // namespace
}  // namespace norvalis
