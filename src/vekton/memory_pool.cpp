/*
 * Keeps the pool in two maps that trade entries: a buffer's record moves from the free multimap
 * (size to address) to the in-use map (address to size) when it is handed out, and back when it is
 * released. Extracted map nodes are parked in the two spare vectors and refilled in place, so a
 * release followed by a request of the same size moves nodes instead of allocating. Every member
 * takes the one mutex, and allocation drops it only around the call into the accelerator. A
 * release signals the condition variable that a rebind waits on.
 */
#include "vekton/memory_pool.h"

#include "basekit/log.h"
#include "vekton/acc_impl.h"

namespace norvalis {

// Buffers still lent out are forgotten, not freed; only free buffers go back to the allocator.
MemoryPool::~MemoryPool() {
  std::lock_guard<std::mutex> lock(mMutex);
  if (mAllocator != nullptr) {
    for (auto& [size, buf] : mFreeBuffers) mAllocator->freeHostMemory(buf);
  }
  mFreeBuffers.clear();
  mBuffersInUse.clear();
}

void MemoryPool::setAllocator(AcceleratorImpl* allocator) {
  std::unique_lock<std::mutex> lock(mMutex);
  const auto deadline = std::chrono::steady_clock::now() + mRebindWait;
  // The map is checked again after each wakeup, so a spurious wakeup or the return of only some
  // buffers keeps the wait going until the deadline. Once the deadline passes, buffers still lent
  // out are dropped, and a later release of one of them only logs.
  while (!mBuffersInUse.empty()) {
    mReleased.wait_until(lock, deadline);
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  if (mAllocator != nullptr) {
    for (auto& [size, buf] : mFreeBuffers) mAllocator->freeHostMemory(buf);
  }
  mFreeBuffers.clear();
  mBuffersInUse.clear();
  mSpareFreeNodes.clear();
  mSpareInUseNodes.clear();
  mAllocator = allocator;
}

StatusCode MemoryPool::allocateHostMemory(void** out, size_t size) {
  AcceleratorImpl* allocator = nullptr;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mAllocator == nullptr) return StatusCode::MemoryPool_AllocatorNotSet;
    // The first entry of a size is the one released earliest.
    const auto it = mFreeBuffers.lower_bound(size);
    // Only an exact size matches; a larger free buffer is never handed out for a smaller request.
    if (it != mFreeBuffers.end() && it->first == size) {
      int8_t* buf = it->second;
      mSpareFreeNodes.push_back(mFreeBuffers.extract(it));
      recordInUse(buf, size);
      *out = buf;
      return StatusCode::OK;
    }
    allocator = mAllocator;
  }
  // Called without the lock so that a slow allocation does not block releases; the pointer was
  // read under the lock.
  const StatusCode sc = allocator->allocateHostMemory(out, size);
  if (sc != StatusCode::OK) return sc;
  std::lock_guard<std::mutex> lock(mMutex);
  recordInUse(static_cast<int8_t*>(*out), size);
  return StatusCode::OK;
}

void MemoryPool::recordInUse(int8_t* buf, uint64_t size) {
  // A spare node is reused only for a new address. Inserting a node whose key already exists would
  // leave the map unchanged, so a duplicate goes through operator[] to overwrite the size.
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
  {
    std::lock_guard<std::mutex> lock(mMutex);
    const auto it = mBuffersInUse.find(static_cast<int8_t*>(buf));
    if (it == mBuffersInUse.end()) {
      SPDLOG_ERROR("`buf` not found");
      return;
    }
    const uint64_t size = it->second;
    int8_t* const addr = it->first;
    mSpareInUseNodes.push_back(mBuffersInUse.extract(it));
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
  }
  // Notified after the lock is dropped, so the woken rebind can take the mutex at once.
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

AcceleratorImpl* MemoryPool::allocator() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mAllocator;
}

}  // namespace norvalis
