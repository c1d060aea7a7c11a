/*
 * Tests interpolate on 4-D (batch, channel, height, width) floating tensors in Nearest and Linear
 * modes. Expected source columns and rows are checked against fixed tables in both spatial
 * directions. Linear output is compared bit for bit with a local reference that rounds every step,
 * with float32 source coordinates and weights. Further tests cover same-size resizes, batch
 * independence, empty extents, and the exact message and undefined result of each refused input.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "numeric_test_util.h"
#include "support/log_capture.h"
#include "tessark/functional.h"

using namespace norvalis::tessark;
using namespace tessark_test;
using norvalis::testing::errorsOf;

namespace {

// size holds two entries, output height then width, which the 4-D input requires.
InterpolateOptions opts(int64_t h, int64_t w, InterpolateMode mode) {
  InterpolateOptions o;
  o.size = {h, w};
  o.mode = mode;
  return o;
}

// The source coordinate of output j, (j + 0.5) * in / out - 0.5, each step rounded to float32.
float sourceOf(int64_t j, int64_t in, int64_t out) {
  // volatile forces each intermediate to be stored as float, so every step is rounded and no wider
  // or fused arithmetic is used. For example, j = 1, in = 2, out = 4 gives 1.5 * 0.5 - 0.5 = 0.25.
  volatile float scale = static_cast<float>(in) / static_cast<float>(out);
  volatile float s = static_cast<float>(j) + 0.5f;
  s = s * scale;
  return s - 0.5f;
}

// Bilinear reference with every operation rounded in T (or with fused multiply-adds).
template <typename T>
std::vector<T> referenceLinear(const std::vector<T>& in, int64_t images, int64_t Hi, int64_t Wi, int64_t Ho,
                               int64_t Wo, bool fused) {
  // Channels are folded into images, each a contiguous Hi*Wi block. Both neighbours are clamped to
  // the edge, and the weight is measured from the clamped lower neighbour. At sx = -0.25 both x0
  // and x1 are 0, so the blend returns that pixel whatever the weight. Two horizontal blends come
  // first, then one vertical blend.
  std::vector<T> out;
  auto lerp = [&](T from, T to, T w) -> T {
    // fma rounds once. The fused path exists only so the test can prove the two paths differ on
    // its data.
    if (fused) return std::fma(to - from, w, from);
    volatile T d = to - from;
    volatile T p = d * w;
    return p + from;
  };
  for (int64_t n = 0; n < images; ++n) {
    for (int64_t j = 0; j < Ho; ++j) {
      const float sy = sourceOf(j, Hi, Ho);
      // floor before the cast, so negative coordinates such as -0.25 go to -1 and are then clamped
      // to 0.
      const int64_t y0 = std::clamp<int64_t>(static_cast<int64_t>(std::floor(sy)), 0, Hi - 1);
      const int64_t y1 = std::clamp<int64_t>(static_cast<int64_t>(std::floor(sy)) + 1, 0, Hi - 1);
      const float dy = sy - static_cast<float>(y0);
      for (int64_t i = 0; i < Wo; ++i) {
        const float sx = sourceOf(i, Wi, Wo);
        const int64_t x0 = std::clamp<int64_t>(static_cast<int64_t>(std::floor(sx)), 0, Wi - 1);
        const int64_t x1 = std::clamp<int64_t>(static_cast<int64_t>(std::floor(sx)) + 1, 0, Wi - 1);
        const float dx = sx - static_cast<float>(x0);
        const T* img = in.data() + n * Hi * Wi;
        const T top = lerp(img[y0 * Wi + x0], img[y0 * Wi + x1], static_cast<T>(dx));
        const T bottom = lerp(img[y1 * Wi + x0], img[y1 * Wi + x1], static_cast<T>(dx));
        out.push_back(lerp(top, bottom, static_cast<T>(dy)));
      }
    }
  }
  return out;
}

std::vector<double> rangeValues(int64_t n, double first = 0, double step = 1) {
  std::vector<double> v;
  for (int64_t i = 0; i < n; ++i) v.push_back(first + step * static_cast<double>(i));
  return v;
}

}  // namespace

// Source columns (and rows) of enlarging and shrinking resizes, in both spatial directions.
TEST(Interpolate, ColumnTables) {
  struct Case {
    InterpolateMode mode;
    std::vector<double> in;
    int64_t out;
    std::vector<double> expected;
  };
  const auto N = InterpolateMode::Nearest, L = InterpolateMode::Linear;
  // Nearest tables equal floor(sourceOf) clamped to 0. For 4 to 8, j = 2 gives 0.75 and j = 3
  // gives 1.25, hence 0, 1. In Linear mode, {0, 10, 20} to 2 gives coordinates 0.25 and 1.75,
  // blending to 2.5 and 17.5.
  const Case cases[] = {
      {N, rangeValues(4), 8, {0, 0, 0, 1, 1, 2, 2, 3}},
      {N, rangeValues(8), 4, {0, 2, 4, 6}},
      {N, rangeValues(5), 3, {0, 2, 3}},
      {L, {0, 1}, 4, {0, 0.25, 0.75, 1}},
      {L, {0, 10, 20}, 2, {2.5, 17.5}},
      {L, {1, 2, 3, 4}, 8, {1, 1.25, 1.75, 2.25, 2.75, 3.25, 3.75, 4}},
  };
  for (const Case& c : cases) {
    const auto n = static_cast<int64_t>(c.in.size());
    for (ScalarType t : {ScalarType::float32, ScalarType::float64}) {
      // The same values as one row and as one column must give the same table.
      const Tensor row = fromValues(t, {1, 1, 1, n}, c.in);
      const Tensor r = interpolate(row, opts(1, c.out, c.mode));
      EXPECT_EQ(r.shape(), (std::vector<int64_t>{1, 1, 1, c.out}));
      EXPECT_EQ(r.dtype(), t);
      EXPECT_EQ(doublesOf(r), c.expected) << "width " << n << " -> " << c.out;
      const Tensor col = fromValues(t, {1, 1, n, 1}, c.in);
      EXPECT_EQ(doublesOf(interpolate(col, opts(c.out, 1, c.mode))), c.expected) << "height " << n << " -> " << c.out;
    }
  }
}

// Bilinear blends in the fixed order without fused multiply-add, float32 and float64
// (the latter with float32 coordinates and weights), over several channels and images.
TEST(Interpolate, LinearIsBitExact) {
  const int64_t N = 2, K = 3, Hi = 5, Wi = 7, Ho = 9, Wo = 4;
  const std::vector<double> data = unevenValues(N * K * Hi * Wi, 4);
  const Tensor x32 = fromValues(ScalarType::float32, {N, K, Hi, Wi}, data);
  const auto in32 = valuesOf<float>(x32);
  const auto want32 = referenceLinear<float>(in32, N * K, Hi, Wi, Ho, Wo, false);
  // Guarantees that fused and unfused results differ on this data, so a match below rules out
  // fused blends.
  ASSERT_NE(want32, referenceLinear<float>(in32, N * K, Hi, Wi, Ho, Wo, true));
  EXPECT_EQ(valuesOf<float>(interpolate(x32, opts(Ho, Wo, InterpolateMode::Linear))), want32);

  const Tensor x64 = fromValues(ScalarType::float64, {N, K, Hi, Wi}, data);
  const auto in64 = valuesOf<double>(x64);
  // The float64 reference still takes float32 coordinates and weights from sourceOf, widened to
  // double.
  const auto want64 = referenceLinear<double>(in64, N * K, Hi, Wi, Ho, Wo, false);
  ASSERT_NE(want64, referenceLinear<double>(in64, N * K, Hi, Wi, Ho, Wo, true));
  EXPECT_EQ(valuesOf<double>(interpolate(x64, opts(Ho, Wo, InterpolateMode::Linear))), want64);

  // A non-contiguous input reads as its contiguous copy.
  const Tensor t = fromValues(ScalarType::float32, {N, K, Wi, Hi}, data).transpose(2, 3);
  EXPECT_EQ(doublesOf(interpolate(t, opts(Ho, Wo, InterpolateMode::Linear))),
            doublesOf(interpolate(t.clone(), opts(Ho, Wo, InterpolateMode::Linear))));
}

TEST(Interpolate, SameSizeBatchesAndEmptyOutput) {
  const std::vector<double> data = unevenValues(2 * 2 * 3 * 4, 6);
  const Tensor x = fromValues(ScalarType::float32, {2, 2, 3, 4}, data);
  for (auto mode : {InterpolateMode::Nearest, InterpolateMode::Linear}) {
    // Matching output and input sizes give the input back exactly in both modes.
    EXPECT_EQ(doublesOf(interpolate(x, opts(3, 4, mode))), doublesOf(x));
    // Each image of the batch is resized from itself alone.
    const Tensor both = interpolate(x, opts(6, 2, mode));
    for (int64_t n = 0; n < 2; ++n) {
      // Each image has 2*3*4 = 24 input values, and its 2*6*2 output also has 24, so the same
      // offsets slice both.
      const std::vector<double> one(data.begin() + n * 24, data.begin() + (n + 1) * 24);
      const Tensor single = interpolate(fromValues(ScalarType::float32, {1, 2, 3, 4}, one), opts(6, 2, mode));
      const auto all = doublesOf(both);
      EXPECT_EQ(std::vector<double>(all.begin() + n * 24, all.begin() + (n + 1) * 24), doublesOf(single));
    }
    // A zero output extent gives a defined, empty tensor of the requested shape.
    const Tensor empty = interpolate(x, opts(0, 5, mode));
    EXPECT_TRUE(empty.defined());
    EXPECT_EQ(empty.shape(), (std::vector<int64_t>{2, 2, 0, 5}));
    // Empty input extents are fine while nothing is sampled.
    EXPECT_EQ(interpolate(make({1, 1, 0, 3}, ScalarType::float64), opts(0, 2, mode)).shape(),
              (std::vector<int64_t>{1, 1, 0, 2}));
    // A zero batch gives an empty result with the requested spatial size.
    EXPECT_EQ(interpolate(make({0, 1, 2, 2}, ScalarType::float32), opts(4, 4, mode)).shape(),
              (std::vector<int64_t>{0, 1, 4, 4}));
  }
}

TEST(Interpolate, Refusals) {
  const Tensor f4 = make({1, 1, 2, 2}, ScalarType::float32);
  InterpolateOptions one;
  // A single size entry, mismatched with the 4-D inputs below.
  one.size = {4};
  struct Refusal {
    const char* name;
    Tensor input;
    InterpolateOptions options;
    const char* message;
  };
  // The 4-D case reports the tensor's dimension count, 4, as its shape size. The mode is a cast of
  // 7, which has no mode. An empty input extent is refused only when something must be sampled.
  const Refusal refusals[] = {
      // The element type is tested before anything else.
      {"int32", make({1, 2, 3}, ScalarType::int32), one, "`interpolate` is implemented for floating type only."},
      {"3-D one size", make({1, 2, 3}, ScalarType::float32), one, "`interpolate` expects 4D input only."},
      {"4-D one size", f4, one,
       "Input and output must have the same number of spatial dimensions: option size: 1, tensor shape size: 4"},
      {"mode 7", f4, opts(2, 2, static_cast<InterpolateMode>(7)), "Interpolation mode, 7, is not implemented yet."},
      {"negative size", f4, opts(-1, 2, InterpolateMode::Nearest), "interpolate: output size (-1, 2) must not be negative."},
      {"empty input width", make({1, 1, 2, 0}, ScalarType::float32), opts(2, 2, InterpolateMode::Linear),
       "interpolate: cannot sample an input of spatial size (2, 0) into (2, 2)."},
  };
  for (const Refusal& r : refusals) {
    Tensor out;
    EXPECT_EQ(errorsOf([&] { out = interpolate(r.input, r.options); }), std::vector<std::string>{r.message}) << r.name;
    EXPECT_FALSE(out.defined()) << r.name;
  }
}
