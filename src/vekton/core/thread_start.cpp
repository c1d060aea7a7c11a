#include "vekton/core/thread_start.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <thread>

#include <spdlog/details/os.h>

#include "basekit/log.h"
#include "basekit/tracer.h"

namespace norvalis {

namespace {

std::atomic<long> gStarts{0};
// The start (counted from the process's beginning) that fails; 0: none.
std::atomic<long> gFailAt{0};
std::atomic<bool> gSticky{false};
std::atomic<long> gRefused{0};
std::atomic<long> gPrepared{0};
std::atomic<int64_t> gPrepareDelayMs{0};

}  // namespace

void countThreadStart() {
  const long n = gStarts.fetch_add(1) + 1;
  const long at = gFailAt.load();
  if (at == 0 || n < at || (n > at && !gSticky.load())) return;
  gRefused.fetch_add(1);
  throw std::system_error(EAGAIN, std::generic_category(), "thread start refused (test seam)");
}

void logThreadStartFailure(const char* what, const char* reason) noexcept {
  // Without memory the line is lost; the caller's clean-up must still run.
  VEKTON_QUIETLY(SPDLOG_ERROR("Could not start {}: {}", what, reason));
}

void prepareRuntimeThread() noexcept {
  // Each call reads a thread-local value of its module, which allocates the module's
  // storage for this thread if that has not happened yet.
  (void)std::uncaught_exceptions();           // the C++ runtime: exceptions, call_once
  (void)spdlog::details::os::thread_id();     // the logger's thread id
  basekit::cacheTraceThreadId();              // the tracer's (this library's storage)
  if (const int64_t ms = gPrepareDelayMs.load(); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  gPrepared.fetch_add(1);
}

void ThreadPrepared::notify() noexcept {
  std::lock_guard<std::mutex> lock(mMutex);
  mPrepared = true;
  mCondition.notify_one();
}

void ThreadPrepared::wait() noexcept {
  // A thread that cannot prepare ends the process in the C library; the bound only keeps a
  // start from waiting on a thread the system never runs.
  std::unique_lock<std::mutex> lock(mMutex);
  mCondition.wait_for(lock, kThreadPrepareWait, [this] { return mPrepared; });
}

void noteThreadEscape() noexcept {
  quietly([] {
    try {
      throw;
    } catch (const std::exception& e) {
      SPDLOG_ERROR("A runtime thread ended on an exception: {}", e.what());
    }
  });
}

StatusCode threadFailureStatus(const std::exception& e) noexcept {
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr || dynamic_cast<const std::length_error*>(&e) != nullptr ||
      dynamic_cast<const std::system_error*>(&e) != nullptr) {
    return StatusCode::BadAlloc;
  }
  return StatusCode::InternalError;
}

StatusCode threadFailureStatus() noexcept {
  try {
    throw;
  } catch (const std::exception& e) {
    return threadFailureStatus(e);
  } catch (...) {
    return StatusCode::InternalError;
  }
}

long threadStartsSoFar() { return gStarts.load(); }

long threadsPreparedSoFar() { return gPrepared.load(); }

SlowThreadPreparation::SlowThreadPreparation(std::chrono::milliseconds delay) { gPrepareDelayMs.store(delay.count()); }

SlowThreadPreparation::~SlowThreadPreparation() { gPrepareDelayMs.store(0); }

ThreadStartFailure::ThreadStartFailure(long nth, bool sticky) {
  gRefused.store(0);
  gSticky.store(sticky);
  gFailAt.store(nth > 0 ? gStarts.load() + nth : 0);
}

ThreadStartFailure::~ThreadStartFailure() {
  gFailAt.store(0);
  gSticky.store(false);
}

long ThreadStartFailure::refused() const { return gRefused.load(); }

}  // namespace norvalis
