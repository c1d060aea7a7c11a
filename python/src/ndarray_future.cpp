// NDArrayFloat / NDArrayInt8: inference results that NumPy reads through the buffer protocol
// without a copy. FutureFloat / FutureInt8: the results of one asynchronous inference.

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "binding.h"
#include "vekton/future.h"
#include "vekton/types.h"

namespace norvalis::python {

namespace {

// References dropped by library threads, for the interpreter to release. The mutex orders a
// drop against the interpreter's exit: once gExiting is set (under it), no library thread
// calls into the interpreter any more.
std::mutex gDroppedMutex;
std::vector<PyObject*> gDropped;
bool gReleaseScheduled = false;
bool gExiting = false;

int releaseDropped(void*) {
  releaseDroppedReferences();
  return 0;
}

// Row-major record of the array's storage, writable.
template <typename T>
py::buffer_info ndarrayBufferInfo(NDArray<T>& array) {
  const std::vector<int64_t>& shape = array.shape();
  std::vector<py::ssize_t> extents(shape.begin(), shape.end());
  std::vector<py::ssize_t> strides(shape.size(), static_cast<py::ssize_t>(sizeof(T)));
  for (size_t i = shape.size(); i-- > 1;) strides[i - 1] = strides[i] * extents[i];
  // An empty array may have no storage; the export still needs an address.
  static T empty{};
  T* data = array.data() != nullptr ? array.data() : &empty;
  const auto ndim = static_cast<py::ssize_t>(extents.size());
  return py::buffer_info(data, static_cast<py::ssize_t>(sizeof(T)), py::format_descriptor<T>::format(), ndim,
                         std::move(extents), std::move(strides), /*readonly=*/false);
}

// The element at `index` of the flat row-major sequence.
template <typename T>
auto element(const NDArray<T>& array, uint64_t index) {
  if (array.data() == nullptr || index >= static_cast<uint64_t>(array.size())) {
    throw py::index_error("index " + std::to_string(index) + " is out of range for " + std::to_string(array.size()) +
                          " elements");
  }
  if constexpr (std::is_same_v<T, float>) {
    return static_cast<double>(array.data()[index]);
  } else {
    return static_cast<int>(array.data()[index]);
  }
}

template <typename T>
void bindNDArray(py::module_& m, const char* name) {
  py::class_<NDArray<T>>(m, name, py::buffer_protocol())
      .def_buffer(&ndarrayBufferInfo<T>)
      .def("__getitem__", &element<T>)
      .def("__len__", [](const NDArray<T>& array) { return array.size(); });
}

// Holder of a Python-owned future. Dropping a future whose job was never collected waits for
// that job, so it runs without the interpreter lock. The job's input arrays are kept by the
// job itself (libraryReference), not by the future.
template <typename T>
struct FutureRelease {
  void operator()(Future<T>* future) const {
    destroyWithoutGil([future] { delete future; });
    // The job's inputs, dropped by the pipeline by now unless the job is still queued.
    if (PyGILState_Check()) releaseDroppedReferences();
  }
};
template <typename T>
using FutureHolder = std::unique_ptr<Future<T>, FutureRelease<T>>;

template <typename T>
void bindFuture(py::module_& m, const char* name) {
  py::class_<Future<T>, FutureHolder<T>>(m, name)
      .def(py::init<>())
      .def("wait_for",
           [](Future<T>& future, int64_t timeoutMs) {
             // A wait that cannot block keeps the lock.
             if (timeoutMs <= 0) return future.waitFor(static_cast<long>(timeoutMs));
             return withoutGil([&] { return future.waitFor(static_cast<long>(timeoutMs)); });
           })
      .def("get", [](Future<T>& future) {
        return withoutGil([&] { return checked([&](StatusCode& status) { return future.get(status); }); });
      });
}

}  // namespace

std::shared_ptr<void> libraryReference(py::handle object) {
  PyObject* raw = object.inc_ref().ptr();
  try {
    return std::shared_ptr<void>(raw, [](void* p) noexcept {
      // The test and the call into the interpreter run under the mutex that the exit hook
      // takes: the interpreter cannot finish its exit between them.
      std::lock_guard<std::mutex> lock(gDroppedMutex);
      if (gExiting || Py_IsInitialized() == 0 || _Py_IsFinalizing()) return;
      try {
        gDropped.push_back(static_cast<PyObject*>(p));
      } catch (...) {
        return;  // no memory to pass it on: left alone
      }
      // A full queue of pending calls leaves the references to the next release.
      if (!gReleaseScheduled) gReleaseScheduled = Py_AddPendingCall(&releaseDropped, nullptr) == 0;
    });
  } catch (...) {
    Py_DECREF(raw);
    throw;
  }
}

void releaseDroppedReferences() noexcept {
  std::vector<PyObject*> dropped;
  {
    std::lock_guard<std::mutex> lock(gDroppedMutex);
    dropped.swap(gDropped);
    gReleaseScheduled = false;
  }
  for (PyObject* object : dropped) Py_DECREF(object);
}

void endLibraryReferences() noexcept {
  {
    std::lock_guard<std::mutex> lock(gDroppedMutex);
    gExiting = true;
  }
  releaseDroppedReferences();  // no drop is queued after the flag
}

void bindNDArrayFloat(py::module_& m) { bindNDArray<float>(m, "NDArrayFloat"); }
void bindNDArrayInt8(py::module_& m) { bindNDArray<int8_t>(m, "NDArrayInt8"); }
void bindFutureFloat(py::module_& m) { bindFuture<float>(m, "FutureFloat"); }
void bindFutureInt8(py::module_& m) { bindFuture<int8_t>(m, "FutureInt8"); }

}  // namespace norvalis::python
