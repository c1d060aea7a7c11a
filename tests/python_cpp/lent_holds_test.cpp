// The holds of calls that work in a model's lent buffers, against the releases of those
// buffers: a release waits only for the calls already in its own buffers.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../../python/src/lent_holds.h"
#include "support/bounded_wait.h"

namespace norvalis::python {
namespace {

using testing::bounded;
using testing::joinWithin;

// Blocks named by the addresses of two distinct objects.
int gA = 0;
int gB = 0;
const LentHolds::Block kA = &gA;
const LentHolds::Block kB = &gB;

// What the threads of a test did, in order, and a wait for a given step.
class Steps {
 public:
  void add(const std::string& step) {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mSteps.push_back(step);
    }
    mChanged.notify_all();
  }
  void awaitStep(const std::string& step) {
    bounded("the step " + step, [&] {
      std::unique_lock<std::mutex> lock(mMutex);
      mChanged.wait(lock, [&] { return indexLocked(step) >= 0; });
    });
  }
  // Position of `step`, or -1.
  int index(const std::string& step) {
    std::lock_guard<std::mutex> lock(mMutex);
    return indexLocked(step);
  }

 private:
  int indexLocked(const std::string& step) const {
    for (size_t i = 0; i < mSteps.size(); ++i) {
      if (mSteps[i] == step) return static_cast<int>(i);
    }
    return -1;
  }
  std::mutex mMutex;
  std::condition_variable mChanged;
  std::vector<std::string> mSteps;
};

// A release of `blocks` on its own thread, as the binding makes one: mark, wait unheld (a step
// says it had to), give back.
std::thread releaseOnThread(LentHolds& holds, LentHolds::Blocks blocks, Steps& steps, const std::string& name) {
  return std::thread([&holds, blocks, &steps, name] {
    LentHolds::GivingBack givingBack(holds, blocks);
    givingBack.waitUnheld([&](auto&& wait) {
      steps.add(name + " waits");
      wait();
    });
    steps.add(name + " gives back");
  });
}

TEST(LentHolds, AReleaseWaitsOnlyForTheCallsInItsOwnBlocks) {
  LentHolds holds;
  Steps steps;
  std::optional<LentHolds::Hold> inA;
  inA.emplace(holds, [] { return LentHolds::Blocks{kA}; });
  const LentHolds::Hold inB(holds, [] { return LentHolds::Blocks{kB}; });

  // A block no call holds goes back at once, beside calls in other blocks.
  {
    int waits = 0;
    LentHolds::GivingBack other(holds, {&waits});
    other.waitUnheld([&](auto&&) { ++waits; });
    EXPECT_EQ(waits, 0);
  }

  // The release of A waits for the call in A; while it does, a call in B comes and goes, and a
  // call that asks for A waits for the release.
  std::thread release = releaseOnThread(holds, {kA}, steps, "release");
  steps.awaitStep("release waits");
  { const LentHolds::Hold alsoB(holds, [] { return LentHolds::Blocks{kB}; }); }
  bool lastAskAfterRelease = false;
  std::thread later([&] {
    const LentHolds::Hold again(holds, [&] {
      lastAskAfterRelease = steps.index("release gives back") >= 0;
      steps.add("later asks");
      return LentHolds::Blocks{kA};
    });
    steps.add("later holds");
  });
  steps.awaitStep("later asks");
  steps.add("call in A ends");
  inA.reset();
  joinWithin(release, "the release");
  joinWithin(later, "the later call");

  EXPECT_LT(steps.index("call in A ends"), steps.index("release gives back"));
  EXPECT_LT(steps.index("release gives back"), steps.index("later holds"));
  // The later call's lending check that let it hold ran after the release.
  EXPECT_TRUE(lastAskAfterRelease);
}

TEST(LentHolds, ACallOnABlockGivenBackIsCheckedAgainAfterTheRelease) {
  LentHolds holds;
  Steps steps;
  std::atomic<bool> lent{true};  // the pool's answer, changed by the release under the marks
  std::optional<LentHolds::GivingBack> givingBack;
  givingBack.emplace(holds, LentHolds::Blocks{kA});
  std::string refusal;
  std::thread call([&] {
    try {
      const LentHolds::Hold hold(holds, [&] {
        steps.add("checked");
        if (!lent) throw std::invalid_argument("not lent");
        return LentHolds::Blocks{kB, kA};
      });
      steps.add("held");
    } catch (const std::invalid_argument& e) {
      refusal = e.what();
    }
  });
  steps.awaitStep("checked");
  lent = false;
  givingBack.reset();
  joinWithin(call, "the call");
  EXPECT_EQ(refusal, "not lent");
  EXPECT_EQ(steps.index("held"), -1);

  // The refused call holds nothing: a release of either block goes on at once.
  LentHolds::GivingBack both(holds, {kA, kB});
  bool waited = false;
  both.waitUnheld([&](auto&&) { waited = true; });
  EXPECT_FALSE(waited);
}

// Whether a call holds one of `blocks` now: a release of them would have to wait.
bool anyHeld(LentHolds& holds, const LentHolds::Blocks& blocks) {
  LentHolds::GivingBack probe(holds, blocks);
  bool held = false;
  probe.waitUnheld([&](auto&&) { held = true; });
  return held;
}

TEST(LentHolds, EachHoldAndEachMarkCountsOnItsOwn) {
  LentHolds holds;
  // Two calls hold A, one of them twice (two buffers in one block): A is held until both end.
  std::optional<LentHolds::Hold> first;
  std::optional<LentHolds::Hold> second;
  first.emplace(holds, [] { return LentHolds::Blocks{kA, kA}; });
  second.emplace(holds, [] { return LentHolds::Blocks{kA}; });
  first.reset();
  EXPECT_TRUE(anyHeld(holds, {kA}));
  second.reset();
  EXPECT_FALSE(anyHeld(holds, {kA}));

  // Two releases mark A: a call waits until both have ended.
  Steps steps;
  std::optional<LentHolds::GivingBack> one;
  std::optional<LentHolds::GivingBack> two;
  one.emplace(holds, LentHolds::Blocks{kA});
  two.emplace(holds, LentHolds::Blocks{kA});
  int asked = 0;
  std::thread call([&] {
    const LentHolds::Hold hold(holds, [&] {
      steps.add("call asks " + std::to_string(++asked));
      return LentHolds::Blocks{kA};
    });
    steps.add("call holds");
  });
  steps.awaitStep("call asks 1");
  one.reset();  // wakes the call, which asks again and finds A still marked
  steps.awaitStep("call asks 2");
  EXPECT_FALSE(anyHeld(holds, {kA}));
  steps.add("second release ends");
  two.reset();
  joinWithin(call, "the call");
  EXPECT_LT(steps.index("second release ends"), steps.index("call holds"));
}

}  // namespace
}  // namespace norvalis::python
