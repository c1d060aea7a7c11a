/*
 * Tests Tensor::to dtype conversion. Each source type and layout, converted to every other type,
 * is checked byte for byte against two references: an independent oracle that widens each element
 * to int64 or double and narrows it again, and the same conversion of a row-major clone. Further
 * tests pin specific value rules: truncation toward zero, wraparound by keeping low bytes, NaN and
 * out-of-range floats becoming INT32_MIN, and rounding when integers become floats. They also
 * check the layout of results, and that an unchanged dtype returns a tensor sharing storage while
 * an undefined dtype logs an error and returns an undefined tensor.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/log_capture.h"
#include "tessark_test_util.h"

using namespace norvalis::tessark;
using namespace tessark_test;
using norvalis::testing::errorsOf;

namespace {

// Independent reading of the value rules: every element goes through a wide value and
// is then narrowed by keeping low bytes (little-endian) or rounding to a float.
struct Wide {
  // Selects which of i or f carries the value; the other member is left 0.
  bool isFloat;
  int64_t i;
  double f;
};

// bool_ and uint8 zero-extend, and int8 sign-extends through the cast; wider types are read with
// memcpy because the addresses come from arbitrary layouts and may not be aligned. The default
// branch treats every remaining type as float64, so a new ScalarType needs its own case here.
Wide readWide(const uint8_t* p, ScalarType t) {
  switch (t) {
    case ScalarType::uint8: return {false, p[0], 0};
    case ScalarType::bool_: return {false, p[0], 0};
    case ScalarType::int8: return {false, static_cast<int8_t>(p[0]), 0};
    case ScalarType::int16: { int16_t v; std::memcpy(&v, p, 2); return {false, v, 0}; }
    case ScalarType::int32: { int32_t v; std::memcpy(&v, p, 4); return {false, v, 0}; }
    case ScalarType::int64: { int64_t v; std::memcpy(&v, p, 8); return {false, v, 0}; }
    case ScalarType::float32: { float v; std::memcpy(&v, p, 4); return {true, 0, v}; }
    default: { double v; std::memcpy(&v, p, 8); return {true, 0, v}; }
  }
}

// For integer targets a float is first truncated toward zero and passed through int32 unless the
// target is int64; the low bytes are then kept, so 300.5 becomes 300 and then 44 as uint8. For
// bool_, NaN compares unequal to 0.0 and yields 1, while -0.0 compares equal and yields 0.
std::vector<uint8_t> convertOracle(const uint8_t* p, ScalarType from, ScalarType to) {
  Wide w = readWide(p, from);
  const int size = elementSize(to);
  std::vector<uint8_t> out(static_cast<size_t>(size));
  if (to == ScalarType::bool_) {
    out[0] = w.isFloat ? !(w.f == 0.0) : w.i != 0;
  } else if (to == ScalarType::float32) {
    float v = w.isFloat ? static_cast<float>(w.f) : static_cast<float>(w.i);
    std::memcpy(out.data(), &v, 4);
  } else if (to == ScalarType::float64) {
    double v = w.isFloat ? w.f : static_cast<double>(w.i);
    std::memcpy(out.data(), &v, 8);
  } else {
    int64_t v = w.i;
    if (w.isFloat) {
      // Truncation to 32 bits (64 for int64); the values used here are in range.
      v = to == ScalarType::int64 ? static_cast<int64_t>(std::trunc(w.f))
                                  : static_cast<int64_t>(static_cast<int32_t>(std::trunc(w.f)));
    }
    // On a little-endian host the first size bytes of the int64 are its low bytes, so -1 narrowed
    // to uint8 gives 255.
    std::memcpy(out.data(), &v, static_cast<size_t>(size));  // low bytes
  }
  return out;
}

// Reinterprets referenceBytes(t) as numel() values of T; sizeof(T) must equal t's element size for
// the byte count to fill the vector exactly.
template <typename T>
std::vector<T> valuesOf(const Tensor& t) {
  std::vector<T> out(static_cast<size_t>(t.numel()));
  auto bytes = referenceBytes(t);
  std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

// Builds a 1-D tensor and copies the raw bytes in; T must have the element size of t, for example
// uint8_t for bool_.
template <typename T>
Tensor tensorOf(std::vector<T> values, ScalarType t) {
  Tensor x = make({static_cast<int64_t>(values.size())}, t);
  std::memcpy(x.data(), values.data(), values.size() * sizeof(T));
  return x;
}

}  // namespace

// Same-type pairs are skipped because that case returns shared storage, which UnchangedTypeShares
// covers. The result must be a fresh, contiguous tensor at offset 0 whatever the input strides.
TEST(Conversion, EveryTypePairOverEveryLayout) {
  for (ScalarType from : kAllTypes) {
    for (const Layout& l : allLayouts()) {
      Tensor x = l.make(from, 3);
      auto addrs = referenceAddresses(x);
      for (ScalarType to : kAllTypes) {
        if (to == from) continue;
        Tensor y = x.to(to);
        const std::string name = std::string(scalarTypeName(from)) + "->" + scalarTypeName(to) + "/" + l.name;
        ASSERT_TRUE(y.defined()) << name;
        EXPECT_EQ(y.dtype(), to);
        EXPECT_EQ(y.shape(), x.shape()) << name;
        EXPECT_TRUE(y.isContiguous()) << name;
        EXPECT_EQ(y.offset(), 0);
        std::vector<uint8_t> expected;
        // Expected bytes are built element by element in the order referenceAddresses yields,
        // which must match the row-major order of denseBytes on the contiguous result.
        for (const char* a : addrs) {
          auto e = convertOracle(reinterpret_cast<const uint8_t*>(a), from, to);
          expected.insert(expected.end(), e.begin(), e.end());
        }
        EXPECT_EQ(denseBytes(y), expected) << name;
        // Clone-based reference: the same conversion of a row-major copy.
        EXPECT_EQ(denseBytes(y), denseBytes(x.clone().to(to))) << name;
      }
    }
  }
}

TEST(Conversion, ValueRules) {
  const float nanf = std::numeric_limits<float>::quiet_NaN();
  Tensor f = tensorOf<float>({2.7f, -2.7f, 300.5f}, ScalarType::float32);
  // Truncation happens before wraparound: -2.7 becomes -2 and then 254 as uint8, and 300.5 becomes
  // 300 and then 44.
  EXPECT_EQ(valuesOf<uint8_t>(f.to(ScalarType::uint8)), (std::vector<uint8_t>{2, 254, 44}));
  EXPECT_EQ(valuesOf<int8_t>(f.to(ScalarType::int8)), (std::vector<int8_t>{2, -2, 44}));
  EXPECT_EQ(valuesOf<int64_t>(f.to(ScalarType::int64)), (std::vector<int64_t>{2, -2, 300}));
  // -0.0 equals zero and maps to 0; NaN and 0.5 are nonzero and map to 1.
  EXPECT_EQ(valuesOf<uint8_t>(tensorOf<float>({0.f, -0.f, nanf, 0.5f}, ScalarType::float32).to(ScalarType::bool_)),
            (std::vector<uint8_t>{0, 0, 1, 1}));
  // 70000 is 65536 + 4464, so keeping the low 16 bits leaves 4464.
  EXPECT_EQ(valuesOf<int16_t>(tensorOf<int32_t>({70000}, ScalarType::int32).to(ScalarType::int16)),
            std::vector<int16_t>{4464});
  EXPECT_EQ(valuesOf<uint8_t>(tensorOf<int64_t>({-1}, ScalarType::int64).to(ScalarType::uint8)),
            std::vector<uint8_t>{255});
  // 200 read as a signed byte is 200 - 256 = -56.
  EXPECT_EQ(valuesOf<int8_t>(tensorOf<uint8_t>({200}, ScalarType::uint8).to(ScalarType::int8)),
            std::vector<int8_t>{-56});
  // Widening sign-extends signed sources and zero-extends unsigned ones, so int8 -1 becomes int16
  // -1 while uint8 255 stays 255.
  Tensor m1 = tensorOf<int8_t>({-1}, ScalarType::int8);
  EXPECT_EQ(valuesOf<uint8_t>(m1.to(ScalarType::uint8)), std::vector<uint8_t>{255});
  EXPECT_EQ(valuesOf<int16_t>(m1.to(ScalarType::int16)), std::vector<int16_t>{-1});
  EXPECT_EQ(valuesOf<int16_t>(tensorOf<uint8_t>({255}, ScalarType::uint8).to(ScalarType::int16)),
            std::vector<int16_t>{255});
  // 2^24 + 1 is not representable in float32 and rounds to 2^24; 2^53 + 1 likewise rounds to 2^53
  // in float64.
  EXPECT_EQ(valuesOf<float>(tensorOf<int32_t>({16777217}, ScalarType::int32).to(ScalarType::float32)),
            std::vector<float>{16777216.f});
  EXPECT_EQ(valuesOf<double>(tensorOf<int64_t>({9007199254740993}, ScalarType::int64).to(ScalarType::float64)),
            std::vector<double>{9007199254740992.0});
  EXPECT_EQ(valuesOf<double>(tensorOf<uint8_t>({0, 1}, ScalarType::bool_).to(ScalarType::float64)),
            (std::vector<double>{0.0, 1.0}));
  EXPECT_EQ(valuesOf<uint8_t>(tensorOf<int16_t>({0, 5}, ScalarType::int16).to(ScalarType::bool_)),
            (std::vector<uint8_t>{0, 1}));
  // Floats outside the 32-bit range, and NaN, become the lowest 32-bit value first.
  EXPECT_EQ(valuesOf<int32_t>(tensorOf<float>({3e9f, nanf}, ScalarType::float32).to(ScalarType::int32)),
            (std::vector<int32_t>{INT32_MIN, INT32_MIN}));
  // An int64 target skips the int32 step, so 3e9 keeps its value.
  EXPECT_EQ(valuesOf<int64_t>(tensorOf<double>({3e9}, ScalarType::float64).to(ScalarType::int64)),
            std::vector<int64_t>{3000000000});
  // Long enough for the vector path and its tail.
  std::vector<double> edges{3e9, std::nan(""), -3e9, 1.5, -1.5, 2147483520.0, -2147483648.0, 1e10, -0.5, 300.5};
  // Expected int32 result for each edge at the same index: -0.5 truncates to 0, 1e10 and -3e9 fall
  // out of range, and -2147483648.0 is INT32_MIN exactly. 2147483520.0 is the largest float32
  // below 2^31, so it also survives the float32 source.
  std::vector<int32_t> asInt32{INT32_MIN, INT32_MIN, INT32_MIN, 1, -1, 2147483520, INT32_MIN, INT32_MIN, 0, 300};
  // Copies are taken first because inserting a vector's own range into itself is not allowed by
  // std::vector::insert.
  const auto edgesOnce = edges;
  const auto int32Once = asInt32;
  edges.insert(edges.end(), edgesOnce.begin(), edgesOnce.end());
  asInt32.insert(asInt32.end(), int32Once.begin(), int32Once.end());
  std::vector<int8_t> asInt8;
  // The int8 expectations are the int32 results cut to their low byte, so 300 gives 44 and
  // INT32_MIN gives 0.
  for (int32_t v : asInt32) asInt8.push_back(static_cast<int8_t>(v));
  std::vector<float> edgesF(edges.begin(), edges.end());
  // Both source widths must give identical results, including the 300.5 case, which float32 holds
  // exactly.
  for (const Tensor& src : {tensorOf<double>(edges, ScalarType::float64), tensorOf<float>(edgesF, ScalarType::float32)}) {
    EXPECT_EQ(valuesOf<int32_t>(src.to(ScalarType::int32)), asInt32) << scalarTypeName(src.dtype());
    EXPECT_EQ(valuesOf<int8_t>(src.to(ScalarType::int8)), asInt8) << scalarTypeName(src.dtype());
  }
  // float64 within the 32-bit range but not float32-exact.
  EXPECT_EQ(valuesOf<int32_t>(tensorOf<double>({2147483647.9, -2147483648.9}, ScalarType::float64).to(ScalarType::int32)),
            (std::vector<int32_t>{2147483647, INT32_MIN}));
}

// Strides are in bytes: the 3x2 float64 result has rows of 2 x 8 = 16 bytes.
TEST(Conversion, LayoutOfResults) {
  // The transpose of {{1, 2, 3}, {4, 5, 6}} converts into row-major order.
  Tensor a = make({2, 3}, ScalarType::int32);
  for (int i = 0; i < 6; ++i) static_cast<int32_t*>(a.data())[i] = i + 1;
  Tensor t = a.transpose(0, 1).to(ScalarType::float64);
  EXPECT_EQ(t.shape(), (std::vector<int64_t>{3, 2}));
  EXPECT_EQ(t.strides(), (std::vector<int64_t>{16, 8}));
  EXPECT_EQ(denseBytes(t), referenceBytes(tensorOf<double>({1, 4, 2, 5, 3, 6}, ScalarType::float64)));

  const int64_t dims[] = {0};
  // Converting the flipped view writes its elements in reversed order into a new row-major buffer.
  Tensor f = tensorOf<int32_t>({1, 2, 3}, ScalarType::int32).flip(dims, 1).to(ScalarType::int64);
  EXPECT_EQ(valuesOf<int64_t>(f), (std::vector<int64_t>{3, 2, 1}));

  // A 0-d source keeps ndim 0, and 2.5 truncates to 2.
  Tensor s = Tensor(2.5, ScalarType::float32).to(ScalarType::int16);
  EXPECT_EQ(s.ndim(), 0);
  EXPECT_EQ(valuesOf<int16_t>(s), std::vector<int16_t>{2});
  // Zero elements still yield a defined tensor carrying the requested shape and dtype.
  Tensor e = make({2, 0}, ScalarType::float32).to(ScalarType::uint8);
  EXPECT_TRUE(e.defined());
  EXPECT_EQ(e.shape(), (std::vector<int64_t>{2, 0}));
  EXPECT_EQ(e.dtype(), ScalarType::uint8);
}

// A default TensorOptions and an explicit float32 both keep the dtype, so to aliases x's storage;
// a write through y shows up in x.
TEST(Conversion, UnchangedTypeShares) {
  Tensor x = patterned({4}, ScalarType::float32);
  for (TensorOptions o : {TensorOptions(), TensorOptions(ScalarType::float32)}) {
    Tensor y = x.to(o);
    EXPECT_EQ(y.storage(), x.storage());
    static_cast<float*>(y.data())[0] = 99.f;
    EXPECT_EQ(static_cast<float*>(x.data())[0], 99.f);
  }
  // errorsOf returns the logged messages; an undefined target and an undefined source each log one
  // exact message and return an undefined tensor.
  EXPECT_EQ(errorsOf([&] { EXPECT_FALSE(x.to(ScalarType::undefined).defined()); }),
            std::vector<std::string>{"to: cannot convert to dtype \"undefined\""});
  EXPECT_EQ(errorsOf([&] { EXPECT_FALSE(Tensor().to(ScalarType::int8).defined()); }),
            std::vector<std::string>{"to: cannot convert from dtype \"undefined\""});
}
