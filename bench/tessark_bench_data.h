#pragma once

// Deterministic float32 data shared by the tensor-library benchmarks.

#include <cstdint>
#include <vector>

#include "tessark/tensor.h"

namespace tessark_bench {

constexpr int64_t kSide = 1024;
constexpr int64_t kCount = kSide * kSide;

// A float32 tensor of `shape` filled with values in [-4, 4) from a linear congruential sequence.
inline norvalis::tessark::Tensor filled(std::vector<int64_t> shape, uint32_t seed = 1) {
  using norvalis::tessark::ScalarType;
  norvalis::tessark::Tensor t(shape.data(), static_cast<int>(shape.size()), ScalarType::float32);
  auto* p = static_cast<float*>(t.data());
  uint32_t s = seed;
  for (int64_t i = 0; i < t.numel(); ++i) {
    s = s * 1664525u + 1013904223u;
    p[i] = static_cast<float>(s >> 8) / 16777216.0f * 8.0f - 4.0f;
  }
  return t;
}

inline const float* f32(const norvalis::tessark::Tensor& t) { return static_cast<const float*>(t.data()); }

}  // namespace tessark_bench
