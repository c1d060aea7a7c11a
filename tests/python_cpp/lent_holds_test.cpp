// The holds of calls that work in a model's lent buffers, against the releases of those
// buffers: a release waits only for the calls already in its own buffers.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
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

using Blocks = LentHolds::Blocks;

// Blocks named by the addresses of distinct objects, and buffers of one byte at them.
int8_t gA[1];
int8_t gB[1];
int8_t gX[1];
const LentHolds::Block kA = gA;
const LentHolds::Block kB = gB;
const Buffer kBufferA{gA, 1};
const Buffer kBufferX{gX, 1};

// Runs a wait of LentHolds on the calling thread (the binding runs it without the interpreter
// lock).
const auto runWait = [](auto&& wait) { wait(); };

// A lending check as the binding makes one: the pool lends every block out, and a buffer whose
// block was given back since the call began is refused.
Blocks lentUnlessGivenBack(const Blocks& blocks, const Blocks& givenBack) {
  for (LentHolds::Block b : blocks) {
    if (std::find(givenBack.begin(), givenBack.end(), b) != givenBack.end()) throw std::invalid_argument("given back");
  }
  return blocks;
}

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

// The binding's release of `buffers` on its own thread (a step says it had to wait).
std::thread releaseOnThread(LentHolds& holds, std::vector<Buffer> buffers, Steps& steps, const std::string& name) {
  return std::thread([&holds, buffers, &steps, name] {
    giveBack(
        holds, buffers,
        [&](auto&& wait) {
          steps.add(name + " waits");
          wait();
        },
        [&] { steps.add(name + " gives back"); });
  });
}

TEST(LentHolds, AReleaseWaitsOnlyForTheCallsInItsOwnBlocks) {
  LentHolds holds;
  Steps steps;
  std::optional<LentHolds::Hold> inA;
  inA.emplace(holds, [](const Blocks&) { return Blocks{kA}; }, runWait);
  const LentHolds::Hold inB(holds, [](const Blocks&) { return Blocks{kB}; }, runWait);

  // A block no call holds goes back at once, beside calls in other blocks.
  {
    int waits = 0;
    LentHolds::GivingBack other(holds, {&waits});
    other.waitUnheld([&](auto&&) { ++waits; });
    EXPECT_EQ(waits, 0);
  }

  // The release of A waits for the call in A; while it does, a call in B comes and goes, and a
  // call that asks for A waits for the release, which gives A back: that call is refused.
  std::thread release = releaseOnThread(holds, {kBufferA}, steps, "release");
  steps.awaitStep("release waits");
  { const LentHolds::Hold alsoB(holds, [](const Blocks&) { return Blocks{kB}; }, runWait); }
  std::thread later([&] {
    try {
      const LentHolds::Hold again(holds, [&](const Blocks& givenBack) {
        steps.add("later asks");
        return lentUnlessGivenBack({kA}, givenBack);
      }, runWait);
      steps.add("later holds");
    } catch (const std::invalid_argument&) {
      steps.add("later refused");
    }
  });
  steps.awaitStep("later asks");
  steps.add("call in A ends");
  inA.reset();
  joinWithin(release, "the release");
  joinWithin(later, "the later call");

  EXPECT_LT(steps.index("call in A ends"), steps.index("release gives back"));
  EXPECT_LT(steps.index("release gives back"), steps.index("later refused"));
  EXPECT_EQ(steps.index("later holds"), -1);
}

// A call that waits for a release of its block (the second of the release's list) is refused
// when the release gave the buffers back, even though the pool lends the block out again (to
// the next caller); when the release gave nothing back (it failed), the call checks again and
// holds.
TEST(LentHolds, ACallWaitingForAReleaseIsRefusedOnlyWhenTheReleaseGaveItsBlockBack) {
  for (const bool given : {true, false}) {
    SCOPED_TRACE(given ? "given back" : "failed");
    LentHolds holds;
    Steps steps;
    std::thread release([&] {
      try {
        giveBack(holds, {kBufferX, kBufferA}, runWait, [&] {
          steps.add("release marked");
          steps.awaitStep("call asks 1");
          if (!given) throw std::runtime_error("not launched");
        });
      } catch (const std::runtime_error&) {
        steps.add("release failed");
      }
    });
    steps.awaitStep("release marked");
    int asked = 0;
    std::thread call([&] {
      try {
        const LentHolds::Hold hold(holds, [&](const Blocks& givenBack) {
          steps.add("call asks " + std::to_string(++asked));
          return lentUnlessGivenBack({kB, kA}, givenBack);
        }, runWait);
        steps.add("call holds");
      } catch (const std::invalid_argument&) {
        steps.add("call refused");
      }
    });
    joinWithin(release, "the release");
    joinWithin(call, "the call");
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(steps.index("release failed") >= 0, !given);
    EXPECT_EQ(steps.index("call refused") >= 0, given);
    EXPECT_EQ(steps.index("call holds") >= 0, !given);
  }
}

// Whether a call holds one of `blocks` now: a release of them would have to wait.
bool anyHeld(LentHolds& holds, const Blocks& blocks) {
  LentHolds::GivingBack probe(holds, blocks);
  bool held = false;
  probe.waitUnheld([&](auto&&) { held = true; });
  return held;
}

TEST(LentHolds, ARefusedCallHoldsNothing) {
  LentHolds holds;
  EXPECT_THROW(LentHolds::Hold(holds, [](const Blocks&) -> Blocks { throw std::invalid_argument("not lent"); },
                               runWait),
               std::invalid_argument);
  EXPECT_FALSE(anyHeld(holds, {kA, kB}));
}

TEST(LentHolds, EachHoldAndEachMarkCountsOnItsOwn) {
  LentHolds holds;
  // Two calls hold A, one of them twice (two buffers in one block): A is held until both end.
  // A call that ends its holds early ends them once.
  std::optional<LentHolds::Hold> first;
  std::optional<LentHolds::Hold> second;
  first.emplace(holds, [](const Blocks&) { return Blocks{kA, kA}; }, runWait);
  second.emplace(holds, [](const Blocks&) { return Blocks{kA}; }, runWait);
  first->end();
  EXPECT_TRUE(anyHeld(holds, {kA}));
  first.reset();
  EXPECT_TRUE(anyHeld(holds, {kA}));
  second.reset();
  EXPECT_FALSE(anyHeld(holds, {kA}));

  // Two releases mark A (neither gives it back): a call waits until both have ended.
  Steps steps;
  std::optional<LentHolds::GivingBack> one;
  std::optional<LentHolds::GivingBack> two;
  one.emplace(holds, Blocks{kA});
  two.emplace(holds, Blocks{kA});
  int asked = 0;
  std::thread call([&] {
    const LentHolds::Hold hold(holds, [&](const Blocks&) {
      steps.add("call asks " + std::to_string(++asked));
      return Blocks{kA};
    }, runWait);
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
