/*
 * Bit-level conversion between binary32 and binary16 patterns. The array entry points pick the
 * F16C kernels when the CPU reports both F16C and AVX2, and the scalar loops otherwise. The scalar
 * functions use integer arithmetic on the fields only, so they touch no floating-point state. The
 * CPU test runs once, and every later call reuses its cached answer.
 */
#include "basekit/float16.h"

#include <cpuid.h>

namespace norvalis::basekit {

uint16_t float32ToFloat16Bits(uint32_t x) {
  const uint32_t sign = (x >> 16) & 0x8000u;
  const uint32_t e = (x >> 23) & 0xffu;
  const uint32_t m = x & 0x7fffffu;
  // Biased exponent 143 means 2^16 or more, beyond half range; values just below that round up
  // into infinity through the mantissa carry in the normal branch.
  if (e >= 143) {
    if (e == 255 && m != 0) return static_cast<uint16_t>(sign | 0x7e00u | (m >> 13));
    return static_cast<uint16_t>(sign | 0x7c00u);
  }
  if (e >= 113) {
    // Adding 0x1000 rounds to nearest; it is skipped only when the dropped 13 bits are exactly one
    // half and the lowest kept bit is 0, which gives ties to even.
    const uint32_t mr = (x & 0x3fffu) == 0x1000u ? m : m + 0x1000u;
    // e - 112 rebiases 127 to 15: 1.0 has e = 127 and gets 15.
    return static_cast<uint16_t>(sign + ((e - 112) << 10) + (mr >> 13));
  }
  if (e >= 102) {
    // The implicit 1 is restored and shifted so that after >> 13 the unit is 2^-24; e = 112 shifts
    // by 1, so 2^-15 gives 0x200.
    uint32_t d = (m | 0x800000u) >> (113 - e);
    if (!((d & 0x3fffu) == 0x1000u && (x & 0x7ffu) == 0)) d += 0x1000u;
    return static_cast<uint16_t>(sign | (d >> 13));
  }
  // Magnitudes below 2^-25 round to a zero of the same sign.
  return static_cast<uint16_t>(sign);
}

uint32_t float16ToFloat32Bits(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  const uint32_t e = (h >> 10) & 0x1fu;
  uint32_t f = h & 0x3ffu;
  if (e == 31) return sign | 0x7f800000u | (f << 13);
  // Adding 0x1c000 before the shift adds 112 to the exponent, rebiasing 15 to 127.
  if (e != 0) return sign | ((static_cast<uint32_t>(h & 0x7fffu) + 0x1c000u) << 13);
  if (f == 0) return sign;
  uint32_t k = 0;
  while ((f & 0x400u) == 0) {
    f <<= 1;
    ++k;
  }
  // k shifts bring the implicit bit to 0x400, giving exponent -14-k, biased 113-k; h = 1 needs k =
  // 10, so 2^-24.
  return sign | ((113 - k) << 23) | ((f & 0x3ffu) << 13);
}

namespace detail {

void float32ToFloat16Scalar(int16_t* out, const uint32_t* in, int count) {
  for (int i = 0; i < count; ++i) out[i] = static_cast<int16_t>(float32ToFloat16Bits(in[i]));
}

void float16ToFloat32Scalar(uint32_t* out, const uint16_t* in, int count) {
  for (int i = 0; i < count; ++i) out[i] = float16ToFloat32Bits(in[i]);
}

bool cpuHasF16C() {
  static const bool has = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool f16c = (c & (1u << 29)) != 0;
    // The kernels also use AVX2 integer instructions, so F16C alone does not qualify.
    return f16c && __builtin_cpu_supports("avx2");
  }();
  return has;
}

}  // namespace detail

void float32ToFloat16(int16_t* out, const uint32_t* in, int count) {
  if (count <= 0) return;
  if (detail::cpuHasF16C()) {
    detail::float32ToFloat16F16C(out, in, count);
  } else {
    detail::float32ToFloat16Scalar(out, in, count);
  }
}

void float16ToFloat32(uint32_t* out, const uint16_t* in, int count) {
  if (count <= 0) return;
  if (detail::cpuHasF16C()) {
    detail::float16ToFloat32F16C(out, in, count);
  } else {
    detail::float16ToFloat32Scalar(out, in, count);
  }
}

}  // namespace norvalis::basekit
