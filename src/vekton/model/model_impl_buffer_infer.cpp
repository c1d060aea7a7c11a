// Buffer inference, reposition between user data and NPU-layout buffers, and speed runs.

#include <algorithm>
#include <future>
#include <limits>
#include <new>
#include <stdexcept>

#include "basekit/log.h"
#include "basekit/tracer.h"
#include "tessark/tensor.h"
#include "vekton/accelerator/buffer_allocation.h"
#include "vekton/layout/buffer_tensor_conversion.h"
#include "vekton/layout/reposition.h"
#include "vekton/model/model_impl.h"

namespace norvalis {

namespace {

__extension__ using Wide = __int128;

enum class Side { Input, Output };

const char* sideName(Side side) { return side == Side::Input ? "Input" : "Output"; }


// Bytes of the NPU buffer that one reposition of `info` with `seqlen` writes (inputs) or
// reads (outputs). False for extents the converter refuses before touching any buffer.
bool reposBytes(const ReposInfo& info, const std::vector<int>& seqlen, uint64_t& bytes) {
  const BufferInfo& b = info.buffer_info;
  // The extents are widened to the 128-bit Wide type so that the products below are taken without
  // int or int64 wrap, and the final byte count is range-checked before it is stored.
  const Wide s0 = seqlen[0], s1 = seqlen[1], s2 = seqlen[2];
  // Negative extents give false, which checkReposBuffers treats as "skip the size check" because
  // the converter refuses such an item itself.
  if (s0 < 0 || s1 < 0 || s2 < 0) return false;
  const Wide items = s0 * s1 * s2;
  // The user-side element count: with an original extent of 4x4x3 and seqlen {1, 1, 1}, total is
  // 48.
  const Wide total = Wide{b.original_height} * b.original_width * b.original_channel * items;
  Wide elements = 0;
  switch (info.reposition_type) {
    case kvf::RepositionType::RuntimeSequential: {
      // A pe_size below one is refused here, since it is the divisor of the round-up below.
      if (info.pe_size < 1) return false;
      const Wide p = info.pe_size;
      const Wide c = Wide{b.original_channel} * s2;
      // Channels times s2 are rounded up to a multiple of pe_size, and height and width are scaled
      // by s0 and s1; for 4x4x3 with pe_size 16 and seqlen {1, 1, 1}, c = 3 rounds to 16, giving
      // 16 * 4 * 4 = 256 elements.
      elements = (c + p - 1) / p * p * (Wide{b.original_height} * s0) * (Wide{b.original_width} * s1);
      break;
    }
    case kvf::RepositionType::NPUReposition:
      // This layout keeps the user element count, so the buffer needs exactly total elements.
      elements = total;
      break;
    default:
      // For any other layout the larger of the original extent and the buffer's own extent is
      // used, so a padded buffer description is never undercounted.
      elements = std::max(total, Wide{b.height} * b.width * b.channel * items);
      break;
  }
  // Elements become bytes through the size of the NPU dtype; the product is still in Wide.
  const Wide wide = elements * uint64_t{kvf::elementBytes(info.npu_dtype)};
  // A byte count that cannot fit uint64 is refused instead of truncated.
  if (wide > static_cast<Wide>(std::numeric_limits<uint64_t>::max())) return false;
  bytes = static_cast<uint64_t>(wide);
  return true;
}

// A buffer handed in by the caller: not null, holding at least `needed` bytes, and not
// described larger than `pool` lent it. With `lentOnly` it must be lent out by `pool` now:
// the NPU runs take only the model's own buffers. The reposition calls also take memory of
// the caller's, sized by its descriptor.
StatusCode checkBuffer(const MemoryPool& pool, const Buffer& buf, uint64_t needed, Side side, size_t i, size_t j,
                       bool lentOnly) {
  // A null pointer is refused before the pool is asked about it.
  if (buf.data == nullptr) {
    SPDLOG_ERROR("{} buffer [{}][{}] is null.", sideName(side), i, j);
    return StatusCode::Model_ShapeMismatched;
  }
  uint64_t lent = 0;
  // lentSize reports whether the pointer is one the pool lent out now and, if so, the size it was
  // lent with.
  const bool isLent = pool.lentSize(buf.data, lent);
  if (!isLent && lentOnly) {
    SPDLOG_ERROR("{} buffer [{}][{}] ({}) is not lent out by this model.", sideName(side), i, j,
                 static_cast<const void*>(buf.data));
    return StatusCode::Model_ShapeMismatched;
  }
  // Only lent buffers are checked against their lent size; memory of the caller's is checked
  // against `needed` alone.
  if (isLent && buf.size > lent) {
    SPDLOG_ERROR("{} buffer [{}][{}] claims {} bytes, but was lent with {} bytes.", sideName(side), i, j, buf.size,
                 lent);
    return StatusCode::Model_BufferSizeMismatched;
  }
  // A buffer of exactly `needed` bytes passes; one byte fewer is refused.
  if (buf.size < needed) {
    SPDLOG_ERROR("{} buffer [{}][{}] holds {} bytes, but {} bytes are needed.", sideName(side), i, j, buf.size,
                 needed);
    return StatusCode::Model_BufferSizeMismatched;
  }
  return StatusCode::OK;
}

// Every buffer of lists [0, count) before a reposition; `seqlens` already has three values
// per entry up to `count`.
StatusCode checkReposBuffers(const MemoryPool& pool, const std::vector<ReposInfo>& infos,
                             const std::vector<std::vector<Buffer>>& bufss,
                             const std::vector<std::vector<int>>& seqlens, size_t count, Side side) {
  const std::vector<int> noSeqLen{1, 1, 1};  // local, so that exit cannot destroy it under a call
  // Only lists below `count` are checked; later lists are left to the reposition loop, which stops
  // before reaching them.
  for (size_t i = 0; i < count; ++i) {
    // With no seqlens at all every list is sized with {1, 1, 1}.
    const std::vector<int>& seq = seqlens.empty() ? noSeqLen : seqlens[i];
    uint64_t needed = 0;
    // Extents out of range are refused by the converter before it writes.
    if (!reposBytes(infos[i], seq, needed)) continue;
    for (size_t j = 0; j < bufss[i].size(); ++j) {
      // Reposition buffers are checked with lentOnly false, so memory not lent by the pool is
      // allowed if its descriptor is large enough.
      if (StatusCode s = checkBuffer(pool, bufss[i][j], needed, side, i, j, false); s != StatusCode::OK) return s;
    }
  }
  return StatusCode::OK;
}

// No more lists than the op has tensors: list i is converted with the record of tensor i.
StatusCode checkListsWithinOp(const std::vector<std::vector<Buffer>>& bufss, size_t tensors, Side side) {
  // Fewer lists than tensors pass: two lists for three tensors is OK, and only the first two
  // tensors are converted.
  if (bufss.size() <= tensors) return StatusCode::OK;
  SPDLOG_ERROR("{} buffer lists do not match the NPU op ({} lists for {} tensors).", sideName(side), bufss.size(),
               tensors);
  return StatusCode::Model_ShapeMismatched;
}

// Lists that index the op's tensors one to one, each of `batch` buffers where given.
StatusCode checkListCounts(const std::vector<std::vector<Buffer>>& bufss, size_t tensors, Side side,
                           const size_t* batch) {
  // Unlike checkListsWithinOp, the count must be exact here, since an NPU run reads or fills every
  // tensor of the op.
  if (bufss.size() != tensors) {
    SPDLOG_ERROR("{} buffer lists do not match the NPU op ({} lists for {} tensors).", sideName(side), bufss.size(),
                 tensors);
    return StatusCode::Model_ShapeMismatched;
  }
  // Without a batch pointer the per-list buffer counts are not compared.
  if (batch != nullptr) {
    for (size_t i = 0; i < bufss.size(); ++i) {
      if (bufss[i].size() != *batch) {
        SPDLOG_ERROR("{} buffer list {} holds {} buffers, but the batch is {}.", sideName(side), i, bufss[i].size(),
                     *batch);
        return StatusCode::Model_ShapeMismatched;
      }
    }
  }
  return StatusCode::OK;
}

// The buffers that an NPU run reads or fills, sized by the run's sequence values.
StatusCode checkRunBuffers(const MemoryPool& pool, const std::vector<ReposInfo>& infos,
                           const std::vector<std::vector<Buffer>>& bufss,
                           const std::vector<std::vector<int>>& seqLens, Side side) {
  // `infos[i]` is valid because checkListCounts has already required exactly one list per tensor.
  for (size_t i = 0; i < bufss.size(); ++i) {
    StatusCode s = StatusCode::OK;
    // The run's sequence values for tensor i are passed when the run has an entry for it, and a
    // null pointer otherwise; a failure there ends the check with its status.
    const uint64_t needed = bufferByteSize(infos[i], i < seqLens.size() ? &seqLens[i] : nullptr, i, s);
    if (s != StatusCode::OK) return s;
    for (size_t j = 0; j < bufss[i].size(); ++j) {
      // NPU runs use lentOnly true: every buffer must be one the model's pool lent out now.
      if ((s = checkBuffer(pool, bufss[i][j], needed, side, i, j, true)) != StatusCode::OK) return s;
    }
  }
  return StatusCode::OK;
}

// A `seqlens` entry given for tensor i must hold three values.
bool seqLenUsable(const std::vector<std::vector<int>>& seqlens, size_t i) {
  // Empty seqlens mean the {1, 1, 1} default, so every index is usable.
  return seqlens.empty() || seqlens[i].size() == 3;
}

// Lists up to the first `seqlens` entry without three values: the ones a reposition reaches.
size_t reachableLists(const std::vector<std::vector<int>>& seqlens, size_t lists) {
  size_t i = 0;
  while (i < lists && seqLenUsable(seqlens, i)) ++i;
  return i;
}

// User elements of one item of tensor `info`; false (after a message) when negative or
// too many.
bool itemElements(const ReposInfo& info, const std::vector<int>& seq, size_t i, int64_t& count) {
  // A negative count from userElementCount marks an item that cannot be sized.
  count = userElementCount(info.buffer_info, seq);
  if (count >= 0) return true;
  SPDLOG_ERROR("The item of tensor {} cannot be sized with seqlens ({}, {}, {}).", i, seq[0], seq[1], seq[2]);
  return false;
}

StatusCode variantOutOfRange(int variant, size_t count) {
  SPDLOG_ERROR("The specified model variant index ({}) is out of range. Please use a value between 0 and {} "
               "(inclusive).",
               variant, static_cast<int64_t>(count) - 1);
  return StatusCode::Model_InvalidVariantIdx;
}

// What a buffer run needs of its variant: the op and the run's sequence values.
struct BufferRun {
  // Stays -1 until prepareBufferRun has found the variant's op.
  int opIndex = -1;
  SeqLenInfo seqLenInfo;
};

// Steps shared by the buffer inference calls: launched, variant, single NPU layer, list
// counts, sequence values and the caller's buffers.
StatusCode prepareBufferRun(const ModelImpl& model, const std::vector<std::vector<Buffer>>& inputs,
                            const std::vector<std::vector<Buffer>>* outputs,
                            const std::vector<std::vector<int64_t>>& shapes, uint32_t cacheSize, const char* name,
                            const MemoryPool& pool, BufferRun& run) {
  if (!model.isLaunched()) return StatusCode::Model_NotLaunched;
  const std::vector<ModelDesc>& descs = model.getModelDescs();
  // Without shapes variant 0 is used; with shapes the variant is matched against them in HWC.
  int variant = 0;
  if (!shapes.empty()) {
    StatusCode status = StatusCode::OK;
    variant = model.checkInputShapesAndfindMatchingVariantIndex(shapes, MemoryFormat::HWC, status);
    if (status != StatusCode::OK) return status;
  }
  // A model without descriptors is reported as an out-of-range variant with a count of zero.
  if (descs.empty()) return variantOutOfRange(variant, 0);
  const ModelDesc& desc = descs[static_cast<size_t>(variant)];
  if (!desc.mIsSingleNPUOp) {
    SPDLOG_ERROR("{} is not supported for a model with CPU-offload.", name);
    return StatusCode::Model_DtypeMismatched;
  }
  // The run goes through the variant's first supported NPU op; its index selects the op record
  // below.
  run.opIndex = desc.getFirstSupportedOpDesc()->mBundleIndex;
  const NPUOpDesc& op = model.getNPUOpDescs().at(static_cast<size_t>(run.opIndex));

  if (inputs.empty()) {
    SPDLOG_ERROR("{} needs one input buffer list per input; none is given.", name);
    return StatusCode::Model_ShapeMismatched;
  }
  // List 0 fixes the batch: with two input lists of three buffers each the batch is 3, and every
  // input and output list must then hold three buffers.
  const size_t batch = inputs[0].size();
  if (batch == 0) {
    SPDLOG_ERROR("{} needs a batch of at least one buffer per input list; input list 0 holds none.", name);
    return StatusCode::Model_ShapeMismatched;
  }
  if (StatusCode s = checkListCounts(inputs, op.mInputReposInfos.size(), Side::Input, &batch); s != StatusCode::OK)
    return s;
  if (outputs != nullptr) {
    if (StatusCode s = checkListCounts(*outputs, op.mOutputReposInfos.size(), Side::Output, &batch);
        s != StatusCode::OK)
      return s;
  }

  StatusCode status = StatusCode::OK;
  // Without shapes the variant's own model input shapes size the run; the buffer checks below need
  // these values, so they come after this step.
  run.seqLenInfo = op.acquireSeqLenInfo(shapes.empty() ? desc.mModelInputShapes : shapes, false, cacheSize, status);
  if (status != StatusCode::OK) return status;

  if (StatusCode s = checkRunBuffers(pool, op.mInputReposInfos, inputs, run.seqLenInfo.inputSeqLens, Side::Input);
      s != StatusCode::OK)
    return s;
  if (outputs != nullptr) {
    // Output buffers are checked only for inferBuffer; inferBufferToFloat passes no outputs and
    // acquires its own.
    return checkRunBuffers(pool, op.mOutputReposInfos, *outputs, run.seqLenInfo.outputSeqLens, Side::Output);
  }
  return StatusCode::OK;
}

// Where inferBufferToFloat puts its results.
template <typename Out>
StatusCode prepareOutputs(const NPUOpDesc& op, std::vector<Out>& outputs, std::vector<tessark::Tensor>& tensors,
                          int batch, const SeqLenInfo& info);

template <>
StatusCode prepareOutputs(const NPUOpDesc& op, std::vector<NDArray<float>>& outputs,
                          std::vector<tessark::Tensor>& tensors, int batch, const SeqLenInfo& info) {
  // The NDArray form also tells acquireOutputData whether the batch exceeds one; the vector form
  // below takes no such flag.
  return op.acquireOutputData(outputs, tensors, batch, batch > 1, MemoryFormat::HWC, info.outputSeqLens);
}

template <>
StatusCode prepareOutputs(const NPUOpDesc& op, std::vector<std::vector<float>>& outputs,
                          std::vector<tessark::Tensor>& tensors, int batch, const SeqLenInfo& info) {
  return op.acquireOutputData(outputs, tensors, batch, MemoryFormat::HWC, info.outputSeqLens);
}

template <typename Out>
StatusCode inferBufferToFloatImpl(ModelImpl& model, MemoryPool& pool, const std::vector<std::vector<Buffer>>& inputs,
                                  std::vector<Out>& outputs, const std::vector<std::vector<int64_t>>& shapes,
                                  uint32_t cacheSize) {
  // Traces the whole call as one "infer" event.
  basekit::ScopedTraceEvent trace(basekit::traceEventTracer, "", "infer");
  const auto launch = model.useLaunch();
  // The launch lock is held for the whole run, including the conversion of the results.
  if (!launch.owns_lock()) return StatusCode::Model_NotLaunched;
  BufferRun run;
  if (StatusCode s = prepareBufferRun(model, inputs, nullptr, shapes, cacheSize, "inferBufferToFloat", pool, run);
      s != StatusCode::OK)
    return s;
  // The index was already checked by the at() lookup in prepareBufferRun, so plain indexing is
  // used here.
  const NPUOpDesc& op = model.getNPUOpDescs()[static_cast<size_t>(run.opIndex)];
  const size_t batchCount = inputs[0].size();
  // The batch is passed on as an int, so a list longer than INT_MAX is refused first.
  if (batchCount > static_cast<size_t>(std::numeric_limits<int>::max())) {
    SPDLOG_ERROR("inferBufferToFloat takes at most {} buffers per input list (given: {}).",
                 std::numeric_limits<int>::max(), batchCount);
    return StatusCode::Model_ShapeMismatched;
  }
  const int batch = static_cast<int>(batchCount);

  std::vector<tessark::Tensor> tensors;
  // The output tensors are set up before any buffer is acquired, so a failure here has nothing to
  // give back.
  if (StatusCode s = prepareOutputs(op, outputs, tensors, batch, run.seqLenInfo); s != StatusCode::OK) return s;

  StatusCode status = StatusCode::OK;
  // Acquires the output buffers from the pool for `batch` items, sized by the run's output
  // sequence values.
  std::vector<std::vector<Buffer>> buffers =
      acquireBufferss(pool, op, batch, run.seqLenInfo.outputSeqLens, false, status);
  if (status != StatusCode::OK) return status;

  // runNPUBuffers returns only once every task it queued has ended, so the buffers are free,
  // and go back however the call ends.
  const auto giveBack = [&] {
    // Buffers go back only when the model has an accelerator.
    if (model.getAccelerator() != nullptr) pool.freeHostMemory(buffers);
  };
  // Any exception from the run or the conversion gives the buffers back and is rethrown.
  try {
    status = model.runNPUBuffers(inputs, buffers, run.opIndex, run.seqLenInfo);
    // Conversion stops at the first failing output, and that status is returned.
    for (size_t j = 0; status == StatusCode::OK && j < buffers.size(); ++j) {
      // An output without a recorded name is converted with an empty name.
      const std::string& name = j < op.mOutputNames.size() ? op.mOutputNames[j] : std::string();
      // Buffers of output j fill tensor j, which prepareOutputs tied to the caller's output j.
      status = buffersToTensor(tensors[j], buffers[j], name, op.mOutputReposInfos[j], MemoryFormat::HWC,
                               run.seqLenInfo.outputSeqLens[j]);
    }
  } catch (...) {
    giveBack();
    throw;
  }
  giveBack();
  return status;
}

}  // namespace

StatusCode ModelImpl::inferBuffer(const std::vector<std::vector<Buffer>>& inputs,
                                  std::vector<std::vector<Buffer>>& outputs,
                                  const std::vector<std::vector<int64_t>>& shapes, uint32_t cacheSize) {
  // The caller's output buffers must all be lent by this model's pool; prepareBufferRun checks
  // them before the run.
  basekit::ScopedTraceEvent trace(basekit::traceEventTracer, "", "infer");
  const auto launch = useLaunch();
  if (!launch.owns_lock()) return StatusCode::Model_NotLaunched;
  BufferRun run;
  if (StatusCode s = prepareBufferRun(*this, inputs, &outputs, shapes, cacheSize, "inferBuffer", mMemoryPool, run);
      s != StatusCode::OK)
    return s;
  // The run writes straight into the caller's buffers; no conversion follows.
  return runNPUBuffers(inputs, outputs, run.opIndex, run.seqLenInfo);
}


StatusCode ModelImpl::inferBufferToFloat(const std::vector<std::vector<Buffer>>& inputs,
                                         std::vector<NDArray<float>>& outputs,
                                         const std::vector<std::vector<int64_t>>& shapes, uint32_t cacheSize) {
  // Results are returned as NDArrays; the pool is this model's own.
  return inferBufferToFloatImpl(*this, mMemoryPool, inputs, outputs, shapes, cacheSize);
}

StatusCode ModelImpl::inferBufferToFloat(const std::vector<std::vector<Buffer>>& inputs,
                                         std::vector<std::vector<float>>& outputs,
                                         const std::vector<std::vector<int64_t>>& shapes, uint32_t cacheSize) {
  // The same run as above, with each output returned as a flat float vector.
  return inferBufferToFloatImpl(*this, mMemoryPool, inputs, outputs, shapes, cacheSize);
}

StatusCode ModelImpl::repositionInputs(int variant, const std::vector<float*>& inputs,
                                       std::vector<std::vector<Buffer>>& inputBufss,
                                       const std::vector<std::vector<int>>& seqlens) const {
  if (inputs.size() != inputBufss.size()) {
    SPDLOG_ERROR("Size of inputs and input_bufss is mismatched (inputs.size(): {}, input_bufss.size(): {}",
                 inputs.size(), inputBufss.size());
    return StatusCode::Model_ShapeMismatched;
  }
  // The variant is checked before the op lookup, since the index picks the descriptor.
  if (variant < 0 || static_cast<size_t>(variant) >= mModelDescs.size())
    return variantOutOfRange(variant, mModelDescs.size());
  const ModelDesc& desc = mModelDescs[static_cast<size_t>(variant)];
  // Inputs are repositioned with the first supported op of the variant, outputs with the last.
  const NPUOpDesc& op = mNPUOpDescs.at(static_cast<size_t>(desc.getFirstSupportedOpDesc()->mBundleIndex));
  // No inputs means nothing to do once the variant is valid.
  if (inputs.empty()) return StatusCode::OK;
  // seqlens is either empty or holds one entry per input.
  if (!seqlens.empty() && seqlens.size() != inputs.size()) {
    SPDLOG_ERROR("Size of inputs and seqlens is mismatched (inputs.size(): {}, seqlens.size(): {}", inputs.size(),
                 seqlens.size());
    return StatusCode::Model_ShapeMismatched;
  }
  const std::vector<ReposInfo>& infos = op.mInputReposInfos;
  if (StatusCode s = checkListsWithinOp(inputBufss, infos.size(), Side::Input); s != StatusCode::OK) return s;

  const size_t reachable = reachableLists(seqlens, inputBufss.size());
  for (size_t i = 0; i < reachable; ++i) {
    // A null input is allowed only when its list has no buffers, since nothing is read from it.
    if (inputs[i] == nullptr && !inputBufss[i].empty()) {
      SPDLOG_ERROR("Input {} is null.", i);
      return StatusCode::Model_ShapeMismatched;
    }
  }
  // All reachable buffers are checked before any is written, so a bad buffer leaves every buffer
  // untouched.
  if (StatusCode s = checkReposBuffers(mMemoryPool, infos, inputBufss, seqlens, reachable, Side::Input);
      s != StatusCode::OK)
    return s;

  const std::vector<int> noSeqLen{1, 1, 1};  // local, so that exit cannot destroy it under a call
  for (size_t i = 0; i < inputs.size(); ++i) {
    // An entry without three values ends the call here, after the lists before it have already
    // been written.
    if (!seqLenUsable(seqlens, i)) return StatusCode::Model_ShapeMismatched;
    const std::vector<int>& seq = seqlens.empty() ? noSeqLen : seqlens[i];
    int64_t item = 0;
    if (!itemElements(infos[i], seq, i, item)) return StatusCode::Model_ShapeMismatched;
    for (size_t j = 0; j < inputBufss[i].size(); ++j) {
      // Buffer j takes item j of the consecutive items: with 48 elements per item, buffer 2 reads
      // from inputs[i] + 96.
      const float* src = inputs[i] + static_cast<int64_t>(j) * item;
      if (StatusCode s = repositionInput(inputBufss[i][j].data, src, infos[i], MemoryFormat::HWC, seq);
          s != StatusCode::OK)
        return s;
    }
  }
  return StatusCode::OK;
}

StatusCode ModelImpl::repositionOutputs(int variant, const std::vector<std::vector<Buffer>>& outputBufss,
                                        std::vector<float*>& outputs,
                                        const std::vector<std::vector<int>>& seqlens) const {
  if (outputs.size() != outputBufss.size()) {
    SPDLOG_ERROR("Size of outputs and output_bufss is mismatched (outputs.size(): {}, output_bufss.size(): {}",
                 outputs.size(), outputBufss.size());
    return StatusCode::Model_ShapeMismatched;
  }
  if (variant < 0 || static_cast<size_t>(variant) >= mModelDescs.size())
    return variantOutOfRange(variant, mModelDescs.size());
  const ModelDesc& desc = mModelDescs[static_cast<size_t>(variant)];
  // Outputs come from the last supported op of the variant.
  const NPUOpDesc& op = mNPUOpDescs.at(static_cast<size_t>(desc.getLastSupportedOpDesc()->mBundleIndex));
  if (outputs.empty()) return StatusCode::OK;
  if (!seqlens.empty() && seqlens.size() != outputs.size()) {
    SPDLOG_ERROR("Size of outputs and seqlens is mismatched (outputs.size(): {}, seqlens.size(): {}", outputs.size(),
                 seqlens.size());
    return StatusCode::Model_ShapeMismatched;
  }
  const std::vector<ReposInfo>& infos = op.mOutputReposInfos;
  if (StatusCode s = checkListsWithinOp(outputBufss, infos.size(), Side::Output); s != StatusCode::OK) return s;

  const size_t reachable = reachableLists(seqlens, outputBufss.size());
  for (size_t i = 0; i < reachable; ++i) {
    // A null output is allowed only when its list has no buffers.
    if (outputs[i] == nullptr && !outputBufss[i].empty()) {
      SPDLOG_ERROR("Output {} is null.", i);
      return StatusCode::Model_ShapeMismatched;
    }
  }
  if (StatusCode s = checkReposBuffers(mMemoryPool, infos, outputBufss, seqlens, reachable, Side::Output);
      s != StatusCode::OK)
    return s;

  const std::vector<int> noSeqLen{1, 1, 1};  // local, so that exit cannot destroy it under a call
  for (size_t i = 0; i < outputs.size(); ++i) {
    // As for inputs, lists before a bad seqlens entry have already been filled when this returns.
    if (!seqLenUsable(seqlens, i)) return StatusCode::Model_ShapeMismatched;
    const std::vector<int>& seq = seqlens.empty() ? noSeqLen : seqlens[i];
    int64_t item = 0;
    if (!itemElements(infos[i], seq, i, item)) return StatusCode::Model_ShapeMismatched;
    for (size_t j = 0; j < outputBufss[i].size(); ++j) {
      // Item j of list i is written at j * item floats into outputs[i].
      float* dst = outputs[i] + static_cast<int64_t>(j) * item;
      if (StatusCode s = repositionOutput(dst, outputBufss[i][j].data, infos[i], MemoryFormat::HWC, seq);
          s != StatusCode::OK)
        return s;
    }
  }
  return StatusCode::OK;
}

StatusCode ModelImpl::repositionOutputs(int variant, const std::vector<std::vector<Buffer>>& outputBufss,
                                        std::vector<std::vector<float>>& outputs,
                                        const std::vector<std::vector<int>>& seqlens) const {
  if (variant < 0 || static_cast<size_t>(variant) >= mModelDescs.size())
    return variantOutOfRange(variant, mModelDescs.size());
  const ModelDesc& desc = mModelDescs[static_cast<size_t>(variant)];
  const NPUOpDesc& op = mNPUOpDescs.at(static_cast<size_t>(desc.getLastSupportedOpDesc()->mBundleIndex));
  const std::vector<ReposInfo>& infos = op.mOutputReposInfos;
  // The number of model outputs, not the number of lists, decides how many outputs are filled.
  const size_t count = desc.mModelOutputShapes.size();
  // List i fills output i with the record of NPU output i: both must exist. Lists past the
  // outputs are not read.
  if (outputBufss.size() < count || count > infos.size()) {
    SPDLOG_ERROR("Output buffer lists do not match the model outputs ({} lists for {} outputs, {} NPU outputs).",
                 outputBufss.size(), count, infos.size());
    return StatusCode::Model_ShapeMismatched;
  }
  // outputs is resized to the model's output count before the seqlens checks, so it has that size
  // even when one of them fails.
  outputs.resize(count);
  if (count == 0) return StatusCode::OK;
  if (!seqlens.empty() && seqlens.size() != count) {
    SPDLOG_ERROR("Size of outputs and seqlens is mismatched (outputs.size(): {}, seqlens.size(): {}", count,
                 seqlens.size());
    return StatusCode::Model_ShapeMismatched;
  }
  // Only lists up to the first unusable seqlens entry are size-checked.
  const size_t reachable = reachableLists(seqlens, count);
  if (StatusCode s = checkReposBuffers(mMemoryPool, infos, outputBufss, seqlens, reachable, Side::Output);
      s != StatusCode::OK)
    return s;

  const std::vector<int> noSeqLen{1, 1, 1};  // local, so that exit cannot destroy it under a call
  for (size_t i = 0; i < count; ++i) {
    if (!seqLenUsable(seqlens, i)) return StatusCode::Model_ShapeMismatched;
    const std::vector<int>& seq = seqlens.empty() ? noSeqLen : seqlens[i];
    int64_t item = 0;
    if (!itemElements(infos[i], seq, i, item)) return StatusCode::Model_ShapeMismatched;
    const std::vector<Buffer>& list = outputBufss[i];
    // Floats needed for the whole list: 48 per item over four buffers gives 192, taken in Wide so
    // that the product is range-checked before it becomes a size.
    Wide floats = Wide{item} * static_cast<Wide>(list.size());
    // A size beyond max_size is reported as BadAlloc without trying the resize.
    if (floats > static_cast<Wide>(outputs[i].max_size())) return StatusCode::BadAlloc;
    try {
      // Allocation failures of the resize become BadAlloc instead of escaping.
      outputs[i].resize(static_cast<size_t>(floats));
    } catch (const std::bad_alloc&) {
      return StatusCode::BadAlloc;
    } catch (const std::length_error&) {
      return StatusCode::BadAlloc;
    }
    for (size_t j = 0; j < list.size(); ++j) {
      // Each buffer fills its item's slice of the resized vector.
      float* dst = outputs[i].data() + static_cast<int64_t>(j) * item;
      if (StatusCode s = repositionOutput(dst, list[j].data, infos[i], MemoryFormat::HWC, seq); s != StatusCode::OK)
        return s;
    }
  }
  return StatusCode::OK;
}

StatusCode ModelImpl::runNPUModelTest(int variant, std::vector<Buffer>& outputs) {
  basekit::ScopedTraceEvent trace(basekit::traceEventTracer, "", "infer");
  const auto launch = useLaunch();
  if (!launch.owns_lock()) return StatusCode::Model_NotLaunched;
  if (variant < 0 || static_cast<size_t>(variant) >= mModelDescs.size())
    return variantOutOfRange(variant, mModelDescs.size());
  const ModelDesc& desc = mModelDescs[static_cast<size_t>(variant)];
  // Speed runs need a single NPU op, as the buffer runs do.
  if (!desc.mIsSingleNPUOp) {
    SPDLOG_ERROR("inferSpeedrun is not supported for a model with CPU-offload.");
    return StatusCode::Model_DtypeMismatched;
  }
  const int opIndex = desc.getFirstSupportedOpDesc()->mBundleIndex;
  const NPUOpDesc& op = mNPUOpDescs.at(static_cast<size_t>(opIndex));

  NPUTask task;
  // With no output buffers the task runs without outputs.
  if (!outputs.empty()) {
    const std::vector<ReposInfo>& infos = op.mOutputReposInfos;
    if (outputs.size() != infos.size()) {
      SPDLOG_ERROR("Output buffers do not match the NPU op ({} buffers for {} outputs).", outputs.size(),
                   infos.size());
      return StatusCode::Model_ShapeMismatched;
    }
    task.outputs.reserve(outputs.size());
    for (size_t j = 0; j < outputs.size(); ++j) {
      StatusCode s = StatusCode::OK;
      // Each buffer is sized without sequence values and must be one this model's pool lent out.
      const uint64_t needed = bufferByteSize(infos[j], nullptr, j, s);
      if (s != StatusCode::OK) return s;
      if ((s = checkBuffer(mMemoryPool, outputs[j], needed, Side::Output, j, 0, true)) != StatusCode::OK) return s;
      // Each checked buffer becomes the single buffer of its output slot in the task.
      task.outputs.push_back({outputs[j]});
    }
  }
  // The future is taken before the task is moved into the queue.
  std::future<bool> result = task.result.get_future();
  task.npu_op_idx = opIndex;
  task.num_steps = 1;
  task.seq_len_info = SeqLenInfo{{}, {}, {}, 127};
  task.core_mode = mConfig.getCoreMode();
  task.is_supplementary = false;

  const StatusCode pushed = withTaskQueue([&](NPUTaskQueue& queue) {
    // The target cores are copied under the queue lock; a refused push is reported as the model
    // not being launched.
    task.target_cores = mTargetCores;
    return queue.push(std::move(task)) ? StatusCode::OK : StatusCode::Model_NotLaunched;
  });
  if (pushed != StatusCode::OK) return pushed;
  // Blocks until the accelerator fulfils the task's promise.
  const StatusCode status = awaitRunTask(result);
  // The accelerator fails the tasks it drops at dispose; the caller sees the model gone.
  if (status == StatusCode::Model_NotAlive && !isLaunched()) return StatusCode::Model_NotLaunched;
  return status;
}

StatusCode ModelImpl::inferSpeedrun(int variant) {
  // A speed run passes no output buffers, so the task carries no outputs.
  std::vector<Buffer> none;
  return runNPUModelTest(variant, none);
}

}  // namespace norvalis
