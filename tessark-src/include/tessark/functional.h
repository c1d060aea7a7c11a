#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "tessark/tensor.h"

namespace norvalis::tessark {

// Network functions built from the library's operations. Inputs are never changed; every
// result is a new tensor. Refusals log one error-level line and return the undefined tensor.
//
// Normalisations use the biased variance (divided by the element count), with eps added
// to it before the square root. Integer and float32 inputs give float32 results, float64
// inputs float64.

struct InstanceNormOptions {
  double eps = 1e-5;
  Tensor weight;  // per-channel scale, applied when defined
  Tensor bias;    // per-channel shift, applied when defined
};

struct LayerNormOptions {
  explicit LayerNormOptions(std::vector<int64_t> normalizedShape) : normalized_shape(std::move(normalizedShape)) {}

  std::vector<int64_t> normalized_shape;  // trailing extents forming one group
  double eps = 1e-5;
  Tensor weight;  // element-wise scale, applied when it has at least one element
  Tensor bias;    // element-wise shift, added with the weight when defined
};

struct GroupNormOptions {
  explicit GroupNormOptions(int64_t numGroups) : num_groups(numGroups) {}

  int64_t num_groups;  // a positive divisor of the channel count
  double eps = 1e-5;
  Tensor weight;  // per-channel scale, always applied (channel-count elements)
  Tensor bias;    // per-channel shift, always applied (channel-count elements)
};

// log(exp(x) + 1); +infinity where exp overflows.
Tensor softplus(const Tensor& x);
// exp(x - max) / sum along dim, dim in [0, ndim).
Tensor softmax(const Tensor& x, int64_t dim);
// Per sample and channel of an input laid out (batch, channels, ...).
Tensor instance_norm(const Tensor& x, const InstanceNormOptions& options);
// Over the trailing extents named by normalized_shape.
Tensor layer_norm(const Tensor& x, const LayerNormOptions& options);
// Per sample and group of channels. A 4-D float32 input with float32 weight and bias
// takes a one-pass loop (statistics shifted by the group's first element); anything else
// is composed from the library's operations.
Tensor group_norm(const Tensor& x, const GroupNormOptions& options);

enum class InterpolateMode : uint8_t {
  Nearest = 20,
  Linear = 21,
};

struct InterpolateOptions {
  std::vector<int64_t> size;  // output (height, width)
  InterpolateMode mode = InterpolateMode::Nearest;
};

// Resizes the two spatial dimensions of a 4-D float32 or float64 tensor (batch, channels,
// height, width), with half-pixel source coordinates computed in float32. Nearest mode
// truncates the coordinate toward zero; linear mode blends the four neighbours. Sampled
// indices are clamped into the input.
Tensor interpolate(const Tensor& x, const InterpolateOptions& options);

}  // namespace norvalis::tessark
