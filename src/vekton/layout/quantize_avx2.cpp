#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "basekit/float16.h"
#include "vekton/layout/quantize.h"
#include "vekton/layout/streaming_store.h"

namespace norvalis {

namespace {

constexpr int32_t kStep = 32;

// convert(out, start, n) writes elements [start, start + n) to out[0, n). Outputs larger
// than the caches are produced band by band in a staging area and copied out around the
// caches; bands are whole multiples of the vector step.
template <typename Out, typename F>
void banded(Out* dst, int32_t count, F&& convert) {
  if (count <= 0) return;
  if (int64_t{count} * int64_t{sizeof(Out)} < streaming::kThresholdBytes) {
    convert(dst, 0, count);
    return;
  }
  constexpr int32_t kBand = static_cast<int32_t>(streaming::kStageBytes / int64_t{sizeof(Out)});
  static_assert(kBand % kStep == 0);
  alignas(64) uint8_t stage[streaming::kStageBytes];
  for (int32_t i = 0; i < count; i += std::min(kBand, count - i)) {
    const int32_t n = std::min(kBand, count - i);
    convert(reinterpret_cast<Out*>(stage), i, n);
    streaming::copy(reinterpret_cast<uint8_t*>(dst + i), stage, int64_t{n} * int64_t{sizeof(Out)});
  }
  streaming::finish();
}

// floor(x * s + 0.5) as 32-bit integers, capped at 127 first: min(127, NaN) keeps the NaN,
// which the conversion turns into INT32_MIN like every value below the range, and the
// saturating narrowing then gives -128.
inline __m256i quantize8(const float* src, __m256 scale) {
  const __m256 t = _mm256_fmadd_ps(_mm256_loadu_ps(src), scale, _mm256_set1_ps(0.5f));
  const __m256 f = _mm256_floor_ps(t);
  return _mm256_cvtps_epi32(_mm256_min_ps(_mm256_set1_ps(127.0f), f));
}

// 32 values with four scale vectors (lanes 0-7, 8-15, 16-23, 24-31).
inline void quantize32(int8_t* dst, const float* src, __m256 s0, __m256 s1, __m256 s2, __m256 s3) {
  const __m256i ab = _mm256_packs_epi32(quantize8(src, s0), quantize8(src + 8, s1));
  const __m256i cd = _mm256_packs_epi32(quantize8(src + 16, s2), quantize8(src + 24, s3));
  // Packing works per 128-bit lane: the 4-byte groups come out as a0 b0 c0 d0 a1 b1 c1 d1.
  const __m256i packed = _mm256_packs_epi16(ab, cd);
  const __m256i ordered = _mm256_permutevar8x32_epi32(packed, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), ordered);
}

inline void dequantize32(float* dst, const int8_t* src, __m256 s0, __m256 s1, __m256 s2, __m256 s3) {
  const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
  const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16));
  auto widen = [](__m128i bytes) { return _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(bytes)); };
  _mm256_storeu_ps(dst, _mm256_mul_ps(widen(lo), s0));
  _mm256_storeu_ps(dst + 8, _mm256_mul_ps(widen(_mm_srli_si128(lo, 8)), s1));
  _mm256_storeu_ps(dst + 16, _mm256_mul_ps(widen(hi), s2));
  _mm256_storeu_ps(dst + 24, _mm256_mul_ps(widen(_mm_srli_si128(hi, 8)), s3));
}

inline float dequantizeValue(int8_t q, float s) { return static_cast<float>(q) * s; }

void quantizeRun(int8_t* dst, const float* src, int32_t count, float scale) {
  banded(dst, count, [&](int8_t* out, int32_t start, int32_t n) {
    const float* in = src + start;
    const __m256 s = _mm256_set1_ps(scale);
    int32_t i = 0;
    for (; i < n - (kStep - 1); i += kStep) quantize32(out + i, in + i, s, s, s, s);
    for (; i < n; ++i) out[i] = quantizeValue(in[i], scale);
  });
}

void dequantizeRun(float* dst, const int8_t* src, int32_t count, float scale) {
  banded(dst, count, [&](float* out, int32_t start, int32_t n) {
    const int8_t* in = src + start;
    const __m256 s = _mm256_set1_ps(scale);
    int32_t i = 0;
    for (; i < n - (kStep - 1); i += kStep) dequantize32(out + i, in + i, s, s, s, s);
    for (; i < n; ++i) out[i] = dequantizeValue(in[i], scale);
  });
}

// Entry j is list[j mod channels], for j < channels + 31: the 32 scales of a block at
// element b start at entry b mod channels.
std::vector<float> replicatedScales(const std::vector<float>& list, int32_t channels) {
  std::vector<float> out(static_cast<size_t>(channels) + kStep - 1);
  for (size_t j = 0; j < out.size(); ++j) out[j] = list[j % static_cast<size_t>(channels)];
  return out;
}

}  // namespace

int8_t quantizeValue(float x, float s) {
  const float f = std::floor(std::fma(x, s, 0.5f));
  if (!(f >= -128.0f)) return -128;
  if (f > 127.0f) return 127;
  return static_cast<int8_t>(f);
}

void quantizePerTensor(int8_t* dst, const float* src, int32_t count, float scale) {
  quantizeRun(dst, src, count, scale);
}

void dequantizePerTensor(float* dst, const int8_t* src, int32_t count, float scale) {
  dequantizeRun(dst, src, count, scale);
}

void quantizePerChannelPlanar(int8_t* dst, const float* src, const std::vector<float>& scaleList,
                              int32_t channels, int32_t count) {
  if (count <= 0 || channels <= 0) return;
  const int32_t plane = count / channels;
  for (int32_t k = 0; k < channels; ++k) {
    const size_t base = static_cast<size_t>(k) * static_cast<size_t>(plane);
    quantizeRun(dst + base, src + base, plane, scaleList[static_cast<size_t>(k)]);
  }
}

void dequantizePerChannelPlanar(float* dst, const int8_t* src, const std::vector<float>& scaleList,
                                int32_t channels, int32_t count) {
  if (count <= 0 || channels <= 0) return;
  const int32_t plane = count / channels;
  for (int32_t k = 0; k < channels; ++k) {
    const size_t base = static_cast<size_t>(k) * static_cast<size_t>(plane);
    dequantizeRun(dst + base, src + base, plane, scaleList[static_cast<size_t>(k)]);
  }
}

void quantizePerChannelInterleaved(int8_t* dst, const float* src, const Scale& scale, int32_t channels,
                                   int32_t count) {
  if (count <= 0 || channels <= 0) return;
  const std::vector<float>& list = scale.scale_list;
  const std::vector<float> rep = count >= kStep ? replicatedScales(list, channels) : std::vector<float>();
  banded(dst, count, [&](int8_t* out, int32_t start, int32_t n) {
    const float* in = src + start;
    int32_t offset = start % channels;  // channel of element `start`
    int32_t i = 0;
    for (; i < n - (kStep - 1); i += kStep) {
      const float* s = rep.data() + offset;
      quantize32(out + i, in + i, _mm256_loadu_ps(s), _mm256_loadu_ps(s + 8), _mm256_loadu_ps(s + 16),
                 _mm256_loadu_ps(s + 24));
      offset = (offset + kStep) % channels;
    }
    for (; i < n; ++i) out[i] = quantizeValue(in[i], list[static_cast<size_t>((start + i) % channels)]);
  });
}

void dequantizePerChannelInterleaved(float* dst, const int8_t* src, const Scale& scale, int32_t channels,
                                     int32_t count) {
  if (count <= 0 || channels <= 0) return;
  const std::vector<float>& list = scale.scale_list;
  const std::vector<float> rep = count >= kStep ? replicatedScales(list, channels) : std::vector<float>();
  banded(dst, count, [&](float* out, int32_t start, int32_t n) {
    const int8_t* in = src + start;
    int32_t offset = start % channels;
    int32_t i = 0;
    for (; i < n - (kStep - 1); i += kStep) {
      const float* s = rep.data() + offset;
      dequantize32(out + i, in + i, _mm256_loadu_ps(s), _mm256_loadu_ps(s + 8), _mm256_loadu_ps(s + 16),
                   _mm256_loadu_ps(s + 24));
      offset = (offset + kStep) % channels;
    }
    for (; i < n; ++i) out[i] = dequantizeValue(in[i], list[static_cast<size_t>((start + i) % channels)]);
  });
}

void float32ToFloat16Block(uint16_t* dst, const float* src, int32_t count) {
  banded(dst, count, [&](uint16_t* out, int32_t start, int32_t n) {
    basekit::float32ToFloat16(reinterpret_cast<int16_t*>(out), reinterpret_cast<const uint32_t*>(src + start), n);
  });
}

// Blocks of 8 with the converter, which sets the quiet bit of a signalling NaN; clearing
// it again keeps NaN payloads exact. The last count mod 8 take the scalar widening.
void float16ToFloat32Block(float* dst, const uint16_t* src, int32_t count) {
  banded(dst, count, [&](float* out, int32_t start, int32_t n) {
    const uint16_t* in = src + start;
    const __m128i magnitude = _mm_set1_epi16(0x7fff);
    const __m128i inf = _mm_set1_epi16(0x7c00), quiet = _mm_set1_epi16(0x7dff);
    const __m256i quietBit = _mm256_set1_epi32(0x400000);
    int32_t i = 0;
    for (; i + 8 <= n; i += 8) {
      const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
      const __m128i m = _mm_and_si128(h, magnitude);
      // Signalling NaN: 0x7c00 < magnitude <= 0x7dff.
      const __m128i sn = _mm_andnot_si128(_mm_cmpgt_epi16(m, quiet), _mm_cmpgt_epi16(m, inf));
      const __m256 wide = _mm256_cvtph_ps(h);
      const __m256i fix = _mm256_and_si256(_mm256_cvtepi16_epi32(sn), quietBit);
      _mm256_storeu_ps(out + i, _mm256_castsi256_ps(_mm256_xor_si256(_mm256_castps_si256(wide), fix)));
    }
    basekit::float16ToFloat32(reinterpret_cast<uint32_t*>(out + i), in + i, n - i);
  });
}

}  // namespace norvalis
