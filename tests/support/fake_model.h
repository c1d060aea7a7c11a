#pragma once

// A launched model as the accelerator sees it, for accelerator and scheduler tests: a loaded
// container, a configuration, target cores, per-op cache areas and a memory-handle table.
// dispose() counts its calls and runs an optional hook.

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "kvf/kvf.h"
#include "vekton/model_interface.h"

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
  // Per NPU op, its cache areas; the op count follows the list.
  std::vector<std::vector<kvf::CacheDesignation>>& caches() { return mCaches; }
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
  int getNumNPUOps() const override { return static_cast<int>(mCaches.size()); }
  const NPUOpDesc& getNPUOpDesc(int) const override {
    throw std::logic_error("FakeModel has no NPU op descriptions");
  }
  const std::vector<kvf::CacheDesignation>& getCacheDesignations(int index) const override {
    return mCaches.at(static_cast<size_t>(index));
  }
  const std::vector<std::vector<uint64_t>>& getSlotOffsets() const override { return mSlotOffsets; }
  bool isDoubleBuffered() const override { return false; }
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
  uint64_t getEarlyLatency(int) const override { return 0; }
  uint64_t getFinishLatency(int) const override { return 0; }
  bool setLatency(int, uint64_t, uint64_t) override { return true; }
  bool setTargetCoreIds(const std::vector<CoreId>& cores) override {
    mTargets = cores;
    return true;
  }
  bool isTarget(CoreId core) const override {
    return std::find(mTargets.begin(), mTargets.end(), core) != mTargets.end();
  }
  void onDetached() override { ++mDetachedCalls; }
  int detachedCalls() const { return mDetachedCalls.load(); }
  StatusCode dispose() override {
    ++mDisposeCalls;
    return mDisposeHook ? mDisposeHook() : StatusCode::OK;
  }

 private:
  std::string mFilePath;
  kvf::Model mContainer{std::string()};
  ModelConfig mConfig;
  std::vector<CoreId> mTargets;
  std::vector<std::vector<kvf::CacheDesignation>> mCaches;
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
