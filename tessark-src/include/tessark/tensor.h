#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "tessark/scalar_type.h"

namespace norvalis::tessark {

// Writes `value` converted to `dtype` at `dst` (int, int64_t, double and bool). A type
// outside uint8..bool logs "Invalid dtype" and writes nothing.
template <typename T>
void assignValue(void* dst, T value, ScalarType dtype);

struct TensorIndex;   // indexing.h
struct FillOpTable;   // free_functions.h

// An n-dimensional strided view of a block of elements of one type.
//
// Strides are in bytes and may be 0 (expanded) or negative (flipped). data() is the
// lowest-addressed element; along a dimension with a negative stride, logical index 0
// lies (size - 1) * |stride| bytes above it. Copies and views share the element block
// through an atomically counted owner. All sizes, strides and offsets are 64-bit.
//
// Factories never leave a tensor that claims elements without a block: a failed
// allocation, a negative or overflowing shape or an invalid element type logs and
// yields the undefined tensor.
class Tensor {
 public:
  // The undefined tensor: type undefined, shape {0}, no strides, no storage.
  Tensor();
  // Fresh, uninitialised, row-major block.
  Tensor(const int64_t* shape, int ndim, TensorOptions options);
  // Over caller memory: nothing is owned, the caller keeps the block alive.
  Tensor(void* data, const int64_t* shape, int ndim, TensorOptions options);
  // Turns this tensor into Tensor(data, shape, ndim, options), keeping the storage of its shape
  // and stride lists.
  void assignView(void* data, const int64_t* shape, int ndim, TensorOptions options);
  // 0-d tensors holding one converted scalar.
  Tensor(int value, TensorOptions options);
  Tensor(double value, TensorOptions options);
  Tensor(bool value, TensorOptions options);
  // 1-D int64 tensor holding `values`.
  Tensor(const std::vector<int64_t>& values);  // NOLINT: implicit on purpose
  // 1-D tensor of `n` values, each converted to the options' type.
  Tensor(const int64_t* values, size_t n, TensorOptions options);

  Tensor(const Tensor&) = default;
  Tensor(Tensor&&) noexcept = default;
  Tensor& operator=(const Tensor&) = default;
  Tensor& operator=(Tensor&&) noexcept = default;
  ~Tensor() = default;

  const std::vector<int64_t>& shape() const { return mShape; }
  const std::vector<int64_t>& strides() const { return mStrides; }
  int64_t ndim() const { return static_cast<int64_t>(mShape.size()); }
  int64_t numel() const;
  ScalarType dtype() const { return mOptions.type(); }
  const TensorOptions& options() const { return mOptions; }
  uint8_t itemsize() const { return mItemSize; }
  // Lowest-addressed element (block start plus offset).
  void* data() const { return static_cast<char*>(mData) + mOffset; }
  int64_t offset() const { return mOffset; }
  // Owner of the element block; empty for the undefined tensor and caller memory.
  const std::shared_ptr<void>& storage() const { return mStorage; }

  bool defined() const { return mOptions.type() != ScalarType::undefined; }
  // Row-major contiguity, size-1 dimensions ignored, offset not considered.
  bool isContiguous() const;
  // True when the elements do not fill one gap-free block in any dimension order.
  bool isNonDense() const;
  // For a dense, non-row-major tensor: its dimensions from the largest stride to the
  // smallest, and the inverse order; two empty vectors otherwise.
  std::pair<std::vector<int64_t>, std::vector<int64_t>> densePermutation() const;

  // First element in logical order of a float32, bool or int64 tensor, converted to T
  // (int, float, double, int64_t). Other types: "Not yet implemented." and 0.
  template <typename T>
  T item() const;

  // Conversion, clone and contiguous.
  Tensor to(TensorOptions options) const;
  Tensor clone() const;
  Tensor contiguous() const;

  // Copies src, broadcast to this tensor's shape, into this tensor's elements.
  Tensor& copy_(const Tensor& src);

  std::string toString(bool verbose = false) const;

  // Views and shape operations.
  Tensor view(const int64_t* shape, int ndim) const;
  Tensor reshape(const int64_t* shape, int ndim) const;
  Tensor flatten(int64_t start, int64_t end) const;
  Tensor flatten(int64_t start) const;
  Tensor squeeze() const;
  Tensor squeeze(int64_t dim) const;
  Tensor unsqueeze(int64_t dim) const;
  Tensor unsqueezeFront() const;
  Tensor transpose(int64_t dim0, int64_t dim1) const;
  Tensor permute(const int64_t* dims, int n) const;
  Tensor expand(const int64_t* sizes, int n) const;
  Tensor flip(const int64_t* dims, int n) const;

  // Indexing and selection (indexing.h). Positions, slices and dims are checked against
  // the tensor: a bad one logs and gives the undefined tensor (index_put_: no write).
  // Sub-tensor view: shares storage; entries beyond ndim are ignored with a log.
  Tensor(const Tensor& base, const TensorIndex* indices, int n);
  Tensor index(const TensorIndex* indices, size_t n) const;
  Tensor index(const TensorIndex* indices, uint32_t n) const;
  Tensor select(int64_t dim, int64_t i) const;
  Tensor& index_put_(const TensorIndex* indices, size_t n, const Tensor& value);
  Tensor& index_put_(const TensorIndex* indices, uint32_t n, const Tensor& value);
  Tensor index_select(int64_t dim, const Tensor& index) const;
  Tensor tile(const int64_t* repeats, int n) const;
  Tensor nonzero() const;
  Tensor where(const Tensor& cond, const Tensor& other) const;
  // Writes the table's constant for this tensor's type into every element.
  void fillWith(const FillOpTable& table);
  // Element-wise add in place, both walked in logical order. Another shape is logged and
  // added, other's elements read from its start (any beyond this tensor's count are not
  // read); fewer elements in other, or another type, is logged and the tensor is left
  // unchanged (binary_ops.h).
  Tensor& operator+=(const Tensor& other);

  // Numeric methods (numeric.cpp), sorting and top-k (sort.cpp).
  // Truth tests: 0-d bool; a tensor with no elements is all() true and any() false.
  Tensor all() const;
  Tensor any() const;
  // maximum(this, 0): keeps the shape and type.
  Tensor relu() const;
  // Sums divided by the element count (tensor-by-integer division: float32 for integer
  // and bool inputs). Dims must lie in [0, ndim), else a log and the undefined tensor.
  Tensor mean() const;
  Tensor mean(int64_t dim, bool keepdim) const;
  Tensor mean(const int64_t* dims, int n, bool keepdim) const;
  // Variances; the all-element forms divide by n - 1. mean_var gives (mean, variance).
  Tensor var() const;
  Tensor var(int64_t dim, bool unbiased, bool keepdim) const;
  std::pair<Tensor, Tensor> mean_var() const;
  std::pair<Tensor, Tensor> mean_var(int64_t dim, bool unbiased, bool keepdim) const;
  // min(max(x, lo), hi) in the common type, the three operands broadcast together. int
  // bounds are 0-d int32 tensors, double bounds 0-d float32 tensors.
  Tensor clamp(const Tensor& min, const Tensor& max) const;
  Tensor clamp(int min, int max) const;
  Tensor clamp(double min, double max) const;
  // Matrix product with a 1-D or 2-D rhs, in float32 or float64 (no fused multiply-add);
  // both operands are made contiguous first.
  Tensor matmul(Tensor rhs) const;
  Tensor isnan() const;
  Tensor isfinite() const;
  // |this - other| <= atol + rtol * |other| element-wise (or equal); dtypes must match.
  Tensor isclose(const Tensor& other, double rtol = 1e-05, double atol = 1e-08, bool equal_nan = false) const;
  bool allclose(const Tensor& other, double rtol = 1e-05, double atol = 1e-08, bool equal_nan = false) const;
  // (values, int64 positions along dim); dim -1 is the last dimension. NaN orders after
  // every number. topk refuses bool and k outside [0, size of dim].
  std::tuple<Tensor, Tensor> sort(int64_t dim, bool descending) const;
  std::tuple<Tensor, Tensor> topk(int64_t k, int64_t dim, bool largest, bool sorted) const;

 private:
  friend struct TensorInternals;

  // Allocates `bytes` and points mData at the block; on failure logs and turns this
  // tensor into the undefined tensor. Returns false on failure.
  bool allocate(size_t bytes);
  // Sets the item size from the options' type, then shape and row-major strides; false
  // (with a log) for an invalid type, a negative size or a byte size that overflows.
  bool setShape(const int64_t* shape, int ndim, int64_t* bytes);
  void makeUndefined();
  // A copy sharing storage, with shape and strides replaced.
  Tensor withLayout(std::vector<int64_t> shape, std::vector<int64_t> strides) const;

  std::shared_ptr<void> mStorage;
  void* mData = nullptr;
  std::vector<int64_t> mShape;
  std::vector<int64_t> mStrides;
  int64_t mOffset = 0;
  TensorOptions mOptions;
  uint8_t mItemSize = 0;
};

// Resolves one -1 entry of `shape` against `numel` in place.
void fillMinusOneDim(std::vector<int64_t>& shape, int64_t numel);

// Byte strides under which `target` reads the same memory as (shape, strides); empty
// when no such view exists.
std::vector<int64_t> computeViewStrides(const int64_t* target, int targetNdim, const int64_t* shape,
                                        int ndim, const std::vector<int64_t>& strides);

}  // namespace norvalis::tessark
