// Host buffers that applications borrow from a model's pool, and the variant queries.

#include <cstring>

#include "basekit/log.h"
#include "vekton/accelerator/buffer_allocation.h"
#include "vekton/model/model_impl.h"
#include "vekton/model_variant_handle.h"

namespace norvalis {

namespace {

void zero(const std::vector<std::vector<Buffer>>& lists) {
  for (const auto& list : lists) {
    for (const Buffer& b : list) {
      // Writes `size` zero bytes into each buffer that has data; buffers with null data are
      // skipped.
      if (b.data != nullptr) std::memset(b.data, 0, b.size);
    }
  }
}

// The single buffer of each list; when that list cannot be made, the buffers go back to
// `pool` before the failure goes on.
std::vector<Buffer> firstOfEach(MemoryPool& pool, std::vector<std::vector<Buffer>>& lists) {
  try {
    std::vector<Buffer> out;
    out.reserve(lists.size());
    // Each list must hold at least one buffer, because front() is taken without a check.
    for (const auto& list : lists) out.push_back(list.front());
    return out;
  } catch (...) {
    // If reserve or push_back throws, every acquired list goes back to the pool before rethrowing,
    // so a failed copy returns the memory it took.
    pool.freeHostMemory(lists);
    throw;
  }
}

}  // namespace

const NPUOpDesc* ModelImpl::bufferOp(int variant, bool inputs) const {
  // Returns nullptr when the variant is out of range. For example, variant 2 with two descriptions
  // yields nullptr.
  if (variant < 0 || static_cast<size_t>(variant) >= mModelDescs.size()) return nullptr;
  const ModelDesc& desc = mModelDescs[static_cast<size_t>(variant)];
  // Input buffers come from the first supported layer and output buffers from the last. That
  // layer's mBundleIndex selects the NPU op.
  const OpDesc* layer = inputs ? desc.getFirstSupportedOpDesc() : desc.getLastSupportedOpDesc();
  // A missing layer, or a bundle index outside mNPUOpDescs, also yields nullptr. The acquire calls
  // then return empty.
  if (layer == nullptr || layer->mBundleIndex < 0 || static_cast<size_t>(layer->mBundleIndex) >= mNPUOpDescs.size()) {
    return nullptr;
  }
  return &mNPUOpDescs[static_cast<size_t>(layer->mBundleIndex)];
}

std::vector<Buffer> ModelImpl::acquireInputBuffer(int variant, const std::vector<std::vector<int>>& seqlens_hwc) const {
  const NPUOpDesc* op = bufferOp(variant, true);
  if (op == nullptr) return {};
  StatusCode status = StatusCode::OK;
  // `true` makes the pool lay out input buffers.
  auto lists = acquireBufferss(pool(), *op, seqlens_hwc, true, status);
  if (status != StatusCode::OK) return {};
  // Only input buffers are zeroed before they are handed out. Output buffers, as acquired below,
  // come back as the pool gave them.
  zero(lists);
  return firstOfEach(pool(), lists);
}

std::vector<Buffer> ModelImpl::acquireOutputBuffer(int variant, const std::vector<std::vector<int>>& seqlens_hwc) const {
  const NPUOpDesc* op = bufferOp(variant, false);
  if (op == nullptr) return {};
  StatusCode status = StatusCode::OK;
  auto lists = acquireBufferss(pool(), *op, seqlens_hwc, false, status);
  if (status != StatusCode::OK) return {};
  return firstOfEach(pool(), lists);
}

std::vector<std::vector<Buffer>> ModelImpl::acquireInputBuffers(int variant, int count,
                                                                const std::vector<std::vector<int>>& seqlens_hwc) const {
  const NPUOpDesc* op = bufferOp(variant, true);
  if (op == nullptr) return {};
  StatusCode status = StatusCode::OK;
  // `count` sets from one call, returned as lists.
  auto lists = acquireBufferss(pool(), *op, count, seqlens_hwc, true, status);
  if (status != StatusCode::OK) return {};
  zero(lists);
  return lists;
}

std::vector<std::vector<Buffer>> ModelImpl::acquireOutputBuffers(int variant, int count,
                                                                 const std::vector<std::vector<int>>& seqlens_hwc) const {
  const NPUOpDesc* op = bufferOp(variant, false);
  if (op == nullptr) return {};
  StatusCode status = StatusCode::OK;
  auto lists = acquireBufferss(pool(), *op, count, seqlens_hwc, false, status);
  if (status != StatusCode::OK) return {};
  return lists;
}

StatusCode ModelImpl::releaseBuffer(std::vector<Buffer>& buffers) const {
  // Only the pool is touched: after dispose the accelerator may be gone.
  if (mAccelerator == nullptr) return StatusCode::Model_NotLaunched;
  // One by one: giving buffers back needs no memory.
  for (const Buffer& b : buffers) pool().freeHostMemory(b.data);
  // The vector is cleared so that the caller keeps no pointers to memory already returned to the
  // pool.
  buffers.clear();
  return StatusCode::OK;
}

StatusCode ModelImpl::releaseBuffers(std::vector<std::vector<Buffer>>& buffers) const {
  if (mAccelerator == nullptr) return StatusCode::Model_NotLaunched;
  // The result is the pool's own status.
  return pool().freeHostMemory(buffers);
}

std::unique_ptr<ModelVariantHandle> ModelImpl::getModelVariantHandle(int idx, StatusCode& status) const {
  const int n = getNumModelVariants();
  // For example, with n = 3 and idx = 3, the call fails and the message names the range 0 to 2.
  if (idx < 0 || idx >= n) {
    status = StatusCode::Model_InvalidVariantIdx;
    SPDLOG_ERROR(
        "The specified model variant index ({}) is out of range. Please use a value between 0 and {} (inclusive).",
        idx, n - 1);
    return nullptr;
  }
  status = StatusCode::OK;
  // The handle is built from the checked index and this model.
  return std::make_unique<ModelVariantHandle>(idx, *this);
}

std::vector<CacheInfo> ModelImpl::getCacheInfos() const {
  std::vector<CacheInfo> out;
  out.reserve(mCacheRecords.size());
  // Each cache record becomes one CacheInfo with the same five fields, in the same order as
  // mCacheRecords.
  for (const CacheRecord& r : mCacheRecords) out.push_back({r.cache_type, r.name, r.layer_hash, r.size, r.num_batches});
  return out;
}

}  // namespace norvalis
