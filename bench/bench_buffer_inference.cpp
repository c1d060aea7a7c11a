// Buffer inference and reposition on an echo model launched on a driver whose device memory
// is a map and whose cores finish at once, one 4 x 8 x 64 item ("small") and one
// 64 x 64 x 64 item ("large"):
//   - inferBuffer on filled buffers beside infer on float data (the conversions' share);
//   - Model::repositionInputs / repositionOutputs beside the bare layout calls they make on
//     the same buffer (the share of the checks).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../examples/sample_models.h"
#include "vekton/accelerator/acc_impl.h"
#include "vekton/accelerator/buffer_allocation.h"
#include "vekton/model.h"
#include "vekton/model/model_impl.h"
#include "vekton/layout/reposition.h"
#include "vekton/device/driver.h"

namespace {

using namespace norvalis;

// Device memory kept per transfer address: a read returns what the last write to the same
// address left, which is all an echo model needs. Cores are done as soon as they start.
class EchoDriver : public Driver {
 public:
  // A fixed 4096-byte page size.
  int getPageSize() override { return 4096; }
  // Each write replaces the whole cell stored under base + offset; a write at a different address,
  // even one overlapping in bytes, leaves this cell untouched. The mutex serialises every access
  // to the map.
  int64_t writeMemoryBuffer(uint64_t base, uint64_t offset, uint64_t size, const void* data, int) override {
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<uint8_t>& cell = mMemory[base + offset];
    cell.resize(size);
    std::memcpy(cell.data(), data, size);
    return static_cast<int64_t>(size);
  }
  // A never-written address gets an empty cell from operator[]. At most the cell's size is copied,
  // yet the full size is reported: reading 256 bytes from a 100-byte cell copies 100 and returns
  // 256, leaving the rest of `data` as it was.
  int64_t readMemoryBuffer(uint64_t base, uint64_t offset, uint64_t size, void* data, int) override {
    std::lock_guard<std::mutex> lock(mMutex);
    const std::vector<uint8_t>& cell = mMemory[base + offset];
    std::memcpy(data, cell.data(), std::min<uint64_t>(size, cell.size()));
    return static_cast<int64_t>(size);
  }
  // One core, the same one Launched puts in single-core mode.
  std::vector<CoreId> getAvailableCores(StatusCode& status) override {
    status = StatusCode::OK;
    return {{Cluster::Cluster0, Core::Core0}};
  }
  // Every core wait succeeds at once, so runs take no device time.
  bool waitCore(CoreId, uint64_t, uint64_t) override { return true; }

 private:
  std::mutex mMutex;
  std::map<uint64_t, std::vector<uint8_t>> mMemory;
};

// A saved echo container whose input and output are h x w x 64.
std::string writeEcho(const std::string& dir, uint32_t h, uint32_t w) {
  // Starts from the sample echo bundle and sets all three shapes of its one input and one output
  // to h x w x kChannel.
  kvf::Model m;
  m.setVersions(samples::kFormatVersion, samples::kCompilerVersion, kvf::HardwareVersion::Kelta2);
  kvf::Bundle b = samples::echoBundle(m.getWorkingDirectory() + "/imem.bin");
  const kvf::Shape shape{h, w, samples::kChannel};
  b.getInputs()[0].original_shape = b.getInputs()[0].reshaped_shape = b.getInputs()[0].shape = shape;
  b.getOutputs()[0].original_shape = b.getOutputs()[0].reshaped_shape = b.getOutputs()[0].shape = shape;
  m.setBundles({b});
  // E.g. h = 64, w = 64 gives echo_64x64.kvf in `dir`.
  const std::string path = dir + "/echo_" + std::to_string(h) + "x" + std::to_string(w) + ".kvf";
  // Without the saved file no benchmark can run, so a failed save ends the process.
  if (!m.save(path, samples::kFormatVersion)) std::abort();
  return path;
}

struct Launched {
  // mkdtemp replaces the XXXXXX with a unique suffix and creates the directory. The model is
  // created from the saved echo file, launched on an EchoDriver accelerator, and given one input
  // and one output buffer set from its memory pool; any failure aborts.
  Launched(uint32_t h, uint32_t w) {
    char tmpl[] = "/tmp/vekton_bench_XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    dir = tmpl;
    ModelConfig config;
    config.setSingleCoreMode(std::vector<CoreId>{{Cluster::Cluster0, Core::Core0}});
    StatusCode status = StatusCode::OK;
    model = Model::create(writeEcho(dir, h, w), config, status);
    acc = AcceleratorImpl::createWithDriver(std::make_unique<EchoDriver>(), "Kelta2");
    if (status != StatusCode::OK || model->getImpl()->launch(acc.get()) != StatusCode::OK) std::abort();
    const NPUOpDesc& op = model->getImpl()->getNPUOpDescs()[0];
    in = acquireBufferss(model->getImpl()->getMemoryPool(), op, 1, {}, true, status);
    out = acquireBufferss(model->getImpl()->getMemoryPool(), op, 1, {}, false, status);
    if (status != StatusCode::OK) std::abort();
    // A leading batch of 1; the item count is h * w * kChannel, e.g. 64 * 64 * 64 = 262,144 floats
    // for the large rig.
    shape = {1, h, w, samples::kChannel};
    items = static_cast<size_t>(h) * w * samples::kChannel;
    data.resize(items);
    // i % 200 - 100 over 40 cycles through -2.5 to 2.475 in steps of 0.025; e.g. i = 0 gives -2.5,
    // i = 199 gives 2.475.
    for (size_t i = 0; i < items; ++i) data[i] = static_cast<float>(static_cast<int>(i % 200) - 100) / 40.0f;
    result.resize(items);
  }
  // The buffers came from the model's pool, so they are freed while the model still exists, then
  // the model is disposed and released before the accelerator it was launched on.
  ~Launched() {
    model->getImpl()->getMemoryPool().freeHostMemory(in);
    model->getImpl()->getMemoryPool().freeHostMemory(out);
    model->getImpl()->dispose();
    model.reset();
    acc.reset();
    std::filesystem::remove_all(dir);
  }
  const ReposInfo& inputInfo() const { return model->getImpl()->getNPUOpDescs()[0].mInputReposInfos[0]; }
  const ReposInfo& outputInfo() const { return model->getImpl()->getNPUOpDescs()[0].mOutputReposInfos[0]; }

  std::string dir;
  std::unique_ptr<AcceleratorImpl> acc;
  std::unique_ptr<Model> model;
  std::vector<std::vector<Buffer>> in, out;
  std::vector<int64_t> shape;
  size_t items = 0;
  std::vector<float> data, result;
};

// Both statics are built on the first call, whatever the argument, and are shared by every
// benchmark until the process exits.
Launched& rig(int64_t large) {
  static Launched small(samples::kHeight, samples::kWidth);
  static Launched big(64, 64);
  return large != 0 ? big : small;
}

// Names the item size in the report: 0 selects the small 4x8x64 rig, anything else the 64x64x64
// one.
const char* label(int64_t large) { return large != 0 ? "64x64x64" : "4x8x64"; }

// The inputs are repositioned once before the loop, so the timed inferBuffer works on filled
// buffers and measures no conversion.
void BM_InferBuffer(benchmark::State& state) {
  Launched& r = rig(state.range(0));
  if (r.model->repositionInputs({r.data.data()}, r.in, {}) != StatusCode::OK) std::abort();
  for (auto _ : state) {
    if (r.model->inferBuffer(r.in, r.out, {}, 0) != StatusCode::OK) std::abort();
  }
  state.SetLabel(label(state.range(0)));
}
BENCHMARK(BM_InferBuffer)->Arg(0)->Arg(1)->UseRealTime();

// The same run from float data to float data.
void BM_Infer(benchmark::State& state) {
  // The same float data wrapped as one input array; outputs is reused across iterations.
  Launched& r = rig(state.range(0));
  std::vector<NDArray<float>> inputs{NDArray<float>(r.data.data(), r.shape)};
  std::vector<NDArray<float>> outputs;
  for (auto _ : state) {
    if (r.model->infer(inputs, outputs) != StatusCode::OK) std::abort();
  }
  state.SetLabel(label(state.range(0)));
}
BENCHMARK(BM_Infer)->Arg(0)->Arg(1)->UseRealTime();


// The full Model call, checks included, for comparison with BM_BareRepositionInput on the same
// buffer.
void BM_RepositionInputs(benchmark::State& state) {
  Launched& r = rig(state.range(0));
  const std::vector<float*> inputs{r.data.data()};
  for (auto _ : state) {
    if (r.model->repositionInputs(inputs, r.in, {}) != StatusCode::OK) std::abort();
    benchmark::ClobberMemory();
  }
  state.SetLabel(label(state.range(0)));
}
BENCHMARK(BM_RepositionInputs)->Arg(0)->Arg(1);

void BM_BareRepositionInput(benchmark::State& state) {
  Launched& r = rig(state.range(0));
  // The same all-ones vector is passed to both bare layout calls.
  const std::vector<int> one{1, 1, 1};
  for (auto _ : state) {
    if (repositionInput(r.in[0][0].data, r.data.data(), r.inputInfo(), MemoryFormat::HWC, one) != StatusCode::OK)
      std::abort();
    benchmark::ClobberMemory();
  }
  state.SetLabel(label(state.range(0)));
}
BENCHMARK(BM_BareRepositionInput)->Arg(0)->Arg(1);

// Converts the input buffer set r.in back into result, the same buffer BM_BareRepositionOutput
// reads from.
void BM_RepositionOutputs(benchmark::State& state) {
  Launched& r = rig(state.range(0));
  std::vector<float*> outputs{r.result.data()};
  for (auto _ : state) {
    if (r.model->repositionOutputs(r.in, outputs, {}) != StatusCode::OK) std::abort();
    benchmark::ClobberMemory();
  }
  state.SetLabel(label(state.range(0)));
}
BENCHMARK(BM_RepositionOutputs)->Arg(0)->Arg(1);

void BM_BareRepositionOutput(benchmark::State& state) {
  Launched& r = rig(state.range(0));
  const std::vector<int> one{1, 1, 1};
  for (auto _ : state) {
    if (repositionOutput(r.result.data(), r.in[0][0].data, r.outputInfo(), MemoryFormat::HWC, one) !=
        StatusCode::OK)
      std::abort();
    benchmark::ClobberMemory();
  }
  state.SetLabel(label(state.range(0)));
}
BENCHMARK(BM_BareRepositionOutput)->Arg(0)->Arg(1);

}  // namespace
