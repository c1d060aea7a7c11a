#include "tessark/reduce_ops.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "basekit/log.h"
#include "lines.h"
#include "tessark/iter.h"

namespace norvalis::tessark {

namespace {

using detail::load;
using detail::store;

// ---------------------------------------------------------------------------------------
// Kernels. A run kernel folds n elements (step bytes apart) into one accumulator in
// ascending order; a slice kernel folds element i of a run into accumulator i of a dense
// row of accumulators. Both keep the per-accumulator order of a sequential fold.

enum class Fold { Sum, Prod, Min, Max };

// Unsigned arithmetic type wide enough that an integer sum or product of two elements
// is never promoted to a signed int (whose overflow would be undefined).
template <typename T>
using WrapType = std::conditional_t<(sizeof(T) < 4), uint32_t, std::make_unsigned_t<T>>;

template <ScalarType S, Fold F>
inline StorageOf<S> foldOne(StorageOf<S> a, StorageOf<S> e) {
  using T = StorageOf<S>;
  if constexpr (F == Fold::Sum || F == Fold::Prod) {
    if constexpr (isFloatingType(S)) {
      if constexpr (F == Fold::Sum) return a + e;
      else return a * e;
    } else {
      using W = WrapType<T>;
      if constexpr (F == Fold::Sum) return static_cast<T>(static_cast<W>(static_cast<W>(a) + static_cast<W>(e)));
      else return static_cast<T>(static_cast<W>(static_cast<W>(a) * static_cast<W>(e)));
    }
  } else if constexpr (S == ScalarType::bool_) {
    if constexpr (F == Fold::Max) return e > a ? T(1) : a;
    else return e < a ? T(0) : a;
  } else if constexpr (F == Fold::Max) {
    return e > a ? e : a;  // false for a NaN on either side
  } else {
    return e < a ? e : a;
  }
}

using ReduceRunKernel = void (*)(void* acc, const char* elems, int64_t step, int64_t n);
using ReduceSliceKernel = void (*)(char* acc, const char* elems, int64_t step, int64_t n);

template <ScalarType S, Fold F>
void foldRun(void* acc, const char* p, int64_t step, int64_t n) {
  using T = StorageOf<S>;
  T a = load<T>(acc);
  if (step == static_cast<int64_t>(sizeof(T))) {
    for (int64_t i = 0; i < n; ++i) a = foldOne<S, F>(a, load<T>(p + i * static_cast<int64_t>(sizeof(T))));
  } else {
    for (int64_t i = 0; i < n; ++i) a = foldOne<S, F>(a, load<T>(p + i * step));
  }
  store(acc, a);
}

template <ScalarType S, Fold F>
void foldSlice(char* acc, const char* p, int64_t step, int64_t n) {
  using T = StorageOf<S>;
  constexpr auto e = static_cast<int64_t>(sizeof(T));
  if (step == e) {
    for (int64_t i = 0; i < n; ++i) store(acc + i * e, foldOne<S, F>(load<T>(acc + i * e), load<T>(p + i * e)));
  } else {
    for (int64_t i = 0; i < n; ++i) store(acc + i * e, foldOne<S, F>(load<T>(acc + i * e), load<T>(p + i * step)));
  }
}

// Row kernels: count rows of n elements each (element k of row j at p + j * rowStride +
// k * step) folded into count dense accumulators. Several rows advance together so that
// their folds overlap in the pipeline; each row still folds its own elements in
// ascending order from its first element.
constexpr int64_t kRowLanes = 8;

template <ScalarType S, Fold F>
void foldRows(char* out, const char* p, int64_t rowStride, int64_t step, int64_t n, int64_t count) {
  using T = StorageOf<S>;
  constexpr auto sz = static_cast<int64_t>(sizeof(T));
  int64_t j = 0;
  for (; j + kRowLanes <= count; j += kRowLanes) {
    const char* base = p + j * rowStride;
    T a[kRowLanes];
#pragma GCC unroll 8
    for (int64_t l = 0; l < kRowLanes; ++l) a[l] = load<T>(base + l * rowStride);
    for (int64_t k = 1; k < n; ++k) {
      const char* col = base + k * step;
#pragma GCC unroll 8
      for (int64_t l = 0; l < kRowLanes; ++l) a[l] = foldOne<S, F>(a[l], load<T>(col + l * rowStride));
    }
#pragma GCC unroll 8
    for (int64_t l = 0; l < kRowLanes; ++l) store(out + (j + l) * sz, a[l]);
  }
  for (; j < count; ++j) {
    const char* row = p + j * rowStride;
    T a = load<T>(row);
    for (int64_t k = 1; k < n; ++k) a = foldOne<S, F>(a, load<T>(row + k * step));
    store(out + j * sz, a);
  }
}

// Arg-reductions: an element replaces the best value (and its index) only when it is
// strictly better, so the first of equal extremes stays.
using ArgRunKernel = void (*)(int64_t* index, void* best, const char* elems, int64_t step, int64_t n,
                              int64_t firstPosition);
using ArgRowsKernel = void (*)(int64_t* indices, char* best, const char* p, int64_t rowStride, int64_t step,
                               int64_t n, int64_t count);
using ArgSliceKernel = void (*)(int64_t* indices, char* best, const char* elems, int64_t step, int64_t n,
                                int64_t position);

template <typename T, bool Greater>
inline bool better(T e, T b) {
  if constexpr (Greater) return e > b;
  else return e < b;
}

template <ScalarType S, bool Greater>
void argRun(int64_t* index, void* best, const char* p, int64_t step, int64_t n, int64_t first) {
  using T = StorageOf<S>;
  T b = load<T>(best);
  int64_t bi = *index;
  for (int64_t i = 0; i < n; ++i) {
    const T e = load<T>(p + i * step);
    if (better<T, Greater>(e, b)) {
      b = e;
      bi = first + i;
    }
  }
  store(best, b);
  *index = bi;
}

// The arg form of foldRows: per row the first position of its best value.
template <ScalarType S, bool Greater>
void argRows(int64_t* indices, char* best, const char* p, int64_t rowStride, int64_t step, int64_t n,
             int64_t count) {
  using T = StorageOf<S>;
  constexpr auto sz = static_cast<int64_t>(sizeof(T));
  int64_t j = 0;
  for (; j + kRowLanes <= count; j += kRowLanes) {
    const char* base = p + j * rowStride;
    T b[kRowLanes];
    int64_t bi[kRowLanes];
#pragma GCC unroll 8
    for (int64_t l = 0; l < kRowLanes; ++l) {
      b[l] = load<T>(base + l * rowStride);
      bi[l] = 0;
    }
    for (int64_t k = 1; k < n; ++k) {
      const char* col = base + k * step;
#pragma GCC unroll 8
      for (int64_t l = 0; l < kRowLanes; ++l) {
        const T e = load<T>(col + l * rowStride);
        const bool take = better<T, Greater>(e, b[l]);
        b[l] = take ? e : b[l];
        bi[l] = take ? k : bi[l];
      }
    }
#pragma GCC unroll 8
    for (int64_t l = 0; l < kRowLanes; ++l) {
      store(best + (j + l) * sz, b[l]);
      indices[j + l] = bi[l];
    }
  }
  for (; j < count; ++j) {
    store(best + j * sz, load<T>(p + j * rowStride));
    indices[j] = 0;
    argRun<S, Greater>(indices + j, best + j * sz, p + j * rowStride + step, step, n - 1, 1);
  }
}

template <ScalarType S, bool Greater>
void argSlice(int64_t* indices, char* best, const char* p, int64_t step, int64_t n, int64_t position) {
  using T = StorageOf<S>;
  constexpr auto sz = static_cast<int64_t>(sizeof(T));
  for (int64_t i = 0; i < n; ++i) {
    const T e = load<T>(p + i * step);
    if (better<T, Greater>(e, load<T>(best + i * sz))) {
      store(best + i * sz, e);
      indices[i] = position;
    }
  }
}

// ---------------------------------------------------------------------------------------
// Tables: one kernel pair per element type; an empty entry refuses the type.

using ReduceRowsKernel = void (*)(char* out, const char* p, int64_t rowStride, int64_t step, int64_t n,
                                  int64_t count);

struct ReduceKernels {
  ReduceRunKernel run = nullptr;
  ReduceSliceKernel slice = nullptr;
  ReduceRowsKernel rows = nullptr;
};

struct ReduceOpTable {
  const char* name;
  ReduceKernels kernels[kNumScalarTypes];
  bool hasIdentity;  // the value of a fold over no elements, else such a fold is refused
  int identity;
};

struct ArgKernels {
  ArgRunKernel run = nullptr;
  ArgSliceKernel slice = nullptr;
  ArgRowsKernel rows = nullptr;
};

struct ArgReduceOpTable {
  const char* name;
  ArgKernels kernels[kNumScalarTypes];
};

template <Fold F, ScalarType S>
constexpr ReduceKernels rk() {
  return {foldRun<S, F>, foldSlice<S, F>, foldRows<S, F>};
}

template <Fold F>
constexpr ReduceOpTable reduceTable(const char* name, bool withBool, bool hasIdentity, int identity) {
  using enum ScalarType;
  return {name,
          {rk<F, uint8>(), rk<F, int8>(), rk<F, int16>(), rk<F, int32>(), rk<F, int64>(), rk<F, float32>(),
           rk<F, float64>(), withBool ? rk<F, bool_>() : ReduceKernels{}},
          hasIdentity,
          identity};
}

template <bool G, ScalarType S>
constexpr ArgKernels ak() {
  return {argRun<S, G>, argSlice<S, G>, argRows<S, G>};
}

template <bool G>
constexpr ArgReduceOpTable argTable(const char* name) {
  using enum ScalarType;
  return {name,
          {ak<G, uint8>(), ak<G, int8>(), ak<G, int16>(), ak<G, int32>(), ak<G, int64>(), ak<G, float32>(),
           ak<G, float64>(), ArgKernels{}}};
}

constexpr ReduceOpTable kProd = reduceTable<Fold::Prod>("prod", false, true, 1);
constexpr ReduceOpTable kSum = reduceTable<Fold::Sum>("sum", false, true, 0);
constexpr ReduceOpTable kMin = reduceTable<Fold::Min>("min", true, false, 0);
constexpr ReduceOpTable kMax = reduceTable<Fold::Max>("max", true, false, 0);
constexpr ArgReduceOpTable kArgmin = argTable<false>("argmin");
constexpr ArgReduceOpTable kArgmax = argTable<true>("argmax");

// ---------------------------------------------------------------------------------------
// Checks

void logNoKernel(const char* op, const Tensor& x) {
  SPDLOG_ERROR("Operator \"{}\" is not implemented for dtype \"{}\".", op, scalarTypeName(x.dtype()));
}

const ReduceKernels* kernelsFor(const ReduceOpTable& t, const Tensor& x, const char* op) {
  const auto i = static_cast<uint8_t>(x.dtype());
  if (i >= kNumScalarTypes || t.kernels[i].run == nullptr) {
    logNoKernel(op, x);
    return nullptr;
  }
  return &t.kernels[i];
}

const ArgKernels* kernelsFor(const ArgReduceOpTable& t, const Tensor& x, const char* op) {
  const auto i = static_cast<uint8_t>(x.dtype());
  if (i >= kNumScalarTypes || t.kernels[i].run == nullptr) {
    logNoKernel(op, x);
    return nullptr;
  }
  return &t.kernels[i];
}

// dim in [0, ndim); a 0-d tensor accepts 0.
bool checkDim(const char* op, int64_t ndim, int64_t dim) {
  if (dim < 0 || dim >= std::max<int64_t>(ndim, 1)) {
    SPDLOG_ERROR("Operator \"{}\": dim ({}) is out of range (ndim: {}).", op, dim, ndim);
    return false;
  }
  return true;
}

void logEmptyTensor(const char* op) { SPDLOG_ERROR("Operator \"{}\" cannot reduce an empty tensor.", op); }

void logEmptyDim(const char* op, int64_t dim) {
  SPDLOG_ERROR("Operator \"{}\" cannot reduce dimension {} of extent 0.", op, dim);
}

void fillWith(Tensor& t, int value) {
  auto* p = static_cast<char*>(t.data());
  const int64_t n = t.numel();
  for (int64_t i = 0; i < n; ++i) assignValue<int>(p + i * t.itemsize(), value, t.dtype());
}

Tensor zerosInt64(const std::vector<int64_t>& shape) {
  Tensor t = detail::freshTensor(shape, ScalarType::int64);
  if (t.defined() && t.numel() > 0) std::memset(t.data(), 0, static_cast<size_t>(t.numel()) * 8);
  return t;
}

Tensor scalarOf(TensorOptions options) {
  const int64_t* none = nullptr;
  return Tensor(none, 0, options);
}

// Outputs folded together when the slices are strided (inner == 1): each slice is
// walked over one tile of outputs at a time, so that the rows a tile reads stay cached
// from one slice to the next. Every output still folds its elements in ascending order.
constexpr int64_t kSliceTile = 256;

// The slice strategy: calls first(accumulator offset in elements, source, step, count)
// over the runs of slice 0, then fold(offset, source, step, count, k) over the runs of
// slices k = 1 .. n - 1, each output seeing its slices in ascending order.
template <typename First, typename Fold>
void walkSlices(const detail::Lines& l, First&& first, Fold&& fold) {
  if (l.inner == 1) {
    for (int64_t i0 = 0; i0 < l.outer; i0 += kSliceTile) {
      const int64_t count = std::min(kSliceTile, l.outer - i0);
      first(i0, l.at(i0, 0, 0), l.s0, count);
      for (int64_t k = 1; k < l.n; ++k) fold(i0, l.at(i0, k, 0), l.s0, count, k);
    }
    return;
  }
  auto runs = [&](int64_t k, auto&& f) {
    if (l.s0 == l.s2 * l.inner) {
      f(int64_t{0}, l.at(0, k, 0), l.s2, l.outer * l.inner);
    } else {
      for (int64_t i = 0; i < l.outer; ++i) f(i * l.inner, l.at(i, k, 0), l.s2, l.inner);
    }
  };
  runs(0, first);
  for (int64_t k = 1; k < l.n; ++k) {
    runs(k, [&](int64_t at, const char* src, int64_t step, int64_t count) { fold(at, src, step, count, k); });
  }
}

// Strategy test: the reduced dimension is longer than the number of outputs (n * n > numel).
bool columnStrategy(int64_t n, int64_t numel) { return n > numel / n; }

// Row strategy: the reduced dimension is the innermost one and its elements are adjacent
// (or repeated), so each output folds one short-stepped run.
bool rowStrategy(const detail::Lines& l, int64_t itemsize) {
  return l.inner == 1 && l.s1 >= -itemsize && l.s1 <= itemsize;
}

// The clone of a single-element tensor, without its last dimension unless keepdim.
Tensor singleElement(const Tensor& x, bool keepdim) {
  if (keepdim) return x.clone();
  std::vector<int64_t> s(x.shape().begin(), x.shape().end() - 1);
  return x.reshape(s.data(), static_cast<int>(s.size())).clone();
}

// ---------------------------------------------------------------------------------------
// Loops

Tensor reduceAll(const Tensor& x, const ReduceOpTable& table, const char* op) {
  const ReduceKernels* k = kernelsFor(table, x, op);
  if (k == nullptr) return Tensor();
  if (x.numel() == 0 && !table.hasIdentity) {
    logEmptyTensor(op);
    return Tensor();
  }
  Tensor out = scalarOf(x.options());
  if (!out.defined()) return out;
  if (x.numel() == 0) {
    fillWith(out, table.identity);
    return out;
  }
  IterImpl<> it(x, true);
  const IterImpl<> end(x, false);
  std::memcpy(out.data(), it.ptr(), x.itemsize());
  ++it;
  walkRuns(
      end, [&](int64_t n) { k->run(out.data(), static_cast<const char*>(it.ptr()), it.step(), n); }, it);
  return out;
}

Tensor argReduceAll(const Tensor& x, const ArgReduceOpTable& table, const char* op) {
  const ArgKernels* k = kernelsFor(table, x, op);
  if (k == nullptr) return Tensor();
  if (x.numel() == 0) {
    logEmptyTensor(op);
    return Tensor();
  }
  Tensor out = scalarOf(ScalarType::int64);
  if (!out.defined()) return out;
  auto* index = static_cast<int64_t*>(out.data());
  *index = 0;
  alignas(8) char best[8];
  IterImpl<> it(x, true);
  const IterImpl<> end(x, false);
  std::memcpy(best, it.ptr(), x.itemsize());
  ++it;
  int64_t position = 1;
  walkRuns(
      end,
      [&](int64_t n) {
        k->run(index, best, static_cast<const char*>(it.ptr()), it.step(), n, position);
        position += n;
      },
      it);
  return out;
}

// dim is valid for x (checked by the entry points).
Tensor reduceDim(const Tensor& x, const ReduceOpTable& table, int64_t dim, bool keepdim, const char* op) {
  const ReduceKernels* k = kernelsFor(table, x, op);
  if (k == nullptr) return Tensor();
  if (x.ndim() == 0) return x.clone();
  const int64_t numel = x.numel();
  if (numel == 1) return singleElement(x, keepdim);
  const auto outShape = detail::reducedShape(x.shape(), dim, keepdim);
  const int64_t n = x.shape()[dim];
  if (n == 0) {
    Tensor out = detail::freshTensor(outShape, x.options());
    if (!out.defined() || out.numel() == 0) return out;
    if (!table.hasIdentity) {
      logEmptyDim(op, dim);
      return Tensor();
    }
    fillWith(out, table.identity);
    return out;
  }
  const detail::Lines l = detail::linesOf(x, dim);
  if (!l.view.defined()) return Tensor();
  Tensor out = detail::freshTensor(outShape, x.options());
  if (!out.defined()) return out;
  char* o = static_cast<char*>(out.data());
  const int64_t sz = x.itemsize();
  if (rowStrategy(l, sz)) {
    k->rows(o, l.origin, l.s0, l.s1, n, l.outer);
  } else if (columnStrategy(n, numel)) {
    for (int64_t i = 0; i < l.outer; ++i) {
      for (int64_t j = 0; j < l.inner; ++j) {
        char* acc = o + (i * l.inner + j) * sz;
        std::memcpy(acc, l.at(i, 0, j), static_cast<size_t>(sz));
        k->run(acc, l.at(i, 1, j), l.s1, n - 1);
      }
    }
  } else {
    const CopyRunKernel copy = copyRunKernels[static_cast<uint8_t>(x.dtype())];
    walkSlices(
        l, [&](int64_t at, const char* src, int64_t step, int64_t count) { copy(o + at * sz, sz, src, step, count); },
        [&](int64_t at, const char* src, int64_t step, int64_t count, int64_t) {
          k->slice(o + at * sz, src, step, count);
        });
  }
  return out;
}

std::tuple<Tensor, Tensor> argReduceDim(const Tensor& x, const ArgReduceOpTable& table, int64_t dim, bool keepdim,
                                        const char* op) {
  const ArgKernels* k = kernelsFor(table, x, op);
  if (k == nullptr) return {Tensor(), Tensor()};
  const int64_t numel = x.numel();
  if (x.ndim() == 0 || (numel == 1 && keepdim)) return {x.clone(), zerosInt64(x.shape())};
  if (numel == 1) {
    Tensor values = singleElement(x, false);
    return {values, zerosInt64(values.shape())};
  }
  const auto outShape = detail::reducedShape(x.shape(), dim, keepdim);
  const int64_t n = x.shape()[dim];
  Tensor values = detail::freshTensor(outShape, x.options());
  Tensor indices = zerosInt64(outShape);
  if (!values.defined() || !indices.defined()) return {Tensor(), Tensor()};
  if (values.numel() == 0) return {values, indices};
  if (n == 0) {
    logEmptyDim(op, dim);
    return {Tensor(), Tensor()};
  }
  const detail::Lines l = detail::linesOf(x, dim);
  if (!l.view.defined()) return {Tensor(), Tensor()};
  char* v = static_cast<char*>(values.data());
  auto* idx = static_cast<int64_t*>(indices.data());
  const int64_t sz = x.itemsize();
  if (rowStrategy(l, sz)) {
    k->rows(idx, v, l.origin, l.s0, l.s1, n, l.outer);
  } else if (columnStrategy(n, numel)) {
    for (int64_t i = 0; i < l.outer; ++i) {
      for (int64_t j = 0; j < l.inner; ++j) {
        const int64_t at = i * l.inner + j;
        std::memcpy(v + at * sz, l.at(i, 0, j), static_cast<size_t>(sz));
        k->run(idx + at, v + at * sz, l.at(i, 1, j), l.s1, n - 1, 1);
      }
    }
  } else {
    const CopyRunKernel copy = copyRunKernels[static_cast<uint8_t>(x.dtype())];
    walkSlices(
        l, [&](int64_t at, const char* src, int64_t step, int64_t count) { copy(v + at * sz, sz, src, step, count); },
        [&](int64_t at, const char* src, int64_t step, int64_t count, int64_t position) {
          k->slice(idx + at, v + at * sz, src, step, count, position);
        });
  }
  return {values, indices};
}

// sum and prod reduce bool as int64.
Tensor widenBool(const Tensor& x) { return x.dtype() == ScalarType::bool_ ? x.to(ScalarType::int64) : x; }

}  // namespace

// ---------------------------------------------------------------------------------------
// Entry points

Tensor sum(const Tensor& x) { return reduceAll(widenBool(x), kSum, "sum"); }

Tensor sum(const Tensor& x, int64_t dim, bool keepdim) {
  if (!checkDim("sum", x.ndim(), dim)) return Tensor();
  return reduceDim(widenBool(x), kSum, dim, keepdim, "sum");
}

Tensor sum(const Tensor& x, const int64_t* dims, int32_t count, bool keepdim) {
  if (count < 0 || (count > 0 && dims == nullptr)) {
    SPDLOG_ERROR("Operator \"sum\": invalid list of {} dimensions.", count);
    return Tensor();
  }
  // Each entry is checked against the rank the tensor has when that entry is reduced.
  int64_t nd = x.ndim();
  for (int32_t i = count - 1; i >= 0; --i) {
    if (!checkDim("sum", nd, dims[i])) return Tensor();
    if (!keepdim && nd > 0) --nd;
  }
  Tensor result = widenBool(x);
  for (int32_t i = count - 1; i >= 0 && result.defined(); --i) result = reduceDim(result, kSum, dims[i], keepdim, "sum");
  return result;
}

Tensor prod(const Tensor& x) { return reduceAll(widenBool(x), kProd, "prod"); }

Tensor prod(const Tensor& x, int64_t dim, bool keepdim) {
  if (!checkDim("prod", x.ndim(), dim)) return Tensor();
  return reduceDim(widenBool(x), kProd, dim, keepdim, "prod");
}

Tensor max(const Tensor& x) { return reduceAll(x, kMax, "max"); }
Tensor min(const Tensor& x) { return reduceAll(x, kMin, "min"); }

std::tuple<Tensor, Tensor> max(const Tensor& x, int64_t dim, bool keepdim) {
  if (!checkDim("max", x.ndim(), dim)) return {Tensor(), Tensor()};
  return argReduceDim(x, kArgmax, dim, keepdim, "max");
}

std::tuple<Tensor, Tensor> min(const Tensor& x, int64_t dim, bool keepdim) {
  if (!checkDim("min", x.ndim(), dim)) return {Tensor(), Tensor()};
  return argReduceDim(x, kArgmin, dim, keepdim, "min");
}

Tensor argmax(const Tensor& x) { return argReduceAll(x, kArgmax, "argmax"); }

Tensor argmax(const Tensor& x, int64_t dim, bool keepdim) {
  if (x.dtype() == ScalarType::bool_) {
    logNoKernel("argmax", x);
    return Tensor();
  }
  if (!checkDim("argmax", x.ndim(), dim)) return Tensor();
  return std::get<1>(argReduceDim(x, kArgmax, dim, keepdim, "argmax"));
}

}  // namespace norvalis::tessark
