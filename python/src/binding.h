#pragma once

// What every part of the Python module shares: the native VektonError, the status rule,
// the interpreter-lock rule and the registration steps that the module body runs in order.

#include <pybind11/pybind11.h>

#include <cxxabi.h>
#include <unistd.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "vekton/status.h"
#include "vekton/types.h"

namespace norvalis::python {

namespace py = pybind11;

// A library status other than OK. The module's translator turns it into vekton.VektonError
// carrying the message alone.
class VektonError : public std::exception {
 public:
  explicit VektonError(StatusCode code);
  const char* what() const noexcept override { return mMessage.c_str(); }

 private:
  std::string mMessage;
};

// Status rule: a status other than OK, tested right after the library call, is thrown as
// VektonError; nothing the call produced is converted or returned.
inline void throwIfFailed(StatusCode status) {
  if (status != StatusCode::OK) throw VektonError(status);
}

// Calls `call(status)` with a fresh status and applies the status rule to it.
template <typename F>
auto checked(F&& call) {
  StatusCode status = StatusCode::OK;
  if constexpr (std::is_void_v<std::invoke_result_t<F, StatusCode&>>) {
    std::forward<F>(call)(status);
    throwIfFailed(status);
  } else {
    auto result = std::forward<F>(call)(status);
    throwIfFailed(status);
    return result;
  }
}

// Takes the interpreter lock back on a thread that released it. While the interpreter shuts
// down, it ends any other thread that asks for the lock with pthread_exit, a forced unwind.
// Unwinding from here would run the binding's cleanups without the lock, in an interpreter
// being torn down (and abort in any noexcept frame on the way), so such a thread parks here
// for the rest of the process instead: it holds no lock and touches nothing, and the process
// exits around it, as around the interpreter's own frames of that thread. The unwind can be
// caught only where no other exception is being handled. It is the only thing the C call can
// throw, and its handler is never left, so it is caught as `...`: it has no object for a
// reference to bind to.
inline void retakeGil(PyThreadState* state) {
  try {
    PyEval_RestoreThread(state);
  } catch (...) {
    for (;;) pause();
  }
}

// Runs `call` and returns what it threw, if anything, for the caller to rethrow later.
template <typename F>
std::exception_ptr thrownBy(F&& call) {
  try {
    std::forward<F>(call)();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// Interpreter-lock rule: runs `call` (the library call and its status test) with the lock
// released and takes the lock back before returning or throwing, so results are converted
// and exceptions translated with the lock held. The arguments must already be library
// values: `call` must not touch any Python object. The lock is taken back outside any
// exception handler (retakeGil).
template <typename F>
auto withoutGil(F&& call) {
  using R = std::invoke_result_t<F>;
  PyThreadState* const state = PyEval_SaveThread();
  if constexpr (std::is_void_v<R>) {
    const std::exception_ptr error = thrownBy(std::forward<F>(call));
    retakeGil(state);
    if (error) std::rethrow_exception(error);
  } else {
    std::optional<R> result;
    const std::exception_ptr error = thrownBy([&] { result.emplace(std::forward<F>(call)()); });
    retakeGil(state);
    if (error) std::rethrow_exception(error);
    return std::move(*result);
  }
}

// Destruction rule: runs `destroy` (a library destructor, which may wait for device work or
// lent buffers) without the interpreter lock when this thread holds it, as a holder's deleter
// does when Python drops or collects the object. `destroy` must not touch any Python object
// and must not throw. The lock is taken back as withoutGil does (retakeGil).
template <typename F>
void destroyWithoutGil(F&& destroy) noexcept {
  PyThreadState* const state = py::detail::get_thread_state_unchecked();
  if (state == nullptr) {
    std::forward<F>(destroy)();
    return;
  }
  PyEval_SaveThread();
  std::forward<F>(destroy)();
  retakeGil(state);
}

// A reference to `object` that the library may drop on any of its threads, without the
// interpreter lock: the reference goes to the interpreter, which releases it on its main
// thread soon after (a pending call) or when the module next releases such references. One
// that is dropped once the interpreter's exit has begun (endLibraryReferences) is left alone.
std::shared_ptr<void> libraryReference(py::handle object);
// Releases the references the library has dropped so far; with the interpreter lock held.
void releaseDroppedReferences() noexcept;
// The interpreter's exit has begun (an exit hook, with the interpreter lock held): releases the
// references dropped so far and leaves alone those dropped from now on.
void endLibraryReferences() noexcept;

// Whether `buffer`'s bytes are still lent out by a live model, with at least `buffer.size`
// bytes. The model surface installs the look-up; until then no buffer counts as lent.
using LentBufferCheck = bool (*)(const Buffer& buffer);
void setLentBufferCheck(LentBufferCheck check);

// Registration steps, run in this order by the module body (module.cpp).
void bindCluster(py::module_& m);
void bindCore(py::module_& m);
void bindCollaborationModel(py::module_& m);
void bindCoreStatus(py::module_& m);
void bindSchedulePolicy(py::module_& m);
void bindLatencySetPolicy(py::module_& m);
void bindMaintenancePolicy(py::module_& m);
void bindInferenceResult(py::module_& m);
void bindCoreAllocationPolicy(py::module_& m);
void bindScale(py::module_& m);
void bindCoreId(py::module_& m);
void bindBuffer(py::module_& m);
void bindCoreMode(py::module_& m);
void bindBufferInfo(py::module_& m);
void bindModelConfig(py::module_& m);
void bindLogLevel(py::module_& m);
void bindCacheType(py::module_& m);
void bindCacheInfo(py::module_& m);
void bindAccelerator(py::module_& m);  // empty until the library has an Accelerator
void bindNDArrayFloat(py::module_& m);
void bindNDArrayInt8(py::module_& m);
void bindFutureFloat(py::module_& m);
void bindFutureInt8(py::module_& m);
void bindModel(py::module_& m);
void bindModelVariantHandle(py::module_& m);

}  // namespace norvalis::python
