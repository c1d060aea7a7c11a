#pragma once

// Launch fixtures: containers with instruction-memory sections of every kind, the real
// accelerator over a recording driver, and tasks pushed straight into a model's queue.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "description/fixtures.h"
#include "model/containers.h"
#include "support/fake_driver.h"
#include "support/kvf_builder.h"
#include "vekton/accelerator/acc_impl.h"
#include "vekton/accelerator/buffer_allocation.h"
#include "vekton/accelerator/npu_task.h"
#include "vekton/model.h"
#include "vekton/model/model_impl.h"

namespace norvalis::testing {

using SID = kvf::SectionIdentifier;

// One section binary of a fixture bundle: designated on both cores of Cluster0 at `address`.
struct SectionLayout {
  SID id;
  size_t bytes;
  uint64_t address;
  uint8_t seed;
};

inline std::vector<uint8_t> sectionImage(const SectionLayout& s) { return patternBytes(s.bytes, s.seed); }

// Bundle 0: IMEM, CLMEM, IMEM INIT, IMEM INITSTART and two IMEM CACHE REARRANGE sections;
// bundle 1: IMEM and DLMEM (plus `extra1`). Both have Cluster0 cores 0 and 1 in single mode.
inline const std::vector<SectionLayout>& bundle0Sections() {
  static const std::vector<SectionLayout> s = {
      {SID::IMEM, 64, 0x10000, 1},           {SID::CLMEM, 32, 0x10400, 2},
      {SID::IMEM_INIT, 48, 0x10800, 3},      {SID::IMEM_INITSTART, 80, 0x10C00, 4},
      {SID::IMEM_CACHE_REARRANGE, 16, 0x10E00, 5}, {SID::IMEM_CACHE_REARRANGE, 24, 0x10F00, 6},
  };
  return s;
}
inline const std::vector<SectionLayout>& bundle1Sections() {
  static const std::vector<SectionLayout> s = {
      {SID::IMEM, 96, 0x20000, 7}, {SID::DLMEM, 40, 0x20400, 8}, {SID::IMEM_CACHE_REARRANGE, 8, 0x20800, 9}};
  return s;
}

// A bundle's input and output: name and (height, width, channel).
struct IoLayout {
  std::string input = "x";
  kvf::Shape inShape{1, 1, 64};
  std::string output = "y";
  kvf::Shape outShape{1, 1, 64};
  float inScale = 0.5f;
  float outScale = 0.25f;
};

inline BundleBuilder& addBundle(KvfBuilder& kb, const std::vector<SectionLayout>& sections, const IoLayout& io = {}) {
  BundleBuilder& b = kb.bundle();
  for (CoreId c : {kC0Core0, kC0Core1}) {
    kvf::CoreConfig config = coreConfig(c, CoreMode::Single);
    config.size_pe_input = config.size_pe_output = 8;
    b.core(config);
  }
  b.input(uniformInput(io.input, io.inShape, io.inScale, {designation(kC0Core0, 0x1000), designation(kC0Core1, 0x1000)}))
      .output(uniformOutput(io.output, io.outShape, io.outScale,
                            {designation(kC0Core0, 0x1000), designation(kC0Core1, 0x1000)}));
  for (const SectionLayout& s : sections) {
    b.binary(sectionImage(s), s.id, {designation(kC0Core0, s.address), designation(kC0Core1, s.address)});
  }
  return b;
}

inline nlohmann::json shape4(const kvf::Shape& s) { return {1, s.height, s.width, s.channel}; }

// The two bundles' input and output records.
inline IoLayout io0() { return {"x", {1, 1, 64}, "y", {1, 1, 64}}; }
inline IoLayout io1() { return {"x1", {1, 2, 64}, "y1", {2, 1, 64}, 0.125f, 0.0625f}; }

// Two variants, each one NPU layer: variant 0 runs bundle 0, variant 1 bundle 1.
inline std::string twoBundleContainer(Containers& files) {
  const IoLayout a = io0(), b = io1();
  const nlohmann::json shapes = {{a.input, shape4(a.inShape)}, {a.output, shape4(a.outShape)},
                                 {b.input, shape4(b.inShape)}, {b.output, shape4(b.outShape)}};
  auto npu = [](const std::string& name, const IoLayout& io, int bundle) {
    return layerRecord(name, "DeepLearning", {io.input}, {io.output}, false, {{"bundleIndex", bundle}});
  };
  KvfBuilder kb = files.builder();
  kb.metadataFile(msgpack(document({a.input}, {a.output}, shapes, {npu("n0", a, 0)})))
      .metadataFile(msgpack(document({b.input}, {b.output}, shapes, {npu("n1", b, 1)})));
  addBundle(kb, bundle0Sections(), a);
  addBundle(kb, bundle1Sections(), b);
  return files.save(kb);
}

inline std::string oneBundleContainer(Containers& files) {
  KvfBuilder kb = files.builder();
  addBundle(kb, {{SID::IMEM, 64, 0x10000, 1}, {SID::IMEM_INIT, 48, 0x10800, 3}});
  return files.save(kb);
}

inline ModelConfig manualConfig(std::vector<CoreId> cores) {
  ModelConfig c;
  c.setSingleCoreMode(std::move(cores));
  return c;
}
inline ModelConfig autoConfig(int n) {
  ModelConfig c;
  c.setSingleCoreMode(n);
  return c;
}

// A FakeDriver whose host allocations of one size fail.
class SizeFailingDriver : public FakeDriver {
 public:
  void failHostSize(uint64_t size) { mFailSize = size; }
  int allocateHostMemory(void** out, uint64_t size) override {
    if (size == mFailSize) return static_cast<int>(StatusCode::Driver_FailedToAllocateHostMemory);
    return FakeDriver::allocateHostMemory(out, size);
  }

 private:
  std::atomic<uint64_t> mFailSize{0};
};

// The real accelerator over a recording driver.
struct FakeAccelerator {
  SizeFailingDriver* driver = nullptr;
  std::unique_ptr<AcceleratorImpl> acc;

  FakeAccelerator() {
    auto d = std::make_unique<SizeFailingDriver>();
    driver = d.get();
    acc = AcceleratorImpl::createWithDriver(std::move(d), "Kelta2");
  }
};

inline std::unique_ptr<ModelImpl> createModel(const std::string& path, const ModelConfig& config) {
  StatusCode status = StatusCode::OK;
  auto model = ModelImpl::create(path, config, status);
  EXPECT_EQ(status, StatusCode::OK);
  return model;
}

// Bytes of a host segment.
inline std::vector<uint8_t> bytesOf(const NPUBinarySegment& s) {
  const auto* p = static_cast<const uint8_t*>(s.data);
  return std::vector<uint8_t>(p, p + s.size);
}

// Pushes one task of op `op` through the model's queue; the future of its result, or an
// invalid future when the model refused it.
inline std::future<bool> pushTask(ModelImpl& model, NPUTask task, StatusCode* pushed = nullptr) {
  std::future<bool> result = task.result.get_future();
  task.core_mode = model.getModelConfig().getCoreMode();
  task.target_cores = model.getTargetCoreIds();
  const StatusCode sc = model.withTaskQueue([&](NPUTaskQueue& q) {
    return q.push(std::move(task)) ? StatusCode::OK : StatusCode::Model_TaskQueueClosed;
  });
  if (pushed != nullptr) *pushed = sc;
  if (sc != StatusCode::OK) return {};
  return result;
}

}  // namespace norvalis::testing
