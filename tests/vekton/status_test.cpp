/*
 * Checks the text toString gives for StatusCode values: chosen values map to exact names, each
 * value from 0 to 65 except 31 has a distinct name whose prefix before any underscore is one of
 * five areas, and other values print as "Unknown(n)".
 */
#include <gtest/gtest.h>

#include <set>

#include "vekton/status.h"

namespace norvalis {
namespace {

TEST(StatusCode, EveryValueHasItsExactName) {
  const std::pair<int, const char*> kCases[] = {
      {0, "OK"},
      {1, "Driver_NotInitialized"},
      {3, "Model_FailedToLoadKVF"},
      {16, "Model_KVFAndModelConfigNotMatch"},
      {17, "Model_NoGlobalCoreWithGlobalMultiMode"},
      {18, "NotImplemented"},
      {20, "Model_BrokenKVF"},
      {23, "InternalError"},
      {30, "MemoryPool_AllocatorNotSet"},
      {32, "Model_FailedToAllocMemory"},
      {39, "BadAlloc"},
      {45, "Driver_FailedToBuildCmaIoReq"},
      {58, "Future_NotValid"},
      {65, "Model_AlreadyLaunched"},
  };
  for (auto [v, name] : kCases) EXPECT_EQ(toString(static_cast<StatusCode>(v)), name) << v;
}

TEST(StatusCode, NamesAreDistinctAndShaped) {
  std::set<std::string> seen;
  for (int v = 0; v <= 65; ++v) {
    // 31 has no name; the last test expects it to print as Unknown(31).
    if (v == 31) continue;
    const std::string n = toString(static_cast<StatusCode>(v));
    EXPECT_TRUE(seen.insert(n).second) << "duplicate name " << n;
    const auto us = n.find('_');
    if (us != std::string::npos) {
      const std::string area = n.substr(0, us);
      EXPECT_TRUE(area == "Driver" || area == "Model" || area == "Acc" || area == "MemoryPool" || area == "Future")
          << n;
    }
  }
  // The 66 values in 0..65, minus the skipped 31, leave 65, so any duplicate name would shrink the
  // set below this.
  EXPECT_EQ(seen.size(), 65u);
}

TEST(StatusCode, UnnamedValuesStillGetText) {
  // -1 and values above 65 cover both sides of the named range.
  for (int v : {31, 66, 1000, -1}) {
    const std::string n = toString(static_cast<StatusCode>(v));
    EXPECT_FALSE(n.empty());
    EXPECT_EQ(n, "Unknown(" + std::to_string(v) + ")");
  }
}

}  // namespace
}  // namespace norvalis
