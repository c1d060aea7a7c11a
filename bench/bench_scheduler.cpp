// Task scheduling over a memcpy-backed device whose core waits return at once: one task's
// push-to-result round trip, and the throughput of batches over 1 and 8 cores with two I/O
// slots each, beside the bare driver round trip of the same bytes (input write, post, wait,
// output read) on the calling thread.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "../tests/accelerator/scheduler/npu_model.h"
#include "vekton/accelerator/acc_impl.h"
#include "vekton/accelerator/npu_task_scheduler.h"

namespace {

using namespace norvalis;
using norvalis::testing::NPUModel;

constexpr uint64_t kBytes = 4096;
constexpr uint64_t kBlock = 1 << 20;

// Device memory in 1 MiB blocks made on first use; every transfer is a memcpy. Interrupt
// mode, so the watchdog does not sleep a learned latency before its wait.
class MemcpyDevice : public Driver {
 public:
  int getPageSize() override { return 4096; }
  int64_t writeMemoryBuffer(uint64_t base, uint64_t offset, uint64_t size, const void* data, int) override {
    const char* src = static_cast<const char*>(data);
    for (uint64_t done = 0; done < size;) {
      const uint64_t addr = base + offset + done;
      const uint64_t n = std::min(size - done, kBlock - addr % kBlock);
      std::memcpy(block(addr) + addr % kBlock, src + done, n);
      done += n;
    }
    return static_cast<int64_t>(size);
  }
  int64_t readMemoryBuffer(uint64_t base, uint64_t offset, uint64_t size, void* data, int) override {
    char* dst = static_cast<char*>(data);
    for (uint64_t done = 0; done < size;) {
      const uint64_t addr = base + offset + done;
      const uint64_t n = std::min(size - done, kBlock - addr % kBlock);
      std::memcpy(dst + done, block(addr) + addr % kBlock, n);
      done += n;
    }
    return static_cast<int64_t>(size);
  }
  std::vector<CoreId> getAvailableCores(StatusCode& status) override {
    status = StatusCode::OK;
    return testing::allChipCores();
  }
  int allocateModelMemory(CoreId, uint64_t, int* handle) override {
    *handle = -1;
    return 0;
  }
  int claimCores(const std::vector<CoreId>&) override { return 0; }
  int unclaimCores(const std::vector<CoreId>&) override { return 0; }
  int postInfer(const std::vector<CoreId>&) override { return 0; }
  int postInferCQ(const std::vector<CoreId>&, uint32_t) override { return 0; }
  bool waitCore(CoreId, uint64_t, uint64_t) override { return true; }
  bool isInterruptMode() override { return true; }

 private:
  char* block(uint64_t addr) {
    std::lock_guard<std::mutex> lock(mMutex);
    std::unique_ptr<char[]>& b = mBlocks[addr / kBlock];
    if (!b) b = std::make_unique<char[]>(kBlock);
    return b.get();
  }

  std::mutex mMutex;
  std::map<uint64_t, std::unique_ptr<char[]>> mBlocks;
};

// A model launched on `cores` local cores with two I/O slots, and one pair of buffers per
// task in flight.
struct Rig {
  explicit Rig(int cores, size_t inFlight)
      : model(CoreMode::Single, testing::localCores(static_cast<size_t>(cores)), 2, kBytes),
        in(inFlight, std::vector<int8_t>(kBytes, 3)),
        out(inFlight, std::vector<int8_t>(kBytes)) {
    auto d = std::make_unique<MemcpyDevice>();
    device = d.get();
    acc = AcceleratorImpl::createWithDriver(std::move(d), "Kelta2");
    StatusCode sc = StatusCode::OK;
    queue = acc->setModel(&model, sc);
  }
  ~Rig() { acc.reset(); }

  std::future<bool> push(size_t i) {
    NPUTask t = model.task();
    t.inputs = {{Buffer{in[i].data(), kBytes}}};
    t.outputs = {{Buffer{out[i].data(), kBytes}}};
    std::future<bool> f = t.result.get_future();
    queue->push(std::move(t));
    return f;
  }

  NPUModel model;
  std::vector<std::vector<int8_t>> in, out;
  MemcpyDevice* device = nullptr;
  std::unique_ptr<AcceleratorImpl> acc;
  NPUTaskQueue* queue = nullptr;
};

// Baseline: what the watchdog does on the device for one task, on the calling thread.
void BM_BareDriverRoundTrip(benchmark::State& state) {
  Rig rig(1, 1);
  const CoreId core = rig.model.getTargetCoreIds().front();
  StatusCode st = StatusCode::OK;
  const CoreTask task = rig.model.getNPUOpDesc(0).buildCoreTask(CoreMode::Single, {core}, {core}, core, st);
  const uint64_t inAddr = task.inputAddresses.at(0).at(0), outAddr = task.outputAddresses.at(0).at(0);
  const uint64_t status = task.statusRegisters.at(0);
  Driver& d = *rig.device;
  for (auto _ : state) {
    d.writeMemoryBufferInterleaved(inAddr, 0, kBytes, rig.in[0].data(), false, -1);
    d.postInfer({core});
    d.waitCore(core, 1000000000, status);
    d.readMemoryBufferInterleaved(outAddr, 0, kBytes, rig.out[0].data(), false, -1);
    benchmark::DoNotOptimize(rig.out[0].data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(2 * kBytes));
}
BENCHMARK(BM_BareDriverRoundTrip);

// One task at a time: push, then wait for its result.
void BM_SchedulerRoundTrip(benchmark::State& state) {
  Rig rig(static_cast<int>(state.range(0)), 1);
  for (auto _ : state) {
    if (!rig.push(0).get()) state.SkipWithError("task failed");
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(2 * kBytes));
}
BENCHMARK(BM_SchedulerRoundTrip)->ArgName("cores")->Arg(1)->Arg(8)->UseRealTime();

// Batches of 64 tasks pushed at once, then waited on in push order.
void BM_SchedulerBatch(benchmark::State& state) {
  constexpr size_t kBatch = 64;
  Rig rig(static_cast<int>(state.range(0)), kBatch);
  std::vector<std::future<bool>> results(kBatch);
  for (auto _ : state) {
    for (size_t i = 0; i < kBatch; ++i) results[i] = rig.push(i);
    for (auto& r : results) {
      if (!r.get()) state.SkipWithError("task failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kBatch));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kBatch * 2 * kBytes));
}
BENCHMARK(BM_SchedulerBatch)->ArgName("cores")->Arg(1)->Arg(8)->UseRealTime();

}  // namespace
