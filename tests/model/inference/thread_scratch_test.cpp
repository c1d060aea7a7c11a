#include "vekton/model/thread_scratch.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace norvalis
