#pragma once

// The layer graph of one model variant, read from its model-description document
// (MessagePack) or synthesised for a single-bundle container.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vekton/host_ops/op_desc.h"
#include "vekton/types.h"

namespace norvalis {

// How the model description reaches the NPU bundle descriptions it completes: it reads
// the geometry of each bundle's inputs and outputs and hands each bundle the names and
// output shapes of its layer.
class NPUOpAccess {
 public:
  virtual ~NPUOpAccess() = default;
  virtual size_t count() const = 0;
  virtual std::vector<BufferInfo> inputBufferInfos(size_t op) const = 0;
  virtual std::vector<BufferInfo> outputBufferInfos(size_t op) const = 0;
  virtual void setLayerTensors(size_t op, std::vector<std::vector<int64_t>> outputShapes,
                               const std::vector<std::string>& inputNames,
                               const std::vector<std::string>& outputNames) = 0;
  virtual const std::vector<std::vector<int64_t>>& outputShapes(size_t op) const = 0;
};

// NPUOpAccess over a list of bundle descriptions with the members `mInputReposInfos`,
// `mOutputReposInfos` (records with a `buffer_info`), `mOutputShapes`, `mInputNames` and
// `mOutputNames`.
template <class Op>
class NPUOpList final : public NPUOpAccess {
 public:
  explicit NPUOpList(std::vector<Op>& ops) : mOps(ops) {}

  size_t count() const override { return mOps.size(); }
  std::vector<BufferInfo> inputBufferInfos(size_t op) const override { return infos(mOps[op].mInputReposInfos); }
  std::vector<BufferInfo> outputBufferInfos(size_t op) const override { return infos(mOps[op].mOutputReposInfos); }
  void setLayerTensors(size_t op, std::vector<std::vector<int64_t>> outputShapes,
                       const std::vector<std::string>& inputNames,
                       const std::vector<std::string>& outputNames) override {
    mOps[op].mOutputShapes = std::move(outputShapes);
    mOps[op].mInputNames = inputNames;
    mOps[op].mOutputNames = outputNames;
  }
  const std::vector<std::vector<int64_t>>& outputShapes(size_t op) const override { return mOps[op].mOutputShapes; }

 private:
  template <class Records>
  static std::vector<BufferInfo> infos(const Records& records) {
    std::vector<BufferInfo> out;
    out.reserve(records.size());
    for (const auto& r : records) out.push_back(r.buffer_info);
    return out;
  }

  std::vector<Op>& mOps;
};

// The description of a single-bundle model whose inputs and outputs have the given
// geometries: one NPU layer "model" of type "DeepLearning".
nlohmann::json synthesizeDescription(const std::vector<BufferInfo>& inputs, const std::vector<BufferInfo>& outputs);

// `auto`: the document type is complete only in the units that read documents.
template <class Op>
auto synthesizeDescription(const Op& op) {
  const auto collect = [](const auto& records) {
    std::vector<BufferInfo> out;
    for (const auto& r : records) out.push_back(r.buffer_info);
    return out;
  };
  return synthesizeDescription(collect(op.mInputReposInfos), collect(op.mOutputReposInfos));
}

class ModelDesc {
 public:
  ModelDesc() = default;
  // The layer pointers point into mOpDescs: a copy would keep pointing into the source.
  ModelDesc(const ModelDesc&) = delete;
  ModelDesc& operator=(const ModelDesc&) = delete;
  ModelDesc(ModelDesc&&) = default;
  ModelDesc& operator=(ModelDesc&&) = default;

  // Reads the document at `*descFilePath`, or synthesises it from the only bundle when
  // `descFilePath` is null, and completes the bundle descriptions of its NPU layers.
  // OK, Model_FailedToOpenModelDescFile, Model_BrokenKVF or a layer record's status. A
  // document of the wrong form raises the JSON library's error.
  StatusCode init(const std::string* descFilePath, NPUOpAccess& npuOps);
  template <class Op>
  StatusCode init(const std::string* descFilePath, std::vector<Op>& npuOps) {
    NPUOpList<Op> access(npuOps);
    return init(descFilePath, access);
  }
  // init for model variant `variant`, with a malformed document logged and reported as
  // Model_BrokenKVF instead of raised.
  StatusCode initVariant(size_t variant, const std::string* descFilePath, NPUOpAccess& npuOps);
  template <class Op>
  StatusCode initVariant(size_t variant, const std::string* descFilePath, std::vector<Op>& npuOps) {
    NPUOpList<Op> access(npuOps);
    return initVariant(variant, descFilePath, access);
  }

  OpDesc* getFirstSupportedOpDesc() const { return mFirstSupportedOpDesc; }
  OpDesc* getLastSupportedOpDesc() const { return mLastSupportedOpDesc; }

  // Do the user's input shapes fit this variant? `memoryFormat` is HWC (0) or CHW (1).
  template <class Format>
  bool doesInputShapeMatch(const std::vector<std::vector<int64_t>>& shapes, Format memoryFormat) const {
    return doesInputShapeMatchFormat(shapes, static_cast<uint32_t>(memoryFormat));
  }
  bool doesInputShapeMatchFormat(const std::vector<std::vector<int64_t>>& shapes, uint32_t memoryFormat) const;

  std::string mDescFilePath;
  std::vector<std::string> mModelInputList;
  std::vector<std::string> mModelOutputList;
  std::vector<std::vector<int64_t>> mModelInputShapes;
  std::vector<std::vector<int64_t>> mSrcInputShapes;
  std::vector<std::vector<int64_t>> mModelOutputShapes;
  std::vector<OpDesc> mOpDescs;
  OpDesc* mFirstSupportedOpDesc = nullptr;
  OpDesc* mLastSupportedOpDesc = nullptr;
  bool mIsSingleNPUOp = false;
};

// Layer graph dump (graphviz text), written by init when VEKTON_DEV_DUMP_GRAPH is set.
// The node of one layer: five lines, numbered index + 1.
std::string writeGraphNode(const OpDesc& op, const std::string& type, size_t index);
// Writes `text` to `path` (created with mode 0600, or truncated).
void writeFile(const std::string& path, const std::string& text);
// Low 24 bits of MurmurHash64A(type, seed 0xc70f6907).
uint32_t layerColour(const std::string& type);

}  // namespace norvalis
