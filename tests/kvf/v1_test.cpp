// Format 1 (V1, V1R1, V1R2): golden files written field by field from the layout,
// the block checksums of the first reading pass, the writer's checks, the DDR extent
// of revision 2 and hostile files.

#include <gtest/gtest.h>

#include <sstream>

#include <algorithm>
#include <map>

#include "basekit/filesystem.h"
#include "kvf/kvf.h"
#include "kvf/kvf_v1.h"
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
using testing::readFileBytes;
using testing::writeFileBytes;

// Format versions keep the format number in the upper half and the revision in the lower half, so
// these are format 1, revisions 0 to 2; kRevisions is the list every per-revision test walks.
constexpr uint32_t kRev0 = 0x10000;
constexpr uint32_t kRev1 = 0x10001;
constexpr uint32_t kRev2 = 0x10002;
constexpr uint32_t kRevisions[] = {kRev0, kRev1, kRev2};
// Written into every header and expected back unchanged from getCompilerVersion after a load.
constexpr uint32_t kCompiler = 0x00080401;

const CoreId kC0Core0{Cluster::Cluster0, Core::Core0};
const CoreId kC0Core1{Cluster::Cluster0, Core::Core1};
// A core outside Cluster0, used to trip the revision-0 check that refuses any other cluster.
const CoreId kC1Core0{Cluster::Cluster1, Core::Core0};

// Sorted, so a test can compare the whole directory against an exact list and catch a leftover
// temporary or an extracted image that should not be there.
std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (filesystem::directory_iterator it(dir), end; it != end; ++it) out.push_back(filesystem::filename(*it));
  std::sort(out.begin(), out.end());
  return out;
}

// The total checksum is the last word: the sum of every byte before it.
std::vector<uint8_t> finish(const ByteWriter& w) {
  // Works on a copy, so the caller's writer can still be extended or finished again.
  ByteWriter out = w;
  out.u32(testing::plainByteSum(w.data()));
  return out.data();
}

// Replaces the last word with a freshly computed total. A test can then change a byte inside a
// block and still pass the total check, reaching the block checksum or structural check behind it.
// The input must hold at least 4 bytes.
std::vector<uint8_t> withTotal(std::vector<uint8_t> bytes) {
  bytes.resize(bytes.size() - 4);
  ByteWriter w;
  w.bytes(bytes);
  return finish(w);
}

// Writes `v` little-endian at byte `at`; for example 0x80010003 becomes 03 00 01 80. at() throws
// if the word would run past the end.
void putWord(std::vector<uint8_t>& bytes, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes.at(at + i) = static_cast<uint8_t>(v >> (8 * i));
}

// Header layout: ".KVF" at 0, revision at 4, the word 3 at 8, compiler at 12, "@CRE" at 16 and the
// core count at 20, so core records start at offset 24.
ByteWriter header(uint32_t rev, uint32_t cores) {
  ByteWriter w;
  w.tag(".KVF").u32(rev).u32(3).u32(kCompiler).tag("@CRE").u32(cores);
  return w;
}

// Revision 0 leaves the cluster out of the id word entirely; later revisions OR the cluster's
// value into it, so any bit of the cluster lands in the word.
uint32_t idWord(uint32_t rev, CoreId id) {
  return (rev == kRev0 ? 0 : static_cast<uint32_t>(id.cluster)) | static_cast<uint32_t>(id.core);
}

// Sets only the top-level core_id and leaves `target` untouched, with core mode 0: the placement
// the older formats produce.
SectionDesignation oldDesignation(CoreId core, uint64_t address, bool absolute = false) {
  SectionDesignation d;
  d.core_id = core;
  d.address = address;
  d.core_mode = 0;
  d.is_absolute = absolute;
  return d;
}

template <typename Rec>
Rec ioRecord(Shape original, Shape shape, std::vector<SectionDesignation> targets) {
  Rec r;
  r.targets = std::move(targets);
  r.original_shape = r.reshaped_shape = original;
  r.shape = shape;
  r.scales = {0.5f};
  r.reposition_type = RepositionType::Default;
  r.io_type = IoType::Normal;
  return r;
}

// What the reader makes of an input or output placed at `address`.
template <typename Rec>
Rec readBackRecord(Shape original, Shape shape, uint64_t address, std::vector<float> scales, bool channelwise) {
  // The reader keeps a single address per record and expands it with makeDefaultDesignations, so
  // one stored address becomes the full default set. Each entry's core is then mirrored into
  // `target` with mode 0.
  Rec r;
  r.targets = makeDefaultDesignations(address);
  for (auto& d : r.targets) {
    d.target.core_id = d.core_id;
    d.target.core_mode = 0;
  }
  r.original_shape = r.reshaped_shape = original;
  r.shape = shape;
  r.is_channelwise_scale = channelwise;
  r.scales = std::move(scales);
  r.reposition_type = RepositionType::Default;
  r.io_type = IoType::Normal;
  // The reader supplies fixed data types and one zero point of 0 per scale, since these fields are
  // not stored.
  r.user_data_types = {DataType::Float32, DataType::Int8};
  r.npu_data_type = DataType::Int8;
  r.zero_points.assign(r.scales.size(), 0);
  return r;
}

// ---------------------------------------------------------------------------------
// The full container: two core configurations, a uniform input, a channel-wise output,
// one image placed on two cores and, for revision 2, a dummy binary.

Bundle fullBundle(const std::string& dir, bool withDummy) {
  Bundle b;
  CoreConfig c0 = testing::coreConfig(kC0Core0);
  c0.status_register_addr = 0x3000;
  c0.control_register_addr = 0x4000;
  c0.ddr_addr = 0x90000000;
  // Core1 differs from core0 in mode, PE sizes and registers, so the read-back shows which fields
  // format 1 keeps. expectedFull has mode 0 and both PE sizes 32 for it.
  CoreConfig c1 = testing::coreConfig(kC0Core1, CoreMode::Multi);
  c1.status_register_addr = 0x1000;
  c1.control_register_addr = 0x2000;
  c1.ddr_addr = 0x80000000;
  c1.size_pe_input = 16;
  c1.size_pe_output = 32;
  b.setCoreConfigs({c0, c1});

  // Both placements share address 0x100, which the writer requires; a different second address is
  // refused in the writer tests.
  Input in = ioRecord<Input>({1, 4, 8}, {1, 4, 16}, {oldDesignation(kC0Core0, 0x100), oldDesignation(kC0Core1, 0x100)});
  // Efficient and Hidden do not come back: expectedFull's input has Default and Normal.
  in.reposition_type = RepositionType::Efficient;
  in.io_type = IoType::Hidden;
  in.name = "in";
  b.setInputs({in});
  Output out = ioRecord<Output>({1, 1, 3}, {1, 1, 4}, {oldDesignation(kC0Core0, 0x200)});
  out.is_channelwise_scale = true;
  out.scales = {0.25f, 0.5f, 1.0f};
  b.setOutputs({out});

  SectionBinary image;
  image.file_path = filesystem::join(dir, "image.bin");
  writeFileBytes(image.file_path, {1, 2, 3, 4, 5});
  image.size = 5;
  image.identifier = SectionIdentifier::IMEM;
  // One placement as the older formats give it, one as the newer ones do.
  image.targets = {oldDesignation(kC0Core1, 0x40), testing::designation(kC0Core0, 0x8000, CoreMode::Single, true)};
  std::vector<SectionBinary> binaries = {image};
  // Absolute at 0x80000010 on core1, whose DDR starts at 0x80000000, so the dummy ends 0x10 +
  // 0x100 = 0x110 bytes past it. That is the extent revision 2 stores.
  if (withDummy) {
    SectionBinary dummy;
    dummy.is_dummy = true;
    dummy.size = 0x100;
    dummy.targets = {oldDesignation(kC0Core1, 0x80000010, true)};
    binaries.insert(binaries.begin(), dummy);
  }
  b.setSectionBinaries(binaries);
  // Read back as Normal: format 1 does not keep the scenario.
  b.setInferenceScenario(InferenceScenario::LLM);
  return b;
}

// The expected bytes plus the offset of each named block, so a test can corrupt or patch one block
// precisely.
struct Golden {
  std::vector<uint8_t> bytes;
  std::map<std::string, size_t> at;
};

Golden fullGolden(uint32_t rev, bool withDummy) {
  Golden g;
  // Each core record is the id word, then a 64-bit word (the status register in revisions 0 and 1,
  // the DDR extent in revision 2), the control register, the DDR address, a 32-bit word and a
  // 4-byte boundary: 36 bytes in all.
  ByteWriter w = header(rev, 2);
  // Records the current size under `name`, which is the offset where the next write starts.
  auto mark = [&](const char* name) { g.at[name] = w.size(); };
  // Core0: no binary reaches past its DDR address, so its extent is 0.
  w.u32(idWord(rev, kC0Core0)).u64(rev == kRev2 ? 0 : 0x3000).u64(0x4000).u64(0x90000000).u32(0).boundary();
  // Core1: the dummy ends 0x110 bytes past the DDR address, the image 0x45.
  w.u32(idWord(rev, kC0Core1)).u64(rev == kRev2 ? (withDummy ? 0x110 : 0) : 0x1000).u64(0x2000).u64(0x80000000);
  w.u32(64).boundary();

  w.tag("@IPT").u32(1);
  // Input record: 64-bit address, original shape, shape, then a flags word. Bit 0 clear means a
  // uniform scale; the output's flags of 1 set it.
  w.u64(0x100).u32(1).u32(4).u32(8).u32(1).u32(4).u32(16).u32(1 << 1 | 2 << 4);
  mark("input scales");
  // Each scale block is followed by its own checksum over the bytes since mark(), then a boundary
  // word.
  w.mark().f32(0.5f).sumSinceMark().boundary();

  w.tag("@OPT").u32(1);
  w.u64(0x200).u32(1).u32(1).u32(3).u32(1).u32(1).u32(4).u32(1);
  mark("output scales");
  w.mark().f32(0.25f).f32(0.5f).f32(1.0f).sumSinceMark().boundary();

  // Only the image is listed even when the bundle has a dummy: revision 2 keeps the dummy solely
  // as core1's DDR extent.
  w.tag("@BIN").u32(1);
  mark("binary");
  // Placement count 2, then per placement an id word and a 64-bit address, then the image size 5.
  // The newer-style placement is written the same way as the older one.
  w.u32(2).u32(idWord(rev, kC0Core1)).u64(0x40).u32(idWord(rev, kC0Core0)).u64(0x8000).u32(5);
  mark("image");
  // Image bytes at "image", their 4-byte checksum at image+5 and the boundary at image+9.
  w.mark().bytes({1, 2, 3, 4, 5}).sumSinceMark().boundary();
  g.bytes = finish(w);
  return g;
}

Bundle expectedFull(uint32_t rev, bool withDummy, const std::string& wd) {
  Bundle b;
  CoreConfig c0;
  c0.core_id = kC0Core0;
  // In revision 2 that slot holds the DDR extent, so the status register reads back as 0.
  c0.status_register_addr = rev == kRev2 ? 0 : 0x3000;
  c0.control_register_addr = 0x4000;
  c0.ddr_addr = 0x90000000;
  c0.core_mode = 0;
  CoreConfig c1 = c0;
  c1.core_id = kC0Core1;
  c1.status_register_addr = rev == kRev2 ? 0 : 0x1000;
  c1.control_register_addr = 0x2000;
  c1.ddr_addr = 0x80000000;
  c1.size_pe_input = c1.size_pe_output = 32;
  b.setCoreConfigs({c0, c1});
  b.setInputs({readBackRecord<Input>({1, 4, 8}, {1, 4, 16}, 0x100, {0.5f}, false)});
  b.setOutputs({readBackRecord<Output>({1, 1, 3}, {1, 1, 4}, 0x200, {0.25f, 0.5f, 1.0f}, true)});

  std::vector<SectionBinary> binaries;
  if (rev == kRev2 && withDummy) {
    SectionBinary dummy;
    dummy.targets = makeDefaultDesignations(0);
    // The dummy comes back with the stored extent as its size (0x10 + 0x100 = 0x110), not the
    // 0x100 it was saved with.
    dummy.size = 0x110;
    dummy.is_dummy = true;
    binaries.push_back(dummy);
  }
  SectionBinary image;
  // Both placements come back absolute, including the one given as relative 0x40, with the core
  // mirrored into `target`.
  for (const auto& [core, address] : {std::pair{kC0Core1, 0x40}, std::pair{kC0Core0, 0x8000}}) {
    SectionDesignation d = oldDesignation(core, address, true);
    d.target.core_id = core;
    d.target.core_mode = 0;
    image.targets.push_back(d);
  }
  // Extracted images are named binaryN.bin inside the loading model's directory.
  image.file_path = filesystem::join(wd, "binary0.bin");
  image.size = 5;
  binaries.push_back(image);
  b.setSectionBinaries(binaries);
  b.setInferenceScenario(InferenceScenario::Normal);
  return b;
}

// Sets the model's versions; a save then writes the revision passed to save(), not this format.
Model& withVersions(Model& m, uint32_t format = kRev0) {
  m.setVersions(format, kCompiler, HardwareVersion::Kelta2);
  return m;
}

// ---------------------------------------------------------------------------------
// Golden files

TEST(KvfV1Golden, MinimalContainerPerRevision) {
  KvfTempDir dir;
  for (uint32_t rev : kRevisions) {
    SCOPED_TRACE(rev);
    ByteWriter w = header(rev, 0);
    w.tag("@IPT").u32(0).tag("@OPT").u32(0).tag("@BIN").u32(0);
    const auto golden = finish(w);
    // 24 header bytes, three 8-byte empty blocks and the 4-byte total: 24 + 24 + 4 = 52.
    ASSERT_EQ(golden.size(), 52u);

    Model m(dir.path());
    // The model is at format 6, yet the file carries the revision given to save, as
    // getFormatVersion shows after the load.
    withVersions(m, 0x60000).setBundles({Bundle{}});
    ASSERT_TRUE(m.save(dir.file("min.kvf"), rev));
    EXPECT_EQ(readFileBytes(dir.file("min.kvf")), golden);

    Model back(dir.path());
    // Set before the load so the test can see the load leaves them as they were.
    Metadatum kept;
    kept.size = 2;
    back.setMetadata({kept});
    back.setTotalDramMB(64);
    ASSERT_TRUE(back.load(dir.file("min.kvf"), true));
    EXPECT_EQ(back.getFormatVersion(), rev);
    EXPECT_EQ(back.getCompilerVersion(), kCompiler);
    EXPECT_EQ(back.getHardwareVersion(), HardwareVersion::Kelta2);
    Bundle expected;
    // An empty bundle comes back with the Normal scenario set.
    expected.setInferenceScenario(InferenceScenario::Normal);
    EXPECT_EQ(back.getBundles(), std::vector<Bundle>{expected});
    // Format 1 stores neither model metadata nor the DRAM size.
    EXPECT_EQ(back.getMetadata(), std::vector<Metadatum>{kept});
    EXPECT_EQ(back.getTotalDramMB(), 64u);
  }
}

TEST(KvfV1Golden, FullContainerPerRevision) {
  KvfTempDir src;
  for (uint32_t rev : kRevisions) {
    // Revisions 0 and 1 cannot store a DDR extent, so they are shown without the dummy.
    for (bool withDummy : {false, true}) {
      if (withDummy && rev != kRev2) continue;
      SCOPED_TRACE(std::to_string(rev) + (withDummy ? " with dummy" : ""));
      KvfTempDir wd;
      const Golden golden = fullGolden(rev, withDummy);
      Model m(src.path());
      withVersions(m, 0x60000).setBundles({fullBundle(src.path(), withDummy)});
      ASSERT_TRUE(m.save(src.file("full.kvf"), rev));
      EXPECT_EQ(readFileBytes(src.file("full.kvf")), golden.bytes);

      // The hand-built golden bytes are loaded in a fresh directory, so the reader is checked
      // against the layout and not only against the writer's output.
      writeFileBytes(wd.file("golden.kvf"), golden.bytes);
      Model back(wd.path());
      // Images are always extracted, whatever the caller asks.
      ASSERT_TRUE(back.load(wd.file("golden.kvf"), true));
      std::ostringstream listing;
      // Printing the loaded model must log no error.
      EXPECT_EQ(testing::errorsOf([&] { listing << back; }), std::vector<std::string>{});
      const Bundle expected = expectedFull(rev, withDummy, wd.path());
      ASSERT_EQ(back.getBundles().size(), 1u);
      const Bundle& got = back.getBundles()[0];
      EXPECT_EQ(got.getCoreConfigs(), expected.getCoreConfigs());
      EXPECT_EQ(got.getInputs(), expected.getInputs());
      EXPECT_EQ(got.getOutputs(), expected.getOutputs());
      EXPECT_EQ(got.getSectionBinaries(), expected.getSectionBinaries());
      EXPECT_EQ(got, expected);
      // One stored address expands to 8 default placements.
      EXPECT_EQ(got.getInputs()[0].targets.size(), 8u);
      EXPECT_EQ(readFileBytes(wd.file("binary0.bin")), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
      // Only the extracted image and the golden file: no temporary stays.
      EXPECT_EQ(filesIn(wd.path()), (std::vector<std::string>{"binary0.bin", "golden.kvf"}));
    }
  }
}

// A loaded model holds only what format 1 keeps: saved again, it reads back the same
// and a second save changes no byte.
TEST(KvfV1RoundTrip, LoadedModelsSaveStably) {
  KvfTempDir src;
  for (uint32_t rev : kRevisions) {
    SCOPED_TRACE(rev);
    KvfTempDir a;
    KvfTempDir b;
    Model m(src.path());
    // Saved at the default format version, with the dummy only for revision 2, which alone can
    // store an extent.
    withVersions(m).setBundles({fullBundle(src.path(), rev == kRev2)});
    ASSERT_TRUE(m.save(src.file("f1.kvf"), rev));
    Model once(a.path());
    ASSERT_TRUE(once.load(src.file("f1.kvf"), true));
    ASSERT_TRUE(once.save(src.file("f2.kvf"), rev));
    Model twice(b.path());
    ASSERT_TRUE(twice.load(src.file("f2.kvf"), true));
    ASSERT_TRUE(twice.save(src.file("f3.kvf"), rev));
    // Comparison starts from the first re-save: f2 and f3 both come from loaded models, and the
    // second save must change no byte.
    EXPECT_EQ(readFileBytes(src.file("f3.kvf")), readFileBytes(src.file("f2.kvf")));
    const Bundle& first = once.getBundles()[0];
    const Bundle& second = twice.getBundles()[0];
    EXPECT_EQ(first.getCoreConfigs(), second.getCoreConfigs());
    EXPECT_EQ(first.getInputs(), second.getInputs());
    EXPECT_EQ(first.getOutputs(), second.getOutputs());
    ASSERT_EQ(first.getSectionBinaries().size(), second.getSectionBinaries().size());
    // The image is the last binary, since a dummy comes first; it is re-extracted into the second
    // model's directory.
    EXPECT_EQ(readFileBytes(second.getSectionBinaries().back().file_path), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  }
}

// ---------------------------------------------------------------------------------
// First reading pass

TEST(KvfV1Load, BlockChecksumsEachWithItsMessage) {
  KvfTempDir dir;
  // Revision 1 without a dummy, so the block offsets are those of the plain layout.
  const Golden g = fullGolden(kRev1, false);
  const struct {
    const char* block;
    const char* message;
  } cases[] = {
      {"input scales", "Validation Failed, Input Scale Checksum Error!"},
      {"output scales", "Validation Failed, Output Scale Checksum Error!"},
      {"image", "Validation Failed, Binary Candidates Checksum Error!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.block);
    auto bytes = g.bytes;
    // Flips a bit in the second byte of the block, inside the range its checksum covers.
    bytes.at(g.at.at(c.block) + 1) ^= 0x40;
    // With the total fixed, the block checksum names the block; without it, the total check fails
    // first. Both messages go to standard error, not to the log.
    for (bool recomputeTotal : {true, false}) {
      writeFileBytes(dir.file("c.kvf"), recomputeTotal ? withTotal(bytes) : bytes);
      Model m(dir.path());
      const auto o = kvfOutcome([&] { return m.load(dir.file("c.kvf"), false); });
      EXPECT_FALSE(o.ok);
      EXPECT_EQ(o.stderrText,
                std::string(recomputeTotal ? c.message : "Validation Failed, Total Checksum Error!") + "\n");
      EXPECT_TRUE(o.errors.empty());
      // A failed first pass leaves the model unset and extracts no image.
      EXPECT_EQ(m.getFormatVersion(), kNotSet);
      EXPECT_TRUE(m.getBundles().empty());
      EXPECT_TRUE(filesIn(dir.path()) == std::vector<std::string>{"c.kvf"});
    }
  }
}

TEST(KvfV1Load, MagicTagsAndBoundariesAreNotCompared) {
  KvfTempDir dir;
  Golden g = fullGolden(kRev1, false);
  auto bytes = g.bytes;
  // Zeroes the ".KVF" tag at offset 0.
  putWord(bytes, 0, 0);
  // Overwrites the "@CRE" tag at offset 16.
  putWord(bytes, 16, 0xFFFFFFFF);
  putWord(bytes, g.at.at("image") + 9, 0);  // the image's boundary
  // a.kvf is the untouched golden file; b.kvf is the patched one with its total recomputed.
  writeFileBytes(dir.file("a.kvf"), g.bytes);
  writeFileBytes(dir.file("b.kvf"), withTotal(bytes));
  Model a(dir.path());
  Model b(dir.path());
  ASSERT_TRUE(a.load(dir.file("a.kvf"), false));
  // Reads b.kvf with the format-1 reader directly rather than through Model::load.
  ASSERT_TRUE(kvf_v1::load(dir.file("b.kvf"), b));
  EXPECT_EQ(a.getBundles(), b.getBundles());
}

TEST(KvfV1Load, FilesShorterThanTheirCountsAndSizesAreRefused) {
  KvfTempDir dir;
  const Golden g = fullGolden(kRev2, true);
  // The input record from its address to its scales is 36 bytes, so this backs up to the word
  // holding the input count; inputs + 4 is where the record starts.
  const size_t inputs = g.at.at("input scales") - 36 - 4;
  const size_t outputs = g.at.at("output scales") - 36 - 4;
  const struct {
    size_t at;
    uint32_t value;
    const char* message;
  } cases[] = {
      {20, 0xFFFFFFFF, "The file ends before the end of Cores."},
      // 36 bytes a core: 2^32 + 32 bytes, 32 in 32 bits.
      {20, 119304648, "The file ends before the end of Cores."},
      {inputs + 4 + 16, 0xFFFFFFFF, "The file ends before the end of Inputs."},  // channel, made channel-wise below
      {inputs + 4 + 16, 0x40000001, "The file ends before the end of Inputs."},  // 2^32 + 4 bytes of scales
      {outputs + 4 + 16, 0x40000000, "The file ends before the end of Outputs."},
      {g.at.at("binary") - 4, 3, "The file ends before the end of Section Binaries."},
      {g.at.at("binary"), 0x20000000, "The file ends before the end of Section Binaries."},
      {g.at.at("image") - 4, 0xFFFFFFF0, "The file ends before the end of Section Binaries."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at);
    auto bytes = g.bytes;
    putWord(bytes, c.at, c.value);
    // Sets bit 0 of the input's flags word at inputs + 36, making the scale count follow the
    // patched channel.
    if (c.at == inputs + 4 + 16) bytes.at(inputs + 4 + 32) |= 1;
    writeFileBytes(dir.file("h.kvf"), withTotal(bytes));
    Model m(dir.path());
    const auto o = kvfOutcome([&] { return m.load(dir.file("h.kvf"), false); });
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.errors, std::vector<std::string>{c.message});
    EXPECT_TRUE(m.getBundles().empty());
  }
  // Cut anywhere (the total made right again) and too short for a header.
  for (size_t keep = 8; keep < g.bytes.size(); keep += 5) {
    // Keeps the first `keep` bytes; withTotal then makes the last word a correct total, so each
    // cut fails on structure, not on the total.
    std::vector<uint8_t> cut(g.bytes.begin(), g.bytes.begin() + static_cast<long>(keep));
    writeFileBytes(dir.file("t.kvf"), withTotal(cut));
    Model m(dir.path());
    // Messages are swallowed and not checked; only the refusal and the empty model are.
    testing::LogCapture cap;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(kvf_v1::load(dir.file("t.kvf"), m)) << keep;
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(m.getBundles().empty());
  }
}

TEST(KvfV1Load, AFailedImageExtractionFailsTheLoad) {
  KvfTempDir src;
  KvfTempDir wd;
  Model m(src.path());
  withVersions(m).setBundles({fullBundle(src.path(), false)});
  ASSERT_TRUE(m.save(src.file("f.kvf"), kRev1));
  // A directory where the reader will write binary0.bin, so extracting the image fails.
  ASSERT_TRUE(filesystem::create_directory(wd.file("binary0.bin")));
  Model back(wd.path());
  // Whatever is counted before the load must not be left over after it fails.
  const testing::ResourceCount before({wd.path()});
  const auto o = kvfOutcome([&] { return back.load(src.file("f.kvf"), false); });
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(before.leftOver(), std::vector<std::string>{});
  EXPECT_EQ(o.errors, std::vector<std::string>{"Failed to write a section binary file, " + wd.file("binary0.bin")});
  EXPECT_EQ(back.getFormatVersion(), kNotSet);
  EXPECT_TRUE(back.getBundles().empty());
}

// ---------------------------------------------------------------------------------
// Writer

TEST(KvfV1Save, ChecksRefuseWhatCannotBeStoredOrReadBack) {
  KvfTempDir dir;
  const struct {
    const char* name;
    uint32_t rev;
    void (*change)(std::vector<Bundle>&, const std::string& dir);
    std::string message;
    bool toStandardError;
  } cases[] = {
      {"two bundles", kRev2, [](std::vector<Bundle>& b, const std::string&) { b.push_back(b[0]); },
       "Failed to save as V1/V1R1/V1R2 due to multiple KVF container.", false},
      {"core outside Cluster0", kRev0,
       [](std::vector<Bundle>& b, const std::string&) { b[0].getCoreConfigs()[1].core_id = kC1Core0; },
       "Failed to save as V1 format due to non-'Cluster0' value.", false},
      {"image outside Cluster0", kRev0,
       [](std::vector<Bundle>& b, const std::string&) {
         // Only the placement's `target` core is changed, so the cluster check also reads the core
         // there.
         b[0].getSectionBinaries()[0].targets[1].target.core_id = kC1Core0;
       },
       "Failed to save as V1 format due to non-'Cluster0' value.", false},
      {"DDR extent", kRev1,
       [](std::vector<Bundle>& b, const std::string& dir) { b[0] = fullBundle(dir, true); },
       "Failed to save as V1/V1R1 format due to non-zero ddr size.", false},
      {"no placement", kRev2, [](std::vector<Bundle>& b, const std::string&) { b[0].getInputs()[0].targets.clear(); },
       "All section designations should be relative and for single mode.", false},
      {"absolute", kRev2,
       [](std::vector<Bundle>& b, const std::string&) { b[0].getOutputs()[0].targets[0].is_absolute = true; },
       "All section designations should be relative and for single mode.", false},
      {"multi mode", kRev2,
       [](std::vector<Bundle>& b, const std::string&) { b[0].getInputs()[0].targets[1].core_mode = 1; },
       "All section designations should be relative and for single mode.", false},
      {"two addresses", kRev2,
       [](std::vector<Bundle>& b, const std::string&) { b[0].getInputs()[0].targets[1].address = 0x180; },
       "All section designations should be relative and for single mode.", false},
      {"reshaped", kRev2,
       [](std::vector<Bundle>& b, const std::string&) { b[0].getOutputs()[0].reshaped_shape = {1, 3, 1}; },
       "Reshaped size is not equal to original size.", false},
      {"channel-wise count", kRev2,
       [](std::vector<Bundle>& b, const std::string&) { b[0].getOutputs()[0].scales.push_back(2.0f); },
       "Supposed to have 3 scales, but 4 scales are found.", false},
      {"uniform count", kRev2, [](std::vector<Bundle>& b, const std::string&) { b[0].getInputs()[0].scales.clear(); },
       "Supposed to have uniform scale, but 0 scales are found.", false},
      {"PE size", kRev2,
       [](std::vector<Bundle>& b, const std::string&) { b[0].getCoreConfigs()[0].size_pe_output = 0x80000000u; },
       "Size PE Output 2147483648 does not fit a version 1 core configuration.", false},
      {"missing image", kRev1,
       [](std::vector<Bundle>& b, const std::string&) {
         // This case alone reports on standard error, in its own message form, rather than through
         // the log.
         b[0].getSectionBinaries()[0].file_path = "/nonexistent/image.bin";
       },
       "[X] Binary Payload Error : /nonexistent/image.bin does not exist.", true},
  };
  // Every refused save must leave these two bytes and no other file in the directory.
  writeFileBytes(dir.file("keep.kvf"), {7, 7});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KvfTempDir payloads;
    // Each case starts from a fresh bundle without a dummy in its own payload directory, then
    // applies its one change.
    std::vector<Bundle> bundles = {fullBundle(payloads.path(), false)};
    c.change(bundles, payloads.path());
    Model m(dir.path());
    withVersions(m).setBundles(bundles);
    const auto o = kvfOutcome([&] { return m.save(dir.file("keep.kvf"), c.rev); });
    EXPECT_FALSE(o.ok);
    if (c.toStandardError) {
      EXPECT_EQ(o.stderrText, c.message + "\n");
    } else {
      EXPECT_EQ(o.errors, std::vector<std::string>{c.message});
      EXPECT_EQ(o.stderrText, "");
    }
    EXPECT_EQ(readFileBytes(dir.file("keep.kvf")), (std::vector<uint8_t>{7, 7}));
    EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"keep.kvf"});
  }
}

TEST(KvfV1Save, VersionAndDeviceFailures) {
  KvfTempDir dir;
  Model m(dir.path());
  withVersions(m).setBundles({Bundle{}});
  // 0x10003 is revision 3 of format 1 (65539), outside the three the writer accepts; no file is
  // created.
  const auto o = kvfOutcome([&] { return kvf_v1::save(dir.file("v.kvf"), m, 0x10003); });
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.errors, std::vector<std::string>{"Unexpected format version, 65539"});
  EXPECT_FALSE(filesystem::exists(dir.file("v.kvf")));
  testing::LogCapture cap;
  // The device's failure must fail the save; the captured log only keeps its message out of the
  // output.
  EXPECT_FALSE(m.save("/dev/full", kRev0));
}

TEST(KvfV1Save, DdrExtentOfRevision2) {
  // One core at DDR 0x80000000; the bundle's binaries are dummies of 0x100 bytes.
  const struct {
    const char* name;
    std::vector<SectionDesignation> targets;
    uint64_t extent;
  } cases[] = {
      {"relative", {oldDesignation(kC0Core0, 0x40)}, 0x140},
      {"absolute above", {oldDesignation(kC0Core0, 0x80000010, true)}, 0x110},
      {"absolute below", {oldDesignation(kC0Core0, 0x7FFFFFFF, true)}, 0},
      {"first placement only", {oldDesignation(kC0Core0, 0x10), oldDesignation(kC0Core0, 0x1000)}, 0x110},
      {"other core", {oldDesignation(kC0Core1, 0x1000)}, 0},
      {"core in target", {testing::designation(kC0Core0, 0x20)}, 0x120},
  };
  // Extents for the table: relative 0x40 + 0x100 = 0x140; absolute 0x80000010 - 0x80000000 + 0x100
  // = 0x110; below the DDR start gives 0; only the first placement counts (0x10 + 0x100); another
  // core adds nothing; the core in `target` counts (0x20 + 0x100 = 0x120).
  KvfTempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bundle b;
    CoreConfig config = testing::coreConfig(kC0Core0);
    config.ddr_addr = 0x80000000;
    // Non-zero, so revision 0 has something to store, while the revision-2 read-back must show 0.
    config.status_register_addr = 0x5000;
    b.setCoreConfigs({config});
    SectionBinary dummy;
    dummy.is_dummy = true;
    dummy.size = 0x100;
    dummy.targets = c.targets;
    b.setSectionBinaries({dummy});
    Model m(dir.path());
    withVersions(m).setBundles({b});
    testing::LogCapture cap;
    ASSERT_TRUE(m.save(dir.file("d.kvf"), kRev2));
    // Revisions 0 and 1 store the status register instead, and only without an extent.
    EXPECT_EQ(m.save(dir.file("d0.kvf"), kRev0), c.extent == 0);
    Model back(dir.path());
    ASSERT_TRUE(back.load(dir.file("d.kvf"), false));
    const auto& binaries = back.getBundles()[0].getSectionBinaries();
    EXPECT_EQ(back.getBundles()[0].getCoreConfigs()[0].status_register_addr, 0u);
    if (c.extent == 0) {
      // An extent of 0 stores no dummy, so nothing comes back.
      EXPECT_TRUE(binaries.empty());
    } else {
      ASSERT_EQ(binaries.size(), 1u);
      EXPECT_TRUE(binaries[0].is_dummy);
      EXPECT_EQ(binaries[0].size, c.extent);
      EXPECT_EQ(binaries[0].targets, makeDefaultDesignations(0));
    }
  }
}

TEST(KvfV1Save, ClusterOfRevisions1And2AndRevision0CoreNumbers) {
  // Core 3 of Cluster0 is the id word 3 in revision 0. From revision 1 on the cluster is the
  // whole upper half of the id word, its top bit included, in core configurations and in the
  // placements of section binaries alike.
  const CoreId topBit{static_cast<Cluster>(0x80010000u), Core::Core2};
  KvfTempDir dir;
  writeFileBytes(dir.file("image.bin"), {9});
  // One core configuration and one image: the id words sit at offsets 24 and 88.
  auto wordAt = [](const std::vector<uint8_t>& bytes, size_t at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(bytes.at(at + i)) << (8 * i);
    return v;
  };
  // One core configuration and one image placed relative at 0x40 on the same core.
  auto bundleOn = [&](CoreId id) {
    Bundle b;
    b.setCoreConfigs({testing::coreConfig(id)});
    SectionBinary image;
    image.file_path = dir.file("image.bin");
    image.size = 1;
    image.targets = {oldDesignation(id, 0x40)};
    b.setSectionBinaries({image});
    return b;
  };
  // The core must come back in the configuration, in the placement and in its `target`, with mode
  // 0.
  auto expectCore = [](const Model& m, CoreId id) {
    const Bundle& b = m.getBundles().at(0);
    EXPECT_EQ(b.getCoreConfigs().at(0).core_id, id);
    EXPECT_EQ(b.getCoreConfigs()[0].core_mode, 0u);
    const SectionDesignation& d = b.getSectionBinaries().at(0).targets.at(0);
    EXPECT_EQ(d.core_id, id);
    EXPECT_EQ(d.target.core_id, id);
  };
  for (uint32_t rev : kRevisions) {
    for (CoreId id : {CoreId{Cluster::Cluster0, Core::Core2}, CoreId{Cluster::Cluster1, Core::Core2}, topBit}) {
      SCOPED_TRACE(std::to_string(rev) + " " + std::to_string(static_cast<uint32_t>(id.cluster)));
      Model m(dir.path());
      withVersions(m).setBundles({bundleOn(id)});
      // Only revision 0 refuses a cluster other than Cluster0.
      const bool stored = rev != kRev0 || id.cluster == Cluster::Cluster0;
      testing::LogCapture cap;
      ASSERT_EQ(m.save(dir.file("c.kvf"), rev), stored);
      if (!stored) continue;
      const auto bytes = readFileBytes(dir.file("c.kvf"));
      const uint32_t word = idWord(rev, id);
      // 88 = 24 header + 36 core record + 8 "@IPT" + 8 "@OPT" + 8 "@BIN" and count + 4 placement
      // count.
      EXPECT_EQ(wordAt(bytes, 24), word);
      EXPECT_EQ(wordAt(bytes, 88), word);
      KvfTempDir wd;
      Model back(wd.path());
      ASSERT_TRUE(back.load(dir.file("c.kvf"), false));
      expectCore(back, id);
      // Later formats keep 15 bits of the cluster: such a cluster is not saved in them.
      if (id != topBit) continue;
      // Formats 2 and 6 by the upper-half rule.
      for (uint32_t later : {0x20000u, 0x60000u}) {
        const auto errors = testing::errorsOf([&] { EXPECT_FALSE(back.save(dir.file("later.kvf"), later)) << later; });
        ASSERT_EQ(errors.size(), 1u) << later;
        EXPECT_NE(errors[0].find("cluster 0x80010000 does not fit the id words"), std::string::npos) << errors[0];
      }
    }
  }
  // Revision 0 stores no cluster: whatever the upper half of its id words holds, it reads
  // back as Cluster0.
  Model m(dir.path());
  withVersions(m).setBundles({bundleOn({Cluster::Cluster0, Core::Core2})});
  ASSERT_TRUE(m.save(dir.file("r0.kvf"), kRev0));
  auto bytes = readFileBytes(dir.file("r0.kvf"));
  // Both id words get a value with the upper half set; the total is recomputed so the file still
  // loads.
  putWord(bytes, 24, 0x80010003);
  putWord(bytes, 88, 0x80010003);
  writeFileBytes(dir.file("r0.kvf"), withTotal(bytes));
  KvfTempDir wd;
  Model back(wd.path());
  ASSERT_TRUE(back.load(dir.file("r0.kvf"), false));
  expectCore(back, {Cluster::Cluster0, Core::Core2});
}

}  // namespace
}  // namespace norvalis::kvf
