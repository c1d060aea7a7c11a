// One synchronous inference of a 1 x 224 x 224 x 3 float input through an echo container,
// on the recording fake driver and on the simulated device at latency 0, at 1 and 8 threads,
// beside what it cannot avoid on the same driver:
//   BareRoundTrip  - the device bytes of one item written, posted, waited for and read back;
//   Conversions    - the layout conversions alone (float to NPU buffer and back).
// Host overhead per inference = Infer - BareRoundTrip - Conversions. Counters: pool allocator
// calls and heap allocations per inference after warm-up.

// The replaced global allocation functions below pair malloc with free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "../tests/inference/rig.h"
#include "vekton/buffer_allocation.h"
#include "vekton/buffer_tensor_conversion.h"

namespace {

std::atomic<int64_t> gHeapAllocations{0};
std::atomic<int64_t> gHostAllocations{0};

}  // namespace

void* operator new(std::size_t size) {
  gHeapAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace norvalis;
using testing::FakeDriver;

constexpr int64_t H = 224, W = 224, C = 3;

// Pool allocations reach the driver; both devices count them.
class CountingFake : public FakeDriver {
 public:
  CountingFake() { setRecordPayloads(false); }
  int allocateHostMemory(void** out, uint64_t size) override {
    gHostAllocations.fetch_add(1, std::memory_order_relaxed);
    return FakeDriver::allocateHostMemory(out, size);
  }
};

class CountingSleep : public SleepDevice {
 public:
  CountingSleep() : SleepDevice(0) {}
  int allocateHostMemory(void** out, uint64_t size) override {
    gHostAllocations.fetch_add(1, std::memory_order_relaxed);
    return SleepDevice::allocateHostMemory(out, size);
  }
};

struct Setup {
  explicit Setup(bool fake) {
    std::unique_ptr<Driver> driver;
    if (fake) {
      auto d = std::make_unique<CountingFake>();
      fakeDriver = d.get();
      driver = std::move(d);
    } else {
      driver = std::make_unique<CountingSleep>();
    }
    acc = AcceleratorImpl::createWithDriver(std::move(driver), "Kelta2");
    testing::EchoBundle e;
    e.height = H;
    e.width = W;
    e.channel = C;
    e.npuChannel = 64;  // a whole PE row per pixel on the device
    const std::string path = dir.file("echo224.kvf");
    if (!testing::writeEchoContainer(path, {e})) return;
    StatusCode status = StatusCode::OK;
    model = Model::create(path, ModelConfig(), status);
    if (!model || model->getImpl()->launch(acc.get()) != StatusCode::OK) {
      model.reset();
      return;
    }
    const NPUOpDesc& op = model->getImpl()->getNPUOpDesc(0);
    deviceBytes = bufferByteSize(op.mInputReposInfos[0], nullptr, 0, status);
  }
  ~Setup() {
    if (model) model->getImpl()->dispose();
    model.reset();
    acc.reset();
  }

  testing::KvfTempDir dir;
  FakeDriver* fakeDriver = nullptr;
  std::unique_ptr<AcceleratorImpl> acc;
  std::unique_ptr<Model> model;
  uint64_t deviceBytes = 0;
};

Setup& setup(bool fake) {
  if (fake) {
    static Setup s(true);
    return s;
  }
  static Setup s(false);
  return s;
}

// The fake driver records every call; the log is emptied now and then outside the timing.
void trimLog(benchmark::State& state, Setup& s, int64_t i) {
  if (s.fakeDriver != nullptr && state.thread_index() == 0 && (i & 1023) == 1023) {
    state.PauseTiming();
    s.fakeDriver->clearCalls();
    state.ResumeTiming();
  }
}

void BM_Infer(benchmark::State& state, bool fake) {
  Setup& s = setup(fake);
  if (!s.model) {
    state.SkipWithError("no model");
    return;
  }
  std::vector<float> in = testing::ramp(static_cast<size_t>(H * W * C), state.thread_index());
  const std::vector<NDArray<float>> inputs{NDArray<float>(in.data(), {1, H, W, C})};
  std::vector<NDArray<float>> outputs;
  for (int k = 0; k < 4; ++k) s.model->infer(inputs, outputs);  // warm-up: pool buffers, output storage
  const int64_t host0 = gHostAllocations.load(), heap0 = gHeapAllocations.load();
  int64_t i = 0;
  for (auto _ : state) {
    if (s.model->infer(inputs, outputs) != StatusCode::OK) {
      state.SkipWithError("inference failed");
      break;
    }
    trimLog(state, s, i++);
  }
  if (state.thread_index() == 0) {
    const double n = static_cast<double>(state.iterations()) * state.threads();
    state.counters["pool_allocs_per_inference"] = static_cast<double>(gHostAllocations.load() - host0) / n;
    state.counters["heap_allocs_per_inference"] = static_cast<double>(gHeapAllocations.load() - heap0) / n;
  }
}

// The same device bytes on the same driver: write, post, wait, read. Each thread uses a core
// and an address of its own.
void BM_BareRoundTrip(benchmark::State& state, bool fake) {
  Setup& s = setup(fake);
  if (!s.model) {
    state.SkipWithError("no model");
    return;
  }
  Driver& driver = s.acc->getDriver();
  const CoreId core = samples::sampleCores()[static_cast<size_t>(state.thread_index()) % 8];
  const uint64_t address = 0x40000000ULL + static_cast<uint64_t>(state.thread_index()) * 0x1000000ULL;
  std::vector<int8_t> bytes(s.deviceBytes, 5), back(s.deviceBytes);
  int64_t i = 0;
  for (auto _ : state) {
    driver.writeMemoryBuffer(address, 0, bytes.size(), bytes.data(), -1);
    driver.postInfer({core});
    driver.waitCore(core, 1000000000ULL, 0);
    driver.readMemoryBuffer(address, 0, back.size(), back.data(), -1);
    benchmark::DoNotOptimize(back.data());
    trimLog(state, s, i++);
  }
}

// The conversion kernels alone, between the user's tensor and one pool-sized buffer.
void BM_Conversions(benchmark::State& state) {
  Setup& s = setup(true);
  if (!s.model) {
    state.SkipWithError("no model");
    return;
  }
  const NPUOpDesc& op = s.model->getImpl()->getNPUOpDesc(0);
  std::vector<float> in = testing::ramp(static_cast<size_t>(H * W * C), 1), out(in.size());
  const int64_t shape[4] = {1, H, W, C};
  const tessark::Tensor input(in.data(), shape, 4, tessark::ScalarType::float32);
  tessark::Tensor output(out.data(), shape, 4, tessark::ScalarType::float32);
  std::vector<int8_t> device(s.deviceBytes);
  const std::vector<Buffer> buffers{Buffer{device.data(), device.size()}};
  const std::vector<int> seq{1, 1, 1};
  for (auto _ : state) {
    tensorToBuffers(buffers, input, "input", op.mInputReposInfos[0], MemoryFormat::HWC, seq);
    buffersToTensor(output, buffers, "output", op.mOutputReposInfos[0], MemoryFormat::HWC, seq);
    benchmark::DoNotOptimize(out.data());
  }
}

BENCHMARK_CAPTURE(BM_Infer, FakeDriver, true)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_CAPTURE(BM_BareRoundTrip, FakeDriver, true)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_CAPTURE(BM_Infer, SleepDevice, false)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_CAPTURE(BM_BareRoundTrip, SleepDevice, false)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_Conversions)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
