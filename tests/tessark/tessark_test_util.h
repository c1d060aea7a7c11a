#pragma once

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tessark/iter.h"
#include "tessark/tensor.h"

namespace norvalis::tessark {

// Test access to the tensor's layout fields (slices with an offset come from indexing,
// which these tests do not depend on).
struct TensorInternals {
  static Tensor strided(const Tensor& t, std::vector<int64_t> shape, std::vector<int64_t> strides,
                        int64_t offset) {
    Tensor v = t.withLayout(std::move(shape), std::move(strides));
    v.mOffset = offset;
    return v;
  }
  static void* blockStart(const Tensor& t) { return t.mData; }
};

}  // namespace norvalis::tessark

namespace tessark_test {

using norvalis::tessark::ScalarType;
using norvalis::tessark::Tensor;
using norvalis::tessark::TensorInternals;

inline constexpr ScalarType kAllTypes[] = {ScalarType::uint8,   ScalarType::int8,    ScalarType::int16,
                                           ScalarType::int32,   ScalarType::int64,   ScalarType::float32,
                                           ScalarType::float64, ScalarType::bool_};

inline Tensor make(std::vector<int64_t> shape, ScalarType t) {
  return Tensor(shape.data(), static_cast<int>(shape.size()), t);
}

// Element i of a pattern: distinct, signed and (for floats) fractional values.
inline double patternValue(int64_t i, int seed) {
  return static_cast<double>((i * 37 + seed * 11) % 101) - 50.0 + 0.25 * static_cast<double>(i % 4);
}

// Fills a fresh row-major tensor with the pattern, through the library's scalar writer.
inline void fillPattern(Tensor& t, int seed = 0) {
  auto* p = static_cast<char*>(t.data());
  for (int64_t i = 0; i < t.numel(); ++i) {
    double v = patternValue(i, seed);
    if (t.dtype() == ScalarType::bool_) v = (i + seed) % 3 == 0 ? 0.0 : 1.0;
    norvalis::tessark::assignValue<double>(p + i * t.itemsize(), v, t.dtype());
  }
}

inline Tensor patterned(std::vector<int64_t> shape, ScalarType t, int seed = 0) {
  Tensor x = make(std::move(shape), t);
  fillPattern(x, seed);
  return x;
}

// Byte address of every element in logical order, by the addressing rule.
inline std::vector<const char*> referenceAddresses(const Tensor& t) {
  std::vector<const char*> out;
  if (t.numel() == 0) return out;
  const auto& shape = t.shape();
  const auto& strides = t.strides();
  std::vector<int64_t> idx(shape.size(), 0);
  const char* base = static_cast<const char*>(t.data());
  while (true) {
    int64_t off = 0;
    for (size_t k = 0; k < shape.size(); ++k) {
      off += strides[k] >= 0 ? idx[k] * strides[k] : (shape[k] - 1 - idx[k]) * -strides[k];
    }
    out.push_back(base + off);
    int64_t k = static_cast<int64_t>(shape.size()) - 1;
    for (; k >= 0; --k) {
      if (++idx[k] < shape[k]) break;
      idx[k] = 0;
    }
    if (k < 0) break;
  }
  return out;
}

// The elements' bytes in logical order, by the addressing rule.
inline std::vector<uint8_t> referenceBytes(const Tensor& t) {
  std::vector<uint8_t> out;
  for (const char* p : referenceAddresses(t)) out.insert(out.end(), p, p + t.itemsize());
  return out;
}

// The first numel elements' bytes of a row-major block.
inline std::vector<uint8_t> denseBytes(const Tensor& t) {
  const auto* p = static_cast<const uint8_t*>(t.data());
  return std::vector<uint8_t>(p, p + t.numel() * t.itemsize());
}

// The layouts every element loop must handle. Each view keeps its base alive.
struct Layout {
  const char* name;
  std::function<Tensor(ScalarType, int seed)> make;
  bool writable;  // distinct elements (usable as a copy destination)
};

inline std::vector<Layout> allLayouts() {
  auto sliced = [](ScalarType t, int seed) {
    Tensor base = patterned({4, 5, 6}, t, seed);
    const int64_t e = base.itemsize();
    return TensorInternals::strided(base, {2, 3, 4}, {30 * e, 6 * e, e}, (30 + 6 + 2) * e);
  };
  return {
      {"dense", [](ScalarType t, int s) { return patterned({2, 3, 4}, t, s); }, true},
      {"transposed", [](ScalarType t, int s) { return patterned({2, 3, 4}, t, s).transpose(0, 2); }, true},
      {"flipped",
       [](ScalarType t, int s) {
         const int64_t dims[] = {1, 2};
         return patterned({2, 3, 4}, t, s).flip(dims, 2);
       },
       true},
      {"expanded",
       [](ScalarType t, int s) {
         const int64_t sizes[] = {2, 3, 4};
         return patterned({2, 1, 4}, t, s).expand(sizes, 3);
       },
       false},
      {"expanded_inner",
       [](ScalarType t, int s) {
         const int64_t sizes[] = {2, 3, 4};
         return patterned({2, 3, 1}, t, s).expand(sizes, 3);
       },
       false},
      {"sliced_offset", sliced, true},
      {"row_slice_offset",
       [](ScalarType t, int s) {
         Tensor base = patterned({4, 3, 4}, t, s);
         const int64_t e = base.itemsize();
         return TensorInternals::strided(base, {2, 3, 4}, {12 * e, 4 * e, e}, 12 * e);
       },
       true},
      {"sliced_flipped_transposed",
       [sliced](ScalarType t, int s) {
         const int64_t dims[] = {0, 2};
         return sliced(t, s).flip(dims, 2).transpose(1, 2);
       },
       true},
      {"scalar", [](ScalarType t, int s) { return patterned({}, t, s); }, true},
      {"empty", [](ScalarType t, int s) { return patterned({2, 0, 3}, t, s); }, true},
  };
}

}  // namespace tessark_test
