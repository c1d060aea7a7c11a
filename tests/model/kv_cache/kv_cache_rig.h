#pragma once

// A language-model container with key-value cache areas and a cache-rearrangement program,
// launched on the real accelerator over the recording driver (or the simulated device).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_driver.h"
#include "support/kvf_builder.h"
#include "support/log_capture.h"
#include "vekton/accelerator/acc_impl.h"
#include "vekton/model/model_impl.h"

namespace norvalis::testing {

// Where things lie on core 0 of cluster 0, the only target core.
inline constexpr uint64_t kInputAt = 0x1000;
inline constexpr uint64_t kOutputAt = 0x2000;
inline constexpr uint64_t kProgramAt = 0x100000;
inline constexpr uint64_t kKeyAt = 0x400000;
inline constexpr uint64_t kValueAt = 0x600000;
inline constexpr uint64_t kElsewhereAt = 0x800000;
inline constexpr uint64_t kKeySize = 5000;
inline constexpr uint64_t kValueSize = 3000;
inline constexpr uint64_t kElsewhereSize = 700;
inline constexpr uint32_t kMaxCache = 1024;
inline constexpr int kChunk = 64;

// The eight RMEM types of a cache-rearrangement program, in argument order.
inline const std::vector<kvf::RmemType>& rearrangeTypes() {
  static const std::vector<kvf::RmemType> types = {
      kvf::RmemType::CacheTailStart, kvf::RmemType::CacheTailSize, kvf::RmemType::CacheTailMask,
      kvf::RmemType::CacheMoveSrc,   kvf::RmemType::CacheMoveDst,  kvf::RmemType::CacheMoveSize,
      kvf::RmemType::CacheClearStart, kvf::RmemType::CacheClearSize};
  return types;
}

struct RigOptions {
  bool rearrangeProgram = true;  // a section 7 binary
  int bundles = 1;
  bool caches = true;
};

inline kvf::CacheBatch batchOn(CoreId core, uint64_t address) {
  return kvf::CacheBatch{0, {designation(core, address, CoreMode::Single, /*absolute=*/true)}};
}

// A model description running the bundles one after the other, all on the NPU.
inline nlohmann::json chainDescription(int bundles) {
  using nlohmann::json;
  const json shape = json::array({1, 1, 1, 64});
  json doc = json::object();
  json order = json::array();
  json shapes = json::object();
  shapes["t0"] = shape;
  for (int b = 0; b < bundles; ++b) {
    const std::string name = "npu" + std::to_string(b);
    const std::string in = "t" + std::to_string(b);
    const std::string out = "t" + std::to_string(b + 1);
    order.push_back(name);
    shapes[out] = shape;
    doc[name] = {{"layerName", name},         {"layerType", "DeepLearning"},
                 {"inputList", json::array({in})}, {"outputList", json::array({out})},
                 {"isUnsupported", false},    {"bundleIndex", b},
                 {"removeActList", json::array()}, {"srcShape", json::array({-1})}};
  }
  doc["info"] = {{"layerOrder", order},
                 {"modelInputList", json::array({"t0"})},
                 {"modelOutputList", json::array({"t" + std::to_string(bundles)})},
                 {"source", "kv_cache_test"},
                 {"srcShapeMap", shapes}};
  return doc;
}

// Builds the container into `dir` and returns its path.
inline std::string saveLanguageModel(const KvfTempDir& dir, const RigOptions& o, const std::string& name) {
  KvfBuilder kb(dir.path());
  for (int b = 0; b < o.bundles; ++b) {
    kvf::CoreConfig config = coreConfig(kC0Core0);
    config.size_pe_input = config.size_pe_output = kChunk;
    BundleBuilder& bundle = kb.bundle(kvf::InferenceScenario::LLM);
    bundle.core(config)
        .input(uniformInput("x", {1, 1, 64}, 0.5f, {designation(kC0Core0, kInputAt)}))
        .output(uniformOutput("y", {1, 1, 64}, 0.5f, {designation(kC0Core0, kOutputAt)}))
        .binary(patternBytes(256, 1), kvf::SectionIdentifier::IMEM, {designation(kC0Core0, kProgramAt)});
    if (o.rearrangeProgram) {
      bundle.binary(patternBytes(128, 9), kvf::SectionIdentifier::IMEM_CACHE_REARRANGE,
                    {designation(kC0Core0, kProgramAt)});
    }
    // Types 3 to 10 as ids 0 to 7, a second CacheMoveSrc word as id 8, a CacheSize word as id 9.
    for (size_t k = 0; k < rearrangeTypes().size(); ++k) bundle.rmem(rearrangeTypes()[k], static_cast<uint32_t>(k));
    bundle.rmem(kvf::RmemType::CacheMoveSrc, 8).rmem(kvf::RmemType::CacheSize, 9);
    kvf::SequenceLength cached;
    cached.type = kvf::SequenceLengthType::Default;
    cached.uses_cache = true;
    cached.max_cache = kMaxCache;
    cached.name = "cache";
    kvf::SequenceLength plain = cached;
    plain.uses_cache = false;
    plain.max_cache = 4 * kMaxCache;  // not a cache entry: ignored
    plain.name = "plain";
    // Without caches no sequence length is cache-flagged either (it would bring one area).
    bundle.sequenceLength(plain);
    if (o.caches) bundle.sequenceLength(cached);
    if (o.caches && b == 0) {
      // The middle area lies only on a core the model does not use: the cache calls pass over
      // it and go on to the area after it.
      bundle.cache("k_cache", CacheType::Default, kKeySize, {batchOn(kC0Core0, kKeyAt)})
          .cache("far_cache", CacheType::Default, kElsewhereSize, {batchOn(kC0Core1, kElsewhereAt)})
          .cache("v_cache", CacheType::Default, kValueSize, {batchOn(kC0Core0, kValueAt)});
    }
  }
  if (o.bundles > 1) kb.metadata(nlohmann::json::to_msgpack(chainDescription(o.bundles)));
  const std::string path = dir.file(name);
  if (!kb.save(path)) throw std::runtime_error("cannot save " + path);
  return path;
}

inline ModelConfig singleCoreConfig() {
  ModelConfig config;
  config.setSingleCoreMode(std::vector<CoreId>{kC0Core0});
  return config;
}

struct CacheRig {
  explicit CacheRig(RigOptions o = {}, std::unique_ptr<Driver> device = nullptr) {
    path = saveLanguageModel(dir, o, "lm.kvf");
    StatusCode sc = StatusCode::OK;
    model = ModelImpl::create(path, singleCoreConfig(), sc);
    if (sc != StatusCode::OK || !model) throw std::runtime_error("model not created");
    if (!device) {
      auto fake = std::make_unique<FakeDriver>();
      driver = fake.get();
      device = std::move(fake);
    }
    acc = AcceleratorImpl::createWithDriver(std::move(device), "Kelta2");
  }
  ~CacheRig() {
    if (model) model->dispose();
  }

  void launch() {
    ASSERT_EQ(model->launch(acc.get()), StatusCode::OK);
    if (driver) driver->clearCalls();
  }

  // RMEM word address -> type, on the target core.
  std::map<uint64_t, kvf::RmemType> rmemTypes() const {
    std::map<uint64_t, kvf::RmemType> out;
    for (const RmemAddress& r : model->getNPUOpDescs().front().mRmemAddresses.at(kC0Core0)) out[r.address] = r.type;
    return out;
  }

  // The words written to the RMEM ids of each rearrangement type since the log was cleared,
  // as (type, value) in write order.
  std::vector<std::pair<kvf::RmemType, uint32_t>> rmemWrites() const {
    const auto types = rmemTypes();
    std::vector<std::pair<kvf::RmemType, uint32_t>> out;
    for (const FakeDriver::Call& c : driver->calls(FakeDriver::Op::Write)) {
      auto it = types.find(c.base + c.offset);
      if (it == types.end() || c.size != 4 || c.payload.size() != 4) continue;
      uint32_t v = 0;
      std::memcpy(&v, c.payload.data(), 4);
      out.emplace_back(it->second, v);
    }
    return out;
  }

  // The value written to each of the eight rearrangement types (the first write of each),
  // in argument order; -1 where none was written.
  std::vector<int64_t> rearrangeArgs() const {
    std::vector<int64_t> out(rearrangeTypes().size(), -1);
    for (const auto& [type, value] : rmemWrites()) {
      auto k = std::find(rearrangeTypes().begin(), rearrangeTypes().end(), type) - rearrangeTypes().begin();
      if (out[static_cast<size_t>(k)] == -1) out[static_cast<size_t>(k)] = value;
    }
    return out;
  }

  size_t runs() const { return driver->count(FakeDriver::Op::Post); }
  size_t transfers() const {
    return driver->count(FakeDriver::Op::Write) + driver->count(FakeDriver::Op::Read);
  }

  KvfTempDir dir;
  std::string path;
  std::unique_ptr<ModelImpl> model;
  FakeDriver* driver = nullptr;
  std::unique_ptr<AcceleratorImpl> acc;
};

}  // namespace norvalis::testing
