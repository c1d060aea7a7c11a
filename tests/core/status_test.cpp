/*
 * Checks the text that toString gives for each StatusCode. The first test pins the exact name of
 * every named value from 0 to 65; 31 has no name. The second requires every name to be distinct,
 * and any prefix before the first underscore to be one of five known areas. The third requires
 * unnamed and out-of-range values to come back as "Unknown(n)" and never as empty text.
 */
#include <gtest/gtest.h>

#include <iterator>
#include <set>
#include <utility>

#include "vekton/status.h"

namespace norvalis {
namespace {

TEST(StatusCode, EveryValueHasItsExactName) {
  // The public names, written out for each value (31 has none).
  const std::pair<int, const char*> kCases[] = {
      {0, "OK"}, {1, "Driver_NotInitialized"}, {2, "Model_NoTargetCores"}, {3, "Model_FailedToLoadKVF"},
      {4, "Model_FailedToOpenScaleFile"}, {5, "Model_InvalidScaleValue"},
      {6, "Model_FailedToOpenOutputScale"}, {7, "Model_InvalidOutputScaleValue"},
      {8, "Model_FailedToOpenSectionBinary"}, {9, "Model_NotLaunched"}, {10, "Model_NotAlive"},
      {11, "Acc_CoreAlreadyInUse"}, {12, "Acc_NoSuchModel"}, {13, "Driver_FailedToAllocateHostMemory"},
      {14, "Driver_FailedToWriteMemoryBuffer"}, {15, "Driver_FailedToReadMemoryBuffer"},
      {16, "Model_KVFAndModelConfigNotMatch"}, {17, "Model_NoGlobalCoreWithGlobalMultiMode"},
      {18, "NotImplemented"}, {19, "Model_FailedToOpenModelDescFile"}, {20, "Model_BrokenKVF"},
      {21, "Model_ShapeMismatched"}, {22, "Model_DtypeMismatched"}, {23, "InternalError"},
      {24, "Driver_FailedToClaimCores"}, {25, "Driver_FailedToUnclaimCores"}, {26, "Model_IsPacked"},
      {27, "Model_IsNotPacked"}, {28, "Acc_TaskQueueNotFound"}, {29, "MemoryPool_BufNotFound"},
      {30, "MemoryPool_AllocatorNotSet"}, {32, "Model_FailedToAllocMemory"}, {33, "Driver_FailedToPostInfer"},
      {34, "Driver_FailedToWaitDone"}, {35, "Driver_WaitDoneTimeout"}, {36, "Model_PredictError"},
      {37, "Model_FailedToSaveTensor"}, {38, "Model_UnexpectedMemoryFormat"}, {39, "BadAlloc"},
      {40, "Model_TaskQueueClosed"}, {41, "Model_TaskQueueTimeout"}, {42, "Acc_NPUTimeout"},
      {43, "Acc_NoIMemInitFound"}, {44, "Driver_FailedToAllocateModelMemory"},
      {45, "Driver_FailedToBuildCmaIoReq"}, {46, "Driver_FailedToFreeModelMemory"},
      {47, "Driver_WrongBaseAddress"}, {48, "Model_IsNotSupportedHardware"}, {49, "Driver_FailedToLockCore"},
      {50, "Driver_FailedToUnlockCore"}, {51, "Model_InvalidNPUDtype"}, {52, "Model_InvalidRmemType"},
      {53, "Model_CacheOverflow"}, {54, "Model_NoCache"}, {55, "Model_AsyncPipelineCheckFailed"},
      {56, "Model_AsyncPipelineNotAlive"}, {57, "Model_AsyncPipelineTimeout"}, {58, "Future_NotValid"},
      {59, "Model_InvalidSupplementary"}, {60, "Model_NumCacheMismatched"},
      {61, "Model_FailedToFindDirectory"}, {62, "Model_FailedToOpenCacheFile"},
      {63, "Model_BufferSizeMismatched"}, {64, "Model_InvalidVariantIdx"}, {65, "Model_AlreadyLaunched"},
  };
  // Values 0 through 65 are 66 numbers; leaving out 31 gives 65 rows. A dropped or doubled row
  // therefore fails here, before any name is compared.
  ASSERT_EQ(std::size(kCases), 65u);
  // Streaming v prints the numeric value on failure, so a wrong name can be traced to its code.
  for (auto [v, name] : kCases) EXPECT_EQ(toString(static_cast<StatusCode>(v)), name) << v;
}

TEST(StatusCode, NamesAreDistinctAndShaped) {
  std::set<std::string> seen;
  // Walks the values directly rather than the table, so a name the table omits is still checked
  // for uniqueness and shape.
  for (int v = 0; v <= 65; ++v) {
    if (v == 31) continue;
    const std::string n = toString(static_cast<StatusCode>(v));
    // insert().second is false when an equal name is already in the set, so two values that share
    // a name are reported.
    EXPECT_TRUE(seen.insert(n).second) << "duplicate name " << n;
    const auto us = n.find('_');
    // Names without an underscore, such as "OK" or "BadAlloc", skip the area check.
    // "Model_NotLaunched" is split at its first underscore into the area "Model".
    if (us != std::string::npos) {
      const std::string area = n.substr(0, us);
      EXPECT_TRUE(area == "Driver" || area == "Model" || area == "Acc" || area == "MemoryPool" || area == "Future")
          << n;
    }
  }
  // 65 entries in the set means all 65 named values produced distinct texts.
  EXPECT_EQ(seen.size(), 65u);
}

TEST(StatusCode, UnnamedValuesStillGetText) {
  // Covers 31 (the gap in the numbering), 66 (one past the last named value), a value far out of
  // range, and a negative one.
  for (int v : {31, 66, 1000, -1}) {
    const std::string n = toString(static_cast<StatusCode>(v));
    EXPECT_FALSE(n.empty());
    // For example, -1 must give "Unknown(-1)", with the sign kept.
    EXPECT_EQ(n, "Unknown(" + std::to_string(v) + ")");
  }
}

}  // namespace
}  // namespace norvalis
