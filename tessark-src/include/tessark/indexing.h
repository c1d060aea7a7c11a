#pragma once

#include <cstdint>

#include "tessark/scalar_type.h"
#include "tessark/tensor.h"

namespace norvalis::tessark {

// What one entry of an index expression takes from its dimension.
enum class TensorIndexType : int32_t {
  Whole = 0,    // the whole dimension; kept
  Integer = 1,  // one position; dropped
  Slice = 2,    // positions mStart .. mStop - 1 (mStop -1: to the end); kept
  Tensor = 3,   // a bool mask (first entry only), else a one-element tensor holding a position
};

// One entry of an index expression. Positions are not counted from the end.
struct TensorIndex {
  int64_t mInteger = 0;
  int64_t mStart = 0;
  int64_t mStop = -1;
  Tensor mTensor;
  TensorIndexType mType = TensorIndexType::Whole;

  TensorIndex() = default;
  TensorIndex(int64_t i);  // NOLINT: implicit on purpose
  // Shares t. A non-bool tensor with other than one element is reported and kept.
  TensorIndex(const Tensor& t);  // NOLINT: implicit on purpose

  // Positions start .. stop - 1; stop -1 means the dimension's end.
  static TensorIndex slice(int64_t start, int64_t stop);
};

// Writes the element at a when the condition byte is not 0, else the element at b.
using WhereKernel = void (*)(void* out, const bool* cond, const void* a, const void* b);
extern const WhereKernel whereKernels[kNumScalarTypes];

// Whether one element is "true": integers not 0, floats unequal to 0.0 (NaN true, -0.0
// false), bool its stored byte.
using TruthKernel = bool (*)(const void* element);
extern const TruthKernel nonzeroKernels[kNumScalarTypes];

}  // namespace norvalis::tessark
