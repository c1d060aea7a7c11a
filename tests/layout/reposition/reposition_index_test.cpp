/*
 * Checks how a buffer's original, reshaped and NPU geometry become an index map and a copy plan.
 * calcReposIndices gives, for every user element in HWC or CHW order, its NPU position.
 * calcReposRuns compresses that map into (src, num, dst) runs, where src is the user index and dst
 * the NPU position for inputs, and the reverse for outputs. ReposInfo::needsReposition then
 * decides, from kind, geometry, plan and sequence extents, whether any reordering is needed. A
 * parameter table covers the layouts; separate tests cover CHW order, invalid formats, 32-bit
 * limits, run breaking and the needsReposition rules.
 */
#include "vekton/layout/reposition_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <tuple>
#include <vector>

#include "support/log_capture.h"

namespace norvalis {
namespace {

using testing::LogCapture;

// Original, reshaped and NPU geometry; maxima unused here.
BufferInfo geometry(std::array<uint32_t, 3> o, std::array<uint32_t, 3> r, std::array<uint32_t, 3> n) {
  BufferInfo b;
  b.original_height = o[0], b.original_width = o[1], b.original_channel = o[2];
  b.reshaped_height = r[0], b.reshaped_width = r[1], b.reshaped_channel = r[2];
  b.height = n[0], b.width = n[1], b.channel = n[2];
  return b;
}

std::vector<int32_t> range(int32_t from, int32_t to) {  // [from, to)
  std::vector<int32_t> v(static_cast<size_t>(to - from));
  std::iota(v.begin(), v.end(), from);
  return v;
}

std::vector<int32_t> concat(std::initializer_list<std::vector<int32_t>> parts) {
  std::vector<int32_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

using PlanRun = std::tuple<int32_t, int32_t, int32_t>;  // src, num, dst

// Flattens a plan into (src, num, dst) tuples for comparison; the three arrays must be equal in
// length, and if they are not, only their common prefix is turned into tuples.
std::vector<PlanRun> runsOf(const ReposRuns& r) {
  std::vector<PlanRun> out;
  EXPECT_EQ(r.src.size(), r.num.size());
  EXPECT_EQ(r.dst.size(), r.num.size());
  const size_t n = std::min({r.src.size(), r.num.size(), r.dst.size()});
  for (size_t i = 0; i < n; ++i) out.emplace_back(r.src[i], r.num[i], r.dst[i]);
  return out;
}

// One layout: geometry, PE size and direction, with the expected HWC map and the runs
// calcReposRuns should build from it.
struct MapCase {
  std::string name;
  BufferInfo info;
  int32_t pe;
  bool isInput;
  std::vector<int32_t> hwc;  // expected map in HWC order
  std::vector<PlanRun> runs;     // expected plan
};

class IndexMapTable : public ::testing::TestWithParam<MapCase> {};

// The plan is built from the computed HWC map, so a wrong map and a wrong plan fail separately.
TEST_P(IndexMapTable, MapsPlansAndFormatIndependence) {
  const MapCase& tc = GetParam();
  const auto hwc = calcReposIndices(tc.info, tc.pe, MemoryFormat::HWC, tc.isInput);
  EXPECT_EQ(hwc, tc.hwc);
  EXPECT_EQ(runsOf(calcReposRuns(hwc, tc.isInput)), tc.runs);

  // The CHW map lists the same NPU positions channel by channel.
  const auto chw = calcReposIndices(tc.info, tc.pe, MemoryFormat::CHW, tc.isInput);
  // Worked for PaddedRowsInput: 18 entries over 3 channels give 6 pixels, so CHW entry c * 6 + p
  // must equal HWC entry p * 3 + c.
  ASSERT_EQ(chw.size(), hwc.size());
  const size_t channels = tc.info.original_channel;
  const size_t pixels = hwc.size() / channels;
  for (size_t p = 0; p < pixels; ++p)
    for (size_t c = 0; c < channels; ++c)
      EXPECT_EQ(chw[c * pixels + p], hwc[p * channels + c]) << "pixel " << p << " channel " << c;
}

// Reading PaddedRowsInput: an NPU row holds 4 pixels of 3 channels, which is 12 positions, so the
// second row's 9 values start at 12 and 9..11 are padding, giving two runs of 9. With 8 channels
// and PE 4 (TwoPlanes), pixel 0's channels 4..7 go to 8..11, after the first four-channel block of
// both pixels. For outputs the sides swap: run (8, 4, 4) reads NPU 8..11 into user 4..7.
INSTANTIATE_TEST_SUITE_P(
    Layouts, IndexMapTable,
    ::testing::Values(
        // Padded rows: the fourth pixel of each NPU row is padding.
        MapCase{"PaddedRowsInput", geometry({2, 3, 3}, {2, 3, 3}, {2, 4, 3}), 64, true,
                concat({range(0, 9), range(12, 21)}), {{0, 9, 0}, {9, 9, 12}}},
        // The same geometry as an output goes through channel blocks (P = 4).
        MapCase{"PaddedGeometryOutput", geometry({2, 3, 3}, {2, 3, 3}, {2, 4, 3}), 4, false,
                {0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, 16, 17, 18, 20, 21, 22},
                {{0, 3, 0}, {4, 3, 3}, {8, 3, 6}, {12, 3, 9}, {16, 3, 12}, {20, 3, 15}}},
        MapCase{"ChannelBlocksTwoOfFour", geometry({1, 2, 2}, {1, 2, 2}, {1, 2, 4}), 4, true, {0, 1, 4, 5},
                {{0, 2, 0}, {2, 2, 4}}},
        MapCase{"ChannelBlocksOnePixel", geometry({1, 1, 8}, {1, 1, 8}, {1, 1, 8}), 4, true, range(0, 8),
                {{0, 8, 0}}},
        MapCase{"ChannelBlocksTwoPlanesInput", geometry({1, 2, 8}, {1, 2, 8}, {1, 2, 8}), 4, true,
                concat({range(0, 4), range(8, 12), range(4, 8), range(12, 16)}),
                {{0, 4, 0}, {4, 4, 8}, {8, 4, 4}, {12, 4, 12}}},
        MapCase{"ChannelBlocksTwoPlanesOutput", geometry({1, 2, 8}, {1, 2, 8}, {1, 2, 8}), 4, false,
                concat({range(0, 4), range(8, 12), range(4, 8), range(12, 16)}),
                {{0, 4, 0}, {8, 4, 4}, {4, 4, 8}, {12, 4, 12}}},
        // Reshaped into a different pixel grid with equal counts: placed by the reshaped geometry.
        MapCase{"ChannelBlocksReshaped", geometry({1, 4, 2}, {1, 2, 4}, {1, 2, 4}), 4, true, range(0, 8),
                {{0, 8, 0}}},
        // Four columns of two channels folded into one NPU pixel of eight.
        MapCase{"FoldedColumnsInput", geometry({2, 6, 2}, {2, 2, 8}, {2, 2, 8}), 8, true,
                concat({range(0, 12), range(16, 28)}), {{0, 12, 0}, {12, 12, 16}}},
        MapCase{"FoldedColumnsOutput", geometry({2, 6, 2}, {2, 2, 8}, {2, 2, 8}), 8, false,
                concat({range(0, 12), range(16, 28)}), {{0, 12, 0}, {16, 12, 12}}},
        // Five channels spread over two NPU pixels of four.
        MapCase{"SpreadInput", geometry({2, 2, 5}, {2, 4, 4}, {2, 4, 4}), 4, true,
                concat({range(0, 5), range(8, 13), range(16, 21), range(24, 29)}),
                {{0, 5, 0}, {5, 5, 8}, {10, 5, 16}, {15, 5, 24}}},
        MapCase{"SpreadOutput", geometry({2, 2, 5}, {2, 4, 4}, {2, 4, 4}), 4, false,
                concat({range(0, 5), range(8, 13), range(16, 21), range(24, 29)}),
                {{0, 5, 0}, {8, 5, 5}, {16, 5, 10}, {24, 5, 15}}}),
    [](const ::testing::TestParamInfo<MapCase>& info) { return info.param.name; });

// In the padded case, channel 0 of the six pixels sits at 0, 3, 6, 12, 15 and 18, skipping the
// padded fourth pixel of each NPU row.
TEST(IndexMap, ChwOrderOfPaddedRowsAndChannelBlocks) {
  EXPECT_EQ(calcReposIndices(geometry({2, 3, 3}, {2, 3, 3}, {2, 4, 3}), 64, MemoryFormat::CHW, true),
            (std::vector<int32_t>{0, 3, 6, 12, 15, 18, 1, 4, 7, 13, 16, 19, 2, 5, 8, 14, 17, 20}));
  // With PE 4 and 8 channels, channel c of pixel p sits at (c / 4) * 8 + p * 4 + c % 4. For
  // example, channel 5 of pixel 1 is at 8 + 4 + 1 = 13, the CHW entry 5 * 2 + 1 = 11.
  EXPECT_EQ(calcReposIndices(geometry({1, 2, 8}, {1, 2, 8}, {1, 2, 8}), 4, MemoryFormat::CHW, true),
            (std::vector<int32_t>{0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15}));
  // CHW with Cr != Co reorders the HWC map of the folded layout.
  const BufferInfo folded = geometry({1, 6, 2}, {1, 2, 8}, {1, 2, 8});
  // The 6 original pixels of 2 channels fill 12 consecutive NPU positions, so the CHW map lists
  // the even positions for channel 0 and the odd ones for channel 1.
  EXPECT_EQ(calcReposIndices(folded, 8, MemoryFormat::CHW, false),
            (std::vector<int32_t>{0, 2, 4, 6, 8, 10, 1, 3, 5, 7, 9, 11}));
}

// An unknown format does not stop the map: each of the 18 entries is set to 0 and logs its own
// error, naming calcHWC.
TEST(IndexMap, InvalidFormatLogsEveryEntryAndGivesZeros) {
  LogCapture cap;
  const auto map = calcReposIndices(geometry({2, 3, 3}, {2, 3, 3}, {2, 4, 3}), 64, static_cast<MemoryFormat>(2), true);
  EXPECT_EQ(map, std::vector<int32_t>(18, 0));
  const auto records = cap.records();
  ASSERT_EQ(records.size(), 18u);
  for (const auto& r : records) {
    EXPECT_EQ(r.level, spdlog::level::err);
    EXPECT_EQ(r.text, "Invalid MemoryFormat: 0x2");
    EXPECT_EQ(r.function, "calcHWC");
  }
  cap.clear();
  // The channel-block rule logs the same way.
  EXPECT_EQ(calcReposIndices(geometry({1, 1, 8}, {1, 1, 8}, {1, 1, 8}), 4, static_cast<MemoryFormat>(7), false),
            std::vector<int32_t>(8, 0));
  EXPECT_EQ(cap.texts(), std::vector<std::string>(8, "Invalid MemoryFormat: 0x7"));
}

// 65536 * 65536 * 1 = 2^32 entries cannot all be indexed by int32, so the result is empty. A
// reshaped width of 2^30 then pushes positions past the first row out of range while entry 0 stays
// 0.
TEST(IndexMap, PositionsPastThe32BitRangeAreNotRepresented) {
  // More entries than 32-bit offsets address: no map at all.
  EXPECT_TRUE(calcReposIndices(geometry({65536, 65536, 1}, {65536, 65536, 1}, {1, 1, 1}), 4, MemoryFormat::HWC, false)
                  .empty());
  // A position beyond the range is -1 (which no plan check accepts).
  const auto map = calcReposIndices(geometry({2, 1, 5}, {2, 1 << 30, 4}, {1, 1, 1}), 4, MemoryFormat::HWC, true);
  ASSERT_EQ(map.size(), 10u);
  EXPECT_EQ(map[0], 0);
  EXPECT_EQ(map[5], -1);
  // Zero PE size places nothing.
  EXPECT_EQ(calcReposIndices(geometry({1, 1, 8}, {1, 1, 8}, {1, 1, 8}), 0, MemoryFormat::HWC, false),
            std::vector<int32_t>(8, -1));
}

// A run continues only while both the source and the destination advance by exactly one.
TEST(CopyPlan, RunsBreakOnAnyStepButOne) {
  // Map {0, 1, 1, 2}: entries 0 and 1 step by one, entry 2 repeats position 1, so a new run starts
  // there and takes entry 3 as well.
  EXPECT_EQ(runsOf(calcReposRuns({0, 1, 1, 2}, true)), (std::vector<PlanRun>{{0, 2, 0}, {2, 2, 1}}));
  // A step of -1 breaks a run too.
  EXPECT_EQ(runsOf(calcReposRuns({5, 4}, true)), (std::vector<PlanRun>{{0, 1, 5}, {1, 1, 4}}));
  // For an output map the tuple reads src = NPU position 7, dst = user index 0.
  EXPECT_EQ(runsOf(calcReposRuns({7}, false)), (std::vector<PlanRun>{{7, 1, 0}}));
  // INT32_MAX followed by INT32_MIN would step by one under wrapping arithmetic; the plan must
  // still keep them as two runs.
  EXPECT_EQ(runsOf(calcReposRuns({2147483647, -2147483647 - 1}, true)),
            (std::vector<PlanRun>{{0, 1, 2147483647}, {1, 1, -2147483647 - 1}}));
  EXPECT_TRUE(calcReposRuns({}, true).num.empty());
}

struct NeedsCase {
  std::string name;
  kvf::RepositionType type;
  BufferInfo info;
  std::vector<ReposRuns> runs;
  bool isInput;
  std::vector<int> seqlen;
  bool expected;
};

// Cases are listed in the order the rules should apply. The item is h * w * c of the original
// geometry, 8 for blocks, and the NPU item is the NPU geometry's product, 16 for padded.
TEST(NeedsReposition, RulesInOrder) {
  using RT = kvf::RepositionType;
  const BufferInfo blocks = geometry({1, 2, 4}, {1, 2, 4}, {1, 2, 4});  // item = npuItem = 8
  const BufferInfo padded = geometry({1, 2, 4}, {1, 2, 4}, {1, 4, 4});  // npuItem 16
  const BufferInfo oneChannel = geometry({1, 8, 1}, {1, 8, 1}, {1, 8, 1});
  const BufferInfo reshaped = geometry({1, 2, 4}, {1, 1, 8}, {1, 1, 8});
  const BufferInfo reshapedWider = geometry({1, 2, 4}, {1, 4, 4}, {1, 1, 8});
  // whole is one run over all 8 elements of an item; part covers the first 4, then jumps from 4 to
  // 8.
  const ReposRuns whole{{0}, {8}, {0}};
  const ReposRuns part{{0, 4}, {4, 4}, {0, 8}};
  const std::vector<int> one{1, 1, 1};
  // NPUReposition gives false even with padded geometry and extents of 3, while the runtime and
  // interleave kinds give true. One run over the whole item gives false, and a short first run, a
  // missing plan or an empty plan give true. A one-channel geometry gives false for output but
  // true for input.
  const std::vector<NeedsCase> cases = {
      {"NPURepositionAnyGeometry", RT::NPUReposition, padded, {}, true, {3, 1, 1}, false},
      {"NPURepositionOutput", RT::NPUReposition, oneChannel, {}, false, one, false},
      {"RuntimeSequential", RT::RuntimeSequential, blocks, {whole}, true, one, true},
      {"EfficientInterleave", RT::EfficientInterleave, blocks, {whole}, false, one, true},
      {"EfficientRuntimeInterleave", RT::EfficientRuntimeInterleave, blocks, {whole}, true, one, true},
      {"OneBlockInput", RT::Default, blocks, {whole}, true, one, false},
      {"OneBlockEfficient", RT::Efficient, blocks, {whole}, true, one, false},
      {"ShortFirstRun", RT::Default, blocks, {part}, true, one, true},
      {"NoPlan", RT::Default, blocks, {}, true, one, true},
      {"EmptyPlan", RT::Efficient, blocks, {ReposRuns{}}, false, one, true},
      {"ItemsDifferFromNpuItem", RT::Default, padded, {whole}, false, {1, 2, 1}, true},
      {"ItemsEqualNpuItem", RT::Default, blocks, {whole}, false, {2, 2, 2}, false},
      {"OutputOneChannel", RT::Default, oneChannel, {whole}, false, one, false},
      {"InputOneChannel", RT::Default, oneChannel, {whole}, true, one, true},
      {"InputRowWidthSame", RT::Default, reshaped, {whole}, true, one, false},
      {"InputRowWidthDiffers", RT::Default, reshapedWider, {whole}, true, one, true},
  };
  for (const NeedsCase& tc : cases) {
    // A fresh record per case, so no field carries over from the previous case.
    ReposInfo info;
    info.reposition_type = tc.type;
    info.buffer_info = tc.info;
    info.repos_runs = tc.runs;
    EXPECT_EQ(info.needsReposition(tc.isInput, tc.seqlen), tc.expected) << tc.name;
  }
}

}  // namespace
}  // namespace norvalis
