// The module's entry point and body: interpreter check, the registration steps in their
// fixed order, the module functions, the version attributes and VektonError.

#include <pybind11/pybind11.h>

#include <string>

#include "binding.h"
#include "error_message.h"
#include "interpreter_check.h"
#include "vekton/log.h"
#include "vekton/trace.h"
#include "vekton/version.h"

namespace norvalis::python {

VektonError::VektonError(StatusCode code) : mMessage(errorMessage(code, getVektonVersion())) {}

namespace {

void bindVersionModule(py::module_& m) {
  py::module_ version = m.def_submodule("version");
  version.attr("__version__") = getVektonVersion();
  version.attr("__git_version__") = getVektonGitVersion();
  version.attr("__vendor__") = getVektonVendor();
  version.attr("__product__") = getVektonProduct();
}

void bindVektonError(py::module_& m) {
  // The class is made once per process and kept; the translator is this module's own.
  auto& error = py::register_local_exception<VektonError>(m, "VektonError", PyExc_RuntimeError);
  m.attr("VektonError") = error;
}

// The module body. The order is part of the interface: overloads are tried in the order
// they were added, and a signature names a class by its Python name only when that class
// was registered before the member.
void registerModule(py::module_& m) {
  bindCluster(m);                                            // 1
  bindCore(m);                                               // 2
  bindCollaborationModel(m);                                 // 3
  bindCoreStatus(m);                                         // 4
  bindSchedulePolicy(m);                                     // 5
  bindLatencySetPolicy(m);                                   // 6
  bindMaintenancePolicy(m);                                  // 7
  bindInferenceResult(m);                                    // 8
  bindCoreAllocationPolicy(m);                               // 9
  bindScale(m);                                              // 10
  bindCoreId(m);                                             // 11
  bindBuffer(m);                                             // 12
  bindCoreMode(m);                                           // 13
  bindBufferInfo(m);                                         // 14
  bindModelConfig(m);                                        // 15
  bindLogLevel(m);                                           // 16
  m.def("set_log_level", &setLogLevel);                      // 17
  bindCacheType(m);                                          // 18
  bindCacheInfo(m);                                          // 19
  m.def("start_tracing_events", &startTracingEvents);        // 20
  m.def("stop_tracing_events", &stopTracingEvents);          // 21
  m.def("get_model_summary", &getModelSummary);              // 22
  m.attr("__version__") = getVektonVersion();                // 23
  bindVersionModule(m);                                      // 24
  bindAccelerator(m);                                        // 25
  bindNDArrayFloat(m);                                       // 26
  bindNDArrayInt8(m);                                        // 27
  bindFutureFloat(m);                                        // 28
  bindFutureInt8(m);                                         // 29
  bindModel(m);                                              // 30
  bindModelVariantHandle(m);                                 // 31
  bindVektonError(m);                                        // 32
  // Once the interpreter's exit begins, library threads leave it alone.
  py::module_::import("atexit").attr("register")(py::cpp_function([] { endLibraryReferences(); }));
}

PyModuleDef gModuleDef;

}  // namespace

}  // namespace norvalis::python

extern "C" PYBIND11_EXPORT PyObject* PyInit_vekton() {
  namespace vp = norvalis::python;
  // Refuse any other interpreter than the one the module was compiled for, before anything
  // else touches it.
  const char* compiled = PYBIND11_TOSTRING(PY_MAJOR_VERSION) "." PYBIND11_TOSTRING(PY_MINOR_VERSION);
  const char* runtime = Py_GetVersion();
  if (!vp::interpreterMatches(runtime, compiled)) {
    PyErr_SetString(PyExc_ImportError, vp::interpreterMismatchMessage(compiled, runtime).c_str());
    return nullptr;
  }
  pybind11::detail::get_internals();
  auto m = pybind11::module_::create_extension_module("vekton", nullptr, &vp::gModuleDef);
  try {
    vp::registerModule(m);
    return m.ptr();
  }
  PYBIND11_CATCH_INIT_EXCEPTIONS
}
