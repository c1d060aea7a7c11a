#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "vekton/async/pipeline/pipeline_element.h"

namespace norvalis {

// A first-in first-out queue with a thread of its own that feeds its jobs to the next
// element. Pushers wait while the queue holds `capacity` jobs (0: unbounded). After stop
// the thread still hands on every queued job, then ends. A job that the next element cannot
// take (it throws; BadAlloc when memory ran out) fails through the failure handler and the
// thread goes on; should the queue itself not go on, it closes and its jobs fail.
class QueueElement : public PipelineElement {
 public:
  // Called for a job that the next element could not take (it threw, or there is none) or
  // that the queue cannot hand on (its thread could not go on), with the job's id and its
  // failure status: BadAlloc when memory or a system resource ran out.
  using FailureHandler = std::function<void(int jobId, StatusCode status)>;

  // Starts the queue's thread; throws std::system_error (std::bad_alloc) as std::thread does
  // when it cannot be made.
  explicit QueueElement(const std::string& name);
  // Stops the queue first when that has not been done.
  ~QueueElement() override;

  // Queues the job, waiting while the queue is full. On a closed queue it logs and leaves
  // the job with the caller.
  void chain(InferJob& job) override;
  // Closes the queue and joins the thread once it has drained the queue.
  void stop();
  // A larger capacity releases blocked pushers at once.
  void setCapacity(size_t capacity);
  // Set before the first job arrives.
  void setFailureHandler(FailureHandler handler) { mOnFailure = std::move(handler); }

  size_t capacity() const;
  size_t queued() const;

 private:
  void workerLoop();
  // Reports the job's failure to the handler, after an error line.
  void fail(int jobId, StatusCode status, const char* what) noexcept;

  std::deque<InferJob> mQueue;
  bool mOpen = true;
  bool mFailed = false;  // closed because the thread could not go on
  size_t mCapacity = 0;
  mutable std::mutex mMutex;
  std::condition_variable mNotFull;
  std::condition_variable mNotEmpty;
  FailureHandler mOnFailure;
  std::thread mThread;
};

}  // namespace norvalis
