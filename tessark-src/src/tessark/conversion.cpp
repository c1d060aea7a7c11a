#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "basekit/log.h"
#include "lines.h"
#include "tessark/iter.h"

namespace norvalis::tessark {

namespace {

// Truncates n floats to int32 by the value rules: NaN and values outside the 32-bit range
// give INT32_MIN, which is what the SSE2 truncating conversions produce.
void truncBlock(const float* in, int32_t* out, int64_t n) {
  int64_t i = 0;
#if defined(__SSE2__)
  for (; i + 4 <= n; i += 4) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_cvttps_epi32(_mm_loadu_ps(in + i)));
  }
#endif
  for (; i < n; ++i) out[i] = truncToInt32(in[i]);
}

void truncBlock(const double* in, int32_t* out, int64_t n) {
  int64_t i = 0;
#if defined(__SSE2__)
  for (; i + 2 <= n; i += 2) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_cvttpd_epi32(_mm_loadu_pd(in + i)));
  }
#endif
  for (; i < n; ++i) out[i] = truncToInt32(in[i]);
}

// Dense float source into an integer type narrower than 64 bits: truncate a block to
// int32, then keep the low bits.
template <ScalarType S, ScalarType T>
void convertDenseFloatToNarrow(StorageOf<T>* out, const StorageOf<S>* in, int64_t n) {
  if constexpr (T == ScalarType::int32) {
    truncBlock(in, out, n);
#if defined(__SSE2__)
  } else if constexpr (S == ScalarType::float32 && sizeof(StorageOf<T>) == 1) {
    // Sixteen at a time: truncate, keep the low byte of each lane, pack without saturation.
    const __m128i lowByte = _mm_set1_epi32(0xFF);
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
      __m128i a = _mm_and_si128(_mm_cvttps_epi32(_mm_loadu_ps(in + i)), lowByte);
      __m128i b = _mm_and_si128(_mm_cvttps_epi32(_mm_loadu_ps(in + i + 4)), lowByte);
      __m128i c = _mm_and_si128(_mm_cvttps_epi32(_mm_loadu_ps(in + i + 8)), lowByte);
      __m128i d = _mm_and_si128(_mm_cvttps_epi32(_mm_loadu_ps(in + i + 12)), lowByte);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                       _mm_packus_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d)));
    }
    for (; i < n; ++i) out[i] = convertValue<S, T>(in[i]);
#endif
  } else {
    constexpr int64_t kBlock = 256;
    int32_t tmp[kBlock];
    for (int64_t done = 0; done < n; done += kBlock) {
      const int64_t m = std::min(kBlock, n - done);
      truncBlock(in + done, tmp, m);
      for (int64_t i = 0; i < m; ++i) out[done + i] = static_cast<StorageOf<T>>(tmp[i]);
    }
  }
}

// Converts n source elements, `srcStep` bytes apart, into n consecutive results.
template <ScalarType S, ScalarType T>
void convertRun(StorageOf<T>* out, const char* in, int64_t srcStep, int64_t n) {
  using From = StorageOf<S>;
  if (srcStep == static_cast<int64_t>(sizeof(From))) {
    const auto* src = reinterpret_cast<const From*>(in);
    if constexpr (isFloatingType(S) && !isFloatingType(T) && T != ScalarType::int64 && T != ScalarType::bool_) {
      convertDenseFloatToNarrow<S, T>(out, src, n);
    } else {
      for (int64_t i = 0; i < n; ++i) out[i] = convertValue<S, T>(src[i]);
    }
    return;
  }
  for (int64_t i = 0; i < n; ++i) {
    From v;
    std::memcpy(&v, in + i * srcStep, sizeof(v));
    out[i] = convertValue<S, T>(v);
  }
}

// One tile of a strided source (see walkTiles). With a dense destination row the tile is
// first gathered into a dense block and each row converted as a dense run; every element
// converts on its own either way, so the results are those of the run walk.
template <ScalarType S, ScalarType T>
void convertTile(char* d, int64_t dRow, int64_t dCol, const char* s, int64_t sRow, int64_t sCol, int64_t rows,
                 int64_t cols) {
  using From = StorageOf<S>;
  using To = StorageOf<T>;
  constexpr auto sz = static_cast<int64_t>(sizeof(From));
  if (dCol == static_cast<int64_t>(sizeof(To))) {
    alignas(64) char block[kTileSide * kTileSide * sizeof(From)];
    copyTileKernels[static_cast<uint8_t>(S)](block, cols * sz, sz, s, sRow, sCol, rows, cols);
    for (int64_t r = 0; r < rows; ++r) {
      convertRun<S, T>(reinterpret_cast<To*>(d + r * dRow), block + r * cols * sz, sz, cols);
    }
    return;
  }
  for (int64_t r = 0; r < rows; ++r) {
    char* dr = d + r * dRow;
    const char* sr = s + r * sRow;
    for (int64_t c = 0; c < cols; ++c) {
      const To v = convertValue<S, T>(detail::load<From>(sr + c * sCol));
      std::memcpy(dr + c * dCol, &v, sizeof(v));
    }
  }
}

// One of the 64 conversion routines: a fresh row-major tensor of type T holding the
// elements of `src` (of type S) in logical order.
template <ScalarType S, ScalarType T>
Tensor convertKernel(const Tensor& src, TensorOptions options) {
  Tensor out(src.shape().data(), static_cast<int>(src.ndim()), options);
  if (!out.defined()) return out;
  TileWalk walk;
  if (planTileWalk(out, src.shape(), src.strides(), detail::logicalOrigin(src), src.itemsize(), walk)) {
    walkTiles(walk, [](char* d, int64_t dRow, int64_t dCol, const char* s, int64_t sRow, int64_t sCol, int64_t rows,
                       int64_t cols) { convertTile<S, T>(d, dRow, dCol, s, sRow, sCol, rows, cols); });
    return out;
  }
  IterImpl<> in(src, true);
  const IterImpl<> end(src, false);
  auto* o = static_cast<StorageOf<T>*>(out.data());
  walkRuns(
      end,
      [&](int64_t n) {
        convertRun<S, T>(o, static_cast<const char*>(in.ptr()), in.step(), n);
        o += n;
      },
      in);
  return out;
}

template <ScalarType S>
Tensor convertFrom(const Tensor& src, TensorOptions options) {
  switch (options.type()) {
    case ScalarType::uint8: return convertKernel<S, ScalarType::uint8>(src, options);
    case ScalarType::int8: return convertKernel<S, ScalarType::int8>(src, options);
    case ScalarType::int16: return convertKernel<S, ScalarType::int16>(src, options);
    case ScalarType::int32: return convertKernel<S, ScalarType::int32>(src, options);
    case ScalarType::int64: return convertKernel<S, ScalarType::int64>(src, options);
    case ScalarType::float32: return convertKernel<S, ScalarType::float32>(src, options);
    case ScalarType::float64: return convertKernel<S, ScalarType::float64>(src, options);
    case ScalarType::bool_: return convertKernel<S, ScalarType::bool_>(src, options);
    default: break;
  }
  SPDLOG_ERROR("to: cannot convert to dtype \"{}\"", scalarTypeName(options.type()));
  return Tensor();
}

}  // namespace

Tensor Tensor::to(TensorOptions options) const {
  if (!options.dtype.has_value() || *options.dtype == dtype()) return *this;
  switch (dtype()) {
    case ScalarType::uint8: return convertFrom<ScalarType::uint8>(*this, options);
    case ScalarType::int8: return convertFrom<ScalarType::int8>(*this, options);
    case ScalarType::int16: return convertFrom<ScalarType::int16>(*this, options);
    case ScalarType::int32: return convertFrom<ScalarType::int32>(*this, options);
    case ScalarType::int64: return convertFrom<ScalarType::int64>(*this, options);
    case ScalarType::float32: return convertFrom<ScalarType::float32>(*this, options);
    case ScalarType::float64: return convertFrom<ScalarType::float64>(*this, options);
    case ScalarType::bool_: return convertFrom<ScalarType::bool_>(*this, options);
    default: break;
  }
  SPDLOG_ERROR("to: cannot convert from dtype \"{}\"", scalarTypeName(dtype()));
  return Tensor();
}

Tensor Tensor::clone() const {
  Tensor out(mShape.data(), static_cast<int>(mShape.size()), mOptions);
  if (!out.defined()) return out;
  out.copy_(*this);
  return out;
}

Tensor Tensor::contiguous() const {
  if (isContiguous()) return *this;
  return clone();
}

}  // namespace norvalis::tessark
