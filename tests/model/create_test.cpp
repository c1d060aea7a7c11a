/*
 * Checks Model::create and ModelImpl::create against containers built with ioBundle and saved
 * through Containers. The main test walks a table of rows. Each row gives a container or none, a
 * configuration, the expected status and the last error lines. For every row it also checks which
 * function logged the first expected line, that success logs the construction info line once, and
 * that working directories and counted resources are gone once the model is reset. The other tests
 * cover refused special files, core-mode filtering, identifier counting, variants with forced
 * bundles and the asynchronous pipeline, stored cache records and latencies, the default
 * configuration and checkKVF on a model without bundles.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "description/fixtures.h"
#include "model/containers.h"
#include "support/log_capture.h"
#include "support/irregular_files.h"
#include "support/made_directories.h"
#include "support/resource_count.h"
#include "vekton/model.h"
#include "vekton/model/model_bundles.h"
#include "vekton/model/model_impl.h"
#include "support/bounded_wait.h"

namespace norvalis {
namespace {

using namespace norvalis::testing;

// Expected as the final error line of the rows whose cores or cache do not match the
// configuration.
const std::string kTrailer =
    "The KVF file does not match the ModelConfig object. Please update the ModelConfig object if necessary.";
const std::string kInvalid = "The KVF file is invalid. Please check if it was compiled properly.";
const std::string kNoCache = "Model using cache is allowed to use only one NPU core.";
// Ends in a line break, so expectLines compares only this prefix of the logged line and ignores
// the core table after it.
const std::string kNotCovered =
    "The cores specified in the ModelConfig object include cores that are not covered by the KVF file. Please "
    "ensure all specified cores are included in the KVF file. The KVF file supports the following core mode and "
    "cores.\n";

// Configurations by name.
ModelConfig singleManual() {
  // Single mode on Cluster0's Core0 and Core1, the two cores that singleLayout designates in most
  // rows.
  ModelConfig c;
  c.setSingleCoreMode(std::vector<CoreId>{kC0Core0, kC0Core1});
  return c;
}
// Single mode with a core count instead of a core list; the rows' messages call this the `Auto`
// allocation policy.
ModelConfig singleAuto(int n) {
  ModelConfig c;
  c.setSingleCoreMode(n);
  return c;
}
// Multi mode on Cluster0, matching multiLayout's five configurations with I/O on the local cores
// and the binary on the global core.
ModelConfig multi() {
  ModelConfig c;
  c.setMultiCoreMode({Cluster::Cluster0});
  return c;
}
// Global mode on both clusters, matching globalLayout's two global-core configurations.
ModelConfig global() {
  ModelConfig c;
  c.setGlobalCoreMode({Cluster::Cluster0, Cluster::Cluster1});
  return c;
}
// Global4 on Cluster0's five cores, with I/O and binary designated only on its global core.
ModelConfig global4() {
  ModelConfig c;
  c.setGlobal4CoreMode({Cluster::Cluster0});
  return c;
}
// Global8 across both clusters; a later test counts its 10 target cores.
ModelConfig global8() {
  ModelConfig c;
  c.setGlobal8CoreMode();
  return c;
}
// Applies f to a copy of the configuration and returns that copy, so a row can build a
// configuration in one expression.
template <class F>
ModelConfig with(ModelConfig c, F f) {
  f(c);
  return c;
}
ModelConfig withoutGlobalCores(ModelConfig c) {
  // Removes both clusters' global cores; every row using this expects
  // Model_NoGlobalCoreWithGlobalMultiMode before any file is read.
  c.exclude(Cluster::Cluster0, Core::GlobalCore);
  c.exclude(Cluster::Cluster1, Core::GlobalCore);
  return c;
}

std::vector<ModeLayout> allModes() {
  // One layout per core mode; globalLayout(false) designates the inputs, outputs and binary on
  // both global cores.
  return {singleLayout({kC0Core0, kC0Core1}), multiLayout(), globalLayout(false), global4Layout(), global8Layout()};
}

// Expected lines match exactly, or by prefix when they end in a line break (the core table
// follows).
void expectLines(const std::vector<std::string>& actual, const std::vector<std::string>& expected,
                 const std::string& what) {
  // An ASSERT here leaves only this helper, so the caller's remaining checks for the row still
  // run.
  ASSERT_GE(actual.size(), expected.size()) << what << "\n" << ::testing::PrintToString(actual);
  // Expected lines are matched against the tail of what was logged: with 5 logged lines and 2
  // expected, actual[3] and actual[4] are compared.
  const size_t skip = actual.size() - expected.size();
  for (size_t i = 0; i < expected.size(); ++i) {
    const std::string& a = actual[skip + i];
    const std::string& e = expected[i];
    if (!e.empty() && e.back() == '\n') {
      // Compares only the first e.size() characters, so whatever follows the line break in the
      // logged line is ignored.
      EXPECT_EQ(a.substr(0, e.size()), e) << what;
    } else {
      EXPECT_EQ(a, e) << what;
    }
  }
}

// Product identifier source for the row that checks a product restricted to Single core mode.
std::string productFendral() { return "fendral-v4"; }

// Installs a product identifier source for one row and sets nullptr when it goes out of scope, so
// no row's override reaches the next.
struct ProductIdOverride {
  explicit ProductIdOverride(ProductIdSource s) { setProductIdSource(s); }
  ~ProductIdOverride() { setProductIdSource(nullptr); }
};

// One row per check of creation: the container, the configuration, the status and the
// error lines (the last ones logged; `exact` when nothing else may be logged at error level).
struct Row {
  // Label shown by SCOPED_TRACE and in failure messages.
  std::string what;
  std::function<void(KvfBuilder&)> container;  // null: no file
  std::function<ModelConfig()> config;
  StatusCode status;
  // The last error lines logged, oldest first.
  std::vector<std::string> errors;
  // When false, more error lines than expected are allowed and only the last ones are compared.
  bool exact = true;
  std::string function = "create";  // of the first expected line
  // Passed to ProductIdOverride for the row; most rows keep null.
  ProductIdSource product = nullptr;
};

TEST(ModelCreate, ChecksInOrderWithStatusAndMessages) {
  // Turns a list of layouts into a container factory that builds one ioBundle; modes is captured
  // by value so the factory outlives this call.
  const auto ioOnly = [](std::vector<ModeLayout> modes) { return [modes](KvfBuilder& kb) { ioBundle(kb, modes); }; };
  const auto withCache = [](std::vector<ModeLayout> modes) {
    // The same, plus a CacheSize RMEM entry. With it, Single mode is limited to one core, while
    // Multi and Global4 on five cores pass.
    return [modes](KvfBuilder& kb) { ioBundle(kb, modes).rmem(kvf::RmemType::CacheSize, 0); };
  };
  // Rows follow the stage of creation that refuses: configuration alone, loading, hardware, bundle
  // index, container structure, core designations, configuration matching, filtering and slot
  // placement.
  const std::vector<Row> rows = {
      // Global core required outside Single mode, before anything is opened.
      {"multi without a global core", nullptr, [] { return withoutGlobalCores(multi()); },
       StatusCode::Model_NoGlobalCoreWithGlobalMultiMode,
       {"Global/multi mode is requested, but no global core exists."}},
      {"global without a global core", nullptr, [] { return withoutGlobalCores(global()); },
       StatusCode::Model_NoGlobalCoreWithGlobalMultiMode,
       {"Global/multi mode is requested, but no global core exists."}},
      {"global4 without a global core", nullptr, [] { return withoutGlobalCores(global4()); },
       StatusCode::Model_NoGlobalCoreWithGlobalMultiMode,
       {"Global/multi mode is requested, but no global core exists."}},
      {"global8 without a global core", nullptr, [] { return withoutGlobalCores(global8()); },
       StatusCode::Model_NoGlobalCoreWithGlobalMultiMode,
       {"Global/multi mode is requested, but no global core exists."}},
      {"manual without cores, no file", nullptr, [] { return with(ModelConfig(), [](ModelConfig& c) { c.setManualMode(); }); },
       StatusCode::Model_NoTargetCores, {"No target core specified!"}},
      {"no file", nullptr, singleManual, StatusCode::Model_FailedToLoadKVF, {"Failed to load model."}, false},
      {"other hardware",
       [](KvfBuilder& kb) {
         // Fendral2 hardware makes an otherwise valid container unsupported.
         kb.versions(0x60000, 0x80401, kvf::HardwareVersion::Fendral2);
         ioBundle(kb, {singleLayout({kC0Core0, kC0Core1})});
       },
       singleManual, StatusCode::Model_IsNotSupportedHardware, {"Target hardware of model is not supported."}},
      {"forced bundle index = bundle count",
       [](KvfBuilder& kb) {
         // Two bundles, so the forced index 2 is one past the last index.
         ioBundle(kb, {singleLayout({kC0Core0, kC0Core1})});
         ioBundle(kb, {singleLayout({kC0Core0, kC0Core1})});
       },
       [] { return with(singleManual(), [](ModelConfig& c) { c.forceSingleNPUBundle(2); }); },
       StatusCode::Model_KVFAndModelConfigNotMatch,
       {"The forced NPU bundle index (2) in the model configuration is out of range. The KVF file \"@\" contains 2 "
        "NPU bundles, with the last index being 1."}},
      {"bundle 0 without output or binary",
       [](KvfBuilder& kb) {
         // Removing the outputs and binaries makes checkKVF log one line per missing part, then
         // the general invalid-file line.
         auto& b = ioBundle(kb, {singleLayout({kC0Core0, kC0Core1})});
         b.get().getOutputs().clear();
         b.get().getSectionBinaries().clear();
       },
       singleManual, StatusCode::Model_BrokenKVF,
       {"No output data in the KVF.", "No section binaries data in the KVF.", kInvalid}, true, "checkKVF"},
      {"fendral-v4 with a multi-core bundle, single requested", ioOnly({singleLayout({kC0Core0, kC0Core1}), multiLayout()}),
       singleManual, StatusCode::Model_BrokenKVF,
       {"Fendral-v4 only supports Single core mode, but your KVF contains 0x1 core mode."}, true, "checkKVFCores",
       productFendral},
      // The check of one mode passes over a configuration of another mode before the invalid one.
      {"invalid target core",
       [](KvfBuilder& kb) {
         auto& b = ioBundle(kb, {singleLayout({kC0Core0, kC0Core1})});
         b.core(kC0Global, CoreMode::Multi).core(CoreId{Cluster::Error, Core::Core2});
       },
       singleManual, StatusCode::Model_BrokenKVF, {"Invalid target core (Core id 0x7fff0003) detected."}, true,
       "checkKVFCoresAtEachMode"},
      {"unexpected core mode",
       [](KvfBuilder& kb) {
         auto& b = ioBundle(kb, {singleLayout({kC0Core0, kC0Core1})});
         // Core mode 7 is cast from a plain number and is reported as unexpected.
         b.core(coreConfig(CoreId{Cluster::Cluster0, Core::Core2}, static_cast<CoreMode>(7)));
       },
       singleManual, StatusCode::Model_BrokenKVF, {"Unexpected core mode, 0x7"}, true, "checkKVFCoresAtEachMode"},
      {"multi inputs naming the global core",
       [](KvfBuilder& kb) {
         auto& b = ioBundle(kb, {multiLayout()});
         // Multi-mode inputs are designated on the four local cores; adding the global core makes
         // the INPUT designations mismatch.
         b.get().getInputs()[0].targets.push_back(designation(kC0Global, 0x1000, CoreMode::Multi));
       },
       multi, StatusCode::Model_BrokenKVF,
       {"The KVF file is invalid. A core mismatch was detected in INPUT designations (core mode 0x1). Please check "
        "if it was compiled properly."},
       true, "checkKVFCoresAtEachMode"},
      {"output missing a core",
       [](KvfBuilder& kb) {
         auto& b = ioBundle(kb, {singleLayout({kC0Core0, kC0Core1})});
         // Drops the output's last designation, the one on Core1, leaving Core1 without an output.
         b.get().getOutputs()[0].targets.pop_back();
       },
       singleManual, StatusCode::Model_BrokenKVF,
       {"The KVF file is invalid. A core mismatch was detected in OUTPUT designations (core mode 0x0). Please check "
        "if it was compiled properly."},
       true, "checkKVFCoresAtEachMode"},
      // The binary's Multi-mode designation comes first and is passed over by the Single-mode check.
      {"binary missing a core",
       [](KvfBuilder& kb) {
         auto& b = ioBundle(kb, {multiLayout(), singleLayout({kC0Core0, kC0Core1})});
         b.get().getSectionBinaries()[0].targets.pop_back();
       },
       singleManual, StatusCode::Model_BrokenKVF,
       {"The KVF file is invalid. A core mismatch was detected in binary section 0x0 (core mode 0x0). Please check "
        "if it was compiled properly."},
       true, "checkKVFCoresAtEachMode"},
      {"configured cores not covered", ioOnly({singleLayout({kC0Core0})}), singleManual,
       StatusCode::Model_KVFAndModelConfigNotMatch, {kNotCovered, kTrailer}, true,
       "doesSupportedCoresMatchGivenCoreModeAndCores"},
      {"global requested, no global configuration", ioOnly({singleLayout({kC0Core0, kC0Core1})}), global,
       StatusCode::Model_KVFAndModelConfigNotMatch,
       {"The ModelConfig object specifies global core mode, but no global cores are included in the KVF file. The "
        "KVF file supports the following core mode and cores.\n",
        kTrailer},
       true, "doesSupportedCoresMatchGivenCoreModeAndCores"},
      {"auto, no single-core configuration", ioOnly({multiLayout()}), [] { return singleAuto(1); },
       StatusCode::Model_KVFAndModelConfigNotMatch,
       {"Core allocation policy is set to `Auto`, but no supported single-core mode cores are detected in the KVF "
        "file. The KVF file supports the following core mode and cores.\n",
        kTrailer},
       true, "doesKVFAndModelConfigMatch"},
      {"auto, 3 cores requested, 2 supported", ioOnly({singleLayout({kC0Core0, kC0Core1})}), [] { return singleAuto(3); },
       StatusCode::Model_KVFAndModelConfigNotMatch,
       {"Core allocation policy is set to `Auto`, but the number of supported single-core mode cores (2) in the KVF "
        "file is less than the requested number of cores (3) for automatic allocation. Adjust the configuration "
        "accordingly.",
        kTrailer},
       true, "doesKVFAndModelConfigMatch"},
      {"cache, auto with 2 cores", withCache({singleLayout({kC0Core0, kC0Core1})}), [] { return singleAuto(2); },
       StatusCode::Model_KVFAndModelConfigNotMatch, {kNoCache, kTrailer}, true, "doesKVFAndModelConfigMatch"},
      {"cache, manual single with 2 cores", withCache({singleLayout({kC0Core0, kC0Core1})}), singleManual,
       StatusCode::Model_KVFAndModelConfigNotMatch, {kNoCache, kTrailer}, true, "doesKVFAndModelConfigMatch"},
      {"cache, auto with 1 core", withCache({singleLayout({kC0Core0, kC0Core1})}), [] { return singleAuto(1); },
       StatusCode::OK, {}},
      {"cache, global4 with 5 cores", withCache({global4Layout()}), global4, StatusCode::OK, {}},
      {"cache, multi with 5 cores", withCache({multiLayout()}), multi, StatusCode::OK, {}},
      {"no input left after filtering",
       [](KvfBuilder& kb) {
         // Global configurations on both global cores (so only Cluster0's counts, and it is not
         // designated), a Multi global core for the binary; the input and output are
         // designated in Single mode only.
         auto& b = ioBundle(kb, {});
         b.core(kC1Global, CoreMode::Global).core(kC0Global, CoreMode::Multi);
         b.get().getInputs()[0].targets = {designation(kC0Core0, 0x1000)};
         b.get().getOutputs()[0].targets = {designation(kC0Core0, 0x2000)};
         b.get().getSectionBinaries()[0].targets = {designation(kC0Global, 0, CoreMode::Multi)};
       },
       global, StatusCode::Model_KVFAndModelConfigNotMatch,
       {"No input data in the KVF.", "No output data in the KVF.", "No section binaries data in the KVF.", kInvalid,
        "The KVF file became invalid after filtering its bundles based on the core mode specified in ModelConfig. "
        "Please update the ModelConfig object if necessary."},
       true, "checkKVF"},
      {"double-buffered, bundle 0's binary has no designation",
       [](KvfBuilder& kb) {
         auto& b = ioBundle(kb, {singleLayout({kC0Core0, kC0Core1})});
         // With a DramActivationOffset RMEM entry, calcSlotOffsets reads the first binary's
         // designation; clearing its targets makes that step fail.
         b.rmem(kvf::RmemType::DramActivationOffset, 0);
         b.get().getSectionBinaries()[0].targets.clear();
       },
       singleManual, StatusCode::Model_BrokenKVF,
       {"Failed to calculate slot offsets - the first section binary of bundle 0 has no designation.",
        "The data slots of the NPU bundles cannot be placed in device memory."},
       true, "calcSlotOffsets"},
  };
  // One Containers serves all rows; each saved container gets the next file name, m0.kvf, m1.kvf
  // and so on.
  Containers files;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Rows without a container use a path that is never written.
    std::string path = files.missing();
    if (row.container) {
      KvfBuilder kb = files.builder();
      row.container(kb);
      path = files.save(kb);
    }
    // The configuration is built before the log capture starts, so only creation's own lines are
    // captured.
    const ModelConfig config = row.config();
    ProductIdOverride product(row.product);
    // Records the directories made from here on; they are checked after the model is reset.
    MadeDirectories made;
    // Snapshot of open resources, compared after reset so that nothing creation took is left over.
    const ResourceCount before({files.dir()});
    LogCapture cap;
    // Starts at InternalError so that a create which never sets the status cannot pass.
    StatusCode status = StatusCode::InternalError;
    std::unique_ptr<Model> model = Model::create(path, config, status);
    EXPECT_EQ(status, row.status);
    // A model is returned exactly when the status is OK.
    EXPECT_EQ(model == nullptr, row.status != StatusCode::OK);
    std::vector<std::string> expected = row.errors;
    for (auto& e : expected) {
      // Replaces the first '@' in each expected line with the path actually used, which differs
      // per row.
      if (const auto at = e.find('@'); at != std::string::npos) e.replace(at, 1, path);
    }
    // Error-level texts in logging order; their tail must match the row's expected lines.
    const auto errors = cap.texts(spdlog::level::err);
    // Exact rows also forbid extra error lines; other rows only check that the expected lines come
    // last.
    if (row.exact) {
      EXPECT_EQ(errors.size(), expected.size()) << ::testing::PrintToString(errors);
    }
    expectLines(errors, expected, row.what);
    // The first expected line sits at index errors.size() - expected.size() among the error
    // records; the size guard keeps that index valid.
    if (!expected.empty() && errors.size() >= expected.size()) {
      std::vector<LogRecord> errorRecords;
      // Collects error records in the same order as the texts, to find which function logged the
      // first expected line.
      for (const auto& r : cap.records())
        if (r.level == spdlog::level::err) errorRecords.push_back(r);
      EXPECT_EQ(errorRecords[errors.size() - expected.size()].function, row.function);
    }
    const auto infos = cap.texts(spdlog::level::info);
    // Successful creation logs the construction line with the path exactly once; a failed creation
    // logs none.
    const bool constructed = std::count(infos.begin(), infos.end(), "Model constructed. (" + path + ") ") == 1;
    EXPECT_EQ(constructed, row.status == StatusCode::OK);
    // Past the core-mode check creation makes one working directory, and nothing of it
    // outlives the model: a failed creation removes it at once.
    model.reset();
    // Descriptors and other counted resources must all be back to the snapshot once the model is
    // gone.
    EXPECT_EQ(before.leftOver(), std::vector<std::string>{});
    const std::vector<std::string> dirs = made.paths();
    // Only the refusal for a missing global core comes before the working directory is made; every
    // other row makes exactly one.
    EXPECT_EQ(dirs.size(), row.status == StatusCode::Model_NoGlobalCoreWithGlobalMultiMode ? 0u : 1u)
        << ::testing::PrintToString(dirs);
    for (const std::string& d : dirs) {
      // rfind at position 0 is a prefix check: the directory must lie under /tmp and start with
      // kvf_.
      EXPECT_EQ(d.rfind("/tmp/kvf_", 0), 0u) << d;
      // Each made directory must already be gone: a failed creation removes it at once, a
      // successful one when the model is reset.
      EXPECT_FALSE(std::filesystem::exists(d)) << d;
      std::error_code ec;
      std::filesystem::remove_all(d, ec);  // a leftover does not outlive the failure either
    }
  }
}

// A path that is no regular file is refused with every descriptor, thread and directory
// creation took given back.
TEST(ModelCreate, RefusedFileLeavesNothingBehind) {
  Containers files;
  // Special files created in the container directory, plus the null device, each of which create
  // must refuse.
  SpecialFiles special(files.dir());
  std::vector<SpecialFile> paths = special.all();
  paths.push_back({"null device", "/dev/null"});
  for (const SpecialFile& f : paths) {
    SCOPED_TRACE(f.name);
    MadeDirectories made;
    const ResourceCount before({files.dir()});
    StatusCode status = StatusCode::InternalError;
    LogCapture cap;
    // Each refusal returns null with Model_FailedToLoadKVF, leaves nothing open and leaves no
    // created directory in place.
    EXPECT_EQ(Model::create(f.path, singleManual(), status), nullptr);
    EXPECT_EQ(status, StatusCode::Model_FailedToLoadKVF);
    EXPECT_EQ(before.leftOver(), std::vector<std::string>{});
    for (const std::string& d : made.paths()) EXPECT_FALSE(std::filesystem::exists(d)) << d;
  }
}

// Every core mode on one container that carries all five: the model keeps only the
// configured mode, and its target cores are the configured ones, sorted.
TEST(ModelCreate, FiveCoreModesFilterTheContainer) {
  Containers files;
  KvfBuilder kb = files.builder();
  // A single bundle carrying configurations and designations for all five core modes.
  ioBundle(kb, allModes());
  const std::string path = files.save(kb);
  const std::vector<std::pair<std::string, ModelConfig>> configs = {
      {"single manual", singleManual()}, {"single auto", singleAuto(2)}, {"multi", multi()},
      {"global", global()},              {"global4", global4()},         {"global8", global8()}};
  for (const auto& [what, config] : configs) {
    SCOPED_TRACE(what);
    StatusCode status = StatusCode::InternalError;
    // ModelImpl::create gives access to the filtered container and the tables derived from it.
    auto impl = ModelImpl::create(path, config, status);
    ASSERT_EQ(status, StatusCode::OK);
    // The core mode as the number stored in the container's core configurations and designations.
    const auto mode = static_cast<uint32_t>(config.getCoreMode());
    const kvf::Bundle& bundle = impl->getKvfModel().getBundles().at(0);
    ASSERT_FALSE(bundle.getCoreConfigs().empty());
    // Every core configuration kept must be of the configured mode, so the other four modes were
    // filtered out.
    for (const auto& c : bundle.getCoreConfigs()) EXPECT_EQ(c.core_mode, mode);
    for (const auto& d : bundle.getInputs().at(0).targets) EXPECT_EQ(d.target.core_mode, mode);
    for (const auto& d : bundle.getSectionBinaries().at(0).targets) EXPECT_EQ(d.target.core_mode, mode);
    std::vector<CoreId> sorted = config.getCoreIds();
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(impl->getTargetCoreIds(), sorted);
    // One bundle gives one slot with offset 0 and one I/O slot.
    EXPECT_EQ(impl->getSlotOffsets(), (std::vector<std::vector<uint64_t>>{{0}}));
    EXPECT_EQ(ioSlotCount(*impl), 1);
    EXPECT_EQ(impl->getModelDescs().size(), 1u);
    ASSERT_EQ(impl->getInputBufferInfos().size(), 1u);
    // Channels come from the last dimension of the shapes: 64 for x (1 x 1 x 64) and 10 for y (1 x
    // 1 x 10).
    EXPECT_EQ(impl->getInputBufferInfos()[0].at(0).channel, 64u);
    EXPECT_EQ(impl->getOutputBufferInfos()[0].at(0).channel, 10u);
  }
  // Global8: the targets are every core of both clusters, the global cores included.
  StatusCode status = StatusCode::InternalError;
  auto impl = ModelImpl::create(path, global8(), status);
  ASSERT_EQ(status, StatusCode::OK);
  // Two clusters of four local cores and one global core each make 10 targets.
  EXPECT_EQ(impl->getTargetCoreIds().size(), 10u);
  EXPECT_TRUE(impl->isTarget(kC0Global));
  EXPECT_TRUE(impl->isTarget(kC1Global));
}

// Identifiers: one per construction, also for a creation that failed after it; a refusal
// before construction takes none.
TEST(ModelCreate, IdentifiersCountConstructions) {
  Containers files;
  KvfBuilder kb = files.builder();
  ioBundle(kb, {singleLayout({kC0Core0, kC0Core1})});
  const std::string path = files.save(kb);
  StatusCode status = StatusCode::InternalError;
  // With first = N, the missing file is still constructed and takes N + 1, the global-core refusal
  // takes none, so second gets N + 2.
  auto first = ModelImpl::create(path, singleManual(), status);
  ASSERT_EQ(status, StatusCode::OK);
  EXPECT_EQ(ModelImpl::create(files.missing(), singleManual(), status), nullptr);
  EXPECT_EQ(status, StatusCode::Model_FailedToLoadKVF);
  EXPECT_EQ(ModelImpl::create(path, withoutGlobalCores(multi()), status), nullptr);
  EXPECT_EQ(status, StatusCode::Model_NoGlobalCoreWithGlobalMultiMode);
  auto second = ModelImpl::create(path, singleManual(), status);
  ASSERT_EQ(status, StatusCode::OK);
  EXPECT_EQ(second->getIdentifier(), first->getIdentifier() + 2);
  EXPECT_GE(first->getIdentifier(), 1);

  // Concurrent creations get distinct identifiers.
  std::vector<int> ids(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < ids.size(); ++t) {
    // Each thread writes only its own slot, so ids needs no lock; -1 marks a failed creation.
    threads.emplace_back([&, t] {
      StatusCode sc = StatusCode::InternalError;
      auto m = ModelImpl::create(path, singleManual(), sc);
      ids[t] = m ? m->getIdentifier() : -1;
    });
  }
  for (auto& th : threads) joinWithin(th, "a thread creating models");
  // A set drops duplicates, so equal sizes mean all eight identifiers differ.
  EXPECT_EQ(std::set<int>(ids.begin(), ids.end()).size(), ids.size());
  EXPECT_EQ(std::count(ids.begin(), ids.end(), -1), 0);
}

json npuLayer(const std::string& name, std::vector<std::string> in, std::vector<std::string> out, int bundle) {
  // An NPU layer record that names its bundle through bundleIndex.
  return layerRecord(name, "DeepLearning", std::move(in), std::move(out), false, {{"bundleIndex", bundle}});
}

// Variants come from the model-level metadata; a forced bundle leaves one variant described
// from that bundle alone.
TEST(ModelCreate, VariantsForcedBundleAndAsyncPipeline) {
  Containers files;
  const json shapes = {{"x", {1, 1, 1, 64}}, {"y", {1, 1, 1, 10}}, {"z", {1, 10}}};
  // Three descriptions: one NPU layer on bundle 0, the same layer followed by a Relu layer, and
  // one NPU layer on bundle 1.
  const json single = document({"x"}, {"y"}, shapes, {npuLayer("n0", {"x"}, {"y"}, 0)});
  const json chained = document({"x"}, {"z"}, shapes,
                                {npuLayer("n0", {"x"}, {"y"}, 0), layerRecord("relu", "Relu", {"y"}, {"z"}, true)});
  const json second = document({"x"}, {"y"}, shapes, {npuLayer("n1", {"x"}, {"y"}, 1)});
  KvfBuilder kb = files.builder();
  // Two metadata files make two variants: the chained one with two op descriptions, and the
  // single-layer one on bundle 1.
  kb.metadataFile(msgpack(chained)).metadataFile(msgpack(second));
  ioBundle(kb, {singleLayout({kC0Core0, kC0Core1})});
  // Renaming the second bundle's input to x1 identifies that bundle after bundle 1 is forced.
  ioBundle(kb, {singleLayout({kC0Core0, kC0Core1})}).get().getInputs()[0].name = "x1";
  const std::string twoVariants = files.save(kb);

  StatusCode status = StatusCode::InternalError;
  auto impl = ModelImpl::create(twoVariants, singleManual(), status);
  ASSERT_EQ(status, StatusCode::OK);
  // Two metadata files give two model descriptions, and the two bundles give two NPU op
  // descriptions.
  ASSERT_EQ(impl->getModelDescs().size(), 2u);
  EXPECT_EQ(impl->getModelDescs()[0].mOpDescs.size(), 2u);
  EXPECT_FALSE(impl->getModelDescs()[0].mIsSingleNPUOp);
  EXPECT_TRUE(impl->getModelDescs()[1].mIsSingleNPUOp);
  EXPECT_EQ(impl->getNPUOpDescs().size(), 2u);

  // Forcing bundle 1: one bundle (a copy of bundle 1), one synthesised variant.
  impl = ModelImpl::create(twoVariants, with(singleManual(), [](ModelConfig& c) { c.forceSingleNPUBundle(1); }), status);
  ASSERT_EQ(status, StatusCode::OK);
  ASSERT_EQ(impl->getKvfModel().getBundles().size(), 1u);
  // The x1 input shows that the kept bundle is bundle 1, not bundle 0.
  EXPECT_EQ(impl->getKvfModel().getBundles()[0].getInputs()[0].name, "x1");
  EXPECT_EQ(impl->getModelDescs().size(), 1u);
  EXPECT_TRUE(impl->getKvfModel().getMetadata().empty());
  // -1 forces nothing.
  impl = ModelImpl::create(twoVariants, with(singleManual(), [](ModelConfig& c) { c.forceSingleNPUBundle(-1); }), status);
  ASSERT_EQ(status, StatusCode::OK);
  EXPECT_EQ(impl->getModelDescs().size(), 2u);

  // The asynchronous pipeline takes single-layer variants only.
  const auto async = with(singleManual(), [](ModelConfig& c) { c.setAsyncPipelineEnabled(true); });
  {
    LogCapture cap;
    // The chained variant, with a Relu after the NPU layer, makes the whole model refuse the
    // asynchronous pipeline.
    EXPECT_EQ(Model::create(twoVariants, async, status), nullptr);
    EXPECT_EQ(status, StatusCode::NotImplemented);
    EXPECT_EQ(cap.texts(spdlog::level::err),
              std::vector<std::string>{
                  "Asynchronous inference is not supported yet for models that require CPU offloading. Please disable "
                  "the asynchronous pipeline by calling `ModelConfig::setAsyncPipelineEnabled(false)` before creating "
                  "the model."});
  }
  KvfBuilder one = files.builder();
  one.metadataFile(msgpack(single));
  ioBundle(one, {singleLayout({kC0Core0, kC0Core1})});
  // A container whose only variant is one NPU layer accepts the same configuration.
  EXPECT_NE(Model::create(files.save(one), async, status), nullptr);
  EXPECT_EQ(status, StatusCode::OK);

  // A description the JSON reader cannot take fails creation instead of throwing.
  KvfBuilder broken = files.builder();
  // Metadata lacking the expected fields; the reader's failure becomes Model_BrokenKVF with
  // exactly one error line.
  broken.metadataFile(msgpack(json{{"no info", 1}}));
  ioBundle(broken, {singleLayout({kC0Core0, kC0Core1})});
  LogCapture cap;
  EXPECT_EQ(Model::create(files.save(broken), singleManual(), status), nullptr);
  EXPECT_EQ(status, StatusCode::Model_BrokenKVF);
  ASSERT_EQ(cap.texts(spdlog::level::err).size(), 1u);
  // Only the prefix naming variant 0 is fixed by the test.
  EXPECT_EQ(cap.texts(spdlog::level::err)[0].rfind("The model description of variant 0 is malformed: ", 0), 0u);
}

// What creation stores beside the descriptions: cache records, latency lists, the info
// line with the path as given, and the seams the accelerator reads.
TEST(ModelCreate, CacheRecordsLatenciesAndAcceleratorSeams) {
  Containers files;
  KvfBuilder kb = files.builder();
  // Cache kv has batch 0 designated in Single mode and batch 1 in Multi mode, on a bundle
  // configured for Single mode.
  ioBundle(kb, {singleLayout({kC0Core0, kC0Core1})})
      .cache("kv", CacheType::Batch, 4096,
             {{0, {designation(kC0Core0, 0x8000)}}, {1, {designation(kC0Core0, 0x9000, CoreMode::Multi)}}});
  ioBundle(kb, {singleLayout({kC0Core0, kC0Core1})});
  // One description chains n0 on bundle 0 into n1 on bundle 1 through t, so the model has two NPU
  // ops.
  kb.metadataFile(msgpack(document({"x"}, {"y"}, {{"x", {1, 1, 1, 64}}, {"y", {1, 1, 1, 10}}, {"t", {1, 1, 1, 10}}},
                                   {npuLayer("n0", {"x"}, {"t"}, 0), npuLayer("n1", {"t"}, {"y"}, 1)})));
  const std::string path = files.save(kb);
  // Creating from a relative path checks that the info line and getFilePath keep the path as
  // given.
  const std::string relative = std::filesystem::relative(path).string();

  ModelConfig config = singleManual();
  // Three early latencies for two NPU ops are cut to {5, 6}; the empty finish list is padded to
  // {0, 0}.
  config.early_latencies = {5, 6, 7};
  config.finish_latencies = {};
  LogCapture cap;
  StatusCode status = StatusCode::InternalError;
  auto impl = ModelImpl::create(relative, config, status);
  ASSERT_EQ(status, StatusCode::OK);
  EXPECT_EQ(cap.texts(spdlog::level::info), std::vector<std::string>{"Model constructed. (" + relative + ") "});
  EXPECT_EQ(impl->getFilePath(), relative);

  ASSERT_EQ(impl->getCacheRecords().size(), 1u);
  const CacheRecord& cache = impl->getCacheRecords()[0];
  EXPECT_EQ(cache.name, "kv");
  EXPECT_EQ(cache.cache_type, CacheType::Batch);
  EXPECT_EQ(cache.layer_hash, "08be5007b5629334");  // FNV-1a-64 of "kv"
  EXPECT_EQ(cache.size, 4096u);
  // Batch entries of another core mode were filtered away.
  EXPECT_EQ(cache.num_batches, 1u);
  ASSERT_EQ(cache.batches.size(), 1u);
  // The kept batch is the Single-mode one at index 0.
  EXPECT_EQ(cache.batches[0].index, 0u);

  EXPECT_EQ(impl->getModelConfig().early_latencies, (std::vector<uint64_t>{5, 6}));
  EXPECT_EQ(impl->getModelConfig().finish_latencies, (std::vector<uint64_t>{0, 0}));
  // Reads the second early latency, 6, before it is overwritten.
  EXPECT_EQ(impl->getEarlyLatency(1), 6u);
  // Index 1 is the last NPU op, so the update succeeds; index 2 is out of range and refused, and
  // reading index -1 gives 0.
  EXPECT_TRUE(impl->setLatency(1, 1500, 2500));
  EXPECT_EQ(impl->getEarlyLatency(1), 1500u);
  EXPECT_EQ(impl->getFinishLatency(1), 2500u);
  EXPECT_FALSE(impl->setLatency(2, 1, 1));
  EXPECT_EQ(impl->getFinishLatency(-1), 0u);

  EXPECT_EQ(impl->getNumNPUOps(), 2);
  EXPECT_EQ(impl->getCacheDesignations(0).size(), 1u);
  // A core's memory handle reads 0 until it is set.
  EXPECT_EQ(impl->getMemoryHandle(kC0Core1), 0);
  impl->setMemoryHandle(kC0Core1, 7);
  EXPECT_EQ(impl->getMemoryHandle(kC0Core1), 7);
  EXPECT_TRUE(impl->isTarget(kC0Core1));
  EXPECT_FALSE(impl->isTarget(CoreId{Cluster::Cluster1, Core::Core0}));
  EXPECT_EQ(impl->dispose(), StatusCode::OK);

  cap.clear();
  // A configuration with listed cores refuses setTargetCoreIds and logs the reason.
  EXPECT_FALSE(impl->setTargetCoreIds({kC0Core0}));
  EXPECT_EQ(cap.texts(spdlog::level::err), std::vector<std::string>{"setTargetCoreIds only allows AutoMode"});
  auto autoModel = ModelImpl::create(path, singleAuto(1), status);
  ASSERT_EQ(status, StatusCode::OK);
  // An auto configuration has no target cores until setTargetCoreIds assigns them.
  EXPECT_TRUE(autoModel->getTargetCoreIds().empty());
  EXPECT_TRUE(autoModel->setTargetCoreIds({kC0Core1}));
  EXPECT_TRUE(autoModel->isTarget(kC0Core1));
}

// Creation through the public form without a configuration: single mode on the eight
// local cores.
TEST(ModelCreate, DefaultConfiguration) {
  Containers files;
  KvfBuilder kb = files.builder();
  std::vector<CoreId> locals = localCores(Cluster::Cluster0);
  for (CoreId c : localCores(Cluster::Cluster1)) locals.push_back(c);
  ioBundle(kb, {singleLayout(locals)});
  StatusCode status = StatusCode::InternalError;
  // Creation without a configuration; the bundle designates all eight local cores, and the model
  // targets them in that order.
  auto model = Model::create(files.save(kb), status);
  ASSERT_EQ(status, StatusCode::OK);
  ASSERT_NE(model->getImpl(), nullptr);
  EXPECT_EQ(model->getImpl()->getTargetCoreIds(), locals);
  // Moving a Model leaves the source without an impl.
  Model moved = std::move(*model);
  EXPECT_EQ(model->getImpl(), nullptr);
  EXPECT_NE(moved.getImpl(), nullptr);
}

TEST(ModelCreate, CheckKvfWithoutBundles) {
  // A model with no bundles: checkKVF returns false and logs the missing bundle, then the
  // invalid-file line.
  kvf::Model empty(std::string{});
  EXPECT_EQ(errorsOf([&] { EXPECT_FALSE(checkKVF(empty)); }),
            (std::vector<std::string>{"No bundle in the KVF.", kInvalid}));
}

}  // namespace
}  // namespace norvalis
