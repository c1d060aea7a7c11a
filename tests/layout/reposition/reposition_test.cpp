/*
 * Exercises the routines that move data between user layout and NPU layout. copyByReposRuns
 * executes a plan of runs and can zero-fill gaps. repositionInput writes user data, HWC or CHW, as
 * NPU elements or as floats quantised to the NPU type, into an NPU buffer, and repositionOutput
 * gathers it back. Fixtures build ReposInfo records and canary-filled, guarded buffers, so each
 * test can tell written elements from untouched ones and catch writes past either end. Covered are
 * input layouts, NPU element widths, lossless round trips, output gathering, refusals and tracing.
 */
#include "vekton/layout/reposition.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>

#include "basekit/float16.h"
#include "basekit/tracer.h"
#include "device/trace_file.h"
#include "layout/reposition/fixtures.h"
#include "support/log_capture.h"

namespace norvalis {
namespace {

using namespace norvalis::testing;
using DT = kvf::DataType;
using RT = kvf::RepositionType;

// ---------------------------------------------------------------------------------
// copyByReposRuns

template <typename T>
class CopyByReposRuns : public ::testing::Test {};
using Widths = ::testing::Types<int8_t, uint16_t, uint32_t>;
// Plans run over 1-, 2- and 4-byte elements, so offsets that ignore the element width would show
// up.
TYPED_TEST_SUITE(CopyByReposRuns, Widths);

// total is the destination length in elements; zero fill never reaches past it.
struct PlanCase {
  const char* name;
  ReposRuns plan;
  int32_t total;
};

// What a plan must leave: with zero filling every position from the first run's
// destination to `total` that no run covers is zero, everything else keeps its bytes.
template <typename T>
void expectPlan(const PlanCase& c, bool zeroFill) {
  SCOPED_TRACE(std::string(c.name) + (zeroFill ? ", zero fill" : ""));
  // Every plan below reads sources below 32, so a 64-entry ramp is enough.
  const std::vector<T> src = ramp<T>(64);
  Guarded<T> dst(static_cast<size_t>(c.total));
  copyByReposRuns(dst.data(), src.data(), c.plan, zeroFill, c.total);
  std::vector<bool> covered(dst.size(), false), zero(dst.size(), false);
  std::vector<T> want(dst.size());
  // The zero range starts at the first run's destination, not at 0; with no runs, no position is
  // zeroed.
  if (zeroFill && !c.plan.dst.empty())
    for (int32_t i = c.plan.dst[0]; i < c.total; ++i) zero[static_cast<size_t>(i)] = true;
  for (size_t r = 0; r < c.plan.num.size(); ++r)
    for (int32_t k = 0; k < c.plan.num[r]; ++k) {
      const auto at = static_cast<size_t>(c.plan.dst[r] + k);
      covered[at] = true;
      want[at] = src[static_cast<size_t>(c.plan.src[r] + k)];
    }
  for (size_t i = 0; i < dst.size(); ++i) {
    // A copied position takes precedence over the zero range, because a later gap may span an
    // earlier run.
    if (covered[i]) {
      EXPECT_EQ(dst.at(i), want[i]) << "position " << i;
    } else if (zero[i]) {
      EXPECT_EQ(dst.at(i), T{0}) << "position " << i;
    } else {
      // Anything neither copied nor zeroed must still hold the canary.
      EXPECT_TRUE(dst.isCanary(i)) << "position " << i;
    }
  }
  EXPECT_TRUE(dst.guardsIntact());
}

TYPED_TEST(CopyByReposRuns, WritesRunsAndFillsOnlyTheGaps) {
  // In the first case, runs cover 1..3, 6..8 and 12..13 of 16. With zero fill, positions 4, 5,
  // 9..11, 14 and 15 become 0, while position 0, before the first run, keeps its canary.
  const PlanCase cases[] = {
      {"ascending runs with gaps before, between and after", {{0, 3, 6}, {3, 3, 2}, {1, 6, 12}}, 16},
      {"last run ends at the total", {{0, 4}, {4, 4}, {0, 4}}, 8},
      // The next run starts inside the current one: no fill of negative length.
      {"overlapping destinations", {{0, 4}, {4, 4}, {0, 2}}, 10},
      // Channel blocks with more channels than the PE width: destinations step back.
      {"destinations that step back", {{0, 4, 8, 12}, {4, 4, 4, 4}, {0, 8, 4, 12}}, 16},
      // The same with a reshaped width: a later gap spans an earlier run.
      {"gap over an earlier run",
       {{0, 4, 8, 12, 16, 20, 24, 28}, {4, 4, 4, 4, 4, 4, 4, 4}, {0, 16, 4, 20, 8, 24, 12, 28}},
       36},
      {"no runs", {{}, {}, {}}, 8},
  };
  // Each plan runs twice, without and then with zero fill.
  for (const PlanCase& c : cases) {
    expectPlan<TypeParam>(c, false);
    expectPlan<TypeParam>(c, true);
  }
}

// ---------------------------------------------------------------------------------
// Input layouts: every path, over canary-filled NPU buffers, through the 1-byte
// variant and through the float32 path that quantises first (scale 1).

constexpr int8_t C = static_cast<int8_t>(kCanary);

struct LayoutCase {
  const char* name;
  ReposInfo info;
  MemoryFormat format;
  std::vector<int> seqlen;
  std::vector<int8_t> user;  // in `format`
  std::vector<int8_t> npu;   // expected; C marks bytes that stay untouched
};

// Inclusive at both ends: seq(1, 4) is 1, 2, 3, 4.
std::vector<int8_t> seq(int from, int to) {
  std::vector<int8_t> v;
  for (int i = from; i <= to; ++i) v.push_back(static_cast<int8_t>(i));
  return v;
}
std::vector<int8_t> cat(std::initializer_list<std::vector<int8_t>> parts) {
  std::vector<int8_t> v;
  for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
  return v;
}

// geometry takes nine values: original, reshaped and NPU height, width and channel. record adds
// the PE size, the direction (true for input), the NPU type and, optionally, the reposition kind
// and container runs.
std::vector<LayoutCase> inputLayouts() {
  const std::vector<int8_t> z3{0, 0, 0}, c3{C, C, C};
  std::vector<LayoutCase> cases;
  // NPU rows hold 4 pixels of 3 channels, so each row's 9 bytes are followed by 3 of padding. The
  // two cases differ only in the reshaped geometry, and only the one whose reshaped row differs
  // from the original zero-fills that padding.
  cases.push_back({"padded rows, zero fill", record(geometry(2, 3, 3, 2, 4, 3, 2, 4, 3), 4, true, DT::Int8),
                   MemoryFormat::HWC, {1, 1, 1}, seq(1, 18), cat({seq(1, 9), z3, seq(10, 18), z3})});
  cases.push_back({"padded rows, no zero fill", record(geometry(2, 3, 3, 2, 3, 3, 2, 4, 3), 4, true, DT::Int8),
                   MemoryFormat::HWC, {1, 1, 1}, seq(1, 18), cat({seq(1, 9), c3, seq(10, 18), c3})});
  // The channel-plane form of the same ramp over 6 pixels and 3 channels must give the same NPU
  // bytes as the HWC input.
  cases.push_back({"padded rows from channel planes", record(geometry(2, 3, 3, 2, 4, 3, 2, 4, 3), 4, true, DT::Int8),
                   MemoryFormat::CHW, {1, 1, 1}, toPlanes(seq(1, 18), 6, 3),
                   cat({seq(1, 9), z3, seq(10, 18), z3})});
  // Two reshaped rows of one pixel: Wr * Cr != Wo * Co.
  cases.push_back({"channel blocks, zero fill", record(geometry(1, 2, 2, 2, 1, 2, 1, 2, 4), 4, true, DT::Int8),
                   MemoryFormat::HWC, {1, 1, 1}, seq(1, 4), {1, 2, 0, 0, 3, 4, 0, 0}});
  // The reshaped geometry equals the original, so there is no zero fill and the padding keeps its
  // canaries.
  cases.push_back({"channel blocks, no zero fill", record(geometry(1, 2, 2, 1, 2, 2, 1, 2, 4), 4, true, DT::Int8),
                   MemoryFormat::HWC, {1, 1, 1}, seq(1, 4), {1, 2, C, C, 3, 4, C, C}});
  // Eight channels in blocks of four over a reshaped width of four pixels.
  cases.push_back({"channel blocks wider than the PE, zero fill",
                   record(geometry(2, 2, 8, 1, 4, 8, 1, 4, 8), 4, true, DT::Int8), MemoryFormat::HWC, {1, 1, 1},
                   seq(1, 32),
                   cat({seq(1, 4), seq(9, 12), seq(17, 20), seq(25, 28), seq(5, 8), seq(13, 16), seq(21, 24),
                        seq(29, 32)})});
  // Extents [3, 1, 1] make three items; each 4-byte user item starts at a multiple of the 8-byte
  // NPU item.
  cases.push_back({"three items, each at its NPU item", record(geometry(1, 2, 2, 1, 2, 2, 1, 2, 4), 4, true, DT::Int8),
                   MemoryFormat::HWC, {3, 1, 1}, seq(1, 12),
                   {1, 2, C, C, 3, 4, C, C, 5, 6, C, C, 7, 8, C, C, 9, 10, C, C, 11, 12, C, C}});
  // Ten channels (5 * 2) with PE 4 give ceil(10 / 4) = 3 blocks of 2 pixels * 4 bytes; the last
  // block holds channels 8 and 9 and zero-fills the rest.
  cases.push_back({"runtime sequential, ten channels in blocks of four",
                   record(geometry(1, 2, 5, 1, 2, 5, 1, 2, 5), 4, true, DT::Int8, RT::RuntimeSequential),
                   MemoryFormat::HWC, {1, 1, 2}, seq(1, 20),
                   cat({seq(1, 4), seq(11, 14), seq(5, 8), seq(15, 18), {9, 10, 0, 0, 19, 20, 0, 0}})});
  // A zero channel extent leaves nothing to move, so all 8 NPU bytes keep their canary.
  cases.push_back({"runtime sequential without channels",
                   record(geometry(1, 2, 5, 1, 2, 5, 1, 2, 5), 4, true, DT::Int8, RT::RuntimeSequential),
                   MemoryFormat::HWC, {1, 1, 0}, {}, std::vector<int8_t>(8, C)});
  // The plan is one run over the whole item, so HWC input comes through unchanged.
  cases.push_back({"one run: converted in place", record(geometry(4, 4, 3, 4, 4, 3, 4, 4, 3), 4, true, DT::Int8),
                   MemoryFormat::HWC, {1, 1, 1}, seq(1, 48), seq(1, 48)});
  cases.push_back({"one run from channel planes: interleaved in place",
                   record(geometry(4, 4, 3, 4, 4, 3, 4, 4, 3), 4, true, DT::Int8), MemoryFormat::CHW, {1, 1, 1},
                   toPlanes(seq(1, 48), 16, 3), seq(1, 48)});
  // With NPUReposition the reshaped and NPU geometry play no part; CHW input is only interleaved
  // into HWC, 2 * 3 * 4 = 24 bytes.
  cases.push_back({"NPU reposition from channel planes: interleaved only",
                   record(geometry(2, 3, 4, 1, 1, 1, 1, 1, 1), 4, true, DT::Int8, RT::NPUReposition),
                   MemoryFormat::CHW, {1, 1, 1}, toPlanes(seq(1, 24), 6, 4), seq(1, 24)});
  // An Efficient record with its own runs sends user 0..2 to NPU 4..6 and user 3..5 to NPU 0..2;
  // bytes 3 and 7 lie outside every run and keep their canaries.
  cases.push_back({"container plan", record(geometry(1, 1, 6, 1, 1, 6, 1, 1, 8), 4, true, DT::Int8, RT::Efficient,
                                           {ReposRuns{{0, 3}, {3, 3}, {4, 0}}}),
                   MemoryFormat::HWC, {1, 1, 1}, seq(1, 6), {4, 5, 6, C, 1, 2, 3, C}});
  return cases;
}

// Each case runs twice: the int8 overload copies bytes, and the float overload, called through
// void*, converts to the record's NPU type first. Both must give the same bytes and leave the
// guards intact.
TEST(RepositionInput, EveryLayoutOverCanaries) {
  for (const LayoutCase& c : inputLayouts()) {
    SCOPED_TRACE(c.name);
    Guarded<int8_t> raw(c.npu.size());
    EXPECT_EQ(repositionInput(raw.data(), c.user.data(), c.info, c.format, c.seqlen), StatusCode::OK);
    Guarded<int8_t> converted(c.npu.size());
    std::vector<float> user(c.user.begin(), c.user.end());
    EXPECT_EQ(repositionInput(static_cast<void*>(converted.data()), user.data(), c.info, c.format, c.seqlen),
              StatusCode::OK);
    for (const Guarded<int8_t>* out : {&raw, &converted}) {
      EXPECT_EQ(out->values(), c.npu);
      EXPECT_TRUE(out->guardsIntact());
    }
  }
}

// The same padded layout with float32 NPU data must match the expected values exactly, and with
// float16 NPU data their conversion bit for bit.
TEST(RepositionInput, WidthsAndTypesGiveTheSameLayout) {
  // Padded rows with zero fill, from channel planes, as float32, float16 and int8.
  const BufferInfo b = geometry(2, 3, 3, 2, 4, 3, 2, 4, 3);
  const std::vector<float> planes = toPlanes(ramp<float>(18), 6, 3);
  const std::vector<float> want = {1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 0, 10, 11, 12, 13, 14, 15, 16, 17, 18, 0, 0, 0};
  {
    Guarded<float> f32(24);
    EXPECT_EQ(repositionInput(static_cast<void*>(f32.data()), planes.data(), record(b, 4, true, DT::Float32),
                              MemoryFormat::CHW, {1, 1, 1}),
              StatusCode::OK);
    EXPECT_EQ(f32.values(), want);
    EXPECT_TRUE(f32.guardsIntact());
  }
  Guarded<uint16_t> f16(24);
  EXPECT_EQ(repositionInput(static_cast<void*>(f16.data()), planes.data(), record(b, 4, true, DT::Float16),
                            MemoryFormat::CHW, {1, 1, 1}),
            StatusCode::OK);
  // The expected half-precision bits are basekit's float32-to-float16 conversion of each expected
  // value's float32 bit pattern.
  for (size_t i = 0; i < 24; ++i) {
    uint32_t bits;
    std::memcpy(&bits, &want[i], 4);
    EXPECT_EQ(f16.at(i), basekit::float32ToFloat16Bits(bits)) << i;
  }
  EXPECT_TRUE(f16.guardsIntact());
}

// ---------------------------------------------------------------------------------
// Round trips of lossless data: input, then output, gives the user data back.

struct TripCase {
  const char* name;
  BufferInfo geometry;
  int32_t pe;
  RT kind;
  std::vector<int> seqlen;
  std::vector<ReposRuns> inRuns, outRuns;  // for container plans
};

// NPU buffer size in elements. RuntimeSequential rounds the extended channels up to whole PE
// blocks, and NPUReposition packs the extended item without padding. Every other kind multiplies
// the NPU item by each extent. Worked for geometry 2, 3, 5 with extents [1, 2, 2]: c = 10, h = 2
// and w = 6, giving 3 * 2 * 6 * 4 = 144.
int64_t npuElements(const ReposInfo& in, const std::vector<int>& s) {
  const BufferInfo& b = in.buffer_info;
  const int64_t h = int64_t{b.original_height} * s[0], w = int64_t{b.original_width} * s[1],
                c = int64_t{b.original_channel} * s[2];
  if (in.reposition_type == RT::RuntimeSequential) return (c + in.pe_size - 1) / in.pe_size * h * w * in.pe_size;
  if (in.reposition_type == RT::NPUReposition) return h * w * c;
  return int64_t{s[0]} * s[1] * s[2] * b.height * b.width * b.channel;
}

// Writes random lossless user data into the NPU layout and reads it back. Then it sends the
// resulting NPU elements through the raw-element overloads the other way round, output first,
// checking that every written NPU position is reproduced.
template <typename Npu>
void roundTrip(const TripCase& c, DT type, MemoryFormat format) {
  SCOPED_TRACE(std::string(c.name) + ", type " + std::to_string(static_cast<int>(type)) + ", format " +
               std::to_string(static_cast<int>(format)));
  const ReposInfo in = record(c.geometry, c.pe, true, type, c.kind, c.inRuns);
  const ReposInfo out = record(c.geometry, c.pe, false, type, c.kind, c.outRuns);
  const int64_t total =
      int64_t{c.geometry.original_height} * c.geometry.original_width * c.geometry.original_channel * c.seqlen[0] *
      c.seqlen[1] * c.seqlen[2];
  std::vector<float> user(static_cast<size_t>(total));
  // A fixed seed keeps each run's data the same.
  std::mt19937 rng(7);
  // Integers in [-100, 100] are exact in int8 and in float16; float32 also gets a fraction k /
  // 1024 with k below 1000, which float32 holds exactly.
  for (float& v : user) {
    v = static_cast<float>(static_cast<int>(rng() % 201) - 100);
    if (type == DT::Float32) v += static_cast<float>(rng() % 1000) / 1024.0f;
  }
  // Guards around a buffer of exactly npuElements make any write past the computed size fail
  // guardsIntact.
  Guarded<Npu> npu(static_cast<size_t>(npuElements(in, c.seqlen)));
  ASSERT_EQ(repositionInput(static_cast<void*>(npu.data()), user.data(), in, format, c.seqlen), StatusCode::OK);
  EXPECT_TRUE(npu.guardsIntact());
  Guarded<float> back(user.size());
  // The output record reads the same NPU buffer back, and the float result must equal the original
  // exactly.
  ASSERT_EQ(repositionOutput(back.data(), npu.data(), out, format, c.seqlen), StatusCode::OK);
  EXPECT_EQ(back.values(), user);
  EXPECT_TRUE(back.guardsIntact());

  // The same bytes through the variants that move NPU elements as they are.
  const std::vector<Npu> raw = npu.values();
  // The raw pass gathers NPU elements into user order as they are, then writes them back into a
  // fresh canary buffer.
  Guarded<Npu> again(raw.size());
  std::vector<Npu> userRaw(user.size());
  ASSERT_EQ(repositionOutput(userRaw.data(), raw.data(), out, format, c.seqlen), StatusCode::OK);
  ASSERT_EQ(repositionInput(again.data(), userRaw.data(), in, format, c.seqlen), StatusCode::OK);
  for (size_t i = 0; i < raw.size(); ++i) {
    // Positions the first pass left as canary are padding outside the plan, so they are skipped.
    if (npu.isCanary(i)) continue;
    EXPECT_EQ(again.at(i), raw[i]) << "NPU position " << i;
  }
}

TEST(Reposition, InputThenOutputGivesTheDataBack) {
  // Each case runs with float32, float16 and int8 NPU data in both formats. In the container plan,
  // the input runs send user 0..2 to NPU 0..2 and user 3..5 to NPU 4..6, and the output runs read
  // those positions back with src and dst swapped.
  const std::vector<TripCase> cases = {
      {"channel blocks", geometry(2, 3, 2, 2, 3, 2, 2, 3, 4), 4, RT::Default, {1, 1, 1}, {}, {}},
      {"channel blocks, zero fill", geometry(2, 3, 2, 1, 6, 2, 1, 6, 4), 4, RT::Default, {1, 1, 1}, {}, {}},
      {"channel blocks, one NPU channel", geometry(2, 3, 4, 2, 3, 4, 1, 48, 1), 4, RT::Default, {1, 1, 1}, {}, {}},
      {"channel blocks wider than the PE", geometry(2, 2, 8, 2, 2, 8, 2, 2, 8), 4, RT::Default, {1, 1, 1}, {}, {}},
      {"channel blocks over a reshaped width", geometry(2, 2, 8, 1, 4, 8, 1, 4, 8), 4, RT::Default, {1, 1, 1}, {},
       {}},
      {"columns folded into channels", geometry(2, 4, 2, 2, 2, 8, 2, 2, 8), 8, RT::Default, {1, 1, 1}, {}, {}},
      {"channels spread over columns", geometry(2, 2, 6, 2, 4, 4, 2, 4, 4), 4, RT::Default, {1, 1, 1}, {}, {}},
      {"several items", geometry(2, 3, 2, 2, 3, 2, 2, 3, 4), 4, RT::Default, {2, 1, 2}, {}, {}},
      {"runtime sequential", geometry(2, 3, 5, 2, 3, 5, 2, 3, 5), 4, RT::RuntimeSequential, {1, 2, 2}, {}, {}},
      {"NPU reposition", geometry(3, 4, 5, 1, 1, 1, 1, 1, 1), 4, RT::NPUReposition, {1, 1, 1}, {}, {}},
      {"one run", geometry(4, 4, 3, 4, 4, 3, 4, 4, 3), 3, RT::Default, {1, 1, 1}, {}, {}},
      {"container plan", geometry(1, 2, 3, 1, 2, 3, 1, 2, 4), 4, RT::EfficientInterleave, {1, 1, 1},
       {ReposRuns{{0, 3}, {3, 3}, {0, 4}}}, {ReposRuns{{0, 4}, {3, 3}, {0, 3}}}},
  };
  for (const TripCase& c : cases) {
    for (MemoryFormat format : {MemoryFormat::HWC, MemoryFormat::CHW}) {
      roundTrip<uint32_t>(c, DT::Float32, format);
      roundTrip<uint16_t>(c, DT::Float16, format);
      roundTrip<int8_t>(c, DT::Int8, format);
    }
  }
}

TEST(RepositionOutput, GathersOnlyThePlanPositions) {
  // Padding of the NPU buffer never reaches the user data.
  const ReposInfo out = record(geometry(1, 2, 2, 1, 2, 2, 1, 2, 4), 4, false, DT::Int8);
  const std::vector<int8_t> npu = {1, 2, 99, 99, 3, 4, 99, 99};
  Guarded<float> user(4);
  ASSERT_EQ(repositionOutput(user.data(), npu.data(), out, MemoryFormat::HWC, {1, 1, 1}), StatusCode::OK);
  EXPECT_EQ(user.values(), (std::vector<float>{1, 2, 3, 4}));
  Guarded<float> planes(4);
  ASSERT_EQ(repositionOutput(planes.data(), npu.data(), out, MemoryFormat::CHW, {1, 1, 1}), StatusCode::OK);
  // CHW output lists channel 0 of both pixels (1, 3) before channel 1 (2, 4).
  EXPECT_EQ(planes.values(), (std::vector<float>{1, 3, 2, 4}));
  EXPECT_TRUE(user.guardsIntact() && planes.guardsIntact());
}

// ---------------------------------------------------------------------------------
// Refusals

TEST(Reposition, RefusesWhatItCannotConvert) {
  const std::vector<float> user(48, 1.0f);
  // An NPU type without a layout routine, when the layout step runs: dst untouched.
  const ReposInfo u8in = record(geometry(2, 3, 3, 2, 4, 3, 2, 4, 3), 4, true, DT::Uint8);
  const ReposInfo u8out = record(geometry(2, 3, 2, 2, 3, 2, 2, 3, 4), 4, false, DT::Uint8);
  // Both destinations start as canaries; each refusal below must leave every element untouched.
  Guarded<int8_t> npu(24);
  Guarded<float> back(12);
  {
    LogCapture log;
    EXPECT_EQ(repositionInput(static_cast<void*>(npu.data()), user.data(), u8in, MemoryFormat::HWC, {1, 1, 1}),
              StatusCode::Model_InvalidNPUDtype);
    EXPECT_EQ(repositionOutput(back.data(), npu.data(), u8out, MemoryFormat::HWC, {1, 1, 1}),
              StatusCode::Model_InvalidNPUDtype);
    // A refused NPU type returns only a status and logs nothing.
    EXPECT_TRUE(log.texts().empty());
  }
  EXPECT_TRUE(npu.allCanary() && npu.guardsIntact());
  EXPECT_TRUE(back.allCanary() && back.guardsIntact());

  // A per-channel scale with fewer entries than the extended channels (C' = 3 * 2).
  ReposInfo perChannel = record(geometry(1, 2, 3, 1, 2, 3, 1, 2, 4), 4, true, DT::Int8);
  perChannel.scale = Scale{{1.0f, 2.0f, 4.0f}, 0.0f, false};
  ReposInfo perChannelOut = perChannel;
  // The output record gets a plan computed as an output from the same index map.
  perChannelOut.repos_runs = {calcReposRuns(perChannel.hwc_indices, false)};
  EXPECT_EQ(errorsOf([&] {
              EXPECT_EQ(repositionInput(static_cast<void*>(npu.data()), user.data(), perChannel, MemoryFormat::HWC,
                                        {1, 1, 2}),
                        StatusCode::Model_InvalidScaleValue);
              EXPECT_EQ(repositionOutput(back.data(), npu.data(), perChannelOut, MemoryFormat::HWC, {1, 1, 2}),
                        StatusCode::Model_InvalidScaleValue);
            }),
            (std::vector<std::string>{"Per-channel scale list has 3 entries for 6 channels",
                                      "Per-channel scale list has 3 entries for 6 channels"}));
  EXPECT_TRUE(npu.allCanary());

  // Extents beyond a 32-bit element count, and negative extents.
  const ReposInfo big = record(geometry(1, 2, 2, 1, 2, 2, 1, 2, 4), 4, true, DT::Int8);
  // The first call asks for 65536 * 65536 items, beyond a 32-bit element count. The other two pass
  // a negative extent, one to repositionOutput and one directly to repositionInputImpl. Each logs
  // the item, the NPU item, the extents and the PE size.
  EXPECT_EQ(errorsOf([&] {
              EXPECT_EQ(repositionInput(static_cast<void*>(npu.data()), user.data(), big, MemoryFormat::HWC,
                                        {65536, 65536, 1}),
                        StatusCode::Model_ShapeMismatched);
              EXPECT_EQ(repositionOutput(back.data(), npu.data(), big, MemoryFormat::CHW, {1, -1, 1}),
                        StatusCode::Model_ShapeMismatched);
              EXPECT_EQ(repositionInputImpl(npu.data(), npu.data(), big, MemoryFormat::HWC, {1, 1, -2}),
                        StatusCode::Model_ShapeMismatched);
            }),
            (std::vector<std::string>{
                "Reposition out of range: item [1, 2, 2], NPU item [1, 2, 4], sequence extents [65536, 65536, 1], "
                "PE size 4",
                "Reposition out of range: item [1, 2, 2], NPU item [1, 2, 4], sequence extents [1, -1, 1], PE size 4",
                "Reposition out of range: item [1, 2, 2], NPU item [1, 2, 4], sequence extents [1, 1, -2], "
                "PE size 4"}));
  EXPECT_TRUE(npu.allCanary() && back.allCanary());
}

TEST(RepositionOutput, TracesItsWorkTwiceNested) {
  // The process id keeps concurrent test processes from sharing a trace file, which is removed at
  // the end.
  const std::string path = std::string(VEKTON_TEST_BINARY_DIR) + "/repos_trace_" + std::to_string(getpid()) + ".json";
  const ReposInfo in = record(geometry(1, 2, 2, 1, 2, 2, 1, 2, 4), 4, true, DT::Int8);
  const ReposInfo out = record(geometry(1, 2, 2, 1, 2, 2, 1, 2, 4), 4, false, DT::Int8);
  std::vector<int8_t> npu(8);
  std::vector<float> user(4, 1.0f);
  ASSERT_TRUE(basekit::traceEventTracer.start(path.c_str()));
  EXPECT_EQ(repositionInput(static_cast<void*>(npu.data()), user.data(), in, MemoryFormat::HWC, {1, 1, 1}),
            StatusCode::OK);
  EXPECT_EQ(repositionOutput(user.data(), npu.data(), out, MemoryFormat::HWC, {1, 1, 1}), StatusCode::OK);
  basekit::traceEventTracer.stop();
  // Two begins before two ends means one span nested inside another, not the back-to-back pairs
  // that one span per call would give.
  EXPECT_EQ(traceFileEvents(path), (std::vector<std::string>{"reposition data:B", "reposition data:B",
                                                             "reposition data:E", "reposition data:E"}));
  std::remove(path.c_str());
}

}  // namespace
}  // namespace norvalis
