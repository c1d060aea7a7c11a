// The accelerator's staged transfers (binary upload, load and dump) over a memcpy-backed
// device, beside a plain memcpy of the same bytes.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "basekit/filesystem.h"
#include "basekit/fs_utils.h"
#include "vekton/accelerator/acc_impl.h"

namespace {

using namespace norvalis;

// One MiB is 1,048,576 bytes; the benchmark arguments are multiples of it (1 MiB and 64 MiB).
constexpr int64_t kMiB = 1 << 20;
// 64 MiB plus 1 MiB gives 68,157,440 bytes, so the largest transfer of 64 MiB at address 0 fits
// with one MiB to spare.
constexpr uint64_t kDeviceBytes = 64 * kMiB + kMiB;

// Device memory as one host array from address 0; every transfer is one memcpy.
class MemcpyDevice : public Driver {
 public:
  // The memory is sized and zeroed once and never grows, so every base + offset + size a benchmark
  // uses must stay within kDeviceBytes: the memcpy indexes the array directly.
  MemcpyDevice() : mMemory(kDeviceBytes, 0) {}

  int getPageSize() override { return 4096; }
  // Copies the bytes in and reports all of them written; the trailing int argument is ignored.
  int64_t writeMemoryBuffer(uint64_t base, uint64_t offset, uint64_t size, const void* data, int) override {
    std::memcpy(mMemory.data() + base + offset, data, size);
    return static_cast<int64_t>(size);
  }
  // The mirror of writeMemoryBuffer: one memcpy out of the array, reporting every requested byte
  // read.
  int64_t readMemoryBuffer(uint64_t base, uint64_t offset, uint64_t size, void* data, int) override {
    std::memcpy(data, mMemory.data() + base + offset, size);
    return static_cast<int64_t>(size);
  }
  // Always reports OK with an empty core list.
  std::vector<CoreId> getAvailableCores(StatusCode& status) override {
    status = StatusCode::OK;
    return {};
  }

 private:
  std::vector<uint8_t> mMemory;
};

// One core, one bundle with one section file of `size` bytes extracted into a private
// directory.
class OneSectionModel : public AttachedModel {
 public:
  // Builds the container a bundle at a time: one section file of `size` bytes targeting kCore at
  // address 0, one input with the same target, both in a single bundle. The file is written to
  // disk here, outside any timed loop.
  explicit OneSectionModel(uint64_t size)
      : mDir(basekit::createTempDirectory("vekton_bench_", 8)), mContainer(mDir) {
    kvf::SectionBinary section;
    section.file_path = filesystem::join(mDir, "bundle0_binary0.bin");
    section.size = size;
    section.identifier = kvf::SectionIdentifier::DDR_weight;
    kvf::SectionDesignation d;
    d.core_id = kCore;
    d.address = 0;
    section.targets = {d};
    std::vector<uint8_t> bytes(size);
    // Byte i holds i * 31 truncated to 8 bits, e.g. byte 9 is 279 mod 256 = 23, so the file is not
    // all one value.
    for (uint64_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 31);
    basekit::writeBinaryFile(section.file_path, bytes.data(), bytes.size());
    kvf::Input input;
    input.targets = {d};
    kvf::Bundle bundle;
    bundle.getInputs().push_back(input);
    bundle.getSectionBinaries().push_back(section);
    mContainer.getBundles().push_back(bundle);
  }
  // Removes the temporary directory together with the section file written into it.
  ~OneSectionModel() override { filesystem::remove_all(mDir); }

  const std::string& getFilePath() const override { return mPath; }
  const kvf::Model& getKvfModel() const override { return mContainer; }
  const ModelConfig& getModelConfig() const override { return mConfig; }
  const std::vector<CoreId>& getTargetCoreIds() const override { return mTargets; }
  int getNumNPUOps() const override { return 0; }
  // Any call ends the process; the model reports zero NPU ops, so no op index has a description to
  // return.
  const NPUOpDesc& getNPUOpDesc(int) const override { std::abort(); }
  const std::vector<kvf::CacheDesignation>& getCacheDesignations(int) const override { std::abort(); }
  const std::vector<std::vector<uint64_t>>& getSlotOffsets() const override { return mSlots; }
  bool isDoubleBuffered() const override { return false; }
  const std::vector<NPUBinaryBuffer>& getNPUBinBuffers() const override { return mBin; }
  const std::vector<std::vector<SupplementaryRecord>>& getSupplementaryRecords() const override { return mSupp; }
  const std::vector<std::vector<NPUBinarySegment>>& getRestoreSegments() const override { return mRestore; }
  // operator[] inserts a handle of 0 for a core that was never set.
  int getMemoryHandle(CoreId core) override { return mHandles[core]; }
  void setMemoryHandle(CoreId core, int handle) override { mHandles[core] = handle; }
  uint64_t getEarlyLatency(int) const override { return 0; }
  uint64_t getFinishLatency(int) const override { return 0; }
  bool setLatency(int, uint64_t, uint64_t) override { return true; }
  // Refuses retargeting, so kCore stays the only target and isTarget stays consistent with
  // mTargets.
  bool setTargetCoreIds(const std::vector<CoreId>&) override { return false; }
  bool isTarget(CoreId core) const override { return core == kCore; }
  void onDetached() override {}
  StatusCode disposeLaunchOn(AcceleratorImpl*) override { return StatusCode::OK; }

 private:
  static constexpr CoreId kCore{Cluster::Cluster0, Core::Core0};
  std::string mDir;
  std::string mPath = "model.kvf";
  kvf::Model mContainer;
  ModelConfig mConfig;
  std::vector<CoreId> mTargets{kCore};
  // One slot list holding the single offset 0.
  std::vector<std::vector<uint64_t>> mSlots{{0}};
  std::vector<NPUBinaryBuffer> mBin;
  std::vector<std::vector<SupplementaryRecord>> mSupp;
  std::vector<std::vector<NPUBinarySegment>> mRestore;
  std::map<CoreId, int> mHandles;
};

// Baseline for the transfers: the same byte count through a plain memcpy. DoNotOptimize and
// ClobberMemory keep the copy from being removed as dead work.
void BM_Memcpy(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> src(n, 1), dst(n, 0);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), n);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  // Iterations times bytes per iteration, so the report is a byte rate; e.g. 100 iterations at 1
  // MiB count 104,857,600 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Each iteration sends the whole n-byte source through loadToNPU; a non-OK status marks the run as
// failed with the given message.
void BM_LoadToNPU(benchmark::State& state) {
  AcceleratorImpl acc(std::make_unique<MemcpyDevice>());
  const auto n = static_cast<uint64_t>(state.range(0));
  std::vector<uint8_t> src(n, 1);
  for (auto _ : state) {
    if (acc.loadToNPU(src.data(), 0, 0, n) != StatusCode::OK) state.SkipWithError("loadToNPU failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// The read direction of BM_LoadToNPU, into a host buffer that DoNotOptimize keeps observable.
void BM_DumpFromNPU(benchmark::State& state) {
  AcceleratorImpl acc(std::make_unique<MemcpyDevice>());
  const auto n = static_cast<uint64_t>(state.range(0));
  std::vector<char> dst(n, 0);
  for (auto _ : state) {
    if (acc.dumpFromNPU(dst.data(), 0, 0, n) != StatusCode::OK) state.SkipWithError("dumpFromNPU failed");
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// The model and its section file are built before the loop, so only uploadBinaries itself is
// timed, once per iteration.
void BM_UploadBinaries(benchmark::State& state) {
  AcceleratorImpl acc(std::make_unique<MemcpyDevice>());
  OneSectionModel model(static_cast<uint64_t>(state.range(0)));
  for (auto _ : state) {
    if (acc.uploadBinaries(&model, true) != StatusCode::OK) state.SkipWithError("uploadBinaries failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

// Each benchmark runs at 1 MiB and 64 MiB; both fit in the device memory of kDeviceBytes.
BENCHMARK(BM_Memcpy)->Arg(kMiB)->Arg(64 * kMiB);
BENCHMARK(BM_LoadToNPU)->Arg(kMiB)->Arg(64 * kMiB);
BENCHMARK(BM_DumpFromNPU)->Arg(kMiB)->Arg(64 * kMiB);
BENCHMARK(BM_UploadBinaries)->Arg(kMiB)->Arg(64 * kMiB);

}  // namespace
