// Format 3: golden files written from the layout, its flags words and what they lose,
// and the values that do not fit its fields.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "basekit/filesystem.h"
#include "kvf/kvf.h"
#include "kvf/kvf_v3.h"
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
using testing::kKvfV3;
using testing::kKvfV4;
using testing::LogCapture;
using testing::readFileBytes;
using testing::writeFileBytes;

// Tests format 3 of the kvf container in four ways. The first is a hand-written golden file, which
// the shared family checks load, resave and compare with a model built in code. The second is a
// round trip that shows which core modes and PE sizes survive the flags words. The third checks
// that saving refuses values too large for a format-3 field. The fourth checks that the format-3
// loader and saver reject any other version word. fullFile writes the bytes and records offsets
// into them, buildFullModel builds the matching model, and fullGoldenV3 pairs the two with a check
// run on the loaded model.
constexpr uint32_t kUnset = 15;

// The golden bytes plus offsets noted while writing them, so the checks can find the image
// payload, the flags word to compare after a resave, and a boundary to corrupt.
struct Golden {
  std::vector<uint8_t> bytes;
  size_t payloadAt = 0;
  size_t sizedTargetFlagsAt = 0;  // flags word of a target with a PE size
  // Lies within the last 8 bytes that binarySectionBytes writes; the check overwrites 4 bytes here
  // to break the Section Binary boundary.
  size_t dummyBoundaryAt = 0;
};

// Writes header, common head and the @CRE, @IPT, @OPT and binary sections in that order, then
// fills in the checksum at byte 16 last, so it covers every byte and the offsets noted earlier
// stay valid.
Golden fullFile() {
  Golden g;
  ByteWriter w = testing::kvfHeader(kKvfV3);
  testing::commonHeadBytes(w);
  // Cluster1 Core2: Global, PE sizes 64 and 48 (exponents 6 and 5), reserved, cores
  // {Core0, Core2 (own)} in bits 12-17, Cluster1 in bit 19; then the three addresses.
  w.tag("@CRE").u32(1).u32(0x20003).u32(0x8555A).u64(0x100000001ULL).u64(0x2002).u64(0x3003).boundary();
  w.boundary();

  w.tag("@IPT").u32(1).str("in0").u32(2);
  designationBytes(w, 0x10001, 0x1000, 0x3E, 0x1000);
  // Noted before the second designation is written: its flags word starts 4 bytes into the record.
  g.sizedTargetFlagsAt = w.size() + 4;
  designationBytes(w, 0x20002, 0x2012, 0x0B, 0x100000000ULL);  // Global, PE input size 16, own Core1
  // Read back as extra_word unchanged.
  w.u64(0x1122334455667788ULL);
  w.u32(0x3);                // channel-wise, Efficient, Normal; no types word
  // The 128 returns as seq_len_height and as the max_seq_len of the derived sequence length.
  w.u32(128).u32(0).u32(0);  // sequence-length words
  testing::goldenInputShapeBytes(w);
  testing::goldenInputTailBytes(w, false);  // no zero points
  w.boundary();

  w.tag("@OPT").u32(1).str("out").u32(1);
  designationBytes(w, 0x10001, 0x1000, 0x3E, 0x2000);
  w.u64(0).u32(0x5E);  // reposition unset stored as 7, InNPU
  w.u32(0).u32(0).u32(0);
  for (int i = 0; i < 3; ++i) w.u32(1).u32(1).u32(10);
  w.mark().f32(0.0625f).sumSinceMark();
  w.boundary().boundary();

  // Sets payloadAt through its last argument; the check expects the first binary's file_offset to
  // equal it.
  testing::binarySectionBytes(w, false, 0x1000, g.payloadAt);
  g.dummyBoundaryAt = w.size() - 8;
  w.boundary();
  g.bytes = w.finishWithChecksumAt(16);
  return g;
}

// The core config that matches the @CRE record; on reload only the output PE size changes, 48
// becoming 32, since sizes are kept as exponents of two.
CoreConfig fullCore() {
  CoreConfig c = testing::coreConfig({Cluster::Cluster1, Core::Core2}, CoreMode::Global, {Core::Core0}, {Cluster::Cluster1});
  c.size_pe_input = 64;
  c.size_pe_output = 48;
  c.reserved = true;
  c.status_register_addr = 0x100000001ULL;
  c.control_register_addr = 0x2002;
  c.ddr_addr = 0x3003;
  return c;
}

// Builds through KvfBuilder the same model the golden bytes hold, also setting fields marked "not
// stored" so the check can show format 3 drops them.
void buildFullModel(KvfBuilder& b) {
  auto& bundle = testing::commonHead(b, kKvfV3);
  bundle.core(fullCore());
  // Absolute, with designation code 5; the check expects both back, while the input PE size of 16
  // set next is lost.
  SectionDesignation sized = designation({Cluster::Cluster1, Core::Core1}, 0x100000000ULL, CoreMode::Global, true, 5);
  sized.target.size_pe_input = 16;
  Input in = testing::goldenInput({designation(testing::kC0Core0, 0x1000), sized});
  in.seq_len_height = 128;
  in.max_cache = 99;                              // not stored
  in.user_data_types = {DataType::Float16};       // not stored
  in.npu_data_type = DataType::Float16;           // not stored
  bundle.input(in);
  Output out = testing::uniformOutput("out", {1, 1, 10}, 0.0625f, {designation(testing::kC0Core0, 0x2000)});
  out.reposition_type = RepositionType::Unset;
  out.io_type = IoType::InNPU;
  out.zero_points = {};  // not checked: zero points are not stored
  bundle.output(out);
  testing::binarySection(bundle);
  bundle.rmem(RmemType::SequenceLength, 1);                              // not stored
  bundle.get().getCacheDesignations().push_back(testing::flatCache());  // not stored
}

}  // namespace

FullGolden fullGoldenV3() {
  const Golden golden = fullFile();
  // Saved again: only the PE size of the designation target is gone.
  return {kKvfV3, golden.bytes, golden.sizedTargetFlagsAt, 0x02, &buildFullModel, true, [golden](Model& m, KvfTempDir& dir) {
    EXPECT_EQ(m.getTotalDramMB(), 0u);
    EXPECT_EQ(m.getMetadata().size(), 2u);
    const Bundle& bundle = m.getBundles().at(0);
    EXPECT_EQ(bundle.getInferenceScenario(), InferenceScenario::LLM);

    CoreConfig core = fullCore();
    // The stored exponent 5 yields 32, not the 48 the builder set.
    core.size_pe_output = 32;
    // The core list read back holds the own core Core2 next to Core0.
    core.cores = {Core::Core0, Core::Core2};
    EXPECT_EQ(bundle.getCoreConfigs(), std::vector<CoreConfig>{core});

    const Input& in = bundle.getInputs().at(0);
    EXPECT_EQ(in.name, "in0");
    ASSERT_EQ(in.targets.size(), 2u);
    EXPECT_EQ(in.targets[1].target.core_id, (CoreId{Cluster::Cluster1, Core::Core1}));
    EXPECT_EQ(in.targets[1].target.core_mode, 2u);
    EXPECT_EQ(in.targets[1].target.cores, std::vector<Core>{Core::Core1});
    EXPECT_EQ(in.targets[1].target.size_pe_input, 0u);  // written, not read
    EXPECT_TRUE(in.targets[1].is_absolute);
    EXPECT_EQ(in.targets[1].designation_code, 5u);
    EXPECT_EQ(in.extra_word, 0x1122334455667788ULL);
    EXPECT_TRUE(in.is_channelwise_scale);
    EXPECT_EQ(in.reposition_type, RepositionType::Efficient);
    EXPECT_EQ(in.io_type, IoType::Normal);
    // The Float16 values set in buildFullModel are not stored, so these types come from the file
    // bytes instead.
    EXPECT_EQ(in.user_data_types, (std::vector<DataType>{DataType::Float32, DataType::Int8}));
    EXPECT_EQ(in.npu_data_type, DataType::Int8);
    EXPECT_FALSE(in.is_asymmetric);
    // No zero points are written, so each of the three channels reads back as zero.
    EXPECT_EQ(in.zero_points, (std::vector<int8_t>{0, 0, 0}));
    EXPECT_EQ(in.max_cache, 0u);
    EXPECT_EQ(in.scales, (std::vector<float>{0.5f, 0.25f, 0.125f}));
    EXPECT_EQ(in.references, (std::vector<RepositionReference>{{{0, 16}, {8, 8}, {0, 32}}}));
    EXPECT_EQ(in.reshaped_shape, (Shape{2, 4, 3}));
    EXPECT_EQ(in.seq_len_height, 128u);
    EXPECT_EQ(in.seq_len_index, (std::array<int32_t, 3>{0, -1, -1}));

    const Output& out = bundle.getOutputs().at(0);
    EXPECT_EQ(out.reposition_type, RepositionType::Unset);
    EXPECT_EQ(out.io_type, IoType::InNPU);
    // Set empty in the builder, yet one zero point is read back.
    EXPECT_EQ(out.zero_points, std::vector<int8_t>{0});

    // Derived on load from seq_len_height 128 on the height axis; no sequence-length section is
    // written.
    SequenceLength s;
    s.type = SequenceLengthType::Default;
    s.max_seq_len = 128;
    s.input_axes[0] = {testing::seqAxis(SequenceLengthAxisType::SequenceLength, kAxisHeight)};
    EXPECT_EQ(bundle.getSequenceLengths(), std::vector<SequenceLength>{s});

    const auto& bins = bundle.getSectionBinaries();
    // The image of 5 bytes at payloadAt and a dummy binary of 0x100000 bytes.
    ASSERT_EQ(bins.size(), 2u);
    EXPECT_EQ(bins[0].file_offset, golden.payloadAt);
    EXPECT_EQ(bins[0].size, 5u);
    EXPECT_EQ(bins[0].binary_code, 0x5A);
    EXPECT_EQ(bins[1].size, 0x100000u);
    // The rmem and cache designation added in buildFullModel are not stored.
    EXPECT_TRUE(bundle.getRmemIds().empty());
    EXPECT_TRUE(bundle.getCacheDesignations().empty());


    // Corrupts a copy, then passes it through a ByteWriter so the checksum at byte 16 matches the
    // altered bytes and the boundary is the only error reported.
    auto broken = golden.bytes;
    std::fill_n(broken.begin() + static_cast<long>(golden.dummyBoundaryAt), 4, 'X');
    ByteWriter w;
    w.bytes(broken);
    writeFileBytes(dir.file("broken.kvf"), w.finishWithChecksumAt(16));
    EXPECT_EQ(testing::errorsOf([&] { EXPECT_FALSE(m.load(dir.file("broken.kvf"), true)); }),
              std::vector<std::string>{"Boundary has been compromised (Section Binary)."});
  }};
}

namespace {

// Core modes above 3 and the unset mode share the mode value 3; sizes come back as
// powers of two.
TEST(KvfV3RoundTrip, FlagsWordsKeepWhatFitsTheirBits) {
  // Mode and PE sizes written, then the values expected back: sizes fall to a power of two, such
  // as 65535 to 32768 and 3 to 2, and a size of 0 returns as 1.
  struct CoreCase {
    uint32_t mode, in, out;
    uint32_t modeBack, inBack, outBack;
  };
  const std::vector<CoreCase> cores = {
      {0, 0, 1, 0, 1, 1},          {1, 64, 48, 1, 64, 32},  {2, 65535, 2, 2, 32768, 2},
      {3, 8, 8, kUnset, 8, 8},     {4, 2, 3, kUnset, 2, 2}, {kUnset, 1024, 4096, kUnset, 1024, 4096},
  };
  struct IoCase {
    RepositionType reposition;
    IoType io;
  };
  // Each reposition and I/O type pair is expected back unchanged.
  const std::vector<IoCase> ios = {{RepositionType::Default, IoType::Cell},
                                   {RepositionType::EfficientRuntimeInterleave, IoType::TotalHidden},
                                   {RepositionType::RuntimeSequential, IoType::SequentialNormal},
                                   {RepositionType::NPUReposition, IoType::InNPU},
                                   {RepositionType::Unset, IoType::Unset}};
  KvfTempDir dir;
  KvfBuilder b(dir.path());
  b.versions(kKvfV3, 0x80401, HardwareVersion::Kelta2);
  auto& bundle = b.bundle();
  for (const auto& c : cores) {
    CoreConfig config = testing::coreConfig(testing::kC0Core1, static_cast<CoreMode>(c.mode));
    config.size_pe_input = c.in;
    config.size_pe_output = c.out;
    bundle.core(config);
  }
  for (const auto& c : ios) {
    Input in = testing::channelwise(testing::uniformInput("x", {1, 1, 3}, 1.0f, {}), {1, 2, 3}, {4, 5, 6}, true);
    in.reposition_type = c.reposition;
    in.io_type = c.io;
    // Only this type gets references; the last check expects input 1 to keep them.
    if (c.reposition == RepositionType::EfficientRuntimeInterleave) in.references = {{{1}, {2}, {3}}};
    // Every input gets six targets with modes 0 to 4 and kUnset, expected back as 0, 1, 2, 3, 3,
    // 3.
    for (uint32_t mode : {0u, 1u, 2u, 3u, 4u, kUnset}) {
      in.targets.push_back(designation(testing::kC1Core0, mode, static_cast<CoreMode>(mode)));
    }
    bundle.input(in);
  }
  ASSERT_TRUE(b.save(dir.file("f.kvf"), kKvfV3));

  Model m;
  ASSERT_TRUE(m.load(dir.file("f.kvf"), true));
  const Bundle& r = m.getBundles().at(0);
  ASSERT_EQ(r.getCoreConfigs().size(), cores.size());
  for (size_t i = 0; i < cores.size(); ++i) {
    const CoreConfig& c = r.getCoreConfigs()[i];
    EXPECT_EQ(c.core_mode, cores[i].modeBack) << i;
    EXPECT_EQ(c.size_pe_input, cores[i].inBack) << i;
    EXPECT_EQ(c.size_pe_output, cores[i].outBack) << i;
    // Each config names only its own core, so the core list reads back as that core alone.
    EXPECT_EQ(c.cores, std::vector<Core>{Core::Core1}) << i;
  }
  ASSERT_EQ(r.getInputs().size(), ios.size());
  for (size_t i = 0; i < ios.size(); ++i) {
    const Input& in = r.getInputs()[i];
    EXPECT_EQ(in.reposition_type, ios[i].reposition) << i;
    EXPECT_EQ(in.io_type, ios[i].io) << i;
    // Zero points come back as zeros, whatever the channelwise helper was given.
    EXPECT_EQ(in.zero_points, (std::vector<int8_t>{0, 0, 0})) << i;
    std::vector<uint32_t> modes;
    for (const auto& d : in.targets) modes.push_back(d.target.core_mode);
    EXPECT_EQ(modes, (std::vector<uint32_t>{0, 1, 2, 3, 3, 3})) << i;
  }
  EXPECT_EQ(r.getInputs()[1].references, (std::vector<RepositionReference>{{{1}, {2}, {3}}}));
}

// Each case edits a built model so one value exceeds a format-3 field. Saving must fail with
// exactly the listed errors, leave the old file untouched and leave no temporary file behind.
TEST(KvfV3Save, RefusesWhatItCannotHold) {
  struct Case {
    const char* name;
    void (*edit)(Bundle&, const std::string& dir);
    std::vector<std::string> messages;
  };
  const std::vector<Case> cases = {
      {"core PE size",
       [](Bundle& bu, const std::string&) { bu.getCoreConfigs()[0].size_pe_input = 65536; },
       {"PE sizes 65536 and 0 of a core config do not fit format 3 (largest 65535).",
        "Abort, Cores caused an error while saving."}},
      {"target PE size",
       [](Bundle& bu, const std::string&) { bu.getOutputs()[0].targets[0].target.size_pe_output = 1u << 20; },
       {"PE sizes 0 and 1048576 of a designation target do not fit format 3 (largest 65535).",
        "Abort, Outputs caused an error while saving."}},
      {"dummy size",
       [](Bundle& bu, const std::string&) { bu.getSectionBinaries()[1].size = 1ULL << 32; },
       {"Dummy section binary of 4294967296 bytes does not fit the 4-byte size word",
        "Abort, Binaries caused an error while saving."}},
      {"image size",
       [](Bundle& bu, const std::string& dir) {
         // A sparse image one byte past the 4-byte range, taken whole (size 0).
         const std::string path = dir + "/huge.img";
         const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
         ASSERT_GE(fd, 0);
         // Sets the size to 2^32 + 1 without writing data, so the error reports 4294967297 bytes.
         ASSERT_EQ(::ftruncate(fd, (1LL << 32) + 1), 0);
         ::close(fd);
         bu.getSectionBinaries()[0].file_path = path;
         bu.getSectionBinaries()[0].size = 0;
       },
       {"Section binary of 4294967297 bytes does not fit the 4-byte size word : *",
        "Abort, Binaries caused an error while saving."}},
  };
  for (const Case& c : cases) {
    KvfTempDir dir;
    KvfBuilder b(dir.path());
    b.versions(kKvfV3, 0x80401, HardwareVersion::Kelta2);
    auto& bundle = b.bundle();
    bundle.core(testing::kC0Core0).output(testing::uniformOutput("o", {1, 1, 1}, 1.0f, {designation(testing::kC0Core0, 0)}));
    testing::binarySection(bundle);
    // Old contents that a failed save must leave as they are.
    writeFileBytes(dir.file("m.kvf"), {1, 2, 3});
    Model m(dir.path());
    b.build(m);
    c.edit(m.getBundles()[0], dir.path());
    LogCapture cap;
    EXPECT_FALSE(m.save(dir.file("m.kvf"), kKvfV3)) << c.name;
    const auto errors = cap.texts(spdlog::level::err);
    ASSERT_EQ(errors.size(), c.messages.size()) << c.name << ::testing::PrintToString(errors);
    for (size_t i = 0; i < errors.size(); ++i) {
      const std::string& want = c.messages[i];
      // A trailing '*' marks a prefix match, because the image error goes on with text after the
      // colon; rfind at position 0 returns 0 only when errors[i] starts with the prefix.
      if (want.back() == '*') {
        EXPECT_EQ(errors[i].rfind(want.substr(0, want.size() - 1), 0), 0u) << errors[i];
      } else {
        EXPECT_EQ(errors[i], want) << c.name;
      }
    }
    EXPECT_EQ(readFileBytes(dir.file("m.kvf")), (std::vector<uint8_t>{1, 2, 3})) << c.name;
    // A failed save must not leave a .tmp file in the directory.
    for (filesystem::directory_iterator it(dir.path()), end; it != end; ++it) {
      EXPECT_EQ(filesystem::filename(*it).find(".tmp"), std::string::npos) << c.name;
    }
  }
}

// The format-3 loader rejects a container with the format 4 version word, and the saver rejects
// format 4 as a target version without creating the output file.
TEST(KvfV3, VersionWordsAreExact) {
  KvfTempDir dir;
  Model m;
  writeFileBytes(dir.file("v4.kvf"), testing::minimalContainer(kKvfV4));
  EXPECT_EQ(testing::errorsOf([&] { EXPECT_FALSE(kvf_v3::load(dir.file("v4.kvf"), m, true)); }),
            std::vector<std::string>{"Validation Failed, Wrong Format Version!"});
  writeFileBytes(dir.file("v3.kvf"), testing::minimalContainer(kKvfV3));
  // A loaded model is needed so the save below fails on the version alone.
  ASSERT_TRUE(kvf_v3::load(dir.file("v3.kvf"), m, true));
  EXPECT_EQ(testing::errorsOf([&] { EXPECT_FALSE(kvf_v3::save(dir.file("new.kvf"), m, kKvfV4)); }),
            std::vector<std::string>{"Unexpected format version, 262144"});
  EXPECT_FALSE(filesystem::exists(dir.file("new.kvf")));
}

}  // namespace
}  // namespace norvalis::kvf
