// Format 5: golden files written from the layout, its losses against format 6 and its
// flat cache designations.

#include <gtest/gtest.h>

#include "basekit/filesystem.h"
#include "kvf/kvf.h"
#include "kvf/kvf_v5.h"
#include "kvf/family_golden.h"
#include "support/kvf_builder.h"
#include "support/kvf_family_golden.h"
#include "support/log_capture.h"

namespace norvalis::kvf {
namespace {

using testing::ByteWriter;
using testing::designation;
using testing::designationBytes;
using testing::KvfBuilder;
using testing::KvfTempDir;
using testing::kKvfV5;
using testing::kKvfV6;
using testing::readFileBytes;
using testing::writeFileBytes;

// Holds the expected format 5 file bytes, with offsets that the checker and the family tests
// compare against.
struct Golden {
  std::vector<uint8_t> bytes;
  size_t payloadAt = 0;    // the image of the first section binary
  size_t cacheTypeAt = 0;  // the type word of the cache designation
};

// Writes the format 5 file field by field in the loader's order; buildFullModel's save must
// produce exactly these bytes.
Golden fullFile() {
  Golden g;
  ByteWriter w = testing::kvfHeader(kKvfV5);
  testing::commonHeadBytes(w);
  // Cluster1 Core2, Global, cores {Core0, Core2 (own)}, clusters {Cluster1}.
  w.tag("@CRE").u32(1).u32(0x20003).u32(0x10A2).boundary().boundary();

  // There are two targets; the second designation's address, 0x100000000, needs the full 64-bit
  // field.
  w.tag("@IPT").u32(1).str("in0").u32(2);
  designationBytes(w, 0x10001, 0x20, 0x3E, 0x1000);
  designationBytes(w, 0x20002, 0x42, 0x0B, 0x100000000ULL);
  w.u64(0x1122334455667788ULL).u32(0x2003).u32(0x10005);
  testing::goldenInputShapeBytes(w);
  // Unlike format 6, no max_batch_data_size word sits between seq_len_index and the scales, so the
  // builder's 96 is lost.
  w.i32(-1).i32(0).i32(-1);  // seq_len_index, then directly the scales
  testing::goldenInputTailBytes(w, true);
  w.boundary();

  w.tag("@OPT").u32(1).str("").u32(1);
  designationBytes(w, 0x10001, 0x20, 0x3E, 0x2000);
  w.u64(0).u32(0).u32(0x10001);
  for (int i = 0; i < 3; ++i) w.u32(1).u32(1).u32(10);
  // The output likewise has no max_batch_data_size word after its seq_len_index.
  w.i32(-1).i32(-1).i32(-1);
  w.mark().f32(0.0625f).sumSinceMark().u32(0);
  w.boundary().boundary();

  // Three maxima: max_seq_len, max_cache, max_cache_window.
  w.tag("@SQL").u32(1).str("seq").u32(0x100).u32(128).u32(64).u32(32);
  // One input axis record for input 0 carries multiplier 1 and bias 0, then one output axis record
  // carries multiplier 2 and bias -1, matching the builder's seqAxis calls.
  w.u32(1).i32(0).u32(1).u32(0x000).f32(1.0f).f32(0.0f).boundary().boundary();
  w.u32(1).i32(0).u32(1).u32(0x101).f32(2.0f).f32(-1.0f).boundary().boundary();
  // The seqlen RMEM id list holds one id, 0, followed by what sumSinceMark computes over it.
  w.u32(1).mark().i32(0).sumSinceMark();
  w.u32(0).u32(0);
  w.boundary().boundary();

  // This records where the first binary's payload begins, for the file_offset check.
  testing::binarySectionBytes(w, true, 0x20, g.payloadAt);
  // Format 5 RMEM records keep a multiplier and bias, unlike format 4.
  w.tag("@RMI").u32(1).u32(1).u32(7).f32(2.0f).f32(-1.0f).boundary().boundary();
  // The section tag and record count, eight bytes in all, precede the first record's type word.
  g.cacheTypeAt = w.size() + 8;
  testing::flatCacheSectionBytes(w);
  w.boundary();
  g.bytes = w.finishWithChecksumAt(16);
  return g;
}

// Builds the model that fullFile() describes. max_batch_data_size and max_cache_batch_size get
// values the format cannot store, so the byte match proves that they are dropped.
void buildFullModel(KvfBuilder& b) {
  auto& bundle = testing::commonHead(b, kKvfV5);
  bundle.core({Cluster::Cluster1, Core::Core2}, CoreMode::Global, {Core::Core0}, {Cluster::Cluster1});

  Input in = testing::goldenInput(
      {designation(testing::kC0Core0, 0x1000),
       designation({Cluster::Cluster1, Core::Core1}, 0x100000000ULL, CoreMode::Global, true, 5)});
  in.seq_len_index = {-1, 0, -1};
  in.max_batch_data_size = 96;  // not stored
  bundle.input(in);

  Output out = testing::uniformOutput("", {1, 1, 10}, 0.0625f, {designation(testing::kC0Core0, 0x2000)});
  out.user_data_types = {DataType::Float32};
  out.max_batch_data_size = 12;  // not stored
  bundle.output(out);

  SequenceLength s;
  s.name = "seq";
  s.type = SequenceLengthType::Default;
  s.uses_cache = true;
  s.max_seq_len = 128;
  s.max_cache = 64;
  s.max_cache_window = 32;
  s.max_cache_batch_size = 2;  // not stored
  s.input_axes[0] = {testing::seqAxis(SequenceLengthAxisType::SequenceLength, kAxisHeight)};
  s.output_axes[0] = {testing::seqAxis(SequenceLengthAxisType::Cache, kAxisWidth, 2.0f, -1.0f)};
  s.seqlen_rmem_ids = {0};
  bundle.sequenceLength(s);

  testing::binarySection(bundle);
  bundle.rmem(RmemType::SequenceLength, 7, 2.0f, -1.0f);
  bundle.get().getCacheDesignations().push_back(testing::flatCache());
}

}  // namespace

FullGolden fullGoldenV5() {
  const Golden golden = fullFile();
  // Saved again: the cache type word is not read back.
  return {kKvfV5, golden.bytes, golden.cacheTypeAt, 0, &buildFullModel, true, [golden](Model& m, KvfTempDir&) {
    // Model metadata payloads are extracted under the working directory, and the first one goes to
    // model_meta0.bin.
    EXPECT_EQ(m.getTotalDramMB(), 0u);
    EXPECT_EQ(m.getMetadata().at(0).file_path, m.getWorkingDirectory() + "/model_meta0.bin");
    EXPECT_EQ(readFileBytes(m.getMetadata()[0].file_path), (std::vector<uint8_t>{0xA1, 0xB2, 0xC3}));
    const Bundle& bundle = m.getBundles().at(0);
    EXPECT_TRUE(bundle.getMetadata().at(0).is_meta_memory);
    EXPECT_EQ(bundle.getMetadata()[0].kind, 9);
    // The cores read back include the own core, Core2, although the builder listed only Core0.
    EXPECT_EQ(bundle.getCoreConfigs().at(0).cores, (std::vector<Core>{Core::Core0, Core::Core2}));
    EXPECT_EQ(bundle.getCoreConfigs()[0].clusters, std::vector<Cluster>{Cluster::Cluster1});

    const Input& in = bundle.getInputs().at(0);
    // Fields that format 5 does not store come back as zero: max_batch_data_size here and on the
    // output, and max_cache_batch_size on the entry.
    EXPECT_EQ(in.max_batch_data_size, 0u);
    EXPECT_EQ(in.seq_len_index, (std::array<int32_t, 3>{-1, 0, -1}));
    EXPECT_EQ(in.scales, (std::vector<float>{0.5f, 0.25f, 0.125f}));
    EXPECT_EQ(in.zero_points, (std::vector<int8_t>{1, -2, 3}));
    EXPECT_EQ(in.references, (std::vector<RepositionReference>{{{0, 16}, {8, 8}, {0, 32}}}));
    EXPECT_EQ(in.targets.at(1).target.core_id, (CoreId{Cluster::Cluster1, Core::Core1}));
    EXPECT_EQ(in.targets[1].address, 0x100000000ULL);
    EXPECT_EQ(bundle.getOutputs().at(0).max_batch_data_size, 0u);
    EXPECT_EQ(bundle.getOutputs()[0].user_data_types, std::vector<DataType>{DataType::Float32});

    const SequenceLength& s = bundle.getSequenceLengths().at(0);
    EXPECT_EQ(s.max_cache_window, 32u);
    EXPECT_EQ(s.max_cache_batch_size, 0u);
    EXPECT_EQ(s.output_axes.at(0).at(0), testing::seqAxis(SequenceLengthAxisType::Cache, kAxisWidth, 2.0f, -1.0f));

    const auto& bins = bundle.getSectionBinaries();
    ASSERT_EQ(bins.size(), 2u);
    // The binary's offset is where its payload lies in the golden file.
    EXPECT_EQ(bins[0].file_offset, golden.payloadAt);
    EXPECT_EQ(bins[1].size, 0x100000u);
    EXPECT_EQ(bundle.getRmemIds(), (std::vector<RmemId>{{RmemType::SequenceLength, 7, 2.0f, -1.0f}}));

    // The cache designation keeps its targets and size; type, name and batches do not
    // survive, and one batch of index 0 holds copies of the targets.
    CacheDesignation cache = testing::flatCache();
    // Each target's cores list reads back as only its own core.
    for (auto& d : cache.targets) d.target.cores = {d.target.core_id.core};
    cache.type = CacheType::Default;
    cache.name.clear();
    cache.batches = {{0, cache.targets}};
    EXPECT_EQ(bundle.getCacheDesignations(), std::vector<CacheDesignation>{cache});
  }};
}

namespace {

// Records written by another writer: the type word is never used, and a record without
// targets still gets its batch.
TEST(KvfV5Load, FlatCacheRecords) {
  // A bundle whose only non-empty section is the cache designations, written by hand rather than
  // by the library.
  ByteWriter w = testing::kvfHeader(kKvfV5);
  w.tag("@MMA").u32(0).boundary().tag("@BDY").u32(1).tag("@MTA").u32(0).u32(0).boundary();
  for (const char* t : {"@CRE", "@IPT", "@OPT", "@SQL", "@BIN", "@RMI"}) testing::tagOf(w, t).u32(0).boundary();
  w.tag("@CAD").u32(2);
  // The first record has type word 7, no targets and size 16.
  w.u32(7).u32(0).u64(16).boundary();
  // The second record has type word 0xFFFFFFFF and one target, and its size of 32 follows the
  // designation.
  w.u32(0xFFFFFFFF).u32(1);
  designationBytes(w, 0x20002, 0x41, 0x3E, 0x40);
  w.u64(32).boundary();
  w.boundary().boundary();
  KvfTempDir dir;
  writeFileBytes(dir.file("c.kvf"), w.finishWithChecksumAt(16));

  Model m;
  ASSERT_TRUE(m.load(dir.file("c.kvf"), false));
  const auto& caches = m.getBundles().at(0).getCacheDesignations();
  ASSERT_EQ(caches.size(), 2u);
  EXPECT_EQ(caches[0].type, CacheType::Default);
  EXPECT_EQ(caches[0].size, 16u);
  EXPECT_TRUE(caches[0].targets.empty());
  // Even with no targets, the record gets one batch of index 0, which is empty.
  EXPECT_EQ(caches[0].batches, (std::vector<CacheBatch>{{0, {}}}));
  EXPECT_EQ(caches[1].type, CacheType::Default);
  ASSERT_EQ(caches[1].targets.size(), 1u);
  EXPECT_EQ(caches[1].targets[0].target.core_id, (CoreId{Cluster::Cluster1, Core::Core1}));
  EXPECT_EQ(caches[1].targets[0].target.core_mode, 1u);
  // The batch copies the record's single target.
  EXPECT_EQ(caches[1].batches, (std::vector<CacheBatch>{{0, caches[1].targets}}));
}

TEST(KvfV5, VersionWordsAreExact) {
  KvfTempDir dir;
  writeFileBytes(dir.file("v6.kvf"), testing::minimalContainer(kKvfV6));
  writeFileBytes(dir.file("v5.kvf"), testing::minimalContainer(kKvfV5));
  Model m;
  // kvf_v5::load rejects a format 6 file and leaves the format version unset.
  EXPECT_EQ(testing::errorsOf([&] { EXPECT_FALSE(kvf_v5::load(dir.file("v6.kvf"), m, true)); }),
            std::vector<std::string>{"Validation Failed, Wrong Format Version!"});
  EXPECT_EQ(m.getFormatVersion(), kNotSet);

  ASSERT_TRUE(kvf_v5::load(dir.file("v5.kvf"), m, true));
  // Saving to another version fails: 393216 is 0x60000, the format 6 word, and no file is written.
  EXPECT_EQ(testing::errorsOf([&] { EXPECT_FALSE(kvf_v5::save(dir.file("new.kvf"), m, kKvfV6)); }),
            std::vector<std::string>{"Unexpected format version, 393216"});
  EXPECT_FALSE(filesystem::exists(dir.file("new.kvf")));
}

}  // namespace
}  // namespace norvalis::kvf
