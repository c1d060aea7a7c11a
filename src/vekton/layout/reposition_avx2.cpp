// Vector kernels of the output reposition: runs of one length at a constant source stride
// gathered back to back, and int8 data widened with one scale per channel.

#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "vekton/layout/reposition.h"

namespace norvalis {

void gatherRuns(uint8_t* out, const uint8_t* src, int64_t srcBytes, int64_t runs, int32_t numBytes,
                int32_t strideBytes) {
  int64_t r = 0;
  if (numBytes >= 1 && strideBytes >= numBytes && strideBytes <= 16) {
    // Each 16-byte load holds `per` whole runs; one byte shuffle packs them, and the next
    // store overwrites the bytes past them.
    const int32_t per = 16 / strideBytes;
    alignas(16) int8_t mask[16];
    std::memset(mask, -1, sizeof(mask));  // high bit: zero byte
    for (int32_t j = 0; j < per; ++j) {
      for (int32_t k = 0; k < numBytes; ++k) mask[j * numBytes + k] = static_cast<int8_t>(j * strideBytes + k);
    }
    const __m128i shuffle = _mm_load_si128(reinterpret_cast<const __m128i*>(mask));
    // Loads stay inside the source's srcBytes.
    for (; r + per <= runs && r * strideBytes + 16 <= srcBytes; r += per) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + r * strideBytes));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + r * numBytes), _mm_shuffle_epi8(v, shuffle));
    }
  }
  if (numBytes >= 1 && numBytes <= 16) {
    // Short runs further apart: 16 bytes per run, the next run overwriting the excess.
    for (; r < runs && r * strideBytes + 16 <= srcBytes; ++r) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + r * numBytes),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + r * strideBytes)));
    }
  }
  for (; r < runs; ++r) std::memcpy(out + r * numBytes, src + r * strideBytes, static_cast<size_t>(numBytes));
}

void dequantizeInterleavedAt(float* dst, const int8_t* src, int32_t count, const float* rep, const float* list,
                             int32_t channels, int32_t offset) {
  int32_t i = 0;
  int32_t at = offset;
  for (; i + 8 <= count; i += 8) {
    const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + i));
    const __m256 values = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(bytes));
    _mm256_storeu_ps(dst + i, _mm256_mul_ps(values, _mm256_loadu_ps(rep + at)));
    at += 8;
    if (at >= channels) at %= channels;
  }
  for (; i < count; ++i) {
    dst[i] = static_cast<float>(src[i]) * list[at];
    if (++at == channels) at = 0;
  }
}

}  // namespace norvalis

namespace norvalis {

int64_t dequantizeRunsInt8(float* dst, const int8_t* src, int64_t srcBytes, int64_t count, int32_t num,
                           int32_t stride, const float* rep, float scale, int32_t channels, int32_t offset) {
  if (num < 1 || stride < num || count < 8) return 0;
  // Output element k is source byte (k / num) * stride + k % num. Eight outputs come from one
  // 16-byte window; the windows repeat every lcm(8, num) outputs.
  int32_t g = num;
  for (int32_t b = 8; b != 0;) {
    const int32_t t = g % b;
    g = b;
    b = t;
  }
  const int32_t period = num / g;  // groups of eight per repetition
  constexpr int32_t kMaxPeriod = 16;
  if (period > kMaxPeriod) return 0;
  alignas(16) int8_t masks[kMaxPeriod][16];
  int64_t windows[kMaxPeriod];
  for (int32_t p = 0; p < period; ++p) {
    const int64_t first = int64_t{8} * p;
    windows[p] = first / num * stride;
    std::memset(masks[p], -1, 16);
    for (int32_t j = 0; j < 8; ++j) {
      const int64_t k = first + j;
      const int64_t at = k / num * stride + k % num - windows[p];
      if (at > 15) return 0;
      masks[p][j] = static_cast<int8_t>(at);
    }
  }
  const int64_t periodOut = int64_t{8} * period;
  const int64_t periodSrc = periodOut / num * stride;
  // Whole repetitions whose every window lies in the source.
  const int64_t reach = windows[period - 1] + 16;
  if (srcBytes < reach) return 0;
  const int64_t repeats = std::min(count / periodOut, (srcBytes - reach) / periodSrc + 1);
  __m128i shuffles[kMaxPeriod];
  for (int32_t p = 0; p < period; ++p) shuffles[p] = _mm_load_si128(reinterpret_cast<const __m128i*>(masks[p]));
  auto widen = [&](int64_t from, int32_t p) {
    const __m128i window = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + from));
    return _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_shuffle_epi8(window, shuffles[p])));
  };
  float* out = dst;
  if (rep == nullptr) {
    const __m256 s = _mm256_set1_ps(scale);
    for (int64_t t = 0; t < repeats; ++t) {
      const int64_t base = t * periodSrc;
      for (int32_t p = 0; p < period; ++p, out += 8) _mm256_storeu_ps(out, _mm256_mul_ps(widen(base + windows[p], p), s));
    }
  } else {
    int32_t at = offset;
    for (int64_t t = 0; t < repeats; ++t) {
      const int64_t base = t * periodSrc;
      for (int32_t p = 0; p < period; ++p, out += 8) {
        _mm256_storeu_ps(out, _mm256_mul_ps(widen(base + windows[p], p), _mm256_loadu_ps(rep + at)));
        at += 8;
        if (at >= channels) at -= channels * (at / channels);
      }
    }
  }
  return repeats * periodOut;
}

}  // namespace norvalis
