#pragma once

#include <cstdint>

namespace norvalis {

// Order of the user's data for one item of height H, width W and C channels.
enum class MemoryFormat : uint8_t {
  HWC = 0,  // (y * W + x) * C + c
  CHW = 1,  // (c * H + y) * W + x
};

}  // namespace norvalis
