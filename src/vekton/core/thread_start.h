#pragma once

// Where every thread of the runtime starts. A start that the system refuses (no address
// space left for a stack, a container's thread or memory limit) throws as std::thread does;
// each caller stops and joins what it had started and answers with BadAlloc and an error
// line (startingThreads):
// - the accelerator's reset thread (AcceleratorImpl::createWithDriver, under create): the
//   accelerator is not made, its device is closed again;
// - the NPU task scheduler's workers and dispatcher (AcceleratorImpl::addScheduler, from a
//   launch's setModel and from a reset cycle): the workers already started are joined; a
//   launch then leaves nothing of the model on the accelerator, a reset cycle detaches every
//   model as a failed cycle does;
// - the asynchronous pipeline's two queue threads (AsyncPipeline::create, from a launch):
//   the queue thread already started is joined, and the launch withdraws the model.
// The watchdogs and the job manager start no thread. The tracer's flush thread (basekit,
// below this library) writes its buffer on the recording thread when it cannot start.
//
// Once running, no exception ends one of these threads: a thread that cannot go on (memory
// that runs out, a refused system resource) fails the work it holds with BadAlloc, so that
// whoever waits for it gets a status, and closes what it serves as a failed start does: the
// scheduler's model queue (its pending tasks fail), a pipeline queue (its jobs fail), or, on
// the reset thread, every model is detached. A record a thread fills again and again (the
// dispatcher's and each worker's task record) is made before the thread starts.
//
// Tests make the Nth start fail through ThreadStartFailure, so that every unwinding path
// runs without exhausting the machine. None of this is exported from libvekton.so (the
// library's symbols are hidden unless marked VEKTON_API); the test suites link the runtime's
// objects.

#include <cxxabi.h>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "vekton/status.h"

namespace norvalis {

// Counts one thread start; throws std::system_error (resource_unavailable_try_again, as a
// refused pthread_create) when a test has armed a failure for this start.
void countThreadStart();

// Called first on every runtime thread: makes the thread-local storage that the thread will
// use (the C++ runtime's, the logger's, the tracer's). Storage of a module loaded with dlopen
// (the Python module and what it brings) is allocated on a thread's first use, and the C
// library ends the process when that allocation fails; done here it happens while the
// thread starts, not in the middle of its work.
void prepareRuntimeThread() noexcept;

// The last stop of an exception that a thread's own handling let through: an error line,
// the thread then ends.
void noteThreadEscape() noexcept;

// How long a start waits at most for its thread to have prepared itself.
inline constexpr std::chrono::seconds kThreadPrepareWait{10};

// A new thread tells its starter that it has prepared itself. Allocates nothing once made.
class ThreadPrepared {
 public:
  void notify() noexcept;
  // Waits until notified, at most kThreadPrepareWait.
  void wait() noexcept;

 private:
  std::mutex mMutex;
  std::condition_variable mCondition;
  bool mPrepared = false;
};

// Runs `f` on a new thread and returns once that thread has prepared itself
// (prepareRuntimeThread), so that memory which runs out after the start meets no thread
// half-prepared. Throws std::system_error when the thread cannot be made and std::bad_alloc
// when its state cannot be allocated; no thread runs then.
template <typename F>
std::thread startThread(F&& f) {
  countThreadStart();
  auto prepared = std::make_shared<ThreadPrepared>();
  std::thread thread([prepared, body = std::forward<F>(f)]() mutable {
    prepareRuntimeThread();
    prepared->notify();
    prepared.reset();
    try {
      body();
    } catch (abi::__forced_unwind&) {
      throw;  // a thread ended by the C library unwinds on
    } catch (...) {
      noteThreadEscape();
    }
  });
  prepared->wait();
  return thread;
}

// The status of work that a thread gives up because `e` was thrown: BadAlloc for memory or a
// system resource that could not be had (std::bad_alloc, std::length_error,
// std::system_error), InternalError for anything else.
StatusCode threadFailureStatus(const std::exception& e) noexcept;
// The same for the exception being handled; call inside a catch block.
StatusCode threadFailureStatus() noexcept;

// Runs `f` and drops whatever it throws: for the error lines and the clean-up of a thread
// that is already failing, where a line that cannot be formatted for lack of memory is lost
// rather than thrown again.
template <typename F>
void quietly(F&& f) noexcept {
  try {
    std::forward<F>(f)();
  } catch (...) {
  }
}

// quietly for one statement written in place, so that an error line keeps the function it
// is written in.
#define VEKTON_QUIETLY(...) \
  do {                      \
    try {                   \
      __VA_ARGS__;          \
    } catch (...) {         \
    }                       \
  } while (false)

// The error line of a refused start: "Could not start <what>: <reason>".
void logThreadStartFailure(const char* what, const char* reason) noexcept;

// Runs `start`, which starts threads (and must itself stop and join the ones it started
// when a later one fails). OK, or BadAlloc after the error line when a thread or the memory
// for it could not be had.
template <typename F>
StatusCode startingThreads(const char* what, F&& start) {
  try {
    std::forward<F>(start)();
    return StatusCode::OK;
  } catch (const std::system_error& e) {
    logThreadStartFailure(what, e.what());
  } catch (const std::bad_alloc& e) {
    logThreadStartFailure(what, e.what());
  }
  return StatusCode::BadAlloc;
}

// Test seam: thread starts counted since the process began.
long threadStartsSoFar();

// Test seam: threads that have prepared themselves since the process began.
long threadsPreparedSoFar();

// Test seam: while it lives, every thread takes at least `delay` to prepare itself.
class SlowThreadPreparation {
 public:
  explicit SlowThreadPreparation(std::chrono::milliseconds delay);
  ~SlowThreadPreparation();
  SlowThreadPreparation(const SlowThreadPreparation&) = delete;
  SlowThreadPreparation& operator=(const SlowThreadPreparation&) = delete;
};

// Test seam: while it lives, the `nth` thread start after its creation (1: the next one)
// fails, and with `sticky` every later one too. One at a time; threads that other tests
// start at the same moment would be counted as well.
class ThreadStartFailure {
 public:
  explicit ThreadStartFailure(long nth, bool sticky = false);
  ~ThreadStartFailure();
  ThreadStartFailure(const ThreadStartFailure&) = delete;
  ThreadStartFailure& operator=(const ThreadStartFailure&) = delete;

  // Starts refused so far.
  long refused() const;
};

}  // namespace norvalis
