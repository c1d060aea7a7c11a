#pragma once

// A model's pool of host buffers for NPU transfers. Memory comes from the accelerator the
// model is launched on; a released buffer is handed out again only for a request of exactly
// its byte size, the earliest released first. Rebinding the pool to another allocator (or to
// none) waits a bounded time for buffers still lent out, gives every free buffer back to the
// allocator it came from and forgets the rest.
//
// Lock: one mutex guards the allocator and both maps; it is never held while the allocator
// allocates, and is held while a rebind returns free buffers.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "vekton/status.h"
#include "vekton/types.h"

namespace norvalis {

class AcceleratorImpl;

class MemoryPool {
 public:
  // How long a rebind waits for buffers still in use.
  static constexpr std::chrono::milliseconds kRebindWait{3000};

  MemoryPool() = default;
  // Gives the free buffers back to the allocator, like setAllocator(nullptr) without the wait.
  ~MemoryPool();
  MemoryPool(const MemoryPool&) = delete;
  MemoryPool& operator=(const MemoryPool&) = delete;

  // Rebinds the pool: waits up to the rebind wait (steady clock) for every buffer in use to
  // come back, returns the free buffers to the current allocator in ascending size order
  // (equal sizes in release order), forgets everything, and keeps `allocator` (may be null).
  void setAllocator(AcceleratorImpl* allocator);

  // One buffer of exactly `size` bytes in `*out`: a free one of that size, else a fresh one
  // from the allocator. MemoryPool_AllocatorNotSet while unbound, or the allocator's status.
  StatusCode allocateHostMemory(void** out, size_t size);
  // Takes a buffer back; an address the pool does not lend out only logs.
  void freeHostMemory(void* buf);
  // Takes back every buffer of every list, in list order, and clears `buffers`. Always OK.
  StatusCode freeHostMemory(std::vector<std::vector<Buffer>>& buffers);

  // Shortens or lengthens the rebind wait (tests).
  void setRebindWait(std::chrono::milliseconds wait);

  // Snapshots, for inspection.
  std::map<int8_t*, uint64_t> buffersInUse() const;
  std::multimap<uint64_t, int8_t*> freeBuffers() const;
  AcceleratorImpl* allocator() const;
  // Whether `buf` is the address of a buffer lent out now; its byte size in `size` if so.
  bool lentSize(const void* buf, uint64_t& size) const;

 private:
  // Records `buf` among the buffers in use (overwriting a record of the same address);
  // called with the lock held.
  void recordInUse(int8_t* buf, uint64_t size);

  mutable std::mutex mMutex;
  std::condition_variable mReleased;
  AcceleratorImpl* mAllocator = nullptr;
  std::multimap<uint64_t, int8_t*> mFreeBuffers;
  std::map<int8_t*, uint64_t> mBuffersInUse;
  // Map nodes of buffers that moved to the other map, kept for reuse so that a steady
  // round of acquisitions and releases allocates nothing.
  std::vector<std::multimap<uint64_t, int8_t*>::node_type> mSpareFreeNodes;
  std::vector<std::map<int8_t*, uint64_t>::node_type> mSpareInUseNodes;
  std::chrono::milliseconds mRebindWait = kRebindWait;
};

}  // namespace norvalis
