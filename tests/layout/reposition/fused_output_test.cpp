// The output direction's one-pass forms against the staged form (a zeroed copy of the whole
// buffer, the plan's runs gathered into it, then converted), which a record takes when its
// plan carries no run pattern.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "layout/reposition/fixtures.h"
#include "vekton/layout/reposition.h"

namespace norvalis {
namespace {

using namespace norvalis::testing;
using DT = kvf::DataType;

struct Layout {
  const char* name;
  BufferInfo geometry;
  int32_t pe;
  bool uniform;  // the plan is one run pattern
  std::vector<ReposRuns> containerPlan = {};  // else the plan of the geometry
};

// Element width of the NPU type.
size_t widthOf(DT type) { return type == DT::Float32 ? 4 : type == DT::Float16 ? 2 : 1; }

std::vector<uint32_t> bitsOf(const std::vector<float>& v) {
  std::vector<uint32_t> bits(v.size());
  std::memcpy(bits.data(), v.data(), v.size() * sizeof(float));
  return bits;
}

TEST(RepositionOutput, OnePassGivesTheStagedPathsBits) {
  const Layout layouts[] = {
      {"pixels of 3 in blocks of 4", geometry(5, 7, 3, 5, 7, 3, 5, 7, 4), 4, true},
      {"224 x 224 x 3 in blocks of 4", geometry(224, 224, 3, 224, 224, 3, 224, 224, 4), 4, true},
      {"pixels of 2 in blocks of 4", geometry(7, 3, 2, 7, 3, 2, 7, 3, 4), 4, true},
      {"pixels of 5 in blocks of 8", geometry(3, 6, 5, 3, 6, 5, 3, 6, 8), 8, true},
      {"pixels of 7 in blocks of 8", geometry(3, 5, 7, 3, 5, 7, 3, 5, 8), 8, true},
      {"single channel in blocks of 4", geometry(6, 9, 1, 6, 9, 1, 6, 9, 4), 4, true},
      {"pixels of 3 in blocks of 32", geometry(4, 9, 3, 4, 9, 3, 4, 9, 32), 32, true},
      {"pixels of 16 in blocks of 32", geometry(2, 5, 16, 2, 5, 16, 2, 5, 32), 32, true},
      // Runs of 17 int8 values: one past the 16-byte copies.
      {"pixels of 17 in blocks of 32", geometry(2, 3, 17, 2, 3, 17, 2, 3, 32), 32, true},
      // int8 runs 17 bytes apart: one past the strides that a 16-byte load spans.
      {"pixels of 5 in blocks of 17", geometry(3, 4, 5, 3, 4, 5, 3, 4, 17), 17, true},
      {"pixels of 64 in blocks of 128", geometry(3, 4, 64, 3, 4, 64, 3, 4, 128), 128, true},
      {"padded rows", geometry(4, 5, 3, 4, 5, 3, 4, 8, 3), 32, true},
      {"channel blocks of 32", geometry(3, 4, 96, 3, 4, 96, 3, 4, 96), 32, false},
      {"channel blocks with a short last block", geometry(2, 3, 40, 2, 3, 40, 2, 3, 64), 32, false},
      // Runs of one pattern that leave the item's last positions to the staged path's zeros.
      {"container plan short of the item", geometry(1, 2, 3, 1, 2, 3, 1, 2, 4), 4, true,
       {ReposRuns{{0, 4}, {2, 2}, {0, 2}}}},
  };
  struct Conversion {
    DT type;
    bool perChannel;
    size_t listShort = 0;  // entries missing from the per-channel list
  };
  const Conversion conversions[] = {{DT::Int8, false}, {DT::Int8, true}, {DT::Float16, false},
                                    {DT::Float32, false}, {DT::Int8, true, 1}};
  const std::vector<std::vector<int>> extents = {{1, 1, 1}, {2, 1, 1}, {1, 1, 2}};

  std::mt19937 rng(41);
  for (const Layout& layout : layouts) {
    for (const Conversion& conversion : conversions) {
      for (const std::vector<int>& seq : extents) {
        for (MemoryFormat format : {MemoryFormat::HWC, MemoryFormat::CHW}) {
          SCOPED_TRACE(::testing::Message() << layout.name << ", type " << static_cast<int>(conversion.type)
                                            << (conversion.perChannel ? " per channel" : "") << ", extents "
                                            << seq[0] << seq[1] << seq[2] << ", format "
                                            << static_cast<int>(format));
          ReposInfo fused = record(layout.geometry, layout.pe, false, conversion.type);
          if (!layout.containerPlan.empty()) {
            fused = record(layout.geometry, layout.pe, false, conversion.type, kvf::RepositionType::Efficient,
                           layout.containerPlan);
            fused.repos_runs.front().pattern = describeRuns(fused.repos_runs.front());  // as the description does
          }
          ASSERT_EQ(fused.repos_runs.front().pattern.uniform, layout.uniform);
          const BufferInfo& b = layout.geometry;
          const size_t items = static_cast<size_t>(seq[0]) * seq[1] * seq[2];
          const size_t channels = static_cast<size_t>(b.original_channel) * seq[2];
          if (conversion.perChannel) {
            fused.scale.is_uniform = false;
            for (size_t k = 0; k + conversion.listShort < channels; ++k)
              fused.scale.scale_list.push_back(0.25f + 0.125f * static_cast<float>(k % 13) - (k % 2 ? 3.0f : 0.0f));
          } else {
            fused.scale = uniformScale(-0.0375f);
          }
          ReposInfo staged = fused;
          staged.repos_runs.front().pattern = RunPattern{};

          // Every bit pattern of the element type: NaNs with payloads, infinities, subnormals.
          // Items lie one NPU item apart; the buffer also covers the plan's furthest run (an output
          // plan may reach past the NPU shape's own extent, as in "padded rows").
          const size_t npuItem = static_cast<size_t>(b.height) * b.width * b.channel;
          size_t reach = npuItem;
          const ReposRuns& plan = fused.repos_runs.front();
          for (size_t r = 0; r < plan.src.size(); ++r)
            reach = std::max(reach, static_cast<size_t>(plan.src[r]) + static_cast<size_t>(plan.num[r]));
          const size_t npuElements = npuItem * (items - 1) + reach;
          std::vector<uint8_t> npu(npuElements * widthOf(conversion.type));
          for (uint8_t& x : npu) x = static_cast<uint8_t>(rng());
          const size_t userElements = static_cast<size_t>(b.original_height) * b.original_width * b.original_channel * items;
          Guarded<float> one(userElements), two(userElements);
          const StatusCode a = repositionOutput(one.data(), npu.data(), fused, format, seq);
          const StatusCode c = repositionOutput(two.data(), npu.data(), staged, format, seq);
          ASSERT_EQ(a, c);
          ASSERT_EQ(a, conversion.listShort ? StatusCode::Model_InvalidScaleValue : StatusCode::OK);
          EXPECT_EQ(bitsOf(one.values()), bitsOf(two.values()));
          EXPECT_TRUE(one.guardsIntact());
        }
      }
    }
  }
}

TEST(ReposRuns, PatternOfThePlan) {
  // Three runs of 3 elements, 4 apart in the NPU buffer, back to back in the user's.
  const ReposRuns blocks = calcReposRuns({0, 1, 2, 4, 5, 6, 8, 9, 10}, false);
  const RunPattern p = blocks.pattern;
  EXPECT_TRUE(p.uniform);
  EXPECT_EQ(std::vector<int32_t>({p.num, p.src0, p.srcStride, p.dst0, p.dstStride}),
            std::vector<int32_t>({3, 0, 4, 0, 3}));
  EXPECT_TRUE(calcReposRuns({7}, false).pattern.uniform);
  // Runs of different lengths or strides, lists of different lengths, no runs.
  EXPECT_FALSE(calcReposRuns({0, 1, 4, 8, 9}, false).pattern.uniform);
  EXPECT_FALSE(calcReposRuns({0, 4, 9}, false).pattern.uniform);
  EXPECT_FALSE(describeRuns(ReposRuns{{0, 4}, {3, 3}, {0}}).uniform);
  EXPECT_FALSE(describeRuns(ReposRuns{}).uniform);
}

}  // namespace
}  // namespace norvalis
