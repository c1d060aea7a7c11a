#pragma once

// Working storage a thread keeps between calls, so that steady-state calls reuse the
// capacity of their lists instead of allocating them anew. Only the thread that holds a
// lease touches it; a nested lease on the same thread gets storage of its own.

#include <memory>

namespace norvalis {

template <typename T, typename Tag = T>
class ThreadScratch {
 public:
  ThreadScratch() {
    Slot& slot = threadSlot();
    if (!slot.busy) {
      slot.busy = true;
      mBusy = &slot.busy;
      mValue = &slot.value;
    } else {
      mOwn = std::make_unique<T>();
      mValue = mOwn.get();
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
  struct Slot {
    T value{};
    bool busy = false;
  };
  static Slot& threadSlot() {
    thread_local Slot slot;
    return slot;
  }

  std::unique_ptr<T> mOwn;
  T* mValue = nullptr;
  bool* mBusy = nullptr;
};

}  // namespace norvalis
