/*
 * Checks how the fake driver's interleaved transfers split data into 256-byte granules across four
 * channel slices, with four granules in each 1024-byte block. A write sends the whole caller
 * buffer to slice 0. For each other channel it sends a staging block that holds that channel's
 * granules at their block offsets. A read fetches every slice at full size and takes each granule
 * from its own channel. The tests follow the driver calls in order, the staging allocation and
 * release, failures that stop a transfer partway, the refused ranges, the gather and scatter
 * helpers and their trace events.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <unistd.h>
#include <string>
#include <vector>

#include "basekit/tracer.h"
#include "support/fake_driver.h"
#include "support/log_capture.h"
#include "trace_file.h"
#include "vekton/device/driver.h"

namespace norvalis {
namespace {

using testing::FakeDriver;
using Op = FakeDriver::Op;

// Base address of each channel's slice, 0x200000000 apart. Transfers land at the slice base plus
// the low 32 bits of the caller's base plus the offset.
constexpr uint64_t kSlice[4] = {0x800000000, 0xA00000000, 0xC00000000, 0xE00000000};

// The same seed always gives the same bytes, so a failing case reproduces; only the low 8 bits of
// each draw are kept.
std::vector<uint8_t> randomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// Granule `channel` of every block of `data`, packed at block strides, as the staging block
// must hold it.
std::vector<uint8_t> expectedChannelBytes(const std::vector<uint8_t>& data, int channel) {
  std::vector<uint8_t> out;
  // Channel c's granule in block k starts at k*1024 + c*256; the loop ends once that start reaches
  // the end of the data.
  for (size_t k = 0, pos = channel * 256u; pos < data.size(); ++k, pos += 1024) {
    // The last granule may be short: for 1300 bytes and channel 1, block 1 leaves 1300 - 1280 = 20
    // bytes.
    const size_t n = std::min<size_t>(256, data.size() - pos);
    // The output grows to the end of the last granule, so channel 1 of 1300 bytes gives 1*1024 +
    // 20 = 1044 bytes; the gaps stay zero.
    out.resize(k * 1024 + n);
    std::copy(data.begin() + pos, data.begin() + pos + n, out.begin() + k * 1024);
  }
  return out;
}

// Compares only the granule bytes; the gaps between them carry no meaning.
void expectGranules(const std::vector<uint8_t>& payload, const std::vector<uint8_t>& expected) {
  ASSERT_EQ(payload.size(), expected.size());
  // Walks the expected layout block by block and compares each granule at the same offset in the
  // payload; the last granule may be shorter than 256.
  for (size_t k = 0; k * 1024 < expected.size(); ++k) {
    const size_t n = std::min<size_t>(256, expected.size() - k * 1024);
    EXPECT_TRUE(std::equal(expected.begin() + k * 1024, expected.begin() + k * 1024 + n,
                           payload.begin() + k * 1024))
        << "granule of block " << k;
  }
}

TEST(Interleave, DirectTransferOutsideTheWindowOrWithoutTheFlag) {
  struct Case {
    uint64_t base;
    bool interleaved;
  };
  // 0x7FFFFFFFF is one byte below kSlice[0], and 0x800000000 is a slice base but has the flag off.
  // In every case the call must pass through as one write and one read with the base, offset, size
  // and handle unchanged.
  const Case kCases[] = {{0x7FFFFFFFF, true}, {0xF00000000, true}, {0x800000000, false},
                         {0x10000000, true}};
  const auto data = randomBytes(3000, 1);
  for (const auto& c : kCases) {
    FakeDriver d;
    std::vector<uint8_t> back(data.size());
    EXPECT_EQ(d.writeMemoryBufferInterleaved(c.base, 0x40, data.size(), data.data(), c.interleaved, 9),
              3000);
    EXPECT_EQ(d.readMemoryBufferInterleaved(c.base, 0x40, back.size(), back.data(), c.interleaved, 9),
              3000);
    const auto calls = d.calls();
    ASSERT_EQ(calls.size(), 2u) << std::hex << c.base;
    for (const auto& call : calls) {
      EXPECT_EQ(call.base, c.base);
      EXPECT_EQ(call.offset, 0x40u);
      EXPECT_EQ(call.size, 3000u);
      EXPECT_EQ(call.handle, 9);
    }
    EXPECT_EQ(calls[0].op, Op::Write);
    EXPECT_EQ(calls[1].op, Op::Read);
    EXPECT_EQ(back, data);
  }
}

// Empty transfers return 0 before any allocation or transfer, whether or not the flag is set.
TEST(Interleave, ZeroBytesMakeNoCall) {
  FakeDriver d;
  uint8_t byte = 0;
  EXPECT_EQ(d.writeMemoryBufferInterleaved(0x800000000, 0, 0, &byte, true, 0), 0);
  EXPECT_EQ(d.readMemoryBufferInterleaved(0x800000000, 0, 0, &byte, true, 0), 0);
  EXPECT_EQ(d.writeMemoryBufferInterleaved(0x100, 0, 0, &byte, false, 0), 0);
  EXPECT_TRUE(d.calls().empty());
}

TEST(Interleave, WriteCallTraceForPartialGranules) {
  struct Case {
    size_t size;
    uint64_t channelSizes[3];
  };
  // channelSizes are the staging write sizes for channels 1 to 3. For 5000 bytes, four full blocks
  // plus 904 bytes give channel 1 4*1024 + 256 = 4352 and channel 3 4096 + 136 = 4232. A channel
  // with no granule gets 0.
  const Case kCases[] = {
      {1, {0, 0, 0}},
      {256, {0, 0, 0}},
      {1000, {256, 256, 232}},
      {1025, {256, 256, 256}},
      {1300, {1044, 256, 256}},
      {2048, {1280, 1280, 1280}},
      {5000, {4352, 4352, 4232}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.size);
    FakeDriver d;
    const auto data = randomBytes(c.size, static_cast<unsigned>(c.size));
    EXPECT_EQ(d.writeMemoryBufferInterleaved(0x912345678, 0x10, c.size, data.data(), true, 7),
              static_cast<int64_t>(c.size));

    const auto calls = d.calls();
    // There are always six calls, even when channels 1 to 3 have nothing to send: allocate, four
    // slice writes (zero-sized ones included), then free.
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_EQ(calls[0].op, Op::AllocHost);
    // The staging block is as large as the whole transfer.
    EXPECT_EQ(calls[0].size, c.size);
    const void* staging = calls[0].ptr;
    for (int ch = 0; ch < 4; ++ch) {
      const auto& w = calls[1 + ch];
      EXPECT_EQ(w.op, Op::Write);
      EXPECT_EQ(w.base, kSlice[ch]);
      EXPECT_EQ(w.offset, 0x12345688u);  // low 32 bits of the base plus the offset
      EXPECT_EQ(w.handle, 7);
      if (ch == 0) {
        EXPECT_EQ(w.ptr, data.data());  // slice 0 straight from the caller's buffer
        EXPECT_EQ(w.payload, data);
      } else {
        EXPECT_EQ(w.ptr, staging);
        EXPECT_EQ(w.size, c.channelSizes[ch - 1]);
        expectGranules(w.payload, expectedChannelBytes(data, ch));
      }
    }
    EXPECT_EQ(calls[5].op, Op::FreeHost);
    EXPECT_EQ(calls[5].ptr, staging);
    EXPECT_EQ(d.liveHostBlocks(), 0u);
  }
}

TEST(Interleave, ReadCallTraceAndRoundTrip) {
  // The sizes mix partial granules, exact granules and blocks, and a 64 KiB multi-block case.
  for (size_t size : {1u, 255u, 256u, 1000u, 1024u, 1300u, 2048u, 4097u, 5000u, 65536u}) {
    SCOPED_TRACE(size);
    FakeDriver d;
    const auto data = randomBytes(size, static_cast<unsigned>(size) + 11);
    ASSERT_EQ(d.writeMemoryBufferInterleaved(0xA00001000, 0x20, size, data.data(), true, 3),
              static_cast<int64_t>(size));
    // The device holds the whole data in slice 0 and each channel's granules in its slice.
    EXPECT_EQ(d.peek(kSlice[0] + 0x1020, size), data);
    for (int ch = 1; ch < 4; ++ch) {
      const auto expected = expectedChannelBytes(data, ch);
      expectGranules(d.peek(kSlice[ch] + 0x1020, expected.size()), expected);
    }
    d.clearCalls();

    // Filled with 0xEE so that any byte the read fails to deliver shows up in the comparison.
    std::vector<uint8_t> back(size, 0xEE);
    ASSERT_EQ(d.readMemoryBufferInterleaved(0xA00001000, 0x20, size, back.data(), true, 3),
              static_cast<int64_t>(size));
    EXPECT_EQ(back, data);

    const auto calls = d.calls();
    ASSERT_EQ(calls.size(), 6u);
    const void* staging = calls[0].ptr;
    for (int ch = 0; ch < 4; ++ch) {
      const auto& r = calls[1 + ch];
      EXPECT_EQ(r.op, Op::Read);
      EXPECT_EQ(r.base, kSlice[ch]);
      EXPECT_EQ(r.offset, 0x1020u);
      EXPECT_EQ(r.size, size);  // every slice is read at the full size
      EXPECT_EQ(r.ptr, ch == 0 ? static_cast<const void*>(back.data()) : staging);
    }
    EXPECT_EQ(calls[5].op, Op::FreeHost);
    EXPECT_EQ(d.liveHostBlocks(), 0u);
  }
}

TEST(Interleave, ReadTakesEachGranuleFromItsChannel) {
  // Distinct contents per slice show which slice each byte of the result came from.
  FakeDriver d;
  const size_t size = 2100;
  for (int ch = 0; ch < 4; ++ch) {
    std::vector<uint8_t> fill(size, static_cast<uint8_t>(0x10 * (ch + 1)));
    d.poke(kSlice[ch], fill.data(), fill.size());
  }
  std::vector<uint8_t> back(size);
  ASSERT_EQ(d.readMemoryBufferInterleaved(0x800000000, 0, size, back.data(), true, 0), 2100);
  for (size_t i = 0; i < size; ++i) {
    // For example, byte 1300 sits at offset 276 of its block, so it comes from channel 1 and reads
    // 0x20.
    const int ch = static_cast<int>((i % 1024) / 256);
    ASSERT_EQ(back[i], 0x10 * (ch + 1)) << i;
  }
}

TEST(Interleave, FailureOnAnySliceEndsWithZeroAndFreesStaging) {
  struct Case {
    Op op;
    int channel;
    int64_t result;
  };
  // Any result other than the full 3000 bytes counts as failure, whether it is short (999, 100,
  // 1023), zero or negative.
  const Case kCases[] = {
      {Op::Write, 0, 999}, {Op::Write, 1, -1}, {Op::Write, 2, 0},  {Op::Write, 3, 100},
      {Op::Read, 0, 0},    {Op::Read, 1, 1023}, {Op::Read, 3, -1},
  };
  const auto data = randomBytes(3000, 5);
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << (c.op == Op::Write ? "write" : "read") << " slice "
                                      << c.channel);
    FakeDriver d;
    // Makes the c.op transfer to that slice report c.result.
    d.failTransfer(c.op, kSlice[c.channel], c.result);
    std::vector<uint8_t> back(data.size());
    const int64_t rc =
        c.op == Op::Write
            ? d.writeMemoryBufferInterleaved(0x800000000, 0, data.size(), data.data(), true, 0)
            : d.readMemoryBufferInterleaved(0x800000000, 0, back.size(), back.data(), true, 0);
    EXPECT_EQ(rc, 0);
    // Nothing after the failing slice is tried; the staging block is released.
    EXPECT_EQ(d.count(c.op), static_cast<size_t>(c.channel + 1));
    // Staging is allocated once even when slice 0, which moves straight from or to the caller's
    // buffer, is the one that fails.
    EXPECT_EQ(d.count(Op::AllocHost), 1u);
    EXPECT_EQ(d.count(Op::FreeHost), 1u);
    EXPECT_EQ(d.liveHostBlocks(), 0u);
  }
}

TEST(Interleave, FailedWriteToSliceTwoKeepsTheEarlierSlices) {
  FakeDriver d;
  d.failTransfer(Op::Write, kSlice[2], 0);
  const auto data = randomBytes(2048, 8);
  EXPECT_EQ(d.writeMemoryBufferInterleaved(0x800000000, 0x100, data.size(), data.data(), true, 0), 0);
  EXPECT_EQ(d.peek(kSlice[0] + 0x100, data.size()), data);
  expectGranules(d.peek(kSlice[1] + 0x100, 1280), expectedChannelBytes(data, 1));
  // Slice 3 is never written after slice 2 fails, so it still reads as zeros; 1280 is channel 1's
  // size for 2048 bytes.
  EXPECT_EQ(d.peek(kSlice[3] + 0x100, 1280), std::vector<uint8_t>(1280, 0));
}

TEST(Interleave, StagingAllocationFailureMovesNothing) {
  FakeDriver d;
  d.setFailHostAllocation(true);
  std::vector<uint8_t> data(4096, 1);
  // When staging cannot be allocated, both directions return 0, and not even slice 0 is
  // transferred.
  EXPECT_EQ(d.writeMemoryBufferInterleaved(0x800000000, 0, data.size(), data.data(), true, 0), 0);
  EXPECT_EQ(d.readMemoryBufferInterleaved(0x800000000, 0, data.size(), data.data(), true, 0), 0);
  EXPECT_EQ(d.count(Op::Write) + d.count(Op::Read), 0u);
}

TEST(Interleave, RefusesTransfersTheSliceOrTheGranuleArithmeticCannotHold) {
  struct Case {
    uint64_t base, offset, size;
    bool refused;
  };
  // Third case: the low 32 bits of the base, 0xFFFFFF00, plus offset 0x100000000 give 0x1FFFFFF00,
  // and 0x200 more ends 0x100 past the 0x200000000-byte slice.
  const Case kCases[] = {
      {0x800000000, 0x1FFFFFF00, 256, false},  // ends exactly at the slice end
      {0x800000000, 0x1FFFFFFFF, 2, true},     // crosses into the next channel's slice
      {0x8FFFFFF00, 0x100000000, 0x200, true},
      {0x800000000, UINT64_MAX, 16, true},     // the offset alone overflows
      {0x800000000, 0, 0x80000000, true},      // 2 GiB: beyond the 32-bit granule arithmetic
  };
  static uint8_t buffer[256];
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.base << "+" << c.offset << " size " << c.size);
    FakeDriver d;
    d.setRecordPayloads(false);
    testing::LogCapture log;
    const int64_t w = d.writeMemoryBufferInterleaved(c.base, c.offset, c.size, buffer, true, 0);
    const int64_t r = d.readMemoryBufferInterleaved(c.base, c.offset, c.size, buffer, true, 0);
    if (c.refused) {
      EXPECT_EQ(w, 0);
      EXPECT_EQ(r, 0);
      EXPECT_TRUE(d.calls().empty());
      // One error is logged for each refused direction, the write and the read.
      EXPECT_EQ(log.texts(spdlog::level::err).size(), 2u);
    } else {
      EXPECT_EQ(w, static_cast<int64_t>(c.size));
      EXPECT_EQ(r, static_cast<int64_t>(c.size));
      EXPECT_TRUE(log.texts().empty());
    }
  }
}

TEST(Interleave, GatherAndScatterOneChannel) {
  const auto data = randomBytes(2048, 3);
  std::vector<char> staging(2048, 0);
  // Channel 2 of 2048 bytes has granules 512..767 and 1536..1791, packed at 0 and 1024, so the
  // returned length is 1024 + 256 = 1280.
  EXPECT_EQ(interleaveData(staging.data(), data.data(), 2, 2048), 1280);
  EXPECT_TRUE(std::equal(data.begin() + 512, data.begin() + 768, staging.begin(),
                         [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); }));
  EXPECT_TRUE(std::equal(data.begin() + 1536, data.begin() + 1792, staging.begin() + 1024,
                         [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); }));

  std::vector<uint8_t> back(2048, 0);
  deinterleaveData(back.data(), staging.data(), 2, 2048);
  for (size_t i = 0; i < back.size(); ++i) {
    // The scatter touches only channel 2's granules; every other byte of back stays 0.
    const bool mine = (i % 1024) / 256 == 2;
    ASSERT_EQ(back[i], mine ? data[i] : 0) << i;
  }

  EXPECT_EQ(interleaveData(staging.data(), data.data(), 3, 768), 0);  // no granule of channel 3
  // Channel 0 of 1000 bytes has one full granule and nothing in a second block, which gives 256.
  EXPECT_EQ(interleaveData(staging.data(), data.data(), 0, 1000), 256);
  testing::LogCapture log;
  // Channel 4, channel -1 and a negative size each log one error, and the rejected gathers return
  // 0.
  EXPECT_EQ(interleaveData(staging.data(), data.data(), 4, 2048), 0);
  EXPECT_EQ(interleaveData(staging.data(), data.data(), -1, 2048), 0);
  deinterleaveData(back.data(), staging.data(), 1, -5);
  EXPECT_EQ(log.texts(spdlog::level::err).size(), 3u);
}

TEST(Interleave, TracesEachGatherAndScatter) {
  // The process id keeps concurrent test runs from sharing a trace file.
  const std::string path =
      std::string(VEKTON_TEST_BINARY_DIR) + "/interleave_trace_" + std::to_string(getpid()) + ".json";
  FakeDriver d;
  const auto data = randomBytes(1500, 4);
  std::vector<uint8_t> back(data.size());
  ASSERT_TRUE(basekit::traceEventTracer.start(path.c_str()));
  d.writeMemoryBufferInterleaved(0x800000000, 0, data.size(), data.data(), true, 0);
  d.readMemoryBufferInterleaved(0x800000000, 0, back.size(), back.data(), true, 0);
  basekit::traceEventTracer.stop();
  std::vector<std::string> expected;
  // 1500 bytes reach a granule of each of channels 1 to 3, so the write gathers three times and
  // the read scatters three times; slice 0 needs neither.
  for (int i = 0; i < 3; ++i) expected.insert(expected.end(), {"interleave data:B", "interleave data:E"});
  for (int i = 0; i < 3; ++i) expected.insert(expected.end(), {"Deinterleave data:B", "Deinterleave data:E"});
  EXPECT_EQ(testing::traceFileEvents(path), expected);
  std::remove(path.c_str());
}

}  // namespace
}  // namespace norvalis
