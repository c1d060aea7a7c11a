// The container model and its lifecycle: accessors, working directory, dispatch,
// verification and the hardware check.

#include <gtest/gtest.h>
#include <unistd.h>

#include <stdexcept>

#include "basekit/filesystem.h"
#include "chipdb/chip_db.h"
#include "kvf/kvf.h"
#include "support/kvf_builder.h"
#include "support/log_capture.h"

namespace norvalis::kvf {
namespace {

using testing::KvfTempDir;
using testing::LogCapture;
using testing::writeFileBytes;

// A default model and every record type start from sentinel values such as 0x7fffffff, 15, 31 and
// 255 rather than zero, so a field that was never set can be told apart from a real zero.
TEST(KvfModel, DefaultsOfModelAndRecords) {
  Model m;
  EXPECT_EQ(m.getFormatVersion(), 0x7fffffffu);
  EXPECT_EQ(m.getCompilerVersion(), 0x7fffffffu);
  EXPECT_EQ(static_cast<uint32_t>(m.getHardwareVersion()), 0x7fffffffu);
  EXPECT_EQ(m.getTotalDramMB(), 0u);
  EXPECT_TRUE(m.getMetadata().empty());
  EXPECT_TRUE(m.getBundles().empty());

  const Input in{};
  EXPECT_EQ(static_cast<int>(in.reposition_type), 15);
  EXPECT_EQ(static_cast<int>(in.io_type), 255);
  EXPECT_EQ(static_cast<int>(in.npu_data_type), 15);
  EXPECT_EQ(in.seq_len_index, (std::array<int32_t, 3>{-1, -1, -1}));
  const SectionDesignation d{};
  EXPECT_EQ(d.core_id, (CoreId{Cluster::Error, Core::Error}));
  // By default a designation's target core id equals its own core id.
  EXPECT_EQ(d.target.core_id, d.core_id);
  EXPECT_EQ(d.core_mode, 15u);
  EXPECT_EQ(d.target.core_mode, 15u);
  EXPECT_EQ(d.designation_code, 31u);
  const SectionBinary b{};
  EXPECT_EQ(static_cast<int>(b.identifier), 31);
  EXPECT_EQ(b.binary_code, 255);
  EXPECT_EQ(Metadatum{}.kind, 255);
  EXPECT_EQ(static_cast<int>(CacheDesignation{}.type), 15);
  EXPECT_EQ(static_cast<uint32_t>(Bundle{}.getInferenceScenario()), 0x7fffffffu);
}

// A listed compiler version maps to itself, the unset value 0x7fffffff included; any other stored
// value maps to 0x7ffffffe, while getCompilerVersion still returns what was stored.
TEST(KvfModel, KnownCompilerVersions) {
  Model m;
  const std::pair<uint32_t, uint32_t> cases[] = {
      {0x80401, 0x80401}, {0x10000, 0x10000}, {0x80500, 0x80500}, {0x7fffffff, 0x7fffffff},
      {0x30000, 0x7ffffffe}, {0x80402, 0x7ffffffe}, {0, 0x7ffffffe}};
  for (auto [stored, known] : cases) {
    m.setVersions(0x60000, stored, HardwareVersion::Kelta2);
    EXPECT_EQ(m.getKnownCompilerVersion(), known) << std::hex << stored;
    EXPECT_EQ(m.getCompilerVersion(), stored);
  }
}

TEST(KvfModel, FirstBundleAccessors) {
  Model m;
  // With no bundle, getFirstBundleOutputs throws instead of returning an empty list; the
  // first-bundle setters create bundle 0 on demand.
  EXPECT_THROW(m.getFirstBundleOutputs(), std::out_of_range);
  EXPECT_TRUE(m.getBundles().empty());

  Input in;
  in.name = "a";
  m.setFirstBundleInputs({in});
  ASSERT_EQ(m.getBundles().size(), 1u);
  Bundle expected;
  expected.setInputs({in});
  EXPECT_EQ(m.getBundles()[0], expected);

  // Once a second bundle exists, the first-bundle setters must touch only index 0 and leave it
  // equal to what was pushed.
  Bundle second;
  second.setRmemIds({{RmemType::BatchId, 4, 1, 0}});
  m.getBundles().push_back(second);
  m.setFirstBundleRmemIds({});
  m.setFirstBundleOutputs({Output{}});
  EXPECT_EQ(m.getBundles()[1], second);
  EXPECT_EQ(m.getFirstBundleOutputs().size(), 1u);
  EXPECT_EQ(m.getFirstBundleInputs(), std::vector<Input>{in});
}

// reset clears the versions and the bundles and returns true, but keeps metadata, total DRAM and
// the working directory.
TEST(KvfModel, ResetKeepsMetadataAndDirectory) {
  Model m;
  m.setVersions(0x60000, 0x80401, HardwareVersion::Kelta2);
  m.setTotalDramMB(5);
  m.setMetadata({Metadatum{}});
  m.setFirstBundleInputs({});
  const std::string dir = m.getWorkingDirectory();
  EXPECT_TRUE(m.reset());
  EXPECT_EQ(m.getFormatVersion(), kNotSet);
  EXPECT_EQ(m.getCompilerVersion(), kNotSet);
  EXPECT_EQ(m.getHardwareVersion(), HardwareVersion::NotSet);
  EXPECT_TRUE(m.getBundles().empty());
  EXPECT_EQ(m.getMetadata().size(), 1u);
  EXPECT_EQ(m.getTotalDramMB(), 5u);
  EXPECT_EQ(m.getWorkingDirectory(), dir);
}

// Copying a Bundle copies its nested vectors and maps, so editing the copy's axes, name and
// section targets leaves the original as it was.
TEST(KvfModel, BundleCopiesAreDeep) {
  Bundle a;
  SequenceLength s;
  s.name = "s";
  s.input_axes[1] = {SequenceLengthAxis{}};
  a.setSequenceLengths({s});
  a.setSectionBinaries({SectionBinary{}});
  Bundle b = a;
  b.getSequenceLengths()[0].input_axes[1].push_back({});
  b.getSequenceLengths()[0].name += "x";
  b.getSectionBinaries()[0].targets.push_back({});
  EXPECT_EQ(a.getSequenceLengths()[0].input_axes.at(1).size(), 1u);
  EXPECT_EQ(a.getSequenceLengths()[0].name, "s");
  EXPECT_TRUE(a.getSectionBinaries()[0].targets.empty());
}

// designatedCore falls back to target.core_id only when core_id is fully unset; a partly set id
// such as Cluster0 with Core::Error is returned unchanged.
TEST(KvfModel, DesignatedCore) {
  const CoreId target{Cluster::Cluster1, Core::Core2};
  const struct {
    CoreId coreId;
    CoreId expected;
  } cases[] = {
      {kUnsetCoreId, target},
      {{Cluster::Cluster0, Core::Error}, {Cluster::Cluster0, Core::Error}},
      {{Cluster::Error, Core::Core0}, {Cluster::Error, Core::Core0}},
      {{Cluster::Cluster0, Core::Core3}, {Cluster::Cluster0, Core::Core3}},
  };
  for (const auto& c : cases) {
    SectionDesignation d;
    d.core_id = c.coreId;
    d.target.core_id = target;
    EXPECT_EQ(d.designatedCore(), c.expected);
  }
}

// ---------------------------------------------------------------------------------
// Lifecycle

TEST(KvfLifecycle, WorkingDirectoryOwnership) {
  // The path is kept outside the scope so that the directory's removal can be checked after the
  // model is destroyed.
  std::string owned;
  KvfTempDir target;
  writeFileBytes(target.file("kept.bin"), {9});
  {
    Model m;
    owned = m.getWorkingDirectory();
    // A generated directory is "/tmp/kvf_" followed by 8 more characters, 17 in all.
    ASSERT_EQ(owned.size(), 17u);
    EXPECT_EQ(owned.rfind("/tmp/kvf_", 0), 0u);
    EXPECT_TRUE(filesystem::is_directory(owned));
    // Several members of every kind a directory holds: files, a subdirectory with its own
    // files, a link (removed, its target kept).
    writeFileBytes(owned + "/x.bin", {1});
    writeFileBytes(owned + "/y.bin", {2});
    ASSERT_TRUE(filesystem::create_directory(owned + "/sub"));
    writeFileBytes(owned + "/sub/z.bin", {3});
    writeFileBytes(owned + "/sub/w.bin", {4});
    // The link points outside the directory; destroying the owner must remove the link without
    // following it, which the surviving kept.bin shows.
    ASSERT_EQ(::symlink(target.file("kept.bin").c_str(), (owned + "/link.bin").c_str()), 0);
    // A move hands over ownership: the source's working directory becomes empty, so only the moved
    // model deletes the directory when the scope ends.
    Model moved(std::move(m));
    EXPECT_EQ(moved.getWorkingDirectory(), owned);
    EXPECT_TRUE(m.getWorkingDirectory().empty());
  }
  // The owned directory is removed together with its files, subdirectory and link.
  EXPECT_FALSE(filesystem::exists(owned));
  EXPECT_EQ(testing::readFileBytes(target.file("kept.bin")), std::vector<uint8_t>{9});

  KvfTempDir given;
  writeFileBytes(given.file("keep.bin"), {1});
  { Model m(given.path()); }
  EXPECT_TRUE(filesystem::exists(given.file("keep.bin")));
}

// Each failure logs exactly one error from the function "load" and leaves the format version
// unset; the missing-file text has no space after the colon, unlike the directory text.
TEST(KvfLifecycle, LoadRefusesWhatIsNoContainer) {
  KvfTempDir dir;
  Model m;
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {dir.file("missing.kvf"), "Unable to load; No such file exists:'" + dir.file("missing.kvf") + "'"},
      {dir.path(), "Unable to load; Is a directory: '" + dir.path() + "'"},
  };
  for (const auto& c : cases) {
    LogCapture cap;
    EXPECT_FALSE(m.load(c.path, true));
    EXPECT_EQ(cap.texts(spdlog::level::err), std::vector<std::string>{c.message});
    EXPECT_EQ(cap.records().at(0).function, "load");
    EXPECT_EQ(m.getFormatVersion(), kNotSet);
  }
}

TEST(KvfLifecycle, EmptyWorkingDirectoryNeverExtractsIntoTheCurrentDirectory) {
  KvfTempDir dir;
  testing::KvfBuilder b(dir.path());
  b.versions(0x60000, 0x80401, HardwareVersion::Kelta2).metadata({1, 2, 3});
  b.bundle();
  ASSERT_TRUE(b.save(dir.file("m.kvf")));
  // With an empty working directory the load must fail before extracting anything, so no metadata
  // file appears in the current directory.
  Model m("");
  EXPECT_EQ(testing::errorsOf([&] { EXPECT_FALSE(m.load(dir.file("m.kvf"), true)); }),
            std::vector<std::string>{"Unable to load; no working directory for '" + dir.file("m.kvf") + "'"});
  EXPECT_FALSE(filesystem::exists("model_meta0.bin"));
}

TEST(KvfLifecycle, UnknownVersionWordsGoToStandardError) {
  KvfTempDir dir;
  const std::vector<std::vector<uint8_t>> files = {
      {'.', 'K', 'V', 'F', 1, 0, 4, 0},  // 0x40001
      {'.', 'K', 'V', 'F', 1, 0, 6, 0},  // 0x60001
      {'.', 'K', 'V', 'F', 0, 0, 7, 0},  // 0x70000
      {'.', 'K', 'V', 'F', 0, 0, 6},     // too short for the version word
      {},
  };
  // Unknown versions, a file too short for the version word and an empty file all print the same
  // line to standard error and log nothing through the logger.
  for (const auto& bytes : files) {
    writeFileBytes(dir.file("v.kvf"), bytes);
    Model m;
    LogCapture cap;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(m.load(dir.file("v.kvf"), true));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Unable to load; no matching KVF version!\n");
    EXPECT_TRUE(cap.texts().empty());
  }
}

// save picks a writer only from the requested version; an unmatched version prints to standard
// error and creates no file, even after several attempts.
TEST(KvfLifecycle, SaveDispatch) {
  KvfTempDir dir;
  Model m(dir.path());
  m.setVersions(0x60000, 0x80401, HardwareVersion::Kelta2);
  m.setFirstBundleInputs({});
  for (uint32_t v : {0x30001u, 0x60001u, 0u, 0x7fffffffu}) {
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(m.save(dir.file("s.kvf"), v));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Unable to save; no matching KVF version!\n");
  }
  EXPECT_FALSE(filesystem::exists(dir.file("s.kvf")));
  // The model's own format version plays no part.
  m.setVersions(0x20001, 0x80401, HardwareVersion::Kelta2);
  EXPECT_TRUE(m.save(dir.file("s.kvf"), 0x60000));
}

// verify checks format, then hardware, then compiler, then bundle presence, and logs only the
// first failure; the second row, lacking both compiler and hardware, shows that hardware is
// checked before compiler.
TEST(KvfLifecycle, VerifyChecksInOrder) {
  const struct {
    uint32_t format, compiler;
    HardwareVersion hardware;
    bool bundle;
    const char* message;
  } cases[] = {
      {kNotSet, kNotSet, HardwareVersion::NotSet, false, "Please specify the format version!"},
      {0x60000, kNotSet, HardwareVersion::NotSet, true, "Please specify the hardware for which KVF is built!"},
      {0x60000, kNotSet, HardwareVersion::Kelta2, true, "Please specify the compiler version!"},
      {0x60000, 0x80401, HardwareVersion::Kelta2, false, "No bundle, no meaning."},
      {0x60000, 0x80401, HardwareVersion::Kelta2, true, nullptr},
  };
  for (const auto& c : cases) {
    Model m;
    m.setVersions(c.format, c.compiler, c.hardware);
    // A bundle exists only when a first-bundle setter has run.
    if (c.bundle) m.setFirstBundleInputs({});
    LogCapture cap;
    EXPECT_EQ(m.verify(), c.message == nullptr);
    EXPECT_EQ(cap.texts(), c.message ? std::vector<std::string>{c.message} : std::vector<std::string>{});
  }
}

TEST(KvfLifecycle, SupportedHardware) {
  const auto chip = static_cast<HardwareVersion>(Platform().getHardwareVersion());
  // Any value different from the platform's hardware, used to show which formats ignore the
  // hardware field.
  const auto other = static_cast<HardwareVersion>(static_cast<uint32_t>(chip) + 1);
  const struct {
    uint32_t format;
    HardwareVersion hardware;
    bool expected;
  } cases[] = {
      {0x10000, other, true},   {0x10002, other, true},   {0x20001, other, true},
      {0x6fff0000, other, true}, {0x60000, chip, true},   {0x60000, other, false},
      {0x50000, chip, true},    {0x30000, other, false},
  };
  // Formats 0x10000, 0x10002, 0x20001 and 0x6fff0000 accept any hardware, while 0x60000 and
  // 0x30000 accept only the platform's own; 0x50000 is checked only with the platform's hardware.
  for (const auto& c : cases) {
    Model m;
    m.setVersions(c.format, 0x80401, c.hardware);
    EXPECT_EQ(m.isSupportedHardware(), c.expected) << std::hex << c.format;
  }
  Model unset;
  // An unset format is not supported and logs one error.
  EXPECT_EQ(testing::errorsOf([&] { EXPECT_FALSE(unset.isSupportedHardware()); }),
            std::vector<std::string>{"KVF contains invalid format version"});
  Model any;
  // setAnyHardwareVersions sets the format to 0x6fff0000, which accepts any hardware, the Dummy
  // value included.
  any.setAnyHardwareVersions(0x80401, HardwareVersion::Dummy);
  EXPECT_EQ(any.getFormatVersion(), 0x6fff0000u);
  EXPECT_TRUE(any.isSupportedHardware());
}

}  // namespace
}  // namespace norvalis::kvf
