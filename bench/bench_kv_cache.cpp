// Loading and dumping a 64 MiB key-value cache area of a launched model over a memcpy-backed
// device, beside a plain memcpy of the same bytes.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "../examples/sample_models.h"
#include "basekit/filesystem.h"
#include "basekit/fs_utils.h"
#include "vekton/accelerator/acc_impl.h"
#include "vekton/model/model_impl.h"

namespace {

using namespace norvalis;

constexpr uint64_t kMiB = 1 << 20;
// One 64 MiB cache area.
constexpr uint64_t kAreaBytes = 64 * kMiB;
// The area's absolute device address. MemcpyDevice memory is sized to kAreaAt + kAreaBytes, so the
// area ends exactly at the end of that memory.
constexpr uint64_t kAreaAt = 4 * kMiB;
// The only core: MemcpyDevice reports it and the model runs in single-core mode on it.
constexpr CoreId kCore{Cluster::Cluster0, Core::Core0};

// Device memory as one host array from address 0; writes beyond it are dropped.
class MemcpyDevice : public Driver {
 public:
  // 68 MiB of zeroed bytes, indexed directly by device address.
  MemcpyDevice() : mMemory(kAreaAt + kAreaBytes, 0) {}

  int getPageSize() override { return 4096; }
  int64_t writeMemoryBuffer(uint64_t base, uint64_t offset, uint64_t size, const void* data, int) override {
    // A transfer whose end passes the array is skipped but still reports full size, so the caller
    // sees success. For example, base 0, offset 68 MiB and size 4096 copy nothing and return 4096.
    if (base + offset + size <= mMemory.size()) std::memcpy(mMemory.data() + base + offset, data, size);
    return static_cast<int64_t>(size);
  }
  int64_t readMemoryBuffer(uint64_t base, uint64_t offset, uint64_t size, void* data, int) override {
    if (base + offset + size <= mMemory.size()) std::memcpy(data, mMemory.data() + base + offset, size);
    return static_cast<int64_t>(size);
  }
  // Lists only kCore, matching the single-core config the model is created with.
  std::vector<CoreId> getAvailableCores(StatusCode& status) override {
    status = StatusCode::OK;
    return {kCore};
  }

 private:
  std::vector<uint8_t> mMemory;
};

// The echo sample with one cache area of kAreaBytes on the model's core, launched.
struct CacheModel {
  // The temporary directory holds the saved container and the dump files from the directory
  // benchmarks; the destructor removes it.
  CacheModel() : dir(basekit::createTempDirectory("vekton_kv_bench_", 8)) {
    kvf::Model container;
    container.setVersions(samples::kFormatVersion, samples::kCompilerVersion, kvf::HardwareVersion::Kelta2);
    // The echo sample bundle. Its instruction image path lies in the container's working
    // directory.
    kvf::Bundle bundle = samples::echoBundle(container.getWorkingDirectory() + "/imem.bin");
    kvf::CacheDesignation cache;
    cache.name = "kv";
    cache.type = CacheType::Default;
    cache.size = kAreaBytes;
    kvf::SectionDesignation at;
    at.target = samples::coreConfig(kCore);
    at.address = kAreaAt;
    at.is_absolute = true;
    // A single batch holding the one section, placed at the absolute address kAreaAt on kCore's
    // configuration.
    cache.batches.push_back(kvf::CacheBatch{0, {at}});
    bundle.getCacheDesignations().push_back(cache);
    container.setBundles({bundle});
    const std::string path = dir + "/kv.kvf";
    // Throwing from the constructor leaves no object, so the destructor's dispose never runs on a
    // model that was not created.
    if (!container.save(path, samples::kFormatVersion)) throw std::runtime_error("cannot save " + path);

    ModelConfig config;
    config.setSingleCoreMode(std::vector<CoreId>{kCore});
    StatusCode sc = StatusCode::OK;
    model = ModelImpl::create(path, config, sc);
    if (!model) throw std::runtime_error("model not created");
    // Driving the accelerator with MemcpyDevice makes the launch and every cache load or dump a
    // memcpy into mMemory.
    acc = AcceleratorImpl::createWithDriver(std::make_unique<MemcpyDevice>(), "Kelta2");
    // Cache loads and dumps are only measured on a launched model.
    if (model->launch(acc.get()) != StatusCode::OK) throw std::runtime_error("model not launched");
  }
  ~CacheModel() {
    // Runs in the body, before the members are destroyed; acc is destroyed before model, as
    // members go in reverse declaration order.
    model->dispose();
    filesystem::remove_all(dir);
  }

  std::string dir;
  std::unique_ptr<ModelImpl> model;
  std::unique_ptr<AcceleratorImpl> acc;
};

// One image because the model has one cache area. Byte i is the low 8 bits of i * 13; for example,
// i = 10 gives 130, stored as -126.
std::vector<std::vector<int8_t>> images() {
  std::vector<std::vector<int8_t>> out(1, std::vector<int8_t>(kAreaBytes));
  for (uint64_t i = 0; i < kAreaBytes; ++i) out[0][i] = static_cast<int8_t>(i * 13);
  return out;
}

void BM_MemcpyBaseline(benchmark::State& state) {
  // Built the same way as the cache images, so the baseline copies the same 64 MiB.
  std::vector<int8_t> from = images()[0];
  std::vector<int8_t> to(kAreaBytes, 1);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), kAreaBytes);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kAreaBytes));
}
BENCHMARK(BM_MemcpyBaseline)->Unit(benchmark::kMillisecond);

void BM_LoadCacheMemory(benchmark::State& state) {
  CacheModel m;
  // Built once outside the timed loop, so each iteration measures only the transfer into device
  // memory.
  const auto data = images();
  for (auto _ : state) {
    if (m.model->loadCacheMemory(data) != StatusCode::OK) state.SkipWithError("load failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kAreaBytes));
}
BENCHMARK(BM_LoadCacheMemory)->Unit(benchmark::kMillisecond);

// Into the caller's list, already sized.
void BM_DumpCacheMemory(benchmark::State& state) {
  CacheModel m;
  // Pre-sized to one 64 MiB image, so each dump overwrites existing storage instead of allocating.
  auto data = images();
  for (auto _ : state) {
    if (m.model->dumpCacheMemory(data) != StatusCode::OK) state.SkipWithError("dump failed");
    // Keeps the dumped bytes observable so the dump cannot be dropped.
    benchmark::DoNotOptimize(data[0].data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kAreaBytes));
}
BENCHMARK(BM_DumpCacheMemory)->Unit(benchmark::kMillisecond);

// Into a new list each time (allocation and zero-fill included).
void BM_DumpCacheMemoryNewList(benchmark::State& state) {
  CacheModel m;
  for (auto _ : state) {
    StatusCode sc = StatusCode::OK;
    // Each iteration allocates and fills a fresh list, which is what this variant adds over
    // BM_DumpCacheMemory.
    auto data = m.model->dumpCacheMemory(sc);
    if (sc != StatusCode::OK) state.SkipWithError("dump failed");
    benchmark::DoNotOptimize(data[0].data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kAreaBytes));
}
BENCHMARK(BM_DumpCacheMemoryNewList)->Unit(benchmark::kMillisecond);

// Files in a directory under /tmp, whatever backs it.
void BM_DumpCacheMemoryToDirectory(benchmark::State& state) {
  CacheModel m;
  // A subdirectory of the temporary directory, so CacheModel's destructor removes the files too.
  const std::string dir = m.dir + "/files";
  for (auto _ : state) {
    if (m.model->dumpCacheMemory(dir) != StatusCode::OK) state.SkipWithError("dump failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kAreaBytes));
}
BENCHMARK(BM_DumpCacheMemoryToDirectory)->Unit(benchmark::kMillisecond);

void BM_LoadCacheMemoryFromDirectory(benchmark::State& state) {
  CacheModel m;
  const std::string dir = m.dir + "/files";
  // A single untimed dump first, so the directory holds files for every timed load.
  if (m.model->dumpCacheMemory(dir) != StatusCode::OK) state.SkipWithError("dump failed");
  for (auto _ : state) {
    if (m.model->loadCacheMemory(dir) != StatusCode::OK) state.SkipWithError("load failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kAreaBytes));
}
BENCHMARK(BM_LoadCacheMemoryFromDirectory)->Unit(benchmark::kMillisecond);

}  // namespace
