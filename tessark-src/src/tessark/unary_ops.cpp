/*
 * Elementwise unary tensor operations are built here from small operator structs, each giving
 * `has<S>` (whether a dtype is supported) and `apply<S>` (the per-element result). makeTable turns
 * one operator into a UnaryOpTable that holds, for each dtype, a single-element kernel and a run
 * kernel, or null where the dtype is unsupported. Every public function goes through unaryOp. It
 * raises the result dtype and takes the eight-lane reciprocal block path when that applies.
 * Otherwise it runs the dtype's run kernel once over a dense block in memory order, row by row
 * over strided tiles, or run by run through IterCore.
 */
#include "tessark/unary_ops.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <type_traits>

#include "basekit/log.h"
#include "tessark/binary_ops.h"
#include "lines.h"
#include "tessark/iter.h"

namespace norvalis::tessark {

// Writes the eight float reciprocals of in[0..7] to out[0..7] using AVX. It is reached only
// through reciprocal8, which checks kHaveAvx first.
void reciprocal8Avx2(float* out, const float* in);  // unary_ops_avx2.cpp

namespace {

using S8 = ScalarType;
// The C++ storage type of a ScalarType.
template <ScalarType S>
using St = StorageOf<S>;

// An unsigned type at least as wide as T. Integer negation, abs and squaring go through it so that
// they wrap modulo 2^N instead of overflowing a signed type.
template <typename T>
using WideUnsigned = std::conditional_t<sizeof(T) <= 4, uint32_t, uint64_t>;

// Precision of the floating functions: float64 for float64 inputs, float32 otherwise
// (integers and bool converted to float32 first, unsigned ones by value).
template <S8 S>
using FloatOf = std::conditional_t<S == S8::float64, double, float>;
template <S8 S>
FloatOf<S> asFloat(St<S> v) {
  return static_cast<FloatOf<S>>(v);
}

// Defined for every dtype except bool_.
struct AbsOp {
  template <S8 S>
  static constexpr bool has = S != S8::bool_;
  template <S8 S>
  static St<S> apply(St<S> x) {
    // uint8 is never negative, so it passes through. Floats compare against zero, so -0.0 and NaN
    // come back as they were. Signed integers negate through WideUnsigned, so the minimum value
    // maps to itself: int8 -128 becomes 0u - 0xFFFFFF80 = 128, which wraps back to -128.
    if constexpr (S == S8::uint8) return x;
    else if constexpr (isFloatingType(S)) return x < 0 ? -x : x;
    else return x < 0 ? static_cast<St<S>>(WideUnsigned<St<S>>(0) - static_cast<WideUnsigned<St<S>>>(x)) : x;
  }
};

struct NegateOp {
  template <S8 S>
  static constexpr bool has = S != S8::bool_;
  template <S8 S>
  static St<S> apply(St<S> x) {
    // Integer negation is 0 minus the value in unsigned arithmetic. For uint8 5 this gives
    // 0xFFFFFFFB, which truncates to 251.
    if constexpr (isFloatingType(S)) return -x;
    else return static_cast<St<S>>(WideUnsigned<St<S>>(0) - static_cast<WideUnsigned<St<S>>>(x));
  }
};

struct SquareOp {
  template <S8 S>
  static constexpr bool has = S != S8::bool_;
  template <S8 S>
  static St<S> apply(St<S> x) {
    // Integers multiply in the unsigned width and truncate, so int8 16 * 16 = 256 gives 0.
    if constexpr (isFloatingType(S)) return x * x;
    else return static_cast<St<S>>(static_cast<WideUnsigned<St<S>>>(x) * static_cast<WideUnsigned<St<S>>>(x));
  }
};

// Returns uint8 0/1 for every input dtype.
struct LogicalNotOp {
  template <S8 S>
  static constexpr bool has = true;
  template <S8 S>
  static uint8_t apply(St<S> x) {
    // bool_ flips the low bit. Every other dtype compares with zero, so -0.0 gives 1 and NaN gives
    // 0.
    if constexpr (S == S8::bool_) return static_cast<uint8_t>(x ^ 1);
    else return x == 0 ? 1 : 0;
  }
};

// Functions of the math library run one call per element; chunking gains nothing there.
#define TESSARK_FLOAT_FUNCTION(NAME, EXPR, LIBM)  \
  struct NAME {                                  \
    static constexpr bool kLibm = LIBM;          \
    template <S8 S>                              \
    static constexpr bool has = true;            \
    template <S8 S>                              \
    static FloatOf<S> apply(St<S> in) {          \
      using F = FloatOf<S>;                      \
      const F v = asFloat<S>(in);                \
      return EXPR;                               \
    }                                            \
  };
// kLibm false sends reciprocal to runKernel's chunked path. An integer 0 input becomes float 0, so
// the result is infinity.
TESSARK_FLOAT_FUNCTION(ReciprocalOp, F(1) / v, false)
TESSARK_FLOAT_FUNCTION(ErfOp, std::erf(v), true)
TESSARK_FLOAT_FUNCTION(ExpOp, std::exp(v), true)
TESSARK_FLOAT_FUNCTION(LogOp, std::log(v), true)
TESSARK_FLOAT_FUNCTION(SqrtOp, std::sqrt(v), true)
TESSARK_FLOAT_FUNCTION(TanhOp, std::tanh(v), true)
TESSARK_FLOAT_FUNCTION(SigmoidOp, F(1) / (F(1) + std::exp(-v)), true)
#undef TESSARK_FLOAT_FUNCTION

struct HardswishOp {
  // Only float32 and float64 have a kernel. Integer inputs to hardswish therefore find a null
  // entry, and unaryOp logs an error and returns zeros.
  template <S8 S>
  static constexpr bool has = isFloatingType(S);
  template <S8 S>
  static St<S> apply(St<S> x) {
    using F = St<S>;
    // Computes x * min(max(x + 3, 0), 6) / 6. For x = -4, t = -1, so the result is -4 * 0 / 6 =
    // -0.0. For x = 1 it is 4/6. For x = 5, t is capped at 6, so the result is 5.
    const F t = x + F(3);
    if (t < 0) return x * F(0) / F(6);
    return x * (t < F(6) ? t : F(6)) / F(6);
  }
};

// The type apply returns, which can differ from the storage type: uint8 for logical not, float or
// double for the math functions.
template <class Op, S8 S>
using ResultOf = decltype(Op::template apply<S>(St<S>{}));

// memcpy on both sides means in and out need no alignment for St<S> or the result type.
template <class Op, S8 S>
void elementKernel(void* out, const void* in) {
  St<S> x;
  std::memcpy(&x, in, sizeof(x));
  const ResultOf<Op, S> r = Op::template apply<S>(x);
  std::memcpy(out, &r, sizeof(r));
}

// Operators without a kLibm member count as not using the math library.
template <class Op>
constexpr bool usesLibm() {
  if constexpr (requires { Op::kLibm; }) return Op::kLibm;
  else return false;
}

// os and is are byte strides between elements. Three paths follow: a plain loop for math-library
// ops on contiguous data, 16-element chunks for the other contiguous ops, and element-by-element
// strided access for everything else.
template <class Op, S8 S>
void runKernel(void* out, int64_t os, const void* in, int64_t is, int64_t n) {
  using T = St<S>;
  using R = ResultOf<Op, S>;
  auto* o = static_cast<char*>(out);
  const auto* p = static_cast<const char*>(in);
  constexpr bool libm = usesLibm<Op>();
  // Math-library ops on contiguous data make one call per element, so no staging arrays are used.
  if (libm && os == static_cast<int64_t>(sizeof(R)) && is == static_cast<int64_t>(sizeof(T))) {
    auto* out = reinterpret_cast<R*>(o);
    for (int64_t i = 0; i < n; ++i) {
      T x;
      std::memcpy(&x, p + i * sizeof(T), sizeof(T));
      out[i] = Op::template apply<S>(x);
    }
    return;
  }
  if (os == static_cast<int64_t>(sizeof(R)) && is == static_cast<int64_t>(sizeof(T))) {
    // Fixed-length chunks that the compiler can keep in vector registers.
    constexpr int64_t kChunk = 16;
    int64_t i = 0;
    // The chunks go through local arrays so the inner loop has a fixed trip count. For n = 37, two
    // chunks cover 32 elements and the last 5 go through elementKernel.
    for (; i + kChunk <= n; i += kChunk) {
      T vi[kChunk];
      R vo[kChunk];
      std::memcpy(vi, p + i * sizeof(T), sizeof(vi));
      for (int64_t j = 0; j < kChunk; ++j) vo[j] = Op::template apply<S>(vi[j]);
      std::memcpy(o + i * sizeof(R), vo, sizeof(vo));
    }
    for (; i < n; ++i) elementKernel<Op, S>(o + i * sizeof(R), p + i * sizeof(T));
    return;
  }
  // Handles any byte strides, including zero or negative ones, one element at a time.
  for (int64_t i = 0; i < n; ++i) elementKernel<Op, S>(o + i * os, p + i * is);
}

template <class Op, S8 S>
constexpr UnaryKernel elementEntry() {
  // A null entry marks the dtype as unsupported. unaryOp reports it as not implemented.
  if constexpr (Op::template has<S>) return &elementKernel<Op, S>;
  else return nullptr;
}
template <class Op, S8 S>
constexpr UnaryRunKernel runEntry() {
  if constexpr (Op::template has<S>) return &runKernel<Op, S>;
  else return nullptr;
}

// Both slot lists follow the order uint8, int8, int16, int32, int64, float32, float64, bool_.
// unaryOp indexes them by the dtype's numeric value, so the two orders must agree.
template <class Op>
constexpr UnaryOpTable makeTable(const char* name, bool hasBlockKernel) {
  return {name,
          {elementEntry<Op, S8::uint8>(), elementEntry<Op, S8::int8>(), elementEntry<Op, S8::int16>(),
           elementEntry<Op, S8::int32>(), elementEntry<Op, S8::int64>(), elementEntry<Op, S8::float32>(),
           elementEntry<Op, S8::float64>(), elementEntry<Op, S8::bool_>()},
          hasBlockKernel,
          {runEntry<Op, S8::uint8>(), runEntry<Op, S8::int8>(), runEntry<Op, S8::int16>(), runEntry<Op, S8::int32>(),
           runEntry<Op, S8::int64>(), runEntry<Op, S8::float32>(), runEntry<Op, S8::float64>(),
           runEntry<Op, S8::bool_>()}};
}

constexpr UnaryOpTable kAbs = makeTable<AbsOp>("abs", false);
constexpr UnaryOpTable kNegate = makeTable<NegateOp>("negate", false);
constexpr UnaryOpTable kSquare = makeTable<SquareOp>("square", false);
constexpr UnaryOpTable kLogicalNot = makeTable<LogicalNotOp>("logical_not", false);
// Reciprocal is the only table that sets hasBlockKernel.
constexpr UnaryOpTable kReciprocal = makeTable<ReciprocalOp>("reciprocal", true);
constexpr UnaryOpTable kErf = makeTable<ErfOp>("erf", false);
constexpr UnaryOpTable kExp = makeTable<ExpOp>("exp", false);
constexpr UnaryOpTable kLog = makeTable<LogOp>("log", false);
constexpr UnaryOpTable kSqrt = makeTable<SqrtOp>("sqrt", false);
constexpr UnaryOpTable kTanh = makeTable<TanhOp>("tanh", false);
constexpr UnaryOpTable kSigmoid = makeTable<SigmoidOp>("sigmoid", false);
constexpr UnaryOpTable kHardswish = makeTable<HardswishOp>("hardswish", false);

// The CPU is probed once, during static initialization. __builtin_cpu_init runs first so that
// __builtin_cpu_supports has its data even before other constructors have run.
const bool kHaveAvx = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx") != 0;
}();

void reciprocal8(float* out, const float* in) {
  if (kHaveAvx) return reciprocal8Avx2(out, in);
  // The scalar fallback computes each lane as the same 1.0f / in[i] that the AVX division gives.
  for (int i = 0; i < 8; ++i) out[i] = 1.0f / in[i];
}

// A fresh tensor of x's shape whose elements lie in x's memory order: for a dense x,
// element k of the result sits at the same element position in the block as in x.
Tensor allocateLike(const Tensor& x, TensorOptions options) {
  const auto& shape = x.shape();
  const int nd = static_cast<int>(x.ndim());
  // A contiguous x already has the standard layout, so a plain allocation matches it.
  if (x.isContiguous()) return Tensor(shape.data(), nd, options);
  // Dimensions from the outermost in memory to the innermost; size-1 dimensions, which
  // address nothing, go first.
  std::vector<int64_t> order(static_cast<size_t>(nd));
  std::iota(order.begin(), order.end(), 0);
  // The sort is stable, so dimensions with equal strides keep their logical order. For shape [2,3]
  // with element strides [1,2], order is [1,0]. The block is [3,2] with strides [2,1], and
  // permuting it by inverse [1,0] gives shape [2,3] with strides [1,2], the same layout as x.
  std::stable_sort(order.begin(), order.end(), [&](int64_t p, int64_t q) {
    const bool p1 = shape[p] == 1, q1 = shape[q] == 1;
    if (p1 != q1) return p1;
    return !p1 && x.strides()[p] > x.strides()[q];
  });
  std::vector<int64_t> permuted(static_cast<size_t>(nd)), inverse(static_cast<size_t>(nd));
  for (int j = 0; j < nd; ++j) {
    permuted[j] = shape[order[j]];
    inverse[order[j]] = j;
  }
  Tensor block(permuted.data(), nd, options);
  // A failed allocation is returned undefined, without a permute.
  if (!block.defined()) return block;
  return block.permute(inverse.data(), nd);
}

Tensor zeroFilled(Tensor out) {
  // Zero bytes read as 0 for the integer types and +0.0 for IEEE floats.
  if (out.defined() && out.numel() > 0) std::memset(out.data(), 0, static_cast<size_t>(out.numel()) * out.itemsize());
  return out;
}

void logNotImplementedFor(const char* name, ScalarType t) {
  SPDLOG_ERROR("Operator \"{}\" is not implemented for dtype \"{}\".", name, scalarTypeName(t));
}

// The source must hold float32, since both pointers are read as float. The callback's n counts
// eight-float groups, and block.kernel is called once per group.
Tensor unaryBlockOp(const Tensor& x, const UnaryBlockKernel& block, TensorOptions options) {
  const TensorOptions r = raiseOptions(x.options(), options);
  Tensor out(x.shape().data(), static_cast<int>(x.ndim()), r);
  if (!out.defined() || out.numel() == 0) return out;
  IterCore in(x, true, nullptr, 8), o(out, true, nullptr, 8);
  const IterCore end(x, false, nullptr, 8);
  walkRuns(
      end,
      [&](int64_t n) {
        auto* dst = static_cast<float*>(o.ptr());
        const auto* src = static_cast<const float*>(in.ptr());
        for (int64_t i = 0; i < n; ++i) block.kernel(dst + 8 * i, src + 8 * i);
      },
      in, o);
  return out;
}

Tensor unaryOp(const Tensor& x, const UnaryOpTable& op, TensorOptions minDtype, bool boolResult) {
  // An undefined input is logged with the undefined dtype's name and returned as an undefined
  // tensor.
  if (!x.defined()) {
    SPDLOG_ERROR("Operator \"{}\" is not implemented for the dtype \"{}\".", op.name,
                 scalarTypeName(ScalarType::undefined));
    return Tensor();
  }
  TensorOptions r = raiseOptions(x.options(), minDtype);
  // runElements is the length, in elements, of the contiguous run found for x.
  const ContiguousBlock run = IterCore::findContiguousBlock(x, false, nullptr);
  const int64_t runElements = run.numBytes / x.itemsize();
  // The block path requires the run length to be a multiple of 8, so that no eight-lane group
  // spans two runs. A contiguous float32 [4,4] (16 elements) takes it; a [3,5] (15 elements) does
  // not. Integer inputs are converted to float32 first.
  if (r.type() == ScalarType::float32 && op.hasBlockKernel && runElements % 8 == 0) {
    const Tensor converted = x.to(r);
    if (!converted.defined()) return Tensor();
    // reciprocalBlockKernel is the only block kernel, which matches kReciprocal being the only
    // table with hasBlockKernel.
    return unaryBlockOp(converted, reciprocalBlockKernel, TensorOptions());
  }
  // logical_not always yields bool_, whatever raiseOptions chose. Its kernel writes uint8 0/1.
  if (boolResult) r = ScalarType::bool_;
  // The kernel is chosen by the input dtype, not the result dtype.
  const UnaryRunKernel kernel = op.runKernels[static_cast<uint8_t>(x.dtype())];
  if (kernel == nullptr) {
    SPDLOG_ERROR("Operator \"{}\" is not implemented for the dtype \"{}\".", op.name, scalarTypeName(x.dtype()));
    // An unsupported dtype yields a zero-filled tensor of x's shape, not an undefined tensor.
    return zeroFilled(Tensor(x.shape().data(), static_cast<int>(x.ndim()), r));
  }
  if (!x.isNonDense()) {
    // One linear pass over the element block, the result in the input's memory order.
    Tensor out = allocateLike(x, r);
    if (!out.defined() || out.numel() == 0) return out;
    // Passing itemsize as both strides sends runKernel down its contiguous paths over all numel
    // elements. This works because allocateLike laid out `out` in x's memory order.
    kernel(out.data(), out.itemsize(), x.data(), x.itemsize(), x.numel());
    return out;
  }
  // A non-dense source gets a freshly allocated, standard-layout result.
  Tensor out(x.shape().data(), static_cast<int>(x.ndim()), r);
  if (!out.defined() || out.numel() == 0) return out;
  TileWalk walk;
  if (planTileWalk(out, x.shape(), x.strides(), detail::logicalOrigin(x), x.itemsize(), walk)) {
    // A strided source goes tile by tile, each tile row one run of the kernel.
    walkTiles(walk, [&](char* d, int64_t dRow, int64_t dCol, const char* s, int64_t sRow, int64_t sCol, int64_t rows,
                        int64_t cols) {
      // Each tile row is one kernel call, using the tile's column strides.
      for (int64_t i = 0; i < rows; ++i) kernel(d + i * dRow, dCol, s + i * sRow, sCol, cols);
    });
    return out;
  }
  // The fallback when planTileWalk finds no plan. Both iterators advance together run by run, and
  // their step() values are the byte strides passed to the kernel.
  IterCore o(out, true), in(x, true);
  const IterCore end(out, false);
  walkRuns(end, [&](int64_t n) { kernel(o.ptr(), o.step(), in.ptr(), in.step(), n); }, o, in);
  return out;
}

// The minimum dtype for the floating functions, so that integer and bool inputs give float32.
const TensorOptions kFloat32(ScalarType::float32);

}  // namespace

const UnaryBlockKernel reciprocalBlockKernel = {"reciprocal", &reciprocal8};

Tensor abs(const Tensor& x) {
  // bool_ is rejected here with an undefined result. Without this check, unaryOp would find a null
  // kernel and return zeros instead.
  if (x.dtype() == ScalarType::bool_) {
    logNotImplementedFor("abs", ScalarType::bool_);
    return Tensor();
  }
  return unaryOp(x, kAbs, TensorOptions(), false);
}

Tensor operator-(const Tensor& x) {
  if (x.dtype() == ScalarType::bool_) {
    logNotImplementedFor("negate", ScalarType::bool_);
    return Tensor();
  }
  return unaryOp(x, kNegate, TensorOptions(), false);
}

Tensor square(const Tensor& x) {
  // bool inputs are widened to int64 first, so square(true) gives int64 1.
  if (x.dtype() == ScalarType::bool_) return unaryOp(x.to(ScalarType::int64), kSquare, TensorOptions(), false);
  return unaryOp(x, kSquare, TensorOptions(), false);
}

Tensor logical_not(const Tensor& x) { return unaryOp(x, kLogicalNot, TensorOptions(), true); }
// These functions raise the result to at least float32 and compute in float32, or in double for
// float64 inputs.
Tensor reciprocal(const Tensor& x) { return unaryOp(x, kReciprocal, kFloat32, false); }
Tensor erf(const Tensor& x) { return unaryOp(x, kErf, kFloat32, false); }
Tensor exp(const Tensor& x) { return unaryOp(x, kExp, kFloat32, false); }
Tensor log(const Tensor& x) { return unaryOp(x, kLog, kFloat32, false); }
Tensor sqrt(const Tensor& x) { return unaryOp(x, kSqrt, kFloat32, false); }
Tensor tanh(const Tensor& x) { return unaryOp(x, kTanh, kFloat32, false); }
Tensor sigmoid(const Tensor& x) { return unaryOp(x, kSigmoid, kFloat32, false); }
Tensor hardswish(const Tensor& x) { return unaryOp(x, kHardswish, kFloat32, false); }

}  // namespace norvalis::tessark
