// Formats 5, 4 and 3: the smallest and the full golden containers, written and read.

#include <gtest/gtest.h>

#include <sstream>

#include "kvf/family_golden.h"
#include "kvf/kvf.h"
#include "support/kvf_builder.h"
#include "support/kvf_family_golden.h"
#include "support/log_capture.h"

namespace norvalis::kvf {
namespace {

using testing::KvfBuilder;
using testing::KvfTempDir;
using testing::readFileBytes;

// One row per format for the smallest container: its expected length and, when nonzero, the
// checksum word read at byte offset 16 of the golden bytes.
struct MinimalCase {
  uint32_t version;
  size_t size;
  uint32_t checksum;  // summed by hand from the layout; 0: not checked
};

class KvfFamilyMinimal : public ::testing::TestWithParam<MinimalCase> {};

// Saves the smallest model through the builder, checks that it equals the helper's golden
// container byte for byte, then loads it back and compares every header field and the single
// bundle.
TEST_P(KvfFamilyMinimal, WrittenAndRead) {
  const MinimalCase& c = GetParam();
  const auto golden = testing::minimalContainer(c.version);
  ASSERT_EQ(golden.size(), c.size);
  if (c.checksum != 0) {
    EXPECT_EQ(testing::u32At(golden, 16), c.checksum);
  }

  KvfTempDir dir;
  KvfBuilder b(dir.path());
  b.versions(c.version, 0x00080401, HardwareVersion::Kelta2).totalDramMB(512);  // total DRAM: not stored
  // Format 3 stores no RMEM ids.
  auto& bundle = b.bundle(InferenceScenario::Normal);
  // The RMEM id is added only for format 3, and the expected bundle below has none, so that
  // format's save must drop it and the golden bytes must not change.
  if (c.version == testing::kKvfV3) bundle.rmem(RmemType::BatchId, 3);
  ASSERT_TRUE(b.save(dir.file("min.kvf"), c.version));
  EXPECT_EQ(readFileBytes(dir.file("min.kvf")), golden);

  Model m;
  // A value other than the builder's 512, so the check below proves that load leaves total DRAM as
  // it was rather than reading or zeroing it.
  m.setTotalDramMB(77);
  ASSERT_TRUE(m.load(dir.file("min.kvf"), true));
  EXPECT_EQ(m.getFormatVersion(), c.version);
  EXPECT_EQ(m.getCompilerVersion(), 0x80401u);
  EXPECT_EQ(m.getHardwareVersion(), HardwareVersion::Kelta2);
  EXPECT_EQ(m.getTotalDramMB(), 77u);  // not touched
  // A default bundle with only the scenario set: no inputs, outputs or RMEM ids come back from the
  // smallest container.
  Bundle expected;
  expected.setInferenceScenario(InferenceScenario::Normal);
  EXPECT_EQ(m.getBundles(), std::vector<Bundle>{expected});
}

// Each case is named from the high 16 bits of its version word.
INSTANTIATE_TEST_SUITE_P(Formats, KvfFamilyMinimal,
                         ::testing::Values(MinimalCase{testing::kKvfV5, 144, 0x1742}, MinimalCase{testing::kKvfV4, 132, 0},
                                           MinimalCase{testing::kKvfV3, 108, 0}),
                         [](const auto& info) { return "Format" + std::to_string(info.param.version >> 16); });

// The parameter is a factory, so each golden container is built only when its own case runs.
class KvfFamilyFull : public ::testing::TestWithParam<FullGolden (*)()> {};

TEST_P(KvfFamilyFull, WrittenAndRead) {
  const FullGolden golden = GetParam()();
  KvfTempDir dir;
  KvfBuilder b(dir.path());
  golden.build(b);
  ASSERT_TRUE(b.save(dir.file("full.kvf"), golden.version));
  ASSERT_EQ(readFileBytes(dir.file("full.kvf")), golden.bytes);

  testing::writeFileBytes(dir.file("golden.kvf"), golden.bytes);
  Model m;
  ASSERT_TRUE(m.load(dir.file("golden.kvf"), golden.keepBinariesInFile));
  std::ostringstream listing;
  // Streaming the model into a listing must log no error; the listing text itself is not compared.
  EXPECT_EQ(testing::errorsOf([&] { listing << m; }), std::vector<std::string>{});

  ASSERT_TRUE(m.save(dir.file("again.kvf"), golden.version));
  // Only the byte the format does not read back is patched, and the checksum at offset 16 is
  // recomputed, so a difference anywhere else in the resaved file fails.
  std::vector<uint8_t> want = golden.bytes;
  want[golden.resavedChangeAt] = golden.resavedValue;
  testing::ByteWriter fixed;
  fixed.bytes(want);
  EXPECT_EQ(readFileBytes(dir.file("again.kvf")), fixed.finishWithChecksumAt(16));

  golden.check(m, dir);
}

// Names follow table position (index 0, 1, 2 gives Format5, 4, 3), so the factories must stay in
// the order 5, 4, 3.
INSTANTIATE_TEST_SUITE_P(Formats, KvfFamilyFull, ::testing::Values(&fullGoldenV5, &fullGoldenV4, &fullGoldenV3),
                         [](const auto& info) { return "Format" + std::to_string(5 - info.index); });

}  // namespace
}  // namespace norvalis::kvf
