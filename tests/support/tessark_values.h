#pragma once
// Tensors from value lists and back, for the element-wise and indexing tests.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tessark/scalar_type.h"
#include "tessark/tensor.h"

namespace tessark_values {

using norvalis::tessark::ScalarType;
using norvalis::tessark::Tensor;

// A row-major tensor of `shape` holding `values` converted to `type` (by the library's
// scalar conversion: low bits for integers, 0/1 for bool).
inline Tensor tensorOf(ScalarType type, std::vector<int64_t> shape, const std::vector<double>& values) {
  Tensor t(shape.data(), static_cast<int>(shape.size()), type);
  auto* p = static_cast<char*>(t.data());
  for (size_t i = 0; i < values.size() && static_cast<int64_t>(i) < t.numel(); ++i) {
    norvalis::tessark::assignValue<double>(p + i * t.itemsize(), values[i], type);
  }
  return t;
}
inline Tensor vec(ScalarType type, const std::vector<double>& values) {
  return tensorOf(type, {static_cast<int64_t>(values.size())}, values);
}

// Elements in logical order as doubles (bool as 0/1).
inline std::vector<double> valuesOf(const Tensor& t) {
  Tensor d = t.to(ScalarType::float64).clone();
  const auto* p = static_cast<const double*>(d.data());
  return std::vector<double>(p, p + d.numel());
}

// Elements in logical order as int64 (exact for every integer type).
inline std::vector<int64_t> intsOf(const Tensor& t) {
  Tensor d = t.to(ScalarType::int64).clone();
  const auto* p = static_cast<const int64_t*>(d.data());
  return std::vector<int64_t>(p, p + d.numel());
}

// Equal as values, NaN equal to NaN, and zeros of the same sign.
inline bool sameValue(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return a == b && std::signbit(a) == std::signbit(b);
}

inline bool sameValues(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!sameValue(a[i], b[i])) return false;
  }
  return true;
}

inline std::string show(const std::vector<double>& v) {
  std::string s = "{";
  for (size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + std::to_string(v[i]);
  return s + "}";
}

// The elements' bytes in logical order.
inline std::vector<uint8_t> bytesOf(const Tensor& t) {
  Tensor c = t.clone();
  const auto* p = static_cast<const uint8_t*>(c.data());
  return std::vector<uint8_t>(p, p + c.numel() * c.itemsize());
}

}  // namespace tessark_values
