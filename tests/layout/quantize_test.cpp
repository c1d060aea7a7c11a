/*
 * Checks quantize and dequantize, which convert floats to int8 and back with a uniform scale or a
 * per-channel list in HWC or CHW layout, plus float16 narrowing and widening and a plain float32
 * copy. Int8 results are compared with the scalar references refQuantize and refDequantize,
 * computed in wider precision. Each destination is a Guarded buffer whose canary bytes reveal
 * writes outside it or to elements the layout leaves unconverted. channelOf and placeOf give the
 * expected scale index of each element; in CHW, elements past channels * (count / channels) get
 * none. forEachCase sweeps counts, channel counts, formats and scale kinds, while further tests
 * pin hand-worked bytes and values, block versus element-wise agreement, multi-MiB misaligned
 * buffers, refused scale lists with their logged errors, and float16 bit patterns.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "support/half_reference.h"
#include "support/log_capture.h"
#include "vekton/layout/quantize.h"

namespace norvalis {
namespace {

using kvf::DataType;

// Fill byte of every Guarded store; any byte still equal to it counts as not written.
constexpr uint8_t kCanary = 0xa5;
// Canary bytes on each side of every Guarded destination.
constexpr size_t kQuantGuard = 64;

float floatOf(uint32_t bits) {
  float f;
  // memcpy moves the 32 bits unchanged, so NaN payloads and the sign of zero survive for exact
  // comparison.
  std::memcpy(&f, &bits, 4);
  return f;
}
uint32_t bitsOf(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

// A destination of `bytes` with canary bytes on both sides.
class Guarded {
 public:
  // Allocates mBytes plus a guard on each side, all set to kCanary.
  explicit Guarded(size_t bytes) : mBytes(bytes), mStore(bytes + 2 * kQuantGuard, kCanary) {}
  void* data() { return mStore.data() + kQuantGuard; }
  const uint8_t* bytes() const { return mStore.data() + kQuantGuard; }
  // False as soon as any byte in either guard differs from the canary.
  bool guardsIntact() const {
    for (size_t i = 0; i < kQuantGuard; ++i) {
      if (mStore[i] != kCanary || mStore[kQuantGuard + mBytes + i] != kCanary) return false;
    }
    return true;
  }
  template <typename T>
  T at(size_t i) const {
    T v;
    // Copying by memcpy reads element i at any byte offset, including the one-byte-shifted
    // destinations used below.
    std::memcpy(&v, bytes() + i * sizeof(T), sizeof(T));
    return v;
  }
  // True when every byte in [from, to) of the data region still holds the canary; used for
  // elements that must be skipped.
  bool untouched(size_t from, size_t to) const {
    for (size_t i = from; i < to; ++i) {
      if (bytes()[i] != kCanary) return false;
    }
    return true;
  }

 private:
  size_t mBytes;
  std::vector<uint8_t> mStore;
};

// Independent of the kernels' fused multiply-add: the product of two floats plus one half is
// exact in long double (64-bit significand) wherever the byte can be other than 0, -128 or
// 127, so the sum is rounded once to float, then floored and saturated.
int8_t refQuantize(float x, float s) {
  const float f = std::floor(static_cast<float>(static_cast<long double>(x) * s + 0.5L));
  // NaN and anything below -128 give -128, so negative infinity does too. Positive infinity floors
  // to infinity and saturates to 127 below. For x = 2.5 and s = 1, 3.0 floors to 3, while -2.5
  // gives -2.0, so ties go up.
  if (std::isnan(f) || f < -128.0f) return -128;
  if (f > 127.0f) return 127;
  return static_cast<int8_t>(f);
}
// The product of a byte and a float is exact in double; one rounding to float.
float refDequantize(int8_t q, float s) { return static_cast<float>(static_cast<double>(q) * s); }

// Scale index of element i, or -1 when the element is not converted.
int channelOf(int i, int channels, int count, MemoryFormat format) {
  // Interleaved channels cycle with the index, and so does a CHW layout with one element per
  // channel.
  if (format == MemoryFormat::HWC || count == channels) return i % channels;
  const int plane = count / channels;
  // Each channel gets count / channels elements. With count 10 and 3 channels, elements 0 to 8 map
  // to 0,0,0,1,1,1,2,2,2 and element 9 gives -1. When count is below channels in CHW, the plane is
  // 0 and every element gives -1.
  return i < plane * channels ? i / plane : -1;
}

Scale uniformScale(float s) {
  Scale scale;
  // Only the single value is set; a uniform scale needs no list.
  scale.scale = s;
  scale.is_uniform = true;
  return scale;
}
Scale listScale(std::vector<float> list) {
  Scale scale;
  // No is_uniform is set here; the tests read the scale of each channel from the list.
  scale.scale_list = std::move(list);
  scale.scale = 1234.0f;  // must be ignored
  return scale;
}

// Random inputs with a share of values on rounding edges and of non-finite values.
std::vector<float> randomInputs(std::mt19937& rng, int count) {
  std::uniform_real_distribution<float> wide(-300.0f, 300.0f);
  // pick has 16 outcomes: 1 in 16 a multiple of 0.5 (a rounding tie), 1 in 16 NaN, 1 in 16 an
  // infinity, and the rest uniform in [-300, 300].
  std::uniform_int_distribution<int> halves(-600, 600), pick(0, 15);
  std::vector<float> v(static_cast<size_t>(count));
  for (auto& x : v) {
    switch (pick(rng)) {
      case 0:
        // Multiples of 0.5 from -300 to 300.
        x = static_cast<float>(halves(rng)) * 0.5f;
        break;
      case 1:
        x = std::numeric_limits<float>::quiet_NaN();
        break;
      case 2:
        x = (rng() & 1) ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
        break;
      default:
        x = wide(rng);
    }
  }
  return v;
}

std::vector<float> randomScales(std::mt19937& rng, int n) {
  std::uniform_real_distribution<float> d(0.05f, 3.0f);
  std::vector<float> v(static_cast<size_t>(n));
  // About one scale in four is exactly 1; the others are uniform in [0.05, 3].
  for (auto& s : v) s = (rng() % 4 == 0) ? 1.0f : d(rng);
  return v;
}

// One case handed to forEachCase's body: the scale, its channel count, the element count and the
// layout.
struct Sweep {
  Scale scale;
  int channels;
  int count;
  MemoryFormat format;
};

// Runs `body` over counts 0..100 and 1031, channels 1..20, both formats, uniform and
// per-channel scales.
template <typename F>
void forEachCase(F&& body) {
  // The body shares this engine, so its inputs depend on the order of the cases; the fixed seed
  // keeps them reproducible.
  std::mt19937 rng(7);
  std::vector<int> counts;
  for (int c = 0; c <= 100; ++c) counts.push_back(c);
  counts.push_back(1031);
  for (int count : counts) {
    for (int channels = 1; channels <= 20; ++channels) {
      // The uniform case reuses the first list entry, so both scale kinds see the same value on
      // channel 0.
      const std::vector<float> list = randomScales(rng, channels);
      for (MemoryFormat format : {MemoryFormat::HWC, MemoryFormat::CHW}) {
        // There are 102 counts, 20 channel counts, 2 formats and 2 scale kinds, giving 8160 calls.
        body(Sweep{uniformScale(list[0]), channels, count, format}, rng);
        body(Sweep{listScale(list), channels, count, format}, rng);
      }
    }
  }
}

TEST(Quantize, MatchesScalarReferenceOverCountsChannelsAndFormats) {
  forEachCase([](const Sweep& c, std::mt19937& rng) {
    const std::vector<float> in = randomInputs(rng, c.count);
    // Exactly count bytes, so any write past the last element lands in the trailing guard.
    Guarded out(static_cast<size_t>(c.count));
    ASSERT_EQ(quantize(out.data(), in.data(), c.scale, c.channels, c.count, c.format, DataType::Int8),
              StatusCode::OK);
    ASSERT_TRUE(out.guardsIntact()) << "count " << c.count << " channels " << c.channels;
    for (int i = 0; i < c.count; ++i) {
      // A uniform scale converts every element, so the channel is forced to 0 and nothing is
      // skipped.
      const int ch = c.scale.is_uniform ? 0 : channelOf(i, c.channels, c.count, c.format);
      if (ch < 0) {
        ASSERT_EQ(out.bytes()[i], kCanary) << "element past the last plane was written, index " << i;
        continue;
      }
      const float s = c.scale.is_uniform ? c.scale.scale : c.scale.scale_list[static_cast<size_t>(ch)];
      ASSERT_EQ(out.at<int8_t>(static_cast<size_t>(i)), refQuantize(in[static_cast<size_t>(i)], s))
          << "count " << c.count << " channels " << c.channels << " format " << int(c.format) << " uniform "
          << c.scale.is_uniform << " index " << i << " value " << in[static_cast<size_t>(i)];
    }
  });
}

TEST(Dequantize, MatchesScalarReferenceOverCountsChannelsAndFormats) {
  forEachCase([](const Sweep& c, std::mt19937& rng) {
    std::vector<int8_t> in(static_cast<size_t>(c.count));
    for (auto& q : in) q = static_cast<int8_t>(rng());
    // Four bytes per float output.
    Guarded out(static_cast<size_t>(c.count) * 4);
    ASSERT_EQ(dequantize(static_cast<float*>(out.data()), in.data(), c.scale, c.channels, c.count, c.format,
                         DataType::Int8),
              StatusCode::OK);
    ASSERT_TRUE(out.guardsIntact()) << "count " << c.count << " channels " << c.channels;
    for (int i = 0; i < c.count; ++i) {
      const int ch = c.scale.is_uniform ? 0 : channelOf(i, c.channels, c.count, c.format);
      const size_t at = static_cast<size_t>(i);
      if (ch < 0) {
        // A skipped float must leave all four of its bytes as canaries.
        ASSERT_TRUE(out.untouched(at * 4, at * 4 + 4)) << "index " << i;
        continue;
      }
      const float s = c.scale.is_uniform ? c.scale.scale : c.scale.scale_list[static_cast<size_t>(ch)];
      // Comparing the bits also separates -0.0 from 0.0.
      ASSERT_EQ(bitsOf(out.at<float>(at)), bitsOf(refDequantize(in[at], s)))
          << "count " << c.count << " channels " << c.channels << " index " << i;
    }
  });
}

// Each value sits in the 32-element vector body and in the scalar remainder.
TEST(Quantize, RoundingAndSaturationEdgesInBodyAndRemainder) {
  struct Case {
    float in;
    int8_t out;
  };
  const Case kCases[] = {
      {127.4f, 127},       {127.5f, 127},     {-128.5f, -128},     {-128.6f, -128},   {200.0f, 127},
      {-1e9f, -128},       {3e9f, 127},       {1.5f, 2},           {-0.5f, 0},        {-1.5f, -1},
      {0.5f, 1},           {2.5f, 3},         {-2.5f, -2},         {0.49999994f, 0},  {0.49999997f, 1},
      {-0.0f, 0},          {126.5f, 127},     {-127.5f, -127},     {-128.0f, -128},   {127.0f, 127},
      {1e-30f, 0},         {-1e-30f, 0},      {floatOf(0x7fc00000), -128},             {floatOf(0xffc00000), -128},
      {floatOf(0x7f800001), -128},            {std::numeric_limits<float>::infinity(), 127},
      {-std::numeric_limits<float>::infinity(), -128},
  };
  // The table has 27 cases, so count is 91.
  const int n = static_cast<int>(std::size(kCases));
  const int count = 64 + n;  // two vector blocks, then a remainder of n elements
  std::vector<float> in(static_cast<size_t>(count));
  // Cycling with period n over 91 elements places every case in both 32-element blocks and again
  // in the last n elements, at differing offsets. Example ties: 127.5 plus 0.5 floors to 128,
  // which saturates to 127. 0.49999997f plus 0.5 is exactly halfway below 1.0 and rounds to 1.0,
  // giving 1, while 0.49999994f plus 0.5 is representable and floors to 0.
  for (int i = 0; i < count; ++i) in[static_cast<size_t>(i)] = kCases[i % n].in;
  Guarded out(static_cast<size_t>(count));
  ASSERT_EQ(quantize(out.data(), in.data(), uniformScale(1.0f), 1, count, MemoryFormat::HWC, DataType::Int8),
            StatusCode::OK);
  EXPECT_TRUE(out.guardsIntact());
  for (int i = 0; i < count; ++i) {
    EXPECT_EQ(out.at<int8_t>(static_cast<size_t>(i)), kCases[i % n].out)
        << "input " << kCases[i % n].in << " at " << i;
    // The single-value function must give the same byte as the buffer kernel.
    EXPECT_EQ(quantizeValue(kCases[i % n].in, 1.0f), kCases[i % n].out);
  }
}

// Worked out by hand from the exact value x*s + 0.5 rounded once to single precision, then
// floored and saturated. -5 at 0.1, -1/6 at 3, -1.3513514 at 0.37 and -1.5 at 1/3 give 0
// instead when the product is rounded first.
struct ScaleEdges {
  // Scale shared by every edge in the entry.
  float scale;
  std::vector<std::pair<float, int8_t>> edges;  // input, byte
};
// Example at 0.1f: 5 times 0.1f is just above 0.5, and the sum just above 1.0 rounds to 1.0,
// giving 1. -5 leaves a tiny negative sum that floors to -1.
const std::vector<ScaleEdges> kScaleEdges = {
    {0.1f,
     {{5.0f, 1}, {-5.0f, -1}, {-15.0f, -1}, {15.0f, 2}, {25.0f, 3}, {-25.0f, -2}, {1269.9999f, 127},
      {1275.0f, 127}, {-1285.0f, -128}, {-4.0f, 0}}},
    {3.0f,
     {{0.5f, 2}, {-0.5f, -1}, {-0.16666667f, -1}, {0.16666667f, 1}, {42.5f, 127}, {-42.5f, -127},
      {-43.0f, -128}, {-42.8333f, -128}}},
    {0.37f,
     {{1.3513514f, 1}, {-1.3513514f, -1}, {4.054054f, 1}, {-4.054054f, -1}, {343.24326f, 127},
      {-347.2973f, -128}, {100.0f, 37}, {-100.0f, -37}}},
    {1.0f / 3.0f,
     {{1.5f, 1}, {-1.5f, -1}, {4.5f, 2}, {-4.5f, -1}, {382.5f, 127}, {-385.5f, -128}, {-383.0f, -128},
      {0.75f, 0}}},
    {100.0f,
     {{0.005f, 1}, {-0.005f, 0}, {0.015f, 2}, {-0.015f, -1}, {1.275f, 127}, {-1.285f, -128}, {0.994999f, 99},
      {-0.004999f, 0}}},
};

// Dequantised by hand: the exact product q*s rounded once to single precision.
const int8_t kBytes[] = {-128, -77, -1, 0, 1, 3, 99, 127};
// Each row pairs a scale with the results for kBytes in the same order; for example, 3 times -128
// is -384.
const std::vector<std::pair<float, std::vector<float>>> kDequantized = {
    {0.1f, {-12.8000002f, -7.70000029f, -0.100000001f, 0.0f, 0.100000001f, 0.300000012f, 9.90000057f, 12.6999998f}},
    {3.0f, {-384.0f, -231.0f, -3.0f, 0.0f, 3.0f, 9.0f, 297.0f, 381.0f}},
    {0.37f, {-47.3600006f, -28.4899998f, -0.370000005f, 0.0f, 0.370000005f, 1.11000001f, 36.6300011f, 46.9900017f}},
    {1.0f / 3.0f,
     {-42.6666679f, -25.6666679f, -0.333333343f, 0.0f, 0.333333343f, 1.0f, 33.0f, 42.3333359f}},
    {100.0f, {-12800.0f, -7700.0f, -100.0f, 0.0f, 100.0f, 300.0f, 9900.0f, 12700.0f}},
};

// Element i of a layout of `count` over the five scales: its channel and its place in the
// channel (-1 for the elements past the last plane).
struct Place {
  int channel;
  int index;
};
// Five channels, matching the five scales. In HWC, element i is channel i % 5 at place i / 5. In
// CHW with count 203, each plane holds 40 elements, and elements 200 to 202 return -1.
Place placeOf(int i, int count, MemoryFormat format) {
  const int channels = 5;
  if (format == MemoryFormat::HWC) return {i % channels, i / channels};
  const int plane = count / channels;
  if (i >= plane * channels) return {-1, 0};
  return {i / plane, i % plane};
}

// Every byte value 0x00 to 0xff is a signed byte: 0x80 to 0xff are -128 to -1, in the
// vector body and the remainder alike; the unsigned type takes the same rule.
TEST(Dequantize, EveryByteValueIsSigned) {
  // All 256 byte values and then 7 more, so the first values recur at the end of the buffer.
  std::vector<uint8_t> bytes(256 + 7);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
  for (DataType type : {DataType::Int8, DataType::Uint8}) {
    // The scales are 1, a negative one, and one so large that any byte of magnitude 2 or more
    // gives a product beyond the largest float.
    for (float s : {1.0f, -0.5f, 3.0e38f}) {
      std::vector<float> out(bytes.size());
      ASSERT_EQ(dequantize(out.data(), bytes.data(), uniformScale(s), 1, static_cast<int32_t>(bytes.size()),
                           MemoryFormat::HWC, type),
                StatusCode::OK);
      for (size_t i = 0; i < bytes.size(); ++i) {
        // The byte reread as a signed value, which is what the expected result uses for both data
        // types.
        const int8_t q = static_cast<int8_t>(bytes[i]);
        ASSERT_EQ(bitsOf(out[i]), bitsOf(refDequantize(q, s))) << "byte " << int(bytes[i]) << " scale " << s;
      }
    }
  }
  // Two reference points: 0x80 is the lowest byte, 0x7f the highest.
  std::vector<float> two(2);
  const uint8_t ends[] = {0x80, 0x7f};
  ASSERT_EQ(dequantize(two.data(), ends, uniformScale(1.0f), 1, 2, MemoryFormat::HWC, DataType::Int8), StatusCode::OK);
  EXPECT_EQ(two, (std::vector<float>{-128.0f, 127.0f}));
}

TEST(Quantize, HandWorkedBytesForOtherScalesAndPerChannelLists) {
  // One scale: two vector blocks, then the remainder.
  for (const ScaleEdges& e : kScaleEdges) {
    // Adds the scale to every failure message in this iteration.
    SCOPED_TRACE(e.scale);
    const size_t n = e.edges.size();
    // Two 32-element blocks followed by one pass over the edges, since each scale has 8 or 10.
    const int count = static_cast<int>(64 + n);
    std::vector<float> in(static_cast<size_t>(count));
    for (size_t i = 0; i < in.size(); ++i) in[i] = e.edges[i % n].first;
    Guarded out(in.size());
    ASSERT_EQ(quantize(out.data(), in.data(), uniformScale(e.scale), 1, count, MemoryFormat::HWC, DataType::Int8),
              StatusCode::OK);
    EXPECT_TRUE(out.guardsIntact());
    for (size_t i = 0; i < in.size(); ++i) EXPECT_EQ(out.at<int8_t>(i), e.edges[i % n].second) << in[i];
  }
  // The five scales as a per-channel list: interleaved, and in planes of 40 (a block and a
  // remainder) with three elements past the last plane.
  std::vector<float> list;
  for (const ScaleEdges& e : kScaleEdges) list.push_back(e.scale);
  for (const auto& [format, count] : {std::pair{MemoryFormat::HWC, 200}, std::pair{MemoryFormat::CHW, 203}}) {
    SCOPED_TRACE(count);
    // Elements past the last CHW plane keep input 0 and must come out as canaries.
    std::vector<float> in(static_cast<size_t>(count), 0.0f);
    for (int i = 0; i < count; ++i) {
      const Place p = placeOf(i, count, format);
      if (p.channel < 0) continue;
      const auto& edges = kScaleEdges[static_cast<size_t>(p.channel)].edges;
      // Each channel cycles through the edges of its own scale by its place within the channel.
      in[static_cast<size_t>(i)] = edges[static_cast<size_t>(p.index) % edges.size()].first;
    }
    Guarded out(static_cast<size_t>(count));
    ASSERT_EQ(quantize(out.data(), in.data(), listScale(list), 5, count, format, DataType::Int8), StatusCode::OK);
    EXPECT_TRUE(out.guardsIntact());
    for (int i = 0; i < count; ++i) {
      const Place p = placeOf(i, count, format);
      if (p.channel < 0) {
        EXPECT_EQ(out.bytes()[i], kCanary) << i;
        continue;
      }
      const auto& edges = kScaleEdges[static_cast<size_t>(p.channel)].edges;
      EXPECT_EQ(out.at<int8_t>(static_cast<size_t>(i)), edges[static_cast<size_t>(p.index) % edges.size()].second)
          << "index " << i << " channel " << p.channel;
    }
  }
}

TEST(Dequantize, HandWorkedValuesForOtherScalesAndPerChannelLists) {
  const size_t n = std::size(kBytes);
  for (const auto& [scale, values] : kDequantized) {
    SCOPED_TRACE(scale);
    const int count = static_cast<int>(64 + n);
    std::vector<int8_t> in(static_cast<size_t>(count));
    // Cycling the eight bytes over 72 elements puts each one into the blocks and into the
    // remainder.
    for (size_t i = 0; i < in.size(); ++i) in[i] = kBytes[i % n];
    std::vector<float> out(in.size());
    ASSERT_EQ(dequantize(out.data(), in.data(), uniformScale(scale), 1, count, MemoryFormat::HWC, DataType::Int8),
              StatusCode::OK);
    for (size_t i = 0; i < in.size(); ++i) EXPECT_EQ(bitsOf(out[i]), bitsOf(values[i % n])) << int(in[i]);
  }
  std::vector<float> list;
  for (const auto& d : kDequantized) list.push_back(d.first);
  for (const auto& [format, count] : {std::pair{MemoryFormat::HWC, 200}, std::pair{MemoryFormat::CHW, 203}}) {
    SCOPED_TRACE(count);
    std::vector<int8_t> in(static_cast<size_t>(count));
    // Elements past the last plane get kBytes[0], since placeOf gives them place 0; they must
    // still stay unwritten.
    for (int i = 0; i < count; ++i) in[static_cast<size_t>(i)] = kBytes[static_cast<size_t>(placeOf(i, count, format).index) % n];
    Guarded out(static_cast<size_t>(count) * 4);
    ASSERT_EQ(dequantize(static_cast<float*>(out.data()), in.data(), listScale(list), 5, count, format,
                         DataType::Int8),
              StatusCode::OK);
    EXPECT_TRUE(out.guardsIntact());
    for (int i = 0; i < count; ++i) {
      const Place p = placeOf(i, count, format);
      const size_t at = static_cast<size_t>(i);
      if (p.channel < 0) {
        EXPECT_TRUE(out.untouched(at * 4, at * 4 + 4)) << i;
        continue;
      }
      const std::vector<float>& values = kDequantized[static_cast<size_t>(p.channel)].second;
      EXPECT_EQ(bitsOf(out.at<float>(at)), bitsOf(values[static_cast<size_t>(p.index) % n]))
          << "index " << i << " channel " << p.channel;
    }
  }
}

// The vector body and the remainder give the same bytes: a buffer equals its elements
// converted one at a time.
TEST(Quantize, BlockEqualsElementByElement) {
  std::mt19937 rng(11);
  // Counts around 32 and one long odd count.
  for (int count : {31, 32, 33, 1031}) {
    const std::vector<float> in = randomInputs(rng, count);
    const std::vector<float> list = randomScales(rng, 5);
    for (const Scale& scale : {uniformScale(0.37f), listScale(list)}) {
      std::vector<int8_t> whole(static_cast<size_t>(count)), single(static_cast<size_t>(count));
      ASSERT_EQ(quantize(whole.data(), in.data(), scale, 5, count, MemoryFormat::HWC, DataType::Int8),
                StatusCode::OK);
      for (int i = 0; i < count; ++i) {
        // The HWC layout with 5 channels puts element i on channel i % 5.
        const float s = scale.is_uniform ? scale.scale : list[static_cast<size_t>(i % 5)];
        // Converting one element per call gives the per-element answer the buffer must match.
        quantizePerTensor(&single[static_cast<size_t>(i)], &in[static_cast<size_t>(i)], 1, s);
      }
      EXPECT_EQ(whole, single) << "count " << count;
    }
  }
}

// Outputs of several MiB are produced band by band; the bands must not shift channels,
// and a destination off its alignment must still be written exactly.
TEST(Quantize, LargeBuffersMatchReference) {
  std::mt19937 rng(21);
  // About 5 MB of int8 output.
  const int count = 5'000'003;
  const std::vector<float> in = randomInputs(rng, count);
  const std::vector<float> list = randomScales(rng, 7);
  struct Case {
    Scale scale;
    int channels;
    MemoryFormat format;
  };
  // The CHW case with 3 channels uses the first three list scales. Its planes hold 1666667
  // elements, so elements 5000001 and 5000002 are not converted.
  for (const Case& c : {Case{uniformScale(0.7f), 7, MemoryFormat::HWC}, Case{listScale(list), 7, MemoryFormat::HWC},
                        Case{listScale(list), 3, MemoryFormat::CHW}}) {
    Guarded out(static_cast<size_t>(count) + 1);
    // One byte past the start of the data region, off any wider alignment.
    int8_t* q = static_cast<int8_t*>(out.data()) + 1;
    ASSERT_EQ(quantize(q, in.data(), c.scale, c.channels, count, c.format, DataType::Int8), StatusCode::OK);
    ASSERT_TRUE(out.guardsIntact());
    ASSERT_EQ(out.bytes()[0], kCanary);
    for (int i = 0; i < count; ++i) {
      const int ch = c.scale.is_uniform ? 0 : channelOf(i, c.channels, count, c.format);
      if (ch < 0) {
        // The index is shifted by one because bytes() starts one byte before q.
        ASSERT_EQ(out.bytes()[static_cast<size_t>(i) + 1], kCanary);
        continue;
      }
      const float s = c.scale.is_uniform ? c.scale.scale : list[static_cast<size_t>(ch)];
      ASSERT_EQ(q[i], refQuantize(in[static_cast<size_t>(i)], s)) << "index " << i;
    }
    // And back: dequantising the bytes gives their scaled values.
    const int back = 1'500'007;
    // Four extra bytes for the one-float shift of f.
    Guarded wide(static_cast<size_t>(back) * 4 + 4);
    float* f = static_cast<float*>(wide.data()) + 1;
    ASSERT_EQ(dequantize(f, q, c.scale, c.channels, back, c.format, DataType::Int8), StatusCode::OK);
    ASSERT_TRUE(wide.guardsIntact());
    ASSERT_TRUE(wide.untouched(0, 4));
    for (int i = 0; i < back; ++i) {
      const int ch = c.scale.is_uniform ? 0 : channelOf(i, c.channels, back, c.format);
      // Elements outside the planes are checked only through the guards here, not for their
      // contents.
      if (ch < 0) continue;
      const float s = c.scale.is_uniform ? c.scale.scale : list[static_cast<size_t>(ch)];
      ASSERT_EQ(bitsOf(f[i]), bitsOf(refDequantize(q[i], s))) << "index " << i;
    }
  }
}

TEST(Quantize, PerChannelLayouts) {
  // With input 1.0, each byte equals its channel's scale, so the output reveals which channel each
  // element was given.
  const Scale scale = listScale({1.0f, 2.0f, 4.0f});
  // Interleaved channels: 1, 2, 4 repeating for every count.
  for (int count : {1, 2, 3, 7, 31, 32, 33, 64, 100}) {
    std::vector<float> in(static_cast<size_t>(count), 1.0f);
    std::vector<int8_t> out(static_cast<size_t>(count));
    ASSERT_EQ(quantize(out.data(), in.data(), scale, 3, count, MemoryFormat::HWC, DataType::Int8), StatusCode::OK);
    for (int i = 0; i < count; ++i) EXPECT_EQ(out[static_cast<size_t>(i)], (1 << (i % 3))) << count << " " << i;
  }
  {
    // Planes of 3: elements 0-2, 3-5, 6-8; element 9 is not written.
    std::vector<float> in(10, 1.0f);
    Guarded out(10);
    ASSERT_EQ(quantize(out.data(), in.data(), scale, 3, 10, MemoryFormat::CHW, DataType::Int8), StatusCode::OK);
    const int8_t expected[9] = {1, 1, 1, 2, 2, 2, 4, 4, 4};
    for (size_t i = 0; i < 9; ++i) EXPECT_EQ(out.at<int8_t>(i), expected[i]);
    EXPECT_EQ(out.bytes()[9], kCanary);
    EXPECT_TRUE(out.guardsIntact());
  }
  {
    // count == channels in CHW: element i has channel i.
    std::vector<float> in(3, 1.0f);
    std::vector<int8_t> out(3);
    ASSERT_EQ(quantize(out.data(), in.data(), scale, 3, 3, MemoryFormat::CHW, DataType::Int8), StatusCode::OK);
    EXPECT_EQ(out, (std::vector<int8_t>{1, 2, 4}));
    std::vector<float> back(3);
    ASSERT_EQ(dequantize(back.data(), out.data(), scale, 3, 3, MemoryFormat::CHW, DataType::Int8), StatusCode::OK);
    // Each byte times its own scale again: 1 by 1, 2 by 2 and 4 by 4.
    EXPECT_EQ(back, (std::vector<float>{1.0f, 4.0f, 16.0f}));
  }
}

// Types other than float32 and float16 take the int8 rule.
TEST(Quantize, OtherTypesTakeTheInt8Rule) {
  // At scale 1 these give 2, 0 (a tie that rounds up) and 127 (saturated).
  const std::vector<float> in = {1.5f, -0.5f, 300.0f};
  for (DataType type : {DataType::Int8, DataType::Uint8, DataType::Unset}) {
    std::vector<int8_t> out(3);
    ASSERT_EQ(quantize(out.data(), in.data(), uniformScale(1.0f), 1, 3, MemoryFormat::HWC, type), StatusCode::OK);
    EXPECT_EQ(out, (std::vector<int8_t>{2, 0, 127}));
    std::vector<float> back(3);
    ASSERT_EQ(dequantize(back.data(), out.data(), uniformScale(0.5f), 1, 3, MemoryFormat::HWC, type),
              StatusCode::OK);
    // Each byte times 0.5: 2 gives 1, 0 gives 0 and 127 gives 63.5.
    EXPECT_EQ(back, (std::vector<float>{1.0f, 0.0f, 63.5f}));
  }
}

TEST(Quantize, Float32IsAPlainCopyWhateverTheScale) {
  std::mt19937 rng(3);
  std::vector<float> in = randomInputs(rng, 77);
  in[5] = floatOf(0x7f800001);  // signalling NaN kept bit for bit
  // The test expects an empty per-channel list with 3 channels to be accepted for float32, unlike
  // the int8 path, which refuses short lists.
  const Scale empty = listScale({});  // per-channel but unused
  for (int count : {0, 1, 77}) {
    // Sized for 77 floats whatever the count, so bytes past count can be checked as untouched.
    Guarded q(77 * 4), d(77 * 4);
    ASSERT_EQ(quantize(q.data(), in.data(), empty, 3, count, MemoryFormat::CHW, DataType::Float32), StatusCode::OK);
    ASSERT_EQ(dequantize(static_cast<float*>(d.data()), in.data(), empty, 3, count, MemoryFormat::HWC,
                         DataType::Float32),
              StatusCode::OK);
    const size_t bytes = static_cast<size_t>(count) * 4;
    // memcmp compares raw bytes, so the NaN payloads must be copied exactly.
    EXPECT_EQ(std::memcmp(q.bytes(), in.data(), bytes), 0);
    EXPECT_EQ(std::memcmp(d.bytes(), in.data(), bytes), 0);
    EXPECT_TRUE(q.untouched(bytes, 77 * 4));
    EXPECT_TRUE(q.guardsIntact() && d.guardsIntact());
  }
}

TEST(Quantize, NegativeCountWritesNothing) {
  const float in[1] = {1.0f};
  for (DataType type : {DataType::Float32, DataType::Float16, DataType::Int8}) {
    for (const Scale& scale : {uniformScale(1.0f), listScale({1.0f, 2.0f})}) {
      Guarded q(8), d(8);
      // A negative count is expected to return OK and write nothing, for every data type and both
      // scale kinds.
      EXPECT_EQ(quantize(q.data(), in, scale, 2, -5, MemoryFormat::HWC, type), StatusCode::OK);
      EXPECT_EQ(dequantize(static_cast<float*>(d.data()), in, scale, 2, -5, MemoryFormat::CHW, type),
                StatusCode::OK);
      EXPECT_TRUE(q.untouched(0, 8) && d.untouched(0, 8) && q.guardsIntact() && d.guardsIntact());
    }
  }
}

// A per-channel list shorter than the channel count (one scale per original channel
// with a channel sequence extent above 1) is refused before anything is read or written.
TEST(Quantize, ShortPerChannelListIsRefused) {
  const Scale shortList = listScale({1.0f, 2.0f, 4.0f});
  std::vector<float> in(64, 1.0f);
  std::vector<int8_t> raw(64, 1);
  for (MemoryFormat format : {MemoryFormat::HWC, MemoryFormat::CHW}) {
    for (int channels : {4, 6}) {
      Guarded q(64), d(64 * 4);
      // Records the log messages emitted while it is alive; each call is expected to log one
      // error.
      testing::LogCapture log;
      EXPECT_EQ(quantize(q.data(), in.data(), shortList, channels, 64, format, DataType::Int8),
                StatusCode::Model_InvalidScaleValue);
      EXPECT_EQ(dequantize(static_cast<float*>(d.data()), raw.data(), shortList, channels, 64, format,
                           DataType::Int8),
                StatusCode::Model_InvalidScaleValue);
      EXPECT_TRUE(q.untouched(0, 64) && d.untouched(0, 64 * 4));
      const std::string msg = "Per-channel scale list has 3 entries for " + std::to_string(channels) + " channels";
      // Two identical messages, one from each call.
      EXPECT_EQ(log.texts(spdlog::level::err), (std::vector<std::string>{msg, msg}));
    }
  }
  // No channels at all cannot index a list either.
  Guarded q(64);
  testing::LogCapture log;
  // A per-channel scale with zero channels is refused with its own message.
  EXPECT_EQ(quantize(q.data(), in.data(), shortList, 0, 64, MemoryFormat::HWC, DataType::Int8),
            StatusCode::Model_InvalidScaleValue);
  EXPECT_EQ(log.texts(spdlog::level::err),
            (std::vector<std::string>{"Invalid channel count for a per-channel scale: 0"}));
  EXPECT_TRUE(q.untouched(0, 64));
  // A list at least as long as the channels is used; a uniform scale needs no list.
  std::vector<int8_t> out(64);
  // Two channels with a three-entry list is accepted; element 1 is channel 1, and 1.0 times 2
  // gives 2.
  EXPECT_EQ(quantize(out.data(), in.data(), shortList, 2, 64, MemoryFormat::HWC, DataType::Int8), StatusCode::OK);
  EXPECT_EQ(out[1], 2);
  // A uniform scale is used whatever the channel count: 1.0 times 3 gives 3 at the last element.
  EXPECT_EQ(quantize(out.data(), in.data(), uniformScale(3.0f), 9, 64, MemoryFormat::CHW, DataType::Int8),
            StatusCode::OK);
  EXPECT_EQ(out[63], 3);
}

// ---------------------------------------------------------------------------------------
// float16

bool isHalfNan(uint16_t h) { return (h & 0x7c00) == 0x7c00 && (h & 0x3ff) != 0; }

// The compiler's software conversion (round to nearest even); NaNs as the converter
// makes them: sign, quiet bit, upper mantissa bits.
uint16_t refHalf(uint32_t x) {
  // A float NaN becomes a half with the same sign, an all-ones exponent, the quiet bit set and the
  // top ten mantissa bits. Every other value goes through the software half conversion.
  if ((x & 0x7f800000u) == 0x7f800000u && (x & 0x7fffffu) != 0) {
    return static_cast<uint16_t>(((x >> 16) & 0x8000u) | 0x7e00u | ((x & 0x7fffffu) >> 13));
  }
  return testing::halfOfFloat(floatOf(x));
}

uint32_t refWiden(uint16_t h) {
  // A half NaN widens to a float with the same sign, an all-ones exponent and its payload shifted
  // up 13 bits, with no quiet bit added. Every other half widens through the software conversion.
  if (isHalfNan(h)) return (static_cast<uint32_t>(h & 0x8000u) << 16) | 0x7f800000u | ((h & 0x3ffu) << 13);
  return bitsOf(testing::floatOfHalf(h));
}

TEST(Float16, EdgePatterns) {
  struct Case {
    uint32_t in;
    uint16_t out;
  };
  // 65504 is the largest finite half and the next step would be 65536. 65520 lies exactly halfway,
  // and the tie goes to the even pattern, which is infinity, while 65519 stays finite.
  const Case kCases[] = {
      {bitsOf(65519.0f), 0x7bff},
      {bitsOf(65520.0f), 0x7c00},
      {bitsOf(-65520.0f), 0xfc00},
      {bitsOf(65504.0f), 0x7bff},
      {bitsOf(std::ldexp(1.0f, -24)), 0x0001},
      {bitsOf(std::ldexp(1.0f, -25)), 0x0000},
      {bitsOf(-std::ldexp(1.0f, -25)), 0x8000},
      {bitsOf(std::ldexp(1.5f, -25)), 0x0001},  // above half the smallest subnormal
      {bitsOf(std::ldexp(3.0f, -25)), 0x0002},  // tie between 1 and 2 subnormal units: even
      {bitsOf(std::ldexp(1.0f, -14)), 0x0400},  // smallest normal
      {bitsOf(std::ldexp(1023.0f, -24)), 0x03ff},
      {bitsOf(1.0f + std::ldexp(1.0f, -11)), 0x3c00},  // tie to even (down)
      {bitsOf(1.0f + std::ldexp(3.0f, -11)), 0x3c02},  // tie to even (up)
      {0x7f800000u, 0x7c00},
      {0xff800000u, 0xfc00},
      {0x7fc00000u, 0x7e00},
      {0xffc00001u, 0xfe00},
      {0x7f800001u, 0x7e00},  // signalling NaN: quiet bit set, low payload dropped
      {0x7fa00000u, 0x7f00},  // upper payload bits kept
      {0x80000000u, 0x8000},
  };
  const int n = static_cast<int>(std::size(kCases));
  const int count = 16 + n;  // vector blocks of 8 and a remainder
  std::vector<uint32_t> in(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) in[static_cast<size_t>(i)] = kCases[i % n].in;
  // Two bytes per half.
  Guarded out(static_cast<size_t>(count) * 2);
  // The bit patterns are passed as floats, so exact NaN payloads reach the kernel.
  ASSERT_EQ(quantize(out.data(), reinterpret_cast<const float*>(in.data()), uniformScale(1.0f), 1, count,
                     MemoryFormat::HWC, DataType::Float16),
            StatusCode::OK);
  EXPECT_TRUE(out.guardsIntact());
  for (int i = 0; i < count; ++i) {
    EXPECT_EQ(out.at<uint16_t>(static_cast<size_t>(i)), kCases[i % n].out)
        << std::hex << "input 0x" << kCases[i % n].in << " at " << std::dec << i;
  }
}

TEST(Float16, RandomPatternsMatchReferenceInBlocksAndAlone) {
  std::mt19937 rng(5);
  // Counts around the 8-element block and two long odd counts.
  for (int count : {0, 1, 7, 8, 9, 100, 1031, 100001}) {
    std::vector<uint32_t> in(static_cast<size_t>(count));
    for (auto& x : in) x = rng();
    Guarded out(static_cast<size_t>(count) * 2);
    float32ToFloat16Block(static_cast<uint16_t*>(out.data()), reinterpret_cast<const float*>(in.data()), count);
    ASSERT_TRUE(out.guardsIntact()) << count;
    for (int i = 0; i < count; ++i) {
      const uint32_t x = in[static_cast<size_t>(i)];
      uint16_t alone = 0;
      // Each value converted on its own must match, covering the single-element path.
      float32ToFloat16Block(&alone, reinterpret_cast<const float*>(&x), 1);
      ASSERT_EQ(out.at<uint16_t>(static_cast<size_t>(i)), refHalf(x)) << std::hex << "input 0x" << x;
      ASSERT_EQ(alone, refHalf(x)) << std::hex << "input 0x" << x;
    }
  }
}

// Every binary16 pattern widens exactly, NaN payloads and signs included, whether it
// falls in a vector block or in the remainder.
TEST(Float16, EveryPatternWidensExactly) {
  constexpr int kCount = 65536 + 5;
  std::vector<uint16_t> in(kCount);
  // 40503 is odd, so multiplying by it is a bijection mod 65536. The first 65536 indices hit every
  // 16-bit pattern once, and the last five repeat the first five.
  for (int i = 0; i < kCount; ++i) in[static_cast<size_t>(i)] = static_cast<uint16_t>(static_cast<uint32_t>(i) * 40503u);
  for (int offset : {0, 3}) {  // shifts which patterns land in the remainder
    const int count = kCount - offset;
    Guarded out(static_cast<size_t>(count) * 4);
    // The expected bits ignore both the scale of 7 and the layout: widening is exact.
    ASSERT_EQ(dequantize(static_cast<float*>(out.data()), in.data() + offset, uniformScale(7.0f), 1, count,
                         MemoryFormat::CHW, DataType::Float16),
              StatusCode::OK);
    ASSERT_TRUE(out.guardsIntact());
    for (int i = 0; i < count; ++i) {
      const uint16_t h = in[static_cast<size_t>(i + offset)];
      ASSERT_EQ(out.at<uint32_t>(static_cast<size_t>(i)), refWiden(h)) << std::hex << "half 0x" << h;
    }
  }
  // Every 1021st pattern is also widened on its own.
  for (uint32_t h = 0; h < 65536; h += 1021) {
    const auto half = static_cast<uint16_t>(h);
    float one = 0;
    float16ToFloat32Block(&one, &half, 1);
    EXPECT_EQ(bitsOf(one), refWiden(half));
  }
}

TEST(Float16, LargeBuffersMatchReference) {
  std::mt19937 rng(8);
  const int count = 2'100'003;
  std::vector<uint32_t> in(static_cast<size_t>(count));
  for (auto& x : in) x = rng();
  // Two extra bytes for the one-half shift of h.
  Guarded half(static_cast<size_t>(count) * 2 + 2);
  uint16_t* h = static_cast<uint16_t*>(half.data()) + 1;
  float32ToFloat16Block(h, reinterpret_cast<const float*>(in.data()), count);
  ASSERT_TRUE(half.guardsIntact() && half.untouched(0, 2));
  for (int i = 0; i < count; ++i) ASSERT_EQ(h[i], refHalf(in[static_cast<size_t>(i)])) << i;
  Guarded wide(static_cast<size_t>(count) * 4 + 4);
  float* f = static_cast<float*>(wide.data()) + 1;
  float16ToFloat32Block(f, h, count);
  ASSERT_TRUE(wide.guardsIntact() && wide.untouched(0, 4));
  for (int i = 0; i < count; ++i) ASSERT_EQ(bitsOf(f[i]), refWiden(h[i])) << i;
}

// Narrowing after widening gives the pattern back for every non-NaN half.
TEST(Float16, RoundTripOfEveryFiniteAndInfinitePattern) {
  // All halves except the 2046 NaN patterns, leaving 63490.
  std::vector<uint16_t> halves;
  for (uint32_t h = 0; h < 65536; ++h) {
    if (!isHalfNan(static_cast<uint16_t>(h))) halves.push_back(static_cast<uint16_t>(h));
  }
  const int count = static_cast<int>(halves.size());
  std::vector<float> wide(halves.size());
  std::vector<uint16_t> back(halves.size());
  ASSERT_EQ(dequantize(wide.data(), halves.data(), uniformScale(1.0f), 1, count, MemoryFormat::HWC,
                       DataType::Float16),
            StatusCode::OK);
  ASSERT_EQ(quantize(back.data(), wide.data(), uniformScale(1.0f), 1, count, MemoryFormat::HWC, DataType::Float16),
            StatusCode::OK);
  EXPECT_EQ(back, halves);
}

}  // namespace
}  // namespace norvalis
