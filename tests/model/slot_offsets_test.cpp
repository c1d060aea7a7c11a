/*
 * Tests calcSlotOffsets and filterBundlesByCoreMode. calcSlotOffsets gives each bundle a list of
 * slot offsets. Without double buffering that list is just 0. With it, each bundle also gets a
 * second-slot offset: a base B minus the bundle's lowest input address on the reference core. B
 * starts at the fixed data end E rounded up to 64 and grows by each bundle's span, again rounded
 * to 64. The helpers place everything on core 0 of cluster 0 at chosen addresses, so each expected
 * offset can be worked out by hand. Any failure returns no offsets and logs exactly one record.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "chipdb/chip_db.h"
#include "support/kvf_builder.h"
#include "support/log_capture.h"
#include "vekton/model/model_bundles.h"

namespace norvalis {
namespace {

using namespace norvalis::testing;
using Offsets = std::vector<std::vector<uint64_t>>;

// A section binary of kind `id`, covering `size` bytes from each designation in `targets`.
kvf::SectionBinary section(kvf::SectionIdentifier id, uint64_t size, std::vector<kvf::SectionDesignation> targets) {
  kvf::SectionBinary b;
  b.identifier = id;
  b.size = size;
  b.targets = std::move(targets);
  return b;
}

// A bundle on core 0 of cluster 0: a 1000-byte DDR section at 0, the inputs at `inputs`
// and one output of `outSize` elements at `outAt`.
kvf::Bundle bundleAt(std::vector<uint64_t> inputs, uint64_t outAt, uint32_t outSize = 100, uint32_t pe = 0) {
  kvf::Bundle b;
  kvf::CoreConfig c = coreConfig(kC0Core0);
  c.size_pe_output = pe;
  b.setCoreConfigs({c});
  for (uint64_t at : inputs) b.getInputs().push_back(uniformInput("x", {1, 1, 8}, 1.0f, {designation(kC0Core0, at)}));
  // The output ends at outAt + outSize, for example 600 + 100 = 700 below, which is where the
  // bundle's span ends.
  b.getOutputs().push_back(uniformOutput("y", {1, 1, outSize}, 1.0f, {designation(kC0Core0, outAt)}));
  // This DDR section ends at 1000, so it sets E. Its designation also makes core 0 of cluster 0
  // the reference core.
  b.setSectionBinaries({section(kvf::SectionIdentifier::DDR, 1000, {designation(kC0Core0, 0)})});
  return b;
}

// Each seq_len_index entry names a row of the bundle's sequence-length table, or -1 for none. With
// {-1, -1, 0}, the original shape's last 3 is scaled by row 0's max length, giving 3 x 100 = 300
// below.
kvf::Output sequential(std::array<int32_t, 3> index) {
  kvf::Output o = uniformOutput("s", {1, 1, 16}, 1.0f, {designation(kC0Core0, 0)});
  o.io_type = kvf::IoType::SequentialNormal;
  o.original_shape = {1, 1, 3};
  o.seq_len_index = index;
  return o;
}

TEST(SlotOffsets, WithoutDoubleBufferingOneSlotPerBundle) {
  // Whatever the addresses, even with nothing to take a reference from.
  kvf::Bundle bare;
  // The bare bundle has no section, input or output, and the last bundle's addresses would
  // overflow. With double buffering off, neither of these is looked at.
  EXPECT_EQ(calcSlotOffsets({bundleAt({200}, 600), bare, bundleAt({~0ULL}, ~0ULL)}, false),
            (Offsets{{0}, {0}, {0}}));
  EXPECT_EQ(calcSlotOffsets({}, false), Offsets{});
}

TEST(SlotOffsets, SecondSlotsFollowTheFixedDataAndEachOther) {
  // E = 1000, B = 1024; bundle 0 spans 200..700: {0, 824}, B = round64(1024 + 500) = 1536.
  EXPECT_EQ(calcSlotOffsets({bundleAt({200, 400}, 600), bundleAt({300}, 900)}, true),
            (Offsets{{0, 824}, {0, 1536 - 300}}));

  // The same past 2^32: a section ending at 2^32 + 1000, so B = 2^32 + 1024.
  {
    constexpr uint64_t k4G = uint64_t{1} << 32;
    kvf::Bundle high = bundleAt({200, 400}, 600);
    // This section ends at 2^32 + 1000, past the first one, so it sets E. Rounding gives B = 2^32
    // + 1024, and every later value shifts by 2^32.
    high.getSectionBinaries().push_back(section(kvf::SectionIdentifier::DDR, 1000, {designation(kC0Core0, k4G)}));
    EXPECT_EQ(calcSlotOffsets({high, bundleAt({300}, 900)}, true),
              (Offsets{{0, k4G + 824}, {0, k4G + 1536 - 300}}));
  }

  // Device-memory kinds count towards the fixed data end on the reference core only; other
  // kinds do not. Multi-mode designations of the reference cluster count for inputs.
  kvf::Bundle b = bundleAt({500}, 600);
  // DDR_Etc on core 0 ends at 2050, past the DDR end of 1000. So E = 2050 and B = round64(2050) =
  // 2112.
  b.getSectionBinaries().push_back(section(kvf::SectionIdentifier::DDR_Etc, 100, {designation(kC0Core0, 1950)}));
  // IMEM at 5000 would raise E if it counted.
  b.getSectionBinaries().push_back(section(kvf::SectionIdentifier::IMEM, 100, {designation(kC0Core0, 5000)}));
  // DDR_weight at 8000 would also raise E, but it lies on core 1, not the reference core.
  b.getSectionBinaries().push_back(section(kvf::SectionIdentifier::DDR_weight, 100, {designation(kC0Core1, 8000)}));
  // This designation at 100 on cluster 0 becomes the lowest input, below 500, which gives 2112 -
  // 100. The one at 50 on cluster 1 is passed over.
  b.getInputs()[0].targets.push_back(designation(kC0Core1, 100, CoreMode::Multi));
  b.getInputs()[0].targets.push_back(designation(kC1Core0, 50, CoreMode::Multi));
  EXPECT_EQ(calcSlotOffsets({b}, true), (Offsets{{0, 2112 - 100}}));  // E = 2050
}

TEST(SlotOffsets, SequentialNormalOutputsSizedByTheirLongestSequence) {
  // Inputs and the output at 0, E = 1000 (bundle 1's section): bundle 1's offset is 1024 plus
  // bundle 0's output size rounded up to 64.
  struct Case {
    const char* what;
    kvf::Output out;
    uint32_t pe;
    uint64_t second;
  };
  kvf::Output normal = sequential({-1, -1, 0});
  // The same output as Normal: its index is ignored and the shape's 16 is used.
  normal.io_type = kvf::IoType::Normal;
  // First case: 300, rounded up to granule 32, gives 320, already a multiple of 64. The last two
  // cases take 16, which rounds to 32 and then to 64.
  const std::vector<Case> cases = {
      {"channel: 3 x 100 rounded up to 32", sequential({-1, -1, 0}), 32, 320},
      {"default granule of the chip", sequential({-1, -1, 0}), 1, 0},
      {"no sequence length: its shape", sequential({-1, -1, -1}), 32, 64},
      {"not sequential: its shape", normal, 32, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kvf::Bundle b = bundleAt({0}, 0, 1, c.pe);
    // As IMEM, bundle 0's section stays out of E. B then starts at 1024 from bundle 1's DDR
    // section and grows by bundle 0's output size alone, since its input and output both sit at 0.
    b.getSectionBinaries()[0].identifier = kvf::SectionIdentifier::IMEM;
    b.setOutputs({c.out});
    kvf::SequenceLength s;
    s.max_seq_len = 100;
    b.setSequenceLengths({s});
    const Offsets got = calcSlotOffsets({b, bundleAt({0}, 0)}, true);
    ASSERT_EQ(got.size(), 2u);
    uint64_t second = c.second;
    // A `second` of 0 marks the case whose expectation depends on the platform: 300 rounded up to
    // the platform granule, at least 16, then rounded up to 64.
    if (second == 0) {
      const uint64_t g = Platform().getSizePEOutput();
      second = std::max<uint64_t>((300 + g - 1) / g * g, 16);
      second = (second + 63) / 64 * 64;
    }
    EXPECT_EQ(got[1][1], 1024 + second);
  }
}

TEST(SlotOffsets, UnplaceableSlotsGiveNoOffsets) {
  // The logged texts print addresses in hex. Here max - 10 prints as 0xfffffffffffffff5.
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  kvf::Bundle noDesignation = bundleAt({200}, 600);
  // With its designations cleared, bundle 0's first section leaves no reference core.
  noDesignation.getSectionBinaries()[0].targets.clear();
  kvf::Bundle otherCoreInput = bundleAt({200}, 600);
  // Bundle 1's only input is on cluster 1, not on the reference core.
  otherCoreInput.getInputs()[0].targets = {designation(kC1Core0, 200)};
  // The overflowing designation follows a section of another kind and a designation on
  // another core, both passed over.
  kvf::Bundle hugeSection = bundleAt({200}, 600);
  hugeSection.getSectionBinaries().push_back(section(kvf::SectionIdentifier::IMEM, 100, {designation(kC0Core0, 0)}));
  // The IMEM section and the core-1 designation are skipped. The core-0 designation at max - 10,
  // plus 1000 bytes, overflows.
  hugeSection.getSectionBinaries().push_back(
      section(kvf::SectionIdentifier::DDR, 1000, {designation(kC0Core1, 0), designation(kC0Core0, max - 10)}));
  kvf::Bundle hugeOutput = bundleAt({200}, max - 10);
  // The output's first designation, on cluster 1, is passed over. The core-0 one at max - 10, plus
  // 100, overflows.
  hugeOutput.getOutputs()[0].targets.insert(hugeOutput.getOutputs()[0].targets.begin(), designation(kC1Core0, 0));
  kvf::Bundle badIndex = bundleAt({200}, 600);
  // Index 1 points past the sequence-length table, which bundleAt leaves empty.
  badIndex.setOutputs({sequential({-1, 1, -1})});
  // Its output ends at 700, far below its input at max - 100, so its span is negative. That span
  // matters only when a later bundle needs the next slot; the lone bundle after the loop still
  // gets 1024 - (max - 100), wrapped modulo 2^64.
  kvf::Bundle highInputs = bundleAt({max - 100}, 600);

  struct Case {
    const char* what;
    std::vector<kvf::Bundle> bundles;
    std::string error;
    std::string function;
  };
  const std::vector<Case> cases = {
      {"no reference", {noDesignation}, "Failed to calculate slot offsets - the first section binary of bundle 0 has no designation.", "calcSlotOffsets"},
      {"no input on the reference core", {bundleAt({200}, 600), otherCoreInput},
       "Failed to calculate slot offsets - bundle 1 has no input on the reference core 0x10001.", "calcSlotOffsets"},
      {"section end past 64 bits", {hugeSection},
       "Failed to calculate slot offsets - a section of 1000 bytes at 0xfffffffffffffff5 exceeds 64 bits.", "calcSlotOffsets"},
      {"output end past 64 bits", {hugeOutput},
       "Failed to calculate slot offsets - output \"y\" at 0xfffffffffffffff5 exceeds 64 bits.", "calcSlotOffsets"},
      {"sequence length index past the table", {badIndex}, "Failed to find target SequenceLength", "getMaxSequenceSize"},
      {"next slot below 0", {highInputs, bundleAt({200}, 600)},
       "Failed to calculate slot offsets - the second slot of bundle 0 wraps around.", "calcSlotOffsets"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture cap;
    // A failure gives back no offsets at all, never a partial list.
    EXPECT_EQ(calcSlotOffsets(c.bundles, true), Offsets{});
    const auto records = cap.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, c.error);
    // The bad index is reported by getMaxSequenceSize, while every other case is reported by
    // calcSlotOffsets.
    EXPECT_EQ(records[0].function, c.function);
  }
  // A single bundle whose outputs lie below its inputs needs no next slot.
  EXPECT_EQ(calcSlotOffsets({highInputs}, true), (Offsets{{0, 1024 - (max - 100)}}));
}

TEST(CoreModeFilter, KeepsOnlyTheModesDesignations) {
  kvf::Bundle b;
  // The scenario, rmem ids and sequence lengths are set only to check that they pass through
  // unchanged.
  b.setInferenceScenario(kvf::InferenceScenario::LLM);
  // Under Single, the Multi config is dropped and the two configs made without a mode are kept, in
  // order.
  b.setCoreConfigs({coreConfig(kC0Core0), coreConfig(kC0Core0, CoreMode::Multi), coreConfig(kC0Core1)});
  b.getInputs().push_back(uniformInput("both", {1, 1, 8}, 1.0f,
                                       {designation(kC0Core0, 1, CoreMode::Multi), designation(kC0Core0, 2)}));
  // This input has only a Multi designation, so the input itself is dropped, just as the IMEM
  // section below is.
  b.getInputs().push_back(uniformInput("multi", {1, 1, 8}, 1.0f, {designation(kC0Core0, 3, CoreMode::Multi)}));
  b.getOutputs().push_back(uniformOutput("y", {1, 1, 8}, 1.0f, {designation(kC0Core1, 4), designation(kC0Core1, 5, CoreMode::Multi)}));
  b.setSectionBinaries({section(kvf::SectionIdentifier::IMEM, 64, {designation(kC0Core0, 6, CoreMode::Multi)}),
                        section(kvf::SectionIdentifier::DLMEM, 64, {designation(kC0Core0, 7), designation(kC0Core1, 8)})});
  kvf::CacheDesignation mixed;
  mixed.name = "mixed";
  // Batch 1 holds only a Multi designation, so it is dropped; batch 0 keeps its designation at 9.
  mixed.batches = {{0, {designation(kC0Core0, 9), designation(kC0Core0, 10, CoreMode::Multi)}},
                   {1, {designation(kC0Core0, 11, CoreMode::Multi)}}};
  kvf::CacheDesignation multiOnly;
  multiOnly.name = "multi";
  // Unlike inputs and sections, this cache stays in the list even when it has no batches left.
  multiOnly.batches = {{0, {designation(kC0Core0, 12, CoreMode::Multi)}}};
  b.setCacheDesignations({mixed, multiOnly});
  b.setRmemIds({{kvf::RmemType::CacheSize, 3, 1.0f, 0.0f}});
  kvf::SequenceLength s;
  s.max_seq_len = 7;
  b.setSequenceLengths({s});
  // The list given to the filter holds copies, and comparing b with this copy shows the argument
  // is left untouched.
  const kvf::Bundle original = b;

  const auto filtered = filterBundlesByCoreMode({b, kvf::Bundle{}}, CoreMode::Single);
  ASSERT_EQ(filtered.size(), 2u);  // no bundle is removed
  EXPECT_EQ(b, original);
  const kvf::Bundle& f = filtered[0];
  EXPECT_EQ(f.getCoreConfigs(), (std::vector<kvf::CoreConfig>{coreConfig(kC0Core0), coreConfig(kC0Core1)}));
  ASSERT_EQ(f.getInputs().size(), 1u);
  EXPECT_EQ(f.getInputs()[0].name, "both");
  EXPECT_EQ(f.getInputs()[0].targets, std::vector<kvf::SectionDesignation>{designation(kC0Core0, 2)});
  EXPECT_EQ(f.getOutputs()[0].targets, std::vector<kvf::SectionDesignation>{designation(kC0Core1, 4)});
  ASSERT_EQ(f.getSectionBinaries().size(), 1u);
  EXPECT_EQ(f.getSectionBinaries()[0].identifier, kvf::SectionIdentifier::DLMEM);
  EXPECT_EQ(f.getSectionBinaries()[0].targets.size(), 2u);
  ASSERT_EQ(f.getCacheDesignations().size(), 2u);
  ASSERT_EQ(f.getCacheDesignations()[0].batches.size(), 1u);
  EXPECT_EQ(f.getCacheDesignations()[0].batches[0].targets, std::vector<kvf::SectionDesignation>{designation(kC0Core0, 9)});
  EXPECT_TRUE(f.getCacheDesignations()[1].batches.empty());
  EXPECT_EQ(f.getRmemIds(), original.getRmemIds());
  EXPECT_EQ(f.getSequenceLengths(), original.getSequenceLengths());
  EXPECT_EQ(f.getInferenceScenario(), kvf::InferenceScenario::LLM);
}

}  // namespace
}  // namespace norvalis
