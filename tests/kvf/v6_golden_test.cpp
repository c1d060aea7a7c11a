// Format 6 files written field by field from the layout, compared with what the
// library writes and reads.

#include <gtest/gtest.h>

#include <map>

#include "kvf/kvf.h"
#include "kvf/kvf_v6.h"
#include "kvf/structured_meta.h"
#include "support/kvf_builder.h"
#include "support/log_capture.h"

namespace norvalis::kvf {
namespace {

using testing::ByteWriter;
using testing::KvfBuilder;
using testing::KvfTempDir;
using testing::LogCapture;
using testing::readFileBytes;
using testing::writeFileBytes;

// The format 6 version word, stored little-endian at offset 4 of the header.
constexpr uint32_t kV6 = 0x60000;

// Header with a zero checksum; the caller finishes with finishWithChecksumAt(20).
ByteWriter header(uint32_t dram = 0) {
  ByteWriter w;
  // The header takes 24 bytes: the magic tag and version, then four words ending with the DRAM
  // size at 16 and the zero checksum placeholder at 20.
  w.tag(".KVF").u32(kV6).u32(3).u32(0x00080401).u32(dram).u32(0);
  return w;
}

// The smallest valid file has no metadata and one bundle with every section empty: 24 header
// bytes, 12 for @MMA, 8 for @BDY, 16 for @MTA, seven sections of 12 and a final 4-byte bundle
// boundary, 148 in all.
std::vector<uint8_t> minimalFile() {
  ByteWriter w = header();
  w.tag("@MMA").u32(0).boundary();
  w.tag("@BDY").u32(1);
  w.tag("@MTA").u32(0).u32(0).boundary();
  // Each empty section is a tag, a zero count and a boundary, 12 bytes, so @CRE starts at 60 and
  // @CAD ends at 144.
  for (const char* t : {"@CRE", "@IPT", "@OPT", "@SQL", "@BIN", "@RMI", "@CAD"}) {
    const char tag[5] = {t[0], t[1], t[2], t[3], 0};
    w.tag(tag).u32(0).boundary();
  }
  w.boundary();
  return w.finishWithChecksumAt(20);
}

// A designation record: id word, flags word, code word, 0, address.
void designationBytes(ByteWriter& w, uint32_t id, uint32_t flags, uint32_t code, uint64_t address) {
  // Each designation takes 24 bytes: four 32-bit words and a 64-bit address.
  w.u32(id).u32(flags).u32(code).u32(0).u64(address);
}

// Holds the full golden bytes plus named offsets of fields that the tests overwrite or compare.
struct FullFile {
  std::vector<uint8_t> bytes;
  std::map<std::string, size_t> at;  // offsets of interesting fields
};

// Fills every section in the order the loader reads it. buildFullModel's save must equal it byte
// for byte, and the named marks give BrokenStructureReportsItsPlace the offsets to corrupt.
FullFile fullFile() {
  FullFile f;
  ByteWriter w = header(512);
  // Records the offset at which the next bytes will be written.
  auto mark = [&](const char* name) { f.at[name] = w.size(); };
  w.tag("@MMA").u32(2);
  // flag0, kind 5; three payload bytes.
  w.u32(0xA1).u32(3).mark().bytes({0xA1, 0xB2, 0xC3}).sumSinceMark();
  mark("metadatum boundary");
  w.boundary();
  // no_payload, kind 255, size 7.
  w.u32(0x1FF0).u32(7).u32(0).boundary();
  w.boundary();
  w.tag("@BDY").u32(1);

  w.tag("@MTA").u32(1).u32(3);  // one entry, LLM
  // This payload must equal what Metadatum(MetaLLM()) holds in buildFullModel, and it reads back
  // through MetaLLM as getInt2 of 0x7fffffff.
  w.u32(0x1FE8).u32(12).mark().bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F});
  w.sumSinceMark().boundary();
  w.boundary();

  // Cluster0 Core1, Multi, cores {Core0, Core1 (own), Core3}, clusters {Cluster0}.
  w.tag("@CRE").u32(1).u32(0x10002).u32(0x961);
  mark("core boundary");
  w.boundary().boundary();

  mark("@IPT");
  // in0 has two targets, and the second has an address that needs the full 64-bit field.
  w.tag("@IPT").u32(1).str("in0").u32(2);
  designationBytes(w, 0x10001, 0x20, 0x3E, 0x1000);
  designationBytes(w, 0x20002, 0x42, 0x0B, 0x100000000ULL);
  w.u64(0x1122334455667788ULL);
  w.u32(0x2003);   // channel-wise, Efficient, Normal, asymmetric
  w.u32(0x10005);  // user {Float32, Int8}, NPU Int8
  w.u32(2).u32(4).u32(3);  // reshaped
  w.u32(1).u32(8).u32(3);  // original
  w.u32(1).u32(8).u32(16);  // shape
  // seq_len_index: entry 0 on the width slot.
  w.i32(-1).i32(0).i32(-1);
  // max_batch_data_size, a word the format 5 layout lacks.
  w.u32(96);
  mark("scales");
  w.mark().f32(0.5f).f32(0.25f).f32(0.125f).sumSinceMark();
  // Zero points are signed bytes, so 0xFE is -2 in two's complement.
  w.mark().u8(1).u8(0xFE).u8(3).sumSinceMark();
  // The six values are the three pairs of in.references, followed by their sum and a boundary.
  w.u32(1).u32(2).mark().i32(0).i32(16).i32(8).i32(8).i32(0).i32(32).sumSinceMark().boundary();
  mark("input boundary");
  w.boundary();
  w.boundary();

  w.tag("@OPT").u32(1).str("").u32(1);
  designationBytes(w, 0x10001, 0x20, 0x3E, 0x2000);
  w.u64(0).u32(0).u32(0x10001);
  for (int i = 0; i < 3; ++i) w.u32(1).u32(1).u32(10);
  // The trailing zero is the output's max_batch_data_size, which sits at the same place as the
  // input's 96.
  w.i32(-1).i32(-1).i32(-1).u32(0);
  w.mark().f32(0.0625f).sumSinceMark();
  w.u32(0);  // no zero points
  mark("output boundary");
  w.boundary().boundary();

  // There are four maxima this time: after 128, 64 and 32 comes max_cache_batch_size 2, which
  // format 5 does not store.
  w.tag("@SQL").u32(1).str("seq").u32(0x100).u32(128).u32(64).u32(32).u32(2);
  w.u32(1).i32(0).u32(1).u32(0x000).f32(1.0f).f32(0.0f);
  mark("axis boundary");
  w.boundary().boundary();
  w.u32(1).i32(0).u32(1).u32(0x101).f32(2.0f).f32(-1.0f).boundary().boundary();
  // The seqlen RMEM ids hold one id, 0, and nothing later in the record fills cache_rmem_ids.
  w.u32(1).mark().i32(0).sumSinceMark();
  w.u32(0).u32(0);
  mark("seqlen boundary");
  w.boundary().boundary();

  w.tag("@BIN").u32(2);
  w.u32(0x5A12).u32(1);  // binary_flag, IMEM INIT, code 0x5A
  designationBytes(w, 0x10001, 0x20, 0x3E, 0);
  w.u64(5);
  // The mark sits on the payload's first byte, which must equal bins[0].file_offset after load.
  mark("payload");
  w.mark().bytes({1, 2, 3, 4, 5}).sumSinceMark();
  mark("binary boundary");
  w.boundary();
  w.u32(0xFF3D).u32(0).u64(0x100000).u32(0).boundary();  // dummy, DDR, code 255
  w.boundary();

  // One RMEM record with multiplier 1 and bias 0, the values rmem() gives when none are passed.
  w.tag("@RMI").u32(1).u32(1).u32(7).f32(1.0f).f32(0.0f);
  mark("rmem boundary");
  w.boundary().boundary();

  // A Batch cache named kv of 4096 bytes whose target sits inside its one batch rather than in a
  // flat list.
  w.tag("@CAD").u32(1).u32(1).str("kv").u64(4096).u32(1).u32(1);
  designationBytes(w, 0x10001, 0x20, 0x3E, 0x8000);
  w.u32(0).u32(0);
  mark("cache boundary");
  w.boundary().boundary();
  mark("bundle boundary");
  w.boundary();
  // The checksum at offset 20 covers every other byte.
  f.bytes = w.finishWithChecksumAt(20);
  return f;
}

// The model that fullFile() describes, built in code.
void buildFullModel(KvfBuilder& b) {
  // These are the same header values fullFile writes: compiler 0x80401 and DRAM 512.
  b.versions(kV6, 0x00080401, HardwareVersion::Kelta2).totalDramMB(512);
  Metadatum m0;
  m0.payload = {0xA1, 0xB2, 0xC3};
  m0.kind = 5;
  m0.flag0 = true;
  Metadatum m1;
  m1.no_payload = true;
  m1.size = 7;
  b.metadatum(m0).metadatum(m1);

  // The LLM scenario and its MetaLLM metadatum produce the @MTA entry.
  auto& bundle = b.bundle(InferenceScenario::LLM);
  bundle.metadatum(Metadatum(MetaLLM()));
  // Core1, the own core, is not among the listed cores, yet it reads back in the cores list.
  bundle.core({Cluster::Cluster0, Core::Core1}, CoreMode::Multi, {Core::Core0, Core::Core3}, {Cluster::Cluster0});

  Input in = testing::channelwise(
      testing::uniformInput("in0", {1, 8, 3},
                            0.0f, {testing::designation(testing::kC0Core0, 0x1000),
                                   testing::designation({Cluster::Cluster1, Core::Core1}, 0x100000000ULL,
                                                        CoreMode::Global, true, 5)}),
      {0.5f, 0.25f, 0.125f}, {1, -2, 3}, true);
  in.reshaped_shape = {2, 4, 3};
  in.shape = {1, 8, 16};
  in.extra_word = 0x1122334455667788ULL;
  in.reposition_type = RepositionType::Efficient;
  in.references = {{{0, 16}, {8, 8}, {0, 32}}};
  in.seq_len_index = {-1, 0, -1};
  in.max_batch_data_size = 96;
  bundle.input(in);

  Output out = testing::uniformOutput("", {1, 1, 10}, 0.0625f, {testing::designation(testing::kC0Core0, 0x2000)});
  out.user_data_types = {DataType::Float32};
  bundle.output(out);

  SequenceLength s;
  s.name = "seq";
  s.type = SequenceLengthType::Default;
  s.uses_cache = true;
  s.max_seq_len = 128;
  s.max_cache = 64;
  s.max_cache_window = 32;
  s.max_cache_batch_size = 2;
  s.input_axes[0] = {testing::seqAxis(SequenceLengthAxisType::SequenceLength, kAxisHeight)};
  s.output_axes[0] = {testing::seqAxis(SequenceLengthAxisType::Cache, kAxisWidth, 2.0f, -1.0f)};
  s.seqlen_rmem_ids = {0};
  bundle.sequenceLength(s);

  // The last argument sets binary_flag, which reads back as true.
  bundle.binary({1, 2, 3, 4, 5}, SectionIdentifier::IMEM_INIT, {testing::designation(testing::kC0Core0, 0)}, 0x5A,
                true);
  // A dummy binary has a size but no payload, and it has no file path after load.
  bundle.dummyBinary(0x100000, SectionIdentifier::DDR, {});
  bundle.rmem(RmemType::SequenceLength, 7);
  bundle.cache("kv", CacheType::Batch, 4096, {{0, {testing::designation(testing::kC0Core0, 0x8000)}}});
}

TEST(KvfV6Golden, MinimalFileIsWrittenByteForByte) {
  const auto golden = minimalFile();
  // The size follows the layout: 24 + 12 + 8 + 16 + 7 * 12 + 4 = 148.
  ASSERT_EQ(golden.size(), 148u);
  // Reads the checksum word little-endian. The top byte is widened first so the shift by 24 works
  // on an unsigned value rather than a promoted int.
  uint32_t stored = golden[20] | golden[21] << 8 | golden[22] << 16 | static_cast<uint32_t>(golden[23]) << 24;
  EXPECT_EQ(stored, 0x1743u);  // summed by hand from the layout

  KvfTempDir dir;
  KvfBuilder b(dir.path());
  b.versions(kV6, 0x00080401, HardwareVersion::Kelta2);
  b.bundle(InferenceScenario::Normal);
  // The builder's output for a bare Normal bundle must match the hand-written bytes exactly.
  ASSERT_TRUE(b.save(dir.file("min.kvf")));
  EXPECT_EQ(readFileBytes(dir.file("min.kvf")), golden);

  Model m;
  ASSERT_TRUE(m.load(dir.file("min.kvf"), true));
  EXPECT_EQ(m.getFormatVersion(), kV6);
  EXPECT_EQ(m.getCompilerVersion(), 0x80401u);
  EXPECT_EQ(m.getHardwareVersion(), HardwareVersion::Kelta2);
  ASSERT_EQ(m.getBundles().size(), 1u);
  Bundle expected;
  expected.setInferenceScenario(InferenceScenario::Normal);
  // Apart from its scenario, the loaded bundle equals a default Bundle, so empty sections add
  // nothing.
  EXPECT_EQ(m.getBundles()[0], expected);
}

TEST(KvfV6Golden, FullFileIsWrittenByteForByteAndReadBack) {
  const FullFile golden = fullFile();
  KvfTempDir dir;
  KvfBuilder b(dir.path());
  buildFullModel(b);
  ASSERT_TRUE(b.save(dir.file("full.kvf")));
  ASSERT_EQ(readFileBytes(dir.file("full.kvf")), golden.bytes);
  const uint32_t stored = golden.bytes[20] | golden.bytes[21] << 8 | golden.bytes[22] << 16 |
                          static_cast<uint32_t>(golden.bytes[23]) << 24;
  // The stored word equals the plain byte sum of the file minus the sum of the checksum field's
  // own four bytes.
  EXPECT_EQ(stored, testing::plainByteSum(golden.bytes) - testing::plainByteSum(golden.bytes, 20, 24));

  writeFileBytes(dir.file("golden.kvf"), golden.bytes);
  Model m;
  ASSERT_TRUE(m.load(dir.file("golden.kvf"), true));
  EXPECT_EQ(m.getTotalDramMB(), 512u);
  ASSERT_EQ(m.getMetadata().size(), 2u);
  EXPECT_EQ(m.getMetadata()[0].size, 3u);
  EXPECT_EQ(m.getMetadata()[0].kind, 5);
  EXPECT_TRUE(m.getMetadata()[0].flag0);
  EXPECT_EQ(readFileBytes(m.getMetadata()[0].file_path), (std::vector<uint8_t>{0xA1, 0xB2, 0xC3}));
  // Model metadata payloads are extracted into the working directory, and the no_payload entry
  // gets no file.
  EXPECT_EQ(m.getMetadata()[0].file_path, m.getWorkingDirectory() + "/model_meta0.bin");
  EXPECT_TRUE(m.getMetadata()[1].no_payload);
  EXPECT_EQ(m.getMetadata()[1].size, 7u);
  EXPECT_TRUE(m.getMetadata()[1].file_path.empty());

  const Bundle& bundle = m.getBundles().at(0);
  EXPECT_EQ(bundle.getInferenceScenario(), InferenceScenario::LLM);
  EXPECT_TRUE(bundle.getMetadata().at(0).is_meta_llm);
  // Bundle metadata get a model-indexed name, model0_meta0.bin.
  EXPECT_EQ(bundle.getMetadata()[0].file_path, m.getWorkingDirectory() + "/model0_meta0.bin");
  EXPECT_EQ(MetaLLM(bundle).getInt2(), 0x7fffffff);

  CoreConfig core;
  core.core_id = {Cluster::Cluster0, Core::Core1};
  core.core_mode = 1;
  core.cores = {Core::Core0, Core::Core1, Core::Core3};
  core.clusters = {Cluster::Cluster0};
  EXPECT_EQ(bundle.getCoreConfigs(), std::vector<CoreConfig>{core});

  const Input& in = bundle.getInputs().at(0);
  EXPECT_EQ(in.name, "in0");
  ASSERT_EQ(in.targets.size(), 2u);
  // The designation's own core_id stays unset; the core read from the file lives in
  // target.core_id.
  EXPECT_EQ(in.targets[0].core_id, kUnsetCoreId);
  EXPECT_EQ(in.targets[0].target.core_id, testing::kC0Core0);
  // The cores list holds the own core.
  EXPECT_EQ(in.targets[0].target.cores, std::vector<Core>{Core::Core0});
  EXPECT_EQ(in.targets[1].target.core_id, (CoreId{Cluster::Cluster1, Core::Core1}));
  EXPECT_EQ(in.targets[1].target.core_mode, 2u);
  EXPECT_TRUE(in.targets[1].is_absolute);
  EXPECT_EQ(in.targets[1].designation_code, 5u);
  EXPECT_EQ(in.targets[1].address, 0x100000000ULL);
  EXPECT_EQ(in.extra_word, 0x1122334455667788ULL);
  EXPECT_TRUE(in.is_channelwise_scale);
  EXPECT_TRUE(in.is_asymmetric);
  EXPECT_EQ(in.reposition_type, RepositionType::Efficient);
  EXPECT_EQ(in.io_type, IoType::Normal);
  EXPECT_EQ(in.user_data_types, (std::vector<DataType>{DataType::Float32, DataType::Int8}));
  EXPECT_EQ(in.npu_data_type, DataType::Int8);
  EXPECT_EQ(in.reshaped_shape, (Shape{2, 4, 3}));
  EXPECT_EQ(in.original_shape, (Shape{1, 8, 3}));
  EXPECT_EQ(in.shape, (Shape{1, 8, 16}));
  EXPECT_EQ(in.seq_len_index, (std::array<int32_t, 3>{-1, 0, -1}));
  EXPECT_EQ(in.max_batch_data_size, 96u);
  EXPECT_EQ(in.scales, (std::vector<float>{0.5f, 0.25f, 0.125f}));
  EXPECT_EQ(in.zero_points, (std::vector<int8_t>{1, -2, 3}));
  EXPECT_EQ(in.references, (std::vector<RepositionReference>{{{0, 16}, {8, 8}, {0, 32}}}));

  const Output& out = bundle.getOutputs().at(0);
  EXPECT_EQ(out.name, "");
  EXPECT_EQ(out.scales, std::vector<float>{0.0625f});
  // No zero points were written, yet one zero point of 0 comes back.
  EXPECT_EQ(out.zero_points, std::vector<int8_t>{0});
  EXPECT_FALSE(out.is_asymmetric);
  EXPECT_EQ(out.reposition_type, RepositionType::Default);

  const SequenceLength& s = bundle.getSequenceLengths().at(0);
  EXPECT_EQ(s.name, "seq");
  EXPECT_TRUE(s.uses_cache);
  EXPECT_EQ(s.max_cache_batch_size, 2u);
  EXPECT_EQ(s.output_axes.at(0).at(0), testing::seqAxis(SequenceLengthAxisType::Cache, kAxisWidth, 2.0f, -1.0f));
  EXPECT_EQ(s.seqlen_rmem_ids, std::vector<int32_t>{0});
  // Nothing in the file fills cache_rmem_ids.
  EXPECT_TRUE(s.cache_rmem_ids.empty());

  const auto& bins = bundle.getSectionBinaries();
  ASSERT_EQ(bins.size(), 2u);
  EXPECT_TRUE(bins[0].is_in_kvf_file);
  // The loader records where the payload lies in the file.
  EXPECT_EQ(bins[0].file_offset, golden.at.at("payload"));
  EXPECT_EQ(bins[0].size, 5u);
  EXPECT_EQ(bins[0].identifier, SectionIdentifier::IMEM_INIT);
  EXPECT_EQ(bins[0].binary_code, 0x5A);
  EXPECT_TRUE(bins[0].binary_flag);
  EXPECT_TRUE(bins[1].is_dummy);
  EXPECT_EQ(bins[1].size, 0x100000u);
  EXPECT_TRUE(bins[1].file_path.empty());

  EXPECT_EQ(bundle.getRmemIds(), (std::vector<RmemId>{{RmemType::SequenceLength, 7, 1.0f, 0.0f}}));
  const CacheDesignation& c = bundle.getCacheDesignations().at(0);
  EXPECT_EQ(c.type, CacheType::Batch);
  EXPECT_EQ(c.name, "kv");
  EXPECT_EQ(c.size, 4096u);
  ASSERT_EQ(c.batches.size(), 1u);
  EXPECT_EQ(c.batches[0].targets.at(0).address, 0x8000u);
  // Format 6 keeps targets only inside batches, so the flat list stays empty, unlike formats 4 and
  // 5.
  EXPECT_TRUE(c.targets.empty());

  // Saving what was read, payloads still inside the golden file, gives the same bytes.
  ASSERT_TRUE(m.save(dir.file("again.kvf"), kV6));
  EXPECT_EQ(readFileBytes(dir.file("again.kvf")), golden.bytes);
}

// Any changed byte from offset 8 on breaks the total checksum, and nothing is set.
TEST(KvfV6Golden, EveryChangedByteFailsTheChecksumBeforeTheModelChanges) {
  KvfTempDir dir;
  Model m;
  for (const auto& golden : {minimalFile(), fullFile().bytes}) {
    // Offsets 0 to 7 hold the magic and version, which fail with their own messages before the
    // checksum is checked.
    for (size_t i = 8; i < golden.size(); ++i) {
      auto bytes = golden;
      // Adding 0x11 changes the byte's value, so the byte sum and the stored checksum no longer
      // agree.
      bytes[i] = static_cast<uint8_t>(bytes[i] + 0x11);
      writeFileBytes(dir.file("bad.kvf"), bytes);
      LogCapture cap;
      // ASSERT stops at the first offset that still loads, and << i names it.
      ASSERT_FALSE(m.load(dir.file("bad.kvf"), true)) << i;
      ASSERT_EQ(cap.texts(spdlog::level::err), std::vector<std::string>{"Validation Failed, Total Checksum Error!"})
          << i;
      ASSERT_EQ(cap.records().at(0).function, "verify");
      // Every header field stays unset, so verify runs before any header value is stored. The same
      // Model is reused, so a value left by one iteration would show in the next.
      ASSERT_EQ(m.getFormatVersion(), kNotSet);
      ASSERT_EQ(m.getCompilerVersion(), kNotSet);
      ASSERT_EQ(m.getHardwareVersion(), HardwareVersion::NotSet);
      ASSERT_EQ(m.getTotalDramMB(), 0u);
    }
  }
}

TEST(KvfV6Golden, MagicAndVersionAreCheckedFirst) {
  KvfTempDir dir;
  auto bytes = minimalFile();
  // Breaking the magic while leaving the checksum stale shows that the magic is checked first.
  bytes[1] = 'X';
  writeFileBytes(dir.file("a.kvf"), bytes);
  Model m;
  EXPECT_EQ(testing::errorsOf([&] { EXPECT_FALSE(m.load(dir.file("a.kvf"), true)); }),
            std::vector<std::string>{"Validation Failed, Wrong Magic!"});

  bytes = minimalFile();
  // Only the version's low byte changes, and kvf_v6::load reports the version, not the stale
  // checksum.
  bytes[4] = 1;  // 0x60001
  writeFileBytes(dir.file("b.kvf"), bytes);
  EXPECT_EQ(testing::errorsOf([&] { EXPECT_FALSE(kvf_v6::load(dir.file("b.kvf"), m, true)); }),
            std::vector<std::string>{"Validation Failed, Wrong Format Version!"});
  // The rejected header leaves the format version unset.
  EXPECT_EQ(m.getFormatVersion(), kNotSet);
}

TEST(KvfV6Golden, ReversedBoundaryBytesAreAccepted) {
  KvfTempDir dir;
  auto bytes = minimalFile();
  // From offset 24 every field of the minimal file is a 4-byte word, so a 4-byte step visits each
  // boundary; the header is skipped.
  for (size_t i = 24; i + 4 <= bytes.size(); i += 4) {
    if (bytes[i] == 0x12 && bytes[i + 1] == 0x34 && bytes[i + 2] == 0x56 && bytes[i + 3] == 0x78) {
      std::reverse(bytes.begin() + static_cast<long>(i), bytes.begin() + static_cast<long>(i) + 4);
    }
  }
  ByteWriter w;
  w.bytes(bytes);
  // Reversing bytes leaves the byte sum as it was; the checksum is rewritten anyway.
  writeFileBytes(dir.file("r.kvf"), w.finishWithChecksumAt(20));
  Model m;
  EXPECT_TRUE(m.load(dir.file("r.kvf"), true));
  EXPECT_EQ(m.getBundles().size(), 1u);
}

// Changed tags and boundaries, with the checksum made right again.
TEST(KvfV6Golden, BrokenStructureReportsItsPlace) {
  struct Case {
    size_t offset;
    std::string message;
  };
  // The offsets follow from the 148-byte layout, with each section's boundary 8 bytes after its
  // tag. The four 'X' bytes read as 0x58585858.
  const std::vector<Case> minimal = {
      {24, "Wrong KVF Metadata Magic (0x58585858)."},
      {32, "Boundary has been compromised (Metadata)."},
      {36, "Wrong KVF Body Magic (0x58585858)."},
      {44, "Wrong Body Metadata Magic (0x58585858)."},
      {56, "Boundary has been compromised (Metadata)."},
      {60, "Wrong Core Config Magic (0x58585858)."},
      {68, "Boundary has been compromised (Cores)."},
      {72, "Wrong Body Input Magic (0x58585858)."},
      {80, "Boundary has been compromised (Inputs)."},
      {84, "Wrong Body Output Magic (0x58585858)."},
      {92, "Boundary has been compromised (Outputs)."},
      {96, "Wrong SequenceLength Magic (0x58585858)."},
      {104, "Boundary has been compromised (SequenceLengths)."},
      {108, "Wrong Binary Magic (0x58585858)."},
      {116, "Boundary has been compromised (Section Binaries)."},
      {120, "Wrong RmemId Config Magic (0x58585858)."},
      {128, "Boundary has been compromised (RmemIds)."},
      {132, "Wrong Cache Designation Magic (0x58585858)."},
      {140, "Boundary has been compromised (Cache Designations)."},
      {144, "Boundary has been compromised (KVF Bundle)."},
  };
  const FullFile full = fullFile();
  // In the full file each named mark sits on a record's boundary, and the binary and cache
  // messages also show the word that was read.
  const std::vector<Case> records = {
      {full.at.at("metadatum boundary"), "Boundary has been compromised (Metadatum)."},
      {full.at.at("core boundary"), "Boundary has been compromised (Core)."},
      {full.at.at("input boundary"), "Boundary has been compromised (Input)."},
      {full.at.at("output boundary"), "Boundary has been compromised (Output)."},
      {full.at.at("axis boundary"), "Boundary has been compromised (SequenceLengthAxis)."},
      {full.at.at("seqlen boundary"), "Boundary has been compromised (SequenceLength)."},
      {full.at.at("binary boundary"), "Boundary has been compromised (Section Binary, 0x58585858)."},
      {full.at.at("rmem boundary"), "Boundary has been compromised (RmemId)."},
      {full.at.at("cache boundary"), "Boundary has been compromised (Cache Designation, 0x58585858)."},
  };
  KvfTempDir dir;
  for (const auto& [golden, cases] : {std::pair{minimalFile(), minimal}, std::pair{full.bytes, records}}) {
    for (const Case& c : cases) {
      ByteWriter w;
      auto bytes = golden;
      // Overwrites four bytes with 'X', then rewrites the checksum so that the structure check,
      // not the checksum, fails.
      for (size_t k = 0; k < 4; ++k) bytes.at(c.offset + k) = 'X';
      w.bytes(bytes);
      writeFileBytes(dir.file("s.kvf"), w.finishWithChecksumAt(20));
      Model m;
      LogCapture cap;
      EXPECT_FALSE(m.load(dir.file("s.kvf"), true)) << c.message;
      EXPECT_EQ(cap.texts(spdlog::level::err), std::vector<std::string>{c.message});
      // The last logged record comes from load, the function that reads the body.
      if (!cap.records().empty()) {
        EXPECT_EQ(cap.records().back().function, "load");
      }
      // The header was read before the body failed.
      EXPECT_EQ(m.getFormatVersion(), kV6);
    }
  }
}

}  // namespace
}  // namespace norvalis::kvf
