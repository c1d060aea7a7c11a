// runModel over layer graphs around the echo bundle (served by the test), the memory-format
// guess of NPU layers and the per-layer dump.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "model/run/run_fixture.h"
#include "support/log_capture.h"
#include "support/resource_count.h"
#include "tessark/tensor.h"

namespace norvalis {
namespace {

using namespace norvalis::testing;
using nlohmann::json;
using samples::kChannel;
using samples::kHeight;
using samples::kWidth;

const json kShape = json::array({1, kHeight, kWidth, kChannel});
const std::vector<double> kConstant = {0.5, -1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15.25};

json hostLayer(const std::string& name, const std::string& type, std::vector<std::string> inputs,
               std::vector<std::string> remove, json extra = json::object()) {
  json layer = {{"layerName", name},
                {"layerType", type},
                {"inputList", inputs},
                {"outputList", json::array({name})},
                {"isUnsupported", true},
                {"removeActList", remove},
                {"srcShape", kShape}};
  for (auto& [key, value] : extra.items()) layer[key] = value;
  return layer;
}

json npuLayer(const std::string& input, const std::string& output, std::vector<std::string> remove) {
  return {{"layerName", "npu"},
          {"layerType", "DeepLearning"},
          {"inputList", json::array({input})},
          {"outputList", json::array({output})},
          {"isUnsupported", false},
          {"bundleIndex", 0},
          {"removeActList", remove},
          {"srcShape", json::array({-1})}};
}

// host "block/pre" (+0.25) -> NPU echo ("npu/out") -> host "post" (x2), and a host constant
// of shape [1, 16] as a second model output. `post` overrides the last host layer.
json graph(std::optional<json> post = std::nullopt, const std::string& preName = "block/pre") {
  json doc = json::object();
  doc["info"] = {{"layerOrder", json::array({preName, "npu", "post", "const"})},
                 {"modelInputList", json::array({"input"})},
                 {"modelOutputList", json::array({"post", "const"})},
                 {"srcShapeMap",
                  {{"input", kShape}, {preName, kShape}, {"npu/out", kShape}, {"post", kShape}, {"const", {1, 16}}}}};
  doc[preName] = hostLayer(preName, "AddingConstant", {"input"}, {"input"},
                           {{"constant", json::array({0.25})}, {"is_const_second", true}});
  doc["npu"] = npuLayer(preName, "npu/out", {preName});
  doc["post"] = post ? *post
                     : hostLayer("post", "MultiplyConstant", {"npu/out"}, {"npu/out"},
                                 {{"constant", json::array({2.0})}, {"is_const_second", true}});
  doc["const"] = hostLayer("const", "InputConstant", {}, {},
                           {{"constant", kConstant}, {"constant_shape", json::array({1, 16})}});
  return doc;
}

std::string saveGraph(const KvfTempDir& dir, const std::string& name, const json& doc) {
  kvf::Model model;
  model.setVersions(samples::kFormatVersion, samples::kCompilerVersion, kvf::HardwareVersion::Kelta2);
  model.setBundles({samples::echoBundle(model.getWorkingDirectory() + "/imem.bin")});
  kvf::Metadatum description;
  description.payload = json::to_msgpack(doc);
  model.setMetadata({description});
  const std::string path = dir.file(name);
  EXPECT_TRUE(model.save(path, samples::kFormatVersion));
  return path;
}

// Values on the quantisation grid that stay on it through +0.25: the echo returns them exactly.
tessark::Tensor gridInput(std::vector<int64_t> shape) {
  tessark::Tensor t(shape.data(), static_cast<int>(shape.size()), tessark::ScalarType::float32);
  auto* p = static_cast<float*>(t.data());
  for (int64_t i = 0; i < t.numel(); ++i) p[i] = static_cast<float>(i % 181 - 100) / 32.0f;
  return t;
}

const float* floatsOf(const tessark::Tensor& t) { return static_cast<const float*>(t.data()); }

// Pool usage and the server's task log both start empty for this model, so the counts checked at
// the end belong to this one run.
TEST(RunModel, RunsHostNPUAndHostLayersPassingTensorsByName) {
  KvfTempDir dir;
  ServedModel served(saveGraph(dir, "graph.kvf", graph()), ModelConfig());
  ASSERT_TRUE(served.model);
  const tessark::Tensor input = gridInput({2, kHeight, kWidth, kChannel});
  // Snapshot taken before the run, so the final check shows that the run handed back every pool
  // buffer it took, whatever the pool held at load.
  const auto inUse = served.model->getMemoryPool().buffersInUse();

  // Status starts at a non-OK value, so the assertion proves runModel itself wrote OK.
  StatusCode status = StatusCode::InternalError;
  const std::vector<tessark::Tensor> out = served.model->runModel({input}, 0, 0, status);
  ASSERT_EQ(status, StatusCode::OK);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].dtype(), tessark::ScalarType::float32);
  EXPECT_EQ(out[0].shape(), input.shape());
  for (int64_t i = 0; i < input.numel(); ++i) {
    // Worked example: item 0 is -3.125, "block/pre" gives -2.875, the echo returns it unchanged
    // and "post" gives -5.75; exact equality holds because every step stays on the 1/32 grid.
    ASSERT_EQ(floatsOf(out[0])[i], (floatsOf(input)[i] + 0.25f) * 2.0f) << i;
  }
  // The constant [1, 16] is stretched to the batch.
  EXPECT_EQ(out[1].shape(), (std::vector<int64_t>{2, 16}));
  // The stretched tensor is made contiguous so that b * 16 + k addresses element k of item b
  // whatever layout the stretch produced.
  const tessark::Tensor constant = out[1].contiguous();
  for (int64_t b = 0; b < 2; ++b) {
    for (size_t k = 0; k < kConstant.size(); ++k) EXPECT_EQ(floatsOf(constant)[b * 16 + k], kConstant[k]);
  }
  // One NPU task per item, on op 0, in HWC; every buffer back in the pool.
  const std::vector<SeenTask> tasks = served.server.seen();
  // Batch 2 gives two tasks, one per item, as the comment above says.
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0].npu_op_idx, 0);
  EXPECT_EQ(tasks[0].seq.isCHW, 0);
  EXPECT_EQ(served.model->getMemoryPool().buffersInUse(), inUse);
}

// The sample offload model is used unchanged here, with a channel-first input and no custom graph.
TEST(RunModel, ChannelFirstInputRunsWithAWarningAndGivesHWCResults) {
  SampleFiles samples;  // offload.kvf: NPU echo, then x2
  ServedModel served(samples.offload(), ModelConfig());
  ASSERT_TRUE(served.model);
  // Channel-first input [1, C, H, W]; guessMemoryFormat matches it against the first NPU input's
  // CHW order.
  const tessark::Tensor input = gridInput({1, kChannel, kHeight, kWidth});
  LogCapture log;
  StatusCode status = StatusCode::InternalError;
  const std::vector<tessark::Tensor> out = served.model->runModel({input}, 0, 0, status);
  ASSERT_EQ(status, StatusCode::OK);
  // Exactly one warning line is expected, so the warning is issued once per run, not once per item
  // or layer.
  EXPECT_EQ(log.texts(spdlog::level::warn),
            std::vector<std::string>{"CHW input is not expected for KVF with CPU offloading."});
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(out[0].shape(), (std::vector<int64_t>{1, kHeight, kWidth, kChannel}));
  for (int64_t c = 0; c < kChannel; ++c) {
    for (int64_t y = 0; y < kHeight; ++y) {
      for (int64_t x = 0; x < kWidth; ++x) {
        const float in = floatsOf(input)[(c * kHeight + y) * kWidth + x];
        // The CHW index (c * H + y) * W + x must land at the HWC index (y * W + x) * C + c
        // doubled, so the result is transposed back to HWC as well as scaled.
        ASSERT_EQ(floatsOf(out[0])[(y * kWidth + x) * kChannel + c], in * 2.0f);
      }
    }
  }
  // The NPU task is flagged channel-first even though the returned tensor is HWC.
  EXPECT_EQ(served.server.seen().at(0).seq.isCHW, 1);
}

TEST(RunModel, FailuresGiveAnEmptyResultAndTheirStatus) {
  KvfTempDir dir;
  struct Row {
    const char* name;
    json doc;
    std::vector<int64_t> shape;
    TaskServer::Reply reply;
    StatusCode expected;
    std::vector<std::string> errors;  // empty: not compared
  };
  const Row rows[] = {
      {"input fits neither order", graph(), {1, kHeight, kChannel, kWidth}, TaskServer::Reply::Echo,
       StatusCode::Model_ShapeMismatched,
       {"Shape of \"block/pre\" is neither HWC nor CHW. [4, 64, 8] vs. [4, 8, 64]."}},
      {"the NPU task fails", graph(), {1, kHeight, kWidth, kChannel}, TaskServer::Reply::Fail,
       StatusCode::Model_NotAlive, {}},
      {"a host layer fails", graph(hostLayer("post", "MultiplyConstant", {"npu/out"}, {"npu/out"})),
       {1, kHeight, kWidth, kChannel}, TaskServer::Reply::Echo, StatusCode::Model_PredictError, {}},
      {"a tensor removed before a later layer reads it",
       graph(hostLayer("post", "MultiplyConstant", {"block/pre"}, {},
                       {{"constant", json::array({2.0})}, {"is_const_second", true}})),
       {1, kHeight, kWidth, kChannel}, TaskServer::Reply::Echo, StatusCode::Model_BrokenKVF,
       {"Tensor \"block/pre\" is not available."}},
  };
  // Each row saves its own numbered file, so rows never reuse a model file.
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ServedModel served(saveGraph(dir, "g" + std::to_string(n++) + ".kvf", row.doc), ModelConfig());
    ASSERT_TRUE(served.model);
    // The policy captures the row by reference; that is valid because rows outlives the
    // ServedModel built in each iteration.
    served.server.setPolicy([&row](size_t) { return row.reply; });
    const auto inUse = served.model->getMemoryPool().buffersInUse();
    LogCapture log;
    // Status starts at OK so each expected failure code must have been written by runModel.
    StatusCode status = StatusCode::OK;
    const std::vector<tessark::Tensor> out = served.model->runModel({gridInput(row.shape)}, 0, 0, status);
    EXPECT_EQ(status, row.expected);
    // A failure yields no tensors at all, never a partial list.
    EXPECT_TRUE(out.empty());
    if (!row.errors.empty()) {
      EXPECT_EQ(log.texts(spdlog::level::err), row.errors);
    }
    // Even a failed run returns every pool buffer it took.
    EXPECT_EQ(served.model->getMemoryPool().buffersInUse(), inUse);
  }
}

TEST(GuessMemoryFormat, TellsHWCFromCHWAgainstTheFirstInput) {
  // The reference shape of the first input is height 224, width 224, channel 3; each row's tensor
  // is judged against it.
  BufferInfo info;
  info.original_height = 224;
  info.original_width = 224;
  info.original_channel = 3;
  struct Row {
    std::vector<int64_t> shape;
    uint32_t maxHeight;
    std::optional<MemoryFormat> expected;
    std::vector<std::string> warnings;
    std::vector<std::string> errors;
  };
  const std::string chw = "CHW input is not expected for KVF with CPU offloading.";
  const std::string neither = "Shape of \"in\" is neither HWC nor CHW. ";
  // Rows show that the non-batch dims must equal [H, W, C] or [C, H, W]; with max_height 0 a
  // height of 448 is refused, with 896 it is accepted in both orders. In the last row a rank-3
  // shape is refused although its printed dims equal the expected ones, so rank alone decides it.
  const Row rows[] = {
      {{1, 224, 224, 3}, 0, MemoryFormat::HWC, {}, {}},
      {{1, 3, 224, 224}, 0, MemoryFormat::CHW, {chw}, {}},
      {{1, 224, 3, 224}, 0, std::nullopt, {}, {neither + "[224, 3, 224] vs. [224, 224, 3]."}},
      {{1, 448, 224, 3}, 0, std::nullopt, {}, {neither + "[448, 224, 3] vs. [224, 224, 3]."}},
      {{1, 448, 224, 3}, 896, MemoryFormat::HWC, {}, {}},
      {{1, 3, 448, 224}, 896, MemoryFormat::CHW, {chw}, {}},
      {{224, 224, 3}, 0, std::nullopt, {}, {neither + "[224, 224, 3] vs. [224, 224, 3]."}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.shape));
    // info is shared across rows, so max_height must be reset every time.
    info.max_height = row.maxHeight;
    std::vector<int64_t> shape = row.shape;
    const tessark::Tensor t(shape.data(), static_cast<int>(shape.size()), tessark::ScalarType::float32);
    LogCapture log;
    // Preset to HWC; format is compared only when the call succeeds, so whatever a failing call
    // leaves there is never inspected.
    MemoryFormat format = MemoryFormat::HWC;
    const bool ok = guessMemoryFormat(t, info, "in", format);
    EXPECT_EQ(ok, row.expected.has_value());
    if (row.expected) {
      EXPECT_EQ(format, *row.expected);
    }
    EXPECT_EQ(log.texts(spdlog::level::warn), row.warnings);
    EXPECT_EQ(log.texts(spdlog::level::err), row.errors);
  }
}

// ---- VEKTON_DEV_DUMP_LAYER_BIN -------------------------------------------------------------

// Runs in a fresh working directory with the flag set to `flag` (unset for nullopt).
class DumpRun {
 public:
  // The constructor leaves the process inside a fresh temp dir so the dump's relative "layer/..."
  // paths land there, and it records the old directory and old flag value so the destructor can
  // put both back.
  explicit DumpRun(std::optional<std::string> flag) {
    char buf[PATH_MAX];
    // If getcwd fails, mOld is empty and the destructor's chdir check fails instead of silently
    // staying in the deleted directory.
    mOld = getcwd(buf, sizeof buf) != nullptr ? buf : "";
    EXPECT_EQ(chdir(mDir.path().c_str()), 0);
    if (const char* old = std::getenv("VEKTON_DEV_DUMP_LAYER_BIN")) mOldFlag = old;
    if (flag) {
      setenv("VEKTON_DEV_DUMP_LAYER_BIN", flag->c_str(), 1);
    } else {
      unsetenv("VEKTON_DEV_DUMP_LAYER_BIN");
    }
  }
  // The flag is restored before the directory, the reverse of the set-up order; the chdir back
  // must happen here because mDir is destroyed only after this body runs.
  ~DumpRun() {
    if (mOldFlag) {
      setenv("VEKTON_DEV_DUMP_LAYER_BIN", mOldFlag->c_str(), 1);
    } else {
      unsetenv("VEKTON_DEV_DUMP_LAYER_BIN");
    }
    EXPECT_EQ(chdir(mOld.c_str()), 0);
  }
  std::string path(const std::string& rel) const { return mDir.file(rel); }
  // The files in layer/, by name.
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    // With an error_code, a missing layer/ directory yields an empty iterator instead of an
    // exception, so files() returns an empty list.
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(mDir.file("layer"), ec)) {
      names.push_back(e.path().filename().string());
    }
    // Sorted so comparisons do not depend on directory iteration order.
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  // Declared first, so the temp dir exists before the constructor body chdirs into it and outlives
  // the destructor body that leaves it.
  KvfTempDir mDir;
  std::string mOld;
  std::optional<std::string> mOldFlag;
};

// Raw float32 bytes as written by the dump; a trailing partial group of fewer than 4 bytes is
// dropped by the integer division.
std::vector<float> readFloats(const std::string& path) {
  const std::vector<uint8_t> bytes = readFileBytes(path);
  std::vector<float> out(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

TEST(LayerDump, WritesEveryLayerResultUnderItsNameOwnerOnly) {
  KvfTempDir models;
  // The first host layer's name holds a slash and a NUL: neither reaches the file system.
  const std::string preName = std::string("block/pre\0x", 11);
  const std::string path = saveGraph(models, "graph.kvf", graph(std::nullopt, preName));
  ServedModel served(path, ModelConfig());
  ASSERT_TRUE(served.model);
  const tessark::Tensor input = gridInput({2, kHeight, kWidth, kChannel});

  // The flag is set only after the model is loaded, and the dump still happens.
  DumpRun run("1");
  // layer/ is created up front because, as the next test shows, the dump does not create it.
  ASSERT_EQ(mkdir(run.path("layer").c_str(), 0700), 0);
  LogCapture log;
  StatusCode status = StatusCode::InternalError;
  // Only the count of results matters here; the tensors are discarded and the dump files checked
  // instead.
  ASSERT_EQ(served.model->runModel({input}, 0, 0, status).size(), 2u);
  ASSERT_EQ(status, StatusCode::OK);

  // The slash becomes an underscore and the NUL is dropped: "block/pre\0x" gives "block_prex.bin"
  // and "npu/out" gives "npu_out.bin"; the constant layer is dumped too.
  EXPECT_EQ(run.files(), (std::vector<std::string>{"block_prex.bin", "const.bin", "npu_out.bin", "post.bin"}));
  // Only NPU outputs are announced, at error level.
  EXPECT_EQ(log.texts(spdlog::level::err), std::vector<std::string>{"saving npu_out..."});
  for (const std::string& name : run.files()) {
    struct stat st{};
    ASSERT_EQ(stat(run.path("layer/" + name).c_str(), &st), 0);
    // Each file is owner read/write only, whatever the process umask would otherwise allow.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  const std::vector<float> pre = readFloats(run.path("layer/block_prex.bin"));
  const std::vector<float> npu = readFloats(run.path("layer/npu_out.bin"));
  const std::vector<float> post = readFloats(run.path("layer/post.bin"));
  // With batch 2 each file holds both items, i.e. input.numel() floats.
  ASSERT_EQ(pre.size(), static_cast<size_t>(input.numel()));
  ASSERT_EQ(npu.size(), pre.size());
  ASSERT_EQ(post.size(), pre.size());
  for (size_t i = 0; i < pre.size(); ++i) {
    ASSERT_EQ(pre[i], floatsOf(input)[i] + 0.25f);
    ASSERT_EQ(npu[i], pre[i]);
    ASSERT_EQ(post[i], pre[i] * 2.0f);
  }
  // The constant as the layer gave it, before it was stretched to the batch.
  EXPECT_EQ(readFloats(run.path("layer/const.bin")), std::vector<float>(kConstant.begin(), kConstant.end()));

  // A later run overwrites the files.
  ASSERT_EQ(served.model->runModel({gridInput({1, kHeight, kWidth, kChannel})}, 0, 0, status).size(), 2u);
  // Batch 1 halves post.bin, which shows the file was truncated and rewritten, not appended to.
  EXPECT_EQ(readFloats(run.path("layer/post.bin")).size(), post.size() / 2);
}

TEST(LayerDump, WithoutTheDirectoryEveryFileFailsAndTheRunSucceeds) {
  SampleFiles samples;
  ServedModel served(samples.offload(), ModelConfig());
  ASSERT_TRUE(served.model);
  // No layer/ directory is made here, so every open fails.
  DumpRun run("1");
  LogCapture log;
  StatusCode status = StatusCode::InternalError;
  EXPECT_EQ(served.model->runModel({gridInput({1, kHeight, kWidth, kChannel})}, 0, 0, status).size(), 1u);
  EXPECT_EQ(status, StatusCode::OK);
  // The NPU announcement still comes first, then one open failure per dumped layer of the sample:
  // its NPU output and its "scale" layer.
  EXPECT_EQ(log.texts(spdlog::level::err),
            (std::vector<std::string>{"saving npu_out...", "Failed to open file, layer/npu_out.bin",
                                      "Failed to open file, layer/scale.bin"}));
}

TEST(LayerDump, AFileThatCannotTakeItsBytesIsAnErrorLineAndTheRunSucceeds) {
  SampleFiles samples;
  ServedModel served(samples.offload(), ModelConfig());
  ASSERT_TRUE(served.model);
  DumpRun run("1");
  ASSERT_EQ(mkdir(run.path("layer").c_str(), 0700), 0);
  // Opening /dev/full through the symlink succeeds but any write to it fails with ENOSPC, so only
  // the write path of scale.bin fails.
  ASSERT_EQ(symlink("/dev/full", run.path("layer/scale.bin").c_str()), 0);
  LogCapture log;
  // Snapshot taken immediately before runModel, so the final check concerns only what this run
  // left behind.
  const ResourceCount before;
  StatusCode status = StatusCode::InternalError;
  EXPECT_EQ(served.model->runModel({gridInput({1, kHeight, kWidth, kChannel})}, 0, 0, status).size(), 1u);
  EXPECT_EQ(status, StatusCode::OK);
  // npu_out.bin is written normally; scale.bin fails only at the write, with no open error.
  EXPECT_EQ(log.texts(spdlog::level::err),
            (std::vector<std::string>{"saving npu_out...", "Failed to write file, layer/scale.bin"}));
  EXPECT_EQ(before.leftOver(), std::vector<std::string>{});  // the failed file's descriptor included
}

TEST(LayerDump, NothingIsWrittenWhileTheFlagIsOff) {
  SampleFiles samples;
  ServedModel served(samples.offload(), ModelConfig());
  ASSERT_TRUE(served.model);
  // "0", the empty string and an unset variable are each checked with one model reused across all
  // three.
  for (const std::optional<std::string>& flag : {std::optional<std::string>("0"), std::optional<std::string>(""),
                                                 std::optional<std::string>()}) {
    SCOPED_TRACE(flag.value_or("unset"));
    DumpRun run(flag);
    // layer/ exists, so an empty listing can only be due to the flag.
    ASSERT_EQ(mkdir(run.path("layer").c_str(), 0700), 0);
    LogCapture log;
    StatusCode status = StatusCode::InternalError;
    EXPECT_EQ(served.model->runModel({gridInput({1, kHeight, kWidth, kChannel})}, 0, 0, status).size(), 1u);
    EXPECT_EQ(status, StatusCode::OK);
    EXPECT_TRUE(run.files().empty());
    EXPECT_TRUE(log.texts(spdlog::level::err).empty());
  }
}

}  // namespace
}  // namespace norvalis
