/*
 * Checks three tensor helpers: tensorToVector copies a float32 tensor's view into a vector in
 * row-major order, vectorToTensor builds a tensor that owns its data and takes its dtype from the
 * element type, and saveTensor writes a tensor's elements to the given path with ".bin" appended.
 * floats() builds test tensors whose element i holds i + 0.5, so each expected value can be traced
 * back to its position. Failures are checked through the error lines that errorsOf captures, and
 * by confirming that the output vector or the open resources stay as they were.
 */
#include "vekton/layout/tensor_utils.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "support/kvf_builder.h"
#include "support/log_capture.h"
#include "support/resource_count.h"

namespace norvalis {
namespace {

using namespace norvalis::testing;
using tessark::ScalarType;
using tessark::Tensor;

// Fills the storage in flat order, so a {2, 3} tensor holds the rows 0.5 1.5 2.5 and 3.5 4.5 5.5.
Tensor floats(std::vector<int64_t> shape) {
  Tensor t(shape.data(), static_cast<int>(shape.size()), ScalarType::float32);
  for (int64_t i = 0; i < t.numel(); ++i) static_cast<float*>(t.data())[i] = static_cast<float>(i) + 0.5f;
  return t;
}

TEST(TensorToVector, RowMajorElementsOfTheView) {
  // The eight stale values check that the call replaces the contents and sizes the vector to the
  // view, rather than appending or keeping the tail.
  std::vector<float> out{9.0f, 9.0f, 9.0f, 9.0f, 9.0f, 9.0f, 9.0f, 9.0f};
  const Tensor m = floats({2, 3});
  // The transpose of the 2x3 tensor is 3x2, so reading its rows gives the original's columns: 0.5
  // 3.5, then 1.5 4.5, then 2.5 5.5.
  ASSERT_EQ(tensorToVector(m.transpose(0, 1), out), StatusCode::OK);
  EXPECT_EQ(out, (std::vector<float>{0.5f, 3.5f, 1.5f, 4.5f, 2.5f, 5.5f}));
  ASSERT_EQ(tensorToVector(m.select(0, 1), out), StatusCode::OK);  // starts inside the storage
  EXPECT_EQ(out, (std::vector<float>{3.5f, 4.5f, 5.5f}));
  // A shape with no dimensions is a scalar with one element, while a zero extent gives no
  // elements.
  ASSERT_EQ(tensorToVector(floats({}), out), StatusCode::OK);
  EXPECT_EQ(out, std::vector<float>{0.5f});
  ASSERT_EQ(tensorToVector(floats({2, 0}), out), StatusCode::OK);
  EXPECT_TRUE(out.empty());

  std::vector<float> kept{1.0f, 2.0f};
  const int64_t shape[] = {3};
  // Other dtypes are refused with a message naming both type numbers, and the vector keeps its
  // contents.
  for (ScalarType type : {ScalarType::int8, ScalarType::int64}) {
    EXPECT_EQ(errorsOf([&] { EXPECT_EQ(tensorToVector(Tensor(shape, 1, type), kept), StatusCode::Model_DtypeMismatched); }),
              std::vector<std::string>{"Dtype not matched. 5 vs. " + std::to_string(static_cast<int>(type))});
  }
  EXPECT_EQ(kept, (std::vector<float>{1.0f, 2.0f}));
}

TEST(VectorToTensor, OwnsACopyOfTheValues) {
  std::vector<int32_t> i32{1, -2, 3};
  const Tensor a = vectorToTensor(i32);
  // Changing the source afterwards must not reach the tensor, which holds its data elsewhere.
  i32[0] = 100;
  EXPECT_EQ(a.dtype(), ScalarType::int32);
  EXPECT_EQ(a.shape(), std::vector<int64_t>{3});
  EXPECT_EQ(static_cast<const int32_t*>(a.data())[0], 1);
  EXPECT_NE(a.data(), static_cast<void*>(i32.data()));

  // 2^40 does not fit in 32 bits, so this shows that the value is kept at full width.
  const Tensor b = vectorToTensor(std::vector<int64_t>{int64_t{1} << 40});
  EXPECT_EQ(b.dtype(), ScalarType::int64);
  EXPECT_EQ(static_cast<const int64_t*>(b.data())[0], int64_t{1} << 40);
  const Tensor c = vectorToTensor(std::vector<float>{0.25f, 8.0f});
  EXPECT_EQ(c.dtype(), ScalarType::float32);
  EXPECT_EQ(static_cast<const float*>(c.data())[1], 8.0f);
  const Tensor d = vectorToTensor(std::vector<double>{1e300});
  EXPECT_EQ(d.dtype(), ScalarType::float64);
  EXPECT_EQ(d.itemsize(), 8);
  EXPECT_EQ(static_cast<const double*>(d.data())[0], 1e300);
  // An empty vector still gives a one-dimensional tensor of extent zero.
  const Tensor e = vectorToTensor(std::vector<float>{});
  EXPECT_EQ(e.shape(), std::vector<int64_t>{0});
  EXPECT_EQ(e.dtype(), ScalarType::float32);
}

TEST(SaveTensor, WritesTheElementsAtTheirWidth) {
  KvfTempDir dir;
  auto bytesOf = [&](const std::string& name) { return readFileBytes(dir.file(name)); };
  auto raw = [](const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    return std::vector<uint8_t>(b, b + n);
  };

  const Tensor m = floats({2, 3});
  std::string path = dir.file("x");
  ASSERT_EQ(saveTensor(m, path), StatusCode::OK);
  EXPECT_EQ(path, dir.file("x"));
  // The suffix goes on the written file only, and the caller's string stays unchanged; 2 x 3
  // floats make 24 bytes.
  EXPECT_EQ(bytesOf("x.bin"), raw(m.data(), 24));
  ASSERT_EQ(saveTensor(m, dir.file("y.bin")), StatusCode::OK);
  // The suffix is appended even when the name already ends in it.
  EXPECT_EQ(bytesOf("y.bin.bin").size(), 24u);

  // A transposed view with an offset: its own elements in row-major order.
  const Tensor view = m.transpose(0, 1).select(0, 1);  // elements 1.5, 4.5
  ASSERT_EQ(saveTensor(view, dir.file("v")), StatusCode::OK);
  const float want[] = {1.5f, 4.5f};
  // Only the view's two floats (8 bytes) are written, not the storage around them.
  EXPECT_EQ(bytesOf("v.bin"), raw(want, 8));

  ASSERT_EQ(saveTensor(floats({}), dir.file("scalar")), StatusCode::OK);
  EXPECT_EQ(bytesOf("scalar.bin").size(), 4u);
  ASSERT_EQ(saveTensor(floats({2, 0, 3}), dir.file("empty")), StatusCode::OK);
  EXPECT_TRUE(bytesOf("empty.bin").empty());

  // One byte per int8 element and eight per int64 element: nothing read past the data.
  const int64_t three = 3;
  // Three int8 elements take three bytes, so a read at float width would run past the end.
  Tensor bytes(&three, 1, ScalarType::int8);
  std::memcpy(bytes.data(), "\x01\x02\x03", 3);
  ASSERT_EQ(saveTensor(bytes, dir.file("i8")), StatusCode::OK);
  EXPECT_EQ(bytesOf("i8.bin"), (std::vector<uint8_t>{1, 2, 3}));
  const Tensor wide = vectorToTensor(std::vector<int64_t>{-1, 2});
  ASSERT_EQ(saveTensor(wide, dir.file("i64")), StatusCode::OK);
  EXPECT_EQ(bytesOf("i64.bin"), raw(wide.data(), 16));

  // A missing parent directory makes the open fail, and the message names the path with its
  // suffix.
  const std::string missing = dir.file("no/such/dir/t");
  EXPECT_EQ(errorsOf([&] { EXPECT_EQ(saveTensor(m, missing), StatusCode::Model_FailedToSaveTensor); }),
            std::vector<std::string>{"Failed to open file, " + missing + ".bin"});
  // A file that opens but cannot take the bytes (a full device) is a failure, too.
  const std::string full = dir.file("full");
  // The symlink turns the output file into a device that accepts the open but rejects the data.
  ASSERT_EQ(symlink("/dev/full", (full + ".bin").c_str()), 0);
  // A tensor within the stdio buffer fails at the close, one beyond it at the write: either
  // gives back the file.
  for (const Tensor& t : {m, floats({100000})}) {
    SCOPED_TRACE(t.numel());
    // Records what is open under the directory beforehand, so leftOver lists any file handle that
    // the failed save kept.
    const ResourceCount before({dir.path()});
    EXPECT_EQ(errorsOf([&] { EXPECT_EQ(saveTensor(t, full), StatusCode::Model_FailedToSaveTensor); }),
              std::vector<std::string>{"Failed to write file, " + full + ".bin"});
    EXPECT_EQ(before.leftOver(), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace norvalis
