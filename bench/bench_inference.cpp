// One synchronous inference through an echo container, beside what it cannot avoid on the
// same device, for a small input (1 x 1 x 8 x 64 float) and a large one (1 x 224 x 224 x 3
// float, a whole PE row per pixel on the device), at 1 and 8 calling threads:
//   BareRoundTrip  - the device bytes of one item written, posted, waited for and read back;
//   Conversions    - the layout conversions alone (float to NPU buffer and back).
// Two devices: the tests' recording fake driver (polling, one global mutex, a call log), and a
// lean memcpy device in interrupt mode. Host overhead per inference = Infer - BareRoundTrip -
// Conversions; the table printed after the run gives it from the figures of this process.
// Counters: pool allocator calls and heap allocations per inference after warm-up.

// The replaced global allocation functions below pair malloc with free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "../tests/model/inference/rig.h"
#include "vekton/accelerator/buffer_allocation.h"
#include "vekton/layout/buffer_tensor_conversion.h"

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

// Wall time per call and calls per second of one benchmark, keyed by its name and thread
// count, for the table printed at the end.
struct Figure {
  double usPerCall = 0;
  double callsPerSecond = 0;
};
std::mutex gFiguresMutex;
std::map<std::string, Figure> gFigures;

// Process CPU time per iteration over the timed loop, and the wall-clock figures.
class Meter {
 public:
  Meter(benchmark::State& state, std::string key)
      : mState(state), mKey(std::move(key)), mCpu(processCpuUs()), mStart(std::chrono::steady_clock::now()) {}
  ~Meter() {
    if (mState.iterations() == 0) return;
    const double us =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - mStart).count();
    const double n = static_cast<double>(mState.iterations());
    if (mState.thread_index() != 0) return;
    mState.counters["process_cpu_us"] = (processCpuUs() - mCpu) / (n * mState.threads());
    std::lock_guard<std::mutex> lock(gFiguresMutex);
    gFigures[mKey + "/" + std::to_string(mState.threads())] = Figure{us / n, n * mState.threads() / us * 1e6};
  }

 private:
  benchmark::State& mState;
  std::string mKey;
  double mCpu;
  std::chrono::steady_clock::time_point mStart;
};

// Pool allocations reach the driver; every device counts them.
class CountingFake : public FakeDriver {
 public:
  CountingFake() { setRecordPayloads(false); }
  int allocateHostMemory(void** out, uint64_t size) override {
    gHostAllocations.fetch_add(1, std::memory_order_relaxed);
    return FakeDriver::allocateHostMemory(out, size);
  }
};

// Device memory in 1 MiB pages made on first touch; transfers are memcpy, runs end at once
// and are signalled by interrupt. Pages are only added, so transfers share a reader lock.
class LeanDevice : public Driver {
 public:
  int getPageSize() override { return 4096; }
  int64_t writeMemoryBuffer(uint64_t base, uint64_t offset, uint64_t size, const void* data, int) override {
    const auto* p = static_cast<const uint8_t*>(data);
    forEachPage(base + offset, size, [&](uint8_t* page, uint64_t done, uint64_t n) { std::memcpy(page, p + done, n); });
    return static_cast<int64_t>(size);
  }
  int64_t readMemoryBuffer(uint64_t base, uint64_t offset, uint64_t size, void* data, int) override {
    auto* p = static_cast<uint8_t*>(data);
    forEachPage(base + offset, size, [&](uint8_t* page, uint64_t done, uint64_t n) { std::memcpy(p + done, page, n); });
    return static_cast<int64_t>(size);
  }
  int writeRegister32(uint64_t, uint32_t) override { return 4; }
  uint32_t readRegister32(uint64_t) override { return 0x8000; }
  int allocateHostMemory(void** out, uint64_t size) override {
    gHostAllocations.fetch_add(1, std::memory_order_relaxed);
    return Driver::allocateHostMemory(out, size);
  }
  std::vector<CoreId> getAvailableCores(StatusCode& status) override {
    status = StatusCode::OK;
    return samples::sampleCores();
  }
  int allocateModelMemory(CoreId, uint64_t, int* handle) override {
    if (handle != nullptr) *handle = 0;
    return 0;
  }
  bool waitCore(CoreId, uint64_t, uint64_t) override { return true; }
  bool isInterruptMode() override { return true; }

 private:
  static constexpr uint64_t kPage = 1 << 20;

  template <typename F>
  void forEachPage(uint64_t address, uint64_t size, F&& f) {
    for (uint64_t done = 0; done < size;) {
      const uint64_t at = address + done;
      const uint64_t n = std::min(size - done, kPage - at % kPage);
      f(page(at / kPage) + at % kPage, done, n);
      done += n;
    }
  }
  uint8_t* page(uint64_t index) {
    {
      std::shared_lock<std::shared_mutex> lock(mMutex);
      auto it = mPages.find(index);
      if (it != mPages.end()) return it->second.get();
    }
    std::unique_lock<std::shared_mutex> lock(mMutex);
    auto& slot = mPages[index];
    if (!slot) slot = std::make_unique<uint8_t[]>(kPage);
    return slot.get();
  }

  std::shared_mutex mMutex;
  std::unordered_map<uint64_t, std::unique_ptr<uint8_t[]>> mPages;
};

enum class Device { Fake, Lean };
enum class Size { Small, Large };

struct Shape {
  int64_t h, w, c;
  uint32_t npuChannel;
};
Shape shapeOf(Size size) { return size == Size::Small ? Shape{1, 8, 64, 0} : Shape{224, 224, 3, 64}; }

struct Setup {
  Setup(Device device, Size size) : shape(shapeOf(size)) {
    std::unique_ptr<Driver> driver;
    if (device == Device::Fake) {
      auto d = std::make_unique<CountingFake>();
      fakeDriver = d.get();
      driver = std::move(d);
    } else {
      driver = std::make_unique<LeanDevice>();
    }
    acc = AcceleratorImpl::createWithDriver(std::move(driver), "Kelta2");
    testing::EchoBundle e;
    e.height = static_cast<uint32_t>(shape.h);
    e.width = static_cast<uint32_t>(shape.w);
    e.channel = static_cast<uint32_t>(shape.c);
    e.npuChannel = shape.npuChannel;
    const std::string path = dir.file("echo.kvf");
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
  size_t elements() const { return static_cast<size_t>(shape.h * shape.w * shape.c); }

  Shape shape;
  testing::KvfTempDir dir;
  FakeDriver* fakeDriver = nullptr;
  std::unique_ptr<AcceleratorImpl> acc;
  std::unique_ptr<Model> model;
  uint64_t deviceBytes = 0;
};

Setup& setup(Device device, Size size) {
  static std::mutex mutex;
  static std::map<std::pair<Device, Size>, std::unique_ptr<Setup>> setups;
  std::lock_guard<std::mutex> lock(mutex);
  auto& s = setups[{device, size}];
  if (!s) s = std::make_unique<Setup>(device, size);
  return *s;
}

std::string keyOf(const char* what, Device device, Size size) {
  return std::string(what) + (size == Size::Small ? "/small" : "/large") +
         (device == Device::Fake ? "/FakeDriver" : "/Lean");
}

// The fake driver records every call; the log is emptied now and then outside the timing.
void trimLog(benchmark::State& state, Setup& s, int64_t i) {
  if (s.fakeDriver != nullptr && state.thread_index() == 0 && (i & 1023) == 1023) {
    state.PauseTiming();
    s.fakeDriver->clearCalls();
    state.ResumeTiming();
  }
}

void BM_Infer(benchmark::State& state, Device device, Size size) {
  Setup& s = setup(device, size);
  if (!s.model) {
    state.SkipWithError("no model");
    return;
  }
  std::vector<float> in = testing::ramp(s.elements(), state.thread_index());
  const std::vector<NDArray<float>> inputs{NDArray<float>(in.data(), {1, s.shape.h, s.shape.w, s.shape.c})};
  std::vector<NDArray<float>> outputs;
  for (int k = 0; k < 4; ++k) s.model->infer(inputs, outputs);  // warm-up: pool buffers, output storage
  const int64_t host0 = gHostAllocations.load(), heap0 = gHeapAllocations.load();
  int64_t i = 0;
  {
    Meter meter(state, keyOf("infer", device, size));
    for (auto _ : state) {
      if (s.model->infer(inputs, outputs) != StatusCode::OK) {
        state.SkipWithError("inference failed");
        break;
      }
      trimLog(state, s, i++);
    }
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
void BM_BareRoundTrip(benchmark::State& state, Device device, Size size) {
  Setup& s = setup(device, size);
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
  const std::vector<CoreId> cores{core};
  int64_t i = 0;
  Meter meter(state, keyOf("bare", device, size));
  for (auto _ : state) {
    driver.writeMemoryBufferInterleaved(address, 0, bytes.size(), bytes.data(), interleaved, handle);
    driver.postInfer(cores);
    driver.waitCore(core, 1000000000ULL, statusRegister);
    driver.readMemoryBufferInterleaved(address, 0, back.size(), back.data(), interleaved, handle);
    benchmark::DoNotOptimize(back.data());
    trimLog(state, s, i++);
  }
}

// The conversion kernels alone, between the user's tensor and one pool-sized buffer.
void BM_Conversions(benchmark::State& state, Size size) {
  Setup& s = setup(Device::Lean, size);
  if (!s.model) {
    state.SkipWithError("no model");
    return;
  }
  const NPUOpDesc& op = s.model->getImpl()->getNPUOpDesc(0);
  std::vector<float> in = testing::ramp(s.elements(), 1), out(in.size());
  const int64_t shape[4] = {1, s.shape.h, s.shape.w, s.shape.c};
  const tessark::Tensor input(in.data(), shape, 4, tessark::ScalarType::float32);
  tessark::Tensor output(out.data(), shape, 4, tessark::ScalarType::float32);
  std::vector<int8_t> device(s.deviceBytes);
  const std::vector<Buffer> buffers{Buffer{device.data(), device.size()}};
  const std::vector<int> seq{1, 1, 1};
  Meter meter(state, keyOf("conversions", Device::Lean, size));
  for (auto _ : state) {
    tensorToBuffers(buffers, input, "input", op.mInputReposInfos[0], MemoryFormat::HWC, seq);
    buffersToTensor(output, buffers, "output", op.mOutputReposInfos[0], MemoryFormat::HWC, seq);
    benchmark::DoNotOptimize(out.data());
  }
}

// The host steps of one call around the NPU run: variant matching, input wrapping, sequence
// values and output preparation (the output array keeps its storage).
void BM_HostSteps(benchmark::State& state) {
  Setup& s = setup(Device::Lean, Size::Small);
  if (!s.model) {
    state.SkipWithError("no model");
    return;
  }
  ModelImpl& impl = *s.model->getImpl();
  std::vector<float> in(s.elements(), 0.5f);
  const std::vector<NDArray<float>> inputs{NDArray<float>(in.data(), {1, s.shape.h, s.shape.w, s.shape.c})};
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

void registerAll() {
  benchmark::RegisterBenchmark("BM_HostSteps", BM_HostSteps);
  for (Size size : {Size::Small, Size::Large}) {
    const std::string sz = size == Size::Small ? "small" : "large";
    for (Device device : {Device::Lean, Device::Fake}) {
      const std::string dev = device == Device::Lean ? "Lean" : "FakeDriver";
      benchmark::RegisterBenchmark(("BM_Infer/" + sz + "/" + dev).c_str(), BM_Infer, device, size)
          ->Threads(1)->Threads(8)->UseRealTime();
      benchmark::RegisterBenchmark(("BM_BareRoundTrip/" + sz + "/" + dev).c_str(), BM_BareRoundTrip, device, size)
          ->Threads(1)->Threads(8)->UseRealTime();
    }
    benchmark::RegisterBenchmark(("BM_Conversions/" + sz).c_str(), BM_Conversions, size)->Threads(1)->UseRealTime();
  }
}

double figure(const std::string& key, bool throughput = false) {
  auto it = gFigures.find(key);
  if (it == gFigures.end()) return -1;
  return throughput ? it->second.callsPerSecond : it->second.usPerCall;
}

void printSummary() {
  std::printf("\nHost overhead per inference (wall clock, this process):\n");
  std::printf("%-6s %-11s %7s %10s %10s %12s %14s %12s\n", "case", "device", "callers", "bare us", "conv us",
              "infer us", "infer-bare-conv", "calls/s");
  for (const char* sz : {"small", "large"}) {
    for (const char* dev : {"Lean", "FakeDriver"}) {
      for (int threads : {1, 8}) {
        const std::string suffix = std::string("/") + sz + "/" + dev + "/" + std::to_string(threads);
        const double infer = figure("infer" + suffix), bare = figure("bare" + suffix);
        const double conv = figure(std::string("conversions/") + sz + "/Lean/1");
        if (infer < 0 || bare < 0 || conv < 0) continue;
        std::printf("%-6s %-11s %7d %10.2f %10.2f %12.2f %14.2f %12.0f\n", sz, dev, threads, bare, conv, infer,
                    infer - bare - conv, figure("infer" + suffix, true));
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  registerAll();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  printSummary();
  return 0;
}
