/*
 * Implements the tensor operations all/any, clamp, matmul, relu, mean and variance, and the NaN,
 * finiteness and closeness tests. Truth tests and clamp choose a kernel from a per-dtype table
 * indexed by the ScalarType value, and IterImpl iterators feed that kernel one run at a time. Most
 * failures log an error and return an undefined Tensor. Clamp on a dtype with no kernel, and
 * matmul on an integral dtype, instead return a zero-filled tensor of the output shape. Means and
 * variances are built on sum and divided through divideByCount, and mean_var keeps the mean's
 * reduced dimension so it broadcasts against the input.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "basekit/log.h"
#include "lines.h"
#include "tessark/binary_ops.h"
#include "tessark/free_functions.h"
#include "tessark/iter.h"
#include "tessark/reduce_ops.h"
#include "tessark/tensor.h"
#include "tessark/unary_ops.h"

namespace norvalis::tessark {

namespace {

using detail::load;
using detail::store;

// ---------------------------------------------------------------------------------------
// Truth tests: per type, the position of the first element of a run that is true (or
// false), or n when there is none.

using TruthKernel = int64_t (*)(const char* p, int64_t step, int64_t n);

// Returns the index of the first of n elements, step bytes apart, whose truth equals Want, or n
// when none does. For example, Want=false over {1, 0, 2} returns 1, and over {1, 2} returns 2 (=
// n), so callers test the result with `< n`.
template <ScalarType S, bool Want>
int64_t findTruth(const char* p, int64_t step, int64_t n) {
  using T = StorageOf<S>;
  for (int64_t i = 0; i < n; ++i) {
    const T v = load<T>(p + i * step);
    // Floats compare unequal to 0.0: NaN is true, -0.0 false; bool: any nonzero byte.
    if ((v != T(0)) == Want) return i;
  }
  return n;
}

struct TruthKernels {
  TruthKernel firstTrue;
  TruthKernel firstFalse;
};

template <ScalarType S>
constexpr TruthKernels tk() {
  return {findTruth<S, true>, findTruth<S, false>};
}

// Entry i serves the dtype whose ScalarType value is i, because findAny indexes the table with the
// cast dtype, so the order here must follow the enum with bool_ last.
constexpr TruthKernels kTruthKernels[kNumScalarTypes] = {
    tk<ScalarType::uint8>(), tk<ScalarType::int8>(),    tk<ScalarType::int16>(),   tk<ScalarType::int32>(),
    tk<ScalarType::int64>(), tk<ScalarType::float32>(), tk<ScalarType::float64>(), tk<ScalarType::bool_>()};

Tensor boolScalar(bool v) { return Tensor(v, ScalarType::bool_); }

// Walks x until the kernel finds a deciding element.
bool findAny(const Tensor& x, bool wantTrue) {
  // The index is only meaningful for a valid dtype; both callers run checkDefinedType first.
  const auto i = static_cast<uint8_t>(x.dtype());
  const TruthKernel k = wantTrue ? kTruthKernels[i].firstTrue : kTruthKernels[i].firstFalse;
  // Scans run by run and stops at the first deciding element. If no run yields a hit, the result
  // is false, so all() becomes true and any() false.
  IterImpl<> it(x, true);
  const IterImpl<> end(x, false);
  while (!(it == end)) {
    const int64_t n = it.runLeft();
    // A kernel that finds nothing returns n, so any smaller value marks a hit inside this run.
    if (k(static_cast<const char*>(it.ptr()), it.step(), n) < n) return true;
    it.advance(n);
  }
  return false;
}

bool checkDefinedType(const char* op, const Tensor& x) {
  if (isValidScalarType(x.dtype())) return true;
  SPDLOG_ERROR("Operator \"{}\" is not implemented for dtype \"{}\".", op, scalarTypeName(x.dtype()));
  return false;
}

// Leaves an initialized all-zero result when an operation refuses its dtype after the output has
// been allocated.
void zeroFill(Tensor& t) {
  if (t.defined() && t.numel() > 0) std::memset(t.data(), 0, static_cast<size_t>(t.numel()) * t.itemsize());
}

// ---------------------------------------------------------------------------------------
// Clamp kernels over runs: out = min(max(x, lo), hi), taking lo first.

using ClampRunKernel = void (*)(char* out, int64_t os, const char* x, int64_t xs, const char* lo, int64_t ls,
                                const char* hi, int64_t hs, int64_t n);

// Raising to lo comes before cutting to hi, so with crossed bounds hi wins. For example, lo=2,
// hi=5, x=7 gives t=7 and then 5, while lo=5, hi=2, x=3 gives t=5 and then 2.
template <ScalarType S>
void clampRun(char* out, int64_t os, const char* x, int64_t xs, const char* lo, int64_t ls, const char* hi,
              int64_t hs, int64_t n) {
  using T = StorageOf<S>;
  for (int64_t i = 0; i < n; ++i) {
    const T v = load<T>(x + i * xs);
    const T l = load<T>(lo + i * ls);
    const T h = load<T>(hi + i * hs);
    // A NaN x fails both tests and stays; a NaN bound fails its test and is ignored.
    const T t = l > v ? l : v;
    store(out + i * os, h < t ? h : t);
  }
}

// The bool_ slot is null, so clamp refuses bool tensors.
constexpr ClampRunKernel kClampKernels[kNumScalarTypes] = {
    clampRun<ScalarType::uint8>, clampRun<ScalarType::int8>,    clampRun<ScalarType::int16>,
    clampRun<ScalarType::int32>, clampRun<ScalarType::int64>,   clampRun<ScalarType::float32>,
    clampRun<ScalarType::float64>, nullptr};

// ---------------------------------------------------------------------------------------
// Matrix product, i-k-j order: r[i][j] = b[0][j] * a[i][0], then r[i][j] = b[k][j] * a[i][k] +
// r[i][j] for k = 1 .. K - 1, each product rounded before it is added.

template <typename T>
void matmulRows(const T* a, const T* b, T* r, int64_t M, int64_t K, int64_t N) {
  // Each row is seeded from k=0 instead of being zeroed, which requires K >= 1; matmul handles K
  // == 0 before calling. For example, a={2,3} and b={4,5} (M=1, K=2, N=1) gives 4*2=8, then
  // 5*3+8=23.
  for (int64_t i = 0; i < M; ++i) {
    T* ri = r + i * N;
    const T* ai = a + i * K;
    const T a0 = ai[0];
    for (int64_t j = 0; j < N; ++j) ri[j] = b[j] * a0;
    for (int64_t k = 1; k < K; ++k) {
      const T av = ai[k];
      const T* bk = b + k * N;
      for (int64_t j = 0; j < N; ++j) ri[j] = bk[j] * av + ri[j];
    }
  }
}

// dim in [0, ndim); a 0-d tensor accepts 0.
bool checkDim(const char* op, const Tensor& x, int64_t dim) {
  // Using max(ndim, 1) lets a 0-d tensor accept dim 0.
  if (dim < 0 || dim >= std::max<int64_t>(x.ndim(), 1)) {
    SPDLOG_ERROR("Operator \"{}\": dim ({}) is out of range (ndim: {}).", op, dim, x.ndim());
    return false;
  }
  return true;
}

// Extent of dim, 1 for a 0-d tensor.
int64_t extentOf(const Tensor& x, int64_t dim) { return x.ndim() == 0 ? 1 : x.shape()[dim]; }

// s divided by an element count: the tensor-by-integer division, or for counts beyond
// 32 bits a division by the count as a 0-d floating tensor.
Tensor divideByCount(const Tensor& s, int64_t count) {
  if (!s.defined()) return s;
  // A count that fits in int32, such as 10, uses the integer overload. Larger counts divide by a
  // 0-d tensor, which is float64 only when s is float64 and float32 otherwise.
  if (count >= INT32_MIN && count <= INT32_MAX) return s / static_cast<int>(count);
  const ScalarType t = s.dtype() == ScalarType::float64 ? ScalarType::float64 : ScalarType::float32;
  return s / Tensor(static_cast<double>(count), t);
}

// The shape of a keepdim reduction with dim removed (0-d stays 0-d).
Tensor dropDim(const Tensor& t, int64_t dim) {
  // A 0-d tensor has no dimension to remove, so it is returned unchanged.
  if (!t.defined() || t.ndim() == 0) return t;
  std::vector<int64_t> shape(t.shape());
  shape.erase(shape.begin() + dim);
  return t.reshape(shape.data(), static_cast<int>(shape.size()));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Truth tests

Tensor Tensor::all() const {
  if (!checkDefinedType("all", *this)) return Tensor();
  // all() holds exactly when no false element is found.
  return boolScalar(!findAny(*this, false));
}

Tensor Tensor::any() const {
  if (!checkDefinedType("any", *this)) return Tensor();
  return boolScalar(findAny(*this, true));
}

// ---------------------------------------------------------------------------------------
// clamp

Tensor Tensor::clamp(const Tensor& min, const Tensor& max) const {
  // All three operands are converted to the options combined from all of them before broadcasting.
  const TensorOptions common = commonOptions(commonOptions(mOptions, min.options()), max.options());
  Tensor ops[3] = {to(common), min.to(common), max.to(common)};
  int64_t nd = 0;
  for (const Tensor& t : ops) nd = std::max(nd, t.ndim());
  // Prepends size-1 dimensions until every operand has rank nd. For example, shapes (3), (2,3) and
  // () become (1,3), (2,3) and (1,1) before broadcastShapes.
  for (Tensor& t : ops) {
    while (t.defined() && t.ndim() < nd) t = t.unsqueezeFront();
  }
  std::vector<int64_t> ratio[3], shape;
  const bool ok = ops[0].defined() && ops[1].defined() && ops[2].defined() &&
                  broadcastShapes(ops[0].shape().data(), static_cast<int>(nd), ops[1].shape().data(),
                                  static_cast<int>(nd), ops[2].shape().data(), static_cast<int>(nd), ratio[0],
                                  ratio[1], ratio[2], shape);
  if (!ok) {
    SPDLOG_ERROR("clamp: `this`, `min` and `other` cannot be broadcasted together.");
    return Tensor();
  }
  Tensor out = detail::freshTensor(shape, common);
  if (!out.defined()) return out;
  const auto ti = static_cast<uint8_t>(common.type());
  // An out-of-range index is checked as well as a null slot, so an unknown dtype is refused rather
  // than read past the table.
  if (ti >= kNumScalarTypes || kClampKernels[ti] == nullptr) {
    SPDLOG_ERROR("clamp: not implemented for the dtype \"{}\".", scalarTypeName(common.type()));
    zeroFill(out);
    return out;
  }
  const ClampRunKernel kernel = kClampKernels[ti];
  IterImpl<> o(out, true);
  const IterImpl<> end(out, false);
  IterImpl<> x(ops[0], true, &ratio[0]);
  IterImpl<> lo(ops[1], true, &ratio[1]);
  IterImpl<> hi(ops[2], true, &ratio[2]);
  // walkRuns drives all four iterators up to out's end and passes the kernel a run length n each
  // time.
  walkRuns(
      end,
      [&](int64_t n) {
        kernel(static_cast<char*>(o.ptr()), o.step(), static_cast<const char*>(x.ptr()), x.step(),
               static_cast<const char*>(lo.ptr()), lo.step(), static_cast<const char*>(hi.ptr()), hi.step(), n);
      },
      o, x, lo, hi);
  return out;
}

Tensor Tensor::clamp(int min, int max) const {
  // Integer bounds enter as int32 scalars, and commonOptions then picks the dtype used for the
  // comparison.
  return clamp(Tensor(min, ScalarType::int32), Tensor(max, ScalarType::int32));
}

Tensor Tensor::clamp(double min, double max) const {
  // Double bounds are first rounded to float32, so a float64 tensor is clamped to the nearest
  // float32 value of each bound.
  return clamp(Tensor(min, ScalarType::float32), Tensor(max, ScalarType::float32));
}

// ---------------------------------------------------------------------------------------
// matmul

Tensor Tensor::matmul(Tensor rhs) const {
  const TensorOptions common = commonOptions(mOptions, rhs.options());
  Tensor a = to(common);
  rhs = rhs.to(common);
  // rhs must be 1-d or 2-d, and lhs may have any rank of at least 1; the product contracts lhs's
  // last dimension with rhs's first.
  if (rhs.ndim() != 1 && rhs.ndim() != 2) {
    SPDLOG_ERROR("The number of rhs dimension for matmul should be 1 or 2.");
    return Tensor();
  }
  if (a.ndim() == 0) {
    SPDLOG_ERROR("The number of lhs dimension for matmul should be 1 or more.");
    return Tensor();
  }
  const int64_t K = a.shape().back();
  if (K != rhs.shape()[0]) {
    SPDLOG_ERROR("Unmatched shape, {} vs. {}", K, rhs.shape()[0]);
    return Tensor();
  }
  // For example, lhs (2,3,4) times rhs (4,5) gives M=6, K=4, N=5 and shape (2,3,5), while a 1-d
  // rhs (4) gives N=1 and shape (2,3).
  std::vector<int64_t> shape(a.shape().begin(), a.shape().end() - 1);
  const int64_t N = rhs.ndim() == 2 ? rhs.shape()[1] : 1;
  if (rhs.ndim() == 2) shape.push_back(N);
  int64_t M = 1;
  for (size_t d = 0; d + 1 < a.shape().size(); ++d) M *= a.shape()[d];
  Tensor out = detail::freshTensor(shape, common);
  if (!out.defined()) return out;
  // Integral inputs still receive a correctly shaped, zeroed output after the error is logged.
  if (!isFloatingType(common.type())) {
    SPDLOG_ERROR("Matmul of integral types are not implemented yet.");
    zeroFill(out);
    return out;
  }
  if (out.numel() == 0) return out;
  // With K == 0 every product is an empty sum, and matmulRows would read ai[0], so zeros are
  // returned directly.
  if (K == 0) {
    zeroFill(out);
    return out;
  }
  // The loop reads dense row-major blocks.
  a = a.contiguous();
  // matmulRows indexes a + i*K and b + k*N, which requires dense row-major blocks.
  rhs = rhs.contiguous();
  if (!a.defined() || !rhs.defined()) return Tensor();
  // Only float32 and float64 reach this point, because isFloatingType passed above.
  if (common.type() == ScalarType::float32) {
    matmulRows(static_cast<const float*>(a.data()), static_cast<const float*>(rhs.data()),
               static_cast<float*>(out.data()), M, K, N);
  } else {
    matmulRows(static_cast<const double*>(a.data()), static_cast<const double*>(rhs.data()),
               static_cast<double*>(out.data()), M, K, N);
  }
  return out;
}

// ---------------------------------------------------------------------------------------
// relu, means and variances

Tensor Tensor::relu() const {
  if (!checkDefinedType("relu", *this)) return Tensor();
  const int64_t one = 1;
  // Builds a one-element tensor of shape (1) with this tensor's options, writes 0 into it, and
  // lets maximum broadcast it against every element.
  Tensor zero(&one, 1, mOptions);
  if (!zero.defined()) return zero;
  assignValue<int>(zero.data(), 0, dtype());
  return maximum(*this, zero);
}

// The mean over all elements is sum(x) / numel().
Tensor Tensor::mean() const { return divideByCount(sum(*this), numel()); }

Tensor Tensor::mean(int64_t dim, bool keepdim) const {
  if (!checkDim("mean", *this, dim)) return Tensor();
  return divideByCount(sum(*this, dim, keepdim), extentOf(*this, dim));
}

Tensor Tensor::mean(const int64_t* dims, int n, bool keepdim) const {
  Tensor s = sum(*this, dims, static_cast<int32_t>(n), keepdim);
  if (!s.defined()) return s;
  // The list passed the sum's checks, so every entry names a dimension of this tensor.
  int64_t count = 1;
  // The count is the product of the reduced extents; for example, dims {0, 2} of shape (2,3,4)
  // give 8.
  for (int i = 0; i < n; ++i) count *= extentOf(*this, dims[i]);
  return divideByCount(s, count);
}

std::pair<Tensor, Tensor> Tensor::mean_var(int64_t dim, bool unbiased, bool keepdim) const {
  if (!checkDim("mean_var", *this, dim)) return {Tensor(), Tensor()};
  const int64_t n = extentOf(*this, dim);
  // The mean is kept with keepdim so that *this - m broadcasts along dim.
  Tensor m = divideByCount(sum(*this, dim, true), n);
  if (!m.defined()) return {Tensor(), Tensor()};
  Tensor s = sum(square(*this - m), dim, keepdim);
  // For example, x=[1,2,3] gives m=2 and squared deviations 1, 0, 1 summing to 2, so the unbiased
  // variance is 2/2=1 and the biased one is 2/3.
  Tensor variance = divideByCount(s, unbiased ? n - 1 : n);
  return {keepdim ? m : dropDim(m, dim), variance};
}

Tensor Tensor::var(int64_t dim, bool unbiased, bool keepdim) const {
  if (!checkDim("var", *this, dim)) return Tensor();
  return mean_var(dim, unbiased, keepdim).second;
}

// The whole-tensor form always divides the squared deviations by n - 1.
std::pair<Tensor, Tensor> Tensor::mean_var() const {
  const int64_t n = numel();
  Tensor m = divideByCount(sum(*this), n);
  if (!m.defined()) return {Tensor(), Tensor()};
  return {m, divideByCount(sum(square(*this - m)), n - 1)};
}

Tensor Tensor::var() const { return mean_var().second; }

// ---------------------------------------------------------------------------------------
// Comparisons

Tensor Tensor::isnan() const { return *this != *this; }

Tensor Tensor::isfinite() const {
  if (!checkDefinedType("isfinite", *this)) return Tensor();
  // Integer and bool elements cannot be NaN or infinite, so the result is all true, with this
  // tensor's shape.
  if (!isFloatingType(dtype())) return ones(mShape.data(), static_cast<int>(mShape.size()), ScalarType::bool_);
  const Tensor notNan = *this == *this;
  const Tensor inf(std::numeric_limits<double>::infinity(), mOptions);
  // Multiplying the two bool masks acts as a logical and.
  return notNan * (tessark::abs(*this) != inf);
}

Tensor Tensor::isclose(const Tensor& other, double rtol, double atol, bool equal_nan) const {
  // The dtypes must match exactly, since the comparison performs no promotion.
  if (other.dtype() != dtype()) {
    SPDLOG_ERROR("{} did not match {}", scalarTypeName(dtype()), scalarTypeName(other.dtype()));
    return Tensor();
  }
  Tensor eq = *this == other;
  // With equal_nan set, positions where both sides are NaN also count as equal.
  if (equal_nan && isFloatingType(dtype())) eq = logical_or(eq, logical_and(*this != *this, other != other));
  // Zero tolerances reduce the test to the exact comparison above.
  if (rtol == 0 && atol == 0) return eq;
  const Tensor a = dtype() == ScalarType::bool_ ? to(ScalarType::float32) : *this;
  const Tensor b = isFloatingType(dtype()) ? other : other.to(ScalarType::float32);
  const Tensor allowed = tessark::abs(b * rtol) + atol;
  const Tensor actual = tessark::abs(a - b);
  // The test is |a-b| <= atol + |b*rtol|, with a finite difference required. For example, a=1.0,
  // b=1.1, rtol=0.05, atol=0.01 gives allowed 0.065 and actual 0.1, so the result is false.
  return logical_or(eq, logical_and(actual.isfinite(), actual <= allowed));
}

bool Tensor::allclose(const Tensor& other, double rtol, double atol, bool equal_nan) const {
  const Tensor close = isclose(other, rtol, atol, equal_nan);
  // Any failure in isclose, such as mismatched dtypes, yields false.
  if (!close.defined()) return false;
  const Tensor all = close.all();
  return all.defined() && all.item<int>() != 0;
}

}  // namespace norvalis::tessark
