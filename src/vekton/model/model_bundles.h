#pragma once

// Two steps of model creation over a loaded container's bundle list: where each bundle's
// data slots lie in device memory, and the copy of the list reduced to one core mode.

#include <cstdint>
#include <vector>

#include "kvf/kvf.h"
#include "vekton/types.h"

namespace norvalis {

// Per bundle, the device offsets of its data slots: {0}, and for a double-buffered model a
// second slot placed past the fixed device data and past the second slots of the bundles
// before it. Sizes are added in 64 bits. An empty result, after a message, means the offsets
// cannot be placed: a sequence-length index outside its table, no reference designation in
// bundle 0, a double-buffered bundle without an input on the reference core, a device
// address beyond 64 bits, or a second slot that would start below address 0.
std::vector<std::vector<uint64_t>> calcSlotOffsets(const std::vector<kvf::Bundle>& bundles, bool doubleBuffered);

// A copy of `bundles` in which each bundle keeps only the core configurations, inputs,
// outputs, section binaries and cache batch entries of `mode` (inputs, outputs and binaries
// without a designation of the mode are dropped; cache designations all stay).
std::vector<kvf::Bundle> filterBundlesByCoreMode(const std::vector<kvf::Bundle>& bundles, CoreMode mode);

// Cluster | core, the core word used to compare core ids.
inline uint32_t coreWord(CoreId id) { return static_cast<uint32_t>(id.cluster) | static_cast<uint32_t>(id.core); }

}  // namespace norvalis
