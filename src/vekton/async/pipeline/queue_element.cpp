#include "vekton/async/pipeline/queue_element.h"

#include <spdlog/spdlog.h>

#include <exception>

#include "vekton/core/thread_start.h"

namespace norvalis {

QueueElement::QueueElement(const std::string& name)
    : PipelineElement(name), mThread(startThread([this] { workerLoop(); })) {}

QueueElement::~QueueElement() { stop(); }

void QueueElement::chain(InferJob& job) {
  {
    std::unique_lock<std::mutex> lock(mMutex);
    for (;;) {
      if (!mOpen) {
        lock.unlock();
        SPDLOG_ERROR("{}: mQueue is closed but tried to push to it.", name());
        return;
      }
      if (mCapacity == 0 || mQueue.size() < mCapacity) break;
      mNotFull.wait(lock);
    }
    mQueue.push_back(std::move(job));
  }
  mNotEmpty.notify_one();
}

void QueueElement::stop() {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mOpen = false;
  }
  mNotEmpty.notify_all();
  mNotFull.notify_all();
  if (mThread.joinable() && mThread.get_id() != std::this_thread::get_id()) mThread.join();
}

void QueueElement::setCapacity(size_t capacity) {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mCapacity = capacity;
  }
  mNotFull.notify_all();
}

size_t QueueElement::capacity() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mCapacity;
}

size_t QueueElement::queued() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mQueue.size();
}

void QueueElement::workerLoop() {
  for (;;) {
    InferJob job;
    {
      std::unique_lock<std::mutex> lock(mMutex);
      while (mQueue.empty()) {
        if (!mOpen) return;
        mNotEmpty.wait(lock);
      }
      job = std::move(mQueue.front());
      mQueue.pop_front();
    }
    mNotFull.notify_one();
    // Nothing thrown may leave this thread: the job fails instead.
    const int jobId = job.job_id;
    try {
      if (PipelineElement* target = next()) {
        target->chain(job);
      } else {
        fail(jobId, "no next element");
      }
    } catch (const std::exception& e) {
      fail(jobId, e.what());
    } catch (...) {
      fail(jobId, "unknown exception");
    }
  }
}

void QueueElement::fail(int jobId, const char* what) {
  try {
    SPDLOG_ERROR("{}: job_id {} failed: {}", name(), jobId, what);
    if (mOnFailure) mOnFailure(jobId, StatusCode::InternalError);
  } catch (...) {
    // The job's future then reports its time-out or the pipeline's end.
  }
}

}  // namespace norvalis
