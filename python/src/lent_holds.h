#pragma once

// The lent buffers of one model that calls work in without the interpreter lock, and those
// being given back. A lent buffer is named by its block: the address the pool lent out.
//
// A call holds the blocks it works in from its lending check to its end. A release first marks
// its blocks, so that no call takes a new hold on them, then waits for the holds already taken,
// and only then gives them back. So a release waits only for the calls already under way in
// its own buffers, never for calls in other buffers nor for calls that start while it waits;
// and a call waits only for the releases of its own buffers. No block is given back while a
// call works in it.
//
// Lock: one mutex, held only to read and change the lists (and across the caller's lending
// check, which may take the pool's lock under it); no one waits for it while it is held.

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

namespace norvalis::python {

class LentHolds {
 public:
  using Block = const void*;
  using Blocks = std::vector<Block>;

  // A call's holds on the blocks that `blocksOf()` names (see hold), for its whole run.
  class Hold {
   public:
    template <typename BlocksOf>
    Hold(LentHolds& holds, BlocksOf&& blocksOf)
        : mHolds(holds), mBlocks(holds.hold(std::forward<BlocksOf>(blocksOf))) {}
    ~Hold() { mHolds.unhold(mBlocks); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    LentHolds& mHolds;
    const Blocks mBlocks;
  };

  // A release's marks, from `mark` to its end. `waitUnheld(wait)` returns at once when no call
  // holds the blocks; otherwise it passes `wait` the wait for them (the caller runs it without
  // the interpreter lock).
  class GivingBack {
   public:
    GivingBack(LentHolds& holds, Blocks blocks) : mHolds(holds), mBlocks(std::move(blocks)) {
      mUnheld = mHolds.mark(mBlocks);
    }
    ~GivingBack() { mHolds.unmark(mBlocks); }
    GivingBack(const GivingBack&) = delete;
    GivingBack& operator=(const GivingBack&) = delete;

    template <typename Wait>
    void waitUnheld(Wait&& wait) {
      if (!mUnheld) std::forward<Wait>(wait)([this] { mHolds.awaitUnheld(mBlocks); });
    }

   private:
    LentHolds& mHolds;
    const Blocks mBlocks;
    bool mUnheld = false;
  };

 private:
  // Holds the blocks of a call. `blocksOf()` checks the call's buffers and names their blocks
  // (it throws to refuse the call); it runs under the lock, again after each wait for a
  // release of one of them, since the release may have given the block back meanwhile.
  template <typename BlocksOf>
  Blocks hold(BlocksOf&& blocksOf) {
    std::unique_lock<std::mutex> lock(mMutex);
    for (;;) {
      Blocks blocks = blocksOf();
      if (!anyIn(blocks, mMarked)) {
        mHeld.insert(mHeld.end(), blocks.begin(), blocks.end());
        return blocks;
      }
      mChanged.wait(lock);
    }
  }

  void unhold(const Blocks& blocks) noexcept {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      eraseEach(mHeld, blocks);
    }
    mChanged.notify_all();
  }

  // Marks `blocks` as being given back; true when no call holds any of them (the release may
  // go on at once).
  bool mark(const Blocks& blocks) {
    std::lock_guard<std::mutex> lock(mMutex);
    mMarked.insert(mMarked.end(), blocks.begin(), blocks.end());
    return !anyIn(blocks, mHeld);
  }

  // Waits until no call holds any of `blocks`, which are marked: no hold on them is taken
  // meanwhile.
  void awaitUnheld(const Blocks& blocks) {
    std::unique_lock<std::mutex> lock(mMutex);
    mChanged.wait(lock, [&] { return !anyIn(blocks, mHeld); });
  }

  void unmark(const Blocks& blocks) noexcept {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      eraseEach(mMarked, blocks);
    }
    mChanged.notify_all();
  }

  static bool anyIn(const Blocks& blocks, const Blocks& list) {
    return std::any_of(blocks.begin(), blocks.end(),
                       [&](Block b) { return std::find(list.begin(), list.end(), b) != list.end(); });
  }
  // Removes one entry per block: a block held by several calls (or given back by several
  // releases) stays listed until the last one ends.
  static void eraseEach(Blocks& list, const Blocks& blocks) {
    for (Block b : blocks) {
      const auto it = std::find(list.begin(), list.end(), b);
      if (it != list.end()) list.erase(it);
    }
  }

  std::mutex mMutex;
  std::condition_variable mChanged;
  Blocks mHeld;    // one entry per block per call holding it
  Blocks mMarked;  // one entry per block per release giving it back
};

}  // namespace norvalis::python
