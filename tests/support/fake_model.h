#pragma once

// A launched model as the accelerator sees it, for accelerator, scheduler and watchdog tests:
// a loaded container, a configuration, target cores, per-op cache areas, NPU op descriptions
// built from the container's bundles, slot offsets, programs, latencies and a memory-handle
// table. disposeLaunchOn() counts its calls and runs an optional hook.

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "kvf/kvf.h"
#include "vekton/accelerator/model_interface.h"
#include "vekton/description/npu_op_desc.h"

namespace norvalis::testing {

class FakeModel : public AttachedModel {
 public:
  FakeModel() = default;
  FakeModel(std::string filePath, kvf::Model container)
      : mFilePath(std::move(filePath)), mContainer(std::move(container)) {}

  // Set-up.
  std::string& filePath() { return mFilePath; }
  kvf::Model& container() { return mContainer; }
  ModelConfig& config() { return mConfig; }
  std::vector<CoreId>& targets() { return mTargets; }
  // Per NPU op, its cache areas; without op descriptions the op count follows the list.
  std::vector<std::vector<kvf::CacheDesignation>>& caches() { return mCaches; }
  // One NPU op description per bundle of the container (over the built-in hardware
  // description); the op count follows them. Latencies start from the configuration's lists
  // and every op gets the slot offset {0} unless slotOffsets() was filled.
  StatusCode buildNPUOpDescs() {
    mDescs.clear();
    for (const kvf::Bundle& b : mContainer.getBundles()) {
      StatusCode st = StatusCode::OK;
      mDescs.push_back(std::make_unique<NPUOpDesc>(b, st));
      if (st != StatusCode::OK) return st;
    }
    if (mCaches.size() < mDescs.size()) mCaches.resize(mDescs.size());
    if (mSlotOffsets.size() < mDescs.size()) mSlotOffsets.resize(mDescs.size(), {0});
    if (mBinBuffers.size() < mDescs.size()) mBinBuffers.resize(mDescs.size());
    resetLatencies();
    return StatusCode::OK;
  }
  NPUOpDesc& desc(int op) { return *mDescs.at(static_cast<size_t>(op)); }
  std::vector<std::vector<uint64_t>>& slotOffsets() { return mSlotOffsets; }
  std::vector<NPUBinaryBuffer>& binBuffers() { return mBinBuffers; }
  std::vector<std::vector<SupplementaryRecord>>& supplementary() { return mSupplementary; }
  std::vector<std::vector<NPUBinarySegment>>& restore() { return mRestore; }
  // Latencies from the configuration's lists, cut or padded to the op count.
  void resetLatencies() {
    mLatencies = LatencyTable(mConfig.early_latencies, mConfig.finish_latencies,
                              static_cast<size_t>(getNumNPUOps()));
  }
  int setLatencyCalls() const { return mSetLatencyCalls.load(); }
  void setDisposeHook(std::function<StatusCode()> hook) { mDisposeHook = std::move(hook); }
  int disposeCalls() const { return mDisposeCalls.load(); }
  std::map<CoreId, int> handles() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mHandles;
  }

  // AttachedModel.
  const std::string& getFilePath() const override { return mFilePath; }
  const kvf::Model& getKvfModel() const override { return mContainer; }
  const ModelConfig& getModelConfig() const override { return mConfig; }
  const std::vector<CoreId>& getTargetCoreIds() const override { return mTargets; }
  int getNumNPUOps() const override {
    return static_cast<int>(mDescs.empty() ? mCaches.size() : mDescs.size());
  }
  const NPUOpDesc& getNPUOpDesc(int index) const override {
    if (index < 0 || static_cast<size_t>(index) >= mDescs.size()) {
      throw std::logic_error("FakeModel has no NPU op description " + std::to_string(index));
    }
    return *mDescs[static_cast<size_t>(index)];
  }
  const std::vector<kvf::CacheDesignation>& getCacheDesignations(int index) const override {
    return mCaches.at(static_cast<size_t>(index));
  }
  const std::vector<std::vector<uint64_t>>& getSlotOffsets() const override { return mSlotOffsets; }
  bool isDoubleBuffered() const override { return ioSlotCount(*this) > 1; }
  const std::vector<NPUBinaryBuffer>& getNPUBinBuffers() const override { return mBinBuffers; }
  const std::vector<std::vector<SupplementaryRecord>>& getSupplementaryRecords() const override {
    return mSupplementary;
  }
  const std::vector<std::vector<NPUBinarySegment>>& getRestoreSegments() const override { return mRestore; }
  int getMemoryHandle(CoreId core) override {
    std::lock_guard<std::mutex> lock(mMutex);
    return mHandles[core];
  }
  void setMemoryHandle(CoreId core, int handle) override {
    std::lock_guard<std::mutex> lock(mMutex);
    mHandles[core] = handle;
  }
  uint64_t getEarlyLatency(int op) const override { return mLatencies.early(op); }
  uint64_t getFinishLatency(int op) const override { return mLatencies.finish(op); }
  bool setLatency(int op, uint64_t early, uint64_t finish) override {
    ++mSetLatencyCalls;
    return mLatencies.set(op, early, finish);
  }
  bool setTargetCoreIds(const std::vector<CoreId>& cores) override {
    mTargets = cores;
    return true;
  }
  bool isTarget(CoreId core) const override {
    return std::find(mTargets.begin(), mTargets.end(), core) != mTargets.end();
  }
  void onDetached() override { ++mDetachedCalls; }
  int detachedCalls() const { return mDetachedCalls.load(); }
  StatusCode disposeLaunchOn(AcceleratorImpl*) override {
    ++mDisposeCalls;
    return mDisposeHook ? mDisposeHook() : StatusCode::OK;
  }

 private:
  std::string mFilePath;
  kvf::Model mContainer{std::string()};
  ModelConfig mConfig;
  std::vector<CoreId> mTargets;
  std::vector<std::vector<kvf::CacheDesignation>> mCaches;
  std::vector<std::unique_ptr<NPUOpDesc>> mDescs;
  LatencyTable mLatencies;
  std::atomic<int> mSetLatencyCalls{0};
  std::vector<std::vector<uint64_t>> mSlotOffsets{{0}};
  std::vector<NPUBinaryBuffer> mBinBuffers;
  std::vector<std::vector<SupplementaryRecord>> mSupplementary;
  std::vector<std::vector<NPUBinarySegment>> mRestore;
  mutable std::mutex mMutex;
  std::map<CoreId, int> mHandles;
  std::function<StatusCode()> mDisposeHook;
  std::atomic<int> mDisposeCalls{0};
  std::atomic<int> mDetachedCalls{0};
};

}  // namespace norvalis::testing
