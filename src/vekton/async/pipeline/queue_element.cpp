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
        const bool failed = mFailed;
        lock.unlock();
        if (failed) {
          // Closed because its thread could not go on, not by stop: the job's future still
          // waits, so it fails.
          fail(job.job_id, StatusCode::BadAlloc, "the queue's thread has ended");
          return;
        }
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
  InferJob job;
  bool holding = false;  // `job` was taken and not yet handed on
  try {
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mMutex);
        while (mQueue.empty()) {
          if (!mOpen) return;
          mNotEmpty.wait(lock);
        }
        job = std::move(mQueue.front());
        mQueue.pop_front();
        holding = true;
      }
      mNotFull.notify_one();
      // Nothing thrown may leave this thread: the job fails instead (BadAlloc when memory
      // ran out), and the thread goes on with the next one.
      const int jobId = job.job_id;
      holding = false;
      try {
        if (PipelineElement* target = next()) {
          target->chain(job);
        } else {
          fail(jobId, StatusCode::InternalError, "no next element");
        }
      } catch (const std::exception& e) {
        fail(jobId, threadFailureStatus(e), e.what());
      } catch (...) {
        fail(jobId, StatusCode::InternalError, "unknown exception");
      }
      job = InferJob();
    }
  } catch (...) {
    // The queue itself cannot go on: it takes no more jobs, and the one it held and those
    // it holds fail; pushers and stop are woken.
    const StatusCode status = threadFailureStatus();
    std::deque<InferJob> left;
    quietly([&] {
      std::lock_guard<std::mutex> lock(mMutex);
      mOpen = false;
      mFailed = true;
      left.swap(mQueue);
    });
    mNotFull.notify_all();
    if (holding) fail(job.job_id, status, "the queue's thread cannot go on");
    for (const InferJob& j : left) fail(j.job_id, status, "the queue's thread cannot go on");
  }
}

void QueueElement::fail(int jobId, StatusCode status, const char* what) noexcept {
  VEKTON_QUIETLY(SPDLOG_ERROR("{}: job_id {} failed: {}", name(), jobId, what));
  // Without a handler the job's future reports its time-out or the pipeline's end.
  quietly([&] {
    if (mOnFailure) mOnFailure(jobId, status);
  });
}

}  // namespace norvalis
