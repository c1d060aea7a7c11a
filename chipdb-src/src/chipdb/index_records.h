#pragma once

// The cluster and core index records of description formats 2 and 3, and the per-core
// addresses computed from them and the address layout table.

#include <cstdint>
#include <vector>

#include "chipdb/chip_db.h"

namespace norvalis::chipdb::detail {

struct IndexRecord {
  uint32_t key = 0;   // a Cluster value (above 0xffff) or a Core value
  int32_t index = 0;  // cluster index or core index
  std::vector<int32_t> cores;  // cluster records only: the cluster's Core values
  bool isCluster() const { return key > 0xffff; }
};

// Reads the block (uint32 N, then N records). False when the records do not fit in it.
bool readIndexRecords(const uint8_t* block, uint64_t length, std::vector<IndexRecord>& out);

// Rebuilds the listed clusters with their cores, then gives every core of every cluster
// of `platform` the address base + clusterStep * cluster index + coreStep * core index
// for each of `types` (read from layout slots 0, 1 and 2), stored in that order.
// (`types` is a plain array: Platforms are built during load-time initialisation.)
int buildClusters(Platform& platform, const std::vector<IndexRecord>& records,
                  const constant::platform::MemoryType* types, size_t typeCount);

}  // namespace norvalis::chipdb::detail
