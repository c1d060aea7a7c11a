#include "vekton/model/device_ranges.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <string>

#include "basekit/log.h"
#include "chipdb/chip_db.h"
#include "vekton/accelerator/buffer_allocation.h"
#include "vekton/description/seq_len.h"
#include "vekton/layout/reposition_index.h"

namespace norvalis {

namespace {

namespace cp = constant::platform;

// The hardware description gives each memory of a core a start address but no size. A range
// may run from its address up to the start of the next region of the same core in the
// description's address layout, and never further than 1000 MiB (the largest area the DDR
// dump takes) from the start of the region that holds it; a range outside every region counts
// from its own address. A core's last region, its DDR, thus spans exactly 1000 MiB.
constexpr uint64_t kMaxRegionBytes = uint64_t{1000} << 20;

uint32_t coreCode(CoreId id) { return static_cast<uint32_t>(id.cluster) | static_cast<uint32_t>(id.core); }

// The memory regions of the cores of a hardware description: start -> end per core.
class MemoryRegions {
 public:
  explicit MemoryRegions(const Platform& platform) {
    for (const auto& [clusterId, record] : platform.getClusterMap()) {
      Platform::ClusterInfo cluster = record;  // its core lookup is not const
      for (const Platform::CoreValue coreValue : cluster.getCores()) {
        const Platform::CoreInfo& core = cluster.getCore(coreValue);
        std::vector<uint64_t> starts;
        uint64_t ddr = 0;
        bool hasDdr = false;
        for (const auto& [type, address] : core.getAddresses()) {
          // The two registers are single words, not memory.
          if (type == cp::MemoryType::StatusRegister || type == cp::MemoryType::ControlRegister) continue;
          starts.push_back(address);
          if (type == cp::MemoryType::DDR) {
            ddr = address;
            hasDdr = true;
          }
        }
        std::sort(starts.begin(), starts.end());
        starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
        Core& entry = mCores[CoreId{static_cast<Cluster>(clusterId), static_cast<norvalis::Core>(coreValue)}];
        for (size_t i = 0; i < starts.size(); ++i) {
          uint64_t end = 0;
          if (__builtin_add_overflow(starts[i], kMaxRegionBytes, &end)) end = UINT64_MAX;
          if (i + 1 < starts.size()) end = std::min(end, starts[i + 1]);
          entry.regions[starts[i]] = end;
        }
        if (hasDdr) {
          entry.ddrStart = ddr;
          entry.ddrBytes = entry.regions[ddr] - ddr;
        }
        for (const auto& [start, end] : entry.regions) {
          entry.capacity += end - start;
          mLargestRegion = std::max(mLargestRegion, end - start);
        }
        mLargestCore = std::max(mLargestCore, entry.capacity);
      }
    }
  }

  bool knows(CoreId core) const { return mCores.count(core) != 0; }

  // The memory of `core`: the sum of the spans of its regions.
  uint64_t capacity(CoreId core) const { return mCores.at(core).capacity; }

  // The span of the largest region of any core.
  uint64_t largestRegion() const { return mLargestRegion; }

  // The largest memory of a core: the most any one core's capacity holds.
  uint64_t largestCore() const { return mLargestCore; }

  // The region of `core` that holds `address` (a relative one: the DDR), as its start and
  // end; false for an address outside every region.
  bool regionOf(CoreId core, uint64_t address, bool absolute, uint64_t& start, uint64_t& end) const {
    const Core& entry = mCores.at(core);
    if (!absolute) address = entry.ddrStart;
    const auto next = entry.regions.upper_bound(address);
    if (next == entry.regions.begin() || address >= std::prev(next)->second) return false;
    start = std::prev(next)->first;
    end = std::prev(next)->second;
    return true;
  }

  // Whether [address, address + size) lies in one region of `core`: a relative address is
  // an offset into the core's DDR, an absolute one a device address.
  bool holds(CoreId core, uint64_t address, bool absolute, uint64_t size) const {
    const Core& entry = mCores.at(core);
    uint64_t end = 0;
    if (__builtin_add_overflow(address, size, &end)) return false;
    if (!absolute) return end <= entry.ddrBytes;
    const auto next = entry.regions.upper_bound(address);
    uint64_t limit = next == entry.regions.end() ? UINT64_MAX : next->first;
    if (next != entry.regions.begin() && address < std::prev(next)->second) {
      limit = std::min(limit, std::prev(next)->second);
    } else {
      uint64_t capped = 0;
      if (!__builtin_add_overflow(address, kMaxRegionBytes, &capped)) limit = std::min(limit, capped);
    }
    return end <= limit;
  }

 private:
  struct Core {
    std::map<uint64_t, uint64_t> regions;
    uint64_t ddrStart = 0;
    uint64_t ddrBytes = 0;
    uint64_t capacity = 0;
  };
  std::map<CoreId, Core> mCores;
  uint64_t mLargestRegion = 0;
  uint64_t mLargestCore = 0;
};

uint64_t saturatingAdd(uint64_t a, uint64_t b) {
  uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

// The bytes a launch writes, per core and per region of a core (keyed by the region's start).
class LaunchWrites {
 public:
  explicit LaunchWrites(const MemoryRegions& regions) : mRegions(regions) {}

  void add(const kvf::SectionDesignation& d, uint64_t size) {
    const CoreId core = d.designatedCore();
    if (!mRegions.knows(core)) return;
    Totals& totals = mCores[core];
    totals.bytes = saturatingAdd(totals.bytes, size);
    uint64_t start = 0, end = 0;
    if (mRegions.regionOf(core, d.address, d.is_absolute, start, end)) {
      Region& region = totals.regions[start];
      region.end = end;
      region.bytes = saturatingAdd(region.bytes, size);
    }
  }

  bool fit() const {
    for (const auto& [core, totals] : mCores) {
      const uint64_t capacity = mRegions.capacity(core);
      if (totals.bytes > capacity) {
        SPDLOG_ERROR(
            "The KVF file is invalid: a launch writes {} bytes on core 0x{:x}, more than the {} bytes of its device "
            "memory.",
            totals.bytes, coreCode(core), capacity);
        return false;
      }
      for (const auto& [start, region] : totals.regions) {
        if (region.bytes > region.end - start) {
          SPDLOG_ERROR(
              "The KVF file is invalid: a launch writes {} bytes into the memory at 0x{:x} of core 0x{:x}, more than "
              "the {} bytes it holds.",
              region.bytes, start, coreCode(core), region.end - start);
          return false;
        }
      }
    }
    return true;
  }

 private:
  struct Region {
    uint64_t end = 0;
    uint64_t bytes = 0;
  };
  struct Totals {
    uint64_t bytes = 0;
    std::map<uint64_t, Region> regions;
  };
  const MemoryRegions& mRegions;
  std::map<CoreId, Totals> mCores;
};

// Whether any batch of `cache` has a designation on a core of the description.
bool placed(const kvf::CacheDesignation& cache, const MemoryRegions& regions) {
  for (const kvf::CacheBatch& batch : cache.batches) {
    for (const kvf::SectionDesignation& d : batch.targets) {
      if (regions.knows(d.designatedCore())) return true;
    }
  }
  return false;
}

bool refuse(const char* kind, const std::string& name, const kvf::SectionDesignation& d, uint64_t address,
            uint64_t size) {
  SPDLOG_ERROR(
      "The KVF file is invalid: {} \"{}\" of {} bytes at 0x{:x}{} on core 0x{:x} does not fit the device memory "
      "of that core.",
      kind, name, size, address, d.is_absolute ? "" : " (DDR offset)", coreCode(d.designatedCore()));
  return false;
}

// Bytes of the pool buffer of an input or output for its largest sequence extents.
template <class Rec>
bool ioBytes(const Rec& rec, const kvf::Bundle& bundle, uint64_t pe, size_t index, uint64_t& bytes) {
  ReposInfo info;
  info.buffer_info.height = rec.shape.height;
  info.buffer_info.width = rec.shape.width;
  info.buffer_info.channel = rec.shape.channel;
  info.npu_dtype = rec.npu_data_type;
  info.pe_size = static_cast<int32_t>(std::min<uint64_t>(pe, INT32_MAX));
  std::vector<int> extents(3, 1);
  for (size_t k = 0; k < 3; ++k) {
    StatusCode status = StatusCode::OK;
    const uint32_t maximum = getMaxSequenceSize(bundle.getSequenceLengths(), rec.seq_len_index[k], status);
    if (status != StatusCode::OK) return false;
    if (maximum > 1) extents[k] = static_cast<int>(std::min<uint32_t>(maximum, INT32_MAX));
    if (k == 2 && rec.seq_len_index[k] >= 0 && maximum != 0) info.buffer_info.max_channel = 1;
  }
  StatusCode status = StatusCode::OK;
  bytes = bufferByteSize(info, &extents, index, status);
  return status == StatusCode::OK;
}

template <class Rec>
bool checkIo(const std::vector<Rec>& records, const char* kind, const kvf::Bundle& bundle, uint64_t pe,
             const std::vector<uint64_t>& slots, const MemoryRegions& regions) {
  for (size_t j = 0; j < records.size(); ++j) {
    const Rec& rec = records[j];
    uint64_t bytes = 0;
    bool sized = false;
    for (const kvf::SectionDesignation& d : rec.targets) {
      if (!regions.knows(d.designatedCore())) continue;
      if (!sized && !ioBytes(rec, bundle, pe, j, bytes)) {
        SPDLOG_ERROR("The KVF file is invalid: the buffer of {} \"{}\" cannot be sized.", kind, rec.name);
        return false;
      }
      sized = true;
      // A data slot moves every address of the bundle by its offset, modulo 2^64.
      for (uint64_t offset : slots) {
        if (!regions.holds(d.designatedCore(), d.address + offset, d.is_absolute, bytes))
          return refuse(kind, rec.name, d, d.address + offset, bytes);
      }
    }
  }
  return true;
}

}  // namespace

StatusCode checkDeviceRanges(const std::vector<kvf::Bundle>& bundles,
                             const std::vector<std::vector<uint64_t>>& slotOffsets, const Platform& platform) {
  const MemoryRegions regions(platform);
  const std::vector<uint64_t> oneSlot{0};
  for (size_t b = 0; b < bundles.size(); ++b) {
    const kvf::Bundle& bundle = bundles[b];
    for (const kvf::SectionBinary& binary : bundle.getSectionBinaries()) {
      for (const kvf::SectionDesignation& d : binary.targets) {
        if (!regions.knows(d.designatedCore())) continue;
        if (!regions.holds(d.designatedCore(), d.address, d.is_absolute, binary.size)) {
          refuse(binary.is_dummy ? "dummy section" : "section", kvf::toString(binary.identifier), d, d.address,
                 binary.size);
          return StatusCode::Model_BrokenKVF;
        }
      }
    }
    const auto& configs = bundle.getCoreConfigs();
    uint64_t peInput = configs.empty() ? 0 : configs.front().size_pe_input;
    uint64_t peOutput = configs.empty() ? 0 : configs.front().size_pe_output;
    if (peInput <= 1) peInput = platform.getSizePEInput();
    if (peOutput <= 1) peOutput = platform.getSizePEOutput();
    const std::vector<uint64_t>& slots = b < slotOffsets.size() ? slotOffsets[b] : oneSlot;
    if (!checkIo(bundle.getInputs(), "input", bundle, peInput, slots, regions) ||
        !checkIo(bundle.getOutputs(), "output", bundle, peOutput, slots, regions))
      return StatusCode::Model_BrokenKVF;
  }
  return StatusCode::OK;
}

StatusCode checkCacheRanges(const std::vector<kvf::CacheDesignation>& caches, size_t opIndex,
                            const Platform& platform) {
  const MemoryRegions regions(platform);
  for (const kvf::CacheDesignation& cache : caches) {
    for (const kvf::CacheBatch& batch : cache.batches) {
      for (const kvf::SectionDesignation& d : batch.targets) {
        if (!regions.knows(d.designatedCore())) continue;
        if (!regions.holds(d.designatedCore(), d.address, d.is_absolute, cache.size)) {
          refuse("cache area", cache.name, d, d.address, cache.size);
          SPDLOG_ERROR("NPU op {} has a cache area outside device memory.", opIndex);
          return StatusCode::Model_BrokenKVF;
        }
      }
    }
    // An area on no core of the device is still dumped and loaded in full: it may not be
    // larger than any one memory of a core.
    if (!placed(cache, regions) && cache.size > regions.largestRegion()) {
      SPDLOG_ERROR(
          "The KVF file is invalid: cache area \"{}\" of {} bytes lies on no core of the device and is larger than "
          "the {} bytes of any memory of a core.",
          cache.name, cache.size, regions.largestRegion());
      SPDLOG_ERROR("NPU op {} has a cache area outside device memory.", opIndex);
      return StatusCode::Model_BrokenKVF;
    }
  }
  return StatusCode::OK;
}

StatusCode checkLaunchWrites(const std::vector<kvf::Bundle>& bundles,
                             const std::vector<const std::vector<kvf::CacheDesignation>*>& caches,
                             const Platform& platform) {
  const MemoryRegions regions(platform);
  LaunchWrites writes(regions);
  for (const kvf::Bundle& bundle : bundles) {
    for (const kvf::SectionBinary& binary : bundle.getSectionBinaries()) {
      for (const kvf::SectionDesignation& d : binary.targets) writes.add(d, binary.size);
    }
  }
  for (const std::vector<kvf::CacheDesignation>* list : caches) {
    for (const kvf::CacheDesignation& cache : *list) {
      for (const kvf::CacheBatch& batch : cache.batches) {
        for (const kvf::SectionDesignation& d : batch.targets) writes.add(d, cache.size);
      }
    }
  }
  return writes.fit() ? StatusCode::OK : StatusCode::Model_BrokenKVF;
}

StatusCode checkUnplacedCaches(const std::vector<const std::vector<kvf::CacheDesignation>*>& caches,
                               const Platform& platform) {
  const MemoryRegions regions(platform);
  uint64_t bytes = 0;
  size_t count = 0;
  for (const std::vector<kvf::CacheDesignation>* list : caches) {
    for (const kvf::CacheDesignation& cache : *list) {
      if (placed(cache, regions)) continue;
      bytes = saturatingAdd(bytes, cache.size);
      ++count;
    }
  }
  if (bytes <= regions.largestCore()) return StatusCode::OK;
  SPDLOG_ERROR(
      "The KVF file is invalid: {} cache areas of {} bytes together lie on no core of the device and are larger "
      "than the {} bytes of the memory of any core.",
      count, bytes, regions.largestCore());
  return StatusCode::Model_BrokenKVF;
}

}  // namespace norvalis
