// ModelConfig: each member converts its arguments and calls one operation of the library
// type; refusals show as False and the library's log line. List arguments are lists or tuples
// (list_arg.h).

#include <pybind11/stl.h>

#include <utility>
#include <vector>

#include "binding.h"
#include "list_arg.h"
#include "vekton/model_config.h"

namespace norvalis::python {

// Registers ModelConfig on module m. The module body runs this after Cluster, Core, CoreId,
// CoreMode and the policy types are registered, so the signatures here show those classes by their
// Python names.
void bindModelConfig(py::module_& m) {
  using MC = ModelConfig;
  // The class object is kept in a name because defListField takes it as an argument after the
  // chained definitions end.
  py::class_<MC> cls(m, "ModelConfig");
  // pybind11 tries same-named overloads in the order they are added. So the (Cluster, Core) form
  // of include and exclude is tried before either one-argument form, and the int form of
  // set_single_core_mode before the list form.
  cls.def(py::init<>())
      .def(py::init<int>())
      .def("include_all_cores", &MC::includeAllCores)
      .def("exclude_all_cores", &MC::excludeAllCores)
      .def("include", py::overload_cast<Cluster, Core>(&MC::include))
      .def("include", py::overload_cast<Cluster>(&MC::include))
      .def("include", py::overload_cast<Core>(&MC::include))
      .def("exclude", py::overload_cast<Cluster, Core>(&MC::exclude))
      .def("exclude", py::overload_cast<Cluster>(&MC::exclude))
      .def("exclude", py::overload_cast<Core>(&MC::exclude))
      .def("set_single_core_mode", py::overload_cast<int>(&MC::setSingleCoreMode))
      .def("set_single_core_mode",
           [](MC& c, ListOf<CoreId> coreIds) { return c.setSingleCoreMode(std::move(coreIds)); })
      .def("set_multi_core_mode",
           [](MC& c, ListOf<Cluster> clusters) { return c.setMultiCoreMode(std::move(clusters)); })
      .def("set_global_core_mode",
           [](MC& c, ListOf<Cluster> clusters) { return c.setGlobalCoreMode(std::move(clusters)); })
      .def("set_global4_core_mode",
           [](MC& c, ListOf<Cluster> clusters) { return c.setGlobal4CoreMode(std::move(clusters)); })
      .def("set_global8_core_mode", &MC::setGlobal8CoreMode)
      .def("get_core_mode", &MC::getCoreMode)
      .def("set_auto_mode", &MC::setAutoMode)
      .def("set_manual_mode", &MC::setManualMode)
      .def("get_core_allocation_policy", &MC::getCoreAllocationPolicy)
      .def("get_num_cores", &MC::getNumCores)
      .def("force_single_npu_bundle", &MC::forceSingleNPUBundle)
      .def("get_forced_npu_bundle_index", &MC::getForcedNPUBundleIndex)
      .def("set_async_pipeline_enabled", &MC::setAsyncPipelineEnabled)
      .def("get_async_pipeline_enabled", &MC::getAsyncPipelineEnabled)
      .def_readwrite("schedule_policy", &MC::schedule_policy)
      .def_readwrite("latency_set_policy", &MC::latency_set_policy)
      .def_readwrite("maintenance_policy", &MC::maintenance_policy);
  defListField(cls, "early_latencies", &MC::early_latencies);
  // defListField returns something the chain continues from. core_ids has no setter, so assigning
  // it from Python raises AttributeError.
  defListField(cls, "finish_latencies", &MC::finish_latencies)
      // Copies: a later change of the selection leaves lists read earlier intact.
      .def_property_readonly("core_ids", [](const MC& c) { return c.getCoreIds(); });
}

}  // namespace norvalis::python
