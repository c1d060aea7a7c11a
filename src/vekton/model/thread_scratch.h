#pragma once

// Working storage a thread keeps between calls, so that steady-state calls reuse the
// capacity of their lists instead of allocating them anew. Only the thread that holds a
// lease touches it; a nested lease on the same thread gets storage of its own.
//
// A thread's storage is made on its first lease and released when the thread ends, through a
// thread key set up when the library loads: a thread-local object with a destructor would
// make the C library take memory at its first use and end the process when it has none. A
// first lease that cannot have its storage throws std::bad_alloc and leaves the thread as it
// was. The storage of the thread that runs the library's static destruction is released there;
// later leases use storage of their own.

#include <memory>

namespace norvalis {

namespace detail {

// One storage of a thread, linked to the thread's others.
struct ScratchNode {
  explicit ScratchNode(void (*destroy)(ScratchNode*)) : release(destroy) {}
  ScratchNode* next = nullptr;
  void (*const release)(ScratchNode*);
};

// Links `node` to the calling thread's storages, released at the thread's end (with
// `release`). False when storages are no longer kept (the library's static destruction has
// run or no key could be had): the caller keeps the node. Throws std::bad_alloc when the
// thread's key value cannot be stored.
bool keepThreadScratch(ScratchNode* node);

}  // namespace detail

template <typename T, typename Tag = T>
class ThreadScratch {
 public:
  ThreadScratch() {
    Slot*& slot = threadSlot();
    if (slot == nullptr) {
      auto fresh = std::make_unique<Slot>();
      if (detail::keepThreadScratch(fresh.get())) {
        slot = fresh.release();
      } else {
        mOwn = std::move(fresh);
      }
    } else if (slot->busy) {
      mOwn = std::make_unique<Slot>();
    }
    if (mOwn != nullptr) {
      mValue = &mOwn->value;
    } else {
      slot->busy = true;
      mBusy = &slot->busy;
      mValue = &slot->value;
    }
  }
  ~ThreadScratch() {
    if (mBusy != nullptr) *mBusy = false;
  }
  ThreadScratch(const ThreadScratch&) = delete;
  ThreadScratch& operator=(const ThreadScratch&) = delete;

  T& operator*() const { return *mValue; }
  T* operator->() const { return mValue; }

 private:
  struct Slot : detail::ScratchNode {
    Slot() : ScratchNode(&destroy) {}
    T value{};
    bool busy = false;

    // Runs on the slot's own thread.
    static void destroy(detail::ScratchNode* node) {
      threadSlot() = nullptr;
      delete static_cast<Slot*>(node);
    }
  };
  // A plain pointer: its first use on a thread registers nothing.
  static Slot*& threadSlot() {
    thread_local Slot* slot = nullptr;
    return slot;
  }

  std::unique_ptr<Slot> mOwn;
  T* mValue = nullptr;
  bool* mBusy = nullptr;
};

}  // namespace norvalis
