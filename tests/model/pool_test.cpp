/*
 * Tests the host-buffer pool and the buffer acquisition that draws from it. Bound ties a
 * MemoryPool to an AcceleratorImpl over a FakeDriver, so every fresh draw and every free shows up
 * as a driver call. The pool tests cover exact-size reuse, releases of unknown buffers, failing
 * allocators, rebinds through setAllocator (free buffers go back, lent ones are stranded until
 * returned) and concurrent use. The acquisition tests check bufferByteSize arithmetic and that
 * acquireBufferss leaves the buffers in use unchanged when it fails. Each test unbinds its pool
 * before its accelerator goes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/fake_driver.h"
#include "support/kvf_builder.h"
#include "support/log_capture.h"
#include "vekton/accelerator/acc_impl.h"
#include "vekton/accelerator/buffer_allocation.h"
#include "vekton/accelerator/memory_pool.h"
#include "vekton/description/npu_op_desc.h"
#include "support/bounded_wait.h"

namespace norvalis {
namespace {

using namespace norvalis::testing;
using namespace std::chrono_literals;
using Op = FakeDriver::Op;

// A pool bound to an accelerator over the counting fake driver.
struct Bound {
  // Keeps a raw pointer to the driver before ownership moves into the accelerator, so the tests
  // can read its call counters while `acc` lives.
  Bound() {
    auto d = std::make_unique<FakeDriver>();
    driver = d.get();
    acc = std::make_unique<AcceleratorImpl>(std::move(d));
    pool.setAllocator(acc.get());
  }
  // Members are destroyed in reverse order, so `acc` still exists here; unbinding now returns the
  // free buffers through the driver before the accelerator is destroyed.
  ~Bound() { pool.setAllocator(nullptr); }
  // A failed draw is recorded as a test failure rather than aborting, so the caller still gets
  // whatever pointer the pool left in `p`.
  int8_t* take(size_t size) {
    void* p = nullptr;
    EXPECT_EQ(pool.allocateHostMemory(&p, size), StatusCode::OK);
    return static_cast<int8_t*>(p);
  }
  // Only fresh draws reach the driver; reuse from the free map does not, so this counts the pool's
  // misses.
  size_t allocations() const { return driver->count(Op::AllocHost); }

  FakeDriver* driver = nullptr;
  std::unique_ptr<AcceleratorImpl> acc;
  MemoryPool pool;
};

// Trace: `first` is reused once (1 draw) and the 3000-byte request misses (2 draws). `a` then
// reuses `first`, so only `c` is fresh (3 draws), and the last two takes reuse `a` and `c`.
TEST(MemoryPool, ReusesOnlyExactSizesInReleaseOrder) {
  Bound b;
  int8_t* first = b.take(3072);
  b.pool.freeHostMemory(first);
  EXPECT_EQ(b.take(3072), first);
  EXPECT_EQ(b.allocations(), 1u);
  b.pool.freeHostMemory(first);
  int8_t* other = b.take(3000);  // a size miss: fresh memory, the 3072-byte buffer stays free
  EXPECT_NE(other, first);
  EXPECT_EQ(b.allocations(), 2u);
  EXPECT_EQ(b.pool.freeBuffers().count(3072), 1u);
  // Even a 3000-byte request is expected to come back 4096-byte aligned.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(other) % 4096, 0u);

  int8_t* a = b.take(3072);
  int8_t* c = b.take(3072);
  b.pool.freeHostMemory(a);
  b.pool.freeHostMemory(c);
  // Two free buffers of one size come back in release order: the one freed first is handed out
  // first.
  EXPECT_EQ(b.take(3072), a);
  EXPECT_EQ(b.take(3072), c);
  EXPECT_EQ(b.allocations(), 3u);
  // The three in use are `other`, `a` and `c`.
  EXPECT_EQ(b.pool.buffersInUse().size(), 3u);
  for (int8_t* p : {other, a, c}) b.pool.freeHostMemory(p);
}

TEST(MemoryPool, UnboundPoolAndUnknownBuffers) {
  MemoryPool pool;
  void* p = nullptr;
  // With no allocator bound, the request is refused before any memory is drawn.
  EXPECT_EQ(pool.allocateHostMemory(&p, 64), StatusCode::MemoryPool_AllocatorNotSet);

  Bound b;
  int8_t* buf = b.take(64);
  LogCapture cap;
  b.pool.freeHostMemory(buf);
  b.pool.freeHostMemory(buf);  // released twice
  int8_t stack = 0;
  b.pool.freeHostMemory(&stack);  // never handed out
  const auto records = cap.records();
  // The first release of `buf` is valid, so only the repeat and the stack address log, one record
  // each.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].text, "`buf` not found");
  EXPECT_EQ(records[0].function, "freeHostMemory");
  // Neither bad release added an entry, so the free map holds only `buf`.
  EXPECT_EQ(b.pool.freeBuffers().size(), 1u);

  // The list form releases every buffer and clears the outer list, always with OK.
  std::vector<std::vector<Buffer>> lists = {{{b.take(64), 64}, {b.take(32), 32}}, {{&stack, 1}}};
  cap.clear();
  // Of the three entries only `&stack` is unknown, so one line is logged, and the status is still
  // OK.
  EXPECT_EQ(b.pool.freeHostMemory(lists), StatusCode::OK);
  EXPECT_TRUE(lists.empty());
  EXPECT_TRUE(b.pool.buffersInUse().empty());
  EXPECT_EQ(cap.texts(), std::vector<std::string>{"`buf` not found"});
}

TEST(MemoryPool, FailedAllocationReturnsTheAllocatorsStatus) {
  Bound b;
  b.driver->setFailHostAllocation(true);
  void* p = nullptr;
  // The driver's failure status is passed through unchanged, and nothing is recorded as in use.
  EXPECT_EQ(b.pool.allocateHostMemory(&p, 64), StatusCode::Driver_FailedToAllocateHostMemory);
  EXPECT_TRUE(b.pool.buffersInUse().empty());
}

TEST(MemoryPool, RebindReturnsFreeBuffersBySizeAndForgetsLentOnes) {
  Bound b;
  // `lent` is never returned before the rebind, so unbinding waits the full 100 ms before it gives
  // up on it.
  b.pool.setRebindWait(100ms);
  int8_t* lent = b.take(50);
  int8_t* a = b.take(300);
  int8_t* small = b.take(100);
  int8_t* c = b.take(300);
  for (int8_t* p : {a, small, c}) b.pool.freeHostMemory(p);
  b.driver->clearCalls();

  const auto start = std::chrono::steady_clock::now();
  b.pool.setAllocator(nullptr);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  std::vector<const void*> freed;
  for (const auto& call : b.driver->calls(Op::FreeHost)) freed.push_back(call.ptr);
  // Free buffers go back ordered by size, and in release order within a size: the 100-byte `small`
  // first, then `a` and `c`.
  EXPECT_EQ(freed, (std::vector<const void*>{small, a, c}));
  EXPECT_TRUE(b.pool.freeBuffers().empty());
  EXPECT_TRUE(b.pool.buffersInUse().empty());

  // The forgotten buffer is the holder's until it gives it back: its release logs as for any
  // buffer the pool does not hold, and frees it; a second release only logs.
  EXPECT_EQ(b.pool.strandedCount(), 1u);
  // The one block still live is `lent`, which now belongs to its holder rather than the pool.
  EXPECT_EQ(b.driver->liveHostBlocks(), 1u);
  b.driver->clearCalls();
  // A stranded buffer's return logs the same line as an unknown one, yet it is freed through the
  // driver.
  EXPECT_EQ(errorsOf([&] { b.pool.freeHostMemory(lent); }), std::vector<std::string>{"`buf` not found"});
  EXPECT_EQ(b.driver->liveHostBlocks(), 0u);
  EXPECT_EQ(b.driver->count(Op::FreeHost), 1u);
  // The second release finds the buffer neither lent nor stranded, so it only logs and the
  // driver's free count stays at 1.
  EXPECT_EQ(errorsOf([&] { b.pool.freeHostMemory(lent); }), std::vector<std::string>{"`buf` not found"});
  EXPECT_EQ(b.driver->count(Op::FreeHost), 1u);
  EXPECT_EQ(b.pool.strandedCount(), 0u);
}

// A buffer still lent out at a rebind stays its holder's memory until it comes back, and is
// freed then: through the driver while its accelerator lives, as plain memory once that is
// gone. One whose pool goes first is never freed: nobody can give it back any more.
TEST(MemoryPool, StrandedBuffersAreFreedOnlyWhenTheyComeBack) {
  // Three ends for two stranded buffers: returned to the pool, returned after the accelerator is
  // gone, or never returned because the pool is gone.
  enum class End { Released, AcceleratorDestroyed, PoolDestroyed };
  for (End end : {End::Released, End::AcceleratorDestroyed, End::PoolDestroyed}) {
    SCOPED_TRACE(static_cast<int>(end));
    auto d = std::make_unique<FakeDriver>();
    FakeDriver* driver = d.get();
    auto acc = std::make_unique<AcceleratorImpl>(std::move(d));
    // The ledger is shared, so the test can keep counting outstanding blocks after `acc` is
    // destroyed.
    const std::shared_ptr<HostBlockLedger> ledger = acc->hostBlockLedger();
    auto pool = std::make_unique<MemoryPool>();
    // A zero wait lets the rebinds below strand the lent buffers at once instead of waiting for
    // them.
    pool->setRebindWait(0ms);
    pool->setAllocator(acc.get());
    void* held = nullptr;
    void* kept = nullptr;
    ASSERT_EQ(pool->allocateHostMemory(&held, 128), StatusCode::OK);
    ASSERT_EQ(pool->allocateHostMemory(&kept, 256), StatusCode::OK);
    pool->setAllocator(nullptr);
    // Rebinding to the same accelerator still strands both buffers drawn under the earlier
    // binding.
    pool->setAllocator(acc.get());  // a later launch on the same accelerator
    EXPECT_EQ(pool->strandedCount(), 2u);
    EXPECT_EQ(driver->liveHostBlocks(), 2u);
    driver->clearCalls();
    if (end == End::Released) {
      pool->freeHostMemory(held);
      EXPECT_EQ(driver->calls(Op::FreeHost).size(), 1u);
      EXPECT_EQ(driver->liveHostBlocks(), 1u);
      pool->freeHostMemory(kept);
      EXPECT_EQ(driver->liveHostBlocks(), 0u);
      pool->setAllocator(nullptr);
    } else if (end == End::AcceleratorDestroyed) {
      pool->setAllocator(nullptr);
      acc.reset();
      // Once the accelerator is gone, the stranded memory is still writable, and the ledger still
      // counts both blocks.
      std::memset(held, 0x5A, 128);  // still the holder's
      std::memset(kept, 0x5B, 256);
      EXPECT_EQ(ledger->outstanding(), 2u);
      void* p = nullptr;
      EXPECT_EQ(pool->allocateHostMemory(&p, 128), StatusCode::MemoryPool_AllocatorNotSet);
      // Its return logs as unknown and frees it as plain memory, so the outstanding count drops
      // from 2 to 1.
      EXPECT_EQ(errorsOf([&] { pool->freeHostMemory(held); }), std::vector<std::string>{"`buf` not found"});
      EXPECT_EQ(ledger->outstanding(), 1u);
      pool->freeHostMemory(held);  // freed already: only logs
      EXPECT_EQ(ledger->outstanding(), 1u);
      // Freeing `held` left `kept` untouched: its last byte still has the pattern written before.
      EXPECT_EQ(static_cast<unsigned char*>(kept)[255], 0x5B);
      pool->freeHostMemory(kept);
    } else {
      pool.reset();
      // Destroying the pool frees nothing it had lent, so the driver sees no free call.
      EXPECT_EQ(driver->count(Op::FreeHost), 0u);
      std::memset(held, 0x5A, 128);
      // The holder, which can give them to no pool now, hands them to the driver itself.
      driver->freeHostMemory(held);
      driver->freeHostMemory(kept);
    }
    // In the PoolDestroyed case the pool is null here.
    if (pool) {
      EXPECT_EQ(pool->strandedCount(), 0u);
    }
    // In every case each block ends up freed exactly once.
    EXPECT_EQ(ledger->outstanding(), 0u);
  }
}

// A pool still bound to an accelerator that is destroyed hands out nothing more; its free
// buffers are freed when it is rebound.
TEST(MemoryPool, PoolBoundToADestroyedAcceleratorDrawsNothing) {
  // The accelerator is destroyed below while the pool is still bound to it.
  auto acc = std::make_unique<AcceleratorImpl>(std::make_unique<FakeDriver>());
  const std::shared_ptr<HostBlockLedger> ledger = acc->hostBlockLedger();
  MemoryPool pool;
  pool.setRebindWait(0ms);
  pool.setAllocator(acc.get());
  void* p = nullptr;
  ASSERT_EQ(pool.allocateHostMemory(&p, 64), StatusCode::OK);
  pool.freeHostMemory(p);
  acc.reset();
  // Even a 64-byte request is refused although a 64-byte buffer sits in the free map.
  EXPECT_EQ(pool.allocateHostMemory(&p, 64), StatusCode::MemoryPool_AllocatorNotSet);
  EXPECT_EQ(pool.allocateHostMemory(&p, 32), StatusCode::MemoryPool_AllocatorNotSet);
  // That free buffer stays outstanding until the unbind below releases it.
  EXPECT_EQ(ledger->outstanding(), 1u);
  pool.setAllocator(nullptr);
  EXPECT_EQ(ledger->outstanding(), 0u);
}

TEST(MemoryPool, RebindEndsWhenTheLastLentBufferComesBack) {
  Bound b;
  // The long wait is only a ceiling: the rebind should end as soon as the holder returns its
  // buffer, about 50 ms in, well under the 5 s check.
  b.pool.setRebindWait(10s);
  int8_t* lent = b.take(64);
  std::thread holder([&] {
    std::this_thread::sleep_for(50ms);
    b.pool.freeHostMemory(lent);
  });
  const auto start = std::chrono::steady_clock::now();
  b.pool.setAllocator(nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  joinWithin(holder, "the thread returning the lent buffer");
  EXPECT_EQ(b.driver->liveHostBlocks(), 0u);
}

TEST(MemoryPool, DefaultRebindWaitIsThreeSeconds) {
  EXPECT_EQ(MemoryPool::kRebindWait, 3000ms);
  Bound b;
  int8_t* lent = b.take(64);
  const auto start = std::chrono::steady_clock::now();
  // Rebinding to the very same accelerator still waits out the full default for the lent buffer.
  b.pool.setAllocator(b.acc.get());
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 3s);
  EXPECT_LT(waited, 10s);
  // After the timed-out rebind `lent` is stranded; returning it frees it through the driver, so no
  // block stays live.
  b.pool.freeHostMemory(lent);
  EXPECT_EQ(b.driver->liveHostBlocks(), 0u);
}

// Eight threads drawing and returning buffers of three sizes: every buffer is held by one
// thread at a time, and fresh memory is drawn only while no buffer of the size is free (so
// per size at most one per claim that can be under way at once).
TEST(MemoryPool, ConcurrentAcquireAndRelease) {
  Bound b;
  constexpr int kThreads = 8, kRounds = 3000;
  const size_t sizes[] = {1024, 2048, 4096};
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        // The two sizes follow different strides, so the pairs of sizes vary from thread to thread
        // and from round to round.
        const size_t s1 = sizes[(t + r) % 3], s2 = sizes[(t + 2 * r) % 3];
        void* p1 = nullptr;
        void* p2 = nullptr;
        if (b.pool.allocateHostMemory(&p1, s1) != StatusCode::OK ||
            b.pool.allocateHostMemory(&p2, s2) != StatusCode::OK) {
          ++bad;
          // Without both buffers there is nothing to fill, so the thread stops and the failure is
          // counted.
          return;  // nothing to write into
        }
        // Each buffer is filled with the thread's index, so a buffer shared with another thread
        // shows a foreign byte at one of its ends.
        std::memset(p1, t, s1);
        std::memset(p2, t, s2);
        const auto* c1 = static_cast<const int8_t*>(p1);
        const auto* c2 = static_cast<const int8_t*>(p2);
        if (c1[0] != t || c1[s1 - 1] != t || c2[0] != t || c2[s2 - 1] != t) ++bad;
        // One buffer is released through the list form and one through the pointer form, so both
        // paths run under contention.
        std::vector<std::vector<Buffer>> lists = {{{static_cast<int8_t*>(p1), s1}}};
        b.pool.freeHostMemory(lists);
        b.pool.freeHostMemory(p2);
      }
    });
  }
  for (auto& th : threads) joinWithin(th, "a thread drawing pool buffers");
  EXPECT_EQ(bad.load(), 0);
  EXPECT_TRUE(b.pool.buffersInUse().empty());
  // Eight threads each hold at most two buffers at once, in three sizes, so at most 3 × 2 × 8 = 48
  // draws.
  EXPECT_LE(b.allocations(), static_cast<size_t>(3 * 2 * kThreads));
  b.pool.setAllocator(nullptr);
  EXPECT_EQ(b.driver->liveHostBlocks(), 0u);
}

// ---------------------------------------------------------------------------------
// Buffer acquisition

// An op description whose reposition records are then given the geometry under test.
struct Op2 {
  // The two inputs and one output come from a bundle on one core; the constructor then overwrites
  // each record's geometry with the shapes under test.
  Op2() {
    bundle.setCoreConfigs({coreConfig(kC0Core0)});
    bundle.getInputs() = {uniformInput("a", {1, 1, 64}, 1.0f, {}), uniformInput("b", {1, 1, 64}, 1.0f, {})};
    bundle.getOutputs() = {uniformOutput("y", {1, 1, 64}, 1.0f, {})};
    StatusCode status = StatusCode::InternalError;
    desc = std::make_unique<NPUOpDesc>(bundle, status);
    EXPECT_EQ(status, StatusCode::OK);
    // Checked before `shape` indexes the records, so a missing record throws instead of writing
    // out of range.
    if (desc->mInputReposInfos.size() != 2 || desc->mOutputReposInfos.size() != 1)
      throw std::runtime_error("reposition records not built");
    // At one byte per element, input 0 takes 32 × 32 × 3 = 3072 bytes and input 1 takes 16 × 16 ×
    // 3 = 768.
    shape(0, 32, 32, 3);
    shape(1, 16, 16, 3);
    // The output's 2 × 2 × 2 = 8 bytes become 16 under the multipliers {2, 1, 1} used below.
    desc->mOutputReposInfos[0].buffer_info.height = 2;
    desc->mOutputReposInfos[0].buffer_info.width = 2;
    desc->mOutputReposInfos[0].buffer_info.channel = 2;
  }
  void shape(size_t i, uint32_t h, uint32_t w, uint32_t c) {
    BufferInfo& info = desc->mInputReposInfos[i].buffer_info;
    info.height = h;
    info.width = w;
    info.channel = c;
  }
  kvf::Bundle bundle;
  std::unique_ptr<NPUOpDesc> desc;
};

TEST(BufferAcquisition, ByteSizes) {
  struct Case {
    const char* what;
    BufferInfo info;
    int32_t chunk;
    kvf::DataType type;
    std::vector<int> seq;
    uint64_t bytes;
    StatusCode status;
  };
  auto info = [](uint32_t h, uint32_t w, uint32_t c, uint32_t maxChannel) {
    BufferInfo i;
    i.height = h;
    i.width = w;
    i.channel = c;
    i.max_channel = maxChannel;
    return i;
  };
  const uint32_t big = 0xffffffffu;
  // The multipliers scale height, width and channel before the channels are rounded up to chunks.
  // For example, (1, 8, 3) × (2, 5, 1) = 2 × 40 × 3 = 240. Channels 3 × 7 = 21 round up to two
  // 16-byte chunks, giving 32. A max_channel of 3 with a 64-byte chunk puts 64 bytes at each of 32
  // × 32 positions, 65536 in all.
  const std::vector<Case> cases = {
      {"int8", info(32, 32, 3, 0), 64, kvf::DataType::Int8, {}, 3072, StatusCode::OK},
      {"channel chunks", info(32, 32, 3, 3), 64, kvf::DataType::Int8, {}, 65536, StatusCode::OK},
      {"uint8", info(32, 32, 3, 0), 64, kvf::DataType::Uint8, {}, 3072, StatusCode::OK},
      {"float16", info(32, 32, 3, 0), 64, kvf::DataType::Float16, {}, 6144, StatusCode::OK},
      {"float32", info(32, 32, 3, 0), 64, kvf::DataType::Float32, {}, 12288, StatusCode::OK},
      {"sequence multipliers", info(1, 8, 3, 0), 64, kvf::DataType::Int8, {2, 5, 1}, 240, StatusCode::OK},
      {"multipliers, then chunks", info(1, 1, 3, 3), 16, kvf::DataType::Int8, {1, 1, 7}, 32, StatusCode::OK},
      {"32-bit products do not wrap", info(65536, 65536, 1, 0), 64, kvf::DataType::Int8, {}, 1ULL << 32, StatusCode::OK},
      {"zero multiplier", info(4, 4, 4, 0), 64, kvf::DataType::Int8, {0, 1, 1}, 0, StatusCode::OK},
      {"negative multiplier", info(4, 4, 4, 0), 64, kvf::DataType::Int8, {1, -1, 1}, 0, StatusCode::Model_ShapeMismatched},
      {"past 64 bits", info(big, big, big, 0), 64, kvf::DataType::Float32, {INT_MAX, 1, 1}, 0, StatusCode::Model_ShapeMismatched},
      // 2^32 + 4 and 2^64 + 4 bytes, 4 when they wrap.
      {"2^32 + 4", info(4, 1073741825, 1, 0), 64, kvf::DataType::Int8, {}, 4294967300, StatusCode::OK},
      {"2^64 + 4", info(4, 27905, 429509837, 0), 64, kvf::DataType::Int8, {384773, 1, 1}, 0, StatusCode::Model_ShapeMismatched},
      {"chunk 0", info(1, 1, 3, 3), 0, kvf::DataType::Int8, {}, 0, StatusCode::Model_BrokenKVF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReposInfo r;
    r.buffer_info = c.info;
    r.pe_size = c.chunk;
    r.npu_dtype = c.type;
    StatusCode status = StatusCode::InternalError;
    LogCapture cap;
    // An empty case list stands for no multipliers, passed as null.
    EXPECT_EQ(bufferByteSize(r, c.seq.empty() ? nullptr : &c.seq, 0, status), c.bytes);
    EXPECT_EQ(status, c.status);
    // Each refused size logs exactly one error line.
    EXPECT_EQ(cap.texts(spdlog::level::err).size(), c.status == StatusCode::OK ? 0u : 1u);
  }
}

TEST(BufferAcquisition, OneOrCountBuffersPerTensor) {
  Bound b;
  Op2 op;
  StatusCode status = StatusCode::InternalError;
  // Without a count each input gets a single buffer.
  auto in = acquireBufferss(b.pool, *op.desc, {}, true, status);
  ASSERT_EQ(status, StatusCode::OK);
  ASSERT_EQ(in.size(), 2u);
  EXPECT_EQ(in[0].size(), 1u);
  EXPECT_EQ(in[0][0].size, 3072u);
  EXPECT_EQ(in[1][0].size, 768u);
  auto out = acquireBufferss(b.pool, *op.desc, 3, {{2, 1, 1}}, false, status);
  ASSERT_EQ(status, StatusCode::OK);
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(out[0].size(), 3u);
  EXPECT_EQ(out[0][2].size, 16u);
  // A count of zero still gives one list per input, each of them empty.
  auto none = acquireBufferss(b.pool, *op.desc, 0, {}, true, status);
  EXPECT_EQ(status, StatusCode::OK);
  ASSERT_EQ(none.size(), 2u);
  EXPECT_TRUE(none[0].empty() && none[1].empty());
  // In use: one buffer for each of the two inputs and three for the output.
  EXPECT_EQ(b.pool.buffersInUse().size(), 5u);
  b.pool.freeHostMemory(in);
  b.pool.freeHostMemory(out);

  MemoryPool unbound;
  EXPECT_TRUE(acquireBufferss(unbound, *op.desc, {}, true, status).empty());
  EXPECT_EQ(status, StatusCode::MemoryPool_AllocatorNotSet);
}

// A refused or failed acquisition leaves the buffers in use as they were: what it drew is
// back in the free map.
TEST(BufferAcquisition, FailuresLeaveTheBuffersInUseUnchanged) {
  Bound b;
  Op2 op;
  // A buffer held throughout, so a failed acquisition must leave the set of buffers in use at
  // exactly this one.
  int8_t* held = b.take(100);
  const auto inUse = b.pool.buffersInUse();
  struct Case {
    const char* what;
    int count;
    std::vector<std::vector<int>> seq;
    bool failAllocation;
    StatusCode status;
    std::string error;
    size_t freed;  // buffers of the call back in the free map
  };
  // Checks made before any draw give 0 returned buffers. A failure at input 1 returns what input 0
  // already drew: one buffer, or two when the count is 2.
  const std::vector<Case> cases = {
      {"entry 1 with two values", 1, {{1, 1, 1}, {1, 1}}, false, StatusCode::Model_ShapeMismatched,
       "Failed to acquire a Buffer - seqlens_hwc[1].size() != 3 (actual: 2).", 1},
      {"entry 1 negative", 2, {{1, 1, 1}, {1, -2, 1}}, false, StatusCode::Model_ShapeMismatched,
       "Failed to acquire a Buffer - seqlens_hwc[1] holds a negative value (1, -2, 1).", 2},
      {"fewer entries than inputs", 1, {{1, 1, 1}}, false, StatusCode::Model_ShapeMismatched,
       "Failed to acquire a Buffer - seqlens_hwc.size() < 2 (actual: 1).", 0},
      {"negative count", -1, {}, false, StatusCode::Model_ShapeMismatched,
       "Failed to acquire a Buffer - negative buffer count (-1).", 0},
      {"allocator fails on input 1", 1, {}, true, StatusCode::Driver_FailedToAllocateHostMemory, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Input 0's size is free already, so the failure on the allocator comes at input 1.
    if (c.failAllocation) {
      // With 3072 bytes free, input 0 is served from the free map, so the driver failure hits
      // input 1's fresh draw.
      b.pool.freeHostMemory(b.take(3072));
      b.driver->setFailHostAllocation(true);
    }
    const auto freeBefore = b.pool.freeBuffers().size();
    LogCapture cap;
    StatusCode status = StatusCode::OK;
    EXPECT_TRUE(acquireBufferss(b.pool, *op.desc, c.count, c.seq, true, status).empty());
    EXPECT_EQ(status, c.status);
    if (!c.error.empty()) {
      EXPECT_EQ(cap.texts(spdlog::level::err), std::vector<std::string>{c.error});
    }
    EXPECT_EQ(b.pool.buffersInUse(), inUse);
    // Buffers returned by an earlier case are reused by later ones, so the free map never shrinks
    // and grows only when a case gives back more than it held.
    EXPECT_EQ(b.pool.freeBuffers().size(), std::max(freeBefore, c.freed));
    b.driver->setFailHostAllocation(false);
  }
  b.pool.freeHostMemory(held);
}

}  // namespace
}  // namespace norvalis
