/*
 * Checks softplus, softmax, instance_norm, layer_norm and group_norm against references written
 * out in double, and for the float32 4-D group_norm path against a float32 loop written step by
 * step. Results are compared with expectNear over doublesOf, or exactly where the test pins
 * overflow, zero variance or exact bits. Each refused call runs inside errorsOf, whose returned
 * messages are compared, and must leave its result tensor undefined. The normalisation tests share
 * normalisedGroups, which expects each group's values to lie consecutively in logical order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "numeric_test_util.h"
#include "support/log_capture.h"
#include "tessark/functional.h"
#include "tessark/reduce_ops.h"

using namespace norvalis::tessark;
using namespace tessark_test;
using norvalis::testing::errorsOf;

namespace {

// ASSERT_EQ returns only from this helper, so a size mismatch skips the element loop but not the
// rest of the calling test.
void expectNear(const std::vector<double>& got, const std::vector<double>& want, double tol, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], tol) << what << " at " << i;
}

// Reference normalisation in double over groups of `count` consecutive logical values.
std::vector<double> normalisedGroups(const std::vector<double>& v, size_t count, double eps) {
  // v.size() must be a multiple of count. Each group uses its population variance: for {1, 2, 6}
  // the mean is 3 and the variance (4 + 1 + 9) / 3 = 14/3.
  std::vector<double> out(v.size());
  for (size_t g = 0; g < v.size(); g += count) {
    double mean = 0, var = 0;
    for (size_t i = 0; i < count; ++i) mean += v[g + i];
    mean /= static_cast<double>(count);
    for (size_t i = 0; i < count; ++i) var += (v[g + i] - mean) * (v[g + i] - mean);
    var /= static_cast<double>(count);
    for (size_t i = 0; i < count; ++i) out[g + i] = (v[g + i] - mean) / std::sqrt(var + eps);
  }
  return out;
}

}  // namespace

TEST(Functional, Softplus) {
  const Tensor r = softplus(vec(ScalarType::float32, {0, 100, -100}));
  EXPECT_EQ(r.dtype(), ScalarType::float32);
  // exp(100) is beyond the float32 range, so the pinned result is infinity rather than about 100;
  // for -100 the tiny exp leaves 0. 0.6931472f is ln 2.
  EXPECT_EQ(valuesOf<float>(r), (std::vector<float>{0.6931472f, INFINITY, 0.0f}));
  // Integer input comes back as float32.
  EXPECT_EQ(softplus(vec(ScalarType::int32, {0})).dtype(), ScalarType::float32);
  const Tensor d = softplus(vec(ScalarType::float64, {1}));
  EXPECT_EQ(d.dtype(), ScalarType::float64);
  EXPECT_DOUBLE_EQ(doublesOf(d)[0], std::log(std::exp(1.0) + 1));
}

TEST(Functional, Softmax) {
  // An exact 0.5 for two inputs of 1000 needs the slice maximum subtracted before exp, since
  // exp(1000) alone is infinite even in double.
  EXPECT_EQ(doublesOf(softmax(vec(ScalarType::float32, {1000, 1000}), 0)), (std::vector<double>{0.5, 0.5}));
  const Tensor eq = softmax(fromValues(ScalarType::float64, {2, 4}, {3, 3, 3, 3, -1, -1, -1, -1}), 1);
  expectNear(doublesOf(eq), std::vector<double>(8, 0.25), 1e-15, "equal rows");

  const std::vector<double> data = {1, 2, 3, -4, 0.5, 8};
  const Tensor x = fromValues(ScalarType::float32, {2, 3}, data);
  for (int64_t dim : {0, 1}) {
    const Tensor s = softmax(x, dim);
    EXPECT_EQ(s.shape(), x.shape());
    // Reference in double, and every slice along dim sums to 1.
    std::vector<double> want(6);
    for (int64_t i = 0; i < 2; ++i) {
      for (int64_t j = 0; j < 3; ++j) {
        double m = -INFINITY, z = 0;
        // For dim 0 the slice is column j, elements k·3 + j; for dim 1 it is row i, elements i·3 +
        // k.
        for (int64_t k = 0; k < (dim == 0 ? 2 : 3); ++k) m = std::max(m, dim == 0 ? data[k * 3 + j] : data[i * 3 + k]);
        for (int64_t k = 0; k < (dim == 0 ? 2 : 3); ++k) z += std::exp((dim == 0 ? data[k * 3 + j] : data[i * 3 + k]) - m);
        want[i * 3 + j] = std::exp(data[i * 3 + j] - m) / z;
      }
    }
    expectNear(doublesOf(s), want, 1e-6, "softmax dim " + std::to_string(dim));
    expectNear(doublesOf(sum(s, dim, false)), std::vector<double>(dim == 0 ? 3 : 2, 1.0), 1e-6, "slice sums");
  }
  EXPECT_EQ(softmax(vec(ScalarType::int32, {1, 2}), 0).dtype(), ScalarType::float32);
  Tensor r;
  // An out-of-range dim gives exactly one error message and no result.
  EXPECT_EQ(errorsOf([&] { r = softmax(x, 2); }),
            std::vector<std::string>{"Operator \"softmax\": dim (2) is out of range (ndim: 2)."});
  EXPECT_FALSE(r.defined());
}

TEST(Functional, InstanceNorm) {
  const Tensor x = fromValues(ScalarType::float32, {1, 1, 2}, {1, 3});
  // With eps 0, {1, 3} has mean 2 and variance 1, so the result is exactly {-1, 1}; the default
  // eps gives 1 / sqrt(1.00001) ≈ 0.999995.
  InstanceNormOptions exact;
  exact.eps = 0;
  EXPECT_EQ(doublesOf(instance_norm(x, exact)), (std::vector<double>{-1, 1}));
  expectNear(doublesOf(instance_norm(x, InstanceNormOptions{})), {-0.999995, 0.999995}, 1e-6, "default eps");

  // (2, 3, 2, 2): each (sample, channel) normalised over its 4 values, then scaled per channel.
  const std::vector<double> data = unevenValues(24, 3);
  const Tensor y = fromValues(ScalarType::float64, {2, 3, 2, 2}, data);
  // With H × W = 4, each (sample, channel) pair owns 4 consecutive values, hence groups of 4.
  const auto plain = normalisedGroups(doublesOf(y), 4, 1e-5);
  InstanceNormOptions o;
  expectNear(doublesOf(instance_norm(y, o)), plain, 1e-9, "plain");
  o.bias = vec(ScalarType::float64, {10, 20, 30});
  std::vector<double> want(24);
  // Flat index i lies in channel (i / 4) % 3; i = 13 is in channel 0 of the second sample and gets
  // bias 10.
  for (size_t i = 0; i < 24; ++i) want[i] = plain[i] + 10.0 * static_cast<double>((i / 4) % 3 + 1);
  expectNear(doublesOf(instance_norm(y, o)), want, 1e-9, "bias only");
  o.weight = vec(ScalarType::float64, {2, 3, 4});
  for (size_t i = 0; i < 24; ++i) {
    const size_t c = (i / 4) % 3;
    // Weight c + 2 and bias 10·(c + 1), matching the {2, 3, 4} and {10, 20, 30} tensors.
    want[i] = plain[i] * static_cast<double>(c + 2) + 10.0 * static_cast<double>(c + 1);
  }
  expectNear(doublesOf(instance_norm(y, o)), want, 1e-9, "weight and bias");
  // An empty Tensor clears the bias, leaving only the scale.
  o.bias = Tensor();
  for (size_t i = 0; i < 24; ++i) want[i] = plain[i] * static_cast<double>((i / 4) % 3 + 2);
  expectNear(doublesOf(instance_norm(y, o)), want, 1e-9, "weight only");

  Tensor r;
  // A 1-D input has no channel dim to normalise over and is refused.
  EXPECT_EQ(errorsOf([&] { r = instance_norm(vec(ScalarType::float32, {1, 2}), InstanceNormOptions{}); }),
            std::vector<std::string>{"instance_norm: expects an input laid out (batch, channels, ...), but ndim is 1."});
  EXPECT_FALSE(r.defined());
}

TEST(Functional, LayerNorm) {
  const std::vector<double> data = {1, 2, 6, -3, 0, 3};
  const Tensor x = fromValues(ScalarType::float32, {2, 3}, data);
  const Tensor rows = layer_norm(x, LayerNormOptions({3}));
  expectNear(doublesOf(rows), normalisedGroups(data, 3, 1e-5), 1e-6, "rows");
  // {2, 3} normalises all six values as one group.
  expectNear(doublesOf(layer_norm(x, LayerNormOptions({2, 3}))), normalisedGroups(data, 6, 1e-5), 1e-6, "all");
  // No normalised extents: every element is its own group and becomes 0.
  EXPECT_EQ(doublesOf(layer_norm(x, LayerNormOptions({}))), std::vector<double>(6, 0.0));

  LayerNormOptions wb({3});
  wb.weight = vec(ScalarType::float32, {1, 2, 3});
  wb.bias = vec(ScalarType::float32, {0, 10, 20});
  std::vector<double> want = normalisedGroups(data, 3, 1e-5);
  // Column i % 3 is scaled by 1, 2, 3 and shifted by 0, 10, 20.
  for (size_t i = 0; i < 6; ++i) want[i] = want[i] * static_cast<double>(i % 3 + 1) + 10.0 * static_cast<double>(i % 3);
  expectNear(doublesOf(layer_norm(x, wb)), want, 1e-5, "weight and bias");
  LayerNormOptions biasOnly({3});
  biasOnly.bias = vec(ScalarType::float32, {5, 5, 5});
  // A bias without a weight leaves the output unshifted, the same as plain normalisation.
  expectNear(doublesOf(layer_norm(x, biasOnly)), normalisedGroups(data, 3, 1e-5), 1e-6, "bias without weight");
  LayerNormOptions weightOnly({3});
  weightOnly.weight = Tensor(2.0, ScalarType::float32);  // 0-d: one element
  want = normalisedGroups(data, 3, 1e-5);
  for (double& v : want) v *= 2;
  expectNear(doublesOf(layer_norm(x, weightOnly)), want, 1e-5, "0-d weight");

  // {2} does not match the trailing extent 3, and {1, 2, 3} names more dims than x has.
  for (const std::vector<int64_t>& bad : {std::vector<int64_t>{2}, std::vector<int64_t>{1, 2, 3}}) {
    Tensor r;
    EXPECT_EQ(errorsOf([&] { r = layer_norm(x, LayerNormOptions(bad)); }),
              std::vector<std::string>{"Input tensor shape doesn't match normalized shape option."});
    EXPECT_FALSE(r.defined());
  }
}

namespace {

// The float32 group loop written out step by step, every operation separately rounded.
std::vector<float> referenceGroupNorm(const std::vector<float>& x, const std::vector<float>& w,
                                      const std::vector<float>& b, int64_t N, int64_t K, int64_t HW, int64_t G,
                                      double eps, bool fused, bool reversedSums) {
  // x must be a contiguous (N, K, HW) block, so group g of N·G covers cnt consecutive values. With
  // K = 6, G = 3 and HW = 15, per is 2 and cnt is 30, and group 4 holds sample 1's channels 2 and
  // 3.
  std::vector<float> out(x.size());
  const int64_t per = K / G, cnt = per * HW;
  for (int64_t g = 0; g < N * G; ++g) {
    const float* p = x.data() + g * cnt;
    // Deviations are taken from the group's first element, so a large common offset cancels before
    // squaring.
    const float pivot = p[0];
    // volatile forces each float operation to be stored and rounded on its own, so no step is
    // contracted or kept at wider precision.
    volatile float s1 = 0, s2 = 0;
    for (int64_t s = 0; s < cnt; ++s) {
      // reversedSums runs the same loop from the last element to the first.
      const int64_t i = reversedSums ? cnt - 1 - s : s;
      volatile float d = p[i] - pivot;
      volatile float dd = d * d;
      s1 = s1 + d;
      s2 = s2 + dd;
    }
    const float fc = static_cast<float>(cnt);
    // mean = pivot + s1 / cnt and var = (s2 − s1² / cnt) / cnt, the shifted one-pass formulas.
    volatile float mean = s1 / fc;
    mean = pivot + mean;
    volatile float t = s1 * s1;
    t = t / fc;
    volatile float var = s2 - t;
    var = var / fc;
    // Cancellation in s2 − s1² / cnt can leave a small negative variance, which is clamped to 0
    // before sqrt.
    if (var < 0) var = 0;
    // The inverse deviation is computed in double and rounded once to float.
    const auto inv = static_cast<float>(1.0 / std::sqrt(static_cast<double>(var) + eps));
    for (int64_t c = 0; c < per; ++c) {
      // The global index of channel c in group g % G; weight and bias are per channel, not per
      // group.
      const int64_t ch = (g % G) * per + c;
      volatile float scale = w[ch] * inv;
      volatile float sm = scale * mean;
      // Each channel folds normalisation and affine into out = x·scale + shift, with shift = b −
      // scale·mean.
      volatile float shift = b[ch] - sm;
      for (int64_t i = 0; i < HW; ++i) {
        const int64_t at = g * cnt + c * HW + i;
        if (fused) {
          // fused rounds x·scale + shift once through fma; otherwise the product and the sum are
          // rounded separately.
          out[at] = std::fma(x[at], static_cast<float>(scale), static_cast<float>(shift));
        } else {
          volatile float prod = x[at] * scale;
          out[at] = prod + shift;
        }
      }
    }
  }
  return out;
}

}  // namespace

// The float32 4-D path: one statistics pass shifted by the group's first element, channels
// scaled by their own (global) weight, no fused multiply-add; bit-exact.
TEST(Functional, GroupNormFloat32PathIsBitExact) {
  const int64_t N = 2, K = 6, H = 3, W = 5, G = 3;
  std::vector<double> data = unevenValues(N * K * H * W, 21);
  for (double& v : data) v += 1000.0;  // an offset the pivot shift must absorb
  const Tensor x = fromValues(ScalarType::float32, {N, K, H, W}, data);
  GroupNormOptions o(G);
  o.weight = vec(ScalarType::float32, {0.5, 1.5, -2, 3, 0.25, 7});
  o.bias = vec(ScalarType::float32, {1, -1, 2, -2, 3, -3});
  const auto xs = valuesOf<float>(x), ws = valuesOf<float>(o.weight), bs = valuesOf<float>(o.bias);
  const auto want = referenceGroupNorm(xs, ws, bs, N, K, H * W, G, o.eps, false, false);
  // Both variants must differ from the expected bits for this data, so the exact match below pins
  // both the unfused arithmetic and the forward summation order.
  ASSERT_NE(want, referenceGroupNorm(xs, ws, bs, N, K, H * W, G, o.eps, true, false));
  ASSERT_NE(want, referenceGroupNorm(xs, ws, bs, N, K, H * W, G, o.eps, false, true));
  const Tensor r = group_norm(x, o);
  EXPECT_EQ(r.dtype(), ScalarType::float32);
  EXPECT_EQ(r.shape(), x.shape());
  EXPECT_EQ(valuesOf<float>(r), want);
  // A transposed (non-contiguous) input is read in logical order.
  const Tensor t = fromValues(ScalarType::float32, {N, K, W, H}, data).transpose(2, 3);
  EXPECT_EQ(valuesOf<float>(group_norm(t, o)), valuesOf<float>(group_norm(t.clone(), o)));
}

// Both paths agree within precision: G = K is instance_norm, G = 1 normalises each sample.
TEST(Functional, GroupNormPathsAgree) {
  const int64_t N = 2, K = 4, H = 3, W = 2;
  const std::vector<double> data = unevenValues(N * K * H * W, 8);
  const Tensor x32 = fromValues(ScalarType::float32, {N, K, H, W}, data);
  const Tensor x64 = x32.to(ScalarType::float64);
  // G = 1 normalises each sample, G = 2 pairs channels and G = K works per channel; the float32
  // and float64 results agree within 2e-5.
  for (int64_t G : {int64_t{1}, int64_t{2}, K}) {
    GroupNormOptions o32(G), o64(G);
    o32.weight = vec(ScalarType::float32, {1, 2, -1, 0.5});
    o32.bias = vec(ScalarType::float32, {0, 1, 2, 3});
    o64.weight = o32.weight.to(ScalarType::float64);
    o64.bias = o32.bias.to(ScalarType::float64);
    const Tensor fast = group_norm(x32, o32);
    const Tensor general = group_norm(x64, o64);
    EXPECT_EQ(general.dtype(), ScalarType::float64);
    expectNear(doublesOf(fast), doublesOf(general), 2e-5, "G " + std::to_string(G));
    if (G == K) {
      InstanceNormOptions in;
      in.weight = o64.weight;
      in.bias = o64.bias;
      expectNear(doublesOf(general), doublesOf(instance_norm(x64, in)), 1e-12, "instance");
    }
  }
  // A 3-D float32 input takes the general path.
  const Tensor x3 = fromValues(ScalarType::float32, {2, 4, 3}, data);
  GroupNormOptions o(2);
  o.weight = vec(ScalarType::float32, {1, 1, 1, 1});
  o.bias = vec(ScalarType::float32, {0, 0, 0, 0});
  expectNear(doublesOf(group_norm(x3, o)), normalisedGroups(doublesOf(x3), 6, 1e-5), 1e-5, "3-D");

  // A constant group has variance 0: every output is its channel's bias.
  GroupNormOptions c(1);
  c.weight = vec(ScalarType::float32, {3, 4});
  c.bias = vec(ScalarType::float32, {-1, 2});
  // All eight values are equal, so deviation and variance are 0 and every output reduces to its
  // channel's bias; the test pins this exactly despite the weights 3 and 4.
  const Tensor flat = fromValues(ScalarType::float32, {1, 2, 2, 2}, std::vector<double>(8, 7.25));
  EXPECT_EQ(doublesOf(group_norm(flat, c)), (std::vector<double>{-1, -1, -1, -1, 2, 2, 2, 2}));
}

TEST(Functional, GroupNormRefusals) {
  const Tensor x = patterned({1, 4, 2, 2}, ScalarType::float32);
  const Tensor w = vec(ScalarType::float32, {1, 1, 1, 1});
  // Builds options with the given group count and moves in the weight and bias.
  auto options = [&](int64_t g, Tensor weight, Tensor bias) {
    GroupNormOptions o(g);
    o.weight = std::move(weight);
    o.bias = std::move(bias);
    return o;
  };
  struct Refusal {
    const char* name;
    Tensor input;
    GroupNormOptions options;
    const char* message;
  };
  // The group count must be a positive divisor of the 4 channels; an undefined weight reports 0
  // elements, and each message names the actual counts.
  const Refusal refusals[] = {
      {"zero groups", x, options(0, w, w), "group_norm: num_groups (0) must be a positive divisor of the channel count (4)."},
      {"negative", x, options(-2, w, w), "group_norm: num_groups (-2) must be a positive divisor of the channel count (4)."},
      {"not a divisor", x, options(3, w, w), "group_norm: num_groups (3) must be a positive divisor of the channel count (4)."},
      {"no weight", x, options(2, Tensor(), w), "group_norm: weight and bias must hold 4 elements each (weight: 0, bias: 4)."},
      {"short bias", x, options(2, w, vec(ScalarType::float32, {1, 2})),
       "group_norm: weight and bias must hold 4 elements each (weight: 4, bias: 2)."},
      {"1-D", vec(ScalarType::float32, {1, 2}), options(1, w, w),
       "group_norm: expects an input laid out (batch, channels, ...), but ndim is 1."},
  };
  for (const Refusal& r : refusals) {
    Tensor out;
    // Each refusal logs exactly its one message and leaves out undefined.
    EXPECT_EQ(errorsOf([&] { out = group_norm(r.input, r.options); }), std::vector<std::string>{r.message}) << r.name;
    EXPECT_FALSE(out.defined()) << r.name;
  }
}
