// Shapes whose element or byte counts pass 2^32 or 2^64 from factors that each fit in 32
// bits: a count taken in 32 (or 64) bits wraps to a small value that the checks would accept.
// Views over caller memory stand in for blocks of that size; nothing large is allocated.

#include <gtest/gtest.h>

#include <functional>

#include "support/log_capture.h"
#include "tessark_test_util.h"

using namespace norvalis::tessark;
using namespace tessark_test;
using norvalis::testing::LogCapture;

namespace {

using V = std::vector<int64_t>;

// 4 * 1073741825 = 2^32 + 4; 4 * 27905 * 429509837 * 384773 = 2^64 + 4.
const V kWrapsTo4In32 = {4, 1073741825};
const V kWrapsTo4In64 = {4, 27905, 429509837, 384773};

// A byte of caller memory that views of any size point at; never read.
char gByte;

Tensor viewOf(const V& shape, ScalarType type = ScalarType::uint8) {
  return Tensor(&gByte, shape.data(), static_cast<int>(shape.size()), type);
}

TEST(WideSizes, CountsPast32BitsAreKept) {
  const V wide = {65536, 65537};  // 2^32 + 2^16 elements, 0 and 2^16 in 32 bits
  const Tensor v = viewOf(wide, ScalarType::float32);
  ASSERT_TRUE(v.defined());
  EXPECT_EQ(v.numel(), int64_t{4295032832});
  EXPECT_EQ(v.strides(), (V{65537 * 4, 4}));

  const V all = {-1};
  const Tensor flat = v.reshape(all.data(), 1);
  ASSERT_TRUE(flat.defined());
  EXPECT_EQ(flat.shape(), V{4295032832});
  EXPECT_EQ(flat.data(), v.data());

  const V split = {65537, -1};
  EXPECT_EQ(v.view(split.data(), 2).shape(), (V{65537, 65536}));

  const V one = {1, 1};
  const Tensor e = viewOf(one).expand(wide.data(), 2);
  ASSERT_TRUE(e.defined());
  EXPECT_EQ(e.numel(), int64_t{4295032832});
  EXPECT_EQ(e.strides(), (V{0, 0}));
}

// Every case asks for a shape whose true count is refused while its wrapped count would fit
// the four elements or bytes at hand.
TEST(WideSizes, WrappedCountsAreRefused) {
  struct Case {
    const char* name;
    std::function<Tensor()> make;
    std::string message;
  };
  const std::string reshapeCount =
      "reshape: The number of elements in the target shape is not the same as in the original shape";
  const std::string viewCount = "view: The number of elements in the target shape is not the same as in the "
                                "original shape. n: 4, target_n:";
  const Tensor four = patterned({4}, ScalarType::float32);
  const Case cases[] = {
      {"reshape to 2^32 + 4", [&] { return four.reshape(kWrapsTo4In32.data(), 2); }, reshapeCount},
      {"reshape to 2^64 + 4", [&] { return four.reshape(kWrapsTo4In64.data(), 4); }, reshapeCount},
      {"view as 2^32 + 4", [&] { return four.view(kWrapsTo4In32.data(), 2); }, viewCount + "4294967300"},
      // The view logs the wrapped count it refused.
      {"view as 2^64 + 4", [&] { return four.view(kWrapsTo4In64.data(), 4); }, viewCount + "4"},
      {"tensor of 2^64 + 4 bytes", [] { return make(kWrapsTo4In64, ScalarType::uint8); },
       "Failed to allocate memory: the byte size of a tensor of 4 dimensions overflows"},
      {"view of 2^64 + 4 bytes", [] { return viewOf(kWrapsTo4In64); },
       "Failed to allocate memory: the byte size of a tensor of 4 dimensions overflows"},
      {"tile past 2^64",
       [&] {
         const V r = {65536, 65536, 65536, 2147483648};
         return four.tile(r.data(), 4);
       },
       "Failed to allocate memory: the byte size of a tensor of 4 dimensions overflows"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture cap;
    const Tensor t = c.make();
    EXPECT_FALSE(t.defined());
    ASSERT_FALSE(cap.records().empty());
    EXPECT_EQ(cap.records().back().text, c.message);
  }
}

}  // namespace
