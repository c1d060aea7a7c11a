// Format 2 (revisions 0 to 2): golden files written field by field from the layout,
// the revision table, the packed flags words, reader and writer failures, extraction
// and hostile sizes.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "basekit/filesystem.h"
#include "kvf/kvf.h"
#include "kvf/kvf_v2.h"
#include "kvf/saveload.h"
#include "support/kvf_builder.h"
#include "support/kvf_outcome.h"
#include "support/log_capture.h"
#include "support/resource_count.h"

namespace norvalis::kvf {
namespace {

using testing::ByteWriter;
using testing::KvfTempDir;
using testing::kvfOutcome;
using testing::LogCapture;
using testing::readFileBytes;
using testing::writeFileBytes;

// Format words written at header offset 4. A file whose word there is 0x20003 is refused as a
// wrong format version, and the writer refuses to save with that value.
constexpr uint32_t kRev0 = 0x20000;
constexpr uint32_t kRev1 = 0x20001;
constexpr uint32_t kRev2 = 0x20002;
// Lets each golden and revision test run once per format 2 revision.
constexpr uint32_t kRevisions[] = {kRev0, kRev1, kRev2};
// Compiler version written into every header at offset 12. A save with this value reads back
// unchanged, while an unrecognised value such as 0x12345 reads back as kDummyVersion.
constexpr uint32_t kCompiler = 0x00080401;
// Written after every core, input, output, binary and metadata record. StructureChecks swaps it
// for the byte-reversed value to show the reader compares all four bytes.
constexpr uint32_t kBoundaryValue = 0x12345678;  // stored as the bytes 78 56 34 12

// Returns the plain names of a directory's entries. They are sorted so comparisons with expected
// lists do not depend on the order the directory iterator yields.
std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (filesystem::directory_iterator it(dir), end; it != end; ++it) out.push_back(filesystem::filename(*it));
  std::sort(out.begin(), out.end());
  return out;
}

// Builds the 28-byte prefix: magic at 0, format word at 4, a fixed 3 at 8, compiler at 12, a zero
// checksum slot at 16, the body tag at 20 and the bundle count at 24. Changing the word at 8
// without re-summing fails the total checksum.
ByteWriter header(uint32_t version, uint32_t bundles) {
  ByteWriter w;
  w.tag(".KVF").u32(version).u32(3).u32(kCompiler).u32(0).tag("@BDY").u32(bundles);
  return w;
}

// Recomputes the total checksum after a test patches bytes, so only the check under test can fail.
// The slot is zeroed before summing so the old checksum does not feed into the new one. The buffer
// must hold at least 20 bytes, because indexing here is unchecked.
std::vector<uint8_t> withChecksum(std::vector<uint8_t> bytes) {
  for (int i = 0; i < 4; ++i) bytes[16 + i] = 0;
  const uint32_t sum = testing::plainByteSum(bytes);
  // Stores the sum little-endian, low byte at offset 16.
  for (int i = 0; i < 4; ++i) bytes[16 + i] = static_cast<uint8_t>(sum >> (8 * i));
  return bytes;
}

// Overwrites four bytes little-endian at the given offset. `at` throws on an offset past the end
// instead of writing beyond the buffer.
void putWord(std::vector<uint8_t>& bytes, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes.at(at + i) = static_cast<uint8_t>(v >> (8 * i));
}

// A bundle with no cores, inputs, outputs, binaries or metadata: five tags, each with a zero
// count, then the end word. That is 5 × 8 + 4 = 44 bytes, the per-bundle minimum quoted by the
// bundle-count check.
void emptyBundleBytes(ByteWriter& w) {
  w.tag("@CRE").u32(0).tag("@IPT").u32(0).tag("@OPT").u32(0).tag("@BIN").u32(0).tag("@MTA").u32(0);
  // End-of-bundle word. Changing it to 0xDEADBEEE makes the reader report the bundle boundary as
  // compromised.
  w.u32(0xDEADBEEF);
}

// The format stored in the model does not decide what save writes. Save takes the revision as an
// argument, so the golden tests set 0x60000 here and still get the requested revision in the file.
void setVersions(Model& m, uint32_t format = kRev0) { m.setVersions(format, kCompiler, HardwareVersion::Kelta2); }

// A designation as formats 1 and 2 give it: the core in `core_id`.
SectionDesignation oldDesignation(CoreId core, uint64_t address, uint32_t mode = 0, std::vector<Core> cores = {},
                                  bool absolute = false) {
  // Sets only the old-style fields. `target` stays default, which is what the writer reads from
  // for these records.
  SectionDesignation d;
  d.core_id = core;
  d.address = address;
  d.core_mode = mode;
  d.cores = std::move(cores);
  d.is_absolute = absolute;
  return d;
}

// What the reader makes of a designation: the core, mode and cores copied into `target`.
SectionDesignation readBack(SectionDesignation d) {
  // The target is reset first, so whatever a caller's designation held there cannot leak into the
  // expectation.
  d.target = CoreConfig{};
  d.target.core_id = d.core_id;
  d.target.core_mode = d.core_mode;
  d.target.cores = d.cores;
  // Every designation the reader produces from format 2 carries this code. The expectations
  // therefore set it on each read-back designation.
  d.designation_code = 31;
  return d;
}

template <typename Rec>
Rec ioRecord(Shape original, Shape shape, Shape reshaped, std::vector<SectionDesignation> targets) {
  Rec r;
  r.targets = std::move(targets);
  r.original_shape = original;
  r.shape = shape;
  r.reshaped_shape = reshaped;
  r.scales = {0.5f};
  r.reposition_type = RepositionType::Default;
  r.io_type = IoType::Normal;
  return r;
}

// The fields format 2 does not store, as the reader fills them.
template <typename Rec>
Rec completed(Rec r) {
  // The reader gives Normal regardless of what was saved, so the Hidden input in fullBundle comes
  // back Normal.
  r.io_type = IoType::Normal;
  r.user_data_types = {DataType::Float32, DataType::Int8};
  r.npu_data_type = DataType::Int8;
  r.is_asymmetric = false;
  // One zero point per scale, for example three zeros for the three channel-wise output scales.
  r.zero_points.assign(r.scales.size(), 0);
  // Names are not stored, so the input named "in" reads back with an empty name.
  r.name.clear();
  r.extra_word = 0;
  r.seq_len_index = {-1, -1, -1};
  r.max_batch_data_size = 0;
  return r;
}

// ---------------------------------------------------------------------------------
// The full container: two core configurations, a uniform input with two placements
// and a reposition table, a channel-wise output with a table, an image and a dummy,
// two metadata entries.

const CoreId kC0Core0{Cluster::Cluster0, Core::Core0};
const CoreId kC0Core1{Cluster::Cluster0, Core::Core1};
const CoreId kC1Core0{Cluster::Cluster1, Core::Core0};
const CoreId kC1Core3{Cluster::Cluster1, Core::Core3};

struct Full {
  Bundle bundle;  // as saved
  std::string dir;
};

// The bundle that save must turn into exactly fullGolden(rev). It holds values format 2 keeps,
// values it rounds, and values it drops, such as the I/O name, the LLM scenario and some metadata
// fields.
Bundle fullBundle(const std::string& dir) {
  Bundle b;
  // The own core Core1 sits among cores Core0, Core2 and 0xFFFD, with both clusters set. The
  // golden flags word encodes these as three core bits plus two cluster bits.
  CoreConfig c1 = testing::coreConfig(kC0Core1, CoreMode::Multi, {Core::Core0, Core::Core2, static_cast<Core>(0xFFFD)},
                                      {Cluster::Cluster0, Cluster::Cluster1});
  c1.status_register_addr = 0x1000;
  c1.control_register_addr = 0x2000;
  c1.ddr_addr = 0x80000000;
  // Both PE sizes are powers of two, so they survive as exponents: 16 as 4 in bits 2 to 5, 32 as 5
  // in bits 6 to 9.
  c1.size_pe_input = 16;
  c1.size_pe_output = 32;
  // Written as bit 10 of the flags word.
  c1.reserved = true;
  // Global8 is written as mode 3 and reads back as CoreMode::Error.
  CoreConfig c2 = testing::coreConfig(kC1Core0, CoreMode::Global8);
  c2.status_register_addr = 0x11;
  c2.control_register_addr = 0x22;
  c2.ddr_addr = 0x33;
  // A PE size of 0 is written as exponent 0 and so reads back as 1.
  c2.size_pe_input = 0;
  // 48 is not a power of two. It is written as exponent 5 and reads back as 32.
  c2.size_pe_output = 48;
  b.setCoreConfigs({c1, c2});

  // A designation whose address needs more than 32 bits. It survives because the address is
  // written as a 64-bit field.
  SectionDesignation d2 = testing::designation(kC1Core3, 0x100000000ULL);
  d2.core_mode = 1;
  d2.is_absolute = true;
  // The first placement lists Core1 besides its own Core0. The empty reshaped shape is written as
  // three zeros only in revision 2.
  Input in = ioRecord<Input>({1, 4, 8}, {1, 4, 16}, {}, {oldDesignation(kC0Core0, 0x100, 0, {Core::Core1}), d2});
  // An input reference table of one reference with three pairs, stored only by revision 2.
  in.reposition_type = RepositionType::Efficient;
  in.references = {{{0, 1}, {2, 3}, {4, 5}}};
  in.io_type = IoType::Hidden;
  in.name = "in";
  b.setInputs({in});

  // The output's reshaped shape {1, 3, 1} is written in every revision, unlike the input's.
  Output out = ioRecord<Output>({1, 1, 3}, {1, 1, 4}, {1, 3, 1}, {oldDesignation(kC0Core0, 0x200)});
  // Channel-wise scales must number as many as the original shape's channel, here 3.
  out.is_channelwise_scale = true;
  out.scales = {0.25f, 0.5f, 1.0f};
  out.reposition_type = RepositionType::EfficientInterleave;
  out.references = {{{7}, {8}, {-9}}};
  b.setOutputs({out});

  SectionBinary image;
  image.file_path = filesystem::join(dir, "image.bin");
  writeFileBytes(image.file_path, {1, 2, 3, 4, 5});
  image.size = 5;
  image.identifier = SectionIdentifier::DLMEM;
  image.binary_flag = true;
  image.binary_code = 0x5A;
  // Mode Single is written as the low two mode bits of the flags word, so the expectation reads
  // this target back as mode 3, absolute.
  image.targets = {testing::designation(kC0Core0, 0x4000, CoreMode::Single, true)};
  // A dummy carries a size but no payload. Its record is five words with no targets.
  SectionBinary dummy;
  dummy.is_dummy = true;
  dummy.size = 0x10000;
  dummy.identifier = SectionIdentifier::DDR;
  b.setSectionBinaries({image, dummy});

  Metadatum m1;
  m1.file_path = filesystem::join(dir, "m1.meta");
  writeFileBytes(m1.file_path, {0xA1, 0xB2, 0xC3});
  // Of these, only flag0 and flag2 appear in the expectation. is_meta_llm and kind are written
  // into the flags word but not read back.
  m1.flag0 = m1.flag2 = m1.is_meta_llm = true;
  m1.kind = 5;
  Metadatum m2;
  m2.file_path = filesystem::join(dir, "m2.meta");
  writeFileBytes(m2.file_path, {});
  // An entry with an empty payload file, written as a 16-byte record with size 0.
  m2.no_payload = true;
  b.setMetadata({m1, m2});
  // The scenario is not stored. Every bundle loaded from format 2 reads back as Normal.
  b.setInferenceScenario(InferenceScenario::LLM);
  return b;
}

// The golden bytes plus the offsets of named places in them. Tests patch a field by name instead
// of recounting offsets.
struct Golden {
  std::vector<uint8_t> bytes;
  std::map<std::string, size_t> at;
};

Golden fullGolden(uint32_t rev) {
  Golden g;
  ByteWriter w = header(rev, 1);
  // Records the current write offset under a name before the bytes of that place are written.
  auto mark = [&](const char* name) { g.at[name] = w.size(); };
  mark("@CRE");
  // Two core configurations follow. Each is 36 bytes: id, three 64-bit addresses, the flags word
  // and the boundary.
  w.tag("@CRE").u32(2);
  // Multi, exponents 4 and 5, reserved, cores {1, 2 (own), 3}, clusters {0, 1}.
  w.u32(0x10002).u64(0x1000).u64(0x2000).u64(0x80000000).u32(1 | 4 << 2 | 5 << 6 | 1 << 10 | 7 << 12 | 3 << 18);
  // The offset of the first configuration's boundary word, which StructureChecks corrupts.
  mark("core boundary");
  w.u32(kBoundaryValue);
  // Global8 stored as 3, exponents 0 and 5, own core 1.
  w.u32(0x20001).u64(0x11).u64(0x22).u64(0x33).u32(3 | 5 << 6 | 1 << 12).u32(kBoundaryValue);

  mark("@IPT");
  // One input with two placements. Placements in inputs and outputs are written as id, address,
  // flags.
  w.tag("@IPT").u32(1).u32(2);
  w.u32(0x10001).u64(0x100).u32(1 << 2 | 0x3 << 4);                  // cluster 1, cores {1 (own), 2}
  w.u32(0x20004).u64(0x100000000ULL).u32(1 | 2 << 2 | 0x8 << 4 | 1 << 10);  // Multi, cluster 2, core 4, absolute
  // The original and padded shapes. Before revision 2 the reshaped shape is absent, and the reader
  // gives back the original in its place.
  w.u32(1).u32(4).u32(8).u32(1).u32(4).u32(16);
  if (rev == kRev2) w.u32(0).u32(0).u32(0);
  w.u32(1 << 1 | 2 << 4);  // uniform, Efficient, Hidden
  // Revision 2 only: one reference whose first part has length 2, six values, then a sum over
  // them. The length word lands at "@IPT" + 88, which HugeScaleCounts patches.
  if (rev == kRev2) w.u32(1).u32(2).mark().i32(0).i32(1).i32(2).i32(3).i32(4).i32(5).sumSinceMark();
  // The scale block is one float followed by a sum from sumSinceMark.
  w.mark().f32(0.5f).sumSinceMark();
  mark("input boundary");
  w.u32(kBoundaryValue);

  mark("@OPT");
  w.tag("@OPT").u32(1).u32(1);
  w.u32(0x10001).u64(0x200).u32(1 << 2 | 1 << 4);
  // The original shape's third word, the channel 3, is at "@OPT" + 36, which HugeScaleCounts
  // inflates to 0x40000000.
  w.u32(1).u32(1).u32(3).u32(1).u32(1).u32(4).u32(1).u32(3).u32(1);
  w.u32(1 | 2 << 1);  // channel-wise, EfficientInterleave
  // Revisions 1 and 2 store the output table: one reference with three parts of length 1.
  if (rev != kRev0) w.u32(1).u32(1).mark().i32(7).i32(8).i32(-9).sumSinceMark();
  w.mark().f32(0.25f).f32(0.5f).f32(1.0f).sumSinceMark();
  mark("output boundary");
  w.u32(kBoundaryValue);

  mark("@BIN");
  // Binary records write their placements in a second form: id, flags, then address.
  w.tag("@BIN").u32(2).u32(1);
  w.u32(0x10001).u32(3 | 1 << 2 | 1 << 4 | 1 << 10).u64(0x4000);  // mode bits of 15, absolute
  w.u32(2 | 2 << 2 | 0x5A << 8).u32(5);                            // flag, DLMEM, code 0x5A
  mark("image");
  // The payload sits inline in the container, followed by a sum. A change to it without re-summing
  // fails the total checksum.
  w.mark().bytes({1, 2, 3, 4, 5}).sumSinceMark();
  mark("binary boundary");
  w.u32(kBoundaryValue);
  // The dummy's record: no targets, DDR in the flags, size 0x10000, a zero word and the boundary.
  w.u32(0).u32(1 | 15 << 2 | 0xFF << 8).u32(0x10000).u32(0).u32(kBoundaryValue);  // dummy, DDR

  mark("@MTA");
  w.tag("@MTA").u32(2);
  // The first metadata record: flags, size 3, the three payload bytes and a trailing zero word.
  // The size word at "@MTA" + 12 is inflated by CountsAndSizes.
  w.u32(1 | 4 | 8 | 5 << 5).u32(3).bytes({0xA1, 0xB2, 0xC3}).u32(0);
  mark("metadata boundary");
  w.u32(kBoundaryValue);
  // The no_payload entry's record carries size 0 and no payload bytes.
  w.u32(16 | 0xFF << 5).u32(0).u32(0).u32(kBoundaryValue);
  mark("bundle end");
  w.u32(0xDEADBEEF);
  // Sums the whole file with the checksum slot at offset 16 zeroed, as withChecksum does.
  g.bytes = w.finishWithChecksumAt(16);
  return g;
}

// What loading fullGolden(rev) without keeping the images yields.
Bundle expectedFull(uint32_t rev, const std::string& wd) {
  // Built field by field instead of from fullBundle, so rounded and dropped values are spelled
  // out.
  Bundle b;
  CoreConfig c1;
  c1.core_id = kC0Core1;
  c1.status_register_addr = 0x1000;
  c1.control_register_addr = 0x2000;
  c1.ddr_addr = 0x80000000;
  c1.core_mode = static_cast<uint32_t>(CoreMode::Multi);
  c1.size_pe_input = 16;
  c1.size_pe_output = 32;
  c1.reserved = true;
  CoreConfig c2;
  c2.core_id = kC1Core0;
  c2.status_register_addr = 0x11;
  c2.control_register_addr = 0x22;
  c2.ddr_addr = 0x33;
  // Mode Global8, written as 3, comes back as Error.
  c2.core_mode = static_cast<uint32_t>(CoreMode::Error);
  // PE sizes 0 and 48 come back as 1 and 32, the powers of two their exponents name.
  c2.size_pe_input = 1;
  c2.size_pe_output = 32;
  b.setCoreConfigs({c1, c2});

  // Revision 2 reads the stored zeros back as an empty shape. Earlier revisions fill in the
  // original {1, 4, 8}.
  Input in = ioRecord<Input>({1, 4, 8}, {1, 4, 16}, rev == kRev2 ? Shape{} : Shape{1, 4, 8},
                             {readBack(oldDesignation(kC0Core0, 0x100, 0, {Core::Core1})),
                              readBack(oldDesignation(kC1Core3, 0x100000000ULL, 1, {}, true))});
  // The input's repositioning survives only where revision 2 stores its table. Otherwise it stays
  // Default with no references.
  if (rev == kRev2) {
    in.reposition_type = RepositionType::Efficient;
    in.references = {{{0, 1}, {2, 3}, {4, 5}}};
  }
  b.setInputs({completed(in)});

  Output out = ioRecord<Output>({1, 1, 3}, {1, 1, 4}, {1, 3, 1}, {readBack(oldDesignation(kC0Core0, 0x200))});
  out.is_channelwise_scale = true;
  out.scales = {0.25f, 0.5f, 1.0f};
  // Revisions 1 and 2 keep the output table. Revision 0 leaves Default.
  if (rev != kRev0) {
    out.reposition_type = RepositionType::EfficientInterleave;
    out.references = {{{7}, {8}, {-9}}};
  }
  b.setOutputs({completed(out)});

  SectionBinary image;
  image.targets = {readBack(oldDesignation(kC0Core0, 0x4000, 3, {}, true))};
  // Loading without keeping images extracts each payload to a generated name in the working
  // directory, not to image.bin.
  image.file_path = filesystem::join(wd, "bundle0_binary0.bin");
  image.size = 5;
  image.identifier = SectionIdentifier::DLMEM;
  // binary_code is not set here even though 0x5A was written.
  image.binary_flag = true;
  SectionBinary dummy;
  dummy.is_dummy = true;
  dummy.size = 0x10000;
  dummy.identifier = SectionIdentifier::DDR;
  b.setSectionBinaries({image, dummy});

  Metadatum m1;
  // The size is taken from the record. The file names follow the first bundle's meta<n>.bin
  // pattern.
  m1.size = 3;
  m1.file_path = filesystem::join(wd, "meta0.bin");
  m1.flag0 = m1.flag2 = true;
  Metadatum m2;
  m2.file_path = filesystem::join(wd, "meta1.bin");
  b.setMetadata({m1, m2});
  // The LLM scenario saved in fullBundle does not come back.
  b.setInferenceScenario(InferenceScenario::Normal);
  return b;
}

// ---------------------------------------------------------------------------------
// Golden files

TEST(KvfV2Golden, MinimalContainerPerRevision) {
  KvfTempDir dir;
  for (uint32_t rev : kRevisions) {
    SCOPED_TRACE(rev);
    ByteWriter w = header(rev, 1);
    emptyBundleBytes(w);
    const auto golden = w.finishWithChecksumAt(16);
    // 28 bytes of header, 40 of empty section tags and 4 of end word give 72.
    ASSERT_EQ(golden.size(), 72u);

    Model m(dir.path());
    // An unrelated format in the model, to show save writes the revision it is given.
    setVersions(m, 0x60000);
    m.setBundles({Bundle{}});
    ASSERT_TRUE(m.save(dir.file("min.kvf"), rev));
    EXPECT_EQ(readFileBytes(dir.file("min.kvf")), golden);

    Model back(dir.path());
    // Set before load and checked after, to show load leaves the DRAM size alone.
    back.setTotalDramMB(9);
    ASSERT_TRUE(back.load(dir.file("min.kvf"), false));
    EXPECT_EQ(back.getFormatVersion(), rev);
    EXPECT_EQ(back.getCompilerVersion(), kCompiler);
    EXPECT_EQ(back.getHardwareVersion(), HardwareVersion::Kelta2);
    EXPECT_EQ(back.getTotalDramMB(), 9u);
    Bundle expected;
    // An empty bundle reads back equal to a default one except for the Normal scenario.
    expected.setInferenceScenario(InferenceScenario::Normal);
    ASSERT_EQ(back.getBundles().size(), 1u);
    EXPECT_EQ(back.getBundles()[0], expected);
    EXPECT_TRUE(back.getMetadata().empty());
  }
}

TEST(KvfV2Golden, FullContainerPerRevision) {
  // The source files live apart from each revision's working directory, so the extraction listing
  // holds only what load creates.
  KvfTempDir src;
  const Bundle bundle = fullBundle(src.path());
  for (uint32_t rev : kRevisions) {
    SCOPED_TRACE(rev);
    // A fresh working directory per revision keeps extracted files of one revision out of the next
    // listing.
    KvfTempDir wd;
    const Golden golden = fullGolden(rev);
    Model m(src.path());
    setVersions(m, 0x60000);
    m.setBundles({bundle});
    ASSERT_TRUE(m.save(src.file("full.kvf"), rev));
    EXPECT_EQ(readFileBytes(src.file("full.kvf")), golden.bytes);

    // Loads the independently built golden bytes, not the saved file, so the reader is checked
    // against the layout rather than against the writer.
    writeFileBytes(wd.file("golden.kvf"), golden.bytes);
    Model back(wd.path());
    ASSERT_TRUE(back.load(wd.file("golden.kvf"), false));
    ASSERT_EQ(back.getBundles().size(), 1u);
    const Bundle expected = expectedFull(rev, wd.path());
    EXPECT_EQ(back.getBundles()[0].getCoreConfigs(), expected.getCoreConfigs());
    EXPECT_EQ(back.getBundles()[0].getInputs(), expected.getInputs());
    EXPECT_EQ(back.getBundles()[0].getOutputs(), expected.getOutputs());
    EXPECT_EQ(back.getBundles()[0].getSectionBinaries(), expected.getSectionBinaries());
    EXPECT_EQ(back.getBundles()[0].getMetadata(), expected.getMetadata());
    EXPECT_EQ(back.getBundles()[0], expected);
    // The model-level metadata is the first bundle's metadata.
    EXPECT_EQ(back.getMetadata(), expected.getMetadata());
    EXPECT_EQ(readFileBytes(wd.file("bundle0_binary0.bin")), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(readFileBytes(wd.file("meta0.bin")), (std::vector<uint8_t>{0xA1, 0xB2, 0xC3}));
    EXPECT_TRUE(readFileBytes(wd.file("bundle1_meta0.bin")).empty());
    const std::vector<std::string> files = {"bundle0_binary0.bin", "golden.kvf", "meta0.bin", "meta1.bin"};
    // Exactly one binary and two metadata files are extracted. The dummy gets no file.
    EXPECT_EQ(filesIn(wd.path()), files);
  }
}

// ---------------------------------------------------------------------------------
// Revision table

TEST(KvfV2Revisions, ReshapedShapesAndReferenceTables) {
  // Input: reshaped all zero, Efficient with one reference; output: reshaped of its
  // own, EfficientRuntimeInterleave with one reference.
  const struct {
    uint32_t rev;
    bool inputReshaped, inputTable, outputTable;
    size_t fileSize;
  } cases[] = {
      // 72 bytes of frame; input 60 (+12 reshaped, +24 table); output 72 (+24 table).
      {kRev0, false, false, false, 72 + 60 + 72},
      {kRev1, false, false, true, 72 + 60 + 72 + 24},
      {kRev2, true, true, true, 72 + 60 + 12 + 24 + 72 + 24},
  };
  // One input and one output serve every revision. Only the revision passed to save changes.
  KvfTempDir dir;
  Bundle b;
  // The reshaped shape is empty, so revision 2 writes zeros and reads back {}.
  Input in = ioRecord<Input>({1, 2, 3}, {1, 2, 4}, {}, {oldDesignation(kC0Core0, 0x10)});
  in.reposition_type = RepositionType::Efficient;
  in.references = {{{1}, {2}, {3}}};
  b.setInputs({in});
  // The output's reshaped shape differs from its original in every revision, and all three accept
  // it.
  Output out = ioRecord<Output>({1, 1, 8}, {1, 1, 8}, {2, 2, 2}, {oldDesignation(kC0Core0, 0x20)});
  out.reposition_type = RepositionType::EfficientRuntimeInterleave;
  out.references = {{{4}, {5}, {6}}};
  b.setOutputs({out});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rev);
    Model m(dir.path());
    setVersions(m);
    m.setBundles({b});
    ASSERT_TRUE(m.save(dir.file("r.kvf"), c.rev));
    EXPECT_EQ(readFileBytes(dir.file("r.kvf")).size(), c.fileSize);
    Model back(dir.path());
    // Keeping images avoids extracting anything, since only the records are compared.
    ASSERT_TRUE(back.load(dir.file("r.kvf"), true));
    const Input& i = back.getBundles()[0].getInputs()[0];
    const Output& o = back.getBundles()[0].getOutputs()[0];
    // Before revision 2 no input reshape is stored, so it reads back as the original {1, 2, 3}.
    EXPECT_EQ(i.reshaped_shape, (c.inputReshaped ? Shape{} : Shape{1, 2, 3}));
    EXPECT_EQ(i.reposition_type, c.inputTable ? RepositionType::Efficient : RepositionType::Default);
    EXPECT_EQ(i.references.size(), c.inputTable ? 1u : 0u);
    EXPECT_EQ(o.reshaped_shape, (Shape{2, 2, 2}));
    EXPECT_EQ(o.reposition_type,
              c.outputTable ? RepositionType::EfficientRuntimeInterleave : RepositionType::Default);
    EXPECT_EQ(o.references, c.outputTable ? out.references : std::vector<RepositionReference>{});
  }
}

TEST(KvfV2Revisions, RepositionTypeWithoutTableIsStoredButOnlyReadWhereTheRevisionHasTables) {
  // Unset (15) is stored as 7 and read back as 15; RuntimeSequential stores no table.
  KvfTempDir dir;
  // Both types carry no reference table, so save accepts them with empty references.
  for (RepositionType type : {RepositionType::Unset, RepositionType::RuntimeSequential}) {
    for (uint32_t rev : kRevisions) {
      SCOPED_TRACE(rev);
      Bundle b;
      Input in = ioRecord<Input>({1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {oldDesignation(kC0Core0, 0)});
      in.reposition_type = type;
      b.setInputs({in});
      Output out = ioRecord<Output>({1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {oldDesignation(kC0Core0, 0)});
      out.reposition_type = type;
      b.setOutputs({out});
      Model m(dir.path());
      setVersions(m);
      m.setBundles({b});
      ASSERT_TRUE(m.save(dir.file("t.kvf"), rev));
      Model back(dir.path());
      ASSERT_TRUE(back.load(dir.file("t.kvf"), true));
      // The input's type survives only in revision 2. The output's survives from revision 1 on.
      EXPECT_EQ(back.getBundles()[0].getInputs()[0].reposition_type, rev == kRev2 ? type : RepositionType::Default);
      EXPECT_EQ(back.getBundles()[0].getOutputs()[0].reposition_type, rev != kRev0 ? type : RepositionType::Default);
    }
  }
}

TEST(KvfV2Revisions, InputReshapeMustBeZeroOrOriginalBeforeRevision2) {
  KvfTempDir dir;
  Bundle b;
  b.setInputs({ioRecord<Input>({1, 2, 3}, {1, 2, 3}, {3, 2, 1}, {oldDesignation(kC0Core0, 0)})});
  Model m(dir.path());
  setVersions(m);
  m.setBundles({b});
  // Revisions 0 and 1 refuse, naming the revision in decimal, for example 131072 for kRev0.
  for (uint32_t rev : {kRev0, kRev1}) {
    const auto o = kvfOutcome([&] { return m.save(dir.file("x.kvf"), rev); });
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.stderrText,
              "Reshaped size is not equal to original one. Can't save as version " + std::to_string(rev) + "\n");
  }
  // Revision 2 stores the reshaped shape itself, so {3, 2, 1} is kept.
  ASSERT_TRUE(m.save(dir.file("x.kvf"), kRev2));
  Model back(dir.path());
  ASSERT_TRUE(back.load(dir.file("x.kvf"), true));
  EXPECT_EQ(back.getBundles()[0].getInputs()[0].reshaped_shape, (Shape{3, 2, 1}));
}

// ---------------------------------------------------------------------------------
// Flags words

TEST(KvfV2Flags, CoreModesAndPeSizes) {
  const struct {
    CoreMode mode;
    uint32_t pe;
    uint32_t modeBack, peBack;
  } cases[] = {
      {CoreMode::Single, 0, 0, 1},     {CoreMode::Multi, 1, 1, 1},       {CoreMode::Global, 2, 2, 2},
      {CoreMode::Global4, 48, 15, 32}, {CoreMode::Global8, 32768, 15, 32768}, {CoreMode::Error, 65535, 15, 32768},
  };
  // Each case holds a mode, a PE size, and the mode and size expected back. For example, 65535
  // rounds down to 32768, and every mode from Global4 on reads back as 15.
  KvfTempDir dir;
  for (const auto& c : cases) {
    Bundle b;
    CoreConfig config = testing::coreConfig(kC0Core0, c.mode);
    // The same size goes into both exponent fields, so each is checked.
    config.size_pe_input = config.size_pe_output = c.pe;
    b.setCoreConfigs({config});
    Model m(dir.path());
    setVersions(m);
    m.setBundles({b});
    ASSERT_TRUE(m.save(dir.file("c.kvf"), kRev1));
    Model back(dir.path());
    ASSERT_TRUE(back.load(dir.file("c.kvf"), true));
    const CoreConfig& got = back.getBundles()[0].getCoreConfigs()[0];
    EXPECT_EQ(got.core_mode, c.modeBack);
    EXPECT_EQ(got.size_pe_input, c.peBack);
    EXPECT_EQ(got.size_pe_output, c.peBack);
  }
}

// 65536 needs exponent 16, which the 4-bit fields in bits 2 to 5 and 6 to 9 cannot hold. 32768 is
// the largest size accepted.
TEST(KvfV2Flags, PeSizesBeyondTheExponentFieldAreRefused) {
  KvfTempDir dir;
  for (bool input : {true, false}) {
    Bundle b;
    CoreConfig config = testing::coreConfig(kC0Core0);
    (input ? config.size_pe_input : config.size_pe_output) = 65536;
    b.setCoreConfigs({config});
    Model m(dir.path());
    setVersions(m);
    m.setBundles({b});
    // Save is refused when either PE size is too large, and the message goes to standard error.
    const auto o = kvfOutcome([&] { return m.save(dir.file("c.kvf"), kRev2); });
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.stderrText, "Size PE of 65536 does not fit a version 2 core configuration.\n");
    // A refused save leaves no file.
    EXPECT_FALSE(filesystem::exists(dir.file("c.kvf")));
  }
}

TEST(KvfV2Flags, DesignationWords) {
  // Designation on core 2 with cores {1, 2, 3, 0xFFFD}: bits 4 to 6; read back {1, 3}.
  KvfTempDir dir;
  Bundle b;
  b.setInputs({ioRecord<Input>({1, 1, 1}, {1, 1, 1}, {1, 1, 1},
                               {oldDesignation(kC0Core1, 0x40, 2,
                                               {Core::Core0, Core::Core1, Core::Core2, static_cast<Core>(0xFFFD)})})});
  SectionBinary dummy;
  dummy.is_dummy = true;
  // Unset core: no core bit, cluster number of 0x7FFF cut to two bits.
  dummy.targets = {oldDesignation(kUnsetCoreId, 0x80, 1)};
  b.setSectionBinaries({dummy});
  Model m(dir.path());
  setVersions(m);
  m.setBundles({b});
  ASSERT_TRUE(m.save(dir.file("d.kvf"), kRev2));
  const auto bytes = readFileBytes(dir.file("d.kvf"));
  // Reads a little-endian word at a byte offset of the saved file.
  const auto word = [&](size_t at) { return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | bytes[at + 3] << 24; };
  // Header 28, "@CRE" 8, "@IPT" 8, count 4: the designation at 48 (id, address, flags).
  EXPECT_EQ(word(48), 0x10002);
  // Mode 2 in bits 0 and 1, cluster bit value 1 in bits 2 and 3, and core bits 4 to 6 for Core0,
  // the own Core1 and Core2. 0xFFFD has no bit in this range.
  EXPECT_EQ(word(60), 2 | 1 << 2 | 0x7 << 4);
  // Form B of the binary, after the input record, an empty "@OPT" and "@BIN" with its count.
  const size_t binary = 44 + 72 + 8 + 8 + 4;
  // The id word written for kUnsetCoreId.
  EXPECT_EQ(word(binary), 0x7FFFFFFF);
  // Mode 1 and the cluster field holding 3.
  EXPECT_EQ(word(binary + 4), 1 | 3 << 2);

  Model back(dir.path());
  ASSERT_TRUE(back.load(dir.file("d.kvf"), true));
  const SectionDesignation& d = back.getBundles()[0].getInputs()[0].targets[0];
  // The read-back cores drop the own core and the 0xFFFD that was not written, leaving {Core0,
  // Core2}.
  EXPECT_EQ(d, readBack(oldDesignation(kC0Core1, 0x40, 2, {Core::Core0, Core::Core2})));

  // Bits 8 and 9 name the pseudo cores; the core's own bit is left out.
  auto patched = bytes;
  patched[60] = 0x10 | 0x20;  // own core 2, core 1
  patched[61] = 0x3 | 0x4;    // 0xFFFD, 0xFFFE, absolute
  // Re-summed so the patched flags, not the checksum, decide what loads.
  writeFileBytes(dir.file("p.kvf"), withChecksum(patched));
  // Loading again into the same model replaces its bundles.
  ASSERT_TRUE(back.load(dir.file("p.kvf"), true));
  const SectionDesignation& p = back.getBundles()[0].getInputs()[0].targets[0];
  // Bit 5 for the own Core1 is not listed. Bits 4, 8 and 9 give Core0, 0xFFFD and 0xFFFE.
  EXPECT_EQ(p.cores, (std::vector<Core>{Core::Core0, static_cast<Core>(0xFFFD), static_cast<Core>(0xFFFE)}));
  EXPECT_TRUE(p.is_absolute);
  // The mode bits of byte 60 are now zero.
  EXPECT_EQ(p.core_mode, 0u);
}

// ---------------------------------------------------------------------------------
// Reader failures

TEST(KvfV2Load, HeaderChecksLeaveTheModelUnchanged) {
  KvfTempDir dir;
  // Only the magic and format cases re-sum the checksum, so their own checks fire. The other three
  // show that offset 8, the checksum slot and the payload are all covered by the total checksum.
  const Golden g = fullGolden(kRev1);
  const struct {
    size_t at;
    uint32_t value;
    bool fixChecksum;
    const char* message;
  } cases[] = {
      {0, makeTag(".KVG"), true, "Validation Failed, Wrong Magic!"},
      {4, 0x20003, true, "Validation Failed, Wrong Format Version!"},
      {8, 2, false, "Validation Failed, Total Checksum Error!"},
      {16, 0, false, "Validation Failed, Total Checksum Error!"},
      {g.at.at("image"), 0x0A0B0C0D, false, "Validation Failed, Total Checksum Error!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto bytes = g.bytes;
    putWord(bytes, c.at, c.value);
    writeFileBytes(dir.file("h.kvf"), c.fixChecksum ? withChecksum(bytes) : bytes);
    Model m(dir.path());
    LogCapture cap;
    // Calls the format 2 loader directly. The error is logged from verify, and the model keeps no
    // version or bundles.
    EXPECT_FALSE(kvf_v2::load(dir.file("h.kvf"), m, true));
    ASSERT_EQ(cap.texts(spdlog::level::err), std::vector<std::string>{c.message});
    EXPECT_EQ(cap.records()[0].function, "verify");
    EXPECT_EQ(m.getFormatVersion(), kNotSet);
    EXPECT_TRUE(m.getBundles().empty());
  }
}

TEST(KvfV2Load, StructureChecks) {
  KvfTempDir dir;
  const Golden g = fullGolden(kRev2);
  const uint32_t reversed = 0x78563412;  // the bytes 12 34 56 78 of the other formats
  const struct {
    const char* where;
    int delta;
    uint32_t value;
    std::string message;
  } cases[] = {
      {"@CRE", -8, makeTag("@BDZ"), "Wrong KVF Body Magic, " + std::to_string(makeTag("@BDZ"))},
      {"@CRE", 0, makeTag("@CRF"), "Wrong Core Config Magic!, " + std::to_string(makeTag("@CRF"))},
      {"core boundary", 0, reversed, "Organizing core : Boundary has been compromised."},
      {"input boundary", 0, reversed, "Organizing input : Boundary has been compromised."},
      {"output boundary", 0, reversed, "Organizing output : Boundary has been compromised."},
      {"binary boundary", 0, reversed, "Organizing KVF : Boundary has been compromised."},
      {"metadata boundary", 0, reversed, "Organizing metadata : Boundary has been compromised."},
      {"bundle end", 0, 0xDEADBEEE, "Organizing KVF bundle : Boundary has been compromised."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto bytes = g.bytes;
    // A delta of -8 reaches the body tag, written 8 bytes before "@CRE" as the tag and the bundle
    // count.
    putWord(bytes, g.at.at(c.where) + c.delta, c.value);
    writeFileBytes(dir.file("s.kvf"), withChecksum(bytes));
    Model m(dir.path());
    // Metadata set before the load, to show a failed load leaves it in place.
    Metadatum earlier;
    earlier.size = 1;
    m.setMetadata({earlier});
    LogCapture cap;
    // Every case fails in load after the header passed, with the tag values shown in decimal.
    EXPECT_FALSE(m.load(dir.file("s.kvf"), true));
    ASSERT_EQ(cap.texts(spdlog::level::err), std::vector<std::string>{c.message});
    EXPECT_EQ(cap.records().back().function, "load");
    // The versions are set; metadata and bundles are replaced only at the end.
    EXPECT_EQ(m.getFormatVersion(), kRev2);
    EXPECT_EQ(m.getMetadata(), std::vector<Metadatum>{earlier});
    EXPECT_TRUE(m.getBundles().empty());
  }
}

TEST(KvfV2Load, OnlyTheBodyAndCoreTagsAreCompared) {
  KvfTempDir dir;
  const Golden g = fullGolden(kRev2);
  auto bytes = g.bytes;
  // The other four section tags are overwritten and the checksum fixed. The load still succeeds,
  // because the reader does not compare them.
  for (const char* tag : {"@IPT", "@OPT", "@BIN", "@MTA"}) putWord(bytes, g.at.at(tag), 0xABCDEF01);
  writeFileBytes(dir.file("a.kvf"), g.bytes);
  writeFileBytes(dir.file("b.kvf"), withChecksum(bytes));
  Model a(dir.path());
  Model b(dir.path());
  ASSERT_TRUE(a.load(dir.file("a.kvf"), true));
  ASSERT_TRUE(b.load(dir.file("b.kvf"), true));
  // Kept images point into the file they were loaded from. b's paths are set to a.kvf so the two
  // loads compare equal.
  for (auto& bin : b.getBundles()[0].getSectionBinaries()) {
    if (!bin.is_dummy) bin.file_path = filesystem::absolute(dir.file("a.kvf"));
  }
  EXPECT_EQ(a.getBundles(), b.getBundles());
}

TEST(KvfV2Load, CountsAndSizesAreBoundedByTheFile) {
  KvfTempDir dir;
  const Golden g = fullGolden(kRev2);
  // Offsets of the input count and, 4 bytes later, the first input's target count.
  const size_t inputCount = g.at.at("@IPT") + 4;
  const size_t targets = inputCount + 4;
  const size_t binaryCount = g.at.at("@BIN") + 4;
  // The image's size word, just before its first payload byte.
  const size_t imageSize = g.at.at("image") - 4;
  // The first metadata record's size word is 8 bytes further, after the flags word.
  const size_t metadataCount = g.at.at("@MTA") + 4;
  const struct {
    size_t at;
    uint32_t value;
    std::string message;
  } cases[] = {
      {24, 0xFFFFFFFF, "Bundles exceeds the file: 4294967295 x 44 bytes with"},
      {g.at.at("@CRE") + 4, 0x10000000, "Cores exceeds the file: 268435456 x 36 bytes with"},
      {inputCount, 0x7FFFFFFF, "Inputs exceeds the file: 2147483647 x 40 bytes with"},
      {targets, 0xFFFFFFF0, "Targets exceeds the file: 4294967280 x 16 bytes with"},
      {binaryCount, 0x40000000, "Section Binaries exceeds the file: 1073741824 x 20 bytes with"},
      {imageSize, 0xFFFFFFFF, "Section binary exceeds the file: 4294967295 bytes with"},
      {metadataCount, 0x40000000, "Metadata exceeds the file: 1073741824 x 16 bytes with"},
      {metadataCount + 8, 0xFFFFFFFE, "Metadata payload exceeds the file: 4294967294 bytes with"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto bytes = g.bytes;
    putWord(bytes, c.at, c.value);
    writeFileBytes(dir.file("b.kvf"), withChecksum(bytes));
    // Each bound must hold whether images are kept or extracted. Each message starts with the
    // count times the minimum record size, for example 36 for a core and 20 for a dummy binary.
    for (bool keep : {true, false}) {
      Model m(dir.path());
      LogCapture cap;
      EXPECT_FALSE(m.load(dir.file("b.kvf"), keep));
      const auto errors = cap.texts(spdlog::level::err);
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0].rfind(c.message, 0), 0u) << errors[0];
    }
  }
}

TEST(KvfV2Load, HugeScaleCountsAndReferencesAreBounded) {
  KvfTempDir dir;
  const Golden g = fullGolden(kRev2);
  // The output's channel count (channel-wise scales), and the input's first reference length.
  auto scales = g.bytes;
  // The output's original channel, which sets how many channel-wise scales are read.
  putWord(scales, g.at.at("@OPT") + 36, 0x40000000);
  auto reference = g.bytes;
  // The input's first reference length, after two placements, nine shape words, the flags word and
  // the reference count.
  putWord(reference, g.at.at("@IPT") + 88, 0x20000000);
  for (const auto& bytes : {scales, reference}) {
    writeFileBytes(dir.file("c.kvf"), withChecksum(bytes));
    Model m(dir.path());
    const auto errors = testing::errorsOf([&] { EXPECT_FALSE(m.load(dir.file("c.kvf"), true)); });
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("exceeds the file"), std::string::npos) << errors[0];
  }
}

TEST(KvfV2Load, TruncatedFilesAreRefused) {
  KvfTempDir dir;
  const Golden g = fullGolden(kRev2);
  // Starts at 20 bytes so withChecksum has its slot at 16 to 19. It then cuts every 7 bytes up to
  // the full file.
  for (size_t keep = 20; keep < g.bytes.size(); keep += 7) {
    std::vector<uint8_t> cut(g.bytes.begin(), g.bytes.begin() + static_cast<long>(keep));
    // Re-summed so truncation, not the checksum, is what the reader meets.
    writeFileBytes(dir.file("t.kvf"), withChecksum(cut));
    Model m(dir.path());
    LogCapture cap;
    EXPECT_FALSE(m.load(dir.file("t.kvf"), false)) << keep;
    EXPECT_TRUE(m.getBundles().empty());
  }
}

TEST(KvfV2Load, NoBundleGivesEmptyLists) {
  KvfTempDir dir;
  // A header of 28 bytes declaring zero bundles.
  ByteWriter w = header(kRev1, 0);
  writeFileBytes(dir.file("e.kvf"), w.finishWithChecksumAt(16));
  Model m(dir.path());
  Metadatum old;
  old.size = 4;
  // Metadata from before the load is cleared, because a successful load replaces it with the empty
  // list.
  m.setMetadata({old});
  ASSERT_TRUE(m.load(dir.file("e.kvf"), true));
  EXPECT_TRUE(m.getBundles().empty());
  EXPECT_TRUE(m.getMetadata().empty());
  EXPECT_EQ(m.getFormatVersion(), kRev1);
}

// ---------------------------------------------------------------------------------
// Extraction

// Two bundles, each with two images and two metadata entries.
Model& twoBundles(Model& m, const std::string& dir) {
  // Each bundle gets two images and two metadata files tagged 0x10, 0x11, 0x20 and 0x21. The image
  // sizes are 100 plus the tag, for example 116 bytes for 0x10. A dummy of 64 bytes comes third.
  std::vector<Bundle> bundles(2);
  for (size_t i = 0; i < 2; ++i) {
    std::vector<SectionBinary> binaries;
    std::vector<Metadatum> metadata;
    for (size_t j = 0; j < 2; ++j) {
      const auto tag = static_cast<uint8_t>(0x10 * (i + 1) + j);
      SectionBinary b;
      b.file_path = filesystem::join(dir, "src" + std::to_string(tag) + ".img");
      writeFileBytes(b.file_path, testing::patternBytes(100 + tag, tag));
      b.size = 100 + tag;
      b.identifier = SectionIdentifier::IMEM;
      // Addresses 0 and 0x1000 keep the two targets apart.
      b.targets = {oldDesignation(kC0Core0, 0x1000 * j, 0, {}, true)};
      binaries.push_back(b);
      Metadatum md;
      md.file_path = filesystem::join(dir, "src" + std::to_string(tag) + ".meta");
      writeFileBytes(md.file_path, {tag, tag, tag});
      metadata.push_back(md);
    }
    SectionBinary dummy;
    dummy.is_dummy = true;
    dummy.size = 64;
    binaries.push_back(dummy);
    bundles[i].setSectionBinaries(binaries);
    bundles[i].setMetadata(metadata);
    bundles[i].setInferenceScenario(InferenceScenario::Normal);
  }
  setVersions(m, kRev2);
  m.setBundles(bundles);
  return m;
}

TEST(KvfV2Extract, EveryBundleGetsFilesOfItsOwn) {
  KvfTempDir src;
  KvfTempDir wd;
  Model m(src.path());
  ASSERT_TRUE(twoBundles(m, src.path()).save(src.file("two.kvf"), kRev2));
  Model back(wd.path());
  ASSERT_TRUE(back.load(src.file("two.kvf"), false));
  // Binaries become bundle<i>_binary<j>.bin. The first bundle's metadata becomes meta<j>.bin, the
  // second's bundle1_meta<j>.bin.
  EXPECT_EQ(filesIn(wd.path()),
            (std::vector<std::string>{"bundle0_binary0.bin", "bundle0_binary1.bin", "bundle1_binary0.bin",
                                      "bundle1_binary1.bin", "bundle1_meta0.bin", "bundle1_meta1.bin", "meta0.bin",
                                      "meta1.bin"}));
  for (size_t i = 0; i < 2; ++i) {
    const Bundle& b = back.getBundles()[i];
    for (size_t j = 0; j < 2; ++j) {
      const auto tag = static_cast<uint8_t>(0x10 * (i + 1) + j);
      EXPECT_EQ(readFileBytes(b.getSectionBinaries()[j].file_path), testing::patternBytes(100 + tag, tag));
      EXPECT_EQ(readFileBytes(b.getMetadata()[j].file_path), (std::vector<uint8_t>{tag, tag, tag}));
      EXPECT_FALSE(b.getSectionBinaries()[j].is_in_kvf_file);
    }
    // The dummy has no payload, so it gets no extracted file.
    EXPECT_TRUE(b.getSectionBinaries()[2].file_path.empty());
  }
  // The model-level metadata is the first bundle's.
  EXPECT_EQ(back.getMetadata(), back.getBundles()[0].getMetadata());
}

TEST(KvfV2Extract, KeptImagesPointIntoTheContainerAndSaveAgainUnchanged) {
  KvfTempDir src;
  KvfTempDir wd;
  Model m(src.path());
  ASSERT_TRUE(twoBundles(m, src.path()).save(src.file("two.kvf"), kRev2));
  Model back(wd.path());
  // Keeping images extracts no binaries, but the metadata files are still written.
  ASSERT_TRUE(back.load(src.file("two.kvf"), true));
  EXPECT_EQ(filesIn(wd.path()),
            (std::vector<std::string>{"bundle1_meta0.bin", "bundle1_meta1.bin", "meta0.bin", "meta1.bin"}));
  const auto container = readFileBytes(src.file("two.kvf"));
  for (const Bundle& b : back.getBundles()) {
    for (const SectionBinary& bin : b.getSectionBinaries()) {
      EXPECT_TRUE(bin.is_in_kvf_file);
      if (bin.is_dummy) continue;
      // A kept image is read from the container, at file_offset for size bytes.
      EXPECT_EQ(bin.file_path, filesystem::absolute(src.file("two.kvf")));
      const std::vector<uint8_t> image(container.begin() + static_cast<long>(bin.file_offset),
                                       container.begin() + static_cast<long>(bin.file_offset + bin.size));
      EXPECT_EQ(image.size(), bin.size);
    }
  }
  // The images are taken from inside the container, so the copy is byte for byte.
  ASSERT_TRUE(back.save(wd.file("again.kvf"), kRev2));
  // The images are copied straight out of the container, so saving again reproduces it.
  EXPECT_EQ(readFileBytes(wd.file("again.kvf")), container);
}

TEST(KvfV2Extract, AFailedExtractionFailsTheLoad) {
  KvfTempDir src;
  KvfTempDir wd;
  Model m(src.path());
  ASSERT_TRUE(twoBundles(m, src.path()).save(src.file("two.kvf"), kRev2));
  // A directory at the last image's output name makes that extraction fail.
  ASSERT_TRUE(filesystem::create_directory(wd.file("bundle1_binary1.bin")));
  Model back(wd.path());
  // The files extracted before the failure stay in the working directory; no descriptor does.
  const testing::ResourceCount before;
  EXPECT_EQ(testing::errorsOf([&] { EXPECT_FALSE(back.load(src.file("two.kvf"), false)); }),
            std::vector<std::string>{"Could not find " + wd.file("bundle1_binary1.bin") + ", Abort."});
  EXPECT_EQ(before.leftOver(), std::vector<std::string>{});
  // With images kept, the first metadata file of the second bundle is where extraction fails
  // instead.
  ASSERT_TRUE(filesystem::create_directory(wd.file("bundle1_meta0.bin")));
  const testing::ResourceCount beforeMeta;
  EXPECT_EQ(testing::errorsOf([&] { EXPECT_FALSE(back.load(src.file("two.kvf"), true)); }),
            std::vector<std::string>{"Failed to write a metadata file (" + wd.file("bundle1_meta0.bin") + ")."});
  EXPECT_EQ(beforeMeta.leftOver(), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------------
// Writer

TEST(KvfV2Save, RecordChecksGoToStandardErrorAndLeaveNoFile) {
  KvfTempDir dir;
  // A channel-wise input with three scales, matching its channel of 3, and a uniform output. Each
  // case breaks exactly one rule.
  const auto base = [&] {
    Bundle b;
    Input in = ioRecord<Input>({1, 1, 3}, {1, 1, 3}, {1, 1, 3}, {oldDesignation(kC0Core0, 0)});
    in.is_channelwise_scale = true;
    in.scales = {1, 2, 3};
    b.setInputs({in});
    b.setOutputs({ioRecord<Output>({1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {oldDesignation(kC0Core0, 0)})});
    return b;
  };
  const struct {
    const char* name;
    uint32_t rev;
    void (*change)(Bundle&);
    std::string message;
  } cases[] = {
      {"channel-wise count", kRev0, [](Bundle& b) { b.getInputs()[0].scales.pop_back(); },
       "Supposed to have 3 scales, but found 2 scales"},
      {"uniform count", kRev0, [](Bundle& b) { b.getOutputs()[0].scales = {1, 2}; },
       "Supposed to have uniform scale, but found 2 scales"},
      {"uniform without channel", kRev1, [](Bundle& b) { b.getOutputs()[0].original_shape.channel = 0; },
       "Supposed to have uniform scale, but the original shape has no channel"},
      {"references", kRev1,
       [](Bundle& b) {
         b.getOutputs()[0].reposition_type = RepositionType::Efficient;
         b.getOutputs()[0].references = {{{1}, {2}, {3}}, {{1, 2}, {3}, {4, 5}}};
       },
       "Wrong reposition reference composition"},
      {"image", kRev2,
       [](Bundle& b) {
         SectionBinary bin;
         bin.file_path = "/nonexistent/image.bin";
         b.setSectionBinaries({bin});
       },
       "Binary Payload Error : /nonexistent/image.bin does NOT exist!"},
      {"dummy size", kRev2,
       [](Bundle& b) {
         SectionBinary bin;
         bin.is_dummy = true;
         // 2^32 does not fit the 32-bit size word of a binary record.
         bin.size = 0x100000000ULL;
         b.setSectionBinaries({bin});
       },
       "Binary size 4294967296 does not fit a version 2 record."},
      {"metadata", kRev0,
       [](Bundle& b) {
         Metadatum md;
         md.file_path = "/nonexistent/meta.bin";
         b.setMetadata({md});
       },
       "Metadata Payload Error : /nonexistent/meta.bin does NOT exist!"},
  };
  // A file already at the target path must keep its bytes when a save fails. No other file may
  // appear in the directory.
  writeFileBytes(dir.file("keep.kvf"), {1, 2, 3});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bundle b = base();
    c.change(b);
    Model m(dir.path());
    setVersions(m);
    m.setBundles({b});
    const auto o = kvfOutcome([&] { return m.save(dir.file("keep.kvf"), c.rev); });
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.stderrText, c.message + "\n");
    EXPECT_EQ(readFileBytes(dir.file("keep.kvf")), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"keep.kvf"});
  }
}

TEST(KvfV2Save, VersionModelAndDeviceFailures) {
  KvfTempDir dir;
  Model m(dir.path());
  setVersions(m);
  m.setBundles({Bundle{}});
  // Saving through the format 2 writer with revision 3 is refused. The message shows the value in
  // decimal.
  auto o = kvfOutcome([&] { return kvf_v2::save(dir.file("v.kvf"), m, 0x20003); });
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.errors, std::vector<std::string>{"Unexpected format version, 131075"});
  EXPECT_FALSE(filesystem::exists(dir.file("v.kvf")));

  Model empty(dir.path());
  setVersions(empty);
  // A model with no bundles is refused before any file is created.
  o = kvfOutcome([&] { return empty.save(dir.file("v.kvf"), kRev0); });
  EXPECT_EQ(o.errors, std::vector<std::string>{"No bundle, no meaning."});
  EXPECT_FALSE(filesystem::exists(dir.file("v.kvf")));

  // A write that does not reach the device is a failed save.
  LogCapture cap;
  // Writes to /dev/full fail with no space, so the save must report failure.
  EXPECT_FALSE(m.save("/dev/full", kRev1));
}

TEST(KvfV2Save, UnknownCompilerVersionIsStoredAsDummy) {
  KvfTempDir dir;
  Model m(dir.path());
  // 0x12345 is not a known compiler version. It is written as kDummyVersion, while the hardware
  // version is kept.
  m.setVersions(kRev0, 0x12345, HardwareVersion::Fendral);
  m.setBundles({Bundle{}});
  ASSERT_TRUE(m.save(dir.file("c.kvf"), kRev0));
  Model back(dir.path());
  ASSERT_TRUE(back.load(dir.file("c.kvf"), true));
  EXPECT_EQ(back.getCompilerVersion(), kDummyVersion);
  EXPECT_EQ(back.getHardwareVersion(), HardwareVersion::Fendral);
}

TEST(KvfV2Save, InMemoryMetadataPayloadIsPreferredToTheFile) {
  KvfTempDir dir;
  Bundle b;
  Metadatum md;
  md.payload = {4, 5, 6, 7};
  // The path names nothing. The save succeeds because the in-memory payload is written instead.
  md.file_path = "/nonexistent";
  b.setMetadata({md});
  Model m(dir.path());
  setVersions(m);
  m.setBundles({b});
  ASSERT_TRUE(m.save(dir.file("m.kvf"), kRev0));
  Model back(dir.path());
  ASSERT_TRUE(back.load(dir.file("m.kvf"), true));
  EXPECT_EQ(back.getMetadata()[0].size, 4u);
  // The four payload bytes reach the extracted metadata file.
  EXPECT_EQ(readFileBytes(back.getMetadata()[0].file_path), md.payload);
}

}  // namespace
}  // namespace norvalis::kvf
