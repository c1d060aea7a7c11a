// One task through the per-core watchdog (slot, input write, RMEM word, post, wait, output
// read, result) over a memcpy-backed device whose cores finish at once, beside the bare
// driver calls it makes: write, post, wait and read of the same bytes.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "../tests/support/fake_model.h"
#include "vekton/accelerator/acc_impl.h"
#include "vekton/accelerator/npu_watchdog.h"

namespace {

using namespace norvalis;

constexpr CoreId kCore{Cluster::Cluster0, Core::Core0};
constexpr uint64_t kIn = 0x100000, kOut = 0x900000, kDeviceBytes = 0x1100000;

// Device memory as one host array from address 0; RMEM words and registers go nowhere.
class MemcpyDevice : public Driver {
 public:
  MemcpyDevice() : mMemory(kDeviceBytes, 0) {}

  int getPageSize() override { return 4096; }
  int64_t writeMemoryBuffer(uint64_t base, uint64_t offset, uint64_t size, const void* data, int) override {
    const uint64_t at = base + offset;
    if (at + size <= mMemory.size()) std::memcpy(mMemory.data() + at, data, size);
    return static_cast<int64_t>(size);
  }
  int64_t readMemoryBuffer(uint64_t base, uint64_t offset, uint64_t size, void* data, int) override {
    std::memcpy(data, mMemory.data() + base + offset, size);
    return static_cast<int64_t>(size);
  }
  std::vector<CoreId> getAvailableCores(StatusCode& status) override {
    status = StatusCode::OK;
    return {kCore};
  }
  int postInfer(const std::vector<CoreId>&) override { return 0; }
  bool waitCore(CoreId, uint64_t, uint64_t) override { return true; }
  bool isInterruptMode() override { return mInterrupt; }
  bool mInterrupt = false;

 private:
  std::vector<uint8_t> mMemory;
};

template <typename Rec>
Rec record(uint64_t address, uint32_t size) {
  Rec r;
  r.name = "x";
  kvf::SectionDesignation d;
  d.target.core_id = kCore;
  d.target.core_mode = static_cast<uint32_t>(CoreMode::Single);
  d.address = address;
  d.is_absolute = true;
  r.targets = {d};
  r.original_shape = r.reshaped_shape = r.shape = kvf::Shape{1, 1, size};
  r.scales = {1.0f};
  r.zero_points = {0};
  r.reposition_type = kvf::RepositionType::Default;
  r.io_type = kvf::IoType::Normal;
  r.user_data_types = {kvf::DataType::Float32, kvf::DataType::Int8};
  r.npu_data_type = kvf::DataType::Int8;
  return r;
}

// One op on one core with one input, one output and a sequence-length RMEM word.
struct Setup {
  explicit Setup(uint32_t size) : in(size, 1), out(size) {
    kvf::Model container{std::string()};
    kvf::Bundle bundle;
    kvf::CoreConfig core;
    core.core_id = kCore;
    core.core_mode = static_cast<uint32_t>(CoreMode::Single);
    bundle.getCoreConfigs().push_back(core);
    bundle.getInputs().push_back(record<kvf::Input>(kIn, size));
    bundle.getOutputs().push_back(record<kvf::Output>(kOut, size));
    bundle.getRmemIds().push_back({kvf::RmemType::SequenceLength, 0, 1.0f, 0.0f});
    container.getBundles().push_back(bundle);
    model = std::make_unique<testing::FakeModel>("bench.kvf", std::move(container));
    model->targets() = {kCore};
    if (model->buildNPUOpDescs() != StatusCode::OK) std::abort();
    auto d = std::make_unique<MemcpyDevice>();
    driver = d.get();
    acc = std::make_unique<AcceleratorImpl>(std::move(d));
    watchdog = std::make_unique<NPUWatchdog>(model.get(), acc.get(), std::vector<CoreId>{kCore}, 0);
  }

  std::vector<int8_t> in, out;
  std::unique_ptr<testing::FakeModel> model;
  MemcpyDevice* driver = nullptr;
  std::unique_ptr<AcceleratorImpl> acc;
  std::unique_ptr<NPUWatchdog> watchdog;
};

// Polling mode (range 1 = 0) sleeps the learned early latency before it waits; interrupt mode
// (range 1 = 1) neither sleeps nor learns.
void BM_WatchdogExecute(benchmark::State& state) {
  Setup s(static_cast<uint32_t>(state.range(0)));
  s.driver->mInterrupt = state.range(1) != 0;
  for (auto _ : state) {
    NPUTask task;
    task.inputs = {{Buffer{s.in.data(), s.in.size()}}};
    task.outputs = {{Buffer{s.out.data(), s.out.size()}}};
    task.seq_len_info.rmemValues = {1};
    if (s.watchdog->execute(task) != StatusCode::OK) state.SkipWithError("execute failed");
    benchmark::DoNotOptimize(s.out.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0) * 2);
}

void BM_BareDriverCalls(benchmark::State& state) {
  Setup s(static_cast<uint32_t>(state.range(0)));
  Driver& d = *s.driver;
  const std::vector<CoreId> cores{kCore};
  const uint64_t size = s.in.size();
  for (auto _ : state) {
    d.writeMemoryBufferInterleaved(kIn, 0, size, s.in.data(), false, 0);
    d.postInfer(cores);
    d.waitCore(kCore, 10'000'000'000ULL, 0);
    d.readMemoryBufferInterleaved(kOut, 0, size, s.out.data(), false, 0);
    benchmark::DoNotOptimize(s.out.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0) * 2);
}

BENCHMARK(BM_WatchdogExecute)->ArgsProduct({{256, 4096, 65536, 1 << 20}, {0, 1}});
BENCHMARK(BM_BareDriverCalls)->Arg(256)->Arg(4096)->Arg(65536)->Arg(1 << 20);

}  // namespace
