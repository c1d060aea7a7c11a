/*
 * Builds tensors from lists of doubles and reads them back in logical order, so the reduction
 * tests can compare library results with plain vectors. fromValues writes each value through the
 * library's converter into a fresh tensor. valuesOf and doublesOf walk the element addresses that
 * referenceAddresses yields, so a view is read in logical order rather than memory order.
 * sameValues, show, unevenValues, nanv and infv supply comparison, failure text and test data.
 */
#pragma once

// Helpers of the reduction, numeric, sorting and network-function tests.

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tessark_test_util.h"

namespace tessark_test {

// A fresh row-major tensor holding `v` converted by the library's scalar writer.
inline Tensor fromValues(ScalarType t, std::vector<int64_t> shape, const std::vector<double>& v) {
  Tensor x = make(std::move(shape), t);
  auto* p = static_cast<char*>(x.data());
  // Values past numel are dropped, and a shorter list leaves the remaining elements as make left
  // them. Element i sits at byte i * itemsize because the tensor is fresh and row-major.
  for (size_t i = 0; i < v.size() && static_cast<int64_t>(i) < x.numel(); ++i) {
    norvalis::tessark::assignValue<double>(p + i * x.itemsize(), v[i], t);
  }
  return x;
}

// Builds a one-dimensional tensor whose length is the size of v.
inline Tensor vec(ScalarType t, const std::vector<double>& v) {
  return fromValues(t, {static_cast<int64_t>(v.size())}, v);
}

template <typename T>
std::vector<T> valuesOf(const Tensor& t) {
  std::vector<T> out;
  for (const char* p : referenceAddresses(t)) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    out.push_back(v);
  }
  return out;
}

// Elements in logical order as doubles, whatever the element type.
inline std::vector<double> doublesOf(const Tensor& t) {
  std::vector<double> out;
  for (const char* p : referenceAddresses(t)) {
    switch (t.dtype()) {
      case ScalarType::uint8: out.push_back(*reinterpret_cast<const uint8_t*>(p)); break;
      case ScalarType::int8: out.push_back(*reinterpret_cast<const int8_t*>(p)); break;
      case ScalarType::int16: { int16_t v; std::memcpy(&v, p, 2); out.push_back(v); break; }
      case ScalarType::int32: { int32_t v; std::memcpy(&v, p, 4); out.push_back(v); break; }
      case ScalarType::int64: { int64_t v; std::memcpy(&v, p, 8); out.push_back(static_cast<double>(v)); break; }
      case ScalarType::float32: { float v; std::memcpy(&v, p, 4); out.push_back(v); break; }
      case ScalarType::float64: { double v; std::memcpy(&v, p, 8); out.push_back(v); break; }
      case ScalarType::bool_: out.push_back(*reinterpret_cast<const uint8_t*>(p)); break;
      // Types without a case add nothing, so the result can be shorter than numel.
      default: break;
    }
  }
  return out;
}

// Equal element by element, NaN equal to NaN.
inline bool sameValues(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // A NaN facing a number still fails the next test, because NaN compares unequal to everything.
    if (std::isnan(a[i]) && std::isnan(b[i])) continue;
    if (a[i] != b[i]) return false;
  }
  return true;
}

inline std::string show(const std::vector<double>& v) {
  std::string s = "[";
  // std::to_string prints six decimals, so 0.5 shows as 0.500000.
  for (size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + std::to_string(v[i]);
  return s + "]";
}

// Values of widely different magnitudes, so that any reordering of a float sum shows.
inline std::vector<double> unevenValues(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> mant(-1.0, 1.0);
  std::uniform_int_distribution<int> expo(-8, 8);
  std::vector<double> v(n);
  // A mantissa in [-1, 1) is scaled by 2^(3k) for k in -8..8, so magnitudes span 2^-24 to 2^24. A
  // small term added to a large one loses its low bits, which makes the fold order visible. A
  // fixed seed keeps every run identical.
  for (auto& x : v) x = mant(gen) * std::ldexp(1.0, expo(gen) * 3);
  return v;
}

inline double nanv() { return std::numeric_limits<double>::quiet_NaN(); }
inline double infv() { return std::numeric_limits<double>::infinity(); }

}  // namespace tessark_test
