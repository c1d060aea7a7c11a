// The library's enumerations as Python enumeration classes: no arithmetic, members reached
// only through their class.

#include "binding.h"

namespace norvalis::python {

// The Python names mirror the C++ enumerators one for one, Error included, so a library value of
// Cluster::Error reaches Python as Cluster.Error.
void bindCluster(py::module_& m) {
  py::enum_<Cluster>(m, "Cluster")
      .value("Cluster0", Cluster::Cluster0)
      .value("Cluster1", Cluster::Cluster1)
      .value("Error", Cluster::Error);
}

void bindCore(py::module_& m) {
  // All, GlobalCore and Error are plain members beside Core0 to Core3. Without py::arithmetic,
  // Python offers no bitwise or integer arithmetic on them.
  py::enum_<Core>(m, "Core")
      .value("Core0", Core::Core0)
      .value("Core1", Core::Core1)
      .value("Core2", Core::Core2)
      .value("Core3", Core::Core3)
      .value("All", Core::All)
      .value("GlobalCore", Core::GlobalCore)
      .value("Error", Core::Error);
}

void bindCollaborationModel(py::module_& m) {
  py::enum_<CollaborationModel>(m, "CollaborationModel")
      .value("Unified", CollaborationModel::Unified)
      .value("Separated", CollaborationModel::Separated)
      .value("Undefined", CollaborationModel::Undefined);
}

void bindCoreStatus(py::module_& m) {
  py::enum_<CoreStatus>(m, "CoreStatus")
      .value("Vacant", CoreStatus::Vacant)
      .value("Ready", CoreStatus::Ready)
      .value("Idle", CoreStatus::Idle)
      .value("Running", CoreStatus::Running);
}

// Undefined is exposed as a member, so Python can pass or receive it like any other policy.
void bindSchedulePolicy(py::module_& m) {
  py::enum_<SchedulePolicy>(m, "SchedulePolicy")
      .value("FIFO", SchedulePolicy::FIFO)
      .value("LIFO", SchedulePolicy::LIFO)
      .value("ByPriority", SchedulePolicy::ByPriority)
      .value("Undefined", SchedulePolicy::Undefined);
}

void bindLatencySetPolicy(py::module_& m) {
  py::enum_<LatencySetPolicy>(m, "LatencySetPolicy")
      .value("Auto", LatencySetPolicy::Auto)
      .value("Manual", LatencySetPolicy::Manual);
}

void bindMaintenancePolicy(py::module_& m) {
  py::enum_<MaintenancePolicy>(m, "MaintenancePolicy")
      .value("Maintain", MaintenancePolicy::Maintain)
      .value("DropExpired", MaintenancePolicy::DropExpired)
      .value("Undefined", MaintenancePolicy::Undefined);
}

void bindInferenceResult(py::module_& m) {
  py::enum_<InferenceResult>(m, "InferenceResult")
      .value("Successful", InferenceResult::Successful)
      .value("Expired", InferenceResult::Expired)
      .value("Unexpected", InferenceResult::Unexpected);
}

// LatencySetPolicy and CoreAllocationPolicy both have Auto and Manual. Because members are reached
// only through their class, LatencySetPolicy.Auto and CoreAllocationPolicy.Auto stay distinct and
// do not clash in the module.
void bindCoreAllocationPolicy(py::module_& m) {
  py::enum_<CoreAllocationPolicy>(m, "CoreAllocationPolicy")
      .value("Auto", CoreAllocationPolicy::Auto)
      .value("Manual", CoreAllocationPolicy::Manual);
}

void bindCoreMode(py::module_& m) {
  py::enum_<CoreMode>(m, "CoreMode")
      .value("Single", CoreMode::Single)
      .value("Multi", CoreMode::Multi)
      .value("Global", CoreMode::Global)
      .value("Global4", CoreMode::Global4)
      .value("Global8", CoreMode::Global8)
      .value("Error", CoreMode::Error);
}

// The level spelled ERR, not ERROR, keeps that spelling, so Python code writes LogLevel.ERR.
void bindLogLevel(py::module_& m) {
  py::enum_<LogLevel>(m, "LogLevel")
      .value("DEBUG", LogLevel::DEBUG)
      .value("INFO", LogLevel::INFO)
      .value("WARN", LogLevel::WARN)
      .value("ERR", LogLevel::ERR)
      .value("FATAL", LogLevel::FATAL)
      .value("OFF", LogLevel::OFF);
}

void bindCacheType(py::module_& m) {
  py::enum_<CacheType>(m, "CacheType")
      .value("Default", CacheType::Default)
      .value("Batch", CacheType::Batch)
      .value("Error", CacheType::Error);
}

}  // namespace norvalis::python
