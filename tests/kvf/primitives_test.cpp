// Byte sums, the checksumming writer, the offset-tracking reader and the default
// placements.

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "kvf/checksum.h"
#include "kvf/saveload.h"
#include "support/kvf_builder.h"
#include "support/log_capture.h"

namespace norvalis::kvf {
namespace {

using testing::KvfTempDir;
using testing::LogCapture;
using testing::patternBytes;
using testing::readFileBytes;
using testing::writeFileBytes;

// Reference sum for the expected values: each byte is added as an unsigned value into a 32-bit
// total that wraps modulo 2^32, with no chunking and no vector path.
uint32_t naiveSum(const uint8_t* p, size_t n) {
  uint32_t s = 0;
  for (size_t i = 0; i < n; ++i) s += p[i];
  return s;
}

// Offsets 0 to 32 and lengths 0 to 1100 give every start alignment and every tail length against
// the scalar, dispatching and AVX2 paths. The AVX2 path is called only when cpuHasAvx2 reports
// support, so on other machines it is not exercised.
TEST(KvfByteSum, PathsAgreeOnEveryLengthAndAlignment) {
  const auto data = patternBytes(8192 + 64, 3);
  // Every byte at its maximum: a path that reads bytes as signed, or loses carries between lanes,
  // gives a different sum here than on the pattern buffer.
  const std::vector<uint8_t> ff(8192 + 64, 0xFF);
  for (const std::vector<uint8_t>* buf : {&data, &ff}) {
    for (size_t off = 0; off < 33; ++off) {
      for (size_t len = 0; len <= 1100; ++len) {
        const uint32_t want = naiveSum(buf->data() + off, len);
        ASSERT_EQ(byteSumScalar(buf->data() + off, len), want) << off << " " << len;
        ASSERT_EQ(byteSum(buf->data() + off, len), want) << off << " " << len;
        if (cpuHasAvx2()) {
          ASSERT_EQ(byteSumAvx2(buf->data() + off, len), want) << off << " " << len;
        }
      }
    }
    // Lengths on either side of 4096 and 8192, started at offset 1 so that the first byte is never
    // aligned.
    for (size_t len : {4095u, 4096u, 4097u, 8191u, 8192u}) {
      EXPECT_EQ(byteSum(buf->data() + 1, len), naiveSum(buf->data() + 1, len));
    }
  }
}

TEST(KvfByteSum, SumsUnsignedBytesAndWraps) {
  const uint8_t four[] = {0xFF, 0xFF, 0xFF, 0xFF};
  // 4 x 255 = 1020 = 0x3FC; a null pointer with length 0 must give 0 and read nothing.
  EXPECT_EQ(byteSum(four, 4), 0x3FCu);
  EXPECT_EQ(byteSum(nullptr, 0), 0u);
  std::vector<uint8_t> big(16843010, 0xFF);  // 255 * 16843010 = 2^32 + 254
  // The total wraps: 2^32 + 254 taken modulo 2^32 is 254, and the scalar and dispatching paths
  // must wrap the same way.
  EXPECT_EQ(byteSum(big.data(), big.size()), 254u);
  EXPECT_EQ(byteSumScalar(big.data(), big.size()), 254u);
}

// The writer keeps a running sum of everything written and a separate sum for the open section.
// The slot marked by markChecksum is filled by patchChecksum at the end.
TEST(KvfChecksumWriter, SectionsAndPatchedTotal) {
  KvfTempDir dir;
  const std::string path = dir.file("w.bin");
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  ChecksumWriter w(path, f);
  EXPECT_TRUE(w.writeU32(0x01020304));
  w.markChecksum();
  w.writeU32(0);
  EXPECT_TRUE(w.write("", 0));
  w.beginSection();
  EXPECT_EQ(w.endSection(), 0u);  // empty section
  // 0x01 + 0x02 + 0x03 + 0x04 = 10; the zero placeholder, the empty write and the empty section
  // add nothing.
  EXPECT_EQ(w.totalSum(), 10u);
  const auto payload = patternBytes(1000, 1);
  w.beginSection();
  w.write(payload.data(), payload.size());
  const uint32_t section = w.endSection();
  EXPECT_EQ(section, naiveSum(payload.data(), payload.size()));
  w.writeU32(section);
  // The boundary is the last four bytes of the file, 0x12 0x34 0x56 0x78, as the check below reads
  // them.
  w.writeBoundary();
  EXPECT_TRUE(w.patchChecksum());
  EXPECT_FALSE(w.failed());
  std::fclose(f);

  const auto bytes = readFileBytes(path);
  // 4 header bytes, 4 for the checksum slot, 1000 payload bytes, 4 for the section sum and 4 for
  // the boundary: 1016 in all.
  ASSERT_EQ(bytes.size(), 4u + 4u + 1000u + 4u + 4u);
  EXPECT_EQ(std::vector<uint8_t>(bytes.end() - 4, bytes.end()), (std::vector<uint8_t>{0x12, 0x34, 0x56, 0x78}));
  uint32_t stored;
  std::memcpy(&stored, bytes.data() + 4, 4);
  // The stored total is the sum of every file byte except the slot's own four bytes at offsets 4
  // to 7.
  EXPECT_EQ(stored, testing::plainByteSum(bytes) - testing::plainByteSum(bytes, 4, 8));
}

TEST(KvfChecksumWriter, WriteWithSum) {
  std::ostringstream out;
  uint32_t sum = 5;
  // The bytes are added as unsigned, 0xff + 0x01 = 256, onto the starting 5, giving 261. A
  // zero-length write changes neither the sum nor the stream.
  writeWithSum(out, sum, "\xff\x01", 2);
  writeWithSum(out, sum, "", 0);
  EXPECT_EQ(sum, 5u + 256u);
  EXPECT_EQ(out.str(), "\xff\x01");
}

// Sizes on both sides of kChunkSize, plus 0 and 4. The expected value is the sum of the whole file
// minus the four bytes of the stored word. For a file of fewer than four bytes the stored word is
// 0, which subtracts nothing.
TEST(KvfLoaderV2, WholeFileChecksumAtChunkBoundaries) {
  KvfTempDir dir;
  for (size_t size : {size_t{0}, size_t{4}, kChunkSize - 1, kChunkSize, kChunkSize + 1, 2 * kChunkSize}) {
    auto bytes = patternBytes(size, 7);
    // Little-endian decode of the first four bytes. Byte 3 is widened to uint32_t before the
    // 24-bit shift, so a value of 0x80 or more does not shift into the sign bit of an int.
    const uint32_t stored = size >= 4 ? (bytes[0] | bytes[1] << 8 | bytes[2] << 16 | uint32_t(bytes[3]) << 24) : 0;
    writeFileBytes(dir.file("c.bin"), bytes);
    LoaderV2 in(dir.file("c.bin"));
    ASSERT_TRUE(in.isOpen());
    in.skip(3);
    const uint32_t got = in.getChecksumVerified(stored);
    uint32_t want = testing::plainByteSum(bytes);
    for (int i = 0; i < 4; ++i) want -= (stored >> (8 * i)) & 0xFF;
    EXPECT_EQ(got, want) << size;
    // The reader was moved to 3 before the checksum pass and is back at 3 afterwards, so the pass
    // leaves the read position where it was.
    EXPECT_EQ(in.offset(), 3);
  }
}

// The checksum reads in chunks of kChecksumChunkSize: every byte is counted once across
// the chunk boundaries, and a change in the last, partial chunk is seen.
TEST(KvfLoaderV2, WholeFileChecksumAtSmallChunkBoundaries) {
  KvfTempDir dir;
  for (size_t size : {kChecksumChunkSize - 1, kChecksumChunkSize, kChecksumChunkSize + 1, 3 * kChecksumChunkSize + 5}) {
    auto bytes = patternBytes(size, 9);
    for (bool flip : {false, true}) {
      // The flip persists in bytes, so the second pass of each size sees the changed last byte.
      // With a stored value of 0 the result must be the plain sum of the changed file.
      if (flip) bytes.back() = static_cast<uint8_t>(bytes.back() ^ 0x5A);
      writeFileBytes(dir.file("p.bin"), bytes);
      LoaderV2 in(dir.file("p.bin"));
      ASSERT_TRUE(in.isOpen());
      EXPECT_EQ(in.getChecksumVerified(0), testing::plainByteSum(bytes)) << size << " " << flip;
    }
  }
}

// A 6-byte file. The first read decodes 1 little-endian and readBytes copies only the 2 bytes
// left. Each read that runs past the end returns 0 but still advances by the full size of its type
// (4 to 8, then 8 to 9), and each logs one error.
TEST(KvfLoaderV2, ReadsPastTheEndAreLoggedAndAdvance) {
  KvfTempDir dir;
  writeFileBytes(dir.file("r.bin"), {1, 0, 0, 0, 0xAA, 0xBB});
  LoaderV2 in(dir.file("r.bin"));
  EXPECT_EQ(in.size(), 6);
  LogCapture cap;
  EXPECT_EQ(in.read<uint32_t>(), 1u);
  uint8_t two[4] = {};
  EXPECT_EQ(in.readBytes(two, 4), 2u);
  EXPECT_EQ(in.offset(), 4);  // readBytes does not move
  EXPECT_EQ(two[1], 0xBB);
  EXPECT_EQ(in.read<uint32_t>(), 0u);  // only two bytes left
  EXPECT_EQ(in.offset(), 8);
  EXPECT_EQ(in.read<uint8_t>(), 0u);
  EXPECT_EQ(in.offset(), 9);
  EXPECT_EQ(cap.texts(spdlog::level::err),
            (std::vector<std::string>{"Failed to read kvf, 0 != 1", "Failed to read kvf, 0 != 1"}));
  EXPECT_EQ(cap.records().at(0).function, "read");
  // A count of zero fits even past the end. One byte does not fit, because the offset 9 already
  // lies beyond the size 6.
  EXPECT_TRUE(in.fits(0, 100));
  EXPECT_FALSE(in.fits(1, 1));
}

// Count times unit against the bytes left, with no product that wraps: 2^32 + 8 wraps to 8
// in 32 bits, 2^64 + 8 in 64, and a count of 2^32 + 1 is 1 in 32 bits.
TEST(KvfLoaderV2, FitsCountsPast32Bits) {
  KvfTempDir dir;
  writeFileBytes(dir.file("f.bin"), std::vector<uint8_t>(8));
  LoaderV2 in(dir.file("f.bin"));
  ASSERT_EQ(in.size(), 8);
  // With 8 bytes in the file: 1073741826 x 4 = 2^32 + 8, 4294967297 x 8 has a count that is 1 in
  // 32 bits, and (2^62 + 2) x 4 and (2^61 + 1) x 8 are both 2^64 + 8. Each would fit after
  // wrapping, so each must be refused.
  const struct {
    uint64_t count, unit;
    bool fits;
  } cases[] = {
      {8, 1, true},           {1, 8, true},           {2, 4, true},
      {9, 1, false},          {3, 4, false},          {1073741826, 4, false},
      {4294967297, 8, false}, {(uint64_t{1} << 62) + 2, 4, false}, {(uint64_t{1} << 61) + 1, 8, false},
  };
  for (const auto& c : cases) EXPECT_EQ(in.fits(c.count, c.unit), c.fits) << c.count << " x " << c.unit;
}

// An open that fails is logged exactly once, at info level rather than error, with the fixed text
// "open failed".
TEST(KvfLoaderV2, OpenFailureIsInfo) {
  LogCapture cap;
  LoaderV2 in("/nonexistent/file.kvf");
  EXPECT_FALSE(in.isOpen());
  ASSERT_EQ(cap.records().size(), 1u);
  EXPECT_EQ(cap.records()[0].level, spdlog::level::info);
  EXPECT_EQ(cap.records()[0].text, "open failed");
}

// The list holds exactly eight designations, one per core, in cluster-major order: Cluster0 cores
// 0 to 3, then Cluster1. Each is at the given address with relative placement and an unset target.
TEST(KvfPlacement, DefaultDesignationsCoverEveryRealCore) {
  const auto list = makeDefaultDesignations(0x40);
  std::vector<CoreId> cores;
  for (const auto& d : list) {
    cores.push_back(d.core_id);
    EXPECT_EQ(d.address, 0x40u);
    EXPECT_EQ(d.core_mode, 0u);
    EXPECT_FALSE(d.is_absolute);
    EXPECT_EQ(d.target.core_id, kUnsetCoreId);
    EXPECT_EQ(d.target.core_mode, 15u);
    EXPECT_EQ(d.designation_code, 31u);
  }
  std::vector<CoreId> want;
  for (Cluster c : {Cluster::Cluster0, Cluster::Cluster1}) {
    for (Core k : {Core::Core0, Core::Core1, Core::Core2, Core::Core3}) want.push_back({c, k});
  }
  EXPECT_EQ(cores, want);
}

}  // namespace
}  // namespace norvalis::kvf
