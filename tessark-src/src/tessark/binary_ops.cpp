/*
 * Element-wise arithmetic, comparison and logical operations on pairs of tensors, with
 * broadcasting and type promotion. Each operation is a small struct whose apply<S> computes one
 * element pair. makeTable turns that struct into a BinaryOpTable of per-type kernels, leaving null
 * entries for types its has<S> refuses. binaryOp picks the common type, allocates a fresh
 * row-major result, converts both operands to that type and walks them with IterCore, handing runs
 * to the table's run kernel, which takes a chunked dense path when the steps allow.
 * Tensor::operator+= reuses the add kernels in place, cloning the source first when its bytes
 * overlap the destination.
 */
#include "tessark/binary_ops.h"

#include <cmath>
#include <cstring>
#include <type_traits>

#include "basekit/log.h"
#include "tessark/indexing.h"
#include "tessark/iter.h"

namespace norvalis::tessark {

namespace {

using S8 = ScalarType;
template <ScalarType S>
using St = StorageOf<S>;

// Integer arithmetic that wraps in the element's width (no signed overflow).
template <typename T>
using WideUnsigned = std::conditional_t<sizeof(T) <= 4, uint32_t, uint64_t>;
// The sum is done in uint32 or uint64, not the element's own width. A uint16 product would promote
// to int and could overflow it, while uint32 arithmetic is modular. Example: int8 127 + 1 is 128
// as uint32, which casts back to -128.
template <typename T>
T wrapAdd(T a, T b) {
  return static_cast<T>(static_cast<WideUnsigned<T>>(a) + static_cast<WideUnsigned<T>>(b));
}
template <typename T>
T wrapSub(T a, T b) {
  return static_cast<T>(static_cast<WideUnsigned<T>>(a) - static_cast<WideUnsigned<T>>(b));
}
template <typename T>
T wrapMul(T a, T b) {
  return static_cast<T>(static_cast<WideUnsigned<T>>(a) * static_cast<WideUnsigned<T>>(b));
}

// --- Operations: apply<S>(a, b) for each element type S the operation serves ----------

struct AddOp {
  template <S8 S>
  static constexpr bool has = true;
  template <S8 S>
  static St<S> apply(St<S> a, St<S> b) {
    // Bool addition is a logical or: true + true stays 1 instead of becoming 2.
    if constexpr (S == S8::bool_) return (int{a} + int{b}) != 0 ? 1 : 0;
    else if constexpr (isFloatingType(S)) return a + b;
    else return wrapAdd(a, b);
  }
};

struct SubOp {
  // Bool has no subtraction kernel, so bool - bool logs and returns a zero-filled bool tensor.
  template <S8 S>
  static constexpr bool has = S != S8::bool_;
  template <S8 S>
  static St<S> apply(St<S> a, St<S> b) {
    if constexpr (isFloatingType(S)) return a - b;
    else return wrapSub(a, b);
  }
};

struct MulOp {
  template <S8 S>
  static constexpr bool has = true;
  template <S8 S>
  static St<S> apply(St<S> a, St<S> b) {
    // The bool product is the bitwise and of the two bytes.
    if constexpr (S == S8::bool_) return static_cast<uint8_t>(a & b);
    else if constexpr (isFloatingType(S)) return a * b;
    else return wrapMul(a, b);
  }
};

struct DivOp {
  // Integer and bool entries stay empty. operator/ raises those inputs to float32 before the
  // kernel is looked up, so they reach the float kernel.
  template <S8 S>
  static constexpr bool has = isFloatingType(S);
  template <S8 S>
  static St<S> apply(St<S> a, St<S> b) {
    return a / b;
  }
};

// Comparisons: integers by their own signedness, floats ordered (false with a NaN), bool
// as unsigned bytes. C++ comparison operators give exactly these.
#define TESSARK_COMPARISON(NAME, EXPR)         \
  struct NAME {                                \
    template <S8 S>                            \
    static constexpr bool has = true;          \
    template <S8 S>                            \
    static uint8_t apply(St<S> a, St<S> b) {   \
      return (EXPR) ? 1 : 0;                   \
    }                                          \
  };
TESSARK_COMPARISON(LtOp, a < b)
TESSARK_COMPARISON(LeOp, a <= b)
TESSARK_COMPARISON(GtOp, a > b)
TESSARK_COMPARISON(GeOp, a >= b)
TESSARK_COMPARISON(EqOp, a == b)
#undef TESSARK_COMPARISON

struct NeOp {
  template <S8 S>
  static constexpr bool has = true;
  template <S8 S>
  static uint8_t apply(St<S> a, St<S> b) {
    // Bool inequality is the exclusive or of the two bytes.
    if constexpr (S == S8::bool_) return static_cast<uint8_t>(a ^ b);
    else return a != b ? 1 : 0;
  }
};

struct RemainderOp {
  template <S8 S>
  static constexpr bool has = isFloatingType(S);
  template <S8 S>
  static St<S> apply(St<S> a, St<S> b) {
    St<S> r = std::fmod(a, b);
    // fmod's result keeps the sign of a; shifting by b gives it the sign of b instead. Example: a
    // = -7, b = 3 gives fmod -1, then -1 + 3 = 2.
    if ((r > 0 && b < 0) || (r < 0 && b > 0)) r = r + b;
    return r;
  }
};

struct FmodOp {
  template <S8 S>
  static constexpr bool has = isFloatingType(S);
  template <S8 S>
  static St<S> apply(St<S> a, St<S> b) {
    // The result keeps the sign of a: fmod(-7, 3) is -1.
    return std::fmod(a, b);
  }
};

struct PowOp {
  template <S8 S>
  static constexpr bool has = S != S8::bool_;
  template <S8 S>
  static St<S> apply(St<S> a, St<S> b) {
    if constexpr (isFloatingType(S)) {
      return std::pow(a, b);
    } else {
      // Square-and-multiply over the exponent's bits, wrapping on overflow. Example 3^5: e = 5
      // sets r = 3 and p = 9; e = 2 only squares p to 81; e = 1 sets r = 243, and the loop ends.
      St<S> r = 1, p = a, e = b;
      while (e != 0) {
        if ((e & 1) != 0) r = wrapMul(r, p);
        p = wrapMul(p, p);
        e = static_cast<St<S>>(e / 2);
      }
      return r;
    }
  }
};

struct MaximumOp {
  template <S8 S>
  static constexpr bool has = true;
  template <S8 S>
  static St<S> apply(St<S> a, St<S> b) {
    // For bool, a 1 in b wins and otherwise a is kept, which for 0/1 bytes is their or.
    if constexpr (S == S8::bool_) return a < b ? 1 : a;
    else return b > a ? b : a;
  }
};

struct ClampMinOp {
  template <S8 S>
  static constexpr bool has = S != S8::bool_;
  template <S8 S>
  static St<S> apply(St<S> a, St<S> b) {
    // Lower bound: the larger of a and b, with a returned on ties or when either operand is NaN.
    return b > a ? b : a;
  }
};

struct ClampMaxOp {
  template <S8 S>
  static constexpr bool has = S != S8::bool_;
  template <S8 S>
  static St<S> apply(St<S> a, St<S> b) {
    // Upper bound: the smaller of a and b, with a returned on ties or when either operand is NaN.
    return b < a ? b : a;
  }
};

// Logical operations: numbers are true when they compare unequal to 0 (NaN is true, -0.0
// false); bool bytes are combined bitwise.
#define TESSARK_LOGICAL(NAME, BITWISE, LOGICAL)                   \
  struct NAME {                                                   \
    template <S8 S>                                               \
    static constexpr bool has = true;                             \
    template <S8 S>                                               \
    static uint8_t apply(St<S> a, St<S> b) {                      \
      if constexpr (S == S8::bool_) {                             \
        return static_cast<uint8_t>(a BITWISE b);                 \
      } else {                                                    \
        const bool x = a != 0, y = b != 0;                        \
        return (LOGICAL) ? 1 : 0;                                 \
      }                                                           \
    }                                                             \
  };
TESSARK_LOGICAL(AndOp, &, x && y)
TESSARK_LOGICAL(OrOp, |, x || y)
TESSARK_LOGICAL(XorOp, ^, x != y)
#undef TESSARK_LOGICAL

// --- Kernels generated from the operations ---------------------------------------------

template <class Op, S8 S>
using ResultOf = decltype(Op::template apply<S>(St<S>{}, St<S>{}));

// Reads and writes go through memcpy, so operands need no alignment and the result may differ in
// size from the inputs (one byte for comparisons).
template <class Op, S8 S>
void elementKernel(void* out, const void* a, const void* b) {
  St<S> x, y;
  std::memcpy(&x, a, sizeof(x));
  std::memcpy(&y, b, sizeof(y));
  const ResultOf<Op, S> r = Op::template apply<S>(x, y);
  std::memcpy(out, &r, sizeof(r));
}

// Consecutive elements in chunks of fixed length, so that the compiler can keep a whole
// chunk in vector registers; `BMode` 0: b consecutive, 1: b one element, 2: a one element.
template <class Op, S8 S, int BMode>
void denseRun(char* o, const char* a, const char* b, int64_t n) {
  using T = St<S>;
  using R = ResultOf<Op, S>;
  // Example: n = 37 runs two full chunks of 16, then a tail of 5 elements in the scalar loop
  // below.
  constexpr int64_t kChunk = 16;
  constexpr auto ts = static_cast<int64_t>(sizeof(T));
  constexpr auto rs = static_cast<int64_t>(sizeof(R));
  T fixed{};
  // The fixed operand is read once, because its address does not move along the run.
  if constexpr (BMode == 1) std::memcpy(&fixed, b, sizeof(T));
  if constexpr (BMode == 2) std::memcpy(&fixed, a, sizeof(T));
  // In mode 2 the moving operand is b, but apply still receives the fixed a first. This keeps
  // operand order right for -, /, pow and comparisons.
  const char* moving = BMode == 2 ? b : a;
  int64_t i = 0;
  for (; i + kChunk <= n; i += kChunk) {
    T va[kChunk], vb[kChunk];
    R vo[kChunk];
    std::memcpy(va, moving + i * ts, sizeof(va));
    if constexpr (BMode == 0) std::memcpy(vb, b + i * ts, sizeof(vb));
    for (int64_t j = 0; j < kChunk; ++j) {
      if constexpr (BMode == 0) vo[j] = Op::template apply<S>(va[j], vb[j]);
      else if constexpr (BMode == 1) vo[j] = Op::template apply<S>(va[j], fixed);
      else vo[j] = Op::template apply<S>(fixed, va[j]);
    }
    std::memcpy(o + i * rs, vo, sizeof(vo));
  }
  for (; i < n; ++i) {
    T x, y;
    std::memcpy(&x, moving + i * ts, sizeof(T));
    if constexpr (BMode == 0) std::memcpy(&y, b + i * ts, sizeof(T));
    R r;
    if constexpr (BMode == 0) r = Op::template apply<S>(x, y);
    else if constexpr (BMode == 1) r = Op::template apply<S>(x, fixed);
    else r = Op::template apply<S>(fixed, x);
    std::memcpy(o + i * rs, &r, sizeof(R));
  }
}

template <class Op, S8 S>
void runKernel(void* out, int64_t os, const void* a, int64_t as, const void* b, int64_t bs, int64_t n) {
  using T = St<S>;
  using R = ResultOf<Op, S>;
  auto* o = static_cast<char*>(out);
  const auto* pa = static_cast<const char*>(a);
  const auto* pb = static_cast<const char*>(b);
  constexpr auto ts = static_cast<int64_t>(sizeof(T));
  constexpr auto rs = static_cast<int64_t>(sizeof(R));
  // The chunked path needs a gap-free output. For comparisons rs is 1, so os must be 1 byte even
  // when the inputs are 8-byte int64.
  if (os == rs) {
    if (as == ts && bs == ts) return denseRun<Op, S, 0>(o, pa, pb, n);
    if (as == ts && bs == 0) return denseRun<Op, S, 1>(o, pa, pb, n);
    if (as == 0 && bs == ts) return denseRun<Op, S, 2>(o, pa, pb, n);
  }
  // Any steps, one element after the other (also when out is read as an operand).
  for (int64_t i = 0; i < n; ++i) elementKernel<Op, S>(o + i * os, pa + i * as, pb + i * bs);
}

template <class Op, S8 S>
constexpr BinaryKernel elementEntry() {
  // A type whose Op::has is false gets a null entry, which binaryOp logs and answers with a
  // zero-filled result.
  if constexpr (Op::template has<S>) return &elementKernel<Op, S>;
  else return nullptr;
}
template <class Op, S8 S>
constexpr BinaryRunKernel runEntry() {
  if constexpr (Op::template has<S>) return &runKernel<Op, S>;
  else return nullptr;
}

template <class Op>
constexpr BinaryOpTable makeTable(const char* name) {
  // Entries follow ScalarType order from uint8 to bool, so the index is the type's numeric value.
  return {name,
          {elementEntry<Op, S8::uint8>(), elementEntry<Op, S8::int8>(), elementEntry<Op, S8::int16>(),
           elementEntry<Op, S8::int32>(), elementEntry<Op, S8::int64>(), elementEntry<Op, S8::float32>(),
           elementEntry<Op, S8::float64>(), elementEntry<Op, S8::bool_>()},
          {runEntry<Op, S8::uint8>(), runEntry<Op, S8::int8>(), runEntry<Op, S8::int16>(), runEntry<Op, S8::int32>(),
           runEntry<Op, S8::int64>(), runEntry<Op, S8::float32>(), runEntry<Op, S8::float64>(),
           runEntry<Op, S8::bool_>()}};
}

constexpr BinaryOpTable kAdd = makeTable<AddOp>("+");
constexpr BinaryOpTable kSub = makeTable<SubOp>("-");
constexpr BinaryOpTable kMul = makeTable<MulOp>("*");
constexpr BinaryOpTable kDiv = makeTable<DivOp>("/");
constexpr BinaryOpTable kLt = makeTable<LtOp>("<");
constexpr BinaryOpTable kLe = makeTable<LeOp>("<=");
constexpr BinaryOpTable kGt = makeTable<GtOp>(">");
constexpr BinaryOpTable kGe = makeTable<GeOp>(">=");
constexpr BinaryOpTable kEq = makeTable<EqOp>("==");
constexpr BinaryOpTable kNe = makeTable<NeOp>("!=");
constexpr BinaryOpTable kRemainder = makeTable<RemainderOp>("remainder");
constexpr BinaryOpTable kFmod = makeTable<FmodOp>("fmod");
constexpr BinaryOpTable kPow = makeTable<PowOp>("pow");
constexpr BinaryOpTable kMaximum = makeTable<MaximumOp>("maximum");
constexpr BinaryOpTable kAnd = makeTable<AndOp>("logical_and");
constexpr BinaryOpTable kOr = makeTable<OrOp>("logical_or");
constexpr BinaryOpTable kXor = makeTable<XorOp>("logical_xor");
constexpr BinaryOpTable kClampMin = makeTable<ClampMinOp>("clamp_min");
constexpr BinaryOpTable kClampMax = makeTable<ClampMaxOp>("clamp_max");

void logNotImplemented(const char* name, ScalarType t) {
  SPDLOG_ERROR("Operator \"{}\" is not implemented for the dtype \"{}\".", name, scalarTypeName(t));
}

// A refused result: the shape and type the operation pins, zero-filled.
Tensor zeroFilled(Tensor out) {
  // out comes from binaryOp's fresh row-major allocation, so its elements form one contiguous run
  // starting at data().
  if (out.defined() && out.numel() > 0) std::memset(out.data(), 0, static_cast<size_t>(out.numel()) * out.itemsize());
  return out;
}

// Address of the first element in logical order.
const void* firstElement(const Tensor& t) { return IterCore(t, true).ptr(); }

// Computes op(a, b) into a new tensor. The result is bool when boolResult is set; otherwise it has
// the common type of a and b, raised to at least minDtype.
Tensor binaryOp(const Tensor& a, const BinaryOpTable& op, Tensor b, TensorOptions minDtype, bool boolResult) {
  if (!a.defined() || !b.defined()) {
    // An undefined operand is reported under the undefined type name and gives the undefined
    // tensor, not a zero fill.
    logNotImplemented(op.name, ScalarType::undefined);
    return Tensor();
  }
  // Example: int32 with float32 gives float32; int64 raised by kFloat32 gives float32; float64
  // stays float64.
  const TensorOptions t = raiseOptions(commonOptions(a.options(), b.options()), minDtype);
  const ScalarType type = t.type();

  // Result shape and, for the broadcast case, the padded operands and ratios.
  enum class Mode { ScalarB, ScalarA, Broadcast } mode;
  std::vector<int64_t> shape, ratioA, ratioB;
  Tensor pa = a, pb = b;
  // A one-element operand is read at one fixed address instead of being broadcast. When both
  // operands have one element, a's shape wins: a 0-d a and a {1, 1} b give a 0-d result.
  if (b.numel() == 1) {
    mode = Mode::ScalarB;
    shape = a.shape();
  } else if (a.numel() == 1) {
    mode = Mode::ScalarA;
    shape = b.shape();
  } else {
    mode = Mode::Broadcast;
    // Pads the shorter shape with leading 1s, so {4} against {3, 4} becomes {1, 4}. reshape may
    // return the undefined tensor, which is checked next.
    auto pad = [](const Tensor& x, int64_t nd) {
      std::vector<int64_t> s(static_cast<size_t>(nd - x.ndim()), 1);
      s.insert(s.end(), x.shape().begin(), x.shape().end());
      return x.reshape(s.data(), static_cast<int>(s.size()));
    };
    if (pa.ndim() < pb.ndim()) pa = pad(pa, pb.ndim());
    if (pb.ndim() < pa.ndim()) pb = pad(pb, pa.ndim());
    if (!pa.defined() || !pb.defined()) return Tensor();
    if (!broadcastShapes(pa.shape().data(), static_cast<int>(pa.ndim()), pb.shape().data(),
                         static_cast<int>(pb.ndim()), ratioA, ratioB, shape)) {
      SPDLOG_ERROR("Cannot broadcast");
      return Tensor();
    }
  }

  // The result is fresh and row-major, which lets the Broadcast row loop below step through it by
  // itemsize.
  Tensor out(shape.data(), static_cast<int>(shape.size()), boolResult ? TensorOptions(ScalarType::bool_) : t);
  if (!out.defined()) return out;
  // The kernel is looked up before the empty check, so a refused type logs even when there are no
  // elements. It still returns the pinned shape.
  const BinaryRunKernel kernel = isValidScalarType(type) ? op.runKernels[static_cast<uint8_t>(type)] : nullptr;
  if (kernel == nullptr) {
    logNotImplemented(op.name, type);
    return zeroFilled(out);
  }
  if (out.numel() == 0) return out;

  // Both operands are converted to the common type even for a bool result, so comparisons run in
  // that type. Example: an int32 tensor < 2.5 compares as float32.
  const Tensor a2 = pa.to(t);
  const Tensor b2 = pb.to(t);
  // If a conversion yields the undefined tensor, the result is returned zero-filled.
  if (!a2.defined() || !b2.defined()) return zeroFilled(out);

  IterCore o(out, true);
  const IterCore end(out, false);
  switch (mode) {
    case Mode::ScalarB: {
      IterCore x(a2, true);
      const void* y = firstElement(b2);
      // b2's single element is passed with step 0, so every run pairs a's elements with that one
      // value.
      walkRuns(end, [&](int64_t n) { kernel(o.ptr(), o.step(), x.ptr(), x.step(), y, 0, n); }, o, x);
      break;
    }
    case Mode::ScalarA: {
      IterCore y(b2, true);
      const void* x = firstElement(a2);
      walkRuns(end, [&](int64_t n) { kernel(o.ptr(), o.step(), x, 0, y.ptr(), y.step(), n); }, o, y);
      break;
    }
    case Mode::Broadcast: {
      const size_t last = shape.size() - 1;
      // Ratios of 1 in the last entry mean neither operand repeats along the innermost dimension.
      // IterCore is then given the ratios and walks all three tensors together.
      if (ratioA[last] == 1 && ratioB[last] == 1) {
        IterCore x(a2, true, &ratioA), y(b2, true, &ratioB);
        walkRuns(end, [&](int64_t n) { kernel(o.ptr(), o.step(), x.ptr(), x.step(), y.ptr(), y.step(), n); }, o,
                 x, y);
        break;
      }
      // The innermost dimension is broadcast for one operand: walk rows of the result,
      // the broadcast operand read with step 0 along each row.
      const int64_t rowLen = shape[last];
      const auto dim = static_cast<int64_t>(last);
      // These are the row starts of each operand. The innermost dimension is dropped and handled
      // by the kernel's step; the outer dimensions are walked by x and y under the remaining
      // ratios.
      const Tensor ra = a2.select(dim, 0), rb = b2.select(dim, 0);
      const std::vector<int64_t> outerA(ratioA.begin(), ratioA.end() - 1), outerB(ratioB.begin(), ratioB.end() - 1);
      // Step 0 repeats the operand's single element along the row. Example: a {3, 1} and b {3, 4}
      // give rowLen 4 and stepA 0, and each of the three rows pairs a[r, 0] with b's row r.
      const int64_t stepA = ratioA[last] != 1 ? 0 : a2.strides()[last];
      const int64_t stepB = ratioB[last] != 1 ? 0 : b2.strides()[last];
      IterCore x(ra, true, &outerA), y(rb, true, &outerB);
      auto* row = static_cast<char*>(out.data());
      const int64_t rowBytes = rowLen * out.itemsize();
      // rowLen is nonzero here because numel() > 0 was checked earlier. Rows follow one another in
      // the fresh result.
      for (int64_t r = out.numel() / rowLen; r > 0; --r, row += rowBytes) {
        kernel(row, out.itemsize(), x.ptr(), stepA, y.ptr(), stepB, rowLen);
        ++x;
        ++y;
      }
      break;
    }
  }
  return out;
}

// The 0-d tensor of a scalar second operand: in a's type (int), or float32 unless a is
// floating (double, and int for fmod and remainder).
Tensor scalarLikeA(const Tensor& a, int value) { return Tensor(value, a.options()); }
// Integer and bool tensors get a float32 scalar, so a double such as 2.5 is not truncated.
// Example: int32 + 2.5 gives a float32 result.
TensorOptions floatOptionsFor(const Tensor& a) {
  return isFloatingType(a.dtype()) ? a.options() : TensorOptions(ScalarType::float32);
}
Tensor floatScalar(const Tensor& a, double value) { return Tensor(value, floatOptionsFor(a)); }
Tensor floatScalar(const Tensor& a, int value) { return Tensor(value, floatOptionsFor(a)); }

// Passed as minDtype wherever the common type needs no raising.
const TensorOptions kNone;
const TensorOptions kFloat32(ScalarType::float32);

}  // namespace

// Bool yields to any other type; otherwise the type with the larger ScalarType value wins, so
// integers yield to floats and narrower integers to wider ones. Options without a dtype yield to
// the other side. Example: uint8 with int8 gives int8, and int64 with float32 gives float32.
TensorOptions commonOptions(const TensorOptions& a, const TensorOptions& b) {
  if (!a.dtype.has_value()) return b;
  if (!b.dtype.has_value()) return a;
  if (*a.dtype == ScalarType::bool_ && *b.dtype != ScalarType::bool_) return b;
  if (*b.dtype == ScalarType::bool_) return a;
  return static_cast<uint8_t>(*b.dtype) > static_cast<uint8_t>(*a.dtype) ? b : a;
}

// Lifts t to minDtype when minDtype sorts higher or when t is bool; a bool minDtype never raises.
// Example: int64 with float32 becomes float32, while float64 stays float64.
TensorOptions raiseOptions(const TensorOptions& t, const TensorOptions& minDtype) {
  if (!minDtype.dtype.has_value()) return t;
  if (!t.dtype.has_value()) return minDtype;
  const ScalarType cur = *t.dtype, min = *minDtype.dtype;
  if (static_cast<uint8_t>(min) > static_cast<uint8_t>(cur) && min != ScalarType::bool_) return minDtype;
  if (cur == ScalarType::bool_ && min != ScalarType::bool_) return minDtype;
  return t;
}

Tensor operator+(const Tensor& a, const Tensor& b) { return binaryOp(a, kAdd, b, kNone, false); }
// The int scalar takes a's own type, so int32 + 1 stays int32.
Tensor operator+(const Tensor& a, int value) { return binaryOp(a, kAdd, scalarLikeA(a, value), kNone, false); }
Tensor operator+(const Tensor& a, double value) { return binaryOp(a, kAdd, floatScalar(a, value), kNone, false); }
Tensor operator-(const Tensor& a, const Tensor& b) { return binaryOp(a, kSub, b, kNone, false); }
Tensor operator*(const Tensor& a, const Tensor& b) { return binaryOp(a, kMul, b, kNone, false); }
Tensor operator*(const Tensor& a, int value) { return binaryOp(a, kMul, scalarLikeA(a, value), kNone, false); }
Tensor operator*(const Tensor& a, double value) { return binaryOp(a, kMul, floatScalar(a, value), kNone, false); }
// Division raises its inputs to at least float32: int32 / int32 gives float32, and float64 stays
// float64.
Tensor operator/(const Tensor& a, const Tensor& b) { return binaryOp(a, kDiv, b, kFloat32, false); }
// The int divisor first takes a's type, and both operands are then raised, so int64 / 2 divides in
// float32.
Tensor operator/(const Tensor& a, int value) { return binaryOp(a, kDiv, scalarLikeA(a, value), kFloat32, false); }

#define TESSARK_COMPARISON_FORMS(OP, TABLE)                                                         \
  Tensor operator OP(const Tensor& a, const Tensor& b) { return binaryOp(a, TABLE, b, kNone, true); } \
  Tensor operator OP(const Tensor& a, int value) {                                                  \
    return binaryOp(a, TABLE, scalarLikeA(a, value), kNone, true);                                  \
  }                                                                                                 \
  Tensor operator OP(const Tensor& a, double value) {                                               \
    return binaryOp(a, TABLE, floatScalar(a, value), kNone, true);                                  \
  }
// Each comparison form yields a bool tensor of the broadcast shape.
TESSARK_COMPARISON_FORMS(<, kLt)
TESSARK_COMPARISON_FORMS(<=, kLe)
TESSARK_COMPARISON_FORMS(>, kGt)
TESSARK_COMPARISON_FORMS(>=, kGe)
TESSARK_COMPARISON_FORMS(==, kEq)
TESSARK_COMPARISON_FORMS(!=, kNe)
#undef TESSARK_COMPARISON_FORMS

Tensor remainder(const Tensor& a, const Tensor& b) { return binaryOp(a, kRemainder, b, kFloat32, false); }
// The int divisor also becomes a floating scalar, since the remainder kernels exist only for
// floating types.
Tensor remainder(const Tensor& a, int value) {
  return binaryOp(a, kRemainder, floatScalar(a, value), kFloat32, false);
}
Tensor remainder(const Tensor& a, double value) {
  return binaryOp(a, kRemainder, floatScalar(a, value), kFloat32, false);
}
Tensor fmod(const Tensor& a, const Tensor& b) { return binaryOp(a, kFmod, b, kFloat32, false); }
Tensor fmod(const Tensor& a, int value) { return binaryOp(a, kFmod, floatScalar(a, value), kFloat32, false); }
Tensor fmod(const Tensor& a, double value) { return binaryOp(a, kFmod, floatScalar(a, value), kFloat32, false); }

Tensor pow(const Tensor& a, const Tensor& b) {
  // A bool exponent is refused with the undefined tensor, rather than the zero fill that a missing
  // kernel gives.
  if (b.dtype() == ScalarType::bool_) {
    logNotImplemented("pow", ScalarType::bool_);
    return Tensor();
  }
  // The bool pow entry is empty, so a bool base is computed as int64. Example: a bool base with an
  // int32 exponent gives an int64 result.
  if (a.dtype() == ScalarType::bool_) return binaryOp(a.to(ScalarType::int64), kPow, b, kNone, false);
  return binaryOp(a, kPow, b, kNone, false);
}

Tensor maximum(const Tensor& a, const Tensor& b) { return binaryOp(a, kMaximum, b, kNone, false); }
// Logical results are always bool, whatever the operand types.
Tensor logical_and(const Tensor& a, const Tensor& b) { return binaryOp(a, kAnd, b, kNone, true); }
Tensor logical_or(const Tensor& a, const Tensor& b) { return binaryOp(a, kOr, b, kNone, true); }
Tensor logical_xor(const Tensor& a, const Tensor& b) { return binaryOp(a, kXor, b, kNone, true); }
Tensor clamp_min(const Tensor& a, const Tensor& b) { return binaryOp(a, kClampMin, b, kNone, false); }
Tensor clamp_min(const Tensor& a, double value) {
  return binaryOp(a, kClampMin, floatScalar(a, value), kNone, false);
}
Tensor clamp_max(const Tensor& a, const Tensor& b) { return binaryOp(a, kClampMax, b, kNone, false); }
Tensor clamp_max(const Tensor& a, double value) {
  return binaryOp(a, kClampMax, floatScalar(a, value), kNone, false);
}

namespace {

// Byte range [lo, hi) that a tensor's elements occupy.
std::pair<uintptr_t, uintptr_t> byteSpan(const Tensor& t) {
  // hi is one past the last byte: the lowest element plus the span of each dimension. Example:
  // shape {2, 3}, strides {12, 4}, itemsize 4 gives hi = lo + 4 + 12 + 8 = lo + 24. operator+=
  // calls it only once both tensors have elements.
  const auto lo = reinterpret_cast<uintptr_t>(t.data());
  uintptr_t hi = lo + t.itemsize();
  for (size_t k = 0; k < t.shape().size(); ++k) {
    const int64_t s = t.strides()[k];
    hi += static_cast<uintptr_t>((t.shape()[k] - 1) * (s < 0 ? -s : s));
  }
  return {lo, hi};
}

}  // namespace

Tensor& Tensor::operator+=(const Tensor& other) {
  // Another shape is added element by element in logical order: this tensor's elements
  // take other's first ones, and any further elements of other are not read. Another
  // element type, or fewer elements in other, is refused.
  if (mShape != other.mShape) {
    // Only the dimension counts appear in the message, and the add then continues.
    SPDLOG_ERROR("Shape mismatch, {} vs. {}", static_cast<uint64_t>(mShape.size()),
                 static_cast<uint64_t>(other.mShape.size()));
  }
  if (!defined() || dtype() != other.dtype()) {
    SPDLOG_ERROR("Type mismatch, \"{}\" vs. \"{}\"", scalarTypeName(dtype()), scalarTypeName(other.dtype()));
    return *this;
  }
  // The type check runs first, so when both the type and the element count differ, only the type
  // is reported.
  if (numel() > other.numel()) {
    SPDLOG_ERROR("Element count mismatch, {} vs. {}", numel(), other.numel());
    return *this;
  }
  if (numel() == 0) return *this;
  Tensor src = other;
  const auto [lo, hi] = byteSpan(*this);
  const auto [olo, ohi] = byteSpan(other);
  // Element i of both sits at the same address only with equal shapes and strides.
  const bool sameElements = data() == other.data() && mShape == other.mShape && mStrides == other.mStrides;
  // Overlapping but distinct elements could otherwise be read after this add had already
  // overwritten them. An exact self-add needs no copy, since each element is read before it is
  // written.
  if (!sameElements && olo < hi && lo < ohi) src = other.clone();  // read other as it was before
  // A failed clone leaves the tensor unchanged.
  if (!src.defined()) return *this;
  // AddOp::has is true for every type, so each of the eight type entries in kAdd is set.
  const BinaryRunKernel kernel = kAdd.runKernels[static_cast<uint8_t>(dtype())];
  IterCore d(*this, true), s(src, true);
  const IterCore end(*this, false);
  // d serves as both the output and the first operand, so each result is written over the element
  // just read from that address.
  walkRuns(end, [&](int64_t n) { kernel(d.ptr(), d.step(), d.ptr(), d.step(), s.ptr(), s.step(), n); }, d, s);
  return *this;
}

}  // namespace norvalis::tessark
