#pragma once

// A launched model with one NPU op for scheduler tests and benchmarks: its first bundle names
// every core of the chip (local cores in Single mode, global cores in Multi mode), and with
// `ioBytes` > 0 it has one input and one output of that many bytes at the same address of
// each core's own area, so that a run returns its input as its output through device memory.
// The program is resident (nothing is loaded per run).

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "../../support/fake_model.h"
#include "vekton/accelerator/npu_task.h"
#include "vekton/description/npu_op_desc.h"

namespace norvalis::testing {

inline constexpr uint64_t kIoAddress = 0x1000;
inline constexpr uint64_t kSecondSlotOffset = 0x100000;
inline constexpr uint64_t kCoreAreaStride = 0x400000;

inline std::vector<CoreId> allChipCores() {
  std::vector<CoreId> cores;
  for (Cluster cluster : {Cluster::Cluster0, Cluster::Cluster1}) {
    for (Core core : {Core::GlobalCore, Core::Core0, Core::Core1, Core::Core2, Core::Core3}) {
      cores.push_back({cluster, core});
    }
  }
  return cores;
}

inline std::vector<CoreId> localCores(size_t n) {
  std::vector<CoreId> cores;
  for (const CoreId& c : allChipCores()) {
    if (c.core != Core::GlobalCore && cores.size() < n) cores.push_back(c);
  }
  return cores;
}

// Every core of the given clusters, sorted, global cores included.
inline std::vector<CoreId> clusterCores(std::vector<Cluster> clusters) {
  std::vector<CoreId> cores;
  for (const CoreId& c : allChipCores()) {
    for (Cluster cl : clusters) {
      if (c.cluster == cl) cores.push_back(c);
    }
  }
  return cores;
}

class NPUModel : public FakeModel {
 public:
  // `mode` and `targets` as the model runtime would set them; `slots` I/O slots (1 or 2).
  NPUModel(CoreMode mode, std::vector<CoreId> targets, int slots, uint64_t ioBytes = 0,
           std::string path = "model.kvf") {
    filePath() = std::move(path);
    targets_ = std::move(targets);
    this->targets() = targets_;
    configure(mode);
    slotOffsets() = {slots == 2 ? std::vector<uint64_t>{0, kSecondSlotOffset} : std::vector<uint64_t>{0}};

    kvf::Bundle bundle;
    std::vector<kvf::SectionDesignation> at;
    for (const CoreId& core : allChipCores()) {
      kvf::CoreConfig config;
      config.core_id = core;
      config.core_mode =
          static_cast<uint32_t>(core.core == Core::GlobalCore ? CoreMode::Multi : CoreMode::Single);
      bundle.getCoreConfigs().push_back(config);
      kvf::SectionDesignation d;
      d.target.core_id = core;
      // Apart also in the low 32 bits, which interleaved transfers go by.
      d.address = kIoAddress + at.size() * kCoreAreaStride;
      d.is_absolute = false;  // on each core's own DDR area
      at.push_back(d);
    }
    if (ioBytes > 0) {
      const kvf::Shape shape{1, 1, static_cast<uint32_t>(ioBytes)};
      bundle.getInputs().push_back(record<kvf::Input>("x", shape, at));
      bundle.getOutputs().push_back(record<kvf::Output>("y", shape, at));
    }
    container().getBundles().push_back(std::move(bundle));
    if (buildNPUOpDescs() != StatusCode::OK) throw std::runtime_error("NPU op description refused");
  }

  // Auto policy over `n` local cores: the accelerator chooses the target cores.
  void setAuto(int n) {
    config().setSingleCoreMode(n);
    targets().clear();
  }
  // Takes `core` out of the Single configurations of the first bundle.
  void dropSingleConfig(CoreId core) {
    for (kvf::CoreConfig& c : container().getBundles().front().getCoreConfigs()) {
      if (c.core_id == core) c.core_mode = static_cast<uint32_t>(CoreMode::Multi);
    }
  }

  // A task of the model's op, with the model's core mode and target cores.
  NPUTask task() const {
    NPUTask t;
    t.core_mode = getModelConfig().getCoreMode();
    t.target_cores = getTargetCoreIds();
    return t;
  }

 private:
  template <typename Rec>
  static Rec record(const std::string& name, kvf::Shape shape, std::vector<kvf::SectionDesignation> at) {
    Rec r;
    r.name = name;
    r.targets = std::move(at);
    r.original_shape = r.reshaped_shape = r.shape = shape;
    r.scales = {1.0f};
    r.zero_points = {0};
    r.reposition_type = kvf::RepositionType::Default;
    r.io_type = kvf::IoType::Normal;
    r.user_data_types = {kvf::DataType::Float32, kvf::DataType::Int8};
    r.npu_data_type = kvf::DataType::Int8;
    return r;
  }

  void configure(CoreMode mode) {
    std::vector<Cluster> clusters;
    for (const CoreId& c : targets_) {
      if (std::find(clusters.begin(), clusters.end(), c.cluster) == clusters.end()) clusters.push_back(c.cluster);
    }
    switch (mode) {
      case CoreMode::Single:
        if (!targets_.empty()) config().setSingleCoreMode(targets_);
        break;
      case CoreMode::Multi:
        config().setMultiCoreMode(clusters);
        break;
      case CoreMode::Global4:
        config().setGlobal4CoreMode(clusters);
        break;
      case CoreMode::Global8:
        config().setGlobal8CoreMode();
        break;
      default:
        break;
    }
  }

  std::vector<CoreId> targets_;
};

}  // namespace norvalis::testing
