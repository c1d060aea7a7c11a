#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xmmintrin.h>

#include <cfenv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "basekit/float16.h"
#include "support/half_reference.h"

namespace norvalis::basekit {
namespace {

uint32_t bitsOf(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

// The vector path when the CPU has one, else the dispatcher.
void vecToHalf(int16_t* out, const uint32_t* in, int n) {
  if (detail::cpuHasF16C()) {
    detail::float32ToFloat16F16C(out, in, n);
  } else {
    float32ToFloat16(out, in, n);
  }
}
void vecToFloat(uint32_t* out, const uint16_t* in, int n) {
  if (detail::cpuHasF16C()) {
    detail::float16ToFloat32F16C(out, in, n);
  } else {
    float16ToFloat32(out, in, n);
  }
}

bool isHalfNan(uint16_t h) { return (h & 0x7c00) == 0x7c00 && (h & 0x3ff) != 0; }

// Independent reference: the compiler's software conversion (correctly rounded, ties to even).
uint16_t referenceHalf(uint32_t x) {
  float f;
  std::memcpy(&f, &x, 4);
  const uint16_t out = testing::halfOfFloat(f);
  return out;
}

TEST(Float16, KnownValues) {
  struct Case {
    uint32_t in;
    uint16_t out;
  };
  const Case kCases[] = {
      {bitsOf(1.0f), 0x3c00},
      {bitsOf(-2.0f), 0xc000},
      {bitsOf(65504.0f), 0x7bff},
      {bitsOf(65520.0f), 0x7c00},
      {bitsOf(65536.0f), 0x7c00},
      {0x7f800000u, 0x7c00},
      {0xff800000u, 0xfc00},
      {bitsOf(std::ldexp(1.0f, -24)), 0x0001},
      {bitsOf(std::ldexp(1.0f, -25)), 0x0000},
      {bitsOf(3.0f * std::ldexp(1.0f, -26)), 0x0001},
      {bitsOf(-std::ldexp(1.0f, -30)), 0x8000},
      {0x3f801000u, 0x3c00},  // tie, kept bit even: stays
      {0x3f803000u, 0x3c02},  // tie, kept bit odd: rounds up
      {0x3f801001u, 0x3c01},  // just above a tie
      {0x80000000u, 0x8000},
      {0x00000001u, 0x0000},  // float32 subnormal
      {0x7fc00000u, 0x7e00},  // quiet NaN
      {0xffc12345u, 0xfe09},  // NaN: sign | 0x7e00 | upper mantissa
      {0x7f800001u, 0x7e00},  // signalling NaN, payload only in the low bits
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(float32ToFloat16Bits(c.in), c.out) << std::hex << c.in;
    int16_t scalar = 0, simd = 0;
    detail::float32ToFloat16Scalar(&scalar, &c.in, 1);
    float32ToFloat16(&simd, &c.in, 1);
    EXPECT_EQ(static_cast<uint16_t>(scalar), c.out);
    EXPECT_EQ(static_cast<uint16_t>(simd), c.out);
  }
  EXPECT_EQ(float16ToFloat32Bits(0x3c00), 0x3f800000u);
  EXPECT_EQ(float16ToFloat32Bits(0x0001), bitsOf(std::ldexp(1.0f, -24)));
  EXPECT_EQ(float16ToFloat32Bits(0x8000), 0x80000000u);
  EXPECT_EQ(float16ToFloat32Bits(0x7c01), 0x7f802000u);  // payload kept, not quietened
  EXPECT_EQ(float16ToFloat32Bits(0xfe00), 0xffc00000u);
}

TEST(Float16, EveryHalfConvertsExactlyOnEveryPath) {
  std::vector<uint16_t> halves(65536);
  for (uint32_t i = 0; i < 65536; ++i) halves[i] = static_cast<uint16_t>(i);
  std::vector<uint32_t> scalar(65536), dispatched(65536);
  detail::float16ToFloat32Scalar(scalar.data(), halves.data(), 65536);
  vecToFloat(dispatched.data(), halves.data(), 65536);
  std::vector<int16_t> back(65536);
  float32ToFloat16(back.data(), scalar.data(), 65536);
  for (uint32_t i = 0; i < 65536; ++i) {
    ASSERT_EQ(dispatched[i], scalar[i]) << std::hex << i;
    // Exactness: the float32 value equals the half's value.
    float f;
    std::memcpy(&f, &scalar[i], 4);
    if (isHalfNan(halves[i])) {
      ASSERT_TRUE(std::isnan(f));
      ASSERT_EQ(scalar[i] >> 31, i >> 15u);
      ASSERT_EQ((scalar[i] >> 13) & 0x3ff, i & 0x3ff) << "payload";
      continue;
    }
    ASSERT_EQ(f, testing::floatOfHalf(halves[i])) << std::hex << i;
    ASSERT_EQ(static_cast<uint16_t>(back[i]), halves[i]) << std::hex << i;
  }
}

// Every exponent, both signs: a stride over the mantissa plus every low-bit pattern
// around the rounding point, against the reference (non-NaN) and scalar vs vector.
TEST(Float16, FloatToHalfPathsAgreeOverEveryExponent) {
  std::vector<uint32_t> in;
  const uint32_t kLow[] = {0, 1, 0x7ff, 0x800, 0x801, 0xfff, 0x1000, 0x1001, 0x1fff, 0x2000, 0x3000, 0x3001};
  for (uint32_t sign = 0; sign < 2; ++sign) {
    for (uint32_t e = 0; e < 256; ++e) {
      const uint32_t base = (sign << 31) | (e << 23);
      for (uint32_t m = 0; m < (1u << 23); m += 251) in.push_back(base | m);
      for (uint32_t hi = 0; hi < 1024; hi += 3) {
        for (uint32_t lo : kLow) in.push_back(base | (hi << 13) | lo);
      }
      if (e >= 100 && e <= 114) {  // subnormal results: ties sit at every shift
        for (uint32_t hi = 0; hi < 512; hi += 37) {
          for (uint32_t lo = 0; lo < (1u << 14); ++lo) in.push_back(base | (hi << 14) | lo);
        }
      }
    }
  }
  const int n = static_cast<int>(in.size());
  std::vector<int16_t> scalar(in.size()), dispatched(in.size());
  detail::float32ToFloat16Scalar(scalar.data(), in.data(), n);
  vecToHalf(dispatched.data(), in.data(), n);
  for (size_t i = 0; i < in.size(); ++i) {
    ASSERT_EQ(dispatched[i], scalar[i]) << std::hex << in[i];
    const uint32_t x = in[i];
    const bool nan = ((x >> 23) & 0xff) == 0xff && (x & 0x7fffff) != 0;
    if (nan) {
      ASSERT_EQ(static_cast<uint16_t>(scalar[i]), ((x >> 16) & 0x8000) | 0x7e00 | ((x & 0x7fffff) >> 13));
    } else {
      ASSERT_EQ(static_cast<uint16_t>(scalar[i]), referenceHalf(x)) << std::hex << x;
    }
  }
}

TEST(Float16, UnalignedTailsAndNonPositiveCounts) {
  std::vector<uint32_t> in(37);
  for (size_t i = 0; i < in.size(); ++i) in[i] = bitsOf(static_cast<float>(i) * 0.37f - 5.0f);
  for (int offset = 0; offset < 3; ++offset) {
    for (int count = 0; count <= 33; ++count) {
      std::vector<int16_t> a(40, 0x5555), b(40, 0x5555);
      detail::float32ToFloat16Scalar(a.data() + offset, in.data() + offset, count);
      vecToHalf(b.data() + offset, in.data() + offset, count);
      ASSERT_EQ(a, b) << offset << " " << count;
    }
  }
  int16_t guard = 0x1234;
  uint32_t guard32 = 0xabcdef01;
  const uint32_t one = 0x3f800000;
  const uint16_t h = 0x3c00;
  float32ToFloat16(&guard, &one, 0);
  float32ToFloat16(&guard, &one, -3);
  float16ToFloat32(&guard32, &h, 0);
  float16ToFloat32(&guard32, &h, -1);
  EXPECT_EQ(guard, 0x1234);
  EXPECT_EQ(guard32, 0xabcdef01u);
}

// Converts 8 and 64 values each way (inexact, tiny, overflowing, signalling NaN, denormal
// inputs) and checks the results against the element conversions and that MXCSR (flags
// and masks included) is exactly as before. Returns a failure message, or nullptr.
const char* convertKeepingFenv() {
  const uint32_t kFloats[] = {0x3f801001u, 0x7f800001u, 0x33c00001u, 0x4788b800u,
                              0x00000001u, 0xffa00000u, 0x3f803000u, 0x387fffffu};
  const uint16_t kHalves[] = {0x7c01, 0x0001, 0xfd00, 0x3c00, 0x83ff, 0x7e00, 0x7c00, 0x8000};
  std::vector<uint32_t> floats(64), widened(64);
  std::vector<uint16_t> halves(64);
  std::vector<int16_t> narrowed(64);
  for (size_t i = 0; i < 64; ++i) {
    floats[i] = kFloats[i % 8] ^ static_cast<uint32_t>(i / 8);
    halves[i] = static_cast<uint16_t>(kHalves[i % 8] ^ (i / 8));
  }
  for (int n : {8, 64}) {
    const unsigned before = _mm_getcsr();
    float32ToFloat16(narrowed.data(), floats.data(), n);
    float16ToFloat32(widened.data(), halves.data(), n);
    if (_mm_getcsr() != before) return "MXCSR changed";
    for (int i = 0; i < n; ++i) {
      if (static_cast<uint16_t>(narrowed[i]) != float32ToFloat16Bits(floats[i])) return "float->half result";
      if (widened[i] != float16ToFloat32Bits(halves[i])) return "half->float result";
    }
  }
  return nullptr;
}

TEST(Float16, ConvertersLeaveFloatingPointStateAlone) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A flag the caller already had stays raised, and nothing else appears.
    feclearexcept(FE_ALL_EXCEPT);
    feraiseexcept(FE_DIVBYZERO);
    const char* failure = convertKeepingFenv();
    if (failure == nullptr && fetestexcept(FE_ALL_EXCEPT) != FE_DIVBYZERO) failure = "flags changed";
    // Every trap unmasked, a directed rounding mode: no trap, no flag, same results.
    if (failure == nullptr) {
      feclearexcept(FE_ALL_EXCEPT);
      fesetround(FE_UPWARD);
      feenableexcept(FE_ALL_EXCEPT);
      failure = convertKeepingFenv();
      if (failure == nullptr && fetestexcept(FE_ALL_EXCEPT) != 0) failure = "flag raised";
      if (failure == nullptr && fegetexcept() != FE_ALL_EXCEPT) failure = "traps changed";
    }
    if (failure != nullptr) std::fprintf(stderr, "%s\n", failure);
    _exit(failure == nullptr ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "child killed by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace norvalis::basekit
