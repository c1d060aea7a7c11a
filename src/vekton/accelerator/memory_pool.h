#pragma once

// A model's pool of host buffers for NPU transfers. Memory comes from the accelerator the
// model is launched on; a released buffer is handed out again only for a request of exactly
// its byte size, the earliest released first. Rebinding the pool to another allocator (or to
// none) waits a bounded time for buffers still lent out, gives every free buffer back to the
// allocator it came from and forgets the rest: those stay valid memory of their holder,
// whatever becomes of the model and the accelerator, and are freed when the holder gives
// them back. One whose pool goes first is never freed: nobody can give it back any more.
//
// Lock: one mutex guards the allocator and the maps; it is never held while the allocator
// allocates, and is held while a rebind returns free buffers. A ledger's lock is taken
// under it, never the other way round.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "vekton/status.h"
#include "vekton/types.h"

namespace norvalis {

class AcceleratorImpl;

// The host blocks an accelerator has lent to model pools and not yet had back. Pools hold
// it shared, so that it outlives its accelerator: once the accelerator is destroyed the
// ledger lends nothing more, and a block still out stays valid memory until it comes back.
// It is then freed as what every driver's host memory is, plain aligned heap memory that
// needs no device (see Driver::allocateHostMemory).
class HostBlockLedger {
 public:
  explicit HostBlockLedger(AcceleratorImpl* accelerator) : mAccelerator(accelerator) {}
  HostBlockLedger(const HostBlockLedger&) = delete;
  HostBlockLedger& operator=(const HostBlockLedger&) = delete;

  // A fresh block from the accelerator, listed; MemoryPool_AllocatorNotSet once closed.
  StatusCode allocate(void** out, size_t size);
  // Frees a listed block: through the accelerator while it lives, with `free` after. A block
  // that is not listed (freed or abandoned before) is left alone.
  void free(void* block);
  // Unlists a block that nobody can give back any more but its holder may still use: it is
  // never freed.
  void abandon(void* block);
  // Called by the accelerator as it goes: nothing is lent any more, and nothing is freed
  // through it. Blocks still out are freed when they come back.
  void close();
  bool isOpen() const { return mOpen.load(std::memory_order_acquire); }
  // Blocks lent and neither freed nor abandoned.
  size_t outstanding() const;

 private:
  mutable std::mutex mMutex;
  AcceleratorImpl* mAccelerator;  // only used while open
  std::atomic<bool> mOpen{true};
  std::unordered_set<void*> mBlocks;
};

class MemoryPool {
 public:
  // How long a rebind waits for buffers still in use.
  static constexpr std::chrono::milliseconds kRebindWait{3000};

  MemoryPool() = default;
  // Frees its free buffers, without waiting. Buffers lent out and not had back (stranded
  // ones too) are left to their holders, never freed.
  ~MemoryPool();
  MemoryPool(const MemoryPool&) = delete;
  MemoryPool& operator=(const MemoryPool&) = delete;

  // Rebinds the pool: waits up to the rebind wait (steady clock) for every buffer in use to
  // come back, returns the free buffers to the current allocator in ascending size order
  // (equal sizes in release order), strands the buffers still in use (see
  // freeHostMemory), and keeps `allocator` (may be null).
  void setAllocator(AcceleratorImpl* allocator);

  // One buffer of exactly `size` bytes in `*out`: a free one of that size, else a fresh one
  // from the allocator. MemoryPool_AllocatorNotSet while unbound, or the allocator's status.
  StatusCode allocateHostMemory(void** out, size_t size);
  // Takes a buffer back; an address the pool does not lend out only logs. A buffer stranded
  // by a rebind is not the pool's any more either, but is freed here (through its
  // accelerator, or as plain memory once that is gone).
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
  // Buffers stranded by a rebind and not given back yet.
  size_t strandedCount() const;

 private:
  // Records `buf` among the buffers in use (overwriting a record of the same address);
  // called with the lock held.
  void recordInUse(int8_t* buf, uint64_t size);

  mutable std::mutex mMutex;
  std::condition_variable mReleased;
  AcceleratorImpl* mAllocator = nullptr;
  std::shared_ptr<HostBlockLedger> mLedger;  // the allocator's
  std::multimap<uint64_t, int8_t*> mFreeBuffers;
  std::map<int8_t*, uint64_t> mBuffersInUse;
  // Map nodes of buffers that moved to the other map, kept for reuse so that a steady
  // round of acquisitions and releases allocates nothing.
  std::vector<std::multimap<uint64_t, int8_t*>::node_type> mSpareFreeNodes;
  std::vector<std::map<int8_t*, uint64_t>::node_type> mSpareInUseNodes;
  std::chrono::milliseconds mRebindWait = kRebindWait;
  // Buffers still lent out at a rebind, with the ledger of the accelerator they came from.
  std::map<int8_t*, std::shared_ptr<HostBlockLedger>> mStranded;
};

}  // namespace norvalis
