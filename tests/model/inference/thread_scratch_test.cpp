#include "vekton/model/thread_scratch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace norvalis {
namespace {

using Lists = ThreadScratch<std::vector<int>>;

// A thread gets its own storage back on its next lease; a lease taken while another is held
// on the same thread, and a lease on another thread, get storage of their own.
TEST(ThreadScratch, OneStoragePerThreadAndNoneShared) {
  std::vector<int>* kept = nullptr;
  {
    Lists outer;
    outer->assign(100, 7);
    kept = &*outer;
    {
      Lists nested;
      EXPECT_NE(&*nested, kept);
      EXPECT_TRUE(nested->empty());
      nested->assign(3, 1);
    }
    EXPECT_EQ(*outer, std::vector<int>(100, 7));
    std::vector<int>* other = nullptr;
    std::thread([&] {
      Lists there;
      other = &*there;
      EXPECT_TRUE(there->empty());
    }).join();
    EXPECT_NE(other, kept);
  }
  Lists again;
  EXPECT_EQ(&*again, kept);
  EXPECT_GE(again->capacity(), 100u);
}

// Counts the storages alive.
struct Counted {
  static inline std::atomic<int> alive{0};
  Counted() { ++alive; }
  ~Counted() { --alive; }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
};

// A thread's storage lasts from its first lease to the thread's end, across leases; a nested
// lease's goes with the lease.
TEST(ThreadScratch, AThreadsStorageGoesWithTheThread) {
  const int before = Counted::alive.load();
  std::atomic<int> during{-1}, nestedGone{-1};
  std::thread([&] {
    Counted* kept = nullptr;
    {
      ThreadScratch<Counted> lease;
      kept = &*lease;
      {
        ThreadScratch<Counted> nested;
        EXPECT_NE(&*nested, kept);
      }
      nestedGone = Counted::alive.load() - before;
    }
    ThreadScratch<Counted> again;
    EXPECT_EQ(&*again, kept);
    during = Counted::alive.load() - before;
  }).join();
  EXPECT_EQ(nestedGone.load(), 1);
  EXPECT_EQ(during.load(), 1);
  EXPECT_EQ(Counted::alive.load(), before);
}

}  // namespace
}  // namespace norvalis
