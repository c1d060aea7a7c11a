#pragma once

// The edge of the public API: every public call that reports a status runs its work through
// callAtEdge, so that no exception leaves it. A failed allocation (std::bad_alloc, or
// std::length_error for a size that cannot be had) becomes BadAlloc, anything else
// InternalError, each after an error line naming the call; the object the call was made on
// is left as the work's own unwinding left it, usable. The line is dropped when it cannot be
// written for lack of memory. A thread ended by the C library unwinds on.

#include <cxxabi.h>

#include <utility>

#include "vekton/status.h"

namespace norvalis {

// The status of the exception being handled, after its error line ("<call> failed: ...");
// call inside a catch block.
StatusCode edgeFailure(const char* call) noexcept;

// Runs `work`, which returns a StatusCode, and returns its status.
template <typename F>
StatusCode callAtEdge(const char* call, F&& work) {
  try {
    return std::forward<F>(work)();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return edgeFailure(call);
  }
}

// Runs `work`, which returns a value and sets `status`; when it throws, `status` is set as
// above and `fallback` is returned.
template <typename R, typename F>
R callAtEdge(const char* call, StatusCode& status, R fallback, F&& work) {
  try {
    return std::forward<F>(work)();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    status = edgeFailure(call);
  }
  return fallback;
}

}  // namespace norvalis
