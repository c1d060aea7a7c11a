#pragma once

#include <cstdint>

#include "tessark/scalar_type.h"
#include "tessark/tensor.h"

namespace norvalis::tessark {

// One element of a and one of b (both of the slot's element type) into one element at
// out: of the same type for arithmetic, a bool byte for comparisons and logical operations.
using BinaryKernel = void (*)(void* out, const void* a, const void* b);
// The same computation over n elements, each pointer advancing by its own byte step
// (0 reads one element for every call). Results are those of n BinaryKernel calls in order.
using BinaryRunKernel = void (*)(void* out, int64_t outStep, const void* a, int64_t aStep, const void* b,
                                 int64_t bStep, int64_t n);

// One operation: its text name (used in messages) and one kernel per element type,
// uint8 (0) to bool (7). An empty slot means the operation refuses that type.
struct BinaryOpTable {
  const char* name;
  BinaryKernel kernels[kNumScalarTypes];
  BinaryRunKernel runKernels[kNumScalarTypes];
};

// The common options of two operands: an operand without a type yields to the other,
// bool loses to any other type, otherwise the higher ScalarType wins (the first on a tie).
TensorOptions commonOptions(const TensorOptions& a, const TensorOptions& b);
// t raised by a minimum type: the minimum replaces t when it is higher, or when t is bool
// and the minimum is not. A minimum without a type leaves t; t without a type becomes it.
TensorOptions raiseOptions(const TensorOptions& t, const TensorOptions& minDtype);

// Element-wise operations. The tensor is always the first operand. Operands are converted
// to their common type; a single-element operand is applied to every element of the other,
// otherwise the shapes broadcast. Comparisons and logical operations give bool tensors.
// A type without a kernel logs and gives a zero-filled result of the computed shape and
// type; shapes that do not broadcast log "Cannot broadcast" and give the undefined tensor.
Tensor operator+(const Tensor& a, const Tensor& b);
Tensor operator+(const Tensor& a, int value);
Tensor operator+(const Tensor& a, double value);
Tensor operator-(const Tensor& a, const Tensor& b);
Tensor operator*(const Tensor& a, const Tensor& b);
Tensor operator*(const Tensor& a, int value);
Tensor operator*(const Tensor& a, double value);
// Computed in float32 at least.
Tensor operator/(const Tensor& a, const Tensor& b);
Tensor operator/(const Tensor& a, int value);

Tensor operator<(const Tensor& a, const Tensor& b);
Tensor operator<(const Tensor& a, int value);
Tensor operator<(const Tensor& a, double value);
Tensor operator<=(const Tensor& a, const Tensor& b);
Tensor operator<=(const Tensor& a, int value);
Tensor operator<=(const Tensor& a, double value);
Tensor operator>(const Tensor& a, const Tensor& b);
Tensor operator>(const Tensor& a, int value);
Tensor operator>(const Tensor& a, double value);
Tensor operator>=(const Tensor& a, const Tensor& b);
Tensor operator>=(const Tensor& a, int value);
Tensor operator>=(const Tensor& a, double value);
Tensor operator==(const Tensor& a, const Tensor& b);
Tensor operator==(const Tensor& a, int value);
Tensor operator==(const Tensor& a, double value);
Tensor operator!=(const Tensor& a, const Tensor& b);
Tensor operator!=(const Tensor& a, int value);
Tensor operator!=(const Tensor& a, double value);

// Remainder with the sign of the divisor; fmod with the sign of the dividend. Float32 at least.
Tensor remainder(const Tensor& a, const Tensor& b);
Tensor remainder(const Tensor& a, int value);
Tensor remainder(const Tensor& a, double value);
Tensor fmod(const Tensor& a, const Tensor& b);
Tensor fmod(const Tensor& a, int value);
Tensor fmod(const Tensor& a, double value);

// Integer powers by square-and-multiply (a negative exponent counts as its magnitude);
// a bool base is raised as int64, a bool exponent is refused.
Tensor pow(const Tensor& a, const Tensor& b);
Tensor maximum(const Tensor& a, const Tensor& b);
Tensor logical_and(const Tensor& a, const Tensor& b);
Tensor logical_or(const Tensor& a, const Tensor& b);
Tensor logical_xor(const Tensor& a, const Tensor& b);
// Every element at least (clamp_min) or at most (clamp_max) the bound.
Tensor clamp_min(const Tensor& a, const Tensor& b);
Tensor clamp_min(const Tensor& a, double value);
Tensor clamp_max(const Tensor& a, const Tensor& b);
Tensor clamp_max(const Tensor& a, double value);

}  // namespace norvalis::tessark
