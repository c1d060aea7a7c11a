// Large float16 -> float32 blocks take the streaming-store path: every pattern, at every
// output alignment and with a ragged tail, against the scalar conversion.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "basekit/float16.h"

namespace norvalis::basekit {
namespace {

TEST(Float16Stream, LargeBlocksMatchTheScalarPathAtEveryAlignment) {
  // Four passes over all 65536 patterns, then a tail that is not a multiple of 16.
  const int count = 4 * 65536 + 37;
  std::vector<uint16_t> in(count);
  for (int i = 0; i < count; ++i) in[i] = static_cast<uint16_t>(i * 40503u);
  std::vector<uint32_t> want(count);
  detail::float16ToFloat32Scalar(want.data(), in.data(), count);
  std::vector<uint32_t> buffer(count + 8);
  for (int shift = 0; shift < 8; ++shift) {
    for (int n : {count, count - 1, (1 << 18) - 1, 1 << 18}) {
      std::fill(buffer.begin(), buffer.end(), 0xdeadbeefu);
      float16ToFloat32(buffer.data() + shift, in.data(), n);
      for (int i = 0; i < shift; ++i) ASSERT_EQ(buffer[i], 0xdeadbeefu);
      for (int i = 0; i < n; ++i) ASSERT_EQ(buffer[shift + i], want[i]) << "shift " << shift << " n " << n << " at " << i;
      ASSERT_EQ(buffer[shift + n], 0xdeadbeefu);
    }
  }
}

}  // namespace
}  // namespace norvalis::basekit
