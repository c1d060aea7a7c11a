// Accelerator: opens one NPU device (the simulated one under VEKTON_SIMULATED_DEVICE) and
// lists its cores. Built only once the library has an Accelerator.

#include "binding.h"

#if __has_include("vekton/accelerator.h")

#include <pybind11/stl.h>

#include <memory>

#include "vekton/accelerator.h"

namespace norvalis::python {

namespace {

std::unique_ptr<Accelerator> open(int devNo) {
  return checked([devNo](StatusCode& status) { return Accelerator::create(devNo, status); });
}

// Device 0, through the library's own default when it has one.
template <typename A>
std::unique_ptr<A> openDefault() {
  if constexpr (requires(StatusCode& status) { A::create(status); }) {
    return checked([](StatusCode& status) { return A::create(status); });
  } else {
    return open(0);
  }
}

}  // namespace

void bindAccelerator(py::module_& m) {
  py::class_<Accelerator>(m, "Accelerator")
      .def(py::init(&openDefault<Accelerator>))
      .def(py::init(&open))
      .def("get_available_cores", &Accelerator::getAvailableCores);
}

}  // namespace norvalis::python

#else

namespace norvalis::python {

void bindAccelerator(py::module_&) {}

}  // namespace norvalis::python

#endif
