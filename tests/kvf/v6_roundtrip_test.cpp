// Format 6 save and load: payload handling, lossy rules, writer checks, failed saves
// and hostile sizes.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "basekit/filesystem.h"
#include "kvf/kvf.h"
#include "kvf/kvf_v6.h"
#include "kvf/saveload.h"
#include "support/kvf_builder.h"
#include "support/log_capture.h"

namespace norvalis::kvf {
namespace {

using testing::ByteWriter;
using testing::designation;
using testing::KvfBuilder;
using testing::KvfTempDir;
using testing::LogCapture;
using testing::patternBytes;
using testing::readFileBytes;
using testing::writeFileBytes;

// Format version passed to every save and written into every hand-built header here. The
// wrong-version test uses 0x50000, which is reported in decimal as 327680.
constexpr uint32_t kV6 = 0x60000;
// Images of exactly this size and of one byte more are used together. One image then ends exactly
// at this size and the next runs a single byte past it.
constexpr size_t k2MiB = 2 * 1024 * 1024;

// Sorts the names so that comparisons with expected vectors do not depend on directory iteration
// order. An empty directory yields an empty vector.
std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (filesystem::directory_iterator it(dir), end; it != end; ++it) out.push_back(filesystem::filename(*it));
  std::sort(out.begin(), out.end());
  return out;
}

// A single-bundle model with one input and output, optionally with binaries.
void basicModel(KvfBuilder& b, const std::vector<std::vector<uint8_t>>& images = {}) {
  // Format, compiler and hardware versions plus 64 MB of DRAM. The later-bundle failure test
  // relies on a builder that never calls totalDramMB loading as 0.
  b.versions(kV6, 0x80401, HardwareVersion::Kelta2).totalDramMB(64);
  // Model-level metadata payload of four bytes. The extraction test reads it back from the first
  // model metadata file path.
  b.metadataFile({9, 8, 7, 6});
  auto& bundle = b.bundle();
  // The output shape has channel 4, which is why the channelwise writer cases expect 4 scales. The
  // bundle metadata is 2 bytes, which is why setting its size to 3 is refused.
  bundle.core(testing::kC0Core0)
      .input(testing::uniformInput("in", {1, 4, 8}, 0.5f, {designation(testing::kC0Core0, 0x100)}))
      .output(testing::uniformOutput("out", {1, 1, 4}, 0.25f, {designation(testing::kC0Core0, 0x200)}))
      .metadata({1, 2});
  // Each image gets its own seed, starting at 1. Binaries are added in image order, so bins[i]
  // corresponds to images[i].
  uint8_t seed = 1;
  for (const auto& image : images) bundle.binary(image, SectionIdentifier::IMEM, {designation(testing::kC0Core0, 0)}, seed++);
  // The 77-byte dummy binary is always appended last, so a model with three images loads four
  // binaries and the dummy is bins[3].
  bundle.dummyBinary(77, SectionIdentifier::DDR, {});
}

// Returns an empty vector when the range runs past the end. For example, offset 10 with n 5 on a
// 12-byte file gives an empty result, which then cannot equal a non-empty image.
std::vector<uint8_t> bytesAt(const std::string& path, uint64_t offset, uint64_t n) {
  auto all = readFileBytes(path);
  if (offset + n > all.size()) return {};
  return {all.begin() + static_cast<long>(offset), all.begin() + static_cast<long>(offset + n)};
}

// With keep set, binary images stay inside the .kvf and are described by file path, offset and
// size.
TEST(KvfV6Load, BinariesKeptInTheFilePointAtTheirImages) {
  KvfTempDir dir;
  const std::vector<std::vector<uint8_t>> images = {patternBytes(3000, 1), patternBytes(k2MiB, 2),
                                                    patternBytes(k2MiB + 1, 3)};
  KvfBuilder b(dir.path());
  basicModel(b, images);
  ASSERT_TRUE(b.save(dir.file("m.kvf")));

  Model m;
  ASSERT_TRUE(m.load(dir.file("m.kvf"), true));
  // Only the two metadata payloads are extracted. No binary file appears in the working directory
  // in this mode.
  EXPECT_EQ(filesIn(m.getWorkingDirectory()), (std::vector<std::string>{"model0_meta0.bin", "model_meta0.bin"}));
  const auto& bins = m.getBundles().at(0).getSectionBinaries();
  ASSERT_EQ(bins.size(), 4u);
  for (size_t i = 0; i < images.size(); ++i) {
    EXPECT_TRUE(bins[i].is_in_kvf_file);
    EXPECT_EQ(bins[i].file_path, dir.file("m.kvf"));
    EXPECT_EQ(bins[i].size, images[i].size());
    // Reads the raw bytes at the recorded offset to prove the offset really locates that image
    // inside the saved file.
    EXPECT_EQ(bytesAt(dir.file("m.kvf"), bins[i].file_offset, bins[i].size), images[i]) << i;
  }
  EXPECT_TRUE(bins[3].is_dummy);
  EXPECT_TRUE(bins[3].is_in_kvf_file);
  EXPECT_EQ(bins[3].size, 77u);
  // The dummy is flagged as kept in the file but carries only a size, with no path to read from.
  EXPECT_TRUE(bins[3].file_path.empty());
}

// Without keep, every non-dummy binary is written out to the working directory and must match its
// image byte for byte.
TEST(KvfV6Load, ExtractedBinariesAreCompleteAcrossChunkBoundaries) {
  KvfTempDir dir;
  // A zero-byte image is included: it must still get its own extracted file, and that file must be
  // empty.
  const std::vector<std::vector<uint8_t>> images = {patternBytes(0, 1), patternBytes(k2MiB, 2),
                                                    patternBytes(k2MiB + 1, 3)};
  KvfBuilder b(dir.path());
  basicModel(b, images);
  ASSERT_TRUE(b.save(dir.file("m.kvf")));

  Model m;
  ASSERT_TRUE(m.load(dir.file("m.kvf"), false));
  // Three binary files plus the two metadata files. The dummy gets no extracted file.
  EXPECT_EQ(filesIn(m.getWorkingDirectory()),
            (std::vector<std::string>{"bundle0_binary0.bin", "bundle0_binary1.bin", "bundle0_binary2.bin",
                                      "model0_meta0.bin", "model_meta0.bin"}));
  const auto& bins = m.getBundles().at(0).getSectionBinaries();
  for (size_t i = 0; i < images.size(); ++i) {
    EXPECT_FALSE(bins[i].is_in_kvf_file);
    EXPECT_EQ(bins[i].file_path, m.getWorkingDirectory() + "/bundle0_binary" + std::to_string(i) + ".bin");
    EXPECT_EQ(readFileBytes(bins[i].file_path), images[i]) << i;
  }
  EXPECT_EQ(readFileBytes(m.getMetadata().at(0).file_path), (std::vector<uint8_t>{9, 8, 7, 6}));
}

// Loading and saving again must reproduce the original bytes, whether the images were kept in the
// file or extracted.
TEST(KvfV6Load, SaveLoadSaveGivesIdenticalBytes) {
  KvfTempDir dir;
  KvfBuilder b(dir.path());
  basicModel(b, {patternBytes(5000, 4), patternBytes(k2MiB + 3, 5)});
  ASSERT_TRUE(b.save(dir.file("a.kvf")));
  // b.kvf is overwritten on each pass, and each pass is compared with a.kvf on its own.
  for (bool keep : {true, false}) {
    Model m;
    ASSERT_TRUE(m.load(dir.file("a.kvf"), keep));
    ASSERT_TRUE(m.save(dir.file("b.kvf"), kV6));
    EXPECT_EQ(readFileBytes(dir.file("b.kvf")), readFileBytes(dir.file("a.kvf"))) << keep;
  }
  // Saving over the very file the images are kept in.
  Model m;
  // With keep set, the binaries point into b.kvf itself, so the save below reads its images from
  // the same file it replaces. The result must still equal a.kvf.
  ASSERT_TRUE(m.load(dir.file("b.kvf"), true));
  ASSERT_TRUE(m.save(dir.file("b.kvf"), kV6));
  EXPECT_EQ(readFileBytes(dir.file("b.kvf")), readFileBytes(dir.file("a.kvf")));
  // After a save over its own source, no file whose name contains ".tmp" may remain in the
  // directory.
  for (const auto& f : filesIn(dir.path())) EXPECT_EQ(f.find(".tmp"), std::string::npos) << f;
}

TEST(KvfV6Load, LossyAndNormalisingRules) {
  KvfTempDir dir;
  KvfBuilder b(dir.path());
  b.versions(kV6, 0x80401, HardwareVersion::Kelta2);
  Input in = testing::uniformInput("x", {1, 1, 2}, 1.0f, {});
  // Three user data types are stored, but after load only the last two remain, as the expectation
  // below checks.
  in.user_data_types = {DataType::Int8, DataType::Float32, DataType::Int8};
  // The address is above 32 bits and must survive load unchanged. The status register address set
  // here is read back as 0.
  SectionDesignation d = designation(testing::kC0Core1, 0x100000000ULL);
  d.core_id = testing::kC1Core0;  // stored as the designated core
  d.target.status_register_addr = 0x1234;
  in.targets = {d};
  // A RuntimeSequential copy whose references are dropped on load.
  Input type4 = in;
  type4.reposition_type = RepositionType::RuntimeSequential;
  type4.references = {{{1}, {2}, {3}}};
  // An EfficientInterleave copy whose references are kept on load.
  Input type2 = in;
  type2.reposition_type = RepositionType::EfficientInterleave;
  type2.references = {{{1}, {2}, {3}}};
  auto& bundle = b.bundle();
  // The second config is Global mode with a raw core value and GlobalCore. After load, its core
  // list reads as {Core0}.
  bundle.core(testing::coreConfig({Cluster::Cluster0, Core::Core1}))
      .core(testing::coreConfig(testing::kC0Core0, CoreMode::Global, {static_cast<Core>(0xFFFD), Core::GlobalCore}))
      .input(in)
      .input(type4)
      .input(type2);
  ASSERT_TRUE(b.save(dir.file("l.kvf")));

  Model m;
  ASSERT_TRUE(m.load(dir.file("l.kvf"), true));
  const Bundle& r = m.getBundles().at(0);
  // The Cluster0/Core1 config keeps only the core part of its identifier, {Core1}.
  EXPECT_EQ(r.getCoreConfigs()[0].cores, std::vector<Core>{Core::Core1});
  EXPECT_EQ(r.getCoreConfigs()[1].cores, std::vector<Core>{Core::Core0});
  const Input& x = r.getInputs()[0];
  EXPECT_EQ(x.user_data_types, (std::vector<DataType>{DataType::Float32, DataType::Int8}));
  // The outer core id is cleared to kUnsetCoreId. The designated core survives only in
  // target.core_id, and designation_code reads back as 31.
  EXPECT_EQ(x.targets[0].core_id, kUnsetCoreId);
  EXPECT_EQ(x.targets[0].target.core_id, testing::kC1Core0);
  EXPECT_EQ(x.targets[0].target.status_register_addr, 0u);
  EXPECT_EQ(x.targets[0].address, 0x100000000ULL);
  EXPECT_EQ(x.targets[0].designation_code, 31u);
  EXPECT_TRUE(r.getInputs()[1].references.empty());
  EXPECT_EQ(r.getInputs()[2].references, type2.references);
}

// A named writer check: edit breaks the first bundle after it is built, and messages lists the
// expected error log lines in order. A trailing '*' means only the prefix must match.
struct WriterCase {
  const char* name;
  void (*edit)(Bundle&);
  std::vector<std::string> messages;
};

class KvfV6SaveChecks : public ::testing::TestWithParam<WriterCase> {};

// The edited model must be refused when saved over an existing good file. The refusal must leave
// both that file and the directory listing exactly as they were.
TEST_P(KvfV6SaveChecks, RefusedSaveKeepsThePreviousFile) {
  const WriterCase& c = GetParam();
  KvfTempDir dir;
  KvfBuilder b(dir.path());
  basicModel(b, {patternBytes(100, 1)});
  ASSERT_TRUE(b.save(dir.file("m.kvf")));
  const auto before = readFileBytes(dir.file("m.kvf"));
  const auto filesBefore = filesIn(dir.path());

  // The model is rooted in the temp directory so that the builder's payload paths resolve before
  // the edit is applied.
  Model m(dir.path());
  b.build(m);
  c.edit(m.getBundles()[0]);
  LogCapture cap;
  EXPECT_FALSE(m.save(dir.file("m.kvf"), kV6));
  // A trailing "*" stands for the rest of a message (a path).
  const auto errors = cap.texts(spdlog::level::err);
  // The error count must match exactly, so an extra or missing log line fails the case even if the
  // others match.
  ASSERT_EQ(errors.size(), c.messages.size()) << ::testing::PrintToString(errors);
  for (size_t i = 0; i < errors.size(); ++i) {
    const std::string& want = c.messages[i];
    if (!want.empty() && want.back() == '*') {
      // rfind with position 0 only matches at the start, so this is a starts-with check.
      EXPECT_EQ(errors[i].rfind(want.substr(0, want.size() - 1), 0), 0u) << errors[i];
    } else {
      EXPECT_EQ(errors[i], want);
    }
  }
  EXPECT_EQ(readFileBytes(dir.file("m.kvf")), before);
  // The directory listing must also be unchanged.
  EXPECT_EQ(filesIn(dir.path()), filesBefore);  // no partial file left
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KvfV6SaveChecks,
    ::testing::Values(
        WriterCase{"UniformWithTwoScales", [](Bundle& bu) { bu.getInputs()[0].scales = {1, 2}; },
                   {"Supposed to have uniform scale, but 2 scales are found.",
                    "Abort, Inputs caused an error while saving."}},
        WriterCase{"ChannelwiseCount",
                   [](Bundle& bu) {
                     // Channelwise output with channel 4 but only three scales.
                     bu.getOutputs()[0].is_channelwise_scale = true;
                     bu.getOutputs()[0].scales = {1, 2, 3};
                   },
                   {"Supposed to have 4 scales, but 3 scales are found.",
                    "Abort, Outputs caused an error while saving."}},
        WriterCase{"OutputZeroPoints", [](Bundle& bu) { bu.getOutputs()[0].zero_points = {}; },
                   {"Supposed to have uniform scale, but 0 zero points are found.",
                    "Abort, Outputs caused an error while saving."}},
        WriterCase{"OutputChannelwiseZeroPoints",
                   [](Bundle& bu) {
                     // The four scales match the channel, so the single zero point is the only
                     // fault the writer should report.
                     auto& o = bu.getOutputs()[0];
                     o.is_channelwise_scale = true;
                     o.scales = {1, 2, 3, 4};
                     o.zero_points = {0};
                   },
                   {"Supposed to have 4 zero points, but 1 zero points are found.",
                    "Abort, Outputs caused an error while saving."}},
        WriterCase{"AsymmetricInputZeroPoints",
                   [](Bundle& bu) {
                     // An asymmetric input may not carry two zero points while its scale is
                     // uniform.
                     bu.getInputs()[0].is_asymmetric = true;
                     bu.getInputs()[0].zero_points = {1, 2};
                   },
                   {"Supposed to have uniform scale, but 2 zero points are found.",
                    "Abort, Inputs caused an error while saving."}},
        WriterCase{"UniformWithoutChannel", [](Bundle& bu) { bu.getInputs()[0].original_shape.channel = 0; },
                   {"Supposed to have uniform scale, but the original shape has no channel.",
                    "Abort, Inputs caused an error while saving."}},
        WriterCase{"ReferenceComposition",
                   [](Bundle& bu) {
                     // Three reference lists of lengths 2, 1 and 2 under Efficient repositioning,
                     // which the writer refuses.
                     bu.getOutputs()[0].reposition_type = RepositionType::Efficient;
                     bu.getOutputs()[0].references = {{{1, 2}, {1}, {1, 2}}};
                   },
                   {"Wrong reposition reference composition", "Abort, Outputs caused an error while saving."}},
        WriterCase{"MissingMetadataPayload",
                   [](Bundle& bu) {
                     // A metadata path that does not exist produces an open failure first, then
                     // the missing-payload message, and the abort is attributed to Bundles.
                     Metadatum md;
                     md.file_path = "/nonexistent/meta.bin";
                     bu.getMetadata() = {md};
                   },
                   {"Failed to open file \"/nonexistent/meta.bin\": No such file or directory",
                    "Metadata payload does not exist : /nonexistent/meta.bin",
                    "Abort, Bundles caused an error while saving."}},
        WriterCase{"MetadataSizeBeyondPayload", [](Bundle& bu) { bu.getMetadata()[0].size = 3; },
                   {"Metadata payload holds 2 bytes, fewer than its size 3 : ",
                    "Abort, Bundles caused an error while saving."}},
        WriterCase{"MissingBinary",
                   [](Bundle& bu) { bu.getSectionBinaries()[0].file_path = "/nonexistent/b.bin"; },
                   {"Metadata payload does not exist : /nonexistent/b.bin",
                    "Abort, Binaries caused an error while saving."}},
        WriterCase{"BinarySizeBeyondImage", [](Bundle& bu) { bu.getSectionBinaries()[0].size = 101; },
                   {"Binary payload holds 100 bytes, fewer than its size 101 : " + std::string("*"),
                    "Abort, Binaries caused an error while saving."}}),
    [](const auto& info) { return std::string(info.param.name); });

// A symmetric input with no zero points is still saved, and it reads back with a single zero point
// of 0.
TEST(KvfV6Save, SymmetricInputWithoutZeroPointsIsSaved) {
  KvfTempDir dir;
  KvfBuilder b(dir.path());
  basicModel(b);
  // A second bundle with nothing in it must survive the round trip, so the loaded bundle count is
  // 2.
  b.bundle();  // a second, empty bundle
  Model m(dir.path());
  b.build(m);
  m.getBundles()[0].getInputs()[0].zero_points.clear();
  ASSERT_TRUE(m.save(dir.file("s.kvf"), kV6));
  Model r;
  ASSERT_TRUE(r.load(dir.file("s.kvf"), true));
  EXPECT_EQ(r.getBundles()[0].getInputs()[0].zero_points, std::vector<int8_t>{0});
  EXPECT_EQ(r.getBundles().size(), 2u);
}

TEST(KvfV6Save, IncompleteModelOrWrongVersionTouchesNothing) {
  KvfTempDir dir;
  writeFileBytes(dir.file("old.kvf"), {1, 2, 3});
  Model m(dir.path());
  // Versions are set but no bundle exists, so the save is refused before old.kvf is touched.
  m.setVersions(kV6, 0x80401, HardwareVersion::Kelta2);  // no bundle
  EXPECT_EQ(testing::errorsOf([&] { EXPECT_FALSE(m.save(dir.file("old.kvf"), kV6)); }),
            std::vector<std::string>{"No bundle, no meaning."});
  EXPECT_EQ(readFileBytes(dir.file("old.kvf")), (std::vector<uint8_t>{1, 2, 3}));

  // With a first bundle present, the version argument becomes the failure. kvf_v6::save is called
  // directly so that 0x50000 reaches the format check.
  m.setFirstBundleInputs({});
  EXPECT_EQ(testing::errorsOf([&] { EXPECT_FALSE(kvf_v6::save(dir.file("new.kvf"), m, 0x50000)); }),
            std::vector<std::string>{"Unexpected format version, 327680"});
  // A refused save must not leave even an empty new.kvf behind.
  EXPECT_FALSE(filesystem::exists(dir.file("new.kvf")));
  EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"old.kvf"});
}

TEST(KvfV6Save, WriteFailuresAreReported) {
  KvfTempDir dir;
  KvfBuilder b(dir.path());
  // /dev/full accepts the open but fails every write with ENOSPC. The first error line must name
  // the path and the system error text.
  basicModel(b, {patternBytes(64 * 1024, 1)});
  Model m(dir.path());
  b.build(m);
  LogCapture cap;
  EXPECT_FALSE(m.save("/dev/full", kV6));
  ASSERT_FALSE(cap.texts(spdlog::level::err).empty());
  EXPECT_EQ(cap.texts(spdlog::level::err)[0], "Failed to write, path(/dev/full): No space left on device");
}

// A file size limit makes the writes fail part way; the old file stays as it was.
TEST(KvfV6Save, FailedWriteLeavesThePreviousFileIntact) {
  KvfTempDir dir;
  KvfBuilder b(dir.path());
  basicModel(b, {patternBytes(256 * 1024, 1)});
  // A prior 1000-byte file that the failed save must leave byte for byte intact.
  writeFileBytes(dir.file("m.kvf"), patternBytes(1000, 9));
  const auto filesBefore = filesIn(dir.path());

  // Set up before fork, so the child process starts with its own copy of the capture in place.
  LogCapture quiet;
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Ignoring SIGXFSZ makes a write past the limit fail with an error instead of killing the
    // child, so the save code sees the failure.
    std::signal(SIGXFSZ, SIG_IGN);
    // A 64 KiB file size limit, below the 256 KiB image, so the write stops part way through.
    struct rlimit lim {64 * 1024, 64 * 1024};
    setrlimit(RLIMIT_FSIZE, &lim);
    const bool saved = b.save(dir.file("m.kvf"));
    // Exit code 0 means the save correctly reported failure and 1 means it claimed success. _exit
    // skips the test framework's exit handlers inside the child.
    _exit(saved ? 1 : 0);
  }
  int status = 0;
  // The child must be reaped and must have exited normally. A crash or a signal fails the test.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the save reported success";
  EXPECT_EQ(readFileBytes(dir.file("m.kvf")), patternBytes(1000, 9));
  EXPECT_EQ(filesIn(dir.path()), filesBefore);
}

// ---------------------------------------------------------------------------------
// Hostile sizes: every count and size is checked against the bytes that remain.

ByteWriter headerAndEmptyMetadata() {
  // A format 6 header followed by an empty model metadata section and its boundary, the common
  // prefix of the hand-built files below.
  ByteWriter w;
  w.tag(".KVF").u32(kV6).u32(3).u32(0x80401).u32(0).u32(0);
  w.tag("@MMA").u32(0).boundary();
  return w;
}

// One bundle with empty bundle metadata and no cores, then the input count. The caller appends
// whatever the inputs section should contain.
ByteWriter upToInputs(uint32_t inputCount) {
  ByteWriter w = headerAndEmptyMetadata();
  w.tag("@BDY").u32(1).tag("@MTA").u32(0).u32(0).boundary();
  w.tag("@CRE").u32(0).boundary();
  w.tag("@IPT").u32(inputCount);
  return w;
}

// The flags word and the channel steer what the reader expects next. The cases below use bit 0
// with a huge channel to reach the scale count, and bit 1 to reach the references.
ByteWriter inputHead(ByteWriter w, uint32_t flags, uint32_t channel) {
  w.str("n").u32(0).u64(0).u32(flags).u32(0);
  for (int i = 0; i < 3; ++i) w.u32(1).u32(1).u32(channel);
  w.i32(-1).i32(-1).i32(-1).u32(0);
  return w;
}

// Appends 256 zero bytes so the file does not simply end at the oversized field. The refusal then
// comes from the claimed size being checked against the bytes that remain.
ByteWriter padded(ByteWriter w) {
  for (int i = 0; i < 64; ++i) w.u32(0);
  return w;
}

TEST(KvfV6Load, HostileCountsAndSizesAreRefused) {
  struct Case {
    const char* name;
    ByteWriter file;
    std::string messageStart;
  };
  ByteWriter metaCount;
  // A count of 4294967295 records, each needing 16 bytes.
  metaCount.tag(".KVF").u32(kV6).u32(3).u32(0x80401).u32(0).u32(0).tag("@MMA").u32(0xFFFFFFFF);
  ByteWriter metaSize;
  // One metadata entry that claims 0xFFFFFFF0 payload bytes.
  metaSize.tag(".KVF").u32(kV6).u32(3).u32(0x80401).u32(0).u32(0).tag("@MMA").u32(1).u32(0).u32(0xFFFFFFF0);
  ByteWriter bundles = headerAndEmptyMetadata();
  // 0x40000000 bundles, reported as 1073741824 x 104 bytes.
  bundles.tag("@BDY").u32(0x40000000);
  ByteWriter name = upToInputs(1);
  // A name length of 0x7FFFFFFF, which is checked before any name byte is read.
  name.u32(0x7FFFFFFF);
  ByteWriter targets = upToInputs(1);
  targets.str("n").u32(0x10000000);
  // Bit 0 with channel 0xFFFFFFFF yields a claim of 4294967295 four-byte scales.
  ByteWriter scales = inputHead(upToInputs(1), 1, 0xFFFFFFFF);
  ByteWriter refs = inputHead(upToInputs(1), 1u << 1, 0).u32(0).u32(0).u32(0x20000000);
  // One reference whose own length field claims 0x30000000 entries.
  ByteWriter refLen = inputHead(upToInputs(1), 1u << 1, 0).u32(0).u32(0).u32(1).u32(0x30000000);
  ByteWriter binary = upToInputs(0);
  binary.boundary().tag("@OPT").u32(0).boundary().tag("@SQL").u32(0).boundary();
  // A single section binary claiming 2^40 bytes, that is 1099511627776.
  binary.tag("@BIN").u32(1).u32(0).u32(0).u64(1ULL << 40);

  const std::vector<Case> cases = {
      {"model metadata count", metaCount, "Metadata exceeds the file: 4294967295 x 16 bytes"},
      {"metadata payload", padded(metaSize), "Metadata payload exceeds the file: 4294967280 x 1 bytes"},
      {"bundle count", bundles, "Bundles exceeds the file: 1073741824 x 104 bytes"},
      {"input count", padded(upToInputs(0x10000000)), "Inputs exceeds the file: 268435456 x 76 bytes"},
      {"name length", padded(name), "Name exceeds the file: 2147483647 x 1 bytes"},
      {"target count", padded(targets), "Targets exceeds the file: 268435456 x 24 bytes"},
      {"scale count", padded(scales), "Scales exceeds the file: 4294967295 x 4 bytes"},
      {"reference count", padded(refs), "References exceeds the file: 536870912 x 12 bytes"},
      {"reference length", padded(refLen), "Reference exceeds the file: 805306368 x 12 bytes"},
      {"binary size", padded(binary), "Section binary exceeds the file: 1099511627776 x 1 bytes"},
  };
  KvfTempDir dir;
  for (const Case& c : cases) {
    // The checksum is filled in at byte 20, so the file passes that check and the loader reaches
    // the size field under test.
    writeFileBytes(dir.file("h.kvf"), c.file.finishWithChecksumAt(20));
    for (bool keep : {true, false}) {
      Model m;
      LogCapture cap;
      EXPECT_FALSE(m.load(dir.file("h.kvf"), keep)) << c.name;
      const auto errors = cap.texts(spdlog::level::err);
      ASSERT_FALSE(errors.empty()) << c.name;
      // The last error must start with the expected message, and at most two error lines are
      // allowed in total.
      EXPECT_EQ(errors.back().rfind(c.messageStart, 0), 0u) << c.name << ": " << errors.back();
      EXPECT_LE(errors.size(), 2u) << c.name;
      // A refused load must extract nothing into its working directory.
      EXPECT_EQ(filesIn(m.getWorkingDirectory()), std::vector<std::string>{}) << c.name;
    }
  }
}

TEST(KvfV6Load, FailureInALaterBundleKeepsEarlierStages) {
  KvfTempDir dir;
  KvfBuilder first(dir.path());
  basicModel(first);
  ASSERT_TRUE(first.save(dir.file("first.kvf")));

  KvfBuilder second(dir.path());
  second.versions(kV6, 0x80500, HardwareVersion::Fendral2);
  second.metadata({5, 5, 5});
  second.bundle();
  // The second bundle carries an RMEM batch id record. Its @RMI tag is the last one in the file.
  second.bundle().rmem(RmemType::BatchId, 1);
  ASSERT_TRUE(second.save(dir.file("second.kvf")));
  // Break the boundary after the RMEM id record of bundle 2.
  auto bytes = readFileBytes(dir.file("second.kvf"));
  const size_t rmemTag = std::string(bytes.begin(), bytes.end()).rfind("@RMI");
  ASSERT_NE(rmemTag, std::string::npos);
  // Zeroes the byte 24 past the tag's start. The reader reports this as a broken boundary after
  // the RmemId record.
  bytes[rmemTag + 8 + 16] = 0;
  ByteWriter w;
  w.bytes(bytes);
  // The checksum is rewritten so that the load fails on the boundary and not on the checksum.
  writeFileBytes(dir.file("second.kvf"), w.finishWithChecksumAt(20));

  Model m;
  ASSERT_TRUE(m.load(dir.file("first.kvf"), true));
  const auto firstBundles = m.getBundles();
  EXPECT_EQ(testing::errorsOf([&] { EXPECT_FALSE(m.load(dir.file("second.kvf"), true)); }),
            std::vector<std::string>{"Boundary has been compromised (RmemId)."});
  // The failed load has already replaced the versions, the DRAM size (0, since it was never set)
  // and the model metadata from the second file. The bundles stay as loaded from first.kvf.
  EXPECT_EQ(m.getCompilerVersion(), 0x80500u);
  EXPECT_EQ(m.getHardwareVersion(), HardwareVersion::Fendral2);
  EXPECT_EQ(m.getTotalDramMB(), 0u);
  ASSERT_EQ(m.getMetadata().size(), 1u);
  EXPECT_EQ(readFileBytes(m.getMetadata()[0].file_path), (std::vector<uint8_t>{5, 5, 5}));
  EXPECT_EQ(m.getBundles(), firstBundles);
}

TEST(KvfV6Load, TruncatedFileFailsCleanly) {
  KvfTempDir dir;
  KvfBuilder b(dir.path());
  basicModel(b, {patternBytes(300, 1)});
  ASSERT_TRUE(b.save(dir.file("m.kvf")));
  const auto bytes = readFileBytes(dir.file("m.kvf"));
  // Cut lengths cover an empty file, files shorter than the checksum field at bytes 20..23, and
  // cuts in the middle and in the last byte.
  for (size_t n : {size_t{0}, size_t{7}, size_t{23}, size_t{60}, bytes.size() / 2, bytes.size() - 1}) {
    ByteWriter w;
    w.bytes({bytes.begin(), bytes.begin() + static_cast<long>(n)});
    // Below 24 bytes there is no room for the checksum field, so the cut bytes are written as they
    // are.
    writeFileBytes(dir.file("t.kvf"), n >= 24 ? w.finishWithChecksumAt(20) : w.data());
    Model m;
    LogCapture cap;
    ::testing::internal::CaptureStderr();
    // Any stderr output from the failing load is captured and discarded, so only the false result
    // is checked.
    EXPECT_FALSE(m.load(dir.file("t.kvf"), false)) << n;
    ::testing::internal::GetCapturedStderr();
  }
}

}  // namespace
}  // namespace norvalis::kvf
