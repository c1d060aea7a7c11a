// Supplementary runs, cache rearrangement, reset and the tail operations, seen in the RMEM
// words and program writes the recording driver logs under the real accelerator.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <functional>
#include <future>
#include <thread>

#include "kv_cache_rig.h"
#include "support/bounded_wait.h"

namespace norvalis::testing {
namespace {

using RT = kvf::RmemType;
using Op = FakeDriver::Op;

// Builds the vector rearrangeArgs is compared with, one entry per rearrangement type in argument
// order.
std::vector<int64_t> words(std::initializer_list<int64_t> v) { return v; }
// What rearrangeArgs returns when no word of any rearrangement type was written, that is, when no
// program ran.
const std::vector<int64_t> kNoRun(8, -1);

// Only the cache-flagged sequence length counts, giving 1024, while the plain entry's 4096 is
// ignored; bundle 1 does not exist, and an index past the end or a negative one gives 0 rather
// than failing.
TEST(KvCacheModel, MaxCacheCountsOnlyCacheEntriesAndChunkIsTheInputPeSize) {
  CacheRig rig;
  EXPECT_EQ(rig.model->getMaxCacheSize(0), kMaxCache);
  EXPECT_EQ(rig.model->getMaxCacheSize(1), 0u);
  EXPECT_EQ(rig.model->getMaxCacheSize(-1), 0u);
  // The chunk the tail operations round to is the first input's pe_size, which the rig sets to
  // kChunk (64).
  EXPECT_EQ(rig.model->getNPUOpDescs().front().mInputReposInfos.front().pe_size, kChunk);
  // All three areas are recorded in container order, far_cache on the unused core included;
  // layer_hash is the fnv1aHex of the area name.
  ASSERT_EQ(rig.model->getCacheRecords().size(), 3u);
  EXPECT_EQ(rig.model->getCacheRecords()[0].layer_hash, fnv1aHex("k_cache"));
}

TEST(SupplementaryRun, CopiesTheGroupProgramWritesEachArgumentToEveryIdOfItsTypeAndRestores) {
  CacheRig rig;
  rig.launch();
  ASSERT_EQ(rig.model->getSupplementaryRecords().size(), 1u);
  ASSERT_EQ(rig.model->getSupplementaryRecords()[0].size(), 1u);
  EXPECT_EQ(rig.model->getSupplementaryRecords()[0][0].rmem_types, rearrangeTypes());

  // Eight arguments for the eight types; the -1 goes out as the 32-bit word 0xFFFFFFFF.
  ASSERT_EQ(rig.model->runSupplementaryInfer(0, 0, {11, 12, 13, 14, 15, 16, 17, -1}), StatusCode::OK);

  const std::vector<uint8_t> patch = patternBytes(128, 9);
  const std::vector<uint8_t> program = patternBytes(256, 1);
  const auto calls = rig.driver->calls();
  // Gives the index of the first matching call, or calls.size() when none matches, which the
  // ASSERT below guards before indexing.
  auto find = [&](auto pred) { return std::find_if(calls.begin(), calls.end(), pred) - calls.begin(); };
  // The 128-byte rearrangement program and the 256-byte main program are each recognised by their
  // payload.
  const auto patchAt = find([&](const FakeDriver::Call& c) { return c.op == Op::Write && c.payload == patch; });
  const auto postAt = find([](const FakeDriver::Call& c) { return c.op == Op::Post; });
  const auto restoreAt = find([&](const FakeDriver::Call& c) { return c.op == Op::Write && c.payload == program; });
  ASSERT_LT(static_cast<size_t>(restoreAt), calls.size());
  EXPECT_LT(patchAt, postAt);
  EXPECT_LT(postAt, restoreAt);
  // Patch and restore go to the same instruction address, so the rearrangement program stands in
  // for the main one only around the post.
  EXPECT_EQ(calls[static_cast<size_t>(patchAt)].base + calls[static_cast<size_t>(patchAt)].offset,
            calls[static_cast<size_t>(restoreAt)].base + calls[static_cast<size_t>(restoreAt)].offset);

  // RMEM id order: the eight types, then the second CacheMoveSrc word; CacheSize is left alone.
  const std::vector<std::pair<RT, uint32_t>> expected = {
      {RT::CacheTailStart, 11}, {RT::CacheTailSize, 12},   {RT::CacheTailMask, 13},
      {RT::CacheMoveSrc, 14},   {RT::CacheMoveDst, 15},    {RT::CacheMoveSize, 16},
      {RT::CacheClearStart, 17}, {RT::CacheClearSize, 0xFFFFFFFFu}, {RT::CacheMoveSrc, 14}};
  // CacheMoveSrc has two ids, 3 and 8, and both get the fourth argument, 14; the CacheSize word,
  // id 9, is no rearrangement type and gets no write.
  EXPECT_EQ(rig.rmemWrites(), expected);
  // Exactly one post, the supplementary run itself; rig.launch cleared the launch's own calls.
  EXPECT_EQ(rig.runs(), 1u);
}

TEST(SupplementaryRun, RefusesBadIndicesAndArgumentCountsWithoutRunning) {
  CacheRig rig;
  // Before launch the answer is Model_NotLaunched, ahead of any index check.
  EXPECT_EQ(rig.model->runSupplementaryInfer(0, 0, std::vector<int>(8, 0)), StatusCode::Model_NotLaunched);
  rig.launch();
  struct Case {
    int op, group;
    size_t args;
    std::string message;
  };
  const std::string bad = "Failed to run supplementary infer - invalid `npu_op_idx` ";
  // Only bundle 0 and group 0 exist, so 1 and -1 are out of range for each; the argument count
  // must equal the group's eight RMEM types, so 7 and 9 are both refused.
  const std::vector<Case> cases = {
      {-1, 0, 8, bad + "(-1) or `supplementary_idx` (0)"},
      {1, 0, 8, bad + "(1) or `supplementary_idx` (0)"},
      {0, 1, 8, bad + "(0) or `supplementary_idx` (1)"},
      {0, -1, 8, bad + "(0) or `supplementary_idx` (-1)"},
      {0, 0, 7,
       "Failed to run supplementary infer - The size of `rmem_args` (7) does not match the desired size (8)."},
      {0, 0, 9,
       "Failed to run supplementary infer - The size of `rmem_args` (9) does not match the desired size (8)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    LogCapture log;
    EXPECT_EQ(rig.model->runSupplementaryInfer(c.op, c.group, std::vector<int>(c.args, 1)),
              StatusCode::Model_InvalidSupplementary);
    // Each refusal logs exactly one error naming the offending values.
    EXPECT_EQ(log.texts(spdlog::level::err), std::vector<std::string>{c.message});
  }
  EXPECT_EQ(rig.runs(), 0u);
  // No refusal reaches the device: no post and no read or write.
  EXPECT_EQ(rig.transfers(), 0u);

  rig.model->dispose();
  // After dispose the model answers as if never launched.
  EXPECT_EQ(rig.model->runSupplementaryInfer(0, 0, std::vector<int>(8, 0)), StatusCode::Model_NotLaunched);
}

TEST(SupplementaryRun, AFailedProgramCopyIsModelNotAlive) {
  LogCapture log;  // outlives the rig: the worker logs the failure after reporting it
  CacheRig rig;
  rig.launch();
  rig.driver->setTransferFault([](const FakeDriver::Call& c) -> std::optional<int64_t> {
    // Reporting 0 bytes makes the patch write count as failed.
    if (c.op == Op::Write && c.size == 128) return 0;  // the patch
    return std::nullopt;
  });
  // rearrangeCacheMemory takes the same supplementary path; a failed patch copy reports
  // Model_NotAlive and nothing is posted.
  EXPECT_EQ(rig.model->rearrangeCacheMemory(0, 0, 0, 0, 0, 0, 0, 0, 1), StatusCode::Model_NotAlive);
  EXPECT_EQ(rig.runs(), 0u);
}

// Polls `done` for up to 10 s.
bool eventually(const std::function<bool()>& done) {
  // The deadline is on the steady clock; done is tried once before the deadline is ever checked,
  // so an already-true condition returns at once.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(SupplementaryRun, ATaskDroppedByDisposeWhileWaitingIsNotLaunched) {
  CacheRig rig;
  rig.launch();
  NPUTaskQueue* queue = rig.acc->findTaskQueue(rig.model.get());
  ASSERT_NE(queue, nullptr);
  std::promise<void> entered;
  std::promise<void> releaser;
  std::shared_future<void> release = releaser.get_future().share();
  std::atomic<bool> first{true};
  // Only the first device wait blocks, holding the first run on the core until releaser is set;
  // every later wait returns at once.
  rig.driver->setWaitHook([&](CoreId, uint64_t, uint64_t) {
    if (first.exchange(false)) {
      entered.set_value();
      release.wait();
    }
    return true;
  });
  const std::vector<int> args(8, 0);
  auto run = [&] { return rig.model->runSupplementaryInfer(0, 0, args); };
  std::future<StatusCode> running = std::async(std::launch::async, run);
  // From here the first run's task occupies the core, blocked inside the hook.
  bounded("the first run to reach the device", [&] { entered.get_future().wait(); });
  // A task of our own keeps the dispatcher waiting for the core, so the run's task stays queued.
  NPUTask held;
  held.core_mode = CoreMode::Single;
  // Same target cores as the model, so the dispatcher cannot start it while the first run holds
  // them.
  held.target_cores = rig.model->getTargetCoreIds();
  std::future<bool> heldResult = held.result.get_future();
  // (Checks that cannot stop the test before the gate is released.)
  EXPECT_TRUE(queue->push(std::move(held)));
  // Size 0 means the dispatcher has taken the held task off the queue and waits for the core with
  // it.
  EXPECT_TRUE(eventually([&] { return queue->size() == 0; }));
  std::future<StatusCode> queued = std::async(std::launch::async, run);
  // The second run's task now sits queued behind the held one.
  EXPECT_TRUE(eventually([&] { return queue->size() == 1; }));
  // The queue stays until the running task ends, which the gate holds back.
  std::future<StatusCode> disposed = std::async(std::launch::async, [&] { return rig.model->dispose(); });
  // Dispose closes the queue before the gate opens, so the queued task is still waiting when the
  // queue closes.
  EXPECT_TRUE(eventually([&] { return !queue->isOpen(); }));
  releaser.set_value();
  // The queued task is dropped unrun and its caller gets Model_NotLaunched.
  EXPECT_EQ(bounded("the result of the queued run", [&] { return queued.get(); }), StatusCode::Model_NotLaunched);
  // The held task, taken but never started, resolves to false.
  EXPECT_FALSE(bounded("the result of the held task", [&] { return heldResult.get(); }));
  EXPECT_EQ(bounded("the end of dispose", [&] { return disposed.get(); }), StatusCode::OK);
  const StatusCode firstStatus = bounded("the result of the first run", [&] { return running.get(); });
  // The first run was already on the device when dispose began, so either outcome is accepted.
  EXPECT_TRUE(firstStatus == StatusCode::OK || firstStatus == StatusCode::Model_NotLaunched);
}

TEST(RearrangeCacheMemory, NeedsAFreeGroup) {
  const std::string message = "Failed to rearrange cache memory - bundle_0 doesn't support cache rearrangement";
  {
    // Without the section 7 binary the bundle has no supplementary group at all.
    CacheRig rig(RigOptions{.rearrangeProgram = false});
    rig.launch();
    EXPECT_EQ(errorsOf([&] {
                EXPECT_EQ(rig.model->rearrangeCacheMemory(0, 1, 2, 3, 4, 5, 6, 7, 8),
                          StatusCode::Model_InvalidSupplementary);
              }),
              std::vector<std::string>{message});
    EXPECT_EQ(rig.runs(), 0u);
  }
  CacheRig rig;
  rig.launch();
  ASSERT_EQ(rig.model->rearrangeCacheMemory(0, 1, 2, 3, 4, 5, 6, 7, 8), StatusCode::OK);
  // The leading 0 names bundle_0, as the refusal message shows; the other eight values land in the
  // eight types in order.
  EXPECT_EQ(rig.rearrangeArgs(), words({1, 2, 3, 4, 5, 6, 7, 8}));
  // A group in use is passed over.
  const_cast<SupplementaryRecord&>(rig.model->getSupplementaryRecords()[0][0]).in_use = true;
  EXPECT_EQ(errorsOf([&] {
              EXPECT_EQ(rig.model->rearrangeCacheMemory(0, 1, 2, 3, 4, 5, 6, 7, 8),
                        StatusCode::Model_InvalidSupplementary);
            }),
            std::vector<std::string>{message});
}

// result is the cache size the call returns; status comes back through the out parameter.
struct MoveCase {
  int head, tail, cache;
  StatusCode status;
  int result;
  std::vector<int64_t> args;  // kNoRun: no program runs
  std::string message;
};

TEST(MoveCacheTail, ArgumentsToRmemWordsAndNewSize) {
  const std::string p = "Failed to move cache tail - ";
  // For {100, 50, 300} with chunk 64: destination = 100 rounded up = 128, source = 300 - 50 = 250
  // rounded down = 192, move size = 300 - 192 = 108 rounded up = 128, clear start = 128 + 128 =
  // 256, clear size = 192 - 128 = 64, new size = 300 - 64 = 236. Nothing runs when head + tail
  // covers the cache or destination equals source, and refusals return cache_size unchanged.
  const std::vector<MoveCase> cases = {
      {100, 50, 300, StatusCode::OK, 236, words({0, 0, 0, 192, 128, 128, 256, 64}), ""},
      {64, 64, 1024, StatusCode::OK, 128, words({0, 0, 0, 960, 64, 64, 128, 896}), ""},
      {0, 10, 100, StatusCode::OK, 36, words({0, 0, 0, 64, 0, 64, 64, 64}), ""},
      {100, 200, 300, StatusCode::OK, 300, kNoRun, ""},
      {0, 0, 0, StatusCode::OK, 0, kNoRun, ""},
      {130, 100, 300, StatusCode::OK, 300, kNoRun, ""},  // destination = source = 192
      {1024, 0, 1024, StatusCode::OK, 1024, kNoRun, ""},
      {130, 120, 300, StatusCode::Model_InvalidSupplementary, 300, kNoRun,
       p + "`r_move_dst` (192) > `r_move_src` (128)."},
      {-1, 0, 10, StatusCode::Model_InvalidSupplementary, 10, kNoRun,
       p + "negative arguments (`num_head`: -1, `num_tail`: 0, `cache_size`: 10)"},
      {0, -5, 10, StatusCode::Model_InvalidSupplementary, 10, kNoRun,
       p + "negative arguments (`num_head`: 0, `num_tail`: -5, `cache_size`: 10)"},
      {0, 0, -3, StatusCode::Model_InvalidSupplementary, -3, kNoRun,
       p + "negative arguments (`num_head`: 0, `num_tail`: 0, `cache_size`: -3)"},
      {0, 0, 1025, StatusCode::Model_CacheOverflow, 1025, kNoRun,
       p + "`cache_size` (1025) exceeds maxinum cache size (1024)"},
      {600, 500, 1000, StatusCode::Model_InvalidSupplementary, 1000, kNoRun,
       p + "`num_head` + `num_tail` > `cache_size` (600 + 500 > 1000)"},
      // A 32-bit sum would wrap to a negative number and pass.
      {INT_MAX, INT_MAX, 1000, StatusCode::Model_InvalidSupplementary, 1000, kNoRun,
       p + "`num_head` + `num_tail` > `cache_size` (2147483647 + 2147483647 > 1000)"},
  };
  CacheRig rig;
  rig.launch();
  for (const MoveCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.head) + ", " + std::to_string(c.tail) + ", " + std::to_string(c.cache));
    // Each case sees only its own driver calls and its own log.
    rig.driver->clearCalls();
    LogCapture log;
    StatusCode status = StatusCode::InternalError;
    // A refusal still returns a size, the cache_size given, so result and status are checked
    // apart.
    EXPECT_EQ(rig.model->moveCacheTail(c.head, c.tail, c.cache, status), c.result);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(rig.rearrangeArgs(), c.args);
    // A program ran exactly when rearrangement words were written.
    EXPECT_EQ(rig.runs(), c.args == kNoRun ? 0u : 1u);
    EXPECT_EQ(log.texts(spdlog::level::err),
              c.message.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.message});
  }
}

TEST(MoveCacheTail, RefusesAChunkThatIsNotPositive) {
  CacheRig rig;
  rig.launch();
  // Editing the op description takes effect on the next call, without relaunching.
  auto& repos = const_cast<NPUOpDesc&>(rig.model->getNPUOpDescs().front()).mInputReposInfos.front();
  for (int32_t chunk : {0, -64}) {
    repos.pe_size = chunk;
    LogCapture log;
    StatusCode status = StatusCode::OK;
    // A non-positive chunk is refused and the size stays at 300.
    EXPECT_EQ(rig.model->moveCacheTail(100, 50, 300, status), 300);
    EXPECT_EQ(status, StatusCode::Model_InvalidSupplementary);
    EXPECT_EQ(log.texts(spdlog::level::err),
              std::vector<std::string>{"Failed to move cache tail - invalid chunk size (" + std::to_string(chunk) +
                                       ")"});
    // Keeping everything needs no chunk.
    EXPECT_EQ(rig.model->moveCacheTail(100, 200, 300, status), 300);
    // 100 + 200 covers all 300, and that case returns before the chunk is looked at.
    EXPECT_EQ(status, StatusCode::OK);
  }
  // Neither call in either pass ran a program.
  EXPECT_EQ(rig.runs(), 0u);
}

struct FilterCase {
  int cache, tail;
  std::vector<bool> mask;
  StatusCode status;
  int result;
  std::vector<int64_t> args;
  std::string message;
};

TEST(FilterCacheTail, ArgumentsToRmemWordsAndNewSize) {
  const std::string p = "Failed to filter cache tail - ";
  std::vector<bool> all32(32, true);
  std::vector<bool> last(32, false);
  last[31] = true;
  // For {10, 3, {true, false, true}}: start = 10 - 3 = 7, mask[i] sets bit i so bits 0 and 2 give
  // 5, and the new size is 7 plus the two kept entries, 9; an empty tail still runs with start 10
  // and mask 0, and a tail over 32 or over the cache size is refused.
  const std::vector<FilterCase> cases = {
      // The tail size goes to CacheTailStart and the start to CacheTailSize.
      {10, 3, {true, false, true}, StatusCode::OK, 9, words({3, 7, 5, 0, 0, 0, 0, 0}), ""},
      {40, 32, all32, StatusCode::OK, 40, words({32, 8, 0xFFFFFFFF, 0, 0, 0, 0, 0}), ""},
      {1024, 32, last, StatusCode::OK, 993, words({32, 992, 0x80000000, 0, 0, 0, 0, 0}), ""},
      {10, 0, {}, StatusCode::OK, 10, words({0, 10, 0, 0, 0, 0, 0, 0}), ""},
      {10, 11, std::vector<bool>(11), StatusCode::Model_InvalidSupplementary, 10, kNoRun,
       p + "`tail_size` (11) is larger than 32 or `cache_size` (10)."},
      {40, 33, std::vector<bool>(33), StatusCode::Model_InvalidSupplementary, 40, kNoRun,
       p + "`tail_size` (33) is larger than 32 or `cache_size` (40)."},
      {10, 2, {true}, StatusCode::Model_InvalidSupplementary, 10, kNoRun,
       p + "`tail_size` (2) and `mask.size()` (1) are mismatched."},
      {-1, 0, {}, StatusCode::Model_InvalidSupplementary, -1, kNoRun,
       p + "negative arguments (`cache_size`: -1, `tail_size`: 0)"},
      {10, -2, {}, StatusCode::Model_InvalidSupplementary, 10, kNoRun,
       p + "negative arguments (`cache_size`: 10, `tail_size`: -2)"},
      {2000, 1, {true}, StatusCode::Model_CacheOverflow, 2000, kNoRun,
       p + "`cache_size` (2000) exceeds `max_cache_size` (1024)."},
  };
  CacheRig rig;
  rig.launch();
  for (const FilterCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.cache) + ", " + std::to_string(c.tail));
    rig.driver->clearCalls();
    LogCapture log;
    StatusCode status = StatusCode::InternalError;
    EXPECT_EQ(rig.model->filterCacheTail(c.cache, c.tail, c.mask, status), c.result);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(rig.rearrangeArgs(), c.args);
    EXPECT_EQ(rig.runs(), c.args == kNoRun ? 0u : 1u);
    EXPECT_EQ(log.texts(spdlog::level::err),
              c.message.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.message});
  }
}

TEST(TailOperations, NotLaunchedOrSeveralBundles) {
  {
    CacheRig rig;
    StatusCode status = StatusCode::OK;
    // Before launch both tail calls hand back the size they were given with Model_NotLaunched.
    EXPECT_EQ(rig.model->moveCacheTail(100, 50, 300, status), 300);
    EXPECT_EQ(status, StatusCode::Model_NotLaunched);
    status = StatusCode::OK;
    EXPECT_EQ(rig.model->filterCacheTail(10, 1, {true}, status), 10);
    EXPECT_EQ(status, StatusCode::Model_NotLaunched);
    // Neither reaches the device.
    EXPECT_EQ(rig.transfers(), 0u);
  }
  // With two bundles both tail operations are refused with the CPU-offload message.
  CacheRig rig(RigOptions{.bundles = 2});
  rig.launch();
  LogCapture log;
  StatusCode status = StatusCode::OK;
  EXPECT_EQ(rig.model->moveCacheTail(100, 50, 300, status), 300);
  EXPECT_EQ(status, StatusCode::Model_InvalidSupplementary);
  status = StatusCode::OK;
  EXPECT_EQ(rig.model->filterCacheTail(10, 1, {true}, status), 10);
  EXPECT_EQ(status, StatusCode::Model_InvalidSupplementary);
  EXPECT_EQ(log.texts(spdlog::level::err),
            (std::vector<std::string>{"`moveCacheTail` is not available for a a model with CPU-offload.",
                                      "`filterCacheTail` is not available for a a model with CPU-offload."}));
  EXPECT_EQ(rig.runs(), 0u);
}

TEST(ResetCacheMemory, RunsTheRearrangeProgramToClearTheWholeCache) {
  CacheRig rig;
  rig.launch();
  rig.model->resetCacheMemory();
  // Reset clears from 0 over the whole max cache size, 1024, through ClearStart and ClearSize
  // alone.
  EXPECT_EQ(rig.rearrangeArgs(), words({0, 0, 0, 0, 0, 0, 0, kMaxCache}));
  EXPECT_EQ(rig.runs(), 1u);
  // The areas themselves get no write; the clearing is left to the program.
  for (const auto& c : rig.driver->calls(Op::Write)) EXPECT_NE(c.base + c.offset, kKeyAt);
}

TEST(ResetCacheMemory, WithoutAProgramZerosTheAreasOnTheTargetCores) {
  CacheRig rig(RigOptions{.rearrangeProgram = false});
  rig.launch();
  const std::vector<uint8_t> fill(kKeySize, 0x5a);
  // 5000 bytes covers every area (5000, 3000 and 700).
  for (uint64_t at : {kKeyAt, kValueAt, kElsewhereAt}) rig.driver->poke(at, fill.data(), fill.size());
  rig.model->resetCacheMemory();
  EXPECT_EQ(rig.driver->peek(kKeyAt, kKeySize), std::vector<uint8_t>(kKeySize, 0));
  EXPECT_EQ(rig.driver->peek(kValueAt, kValueSize), std::vector<uint8_t>(kValueSize, 0));
  // far_cache lies on core 1, which the model does not target, so it keeps its fill.
  EXPECT_EQ(rig.driver->peek(kElsewhereAt, kElsewhereSize), std::vector<uint8_t>(kElsewhereSize, 0x5a));
  EXPECT_EQ(rig.runs(), 0u);
}

TEST(ResetCacheMemory, DoesNothingUnlessLaunched) {
  {
    CacheRig rig;
    // Before any launch, reset does nothing.
    rig.model->resetCacheMemory();  // never launched
    rig.launch();
    rig.model->dispose();
    rig.driver->clearCalls();
    rig.model->resetCacheMemory();
    // After dispose, reset reaches the driver not at all.
    EXPECT_EQ(rig.driver->calls().size(), 0u);
  }
  // A launch that fails leaves no accelerator to reach.
  CacheRig rig(RigOptions{.rearrangeProgram = false});
  // A failing claim makes the launch fail.
  rig.driver->setClaimResult(-1);
  LogCapture log;
  EXPECT_NE(rig.model->launch(rig.acc.get()), StatusCode::OK);
  rig.driver->clearCalls();
  rig.model->resetCacheMemory();
  EXPECT_EQ(rig.transfers(), 0u);
}

}  // namespace
}  // namespace norvalis::testing
