#pragma once

// Cache-bypassing copies for kernels whose output is larger than the caches. Include
// only from the vector translation units (*_avx2.cpp).

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace norvalis::streaming {

// Outputs of at least this many bytes are written around the caches.
inline constexpr int64_t kThresholdBytes = int64_t{4} << 20;
// Size of the on-stack staging area that a kernel fills before the copy out.
inline constexpr int64_t kStageBytes = 16 << 10;

// Copies n bytes with non-temporal stores for the 32-byte aligned middle. Callers end a
// series of these copies with finish().
inline void copy(uint8_t* dst, const uint8_t* src, int64_t n) {
  const int64_t head = std::min<int64_t>(n, (32 - static_cast<int64_t>(reinterpret_cast<uintptr_t>(dst) & 31)) & 31);
  std::memcpy(dst, src, static_cast<size_t>(head));
  int64_t i = head;
  for (; i + 32 <= n; i += 32) {
    _mm256_stream_si256(reinterpret_cast<__m256i*>(dst + i),
                        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i)));
  }
  std::memcpy(dst + i, src + i, static_cast<size_t>(n - i));
}

// Orders the non-temporal stores before any later store.
inline void finish() { _mm_sfence(); }

}  // namespace norvalis::streaming
