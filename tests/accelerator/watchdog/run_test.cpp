// The run sequence of the watchdog: program readiness per load mode, RMEM words, the post,
// time-outs learned from earlier runs on a virtual clock, the time-out path with its reset
// request, and supplementary runs.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "basekit/tracer.h"
#include "support/log_capture.h"
#include "watchdog_rig.h"
#include "support/bounded_wait.h"

namespace norvalis {
namespace {

using namespace norvalis::testing;
using Op = FakeDriver::Op;
using RT = kvf::RmemType;

// Tests the watchdog's execution of one task against a fake driver and a virtual clock. The checks
// cover the program load for each load mode, the RMEM words written before the post, the plain or
// command-queue post, the wait with its time-out, and the latencies learned from the measured run
// time. RunRig builds ops and collects the driver's waits and writes, and runTakes makes each fake
// wait advance the clock so a run measures a chosen time. Time-outs lead to a reset request, and
// supplementary runs patch, write arguments and restore around the run.
constexpr CoreId kGlobal0{Cluster::Cluster0, Core::GlobalCore};
// Times are in nanoseconds, the unit of the clock's sleeps and of the wait time-outs.
constexpr uint64_t kMs = 1'000'000, kSecond = 1'000'000'000;

// One op per call of addOp, on C0/Core0 and C0/Core1, with the given RMEM ids (id = position).
struct RunRig : WatchdogRig {
  // Each RMEM id's index is its position, and a task's rmemValues are read by that same position.
  void addOp(std::vector<RT> rmem = {}) {
    auto& b = builder.bundle().core(kC0Core0).core(kC0Core1);
    for (size_t i = 0; i < rmem.size(); ++i) b.rmem(rmem[i], static_cast<uint32_t>(i));
  }
  // Every run ends `ns` after its post: the first wait moves the virtual clock on by what the
  // early sleep has not yet covered (a negative `ns` sets the clock back).
  void runTakes(int64_t ns) {
    // Returns true, so every wait succeeds. mSlept holds the sleeps already counted, so each wait
    // adds only the part of ns the new sleeps did not cover. For example, after a 135 ms early
    // sleep, ns = 100 ms adds nothing and the run measures 135 ms.
    driver->setWaitHook([this, ns](CoreId, uint64_t, uint64_t) {
      int64_t slept = 0;
      for (int64_t s : clock.sleeps()) slept += s;
      const int64_t sinceLast = slept - mSlept;
      mSlept = slept;
      clock.advance(ns < 0 ? ns : std::max<int64_t>(ns - sinceLast, 0));
      return true;
    });
  }
  int64_t mSlept = 0;
  std::vector<uint64_t> waitTimeouts() const {
    std::vector<uint64_t> out;
    // A Wait call's value is the time-out the watchdog passed.
    for (const auto& c : driver->calls(Op::Wait)) out.push_back(c.value);
    return out;
  }
  // The address of the j-th RMEM id of the op on the core, as placed by load().
  uint64_t rmemAddress(int op, CoreId core, size_t j) { return model->desc(op).mRmemAddresses.at(core).at(j).address; }
  // (address, word) of every 4-byte write.
  std::vector<std::pair<uint64_t, uint32_t>> rmemWrites() const {
    std::vector<std::pair<uint64_t, uint32_t>> out;
    for (const auto& c : driver->calls(Op::Write)) {
      // RMEM words are 4 bytes; writes of any other size are skipped.
      if (c.size != 4) continue;
      uint32_t w = 0;
      // memcpy reads the word in host byte order without an unaligned access.
      std::memcpy(&w, c.payload.data(), 4);
      out.emplace_back(c.base, w);
    }
    return out;
  }
  std::vector<uint64_t> writeAddresses() const {
    std::vector<uint64_t> out;
    for (const auto& c : driver->calls(Op::Write)) out.push_back(c.base);
    return out;
  }
};

// Only the op index and the RMEM values are set; everything else keeps its default.
NPUTask taskFor(int op = 0, std::vector<int> rmemValues = {}) {
  NPUTask t;
  t.npu_op_idx = op;
  t.seq_len_info.rmemValues = std::move(rmemValues);
  return t;
}

StatusCode run(NPUWatchdog& wd, NPUTask task) { return wd.execute(task); }

// ---------------------------------------------------------------------------------------
// Time-outs and latency learning

TEST(WatchdogRun, TimeoutFollowsTheLearnedFinishLatency) {
  // The rule the cases trace: with no latency yet, the wait gets 10 s. A measured run time t gives
  // 0.9 t as early and finish latency, taken when the current value is 0 or higher. The next
  // time-out is ten times the finish latency but at least 1 s, so 2.5 ms learns 2.25 ms and gets
  // the 1 s floor, while 150 ms learns 135 ms and gets 1.35 s.
  struct Case {
    const char* name;
    std::vector<uint64_t> configuredFinish;
    std::vector<int64_t> runs;           // run time of each task
    std::vector<uint64_t> timeouts;      // the wait's time-out of each task
    uint64_t early, finish;              // learned afterwards
  };
  // In the third case, 300 ms would learn 270 ms, above 135 ms, so nothing changes. The 100 ms run
  // cannot measure below the 135 ms early sleep and learns 121.5 ms, giving 1.215 s. A configured
  // 500 ms gives a first time-out of 5 s. A configured list longer than the op count keeps only
  // its first entry, 0, which leaves the 10 s default.
  const std::vector<Case> cases = {
      {"fast first run: floor of 1 s", {}, {2'500'000, 2'500'000}, {10 * kSecond, kSecond}, 2'250'000, 2'250'000},
      {"slow first run: ten times", {}, {150 * kMs, 150 * kMs}, {10 * kSecond, 1'350'000'000}, 135 * kMs, 135 * kMs},
      {"slower run does not raise, faster lowers",
       {},
       {150 * kMs, 300 * kMs, 100 * kMs, 150 * kMs},
       // The early sleep (135 ms) bounds what a faster run can measure.
       {10 * kSecond, 1'350'000'000, 1'350'000'000, 1'215'000'000},
       121'500'000,
       121'500'000},
      {"configured latency", {500 * kMs}, {10 * kMs}, {5 * kSecond}, 9 * kMs, 9 * kMs},
      {"configured list cut to the op count", {0, 700 * kMs}, {10 * kMs}, {10 * kSecond}, 9 * kMs, 9 * kMs},
      {"time below 100 ns learns nothing", {}, {99, 99}, {10 * kSecond, 10 * kSecond}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunRig rig;
    rig.addOp();
    rig.config.finish_latencies = c.configuredFinish;
    rig.load();
    // One placement core, so each task has exactly one wait and runTakes adds its time once.
    auto wd = rig.watchdog({kC0Core0});
    for (int64_t t : c.runs) {
      rig.runTakes(t);
      EXPECT_EQ(run(*wd, taskFor()), StatusCode::OK);
    }
    EXPECT_EQ(rig.waitTimeouts(), c.timeouts);
    EXPECT_EQ(rig.model->getEarlyLatency(0), c.early);
    EXPECT_EQ(rig.model->getFinishLatency(0), c.finish);
  }
}

// A configured early latency of 3 ms is slept once after the post in polling mode. The 10 ms run
// learns 9 ms as finish latency, while 9 ms is not below 3 ms, so the early one stays. In
// interrupt mode the next task adds no sleep and no latency update, leaving the finish latency at
// 9 ms.
TEST(WatchdogRun, PollingSleepsTheEarlyLatencyInterruptModeNeitherSleepsNorLearns) {
  RunRig rig;
  rig.addOp();
  rig.config.early_latencies = {3 * kMs};
  rig.load();
  auto wd = rig.watchdog({kC0Core0});
  rig.runTakes(10 * kMs);

  // Polling: the early latency is slept after the post and before the wait; the time runs
  // from the post.
  ASSERT_EQ(run(*wd, taskFor()), StatusCode::OK);
  EXPECT_EQ(rig.clock.sleeps(), std::vector<int64_t>{3 * kMs});
  EXPECT_EQ(rig.model->getEarlyLatency(0), 3 * kMs);  // 9 ms measured is not lower
  EXPECT_EQ(rig.model->getFinishLatency(0), 9 * kMs);

  rig.driver->setInterruptMode(true);
  // The count of latency updates so far, which the interrupt-mode run must not raise.
  const int calls = rig.model->setLatencyCalls();
  rig.runTakes(kMs);
  ASSERT_EQ(run(*wd, taskFor()), StatusCode::OK);
  EXPECT_EQ(rig.clock.sleeps().size(), 1u);
  EXPECT_EQ(rig.model->setLatencyCalls(), calls);
  EXPECT_EQ(rig.model->getFinishLatency(0), 9 * kMs);
}

// The early sleep ends no later than the early latency although the timer may fire up to the
// thread's timer slack late: it is shortened by the slack, and skipped when not longer.
TEST(WatchdogRun, EarlySleepAllowsForTheTimerSlack) {
  struct Case {
    int64_t early, slack;
    std::vector<int64_t> sleeps;
  };
  // Slack 50 µs turns 3 ms into a 2.95 ms sleep and 1 µs into 2.999 ms. An early latency equal to
  // the slack (50 µs) or below it (100 ns) sleeps not at all.
  const Case cases[] = {
      {3 * kMs, 50'000, {3 * kMs - 50'000}},
      {3 * kMs, 1'000, {3 * kMs - 1'000}},
      {50'000, 50'000, {}},
      {100, 50'000, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.early << " " << c.slack);
    RunRig rig;
    rig.addOp();
    rig.config.early_latencies = {static_cast<uint64_t>(c.early)};
    rig.load();
    rig.clock.setTimerSlack(c.slack);
    auto wd = rig.watchdog({kC0Core0});
    rig.runTakes(10 * kMs);
    ASSERT_EQ(run(*wd, taskFor()), StatusCode::OK);
    EXPECT_EQ(rig.clock.sleeps(), c.sleeps);
  }
}

// runTakes(-5 ms) sets the clock back, so the time from the post is negative. The finish latency
// learned is 0 rather than a huge unsigned value, and with 0 the next wait still gets the 10 s
// default.
TEST(WatchdogRun, ClockGoingBackLearnsZeroNotAWrappedTime) {
  RunRig rig;
  rig.addOp();
  rig.load();
  auto wd = rig.watchdog({kC0Core0});
  rig.runTakes(-5 * kMs);
  ASSERT_EQ(run(*wd, taskFor()), StatusCode::OK);
  EXPECT_EQ(rig.model->getFinishLatency(0), 0u);
  rig.runTakes(kMs);
  ASSERT_EQ(run(*wd, taskFor()), StatusCode::OK);
  EXPECT_EQ(rig.waitTimeouts(), (std::vector<uint64_t>{10 * kSecond, 10 * kSecond}));
}

// Both cores' waits fail after 20 ms each. Each core logs its own timeout line, yet only one reset
// request is queued, matching the first core's line, and the future's value is false with no
// latency learned. When the sleep-on-timeout variable is present, even empty, the thread also
// sleeps once for 864000 s on the virtual clock.
TEST(WatchdogRun, TimeoutLogsEveryCoreAndRequestsOneReset) {
  for (bool sleepOnTimeout : {false, true}) {
    SCOPED_TRACE(sleepOnTimeout);
    RunRig rig;
    rig.addOp();
    rig.load({kC0Core0, kC0Core1});
    if (sleepOnTimeout) rig.env.set(NPUWatchdog::kSleepOnTimeoutEnv, "");
    auto wd = rig.watchdog({kC0Core0, kC0Core1});
    // Returning false makes every wait time out.
    rig.driver->setWaitHook([&](CoreId, uint64_t, uint64_t) {
      rig.clock.advance(20 * kMs);
      return false;
    });
    NPUTask task = taskFor();
    auto result = task.result.get_future();
    LogCapture cap;
    EXPECT_EQ(wd->execute(task), StatusCode::Acc_NPUTimeout);
    EXPECT_FALSE(testing::bounded("the result of `result`", [&] { return result.get(); }));
    EXPECT_EQ(cap.texts(spdlog::level::err),
              (std::vector<std::string>{"[10001] Timeout occurred", "[10002] Timeout occurred"}));
    // Both cores were waited for, on their own status registers.
    const auto waits = rig.driver->calls(Op::Wait);
    // The first core's time-out does not stop the wait for the second core.
    ASSERT_EQ(waits.size(), 2u);
    EXPECT_EQ(waits[0].base, rig.model->desc(0).mCoreRegisters.at(kC0Core0).statusRegister);
    EXPECT_EQ(waits[1].base, rig.model->desc(0).mCoreRegisters.at(kC0Core1).statusRegister);
    EXPECT_EQ(rig.acc->getPendingResetRequests(), std::vector<int32_t>{0x10001});
    EXPECT_EQ(rig.model->setLatencyCalls(), 0);
    EXPECT_EQ(rig.clock.sleeps(),
              sleepOnTimeout ? std::vector<int64_t>{864000LL * 1'000'000'000LL} : std::vector<int64_t>{});
  }
}

// Only Core1's wait fails, so only its line is logged and its value is the reset request.
TEST(WatchdogRun, SecondCoreTimingOutIsTheOneReported) {
  RunRig rig;
  rig.addOp();
  rig.load({kC0Core0, kC0Core1});
  auto wd = rig.watchdog({kC0Core0, kC0Core1});
  rig.driver->setWaitHook([](CoreId core, uint64_t, uint64_t) { return core != kC0Core1; });
  LogCapture cap;
  EXPECT_EQ(run(*wd, taskFor()), StatusCode::Acc_NPUTimeout);
  EXPECT_EQ(cap.texts(spdlog::level::err), std::vector<std::string>{"[10002] Timeout occurred"});
  EXPECT_EQ(rig.acc->getPendingResetRequests(), std::vector<int32_t>{0x10002});
}

// The watchdog reports to a real accelerator built on a fake driver whose every wait fails, so the
// request reaches that accelerator's own reset thread. The watchdog is destroyed first; then up to
// 2000 polls of 1 ms wait for the reset count to become 1.
TEST(WatchdogRun, ResetThreadServesTheRequest) {
  // Served by a running reset thread of an accelerator with no models: one cycle begins.
  auto d = std::make_unique<FakeDriver>();
  // A raw pointer is kept before ownership moves into the accelerator, which lives to the end of
  // the test.
  FakeDriver* driver = d.get();
  auto acc = AcceleratorImpl::createWithDriver(std::move(d), "Kelta2");
  RunRig rig;
  rig.addOp();
  rig.load();
  driver->setWaitResult(false);
  {
    // Built directly instead of through rig.watchdog, so it reports to acc rather than to the
    // rig's accelerator.
    NPUWatchdog wd(rig.model.get(), acc.get(), {kC0Core0}, 0, rig.clock, rig.env);
    LogCapture cap;
    EXPECT_EQ(run(wd, taskFor()), StatusCode::Acc_NPUTimeout);
  }
  for (int i = 0; i < 2000 && acc->getResetCount() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(acc->getResetCount(), 1);
}

// ---------------------------------------------------------------------------------------
// Program readiness

constexpr uint64_t kSegA = 0x2000, kSegB = 0x3000, kSegC = 0x2100;

// Two ops share one set of segments. The default puts the first and third at kSegA and kSegC on
// C0/Core0 and the second at kSegB on C1/Core0, off every placement used here, so kSegB is never
// written. Segments are added after load() and point into image, which the rig owns.
struct ProgramRig : RunRig {
  explicit ProgramRig(int32_t mode, std::vector<CoreId> segmentCores = {kC0Core0, kC1Core0, kC0Core0}) {
    addOp();
    addOp();
    load();
    const uint64_t addresses[] = {kSegA, kSegB, kSegC};
    // Every op's binary gets the same load mode and segments.
    for (auto& bin : model->binBuffers()) {
      bin.load_mode = mode;
      for (size_t i = 0; i < segmentCores.size(); ++i)
        bin.segments.push_back({image.data(), image.size(), segmentCores[i], addresses[i]});
    }
  }
  std::vector<uint8_t> image = patternBytes(64, 9);
};

// Modes 1 and 3 write the placement's segments in list order and then run. Mode 0 writes nothing.
// Mode 2 writes only the first segment, kSegA, and needs an extra post and wait before the run's
// own.
TEST(WatchdogRun, ProgramReadinessPerLoadMode) {
  struct Case {
    int32_t mode;
    std::vector<uint64_t> writes;  // of one task
    std::vector<Op> sequence;       // posts and waits of one task
  };
  for (const Case& c : {Case{0, {}, {Op::Post, Op::Wait}},
                        Case{1, {kSegA, kSegC}, {Op::Post, Op::Wait}},
                        Case{3, {kSegA, kSegC}, {Op::Post, Op::Wait}},
                        Case{2, {kSegA}, {Op::Post, Op::Wait, Op::Post, Op::Wait}}}) {
    SCOPED_TRACE(c.mode);
    ProgramRig rig(c.mode);
    auto wd = rig.watchdog({kC0Core0});
    // Calls from loading are dropped, so the writes belong to this task.
    rig.driver->clearCalls();
    ASSERT_EQ(run(*wd, taskFor()), StatusCode::OK);
    EXPECT_EQ(rig.writeAddresses(), c.writes);
    std::vector<Op> seq;
    for (const auto& call : rig.driver->calls()) {
      if (call.op == Op::Post || call.op == Op::Wait) seq.push_back(call.op);
    }
    EXPECT_EQ(seq, c.sequence);
    if (c.mode == 2) {
      // The loader runs on the placement with the fixed 10 s time-out.
      EXPECT_EQ(rig.waitTimeouts().front(), 10 * kSecond);
    }
  }
}

// Two tasks of the same op: with handle -1 the segments are written for the first only, with
// handle 0 for both. Either way, a different op in between makes op 0 load again.
TEST(WatchdogRun, UnchangedOpIsLoadedOnceOnlyWithTheChipsHandle) {
  struct Case {
    int handle;
    std::vector<uint64_t> writes;
  };
  for (const Case& c : {Case{-1, {kSegA, kSegC}}, Case{0, {kSegA, kSegC, kSegA, kSegC}}}) {
    SCOPED_TRACE(c.handle);
    ProgramRig rig(1);
    rig.model->setMemoryHandle(kC0Core0, c.handle);
    auto wd = rig.watchdog({kC0Core0});
    rig.driver->clearCalls();
    ASSERT_EQ(run(*wd, taskFor(0)), StatusCode::OK);
    ASSERT_EQ(run(*wd, taskFor(0)), StatusCode::OK);
    EXPECT_EQ(rig.writeAddresses(), c.writes);
    // Another op in between is loaded, and the first one again after it.
    rig.driver->clearCalls();
    ASSERT_EQ(run(*wd, taskFor(1)), StatusCode::OK);
    ASSERT_EQ(run(*wd, taskFor(0)), StatusCode::OK);
    EXPECT_EQ(rig.writeAddresses(), (std::vector<uint64_t>{kSegA, kSegC, kSegA, kSegC}));
  }
}

// Mode 2 with its only segment off the placement finds nothing to start from and posts nothing. A
// failed mode-2 loader wait times out with its own message and reset request, and the run itself
// is never posted. A short segment write fails the task in modes 1 and 2, and because the op is
// not taken as loaded, the next task writes again from kSegA.
TEST(WatchdogRun, ProgramFailures) {
  {
    ProgramRig rig(2, {kC1Core0});
    auto wd = rig.watchdog({kC0Core0});
    LogCapture cap;
    EXPECT_EQ(run(*wd, taskFor()), StatusCode::Acc_NoIMemInitFound);
    EXPECT_EQ(cap.texts(spdlog::level::err), std::vector<std::string>{"No IMEM_INIT found"});
    EXPECT_EQ(rig.driver->count(Op::Post), 0u);
  }
  {
    ProgramRig rig(2);
    auto wd = rig.watchdog({kC0Core0});
    rig.driver->setWaitResult(false);
    LogCapture cap;
    EXPECT_EQ(run(*wd, taskFor()), StatusCode::Acc_NPUTimeout);
    EXPECT_EQ(cap.texts(spdlog::level::err), std::vector<std::string>{"[10001] Timeout occurred while init imem..."});
    EXPECT_EQ(rig.acc->getPendingResetRequests(), std::vector<int32_t>{0x10001});
    EXPECT_EQ(rig.driver->count(Op::Post), 1u);  // the loader's, not the run's
  }
  for (int32_t mode : {1, 2}) {
    ProgramRig rig(mode);
    rig.driver->failTransfer(Op::Write, kSegA, 3);
    auto wd = rig.watchdog({kC0Core0});
    EXPECT_EQ(run(*wd, taskFor()), StatusCode::Driver_FailedToWriteMemoryBuffer);
    // A failed load is tried again by the next task.
    rig.driver->clearCalls();
    EXPECT_EQ(run(*wd, taskFor()), StatusCode::OK);
    EXPECT_EQ(rig.writeAddresses().front(), kSegA);
  }
}

// A segment without data (a dummy section) is zeros: written chunk by chunk from one cleared
// host block of at most 1 MiB, whatever its size; a short chunk fails the run and frees it.
TEST(WatchdogRun, SegmentWithoutDataIsWrittenAsZerosInChunks) {
  // 0x250000 bytes in chunks of 0x100000 give two full chunks and 0x50000. The pattern poked at
  // kAt + 0x1ffff0 lies in the second chunk and must read back as zeros. With failing = 1 the
  // second chunk transfers only 5 bytes, so no third chunk follows.
  constexpr uint64_t kAt = 0x100000, kSize = 0x250000;
  for (int failing : {-1, 1}) {
    SCOPED_TRACE(failing);
    ProgramRig rig(1, {});
    // One segment with no data pointer replaces the image segments.
    for (auto& bin : rig.model->binBuffers()) bin.segments = {{nullptr, kSize, kC0Core0, kAt}};
    const std::vector<uint8_t> old = patternBytes(32, 7);
    rig.driver->poke(kAt + 0x1ffff0, old.data(), old.size());
    if (failing >= 0) rig.driver->failTransfer(Op::Write, kAt, 5, failing);
    auto wd = rig.watchdog({kC0Core0});
    rig.driver->clearCalls();
    ASSERT_EQ(run(*wd, taskFor()),
              failing < 0 ? StatusCode::OK : StatusCode::Driver_FailedToWriteMemoryBuffer);

    std::vector<std::pair<uint64_t, uint64_t>> chunks;  // offset, size
    for (const auto& c : rig.driver->calls(Op::Write)) {
      if (c.base != kAt) continue;
      chunks.emplace_back(c.offset, c.size);
      // Every chunk's payload is all zeros.
      EXPECT_EQ(std::count(c.payload.begin(), c.payload.end(), 0), static_cast<ptrdiff_t>(c.size));
    }
    using Chunks = std::vector<std::pair<uint64_t, uint64_t>>;
    const Chunks all{{0, 0x100000}, {0x100000, 0x100000}, {0x200000, 0x50000}};
    EXPECT_EQ(chunks, failing < 0 ? all : Chunks(all.begin(), all.begin() + 2));
    ASSERT_EQ(rig.driver->count(Op::AllocHost), 1u);
    EXPECT_EQ(rig.driver->calls(Op::AllocHost)[0].size, 0x100000u);
    EXPECT_EQ(rig.driver->count(Op::FreeHost), 1u);
    if (failing < 0) {
      EXPECT_EQ(rig.driver->peek(kAt + 0x1ffff0, 32), std::vector<uint8_t>(32, 0));
    }
  }
}

// ---------------------------------------------------------------------------------------
// RMEM words and the post

TEST(WatchdogRun, RmemWordsByTypeAndTheActivationOffsetPerSlot) {
  // Op 0's positions 0..6 carry values 11..17. SequenceLength, CacheSize and CacheWindowSize take
  // the value at their own position (11, 12, 15). DramActivationOffset takes the op's offset for
  // the slot (0x100 in slot 0) instead of its value. CacheTailStart, the command-queue flag and
  // CacheClearSize write nothing.
  RunRig rig;
  rig.addOp({RT::SequenceLength, RT::CacheSize, RT::CacheTailStart, RT::DramActivationOffset, RT::CacheWindowSize,
             RT::FramebufferCommandQueueFlag, RT::CacheClearSize});
  rig.addOp({RT::SequenceLength, RT::CacheSize, RT::CacheTailStart, RT::DramActivationOffset});
  rig.load();
  // Offsets are indexed by op and then slot: op 0 has 0x100 and 0x200000, op 1 has 0x300 and
  // 0x400000; two entries per op give two slots.
  rig.model->slotOffsets() = {{0x100, 0x200000}, {0x300, 0x400000}};
  auto wd = rig.watchdog({kC0Core0});
  ASSERT_EQ(wd->getNumSlots(), 2);
  // Op 0's FramebufferCommandQueueFlag id makes the watchdog use the command queue.
  ASSERT_TRUE(wd->usesCommandQueue());
  auto addr = [&](int op, size_t j) { return rig.rmemAddress(op, kC0Core0, j); };
  const std::vector<int> values = {11, 12, 13, 14, 15, 16, 17};

  rig.driver->clearCalls();
  ASSERT_EQ(wd->infer(*std::make_unique<NPUTask>(taskFor(0, values)), 0), StatusCode::OK);
  EXPECT_EQ(rig.rmemWrites(), (std::vector<std::pair<uint64_t, uint32_t>>{
                                  {addr(0, 0), 11}, {addr(0, 1), 12}, {addr(0, 3), 0x100}, {addr(0, 4), 15}}));
  // Two slots and the command-queue flag: the post carries the slot's offset.
  auto cq = rig.driver->calls(Op::PostCQ);
  ASSERT_EQ(cq.size(), 1u);
  EXPECT_EQ(cq[0].value, 0x100u);
  EXPECT_EQ(cq[0].cores, std::vector<CoreId>{kC0Core0});
  EXPECT_EQ(rig.driver->count(Op::Post), 0u);

  struct Step {
    int op;
    int slot;
    std::vector<std::pair<uint64_t, uint32_t>> activation;
  };
  // The activation word is written only when the op or slot differs from the last one written. A
  // repeat of op 0 in the same slot writes nothing, while op 0 after op 1 writes again.
  for (const Step& s : {Step{0, 0, {}},                       // same slot: not written again
                        Step{0, 1, {{addr(0, 3), 0x200000}}},  // slot change
                        Step{0, 1, {}},
                        Step{1, 1, {{addr(1, 3), 0x400000}}},  // another op's offset of the slot
                        Step{0, 1, {{addr(0, 3), 0x200000}}}}) {
    SCOPED_TRACE(::testing::Message() << "op " << s.op << " slot " << s.slot);
    rig.driver->clearCalls();
    ASSERT_EQ(wd->infer(*std::make_unique<NPUTask>(taskFor(s.op, values)), s.slot), StatusCode::OK);
    std::vector<std::pair<uint64_t, uint32_t>> activation;
    for (const auto& w : rig.rmemWrites()) {
      if (w.first == addr(0, 3)) activation.push_back(w);
    }
    EXPECT_EQ(activation, s.activation);
  }
}

// The command-queue post needs both the flag and more than one slot. The flag without slot
// offsets, or two slots without the flag, both post plainly.
TEST(WatchdogRun, PlainPostWithOneSlotOrWithoutTheFlag) {
  for (bool twoSlots : {false, true}) {
    RunRig rig;
    rig.addOp(twoSlots ? std::vector<RT>{} : std::vector<RT>{RT::FramebufferCommandQueueFlag});
    rig.load();
    if (twoSlots) rig.model->slotOffsets() = {{0, 0x1000}};
    auto wd = rig.watchdog({kC0Core0});
    EXPECT_EQ(wd->usesCommandQueue(), !twoSlots);
    ASSERT_EQ(run(*wd, taskFor()), StatusCode::OK);
    EXPECT_EQ(rig.driver->count(Op::Post), 1u);
    EXPECT_EQ(rig.driver->count(Op::PostCQ), 0u);
  }
}

// In multi mode with the global core as placement, the SequenceLength value goes to the placement
// core only. The slot offset 0xabc goes to each load target of cluster 0 in load order (Core0,
// Core1, global) and not to kC1Core0.
TEST(WatchdogRun, GlobalCoresActivationOffsetGoesToEveryTargetOfItsCluster) {
  RunRig rig;
  rig.builder.bundle()
      .core(kGlobal0, CoreMode::Multi)
      .core(kC0Core0, CoreMode::Multi)
      .core(kC0Core1, CoreMode::Multi)
      .rmem(RT::SequenceLength, 0)
      .rmem(RT::DramActivationOffset, 1);
  rig.config.setMultiCoreMode({Cluster::Cluster0});
  rig.load({kC0Core0, kC0Core1, kGlobal0, kC1Core0});
  rig.model->slotOffsets() = {{0xabc}};
  auto wd = rig.watchdog({kGlobal0});
  rig.driver->clearCalls();
  ASSERT_EQ(run(*wd, taskFor(0, {5, 6})), StatusCode::OK);
  auto addr = [&](CoreId c, size_t j) { return rig.rmemAddress(0, c, j); };
  EXPECT_EQ(rig.rmemWrites(), (std::vector<std::pair<uint64_t, uint32_t>>{{addr(kGlobal0, 0), 5},
                                                                           {addr(kC0Core0, 1), 0xabc},
                                                                           {addr(kC0Core1, 1), 0xabc},
                                                                           {addr(kGlobal0, 1), 0xabc}}));

  // A target core of the cluster without the RMEM id is refused rather than read past.
  RunRig broken;
  // Core1 is a load target but has no RMEM ids in this bundle, so writing its activation offset
  // finds 0 addresses and the task fails as a broken model.
  broken.builder.bundle()
      .core(kGlobal0, CoreMode::Multi)
      .core(kC0Core0, CoreMode::Multi)
      .rmem(RT::DramActivationOffset, 0);
  broken.config.setMultiCoreMode({Cluster::Cluster0});
  broken.load({kC0Core0, kC0Core1, kGlobal0});
  auto wd2 = broken.watchdog({kGlobal0});
  LogCapture cap;
  EXPECT_EQ(run(*wd2, taskFor()), StatusCode::Model_BrokenKVF);
  EXPECT_EQ(cap.texts(spdlog::level::err), std::vector<std::string>{"[0x10002] No RMEM address at position 0 (0 addresses)"});
}

// Types that are never written from a task value are refused with the type's number in the
// message, and nothing is posted. An RMEM id whose position has no value (two ids, one value) is
// refused the same way. A word write cut to 2 of 4 bytes is a driver failure.
TEST(WatchdogRun, RmemRefusals) {
  struct Case {
    std::vector<RT> types;
    std::vector<int> values;
    StatusCode status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{RT::SkipLastLayers}, {0}, StatusCode::Model_InvalidRmemType, "Failed to write RMEM: Invalid RmemType, 0xc"},
      {{RT::DramBaseOffset}, {0}, StatusCode::Model_InvalidRmemType, "Failed to write RMEM: Invalid RmemType, 0x0"},
      {{RT::BatchId}, {0}, StatusCode::Model_InvalidRmemType, "Failed to write RMEM: Invalid RmemType, 0xf"},
      {{RT::SequenceLength, RT::CacheSize},
       {4},
       StatusCode::Model_InvalidRmemType,
       "Failed to write RMEM: no value at position 1 for RmemType 0x2 (1 values)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    RunRig rig;
    rig.addOp(c.types);
    rig.load();
    auto wd = rig.watchdog({kC0Core0});
    LogCapture cap;
    EXPECT_EQ(run(*wd, taskFor(0, c.values)), c.status);
    EXPECT_EQ(cap.texts(spdlog::level::err), std::vector<std::string>{c.message});
    EXPECT_EQ(rig.driver->count(Op::Post), 0u);
  }
  {
    RunRig rig;
    rig.addOp({RT::SequenceLength});
    rig.load();
    auto wd = rig.watchdog({kC0Core0});
    rig.driver->failTransfer(Op::Write, rig.rmemAddress(0, kC0Core0, 0), 2);
    LogCapture cap;
    EXPECT_EQ(run(*wd, taskFor(0, {1})), StatusCode::Driver_FailedToWriteMemoryBuffer);
    EXPECT_EQ(cap.texts(spdlog::level::err), std::vector<std::string>{"Failed to write RMEM: (nwritten=2) != 4"});
  }
}

// ---------------------------------------------------------------------------------------
// Supplementary runs

TEST(WatchdogRun, SupplementaryRunPatchesWritesArgumentsAndRestores) {
  // The op's types at positions 0..4 are CacheTailStart, SequenceLength, CacheTailSize,
  // CacheTailStart and DramActivationOffset. Record 1 names CacheTailSize, CacheTailStart and
  // CacheTailStart with arguments 70, 80 and 90. Position 2 gets 70, and both CacheTailStart ids
  // (0 and 3) get 80 from the first CacheTailStart in the record, so 90 is never used.
  // SequenceLength and the activation offset are not written.
  RunRig rig;
  rig.addOp({RT::CacheTailStart, RT::SequenceLength, RT::CacheTailSize, RT::CacheTailStart, RT::DramActivationOffset});
  rig.load({kC0Core0, kC0Core1});
  const auto patch = patternBytes(32, 3), restore0 = patternBytes(32, 4), restore1 = patternBytes(16, 5);
  rig.model->binBuffers()[0].load_mode = 1;
  // Records are indexed by op and then by supplementary_idx, and record 0 is empty. The patch for
  // kC1Core0 lies off the placement and is skipped.
  rig.model->supplementary() = {{SupplementaryRecord{},
                                 SupplementaryRecord{{{patch.data(), patch.size(), kC0Core1, 0x5000},
                                                      {patch.data(), patch.size(), kC1Core0, 0x6000},
                                                      {patch.data(), patch.size(), kC0Core0, 0x5100}},
                                                     {RT::CacheTailSize, RT::CacheTailStart, RT::CacheTailStart}}}};
  // Restore blocks are likewise kept per op. The kC1Core0 block is skipped, and the others are
  // written core by core of the placement, Core0's first.
  rig.model->restore() = {{{restore0.data(), restore0.size(), kC0Core1, 0x5000},
                           {restore1.data(), restore1.size(), kC1Core0, 0x6000},
                           {restore0.data(), restore0.size(), kC0Core0, 0x5100}}};
  auto wd = rig.watchdog({kC0Core0, kC0Core1});
  rig.driver->clearCalls();
  NPUTask task = taskFor();
  task.is_supplementary = true;
  task.supplementary_idx = 1;
  task.rmem_args = {70, 80, 90};
  task.num_steps = 1;
  auto result = task.result.get_future();
  ASSERT_EQ(wd->execute(task), StatusCode::OK);
  EXPECT_TRUE(testing::bounded("the result of `result`", [&] { return result.get(); }));

  std::vector<std::pair<uint64_t, size_t>> writes;
  for (const auto& c : rig.driver->calls(Op::Write)) writes.emplace_back(c.base, c.size);
  auto r = [&](CoreId core, size_t j) { return std::pair<uint64_t, size_t>{rig.rmemAddress(0, core, j), 4}; };
  const std::vector<std::pair<uint64_t, size_t>> expected = {
      // The patch of the placement's cores, in list order (not the normal program).
      {0x5000, 32}, {0x5100, 32},
      // Argument k at every RMEM id of the k-th type (the first position of a repeated type).
      r(kC0Core0, 0), r(kC0Core0, 2), r(kC0Core0, 3), r(kC0Core1, 0), r(kC0Core1, 2), r(kC0Core1, 3),
      // The restore, core by core of the placement.
      {0x5100, 32}, {0x5000, 32}};
  EXPECT_EQ(writes, expected);
  const std::vector<std::pair<uint64_t, uint32_t>> words = {
      {rig.rmemAddress(0, kC0Core0, 0), 80}, {rig.rmemAddress(0, kC0Core0, 2), 70}, {rig.rmemAddress(0, kC0Core0, 3), 80},
      {rig.rmemAddress(0, kC0Core1, 0), 80}, {rig.rmemAddress(0, kC0Core1, 2), 70}, {rig.rmemAddress(0, kC0Core1, 3), 80}};
  EXPECT_EQ(rig.rmemWrites(), words);
  EXPECT_EQ(rig.driver->peek(0x5000, 32), restore0);
  // A supplementary run learns no latency.
  EXPECT_EQ(rig.model->setLatencyCalls(), 0);

  // The next ordinary task of the op writes its activation offset.
  rig.driver->clearCalls();
  // Five zero values cover every RMEM position of the op, so no position lacks a value.
  ASSERT_EQ(run(*wd, taskFor(0, {0, 0, 0, 0, 0})), StatusCode::OK);
  bool activation = false;
  for (const auto& w : rig.rmemWrites()) activation |= w.first == rig.rmemAddress(0, kC0Core0, 4);
  EXPECT_TRUE(activation);
}

// An index past the op's records, a missing argument for a type the op has, and a failed restore
// write each end the task with their own status and message.
TEST(WatchdogRun, SupplementaryFailures) {
  auto rigWith = [](RunRig& rig) {
    // The first RMEM id is of a type no record names: passed over before the one refused.
    rig.addOp({RT::SequenceLength, RT::CacheTailStart});
    rig.load();
  };
  {
    RunRig rig;
    rigWith(rig);
    rig.model->supplementary() = {{SupplementaryRecord{}}};
    auto wd = rig.watchdog({kC0Core0});
    NPUTask task = taskFor();
    task.is_supplementary = true;
    task.supplementary_idx = 1;
    LogCapture cap;
    EXPECT_EQ(wd->execute(task), StatusCode::Model_InvalidSupplementary);
    EXPECT_EQ(cap.texts(spdlog::level::err), std::vector<std::string>{"NPU op 0 has no supplementary record 1"});
  }
  {
    RunRig rig;
    rigWith(rig);
    // CacheTailSize has no RMEM id on this op and is passed over. CacheTailStart, the second type,
    // needs argument 1, but only one argument is given.
    rig.model->supplementary() = {{SupplementaryRecord{{}, {RT::CacheTailSize, RT::CacheTailStart}}}};
    auto wd = rig.watchdog({kC0Core0});
    NPUTask task = taskFor();
    task.is_supplementary = true;
    task.rmem_args = {1};
    LogCapture cap;
    EXPECT_EQ(wd->execute(task), StatusCode::Model_InvalidRmemType);
    EXPECT_EQ(cap.texts(spdlog::level::err),
              std::vector<std::string>{"Failed to write RMEM: no argument 1 for RmemType 0x3 (1 arguments)"});
  }
  {
    RunRig rig;
    rigWith(rig);
    const auto bytes = patternBytes(8, 1);
    rig.model->supplementary() = {{SupplementaryRecord{}}};
    rig.model->restore() = {{{bytes.data(), bytes.size(), kC0Core0, 0x7000}}};
    // The restore write at 0x7000 moves only 1 of its 8 bytes.
    rig.driver->failTransfer(Op::Write, 0x7000, 1);
    auto wd = rig.watchdog({kC0Core0});
    NPUTask task = taskFor();
    task.is_supplementary = true;
    LogCapture cap;
    EXPECT_EQ(wd->execute(task), StatusCode::Driver_FailedToWriteMemoryBuffer);
    EXPECT_EQ(cap.texts(spdlog::level::err), std::vector<std::string>{"Failed to re-upload IMEM"});
  }
}

// ---------------------------------------------------------------------------------------

TEST(WatchdogRun, TraceEventsOfOneTask) {
  // A task with an input, an output, a program segment and an RMEM word leaves each phase's event
  // name twice in the trace. The order is copy in, binary copy, RMEM write, and the run with the
  // core wait nested inside, then copy out.
  RunRig rig;
  rig.builder.bundle()
      .core(kC0Core0)
      .input(uniformInput("in", {1, 1, 8}, 0.5f, {at(kC0Core0, 0x1000)}))
      .output(uniformOutput("out", {1, 1, 8}, 0.5f, {at(kC0Core0, 0x2000)}))
      .rmem(RT::SequenceLength, 0);
  rig.load();
  const auto image = patternBytes(16, 1);
  // Load mode 1 with one 16-byte segment, so the binary is copied before the run.
  rig.model->binBuffers()[0] = {1, {{image.data(), image.size(), kC0Core0, 0x3000}}};
  auto wd = rig.watchdog({kC0Core0});
  std::vector<int8_t> in(8), out(8);
  NPUTask task = taskFor(0, {1});
  task.inputs = {{bufferOf(in)}};
  task.outputs = {{bufferOf(out)}};

  const std::string path = rig.dir.file("trace.json");
  ASSERT_TRUE(basekit::traceEventTracer.start(path.c_str()));
  ASSERT_EQ(wd->execute(task), StatusCode::OK);
  basekit::traceEventTracer.stop();
  std::ifstream f(path);
  const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<std::string> names;
  // Takes the string after each "name" key; the scan relies on names having no escaped quotes.
  for (size_t p = 0; (p = text.find("\"name\"", p)) != std::string::npos; ++p) {
    const size_t a = text.find('"', text.find(':', p)) + 1;
    names.push_back(text.substr(a, text.find('"', a) - a));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"copy to npu", "copy to npu", "copy npu binary", "copy npu binary",
                                             "init rmem", "init rmem", "run npu", "wait core", "wait core", "run npu",
                                             "copy from npu", "copy from npu"}));
}

}  // namespace
}  // namespace norvalis
