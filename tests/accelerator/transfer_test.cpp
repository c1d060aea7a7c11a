// Staged transfers over the recording driver: binary upload, cache reset, load and dump.
// Each test reads the driver's transfer log (chunk sizes, offsets, handles, interleaving),
// injects short transfers, and checks that the staging buffer is released on every path.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "basekit/filesystem.h"
#include "basekit/fs_utils.h"
#include "support/fake_driver.h"
#include "support/fake_model.h"
#include "support/kvf_builder.h"
#include "support/log_capture.h"
#include "vekton/accelerator/acc_impl.h"

namespace norvalis {
namespace {

using testing::designation;
using testing::FakeDriver;
using testing::FakeModel;
using testing::KvfBuilder;
using testing::KvfTempDir;
using testing::LogCapture;
using testing::patternBytes;
using kvf::SectionIdentifier;
using Op = FakeDriver::Op;

// Cluster 0's cores 0 and 1 and its global core, and cluster 1's cores 0 and 1, are the cores
// these tests target or deliberately leave out.
constexpr CoreId kC0Core0{Cluster::Cluster0, Core::Core0};
constexpr CoreId kC0Core1{Cluster::Cluster0, Core::Core1};
constexpr CoreId kC0Global{Cluster::Cluster0, Core::GlobalCore};
constexpr CoreId kC1Core0{Cluster::Cluster1, Core::Core0};
constexpr CoreId kC1Core1{Cluster::Cluster1, Core::Core1};
// 1 MiB is both the staging buffer size and the largest single transfer; expected chunk lists are
// built from it.
constexpr uint64_t kMiB = 0x100000;

// Handles that name their core, so that a write shows whose handle it carries.
int handleOf(CoreId core) {
  // Cluster 1 cores are offset by 100, so as long as core values stay below 100 every core gets a
  // distinct handle and each recorded write shows which core it was for.
  return (core.cluster == Cluster::Cluster1 ? 100 : 0) + static_cast<int>(core.core);
}

// The recording driver, with per-core memory handles and host blocks that come back full of
// 0xAB, as reused heap memory would.
class RecordingDriver : public FakeDriver {
 public:
  int allocateModelMemory(CoreId core, uint64_t size, int* handle) override {
    const int rc = FakeDriver::allocateModelMemory(core, size, handle);
    // The handle is replaced only when the base driver succeeded, so injected allocation failures
    // still report the base result.
    if (rc == 0 && handle != nullptr) *handle = handleOf(core);
    return rc;
  }
  int allocateHostMemory(void** out, uint64_t size) override {
    const int rc = FakeDriver::allocateHostMemory(out, size);
    // Filling new host blocks with 0xAB makes any staging-buffer bytes that are not overwritten or
    // cleared visible in the write payloads.
    if (rc == 0) std::memset(*out, 0xAB, size);
    return rc;
  }
};

// (base, offset, size, handle) of a write or read.
using Transfer = std::tuple<uint64_t, uint64_t, uint64_t, int>;

// Projects the recorded calls to tuples, so a whole transfer log can be compared with one
// EXPECT_EQ.
std::vector<Transfer> transfers(const FakeDriver& d, Op op) {
  std::vector<Transfer> out;
  for (const auto& c : d.calls(op)) out.emplace_back(c.base, c.offset, c.size, c.handle);
  return out;
}

// Builds the expected log of a staged transfer: base fixed, offsets rising by 1 MiB, and the last
// piece the remainder. For example, size 0x250000 gives sizes 0x100000, 0x100000 and 0x50000 at
// offsets 0, 0x100000 and 0x200000; size 0 gives no entries.
std::vector<Transfer> chunked(uint64_t base, uint64_t offset, uint64_t size, int handle) {
  std::vector<Transfer> out;
  for (uint64_t done = 0; done < size; done += kMiB) {
    out.emplace_back(base, offset + done, std::min(kMiB, size - done), handle);
  }
  return out;
}

// Joins several expected logs in order, for transfers that span more than one area.
template <typename T>
std::vector<T> concat(std::initializer_list<std::vector<T>> parts) {
  std::vector<T> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class TransferTest : public ::testing::Test {
 protected:
  // An accelerator over the recording driver; "Kelta2" transfers are not interleaved.
  void makeAccelerator(const std::string& product = "Kelta2") {
    // The raw pointer is kept before ownership moves into the accelerator, so the test can inspect
    // and inject into the driver the accelerator uses.
    auto driver = std::make_unique<RecordingDriver>();
    fake = driver.get();
    acc = AcceleratorImpl::createWithDriver(std::move(driver), product);
    // Calls made while creating the accelerator are cleared, so each test sees only its own
    // transfers.
    fake->clearCalls();
  }

  // Saves the container and loads it into `model` as a model would: sections kept in the
  // container file, or extracted by the container library into the model's working directory.
  ::testing::AssertionResult loadModel(const KvfBuilder& builder, bool keepInFile, std::vector<CoreId> targets,
                                       std::unique_ptr<FakeModel>& model) {
    // The container is rebuilt from the builder each time, so a test can edit the loaded sections
    // afterwards without affecting the saved file.
    const std::string path = dir.file("model.kvf");
    if (!builder.save(path)) return ::testing::AssertionFailure() << "cannot save " << path;
    kvf::Model container;
    // keepInFile selects whether sections stay inside model.kvf or are extracted into separate
    // files.
    if (!container.load(path, keepInFile)) return ::testing::AssertionFailure() << "cannot load " << path;
    model = std::make_unique<FakeModel>(path, std::move(container));
    // Targets decide which designations are uploaded; a designation on a core not listed here is
    // skipped.
    model->targets() = std::move(targets);
    return ::testing::AssertionSuccess();
  }

  // Sections are read from the first bundle only, since every model here has a single bundle.
  const kvf::SectionBinary& section(FakeModel& m, size_t i) {
    return m.container().getBundles()[0].getSectionBinaries()[i];
  }

  void SetUp() override { makeAccelerator(); }

  // A temporary directory, held for the fixture's lifetime, that contains the container and any
  // extracted section files.
  KvfTempDir dir;
  std::unique_ptr<AcceleratorImpl> acc;
  RecordingDriver* fake = nullptr;
};

// ---------------------------------------------------------------------------------------
// uploadBinaries

TEST_F(TransferTest, FileSectionGoesOutInStagedChunksWithItsCoresHandle) {
  for (bool keepInFile : {true, false}) {
    SCOPED_TRACE(keepInFile ? "kept in the container" : "extracted");
    // A fresh accelerator per pass gives a clean call log and host-block count for the second
    // pass.
    makeAccelerator();
    // 0x250000 bytes is two full 1 MiB chunks plus 0x50000, so three writes are expected.
    const auto image = patternBytes(0x250000, 3);
    KvfBuilder b(dir.path());
    b.bundle()
        .core(kC0Core0)
        .input(testing::uniformInput("in", {1, 1, 16}, 1.0f, {designation(kC0Core0, 0x1000)}))
        .binary(image, SectionIdentifier::IMEM, {designation(kC0Core0, 0x1000)});
    std::unique_ptr<FakeModel> model;
    ASSERT_TRUE(loadModel(b, keepInFile, {kC0Core0}, model));

    EXPECT_EQ(acc->uploadBinaries(model.get(), true), StatusCode::OK);
    const auto regions = fake->calls(Op::AllocModelMemory);
    ASSERT_EQ(regions.size(), 1u);
    EXPECT_EQ(regions[0].cores, std::vector<CoreId>{kC0Core0});
    // The region runs from the input at 0x1000 to the section's end at 0x1000 + 0x250000, so its
    // size equals the image size.
    EXPECT_EQ(regions[0].size, 0x250000u);
    EXPECT_EQ(model->handles().at(kC0Core0), handleOf(kC0Core0));
    EXPECT_EQ(transfers(*fake, Op::Write), chunked(0x1000, 0, 0x250000, handleOf(kC0Core0)));
    EXPECT_EQ(fake->peek(0x1000, image.size()), image);
    // One staging buffer of 1 MiB, released.
    const auto allocs = fake->calls(Op::AllocHost);
    ASSERT_EQ(allocs.size(), 1u);
    // A single 1 MiB buffer is allocated once and reused for all three chunks.
    EXPECT_EQ(allocs[0].size, kMiB);
    EXPECT_EQ(fake->liveHostBlocks(), 0u);
  }
}

TEST_F(TransferTest, RegionsSpanFromTheLowestInputToTheEndOfTheHighestSection) {
  KvfBuilder b(dir.path());
  const auto a = patternBytes(0x800, 1), c = patternBytes(0x100, 2), d = patternBytes(0x40, 3);
  b.bundle()
      .core(kC0Core0)
      .core(kC0Core1)
      .input(testing::uniformInput(
          "in0", {1, 1, 16}, 1.0f,
          {designation(kC0Core0, 0x3000), designation(kC0Core1, 0x5000), designation(kC1Core0, 0x100)}))
      .input(testing::uniformInput("in1", {1, 1, 16}, 1.0f, {designation(kC0Core0, 0x2000)}))
      // Below core 0's region (not counted there), inside core 1's, and on a non-target core.
      .binary(a, SectionIdentifier::IMEM, {designation(kC0Core0, 0x1000), designation(kC0Core1, 0x6000),
                                           designation(kC1Core0, 0x9000)})
      .binary(c, SectionIdentifier::DLMEM, {designation(kC0Core0, 0x4000)})
      // A target core without inputs gets a region of 0; its sections are still written.
      .binary(d, SectionIdentifier::DLMEM, {designation(kC1Core1, 0x700)});
  std::unique_ptr<FakeModel> model;
  ASSERT_TRUE(loadModel(b, true, {kC0Core0, kC0Core1, kC1Core1}, model));

  ASSERT_EQ(acc->uploadBinaries(model.get(), true), StatusCode::OK);
  std::vector<std::pair<CoreId, uint64_t>> regions;
  for (const auto& call : fake->calls(Op::AllocModelMemory)) regions.emplace_back(call.cores[0], call.size);
  // Core 0: lowest input 0x2000 to the end of its DLMEM section at 0x4000 + 0x100; the IMEM copy
  // at 0x1000 ends at 0x1800, below that input, so it does not widen the region. Core 1: input
  // 0x5000 to 0x6000 + 0x800. The cluster 1 core 1 has no inputs, so its region is 0.
  EXPECT_EQ(regions, (std::vector<std::pair<CoreId, uint64_t>>{
                         {kC0Core0, 0x4100 - 0x2000}, {kC0Core1, 0x6800 - 0x5000}, {kC1Core1, 0}}));
  // The section on two target cores is read and written once per core, each with its
  // core's handle; the non-target copy is left out.
  EXPECT_EQ(transfers(*fake, Op::Write),
            (std::vector<Transfer>{{0x1000, 0, 0x800, handleOf(kC0Core0)},
                                   {0x6000, 0, 0x800, handleOf(kC0Core1)},
                                   {0x4000, 0, 0x100, handleOf(kC0Core0)},
                                   {0x700, 0, 0x40, handleOf(kC1Core1)}}));
  // The core 1 copy holds the section's bytes, so the same data was staged again for the second
  // core.
  EXPECT_EQ(fake->peek(0x6000, a.size()), a);
  // The copy designated on the untargeted core was never written, so that address still reads
  // zero.
  EXPECT_EQ(fake->peek(0x9000, 4), std::vector<uint8_t>(4, 0));
}

// In multi mode the input designated on core 0 at 0x3000 counts toward the global core, whose
// region ends at 0x3800 + 0x10, giving 0x810; core 0 then has no inputs and gets 0 despite its own
// section.
TEST_F(TransferTest, MultiModeCountsInputsOnTheClustersGlobalCore) {
  KvfBuilder b(dir.path());
  b.bundle()
      .core(kC0Global, CoreMode::Multi)
      .input(testing::uniformInput("in", {1, 1, 16}, 1.0f, {designation(kC0Core0, 0x3000)}))
      .binary(patternBytes(0x10, 1), SectionIdentifier::DLMEM, {designation(kC0Global, 0x3800)})
      .binary(patternBytes(0x10, 2), SectionIdentifier::DLMEM, {designation(kC0Core0, 0x3800)});
  std::unique_ptr<FakeModel> model;
  ASSERT_TRUE(loadModel(b, true, {kC0Core0, kC0Global}, model));
  // Multi-core mode is switched on for cluster 0 after loading, so the upload sees it in the model
  // config.
  ASSERT_TRUE(model->config().setMultiCoreMode({Cluster::Cluster0}));

  ASSERT_EQ(acc->uploadBinaries(model.get(), true), StatusCode::OK);
  std::vector<std::pair<CoreId, uint64_t>> regions;
  for (const auto& call : fake->calls(Op::AllocModelMemory)) regions.emplace_back(call.cores[0], call.size);
  EXPECT_EQ(regions, (std::vector<std::pair<CoreId, uint64_t>>{{kC0Core0, 0}, {kC0Global, 0x810}}));
}

TEST_F(TransferTest, FullAndPartialUploads) {
  KvfBuilder b(dir.path());
  const auto low = patternBytes(0x2000, 4), ddr = patternBytes(0x100, 5);
  b.bundle()
      .core(kC0Core0)
      .input(testing::uniformInput("in", {1, 1, 16}, 1.0f, {designation(kC0Core0, 0x1000)}))
      .dummyBinary(0x40, SectionIdentifier::DDR, {designation(kC0Core0, 0x9000)})
      .binary(low, SectionIdentifier::IMEM, {designation(kC0Core0, 0x7FFFF000)})
      .binary(ddr, SectionIdentifier::DDR_weight, {designation(kC0Core0, 0x800000000)})
      .binary(patternBytes(0x30, 6), SectionIdentifier::IMEM_CACHE_REARRANGE, {designation(kC0Core0, 0xA000)});
  std::unique_ptr<FakeModel> model;
  ASSERT_TRUE(loadModel(b, true, {kC0Core0}, model));
  const int h = handleOf(kC0Core0);

  ASSERT_EQ(acc->uploadBinaries(model.get(), true), StatusCode::OK);
  // A full upload writes the dummy DDR section, the IMEM section and the DDR_weight section in
  // declaration order; the IMEM_CACHE_REARRANGE section gets no write.
  EXPECT_EQ(transfers(*fake, Op::Write), (std::vector<Transfer>{{0x9000, 0, 0x40, h},
                                                               {0x7FFFF000, 0, 0x2000, h},
                                                               {0x800000000, 0, 0x100, h}}));
  fake->clearCalls();
  // After a reset: regions renewed, only file sections below the DDR window, no dummies.
  ASSERT_EQ(acc->uploadBinaries(model.get(), false), StatusCode::OK);
  EXPECT_EQ(fake->count(Op::AllocModelMemory), 1u);
  // Only the IMEM section at 0x7FFFF000 is rewritten; the dummy and the DDR_weight section at
  // 0x800000000 are skipped.
  EXPECT_EQ(transfers(*fake, Op::Write), (std::vector<Transfer>{{0x7FFFF000, 0, 0x2000, h}}));
  EXPECT_EQ(fake->liveHostBlocks(), 0u);
}

TEST_F(TransferTest, CacheRearrangeSectionIsNeverReadFromItsFile) {
  KvfBuilder b(dir.path());
  b.bundle()
      .core(kC0Core0)
      .binary(patternBytes(0x30, 6), SectionIdentifier::IMEM_CACHE_REARRANGE, {designation(kC0Core0, 0xA000)})
      .binary(patternBytes(0x30, 7), SectionIdentifier::IMEM, {designation(kC0Core0, 0xB000)});
  std::unique_ptr<FakeModel> model;
  ASSERT_TRUE(loadModel(b, false, {kC0Core0}, model));
  // Section 0 is the cache-rearrange section; deleting its extracted file would make any attempt
  // to read it fail.
  ASSERT_TRUE(filesystem::remove(section(*model, 0).file_path));
  LogCapture log;
  EXPECT_EQ(acc->uploadBinaries(model.get(), true), StatusCode::OK);
  // No log lines at all, so not even a missing-file warning came from the deleted file.
  EXPECT_TRUE(log.texts().empty());
  EXPECT_EQ(transfers(*fake, Op::Write), (std::vector<Transfer>{{0xB000, 0, 0x30, handleOf(kC0Core0)}}));
}

// The staging buffer is cleared before dummy sections are written: stale heap bytes never
// reach the device.
TEST_F(TransferTest, DummySectionsAreWrittenAsZeros) {
  KvfBuilder b(dir.path());
  // 0x180000 bytes gives one full chunk and one of 0x80000.
  b.bundle().core(kC0Core0).dummyBinary(0x180000, SectionIdentifier::DDR, {designation(kC0Core0, 0x10000)});
  std::unique_ptr<FakeModel> model;
  ASSERT_TRUE(loadModel(b, true, {kC0Core0}, model));
  // Device memory is filled with 0x77 first, so zeros read back afterwards must have been written
  // by the upload.
  fake->poke(0x10000, std::vector<uint8_t>(0x180000, 0x77).data(), 0x180000);

  ASSERT_EQ(acc->uploadBinaries(model.get(), true), StatusCode::OK);
  const auto writes = fake->calls(Op::Write);
  ASSERT_EQ(transfers(*fake, Op::Write), chunked(0x10000, 0, 0x180000, handleOf(kC0Core0)));
  for (const auto& w : writes) {
    // Every payload byte must be zero even though the driver hands out host blocks full of 0xAB.
    EXPECT_TRUE(std::all_of(w.payload.begin(), w.payload.end(), [](uint8_t v) { return v == 0; }));
  }
  EXPECT_EQ(fake->peek(0x10000, 0x180000), std::vector<uint8_t>(0x180000, 0));
}

TEST_F(TransferTest, MissingSectionFileIsOneErrorWithItsPath) {
  KvfBuilder b(dir.path());
  b.bundle()
      .core(kC0Core0)
      .binary(patternBytes(0x30, 1), SectionIdentifier::IMEM, {designation(kC0Core0, 0xB000)})
      .binary(patternBytes(0x30, 2), SectionIdentifier::IMEM, {designation(kC0Core0, 0xC000)});
  std::unique_ptr<FakeModel> model;
  ASSERT_TRUE(loadModel(b, false, {kC0Core0}, model));
  // Only the second section's file is removed, so the first section is written before the failure.
  const std::string missing = section(*model, 1).file_path;
  ASSERT_TRUE(filesystem::remove(missing));
  LogCapture log;
  EXPECT_EQ(acc->uploadBinaries(model.get(), true), StatusCode::Model_FailedToOpenSectionBinary);
  ASSERT_EQ(log.texts(), std::vector<std::string>{"Could not find " + missing + ", Abort."});
  EXPECT_EQ(log.records()[0].level, spdlog::level::err);
  // The single write is the first section's; the upload stops at the missing file.
  EXPECT_EQ(transfers(*fake, Op::Write).size(), 1u);
  EXPECT_EQ(fake->liveHostBlocks(), 0u);
}

TEST_F(TransferTest, SectionFileShorterThanItsSectionIsABrokenContainer) {
  for (bool keepInFile : {true, false}) {
    SCOPED_TRACE(keepInFile ? "kept in the container" : "extracted");
    makeAccelerator();
    KvfBuilder b(dir.path());
    b.bundle().core(kC0Core0).binary(patternBytes(0x180000, 1), SectionIdentifier::IMEM,
                                     {designation(kC0Core0, 0xB000)});
    std::unique_ptr<FakeModel> model;
    ASSERT_TRUE(loadModel(b, keepInFile, {kC0Core0}, model));
    kvf::SectionBinary& s = model->container().getBundles()[0].getSectionBinaries()[0];
    if (keepInFile) {
      // The offset is moved to 0x100 bytes before the file's end, so far less than the first 1 MiB
      // chunk of the 0x180000-byte section can be read.
      s.file_offset = static_cast<uint64_t>(basekit::getFileSize(s.file_path)) - 0x100;
    } else {
      // The extracted file is rewritten with 1 MiB + 0x10 bytes, so the first chunk reads in full
      // and the second comes up short.
      testing::writeFileBytes(s.file_path, patternBytes(0x100010, 1));
    }
    LogCapture log;
    EXPECT_EQ(acc->uploadBinaries(model.get(), true), StatusCode::Model_BrokenKVF);
    // A broken container is reported only through the status; nothing is logged.
    EXPECT_TRUE(log.texts().empty());
    // The whole first chunk was there only for the extracted file.
    EXPECT_EQ(fake->count(Op::Write), keepInFile ? 0u : 1u);
    EXPECT_EQ(fake->liveHostBlocks(), 0u);
  }
}

// Every step that can fail, with its status; the staging buffer is released each time.
TEST_F(TransferTest, UploadFailuresAtEachStep) {
  struct Case {
    const char* name;
    std::function<void(RecordingDriver&)> inject;
    StatusCode expected;
    // The count includes the failing write. The dummy and the file section are two chunks each, so
    // a failure at the first file chunk leaves 3 writes and one at the second leaves 4.
    size_t writes;  // writes made before the failure stopped the upload
  } cases[] = {
      {"staging buffer", [](RecordingDriver& d) { d.setFailHostAllocation(true); },
       StatusCode::Driver_FailedToAllocateHostMemory, 0},
      {"region size refused",
       [](RecordingDriver& d) {
         // The driver returns this status code as its result with a -1 handle, and the upload
         // passes that status through unchanged.
         d.setModelMemoryResult(static_cast<int>(StatusCode::Driver_FailedToAllocateModelMemory), -1);
       },
       StatusCode::Driver_FailedToAllocateModelMemory, 0},
      {"dummy chunk short", [](RecordingDriver& d) { d.failTransfer(Op::Write, 0x9000, 0x40, 1); },
       StatusCode::Driver_FailedToWriteMemoryBuffer, 2},
      {"file chunk short", [](RecordingDriver& d) { d.failTransfer(Op::Write, 0xB000, 5, 1); },
       StatusCode::Driver_FailedToWriteMemoryBuffer, 4},
      {"file chunk failed", [](RecordingDriver& d) { d.failTransfer(Op::Write, 0xB000, -1, 0); },
       StatusCode::Driver_FailedToWriteMemoryBuffer, 3},
  };
  KvfBuilder b(dir.path());
  b.bundle()
      .core(kC0Core0)
      .dummyBinary(0x180000, SectionIdentifier::DDR, {designation(kC0Core0, 0x9000)})
      .binary(patternBytes(0x180000, 1), SectionIdentifier::IMEM, {designation(kC0Core0, 0xB000)});
  std::unique_ptr<FakeModel> model;
  // One loaded model is shared by all cases; only the accelerator and driver are renewed per case.
  ASSERT_TRUE(loadModel(b, true, {kC0Core0}, model));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh driver per case, so each injection and write count applies to one case only.
    makeAccelerator();
    c.inject(*fake);
    LogCapture log;
    EXPECT_EQ(acc->uploadBinaries(model.get(), true), c.expected);
    EXPECT_EQ(fake->count(Op::Write), c.writes);
    // These upload failures return a status without logging an error.
    EXPECT_TRUE(log.texts(spdlog::level::err).empty());
    EXPECT_EQ(fake->liveHostBlocks(), 0u);
    if (c.expected == StatusCode::Driver_FailedToAllocateHostMemory) {
      // The staging buffer is allocated before any region, so its failure leaves no model memory
      // allocated.
      EXPECT_EQ(fake->count(Op::AllocModelMemory), 0u);
    }
  }
}

// Only paths that the container library made are opened; a name taken from elsewhere is
// refused before it is opened.
TEST_F(TransferTest, OnlySectionFilesOfTheLoadedContainerAreOpened) {
  // The working directory passed to the container below; extracted section files are accepted only
  // from inside it.
  const std::string work = dir.path() + "/work";
  ASSERT_TRUE(filesystem::create_directory(work));
  testing::writeFileBytes(work + "/bundle0_binary0.bin", patternBytes(0x20, 1));
  testing::writeFileBytes(dir.file("outside.bin"), patternBytes(0x20, 2));
  testing::writeFileBytes(dir.file("model.kvf"), patternBytes(0x100, 3));

  struct Case {
    const char* name;
    std::string path;
    bool inFile;
    bool accepted;
  } cases[] = {
      {"extracted into the working directory", work + "/bundle0_binary0.bin", false, true},
      {"the container itself", dir.file("model.kvf"), true, true},
      {"outside the working directory", dir.file("outside.bin"), false, false},
      {"climbing out of it", work + "/../outside.bin", false, false},
      {"the working directory itself", work + "/.", false, false},
      {"another file claimed as the container", dir.file("outside.bin"), true, false},
      {"no path", "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case builds a container by hand with a single section whose path and in-file flag come
    // from the case.
    kvf::Model container(work);
    kvf::Bundle bundle;
    kvf::SectionBinary s;
    s.targets = {designation(kC0Core0, 0xB000)};
    s.file_path = c.path;
    s.is_in_kvf_file = c.inFile;
    s.size = 0x20;
    s.identifier = SectionIdentifier::IMEM;
    bundle.getSectionBinaries().push_back(s);
    container.getBundles().push_back(bundle);
    // The model's container path is model.kvf, which is what an in-file section's path must match.
    FakeModel model(dir.file("model.kvf"), std::move(container));
    model.targets() = {kC0Core0};
    // The path check is asserted directly and then again through uploadBinaries, so both must
    // agree.
    EXPECT_EQ(isExtractedSectionPath(model, s), c.accepted);

    fake->clearCalls();
    LogCapture log;
    const StatusCode sc = acc->uploadBinaries(&model, true);
    if (c.accepted) {
      EXPECT_EQ(sc, StatusCode::OK);
      EXPECT_EQ(fake->count(Op::Write), 1u);
    } else {
      EXPECT_EQ(sc, StatusCode::Model_FailedToOpenSectionBinary);
      EXPECT_EQ(fake->count(Op::Write), 0u);
      // A rejected path is logged with the path exactly as given and stops the upload before any
      // write.
      EXPECT_EQ(log.texts(spdlog::level::err),
                std::vector<std::string>{"Section binary \"" + c.path +
                                         "\" is not a file of the loaded container, Abort."});
    }
    EXPECT_EQ(fake->liveHostBlocks(), 0u);
  }
}

// ---------------------------------------------------------------------------------------
// resetCacheMemory

class CacheResetTest : public TransferTest {
 protected:
  void SetUp() override {
    TransferTest::SetUp();
    // Op 1's first area is designated on both cluster 0 cores and on cluster 1 core 0, which is
    // not a target.
    model.targets() = {kC0Core0, kC0Core1};
    kvf::CacheDesignation a;
    a.size = 0x180000;
    a.batches = {{0, {designation(kC0Core0, 0x2000000), designation(kC1Core0, 0x3000000)}},
                 {1, {designation(kC0Core1, 0x4000000)}}};
    kvf::CacheDesignation b;
    b.size = 0x10;
    b.batches = {{0, {designation(kC0Core0, 0x50)}}};
    // Op 0 has no cache areas, and op 1 has the two areas a and b.
    model.caches() = {{}, {a, b}};
    // Each area is filled with 0x5A, so zeroing can be told apart from memory that was never
    // written.
    for (uint64_t at : {0x2000000ULL, 0x3000000ULL, 0x4000000ULL}) {
      fake->poke(at, std::vector<uint8_t>(0x180000, 0x5A).data(), 0x180000);
    }
    fake->poke(0x50, std::vector<uint8_t>(0x10, 0x5A).data(), 0x10);
  }
  // A default-constructed fake model, filled in by SetUp with targets and cache areas only.
  FakeModel model;
};

TEST_F(CacheResetTest, ZerosEveryAreaOnTargetCoresInChunksWithHandleZero) {
  acc->resetCacheMemory(&model, 1);
  // The order is area a on core 0 (two chunks), area a on core 1 (two chunks), then area b; every
  // cache write uses handle 0.
  EXPECT_EQ(transfers(*fake, Op::Write),
            concat<Transfer>({chunked(0x2000000, 0, 0x180000, 0), chunked(0x4000000, 0, 0x180000, 0),
                              {{0x50, 0, 0x10, 0}}}));
  EXPECT_EQ(fake->peek(0x2000000, 0x180000), std::vector<uint8_t>(0x180000, 0));
  EXPECT_EQ(fake->peek(0x4000000, 0x180000), std::vector<uint8_t>(0x180000, 0));
  EXPECT_EQ(fake->peek(0x50, 0x10), std::vector<uint8_t>(0x10, 0));
  EXPECT_EQ(fake->peek(0x3000000, 1), std::vector<uint8_t>(1, 0x5A));  // not a target core
  EXPECT_EQ(fake->liveHostBlocks(), 0u);
}

// The first chunk at 0x4000000 writes only 7 bytes: two writes for the core 0 copy plus this one
// make 3.
TEST_F(CacheResetTest, ShortWriteStopsWithItsCounts) {
  fake->failTransfer(Op::Write, 0x4000000, 7, 0);
  LogCapture log;
  acc->resetCacheMemory(&model, 1);
  EXPECT_EQ(log.texts(spdlog::level::err),
            std::vector<std::string>{
                "resetCacheMemory failed: writeMemoryBuffer wrote 7 bytes, expected 1048576 bytes."});
  EXPECT_EQ(fake->count(Op::Write), 3u);
  // Area b was never reached, so its 0x5A byte remains.
  EXPECT_EQ(fake->peek(0x50, 1), std::vector<uint8_t>(1, 0x5A));  // the remaining areas stay
  EXPECT_EQ(fake->liveHostBlocks(), 0u);
}

TEST_F(CacheResetTest, NothingIsWrittenWithoutAStagingBufferOrForABadOp) {
  fake->setFailHostAllocation(true);
  acc->resetCacheMemory(&model, 1);
  // Without a staging buffer no write happens, and resetCacheMemory returns no status to check.
  EXPECT_EQ(fake->count(Op::Write), 0u);
  fake->setFailHostAllocation(false);
  // Valid op indices are 0 and 1 because the model has two cache entries; -1 and 2 are rejected
  // with a logged error.
  for (int bad : {-1, 2}) {
    LogCapture log;
    acc->resetCacheMemory(&model, bad);
    EXPECT_EQ(log.texts(spdlog::level::err),
              std::vector<std::string>{"resetCacheMemory failed: NPU op index " + std::to_string(bad) +
                                       " is out of range (2 ops)."});
  }
  // Op 0 is in range but has no areas, so nothing is written.
  acc->resetCacheMemory(&model, 0);  // an op without cache areas
  EXPECT_EQ(fake->count(Op::Write), 0u);
  EXPECT_EQ(fake->liveHostBlocks(), 0u);
}

// ---------------------------------------------------------------------------------------
// loadToNPU / dumpFromNPU

TEST_F(TransferTest, LoadAndDumpUseTheSameOffsetOnBothSides) {
  constexpr uint64_t kOffset = 0x30, kSize = 0x250000;
  const auto src = patternBytes(kOffset + kSize, 9);
  // The offset applies both to the source pointer and to the device address: bytes from src + 0x30
  // land at 0x7000 + 0x30.
  ASSERT_EQ(acc->loadToNPU(src.data(), 0x7000, kOffset, kSize), StatusCode::OK);
  EXPECT_EQ(transfers(*fake, Op::Write), chunked(0x7000, kOffset, kSize, 0));
  EXPECT_EQ(fake->peek(0x7000 + kOffset, kSize), std::vector<uint8_t>(src.begin() + kOffset, src.end()));

  std::vector<char> dst(kOffset + kSize, 'x');
  ASSERT_EQ(acc->dumpFromNPU(dst.data(), 0x7000, kOffset, kSize), StatusCode::OK);
  EXPECT_EQ(transfers(*fake, Op::Read), chunked(0x7000, kOffset, kSize, 0));
  EXPECT_EQ(std::memcmp(dst.data() + kOffset, src.data() + kOffset, kSize), 0);
  // Bytes before the offset in the destination keep their 'x', so the dump writes only the
  // requested range.
  EXPECT_TRUE(std::all_of(dst.begin(), dst.begin() + kOffset, [](char c) { return c == 'x'; }));
  EXPECT_EQ(fake->liveHostBlocks(), 0u);

  fake->clearCalls();
  // A size of 0 makes no transfers and leaves no host block live.
  EXPECT_EQ(acc->loadToNPU(src.data(), 0x7000, 0, 0), StatusCode::OK);
  EXPECT_EQ(acc->dumpFromNPU(dst.data(), 0x7000, 0, 0), StatusCode::OK);
  EXPECT_EQ(fake->count(Op::Write) + fake->count(Op::Read), 0u);
  EXPECT_EQ(fake->liveHostBlocks(), 0u);
}

TEST_F(TransferTest, LoadAndDumpFailures) {
  const auto src = patternBytes(0x250000, 9);
  std::vector<char> dst(0x250000);
  struct Case {
    const char* name;
    std::function<void(RecordingDriver&)> inject;
    bool load;
    StatusCode expected;
    std::vector<std::string> errors;
    size_t transfers;
  } cases[] = {
      {"load, second chunk short", [](RecordingDriver& d) { d.failTransfer(Op::Write, 0x7000, 100, 1); }, true,
       StatusCode::Driver_FailedToWriteMemoryBuffer,
       {"Failed to load to NPU - writeMemoryBuffer wrote 100 bytes, expected 1048576 bytes."}, 2},
      {"dump, last chunk empty", [](RecordingDriver& d) { d.failTransfer(Op::Read, 0x7000, 0, 2); }, false,
       StatusCode::Driver_FailedToReadMemoryBuffer,
       {"Failed to dump From NPU - readMemoryBuffer read 0 bytes, expected 327680 bytes."}, 3},
      {"load, no staging buffer", [](RecordingDriver& d) { d.setFailHostAllocation(true); }, true,
       StatusCode::Driver_FailedToAllocateHostMemory, {}, 0},
      {"dump, no staging buffer", [](RecordingDriver& d) { d.setFailHostAllocation(true); }, false,
       StatusCode::Driver_FailedToAllocateHostMemory, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    makeAccelerator();
    c.inject(*fake);
    LogCapture log;
    const StatusCode sc = c.load ? acc->loadToNPU(src.data(), 0x7000, 0, src.size())
                                 : acc->dumpFromNPU(dst.data(), 0x7000, 0, dst.size());
    EXPECT_EQ(sc, c.expected);
    EXPECT_EQ(log.texts(spdlog::level::err), c.errors);
    EXPECT_EQ(fake->count(c.load ? Op::Write : Op::Read), c.transfers);
    EXPECT_EQ(fake->liveHostBlocks(), 0u);
  }
}

// With interleaving on, a chunk in the DDR window is spread over the four channel slices;
// without it, it is one direct transfer. Data survives both ways.
TEST_F(TransferTest, InterleaveFlagFollowsTheAccelerator) {
  constexpr uint64_t kDdr = 0x800000000ULL, kSlice = 0x200000000ULL, kSize = 0x180000;
  const auto src = patternBytes(kSize, 4);
  for (bool interleaved : {false, true}) {
    SCOPED_TRACE(interleaved ? "interleaved" : "direct");
    // The product name picks the mode: Kelta1 is checked to be interleaved and Kelta2 to be
    // direct.
    makeAccelerator(interleaved ? "Kelta1" : "Kelta2");
    ASSERT_EQ(acc->isInterleaved(), interleaved);
    ASSERT_EQ(acc->loadToNPU(src.data(), kDdr, 0, kSize), StatusCode::OK);
    const auto writes = transfers(*fake, Op::Write);
    if (interleaved) {
      // Slice i % 4 is written at kDdr + slice * kSlice; the first four writes carry offset 0 and
      // the next four carry offset 1 MiB.
      ASSERT_EQ(writes.size(), 8u);  // two chunks, four slices each
      for (size_t i = 0; i < writes.size(); ++i) {
        EXPECT_EQ(std::get<0>(writes[i]), kDdr + (i % 4) * kSlice);
        EXPECT_EQ(std::get<1>(writes[i]), i < 4 ? 0u : kMiB);
      }
    } else {
      EXPECT_EQ(writes, chunked(kDdr, 0, kSize, 0));
    }
    std::vector<uint8_t> back(kSize);
    ASSERT_EQ(acc->dumpFromNPU(reinterpret_cast<char*>(back.data()), kDdr, 0, kSize), StatusCode::OK);
    // Reading back through the same mode restores the source exactly.
    EXPECT_EQ(back, src);

    // Uploads and cache resets follow the same flag, with their own handles.
    KvfBuilder b(dir.path());
    b.bundle().core(kC0Core0).binary(patternBytes(0x20, 1), SectionIdentifier::DDR_weight,
                                     {designation(kC0Core0, kDdr + 0x2000)});
    std::unique_ptr<FakeModel> model;
    ASSERT_TRUE(loadModel(b, true, {kC0Core0}, model));
    kvf::CacheDesignation cache;
    cache.size = 0x10;
    cache.batches = {{0, {designation(kC0Core0, kDdr + 0x1000)}}};
    model->caches() = {{cache}};
    fake->clearCalls();
    ASSERT_EQ(acc->uploadBinaries(model.get(), true), StatusCode::OK);
    acc->resetCacheMemory(model.get(), 0);
    std::vector<std::pair<uint64_t, int>> expected;
    // The upload writes the DDR_weight section with the core's handle, then the cache reset writes
    // with handle 0; each is one write at its own address, or four writes at the slice bases when
    // interleaved.
    for (auto [address, handle] : {std::pair{kDdr + 0x2000, handleOf(kC0Core0)}, std::pair{kDdr + 0x1000, 0}}) {
      for (uint64_t s = 0; s < (interleaved ? 4u : 1u); ++s) {
        expected.emplace_back(interleaved ? kDdr + s * kSlice : address, handle);
      }
    }
    std::vector<std::pair<uint64_t, int>> seen;
    for (const auto& w : fake->calls(Op::Write)) seen.emplace_back(w.base, w.handle);
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(fake->liveHostBlocks(), 0u);
  }
}

}  // namespace
}  // namespace norvalis
