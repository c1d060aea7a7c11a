/*
 * Checks the tensor library's element-wise binary operations against tables of expected results
 * and against the operations themselves. A name-keyed table of the operations feeds two tests. The
 * per-type table gives, for each case, the operand type, both operand lists, and the expected
 * result type and values. The layout test compares strided, flipped and broadcast operands with
 * their row-major clones, byte for byte. Further tests cover the common-type rule, scalar
 * operands, broadcast shapes, refusals with their logged messages, and in-place addition,
 * including mismatched shapes and sources that overlap the target.
 */
#include "tessark/binary_ops.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>

#include "support/log_capture.h"
#include "support/tessark_values.h"
#include "tessark/free_functions.h"
#include "tessark/indexing.h"
#include "tessark_test_util.h"

namespace tt = norvalis::tessark;
using norvalis::testing::errorsOf;
using tessark_test::allLayouts;
using tessark_test::kAllTypes;
using tessark_values::sameValues;
using tessark_values::show;
using tessark_values::tensorOf;
using tessark_values::valuesOf;
using tessark_values::vec;
using tt::ScalarType;
using tt::Tensor;

namespace {

// Written into double lists and converted by vec to each element type; results go through
// sameValue, so an expected NaN matches a NaN result.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using BinaryFn = std::function<Tensor(const Tensor&, const Tensor&)>;

const std::map<std::string, BinaryFn>& binaryFunctions() {
  // Built once on first call. The map orders its entries by name, so the layout test walks the
  // operations in string order, and at() throws for a name that is not listed.
  static const std::map<std::string, BinaryFn> fns = {
      {"+", [](const Tensor& a, const Tensor& b) { return a + b; }},
      {"-", [](const Tensor& a, const Tensor& b) { return a - b; }},
      {"*", [](const Tensor& a, const Tensor& b) { return a * b; }},
      {"/", [](const Tensor& a, const Tensor& b) { return a / b; }},
      {"<", [](const Tensor& a, const Tensor& b) { return a < b; }},
      {"<=", [](const Tensor& a, const Tensor& b) { return a <= b; }},
      {">", [](const Tensor& a, const Tensor& b) { return a > b; }},
      {">=", [](const Tensor& a, const Tensor& b) { return a >= b; }},
      {"==", [](const Tensor& a, const Tensor& b) { return a == b; }},
      {"!=", [](const Tensor& a, const Tensor& b) { return a != b; }},
      {"remainder", [](const Tensor& a, const Tensor& b) { return tt::remainder(a, b); }},
      {"fmod", [](const Tensor& a, const Tensor& b) { return tt::fmod(a, b); }},
      {"pow", [](const Tensor& a, const Tensor& b) { return tt::pow(a, b); }},
      {"maximum", [](const Tensor& a, const Tensor& b) { return tt::maximum(a, b); }},
      {"logical_and", [](const Tensor& a, const Tensor& b) { return tt::logical_and(a, b); }},
      {"logical_or", [](const Tensor& a, const Tensor& b) { return tt::logical_or(a, b); }},
      {"logical_xor", [](const Tensor& a, const Tensor& b) { return tt::logical_xor(a, b); }},
      {"clamp_min", [](const Tensor& a, const Tensor& b) { return tt::clamp_min(a, b); }},
      {"clamp_max", [](const Tensor& a, const Tensor& b) { return tt::clamp_max(a, b); }},
  };
  return fns;
}

// Which element types each operation computes in (after its minimum type).
bool serves(const std::string& op, ScalarType t) {
  // These four operations log a refusal for bool (see the Refusals test), so the layout test skips
  // bool for them and runs every other pairing.
  if (op == "-" || op == "pow" || op == "clamp_min" || op == "clamp_max") return t != ScalarType::bool_;
  return true;
}

// Both operands are 1-D tensors of `type` built from a and b, which must have equal lengths;
// resultType and expected describe the returned tensor.
struct BinaryCase {
  const char* op;
  ScalarType type;
  std::vector<double> a, b;
  ScalarType resultType;
  std::vector<double> expected;
};

constexpr ScalarType U8 = ScalarType::uint8, I8 = ScalarType::int8, I16 = ScalarType::int16,
                     I32 = ScalarType::int32, I64 = ScalarType::int64, F32 = ScalarType::float32,
                     F64 = ScalarType::float64, B = ScalarType::bool_;

// Integer expectations wrap in the element width: uint8 200 + 100 = 300 - 256 = 44, int8 127 + 1 =
// -128, int16 300 * 300 = 90000 - 65536 = 24464, int8 -128 * -1 = 128 wraps back to -128, and int8
// pow 3^5 = 243 - 256 = -13. Floats follow IEEE rules: float32 3e38 + 3e38 gives inf, and inf * 0
// gives NaN. Remainder of -7 by 3 is 2 and of 7 by -3 is -2, while fmod of -7 by 3 is -1. maximum
// of -0.0 and 0.0 keeps the first operand's -0.0.
const BinaryCase kBinaryCases[] = {
    // Arithmetic wraps in the element's width; bool + is "or", bool * is "and".
    {"+", U8, {200, 255, 3}, {100, 1, 4}, U8, {44, 0, 7}},
    {"+", I8, {127, -128, -3}, {1, -1, 4}, I8, {-128, 127, 1}},
    {"+", I16, {32767, -5}, {1, 2}, I16, {-32768, -3}},
    {"+", I32, {2147483647, -7}, {1, 3}, I32, {-2147483648.0, -4}},
    {"+", I64, {4e15, -1}, {1, 1}, I64, {4e15 + 1, 0}},
    {"+", F32, {1.5, kNaN, 3e38}, {2.25, 1, 3e38}, F32, {3.75, kNaN, kInf}},
    {"+", F64, {0.1, -0.0}, {0.2, -0.0}, F64, {0.30000000000000004, -0.0}},
    {"+", B, {0, 1, 0, 1}, {0, 0, 1, 1}, B, {0, 1, 1, 1}},
    {"-", U8, {1, 0}, {2, 1}, U8, {255, 255}},
    {"-", I8, {-128, 5}, {1, 7}, I8, {127, -2}},
    {"-", I16, {-32768}, {1}, I16, {32767}},
    {"-", I32, {-2147483648.0}, {1}, I32, {2147483647}},
    {"-", I64, {5}, {7}, I64, {-2}},
    {"-", F32, {0.0, 1.0}, {0.0, kInf}, F32, {0.0, -kInf}},
    {"-", F64, {1.0}, {0.25}, F64, {0.75}},
    {"*", U8, {16, 3}, {16, 5}, U8, {0, 15}},
    {"*", I8, {12, -128}, {12, -1}, I8, {-112, -128}},
    {"*", I16, {300}, {300}, I16, {24464}},
    {"*", I32, {65536, -3}, {65536, 7}, I32, {0, -21}},
    {"*", I64, {1ll << 40}, {1 << 20}, I64, {static_cast<double>(1ll << 60)}},
    {"*", F32, {-0.0, kInf}, {1, 0}, F32, {-0.0, kNaN}},
    {"*", F64, {1.5}, {-2}, F64, {-3}},
    {"*", B, {0, 1, 0, 1}, {0, 0, 1, 1}, B, {0, 0, 0, 1}},
    // Division: float32 at least.
    {"/", I32, {7, -7}, {2, 2}, F32, {3.5, -3.5}},
    {"/", U8, {1, 0}, {0, 0}, F32, {kInf, kNaN}},
    {"/", B, {1, 0}, {1, 1}, F32, {1, 0}},
    {"/", F32, {1, -1}, {3, 0}, F32, {1.0f / 3.0f, -kInf}},
    {"/", F64, {1}, {3}, F64, {1.0 / 3.0}},
    // Comparisons: own signedness, ordered for floats, unsigned bytes for bool.
    {"<", U8, {200, 1}, {100, 2}, B, {0, 1}},
    {"<", I8, {-1, 2}, {1, 2}, B, {1, 0}},
    {"<", I16, {-300}, {-299}, B, {1}},
    {"<", I32, {5}, {-5}, B, {0}},
    {"<", I64, {-4e15}, {4e15}, B, {1}},
    {"<", F32, {kNaN, 1, -0.0}, {1, kNaN, 0.0}, B, {0, 0, 0}},
    {"<", F64, {1, 2}, {2, 1}, B, {1, 0}},
    {"<", B, {0, 1, 1}, {1, 1, 0}, B, {1, 0, 0}},
    {"<=", I8, {-1, 2, 3}, {1, 2, 2}, B, {1, 1, 0}},
    {"<=", F32, {kNaN, 1}, {kNaN, 1}, B, {0, 1}},
    {"<=", B, {1, 0}, {0, 0}, B, {0, 1}},
    {">", U8, {200}, {100}, B, {1}},
    {">", F64, {kNaN, 2}, {1, 1}, B, {0, 1}},
    {">", B, {1, 0}, {0, 1}, B, {1, 0}},
    {">=", I32, {-1, 0}, {0, 0}, B, {0, 1}},
    {">=", F32, {1, kNaN}, {1, 0}, B, {1, 0}},
    {"==", F32, {kNaN, 0.0, 1}, {kNaN, -0.0, 2}, B, {0, 1, 0}},
    {"==", I16, {7, 7}, {7, 8}, B, {1, 0}},
    {"==", B, {1, 0, 1}, {1, 0, 0}, B, {1, 1, 0}},
    {"!=", F64, {kNaN, 0.0, 1}, {kNaN, -0.0, 2}, B, {1, 0, 1}},
    {"!=", U8, {7, 7}, {7, 8}, B, {0, 1}},
    {"!=", B, {1, 0, 1}, {1, 0, 0}, B, {0, 0, 1}},
    // Remainder takes the divisor's sign; fmod the dividend's.
    {"remainder", F32, {-7, 7, 5, 6, -1}, {3, -3, 0, 3, kInf}, F32, {2, -2, kNaN, 0, kInf}},
    {"remainder", F64, {-7.5, 7}, {2, -3}, F64, {0.5, -2}},
    {"remainder", I32, {-7, 7}, {3, 3}, F32, {2, 1}},
    {"fmod", F32, {-7, 7}, {3, -3}, F32, {-1, 1}},
    {"fmod", F64, {-7.5}, {2}, F64, {-1.5}},
    {"fmod", I8, {-7}, {3}, F32, {-1}},
    // Integer powers by square-and-multiply, wrapping; |exponent| for negative ones.
    {"pow", I32, {2, 2, 0, -3}, {10, -2, 0, 3}, I32, {1024, 4, 1, -27}},
    {"pow", I8, {3}, {5}, I8, {-13}},
    {"pow", U8, {2, 3}, {8, 2}, U8, {0, 9}},
    {"pow", I16, {2}, {15}, I16, {-32768}},
    {"pow", I64, {3}, {30}, I64, {205891132094649.0}},
    {"pow", F32, {2, -8}, {0.5, 1.0 / 3.0}, F32, {static_cast<double>(std::pow(2.0f, 0.5f)), kNaN}},
    {"pow", F64, {2}, {0.5}, F64, {std::pow(2.0, 0.5)}},
    // maximum / clamp: a NaN first operand gives NaN, a NaN second operand gives the first.
    {"maximum", F32, {kNaN, 1, -0.0}, {1, kNaN, 0.0}, F32, {kNaN, 1, -0.0}},
    {"maximum", F64, {1, 3}, {2, -3}, F64, {2, 3}},
    {"maximum", I8, {-1, 5}, {3, 2}, I8, {3, 5}},
    {"maximum", U8, {200}, {100}, U8, {200}},
    {"maximum", I16, {-5}, {-6}, I16, {-5}},
    {"maximum", I32, {-5}, {6}, I32, {6}},
    {"maximum", I64, {-5}, {6}, I64, {6}},
    {"maximum", B, {0, 1, 0, 1}, {0, 0, 1, 1}, B, {0, 1, 1, 1}},
    {"clamp_min", F32, {kNaN, -1, 2}, {0, 0, kNaN}, F32, {kNaN, 0, 2}},
    {"clamp_min", I8, {-5, 5}, {0, 0}, I8, {0, 5}},
    {"clamp_min", U8, {5, 200}, {100, 100}, U8, {100, 200}},
    {"clamp_max", F64, {7, kNaN, 1}, {6, 6, kNaN}, F64, {6, kNaN, 1}},
    {"clamp_max", I32, {-5, 7}, {6, 6}, I32, {-5, 6}},
    {"clamp_max", I16, {-5, 7}, {6, 6}, I16, {-5, 6}},
    {"clamp_max", I64, {-5, 7}, {6, 6}, I64, {-5, 6}},
    // Logical: NaN is true, -0.0 is false.
    {"logical_and", F32, {kNaN, -0.0, 2, 3}, {1, 1, 0, 4}, B, {1, 0, 0, 1}},
    {"logical_and", I8, {-1, 0}, {2, 2}, B, {1, 0}},
    {"logical_and", B, {0, 1, 0, 1}, {0, 0, 1, 1}, B, {0, 0, 0, 1}},
    {"logical_or", F64, {kNaN, -0.0, 0}, {0, 0, 0}, B, {1, 0, 0}},
    {"logical_or", U8, {0, 0, 5}, {0, 3, 0}, B, {0, 1, 1}},
    {"logical_or", B, {0, 1, 0, 1}, {0, 0, 1, 1}, B, {0, 1, 1, 1}},
    {"logical_xor", I64, {0, 0, 5, 5}, {0, 3, 0, 7}, B, {0, 1, 1, 0}},
    {"logical_xor", I16, {0, 9}, {9, 9}, B, {1, 0}},
    {"logical_xor", I32, {0, 9}, {9, 9}, B, {1, 0}},
    {"logical_xor", B, {0, 1, 0, 1}, {0, 0, 1, 1}, B, {0, 1, 1, 0}},
};

TEST(BinaryOps, PerOperationAndType) {
  for (const BinaryCase& c : kBinaryCases) {
    SCOPED_TRACE(std::string(c.op) + " " + tt::scalarTypeName(c.type));
    // A misspelled op throws out of at() instead of failing an expectation; ASSERT ends the test
    // at the first undefined result.
    Tensor r = binaryFunctions().at(c.op)(vec(c.type, c.a), vec(c.type, c.b));
    ASSERT_TRUE(r.defined());
    EXPECT_EQ(r.dtype(), c.resultType);
    // sameValues is used instead of EXPECT_EQ so that NaN equals NaN and -0.0 differs from 0.0;
    // show prints both lists when a case fails.
    EXPECT_TRUE(sameValues(valuesOf(r), c.expected)) << show(valuesOf(r)) << " vs " << show(c.expected);
  }
}

TEST(BinaryOps, Int64WrapsExactly) {
  const int64_t big = 3037000500;  // big * big exceeds 2^63
  // Results are read back with intsOf, since int64 values near 2^63 are not exact as doubles.
  Tensor a = tt::Tensor(std::vector<int64_t>{big, INT64_MAX, INT64_MIN});
  Tensor b = tt::Tensor(std::vector<int64_t>{big, 1, -1});
  // The expected product is computed in uint64, where overflow wraps modulo 2^64 by the language's
  // rules, and then converted back; likewise INT64_MAX + 1 wraps to INT64_MIN, and INT64_MIN + -1
  // to INT64_MAX.
  const auto wrapped = static_cast<int64_t>(static_cast<uint64_t>(big) * static_cast<uint64_t>(big));
  EXPECT_EQ(tessark_values::intsOf(a * b), (std::vector<int64_t>{wrapped, INT64_MAX, INT64_MIN}));
  EXPECT_EQ(tessark_values::intsOf(a + b), (std::vector<int64_t>{2 * big, INT64_MIN, INT64_MAX}));
  // A negative exponent of INT64_MIN still ends.
  Tensor e = tt::Tensor(std::vector<int64_t>{INT64_MIN});
  // One raised to any power is 1, so this checks only that the call returns with that value.
  EXPECT_EQ(tessark_values::intsOf(tt::pow(tt::Tensor(std::vector<int64_t>{1}), e)), (std::vector<int64_t>{1}));
}

// The common element type of the first operand (row) with the second (column).
TEST(BinaryOps, CommonTypeRule) {
  // The loop casts 0 to 7 to ScalarType, so rows and columns must follow the enumeration's order,
  // uint8 through bool. For example, uint8 with int8 gives int8, bool with any other type gives
  // that type, and every integer type with float32 gives float32, int64 included.
  const char* kExpected[8][8] = {
      //  uint8     int8       int16      int32      int64      float32    float64    bool
      {"uint8", "int8", "int16", "int32", "int64", "float32", "float64", "uint8"},            // uint8
      {"int8", "int8", "int16", "int32", "int64", "float32", "float64", "int8"},              // int8
      {"int16", "int16", "int16", "int32", "int64", "float32", "float64", "int16"},           // int16
      {"int32", "int32", "int32", "int32", "int64", "float32", "float64", "int32"},           // int32
      {"int64", "int64", "int64", "int64", "int64", "float32", "float64", "int64"},           // int64
      {"float32", "float32", "float32", "float32", "float32", "float32", "float64", "float32"},  // float32
      {"float64", "float64", "float64", "float64", "float64", "float64", "float64", "float64"},  // float64
      {"uint8", "int8", "int16", "int32", "int64", "float32", "float64", "bool"},             // bool
  };
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 8; ++j) {
      const auto a = static_cast<ScalarType>(i), b = static_cast<ScalarType>(j);
      EXPECT_STREQ(tt::scalarTypeName(tt::commonOptions(a, b).type()), kExpected[i][j]);
      // The sum of two tensors is computed and typed the same way.
      Tensor sum = vec(a, {1}) + vec(b, {0});
      EXPECT_STREQ(tt::scalarTypeName(sum.dtype()), kExpected[i][j]);
    }
  }
  // No type yields to the other; a minimum of float32 lifts integers and bool, not float64.
  EXPECT_EQ(tt::commonOptions(tt::TensorOptions(), ScalarType::int8).type(), ScalarType::int8);
  EXPECT_EQ(tt::commonOptions(ScalarType::int8, tt::TensorOptions()).type(), ScalarType::int8);
  EXPECT_FALSE(tt::commonOptions(tt::TensorOptions(), tt::TensorOptions()).dtype.has_value());
  // With a float32 minimum, every type rises to float32 except float64, which stays; an empty
  // minimum leaves the type as it is.
  for (ScalarType t : kAllTypes) {
    const ScalarType raised = tt::raiseOptions(t, ScalarType::float32).type();
    EXPECT_EQ(raised, t == ScalarType::float64 ? ScalarType::float64 : ScalarType::float32);
    EXPECT_EQ(tt::raiseOptions(t, tt::TensorOptions()).type(), t);
  }
  EXPECT_EQ(tt::raiseOptions(tt::TensorOptions(), ScalarType::float32).type(), ScalarType::float32);
}

TEST(BinaryOps, ScalarOperands) {
  struct Case {
    const char* name;
    std::function<Tensor()> run;
    ScalarType type;
    std::vector<double> expected;
  };
  // An int is first converted into the tensor's element type. In int8, 200 is -56, so 112 / -56 =
  // -2 and -56 / -56 = 1. In uint8, 256 is 0, so 0 / 0 is NaN and 1 / 0 is inf, and 300 is 44, so
  // 1 + 44 = 45. fmod differs: fmod of int8 -7 by 200 gives -7, because 200 is taken as float32
  // and not wrapped. Remainder of 4 by -2.5 is 4 - (-2.5) * floor(-1.6) = 4 - 5 = -1.
  const std::vector<Case> cases = {
      // An int takes the tensor's type first: 200 is -56 in int8, 256 is 0 in uint8.
      {"int8 / 200", [] { return vec(I8, {112, -56}) / 200; }, F32, {-2, 1}},
      {"uint8 / 256", [] { return vec(U8, {0, 1}) / 256; }, F32, {kNaN, kInf}},
      {"int32 / 2", [] { return vec(I32, {3, -1}) / 2; }, F32, {1.5, -0.5}},
      {"int8 < 200", [] { return vec(I8, {-60, 0}) < 200; }, B, {1, 0}},
      {"uint8 + 300", [] { return vec(U8, {1}) + 300; }, U8, {45}},
      {"bool * 2", [] { return vec(B, {1, 0}) * 2; }, B, {1, 0}},
      {"int16 == 7", [] { return vec(I16, {7, 8}) == 7; }, B, {1, 0}},
      {"int64 != 7", [] { return vec(I64, {7, 8}) != 7; }, B, {0, 1}},
      {"int32 <= 0", [] { return vec(I32, {-1, 1}) <= 0; }, B, {1, 0}},
      {"int32 >= 0", [] { return vec(I32, {-1, 1}) >= 0; }, B, {0, 1}},
      {"int32 > 0", [] { return vec(I32, {0, 1}) > 0; }, B, {0, 1}},
      // A double is float32 unless the tensor is floating.
      {"int32 * 0.5", [] { return vec(I32, {3}) * 0.5; }, F32, {1.5}},
      {"float64 * 0.1", [] { return vec(F64, {3}) * 0.1; }, F64, {3 * 0.1}},
      {"float32 + 0.1", [] { return vec(F32, {1}) + 0.1; }, F32, {static_cast<double>(1.0f + 0.1f)}},
      {"int32 < 2.5", [] { return vec(I32, {2, 3}) < 2.5; }, B, {1, 0}},
      {"int32 == 2.5", [] { return vec(I32, {2, 3}) == 2.5; }, B, {0, 0}},
      {"uint8 != 2.0", [] { return vec(U8, {2, 3}) != 2.0; }, B, {0, 1}},
      {"int8 <= 2.0", [] { return vec(I8, {2, 3}) <= 2.0; }, B, {1, 0}},
      {"int8 >= 2.0", [] { return vec(I8, {2, 3}) >= 2.0; }, B, {1, 1}},
      {"int8 > 2.0", [] { return vec(I8, {2, 3}) > 2.0; }, B, {0, 1}},
      {"float64 + 1", [] { return vec(F64, {0.5}) + 1; }, F64, {1.5}},
      // fmod and remainder take ints as float32 (or the tensor's floating type).
      {"remainder int32 by 3", [] { return tt::remainder(vec(I32, {-7, 7}), 3); }, F32, {2, 1}},
      {"remainder float64 by 3", [] { return tt::remainder(vec(F64, {-7.5}), 3); }, F64, {1.5}},
      {"remainder by -2.5", [] { return tt::remainder(vec(F32, {4}), -2.5); }, F32, {-1}},
      {"fmod int8 by 200", [] { return tt::fmod(vec(I8, {-7}), 200); }, F32, {-7}},
      {"fmod by 2.5", [] { return tt::fmod(vec(F64, {-6}), 2.5); }, F64, {-1}},
      {"int8 * 200", [] { return vec(I8, {1}) * 200; }, I8, {-56}},
      {"clamp_min int32 by 0.5", [] { return tt::clamp_min(vec(I32, {-1, 3}), 0.5); }, F32, {0.5, 3}},
      {"clamp_max bool by 0.5", [] { return tt::clamp_max(vec(B, {1, 0}), 0.5); }, F32, {0.5, 0}},
      {"clamp_min float64 by NaN", [] { return tt::clamp_min(vec(F64, {1}), kNaN); }, F64, {1}},
      {"clamp_max float32 6", [] { return tt::clamp_max(vec(F32, {7, -7}), 6.0); }, F32, {6, -7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case runs inside its own lambda, so it computes only when the loop reaches it, under
    // its trace name.
    Tensor r = c.run();
    EXPECT_EQ(r.dtype(), c.type);
    EXPECT_TRUE(sameValues(valuesOf(r), c.expected)) << show(valuesOf(r));
  }
}

TEST(BinaryOps, Shapes) {
  struct Case {
    std::vector<int64_t> a, b, result;
  };
  // As the table shows, a one-element operand of any rank, 0-d included, yields the other
  // operand's shape: {3} with {1,1} gives {3}. Otherwise sizes align from the right and a 1
  // stretches, so {2,1} with {1,3} gives {2,3}; a 0 size stays 0, so {2,0,3} with {2,1,3} gives
  // {2,0,3}.
  const Case cases[] = {
      {{2, 3}, {3}, {2, 3}},       {{2, 1}, {1, 3}, {2, 3}}, {{4, 2, 3}, {2, 3}, {4, 2, 3}},
      {{}, {2, 2}, {2, 2}},        {{3}, {1, 1}, {3}},       {{1, 1}, {3}, {3}},
      {{2, 0}, {1}, {2, 0}},       {{1}, {0, 4}, {0, 4}},    {{3, 1, 2}, {1, 4, 1}, {3, 4, 2}},
      {{2, 0, 3}, {2, 1, 3}, {2, 0, 3}},
  };
  for (const Case& c : cases) {
    Tensor r = tessark_test::patterned(c.a, F32) + tessark_test::patterned(c.b, F32);
    EXPECT_EQ(r.shape(), c.result);
  }
  // A one-element first operand keeps the operand order.
  Tensor d = tensorOf(I32, {1, 1}, {2}) - vec(I32, {1, 2, 3});
  EXPECT_EQ(d.shape(), (std::vector<int64_t>{3}));
  EXPECT_EQ(valuesOf(d), (std::vector<double>{1, 0, -1}));
  // {2} - {1,2,3} gives {1,0,-1}, and the reversed operands give {-1,0,1}: the one-element operand
  // is not moved to the other side of the subtraction.
  EXPECT_EQ(valuesOf(vec(I32, {1, 2, 3}) - tensorOf(I32, {1, 1}, {2})), (std::vector<double>{-1, 0, 1}));

  std::vector<std::string> errors;
  Tensor bad;
  // {2,3} and {3,2} do not align on either axis, so the sum is undefined and exactly one error is
  // logged.
  errors = errorsOf([&] { bad = tessark_test::patterned({2, 3}, F32) + tessark_test::patterned({3, 2}, F32); });
  EXPECT_FALSE(bad.defined());
  EXPECT_EQ(errors, std::vector<std::string>{"Cannot broadcast"});
}

// Every operation over every type it serves: strided, flipped, offset, expanded and
// broadcast operands give what their row-major clones give.
TEST(BinaryOps, LayoutsMatchContiguousOperands) {
  // Results are compared as bytes rather than values, so NaN results match themselves and the sign
  // of zero counts.
  for (const auto& [name, fn] : binaryFunctions()) {
    for (ScalarType t : kAllTypes) {
      if (!serves(name, t)) continue;
      for (const auto& layout : allLayouts()) {
        SCOPED_TRACE(name + " " + tt::scalarTypeName(t) + " " + layout.name);
        Tensor a = layout.make(t, 1), b = layout.make(t, 2);
        // b is flipped along axis 0 so that its strides differ from a's even when the layout
        // itself is contiguous.
        Tensor flippedB = b.flip(std::vector<int64_t>{0}.data(), 1);
        EXPECT_EQ(tessark_values::bytesOf(fn(a, flippedB)), tessark_values::bytesOf(fn(a.clone(), flippedB.clone())));
        // Broadcast against an inner row and an inner column.
        if (a.shape() == std::vector<int64_t>{2, 3, 4}) {
          Tensor row = tessark_test::patterned({4}, t, 3);
          // The column is flipped before broadcasting, so the broadcast operand is itself strided;
          // colFull and rowFull hold the same values materialized at {2,3,4} by expand and clone.
          Tensor col = tessark_test::patterned({3, 1}, t, 4).flip(std::vector<int64_t>{0}.data(), 1);
          const int64_t full[] = {2, 3, 4};
          Tensor colFull = col.unsqueezeFront().expand(full, 3).clone();
          Tensor rowFull = row.unsqueezeFront().unsqueezeFront().expand(full, 3).clone();
          EXPECT_EQ(tessark_values::bytesOf(fn(a, row)), tessark_values::bytesOf(fn(a.clone(), rowFull)));
          EXPECT_EQ(tessark_values::bytesOf(fn(a, col)), tessark_values::bytesOf(fn(a.clone(), colFull)));
          // With the operands swapped, broadcasting is checked on the first operand as well.
          EXPECT_EQ(tessark_values::bytesOf(fn(col, a)), tessark_values::bytesOf(fn(colFull, a.clone())));
        }
      }
    }
  }
}

TEST(BinaryOps, Refusals) {
  // No kernel for the common type: the message, and the computed shape and type zero-filled.
  Tensor r;
  auto errors = errorsOf([&] { r = vec(B, {1, 1, 0}) - vec(B, {1, 0, 0}); });
  EXPECT_EQ(errors, std::vector<std::string>{"Operator \"-\" is not implemented for the dtype \"bool\"."});
  ASSERT_TRUE(r.defined());
  EXPECT_EQ(r.dtype(), B);
  EXPECT_EQ(valuesOf(r), (std::vector<double>{0, 0, 0}));

  errors = errorsOf([&] { r = tt::clamp_min(vec(B, {1}), vec(B, {0})); });
  EXPECT_EQ(errors, std::vector<std::string>{"Operator \"clamp_min\" is not implemented for the dtype \"bool\"."});
  errors = errorsOf([&] { r = tt::clamp_max(vec(B, {1}), vec(B, {0})); });
  EXPECT_EQ(errors, std::vector<std::string>{"Operator \"clamp_max\" is not implemented for the dtype \"bool\"."});

  // pow: a bool exponent is refused; a bool base is raised as int64.
  errors = errorsOf([&] { r = tt::pow(vec(I32, {2}), vec(B, {1})); });
  EXPECT_EQ(errors, std::vector<std::string>{"Operator \"pow\" is not implemented for the dtype \"bool\"."});
  // Unlike the refused bool subtraction, the refused pow returns an undefined tensor.
  EXPECT_FALSE(r.defined());
  r = tt::pow(vec(B, {1, 0}), vec(I8, {3, 0}));
  EXPECT_EQ(r.dtype(), I64);
  // A bool base with an int8 exponent computes in int64: 1^3 = 1 and 0^0 = 1.
  EXPECT_EQ(valuesOf(r), (std::vector<double>{1, 1}));

  // The undefined tensor as an operand.
  errors = errorsOf([&] { r = Tensor() + vec(F32, {1}); });
  // An undefined operand is reported under the type name "undefined", and the result is undefined
  // too.
  EXPECT_EQ(errors, std::vector<std::string>{"Operator \"+\" is not implemented for the dtype \"undefined\"."});
  EXPECT_FALSE(r.defined());
}

TEST(BinaryOps, PlusAssign) {
  Tensor x = tensorOf(I8, {2, 3}, {1, 2, 3, 4, 5, 127});
  Tensor& same = (x += tensorOf(I8, {2, 3}, {1, 1, 1, 1, 1, 1}));
  // += returns a reference to its left operand rather than a new tensor.
  EXPECT_EQ(&same, &x);
  EXPECT_EQ(valuesOf(x), (std::vector<double>{2, 3, 4, 5, 6, -128}));

  // Strided target and source.
  Tensor y = tensorOf(F32, {2, 3}, {1, 2, 3, 4, 5, 6});
  // yt is a 3x2 transposed view sharing y's storage, so the addition shows in y.
  Tensor yt = y.transpose(0, 1);
  yt += tensorOf(F32, {3, 2}, {10, 40, 20, 50, 30, 60}).flip(std::vector<int64_t>{0, 1}.data(), 2);
  // yt is [[1,4],[2,5],[3,6]] and the flipped source is [[60,30],[50,20],[40,10]]; their sum,
  // [[61,34],[52,25],[43,16]], read back through y row by row gives 61, 52, 43, 34, 25, 16.
  EXPECT_EQ(valuesOf(y), (std::vector<double>{61, 52, 43, 34, 25, 16}));

  // A source overlapping the target is read as it was before the addition.
  Tensor z = vec(I32, {1, 2, 3, 4});
  z += z.flip(std::vector<int64_t>{0}.data(), 1);
  // Reading the source after writing would give 5, 5, 8, 9, since z[2] would add the already
  // updated z[1] and z[3] the updated z[0].
  EXPECT_EQ(valuesOf(z), (std::vector<double>{5, 5, 5, 5}));
  Tensor w = vec(I32, {1, 2});
  w += w;
  EXPECT_EQ(valuesOf(w), (std::vector<double>{2, 4}));

}

// Another shape of the same type is logged and added in logical order, other read from
// its start; fewer elements in other, or another type, is logged and leaves the target
// unchanged.
TEST(BinaryOps, PlusAssignOtherShapes) {
  const std::vector<double> start{1, 2, 3, 4, 5, 6};
  struct Case {
    const char* name;
    Tensor target;
    Tensor other;
    std::vector<std::string> errors;
    std::vector<double> values;
  };
  // The numbers in "Shape mismatch, a vs. b" are the two operands' dimension counts: {2,3} against
  // {3,2} gives "2 vs. 2", and a 0-d target against {1,1} gives "0 vs. 2". A shape mismatch alone
  // is logged and the addition still happens. With more elements, only other's first ones are
  // used, in logical order: {1,2} + {10,20,30} gives {11,22}. A transposed other
  // [[10,20,30],[40,50,60]] yields 10, 20, 30, 40 to a 2x2 target.
  const Case cases[] = {
      {"same shape", tensorOf(F32, {2, 3}, start), tensorOf(F32, {2, 3}, {10, 20, 30, 40, 50, 60}), {},
       {11, 22, 33, 44, 55, 66}},
      {"other shape, same count", tensorOf(F32, {2, 3}, start), tensorOf(F32, {3, 2}, {10, 20, 30, 40, 50, 60}),
       {"Shape mismatch, 2 vs. 2"}, {11, 22, 33, 44, 55, 66}},
      {"fewer dimensions", vec(I16, start), tensorOf(I16, {2, 3}, {10, 20, 30, 40, 50, 60}),
       {"Shape mismatch, 1 vs. 2"}, {11, 22, 33, 44, 55, 66}},
      {"other shape, strided", tensorOf(I32, {2, 3}, start),
       tensorOf(I32, {2, 3}, {10, 30, 50, 20, 40, 60}).transpose(0, 1), {"Shape mismatch, 2 vs. 2"},
       {11, 22, 33, 44, 55, 66}},
      {"0-d and one element", tensorOf(F64, {}, {1}), tensorOf(F64, {1, 1}, {10}), {"Shape mismatch, 0 vs. 2"},
       {11}},
      {"empty, other shape", tensorOf(F32, {0, 3}, {}), tensorOf(F32, {3, 0}, {}), {"Shape mismatch, 2 vs. 2"}, {}},
      {"fewer elements", tensorOf(F32, {2, 3}, start), vec(F32, {1, 1, 1, 1}),
       {"Shape mismatch, 2 vs. 1", "Element count mismatch, 6 vs. 4"}, start},
      {"more elements: other's first ones", vec(F32, {1, 2}), vec(F32, {10, 20, 30}), {"Shape mismatch, 1 vs. 1"},
       {11, 22}},
      {"more elements, other shape, strided", tensorOf(I32, {2, 2}, {1, 2, 3, 4}),
       tensorOf(I32, {3, 2}, {10, 40, 20, 50, 30, 60}).transpose(0, 1), {"Shape mismatch, 2 vs. 2"},
       {11, 22, 33, 44}},
      {"one element, not broadcast", tensorOf(F32, {2, 3}, start), vec(F32, {1}),
       {"Shape mismatch, 2 vs. 1", "Element count mismatch, 6 vs. 1"}, start},
      {"other type", tensorOf(F32, {2, 3}, start), tensorOf(F64, {2, 3}, {1, 1, 1, 1, 1, 1}),
       {"Type mismatch, \"float32\" vs. \"float64\""}, start},
      {"narrower type", vec(I64, {1, 2}), vec(I8, {1, 1}), {"Type mismatch, \"int64\" vs. \"int8\""}, {1, 2}},
      {"other type and shape", tensorOf(F32, {2, 3}, start), vec(I32, {1, 1, 1, 1, 1, 1}),
       {"Shape mismatch, 2 vs. 1", "Type mismatch, \"float32\" vs. \"int32\""}, start},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tensor x = c.target;
    const std::vector<int64_t> shape = x.shape();
    Tensor* result = nullptr;
    // result is taken through the returned reference, so the test checks that += returns x even
    // when it logs.
    const auto errors = errorsOf([&] { result = &(x += c.other); });
    EXPECT_EQ(result, &x);
    EXPECT_EQ(errors, c.errors);
    // The target's shape and dtype never change, whatever is logged.
    EXPECT_EQ(x.shape(), shape);
    EXPECT_EQ(x.dtype(), c.target.dtype());
    EXPECT_EQ(valuesOf(x), c.values);
  }

  // A source of another shape overlapping the target is read as it was before.
  Tensor z = vec(I32, {1, 2, 3, 4});
  // reversed is z viewed as 2x2 and flipped on both axes, so its logical order is 4, 3, 2, 1 over
  // z's own storage; reading it as it was gives all 5s.
  const Tensor reversed = z.view(std::vector<int64_t>{2, 2}.data(), 2).flip(std::vector<int64_t>{0, 1}.data(), 2);
  const auto errors = errorsOf([&] { z += reversed; });
  EXPECT_EQ(errors, std::vector<std::string>{"Shape mismatch, 1 vs. 2"});
  EXPECT_EQ(valuesOf(z), (std::vector<double>{5, 5, 5, 5}));

  // The target is the first columns of a longer source with the same strides: element 2
  // of the source is the target's element 1 of row 0, not its element 2, and is read as
  // it was before.
  Tensor m = tensorOf(I32, {2, 3}, {1, 2, 3, 4, 5, 6});
  std::vector<tt::TensorIndex> cols = {tt::TensorIndex(), tt::TensorIndex::slice(0, 2)};
  // left is m's first two columns, [[1,2],[4,5]], sharing m's storage with a row stride of 3.
  Tensor left = m.index(cols.data(), cols.size());
  EXPECT_EQ(errorsOf([&] { left += m; }), std::vector<std::string>{"Shape mismatch, 2 vs. 2"});
  // m is read from its start as 1, 2, 3, 4 and added in left's logical order: 1+1, 2+2, 4+3, 5+4.
  // The last step needs m[1,0]'s original 4, which the third step had already turned into 7, so it
  // gives 9 and not 12. m[0,2] and m[1,2] keep their 3 and 6.
  EXPECT_EQ(valuesOf(m), (std::vector<double>{2, 4, 3, 7, 9, 6}));
}

// Run kernels give what one element at a time gives, for long dense runs (chunked paths)
// and their tails, with a scalar on either side.
TEST(BinaryOps, LongRunsMatchElementKernels) {
  for (ScalarType t : {U8, I16, I32, I64, F32, F64}) {
    SCOPED_TRACE(tt::scalarTypeName(t));
    Tensor a = tessark_test::patterned({1, 37}, t, 1), b = tessark_test::patterned({37}, t, 2);
    Tensor s = tessark_test::patterned({}, t, 5);
    const auto av = valuesOf(a), bv = valuesOf(b), sv = valuesOf(s);
    // s is 0-d, so s * b and a * s put a scalar on the left and on the right, respectively.
    const auto sum = valuesOf(a + b), left = valuesOf(s * b), right = valuesOf(a * s);
    for (size_t i = 0; i < av.size(); ++i) {
      // Each element is recomputed from one-element tensors of the same type, and sameValues takes
      // NaN and the sign of zero into account.
      EXPECT_TRUE(sameValues({sum[i]}, valuesOf(vec(t, {av[i]}) + vec(t, {bv[i]}))));
      EXPECT_TRUE(sameValues({left[i]}, valuesOf(vec(t, {sv[0]}) * vec(t, {bv[i]}))));
      EXPECT_TRUE(sameValues({right[i]}, valuesOf(vec(t, {av[i]}) * vec(t, {sv[0]}))));
    }
  }
}

}  // namespace
