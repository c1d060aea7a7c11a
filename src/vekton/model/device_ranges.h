#pragma once

// The device ranges of a loaded container (section binaries, dummy sections, inputs,
// outputs and cache areas) checked against the device memory their cores can address,
// before anything is allocated or written for them.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kvf/kvf.h"
#include "vekton/status.h"

namespace norvalis {

class Platform;

// Every section binary (dummy or not) and every input and output of every bundle, at each
// of its designations on a core of `platform`: the range from its address over its size
// neither overflows nor leaves the memory of that core (an absolute address: the region of
// the hardware description's layout that holds it, up to the next region of the core and at
// most 1000 MiB; a relative one: an offset into the core's DDR). Inputs and outputs are sized as the pool
// sizes their buffers for the largest sequence extents, and checked in every data slot of
// `slotOffsets` (one list per bundle). Designations on cores the description lacks are never
// written and are passed over. Model_BrokenKVF after a message naming the range.
StatusCode checkDeviceRanges(const std::vector<kvf::Bundle>& bundles,
                             const std::vector<std::vector<uint64_t>>& slotOffsets, const Platform& platform);

// The same for the cache areas of NPU op `opIndex`.
StatusCode checkCacheRanges(const std::vector<kvf::CacheDesignation>& caches, size_t opIndex,
                            const Platform& platform);

}  // namespace norvalis
