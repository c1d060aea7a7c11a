#pragma once

#include <cstdint>

namespace norvalis {

// Order of one item of user data: channel-last or channel-first.
enum class MemoryFormat : uint8_t { HWC = 0, CHW = 1 };

}  // namespace norvalis
