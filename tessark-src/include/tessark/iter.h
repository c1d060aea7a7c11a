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

// Copies one element.
using CopyKernel = void (*)(void* dst, const void* src);
extern const CopyKernel copyKernels[kNumScalarTypes];

// Copies n elements, dst and src advancing by their own byte steps.
using CopyRunKernel = void (*)(void* dst, int64_t dstStep, const void* src, int64_t srcStep, int64_t n);
extern const CopyRunKernel copyRunKernels[kNumScalarTypes];

}  // namespace norvalis::tessark
