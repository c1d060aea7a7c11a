/*
 * Holds what a watchdog for one NPU core of an attached model works with. The constructor caches
 * the model, the accelerator and its driver, the device clock, the system-call interface, the
 * model's core mode, the full core list with the core chosen by index, and the model's I/O slot
 * count.
 */
#include "vekton/npu_watchdog.h"

#include "vekton/acc_impl.h"

namespace norvalis {

// cores.at throws std::out_of_range for an index outside the list; a negative index fails too,
// because it becomes a huge size_t.
NPUWatchdog::NPUWatchdog(AttachedModel* model, AcceleratorImpl* accelerator, const std::vector<CoreId>& cores,
                         int32_t index, DeviceClock& clock, SysCalls& sys)
    : mModel(model),
      mAccImpl(accelerator),
      mDriver(&accelerator->getDriver()),
      mClock(clock),
      mSys(sys),
      mCoreMode(model->getModelConfig().getCoreMode()),
      mCores(cores),
      mCoreId(cores.at(static_cast<size_t>(index))),
      mNumSlots(ioSlotCount(*model)) {}

NPUWatchdog::~NPUWatchdog() = default;

StatusCode NPUWatchdog::execute(NPUTask& task) {
  task.result.set_value(false);
  return StatusCode::NotImplemented;
}
StatusCode NPUWatchdog::dispatchInput(NPUTask&, int32_t, int32_t) { return StatusCode::NotImplemented; }
StatusCode NPUWatchdog::retrieveOutput(NPUTask&, int32_t, int32_t) { return StatusCode::NotImplemented; }
StatusCode NPUWatchdog::infer(NPUTask&, int32_t) { return StatusCode::NotImplemented; }
StatusCode NPUWatchdog::initRmem(NPUTask&, int32_t) { return StatusCode::NotImplemented; }
StatusCode NPUWatchdog::copyNPUBinary(NPUTask&) { return StatusCode::NotImplemented; }
void NPUWatchdog::dumpDDRBin(bool, int32_t, const std::string&) {}
bool NPUWatchdog::parseDumpSetting(const char*, DDRDumpSetting& out) {
  out = DDRDumpSetting{};
  return true;
}

}  // namespace norvalis
