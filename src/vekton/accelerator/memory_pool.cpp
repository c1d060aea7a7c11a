#include "vekton/accelerator/memory_pool.h"

#include <cstdlib>
#include <new>

#include "basekit/log.h"
#include "vekton/accelerator/acc_impl.h"
#include "vekton/core/thread_start.h"

#if defined(__SANITIZE_ADDRESS__)
#define VEKTON_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VEKTON_LEAK_CHECKED 1
#endif
#endif
#ifdef VEKTON_LEAK_CHECKED
#include <sanitizer/lsan_interface.h>
#endif

namespace norvalis {

namespace {

// A block left to a holder that can no longer give it back is not a leak to report.
void leftToItsHolder([[maybe_unused]] void* block) {
#ifdef VEKTON_LEAK_CHECKED
  __lsan_ignore_object(block);
#endif
}

}  // namespace

StatusCode HostBlockLedger::allocate(void** out, size_t size) {
  std::lock_guard<std::mutex> lock(mMutex);
  if (!mOpen.load(std::memory_order_relaxed)) return StatusCode::MemoryPool_AllocatorNotSet;
  const StatusCode sc = mAccelerator->allocateHostMemory(out, size);
  if (sc != StatusCode::OK) return sc;
  try {
    mBlocks.insert(*out);
  } catch (...) {
    // Unlisted, the block would be lost: it goes back at once.
    mAccelerator->freeHostMemory(*out);
    *out = nullptr;
    throw;
  }
  return sc;
}

void HostBlockLedger::free(void* block) {
  std::lock_guard<std::mutex> lock(mMutex);
  if (mBlocks.erase(block) == 0) return;
  if (mOpen.load(std::memory_order_relaxed)) {
    mAccelerator->freeHostMemory(block);
  } else {
    // The device is closed; the block is plain aligned heap memory.
    std::free(block);
  }
}

void HostBlockLedger::abandon(void* block) {
  std::lock_guard<std::mutex> lock(mMutex);
  if (mBlocks.erase(block) != 0) leftToItsHolder(block);
}

void HostBlockLedger::close() {
  std::lock_guard<std::mutex> lock(mMutex);
  mOpen.store(false, std::memory_order_release);
}

size_t HostBlockLedger::outstanding() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mBlocks.size();
}

MemoryPool::~MemoryPool() {
  std::lock_guard<std::mutex> lock(mMutex);
  if (mLedger != nullptr) {
    for (auto& [size, buf] : mFreeBuffers) mLedger->free(buf);
    // Only this pool could take them back, and their holders may still use them.
    for (auto& [buf, size] : mBuffersInUse) mLedger->abandon(buf);
  }
  for (auto& [buf, ledger] : mStranded) ledger->abandon(buf);
}

void MemoryPool::setAllocator(AcceleratorImpl* allocator) {
  std::unique_lock<std::mutex> lock(mMutex);
  const auto deadline = std::chrono::steady_clock::now() + mRebindWait;
  while (!mBuffersInUse.empty()) {
    mReleased.wait_until(lock, deadline);
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  if (mLedger != nullptr) {
    for (auto& [size, buf] : mFreeBuffers) mLedger->free(buf);
    // Their holders keep them, valid, until they give them back.
    for (auto& [buf, size] : mBuffersInUse) mStranded.emplace(buf, mLedger);
  }
  mFreeBuffers.clear();
  mBuffersInUse.clear();
  mSpareFreeNodes.clear();
  mSpareInUseNodes.clear();
  mAllocator = allocator;
  mLedger = allocator != nullptr ? allocator->hostBlockLedger() : nullptr;
}

StatusCode MemoryPool::allocateHostMemory(void** out, size_t size) {
  std::shared_ptr<HostBlockLedger> ledger;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    // Bound to an accelerator that is gone: it lends nothing more, and its blocks that are
    // free here are not handed out again.
    if (mAllocator == nullptr || !mLedger->isOpen()) return StatusCode::MemoryPool_AllocatorNotSet;
    // The first entry of a size is the one released earliest.
    const auto it = mFreeBuffers.lower_bound(size);
    if (it != mFreeBuffers.end() && it->first == size) {
      int8_t* buf = it->second;
      // Recorded in use before its free-list node goes: a record that cannot be made leaves
      // the buffer free, and only the node is lost when it cannot be kept for reuse.
      recordInUse(buf, size);
      auto node = mFreeBuffers.extract(it);
      try {
        mSpareFreeNodes.push_back(std::move(node));
      } catch (const std::bad_alloc&) {
      }
      *out = buf;
      return StatusCode::OK;
    }
    ledger = mLedger;
  }
  const StatusCode sc = ledger->allocate(out, size);
  if (sc != StatusCode::OK) return sc;
  std::unique_lock<std::mutex> lock(mMutex);
  if (mLedger != ledger) {
    // Rebound meanwhile: the block belongs to no binding of this pool.
    lock.unlock();
    ledger->free(*out);
    *out = nullptr;
    return StatusCode::MemoryPool_AllocatorNotSet;
  }
  try {
    recordInUse(static_cast<int8_t*>(*out), size);
  } catch (...) {
    lock.unlock();
    ledger->free(*out);
    *out = nullptr;
    throw;
  }
  return StatusCode::OK;
}

void MemoryPool::recordInUse(int8_t* buf, uint64_t size) {
  if (mSpareInUseNodes.empty() || mBuffersInUse.count(buf) != 0) {
    mBuffersInUse[buf] = size;
    return;
  }
  auto node = std::move(mSpareInUseNodes.back());
  mSpareInUseNodes.pop_back();
  node.key() = buf;
  node.mapped() = size;
  mBuffersInUse.insert(std::move(node));
}

void MemoryPool::freeHostMemory(void* buf) {
  std::shared_ptr<HostBlockLedger> giveBack;
  {
    std::unique_lock<std::mutex> lock(mMutex);
    const auto it = mBuffersInUse.find(static_cast<int8_t*>(buf));
    if (it == mBuffersInUse.end()) {
      VEKTON_QUIETLY(SPDLOG_ERROR("`buf` not found"));
      const auto stranded = mStranded.find(static_cast<int8_t*>(buf));
      if (stranded != mStranded.end()) {
        const std::shared_ptr<HostBlockLedger> ledger = std::move(stranded->second);
        mStranded.erase(stranded);
        lock.unlock();
        ledger->free(buf);
      }
      return;
    }
    const uint64_t size = it->second;
    int8_t* const addr = it->first;
    auto inUse = mBuffersInUse.extract(it);
    // Taking a buffer back must work without memory (a runtime thread that ran out gives back
    // what its work held): the free list takes a spare node when there is one, and when it
    // cannot grow the buffer goes back to its accelerator instead.
    try {
      // A multimap inserts after the entries of an equal key.
      if (mSpareFreeNodes.empty()) {
        mFreeBuffers.emplace(size, addr);
      } else {
        auto node = std::move(mSpareFreeNodes.back());
        mSpareFreeNodes.pop_back();
        node.key() = size;
        node.mapped() = addr;
        mFreeBuffers.insert(std::move(node));
      }
    } catch (const std::bad_alloc&) {
      giveBack = mLedger;
    }
    try {
      mSpareInUseNodes.push_back(std::move(inUse));
    } catch (const std::bad_alloc&) {
      // The node goes with `inUse`.
    }
  }
  if (giveBack != nullptr) giveBack->free(buf);
  mReleased.notify_one();
}

StatusCode MemoryPool::freeHostMemory(std::vector<std::vector<Buffer>>& buffers) {
  for (const auto& list : buffers) {
    for (const Buffer& b : list) freeHostMemory(b.data);
  }
  buffers.clear();
  return StatusCode::OK;
}

void MemoryPool::setRebindWait(std::chrono::milliseconds wait) {
  std::lock_guard<std::mutex> lock(mMutex);
  mRebindWait = wait;
}

std::map<int8_t*, uint64_t> MemoryPool::buffersInUse() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mBuffersInUse;
}

std::multimap<uint64_t, int8_t*> MemoryPool::freeBuffers() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mFreeBuffers;
}

bool MemoryPool::lentSize(const void* buf, uint64_t& size) const {
  std::lock_guard<std::mutex> lock(mMutex);
  const auto it = mBuffersInUse.find(static_cast<int8_t*>(const_cast<void*>(buf)));
  if (it == mBuffersInUse.end()) return false;
  size = it->second;
  return true;
}

size_t MemoryPool::strandedCount() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mStranded.size();
}

AcceleratorImpl* MemoryPool::allocator() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mAllocator;
}

}  // namespace norvalis
