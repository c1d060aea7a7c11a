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

// The same for the cache areas of NPU op `opIndex`. An area with no designation on a core of
// `platform` may be no larger than the largest memory region of a core.
StatusCode checkCacheRanges(const std::vector<kvf::CacheDesignation>& caches, size_t opIndex,
                            const Platform& platform);

// What a launch writes on each core of `platform`: every section binary (dummy or not) at each
// of its designations and every cache area at each designation of each of its batches
// (`caches`: one list per NPU op), overlapping ranges counted each time. On a core it may not
// exceed the sum of the spans of the core's regions, nor in one region that region's span (a
// relative address lies in the DDR). Model_BrokenKVF after a message naming the core and the total.
StatusCode checkLaunchWrites(const std::vector<kvf::Bundle>& bundles,
                             const std::vector<const std::vector<kvf::CacheDesignation>*>& caches,
                             const Platform& platform);

// The cache areas of every NPU op (`caches`: one list per NPU op) that have no designation on
// a core of `platform`. Each is still dumped (as zeros) and loaded in full, so together they may
// hold no more than the memory of the largest core (the sum of the spans of its regions, as for
// what a launch writes on a core). Model_BrokenKVF after a message naming their count and total.
StatusCode checkUnplacedCaches(const std::vector<const std::vector<kvf::CacheDesignation>*>& caches,
                               const Platform& platform);

}  // namespace norvalis
