// Format 4: golden files written from the layout, the rebuild of the sequence lengths
// from the words of inputs and outputs, and the words that a format 6 model lacks.

#include <gtest/gtest.h>

#include "basekit/filesystem.h"
#include "kvf/kvf.h"
#include "kvf/kvf_v4.h"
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
using testing::kKvfV4;
using testing::kKvfV5;
using testing::kKvfV6;
using testing::readFileBytes;
using testing::seqAxis;
using testing::writeFileBytes;

constexpr auto kSeqLen = SequenceLengthAxisType::SequenceLength;

struct Golden {
  std::vector<uint8_t> bytes;
  size_t cacheTypeAt = 0;
};

// Writes the format 4 file field by field in the order the loader reads it. buildFullModel's save
// must produce exactly these bytes, so a change here needs the same change there.
Golden fullFile() {
  Golden g;
  ByteWriter w = testing::kvfHeader(kKvfV4);
  testing::commonHeadBytes(w);
  w.tag("@CRE").u32(1).u32(0x20003).u32(0x10A2).boundary().boundary();

  // In format 4 an input stores three sequence-length words (height, width, channel) ahead of its
  // shape and a max_cache word after it, where later formats store a seq_len_index triple.
  w.tag("@IPT").u32(1).str("in0").u32(1);
  designationBytes(w, 0x10001, 0x20, 0x3E, 0x1000);
  w.u64(0x1122334455667788ULL).u32(0x2003).u32(0x10005);
  w.u32(0).u32(128).u32(0);  // sequence-length words
  testing::goldenInputShapeBytes(w);
  w.u32(256);  // max_cache
  testing::goldenInputTailBytes(w, true);
  w.boundary();

  w.tag("@OPT").u32(1).str("out").u32(1);
  designationBytes(w, 0x10001, 0x20, 0x3E, 0x2000);
  w.u64(0).u32(0).u32(0x10001);
  // The output's sequence-length words also come before its shape; the middle word 1 matches
  // out.seq_len_width in buildFullModel.
  w.u32(0).u32(1).u32(0);
  for (int i = 0; i < 3; ++i) w.u32(1).u32(1).u32(10);
  w.mark().f32(0.0625f).sumSinceMark().u32(0);
  w.boundary().boundary();

  size_t payloadAt = 0;
  // The helper fills payloadAt, but the format 4 checker compares no file offsets.
  testing::binarySectionBytes(w, true, 0x20, payloadAt);
  // RMEM ids: type, id, boundary.
  w.tag("@RMI").u32(2).u32(1).u32(7).boundary().u32(2).u32(9).boundary().boundary();
  // The section opens with a four-byte tag and a four-byte record count, so the first record's
  // type word lies 8 bytes past the current end.
  g.cacheTypeAt = w.size() + 8;
  testing::flatCacheSectionBytes(w);
  w.boundary();
  // In this header the checksum word sits at offset 16, not at 20 as in format 6.
  g.bytes = w.finishWithChecksumAt(16);
  return g;
}

// Builds the model whose format 4 save must equal fullFile(). It also sets fields the format
// cannot hold, so a byte match shows that they are dropped.
void buildFullModel(KvfBuilder& b) {
  auto& bundle = testing::commonHead(b, kKvfV4);
  bundle.core({Cluster::Cluster1, Core::Core2}, CoreMode::Global, {Core::Core0}, {Cluster::Cluster1});
  Input in = testing::goldenInput({designation(testing::kC0Core0, 0x1000)});
  in.seq_len_width = 128;
  in.max_cache = 256;
  in.seq_len_index = {2, 2, 2};   // not stored
  in.max_batch_data_size = 96;    // not stored
  bundle.input(in);
  Output out = testing::uniformOutput("out", {1, 1, 10}, 0.0625f, {designation(testing::kC0Core0, 0x2000)});
  out.user_data_types = {DataType::Float32};
  out.seq_len_width = 1;
  bundle.output(out);
  SequenceLength ignored;  // a format 4 bundle has no sequence-length section
  ignored.max_seq_len = 5;
  bundle.sequenceLength(ignored);
  testing::binarySection(bundle);
  // These become positions 0 (SequenceLength) and 1 (CacheSize) of the RMEM list, and the rebuilt
  // entry refers to those indices.
  bundle.rmem(RmemType::SequenceLength, 7, 2.0f, -1.0f).rmem(RmemType::CacheSize, 9);
  bundle.get().getCacheDesignations().push_back(testing::flatCache());
}

// Builds an expected rebuilt entry: type Default, no name, and uses_cache set exactly when
// maxCache is nonzero, so rebuilt(128, 0, ...) has uses_cache false. The map keys are input and
// output indices.
SequenceLength rebuilt(uint32_t maxSeqLen, uint32_t maxCache, std::map<int32_t, std::vector<SequenceLengthAxis>> in,
                       std::map<int32_t, std::vector<SequenceLengthAxis>> out = {}) {
  SequenceLength s;
  s.type = SequenceLengthType::Default;
  s.uses_cache = maxCache != 0;
  s.max_seq_len = maxSeqLen;
  s.max_cache = maxCache;
  s.input_axes = std::move(in);
  s.output_axes = std::move(out);
  return s;
}

}  // namespace

// Describes the format 4 golden for the shared family tests: its version, bytes, cache type
// offset, builder, and a checker that runs on the loaded model.
FullGolden fullGoldenV4() {
  const Golden golden = fullFile();
  // Saved again: the cache type word is not read back.
  return {kKvfV4, golden.bytes, golden.cacheTypeAt, 0, &buildFullModel, false, [golden](Model& m, KvfTempDir&) {
    const Bundle& bundle = m.getBundles().at(0);
    const Input& in = bundle.getInputs().at(0);
    EXPECT_EQ(in.seq_len_width, 128u);
    EXPECT_EQ(in.max_cache, 256u);
    // seq_len_index is derived on load. The nonzero width word puts entry 0 in the width slot, and
    // the builder's {2, 2, 2} is discarded.
    EXPECT_EQ(in.seq_len_index, (std::array<int32_t, 3>{-1, 0, -1}));
    EXPECT_EQ(in.max_batch_data_size, 0u);
    EXPECT_EQ(in.zero_points, (std::vector<int8_t>{1, -2, 3}));
    EXPECT_EQ(in.references, (std::vector<RepositionReference>{{{0, 16}, {8, 8}, {0, 32}}}));
    const Output& out = bundle.getOutputs().at(0);
    EXPECT_EQ(out.seq_len_width, 1u);
    EXPECT_EQ(out.seq_len_index, (std::array<int32_t, 3>{-1, 0, -1}));

    // One entry is rebuilt from the width words: max_seq_len 128 comes from the input's word and
    // max_cache 256 from its max_cache field. Input 0 and output 0 both sit on Width, and the RMEM
    // ids point at list positions 0 and 1.
    SequenceLength s = rebuilt(128, 256, {{0, {seqAxis(kSeqLen, kAxisWidth)}}}, {{0, {seqAxis(kSeqLen, kAxisWidth)}}});
    s.seqlen_rmem_ids = {0};
    s.cache_rmem_ids = {1};
    EXPECT_EQ(bundle.getSequenceLengths(), std::vector<SequenceLength>{s});
    // The builder's 2.0 and -1.0 are gone because the @RMI records carry only a type and an id, so
    // each record reads back with multiplier 1 and bias 0.
    EXPECT_EQ(bundle.getRmemIds(),
              (std::vector<RmemId>{{RmemType::SequenceLength, 7, 1.0f, 0.0f}, {RmemType::CacheSize, 9, 1.0f, 0.0f}}));
    const auto& cache = bundle.getCacheDesignations().at(0);
    EXPECT_EQ(cache.type, CacheType::Default);
    EXPECT_TRUE(cache.name.empty());
    ASSERT_EQ(cache.targets.size(), 2u);
    EXPECT_EQ(cache.targets[1].address, 0x9000u);
    // The file has no batches, so the loader makes one batch of index 0 that repeats the flat
    // targets.
    EXPECT_EQ(cache.batches, (std::vector<CacheBatch>{{0, cache.targets}}));
    // The section binary's payload is reached through its file_path, and those five bytes are
    // compared.
    EXPECT_EQ(readFileBytes(bundle.getSectionBinaries().at(0).file_path), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  }};
}

namespace {

// The worked example: two inputs with sequence words, outputs attached through the
// lowest-keyed input of an entry, and RMEM ids referring to every entry.
TEST(KvfV4Load, SequenceLengthRebuild) {
  KvfTempDir dir;
  KvfBuilder b(dir.path());
  b.versions(kKvfV4, 0x80401, HardwareVersion::Kelta2);
  const auto plainIn = [](uint32_t h, uint32_t w, uint32_t c, uint32_t maxCache) {
    Input in = testing::uniformInput("i", {1, 1, 1}, 1.0f, {});
    in.seq_len_height = h;
    in.seq_len_width = w;
    in.seq_len_channel = c;
    in.max_cache = maxCache;
    return in;
  };
  const auto plainOut = [](uint32_t h, uint32_t w, uint32_t c) {
    Output out = testing::uniformOutput("o", {1, 1, 1}, 1.0f, {});
    out.seq_len_height = h;
    out.seq_len_width = w;
    out.seq_len_channel = c;
    return out;
  };
  // Bundle 0: input 0 has a height word of 128, input 1 a width word of 64 with max_cache 256, and
  // input 2 has none. Output 0 has a width word, and output 1 has only a channel word.
  b.bundle()
      .input(plainIn(128, 0, 0, 0))
      .input(plainIn(0, 64, 0, 256))
      .input(plainIn(0, 0, 0, 0))
      .output(plainOut(0, 1, 0))
      .output(plainOut(0, 0, 7))
      .rmem(RmemType::DramBaseOffset, 0)
      .rmem(RmemType::CacheSize, 1)
      .rmem(RmemType::SequenceLength, 2);
  // Both words of an input: one entry, on Height; an output on Width still matches it.
  b.bundle().input(plainIn(32, 16, 0, 0)).output(plainOut(0, 1, 0)).output(plainOut(3, 0, 0));
  // No sequence words: RMEM ids change nothing.
  b.bundle().input(plainIn(0, 0, 0, 0)).rmem(RmemType::SequenceLength, 4);
  ASSERT_TRUE(b.save(dir.file("s.kvf"), kKvfV4));

  Model m;
  ASSERT_TRUE(m.load(dir.file("s.kvf"), true));
  const auto& bundles = m.getBundles();
  ASSERT_EQ(bundles.size(), 3u);

  // Each input with a sequence word gives its own entry, in input order: s0 from input 0 on Height
  // (128, no cache) and s1 from input 1 on Width (64, cache 256). Output 0 joins s1, whose input
  // is on Width, and output 1's channel word joins no entry.
  SequenceLength s0 = rebuilt(128, 0, {{0, {seqAxis(kSeqLen, kAxisHeight)}}});
  SequenceLength s1 = rebuilt(64, 256, {{1, {seqAxis(kSeqLen, kAxisWidth)}}}, {{0, {seqAxis(kSeqLen, kAxisWidth)}}});
  // RMEM ids are positions in the bundle's RMEM list: CacheSize is index 1 and SequenceLength
  // index 2. Every entry gets both, including s0 whose max_cache is 0.
  for (auto* s : {&s0, &s1}) {
    s->seqlen_rmem_ids = {2};
    s->cache_rmem_ids = {1};
  }
  EXPECT_EQ(bundles[0].getSequenceLengths(), (std::vector<SequenceLength>{s0, s1}));
  using Index = std::array<int32_t, 3>;
  // For each height, width and channel slot, seq_len_index holds the index of the entry that slot
  // feeds, or -1.
  EXPECT_EQ(bundles[0].getInputs()[0].seq_len_index, (Index{0, -1, -1}));
  EXPECT_EQ(bundles[0].getInputs()[1].seq_len_index, (Index{-1, 1, -1}));
  EXPECT_EQ(bundles[0].getInputs()[2].seq_len_index, (Index{-1, -1, -1}));
  EXPECT_EQ(bundles[0].getOutputs()[0].seq_len_index, (Index{-1, 1, -1}));
  EXPECT_EQ(bundles[0].getOutputs()[1].seq_len_index, (Index{-1, -1, -1}));
  // Format 4 stores no multiplier or bias, so each RMEM id reads back with 1 and 0.
  for (const auto& r : bundles[0].getRmemIds()) {
    EXPECT_EQ(r.multiplier, 1.0f);
    EXPECT_EQ(r.bias, 0.0f);
  }

  // Bundle 1: the input's height word 32 wins over its width word 16 and gives one Height entry of
  // 32. Output 0 (width) and output 1 (height) both attach to it, each on its own axis.
  const SequenceLength t0 = rebuilt(32, 0, {{0, {seqAxis(kSeqLen, kAxisHeight)}}},
                                    {{0, {seqAxis(kSeqLen, kAxisWidth)}}, {1, {seqAxis(kSeqLen, kAxisHeight)}}});
  EXPECT_EQ(bundles[1].getSequenceLengths(), std::vector<SequenceLength>{t0});
  EXPECT_EQ(bundles[1].getInputs()[0].seq_len_index, (Index{0, -1, -1}));
  EXPECT_EQ(bundles[1].getOutputs()[0].seq_len_index, (Index{-1, 0, -1}));
  EXPECT_EQ(bundles[1].getOutputs()[1].seq_len_index, (Index{0, -1, -1}));

  // Bundle 2 has no sequence words, so no entry is made, and its RMEM id stays in the list with
  // nothing referring to it.
  EXPECT_TRUE(bundles[2].getSequenceLengths().empty());
  EXPECT_EQ(bundles[2].getRmemIds().size(), 1u);

  // The words survive a save of what was read, so the same entries come back.
  ASSERT_TRUE(m.save(dir.file("again.kvf"), kKvfV4));
  // Equal bytes show that the rebuilt entries add nothing to a format 4 save.
  EXPECT_EQ(readFileBytes(dir.file("again.kvf")), readFileBytes(dir.file("s.kvf")));
}

// A format 5 body under a format 4 version word: "@SQL" where "@BIN" must come.
TEST(KvfV4Load, SequenceLengthSectionIsNoPartOfTheFormat) {
  // These are format 5 container bytes whose version word is rewritten below.
  auto bytes = testing::minimalContainer(kKvfV5);
  // The version word is little-endian at offset 4. Byte 6 holds the 0x05 of 0x50000, so writing
  // 0x04 turns it into 0x40000.
  bytes[6] = 0x04;
  ByteWriter w;
  w.bytes(bytes);
  KvfTempDir dir;
  // The checksum covers the changed byte and is recomputed, so the load gets past the checksum and
  // fails on the structure instead.
  writeFileBytes(dir.file("x.kvf"), w.finishWithChecksumAt(16));
  Model m;
  EXPECT_EQ(testing::errorsOf([&] { EXPECT_FALSE(m.load(dir.file("x.kvf"), true)); }),
            std::vector<std::string>{"Wrong Binary Magic (0x4c515340)."});
  // The header was accepted before the body failed, so the format version stays set to format 4.
  EXPECT_EQ(m.getFormatVersion(), kKvfV4);
}

TEST(KvfV4, VersionWordsAreExact) {
  KvfTempDir dir;
  Model m;
  // kvf_v4::load accepts only the format 4 word; format 5 and 6 files fail before anything is set,
  // as the check after the loop shows.
  for (uint32_t other : {kKvfV5, kKvfV6}) {
    writeFileBytes(dir.file("o.kvf"), testing::minimalContainer(other));
    EXPECT_EQ(testing::errorsOf([&] { EXPECT_FALSE(kvf_v4::load(dir.file("o.kvf"), m, true)); }),
              std::vector<std::string>{"Validation Failed, Wrong Format Version!"});
  }
  EXPECT_EQ(m.getFormatVersion(), kNotSet);
  writeFileBytes(dir.file("v4.kvf"), testing::minimalContainer(kKvfV4));
  ASSERT_TRUE(kvf_v4::load(dir.file("v4.kvf"), m, true));
  // kvf_v4::save refuses any other target version. 327680 is 0x50000, the format 5 word passed in,
  // and no file is created.
  EXPECT_EQ(testing::errorsOf([&] { EXPECT_FALSE(kvf_v4::save(dir.file("new.kvf"), m, kKvfV5)); }),
            std::vector<std::string>{"Unexpected format version, 327680"});
  EXPECT_FALSE(filesystem::exists(dir.file("new.kvf")));
}

}  // namespace
}  // namespace norvalis::kvf
