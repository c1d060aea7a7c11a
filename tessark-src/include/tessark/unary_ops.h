#pragma once

#include <cstdint>

#include "tessark/scalar_type.h"
#include "tessark/tensor.h"

namespace norvalis::tessark {

// One element of the slot's type (the input's) into one element of the result's type.
using UnaryKernel = void (*)(void* out, const void* in);
// The same over n elements, each pointer advancing by its own byte step.
using UnaryRunKernel = void (*)(void* out, int64_t outStep, const void* in, int64_t inStep, int64_t n);

// One function: its text name, one kernel per input type (uint8 0 .. bool 7; empty =
// refused), and whether float32 results may go through the eight-lane block kernel.
struct UnaryOpTable {
  const char* name;
  UnaryKernel kernels[kNumScalarTypes];
  bool hasBlockKernel;
  UnaryRunKernel runKernels[kNumScalarTypes];
};

// Eight consecutive floats at a time.
struct UnaryBlockKernel {
  const char* name;
  void (*kernel)(float* out, const float* in);
};

// out[i] = 1.0f / in[i] for i in 0..7, each a correctly rounded division.
extern const UnaryBlockKernel reciprocalBlockKernel;

// Element-wise functions of one tensor; x is never modified. Dense inputs in any
// dimension order give a result laid out like the input; other inputs give a row-major
// result. A type without a kernel logs and gives a zero-filled result.
Tensor abs(const Tensor& x);         // bool refused: undefined tensor
Tensor operator-(const Tensor& x);   // bool refused: undefined tensor
Tensor square(const Tensor& x);      // bool squared as int64
Tensor logical_not(const Tensor& x);  // bool result
// Float32 results for integer and bool inputs, float64 for float64 inputs.
Tensor reciprocal(const Tensor& x);
Tensor erf(const Tensor& x);
Tensor exp(const Tensor& x);
Tensor log(const Tensor& x);
Tensor sqrt(const Tensor& x);
Tensor tanh(const Tensor& x);
Tensor sigmoid(const Tensor& x);
Tensor hardswish(const Tensor& x);  // float32 and float64 inputs only

}  // namespace norvalis::tessark
