#include <algorithm>
#include <cstring>

#include "basekit/log.h"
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
  if (useLastStride && strides[n - 1] != 0) step = strides[n - 1];
  int64_t d = step;
  int64_t i = n - 1;
  for (; i >= 0; --i) {
    if (strides[i] != d) break;
    if (ratio != nullptr && (*ratio)[i] != 1) break;
    d *= shape[i];
  }
  return {step, static_cast<int32_t>(i + 1), d};
}

IterCore::IterCore(const Tensor& t, bool start, const std::vector<int64_t>* ratio, int blockMultiplier)
    : mShape(t.shape()), mStrides(t.strides()), mIndex(t.shape().size(), 0) {
  const auto base = reinterpret_cast<uintptr_t>(t.data());
  const int64_t n = t.ndim();
  if (ratio != nullptr && static_cast<int64_t>(ratio->size()) != n) {
    SPDLOG_ERROR("Ratio of {} entries for a tensor of {} dimensions is ignored.", ratio->size(), n);
    ratio = nullptr;
  }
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
    for (int64_t i = 0; i < n; ++i) {
      if (mStrides[i] < 0) mPosition -= static_cast<uintptr_t>(mStrides[i] * (mShape[i] - 1));
    }
  } else {
    mPosition = 0;
    mIndex[0] = mShape[0];
  }
  mBlockEnd = mPosition + static_cast<uintptr_t>(mBlockBytes);
  if (mBlockDim == static_cast<int32_t>(mShape.size())) {
    mShape.push_back(1);
    mStrides.push_back(mStep);
  }
}

void IterCore::nextBlock() {
  int64_t i = static_cast<int64_t>(mBlockDim) - 1;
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

}  // namespace

const CopyKernel copyKernels[kNumScalarTypes] = {copyOne<1>, copyOne<1>, copyOne<2>, copyOne<4>,
                                                 copyOne<8>, copyOne<4>, copyOne<8>, copyOne<1>};

const CopyRunKernel copyRunKernels[kNumScalarTypes] = {copyRun<1>, copyRun<1>, copyRun<2>, copyRun<4>,
                                                       copyRun<8>, copyRun<4>, copyRun<8>, copyRun<1>};

Tensor& Tensor::copy_(const Tensor& src) {
  if (&src == this) return *this;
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
  const CopyRunKernel kernel = copyRunKernels[static_cast<uint8_t>(dtype())];
  IterImpl<> d(dst, true);
  const IterImpl<> end(dst, false);
  IterImpl<> in(s, true, &ratio);
  walkRuns(
      end, [&](int64_t n) { kernel(d.ptr(), d.step(), in.ptr(), in.step(), n); }, d, in);
  return *this;
}

}  // namespace norvalis::tessark
