#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/tessark_values.h"
#include "tessark/free_functions.h"

namespace tt = norvalis::tessark;
using tessark_values::valuesOf;
using tt::ScalarType;
using tt::Tensor;

namespace {

std::string npyBytes(const std::string& header, const std::vector<float>& data, int hlenOverride = -1) {
  std::string s("\x93NUMPY\x01\x00", 8);
  const int hlen = hlenOverride >= 0 ? hlenOverride : static_cast<int>(header.size());
  s.push_back(static_cast<char>(hlen & 0xFF));
  s.push_back(static_cast<char>((hlen >> 8) & 0xFF));
  s += header;
  s.append(reinterpret_cast<const char*>(data.data()), data.size() * sizeof(float));
  return s;
}

// A header as NumPy writes it: padded with blanks and a newline to a 64-byte boundary.
std::string numpyHeader(const std::string& shape, const char* descr = "<f4") {
  std::string h = std::string("{'descr': '") + descr + "', 'fortran_order': False, 'shape': " + shape + ", }";
  while ((10 + h.size() + 1) % 64 != 0) h.push_back(' ');
  return h + "\n";
}

class NpyFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::path(VEKTON_TEST_BINARY_DIR) /
           ("npy_" + std::to_string(::getpid()) + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& bytes) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  std::filesystem::path dir_;
};

std::vector<float> iota(int n) {
  std::vector<float> v;
  for (int i = 0; i < n; ++i) v.push_back(static_cast<float>(i) + 0.5f);
  return v;
}

TEST_F(NpyFiles, ReadsValidFiles) {
  struct Case {
    const char* name;
    std::string header;
    int count;
    std::vector<int64_t> shape;
  };
  const Case cases[] = {
      {"matrix", numpyHeader("(3, 4)"), 12, {3, 4}},
      {"vector with trailing comma", numpyHeader("(3,)"), 3, {3}},
      {"scalar", numpyHeader("()"), 1, {}},
      {"empty", numpyHeader("(0, 5)"), 0, {0, 5}},
      {"blanks", "{'shape': (  2 ,3  , ), }", 6, {2, 3}},
      {"only a tuple", "(2,2)", 4, {2, 2}},
      {"header of 255 bytes", "{'shape': (2,)}" + std::string(240, ' '), 2, {2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> data = iota(c.count);
    Tensor t = tt::loadNpy(write("f.npy", npyBytes(c.header, data)).c_str());
    ASSERT_TRUE(t.defined());
    EXPECT_EQ(t.dtype(), ScalarType::float32);
    EXPECT_EQ(t.shape(), c.shape);
    EXPECT_EQ(valuesOf(t), std::vector<double>(data.begin(), data.end()));
  }
  // Trailing bytes are ignored; float64 data is read as float32 values of the same count.
  Tensor t = tt::loadNpy(write("g.npy", npyBytes(numpyHeader("(2,)"), iota(5))).c_str());
  EXPECT_EQ(valuesOf(t), (std::vector<double>{0.5, 1.5}));
  const double d[2] = {1.0, 2.0};
  std::string f64 = npyBytes(numpyHeader("(2,)", "<f8"), {});
  f64.append(reinterpret_cast<const char*>(d), sizeof(d));
  Tensor g = tt::loadNpy(write("h.npy", f64).c_str());
  float expected[2];
  std::memcpy(expected, d, sizeof(expected));
  EXPECT_EQ(valuesOf(g), (std::vector<double>{expected[0], expected[1]}));
}

// A stream that cannot seek is read up to the element count before the tensor is made.
TEST(Npy, ReadsFromAPipe) {
  for (bool complete : {true, false}) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::string bytes = npyBytes(numpyHeader("(4,)"), iota(complete ? 4 : 3));
    ASSERT_EQ(::write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fds[1]);
    std::FILE* f = ::fdopen(fds[0], "rb");
    Tensor t;
    EXPECT_EQ(tt::detail::readNpy(f, t), complete);
    std::fclose(f);
    if (complete) EXPECT_EQ(valuesOf(t), (std::vector<double>{0.5, 1.5, 2.5, 3.5}));
    else EXPECT_FALSE(t.defined());
  }
}

using NpyDeathTest = NpyFiles;

TEST_F(NpyDeathTest, MalformedFilesExitWithStatus2) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string good = npyBytes(numpyHeader("(3, 4)"), iota(12));
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"short magic", good.substr(0, 4)},
      {"wrong magic", "\x93NUMPZ" + good.substr(6)},
      {"short header length", good.substr(0, 9)},
      {"header length 256", npyBytes(std::string(256, ' ') + "(1,)", {1.0f}, 256)},
      {"short header", good.substr(0, 40)},
      {"no tuple", npyBytes("{'shape': 3}", {1.0f})},
      {"unclosed tuple", npyBytes("{'shape': (3, 4}", iota(12))},
      {"short data", good.substr(0, good.size() - 1)},
      {"negative size", npyBytes("(-1, 4)", iota(4))},
      {"size above 32 bits", npyBytes("(4294967297,)", iota(4))},
      {"overflowing count", npyBytes("(2147483647, 2147483647, 2147483647)", iota(4))},
      {"count beyond the file", npyBytes("(100000, 100000)", iota(4))},
      {"not a number", npyBytes("(a, 3)", iota(3))},
      {"empty entry", npyBytes("(3,,4)", iota(12))},
      {"lone comma", npyBytes("(,)", iota(1))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write("bad.npy", c.bytes);
    EXPECT_EXIT(tt::loadNpy(path.c_str()), ::testing::ExitedWithCode(2), "");
    // The reader itself reports the failure without ending the process.
    std::FILE* f = std::fopen(path.c_str(), "rb");
    Tensor t;
    EXPECT_FALSE(tt::detail::readNpy(f, t));
    EXPECT_FALSE(t.defined());
    std::fclose(f);
  }
  EXPECT_EXIT(tt::loadNpy((dir_ / "missing.npy").string().c_str()), ::testing::ExitedWithCode(2), "");
  EXPECT_EXIT(tt::loadNpy(dir_.string().c_str()), ::testing::ExitedWithCode(2), "");
}

}  // namespace
