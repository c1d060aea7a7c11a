// Reference float32 <-> float16 conversions for tests, independent of the library's converters:
// the compiler's _Float16 where it has one, otherwise exact arithmetic in double.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

namespace norvalis::testing {

// Round to nearest, ties to even; overflow gives infinity. NaN inputs are the caller's.
inline uint16_t halfOfFloat(float f) {
#if defined(__FLT16_MAX__)
  const _Float16 h = static_cast<_Float16>(f);
  uint16_t out;
  std::memcpy(&out, &h, 2);
  return out;
#else
  uint32_t x;
  std::memcpy(&x, &f, 4);
  const uint16_t sign = static_cast<uint16_t>((x >> 16) & 0x8000u);
  const double d = std::fabs(static_cast<double>(f));
  if (std::isinf(d) || d >= 65520.0) return sign | 0x7c00u;
  uint32_t bits;
  if (d < std::ldexp(1.0, -14)) {
    bits = static_cast<uint32_t>(std::nearbyint(std::ldexp(d, 24)));  // subnormal units; 1024 is the smallest normal
  } else {
    int e = 0;
    const double m = std::frexp(d, &e);  // d = m * 2^e, m in [0.5, 1)
    const double q = std::nearbyint((2.0 * m - 1.0) * 1024.0);  // a carry to 1024 moves to the next exponent
    bits = (static_cast<uint32_t>(e - 1 + 15) << 10) + static_cast<uint32_t>(q);
  }
  return static_cast<uint16_t>(sign | bits);
#endif
}

// The value of a non-NaN half as a float (exact).
inline float floatOfHalf(uint16_t h) {
#if defined(__FLT16_MAX__)
  _Float16 v;
  std::memcpy(&v, &h, 2);
  return static_cast<float>(v);
#else
  const int exponent = (h >> 10) & 0x1f;
  const int mantissa = h & 0x3ff;
  double v;
  if (exponent == 0x1f) {
    v = INFINITY;
  } else if (exponent == 0) {
    v = std::ldexp(static_cast<double>(mantissa), -24);
  } else {
    v = std::ldexp(static_cast<double>(1024 + mantissa), exponent - 25);
  }
  return static_cast<float>((h & 0x8000u) ? -v : v);
#endif
}

}  // namespace norvalis::testing
