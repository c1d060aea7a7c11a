#include "vekton/async/async_infer_job_manager.h"

#include <spdlog/spdlog.h>

#include "vekton/core/thread_start.h"

namespace norvalis {

namespace {

constexpr const char* kNoSharedState =
    "Unexpected code path reached. Internal implementation of AsyncInferJobManager is wrong.";

}  // namespace

StatusCode AsyncInferJobManager::createJob(int& jobId) {
  jobId = mJobCounter.fetch_add(1);
  // Both map nodes and the promise's state first; a promise dropped unset while its future
  // lives would allocate its broken-promise error.
  auto doneNode = JobIdFutureMap<std::future<StatusCode>>::makeNode(jobId);
  auto promiseNode = JobIdFutureMap<std::promise<StatusCode>>::makeNode(jobId);
  std::promise<StatusCode>& promise = promiseNode.mapped();
  doneNode.mapped() = promise.get_future();
  // A refused job's promise is kept by nobody: it is set, so dropping it breaks nothing.
  const auto refuse = [&promise] {
    promise.set_value(StatusCode::Model_AsyncPipelineNotAlive);
    return StatusCode::Model_AsyncPipelineNotAlive;
  };
  if (mDoneFutures.put(doneNode) != JobIdFutureMap<std::future<StatusCode>>::Result::Ok) return refuse();
  if (mPromises.put(promiseNode) != JobIdFutureMap<std::promise<StatusCode>>::Result::Ok) {
    // Closed between the two puts: withdraw the done future so nothing waits on it.
    std::future<StatusCode> withdrawn;
    mDoneFutures.take(jobId, withdrawn, gJobWithdrawTimeoutMs.load());
    return refuse();
  }
  return StatusCode::OK;
}

void AsyncInferJobManager::withdrawJob(int jobId, StatusCode code) noexcept {
  quietly([&] {
    setError(jobId, code, 0);
    std::vector<tessark::Tensor> none;
    getOutput(jobId, none, 0);
  });
}

StatusCode AsyncInferJobManager::setOutputs(int jobId, std::vector<tessark::Tensor>&& outputs) {
  if (mOutputs.put(jobId, std::move(outputs)) != JobIdFutureMap<std::vector<tessark::Tensor>>::Result::Ok) {
    return StatusCode::Model_AsyncPipelineNotAlive;
  }
  // Taken into an optional: a promise made here would allocate its state, on the thread
  // that finishes the job, perhaps without memory left.
  std::optional<std::promise<StatusCode>> promise;
  if (mPromises.take(jobId, promise, gJobResultTimeoutMs.load()) !=
      JobIdFutureMap<std::promise<StatusCode>>::Result::Ok) {
    return StatusCode::Model_AsyncPipelineNotAlive;
  }
  promise->set_value(StatusCode::OK);
  return StatusCode::OK;
}

StatusCode AsyncInferJobManager::setError(int jobId, StatusCode code) {
  return setError(jobId, code, gJobResultTimeoutMs.load());
}

StatusCode AsyncInferJobManager::setError(int jobId, StatusCode code, long timeoutMs) {
  std::optional<std::promise<StatusCode>> promise;
  if (mPromises.take(jobId, promise, timeoutMs) != JobIdFutureMap<std::promise<StatusCode>>::Result::Ok) {
    return StatusCode::Model_AsyncPipelineNotAlive;
  }
  promise->set_value(code);
  return StatusCode::OK;
}

bool AsyncInferJobManager::waitFor(int jobId, long timeoutMs) {
  // The node is taken out whole: putting the future back needs no memory, so a shortage
  // cannot lose it.
  JobIdFutureMap<std::future<StatusCode>>::Node node;
  if (mDoneFutures.take(jobId, node, timeoutMs) != JobIdFutureMap<std::future<StatusCode>>::Result::Ok) {
    return false;
  }
  std::future<StatusCode>& done = node.mapped();
  bool finished = false;
  if (!done.valid()) {
    SPDLOG_ERROR("{}", kNoSharedState);
  } else if (done.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
    finished = true;
  } else if (timeoutMs > 0) {
    finished = done.wait_until(deadlineAfter(timeoutMs)) == std::future_status::ready;
  }
  if (mDoneFutures.put(node) != JobIdFutureMap<std::future<StatusCode>>::Result::Ok) {
    SPDLOG_WARN(
        "Failed to put done_future back to JobIdFutureMap in AsyncInferJobManager::waitFor. The map was "
        "closed.");
  }
  return finished;
}

StatusCode AsyncInferJobManager::getOutput(int jobId, std::vector<tessark::Tensor>& outputs, long timeoutMs) {
  std::future<StatusCode> done;
  if (mDoneFutures.take(jobId, done, timeoutMs) != JobIdFutureMap<std::future<StatusCode>>::Result::Ok) {
    return StatusCode::Model_AsyncPipelineNotAlive;
  }
  if (!done.valid()) {
    SPDLOG_ERROR("{}", kNoSharedState);
    return StatusCode::InternalError;
  }
  if (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
      (timeoutMs < 1 || done.wait_until(deadlineAfter(timeoutMs)) != std::future_status::ready)) {
    SPDLOG_ERROR("Timeout occurred after waiting {} milliseconds for done_future.", timeoutMs);
    return StatusCode::Model_AsyncPipelineTimeout;
  }
  StatusCode status;
  try {
    status = done.get();
  } catch (const std::future_error&) {
    // A promise dropped unset: the job can no longer finish.
    return StatusCode::Model_AsyncPipelineNotAlive;
  }
  if (status != StatusCode::OK) return status;
  std::vector<tessark::Tensor> taken;
  switch (mOutputs.take(jobId, taken, timeoutMs)) {
    case JobIdFutureMap<std::vector<tessark::Tensor>>::Result::Ok:
      outputs = std::move(taken);
      return StatusCode::OK;
    case JobIdFutureMap<std::vector<tessark::Tensor>>::Result::Timeout:
      SPDLOG_ERROR("Timeout occurred after waiting {} milliseconds for outputs.", timeoutMs);
      return StatusCode::Model_AsyncPipelineTimeout;
    case JobIdFutureMap<std::vector<tessark::Tensor>>::Result::Closed:
      break;
  }
  return StatusCode::Model_AsyncPipelineNotAlive;
}

void AsyncInferJobManager::close() {
  mPromises.close();
  mDoneFutures.close();
  mOutputs.close();
  for (;;) {
    int jobId = 0;
    std::optional<std::promise<StatusCode>> promise;
    if (!mPromises.takeFirst(jobId, promise)) break;
    promise->set_value(StatusCode::Model_AsyncPipelineNotAlive);
  }
}

}  // namespace norvalis
