#pragma once

// Launched echo models for the buffer inference tests: the samples (echo, offload) and a
// two-variant container whose second variant has three echo inputs, on the real accelerator
// over the recording FakeDriver or the simulated device.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../../../examples/sample_models.h"
#include "support/fake_driver.h"
#include "support/kvf_builder.h"
#include "support/npu_description.h"
#include "vekton/accelerator/acc_impl.h"
#include "vekton/accelerator/buffer_allocation.h"
#include "vekton/model.h"
#include "vekton/model/model_impl.h"

namespace norvalis::testing {

// Variant 1 of "two_variants.kvf": three inputs of kTripleShape, each echoed by the output
// of the same position.
inline constexpr uint32_t kTripleH = 2, kTripleW = 4, kTripleC = 64;
inline constexpr size_t kTripleItem = kTripleH * kTripleW * kTripleC;
inline constexpr size_t kEchoItem = samples::kHeight * samples::kWidth * samples::kChannel;

inline nlohmann::json npuOnlyDescription(int bundle, const std::vector<std::string>& ins,
                                         const std::vector<std::string>& outs, std::vector<int64_t> shape) {
  nlohmann::json shapes = nlohmann::json::object();
  for (const auto& n : ins) shapes[n] = shape;
  for (const auto& n : outs) shapes[n] = shape;
  return npuOnlyDescription(bundle, ins, outs, shapes, "buffer_inference_test");
}

// Writes a container of two variants to `path`: variant 0 the echo, variant 1 three echoes of
// kTripleH x kTripleW x kTripleC. `outScales`, when given, are the output scales of the echo's
// output and of the three (else the sample's scale throughout).
inline void writeTwoVariants(const std::string& path, const std::vector<float>& outScales = {}) {
  ASSERT_TRUE(outScales.empty() || outScales.size() == 4);
  kvf::Model m;
  m.setVersions(samples::kFormatVersion, samples::kCompilerVersion, kvf::HardwareVersion::Kelta2);
  kvf::Bundle echo = samples::echoBundle(m.getWorkingDirectory() + "/imem0.bin");
  if (!outScales.empty()) echo.getOutputs()[0].scales = {outScales[0]};
  kvf::Bundle triple = samples::echoBundle(m.getWorkingDirectory() + "/imem1.bin");
  triple.getInputs().clear();
  triple.getOutputs().clear();
  const std::vector<std::string> ins{"a", "b", "c"}, outs{"ya", "yb", "yc"};
  for (size_t i = 0; i < 3; ++i) {
    auto in = samples::ioRecord<kvf::Input>(ins[i]);
    auto out = samples::ioRecord<kvf::Output>(outs[i]);
    in.original_shape = in.reshaped_shape = in.shape = kvf::Shape{kTripleH, kTripleW, kTripleC};
    out.original_shape = out.reshaped_shape = out.shape = in.shape;
    if (!outScales.empty()) out.scales = {outScales[i + 1]};
    in.targets = out.targets = samples::onEveryCore(0x1000 * i);
    triple.getInputs().push_back(in);
    triple.getOutputs().push_back(out);
  }
  m.setBundles({echo, triple});
  kvf::Metadatum first, second;
  first.payload = nlohmann::json::to_msgpack(npuOnlyDescription(
      0, {"input"}, {"output"}, {1, samples::kHeight, samples::kWidth, samples::kChannel}));
  second.payload = nlohmann::json::to_msgpack(npuOnlyDescription(1, ins, outs, {1, kTripleH, kTripleW, kTripleC}));
  m.setMetadata({first, second});
  ASSERT_TRUE(m.save(path, samples::kFormatVersion));
}

// Writes the samples and "two_variants.kvf" into `dir`.
inline void writeModels(const KvfTempDir& dir) {
  std::string error;
  ASSERT_TRUE(samples::writeSampleModels(dir.path(), error)) << error;
  writeTwoVariants(dir.file("two_variants.kvf"));
}

// A model launched on `cores` of an accelerator over `driver` (a FakeDriver when null).
struct Rig {
  explicit Rig(const std::string& path, std::unique_ptr<Driver> driver = nullptr,
               std::vector<CoreId> cores = {kC0Core0}) {
    if (!driver) {
      auto d = std::make_unique<FakeDriver>();
      fake = d.get();
      driver = std::move(d);
    }
    ModelConfig config;
    config.setSingleCoreMode(std::move(cores));
    StatusCode status = StatusCode::OK;
    model = Model::create(path, config, status);
    EXPECT_EQ(status, StatusCode::OK);
    if (!model) throw std::runtime_error("model not created");
    acc = AcceleratorImpl::createWithDriver(std::move(driver), "Kelta2");
    EXPECT_EQ(impl()->launch(acc.get()), StatusCode::OK);
  }
  ~Rig() {
    if (!model) return;
    impl()->getMemoryPool().setRebindWait(std::chrono::milliseconds(0));
    impl()->dispose();
    if (acc->findTaskQueue(impl()) != nullptr) acc->dispose(impl());
    model.reset();
    acc.reset();
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  ModelImpl* impl() const { return model->getImpl(); }
  const NPUOpDesc& op(int variant = 0) const {
    const ModelDesc& d = impl()->getModelDescs()[static_cast<size_t>(variant)];
    return impl()->getNPUOpDescs()[static_cast<size_t>(d.getFirstSupportedOpDesc()->mBundleIndex)];
  }
  // The variant's handle, as an application obtains it.
  std::unique_ptr<ModelVariantHandle> handle(int variant) const {
    StatusCode status = StatusCode::OK;
    auto h = model->getModelVariantHandle(variant, status);
    EXPECT_EQ(status, StatusCode::OK);
    if (!h) throw std::runtime_error("no handle for variant " + std::to_string(variant));
    return h;
  }
  // `count` application buffers per input (or output) of the variant, filled with `fill`;
  // callers index every one of them.
  std::vector<std::vector<Buffer>> buffers(bool input, int count, int variant = 0, uint8_t fill = 0xA5) {
    auto h = handle(variant);
    auto lists = input ? h->acquireInputBuffers(count) : h->acquireOutputBuffers(count);
    bool complete =
        lists.size() == (input ? op(variant).mInputReposInfos.size() : op(variant).mOutputReposInfos.size());
    for (auto& l : lists) {
      complete = complete && l.size() == static_cast<size_t>(count);
      for (auto& b : l) std::memset(b.data, fill, b.size);
    }
    if (!complete) throw std::runtime_error("buffers of variant " + std::to_string(variant) + " not acquired");
    return lists;
  }
  void release(std::vector<std::vector<Buffer>>& lists) { EXPECT_EQ(model->releaseBuffers(lists), StatusCode::OK); }

  FakeDriver* fake = nullptr;
  std::unique_ptr<AcceleratorImpl> acc;
  std::unique_ptr<Model> model;
};

// Deterministic user data inside the int8 range of the echo's scale.
inline std::vector<float> pattern(size_t n, int seed) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>(static_cast<int>((i * 37 + seed * 11) % 255) - 127) / 40.0f;
  return v;
}

inline std::vector<float> echoed(const std::vector<float>& in) {
  std::vector<float> out(in.size());
  for (size_t i = 0; i < in.size(); ++i) out[i] = samples::echoExpected(in[i]);
  return out;
}

inline bool allBytes(const Buffer& b, uint8_t value) {
  for (uint64_t i = 0; i < b.size; ++i)
    if (static_cast<uint8_t>(b.data[i]) != value) return false;
  return true;
}

}  // namespace norvalis::testing
