// The model's host buffer pool: one acquire and release of a buffer, at 1 and 8 threads,
// beside posix_memalign and free of the same size. The pool's allocator is page-aligned
// host memory that counts its calls; after the first round every request is a reuse.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "vekton/accelerator/acc_impl.h"
#include "vekton/accelerator/memory_pool.h"

namespace {

using namespace norvalis;

std::atomic<int64_t> gAllocatorCalls{0};

// The driver's own host allocation (posix_memalign, 4096 bytes), counted.
class CountingDriver : public Driver {
 public:
  int getPageSize() override { return 4096; }
  int64_t writeMemoryBuffer(uint64_t, uint64_t, uint64_t size, const void*, int) override {
    return static_cast<int64_t>(size);
  }
  int64_t readMemoryBuffer(uint64_t, uint64_t, uint64_t size, void*, int) override {
    return static_cast<int64_t>(size);
  }
  std::vector<CoreId> getAvailableCores(StatusCode& status) override {
    status = StatusCode::OK;
    return {};
  }
  int allocateHostMemory(void** out, uint64_t size) override {
    gAllocatorCalls.fetch_add(1, std::memory_order_relaxed);
    return Driver::allocateHostMemory(out, size);
  }
};

struct SharedPool {
  SharedPool() : acc(std::make_unique<CountingDriver>()) { pool.setAllocator(&acc); }
  ~SharedPool() { pool.setAllocator(nullptr); }
  AcceleratorImpl acc;
  MemoryPool pool;
};

SharedPool& sharedPool() {
  static SharedPool shared;
  return shared;
}

void BM_PoolAcquireRelease(benchmark::State& state) {
  MemoryPool& pool = sharedPool().pool;
  const auto size = static_cast<size_t>(state.range(0));
  // Warm-up: this thread's buffer exists before the timed loop.
  void* p = nullptr;
  if (pool.allocateHostMemory(&p, size) != StatusCode::OK) state.SkipWithError("allocation failed");
  pool.freeHostMemory(p);
  const int64_t before = gAllocatorCalls.load();
  for (auto _ : state) {
    pool.allocateHostMemory(&p, size);
    benchmark::DoNotOptimize(p);
    pool.freeHostMemory(p);
  }
  if (state.thread_index() == 0) {
    state.counters["allocator_calls_in_loop"] =
        benchmark::Counter(static_cast<double>(gAllocatorCalls.load() - before));
  }
}

void BM_PosixMemalignFree(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    void* p = nullptr;
    if (posix_memalign(&p, 4096, size) != 0) state.SkipWithError("posix_memalign failed");
    benchmark::DoNotOptimize(p);
    std::free(p);
  }
}

BENCHMARK(BM_PoolAcquireRelease)->Arg(3072)->Arg(150528)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_PosixMemalignFree)->Arg(3072)->Arg(150528)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
