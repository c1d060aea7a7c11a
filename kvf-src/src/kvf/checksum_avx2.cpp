/*
 * Sums the unsigned bytes of a buffer with AVX2 and returns the same value as byteSumScalar.
 * 128-byte blocks feed four independent accumulators, any remaining 32-byte blocks feed the first
 * one, and the last 0 to 31 bytes go to the scalar path.
 */
#include <immintrin.h>

#include "kvf/checksum.h"

namespace norvalis::kvf {

uint32_t byteSumAvx2(const uint8_t* data, size_t len) {
  // psadbw against zero adds each group of eight bytes into a 64-bit lane.
  const __m256i zero = _mm256_setzero_si256();
  __m256i acc0 = zero, acc1 = zero, acc2 = zero, acc3 = zero;
  size_t i = 0;
  // Four accumulators let each block's four loads and sums run independently. A 64-bit lane gains
  // at most 8 × 255 = 2040 per block, so no lane can overflow.
  for (; i + 128 <= len; i += 128) {
    const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i));
    const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i + 32));
    const __m256i v2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i + 64));
    const __m256i v3 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i + 96));
    acc0 = _mm256_add_epi64(acc0, _mm256_sad_epu8(v0, zero));
    acc1 = _mm256_add_epi64(acc1, _mm256_sad_epu8(v1, zero));
    acc2 = _mm256_add_epi64(acc2, _mm256_sad_epu8(v2, zero));
    acc3 = _mm256_add_epi64(acc3, _mm256_sad_epu8(v3, zero));
  }
  for (; i + 32 <= len; i += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i));
    acc0 = _mm256_add_epi64(acc0, _mm256_sad_epu8(v, zero));
  }
  const __m256i acc = _mm256_add_epi64(_mm256_add_epi64(acc0, acc1), _mm256_add_epi64(acc2, acc3));
  // Folds the four 64-bit lanes into one sum. The result is cut to 32 bits only at the end, as the
  // scalar path does.
  const __m128i half = _mm_add_epi64(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
  uint64_t sum = static_cast<uint64_t>(_mm_cvtsi128_si64(half)) +
                 static_cast<uint64_t>(_mm_extract_epi64(half, 1));
  // Example: len 200 takes one 128-byte block and two 32-byte blocks (192 bytes), and the scalar
  // path adds the last 8 bytes.
  return static_cast<uint32_t>(sum + byteSumScalar(data + i, len - i));
}

}  // namespace norvalis::kvf
