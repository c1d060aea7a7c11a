/*
 * Decodes the cluster and core index records of a description block and turns them, with the
 * platform's address layout table, into per-core addresses. readIndexRecords only decodes the
 * bytes, and buildClusters then rebuilds the listed clusters and writes an address for every core
 * and every requested memory type.
 */
#include "chipdb/index_records.h"

#include <map>

#include "chipdb/parser_util.h"

namespace norvalis::chipdb::detail {

bool readIndexRecords(const uint8_t* block, uint64_t length, std::vector<IndexRecord>& out) {
  out.clear();
  const Bytes b(block, static_cast<unsigned>(length));
  if (!b.fits(0, 4)) return false;
  const uint64_t count = b.u32(0);
  // Every record takes at least 8 bytes: refuse counts the block cannot hold before looping.
  if (count > (length - 4) / 8) return false;
  uint64_t off = 4;
  out.reserve(static_cast<size_t>(count));
  for (uint64_t i = 0; i < count; ++i) {
    if (!b.fits(off, 8)) return false;
    IndexRecord record;
    record.key = b.u32(off);
    record.index = b.i32(off + 4);
    off += 8;
    // Cluster records add a core count and that many Core values, so a cluster with two cores
    // takes 8 + 4 + 8 = 20 bytes; on any failure `out` keeps the records decoded so far.
    if (record.isCluster()) {
      if (!b.fits(off, 4)) return false;
      const uint64_t n = b.u32(off);
      off += 4;
      if (!b.fits(off, 4 * n)) return false;
      record.cores.reserve(static_cast<size_t>(n));
      for (uint64_t k = 0; k < n; ++k) record.cores.push_back(b.i32(off + 4 * k));
      off += 4 * n;
    }
    out.push_back(std::move(record));
  }
  return true;
}

int buildClusters(Platform& platform, const std::vector<IndexRecord>& records,
                  const constant::platform::MemoryType* types, size_t typeCount) {
  using Cluster = constant::platform::Cluster;
  using Core = constant::platform::Core;
  std::map<Cluster, int32_t> clusterIndex;
  std::map<Core, int32_t> coreIndex;
  auto& clusters = platform.getClusterMap();
  for (const IndexRecord& record : records) {
    if (record.isCluster()) {
      const auto id = static_cast<Cluster>(record.key);
      clusterIndex[id] = record.index;
      // insert_or_assign drops any cores the cluster already had. Map nodes never move, so the
      // &cluster pointer given to each core stays valid while later clusters are inserted.
      Platform::ClusterInfo& cluster = clusters.insert_or_assign(id, Platform::ClusterInfo(id)).first->second;
      for (int32_t value : record.cores) {
        const auto core = static_cast<Core>(static_cast<uint32_t>(value));
        cluster.setCore(core, Platform::CoreInfo(&cluster, core));
      }
    } else {
      // Core indexes are keyed by Core value alone, so the same core in two clusters gets the same
      // index; a repeated key keeps the last index.
      coreIndex[static_cast<Core>(record.key)] = record.index;
    }
  }
  struct Steps {
    uint64_t base, coreStep, clusterStep;
  };
  std::vector<Steps> steps;
  steps.reserve(typeCount);
  for (size_t t = 0; t < typeCount; ++t) {
    const auto type = types[t];
    // getLayoutValue throws std::out_of_range when a type lacks a slot, before any address is
    // written.
    steps.push_back({platform.getLayoutValue(0, type), platform.getLayoutValue(1, type),
                     platform.getLayoutValue(2, type)});
  }
  for (auto& [id, cluster] : clusters) {
    const auto ci = clusterIndex.find(id);
    // Clusters that no record lists, and cores without a core record, use index 0; negative
    // indexes are sign-extended and wrap modulo 2^64.
    const uint64_t clusterIdx = static_cast<uint64_t>(static_cast<int64_t>(ci == clusterIndex.end() ? 0 : ci->second));
    // Iterate a snapshot: a MultiCore entry stores through getCore, which may add GlobalCore.
    for (Core core : cluster.getCores()) {
      const auto cj = coreIndex.find(core);
      const uint64_t coreIdx = static_cast<uint64_t>(static_cast<int64_t>(cj == coreIndex.end() ? 0 : cj->second));
      for (size_t t = 0; t < typeCount; ++t) {
        // For example, base 0x1000, clusterStep 0x10000, coreStep 0x100, cluster index 1 and core
        // index 2 give the address 0x11200.
        const uint64_t address = steps[t].base + steps[t].clusterStep * clusterIdx + steps[t].coreStep * coreIdx;
        cluster.getCore(core).setAddress(types[t], address);
      }
    }
  }
  return 1;
}

}  // namespace norvalis::chipdb::detail
