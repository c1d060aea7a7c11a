#include <immintrin.h>

#include <array>
#include <cstring>

#include "vekton/layout/interleave.h"
#include "vekton/layout/streaming_store.h"

namespace norvalis {

namespace {

using Byte = uint8_t;
using Index = int64_t;

template <int W>
inline void copyElement(Byte* dst, const Byte* src) {
  std::memcpy(dst, src, W);
}

inline __m256i load256(const Byte* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
inline void store256(Byte* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
inline __m128i load128(const Byte* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void store128(Byte* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
// [p[0, 16), q[0, 16)] in one vector.
inline __m256i load2x128(const Byte* p, const Byte* q) {
  return _mm256_inserti128_si256(_mm256_castsi128_si256(load128(p)), load128(q), 1);
}
inline __m256i lowLanes(__m256i a, __m256i b) { return _mm256_inserti128_si256(a, _mm256_castsi256_si128(b), 1); }
inline __m256i highLanes(__m256i a, __m256i b) { return _mm256_inserti128_si256(b, _mm256_extracti128_si256(a, 1), 0); }
inline __m128i load64(const Byte* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }
inline void store64(Byte* p, __m128i v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v); }
inline void store64High(Byte* p, __m128i v) { store64(p, _mm_unpackhi_epi64(v, v)); }
inline __m128i load32(const Byte* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return _mm_cvtsi32_si128(v);
}
inline void store32(Byte* p, int32_t v) { std::memcpy(p, &v, 4); }

// Unpack at an element width of W bytes within each 128-bit lane. From 16 bytes on a
// lane holds a single element, so the two halves are the operands themselves.
template <int W>
inline __m256i unpackLo(__m256i a, __m256i b) {
  if constexpr (W == 1) return _mm256_unpacklo_epi8(a, b);
  else if constexpr (W == 2) return _mm256_unpacklo_epi16(a, b);
  else if constexpr (W == 4) return _mm256_unpacklo_epi32(a, b);
  else if constexpr (W == 8) return _mm256_unpacklo_epi64(a, b);
  else return a;
}
template <int W>
inline __m256i unpackHi(__m256i a, __m256i b) {
  if constexpr (W == 1) return _mm256_unpackhi_epi8(a, b);
  else if constexpr (W == 2) return _mm256_unpackhi_epi16(a, b);
  else if constexpr (W == 4) return _mm256_unpackhi_epi32(a, b);
  else if constexpr (W == 8) return _mm256_unpackhi_epi64(a, b);
  else return b;
}
template <int W>
inline __m128i unpackLo(__m128i a, __m128i b) {
  if constexpr (W == 1) return _mm_unpacklo_epi8(a, b);
  else if constexpr (W == 2) return _mm_unpacklo_epi16(a, b);
  else if constexpr (W == 4) return _mm_unpacklo_epi32(a, b);
  else if constexpr (W == 8) return _mm_unpacklo_epi64(a, b);
  else return a;
}
template <int W>
inline __m128i unpackHi(__m128i a, __m128i b) {
  if constexpr (W == 1) return _mm_unpackhi_epi8(a, b);
  else if constexpr (W == 2) return _mm_unpackhi_epi16(a, b);
  else if constexpr (W == 4) return _mm_unpackhi_epi32(a, b);
  else if constexpr (W == 8) return _mm_unpackhi_epi64(a, b);
  else return b;
}

// ---------------------------------------------------------------------------------------
// Transposes: dst[j * ds + i] = src[i * ss + j] for i < rows, j < cols; ds = rows and
// ss = cols for a whole matrix, other strides for a band of a larger one.

struct Matrix {
  Byte* dst;
  const Byte* src;
  Index rows, cols;
  Index ss, ds;
};

template <int W>
inline void transposeElements(const Matrix& m, Index i0, Index i1, Index j0, Index j1) {
  for (Index i = i0; i < i1; ++i) {
    for (Index j = j0; j < j1; ++j) copyElement<W>(m.dst + (j * m.ds + i) * W, m.src + (i * m.ss + j) * W);
  }
}

// One 4 x 4 tile with its top-left source element at (i, j).
template <int W>
inline void tile4(const Matrix& m, Index i, Index j) {
  const Byte* s = m.src + (i * m.ss + j) * W;
  Byte* d = m.dst + (j * m.ds + i) * W;
  const Index ss = m.ss * W, ds = m.ds * W;
  if constexpr (W == 1) {
    const __m128i a0 = _mm_unpacklo_epi8(load32(s), load32(s + ss));
    const __m128i a1 = _mm_unpacklo_epi8(load32(s + 2 * ss), load32(s + 3 * ss));
    const __m128i t = _mm_unpacklo_epi16(a0, a1);
    store32(d, _mm_cvtsi128_si32(t));
    store32(d + ds, _mm_extract_epi32(t, 1));
    store32(d + 2 * ds, _mm_extract_epi32(t, 2));
    store32(d + 3 * ds, _mm_extract_epi32(t, 3));
  } else if constexpr (W == 2) {
    const __m128i a0 = _mm_unpacklo_epi16(load64(s), load64(s + ss));
    const __m128i a1 = _mm_unpacklo_epi16(load64(s + 2 * ss), load64(s + 3 * ss));
    const __m128i c01 = _mm_unpacklo_epi32(a0, a1);
    const __m128i c23 = _mm_unpackhi_epi32(a0, a1);
    store64(d, c01);
    store64High(d + ds, c01);
    store64(d + 2 * ds, c23);
    store64High(d + 3 * ds, c23);
  } else {
    const __m128i r0 = load128(s), r1 = load128(s + ss), r2 = load128(s + 2 * ss), r3 = load128(s + 3 * ss);
    const __m128i t0 = _mm_unpacklo_epi32(r0, r1), t1 = _mm_unpackhi_epi32(r0, r1);
    const __m128i t2 = _mm_unpacklo_epi32(r2, r3), t3 = _mm_unpackhi_epi32(r2, r3);
    store128(d, _mm_unpacklo_epi64(t0, t2));
    store128(d + ds, _mm_unpackhi_epi64(t0, t2));
    store128(d + 2 * ds, _mm_unpacklo_epi64(t1, t3));
    store128(d + 3 * ds, _mm_unpackhi_epi64(t1, t3));
  }
}

// One 8 x 8 tile with its top-left source element at (i, j).
template <int W>
inline void tile8(const Matrix& m, Index i, Index j) {
  const Byte* s = m.src + (i * m.ss + j) * W;
  Byte* d = m.dst + (j * m.ds + i) * W;
  const Index ss = m.ss * W, ds = m.ds * W;
  if constexpr (W == 1) {
    const __m128i a0 = _mm_unpacklo_epi8(load64(s), load64(s + ss));
    const __m128i a1 = _mm_unpacklo_epi8(load64(s + 2 * ss), load64(s + 3 * ss));
    const __m128i a2 = _mm_unpacklo_epi8(load64(s + 4 * ss), load64(s + 5 * ss));
    const __m128i a3 = _mm_unpacklo_epi8(load64(s + 6 * ss), load64(s + 7 * ss));
    const __m128i b0 = _mm_unpacklo_epi16(a0, a1), b1 = _mm_unpackhi_epi16(a0, a1);
    const __m128i b2 = _mm_unpacklo_epi16(a2, a3), b3 = _mm_unpackhi_epi16(a2, a3);
    const __m128i c0 = _mm_unpacklo_epi32(b0, b2), c1 = _mm_unpackhi_epi32(b0, b2);
    const __m128i c2 = _mm_unpacklo_epi32(b1, b3), c3 = _mm_unpackhi_epi32(b1, b3);
    store64(d, c0);
    store64High(d + ds, c0);
    store64(d + 2 * ds, c1);
    store64High(d + 3 * ds, c1);
    store64(d + 4 * ds, c2);
    store64High(d + 5 * ds, c2);
    store64(d + 6 * ds, c3);
    store64High(d + 7 * ds, c3);
  } else if constexpr (W == 2) {
    __m128i r[8];
    #pragma GCC unroll 16
    for (int k = 0; k < 8; ++k) r[k] = load128(s + k * ss);
    const __m128i a0 = _mm_unpacklo_epi16(r[0], r[1]), a1 = _mm_unpackhi_epi16(r[0], r[1]);
    const __m128i a2 = _mm_unpacklo_epi16(r[2], r[3]), a3 = _mm_unpackhi_epi16(r[2], r[3]);
    const __m128i a4 = _mm_unpacklo_epi16(r[4], r[5]), a5 = _mm_unpackhi_epi16(r[4], r[5]);
    const __m128i a6 = _mm_unpacklo_epi16(r[6], r[7]), a7 = _mm_unpackhi_epi16(r[6], r[7]);
    const __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
    const __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
    const __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
    const __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
    store128(d, _mm_unpacklo_epi64(b0, b4));
    store128(d + ds, _mm_unpackhi_epi64(b0, b4));
    store128(d + 2 * ds, _mm_unpacklo_epi64(b1, b5));
    store128(d + 3 * ds, _mm_unpackhi_epi64(b1, b5));
    store128(d + 4 * ds, _mm_unpacklo_epi64(b2, b6));
    store128(d + 5 * ds, _mm_unpackhi_epi64(b2, b6));
    store128(d + 6 * ds, _mm_unpacklo_epi64(b3, b7));
    store128(d + 7 * ds, _mm_unpackhi_epi64(b3, b7));
  } else {
    __m256i r[8];
    #pragma GCC unroll 16
    for (int k = 0; k < 8; ++k) r[k] = load256(s + k * ss);
    const __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]), t1 = _mm256_unpackhi_epi32(r[0], r[1]);
    const __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]), t3 = _mm256_unpackhi_epi32(r[2], r[3]);
    const __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]), t5 = _mm256_unpackhi_epi32(r[4], r[5]);
    const __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]), t7 = _mm256_unpackhi_epi32(r[6], r[7]);
    // u_k holds column k in its low lane and column k + 4 in its high lane, for 4 rows.
    const __m256i u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
    const __m256i u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
    const __m256i u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
    const __m256i u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
    store256(d, lowLanes(u0, u4));
    store256(d + ds, lowLanes(u1, u5));
    store256(d + 2 * ds, lowLanes(u2, u6));
    store256(d + 3 * ds, lowLanes(u3, u7));
    store256(d + 4 * ds, highLanes(u0, u4));
    store256(d + 5 * ds, highLanes(u1, u5));
    store256(d + 6 * ds, highLanes(u2, u6));
    store256(d + 7 * ds, highLanes(u3, u7));
  }
}

// Whole 4 x 4 tiles, then the remaining columns and rows element by element. Tall
// matrices are walked by row blocks and wide ones by column blocks, so that the long
// side of the data streams through once.
template <int W>
void transpose4(const Matrix& m) {
  const Index rows = m.rows, cols = m.cols;
  if (rows <= 0 || cols <= 0) return;
  const Index r4 = rows & ~Index{3}, c4 = cols & ~Index{3};
  if (rows >= cols) {
    for (Index i = 0; i < r4; i += 4) {
      for (Index j = 0; j < c4; j += 4) tile4<W>(m, i, j);
      transposeElements<W>(m, i, i + 4, c4, cols);
    }
    transposeElements<W>(m, r4, rows, 0, cols);
  } else {
    for (Index j = 0; j < c4; j += 4) {
      for (Index i = 0; i < r4; i += 4) tile4<W>(m, i, j);
      transposeElements<W>(m, r4, rows, j, j + 4);
    }
    transposeElements<W>(m, 0, rows, c4, cols);
  }
}

// Whole 8 x 8 tiles; the remaining columns of those rows in 4-column strips, then column
// by column; the remaining rows in 4 x 4 tiles where four rows and columns remain, then
// element by element.
template <int W>
void transpose8(const Matrix& m) {
  const Index rows = m.rows, cols = m.cols;
  if (rows <= 0 || cols <= 0) return;
  const Index r8 = rows & ~Index{7}, c8 = cols & ~Index{7};
  const Index r4 = rows & ~Index{3}, c4 = cols & ~Index{3};
  if (rows >= cols) {
    for (Index i = 0; i < r8; i += 8) {
      Index j = 0;
      for (; j < c8; j += 8) tile8<W>(m, i, j);
      for (; j < c4; j += 4) {
        tile4<W>(m, i, j);
        tile4<W>(m, i + 4, j);
      }
      transposeElements<W>(m, i, i + 8, c4, cols);
    }
    for (Index i = r8; i < r4; i += 4) {
      for (Index j = 0; j < c4; j += 4) tile4<W>(m, i, j);
      transposeElements<W>(m, i, i + 4, c4, cols);
    }
    transposeElements<W>(m, r4, rows, 0, cols);
  } else {
    // The same tiles, visited column block by column block.
    for (Index j = 0; j < c8; j += 8) {
      Index i = 0;
      for (; i < r8; i += 8) tile8<W>(m, i, j);
      for (; i < r4; i += 4) {
        tile4<W>(m, i, j);
        tile4<W>(m, i, j + 4);
      }
      transposeElements<W>(m, r4, rows, j, j + 8);
    }
    for (Index j = c8; j < c4; j += 4) {
      for (Index i = 0; i < r4; i += 4) tile4<W>(m, i, j);
      transposeElements<W>(m, r4, rows, j, j + 4);
    }
    transposeElements<W>(m, 0, rows, c4, cols);
  }
}

// ---------------------------------------------------------------------------------------
// Interleaving 2, 4, 8 or 16 planes.

// Interleaves N vectors (one per plane) within each 128-bit lane: out[c] holds, in lane
// l, the c-th 16 bytes of the interleaved lane-l elements of every plane.
template <int W, int N, typename V>
inline void interleaveLanes(const V* in, V* out) {
  if constexpr (N == 1 || W >= 16) {
    #pragma GCC unroll 16
    for (int c = 0; c < N; ++c) out[c] = in[c];
  } else {
    V lo[N / 2], hi[N / 2];
    #pragma GCC unroll 16
    for (int g = 0; g < N / 2; ++g) {
      lo[g] = unpackLo<W>(in[2 * g], in[2 * g + 1]);
      hi[g] = unpackHi<W>(in[2 * g], in[2 * g + 1]);
    }
    interleaveLanes<2 * W, N / 2>(lo, out);
    interleaveLanes<2 * W, N / 2>(hi, out + N / 2);
  }
}

template <int W, int N>
void interleavePow2(Byte* dst, const Byte* src, Index len, Index stride) {
  constexpr Index kStep = 32 / W, kHalf = 16 / W;
  const Index planeBytes = stride * W;
  Index k = 0;
  for (; k + kStep <= len; k += kStep) {
    __m256i in[N], r[N];
    #pragma GCC unroll 16
    for (int p = 0; p < N; ++p) in[p] = load256(src + p * planeBytes + k * W);
    interleaveLanes<W, N>(in, r);
    // Lane 0 of every chunk comes first, then lane 1.
    Byte* o = dst + k * N * W;
    #pragma GCC unroll 16
    for (int t = 0; t < N / 2; ++t) {
      store256(o + 32 * t, lowLanes(r[2 * t], r[2 * t + 1]));
      store256(o + 32 * (t + N / 2), highLanes(r[2 * t], r[2 * t + 1]));
    }
  }
  if (k + kHalf <= len) {
    __m128i in[N], r[N];
    #pragma GCC unroll 16
    for (int p = 0; p < N; ++p) in[p] = load128(src + p * planeBytes + k * W);
    interleaveLanes<W, N>(in, r);
    Byte* o = dst + k * N * W;
    #pragma GCC unroll 16
    for (int c = 0; c < N; ++c) store128(o + 16 * c, r[c]);
    k += kHalf;
  }
  for (; k < len; ++k) {
    #pragma GCC unroll 16
    for (int p = 0; p < N; ++p) copyElement<W>(dst + (k * N + p) * W, src + (p * stride + k) * W);
  }
}

// ---------------------------------------------------------------------------------------
// Three planes: byte shuffles with constant masks, OR-ed together.

// Interleaved 16-byte chunk c (of the 96 bytes of one step) taken from plane q: chunks 0
// to 2 draw on the low 16 bytes of each plane, chunks 3 to 5 on the high 16 bytes.
template <int W>
constexpr std::array<std::array<std::array<Byte, 16>, 6>, 3> interleave3Masks() {
  std::array<std::array<std::array<Byte, 16>, 6>, 3> m{};
  #pragma GCC unroll 16
  for (int q = 0; q < 3; ++q) {
    #pragma GCC unroll 16
    for (int c = 0; c < 6; ++c) {
      for (int j = 0; j < 16; ++j) {
        const int o = c * 16 + j, e = o / W, b = o % W, pixel = e / 3, plane = e % 3;
        m[q][c][j] = plane == q ? static_cast<Byte>(pixel * W + b - 16 * (c / 3)) : Byte{0x80};
      }
    }
  }
  return m;
}

// Plane q's bytes in lane l of the planar output, drawn from chunk 3l + s of the
// interleaved input (s = 0, 1, 2).
template <int W>
constexpr std::array<std::array<std::array<Byte, 32>, 3>, 3> deinterleave3Masks() {
  std::array<std::array<std::array<Byte, 32>, 3>, 3> m{};
  #pragma GCC unroll 16
  for (int q = 0; q < 3; ++q) {
    #pragma GCC unroll 16
    for (int s = 0; s < 3; ++s) {
      for (int o = 0; o < 32; ++o) {
        const int lane = o / 16, pixel = o / W, b = o % W;
        const int in = (pixel * 3 + q) * W + b;
        m[q][s][o] = in / 16 - 3 * lane == s ? static_cast<Byte>(in % 16) : Byte{0x80};
      }
    }
  }
  return m;
}

template <int W>
constexpr auto kInterleave3 = interleave3Masks<W>();
template <int W>
constexpr auto kDeinterleave3 = deinterleave3Masks<W>();

template <int W>
void interleave3(Byte* dst, const Byte* src, Index len, Index stride) {
  constexpr Index kStep = 32 / W, kHalf = 16 / W;
  const auto& mk = kInterleave3<W>;
  const Byte *a = src, *b = src + stride * W, *c = src + 2 * stride * W;
  auto mask = [&](int q, int v) { return load256(mk[q][2 * v].data()); };
  const __m256i ma0 = mask(0, 0), mb0 = mask(1, 0), mc0 = mask(2, 0);
  const __m256i ma1 = mask(0, 1), mb1 = mask(1, 1), mc1 = mask(2, 1);
  const __m256i ma2 = mask(0, 2), mb2 = mask(1, 2), mc2 = mask(2, 2);
  Index k = 0;
  for (; k + kStep <= len; k += kStep) {
    const __m256i va = load256(a + k * W), vb = load256(b + k * W), vc = load256(c + k * W);
    // Each 128-bit lane of an output vector needs one 16-byte half of every plane.
    const __m256i la = load2x128(a + k * W, a + k * W), lb = load2x128(b + k * W, b + k * W);
    const __m256i lc = load2x128(c + k * W, c + k * W);
    const __m256i ha = load2x128(a + k * W + 16, a + k * W + 16), hb = load2x128(b + k * W + 16, b + k * W + 16);
    const __m256i hc = load2x128(c + k * W + 16, c + k * W + 16);
    auto mix = [](__m256i x, __m256i mx, __m256i y, __m256i my, __m256i z, __m256i mz) {
      return _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(x, mx), _mm256_shuffle_epi8(y, my)),
                             _mm256_shuffle_epi8(z, mz));
    };
    Byte* o = dst + k * 3 * W;
    store256(o, mix(la, ma0, lb, mb0, lc, mc0));
    store256(o + 32, mix(va, ma1, vb, mb1, vc, mc1));
    store256(o + 64, mix(ha, ma2, hb, mb2, hc, mc2));
  }
  if (k + kHalf <= len) {
    const __m128i va = load128(a + k * W), vb = load128(b + k * W), vc = load128(c + k * W);
    Byte* o = dst + k * 3 * W;
    #pragma GCC unroll 16
    for (int ch = 0; ch < 3; ++ch) {
      const __m128i x = _mm_or_si128(_mm_shuffle_epi8(va, load128(mk[0][ch].data())),
                                     _mm_shuffle_epi8(vb, load128(mk[1][ch].data())));
      store128(o + 16 * ch, _mm_or_si128(x, _mm_shuffle_epi8(vc, load128(mk[2][ch].data()))));
    }
    k += kHalf;
  }
  for (; k < len; ++k) {
    copyElement<W>(dst + (3 * k) * W, a + k * W);
    copyElement<W>(dst + (3 * k + 1) * W, b + k * W);
    copyElement<W>(dst + (3 * k + 2) * W, c + k * W);
  }
}

template <int W>
void deinterleave3(Byte* dst, const Byte* src, Index len, Index stride) {
  constexpr Index kStep = 32 / W, kHalf = 16 / W;
  const auto& mk = kDeinterleave3<W>;
  Byte *a = dst, *b = dst + stride * W, *c = dst + 2 * stride * W;
  __m256i m[3][3];
  #pragma GCC unroll 16
  for (int q = 0; q < 3; ++q) {
    #pragma GCC unroll 16
    for (int s = 0; s < 3; ++s) m[q][s] = load256(mk[q][s].data());
  }
  Index k = 0;
  for (; k + kStep <= len; k += kStep) {
    const Byte* in = src + k * 3 * W;
    // Chunks (0, 3), (1, 4) and (2, 5): lane l then holds chunks 3l, 3l + 1, 3l + 2.
    const __m256i x = load2x128(in, in + 48);
    const __m256i y = load2x128(in + 16, in + 64);
    const __m256i z = load2x128(in + 32, in + 80);
    auto plane = [&](int q) {
      return _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(x, m[q][0]), _mm256_shuffle_epi8(y, m[q][1])),
                             _mm256_shuffle_epi8(z, m[q][2]));
    };
    store256(a + k * W, plane(0));
    store256(b + k * W, plane(1));
    store256(c + k * W, plane(2));
  }
  if (k + kHalf <= len) {
    const Byte* in = src + k * 3 * W;
    const __m128i x = load128(in), y = load128(in + 16), z = load128(in + 32);
    auto plane = [&](int q) {
      const __m128i xy = _mm_or_si128(_mm_shuffle_epi8(x, load128(mk[q][0].data())),
                                      _mm_shuffle_epi8(y, load128(mk[q][1].data())));
      return _mm_or_si128(xy, _mm_shuffle_epi8(z, load128(mk[q][2].data())));
    };
    store128(a + k * W, plane(0));
    store128(b + k * W, plane(1));
    store128(c + k * W, plane(2));
    k += kHalf;
  }
  for (; k < len; ++k) {
    copyElement<W>(a + k * W, src + (3 * k) * W);
    copyElement<W>(b + k * W, src + (3 * k + 1) * W);
    copyElement<W>(c + k * W, src + (3 * k + 2) * W);
  }
}

// ---------------------------------------------------------------------------------------
// Deinterleaving 2 and 4 planes.

// Even and odd elements (of W = 1 or 2 bytes) of each 128-bit lane of a, then of b, packed
// per lane: lane l of the result holds those of a's lane l, then those of b's lane l.
template <int W, typename V>
inline V evens(V a, V b) {
  if constexpr (sizeof(V) == 32) {
    if constexpr (W == 1) {
      const __m256i m = _mm256_set1_epi16(0x00ff);
      return _mm256_packus_epi16(_mm256_and_si256(a, m), _mm256_and_si256(b, m));
    } else {
      const __m256i m = _mm256_set1_epi32(0xffff);
      return _mm256_packus_epi32(_mm256_and_si256(a, m), _mm256_and_si256(b, m));
    }
  } else {
    if constexpr (W == 1) {
      const __m128i m = _mm_set1_epi16(0x00ff);
      return _mm_packus_epi16(_mm_and_si128(a, m), _mm_and_si128(b, m));
    } else {
      const __m128i m = _mm_set1_epi32(0xffff);
      return _mm_packus_epi32(_mm_and_si128(a, m), _mm_and_si128(b, m));
    }
  }
}
template <int W, typename V>
inline V odds(V a, V b) {
  if constexpr (sizeof(V) == 32) {
    if constexpr (W == 1) return _mm256_packus_epi16(_mm256_srli_epi16(a, 8), _mm256_srli_epi16(b, 8));
    else return _mm256_packus_epi32(_mm256_srli_epi32(a, 16), _mm256_srli_epi32(b, 16));
  } else {
    if constexpr (W == 1) return _mm_packus_epi16(_mm_srli_epi16(a, 8), _mm_srli_epi16(b, 8));
    else return _mm_packus_epi32(_mm_srli_epi32(a, 16), _mm_srli_epi32(b, 16));
  }
}

// The inputs are loaded as [bytes 0-15, 32-47] and [16-31, 48-63] of the 64 bytes, so that
// the per-lane packing yields the output in order without a lane permute.
template <int W>
void deinterleave2(Byte* dst, const Byte* src, Index len, Index stride) {
  constexpr Index kStep = 32 / W, kHalf = 16 / W;
  Byte *a = dst, *b = dst + stride * W;
  Index k = 0;
  for (; k + kStep <= len; k += kStep) {
    const Byte* in = src + k * 2 * W;
    const __m256i x = load2x128(in, in + 32), y = load2x128(in + 16, in + 48);
    if constexpr (W == 4) {
      const __m256 fx = _mm256_castsi256_ps(x), fy = _mm256_castsi256_ps(y);
      store256(a + k * W, _mm256_castps_si256(_mm256_shuffle_ps(fx, fy, _MM_SHUFFLE(2, 0, 2, 0))));
      store256(b + k * W, _mm256_castps_si256(_mm256_shuffle_ps(fx, fy, _MM_SHUFFLE(3, 1, 3, 1))));
    } else {
      store256(a + k * W, evens<W>(x, y));
      store256(b + k * W, odds<W>(x, y));
    }
  }
  if (k + kHalf <= len) {
    const __m128i i0 = load128(src + k * 2 * W), i1 = load128(src + k * 2 * W + 16);
    if constexpr (W == 4) {
      const __m128 f0 = _mm_castsi128_ps(i0), f1 = _mm_castsi128_ps(i1);
      store128(a + k * W, _mm_castps_si128(_mm_shuffle_ps(f0, f1, _MM_SHUFFLE(2, 0, 2, 0))));
      store128(b + k * W, _mm_castps_si128(_mm_shuffle_ps(f0, f1, _MM_SHUFFLE(3, 1, 3, 1))));
    } else {
      store128(a + k * W, evens<W>(i0, i1));
      store128(b + k * W, odds<W>(i0, i1));
    }
    k += kHalf;
  }
  for (; k < len; ++k) {
    copyElement<W>(a + k * W, src + (2 * k) * W);
    copyElement<W>(b + k * W, src + (2 * k + 1) * W);
  }
}

// Two stages of even/odd separation (1- and 2-byte elements): planes 0 and 2 sit on the
// even elements, 1 and 3 on the odd ones. The 128 input bytes are loaded as lane pairs
// (0, 64), (16, 80), (32, 96), (48, 112) so that neither stage needs a lane permute.
template <int W>
void deinterleave4(Byte* dst, const Byte* src, Index len, Index stride) {
  static_assert(W == 1 || W == 2);
  constexpr Index kStep = 32 / W, kHalf = 16 / W;
  Byte* out[4] = {dst, dst + stride * W, dst + 2 * stride * W, dst + 3 * stride * W};
  Index k = 0;
  for (; k + kStep <= len; k += kStep) {
    const Byte* in = src + k * 4 * W;
    const __m256i x0 = load2x128(in, in + 64), y0 = load2x128(in + 16, in + 80);
    const __m256i x1 = load2x128(in + 32, in + 96), y1 = load2x128(in + 48, in + 112);
    const __m256i e0 = evens<W>(x0, y0), e1 = evens<W>(x1, y1);
    const __m256i o0 = odds<W>(x0, y0), o1 = odds<W>(x1, y1);
    store256(out[0] + k * W, evens<W>(e0, e1));
    store256(out[1] + k * W, evens<W>(o0, o1));
    store256(out[2] + k * W, odds<W>(e0, e1));
    store256(out[3] + k * W, odds<W>(o0, o1));
  }
  if (k + kHalf <= len) {
    const Byte* in = src + k * 4 * W;
    const __m128i i0 = load128(in), i1 = load128(in + 16), i2 = load128(in + 32), i3 = load128(in + 48);
    const __m128i e0 = evens<W>(i0, i1), e1 = evens<W>(i2, i3);
    const __m128i o0 = odds<W>(i0, i1), o1 = odds<W>(i2, i3);
    store128(out[0] + k * W, evens<W>(e0, e1));
    store128(out[1] + k * W, evens<W>(o0, o1));
    store128(out[2] + k * W, odds<W>(e0, e1));
    store128(out[3] + k * W, odds<W>(o0, o1));
    k += kHalf;
  }
  for (; k < len; ++k) {
    #pragma GCC unroll 16
    for (int p = 0; p < 4; ++p) copyElement<W>(out[p] + k * W, src + (4 * k + p) * W);
  }
}

// Plane counts whose pixel is a whole number of 16-byte parts (N * W = 16 g): for each
// part, the unpack network of the interleaving transposes the 16 / W pixels held in lane
// 0 and the next 16 / W in lane 1, giving 32 contiguous bytes of every plane of the part.
template <int W, int N>
void deinterleaveParts(Byte* dst, const Byte* src, Index len, Index stride) {
  constexpr int kPixels = 16 / W;  // per lane
  constexpr int kParts = N * W / 16;
  static_assert(kParts >= 1 && N * W % 16 == 0);
  constexpr Index kStep = 2 * kPixels, kPixelBytes = N * W;
  Index k = 0;
  for (; k + kStep <= len; k += kStep) {
    const Byte* in = src + k * kPixelBytes;
    for (int g = 0; g < kParts; ++g) {
      __m256i v[kPixels], r[kPixels];
      #pragma GCC unroll 16
      for (int i = 0; i < kPixels; ++i) {
        v[i] = load2x128(in + i * kPixelBytes + 16 * g, in + (kPixels + i) * kPixelBytes + 16 * g);
      }
      interleaveLanes<W, kPixels>(v, r);
      #pragma GCC unroll 16
      for (int c = 0; c < kPixels; ++c) store256(dst + ((g * kPixels + c) * stride + k) * W, r[c]);
    }
  }
  if (k + kPixels <= len) {
    const Byte* in = src + k * kPixelBytes;
    for (int g = 0; g < kParts; ++g) {
      __m128i v[kPixels], r[kPixels];
      #pragma GCC unroll 16
      for (int i = 0; i < kPixels; ++i) v[i] = load128(in + i * kPixelBytes + 16 * g);
      interleaveLanes<W, kPixels>(v, r);
      #pragma GCC unroll 16
      for (int c = 0; c < kPixels; ++c) store128(dst + ((g * kPixels + c) * stride + k) * W, r[c]);
    }
    k += kPixels;
  }
  for (; k < len; ++k) {
    #pragma GCC unroll 16
    for (int p = 0; p < N; ++p) copyElement<W>(dst + (p * stride + k) * W, src + (k * N + p) * W);
  }
}

// Eight planes of bytes: a pair of pixels fills 16 bytes, so the network transposes 16
// pixel pairs per lane into 16 half-planes (even pixels of planes 0-7, then odd pixels),
// and a final unpack merges the even and odd pixels of each plane. The pixels after the
// last whole step of 64 go through the 8 x 8 tiles.
void deinterleave8Bytes(Byte* dst, const Byte* src, Index len, Index stride) {
  constexpr Index kStep = 64;
  Index k = 0;
  for (; k + kStep <= len; k += kStep) {
    const Byte* in = src + k * 8;
    __m256i v[16], r[16];
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) v[i] = load2x128(in + 16 * i, in + 16 * (16 + i));
    interleaveLanes<1, 16>(v, r);
#pragma GCC unroll 8
    for (int c = 0; c < 8; ++c) {
      const __m256i lo = _mm256_unpacklo_epi8(r[c], r[c + 8]), hi = _mm256_unpackhi_epi8(r[c], r[c + 8]);
      Byte* out = dst + c * stride + k;
      store256(out, lowLanes(lo, hi));
      store256(out + 32, highLanes(lo, hi));
    }
  }
  transpose8<1>(Matrix{dst + k, src + k * 8, len - k, 8, 8, stride});
}

// ---------------------------------------------------------------------------------------
// Dispatch on the plane count.

// Interleaves pixels [0, len) of planes that lie `stride` elements apart into dst.
template <int W>
void interleaveRange(Byte* dst, const Byte* src, Index len, Index stride, uint32_t planes) {
  switch (planes) {
    case 0:
      return;
    case 1:
      std::memcpy(dst, src, static_cast<size_t>(len) * W);
      return;
    case 2:
      return interleavePow2<W, 2>(dst, src, len, stride);
    case 3:
      return interleave3<W>(dst, src, len, stride);
    case 4:
      return interleavePow2<W, 4>(dst, src, len, stride);
    case 5:
    case 6:
    case 7:
      return transpose4<W>(Matrix{dst, src, planes, len, stride, planes});
    case 8:
      return interleavePow2<W, 8>(dst, src, len, stride);
    case 16:
      return interleavePow2<W, 16>(dst, src, len, stride);
    default:
      return transpose8<W>(Matrix{dst, src, planes, len, stride, planes});
  }
}

// De-interleaves pixels [0, len) into planes that lie `stride` elements apart in dst.
template <int W>
void deinterleaveRange(Byte* dst, const Byte* src, Index len, Index stride, uint32_t planes) {
  switch (planes) {
    case 0:
      return;
    case 1:
      std::memcpy(dst, src, static_cast<size_t>(len) * W);
      return;
    case 2:
      return deinterleave2<W>(dst, src, len, stride);
    case 3:
      return deinterleave3<W>(dst, src, len, stride);
    case 4:
      if constexpr (W == 4) return deinterleaveParts<W, 4>(dst, src, len, stride);
      else return deinterleave4<W>(dst, src, len, stride);
    case 5:
    case 6:
    case 7:
      return transpose4<W>(Matrix{dst, src, len, planes, planes, stride});
    case 8:
      if constexpr (W >= 2) return deinterleaveParts<W, 8>(dst, src, len, stride);
      else return deinterleave8Bytes(dst, src, len, stride);
    case 16:
      return deinterleaveParts<W, 16>(dst, src, len, stride);
    default:
      return transpose8<W>(Matrix{dst, src, len, planes, planes, stride});
  }
}

// Pixels per staged band: a multiple of 64 whose band fits the staging area, or 0 when
// not even 64 pixels fit.
Index bandPixels(int64_t pixelBytes) {
  return (streaming::kStageBytes / pixelBytes) & ~Index{63};
}

// Large images are interleaved band by band into a staging area in the cache and copied
// out around the caches; the source is read once either way.
template <int W>
void interleaveWidth(Byte* dst, const Byte* src, Index len, uint32_t planes) {
  if (len <= 0 || planes == 0) return;
  const int64_t pixelBytes = int64_t{planes} * W;
  const Index band = bandPixels(pixelBytes);
  if (planes < 2 || len * pixelBytes < streaming::kThresholdBytes || band == 0) {
    return interleaveRange<W>(dst, src, len, len, planes);
  }
  alignas(64) Byte stage[streaming::kStageBytes];
  for (Index k = 0; k < len; k += band) {
    const Index n = std::min(band, len - k);
    interleaveRange<W>(stage, src + k * W, n, len, planes);
    streaming::copy(dst + k * pixelBytes, stage, n * pixelBytes);
  }
  streaming::finish();
}

// De-interleaving writes one stream per plane; those are faster through the caches than
// around them, so it is never staged.
template <int W>
void deinterleaveWidth(Byte* dst, const Byte* src, Index len, uint32_t planes) {
  if (len <= 0) return;
  deinterleaveRange<W>(dst, src, len, len, planes);
}

template <typename T>
constexpr void checkWidth() {
  static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4, "element width must be 1, 2 or 4 bytes");
}

}  // namespace

template <typename T>
void interleavePlanes(T* dst, const T* src, int32_t rows, int32_t cols, uint32_t planes) {
  checkWidth<T>();
  interleaveWidth<sizeof(T)>(reinterpret_cast<Byte*>(dst), reinterpret_cast<const Byte*>(src),
                             Index{rows} * Index{cols}, planes);
}

template <typename T>
void deinterleavePlanes(T* dst, const T* src, int32_t rows, int32_t cols, uint32_t planes) {
  checkWidth<T>();
  deinterleaveWidth<sizeof(T)>(reinterpret_cast<Byte*>(dst), reinterpret_cast<const Byte*>(src),
                               Index{rows} * Index{cols}, planes);
}

template <typename T>
void transpose4x4Blocked(T* dst, const T* src, int32_t rows, int32_t cols) {
  checkWidth<T>();
  transpose4<sizeof(T)>(Matrix{reinterpret_cast<Byte*>(dst), reinterpret_cast<const Byte*>(src), rows, cols, cols, rows});
}

template <typename T>
void transpose8x8Blocked(T* dst, const T* src, int32_t rows, int32_t cols) {
  checkWidth<T>();
  transpose8<sizeof(T)>(Matrix{reinterpret_cast<Byte*>(dst), reinterpret_cast<const Byte*>(src), rows, cols, cols, rows});
}

#define VEKTON_LAYOUT_INSTANCES(T)                                                          \
  template void interleavePlanes<T>(T*, const T*, int32_t, int32_t, uint32_t);   \
  template void deinterleavePlanes<T>(T*, const T*, int32_t, int32_t, uint32_t); \
  template void transpose4x4Blocked<T>(T*, const T*, int32_t, int32_t);          \
  template void transpose8x8Blocked<T>(T*, const T*, int32_t, int32_t);

VEKTON_LAYOUT_INSTANCES(int8_t)
VEKTON_LAYOUT_INSTANCES(uint8_t)
VEKTON_LAYOUT_INSTANCES(int16_t)
VEKTON_LAYOUT_INSTANCES(uint16_t)
VEKTON_LAYOUT_INSTANCES(int32_t)
VEKTON_LAYOUT_INSTANCES(uint32_t)
VEKTON_LAYOUT_INSTANCES(float)

#undef VEKTON_LAYOUT_INSTANCES

}  // namespace norvalis
