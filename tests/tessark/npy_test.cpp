/*
 * Tests loading NPY files into float32 tensors through loadNpy and the lower-level
 * detail::readNpy. The helpers build files byte by byte. npyBytes writes the 8 magic and version
 * bytes, a two-byte header length, the header text and raw float data. numpyHeader pads a
 * dictionary header to a 64-byte boundary. The NpyFiles fixture gives each test its own directory
 * under the build tree, and write() puts bytes there. Every accepted stored type and byte order
 * must come out as row-major float32. On malformed input, loadNpy ends the process with status 2,
 * while readNpy returns false and leaves the tensor undefined.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "support/tessark_values.h"
#include "tessark/free_functions.h"

namespace tt = norvalis::tessark;
using tessark_values::valuesOf;
using tt::ScalarType;
using tt::Tensor;

namespace {

// hlenOverride declares a header length other than the real one. The length is stored low byte
// first in two bytes; for example, 256 becomes 0x00 then 0x01.
std::string npyBytes(const std::string& header, const std::vector<float>& data, int hlenOverride = -1) {
  std::string s("\x93NUMPY\x01\x00", 8);
  const int hlen = hlenOverride >= 0 ? hlenOverride : static_cast<int>(header.size());
  s.push_back(static_cast<char>(hlen & 0xFF));
  s.push_back(static_cast<char>((hlen >> 8) & 0xFF));
  s += header;
  // The data follows the header directly. Callers that encode their own element bytes pass an
  // empty vector and append those bytes afterwards.
  s.append(reinterpret_cast<const char*>(data.data()), data.size() * sizeof(float));
  return s;
}

// A header as NumPy writes it: padded with blanks and a newline to a 64-byte boundary.
std::string numpyHeader(const std::string& shape, const std::string& descr = "<f4", bool fortran = false) {
  std::string h = "{'descr': '" + descr + "', 'fortran_order': " + (fortran ? "True" : "False") +
                  ", 'shape': " + shape + ", }";
  while ((10 + h.size() + 1) % 64 != 0) h.push_back(' ');
  return h + "\n";
}

class NpyFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // No process id in the name: a death test's child re-runs the set-up and exits without the tear-down,
    // so it must work in the parent's directory.
    dir_ = std::filesystem::path(VEKTON_TEST_BINARY_DIR) /
           ("npy_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& bytes) {
    const std::string path = (dir_ / name).string();
    // Each write replaces any file of the same name, so a loop can reuse one name for every case.
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  std::filesystem::path dir_;
};

// Values i + 0.5 are exact in float32, so a round trip must return them unchanged; for example,
// iota(3) is 0.5, 1.5, 2.5.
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
  // Besides NumPy-style headers, the reader must accept a bare tuple with no dictionary, blanks
  // and a trailing comma inside the tuple, and a header of exactly 255 bytes (15 characters plus
  // 240 blanks), whose high length byte is still 0.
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
  // Trailing bytes are ignored.
  Tensor t = tt::loadNpy(write("g.npy", npyBytes(numpyHeader("(2,)"), iota(5))).c_str());
  EXPECT_EQ(valuesOf(t), (std::vector<double>{0.5, 1.5}));
}

// 24 distinct values of T in row-major order, the type's extremes among them.
template <typename T>
std::vector<T> sampleValues() {
  std::vector<T> v;
  for (int n = 0; n < 24; ++n) {
    // bool is true at every third index; signed integers alternate sign (0, -1, 2, -3, ...);
    // floating values step by 0.25 from -3.
    if constexpr (std::is_same_v<T, bool>) v.push_back(n % 3 == 0);
    else if constexpr (std::is_floating_point_v<T>) v.push_back(static_cast<T>(n * 0.25 - 3));
    else if constexpr (std::is_signed_v<T>) v.push_back(static_cast<T>(n % 2 ? -n : n));
    else v.push_back(static_cast<T>(n));
  }
  if constexpr (std::is_same_v<T, float>) {
    v[1] = std::numeric_limits<float>::lowest();
    v[2] = std::numeric_limits<float>::denorm_min();
  } else if constexpr (std::is_same_v<T, double>) {
    v[1] = 0.1;       // rounds to the nearest float32
    v[2] = 1e300;     // beyond float32: infinity
    v[3] = -1e-300;   // below float32: -0
  } else if constexpr (!std::is_same_v<T, bool>) {
    // Unsigned types already hold 0 at index 0, so index 1 takes max - 1 instead, which keeps all
    // 24 values distinct.
    v[1] = std::numeric_limits<T>::min() == 0 ? std::numeric_limits<T>::max() - 1 : std::numeric_limits<T>::min();
    v[2] = std::numeric_limits<T>::max();
  }
  return v;
}

// One encoded test file: its dtype string, its order flag, the complete file bytes and the values
// loadNpy must return.
struct TypedFile {
  std::string descr;
  bool fortran;
  std::string bytes;
  std::vector<double> expected;  // row-major float32 values
};

// The values of a (2, 3, 4) array of T as NumPy stores them: every byte order that NumPy
// writes for T, each in C and in Fortran order (first index fastest).
template <typename T>
void addTypedFiles(std::vector<TypedFile>& files, char kind) {
  const std::vector<T> v = sampleValues<T>();
  std::vector<double> expected;
  // Expected values are the samples converted to float32, so the double cases follow float32
  // rounding, overflow and underflow.
  for (T x : v) expected.push_back(static_cast<float>(x));
  // One-byte types are written only with '|'; wider ones in both little and big endian.
  const std::vector<std::string> orders =
      sizeof(T) == 1 ? std::vector<std::string>{"|"} : std::vector<std::string>{"<", ">"};
  for (const std::string& order : orders) {
    // Bytes are reversed when the requested order differs from the host's, so '>' data is
    // big-endian on any machine.
    const bool swap = (order == ">") != (std::endian::native == std::endian::big);
    const std::string descr = order + kind + std::to_string(sizeof(T));
    for (bool fortran : {false, true}) {
      std::string data;
      auto put = [&](int i, int j, int k) {
        // (i * 3 + j) * 4 + k is the row-major index in the {2, 3, 4} array; for example,
        // [1][2][3] is (3 + 2) * 4 + 3 = 23.
        const T x = v[static_cast<size_t>((i * 3 + j) * 4 + k)];
        char b[sizeof(T)];
        std::memcpy(b, &x, sizeof(T));
        if (swap) std::reverse(b, b + sizeof(T));
        data.append(b, sizeof(T));
      };
      // Fortran order writes with i fastest, so the reader must rearrange the data back into
      // row-major order.
      if (fortran) {
        for (int k = 0; k < 4; ++k)
          for (int j = 0; j < 3; ++j)
            for (int i = 0; i < 2; ++i) put(i, j, k);
      } else {
        for (int i = 0; i < 2; ++i)
          for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 4; ++k) put(i, j, k);
      }
      files.push_back({descr, fortran, npyBytes(numpyHeader("(2, 3, 4)", descr, fortran), {}) + data, expected});
    }
  }
}

TEST_F(NpyFiles, ConvertsEveryStoredTypeAndOrder) {
  std::vector<TypedFile> files;
  addTypedFiles<float>(files, 'f');
  addTypedFiles<double>(files, 'f');
  addTypedFiles<int8_t>(files, 'i');
  addTypedFiles<uint8_t>(files, 'u');
  addTypedFiles<int16_t>(files, 'i');
  addTypedFiles<uint16_t>(files, 'u');
  addTypedFiles<int32_t>(files, 'i');
  addTypedFiles<uint32_t>(files, 'u');
  addTypedFiles<int64_t>(files, 'i');
  addTypedFiles<uint64_t>(files, 'u');
  addTypedFiles<bool>(files, 'b');
  // int8, uint8 and bool give 2 files each (one byte order, two layouts); the eight wider types
  // give 4 each: 3 * 2 + 8 * 4 = 38.
  ASSERT_EQ(files.size(), 38u);
  for (const TypedFile& f : files) {
    SCOPED_TRACE(f.descr + (f.fortran ? " Fortran order" : " C order"));
    Tensor t = tt::loadNpy(write("t.npy", f.bytes).c_str());
    ASSERT_TRUE(t.defined());
    EXPECT_EQ(t.dtype(), ScalarType::float32);
    EXPECT_EQ(t.shape(), (std::vector<int64_t>{2, 3, 4}));
    // The result must be contiguous even when the file was in Fortran order.
    EXPECT_TRUE(t.isContiguous());
    EXPECT_EQ(valuesOf(t), f.expected);
  }

  // Fortran order of one dimension, or none, is C order; double quotes are read too.
  Tensor one = tt::loadNpy(write("v.npy", npyBytes(numpyHeader("(3,)", "<i2", true), {}) +
                                              std::string("\x01\x00\xff\xff\x00\x80", 6)).c_str());
  EXPECT_EQ(valuesOf(one), (std::vector<double>{1, -1, -32768}));
  Tensor scalar = tt::loadNpy(write("s.npy", npyBytes(numpyHeader("()", "|u1", true), {}) + "\xfe").c_str());
  EXPECT_EQ(valuesOf(scalar), (std::vector<double>{254}));
  const std::string quotedHeader = "{\"descr\": \">u2\", \"fortran_order\": False, \"shape\": (2,)}";
  Tensor quoted = tt::loadNpy(write("q.npy", npyBytes(quotedHeader, {}) + std::string("\x01\x02\x00\x03", 4)).c_str());
  EXPECT_EQ(valuesOf(quoted), (std::vector<double>{258, 3}));
}

// A stream that cannot seek is read up to the element count before the tensor is made.
TEST(Npy, ReadsFromAPipe) {
  for (bool complete : {true, false}) {
    int fds[2];
    // A pipe gives readNpy a stream it cannot seek. The write end is closed before reading, so
    // with only 3 of the 4 floats the read meets end of file and must fail with t left undefined.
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
  // In the threadsafe style the child process starts the test binary afresh instead of forking, so
  // it must find the file that write() left in the shared directory.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string good = npyBytes(numpyHeader("(3, 4)"), iota(12));
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The cases cut the file short at each stage (magic, length, header, data) and break the tuple
  // syntax. Others give sizes that are negative, above 32 bits, or whose product overflows or
  // exceeds the file, and some name element types or byte orders the reader refuses. 'header
  // length 256' declares only the 256 blanks as header, so the tuple lies outside it. The version
  // cases change the byte after the magic.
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
      // Counts that wrap to the four elements given: 2^32 + 4 in 32 bits, 2^64 + 4 in 64.
      {"count 2^32 + 4", npyBytes("(4, 1073741825)", iota(4))},
      {"count 2^64 + 4", npyBytes("(4, 27905, 429509837, 384773)", iota(4))},
      {"count beyond the file", npyBytes("(100000, 100000)", iota(4))},
      {"not a number", npyBytes("(a, 3)", iota(3))},
      {"empty entry", npyBytes("(3,,4)", iota(12))},
      {"lone comma", npyBytes("(,)", iota(1))},
      {"float16", npyBytes(numpyHeader("(2,)", "<f2"), iota(2))},
      {"complex", npyBytes(numpyHeader("(2,)", "<c8"), iota(4))},
      {"objects", npyBytes(numpyHeader("(2,)", "|O"), iota(4))},
      {"text", npyBytes(numpyHeader("(2,)", "<U1"), iota(2))},
      {"raw bytes", npyBytes(numpyHeader("(2,)", "|V4"), iota(2))},
      {"record", npyBytes("{'descr': [('a', '<f4')], 'fortran_order': False, 'shape': (2,), }", iota(2))},
      {"no byte order for a wide type", npyBytes(numpyHeader("(2,)", "|i4"), iota(2))},
      {"native byte order", npyBytes(numpyHeader("(2,)", "=f4"), iota(2))},
      {"unquoted descr", npyBytes("{'descr': <f4, 'shape': (2,), }", iota(2))},
      {"unclosed descr", npyBytes("{'descr': '<f4, 'shape': (2,), }", iota(2))},
      {"fortran_order neither True nor False", npyBytes("{'fortran_order': 1, 'shape': (2,), }", iota(2))},
      {"float64 data too short", npyBytes(numpyHeader("(2,)", "<f8"), iota(3))},
      {"version 2.0", "\x93NUMPY\x02" + good.substr(7)},
      {"version 3.0", "\x93NUMPY\x03" + good.substr(7)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write("bad.npy", c.bytes);
    // loadNpy runs in a child process that must exit with code 2; any output is accepted.
    EXPECT_EXIT(tt::loadNpy(path.c_str()), ::testing::ExitedWithCode(2), "");
    // The reader itself reports the failure without ending the process.
    std::FILE* f = std::fopen(path.c_str(), "rb");
    Tensor t;
    // The tensor must stay undefined, so no part of a failed read leaks out.
    EXPECT_FALSE(tt::detail::readNpy(f, t));
    EXPECT_FALSE(t.defined());
    std::fclose(f);
  }
  // A missing file and a directory path also end the process with status 2.
  EXPECT_EXIT(tt::loadNpy((dir_ / "missing.npy").string().c_str()), ::testing::ExitedWithCode(2), "");
  EXPECT_EXIT(tt::loadNpy(dir_.string().c_str()), ::testing::ExitedWithCode(2), "");
}

}  // namespace
