/*
 * Tests the core tensor: dtype names and sizes, undefined and freshly allocated layouts, scalar
 * conversions on write and on item, and shared ownership across copies and threads. It also covers
 * tensors over caller memory and re-pointing with assignView, whose results must match the
 * constructor's. Refused inputs log exactly one error, seen through errorsOf or LogCapture, and
 * leave an undefined tensor that later calls handle without touching memory. The layout predicates
 * are checked over hand-made strides built with TensorInternals.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "support/log_capture.h"
#include "tessark_test_util.h"
#include "support/bounded_wait.h"

using namespace norvalis::tessark;
using namespace tessark_test;
using norvalis::testing::errorsOf;
using norvalis::testing::LogCapture;

// Huge requests must fail like malloc does, not abort the sanitizer build.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

template <typename T>
T first(const Tensor& t) {
  // Copies the bytes at data() into a T; the caller must choose a T of the tensor's element size.
  T v;
  std::memcpy(&v, t.data(), sizeof(T));
  return v;
}

}  // namespace

TEST(ScalarType, NamesSizesAndOptions) {
  const char* names[] = {"uint8", "int8", "int16", "int32", "int64", "float32", "float64", "bool", "undefined"};
  const int32_t sizes[] = {1, 1, 2, 4, 8, 4, 8, 1, 0};
  // Casting 0 to 8 walks the enum in the order of names, with undefined last and sized 0.
  for (int i = 0; i <= 8; ++i) {
    EXPECT_STREQ(scalarTypeName(static_cast<ScalarType>(i)), names[i]);
    EXPECT_EQ(elementSize(static_cast<ScalarType>(i)), sizes[i]);
  }
  // A value outside the enum is named undefined, not rejected.
  EXPECT_STREQ(scalarTypeName(static_cast<ScalarType>(200)), "undefined");
  EXPECT_EQ(TensorOptions(ScalarType::float32).toString(), "TensorOptions(dtype=float32)");
  EXPECT_EQ(TensorOptions(ScalarType::bool_).toString(), "TensorOptions(dtype=bool)");
}

TEST(Tensor, UndefinedAndFreshLayouts) {
  Tensor u;
  EXPECT_FALSE(u.defined());
  EXPECT_EQ(u.dtype(), ScalarType::undefined);
  // The undefined tensor reports shape {0}, not an empty shape, so its numel is 0.
  EXPECT_EQ(u.shape(), std::vector<int64_t>{0});
  EXPECT_TRUE(u.strides().empty());
  EXPECT_EQ(u.numel(), 0);
  EXPECT_EQ(u.itemsize(), 0);
  EXPECT_EQ(u.storage(), nullptr);

  Tensor a = make({2, 3}, ScalarType::float32);
  EXPECT_TRUE(a.defined());
  // Strides are in bytes: for {2, 3} float32 they are {3*4, 4} = {12, 4}.
  EXPECT_EQ(a.strides(), (std::vector<int64_t>{12, 4}));
  EXPECT_EQ(a.offset(), 0);
  EXPECT_NE(a.storage(), nullptr);
  EXPECT_EQ(a.data(), a.storage().get());
  EXPECT_TRUE(a.isContiguous());
  EXPECT_FALSE(a.isNonDense());
  // A contiguous tensor reports an empty permutation.
  EXPECT_TRUE(a.densePermutation().first.empty());

  // An empty shape is 0-d and holds one element.
  Tensor s = make({}, ScalarType::int16);
  EXPECT_EQ(s.ndim(), 0);
  EXPECT_TRUE(s.strides().empty());
  EXPECT_EQ(s.numel(), 1);

  std::vector<std::string> logs = errorsOf([] {
    Tensor z = make({3, 0, 2}, ScalarType::int64);
    EXPECT_TRUE(z.defined());
    EXPECT_EQ(z.numel(), 0);
    // A zero extent still yields a defined tensor and logs nothing; the row-major strides carry
    // the zero, giving 0*2*8 = 0 for dim 0.
    EXPECT_EQ(z.strides(), (std::vector<int64_t>{0, 16, 8}));
  });
  EXPECT_TRUE(logs.empty());
}

// Factories never hand out a tensor that claims elements over no block.
TEST(Tensor, RefusedShapesGiveTheUndefinedTensor) {
  struct Case {
    const char* name;
    std::vector<int64_t> shape;
    std::string message;
  };
  // 2^59 float64 elements need 2^62 bytes, which is the number in the message; 2^40 × 2^40 × 8
  // bytes does not fit in int64 at all.
  const Case cases[] = {
      {"allocation", {int64_t{1} << 59}, "Failed to allocate memory of bytesize: 4611686018427387904"},
      {"byte size overflow",
       {int64_t{1} << 40, int64_t{1} << 40},
       "Failed to allocate memory: the byte size of a tensor of 2 dimensions overflows"},
      {"negative size", {2, -3}, "Invalid shape: size (-3) of dimension 1 is negative"},
  };
  for (const Case& c : cases) {
    LogCapture cap;
    Tensor t = make(c.shape, ScalarType::float64);
    EXPECT_FALSE(t.defined()) << c.name;
    EXPECT_EQ(t.shape(), std::vector<int64_t>{0}) << c.name;
    EXPECT_EQ(t.numel(), 0) << c.name;
    // Each refusal must log exactly one error-level record.
    ASSERT_EQ(cap.records().size(), 1u) << c.name;
    EXPECT_EQ(cap.records()[0].level, spdlog::level::err);
    EXPECT_EQ(cap.records()[0].text, c.message);
  }
  // Downstream users of the refused tensor do not touch memory.
  errorsOf([] {
    // clone, to and toString of a refused tensor give undefined results instead of reading its
    // null block.
    Tensor bad = make({int64_t{1} << 59}, ScalarType::float64);
    EXPECT_FALSE(bad.clone().defined());
    EXPECT_FALSE(bad.to(ScalarType::int8).defined());
    EXPECT_EQ(bad.toString(), "tensor(undefined)");
  });

  const int64_t shape[] = {4};
  // 4 int8 elements make the 4 bytes named in the message.
  EXPECT_EQ(errorsOf([&] { EXPECT_FALSE(Tensor(nullptr, shape, 1, ScalarType::int8).defined()); }),
            std::vector<std::string>{"Tensor over caller memory: null address for 4 bytes"});
  // Value 9 lies past undefined (8) and is refused; undefined itself gives an undefined tensor
  // silently.
  EXPECT_EQ(errorsOf([&] { EXPECT_FALSE(Tensor(shape, 1, static_cast<ScalarType>(9)).defined()); }),
            std::vector<std::string>{"Invalid dtype"});
  EXPECT_TRUE(errorsOf([&] { EXPECT_FALSE(Tensor(shape, 1, ScalarType::undefined).defined()); }).empty());
}

TEST(Tensor, ScalarConstructorsAndAssignValue) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Double to integer truncates toward zero: 2.7 gives 2 and -2.7 gives -2.
  EXPECT_EQ(first<int32_t>(Tensor(2.7, ScalarType::int32)), 2);
  EXPECT_EQ(first<int32_t>(Tensor(-2.7, ScalarType::int32)), -2);
  // Integers wrap to the target width: 300 mod 256 = 44, and -1 becomes 255.
  EXPECT_EQ(first<uint8_t>(Tensor(300, ScalarType::uint8)), 44);
  EXPECT_EQ(first<uint8_t>(Tensor(-1, ScalarType::uint8)), 255);
  // NaN is nonzero, so it stores 1 as bool.
  EXPECT_EQ(first<uint8_t>(Tensor(nan, ScalarType::bool_)), 1);
  EXPECT_EQ(first<uint8_t>(Tensor(0.0, ScalarType::bool_)), 0);
  EXPECT_EQ(first<double>(Tensor(true, ScalarType::float64)), 1.0);
  // 300.7 truncates to 300, whose low byte is 44; 70000 mod 65536 = 4464.
  EXPECT_EQ(first<int8_t>(Tensor(300.7, ScalarType::int8)), 44);
  EXPECT_EQ(first<int16_t>(Tensor(70000.9, ScalarType::int16)), 4464);
  EXPECT_EQ(first<int64_t>(Tensor(-3.9e12, ScalarType::int64)), -3900000000000);
  // 16777217 is 2^24 + 1, which float32 cannot hold, so it rounds to 2^24.
  EXPECT_EQ(first<float>(Tensor(16777217, ScalarType::float32)), 16777216.f);
  // Out of range and NaN to an integer: the lowest 32-bit value, then its low bits.
  EXPECT_EQ(first<int32_t>(Tensor(nan, ScalarType::int32)), INT32_MIN);
  EXPECT_EQ(first<int32_t>(Tensor(1e20, ScalarType::int32)), INT32_MIN);
  // The low byte of INT32_MIN is 0.
  EXPECT_EQ(first<uint8_t>(Tensor(1e20, ScalarType::uint8)), 0);

  const int64_t big[] = {5000000000};
  // 5000000000 − 2^32 = 705032704 once narrowed to 32 bits.
  EXPECT_EQ(first<int32_t>(Tensor(big, size_t{1}, ScalarType::int32)), 705032704);
  EXPECT_EQ(first<float>(Tensor(big, size_t{1}, ScalarType::float32)), 5e9f);
  Tensor v(std::vector<int64_t>{1, -2, 3});
  EXPECT_EQ(v.dtype(), ScalarType::int64);
  EXPECT_EQ(v.shape(), std::vector<int64_t>{3});
  EXPECT_EQ(static_cast<int64_t*>(v.data())[1], -2);

  char byte = 0x5a;
  EXPECT_EQ(errorsOf([&] { assignValue<int>(&byte, 1, static_cast<ScalarType>(8)); }),
            std::vector<std::string>{"Invalid dtype"});
  // The refused write leaves the byte untouched.
  EXPECT_EQ(byte, 0x5a);
}

TEST(Tensor, SharingAndLifetime) {
  Tensor a = patterned({4}, ScalarType::int32);
  // Copies share one storage, so a write through b shows in a.
  Tensor b = a;
  EXPECT_EQ(b.storage(), a.storage());
  static_cast<int32_t*>(b.data())[2] = 1234;
  EXPECT_EQ(static_cast<int32_t*>(a.data())[2], 1234);
  {
    Tensor c = a;
    // a is reset while c still holds the block; after c dies, b alone keeps it and the count drops
    // to 1.
    a = Tensor();
  }
  EXPECT_EQ(static_cast<int32_t*>(b.data())[2], 1234);
  EXPECT_EQ(b.storage().use_count(), 1);

  // Copies destroyed on several threads at once.
  std::vector<Tensor> copies(64, b);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&copies, i] {
      // Each thread resets its own stride-4 subset of the copies, so only the shared reference
      // count is updated concurrently.
      for (int j = i; j < 64; j += 4) copies[j] = Tensor();
    });
  }
  for (auto& t : threads) norvalis::testing::joinWithin(t, "a thread destroying tensor copies");
  EXPECT_EQ(b.storage().use_count(), 1);

  int32_t mine[6] = {1, 2, 3, 4, 5, 6};
  const int64_t shape[] = {2, 3};
  {
    // Over caller memory there is no storage, writes go straight into mine, and they outlive the
    // tensor.
    Tensor m(mine, shape, 2, ScalarType::int32);
    EXPECT_EQ(m.storage(), nullptr);
    EXPECT_EQ(m.data(), mine);
    static_cast<int32_t*>(m.data())[5] = 60;
  }
  EXPECT_EQ(mine[5], 60);
}

// Re-pointing a tensor in place gives what a new tensor over the same memory gives, whatever
// the tensor was before, and lets go of the block it owned.
TEST(Tensor, AssignViewMatchesANewViewOverTheMemory) {
  int8_t mine[24] = {};
  const int64_t shape[] = {2, 3, 4};
  // t arrives by copy, so each starting state is re-pointed in isolation.
  const auto sameAsNew = [&](Tensor t, const char* before) {
    const Tensor want(mine, shape, 3, ScalarType::int8);
    t.assignView(mine, shape, 3, ScalarType::int8);
    EXPECT_EQ(t.shape(), want.shape()) << before;
    EXPECT_EQ(t.strides(), want.strides()) << before;
    EXPECT_EQ(t.dtype(), ScalarType::int8) << before;
    EXPECT_EQ(t.itemsize(), 1) << before;
    EXPECT_EQ(t.offset(), 0) << before;
    EXPECT_EQ(t.data(), static_cast<void*>(mine)) << before;
    EXPECT_EQ(t.storage(), nullptr) << before;
    EXPECT_TRUE(t.isContiguous()) << before;
  };
  Tensor base = patterned({4, 6}, ScalarType::float64);
  sameAsNew(base.select(0, 2), "a strided view with an offset");
  sameAsNew(base.transpose(0, 1), "a transposed view");
  sameAsNew(Tensor(), "the undefined tensor");
  sameAsNew(Tensor(3.0, ScalarType::float32), "a scalar");
  // Once every re-pointed view is gone, only base holds its block.
  EXPECT_EQ(base.storage().use_count(), 1);

  // Refused like the constructor: undefined, with the constructor's message.
  Tensor t = patterned({2}, ScalarType::int32);
  // 2×3×4 int8 elements are the 24 bytes in the message.
  EXPECT_EQ(errorsOf([&] { t.assignView(nullptr, shape, 3, ScalarType::int8); }),
            std::vector<std::string>{"Tensor over caller memory: null address for 24 bytes"});
  // A failed assignView leaves the tensor undefined instead of keeping its old int32 contents.
  EXPECT_FALSE(t.defined());
  EXPECT_EQ(t.shape(), std::vector<int64_t>{0});
  const int64_t negative[] = {2, -1};
  t = patterned({2}, ScalarType::int32);
  EXPECT_EQ(errorsOf([&] { t.assignView(mine, negative, 2, ScalarType::int8); }),
            std::vector<std::string>{"Invalid shape: size (-1) of dimension 1 is negative"});
  EXPECT_FALSE(t.defined());
  EXPECT_EQ(t.storage(), nullptr);
}

TEST(Tensor, Item) {
  // item narrows the way the writers do: the low 32 bits of 5000000000 are 705032704, and -2.9
  // truncates to -2.
  EXPECT_EQ(Tensor(std::vector<int64_t>{5000000000}).item<int>(), 705032704);
  EXPECT_EQ(Tensor(-2.9, ScalarType::float32).item<int64_t>(), -2);
  EXPECT_EQ(Tensor(-2.9, ScalarType::float32).item<int>(), -2);
  EXPECT_DOUBLE_EQ(Tensor(0.5, ScalarType::float32).item<double>(), 0.5);
  EXPECT_EQ(Tensor(true, ScalarType::bool_).item<float>(), 1.0f);
  EXPECT_EQ(Tensor(std::vector<int64_t>{-7}).item<double>(), -7.0);

  const int64_t dims[] = {0};
  Tensor flipped = Tensor(std::vector<int64_t>{1, 2, 3}).flip(dims, 1);
  // On the flipped view, item reads the first logical element, 3, not the first stored one.
  EXPECT_EQ(flipped.item<int64_t>(), 3);

  struct Refusal {
    Tensor t;
    std::string message;
  };
  // Reading uint8, int32 and undefined tensors is refused, and an empty tensor has its own
  // message.
  Refusal cases[] = {
      {Tensor(7, ScalarType::uint8), "Not yet implemented."},
      {Tensor(7, ScalarType::int32), "Not yet implemented."},
      {Tensor(), "Not yet implemented."},
      {make({0}, ScalarType::int64), "item: the tensor has no elements"},
  };
  for (const Refusal& c : cases) {
    int r = -1;
    EXPECT_EQ(errorsOf([&] { r = c.t.item<int>(); }), std::vector<std::string>{c.message});
    // On refusal item returns 0, overwriting the -1 sentinel.
    EXPECT_EQ(r, 0);
  }
}

TEST(Tensor, LayoutPredicates) {
  struct Case {
    const char* name;
    std::vector<int64_t> shape, strides;
    bool contiguous, nonDense;
    std::vector<int64_t> order, inverse;
  };
  // Strides are in float32 bytes. A size-1 dim's stride does not affect contiguity, gaps, negative
  // strides or zero strides make a layout non-dense, and order lists dims by falling stride: 48,
  // 16, 4 gives {1, 2, 0}, with inverse {2, 0, 1}.
  const Case cases[] = {
      {"row-major", {2, 3}, {12, 4}, true, false, {}, {}},
      {"junk size-1 stride", {2, 1, 3}, {12, 999, 4}, true, false, {}, {}},
      {"transposed", {3, 2}, {4, 12}, false, false, {1, 0}, {1, 0}},
      {"every second", {3}, {8}, false, true, {}, {}},
      {"flipped", {2, 3}, {12, -4}, false, true, {}, {}},
      {"expanded", {2, 3}, {0, 4}, false, true, {}, {}},
      {"permuted 3-d", {4, 2, 3}, {4, 48, 16}, false, false, {1, 2, 0}, {2, 0, 1}},
  };
  Tensor base = make({8, 8}, ScalarType::float32);
  for (const Case& c : cases) {
    // The 8×8 float32 base (256 bytes) covers every offset these strides reach.
    Tensor t = TensorInternals::strided(base, c.shape, c.strides, 0);
    EXPECT_EQ(t.isContiguous(), c.contiguous) << c.name;
    EXPECT_EQ(t.isNonDense(), c.nonDense) << c.name;
    auto [order, inverse] = t.densePermutation();
    EXPECT_EQ(order, c.order) << c.name;
    EXPECT_EQ(inverse, c.inverse) << c.name;
  }
}
