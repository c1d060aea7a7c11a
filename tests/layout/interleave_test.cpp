/*
 * Checks the plane interleave, de-interleave and blocked transpose kernels for 8-, 16- and 32-bit
 * elements against naive index mappings. Each case builds an exactly sized random source and a
 * canary-padded destination through Buffers, and runs a kernel into the middle of the padding. It
 * then checks the canaries with guardsIntact and the contents with sameAs against refInterleave or
 * refTranspose. The sweeps cover plane counts, lengths and small shapes, multi-MiB images written
 * to a misaligned destination, empty and negative shapes with null pointers, and signed and float
 * element types. Every random engine has a fixed seed, so a failing case reproduces.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "vekton/layout/interleave.h"

namespace norvalis {
namespace {

// Canary elements on each side of every destination; a stray write within 48 elements of either
// end shows up as a changed canary.
constexpr size_t kGuard = 48;

// Plane counts on every row of the dispatch table, and plane lengths around the vector
// steps of every width plus a long odd one.
std::vector<uint32_t> planeCounts() {
  std::vector<uint32_t> v;
  // Twenty-one consecutive counts from zero, so zero planes and one plane are included, then 31 to
  // 33 around 32.
  for (uint32_t p = 0; p <= 20; ++p) v.push_back(p);
  for (uint32_t p : {31u, 32u, 33u}) v.push_back(p);
  return v;
}
std::vector<int> planeLengths() {
  std::vector<int> v;
  // Seventy-one consecutive lengths starting at zero, so every remainder against the vector steps
  // is hit.
  for (int l = 0; l <= 70; ++l) v.push_back(l);
  v.push_back(1031);
  return v;
}

// A source of exactly n elements (the sanitizer build catches reads past it) and a
// destination with canary elements on both sides.
template <typename T>
struct Buffers {
  explicit Buffers(size_t n, std::mt19937& rng)
      : count(n), src(new T[n == 0 ? 1 : n]), dst(n + 2 * kGuard), canary(static_cast<T>(rng())) {
    for (size_t i = 0; i < n; ++i) src[i] = static_cast<T>(rng());
    std::fill(dst.begin(), dst.end(), canary);
  }
  // Start of the region the kernel may write: count elements that begin kGuard elements into dst.
  T* out() { return dst.data() + kGuard; }
  ::testing::AssertionResult guardsIntact() const {
    for (size_t i = 0; i < kGuard; ++i) {
      // Reports how far before the region the write landed; i = 0 is the outermost canary,
      // reported as -48.
      if (dst[i] != canary) return ::testing::AssertionFailure() << "written before dst at -" << (kGuard - i);
      // The trailing guard starts right after the count written elements.
      if (dst[kGuard + count + i] != canary) return ::testing::AssertionFailure() << "written past dst at +" << i;
    }
    return ::testing::AssertionSuccess();
  }
  size_t count;
  std::unique_ptr<T[]> src;
  std::vector<T> dst;
  T canary;
};

template <typename T>
::testing::AssertionResult sameAs(const T* got, const std::vector<T>& want) {
  for (size_t i = 0; i < want.size(); ++i) {
    if (got[i] != want[i]) {
      return ::testing::AssertionFailure() << "element " << i << ": " << +got[i] << " != " << +want[i];
    }
  }
  return ::testing::AssertionSuccess();
}

template <typename T>
std::vector<T> refInterleave(const T* src, size_t len, size_t planes) {
  std::vector<T> out(len * planes);
  for (size_t p = 0; p < planes; ++p) {
    for (size_t k = 0; k < len; ++k) out[k * planes + p] = src[p * len + k];
  }
  return out;
}
template <typename T>
std::vector<T> refTranspose(const T* src, size_t rows, size_t cols) {
  std::vector<T> out(rows * cols);
  for (size_t i = 0; i < rows; ++i) {
    for (size_t j = 0; j < cols; ++j) out[j * rows + i] = src[i * cols + j];
  }
  return out;
}

template <typename T>
class PlaneKernels : public ::testing::Test {};
using Widths = ::testing::Types<uint8_t, uint16_t, uint32_t>;
TYPED_TEST_SUITE(PlaneKernels, Widths);

// Both directions against the naive mapping, with canaries around every destination,
// then the round trip back to the planar source.
TYPED_TEST(PlaneKernels, MatchReferenceAndRoundTrip) {
  using T = TypeParam;
  // Seeding with the element size gives each width its own reproducible stream.
  std::mt19937 rng(static_cast<unsigned>(sizeof(T)));
  for (uint32_t planes : planeCounts()) {
    for (int len : planeLengths()) {
      const size_t n = static_cast<size_t>(len) * planes;
      // Only the product of rows and cols matters; split odd lengths both ways.
      const int rows = (len % 2 == 0 && len > 0) ? 2 : 1, cols = len / rows;
      Buffers<T> planar(n, rng);
      // The interleave gets (rows, cols) and the de-interleave below gets (cols, rows). For the
      // same element count, both argument orders are therefore exercised.
      interleavePlanes<T>(planar.out(), planar.src.get(), rows, cols, planes);
      ASSERT_TRUE(planar.guardsIntact()) << "interleave planes " << planes << " length " << len;
      const std::vector<T> want = refInterleave(planar.src.get(), static_cast<size_t>(len), planes);
      ASSERT_TRUE(sameAs(planar.out(), want)) << "interleave planes " << planes << " length " << len;

      // De-interleave an exactly sized copy of that result.
      Buffers<T> back(n, rng);
      // want holds exactly len * planes = n elements, which is the size of back's source.
      std::copy(want.begin(), want.end(), back.src.get());
      deinterleavePlanes<T>(back.out(), back.src.get(), cols, rows, planes);
      ASSERT_TRUE(back.guardsIntact()) << "deinterleave planes " << planes << " length " << len;
      // The round trip must restore the original planar source element for element.
      ASSERT_TRUE(sameAs(back.out(), std::vector<T>(planar.src.get(), planar.src.get() + n)))
          << "round trip planes " << planes << " length " << len;

      // And de-interleaving on its own, of random pixels.
      Buffers<T> pixels(n, rng);
      // Random data is read as len pixels of planes values each, so the expected result transposes
      // len by planes.
      deinterleavePlanes<T>(pixels.out(), pixels.src.get(), rows, cols, planes);
      ASSERT_TRUE(pixels.guardsIntact());
      ASSERT_TRUE(sameAs(pixels.out(), refTranspose(pixels.src.get(), static_cast<size_t>(len), planes)))
          << "deinterleave planes " << planes << " length " << len;
    }
  }
}

TYPED_TEST(PlaneKernels, TransposesOfEverySmallShape) {
  using T = TypeParam;
  std::mt19937 rng(99);
  std::vector<std::pair<int, int>> shapes;
  // All 441 shapes from 0 by 0 to 20 by 20, including those with a zero dimension.
  for (int r = 0; r <= 20; ++r) {
    for (int c = 0; c <= 20; ++c) shapes.emplace_back(r, c);
  }
  // Long shapes with one side 1031, in both orientations, and with short sides of 8, 12 and 37.
  for (auto [r, c] : {std::pair{37, 1031}, std::pair{1031, 37}, std::pair{8, 1031}, std::pair{1031, 12}}) {
    shapes.emplace_back(r, c);
  }
  for (auto [rows, cols] : shapes) {
    const size_t n = static_cast<size_t>(rows) * static_cast<size_t>(cols);
    // Kind 0 runs the 4x4 kernel and kind 1 the 8x8 kernel, each on a fresh buffer.
    for (int kind = 0; kind < 2; ++kind) {
      Buffers<T> b(n, rng);
      const std::vector<T> want = refTranspose(b.src.get(), static_cast<size_t>(rows), static_cast<size_t>(cols));
      if (kind == 0) {
        transpose4x4Blocked<T>(b.out(), b.src.get(), rows, cols);
      } else {
        transpose8x8Blocked<T>(b.out(), b.src.get(), rows, cols);
      }
      ASSERT_TRUE(b.guardsIntact()) << (kind ? "8x8 " : "4x4 ") << rows << " x " << cols;
      ASSERT_TRUE(sameAs(b.out(), want)) << (kind ? "8x8 " : "4x4 ") << rows << " x " << cols;
    }
  }
}

// Images of several MiB go through the band-wise path; odd lengths and a destination off
// every alignment give partial bands and partial vectors at both ends.
TYPED_TEST(PlaneKernels, LargeImages) {
  using T = TypeParam;
  std::mt19937 rng(4);
  for (uint32_t planes : {2u, 3u, 4u, 5u, 8u, 16u, 17u, 33u}) {
    // Sized to about 5 MiB of elements, with OR 1 forcing an odd length. For uint8_t with 3
    // planes, 5242880 / 3 = 1747626, which becomes 1747627.
    const int len = static_cast<int>((size_t{5} << 20) / sizeof(T) / planes) | 1;
    const size_t n = static_cast<size_t>(len) * planes;
    // The extra element leaves room for the one-element shift; the kernel reads only the first n
    // source elements.
    Buffers<T> planar(n + 1, rng);  // dst shifted by one element off its alignment
    T* dst = planar.out() + 1;
    interleavePlanes<T>(dst, planar.src.get(), len, 1, planes);
    const std::vector<T> want = refInterleave(planar.src.get(), static_cast<size_t>(len), planes);
    // The element skipped by the shift must still hold the canary.
    ASSERT_EQ(planar.out()[0], planar.canary);
    ASSERT_TRUE(planar.guardsIntact()) << "interleave planes " << planes;
    ASSERT_TRUE(sameAs(dst, want)) << "interleave planes " << planes;

    Buffers<T> back(n + 1, rng);
    std::copy(want.begin(), want.end(), back.src.get());
    // The shape is len by 1 for the interleave and 1 by len for the de-interleave.
    deinterleavePlanes<T>(back.out() + 1, back.src.get(), 1, len, planes);
    ASSERT_EQ(back.out()[0], back.canary);
    ASSERT_TRUE(back.guardsIntact()) << "deinterleave planes " << planes;
    ASSERT_TRUE(sameAs(back.out() + 1, std::vector<T>(planar.src.get(), planar.src.get() + n)))
        << "round trip planes " << planes;
  }
}

// Nothing is touched when there is nothing to move; null buffers are then fine.
TYPED_TEST(PlaneKernels, EmptyShapesTouchNothing) {
  using T = TypeParam;
  std::mt19937 rng(1);
  // An empty buffer: any write through out() would overwrite the trailing guard, since count is
  // zero.
  Buffers<T> b(0, rng);
  // Each tuple has a zero or negative dimension or zero planes. The test passes only if neither
  // kernel writes, even with null pointers.
  for (auto [rows, cols, planes] : {std::tuple{0, 5, 3u}, std::tuple{5, 0, 4u}, std::tuple{4, 4, 0u},
                                    std::tuple{-3, 4, 3u}, std::tuple{3, -4, 17u}}) {
    interleavePlanes<T>(b.out(), b.src.get(), rows, cols, planes);
    deinterleavePlanes<T>(b.out(), b.src.get(), rows, cols, planes);
    interleavePlanes<T>(nullptr, nullptr, rows, cols, planes);
    deinterleavePlanes<T>(nullptr, nullptr, rows, cols, planes);
    EXPECT_TRUE(b.guardsIntact());
  }
  // Nothing is checked here but that zero-sized transposes with null pointers return.
  transpose4x4Blocked<T>(nullptr, nullptr, 0, 9);
  transpose8x8Blocked<T>(nullptr, nullptr, 9, 0);
}

TEST(PlaneKernels, ThreeBytePlanesExample) {
  // Three planes of two bytes each.
  const uint8_t src[6] = {0xa0, 0xa1, 0xb0, 0xb1, 0xc0, 0xc1};
  uint8_t dst[6] = {}, back[6] = {};
  // The shape is 1 by 2 with 3 planes. The expected output takes the first byte of every plane,
  // then the second.
  interleavePlanes<uint8_t>(dst, src, 1, 2, 3);
  EXPECT_EQ(std::vector<uint8_t>(dst, dst + 6), (std::vector<uint8_t>{0xa0, 0xb0, 0xc0, 0xa1, 0xb1, 0xc1}));
  deinterleavePlanes<uint8_t>(back, dst, 2, 1, 3);
  EXPECT_EQ(std::vector<uint8_t>(back, back + 6), std::vector<uint8_t>(src, src + 6));
}

// The signed and float instances move the same bits as the unsigned ones.
TEST(PlaneKernels, OtherElementTypesMoveBits) {
  std::vector<float> planar(5 * 40);
  for (size_t i = 0; i < planar.size(); ++i) planar[i] = static_cast<float>(i) - 0.5f;
  std::vector<float> pixels(planar.size()), back(planar.size());
  // Forty pixels of five planes: pixels[1] is the first element of the second plane, and the
  // distinct values i - 0.5 pin that position.
  interleavePlanes<float>(pixels.data(), planar.data(), 5, 8, 5);
  EXPECT_EQ(pixels[1], planar[40]);
  deinterleavePlanes<float>(back.data(), pixels.data(), 5, 8, 5);
  EXPECT_EQ(back, planar);

  std::vector<int8_t> p8(3 * 33), i8(p8.size()), b8(p8.size());
  // The cast wraps i * 7 into the signed range, so negative bytes appear.
  for (size_t i = 0; i < p8.size(); ++i) p8[i] = static_cast<int8_t>(i * 7);
  interleavePlanes<int8_t>(i8.data(), p8.data(), 3, 11, 3);
  deinterleavePlanes<int8_t>(b8.data(), i8.data(), 3, 11, 3);
  EXPECT_EQ(b8, p8);
  std::vector<int16_t> p16(16 * 9), i16(p16.size()), b16(p16.size());
  for (size_t i = 0; i < p16.size(); ++i) p16[i] = static_cast<int16_t>(-static_cast<int>(i));
  // Sixteen planes of nine, shaped 9 by 1 going in and 1 by 9 coming back.
  interleavePlanes<int16_t>(i16.data(), p16.data(), 9, 1, 16);
  deinterleavePlanes<int16_t>(b16.data(), i16.data(), 1, 9, 16);
  EXPECT_EQ(b16, p16);
  std::vector<int32_t> p32(2 * 21), i32(p32.size()), b32(p32.size());
  // Two planes of 21 negative values; the largest magnitude, 41 * 65537, stays well inside
  // int32_t.
  for (size_t i = 0; i < p32.size(); ++i) p32[i] = -static_cast<int32_t>(i) * 65537;
  interleavePlanes<int32_t>(i32.data(), p32.data(), 3, 7, 2);
  deinterleavePlanes<int32_t>(b32.data(), i32.data(), 3, 7, 2);
  EXPECT_EQ(b32, p32);
}

}  // namespace
}  // namespace norvalis
