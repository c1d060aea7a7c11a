#pragma once

#include <cstdint>
#include <tuple>

#include "tessark/tensor.h"

namespace norvalis::tessark {

// Reductions over all elements or along dimensions.
//
// Every reduction accumulates in the input's own element type (integer results wrap in
// the element's width), starts from the first element of each fold and folds the rest
// in ascending logical order, so a float32 sum of [x0, x1, x2] is (x0 + x1) + x2 in
// float32. The arg-reductions keep the first position among equal extremes; a NaN never
// replaces a value and is never replaced.
//
// bool inputs: sum and prod reduce the input converted to int64; max and min over all
// elements are logical or / and; max and min along a dimension and argmax refuse bool.
//
// A dimension argument must lie in [0, ndim) (0 is accepted for a 0-d tensor, which
// reduces to a copy of itself); anything else is refused. A fold over no elements gives
// 0 for sum and 1 for prod; max, min and argmax refuse it. Every refusal logs one
// error-level line and returns undefined tensors.

Tensor sum(const Tensor& x);
Tensor sum(const Tensor& x, int64_t dim, bool keepdim);
// Reduces the listed dimensions from the last entry to the first; each entry is a
// position in the tensor at the moment it is reduced (so an ascending list names
// dimensions of the input). An empty list returns x itself.
Tensor sum(const Tensor& x, const int64_t* dims, int32_t count, bool keepdim);

Tensor prod(const Tensor& x);
Tensor prod(const Tensor& x, int64_t dim, bool keepdim);

// 0-d results of x's type.
Tensor max(const Tensor& x);
Tensor min(const Tensor& x);

// (values of x's type, int64 positions along dim).
std::tuple<Tensor, Tensor> max(const Tensor& x, int64_t dim, bool keepdim);
std::tuple<Tensor, Tensor> min(const Tensor& x, int64_t dim, bool keepdim);

// 0-d int64 flat row-major position of the greatest element.
Tensor argmax(const Tensor& x);
// int64 positions along dim.
Tensor argmax(const Tensor& x, int64_t dim, bool keepdim);

}  // namespace norvalis::tessark
