#pragma once

// The lent buffers of one model that calls work in without the interpreter lock, and those
// being given back. A lent buffer is named by its block: the address the pool lent out.
//
// A call holds the blocks it works in from its lending check to its end; the check and the hold
// are one step, taken with the interpreter lock held as releases give back. A release first
// marks its blocks, so that no call takes a new hold on them, then waits for the holds already
// taken, and only then gives them back. So a release waits only for the calls already under
// way in its own buffers, never for calls in other buffers nor for calls that start while it
// waits; and a call waits only for the releases of its own buffers. No block is given back
// while a call works in it.
//
// A call that waited for a release which gave one of its blocks back is refused, even when the
// pool has lent that block out again meanwhile: the call's buffer was given back, and the block
// is someone else's now.
//
// Lock: one mutex, held only to read and change the lists (and across the caller's lending
// check, which may take the pool's lock under it); no one waits for it while it is held.

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "vekton/types.h"

namespace norvalis::python {

class LentHolds {
  struct Giving;

 public:
  using Block = const void*;
  using Blocks = std::vector<Block>;

  // A call's holds on its blocks, for its whole run. `blocksOf(givenBack)` checks the call's
  // buffers and names their blocks; it throws to refuse the call, and must refuse any buffer
  // whose block is in `givenBack` (blocks given back since the call began). It runs under the
  // lock, again after each wait for a release of one of the blocks; `wait(fn)` runs that wait,
  // `fn`, as the caller must (without the interpreter lock). `end()` ends the holds before the
  // Hold does (a call ends them as soon as it is done, before it takes the interpreter lock
  // back).
  class Hold {
   public:
    template <typename BlocksOf, typename Wait>
    Hold(LentHolds& holds, BlocksOf&& blocksOf, Wait&& wait)
        : mHolds(holds), mBlocks(holds.hold(std::forward<BlocksOf>(blocksOf), std::forward<Wait>(wait))) {}
    ~Hold() { end(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

    void end() noexcept {
      if (!mEnded) mHolds.unhold(mBlocks);
      mEnded = true;
    }

   private:
    LentHolds& mHolds;
    const Blocks mBlocks;
    bool mEnded = false;
  };

  // A release's marks, from `mark` to its end. `waitUnheld(wait)` returns at once when no call
  // holds the blocks; otherwise it passes `wait` the wait for them. `given()` says the blocks
  // went back to the pool: the calls waiting for this release are then refused.
  class GivingBack {
   public:
    GivingBack(LentHolds& holds, Blocks blocks)
        : mHolds(holds), mGiving(std::make_shared<Giving>(Giving{std::move(blocks)})) {
      mUnheld = mHolds.mark(mGiving);
    }
    ~GivingBack() { mHolds.unmark(mGiving); }
    GivingBack(const GivingBack&) = delete;
    GivingBack& operator=(const GivingBack&) = delete;

    template <typename Wait>
    void waitUnheld(Wait&& wait) {
      if (!mUnheld) std::forward<Wait>(wait)([this] { mHolds.awaitUnheld(mGiving->blocks); });
    }
    void given() {
      std::lock_guard<std::mutex> lock(mHolds.mMutex);
      mGiving->given = true;
    }

   private:
    LentHolds& mHolds;
    const std::shared_ptr<Giving> mGiving;
    bool mUnheld = false;
  };

 private:
  // One release under way; the calls that wait for it keep it until they have read its end.
  struct Giving {
    Blocks blocks;
    bool given = false;
    bool ended = false;
  };

  template <typename BlocksOf, typename Wait>
  Blocks hold(BlocksOf&& blocksOf, Wait&& wait) {
    Blocks givenBack;
    for (;;) {
      std::shared_ptr<Giving> giving;
      {
        std::lock_guard<std::mutex> lock(mMutex);
        Blocks blocks = blocksOf(static_cast<const Blocks&>(givenBack));
        giving = givingOf(blocks);
        if (giving == nullptr) {
          mHeld.insert(mHeld.end(), blocks.begin(), blocks.end());
          return blocks;
        }
      }
      wait([&] {
        std::unique_lock<std::mutex> lock(mMutex);
        mChanged.wait(lock, [&] { return giving->ended; });
        if (giving->given) givenBack.insert(givenBack.end(), giving->blocks.begin(), giving->blocks.end());
      });
    }
  }

  void unhold(const Blocks& blocks) noexcept {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      eraseEach(mHeld, blocks);
    }
    mChanged.notify_all();
  }

  // Marks the blocks of `giving` as being given back; true when no call holds any of them (the
  // release may go on at once).
  bool mark(const std::shared_ptr<Giving>& giving) {
    std::lock_guard<std::mutex> lock(mMutex);
    mGivings.push_back(giving);
    return !anyIn(giving->blocks, mHeld);
  }

  // Waits until no call holds any of `blocks`, which are marked: no hold on them is taken
  // meanwhile.
  void awaitUnheld(const Blocks& blocks) {
    std::unique_lock<std::mutex> lock(mMutex);
    mChanged.wait(lock, [&] { return !anyIn(blocks, mHeld); });
  }

  void unmark(const std::shared_ptr<Giving>& giving) noexcept {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      giving->ended = true;
      mGivings.erase(std::find(mGivings.begin(), mGivings.end(), giving));
    }
    mChanged.notify_all();
  }

  // The first release under way of one of `blocks`, or null.
  std::shared_ptr<Giving> givingOf(const Blocks& blocks) const {
    for (const auto& giving : mGivings) {
      if (anyIn(blocks, giving->blocks)) return giving;
    }
    return nullptr;
  }

  static bool anyIn(const Blocks& blocks, const Blocks& list) {
    return std::any_of(blocks.begin(), blocks.end(),
                       [&](Block b) { return std::find(list.begin(), list.end(), b) != list.end(); });
  }
  // Removes one entry per block: a block held by several calls stays listed until the last
  // one ends.
  static void eraseEach(Blocks& list, const Blocks& blocks) {
    for (Block b : blocks) {
      const auto it = std::find(list.begin(), list.end(), b);
      if (it != list.end()) list.erase(it);
    }
  }

  std::mutex mMutex;
  std::condition_variable mChanged;
  Blocks mHeld;                                  // one entry per block per call holding it
  std::vector<std::shared_ptr<Giving>> mGivings;  // the releases under way, in mark order
};

// A release of `buffers`, which the pool takes back each at its address: marks their blocks, so
// that no call takes a new hold on them, has `wait` run the wait for the calls already holding
// any of them (as LentHolds::Hold's), then gives them back through `release`, which throws to
// fail. The calls that waited for it are refused only when it gave the buffers back.
template <typename Wait, typename Release>
void giveBack(LentHolds& holds, const std::vector<Buffer>& buffers, Wait&& wait, Release&& release) {
  LentHolds::Blocks blocks;
  blocks.reserve(buffers.size());
  for (const Buffer& buffer : buffers) blocks.push_back(buffer.data);
  LentHolds::GivingBack givingBack(holds, std::move(blocks));
  givingBack.waitUnheld(std::forward<Wait>(wait));
  std::forward<Release>(release)();
  givingBack.given();
}

}  // namespace norvalis::python
