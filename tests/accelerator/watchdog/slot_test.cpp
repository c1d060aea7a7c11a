// I/O slots: concurrent tasks on one placement, slot offsets, waiting for a free slot, and a
// threaded run over two placements of one model.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "watchdog_rig.h"
#include "support/bounded_wait.h"

namespace norvalis {
namespace {

using namespace norvalis::testing;
using Op = FakeDriver::Op;
using namespace std::chrono_literals;

// kSlotIn and kSlotOut are the op's input and output addresses on each core. Slot 1 adds kSlot1 to
// both, so its input is at 0x110000.
constexpr uint64_t kSlotIn = 0x10000, kSlotOut = 0x20000, kSlot1 = 0x100000;

// Holds every core wait until opened.
class Gate {
 public:
  // The flag is set under the lock and the notify comes after the lock is released. Waiters
  // blocked in pass then see mOpen and return.
  void open() {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mOpen = true;
    }
    mCv.notify_all();
  }
  // Each call counts itself and notifies before blocking, so awaitWaiters can tell that a core
  // wait has been reached. Returning true lets a wait hook built on it report success once the
  // gate opens.
  bool pass() {
    std::unique_lock<std::mutex> lock(mMutex);
    ++mWaiting;
    mCv.notify_all();
    mCv.wait(lock, [&] { return mOpen; });
    return true;
  }
  // Blocks until at least n calls of pass have arrived. The count never falls, so arrivals after
  // open still count.
  void awaitWaiters(int n) {
    std::unique_lock<std::mutex> lock(mMutex);
    mCv.wait(lock, [&] { return mWaiting >= n; });
  }

 private:
  std::mutex mMutex;
  std::condition_variable mCv;
  bool mOpen = false;
  int mWaiting = 0;
};

// Places the op's input and output at the same addresses on every listed core. After loading, it
// replaces op 0's slot offsets with the given list.
struct SlotRig : WatchdogRig {
  explicit SlotRig(std::vector<uint64_t> offsets, std::vector<CoreId> cores = {kC0Core0}) {
    auto& b = builder.bundle();
    std::vector<kvf::SectionDesignation> in, out;
    for (CoreId c : cores) {
      b.core(c);
      in.push_back(at(c, kSlotIn));
      out.push_back(at(c, kSlotOut));
    }
    b.input(uniformInput("in", {1, 1, 64}, 0.5f, in)).output(uniformOutput("out", {1, 1, 64}, 0.5f, out));
    load(cores);
    // The outer list holds one entry, for op 0, whose offsets set the slot count.
    model->slotOffsets() = {std::move(offsets)};
  }
};

// Runs one task on its own thread. Both buffers are 64 bytes, which is one input of shape {1, 1,
// 64}.
struct Job {
  std::vector<int8_t> in = std::vector<int8_t>(64), out = std::vector<int8_t>(64);
  NPUTask task;
  std::future<bool> result;
  std::future<StatusCode> status;

  void start(NPUWatchdog& wd, int8_t fill) {
    std::fill(in.begin(), in.end(), fill);
    task.inputs = {{bufferOf(in)}};
    task.outputs = {{bufferOf(out)}};
    // The future is taken before execute starts on another thread.
    result = task.result.get_future();
    // The lambda captures this, so the Job must stay in place and alive until status has been
    // read.
    status = std::async(std::launch::async, [this, &wd] { return wd.execute(task); });
  }
};

// Keeps the base address of each 64-byte write, one per input dispatch, in call order.
std::vector<uint64_t> inputWrites(FakeDriver& d) {
  std::vector<uint64_t> out;
  for (const auto& c : d.calls(Op::Write)) {
    if (c.size == 64) out.push_back(c.base);
  }
  return out;
}

TEST(WatchdogSlots, SecondTaskOverlapsInTheOtherSlotAndAThirdWaits) {
  SlotRig rig({0, kSlot1});
  Gate gate;
  // Every core wait blocks on the gate, so a started task keeps its slot and the run lock until
  // gate.open.
  rig.driver->setWaitHook([&](CoreId, uint64_t, uint64_t) { return gate.pass(); });
  auto wd = rig.watchdog();
  ASSERT_EQ(wd->getNumSlots(), 2);
  // Clearing the calls leaves only the tasks' own transfers to be counted.
  rig.driver->clearCalls();

  Job a, b, c;
  a.start(*wd, 1);
  gate.awaitWaiters(1);  // A runs in slot 0 and holds the run lock
  b.start(*wd, 2);
  // B's inputs reach slot 1 while A's run goes on.
  for (int i = 0; i < 2000 && inputWrites(*rig.driver).size() < 2; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(inputWrites(*rig.driver), (std::vector<uint64_t>{kSlotIn, kSlotIn + kSlot1}));
  EXPECT_EQ(rig.driver->peek(kSlotIn + kSlot1, 1)[0], 2);
  c.start(*wd, 3);
  // Gives C time to write, so that the absence of a third write means it is waiting for a slot.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(inputWrites(*rig.driver).size(), 2u);  // no free slot for C
  EXPECT_EQ(rig.driver->count(Op::Post), 1u);      // B waits for the run lock

  gate.open();
  for (Job* j : {&a, &b, &c}) {
    EXPECT_EQ(j->status.get(), StatusCode::OK);
    EXPECT_TRUE(j->result.get());
  }
  // Outputs came from each task's slot; C took whichever slot was freed.
  std::vector<uint64_t> reads, expected;
  // Subtracting the base address turns each read into its slot offset. The sorted reads must equal
  // the sorted input slots, one per task.
  for (const auto& call : rig.driver->calls(Op::Read)) reads.push_back(call.base - kSlotOut);
  for (uint64_t w : inputWrites(*rig.driver)) expected.push_back(w - kSlotIn);
  ASSERT_EQ(expected.size(), 3u);
  EXPECT_TRUE(expected[2] == 0 || expected[2] == kSlot1);
  std::sort(reads.begin(), reads.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(reads, expected);
}

TEST(WatchdogSlots, SlotCountFollowsTheFirstOpsOffsets) {
  // Pairs of offsets and the slot count they give: an empty list gives 1 slot and three offsets
  // give 2. isDoubleBuffered holds only when there are 2 slots.
  for (const auto& [offsets, slots] : std::vector<std::pair<std::vector<uint64_t>, int>>{
           {{0}, 1}, {{0, 1}, 2}, {{}, 1}, {{0, 1, 2}, 2}}) {
    SlotRig rig(offsets);
    EXPECT_EQ(rig.watchdog()->getNumSlots(), slots);
    EXPECT_EQ(rig.model->isDoubleBuffered(), slots == 2);
  }
}

TEST(WatchdogSlots, OneSlotRunsTasksOneAfterTheOther) {
  SlotRig rig({0});
  Gate gate;
  rig.driver->setWaitHook([&](CoreId, uint64_t, uint64_t) { return gate.pass(); });
  auto wd = rig.watchdog();
  rig.driver->clearCalls();
  Job a, b;
  a.start(*wd, 1);
  gate.awaitWaiters(1);
  b.start(*wd, 2);
  std::this_thread::sleep_for(50ms);
  // With one slot, B writes nothing while A holds it.
  EXPECT_EQ(inputWrites(*rig.driver), std::vector<uint64_t>{kSlotIn});
  gate.open();
  EXPECT_EQ(testing::bounded("the result of `a.status`", [&] { return a.status.get(); }), StatusCode::OK);
  EXPECT_EQ(testing::bounded("the result of `b.status`", [&] { return b.status.get(); }), StatusCode::OK);
  // B reuses slot 0 once A has finished.
  EXPECT_EQ(inputWrites(*rig.driver), (std::vector<uint64_t>{kSlotIn, kSlotIn}));
}

// Two placements of one model, two slots each, several workers per placement: every task
// completes, the latency table is shared, and nothing races (run under ThreadSanitizer).
TEST(WatchdogSlots, WorkersOnTwoPlacementsShareTheModel) {
  SlotRig rig({0, kSlot1}, {kC0Core0, kC0Core1});
  // Each wait moves the fake clock on by 1000, so the measured finish latency is above zero.
  rig.driver->setWaitHook([&](CoreId, uint64_t, uint64_t) {
    rig.clock.advance(1000);
    return true;
  });
  auto wd0 = rig.watchdog({kC0Core0});
  auto wd1 = rig.watchdog({kC0Core1});
  constexpr int kTasksPerWorker = 40;
  std::vector<std::thread> workers;
  std::atomic<int> ok{0};
  for (int w = 0; w < 6; ++w) {
    workers.emplace_back([&, w] {
      // Odd workers use the core-1 placement and even ones the core-0 placement, three workers
      // each.
      NPUWatchdog& wd = w % 2 ? *wd1 : *wd0;
      for (int i = 0; i < kTasksPerWorker; ++i) {
        std::vector<int8_t> in(64, static_cast<int8_t>(w)), out(64);
        NPUTask task;
        // Step counts cycle through 1, 2, 3.
        task.num_steps = 1 + i % 3;
        task.inputs = {{bufferOf(in)}};
        task.outputs = {{bufferOf(out)}};
        auto result = task.result.get_future();
        if (wd.execute(task) == StatusCode::OK && testing::bounded("the result of `result`", [&] { return result.get(); })) ++ok;
      }
    });
  }
  for (auto& t : workers) testing::joinWithin(t, "the thread `t`");
  EXPECT_EQ(ok.load(), 6 * kTasksPerWorker);
  EXPECT_GT(rig.model->getFinishLatency(0), 0u);
  wd0.reset();
  wd1.reset();
  // Once both watchdogs are destroyed, no host block may remain.
  EXPECT_EQ(rig.driver->liveHostBlocks(), 0u);
}

}  // namespace
}  // namespace norvalis
