/*
 * Walks tensor memory in contiguous blocks and copies elements between tensors, with broadcasting.
 * IterCore merges trailing dimensions whose strides chain into one block, then steps through the
 * outer dimensions like an odometer. Broadcast dimensions get stride 0 from ratio vectors made by
 * the broadcastShapes helpers. copy_ checks types and broadcastability, then moves 2-D tiles
 * planned by planTileWalk when the byte spans do not overlap and a last dimension is strided;
 * otherwise it copies run by run through walkRuns with per-type kernels chosen by ScalarType
 * ordinal.
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

#include "basekit/log.h"
#include "lines.h"
#include "tessark/iter.h"

namespace norvalis::tessark {

// ---------------------------------------------------------------------------------------
// IterCore

ContiguousBlock IterCore::findContiguousBlock(const Tensor& t, bool useLastStride,
                                              const std::vector<int64_t>* ratio) {
  const auto& shape = t.shape();
  const auto& strides = t.strides();
  const int64_t n = t.ndim();
  if (n == 0) return {t.itemsize(), 0, t.itemsize()};
  int64_t step = t.itemsize();
  // A nonzero last stride becomes the step, so a strided last dimension still forms a block of
  // elements that are step bytes apart. A zero last stride falls back to the item size.
  if (useLastStride && strides[n - 1] != 0) step = strides[n - 1];
  int64_t d = step;
  int64_t i = n - 1;
  // For example, shape [2, 3, 4] with strides [48, 16, 4] and item size 4 merges into one 96-byte
  // block at firstDim 0. Shape [3, 2] with strides [4, 12] gives step 12, firstDim 1 and 24 bytes.
  for (; i >= 0; --i) {
    if (strides[i] != d) break;
    // A broadcast dimension stops the merge, since its stride is later replaced by 0.
    if (ratio != nullptr && (*ratio)[i] != 1) break;
    d *= shape[i];
  }
  return {step, static_cast<int32_t>(i + 1), d};
}

IterCore::IterCore(const Tensor& t, bool start, const std::vector<int64_t>* ratio, int blockMultiplier)
    : mShape(t.shape()), mStrides(t.strides()), mIndex(t.shape().size(), 0) {
  const auto base = reinterpret_cast<uintptr_t>(t.data());
  const int64_t n = t.ndim();
  // A ratio of the wrong length is dropped after logging, and the tensor is then walked without
  // broadcasting.
  if (ratio != nullptr && static_cast<int64_t>(ratio->size()) != n) {
    SPDLOG_ERROR("Ratio of {} entries for a tensor of {} dimensions is ignored.", ratio->size(), n);
    ratio = nullptr;
  }
  // Empty tensors and zero ratios return early with only mPosition set; no block is prepared.
  if (n > 0 && t.numel() == 0) {
    mPosition = base;
    return;
  }
  if (ratio != nullptr && !ratio->empty()) {
    bool zero = std::any_of(ratio->begin(), ratio->end(), [](int64_t r) { return r == 0; });
    if (zero) {
      mPosition = base;
      return;
    }
  }
  if (n == 0) {
    mShape.push_back(1);
    mStrides.push_back(t.itemsize());
    mIndex.push_back(0);
    mBlockDim = 0;
    mBlockBytes = t.itemsize();
    mStep = static_cast<int64_t>(blockMultiplier) * t.itemsize();
  } else {
    ContiguousBlock b = findContiguousBlock(t, true, ratio);
    mBlockBytes = b.numBytes;
    mBlockDim = b.firstDim;
    mStep = b.step * blockMultiplier;
  }
  if (ratio != nullptr) {
    for (size_t i = 0; i < ratio->size(); ++i) {
      int64_t r = (*ratio)[i];
      if (r == 1) continue;
      // Only a size-1 dimension can be repeated: its size becomes r and its stride 0, so each step
      // rereads the same bytes.
      if (mShape[i] == 1) {
        mShape[i] = r;
        mStrides[i] = 0;
      } else {
        SPDLOG_ERROR("Both ratio ({}) and shape({}) are not 1.", r, mShape[i]);
      }
    }
  }
  if (start) {
    mPosition = base;
    // data() is the lowest address. Subtracting each negative stride times (size - 1) moves the
    // start up to logical element 0.
    for (int64_t i = 0; i < n; ++i) {
      if (mStrides[i] < 0) mPosition -= static_cast<uintptr_t>(mStrides[i] * (mShape[i] - 1));
    }
  } else {
    // An end iterator is marked by position 0, which is the same value nextBlock sets after the
    // last block.
    mPosition = 0;
    mIndex[0] = mShape[0];
  }
  mBlockEnd = mPosition + static_cast<uintptr_t>(mBlockBytes);
  // When no dimension merged (a zero last stride or a broadcast last dimension), the block is one
  // element. A trailing dimension of size 1 and stride mStep is then appended so nextBlock can
  // read dimension i + 1.
  if (mBlockDim == static_cast<int32_t>(mShape.size())) {
    mShape.push_back(1);
    mStrides.push_back(mStep);
  }
}

// Each step adds mStrides[i] and takes back mStrides[i + 1] * mShape[i + 1], so it reaches the
// next block start only when mPosition sits at the current block's end. For example, with shape
// [2, 3], strides [16, 4] and 12-byte blocks, the position moves from 12 by 16 - 12 = 4, to 16.
void IterCore::nextBlock() {
  int64_t i = static_cast<int64_t>(mBlockDim) - 1;
  // With no outer dimension, the single block is the whole walk.
  if (i < 0) {
    mPosition = 0;
    return;
  }
  for (; i >= 0; --i) {
    mPosition += static_cast<uintptr_t>(mStrides[i] - mStrides[i + 1] * mShape[i + 1]);
    if (++mIndex[i] < mShape[i]) {
      mBlockEnd = mPosition + static_cast<uintptr_t>(mBlockBytes);
      return;
    }
    // A finished dimension resets to 0 and carries into the next outer one; past the outermost,
    // position 0 marks the end.
    mIndex[i] = 0;
  }
  mPosition = 0;
}

// ---------------------------------------------------------------------------------------
// Broadcasting

bool broadcastShapes(const int64_t* a, int na, const int64_t* b, int nb, std::vector<int64_t>& ratioA,
                     std::vector<int64_t>& ratioB, std::vector<int64_t>& shape) {
  ratioA.reserve(std::max(na, 0));
  ratioB.reserve(std::max(na, 0));
  shape.reserve(std::max(na, 0));
  // Dimensions are paired from the last and the loop stops at the shorter shape, so leading
  // dimensions of the longer one are not included. For example, a [3, 1] and b [1, 4] give ratioA
  // [1, 4], ratioB [3, 1] and shape [3, 4].
  for (int i = na - 1, j = nb - 1; i >= 0 && j >= 0; --i, --j) {
    int64_t x = a[i], y = b[j];
    if (x == y) {
      ratioA.push_back(1), ratioB.push_back(1), shape.push_back(x);
    } else if (x == 1) {
      ratioA.push_back(y), ratioB.push_back(1), shape.push_back(y);
    } else if (y == 1) {
      ratioA.push_back(1), ratioB.push_back(x), shape.push_back(x);
    } else {
      return false;
    }
  }
  std::reverse(ratioA.begin(), ratioA.end());
  std::reverse(ratioB.begin(), ratioB.end());
  std::reverse(shape.begin(), shape.end());
  return true;
}

bool broadcastShapes(const int64_t* a, int na, const int64_t* b, int nb, const int64_t* third, int nThird,
                     std::vector<int64_t>& ratioA, std::vector<int64_t>& ratioB,
                     std::vector<int64_t>& ratioThird, std::vector<int64_t>& shape) {
  for (auto* v : {&ratioA, &ratioB, &ratioThird, &shape}) v->reserve(std::max(na, 0));
  // The common size is the one non-1 size among the three, or 1 if all are 1, and two different
  // non-1 sizes fail. For example, sizes {1, 5, 5} give ratios {5, 1, 1}.
  for (int i = na - 1, j = nb - 1, k = nThird - 1; i >= 0 && j >= 0 && k >= 0; --i, --j, --k) {
    const int64_t sizes[3] = {a[i], b[j], third[k]};
    int64_t result = 1;
    for (int64_t s : sizes) {
      if (s == 1) continue;
      if (result != 1 && s != result) return false;
      result = s;
    }
    ratioA.push_back(sizes[0] == result ? 1 : result);
    ratioB.push_back(sizes[1] == result ? 1 : result);
    ratioThird.push_back(sizes[2] == result ? 1 : result);
    shape.push_back(result);
  }
  for (auto* v : {&ratioA, &ratioB, &ratioThird, &shape}) std::reverse(v->begin(), v->end());
  return true;
}

bool isBroadcastableTo(const int64_t* target, int nTarget, const int64_t* src, int nSrc,
                       std::vector<int64_t>& ratio) {
  // Only the source may broadcast, and ratio gets one entry per source dimension.
  if (nSrc > nTarget) return false;
  ratio.reserve(std::max(nTarget, 0));
  for (int i = nTarget - 1, j = nSrc - 1; i >= 0 && j >= 0; --i, --j) {
    if (target[i] == src[j]) {
      ratio.push_back(1);
    } else if (src[j] == 1) {
      ratio.push_back(target[i]);
    } else {
      return false;
    }
  }
  std::reverse(ratio.begin(), ratio.end());
  return true;
}

// ---------------------------------------------------------------------------------------
// Tiled walks

std::vector<int64_t> broadcastStrides(const Tensor& src, const std::vector<int64_t>* ratio) {
  std::vector<int64_t> strides(src.strides());
  if (ratio == nullptr || ratio->size() != strides.size()) return strides;
  for (size_t i = 0; i < strides.size(); ++i) {
    // Repeated dimensions get stride 0 so the tile walk rereads the same source bytes.
    if ((*ratio)[i] != 1) strides[i] = 0;
  }
  return strides;
}

bool spansOverlap(const Tensor& a, const Tensor& b) {
  if (a.numel() == 0 || b.numel() == 0) return false;
  // A span runs from data(), the lowest address, to one item past the farthest element, so
  // interleaved strided tensors count as overlapping.
  auto span = [](const Tensor& t) {
    auto lo = reinterpret_cast<uintptr_t>(t.data());
    uintptr_t hi = lo + t.itemsize();
    for (int64_t k = 0; k < t.ndim(); ++k) {
      const int64_t s = t.strides()[k];
      hi += static_cast<uintptr_t>((s < 0 ? -s : s) * (t.shape()[k] - 1));
    }
    return std::pair<uintptr_t, uintptr_t>(lo, hi);
  };
  const auto [alo, ahi] = span(a);
  const auto [blo, bhi] = span(b);
  return alo < bhi && blo < ahi;
}

// The row dimension is the one where the strided side is densest. For example, dst [3, 4] with
// strides [16, 4] and src strides [4, 12], item size 4, gives rows 3, cols 4, sRow 4 and dCol 4,
// the transpose case copyTile handles with SSE.
bool planTileWalk(const Tensor& dst, const std::vector<int64_t>& srcShape, const std::vector<int64_t>& sStrides,
                  const char* srcOrigin, int64_t sItem, TileWalk& walk) {
  const int64_t n = dst.ndim();
  const auto& shape = dst.shape();
  const auto& dStrides = dst.strides();
  // A false return sends copy_ to the run walk.
  if (n < 2 || static_cast<int64_t>(sStrides.size()) != n || srcShape != shape) return false;
  if (dst.numel() == 0) return false;
  const int64_t last = n - 1;
  if (shape[last] < 2) return false;
  // A destination that repeats elements keeps the run walk's order of writes.
  for (int64_t k = 0; k < n; ++k) {
    if (dStrides[k] == 0 && shape[k] > 1) return false;
  }
  const bool srcStrided = std::abs(sStrides[last]) != sItem;
  const bool dstStrided = std::abs(dStrides[last]) != dst.itemsize();
  if (!srcStrided && !dstStrided) return false;
  // The source's strides pick the row dimension when its last dimension is strided; otherwise the
  // destination's strides pick it.
  const std::vector<int64_t>& x = srcStrided ? sStrides : dStrides;
  int64_t row = -1;
  int64_t best = std::abs(x[last]);
  for (int64_t k = 0; k < last; ++k) {
    if (shape[k] >= 2 && x[k] != 0 && std::abs(x[k]) < best) {
      row = k;
      best = std::abs(x[k]);
    }
  }
  if (row < 0) return false;
  walk.dst = const_cast<char*>(detail::logicalOrigin(dst));
  walk.src = srcOrigin;
  walk.rows = shape[row];
  walk.cols = shape[last];
  walk.dRow = dStrides[row];
  walk.dCol = dStrides[last];
  walk.sRow = sStrides[row];
  walk.sCol = sStrides[last];
  walk.outerShape.clear();
  walk.dOuter.clear();
  walk.sOuter.clear();
  // Size-1 dimensions are skipped; the rest are looped outside each tile using both sides'
  // strides.
  for (int64_t k = 0; k < last; ++k) {
    if (k == row || shape[k] == 1) continue;
    walk.outerShape.push_back(shape[k]);
    walk.dOuter.push_back(dStrides[k]);
    walk.sOuter.push_back(sStrides[k]);
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// Element copy

namespace {

template <size_t N>
void copyOne(void* dst, const void* src) {
  std::memcpy(dst, src, N);
}

template <size_t N>
void copyRun(void* dst, int64_t dstStep, const void* src, int64_t srcStep, int64_t n) {
  constexpr auto e = static_cast<int64_t>(N);
  auto* d = static_cast<char*>(dst);
  auto* s = static_cast<const char*>(src);
  // Equal dense steps make the run one span, moved with memmove, which tolerates overlap. For a
  // negative step both pointers start at the highest element, so they drop by (n - 1) items; for n
  // = 3 and item size 4, that is 8 bytes.
  if (dstStep == srcStep && (dstStep == e || dstStep == -e)) {
    // Both runs cover the same gap-free span in the same direction.
    if (dstStep < 0) {
      d -= (n - 1) * e;
      s -= (n - 1) * e;
    }
    std::memmove(d, s, static_cast<size_t>(n) * N);
    return;
  }
  if (dstStep == e) {
    for (int64_t i = 0; i < n; ++i) std::memcpy(d + i * e, s + i * srcStep, N);
    return;
  }
  for (int64_t i = 0; i < n; ++i) std::memcpy(d + i * dstStep, s + i * srcStep, N);
}

// One tile of elements of N bytes. With a 4-byte element, a destination row that is
// dense and a source column that is dense (a transpose), 4x4 blocks move through SSE
// registers; the rest goes one element at a time.
template <size_t N>
void copyTile(char* d, int64_t dRow, int64_t dCol, const char* s, int64_t sRow, int64_t sCol, int64_t rows,
              int64_t cols) {
  constexpr auto e = static_cast<int64_t>(N);
  int64_t r = 0;
#if defined(__SSE2__)
  if constexpr (N == 4) {
    // Each 16-byte load takes four rows of one source column, since sRow is the item size. The 4x4
    // transpose turns those columns into four dense destination rows.
    if (dCol == e && sRow == e) {
      for (; r + 4 <= rows; r += 4) {
        int64_t c = 0;
        for (; c + 4 <= cols; c += 4) {
          const char* sp = s + r * sRow + c * sCol;
          __m128 a = _mm_loadu_ps(reinterpret_cast<const float*>(sp));
          __m128 b = _mm_loadu_ps(reinterpret_cast<const float*>(sp + sCol));
          __m128 x = _mm_loadu_ps(reinterpret_cast<const float*>(sp + 2 * sCol));
          __m128 y = _mm_loadu_ps(reinterpret_cast<const float*>(sp + 3 * sCol));
          _MM_TRANSPOSE4_PS(a, b, x, y);
          char* dp = d + r * dRow + c * dCol;
          _mm_storeu_ps(reinterpret_cast<float*>(dp), a);
          _mm_storeu_ps(reinterpret_cast<float*>(dp + dRow), b);
          _mm_storeu_ps(reinterpret_cast<float*>(dp + 2 * dRow), x);
          _mm_storeu_ps(reinterpret_cast<float*>(dp + 3 * dRow), y);
        }
        // Columns left after the last full group of 4 in this band are copied singly; leftover
        // rows fall to the loop below, which starts at r.
        for (int64_t rr = r; rr < r + 4; ++rr) {
          for (int64_t cc = c; cc < cols; ++cc) std::memcpy(d + rr * dRow + cc * dCol, s + rr * sRow + cc * sCol, N);
        }
      }
    }
  }
#endif
  for (; r < rows; ++r) {
    char* dr = d + r * dRow;
    const char* sr = s + r * sRow;
    if (dCol == e) {
      for (int64_t c = 0; c < cols; ++c) std::memcpy(dr + c * e, sr + c * sCol, N);
    } else {
      for (int64_t c = 0; c < cols; ++c) std::memcpy(dr + c * dCol, sr + c * sCol, N);
    }
  }
}

}  // namespace

const CopyKernel copyKernels[kNumScalarTypes] = {copyOne<1>, copyOne<1>, copyOne<2>, copyOne<4>,
                                                 copyOne<8>, copyOne<4>, copyOne<8>, copyOne<1>};

const CopyRunKernel copyRunKernels[kNumScalarTypes] = {copyRun<1>, copyRun<1>, copyRun<2>, copyRun<4>,
                                                       copyRun<8>, copyRun<4>, copyRun<8>, copyRun<1>};

const CopyTileKernel copyTileKernels[kNumScalarTypes] = {copyTile<1>, copyTile<1>, copyTile<2>, copyTile<4>,
                                                         copyTile<8>, copyTile<4>, copyTile<8>, copyTile<1>};

Tensor& Tensor::copy_(const Tensor& src) {
  if (&src == this) return *this;
  // Types must match exactly; no conversion is done here.
  if (src.dtype() != dtype()) {
    SPDLOG_ERROR("copy_: Not implemented yet for the case where this tensor and src tensor have different type.");
    return *this;
  }
  Tensor dst(*this);
  if (dst.ndim() == 0) {
    dst.mShape = {1};
    dst.mStrides = {mItemSize};
  }
  Tensor s(src);
  if (s.ndim() < dst.ndim()) {
    const size_t missing = static_cast<size_t>(dst.ndim() - s.ndim());
    // Missing leading source dimensions get size 1 and a stride one step past the outermost
    // dimension, so ranks match for isBroadcastableTo and the iterators.
    int64_t next = s.ndim() > 0 ? s.mStrides[0] * s.mShape[0] : static_cast<int64_t>(s.mItemSize);
    s.mShape.insert(s.mShape.begin(), missing, 1);
    s.mStrides.insert(s.mStrides.begin(), missing, next);
  }
  std::vector<int64_t> ratio;
  if (!isBroadcastableTo(dst.mShape.data(), static_cast<int>(dst.ndim()), s.mShape.data(),
                         static_cast<int>(s.ndim()), ratio)) {
    SPDLOG_ERROR("copy_: src tensor must be broadcastable to this tensor but it is not.");
    return *this;
  }
  if (!defined()) return *this;  // two undefined tensors: nothing to copy
  // Strided runs go tile by tile, unless the two spans overlap: the element order then
  // decides what is read, and the run walk's order is kept.
  if (!spansOverlap(dst, s)) {
    TileWalk walk;
    // The plan receives the source's broadcast dimensions with stride 0, and its logical origin as
    // the first element to read.
    if (planTileWalk(dst, dst.mShape, broadcastStrides(s, &ratio), detail::logicalOrigin(s), s.mItemSize, walk)) {
      const CopyTileKernel tile = copyTileKernels[static_cast<uint8_t>(dtype())];
      walkTiles(walk, tile);
      return *this;
    }
  }
  const CopyRunKernel kernel = copyRunKernels[static_cast<uint8_t>(dtype())];
  // The destination, its end marker and the ratio-driven source iterator advance together, and
  // each run gives the kernel both pointers, both steps and the length.
  IterImpl<> d(dst, true);
  const IterImpl<> end(dst, false);
  IterImpl<> in(s, true, &ratio);
  walkRuns(
      end, [&](int64_t n) { kernel(d.ptr(), d.step(), in.ptr(), in.step(), n); }, d, in);
  return *this;
}

}  // namespace norvalis::tessark
