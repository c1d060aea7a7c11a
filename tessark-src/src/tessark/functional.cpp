/*
 * Implements activations, normalisations and 2-D interpolation on tensors. softmax subtracts the
 * per-slice maximum before exponentiating. instance_norm and the general paths of layer_norm and
 * group_norm reshape the input so the normalised elements form the last dimension, run the shared
 * normalise steps built from tensor operators, reshape back, and then apply weight and bias. For
 * float32 input, layer_norm and 4-D group_norm instead take contiguous copies and run hand-written
 * loops over raw buffers into a fresh output. interpolate computes source taps for every output
 * row and column once and resamples each (batch, channel) plane of a contiguous copy in float or
 * double.
 */
#include "tessark/functional.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "basekit/log.h"
#include "lines.h"
#include "tessark/binary_ops.h"
#include "tessark/reduce_ops.h"
#include "tessark/unary_ops.h"

namespace norvalis::tessark {

namespace {

Tensor reshaped(const Tensor& x, const std::vector<int64_t>& shape) {
  return x.reshape(shape.data(), static_cast<int>(shape.size()));
}

// Product of shape[from, to); an empty range gives 1, so a (N, C) input to instance_norm
// normalises over a trailing extent of 1.
int64_t productOf(const std::vector<int64_t>& shape, size_t from, size_t to) {
  int64_t p = 1;
  for (size_t i = from; i < to; ++i) p *= shape[i];
  return p;
}

// The steps shared by the normalisations, over the last dimension d of y.
Tensor normalise(const Tensor& y, int64_t d, double eps) {
  // Population statistics over d with kept dimensions, so mean and var broadcast back against y;
  // for a row 1, 3 the mean is 2, diff is -1, 1, var is 1, and the output is about -1, 1 for a
  // small eps.
  const Tensor mean = y.mean(d, true);
  if (!mean.defined()) return mean;
  const Tensor diff = y - mean;
  // The sum of squares divided by the extent of d, taken whole when it passes 32 bits.
  const Tensor var = square(diff).mean(d, true);
  return diff / tessark::sqrt(var + eps);
}

bool checkChannelLayout(const char* op, const Tensor& x) {
  if (x.ndim() >= 2) return true;
  SPDLOG_ERROR("{}: expects an input laid out (batch, channels, ...), but ndim is {}.", op, x.ndim());
  return false;
}

// Shape (1, C, 1, ...) with x's number of dimensions.
std::vector<int64_t> channelShape(const Tensor& x) {
  // shape[1] exists because both callers pass checkChannelLayout first; x of shape (2, 3, 4, 5)
  // gives (1, 3, 1, 1).
  std::vector<int64_t> v(x.shape().size(), 1);
  v[1] = x.shape()[1];
  return v;
}

// A per-channel operand reshaped to (1, C, 1, ...); undefined (after the reshape's log)
// when it does not hold C elements.
Tensor perChannel(const Tensor& t, const std::vector<int64_t>& v) { return reshaped(t, v); }

// ---------------------------------------------------------------------------------------
// group_norm, float32 4-D: one statistics pass and one write pass per group.

void groupNormF32(const float* x, const float* w, const float* b, float* out, int64_t N, int64_t K, int64_t HW,
                  int64_t G, double eps) {
  // The input is contiguous (N, K, HW); group g of the N * G groups is the block of per channels
  // starting at g * cnt. cnt is zero only when the tensor holds no elements, so the early return
  // skips no output.
  const int64_t per = K / G;
  const int64_t cnt = per * HW;
  if (cnt == 0) return;
  const auto fcnt = static_cast<float>(cnt);
  for (int64_t g = 0; g < N * G; ++g) {
    const float* p = x + g * cnt;
    float* o = out + g * cnt;
    // The sums are of deviations from the group's first element, which keeps s2 - s1 * s1 / cnt
    // from losing precision when values sit far from zero; for 10, 12: d is 0, 2, s1 2, s2 4, mean
    // 11, var (4 - 2) / 2 = 1.
    const float pivot = p[0];
    float s1 = 0.0f, s2 = 0.0f;
    for (int64_t i = 0; i < cnt; ++i) {
      const float d = p[i] - pivot;
      s1 = s1 + d;
      s2 = s2 + d * d;
    }
    const float mean = pivot + s1 / fcnt;
    float var = (s2 - s1 * s1 / fcnt) / fcnt;
    // Rounding can still leave the difference slightly negative; the clamp keeps the sqrt argument
    // from dropping below eps.
    if (var < 0.0f) var = 0.0f;
    const auto inv = static_cast<float>(1.0 / std::sqrt(static_cast<double>(var) + eps));
    // g % G picks the group within its sample; weight and bias fold into one scale and shift per
    // channel, so (x - mean) * inv * w + b costs one multiply-add per element.
    const int64_t firstChannel = (g % G) * per;
    for (int64_t c = 0; c < per; ++c) {
      const float scale = w[firstChannel + c] * inv;
      const float shift = b[firstChannel + c] - scale * mean;
      const float* pc = p + c * HW;
      float* oc = o + c * HW;
      for (int64_t i = 0; i < HW; ++i) oc[i] = pc[i] * scale + shift;
    }
  }
}

// ---------------------------------------------------------------------------------------
// layer_norm, float32 over dense rows of d elements: the composed steps in one loop with
// the same roundings. Per row, in float32: mean = (x0 + x1 + ...) / d, dev = x - mean,
// var = (dev0 * dev0 + dev1 * dev1 + ...) / d, den = sqrt(var + eps), out = dev / den,
// then * w and + b. Rows go in groups so that their sums, each folded in ascending order,
// overlap in the pipeline.

constexpr int64_t kNormLanes = 8;

// A null w skips the affine step, and b is applied only together with w.
void layerNormF32(const float* x, const float* w, const float* b, float* out, int64_t rows, int64_t d, float eps) {
  const auto fd = static_cast<float>(d);
  auto finish = [&](const float* xr, float* o, float mean, float den) {
    for (int64_t i = 0; i < d; ++i) {
      float r = (xr[i] - mean) / den;
      if (w != nullptr) {
        r = r * w[i];
        if (b != nullptr) r = r + b[i];
      }
      o[i] = r;
    }
  };
  int64_t j = 0;
  // Full groups of kNormLanes consecutive rows; each lane keeps its own sums, started from the
  // row's first element and added in ascending index order. The rows % 8 leftover rows take the
  // single-row loop below with the same order.
  for (; j + kNormLanes <= rows; j += kNormLanes) {
    const float* xr = x + j * d;
    float s[kNormLanes], mean[kNormLanes], v[kNormLanes];
#pragma GCC unroll 8
    for (int64_t l = 0; l < kNormLanes; ++l) s[l] = xr[l * d];
    for (int64_t i = 1; i < d; ++i) {
#pragma GCC unroll 8
      for (int64_t l = 0; l < kNormLanes; ++l) s[l] = s[l] + xr[l * d + i];
    }
#pragma GCC unroll 8
    for (int64_t l = 0; l < kNormLanes; ++l) {
      mean[l] = s[l] / fd;
      const float dev = xr[l * d] - mean[l];
      v[l] = dev * dev;
    }
    for (int64_t i = 1; i < d; ++i) {
#pragma GCC unroll 8
      for (int64_t l = 0; l < kNormLanes; ++l) {
        const float dev = xr[l * d + i] - mean[l];
        v[l] = v[l] + dev * dev;
      }
    }
    for (int64_t l = 0; l < kNormLanes; ++l) {
      finish(xr + l * d, out + (j + l) * d, mean[l], std::sqrt(v[l] / fd + eps));
    }
  }
  for (; j < rows; ++j) {
    const float* xr = x + j * d;
    float s = xr[0];
    for (int64_t i = 1; i < d; ++i) s = s + xr[i];
    const float mean = s / fd;
    float v = (xr[0] - mean) * (xr[0] - mean);
    for (int64_t i = 1; i < d; ++i) v = v + (xr[i] - mean) * (xr[i] - mean);
    finish(xr, out + j * d, mean, std::sqrt(v / fd + eps));
  }
}

// ---------------------------------------------------------------------------------------
// interpolate

struct Taps {
  int64_t lo, hi;  // clamped neighbours (nearest: lo only)
  float weight;    // distance from the clamped lo
};

// Source taps of every output position along one axis, computed once.
std::vector<Taps> tapsFor(int64_t in, int64_t out, bool linear) {
  std::vector<Taps> taps(static_cast<size_t>(out));
  const float scale = static_cast<float>(in) / static_cast<float>(out);
  for (int64_t j = 0; j < out; ++j) {
    // Half-pixel centres map output j to source (j + 0.5) * in / out - 0.5. For in 4, out 8,
    // output 1 maps to 0.25: lo 0, hi 1, weight 0.25; output 0 maps to -0.25, which clamps both
    // taps to 0, so its weight has no effect.
    const float s = (static_cast<float>(j) + 0.5f) * scale - 0.5f;
    Taps& t = taps[j];
    if (linear) {
      const auto f = static_cast<int64_t>(std::floor(s));
      t.lo = std::clamp<int64_t>(f, 0, in - 1);
      t.hi = std::clamp<int64_t>(f + 1, 0, in - 1);
      t.weight = s - static_cast<float>(t.lo);
    } else {
      // For in 4, out 2 the nearest sources are 0 and 2. The clamp needs in of at least 1, which
      // interpolate checks before calling.
      t.lo = std::clamp<int64_t>(static_cast<int64_t>(s), 0, in - 1);  // toward zero
      t.hi = t.lo;
      t.weight = 0.0f;
    }
  }
  return taps;
}

// Each plane is a dense Hi x Wi block; row taps pick the top and bottom source rows and column
// taps pick positions within them.
template <typename T>
void resample(const T* in, T* out, int64_t images, int64_t Hi, int64_t Wi, const std::vector<Taps>& rows,
              const std::vector<Taps>& cols, bool linear) {
  const auto Ho = static_cast<int64_t>(rows.size());
  const auto Wo = static_cast<int64_t>(cols.size());
  for (int64_t img = 0; img < images; ++img) {
    const T* src = in + img * Hi * Wi;
    T* dst = out + img * Ho * Wo;
    for (int64_t j = 0; j < Ho; ++j) {
      const Taps& r = rows[j];
      const T* top = src + r.lo * Wi;
      const T* bottom = src + r.hi * Wi;
      T* o = dst + j * Wo;
      if (!linear) {
        for (int64_t i = 0; i < Wo; ++i) o[i] = top[cols[i].lo];
        continue;
      }
      // Bilinear: blend along both source rows with dx, then between them with dy; the weights are
      // converted to T, so double input blends in double.
      const T dy = static_cast<T>(r.weight);
      for (int64_t i = 0; i < Wo; ++i) {
        const Taps& c = cols[i];
        const T dx = static_cast<T>(c.weight);
        const T a = top[c.lo], b = top[c.hi], c0 = bottom[c.lo], d = bottom[c.hi];
        const T t = (b - a) * dx + a;
        const T u = (d - c0) * dx + c0;
        o[i] = (u - t) * dy + t;
      }
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Activations

Tensor softplus(const Tensor& x) { return tessark::log(tessark::exp(x) + 1); }

Tensor softmax(const Tensor& x, int64_t dim) {
  // dim must lie within the tensor's dimensions; a 0-d tensor accepts dim 0.
  if (dim < 0 || dim >= std::max<int64_t>(x.ndim(), 1)) {
    SPDLOG_ERROR("Operator \"softmax\": dim ({}) is out of range (ndim: {}).", dim, x.ndim());
    return Tensor();
  }
  // Subtracting the maximum along dim keeps every exponent at or below 0, so exp cannot overflow,
  // and the shift cancels in the division.
  const Tensor m = std::get<0>(max(x, dim, true));
  if (!m.defined()) return m;
  const Tensor e = tessark::exp(x - m);
  return e / sum(e, dim, true);
}

// ---------------------------------------------------------------------------------------
// Normalisations

Tensor instance_norm(const Tensor& x, const InstanceNormOptions& options) {
  if (!checkChannelLayout("instance_norm", x)) return Tensor();
  const auto& shape = x.shape();
  // (N, C, rest) puts each instance's spatial elements on dimension 2, so the statistics are per
  // sample and channel.
  const Tensor y = reshaped(x, {shape[0], shape[1], productOf(shape, 2, shape.size())});
  if (!y.defined()) return y;
  Tensor r = normalise(y, 2, options.eps);
  if (!r.defined()) return r;
  r = reshaped(r, shape);
  const bool hasWeight = options.weight.defined(), hasBias = options.bias.defined();
  if (!hasWeight && !hasBias) return r;
  const auto v = channelShape(x);
  const Tensor w = hasWeight ? perChannel(options.weight, v) : Tensor();
  const Tensor b = hasBias ? perChannel(options.bias, v) : Tensor();
  // A weight or bias that perChannel cannot reshape to C elements makes the whole result
  // undefined.
  if ((hasWeight && !w.defined()) || (hasBias && !b.defined())) return Tensor();
  if (hasWeight && hasBias) return r * w + b;
  return hasWeight ? r * w : r + b;
}

Tensor layer_norm(const Tensor& x, const LayerNormOptions& options) {
  const auto& ns = options.normalized_shape;
  const auto k = static_cast<int64_t>(ns.size());
  const auto& shape = x.shape();
  // The normalised shape must equal x's trailing dimensions; x (2, 3, 4) with normalized_shape (3,
  // 4) gives yShape (2, 12).
  bool match = k <= x.ndim();
  for (int64_t i = 0; match && i < k; ++i) match = shape[x.ndim() - k + i] == ns[i];
  if (!match) {
    SPDLOG_ERROR("Input tensor shape doesn't match normalized shape option.");
    return Tensor();
  }
  const size_t lead = shape.size() - static_cast<size_t>(k);
  std::vector<int64_t> yShape(shape.begin(), shape.begin() + static_cast<int64_t>(lead));
  yShape.push_back(productOf(shape, lead, shape.size()));
  // float32 with a weight and bias (or none) of the normalised shape: the fused loop.
  const Tensor& weight = options.weight;
  const Tensor& bias = options.bias;
  const bool affine = weight.numel() >= 1;
  // An empty input, or a row longer than INT32_MAX, takes the general path; in both paths the bias
  // is read only when a weight is present.
  const bool fusable = x.dtype() == ScalarType::float32 && x.numel() > 0 && yShape.back() <= INT32_MAX &&
                       (!affine || (weight.dtype() == ScalarType::float32 && weight.shape() == ns &&
                                    (!bias.defined() || (bias.dtype() == ScalarType::float32 && bias.shape() == ns))));
  if (fusable) {
    const Tensor xc = x.contiguous();
    const Tensor wc = affine ? weight.contiguous() : Tensor();
    const Tensor bc = affine && bias.defined() ? bias.contiguous() : Tensor();
    Tensor out = detail::freshTensor(shape, ScalarType::float32);
    if (!xc.defined() || !out.defined() || (affine && !wc.defined()) || (affine && bias.defined() && !bc.defined()))
      return Tensor();
    const int64_t d = yShape.back();
    layerNormF32(static_cast<const float*>(xc.data()), affine ? static_cast<const float*>(wc.data()) : nullptr,
                 bc.defined() ? static_cast<const float*>(bc.data()) : nullptr, static_cast<float*>(out.data()),
                 x.numel() / d, d, static_cast<float>(options.eps));
    return out;
  }
  const Tensor y = reshaped(x, yShape);
  if (!y.defined()) return y;
  Tensor r = normalise(y, static_cast<int64_t>(yShape.size()) - 1, options.eps);
  if (!r.defined()) return r;
  r = reshaped(r, shape);
  // An undefined weight has no elements; a 0-d weight has one.
  if (options.weight.numel() < 1) return r;
  r = r * options.weight;
  return options.bias.defined() ? r + options.bias : r;
}

Tensor group_norm(const Tensor& x, const GroupNormOptions& options) {
  if (!checkChannelLayout("group_norm", x)) return Tensor();
  const auto& shape = x.shape();
  const int64_t N = shape[0], K = shape[1], G = options.num_groups;
  // For K 6, a G of 3 gives groups of two channels, while a G of 4 is refused.
  if (G <= 0 || K % G != 0) {
    SPDLOG_ERROR("group_norm: num_groups ({}) must be a positive divisor of the channel count ({}).", G, K);
    return Tensor();
  }
  const Tensor& weight = options.weight;
  const Tensor& bias = options.bias;
  // Unlike the other normalisations, weight and bias are both required here.
  if (weight.numel() != K || bias.numel() != K || !weight.defined() || !bias.defined()) {
    SPDLOG_ERROR("group_norm: weight and bias must hold {} elements each (weight: {}, bias: {}).", K,
                 weight.numel(), bias.numel());
    return Tensor();
  }
  const bool f32 = x.dtype() == ScalarType::float32 && weight.dtype() == ScalarType::float32 &&
                   bias.dtype() == ScalarType::float32;
  // The fused loop needs float32 for all three tensors and exactly four dimensions; shape[2] *
  // shape[3] is the per-channel plane.
  if (f32 && x.ndim() == 4) {
    const Tensor xc = x.contiguous();
    const Tensor wc = weight.contiguous();
    const Tensor bc = bias.contiguous();
    Tensor out = detail::freshTensor(shape, ScalarType::float32);
    if (!xc.defined() || !wc.defined() || !bc.defined() || !out.defined()) return Tensor();
    groupNormF32(static_cast<const float*>(xc.data()), static_cast<const float*>(wc.data()),
                 static_cast<const float*>(bc.data()), static_cast<float*>(out.data()), N, K, shape[2] * shape[3],
                 G, options.eps);
    return out;
  }
  // Each row of y is one group of one sample; N 2, K 6, G 3 and a 4 x 4 spatial size give y of
  // shape (6, 32).
  const Tensor y = reshaped(x, {N * G, (K / G) * productOf(shape, 2, shape.size())});
  if (!y.defined()) return y;
  Tensor r = normalise(y, 1, options.eps);
  if (!r.defined()) return r;
  r = reshaped(r, shape);
  const auto v = channelShape(x);
  return r * perChannel(weight, v) + perChannel(bias, v);
}

// ---------------------------------------------------------------------------------------
// Interpolation

Tensor interpolate(const Tensor& x, const InterpolateOptions& options) {
  if (!isFloatingType(x.dtype())) {
    SPDLOG_ERROR("`interpolate` is implemented for floating type only.");
    return Tensor();
  }
  const auto& size = options.size;
  if (static_cast<int64_t>(size.size()) + 2 != x.ndim()) {
    SPDLOG_ERROR(
        "Input and output must have the same number of spatial dimensions: option size: {}, tensor shape size: {}",
        size.size(), x.ndim());
    return Tensor();
  }
  // With only 4-D (N, C, H, W) accepted, size holds exactly (Ho, Wo).
  if (x.ndim() != 4) {
    SPDLOG_ERROR("`interpolate` expects 4D input only.");
    return Tensor();
  }
  const bool linear = options.mode == InterpolateMode::Linear;
  if (!linear && options.mode != InterpolateMode::Nearest) {
    SPDLOG_ERROR("Interpolation mode, {}, is not implemented yet.", static_cast<int>(options.mode));
    return Tensor();
  }
  const int64_t N = x.shape()[0], K = x.shape()[1], Hi = x.shape()[2], Wi = x.shape()[3];
  const int64_t Ho = size[0], Wo = size[1];
  if (Ho < 0 || Wo < 0) {
    SPDLOG_ERROR("interpolate: output size ({}, {}) must not be negative.", Ho, Wo);
    return Tensor();
  }
  Tensor out = detail::freshTensor({N, K, Ho, Wo}, x.options());
  // An empty output is returned before the input's spatial size is checked, so an empty input may
  // still map to an empty output.
  if (!out.defined() || out.numel() == 0) return out;
  // A non-empty output needs at least one source pixel on each axis, since tapsFor clamps taps to
  // in - 1.
  if (Hi == 0 || Wi == 0) {
    SPDLOG_ERROR("interpolate: cannot sample an input of spatial size ({}, {}) into ({}, {}).", Hi, Wi, Ho, Wo);
    return Tensor();
  }
  const Tensor xc = x.contiguous();
  if (!xc.defined()) return xc;
  const auto rows = tapsFor(Hi, Ho, linear);
  const auto cols = tapsFor(Wi, Wo, linear);
  if (x.dtype() == ScalarType::float32) {
    resample(static_cast<const float*>(xc.data()), static_cast<float*>(out.data()), N * K, Hi, Wi, rows, cols,
             linear);
  } else {
    resample(static_cast<const double*>(xc.data()), static_cast<double*>(out.data()), N * K, Hi, Wi, rows, cols,
             linear);
  }
  return out;
}

}  // namespace norvalis::tessark
