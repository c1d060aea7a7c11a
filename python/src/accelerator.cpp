// Accelerator: opens one NPU device (the simulated one under VEKTON_SIMULATED_DEVICE) and
// lists its cores.

#include "binding.h"

#include <pybind11/stl.h>

#include <memory>

#include "vekton/accelerator.h"

namespace norvalis::python {

namespace {

// Holder of a Python-owned accelerator. Its destructor disposes every model still launched on
// it, each waiting for the buffers its holders keep, so it runs without the interpreter lock:
// wherever the last reference goes, a garbage collection included.
struct AcceleratorRelease {
  void operator()(Accelerator* accelerator) const {
    destroyWithoutGil([accelerator] { delete accelerator; });
  }
};
using AcceleratorHolder = std::unique_ptr<Accelerator, AcceleratorRelease>;

AcceleratorHolder open(int devNo) {
  return AcceleratorHolder(
      checked([devNo](StatusCode& status) { return Accelerator::create(devNo, status); }).release());
}

AcceleratorHolder openDefault() {
  return AcceleratorHolder(checked([](StatusCode& status) { return Accelerator::create(status); }).release());
}

}  // namespace

void bindAccelerator(py::module_& m) {
  py::class_<Accelerator, AcceleratorHolder>(m, "Accelerator")
      .def(py::init(&openDefault))
      .def(py::init(&open))
      .def("get_available_cores", &Accelerator::getAvailableCores);
}

}  // namespace norvalis::python
