// The task scheduler: placement by core mode and slot count, worker threads, the core wait
// and its wake-ups, the fatal-error path and tasks that can never be placed.

#include <gtest/gtest.h>


#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "launched.h"
#include "support/thread_ids.h"
#include "support/log_capture.h"
#include "support/bounded_wait.h"

namespace norvalis {
namespace {

using namespace norvalis::testing;
using namespace std::chrono_literals;

constexpr CoreId kCoreA{Cluster::Cluster0, Core::Core0};
constexpr CoreId kCoreB{Cluster::Cluster0, Core::Core1};
constexpr CoreId kC0G{Cluster::Cluster0, Core::GlobalCore};
constexpr CoreId kC1G{Cluster::Cluster1, Core::GlobalCore};

// Counts the thread ids now listed for the process that were absent from `before`; threads that
// ended since the snapshot are never subtracted. For example, before {1, 2} and now {1, 3, 4}
// gives 2.
size_t newThreads(const std::set<std::string>& before) {
  size_t n = 0;
  for (const std::string& id : processThreadIds()) n += before.count(id) == 0 ? 1 : 0;
  return n;
}

// Builds expected usage vectors: concat(repeat(5, 1), repeat(5, 0)) gives ten entries, five 1s
// then five 0s, one per target core in order.
std::vector<int32_t> repeat(size_t n, int32_t v) { return std::vector<int32_t>(n, v); }
std::vector<int32_t> concat(std::vector<int32_t> a, const std::vector<int32_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// One placement scenario: the core mode, targets and slot count to launch with, and the worker and
// watchdog counts the scheduler must report.
struct PlacementCase {
  const char* name;
  CoreMode mode;
  std::vector<CoreId> targets;
  int slots;
  size_t workers;
  size_t watchdogs;
  // Usage in target order after each task that finds room; one more task then waits.
  std::vector<std::vector<int32_t>> usageAfter;
  // Cores whose waits are let through to finish one task and make room for the waiting one.
  std::vector<CoreId> release;
};

TEST(SchedulerPlacementTest, LeastUsedCoreFirstThenWaitForTheReleasedOne) {
  const std::vector<CoreId> both = clusterCores({Cluster::Cluster0, Cluster::Cluster1});
  // In "single one slot", the first task takes A ({1, 0}) and the second takes B, the least used
  // ({1, 1}). A third must wait, and releasing B refills B. For Global8, one task raises all ten
  // entries, so both global cores are released to free it.
  const std::vector<PlacementCase> cases = {
      {"single one slot", CoreMode::Single, {kCoreA, kCoreB}, 1, 2, 2, {{1, 0}, {1, 1}}, {kCoreB}},
      {"single two slots", CoreMode::Single, {kCoreA, kCoreB}, 2, 4, 2, {{1, 0}, {1, 1}, {2, 1}, {2, 2}}, {kCoreB}},
      {"multi on both clusters", CoreMode::Multi, both, 1, 2, 2,
       {concat(repeat(5, 1), repeat(5, 0)), repeat(10, 1)}, {kC1G}},
      {"global8 two slots", CoreMode::Global8, both, 2, 2, 1, {repeat(10, 1), repeat(10, 2)}, {kC0G, kC1G}},
      {"global4 on one cluster", CoreMode::Global4, clusterCores({Cluster::Cluster1}), 1, 1, 1, {repeat(5, 1)},
       {kC1G}},
  };
  // Each case gets a fresh Launched, and SCOPED_TRACE tags any failure with the case name.
  for (const PlacementCase& c : cases) {
    SCOPED_TRACE(c.name);
    Launched l(c.mode, c.targets, c.slots);
    ASSERT_EQ(l.status, StatusCode::OK);
    EXPECT_EQ(l.scheduler().getNumWorkers(), c.workers);
    EXPECT_EQ(l.scheduler().getWatchdogs().size(), c.watchdogs);
    EXPECT_EQ(l.usage(), repeat(c.targets.size(), 0));

    std::vector<std::future<bool>> results;
    // Usage is checked after every push before the next one, so each task is placed against a
    // known state and the least-used choice can be seen step by step.
    for (const std::vector<int32_t>& expected : c.usageAfter) {
      results.push_back(l.push());
      EXPECT_TRUE(eventually([&] { return l.usage() == expected; })) << ::testing::PrintToString(l.usage());
    }
    const std::vector<int32_t> full = c.usageAfter.back();
    // One task beyond capacity: an empty queue shows the dispatcher has taken it, and after 30 ms
    // the usage is still `full`, so it is waiting for a core rather than placed.
    results.push_back(l.push());
    ASSERT_TRUE(eventually([&] { return l.queue->size() == 0; }));
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(l.usage(), full);
    for (const auto& r : results) EXPECT_FALSE(isReady(r));

    // Releasing lets exactly one held task through the gate, which frees room for the waiting task
    // only on the released core or cores.
    for (const CoreId& core : c.release) l.gate.release(core);
    ASSERT_TRUE(eventually([&] {
      return std::count_if(results.begin(), results.end(), [](const auto& r) { return isReady(r); }) == 1;
    }));
    // Only the released core had room: the waiting task now fills it again.
    EXPECT_TRUE(eventually([&] { return l.usage() == full; })) << ::testing::PrintToString(l.usage());
    // The last task now holds the refilled core and waits at the still-closed gate.
    EXPECT_FALSE(isReady(results.back()));
    l.gate.open();
    for (auto& r : results) EXPECT_TRUE(testing::bounded("the result of `r`", [&] { return r.get(); }));
    EXPECT_TRUE(eventually([&] { return l.usage() == repeat(c.targets.size(), 0); }));
  }
}

// Two tasks wait on A and B. The third waits for a core until A is released, then takes A, so the
// gate again sees waits on both cores.
TEST(SchedulerPlacementTest, SingleModeWaitsOnTheChosenCores) {
  Launched l(CoreMode::Single, {kCoreA, kCoreB}, 1);
  auto first = l.push();
  auto second = l.push();
  EXPECT_TRUE(l.gate.waitingFor({kCoreA, kCoreB}));
  auto third = l.push();
  l.gate.release(kCoreA);
  EXPECT_TRUE(testing::bounded("the result of `first`", [&] { return first.get(); }));
  EXPECT_TRUE(l.gate.waitingFor({kCoreA, kCoreB}));
  l.gate.open();
  EXPECT_TRUE(testing::bounded("the result of `second`", [&] { return second.get(); }));
  EXPECT_TRUE(testing::bounded("the result of `third`", [&] { return third.get(); }));
}

// Expected worker counts per mode: Single gives slots times cores (3 × 2 = 6, 8 × 1 = 8), while
// the group modes give the listed counts for their targets and slots.
TEST(SchedulerThreadsTest, WorkerCountsByCoreMode) {
  struct Case {
    CoreMode mode;
    std::vector<CoreId> targets;
    int slots;
    size_t workers;
  };
  const std::vector<CoreId> both = clusterCores({Cluster::Cluster0, Cluster::Cluster1});
  const std::vector<Case> cases = {
      {CoreMode::Single, localCores(3), 2, 6},
      {CoreMode::Single, localCores(8), 1, 8},
      {CoreMode::Multi, both, 1, 2},
      {CoreMode::Multi, clusterCores({Cluster::Cluster0}), 2, 2},
      {CoreMode::Global4, both, 2, 4},
      {CoreMode::Global8, both, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    // The snapshot is taken just before the launch, so newThreads counts only the threads this
    // attachment started.
    const std::set<std::string> before = processThreadIds();
    Launched l(c.mode, c.targets, c.slots);
    ASSERT_EQ(l.status, StatusCode::OK);
    EXPECT_EQ(l.scheduler().getNumWorkers(), c.workers);
    // The workers and one dispatcher.
    EXPECT_EQ(newThreads(before), c.workers + 1);
  }
  // Error mode yields no workers at all, and Global with 2 slots over 10 cores yields 2.
  EXPECT_EQ(NPUTaskScheduler::workerCount(CoreMode::Error, 2, 4), 0u);
  EXPECT_EQ(NPUTaskScheduler::workerCount(CoreMode::Global, 2, 10), 2u);
}

// Two increments for Multi on cluster 0's global core leave cluster 0's entries at the slot limit
// of 1 and cluster 1's at 0. A Global8 decrement with slots 2 then zeroes everything without going
// below 0. Single touches only kCoreB, and Error mode leaves it unchanged.
TEST(SchedulerUsageTest, CountsStayWithinZeroAndTheSlotCount) {
  std::map<CoreId, int32_t> usage;
  for (const CoreId& c : clusterCores({Cluster::Cluster0, Cluster::Cluster1})) usage[c] = 0;
  NPUTaskScheduler::updateCoreUsage(true, kC0G, CoreMode::Multi, 1, usage);
  NPUTaskScheduler::updateCoreUsage(true, kC0G, CoreMode::Multi, 1, usage);
  for (const auto& [core, n] : usage) EXPECT_EQ(n, core.cluster == Cluster::Cluster0 ? 1 : 0);
  NPUTaskScheduler::updateCoreUsage(false, kC1G, CoreMode::Global8, 2, usage);
  for (const auto& [core, n] : usage) EXPECT_EQ(n, 0);
  NPUTaskScheduler::updateCoreUsage(true, kCoreB, CoreMode::Single, 2, usage);
  NPUTaskScheduler::updateCoreUsage(true, kCoreB, CoreMode::Error, 2, usage);
  EXPECT_EQ(usage.at(kCoreB), 1);
  EXPECT_EQ(usage.at(kCoreA), 0);
}

// A close wakes a dispatcher that waits for a core: the waiting task fails at once, while
// the running one finishes and delivers its result.
TEST(SchedulerCloseTest, DisposeWakesADispatcherWaitingForACore) {
  Launched l(CoreMode::Single, {kCoreA}, 1);
  auto running = l.push();
  auto waiting = l.push();
  ASSERT_TRUE(l.gate.waitingFor({kCoreA}));
  // An empty queue means the dispatcher already holds `waiting` and is blocked on the core wait,
  // which is the state the dispose must break.
  ASSERT_TRUE(eventually([&] { return l.queue->size() == 0; }));

  // Dispose runs on another thread because it does not return while `running` is still held at the
  // gate.
  auto disposed = std::async(std::launch::async, [&] { return l.acc->dispose(&l.model); });
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(testing::bounded("the result of `waiting`", [&] { return waiting.get(); }));
  EXPECT_FALSE(isReady(running));
  l.gate.release(kCoreA);
  ASSERT_EQ(disposed.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(testing::bounded("the result of `disposed`", [&] { return disposed.get(); }), StatusCode::OK);
  EXPECT_TRUE(testing::bounded("the result of `running`", [&] { return running.get(); }));
}

TEST(SchedulerCloseTest, AFailedTaskClosesTheQueueAndFailsTheWaitingOnes) {
  LogCapture log;
  Launched l(CoreMode::Single, {kCoreA}, 1);
  auto failing = l.push();
  auto waiting = l.push();
  auto queued = l.push();
  ASSERT_TRUE(l.gate.waitingFor({kCoreA}));
  // Passing false makes the held run fail. `waiting` is already with the dispatcher and `queued`
  // is still in the queue, yet both must fail rather than run.
  l.gate.release(kCoreA, 1, false);  // the run times out

  EXPECT_FALSE(testing::bounded("the result of `failing`", [&] { return failing.get(); }));
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(testing::bounded("the result of `waiting`", [&] { return waiting.get(); }));
  ASSERT_EQ(queued.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(testing::bounded("the result of `queued`", [&] { return queued.get(); }));
  EXPECT_FALSE(l.queue->isOpen());
  // The queue is closed, so this push is refused and `pushed` turns false.
  auto refused = l.push();
  EXPECT_FALSE(l.pushed);
  const std::vector<std::string> errors = log.texts(spdlog::level::err);
  EXPECT_EQ(std::count(errors.begin(), errors.end(),
                       "A fatal error occurred while executing the NPU task. Please dispose of the model and "
                       "relaunch it"),
            1);
  // The failed task keeps its count.
  EXPECT_EQ(l.usage(), std::vector<int32_t>{1});

  // Dispose is bounded by a 10 s wait, so a hang fails the test instead of blocking it.
  auto disposed = std::async(std::launch::async, [&] { return l.acc->dispose(&l.model); });
  ASSERT_EQ(disposed.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(testing::bounded("the result of `disposed`", [&] { return disposed.get(); }), StatusCode::OK);
}

TEST(SchedulerCloseTest, ATaskThatFitsNoCoreClosesTheQueue) {
  LogCapture log;
  Launched l(CoreMode::Single, {kCoreA, kCoreB}, 1);
  // Both cores held and a third task waiting for one: the dispatcher cannot reach the
  // unplaceable task yet, so every push below is accepted.
  std::vector<std::future<bool>> held;
  held.push_back(l.push());
  held.push_back(l.push());
  ASSERT_TRUE(l.gate.waitingFor({kCoreA, kCoreB}));
  held.push_back(l.push());
  NPUTask bad = l.model.task();
  bad.core_mode = CoreMode::Error;
  // CoreMode::Error gives no core to place on. This push sits behind the task waiting for a core,
  // so the dispatcher has not rejected it yet.
  auto unplaceable = l.push(std::move(bad));
  std::vector<std::future<bool>> after;
  for (int i = 0; i < 2; ++i) {
    after.push_back(l.push());
    ASSERT_TRUE(l.pushed);
  }
  l.gate.open();
  for (std::future<bool>& f : held) EXPECT_TRUE(testing::bounded("the result of `f`", [&] { return f.get(); }));
  EXPECT_FALSE(testing::bounded("the result of `unplaceable`", [&] { return unplaceable.get(); }));
  // Accepted behind the unplaceable task: failed by the close instead of waiting for ever.
  for (std::future<bool>& f : after) {
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(testing::bounded("the result of `f`", [&] { return f.get(); }));
  }
  EXPECT_FALSE(l.queue->isOpen());
  EXPECT_EQ(log.texts(spdlog::level::err), std::vector<std::string>{"Failed to find available cores."});
  // Refused: the task stays with the caller and has no result to wait for.
  l.push();
  EXPECT_FALSE(l.pushed);
  // Only the three held tasks were posted to the driver; the unplaceable task and the two behind
  // it never reached it.
  EXPECT_EQ(l.driver->count(FakeDriver::Op::Post), 3u);
}

TEST(SchedulerCloseTest, GroupTaskWithoutAGlobalCoreFailsWithNoTargetCores) {
  // Global8 over local cores only: the task is refused by the core search.
  LogCapture log;
  // The model targets only local cores A and B, while the task asks for Global8.
  Launched l(CoreMode::Single, {kCoreA, kCoreB}, 1);
  l.gate.open();
  NPUTask task = l.model.task();
  task.core_mode = CoreMode::Global8;
  auto result = l.push(std::move(task));
  EXPECT_FALSE(testing::bounded("the result of `result`", [&] { return result.get(); }));
  EXPECT_EQ(log.texts(spdlog::level::err), std::vector<std::string>{"Failed to find available cores."});
}

}  // namespace
}  // namespace norvalis
