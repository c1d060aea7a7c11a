#include <immintrin.h>

#include "basekit/float16.h"

namespace norvalis::basekit::detail {

namespace {

// MXCSR exception mask bits (invalid, denormal, divide-by-zero, overflow, underflow, precision).
constexpr uint32_t kAllExceptionsMasked = 0x1f80;

// Keeps the caller's MXCSR across the hardware conversions, which raise the invalid,
// denormal, overflow, underflow and precision flags and would trap on the instruction
// itself where the caller unmasked one. All exceptions are masked for the scope (MXCSR is
// written on entry only if some exception is unmasked) and the caller's exact MXCSR is
// written back at its end. The conversions used here take their rounding from the
// immediate and ignore DAZ/FTZ for their results, so only the masks need forcing. The
// exit does not read MXCSR to skip an unchanged write: reading it after a conversion
// raised a flag other than precision costs some 100 ns, the write alone a few. The asm
// statements clobber memory, so no load, conversion or store of the kernel moves across
// them.
class ExceptionsMasked {
 public:
  ExceptionsMasked() {
    asm volatile("vstmxcsr %0" : "=m"(saved_) : : "memory");
    if ((saved_ & kAllExceptionsMasked) != kAllExceptionsMasked) {
      const uint32_t masked = saved_ | kAllExceptionsMasked;
      asm volatile("vldmxcsr %0" : : "m"(masked) : "memory");
    }
  }
  ~ExceptionsMasked() { asm volatile("vldmxcsr %0" : : "m"(saved_) : "memory"); }
  ExceptionsMasked(const ExceptionsMasked&) = delete;
  ExceptionsMasked& operator=(const ExceptionsMasked&) = delete;

 private:
  uint32_t saved_ = 0;
};

}  // namespace

void float32ToFloat16F16C(int16_t* out, const uint32_t* in, int count) {
  int i = 0;
  if (count >= 8) {
    const ExceptionsMasked masked;
    // The converter's NaN result (sign | 0x7e00 | upper mantissa) is the one we want.
    for (; i + 8 <= count; i += 8) {
      const __m256 v = _mm256_castsi256_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                       _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
    }
  }
  for (; i < count; ++i) out[i] = static_cast<int16_t>(float32ToFloat16Bits(in[i]));
}

namespace {

// Eight halves to eight float bit patterns.
inline __m256i halvesToFloats(const uint16_t* in) {
  const __m256i expMask = _mm256_set1_epi32(0x7c00);
  const __m256i mantMask = _mm256_set1_epi32(0x3ff);
  const __m256i signMask = _mm256_set1_epi32(0x8000);
  const __m256i infBits = _mm256_set1_epi32(0x7f800000);
  const __m256i zero = _mm256_setzero_si256();
  const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  const __m256i r = _mm256_castps_si256(_mm256_cvtph_ps(h));
  // The converter quietens signalling NaNs; keep the payload bit-exact instead.
  const __m256i w = _mm256_cvtepu16_epi32(h);
  const __m256i exp = _mm256_and_si256(w, expMask);
  const __m256i mant = _mm256_and_si256(w, mantMask);
  const __m256i isNan = _mm256_andnot_si256(_mm256_cmpeq_epi32(mant, zero), _mm256_cmpeq_epi32(exp, expMask));
  const __m256i nanBits = _mm256_or_si256(_mm256_or_si256(_mm256_slli_epi32(_mm256_and_si256(w, signMask), 16), infBits),
                                          _mm256_slli_epi32(mant, 13));
  return _mm256_blendv_epi8(r, nanBits, isNan);
}

// Outputs of at least this many values bypass the cache: they would only evict what the
// caller works on, and streaming stores skip reading the destination lines first.
constexpr int kStreamCount = 1 << 18;

}  // namespace

void float16ToFloat32F16C(uint32_t* out, const uint16_t* in, int count) {
  int i = 0;
  if (count >= 8) {
    const ExceptionsMasked masked;
    if (count >= kStreamCount) {
      // Plain stores up to a 32-byte boundary of the output, then streaming stores.
      for (; i < count && (reinterpret_cast<uintptr_t>(out + i) & 31u) != 0; ++i) out[i] = float16ToFloat32Bits(in[i]);
      for (; i + 16 <= count; i += 16) {
        const __m256i a = halvesToFloats(in + i);
        const __m256i b = halvesToFloats(in + i + 8);
        _mm256_stream_si256(reinterpret_cast<__m256i*>(out + i), a);
        _mm256_stream_si256(reinterpret_cast<__m256i*>(out + i + 8), b);
      }
      _mm_sfence();
    }
    for (; i + 8 <= count; i += 8) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), halvesToFloats(in + i));
    }
  }
  for (; i < count; ++i) out[i] = float16ToFloat32Bits(in[i]);
}

}  // namespace norvalis::basekit::detail
