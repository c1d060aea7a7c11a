/*
 * Builds a ModelConfig's core selection from the chip description held by chipdb's global
 * platform. Each mode setter checks its input first, then sets mCoreMode, mCoreAllocationPolicy,
 * mCoreIds and mNumCores together, so mNumCores always equals the selection's size. Single-core
 * mode takes either a count (Auto policy, no explicit ids) or explicit local core ids (Manual,
 * sorted and without repeats). The cluster modes take every core of the named clusters, global
 * cores included. The deprecated include and exclude calls edit mCoreIds one core at a time,
 * unsorted.
 */
#include "vekton/model_config.h"

#include <algorithm>

#include "basekit/log.h"
#include "chipdb/chip_db.h"

namespace norvalis {

namespace {

namespace cp = constant::platform;

// Each query goes to this one shared platform object, so every helper below sees the same chip.
Platform& chip() { return chipdb::globalPlatform(); }

// The clusters of the chip, ascending.
std::vector<Cluster> getAllClusters() {
  std::vector<Cluster> out;
  for (cp::Cluster c : chip().getClusters()) out.push_back(static_cast<Cluster>(c));
  // Ordered by the cluster's integer value, whatever order getClusters returns.
  std::sort(out.begin(), out.end(), [](Cluster a, Cluster b) {
    return static_cast<int32_t>(a) < static_cast<int32_t>(b);
  });
  return out;
}

// True only when the chip lists the cluster; checkCluster and include use it before asking for a
// cluster's cores.
bool chipHasCluster(Cluster cluster) {
  const auto clusters = chip().getClusters();
  return std::find(clusters.begin(), clusters.end(), static_cast<cp::Cluster>(cluster)) != clusters.end();
}

// Every core (global cores included) of the given clusters, sorted, without repeats.
// Only clusters the chip lists may be passed.
std::vector<CoreId> getCoreIdsOfClusters(const std::vector<Cluster>& clusters) {
  std::vector<CoreId> out;
  for (Cluster cluster : clusters) {
    for (cp::Core core : chip().getCluster(static_cast<cp::Cluster>(cluster)).getCores()) {
      out.push_back({cluster, static_cast<Core>(core)});
    }
  }
  // Sorting then unique drops repeats, so a cluster named twice in `clusters` adds its cores once.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<cp::Core> coresOf(Cluster cluster) {
  return chip().getCluster(static_cast<cp::Cluster>(cluster)).getCores();
}

// Cores other than the global core, over every cluster: two clusters of four cores plus a global
// core each give 8, the upper bound setSingleCoreMode(int) accepts.
int countLocalCores() {
  int count = 0;
  for (Cluster cluster : getAllClusters()) {
    for (cp::Core core : coresOf(cluster)) {
      if (core != cp::Core::GlobalCore) ++count;
    }
  }
  return count;
}

void warnInclude() {
  SPDLOG_WARN(
      "`ModelConfig::include` is deprecated and will be removed in a future release. Please use "
      "`ModelConfig::setSingleCoreMode` instead.");
}

void warnExclude() {
  SPDLOG_WARN(
      "`ModelConfig::exclude` is deprecated and will be removed in a future release. Please use "
      "`ModelConfig::setSingleCoreMode` instead.");
}

}  // namespace

// Selects every local core in Manual single-core mode; on a chip with none, setSingleCoreMode
// refuses the empty list with an error line and nothing is set.
ModelConfig::ModelConfig() {
  std::vector<CoreId> local;
  for (const CoreId& id : getCoreIdsOfClusters(getAllClusters())) {
    if (id.core != Core::GlobalCore) local.push_back(id);
  }
  setSingleCoreMode(std::move(local));
}

ModelConfig::ModelConfig(int num_cores) {
  SPDLOG_WARN(
      "`ModelConfig(int num_cores)` is deprecated and will be removed in a future release. Please use "
      "`ModelConfig()` and `ModelConfig::setSingleCoreMode(int num_cores)` instead.");
  setSingleCoreMode(num_cores);
}

bool ModelConfig::setSingleCoreMode(int num_cores) {
  const int count = countLocalCores();
  // With 8 local cores, 0 and 9 are refused and the config is left unchanged; 1 to 8 are taken.
  if (num_cores < 1 || num_cores > count) {
    SPDLOG_ERROR(
        "Invalid `num_cores` value: {}. The value must be between 1 and {} (inclusive) to enable single-core "
        "mode. Please specify a valid number within this range. Note that there are {} available local cores.",
        num_cores, count, count);
    return false;
  }
  mCoreMode = CoreMode::Single;
  // Auto policy keeps only the count: the ids are cleared so no earlier explicit selection
  // lingers.
  mCoreAllocationPolicy = CoreAllocationPolicy::Auto;
  mCoreIds.clear();
  mNumCores = num_cores;
  return true;
}

bool ModelConfig::checkSingleCoreModeCoreId(const CoreId& id) const {
  if (id.cluster == Cluster::Error) {
    SPDLOG_ERROR("Invalid core ID: `Cluster::Error` is not a valid cluster.");
    return false;
  }
  if (id.core == Core::Error) {
    SPDLOG_ERROR("Invalid core ID: `Core::Error` is not a valid core.");
    return false;
  }
  if (id.core == Core::All) {
    SPDLOG_ERROR("Invalid core ID: `Core::All` is not a valid core.");
    return false;
  }
  if (id.core == Core::GlobalCore) {
    SPDLOG_ERROR("Invalid core ID: `Core::GlobalCore` cannot be used in single-core mode.");
    return false;
  }
  // Global cores are in this list too but were refused above; an id absent from it names a core
  // the chip lacks.
  const auto all = getCoreIdsOfClusters(getAllClusters());
  if (std::find(all.begin(), all.end(), id) == all.end()) {
    SPDLOG_ERROR("Invalid core ID: {{Cluster {:x}, Core {:x}}} is not available.", static_cast<uint32_t>(id.cluster),
                 static_cast<uint32_t>(id.core));
    return false;
  }
  return true;
}

bool ModelConfig::setSingleCoreMode(std::vector<CoreId> core_ids) {
  if (core_ids.empty()) {
    SPDLOG_ERROR("Invalid core IDs: `core_ids` must not be empty.");
    return false;
  }
  // Every id is checked before anything is set, so one bad id leaves the previous selection whole.
  for (const CoreId& id : core_ids) {
    if (!checkSingleCoreModeCoreId(id)) return false;
  }
  // Three ids of which two are equal leave two ids and mNumCores 2.
  std::sort(core_ids.begin(), core_ids.end());
  core_ids.erase(std::unique(core_ids.begin(), core_ids.end()), core_ids.end());
  mCoreMode = CoreMode::Single;
  mCoreAllocationPolicy = CoreAllocationPolicy::Manual;
  mCoreIds = std::move(core_ids);
  mNumCores = static_cast<int32_t>(mCoreIds.size());
  return true;
}

bool ModelConfig::checkCluster(Cluster cluster) const {
  if (cluster == Cluster::Error) {
    SPDLOG_ERROR("Invalid cluster: `Cluster::Error` is not a valid cluster.");
    return false;
  }
  if (!chipHasCluster(cluster)) {
    SPDLOG_ERROR("Invalid cluster: Cluster {:x} is not available.", static_cast<uint32_t>(cluster));
    return false;
  }
  return true;
}

// Shared by the multi, global4 and global modes: every cluster is checked before anything changes,
// then all its cores are taken, global core included.
bool ModelConfig::setClusterMode(CoreMode mode, const std::vector<Cluster>& clusters) {
  if (clusters.empty()) {
    SPDLOG_ERROR("Invalid clusters: `clusters` must not be empty.");
    return false;
  }
  for (Cluster cluster : clusters) {
    if (!checkCluster(cluster)) return false;
  }
  mCoreMode = mode;
  mCoreAllocationPolicy = CoreAllocationPolicy::Manual;
  mCoreIds = getCoreIdsOfClusters(clusters);
  mNumCores = static_cast<int32_t>(mCoreIds.size());
  return true;
}

bool ModelConfig::setMultiCoreMode(std::vector<Cluster> clusters) { return setClusterMode(CoreMode::Multi, clusters); }

bool ModelConfig::setGlobal4CoreMode(std::vector<Cluster> clusters) {
  return setClusterMode(CoreMode::Global4, clusters);
}

bool ModelConfig::setGlobalCoreMode(std::vector<Cluster> clusters) {
  SPDLOG_WARN("`setGlobalCoreMode` is deprecated. Please consider using `setGlobal8CoreMode` or `setGlobal4CoreMode` instead.");
  return setClusterMode(CoreMode::Global, clusters);
}

// Takes no input and always succeeds, selecting every core of every cluster.
bool ModelConfig::setGlobal8CoreMode() {
  mCoreMode = CoreMode::Global8;
  mCoreAllocationPolicy = CoreAllocationPolicy::Manual;
  mCoreIds = getCoreIdsOfClusters(getAllClusters());
  mNumCores = static_cast<int32_t>(mCoreIds.size());
  return true;
}

bool ModelConfig::setAutoMode(int num_cores) {
  SPDLOG_WARN(
      "`ModelConfig::setAutoMode(int num_cores)` is deprecated and will be removed in a future release. Please use "
      "`ModelConfig::setSingleCoreMode(int num_cores)` instead.");
  return setSingleCoreMode(num_cores);
}

bool ModelConfig::setManualMode() {
  SPDLOG_WARN(
      "`ModelConfig::setManualMode()` is deprecated and will be removed in a future release. Please use "
      "`ModelConfig::setSingleCoreMode(std::vector<CoreId> core_ids)` instead.");
  // mCoreMode stays as it was; excludeAllCores empties mCoreIds and returns true, so cores must
  // then be added back with include.
  mCoreAllocationPolicy = CoreAllocationPolicy::Manual;
  return excludeAllCores();
}

bool ModelConfig::include(Cluster cluster, Core core) {
  warnInclude();
  // All expands into one include per core, skipping the global core in single mode; it stops at
  // the first refused core with earlier ones kept, and a cluster without cores gives false.
  if (core == Core::All) {
    bool result = false;
    if (!chipHasCluster(cluster)) return false;
    for (cp::Core c : coresOf(cluster)) {
      if (c == cp::Core::GlobalCore && mCoreMode == CoreMode::Single) continue;
      result = include(cluster, static_cast<Core>(c));
      if (!result) return false;
    }
    return result;
  }
  if (cluster == Cluster::Error || core == Core::Error) return false;
  // A description of its own: the cores it lists are the ones that may be included.
  Platform platform;
  bool found = false;
  // found keeps the answer for the last matching cluster, which with each cluster listed once is
  // whether the core belongs to it.
  for (cp::Cluster c : platform.getClusters()) {
    if (c != static_cast<cp::Cluster>(cluster)) continue;
    const auto cores = platform.getCluster(c).getCores();
    found = std::find(cores.begin(), cores.end(), static_cast<cp::Core>(core)) != cores.end();
  }
  if (!found) return false;
  const CoreId id{cluster, core};
  // Appended unsorted; a core already present is not added again, yet the call still succeeds.
  if (std::find(mCoreIds.begin(), mCoreIds.end(), id) == mCoreIds.end()) mCoreIds.push_back(id);
  mNumCores = static_cast<int32_t>(mCoreIds.size());
  return true;
}

bool ModelConfig::include(Cluster cluster) { return include(cluster, Core::All); }

bool ModelConfig::include(Core core) { return include(Cluster::Cluster0, core); }

bool ModelConfig::includeAllCores() {
  for (Cluster cluster : getAllClusters()) {
    // Stops at the first refused cluster; cores of earlier clusters stay included.
    if (!include(cluster)) return false;
  }
  return true;
}

bool ModelConfig::exclude(Cluster cluster, Core core) {
  warnExclude();
  // All removes each core of the cluster; an unknown cluster changes nothing, and every path
  // returns true.
  if (core == Core::All) {
    if (chipHasCluster(cluster)) {
      for (cp::Core c : coresOf(cluster)) exclude(cluster, static_cast<Core>(c));
    }
    return true;
  }
  // Neither part is checked: an id not in mCoreIds changes nothing, and only its first match is
  // erased.
  const CoreId id{cluster, core};
  const auto it = std::find(mCoreIds.begin(), mCoreIds.end(), id);
  if (it != mCoreIds.end()) mCoreIds.erase(it);
  mNumCores = static_cast<int32_t>(mCoreIds.size());
  return true;
}

bool ModelConfig::exclude(Cluster cluster) { return exclude(cluster, Core::All); }

bool ModelConfig::exclude(Core core) { return exclude(Cluster::Cluster0, core); }

bool ModelConfig::excludeAllCores() {
  for (Cluster cluster : getAllClusters()) exclude(cluster);
  return true;
}

bool ModelConfig::forceSingleNPUBundle(int npu_bundle_index) {
  // -1 lifts any forced bundle; non-negative indices are accepted without an upper bound here.
  if (npu_bundle_index < -1) {
    SPDLOG_ERROR(
        "Invalid `npu_bundle_index` value: {}. It must be a non-negative integer to specify an NPU bundle or -1 to "
        "indicate that no single NPU bundle is enforced.",
        npu_bundle_index);
    return false;
  }
  mForcedNPUBundleIndex = npu_bundle_index;
  return true;
}

}  // namespace norvalis
