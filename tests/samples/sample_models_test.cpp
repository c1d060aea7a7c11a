// The sample models: written by the sample writer, then read back through the library's own
// checks (loader, completeness, bundle and model descriptions, summary).

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "../../examples/sample_models.h"
#include "support/kvf_builder.h"
#include "vekton/description/model_desc.h"
#include "vekton/description/npu_op_desc.h"
#include "vekton/version.h"

namespace norvalis {
namespace {

using testing::KvfTempDir;

// Reduces a core to the OR of its cluster and core values; the sets below compare cores by this
// word.
uint32_t coreWord(CoreId id) { return static_cast<uint32_t>(id.cluster) | static_cast<uint32_t>(id.core); }

// Each test gets a fresh temporary directory holding both samples, written in SetUp. A failed
// write stops the test and shows the writer's error text.
class SampleModels : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(samples::writeSampleModels(dir.path(), error)) << error;
  }

  // Loads the sample and builds its bundle and model descriptions as model creation does.
  void describe(const std::string& name, kvf::Model& model, std::vector<NPUOpDesc>& ops,
                std::vector<ModelDesc>& descs) {
    // Loading, verification and the hardware check come first, in the same order as model
    // creation, before any description is built from the container.
    ASSERT_TRUE(model.load(dir.file(name), true)) << name;
    ASSERT_TRUE(model.verify());
    ASSERT_TRUE(model.isSupportedHardware());
    for (const auto& bundle : model.getBundles()) {
      StatusCode status = StatusCode::OK;
      // Each bundle becomes one NPUOpDesc; its constructor reports failure through `status`, which
      // starts as OK.
      ops.emplace_back(bundle, status);
      ASSERT_EQ(status, StatusCode::OK);
    }
    const auto& metadata = model.getMetadata();
    // With no metadata entries, one description is built with a null path. Otherwise there is one
    // description per metadata entry, each given its file path and every op.
    descs.resize(metadata.empty() ? 1 : metadata.size());
    for (size_t i = 0; i < descs.size(); ++i) {
      ASSERT_EQ(descs[i].init(metadata.empty() ? nullptr : &metadata[i].file_path, ops), StatusCode::OK);
    }
  }

  KvfTempDir dir;
};

// What model creation requires of a container in single-core mode: bundle 0 with inputs,
// outputs and a section binary, and every input, output and section placed on exactly the
// cores of the single-mode configurations.
TEST_F(SampleModels, ContainersAreCompleteAndPlacedOnEveryConfiguredCore) {
  // Both samples must pass the same checks; SCOPED_TRACE tags each failure with the file it came
  // from.
  for (const char* name : {"echo.kvf", "offload.kvf"}) {
    SCOPED_TRACE(name);
    kvf::Model model;
    ASSERT_TRUE(model.load(dir.file(name), true));
    EXPECT_EQ(model.getFormatVersion(), samples::kFormatVersion);
    ASSERT_EQ(model.getBundles().size(), 1u);
    const kvf::Bundle& b = model.getBundles()[0];
    ASSERT_EQ(b.getInputs().size(), 1u);
    ASSERT_EQ(b.getOutputs().size(), 1u);
    ASSERT_EQ(b.getSectionBinaries().size(), 1u);
    EXPECT_TRUE(b.getSectionBinaries()[0].is_in_kvf_file);

    // Collecting the configured cores into a set and comparing its size with sampleCores catches a
    // duplicated or missing core configuration.
    std::set<uint32_t> configured;
    for (const auto& c : b.getCoreConfigs()) {
      EXPECT_EQ(c.core_mode, static_cast<uint32_t>(CoreMode::Single));
      configured.insert(coreWord(c.core_id));
    }
    EXPECT_EQ(configured.size(), samples::sampleCores().size());
    // Every designation must be single-mode. Comparing the set of designated cores with the
    // configured set requires each input, output and section to be placed on exactly those cores.
    auto placed = [](const std::vector<kvf::SectionDesignation>& targets) {
      std::set<uint32_t> words;
      for (const auto& d : targets) {
        EXPECT_EQ(d.target.core_mode, static_cast<uint32_t>(CoreMode::Single));
        words.insert(coreWord(d.designatedCore()));
      }
      return words;
    };
    EXPECT_EQ(placed(b.getInputs()[0].targets), configured);
    EXPECT_EQ(placed(b.getOutputs()[0].targets), configured);
    EXPECT_EQ(placed(b.getSectionBinaries()[0].targets), configured);
  }
}

// The echo passes data through the simulated device: output at the input's address, with
// the same geometry, scale and copy plan, so reading it back inverts writing it.
TEST_F(SampleModels, EchoOutputMirrorsItsInput) {
  kvf::Model model;
  std::vector<NPUOpDesc> ops;
  std::vector<ModelDesc> descs;
  describe("echo.kvf", model, ops, descs);
  const kvf::Bundle& b = model.getBundles()[0];
  // For each placement k, the input and output share one address and neither is absolute, so the
  // output reads back the bytes the input wrote.
  for (size_t k = 0; k < b.getInputs()[0].targets.size(); ++k) {
    EXPECT_EQ(b.getInputs()[0].targets[k].address, b.getOutputs()[0].targets[k].address);
    EXPECT_FALSE(b.getInputs()[0].targets[k].is_absolute);
  }
  const ReposInfo& in = ops[0].mInputReposInfos.at(0);
  const ReposInfo& out = ops[0].mOutputReposInfos.at(0);
  EXPECT_EQ(in.pe_size, out.pe_size);
  EXPECT_EQ(in.hwc_indices, out.hwc_indices);
  // The two scales must be reciprocal, e.g. an input scale of 2 needs 0.5 on the output, so
  // dequantising the output undoes the input's quantisation.
  EXPECT_FLOAT_EQ(in.scale.scale * out.scale.scale, 1.0f);

  CoreTask task;
  StatusCode status = StatusCode::OK;
  // The sixth sample core serves as the whole core list, the second core list and the lead core,
  // which requires at least six sample cores.
  const std::vector<CoreId> cores{samples::sampleCores()[5]};
  task = ops[0].buildCoreTask(CoreMode::Single, cores, cores, cores[0], status);
  ASSERT_EQ(status, StatusCode::OK);
  // With input and output at the same address, the task's two address lists match, and there is
  // one address for the single input.
  EXPECT_EQ(task.inputAddresses, task.outputAddresses);
  EXPECT_EQ(task.inputAddresses.at(0).size(), 1u);

  ASSERT_EQ(descs.size(), 1u);
  // The echo is a single NPU op, and both its input and its output have the (height, width,
  // channel) shape from the sample constants.
  EXPECT_TRUE(descs[0].mIsSingleNPUOp);
  const std::vector<int64_t> shape{samples::kHeight, samples::kWidth, samples::kChannel};
  EXPECT_EQ(descs[0].mModelInputShapes, std::vector<std::vector<int64_t>>{shape});
  EXPECT_EQ(descs[0].mModelOutputShapes, std::vector<std::vector<int64_t>>{shape});
}

TEST_F(SampleModels, OffloadAddsOneHostLayerAfterTheBundle) {
  kvf::Model model;
  std::vector<NPUOpDesc> ops;
  std::vector<ModelDesc> descs;
  describe("offload.kvf", model, ops, descs);
  ASSERT_EQ(descs.size(), 1u);
  const ModelDesc& d = descs[0];
  // Offload yields two op descriptions. The bundle is both the first and the last supported one.
  // The host layer after it is unsupported, multiplies by a one-element constant, takes the
  // bundle's outputs as its inputs, and supplies the model output "scale".
  EXPECT_FALSE(d.mIsSingleNPUOp);
  ASSERT_EQ(d.mOpDescs.size(), 2u);
  EXPECT_EQ(d.getFirstSupportedOpDesc(), &d.mOpDescs[0]);
  EXPECT_EQ(d.getLastSupportedOpDesc(), &d.mOpDescs[0]);
  const OpDesc& host = d.mOpDescs[1];
  EXPECT_TRUE(host.mIsUnsupported);
  EXPECT_EQ(fromString(host.mLayerType), OpDescType::MultiplyConstant);
  EXPECT_EQ(host.mInputList, ops[0].mOutputNames);
  ASSERT_TRUE(host.mConstant.defined());
  EXPECT_EQ(host.mConstant.numel(), 1);
  EXPECT_EQ(d.mModelOutputList, std::vector<std::string>{"scale"});
  const std::vector<int64_t> shape{samples::kHeight, samples::kWidth, samples::kChannel};
  EXPECT_EQ(d.mModelOutputShapes, std::vector<std::vector<int64_t>>{shape});
}

TEST_F(SampleModels, SummariesDescribeBothSamples) {
  const std::string echo = getModelSummary(dir.file("echo.kvf"));
  const std::string offload = getModelSummary(dir.file("offload.kvf"));
  ASSERT_FALSE(echo.empty());
  ASSERT_FALSE(offload.empty());
  // Each summary must show something specific to its sample: a shape printed as a tuple for the
  // echo, and the host layer's type for offload.
  EXPECT_NE(echo.find("(4, 8, 64)"), std::string::npos) << echo;
  EXPECT_NE(offload.find("MultiplyConstant"), std::string::npos) << offload;
}

TEST(SampleValues, EchoExpectedIsTheInt8Quantisation) {
  struct Case {
    float x, expected;
  };
  for (const Case& c : {Case{0.0f, 0.0f}, Case{1.0f, 1.0f}, Case{0.04f, 0.03125f}, Case{-0.05f, -0.0625f}, Case{-0.015625f, 0.0f},
                        Case{10.0f, 127.0f / 32}, Case{-10.0f, -4.0f}}) {
    EXPECT_FLOAT_EQ(samples::echoExpected(c.x), c.expected) << c.x;
  }
}

// A directory that cannot take the files is reported, naming the first file.
TEST(SampleWriter, RefusesAMissingDirectory) {
  std::string error;
  // The directory does not exist, so the first file the writer tries fails, and the error must
  // name echo.kvf.
  EXPECT_FALSE(samples::writeSampleModels("/nonexistent-dir-for-samples", error));
  EXPECT_NE(error.find("echo.kvf"), std::string::npos);
}

}  // namespace
}  // namespace norvalis
