// NPU bundle execution: a batch cut into NPU tasks on the model's queue, the tensor-level
// run over pool buffers, the per-variant scale queries and the gather by tensor name.

#include <algorithm>
#include <cstdint>
#include <future>
#include <limits>
#include <new>

#include "basekit/log.h"
#include "vekton/accelerator/acc_impl.h"
#include "vekton/accelerator/buffer_allocation.h"
#include "vekton/core/thread_start.h"
#include "vekton/layout/buffer_tensor_conversion.h"
#include "vekton/model/model_impl.h"
#include "vekton/model/thread_scratch.h"

namespace norvalis {

namespace {

// Recurrent bundles repeat input dispatch, run and output retrieval once per step of the
// longest input sequence: the largest product of an input's three extents, at least 1.
int32_t iterationCount(const NPUOpDesc& op, const SeqLenInfo& seq) {
  if (op.mBundle == nullptr) return 1;
  switch (op.mBundle->getInferenceScenario()) {
    case kvf::InferenceScenario::RNN:
    case kvf::InferenceScenario::LSTM:
    case kvf::InferenceScenario::BackwardRNN:
    case kvf::InferenceScenario::BackwardLSTM:
      break;
    default:
      return 1;
  }
  int64_t steps = 1;
  for (const std::vector<int>& extents : seq.inputSeqLens) {
    int64_t product = 1;
    for (size_t k = 0; k < 3 && k < extents.size(); ++k) product *= extents[k];
    steps = std::max(steps, product);
  }
  return static_cast<int32_t>(std::min<int64_t>(steps, std::numeric_limits<int32_t>::max()));
}

}  // namespace

StatusCode awaitRunTask(std::future<bool>& result) {
  if (!result.valid()) return StatusCode::InternalError;
  return awaitTaskResult(result, StatusCode::Model_NotAlive, StatusCode::Model_NotLaunched);
}

StatusCode ModelImpl::runNPUBuffers(const std::vector<std::vector<Buffer>>& inputs,
                                    const std::vector<std::vector<Buffer>>& outputs, int npuOpIndex,
                                    const SeqLenInfo& seqLenInfo) {
  if (inputs.empty()) return StatusCode::OK;
  const size_t batch = inputs.front().size();
  if (batch == 0) return StatusCode::OK;
  if (npuOpIndex < 0 || static_cast<size_t>(npuOpIndex) >= mNPUOpDescs.size()) return StatusCode::InternalError;
  // Every list must hold a buffer for every item of the batch, or a task would carry fewer.
  for (const auto* lists : {&inputs, &outputs}) {
    for (const std::vector<Buffer>& list : *lists) {
      if (list.size() != batch) return StatusCode::Model_ShapeMismatched;
    }
  }

  const size_t group = mConfig.getCoreMode() == CoreMode::Multi ? 4 : 1;
  const int32_t steps = iterationCount(mNPUOpDescs[static_cast<size_t>(npuOpIndex)], seqLenInfo);

  const size_t tasks = (batch + group - 1) / group;
  // What every task of the call carries besides its buffers and target cores.
  const auto describe = [&](NPUTask& task) {
    task.npu_op_idx = npuOpIndex;
    task.num_steps = steps;
    task.seq_len_info = seqLenInfo;
    task.core_mode = mConfig.getCoreMode();
    task.is_supplementary = false;
    task.supplementary_idx = 0;
  };
  StatusCode status = StatusCode::OK;
  if (tasks == 1) {
    // The task record of this thread's single-task calls. A task run on this thread comes back
    // with its lists, which keep their storage for the next call; a queued one takes them along.
    ThreadScratch<NPUTask> shell;
    NPUTask& task = *shell;
    task.result = std::promise<bool>();
    std::future<bool> result = task.result.get_future();
    task.inputs = inputs;
    task.outputs = outputs;
    describe(task);
    task.rmem_args.clear();

    status = withTaskQueue([this, &task](NPUTaskQueue& queue) {
      task.target_cores = mTargetCores;
      return queue.submit(std::move(task), true) ? StatusCode::OK : StatusCode::Model_NotLaunched;
    });
    if (status == StatusCode::OK) status = awaitRunTask(result);
    // The accelerator fails the tasks it drops at dispose; the caller sees the model gone.
    if (status == StatusCode::Model_NotAlive && !mLaunched.load()) status = StatusCode::Model_NotLaunched;
    return status;
  }

  std::vector<std::future<bool>> results;
  results.reserve(tasks);
  // A task that cannot be made or queued (memory) ends the queuing as a refused push does:
  // the tasks already queued are still awaited below.
  for (size_t first = 0; first < batch; first += group) {
    try {
      const size_t count = std::min(group, batch - first);
      NPUTask task;
      std::future<bool> result = task.result.get_future();
      auto slice = [first, count](const std::vector<std::vector<Buffer>>& lists) {
        std::vector<std::vector<Buffer>> out;
        out.reserve(lists.size());
        for (const std::vector<Buffer>& list : lists) {
          out.emplace_back(list.begin() + static_cast<std::ptrdiff_t>(first),
                           list.begin() + static_cast<std::ptrdiff_t>(first + count));
        }
        return out;
      };
      task.inputs = slice(inputs);
      task.outputs = slice(outputs);
      describe(task);

      // The target cores are read under the queue lock: dispose may change them once it has
      // taken the queue away.
      status = withTaskQueue([this, &task](NPUTaskQueue& queue) {
        task.target_cores = mTargetCores;
        return queue.push(std::move(task)) ? StatusCode::OK : StatusCode::Model_NotLaunched;
      });
      if (status != StatusCode::OK) break;
      results.push_back(std::move(result));
    } catch (...) {
      status = threadFailureStatus();
      VEKTON_QUIETLY(SPDLOG_ERROR("Could not queue the NPU task of batch item {} (status code: {})", first,
                                  static_cast<int32_t>(status)));
      break;
    }
  }

  // Wait in task order. After a failure the remaining tasks are still awaited, results
  // ignored, so that no task works on the caller's buffers once the call has returned. A
  // push refused because an earlier task failed and closed the queue reports that failure.
  const StatusCode pushed = status;
  status = StatusCode::OK;
  for (std::future<bool>& result : results) {
    if (status == StatusCode::OK) {
      status = awaitRunTask(result);
    } else if (result.valid()) {
      result.wait();
    }
  }
  if (status == StatusCode::OK) status = pushed;
  // The accelerator fails the tasks it drops at dispose; the caller sees the model gone.
  if (status == StatusCode::Model_NotAlive && !mLaunched.load()) status = StatusCode::Model_NotLaunched;
  return status;
}

StatusCode ModelImpl::runNPUTensors(const std::vector<tessark::Tensor>& inputs, std::vector<tessark::Tensor>& outputs,
                                    int npuOpIndex, MemoryFormat format, const SeqLenInfo& seqLenInfo) {
  if (npuOpIndex < 0 || static_cast<size_t>(npuOpIndex) >= mNPUOpDescs.size()) return StatusCode::InternalError;
  const NPUOpDesc& op = mNPUOpDescs[static_cast<size_t>(npuOpIndex)];
  if (inputs.empty() || inputs.size() != op.mInputReposInfos.size() ||
      outputs.size() != op.mOutputReposInfos.size() || inputs.front().ndim() == 0) {
    return StatusCode::Model_ShapeMismatched;
  }
  const int64_t first = inputs.front().shape().front();
  if (first > std::numeric_limits<int32_t>::max()) return StatusCode::Model_ShapeMismatched;
  const int batch = static_cast<int>(first);

  // The buffer lists of this thread's runs keep their storage; the buffers go back to the
  // pool at the end of each run.
  struct BufferLists {
    std::vector<std::vector<Buffer>> in, out;
  };
  ThreadScratch<BufferLists> lists;
  std::vector<std::vector<Buffer>>& inBuffers = lists->in;
  std::vector<std::vector<Buffer>>& outBuffers = lists->out;
  // However the run ends, a failed allocation included.
  struct GiveBack {
    ModelImpl& model;
    BufferLists& lists;
    ~GiveBack() {
      for (auto* buffers : {&lists.in, &lists.out}) {
        for (std::vector<Buffer>& list : *buffers) {
          if (model.mAccelerator != nullptr) {
            for (const Buffer& b : list) model.mMemoryPool.freeHostMemory(b.data);
          }
          list.clear();
        }
      }
    }
  } giveBack{*this, *lists};
  StatusCode status = StatusCode::OK;
  [&] {
    status = acquireBufferss(mMemoryPool, op, batch, seqLenInfo.inputSeqLens, true, inBuffers);
    if (status != StatusCode::OK) return;
    status = acquireBufferss(mMemoryPool, op, batch, seqLenInfo.outputSeqLens, false, outBuffers);
    if (status != StatusCode::OK) return;
    const std::vector<int> noExtents;
    const std::string noName;
    auto extentsOf = [&](const std::vector<std::vector<int>>& lists, size_t i) -> const std::vector<int>& {
      return i < lists.size() ? lists[i] : noExtents;
    };
    auto nameOf = [&](const std::vector<std::string>& names, size_t i) -> const std::string& {
      return i < names.size() ? names[i] : noName;
    };
    for (size_t i = 0; i < inBuffers.size(); ++i) {
      status = tensorToBuffers(inBuffers[i], inputs[i], nameOf(op.mInputNames, i), op.mInputReposInfos[i], format,
                               extentsOf(seqLenInfo.inputSeqLens, i));
      if (status != StatusCode::OK) return;
    }
    status = runNPUBuffers(inBuffers, outBuffers, npuOpIndex, seqLenInfo);
    if (status != StatusCode::OK) return;
    for (size_t j = 0; j < outBuffers.size(); ++j) {
      status = buffersToTensor(outputs[j], outBuffers[j], nameOf(op.mOutputNames, j), op.mOutputReposInfos[j], format,
                               extentsOf(seqLenInfo.outputSeqLens, j));
      if (status != StatusCode::OK) return;
    }
  }();
  return status;
}

std::vector<Scale> ModelImpl::getInputScale(int variant) const {
  std::vector<Scale> scales;
  if (variant < 0 || static_cast<size_t>(variant) >= mModelDescs.size()) return scales;
  const OpDesc* layer = mModelDescs[static_cast<size_t>(variant)].getFirstSupportedOpDesc();
  if (layer == nullptr || layer->mBundleIndex < 0 || static_cast<size_t>(layer->mBundleIndex) >= mNPUOpDescs.size()) {
    return scales;
  }
  for (const ReposInfo& info : mNPUOpDescs[static_cast<size_t>(layer->mBundleIndex)].mInputReposInfos) {
    scales.push_back(info.scale);
  }
  return scales;
}

std::vector<Scale> ModelImpl::getOutputScale(int variant) const {
  std::vector<Scale> scales;
  if (variant < 0 || static_cast<size_t>(variant) >= mModelDescs.size()) return scales;
  const OpDesc* layer = mModelDescs[static_cast<size_t>(variant)].getFirstSupportedOpDesc();
  if (layer == nullptr || layer->mBundleIndex < 0 || static_cast<size_t>(layer->mBundleIndex) >= mNPUOpDescs.size()) {
    return scales;
  }
  for (const ReposInfo& info : mNPUOpDescs[static_cast<size_t>(layer->mBundleIndex)].mOutputReposInfos) {
    scales.push_back(info.scale);
  }
  return scales;
}

std::vector<tessark::Tensor> ModelImpl::gatherTensors(const std::map<std::string, tessark::Tensor>& tensors,
                                                      const std::vector<std::string>& names, StatusCode& status) {
  std::vector<tessark::Tensor> out;
  out.reserve(names.size());
  for (const std::string& name : names) {
    auto it = tensors.find(name);
    if (it == tensors.end()) {
      SPDLOG_ERROR("Tensor \"{}\" is not available.", name);
      status = StatusCode::Model_BrokenKVF;
      return {};
    }
    out.push_back(it->second);
  }
  status = StatusCode::OK;
  return out;
}

void ModelImpl::attachTaskQueueForTesting(NPUTaskQueue* queue, AcceleratorImpl* accelerator) {
  {
    std::unique_lock<std::shared_mutex> lock(mQueueMutex);
    mTaskQueue = queue;
    if (queue != nullptr) {
      mAccelerator = accelerator;
      mAcceleratorLink = accelerator != nullptr ? accelerator->link() : nullptr;
    }
    mLaunched.store(queue != nullptr);
  }
  mMemoryPool.setAllocator(queue != nullptr ? accelerator : nullptr);
}

}  // namespace norvalis
