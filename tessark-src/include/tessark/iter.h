#pragma once

#include <algorithm>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "tessark/tensor.h"

namespace norvalis::tessark {

// The innermost run of a tensor: `numBytes` bytes walked in steps of `step`, made of the
// dimensions from `firstDim` to the last.
struct ContiguousBlock {
  int64_t step;
  int32_t firstDim;
  int64_t numBytes;
};

// Position of a walk over a tensor's elements in logical (row-major) order, optionally
// broadcast through a ratio vector (one entry per dimension: 1 = walk the dimension,
// k = a size-1 dimension repeated k times). Inside a run of evenly spaced elements a
// step is one addition; the counters move only when a run is used up.
//
// Besides element-wise stepping, a walk can move by whole runs: runLeft() is the
// number of steps left in the current run and advance(n) takes n of them at once, so
// kernels can loop over a run with a plain pointer and stride.
class IterCore {
 public:
  // start: the start position, else the end position. blockMultiplier: elements per step.
  IterCore(const Tensor& t, bool start, const std::vector<int64_t>* ratio = nullptr,
           int blockMultiplier = 1);

  static ContiguousBlock findContiguousBlock(const Tensor& t, bool useLastStride,
                                             const std::vector<int64_t>* ratio);

  // Moves to the start of the next run, or to the end (null position).
  void nextBlock();

  IterCore& operator++() {
    mPosition += static_cast<uintptr_t>(mStep);
    if (mPosition == mBlockEnd) nextBlock();
    return *this;
  }
  bool operator==(const IterCore& o) const { return mPosition == o.mPosition; }

  void* ptr() const { return reinterpret_cast<void*>(mPosition); }
  // Bytes between neighbouring steps of the current run.
  int64_t step() const { return mStep; }
  // Steps left in the current run (at least 1 before the end).
  int64_t runLeft() const {
    if (mStep == 0) return 1;
    return static_cast<int64_t>(mBlockEnd - mPosition) / mStep;
  }
  // Takes n <= runLeft() steps.
  void advance(int64_t n) {
    mPosition += static_cast<uintptr_t>(n * mStep);
    if (mPosition == mBlockEnd) nextBlock();
  }

  // Walk geometry, for tests and callers choosing a path.
  const std::vector<int64_t>& walkShape() const { return mShape; }
  const std::vector<int64_t>& walkStrides() const { return mStrides; }
  int32_t blockDim() const { return mBlockDim; }
  int64_t blockBytes() const { return mBlockBytes; }

 protected:
  std::vector<int64_t> mShape;
  std::vector<int64_t> mStrides;
  std::vector<int64_t> mIndex;
  int64_t mStep = 0;
  uintptr_t mPosition = 0;
  uintptr_t mBlockEnd = 0;
  int64_t mBlockBytes = 0;
  int32_t mBlockDim = 0;
};

// Typed walk: dereferencing yields the element as T. IterImpl<> is the untyped form.
template <typename T = void>
class IterImpl : public IterCore {
 public:
  using IterCore::IterCore;

  std::add_lvalue_reference_t<T> operator*() const
    requires(!std::is_void_v<T>)
  {
    return *reinterpret_cast<T*>(mPosition);
  }
  IterImpl& operator++() {
    IterCore::operator++();
    return *this;
  }
};

// Walks `first` (until it equals `end`) and `rest` in lockstep, calling f(n) for the
// longest stretch of n steps that keeps every iterator inside its current run; f reads
// each iterator's ptr() and step(). All iterators advance by n after each call.
template <typename F, typename... Rest>
void walkRuns(const IterCore& end, F&& f, IterCore& first, Rest&... rest) {
  while (!(first == end)) {
    int64_t n = first.runLeft();
    ((n = std::min(n, rest.runLeft())), ...);
    f(n);
    first.advance(n);
    (rest.advance(n), ...);
  }
}

// Two shapes of equal rank (innermost aligned; leading dimensions of the longer shape
// are not covered): the broadcast shape and one ratio per operand. Outputs are appended.
bool broadcastShapes(const int64_t* a, int na, const int64_t* b, int nb, std::vector<int64_t>& ratioA,
                     std::vector<int64_t>& ratioB, std::vector<int64_t>& shape);
bool broadcastShapes(const int64_t* a, int na, const int64_t* b, int nb, const int64_t* third, int nThird,
                     std::vector<int64_t>& ratioA, std::vector<int64_t>& ratioB,
                     std::vector<int64_t>& ratioThird, std::vector<int64_t>& shape);
// Whether src broadcasts to target; ratio gets one entry per source dimension.
bool isBroadcastableTo(const int64_t* target, int nTarget, const int64_t* src, int nSrc,
                       std::vector<int64_t>& ratio);

// A walk in 2-D tiles, for element walks where one operand's innermost step is not one
// element (a transposed view, say): going one source column at a time would touch a new
// cache line per element, a tile keeps the lines it reads and writes in L1.
//
// The walk covers the shape of `dst` (src already broadcast to it: stride 0 in repeated
// dimensions). Dimension `col` is the last one; `row` is the dimension along which the
// strided operand's step is smallest. The other dimensions are walked outside the tiles.
struct TileWalk {
  char* dst = nullptr;        // logical origin of each operand
  const char* src = nullptr;
  int64_t rows = 0, cols = 0;
  int64_t dRow = 0, dCol = 0, sRow = 0, sCol = 0;
  std::vector<int64_t> outerShape, dOuter, sOuter;
};

// Plans a tiled walk of dst (item size dItem) and src (strides sStrides, item size sItem,
// same rank as dst); false when the run walk serves as well (both innermost steps are one
// element, no smaller step to tile along, or fewer than two rows or columns).
bool planTileWalk(const Tensor& dst, const std::vector<int64_t>& srcShape, const std::vector<int64_t>& sStrides,
                  const char* srcOrigin, int64_t sItem, TileWalk& walk);

// Source strides with the broadcast of `ratio` applied (repeated dimensions get stride 0).
std::vector<int64_t> broadcastStrides(const Tensor& src, const std::vector<int64_t>* ratio);

// Whether the bytes spanned by the two tensors overlap.
bool spansOverlap(const Tensor& a, const Tensor& b);

inline constexpr int64_t kTileSide = 32;

// Calls f(dst, dRow, dCol, src, sRow, sCol, rows, cols) for every tile of at most
// kTileSide x kTileSide elements; element (r, c) of a tile lies at dst + r * dRow + c * dCol
// and src + r * sRow + c * sCol.
template <typename F>
void walkTiles(const TileWalk& w, F&& f) {
  const size_t n = w.outerShape.size();
  std::vector<int64_t> index(n, 0);
  char* d = w.dst;
  const char* s = w.src;
  for (;;) {
    for (int64_t r = 0; r < w.rows; r += kTileSide) {
      const int64_t rows = std::min(kTileSide, w.rows - r);
      for (int64_t c = 0; c < w.cols; c += kTileSide) {
        const int64_t cols = std::min(kTileSide, w.cols - c);
        f(d + r * w.dRow + c * w.dCol, w.dRow, w.dCol, s + r * w.sRow + c * w.sCol, w.sRow, w.sCol, rows, cols);
      }
    }
    size_t k = n;
    for (; k > 0; --k) {
      const size_t i = k - 1;
      d += w.dOuter[i];
      s += w.sOuter[i];
      if (++index[i] < w.outerShape[i]) break;
      d -= w.dOuter[i] * w.outerShape[i];
      s -= w.sOuter[i] * w.outerShape[i];
      index[i] = 0;
    }
    if (k == 0) return;
  }
}

// Copies one element.
using CopyKernel = void (*)(void* dst, const void* src);
extern const CopyKernel copyKernels[kNumScalarTypes];

// Copies n elements, dst and src advancing by their own byte steps.
using CopyRunKernel = void (*)(void* dst, int64_t dstStep, const void* src, int64_t srcStep, int64_t n);
extern const CopyRunKernel copyRunKernels[kNumScalarTypes];

// Copies one tile of rows x cols elements (see walkTiles).
using CopyTileKernel = void (*)(char* d, int64_t dRow, int64_t dCol, const char* s, int64_t sRow, int64_t sCol,
                                int64_t rows, int64_t cols);
extern const CopyTileKernel copyTileKernels[kNumScalarTypes];

}  // namespace norvalis::tessark
