#include "vekton/core/thread_start.h"

#include <atomic>
#include <cerrno>

#include "basekit/log.h"

namespace norvalis {

namespace {

std::atomic<long> gStarts{0};
// The start (counted from the process's beginning) that fails; 0: none.
std::atomic<long> gFailAt{0};
std::atomic<bool> gSticky{false};
std::atomic<long> gRefused{0};

}  // namespace

void countThreadStart() {
  const long n = gStarts.fetch_add(1) + 1;
  const long at = gFailAt.load();
  if (at == 0 || n < at || (n > at && !gSticky.load())) return;
  gRefused.fetch_add(1);
  throw std::system_error(EAGAIN, std::generic_category(), "thread start refused (test seam)");
}

void logThreadStartFailure(const char* what, const char* reason) {
  SPDLOG_ERROR("Could not start {}: {}", what, reason);
}

long threadStartsSoFar() { return gStarts.load(); }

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
