#pragma once

// Echo containers and launched models for the inference tests. Every bundle here is the
// sample echo: its output lies at its input's device address, so a run hands back the
// input quantised with the input scale and read with the output scale.

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../../../examples/sample_models.h"
#include "kvf/kvf.h"
#include "support/fake_driver.h"
#include "support/kvf_builder.h"
#include "support/npu_description.h"
#include "vekton/accelerator/acc_impl.h"
#include "vekton/device/sleep_device.h"
#include "vekton/model.h"
#include "vekton/model/model_impl.h"

namespace norvalis::testing {

struct EchoBundle {
  uint32_t height = samples::kHeight;
  uint32_t width = samples::kWidth;
  uint32_t channel = samples::kChannel;
  uint32_t npuChannel = 0;  // the records' NPU channel count when not `channel` (padded)
  float outputScale = samples::kScale;
  kvf::DataType outputType = kvf::DataType::Int8;
  bool doubleBuffered = false;
};

// One single-layer variant: NPU bundle `bundle`, its input given the source shape `source`.
struct Variant {
  int bundle = 0;
  std::vector<int64_t> source;  // empty: [1, h, w, c] of the bundle
};

inline kvf::Bundle makeEchoBundle(const EchoBundle& e, const std::string& programPath) {
  kvf::Bundle b = samples::echoBundle(programPath);
  for (auto* shape : {&b.getInputs()[0].original_shape, &b.getInputs()[0].reshaped_shape, &b.getInputs()[0].shape,
                      &b.getOutputs()[0].original_shape, &b.getOutputs()[0].reshaped_shape,
                      &b.getOutputs()[0].shape}) {
    *shape = kvf::Shape{e.height, e.width, e.channel};
  }
  if (e.npuChannel != 0) b.getInputs()[0].shape.channel = b.getOutputs()[0].shape.channel = e.npuChannel;
  b.getOutputs()[0].scales = {e.outputScale};
  b.getOutputs()[0].npu_data_type = e.outputType;
  if (e.doubleBuffered) {
    b.getRmemIds().push_back(kvf::RmemId{kvf::RmemType::DramActivationOffset, 0, 1.0f, 0.0f});
    // Device data past the I/O area: the second data slot is placed after it.
    kvf::SectionBinary weights;
    weights.is_dummy = true;
    weights.size = 0x1000;
    weights.identifier = kvf::SectionIdentifier::DDR;
    weights.targets = samples::onEveryCore(0x200000);
    b.getSectionBinaries().push_back(weights);
  }
  return b;
}

inline nlohmann::json singleLayerDescription(int bundle, const std::vector<int64_t>& source,
                                             const std::vector<int64_t>& output) {
  return npuOnlyDescription(bundle, {"input"}, {"output"}, {{"input", source}, {"output", output}}, "inference tests");
}

// Saves a container of the given bundles and variants (none: the bundle-only form).
inline bool writeEchoContainer(const std::string& path, const std::vector<EchoBundle>& bundles,
                               const std::vector<Variant>& variants = {}) {
  kvf::Model m;
  m.setVersions(samples::kFormatVersion, samples::kCompilerVersion, kvf::HardwareVersion::Kelta2);
  std::vector<kvf::Bundle> list;
  for (size_t i = 0; i < bundles.size(); ++i) {
    list.push_back(makeEchoBundle(bundles[i], m.getWorkingDirectory() + "/imem" + std::to_string(i) + ".bin"));
  }
  m.setBundles(list);
  std::vector<kvf::Metadatum> metadata;
  for (const Variant& v : variants) {
    const EchoBundle& e = bundles.at(static_cast<size_t>(v.bundle));
    const std::vector<int64_t> full{1, e.height, e.width, e.channel};
    kvf::Metadatum d;
    d.payload = nlohmann::json::to_msgpack(singleLayerDescription(v.bundle, v.source.empty() ? full : v.source, full));
    metadata.push_back(d);
  }
  m.setMetadata(metadata);
  return m.save(path, samples::kFormatVersion);
}

enum class DeviceKind { Fake, Simulated };

inline const char* deviceName(DeviceKind k) { return k == DeviceKind::Fake ? "FakeDriver" : "SleepDevice"; }

// An accelerator over a recording fake driver or the simulated device at latency 0.
struct Rig {
  explicit Rig(DeviceKind kind) {
    std::unique_ptr<Driver> driver;
    if (kind == DeviceKind::Fake) {
      auto d = std::make_unique<FakeDriver>();
      fake = d.get();
      driver = std::move(d);
    } else {
      StatusCode status = StatusCode::OK;
      driver = SleepDevice::create(0, status);
    }
    acc = AcceleratorImpl::createWithDriver(std::move(driver), "Kelta2");
  }

  // Creates and launches; null with the status on failure.
  std::unique_ptr<Model> launch(const std::string& path, const ModelConfig& config, StatusCode& status) {
    std::unique_ptr<Model> model = Model::create(path, config, status);
    if (!model) return nullptr;
    status = model->getImpl()->launch(acc.get());
    if (status != StatusCode::OK) return nullptr;
    return model;
  }
  std::unique_ptr<Model> launch(const std::string& path, StatusCode& status) {
    return launch(path, ModelConfig(), status);
  }

  FakeDriver* fake = nullptr;
  std::unique_ptr<AcceleratorImpl> acc;
};

// n float values in [-3.9, 3.9] (inside the int8 range at scale 1/32), differing per seed.
inline std::vector<float> ramp(size_t n, int seed = 0) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>(static_cast<int>((i * 37 + seed * 101) % 250) - 125) / 32.0f;
  for (size_t i = 0; i < n; i += 3) v[i] += 0.011f;  // off the grid
  return v;
}

// What an echo with input scale 1/32 and output scale `outScale` gives for x.
inline float echoOf(float x, float outScale = samples::kScale) {
  return samples::echoExpected(x) / samples::kScale * outScale;
}

// Channel-last [items][h][w][c] to channel-first [items][c][h][w].
inline std::vector<float> toCHW(const std::vector<float>& hwc, size_t h, size_t w, size_t c) {
  std::vector<float> out(hwc.size());
  const size_t item = h * w * c;
  for (size_t b = 0; b < hwc.size() / item; ++b) {
    for (size_t y = 0; y < h; ++y) {
      for (size_t x = 0; x < w; ++x) {
        for (size_t k = 0; k < c; ++k) out[b * item + (k * h + y) * w + x] = hwc[b * item + (y * w + x) * c + k];
      }
    }
  }
  return out;
}

}  // namespace norvalis::testing
