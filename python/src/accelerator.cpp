// Accelerator: opens one NPU device (the simulated one under VEKTON_SIMULATED_DEVICE) and
// lists its cores.

#include "binding.h"

#include <pybind11/stl.h>

#include <memory>

#include "vekton/accelerator.h"

namespace norvalis::python {

namespace {

std::unique_ptr<Accelerator> open(int devNo) {
  return checked([devNo](StatusCode& status) { return Accelerator::create(devNo, status); });
}

std::unique_ptr<Accelerator> openDefault() {
  return checked([](StatusCode& status) { return Accelerator::create(status); });
}

}  // namespace

void bindAccelerator(py::module_& m) {
  py::class_<Accelerator>(m, "Accelerator")
      .def(py::init(&openDefault))
      .def(py::init(&open))
      .def("get_available_cores", &Accelerator::getAvailableCores);
}

}  // namespace norvalis::python
