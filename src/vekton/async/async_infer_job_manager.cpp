#include "vekton/async/async_infer_job_manager.h"

#include <spdlog/spdlog.h>

namespace norvalis {

namespace {

constexpr const char* kNoSharedState =
    "Unexpected code path reached. Internal implementation of AsyncInferJobManager is wrong.";

}  // namespace

StatusCode AsyncInferJobManager::createJob(int& jobId) {
  jobId = mJobCounter.fetch_add(1);
  std::promise<StatusCode> promise;
  std::future<StatusCode> done = promise.get_future();
  if (mDoneFutures.put(jobId, std::move(done)) != JobIdFutureMap<std::future<StatusCode>>::Result::Ok) {
    return StatusCode::Model_AsyncPipelineNotAlive;
  }
  if (mPromises.put(jobId, std::move(promise)) != JobIdFutureMap<std::promise<StatusCode>>::Result::Ok) {
    // Closed between the two puts: withdraw the done future so nothing waits on it.
    std::future<StatusCode> withdrawn;
    mDoneFutures.take(jobId, withdrawn, gJobWithdrawTimeoutMs.load());
    return StatusCode::Model_AsyncPipelineNotAlive;
  }
  return StatusCode::OK;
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
  std::future<StatusCode> done;
  if (mDoneFutures.take(jobId, done, timeoutMs) != JobIdFutureMap<std::future<StatusCode>>::Result::Ok) {
    return false;
  }
  bool finished = false;
  if (!done.valid()) {
    SPDLOG_ERROR("{}", kNoSharedState);
  } else if (done.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
    finished = true;
  } else if (timeoutMs > 0) {
    finished = done.wait_until(deadlineAfter(timeoutMs)) == std::future_status::ready;
  }
  if (mDoneFutures.put(jobId, std::move(done)) != JobIdFutureMap<std::future<StatusCode>>::Result::Ok) {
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
