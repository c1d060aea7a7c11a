#pragma once

// Internal: a tensor seen as (outer, n, inner) around one dimension, addressed from its
// logical origin with signed byte strides.

#include <cstdint>
#include <cstring>

#include "tessark/tensor.h"

namespace norvalis::tessark::detail {

// Address of the element at logical index (0, ..., 0): data() is the lowest address, so
// every dimension with a negative stride moves the origin (size - 1) * |stride| up.
inline const char* logicalOrigin(const Tensor& t) {
  const char* p = static_cast<const char*>(t.data());
  for (int64_t k = 0; k < t.ndim(); ++k) {
    const int64_t s = t.strides()[k];
    if (s < 0 && t.shape()[k] > 0) p += (t.shape()[k] - 1) * -s;
  }
  return p;
}

struct Lines {
  Tensor view;  // keeps the elements alive
  const char* origin = nullptr;
  int64_t outer = 0, n = 0, inner = 0;
  int64_t s0 = 0, s1 = 0, s2 = 0;

  const char* at(int64_t i, int64_t k, int64_t j) const { return origin + i * s0 + k * s1 + j * s2; }
};

// x reshaped to (outer, n, inner) around `dim` (a view when the strides allow it, else a
// copy). dim must lie in [0, ndim). On a failed reshape `view` is undefined.
inline Lines linesOf(const Tensor& x, int64_t dim) {
  Lines l;
  l.outer = 1;
  l.inner = 1;
  for (int64_t k = 0; k < dim; ++k) l.outer *= x.shape()[k];
  for (int64_t k = dim + 1; k < x.ndim(); ++k) l.inner *= x.shape()[k];
  l.n = x.shape()[dim];
  const int64_t shape[3] = {l.outer, l.n, l.inner};
  l.view = x.reshape(shape, 3);
  if (!l.view.defined()) return l;
  l.origin = logicalOrigin(l.view);
  l.s0 = l.view.strides()[0];
  l.s1 = l.view.strides()[1];
  l.s2 = l.view.strides()[2];
  return l;
}

template <typename T>
inline T load(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

template <typename T>
inline void store(void* p, T v) {
  std::memcpy(p, &v, sizeof(T));
}

// Shape with entry `dim` set to 1 (keepdim) or removed.
inline std::vector<int64_t> reducedShape(const std::vector<int64_t>& shape, int64_t dim, bool keepdim) {
  std::vector<int64_t> out(shape);
  if (keepdim) {
    out[dim] = 1;
  } else {
    out.erase(out.begin() + dim);
  }
  return out;
}

inline Tensor freshTensor(const std::vector<int64_t>& shape, TensorOptions options) {
  return Tensor(shape.data(), static_cast<int>(shape.size()), options);
}

}  // namespace norvalis::tessark::detail
