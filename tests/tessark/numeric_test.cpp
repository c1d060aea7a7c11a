/*
 * Tests the numeric tensor operations: all and any, relu, mean and variance, clamp, matmul, isnan,
 * isfinite, isclose and allclose. Each test builds small tensors with the shared helpers and reads
 * the results back as doubles through doublesOf, so expected values are written as doubles
 * whatever the dtype. Result dtypes are checked next to values, since several operations promote.
 * Refusals are matched against expected error messages through errorsOf. Most refused calls give
 * an undefined tensor, while clamp on bool and integer matmul return a zero-filled tensor of the
 * result shape.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "numeric_test_util.h"
#include "support/log_capture.h"
#include "tessark/reduce_ops.h"

using namespace norvalis::tessark;
using namespace tessark_test;
using norvalis::testing::errorsOf;

namespace {

// Full reductions must give a 0-d bool. The EXPECTs flag a wrong shape or type, and any nonzero
// value reads as true.
bool truthOf(const Tensor& t) {
  EXPECT_EQ(t.ndim(), 0);
  EXPECT_EQ(t.dtype(), ScalarType::bool_);
  return doublesOf(t).at(0) != 0;
}

}  // namespace

TEST(Numeric, AllAndAny) {
  Tensor byteTwo = vec(ScalarType::bool_, {0, 0});
  // Writing 2 into bool storage makes a byte that is neither 0 nor 1; any must treat it as true.
  static_cast<uint8_t*>(byteTwo.data())[1] = 2;
  const int64_t flip0[] = {0};
  struct Case {
    const char* name;
    Tensor x;
    bool all, any;
  };
  // An empty tensor gives all true and any false. NaN is nonzero, so it counts as true. -0.0
  // equals 0 and counts as false.
  const Case cases[] = {
      {"empty", make({2, 0}, ScalarType::float32), true, false},
      {"only NaN", vec(ScalarType::float32, {nanv(), nanv()}), true, true},
      {"negative zero", vec(ScalarType::float64, {-0.0, 0.0}), false, false},
      {"bool byte 2", byteTwo, false, true},
      {"u8 all", vec(ScalarType::uint8, {1, 255}), true, true},
      {"i64 one zero", vec(ScalarType::int64, {5, 0, -1}), false, true},
      {"i16 zeros", vec(ScalarType::int16, {0, 0}), false, false},
      {"0-d", Tensor(3, ScalarType::int32), true, true},
      {"flipped view", vec(ScalarType::int8, {0, 0, 0, 7}).flip(flip0, 1), false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(truthOf(c.x.all()), c.all) << c.name;
    EXPECT_EQ(truthOf(c.x.any()), c.any) << c.name;
  }
}

TEST(Numeric, Relu) {
  for (ScalarType t : {ScalarType::uint8, ScalarType::int8, ScalarType::int16, ScalarType::int32,
                       ScalarType::int64, ScalarType::float32, ScalarType::float64}) {
    const Tensor x = fromValues(t, {2, 2}, {-2, 0, 3, -0.5});
    const Tensor r = x.relu();
    EXPECT_EQ(r.dtype(), t);
    EXPECT_EQ(r.shape(), x.shape());
    std::vector<double> expected;
    // Expected values are max(v, 0) of the values x actually stores, since the integer types
    // cannot hold -0.5 and uint8 cannot hold -2.
    for (double v : doublesOf(x)) expected.push_back(std::max(v, 0.0));
    EXPECT_EQ(doublesOf(r), expected) << scalarTypeName(t);
  }
  // relu of a 0-d tensor stays 0-d.
  const Tensor s = Tensor(-1.5, ScalarType::float32).relu();
  EXPECT_EQ(s.ndim(), 0);
  EXPECT_EQ(doublesOf(s), std::vector<double>{0});
}

TEST(Numeric, MeansAndVariances) {
  // Result types: at least float32.
  EXPECT_EQ(vec(ScalarType::int32, {1, 2}).mean().dtype(), ScalarType::float32);
  EXPECT_EQ(vec(ScalarType::bool_, {1, 0}).mean().dtype(), ScalarType::float32);
  EXPECT_EQ(vec(ScalarType::float64, {1, 2}).mean().dtype(), ScalarType::float64);
  EXPECT_EQ(doublesOf(vec(ScalarType::int32, {1, 2}).mean()), std::vector<double>{1.5});
  // No elements: 0 / 0.
  EXPECT_TRUE(std::isnan(doublesOf(make({0, 4}, ScalarType::float32).mean())[0]));
  // int8: the sum wraps and the count is converted to int8 (200 -> -56).
  std::vector<double> data(200, 0.0);
  data[7] = 1;
  // The division is done in float32, so the expected value is 1.0f / -56.0f widened to double.
  EXPECT_EQ(doublesOf(vec(ScalarType::int8, data).mean()), std::vector<double>{static_cast<double>(1.0f / -56.0f)});

  // Row means are (1+2+3+4)/4 = 2.5 and (2+2+2+10)/4 = 4; over both dimensions the mean is (10 +
  // 16) / 8 = 3.25.
  const Tensor x = fromValues(ScalarType::float32, {2, 4}, {1, 2, 3, 4, 2, 2, 2, 10});
  Tensor m = x.mean(1, false);
  EXPECT_EQ(m.shape(), (std::vector<int64_t>{2}));
  EXPECT_EQ(doublesOf(m), (std::vector<double>{2.5, 4}));
  EXPECT_EQ(x.mean(0, true).shape(), (std::vector<int64_t>{1, 4}));
  const int64_t both[] = {0, 1};
  EXPECT_EQ(doublesOf(x.mean(both, 2, false)), std::vector<double>{3.25});
  EXPECT_EQ(x.mean(both, 2, true).shape(), (std::vector<int64_t>{1, 1}));

  // The second argument picks the divisor, n for false and n - 1 for true, and the third keeps the
  // reduced dimension as size 1. Row 0's squared deviations sum to 2.25 + 0.25 + 0.25 + 2.25 = 5,
  // giving 1.25 or 5/3. Row 1's sum to 4 + 4 + 4 + 36 = 48, giving 12 or 16.
  Tensor vb = x.var(1, false, false);
  EXPECT_EQ(vb.shape(), (std::vector<int64_t>{2}));
  EXPECT_EQ(doublesOf(vb), (std::vector<double>{1.25, 12}));
  Tensor vu = x.var(1, true, true);
  EXPECT_EQ(vu.shape(), (std::vector<int64_t>{2, 1}));
  EXPECT_EQ(doublesOf(vu), (std::vector<double>{static_cast<double>(5.0f / 3.0f), 16}));
  // mean_var takes the same arguments as var and returns the mean alongside, with matching shapes.
  auto [mm, mv] = x.mean_var(1, true, false);
  EXPECT_EQ(mm.shape(), mv.shape());
  EXPECT_EQ(doublesOf(mm), (std::vector<double>{2.5, 4}));
  EXPECT_EQ(doublesOf(mv), doublesOf(x.var(1, true, false)));
  auto [km, kv] = x.mean_var(0, false, true);
  EXPECT_EQ(km.shape(), (std::vector<int64_t>{1, 4}));
  EXPECT_EQ(kv.shape(), (std::vector<int64_t>{1, 4}));

  // All elements: always the n - 1 divisor.
  const Tensor f = vec(ScalarType::float64, {1, 2, 3, 4});
  EXPECT_EQ(doublesOf(f.var()), std::vector<double>{5.0 / 3.0});
  auto [am, av] = f.mean_var();
  EXPECT_EQ(doublesOf(am), std::vector<double>{2.5});
  EXPECT_EQ(doublesOf(av), std::vector<double>{5.0 / 3.0});
  // A single element with the n - 1 divisor divides by zero, giving NaN.
  EXPECT_TRUE(std::isnan(doublesOf(vec(ScalarType::float32, {3}).var())[0]));

  // A transposed view gives what its contiguous copy gives.
  const Tensor t = x.transpose(0, 1);
  EXPECT_EQ(doublesOf(t.var(0, true, false)), doublesOf(t.clone().var(0, true, false)));

  // dim must lie in [0, ndim); -1 is refused rather than counted from the end, and each operation
  // names itself in the message.
  EXPECT_EQ(errorsOf([&] { EXPECT_FALSE(x.mean(2, false).defined()); }),
            std::vector<std::string>{"Operator \"mean\": dim (2) is out of range (ndim: 2)."});
  EXPECT_EQ(errorsOf([&] { EXPECT_FALSE(x.var(-1, true, false).defined()); }),
            std::vector<std::string>{"Operator \"var\": dim (-1) is out of range (ndim: 2)."});
  EXPECT_EQ(errorsOf([&] { EXPECT_FALSE(x.mean_var(3, true, false).first.defined()); }),
            std::vector<std::string>{"Operator \"mean_var\": dim (3) is out of range (ndim: 2)."});
}

TEST(Numeric, ClampTypesAndValues) {
  struct Case {
    const char* name;
    std::function<Tensor()> run;
    ScalarType type;
    std::vector<double> expected;
  };
  const double nan = nanv();
  // Integer bounds on int8 or uint8 promote the result to int32, while int64 keeps its type.
  // Floating bounds on bool or int16 give float32. float64 keeps its type but its bounds are first
  // rounded to float32. When min exceeds max, every element becomes max. A NaN element stays NaN,
  // and a NaN bound tensor is ignored.
  const Case cases[] = {
      {"i8 int bounds widen", [] { return vec(ScalarType::int8, {-100, 5, 100}).clamp(-10, 10); }, ScalarType::int32,
       {-10, 5, 10}},
      {"u8 int bounds", [] { return vec(ScalarType::uint8, {0, 200}).clamp(1, 150); }, ScalarType::int32, {1, 150}},
      {"i64 keeps type", [] { return vec(ScalarType::int64, {-5e15, 3}).clamp(0, 2); }, ScalarType::int64, {0, 2}},
      {"bool double bounds", [] { return vec(ScalarType::bool_, {0, 1}).clamp(0.25, 0.5); }, ScalarType::float32,
       {0.25, 0.5}},
      {"i16 double bounds", [] { return vec(ScalarType::int16, {-3, 300}).clamp(-1.5, 2.5); }, ScalarType::float32,
       {-1.5, 2.5}},
      {"f64 bounds rounded to float32", [] { return vec(ScalarType::float64, {0, 1}).clamp(0.1, 0.2); },
       ScalarType::float64, {static_cast<double>(0.1f), static_cast<double>(0.2f)}},
      {"min above max", [] { return vec(ScalarType::int32, {-5, 0, 5}).clamp(3, 1); }, ScalarType::int32, {1, 1, 1}},
      {"NaN element stays", [] { return vec(ScalarType::float32, {nanv(), 5}).clamp(0, 1); }, ScalarType::float32,
       {nan, 1}},
      {"NaN lower bound ignored",
       [] { return vec(ScalarType::float32, {-5, 5}).clamp(Tensor(nanv(), ScalarType::float32), Tensor(1.0, ScalarType::float32)); },
       ScalarType::float32, {-5, 1}},
      {"NaN upper bound ignored",
       [] { return vec(ScalarType::float64, {-5, 5}).clamp(Tensor(0.0, ScalarType::float64), Tensor(nanv(), ScalarType::float64)); },
       ScalarType::float64, {0, 5}},
  };
  for (const Case& c : cases) {
    const Tensor r = c.run();
    EXPECT_EQ(r.dtype(), c.type) << c.name;
    // sameValues is used because the expected list may hold NaN, which == never matches.
    EXPECT_TRUE(sameValues(doublesOf(r), c.expected)) << c.name << ": " << show(doublesOf(r));
  }
  // Three-way broadcast: {3} with a {2, 1} min and a 0-d max.
  const Tensor b = vec(ScalarType::float32, {-1, 0.5, 9}).clamp(fromValues(ScalarType::float32, {2, 1}, {0, 1}),
                                                               Tensor(2.0, ScalarType::float32));
  EXPECT_EQ(b.shape(), (std::vector<int64_t>{2, 3}));
  // Row 0 clamps to [0, 2], so -1, 0.5, 9 become 0, 0.5, 2; row 1 clamps to [1, 2], giving 1, 1,
  // 2.
  EXPECT_EQ(doublesOf(b), (std::vector<double>{0, 0.5, 2, 1, 1, 2}));
  // A strided view clamps as its copy.
  const Tensor x = patterned({3, 4}, ScalarType::int16).transpose(0, 1);
  EXPECT_EQ(doublesOf(x.clamp(-10, 10)), doublesOf(x.clone().clamp(-10, 10)));
}

TEST(Numeric, ClampRefusals) {
  Tensor r;
  // Shapes {3}, {2} and {1} cannot share a result, since 3 and 2 conflict in the last dimension.
  EXPECT_EQ(errorsOf([&] { r = vec(ScalarType::int32, {1, 2, 3}).clamp(vec(ScalarType::int32, {0, 1}), vec(ScalarType::int32, {5})); }),
            std::vector<std::string>{"clamp: `this`, `min` and `other` cannot be broadcasted together."});
  EXPECT_FALSE(r.defined());
  const Tensor t = vec(ScalarType::bool_, {1, 0, 1});
  EXPECT_EQ(errorsOf([&] { r = t.clamp(Tensor(false, ScalarType::bool_), Tensor(true, ScalarType::bool_)); }),
            std::vector<std::string>{"clamp: not implemented for the dtype \"bool\"."});
  // The result keeps its shape and type, zero-filled rather than left unwritten.
  EXPECT_EQ(r.dtype(), ScalarType::bool_);
  EXPECT_EQ(r.shape(), (std::vector<int64_t>{3}));
  EXPECT_EQ(doublesOf(r), (std::vector<double>{0, 0, 0}));
}

namespace {

// r = b0 * a0, then r = bk * ak + r with every product rounded before the addition.
template <typename T>
std::vector<T> referenceMatmul(const std::vector<T>& a, const std::vector<T>& b, int64_t M, int64_t K, int64_t N,
                               bool fused) {
  std::vector<T> r(static_cast<size_t>(M * N));
  for (int64_t i = 0; i < M; ++i) {
    for (int64_t j = 0; j < N; ++j) {
      // volatile forces each product and sum to be stored as T, so no wider intermediate is kept
      // and a * b + c is not contracted into one fused step. The k = 0 product starts the sum, and
      // k = 1..K-1 are added in increasing order.
      volatile T acc = b[j] * a[i * K];
      for (int64_t k = 1; k < K; ++k) {
        if (fused) {
          // The fused branch rounds once per step, as a fused multiply-add kernel would. The tests
          // use it only to show it differs from the unfused result.
          acc = std::fma(b[k * N + j], a[i * K + k], static_cast<T>(acc));
        } else {
          volatile T p = b[k * N + j] * a[i * K + k];
          acc = p + acc;
        }
      }
      r[i * N + j] = acc;
    }
  }
  return r;
}

}  // namespace

TEST(Numeric, MatmulShapes) {
  struct Case {
    std::vector<int64_t> a, b, out;
  };
  // A 1-D rhs drops the last dimension and a 1-D lhs drops the first. Two 1-D operands give a 0-d
  // result. A 3-D lhs multiplies each of its trailing matrices by the 2-D rhs.
  const Case cases[] = {
      {{2, 3}, {3}, {2}},       {{2, 3}, {3, 4}, {2, 4}},       {{3}, {3}, {}},
      {{3}, {3, 4}, {4}},       {{2, 3, 4}, {4, 5}, {2, 3, 5}}, {{0, 3}, {3, 2}, {0, 2}},
  };
  for (const Case& c : cases) {
    const Tensor r = patterned(c.a, ScalarType::float32).matmul(patterned(c.b, ScalarType::float32, 1));
    EXPECT_EQ(r.shape(), c.out);
    EXPECT_EQ(r.dtype(), ScalarType::float32);
  }
  // Mixed operands take the common type.
  EXPECT_EQ(patterned({2, 3}, ScalarType::int32).matmul(patterned({3}, ScalarType::float64)).dtype(),
            ScalarType::float64);
  // An inner extent of 0 gives zeros.
  EXPECT_EQ(doublesOf(make({2, 0}, ScalarType::float32).matmul(make({0, 2}, ScalarType::float32))),
            (std::vector<double>{0, 0, 0, 0}));
}

// In the fixed order and without fused multiply-add: on inputs where a fused product
// would differ (a * a = 1 + 2^-11 + 2^-24 is not a float32), and on random data.
TEST(Numeric, MatmulIsBitExact) {
  const float a = 1.0f + std::ldexp(1.0f, -12);
  const Tensor lhs = vec(ScalarType::float32, {-1, a});
  const Tensor rhs = fromValues(ScalarType::float32, {2, 1}, {1, a});
  const auto unfused = referenceMatmul<float>({-1, a}, {1, a}, 1, 2, 1, false);
  const auto fused = referenceMatmul<float>({-1, a}, {1, a}, 1, 2, 1, true);
  ASSERT_NE(unfused, fused);
  EXPECT_EQ(valuesOf<float>(lhs.matmul(rhs)), unfused);

  // An inner size of 37 gives sums long enough that fused and unfused evaluation differ on this
  // data, which the ASSERT_NE checks before the real comparison.
  const int64_t M = 5, K = 37, N = 9;
  const auto av = unevenValues(M * K, 11), bv = unevenValues(K * N, 12);
  const Tensor A = fromValues(ScalarType::float32, {M, K}, av);
  const Tensor B = fromValues(ScalarType::float32, {K, N}, bv);
  const auto ref = referenceMatmul(valuesOf<float>(A), valuesOf<float>(B), M, K, N, false);
  ASSERT_NE(ref, referenceMatmul(valuesOf<float>(A), valuesOf<float>(B), M, K, N, true));
  EXPECT_EQ(valuesOf<float>(A.matmul(B)), ref);
  const Tensor A64 = fromValues(ScalarType::float64, {M, K}, av);
  // float64 must also follow the unfused order exactly.
  const Tensor B64 = fromValues(ScalarType::float64, {K, N}, bv);
  EXPECT_EQ(valuesOf<double>(A64.matmul(B64)),
            referenceMatmul(valuesOf<double>(A64), valuesOf<double>(B64), M, K, N, false));

  // Non-contiguous operands (transposed, expanded) are read through their strides.
  const Tensor At = fromValues(ScalarType::float32, {K, M}, av).transpose(0, 1);
  const Tensor Bt = fromValues(ScalarType::float32, {N, K}, bv).transpose(0, 1);
  EXPECT_EQ(valuesOf<float>(At.matmul(Bt)), valuesOf<float>(At.clone().matmul(Bt.clone())));
  const int64_t sizes[] = {M, K};
  const Tensor Ae = fromValues(ScalarType::float32, {1, K}, av).expand(sizes, 2);
  EXPECT_EQ(valuesOf<float>(Ae.matmul(B)), valuesOf<float>(Ae.clone().matmul(B)));
}

TEST(Numeric, MatmulRefusals) {
  const Tensor x = patterned({2, 3}, ScalarType::float32);
  struct Refusal {
    const char* name;
    std::function<Tensor()> run;
    const char* message;
  };
  const Refusal refusals[] = {
      {"0-d rhs", [&] { return x.matmul(Tensor(1.0, ScalarType::float32)); },
       "The number of rhs dimension for matmul should be 1 or 2."},
      {"3-D rhs", [&] { return x.matmul(patterned({3, 1, 1}, ScalarType::float32)); },
       "The number of rhs dimension for matmul should be 1 or 2."},
      {"inner sizes", [&] { return x.matmul(patterned({4, 2}, ScalarType::float32)); }, "Unmatched shape, 3 vs. 4"},
      {"0-d lhs", [] { return Tensor(1.0, ScalarType::float32).matmul(patterned({1}, ScalarType::float32)); },
       "The number of lhs dimension for matmul should be 1 or more."},
  };
  for (const Refusal& r : refusals) {
    Tensor out;
    EXPECT_EQ(errorsOf([&] { out = r.run(); }), std::vector<std::string>{r.message}) << r.name;
    EXPECT_FALSE(out.defined()) << r.name;
  }
  // Integer matmul logs an error but still returns a zero-filled int32 {2, 4} tensor, unlike the
  // refusals above, which leave the result undefined.
  Tensor ints;
  EXPECT_EQ(errorsOf([&] { ints = patterned({2, 3}, ScalarType::int32).matmul(patterned({3, 4}, ScalarType::int32)); }),
            std::vector<std::string>{"Matmul of integral types are not implemented yet."});
  EXPECT_EQ(ints.dtype(), ScalarType::int32);
  EXPECT_EQ(ints.shape(), (std::vector<int64_t>{2, 4}));
  EXPECT_EQ(doublesOf(ints), std::vector<double>(8, 0.0));
}

TEST(Numeric, IsnanAndIsfinite) {
  const Tensor f = vec(ScalarType::float32, {1, nanv(), infv(), -infv()});
  EXPECT_EQ(f.isnan().dtype(), ScalarType::bool_);
  EXPECT_EQ(doublesOf(f.isnan()), (std::vector<double>{0, 1, 0, 0}));
  EXPECT_EQ(doublesOf(f.isfinite()), (std::vector<double>{1, 0, 0, 0}));
  const Tensor d = fromValues(ScalarType::float64, {2, 1}, {-infv(), 1e308});
  EXPECT_EQ(doublesOf(d.isfinite()), (std::vector<double>{0, 1}));
  EXPECT_EQ(d.isfinite().shape(), d.shape());
  // Integer tensors are never NaN and always finite, with results in the input's shape.
  const Tensor i = fromValues(ScalarType::int32, {2, 2}, {0, -1, 5, 7});
  EXPECT_EQ(doublesOf(i.isnan()), (std::vector<double>{0, 0, 0, 0}));
  EXPECT_EQ(doublesOf(i.isfinite()), (std::vector<double>{1, 1, 1, 1}));
  EXPECT_EQ(i.isfinite().shape(), i.shape());
}

TEST(Numeric, IscloseAndAllclose) {
  struct Case {
    const char* name;
    ScalarType type;
    std::vector<double> a, b;
    double rtol, atol;
    bool equalNan;
    std::vector<double> expected;
  };
  const double nan = nanv(), inf = infv();
  // Equal infinities are close but opposite ones are not, and a finite value is never close to
  // infinity whatever the tolerance. NaN matches NaN only with equalNan. A NaN tolerance leaves
  // only exact matches close. The allowed gap is atol plus rtol times the magnitude, about 1.1 in
  // the tolerance case, so a 0.5 gap passes and a 2 gap fails.
  const Case cases[] = {
      {"equal infinities", ScalarType::float32, {inf, -inf}, {inf, inf}, 1e-5, 1e-8, false, {1, 0}},
      {"finite never close to inf", ScalarType::float64, {1e308}, {inf}, 1.0, 1.0, false, {0}},
      {"NaN", ScalarType::float32, {nan, nan}, {nan, 1}, 1e-5, 1e-8, false, {0, 0}},
      {"NaN equal_nan", ScalarType::float32, {nan, nan}, {nan, 1}, 1e-5, 1e-8, true, {1, 0}},
      {"NaN tolerance", ScalarType::float32, {1, 1}, {1, 2}, nan, 0, false, {1, 0}},
      {"zero tolerances", ScalarType::float64, {1, 1 + 1e-15, 0.0}, {1, 1, -0.0}, 0, 0, false, {1, 0, 1}},
      {"tolerance", ScalarType::float64, {100, 100}, {100.5, 102}, 1e-2, 0.1, false, {1, 0}},
      // Integers compare in float32: 16777217 and 16777216 have the same float32 value.
      {"int32 in float32", ScalarType::int32, {16777217, 5}, {16777216, 7}, 0, 0.5, false, {1, 0}},
      {"int32 exact", ScalarType::int32, {16777217}, {16777216}, 0, 0, false, {0}},
      {"bool", ScalarType::bool_, {1, 0}, {1, 1}, 0.1, 0.1, false, {1, 0}},
  };
  for (const Case& c : cases) {
    const Tensor a = vec(c.type, c.a), b = vec(c.type, c.b);
    const Tensor r = a.isclose(b, c.rtol, c.atol, c.equalNan);
    EXPECT_EQ(r.dtype(), ScalarType::bool_) << c.name;
    EXPECT_EQ(doublesOf(r), c.expected) << c.name;
    const bool all = std::all_of(c.expected.begin(), c.expected.end(), [](double v) { return v != 0; });
    // allclose must be true exactly when every element of isclose is true.
    EXPECT_EQ(a.allclose(b, c.rtol, c.atol, c.equalNan), all) << c.name;
  }
  // Shapes broadcast through the element-wise operations.
  EXPECT_EQ(vec(ScalarType::float32, {1, 2}).isclose(fromValues(ScalarType::float32, {2, 1}, {1, 2})).shape(),
            (std::vector<int64_t>{2, 2}));

  const Tensor f32 = vec(ScalarType::float32, {1}), f64 = vec(ScalarType::float64, {1});
  Tensor r;
  // Operands of different floating types are refused, with this tensor's type named first;
  // allclose then returns false.
  EXPECT_EQ(errorsOf([&] { r = f32.isclose(f64); }), std::vector<std::string>{"float32 did not match float64"});
  EXPECT_FALSE(r.defined());
  bool all = true;
  EXPECT_EQ(errorsOf([&] { all = f64.allclose(f32); }), std::vector<std::string>{"float64 did not match float32"});
  EXPECT_FALSE(all);
}
