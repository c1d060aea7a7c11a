// Models with CPU-offload layers: the variant's layer graph walked in order, host layers on
// the host and NPU layers on the NPU, tensors passed from layer to layer by name.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "basekit/log.h"
#include "basekit/logging.h"
#include "vekton/host_ops/op_desc.h"
#include "vekton/model/model_impl.h"

namespace norvalis {

namespace {

// d fits the reference r when equal to it, or a multiple of it when a maximum is set.
bool fits(int64_t d, uint32_t r, uint32_t max) {
  // An exact match always fits, whatever max is; with max 0 this is the only way to fit.
  if (d == static_cast<int64_t>(r)) return true;
  // With a maximum set, any multiple of r fits. For example d=448, r=224, max=448 is true, and so
  // is d=672, because max is never compared with d. An r of 0 is refused before the modulo.
  return max != 0 && r != 0 && d % static_cast<int64_t>(r) == 0;
}

// The file of one dumped tensor, "layer/" plus the name with "/" made "_" and NUL dropped,
// so that no tensor name can leave the directory.
std::string dumpPath(const std::string& name) {
  std::string path = "layer/";
  path.reserve(path.size() + name.size());
  for (char c : name) {
    if (c == '\0') continue;
    // For example the name "enc/conv1" gives "layer/enc_conv1". The path is relative, so the file
    // goes under a layer folder in the working directory, which must already exist, since open
    // does not create directories.
    path.push_back(c == '/' ? '_' : c);
  }
  return path;
}

// Writes the elements of `tensor` in row-major order, 4 bytes each, to `path` + ".bin",
// created readable by the owner only (the dump holds user data in clear).
StatusCode dumpTensor(const tessark::Tensor& tensor, std::string path) {
  path += ".bin";
  // contiguous() gives data() one row-major block. An undefined tensor is passed through unchanged
  // and produces an empty file.
  const tessark::Tensor compact = tensor.defined() ? tensor.contiguous() : tensor;
  if (tensor.defined() && !compact.defined()) return StatusCode::Model_FailedToSaveTensor;
  // O_TRUNC overwrites a dump of the same name from an earlier layer or run. The mode argument
  // applies only when the file is newly created.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) {
    SPDLOG_ERROR("Failed to open file, {}", path);
    return StatusCode::Model_FailedToSaveTensor;
  }
  const auto* bytes = static_cast<const char*>(compact.defined() ? compact.data() : nullptr);
  // The byte count is elements times item size. For example a float32 tensor of shape [1,4,4,3]
  // has 48 elements and gives 192 bytes.
  size_t left = compact.defined() ? static_cast<size_t>(compact.numel()) * compact.itemsize() : 0;
  // write may accept fewer bytes than asked, so the loop advances the pointer until nothing is
  // left.
  while (left > 0) {
    const ssize_t n = ::write(fd, bytes, left);
    // A call interrupted by a signal is retried. Any other error, or a write of zero bytes, ends
    // the loop with bytes left, and that is reported after close.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes += n;
    left -= static_cast<size_t>(n);
  }
  // close runs on every path after a successful open. A failed close counts as a failure even when
  // every byte was written.
  if (::close(fd) != 0 || left > 0) {
    SPDLOG_ERROR("Failed to write file, {}", path);
    return StatusCode::Model_FailedToSaveTensor;
  }
  return StatusCode::OK;
}

}  // namespace

// Extents 1 to 3 are checked against the reference sizes, extent 0 being the batch. HWC is tried
// first, so a shape that fits both orders, such as [1,8,8,8] against 8, 8, 8, is taken as HWC.
// format is written only when true is returned.
bool guessMemoryFormat(const tessark::Tensor& tensor, const BufferInfo& info, const std::string& name,
                       MemoryFormat& format) {
  const std::vector<int64_t>& s = tensor.shape();
  // A shape with fewer than four extents cannot be checked and is refused.
  if (s.size() < 4) {
    SPDLOG_ERROR("Shape of \"{}\" is neither HWC nor CHW. [{}] vs. [{}, {}, {}].", name, fmt::join(s, ", "),
                 info.original_height, info.original_width, info.original_channel);
    return false;
  }
  if (fits(s[1], info.original_height, info.max_height) && fits(s[2], info.original_width, info.max_width) &&
      fits(s[3], info.original_channel, info.max_channel)) {
    format = MemoryFormat::HWC;
    return true;
  }
  // For example [2,3,224,224] against height 224, width 224, channel 3 fails the HWC test above
  // and passes here.
  if (fits(s[1], info.original_channel, info.max_channel) && fits(s[2], info.original_height, info.max_height) &&
      fits(s[3], info.original_width, info.max_width)) {
    SPDLOG_WARN("CHW input is not expected for KVF with CPU offloading.");
    format = MemoryFormat::CHW;
    return true;
  }
  SPDLOG_ERROR("Shape of \"{}\" is neither HWC nor CHW. [{}, {}, {}] vs. [{}, {}, {}].", name, s[1], s[2], s[3],
               info.original_height, info.original_width, info.original_channel);
  return false;
}

// variant indexes mModelDescs. On any failure status is set and an empty list is returned; on
// success status is OK.
std::vector<tessark::Tensor> ModelImpl::runModel(const std::vector<tessark::Tensor>& inputs, uint32_t cacheSize,
                                                 int variant, StatusCode& status) {
  if (variant < 0 || static_cast<size_t>(variant) >= mModelDescs.size()) {
    status = StatusCode::InternalError;
    return {};
  }
  const ModelDesc& desc = mModelDescs[static_cast<size_t>(variant)];
  // Inputs are paired by position with the variant's declared input names, so the counts must
  // match.
  if (inputs.size() != desc.mModelInputList.size() || inputs.empty() || inputs.front().ndim() == 0) {
    status = StatusCode::Model_ShapeMismatched;
    return {};
  }
  // The flag is read on each run.
  const bool dump = basekit::isEnvFlagSet("VEKTON_DEV_DUMP_LAYER_BIN");
  // The batch is the first input's leading extent, narrowed through int32_t. It is used only to
  // widen InputConstant results.
  const int64_t batch = static_cast<int32_t>(inputs.front().shape().front());

  std::map<std::string, tessark::Tensor> tensors;
  // If an input name is repeated, the last tensor given for it is kept.
  for (size_t i = 0; i < inputs.size(); ++i) tensors[desc.mModelInputList[i]] = inputs[i];

  // A layer without its own bundle index runs the NPU op after the last one used, starting from op
  // 0.
  int npuOpCounter = 0;
  for (const OpDesc& layer : desc.mOpDescs) {
    // A layer can read only names bound by the model inputs, or by earlier layers, and not yet
    // erased.
    std::vector<tessark::Tensor> layerInputs = gatherTensors(tensors, layer.mInputList, status);
    if (status != StatusCode::OK) return {};

    if (layer.mIsUnsupported) {
      tessark::Tensor result = layer.runCPU(layerInputs, status);
      if (status != StatusCode::OK) return {};
      tessark::Tensor stored = result;
      // A constant's leading extent is replaced with the batch. For example, a constant of shape
      // [1,16] with batch 4 is stored as [4,16].
      if (layer.mLayerType == "InputConstant" && result.ndim() > 0) {
        std::vector<int64_t> shape = result.shape();
        shape.front() = batch;
        stored = result.expand(shape.data(), static_cast<int>(shape.size()));
        if (!stored.defined()) {
          status = StatusCode::Model_ShapeMismatched;
          return {};
        }
      }
      // A host layer's result is bound under the layer's own name, not under the names in
      // mOutputList.
      tensors[layer.mLayerName] = std::move(stored);
      // The dump receives the unexpanded result. A failed dump does not stop the run.
      if (dump) dumpTensor(result, dumpPath(layer.mLayerName));
    } else {
      // An explicit bundle index takes precedence over the counter. For example, after op 2 has
      // run, a later layer with index -1 uses op 3.
      const int opIndex = layer.mBundleIndex >= 0 ? layer.mBundleIndex : npuOpCounter;
      if (opIndex < 0 || static_cast<size_t>(opIndex) >= mNPUOpDescs.size() || layerInputs.empty()) {
        SPDLOG_ERROR("Layer \"{}\" names no NPU op ({}).", layer.mLayerName, opIndex);
        status = StatusCode::Model_BrokenKVF;
        return {};
      }
      const NPUOpDesc& op = mNPUOpDescs[static_cast<size_t>(opIndex)];
      if (op.mInputReposInfos.empty()) {
        status = StatusCode::Model_BrokenKVF;
        return {};
      }
      MemoryFormat format = MemoryFormat::HWC;
      // The format is judged from the first input alone, against the op's first input buffer. It
      // is then used to convert all of the layer's inputs and outputs.
      if (!guessMemoryFormat(layerInputs.front(), op.mInputReposInfos.front().buffer_info,
                             op.mInputNames.empty() ? std::string() : op.mInputNames.front(), format)) {
        status = StatusCode::Model_ShapeMismatched;
        return {};
      }
      const SeqLenInfo seq = op.acquireSeqLenInfo(layerInputs, format == MemoryFormat::CHW, cacheSize, status);
      if (status != StatusCode::OK) return {};
      // The outputs are sized by this layer's own batch, taken from its first input, which need
      // not equal the model batch.
      const int64_t layerBatch = layerInputs.front().shape().front();
      // The conversion reads the outputs in the inputs' order; channel-first results are
      // turned into HWC afterwards, the order every NPU layer hands on.
      const bool chw = format == MemoryFormat::CHW;
      std::vector<tessark::Tensor> outputs = op.createOutputTensors(
          static_cast<int>(layerBatch), seq.outputSeqLens, tessark::ScalarType::float32, chw, status);
      if (status != StatusCode::OK) return {};
      status = runNPUTensors(layerInputs, outputs, opIndex, format, seq);
      // The counter moves past the op just used, so an explicit index also sets where the
      // following unindexed layers continue.
      npuOpCounter = opIndex + 1;
      if (status != StatusCode::OK) return {};
      if (chw) {
        // Reorders [N,C,H,W] to [N,H,W,C]; for example [1,3,8,8] becomes [1,8,8,3]. The following
        // contiguous() makes the new order the storage order.
        static constexpr int64_t kToHWC[] = {0, 2, 3, 1};
        for (tessark::Tensor& t : outputs) {
          if (t.ndim() != 4) continue;
          t = t.permute(kToHWC, 4).contiguous();
          if (!t.defined()) {
            status = StatusCode::BadAlloc;
            return {};
          }
        }
      }
      // Outputs beyond the names in mOutputList are dropped. Fewer outputs than names is an error.
      if (outputs.size() < layer.mOutputList.size()) {
        SPDLOG_ERROR("Layer \"{}\" names {} outputs, its NPU op has {}.", layer.mLayerName, layer.mOutputList.size(),
                     outputs.size());
        status = StatusCode::Model_BrokenKVF;
        return {};
      }
      for (size_t k = 0; k < layer.mOutputList.size(); ++k) {
        tensors[layer.mOutputList[k]] = outputs[k];
      }
      if (dump) {
        for (size_t k = 0; k < layer.mOutputList.size(); ++k) {
          const std::string path = dumpPath(layer.mOutputList[k]);
          // substr(6) removes the "layer/" prefix from the logged name.
          SPDLOG_ERROR("saving {}...", path.substr(6));
          dumpTensor(outputs[k], path);
        }
      }
    }

    // Erasing after each layer releases tensors that later layers no longer read. A name that is
    // not held is ignored.
    for (const std::string& name : layer.mRemoveActList) tensors.erase(name);
  }

  std::vector<tessark::Tensor> results = gatherTensors(tensors, desc.mModelOutputList, status);
  if (status != StatusCode::OK) return {};
  for (tessark::Tensor& t : results) {
    // Every model output is returned as float32, whatever dtype its last layer produced.
    t = t.to(tessark::ScalarType::float32);
    if (!t.defined()) {
      status = StatusCode::Model_DtypeMismatched;
      return {};
    }
  }
  status = StatusCode::OK;
  return results;
}

}  // namespace norvalis
