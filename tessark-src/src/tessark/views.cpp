/*
 * Provides the views that reshape or restride a Tensor without copying: view, reshape, flatten,
 * squeeze, unsqueeze, transpose, permute, expand and flip. view and reshape share resolveTarget,
 * which fills in -1 and checks the element count, and computeViewStrides, which tries to express
 * the target shape over the existing strides. view fails when that cannot be done, while reshape
 * falls back to a clone. The other methods build new shape and stride vectors and pass them to
 * withLayout, or route them through reshape. Strides are in bytes: a single-element view gets
 * itemsize as every stride.
 */
#include <algorithm>
#include <string_view>

#include "basekit/log.h"
#include "tessark/tensor.h"

namespace norvalis::tessark {

// Replaces the single -1 in shape with numel divided by the product of the other sizes. For
// [2,-1,3] with numel 24, the product is 6 and the result is [2,4,3]. An indivisible numel such as
// 25 still gives 4, and the caller's count check then rejects the shape. Two -1s, a zero product
// or an overflowing product leave the shape unchanged.
void fillMinusOneDim(std::vector<int64_t>& shape, int64_t numel) {
  int64_t p = 1;
  bool overflow = false;
  size_t pos = shape.size();
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == -1) {
      if (pos != shape.size()) {
        SPDLOG_ERROR("There are 2 or more '-1's in shape.");
        return;
      }
      pos = i;
    } else if (!overflow && __builtin_mul_overflow(p, shape[i], &p)) {
      overflow = true;
    }
  }
  if (pos == shape.size()) return;
  if (p == 0 || overflow) {
    // The -1 stays, so the element-count test that follows refuses the shape.
    SPDLOG_ERROR("Cannot infer the '-1' size: the other sizes multiply to {}.", overflow ? "more than 2^63" : "0");
    return;
  }
  shape[pos] = numel / p;
}

// Groups the source dimensions into chunks in which each stride equals the next inner stride times
// that dimension's size, so each chunk walks memory like one dimension. Target dimensions are then
// taken greedily until their product equals the chunk length. Within a chunk, strides grow outward
// from the chunk's innermost stride. For float shape [2,3,4] with strides [48,16,4], there is one
// chunk of 24, and target [6,4] gets strides [16,4]. An empty result means the target cannot be
// expressed.
std::vector<int64_t> computeViewStrides(const int64_t* target, int a, const int64_t* shape, int b,
                                        const std::vector<int64_t>& strides) {
  if (b <= 0 || static_cast<int>(strides.size()) < b || a < 0) return {};
  // Chunks of chained source dimensions, as [first, last] pairs from the first to the last.
  std::vector<std::pair<int, int>> chunks;
  int64_t expected = strides[b - 1];
  int last = b - 1;
  for (int i = b - 1; i >= 0; --i) {
    if (strides[i] != expected) {
      chunks.emplace_back(i + 1, last);
      last = i;
    }
    // The stride the next outer dimension must have to chain onto this one. For a transposed [3,2]
    // with strides [4,12], dimension 0 would need 24, so it starts a new chunk. Target [6] then
    // fails because 6 is greater than 3.
    expected = strides[i] * shape[i];
  }
  chunks.emplace_back(0, last);
  std::reverse(chunks.begin(), chunks.end());

  std::vector<int64_t> out(static_cast<size_t>(a), 0);
  int j = 0;
  for (const auto& [first, lastDim] : chunks) {
    int64_t L = 1;
    for (int i = first; i <= lastDim; ++i) L *= shape[i];
    int k = j;
    // A chunk of length 1 takes target dimensions only if the next one is 1. Otherwise size-1
    // source dimensions are skipped.
    if (j < a && (L > 1 || target[j] == 1)) {
      int64_t P = target[k++];
      // Keeps taking target dimensions while the product is below L, and also absorbs trailing
      // size-1 dimensions.
      while (k < a && (P < L || target[k] == 1)) {
        if (__builtin_mul_overflow(P, target[k], &P)) return {};
        ++k;
      }
      // A product above L means a target dimension would straddle a chunk boundary.
      if (P > L) return {};
    } else if (L < 1) {
      return {};
    }
    if (k > j) {
      int64_t s = strides[lastDim];
      for (int t = k - 1; t >= j; --t) {
        out[t] = s;
        s *= target[t];
      }
    }
    j = k;
  }
  // Size-1 target dimensions that no chunk took read the same element under any stride.
  for (; j < a; ++j) {
    if (target[j] != 1) return {};
    out[j] = strides[b - 1];
  }
  return out;
}

namespace {

// Resolves -1 and checks the element count and sizes of a requested shape.
bool resolveTarget(const char* op, const int64_t* shape, int ndim, int64_t numel, std::vector<int64_t>& target,
                   int64_t& targetNumel) {
  if (ndim < 0) {
    SPDLOG_ERROR("{}: ndim ({}) is negative", op, ndim);
    return false;
  }
  target.assign(shape, shape + ndim);
  fillMinusOneDim(target, numel);
  int64_t product = 1;
  bool overflow = false;
  for (int64_t s : target) {
    if (__builtin_mul_overflow(product, s, &product)) overflow = true;  // keeps the wrapped value
  }
  targetNumel = product;
  // A count that wrapped during overflow is rejected, even if the wrapped value happens to equal
  // numel.
  if (overflow || targetNumel != numel) {
    if (std::string_view(op) == "view") {
      SPDLOG_ERROR(
          "view: The number of elements in the target shape is not the same as in the original shape. n: {}, "
          "target_n:{}",
          numel, targetNumel);
    } else {
      SPDLOG_ERROR("reshape: The number of elements in the target shape is not the same as in the original shape");
    }
    return false;
  }
  // Sizes such as [-2,-3] multiply to 6 and pass the count test, so they are rejected here. A -1
  // that fillMinusOneDim left in place is caught here as well.
  for (int64_t s : target) {
    if (s < 0) {
      SPDLOG_ERROR("{}: Target shape has a negative size ({})", op, s);
      return false;
    }
  }
  return true;
}

}  // namespace

Tensor Tensor::view(const int64_t* shape, int ndim) const {
  std::vector<int64_t> target;
  int64_t targetNumel = 0;
  if (!resolveTarget("view", shape, ndim, numel(), target, targetNumel)) return Tensor();
  std::vector<int64_t> strides;
  if (ndim == 0) {
    // A 0-d view has no strides.
  } else if (targetNumel == 1) {
    // A single element can be reached with any strides, so itemsize is used for every dimension.
    strides.assign(target.size(), mItemSize);
  } else {
    strides = computeViewStrides(target.data(), ndim, mShape.data(), static_cast<int>(mShape.size()), mStrides);
    if (strides.empty()) {
      SPDLOG_ERROR("view: Passed shape is not compatible with this tensor's size and stride. Use `reshape` instead.");
      return Tensor();
    }
  }
  return withLayout(std::move(target), std::move(strides));
}

Tensor Tensor::reshape(const int64_t* shape, int ndim) const {
  std::vector<int64_t> target;
  int64_t targetNumel = 0;
  const int64_t n = numel();
  if (!resolveTarget("reshape", shape, ndim, n, target, targetNumel)) return Tensor();
  // With no elements there is no storage to share.
  if (n == 0) {
    // Nothing to share: a fresh empty tensor of the requested shape.
    return Tensor(target.data(), ndim, mOptions);
  }
  if (ndim == 0) return withLayout(std::move(target), {});
  if (targetNumel == 1) return withLayout(target, std::vector<int64_t>(target.size(), mItemSize));
  // First tries a view that shares storage with this tensor. Only when that fails does it copy
  // with clone and lay the target over the copy's strides, so the result may or may not share
  // memory with this tensor.
  auto strides = computeViewStrides(target.data(), ndim, mShape.data(), static_cast<int>(mShape.size()), mStrides);
  if (!strides.empty()) return withLayout(std::move(target), std::move(strides));
  Tensor copy = clone();
  if (!copy.defined()) return copy;
  strides = computeViewStrides(target.data(), ndim, copy.mShape.data(), static_cast<int>(copy.mShape.size()),
                               copy.mStrides);
  return copy.withLayout(std::move(target), std::move(strides));
}

Tensor Tensor::flatten(int64_t start, int64_t end) const {
  const int64_t n = ndim();
  bool bad = false;
  if (start < 0 || start >= n) {
    SPDLOG_WARN("Start dim ({}) is out of range (ndim: {})", start, n);
    bad = true;
  }
  if (end < 0 || end >= n) {
    SPDLOG_WARN("End dim ({}) is out of range (ndim: {})", end, n);
    bad = true;
  }
  if (bad) return Tensor();
  // When start equals end there is nothing to merge.
  if (start == end) return *this;
  std::vector<int64_t> target(mShape.begin(), mShape.begin() + start);
  int64_t merged = 1;
  // Folds dimensions start..end into one, so shape [2,3,4] with flatten(1,2) gives [2,12].
  for (int64_t k = start; k <= end; ++k) merged *= mShape[k];
  target.push_back(merged);
  target.insert(target.end(), mShape.begin() + end + 1, mShape.end());
  return reshape(target.data(), static_cast<int>(target.size()));
}

Tensor Tensor::flatten(int64_t start) const { return flatten(start, ndim() - 1); }

Tensor Tensor::squeeze() const {
  std::vector<int64_t> target;
  for (int64_t s : mShape) {
    if (s != 1) target.push_back(s);
  }
  // Squeezing an all-ones shape gives [1], not a 0-d tensor. If no dimension has size 1, the
  // tensor itself is returned.
  if (target.empty()) target.push_back(1);
  else if (target.size() == mShape.size()) return *this;
  return reshape(target.data(), static_cast<int>(target.size()));
}

Tensor Tensor::squeeze(int64_t dim) const {
  // An out-of-range dim is logged and returns this tensor, not an undefined one.
  if (dim < 0 || dim >= ndim()) {
    SPDLOG_ERROR("Dim ({}) is out of range", dim);
    return *this;
  }
  if (mShape[dim] != 1) return *this;
  std::vector<int64_t> target(mShape);
  target.erase(target.begin() + dim);
  return reshape(target.data(), static_cast<int>(target.size()));
}

Tensor Tensor::unsqueeze(int64_t dim) const {
  // dim may equal ndim, which appends a size-1 dimension at the end.
  if (dim < 0 || dim > ndim()) {
    SPDLOG_ERROR("Dim ({}) is out of range", dim);
    return *this;
  }
  std::vector<int64_t> target(mShape);
  target.insert(target.begin() + dim, 1);
  return reshape(target.data(), static_cast<int>(target.size()));
}

Tensor Tensor::unsqueezeFront() const {
  std::vector<int64_t> target(mShape);
  target.insert(target.begin(), 1);
  return reshape(target.data(), static_cast<int>(target.size()));
}

// transpose, permute and flip give the undefined tensor back as it is: its one size has no
// stride to move.
Tensor Tensor::transpose(int64_t dim0, int64_t dim1) const {
  if (!defined()) return Tensor();
  const int64_t n = ndim();
  // Negative dims count from the end, so -1 is the last dimension.
  if (dim0 < -n || dim0 >= n) {
    SPDLOG_ERROR("transpose: dim0 ({}) is out of range (ndim: {})", dim0, n);
    return Tensor();
  }
  if (dim1 < -n || dim1 >= n) {
    SPDLOG_ERROR("transpose: dim1 ({}) is out of range (ndim: {})", dim1, n);
    return Tensor();
  }
  if (dim0 < 0) dim0 += n;
  if (dim1 < 0) dim1 += n;
  std::vector<int64_t> shape(mShape), strides(mStrides);
  std::swap(shape[dim0], shape[dim1]);
  std::swap(strides[dim0], strides[dim1]);
  return withLayout(std::move(shape), std::move(strides));
}

Tensor Tensor::permute(const int64_t* dims, int n) const {
  if (!defined()) return Tensor();
  const int64_t nd = ndim();
  if (n != nd) {
    SPDLOG_ERROR("Ndim mismatch, {} vs. {}", nd, n);
    return Tensor();
  }
  std::vector<bool> seen(static_cast<size_t>(nd), false);
  std::vector<int64_t> shape(static_cast<size_t>(nd)), strides(static_cast<size_t>(nd));
  for (int i = 0; i < n; ++i) {
    const int64_t d = dims[i];
    // Unlike transpose, permute accepts no negative dims. dims must name every dimension exactly
    // once.
    if (d < 0 || d >= nd) {
      SPDLOG_ERROR("permute: dim ({}) is out of range (ndim: {})", d, nd);
      return Tensor();
    }
    if (seen[d]) {
      SPDLOG_ERROR("permute: dim ({}) is repeated", d);
      return Tensor();
    }
    seen[d] = true;
    shape[i] = mShape[d];
    strides[i] = mStrides[d];
  }
  return withLayout(std::move(shape), std::move(strides));
}

Tensor Tensor::expand(const int64_t* sizes, int n) const {
  if (n != ndim()) {
    SPDLOG_ERROR("expand: sizes don't match with shape.");
    return Tensor();
  }
  if (n == 0) return *this;
  std::vector<int64_t> shape(mShape), strides(mStrides);
  for (int i = 0; i < n; ++i) {
    const int64_t s = sizes[i];
    // Only size-1 dimensions may change size. A size of -1, or the current size, keeps the
    // dimension as it is.
    if (s != -1 && s != mShape[i] && mShape[i] != 1) {
      SPDLOG_ERROR("expand: Can't expand on non-1 dimension ({}th)", i);
      return Tensor();
    }
    if (s < -1) {
      SPDLOG_ERROR("expand: Invalid size ({}) for dimension {}", s, i);
      return Tensor();
    }
    if (s != -1 && s != mShape[i]) {
      shape[i] = s;
      // A stride of 0 makes every index along the expanded dimension read the same element.
      strides[i] = 0;
    }
  }
  return withLayout(std::move(shape), std::move(strides));
}

Tensor Tensor::flip(const int64_t* dims, int n) const {
  if (!defined()) return Tensor();
  // A single element reads the same under any flip.
  if (numel() == 1) return *this;
  const int64_t nd = ndim();
  std::vector<int64_t> strides(mStrides);
  for (int i = 0; i < n; ++i) {
    int64_t d = dims[i];
    if (d < -nd || d >= nd) {
      SPDLOG_ERROR("flip: dim ({}) in dims is out of range (ndim: {})", d, nd);
      return Tensor();
    }
    if (d < 0) d += nd;
    // Each listed dim negates its stride, so listing a dim twice restores it.
    strides[d] = -strides[d];
  }
  return withLayout(mShape, std::move(strides));
}

}  // namespace norvalis::tessark
