#pragma once

#include "vekton/export.h"

#include <cstdint>
#include <vector>

#include "vekton/types.h"

namespace norvalis {

// What model creation is told about the core mode, the NPU cores a model may use and how
// they are chosen, a forced NPU bundle, the asynchronous pipeline and the scheduling
// policies. The selection calls check their arguments against the chip's cores and change
// the selection completely or not at all; refusals are logged at error level.
class VEKTON_API ModelConfig {
 public:
  SchedulePolicy schedule_policy = SchedulePolicy::FIFO;
  LatencySetPolicy latency_set_policy = LatencySetPolicy::Auto;
  MaintenancePolicy maintenance_policy = MaintenancePolicy::Maintain;
  std::vector<uint64_t> early_latencies;
  std::vector<uint64_t> finish_latencies;

  // Single-core mode over every local core of the chip (eight on Kelta2), chosen manually.
  ModelConfig();
  // Deprecated: use ModelConfig() and setSingleCoreMode(int num_cores).
  explicit ModelConfig(int num_cores);

  CoreMode getCoreMode() const { return mCoreMode; }
  CoreAllocationPolicy getCoreAllocationPolicy() const { return mCoreAllocationPolicy; }
  const std::vector<CoreId>& getCoreIds() const { return mCoreIds; }
  int getNumCores() const { return mNumCores; }
  int getForcedNPUBundleIndex() const { return mForcedNPUBundleIndex; }
  bool getAsyncPipelineEnabled() const { return mAsyncPipelineEnabled; }

  // `num_cores` local cores chosen by the library when the model is launched.
  bool setSingleCoreMode(int num_cores);
  // Exactly these local cores (sorted, without repeats).
  bool setSingleCoreMode(std::vector<CoreId> core_ids);
  // Every core of the given clusters, the global cores included.
  bool setMultiCoreMode(std::vector<Cluster> clusters);
  bool setGlobal4CoreMode(std::vector<Cluster> clusters);
  // Every core of every cluster.
  bool setGlobal8CoreMode();
  // Deprecated: use setGlobal8CoreMode or setGlobal4CoreMode.
  bool setGlobalCoreMode(std::vector<Cluster> clusters);
  // Deprecated: use setSingleCoreMode(int).
  bool setAutoMode(int num_cores);
  // Deprecated: use setSingleCoreMode(std::vector<CoreId>). Manual policy, no cores.
  bool setManualMode();

  // Deprecated core-by-core editing: include appends (unsorted), exclude removes the first
  // match. Core::All stands for every core of the cluster.
  bool include(Cluster cluster, Core core);
  bool include(Cluster cluster);
  bool include(Core core);
  bool includeAllCores();
  bool exclude(Cluster cluster, Core core);
  bool exclude(Cluster cluster);
  bool exclude(Core core);
  bool excludeAllCores();

  // -1 clears; a non-negative index forces that NPU bundle.
  bool forceSingleNPUBundle(int npu_bundle_index);
  void setAsyncPipelineEnabled(bool enabled) { mAsyncPipelineEnabled = enabled; }

 private:
  bool checkSingleCoreModeCoreId(const CoreId& id) const;
  bool checkCluster(Cluster cluster) const;
  bool setClusterMode(CoreMode mode, const std::vector<Cluster>& clusters);

  CoreMode mCoreMode = CoreMode::Single;
  CoreAllocationPolicy mCoreAllocationPolicy = CoreAllocationPolicy::Manual;
  std::vector<CoreId> mCoreIds;
  int32_t mNumCores = 0;
  int32_t mForcedNPUBundleIndex = -1;
  bool mAsyncPipelineEnabled = false;
};

}  // namespace norvalis
