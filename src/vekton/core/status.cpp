/*
 * Turns StatusCode values into their names through a table indexed by the code's integer value;
 * toString gives the name, or "Unknown(<value>)" for a value outside the table or a slot without a
 * name.
 */
#include "vekton/status.h"

#include <array>
#include <string_view>

namespace norvalis {
namespace {

// Position is the code's integer value, so names may only be appended or changed in place;
// inserting one shifts every later name onto the wrong code. Slots past the listed names would be
// empty and report as Unknown.
constexpr std::array<std::string_view, 66> kNames = {
    "OK",
    "Driver_NotInitialized",
    "Model_NoTargetCores",
    "Model_FailedToLoadKVF",
    "Model_FailedToOpenScaleFile",
    "Model_InvalidScaleValue",
    "Model_FailedToOpenOutputScale",
    "Model_InvalidOutputScaleValue",
    "Model_FailedToOpenSectionBinary",
    "Model_NotLaunched",
    "Model_NotAlive",
    "Acc_CoreAlreadyInUse",
    "Acc_NoSuchModel",
    "Driver_FailedToAllocateHostMemory",
    "Driver_FailedToWriteMemoryBuffer",
    "Driver_FailedToReadMemoryBuffer",
    "Model_KVFAndModelConfigNotMatch",
    "Model_NoGlobalCoreWithGlobalMultiMode",
    "NotImplemented",
    "Model_FailedToOpenModelDescFile",
    "Model_BrokenKVF",
    "Model_ShapeMismatched",
    "Model_DtypeMismatched",
    "InternalError",
    "Driver_FailedToClaimCores",
    "Driver_FailedToUnclaimCores",
    "Model_IsPacked",
    "Model_IsNotPacked",
    "Acc_TaskQueueNotFound",
    "MemoryPool_BufNotFound",
    "MemoryPool_AllocatorNotSet",
    "",  // 31 has no name
    "Model_FailedToAllocMemory",
    "Driver_FailedToPostInfer",
    "Driver_FailedToWaitDone",
    "Driver_WaitDoneTimeout",
    "Model_PredictError",
    "Model_FailedToSaveTensor",
    "Model_UnexpectedMemoryFormat",
    "BadAlloc",
    "Model_TaskQueueClosed",
    "Model_TaskQueueTimeout",
    "Acc_NPUTimeout",
    "Acc_NoIMemInitFound",
    "Driver_FailedToAllocateModelMemory",
    "Driver_FailedToBuildCmaIoReq",
    "Driver_FailedToFreeModelMemory",
    "Driver_WrongBaseAddress",
    "Model_IsNotSupportedHardware",
    "Driver_FailedToLockCore",
    "Driver_FailedToUnlockCore",
    "Model_InvalidNPUDtype",
    "Model_InvalidRmemType",
    "Model_CacheOverflow",
    "Model_NoCache",
    "Model_AsyncPipelineCheckFailed",
    "Model_AsyncPipelineNotAlive",
    "Model_AsyncPipelineTimeout",
    "Future_NotValid",
    "Model_InvalidSupplementary",
    "Model_NumCacheMismatched",
    "Model_FailedToFindDirectory",
    "Model_FailedToOpenCacheFile",
    "Model_BufferSizeMismatched",
    "Model_InvalidVariantIdx",
    "Model_AlreadyLaunched",
};

}  // namespace

std::string toString(StatusCode code) {
  const auto v = static_cast<int32_t>(code);
  // Negative and too-large values both skip the table, and the empty check covers the unnamed
  // slot: 31 gives "Unknown(31)", 70 gives "Unknown(70)".
  if (v >= 0 && static_cast<size_t>(v) < kNames.size() && !kNames[v].empty()) {
    return std::string(kNames[v]);
  }
  return "Unknown(" + std::to_string(v) + ")";
}

}  // namespace norvalis
