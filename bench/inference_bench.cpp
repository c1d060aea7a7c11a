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
#include <ctime>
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

// CPU time of every thread of the process, microseconds.
double processCpuUs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// Process CPU time per iteration over the timed loop: the host work of the call on every
// thread it involves, without the time spent waiting for a thread to be scheduled.
class CpuCounter {
 public:
  explicit CpuCounter(benchmark::State& state) : mState(state), mStart(processCpuUs()) {}
  ~CpuCounter() {
    if (mState.thread_index() != 0 || mState.iterations() == 0) return;
    mState.counters["process_cpu_us"] =
        (processCpuUs() - mStart) / (static_cast<double>(mState.iterations()) * mState.threads());
  }

 private:
  benchmark::State& mState;
  double mStart;
};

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
  CpuCounter cpu(state);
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

// The same device bytes on the same driver and the same transfers: written to the input's
// device address on a core, posted, waited for and read back. Each thread uses a core of its
// own.
void BM_BareRoundTrip(benchmark::State& state, bool fake) {
  Setup& s = setup(fake);
  if (!s.model) {
    state.SkipWithError("no model");
    return;
  }
  ModelImpl& impl = *s.model->getImpl();
  const std::vector<CoreId>& targets = impl.getTargetCoreIds();
  const CoreId core = targets[static_cast<size_t>(state.thread_index()) % targets.size()];
  StatusCode status = StatusCode::OK;
  const CoreTask task = impl.getNPUOpDesc(0).buildCoreTask(CoreMode::Single, {core}, targets, core, status);
  if (status != StatusCode::OK || task.inputAddresses.empty() || task.inputAddresses[0].empty()) {
    state.SkipWithError("no input address");
    return;
  }
  const uint64_t address = task.inputAddresses[0][0];
  const uint64_t statusRegister = task.statusRegisters.empty() ? 0 : task.statusRegisters[0];
  const int handle = impl.getMemoryHandle(core);
  const bool interleaved = s.acc->isInterleaved();
  Driver& driver = s.acc->getDriver();
  std::vector<int8_t> bytes(s.deviceBytes, 5), back(s.deviceBytes);
  int64_t i = 0;
  CpuCounter cpu(state);
  for (auto _ : state) {
    driver.writeMemoryBufferInterleaved(address, 0, bytes.size(), bytes.data(), interleaved, handle);
    driver.postInfer({core});
    driver.waitCore(core, 1000000000ULL, statusRegister);
    driver.readMemoryBufferInterleaved(address, 0, back.size(), back.data(), interleaved, handle);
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
  CpuCounter cpu(state);
  for (auto _ : state) {
    tensorToBuffers(buffers, input, "input", op.mInputReposInfos[0], MemoryFormat::HWC, seq);
    buffersToTensor(output, buffers, "output", op.mOutputReposInfos[0], MemoryFormat::HWC, seq);
    benchmark::DoNotOptimize(out.data());
  }
}

// The host steps of one call around the NPU run: variant matching, input wrapping, sequence
// values and output preparation (the output array keeps its storage).
void BM_HostSteps(benchmark::State& state) {
  Setup& s = setup(true);
  if (!s.model) {
    state.SkipWithError("no model");
    return;
  }
  ModelImpl& impl = *s.model->getImpl();
  std::vector<float> in(static_cast<size_t>(H * W * C), 0.5f);
  const std::vector<NDArray<float>> inputs{NDArray<float>(in.data(), {1, H, W, C})};
  std::vector<NDArray<float>> outputs;
  const int64_t heap0 = gHeapAllocations.load();
  for (auto _ : state) {
    StatusCode status = StatusCode::OK;
    const std::vector<std::vector<int64_t>> shapes{inputs[0].shape()};
    const int variant = impl.checkInputShapesAndfindMatchingVariantIndex(shapes, MemoryFormat::HWC, status);
    std::vector<tessark::Tensor> tensors, out;
    impl.buildInputTensors(inputs, variant, tensors);
    const NPUOpDesc& op = impl.getNPUOpDesc(0);
    const SeqLenInfo seq = op.acquireSeqLenInfo(tensors, false, 0, status);
    op.acquireOutputData(outputs, out, 1, true, MemoryFormat::HWC, seq.outputSeqLens);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["heap_allocs_per_call"] =
      static_cast<double>(gHeapAllocations.load() - heap0) / static_cast<double>(state.iterations());
}

BENCHMARK(BM_HostSteps);
BENCHMARK_CAPTURE(BM_Infer, FakeDriver, true)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_CAPTURE(BM_BareRoundTrip, FakeDriver, true)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_CAPTURE(BM_Infer, SleepDevice, false)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_CAPTURE(BM_BareRoundTrip, SleepDevice, false)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_Conversions)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
