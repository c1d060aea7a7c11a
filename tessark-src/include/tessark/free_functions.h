#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "tessark/scalar_type.h"
#include "tessark/tensor.h"

namespace norvalis::tessark {

// Writes one constant into one element.
using FillKernel = void (*)(void* element);

// A constant per element type, uint8 (0) to bool (7).
struct FillOpTable {
  const char* name;
  FillKernel kernels[kNumScalarTypes];
};

extern const FillOpTable onesFill;   // "ones": 1, 1.0, true
extern const FillOpTable zerosFill;  // "zeros": 0, +0.0, false

Tensor ones(const int64_t* shape, int ndim, TensorOptions options);
Tensor zeros(const int64_t* shape, int ndim, TensorOptions options);
// float32, every element value.
Tensor full(const int64_t* shape, int ndim, float value);
// int64 values start, start + step, ... before end; step 0 is refused (undefined tensor),
// a range that is empty in the step's direction gives shape (0).
Tensor arange(int start, int end, int step);
// float32 values uniform in [0, 1], from a generator seeded anew on every call.
Tensor rand(const int64_t* shape, int ndim);
// Joins n tensors along dim: the shape and type of tensors[0] with the sizes at dim added;
// each tensor is copied (broadcast) into its slice.
Tensor concatenate(const Tensor* tensors, int n, int64_t dim);
// Joins n tensors along a new dimension dim (0 .. ndim).
Tensor stack(const Tensor* tensors, int n, int64_t dim);
// n views of x along dim, of the given sizes.
std::vector<Tensor> split(const Tensor& x, const int64_t* sizes, int n, int64_t dim);
// A float32 tensor read from a .npy file (version 1.x layout). Data of either byte order
// as float32, float64, int8 to int64, uint8 to uint64 or bool ('|b1') are converted to
// float32 values of the same count; Fortran-ordered data land in row-major positions.
// Any failure, an element type it cannot convert among them, ends the process with exit
// status 2.
Tensor loadNpy(const char* path);

namespace detail {
// The reader behind loadNpy: false on any failure, out untouched then. Reads from the
// stream's current position to what the file holds.
bool readNpy(std::FILE* file, Tensor& out);
}  // namespace detail

}  // namespace norvalis::tessark
