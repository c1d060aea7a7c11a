/*
 * Turns platform enums into display strings, maps the v1 core index and record offset encodings
 * onto core and memory-type values, and builds tables of Platform member-function pointers for the
 * parameter and feature-flag lists. Platform keeps a ClusterInfo per cluster, and each ClusterInfo
 * keeps a CoreInfo per core, holding that core's addresses by memory type and a pointer back to
 * its cluster. ClusterInfo copies and moves rebind those back-pointers to the new owner.
 * getProperty decodes a numeric property code into an index into the getter tables. getV1Value
 * resolves a record offset either to a fixed system value or to base plus a core address, and
 * print logs every cluster's cores as a tree.
 */
#include "chipdb/chip_db.h"

#include <stdexcept>

#include "basekit/log.h"

namespace norvalis {

namespace constant::platform {

std::string clusterToString(Cluster cluster) {
  switch (cluster) {
    case Cluster::Cluster0:
      return "cluster0";
    case Cluster::Cluster1:
      return "cluster1";
    default:
      return "Error";
  }
}

std::string coreToString(Core core) {
  switch (core) {
    case Core::Core0:
      return "core0";
    case Core::Core1:
      return "core1";
    case Core::Core2:
      return "core2";
    case Core::Core3:
      return "core3";
    case Core::MultiCore:
      return "multicore";
    case Core::GlobalCore:
      return "globalcore";
    default:
      return "";
  }
}

// Indexed by the enum's numeric value: 31 names, so 24 gives "Status Register", 30 gives "RMEM",
// and 31 or above gives "Error".
std::string memoryTypeToString(MemoryType type) {
  static const char* const kNames[] = {
      "IMEM",   "CLMEM",     "DLMEM",     "ALMEM",     "DAMEM",     "CAMEM",    "AAMEM",
      "DDR",    "DDRIMEM",   "DDRCLMEM",  "DDRDLMEM",  "DDRWEIGHT", "BUFFER",   "BUFFERSE0",
      "BUFFERSE1", "BUFFERSE2", "Error",  "WMEM",      "SMEM",      "BRAM",     "SRAMWMEM",
      "SRAMACT", "SRAMWEIGHT", "GLOBALIMEM", "Status Register", "Control Register", "Error",
      "IMEMINIT", "IMEMINITSTART", "DDRSRAM", "RMEM"};
  const auto v = static_cast<uint32_t>(type);
  return v < std::size(kNames) ? kNames[v] : "Error";
}

// Nine names, so any value of 9 or more gives "Error".
std::string moduleTypeToString(ModuleType type) {
  static const char* const kNames[] = {"Default",   "Conv",   "DConv",         "MaxPool", "Add",
                                       "Transpose", "Resize", "Multifunction", "TopK"};
  const auto v = static_cast<uint32_t>(type);
  return v < std::size(kNames) ? kNames[v] : "Error";
}

}  // namespace constant::platform

namespace cp = constant::platform;

namespace chipdb {

// Index 0 is the global core; 1 to 4 are cast straight to Core's numeric values; 5 and up give
// Error.
cp::Core coreIndexToCore(unsigned index) {
  if (index == 0) return cp::Core::GlobalCore;
  if (index <= 4) return static_cast<cp::Core>(index);
  return cp::Core::Error;
}

// Offsets are multiples of 8 starting at 8: 8 gives BUFFER, 64 gives DLMEM (64/8-1 = 7), and 136
// gives ControlRegister; 144 and beyond, non-multiples and offsets below 8 give Invalid.
cp::MemoryType v1RecordOffsetToMemoryType(unsigned offset) {
  using M = cp::MemoryType;
  static const M kTypes[] = {M::BUFFER, M::BUFFERSE0, M::BUFFERSE1, M::BUFFERSE2, M::WMEM,  M::DDR,
                             M::IMEM,   M::DLMEM,     M::CLMEM,     M::ALMEM,     M::DAMEM, M::CAMEM,
                             M::AAMEM,  M::SMEM,      M::BRAM,      M::StatusRegister, M::ControlRegister};
  if (offset < 8 || offset % 8 != 0 || offset / 8 - 1 >= std::size(kTypes)) return M::Invalid;
  return kTypes[offset / 8 - 1];
}

namespace {

// Each macro turns one list entry into a member-function pointer, so index n of a table is the nth
// entry of its list.
#define NORVALIS_SETTER_ENTRY(name) &Platform::set##name,
#define NORVALIS_GETTER_ENTRY(name) &Platform::get##name,
#define NORVALIS_IS_ENTRY(name) &Platform::is##name,
const ParameterSetter kParameterSetters[] = {NORVALIS_PLATFORM_PARAMETERS(NORVALIS_SETTER_ENTRY)};
const ParameterGetter kParameterGetters[] = {NORVALIS_PLATFORM_PARAMETERS(NORVALIS_GETTER_ENTRY)};
const FlagSetter kFlagSetters[] = {NORVALIS_PLATFORM_FEATURE_FLAGS(NORVALIS_SETTER_ENTRY)};
const FlagGetter kFlagGetters[] = {NORVALIS_PLATFORM_FEATURE_FLAGS(NORVALIS_IS_ENTRY)};
#undef NORVALIS_SETTER_ENTRY
#undef NORVALIS_GETTER_ENTRY
#undef NORVALIS_IS_ENTRY
// Ties the table lengths to the counts; the getter tables come from the same lists.
static_assert(std::size(kParameterSetters) == kNumParameters);
static_assert(std::size(kFlagSetters) == kNumFeatureFlags);

}  // namespace

// No bounds check: n must lie in [0, count) for its table.
ParameterSetter parameterSetter(int n) { return kParameterSetters[n]; }
ParameterGetter parameterGetter(int n) { return kParameterGetters[n]; }
FlagSetter featureFlagSetter(int n) { return kFlagSetters[n]; }
FlagGetter featureFlagGetter(int n) { return kFlagGetters[n]; }

}  // namespace chipdb

// ---- CoreInfo ----

Platform::CoreInfo::CoreInfo(ClusterInfo* cluster, CoreValue core) : mCore(core), mClusterInfo(cluster) {}

// Overwrites any earlier address for the type and never fails.
bool Platform::CoreInfo::setAddress(MemoryType type, uint64_t address) {
  mAddresses[type] = address;
  return true;
}

// Throws std::out_of_range if the type was never set.
uint64_t Platform::CoreInfo::getAddress(MemoryType type) const { return mAddresses.at(type); }

// Builds two characters, a cluster digit then a core digit or letter: Cluster1 with Core2 gives
// "12", and GlobalCore gives "x". A null cluster pointer gives "Cluster Error".
std::string Platform::CoreInfo::toString() const {
  std::string out;
  const ClusterId cluster = mClusterInfo ? mClusterInfo->getCluster() : ClusterId::Error;
  if (cluster == ClusterId::Cluster0) {
    out = "0";
  } else if (cluster == ClusterId::Cluster1) {
    out = "1";
  } else {
    return "Cluster Error";
  }
  switch (mCore) {
    case CoreValue::Core0:
      return out + "0";
    case CoreValue::Core1:
      return out + "1";
    case CoreValue::Core2:
      return out + "2";
    case CoreValue::Core3:
      return out + "3";
    case CoreValue::MultiCore:
      return out + "m";
    case CoreValue::GlobalCore:
      return out + "x";
    default:
      return "Core Error";
  }
}

// ---- ClusterInfo ----

Platform::ClusterInfo::ClusterInfo(const ClusterInfo& other) : mCluster(other.mCluster), mCores(other.mCores) {
  // Copied CoreInfo entries still point at other; rebind makes them point here.
  rebind(&other);
}

Platform::ClusterInfo::ClusterInfo(ClusterInfo&& other) noexcept
    : mCluster(other.mCluster), mCores(std::move(other.mCores)) {
  rebind(&other);
}

Platform::ClusterInfo& Platform::ClusterInfo::operator=(const ClusterInfo& other) {
  if (this != &other) {
    mCluster = other.mCluster;
    mCores = other.mCores;
    rebind(&other);
  }
  return *this;
}

Platform::ClusterInfo& Platform::ClusterInfo::operator=(ClusterInfo&& other) noexcept {
  if (this != &other) {
    mCluster = other.mCluster;
    mCores = std::move(other.mCores);
    rebind(&other);
  }
  return *this;
}

// Only entries pointing at from are changed, so a core bound to some other cluster keeps its
// pointer.
void Platform::ClusterInfo::rebind(const ClusterInfo* from) {
  for (auto& [core, info] : mCores) {
    if (info.mClusterInfo == from) info.mClusterInfo = this;
  }
}

// MultiCore is stored under GlobalCore; a missing core is inserted default-constructed.
Platform::CoreInfo& Platform::ClusterInfo::getCore(CoreValue core) {
  if (core == CoreValue::MultiCore) core = CoreValue::GlobalCore;
  return mCores[core];
}

bool Platform::ClusterInfo::setCore(CoreValue core, const CoreInfo& info) {
  mCores.insert_or_assign(core, info);
  return true;
}

std::vector<Platform::CoreValue> Platform::ClusterInfo::getCores() const {
  std::vector<CoreValue> out;
  out.reserve(mCores.size());
  for (const auto& entry : mCores) out.push_back(entry.first);
  return out;
}

// ---- Platform queries ----

uint64_t Platform::getLayoutValue(int slot, MemoryType type) const { return mAddressLayout.at(slot).at(type); }

// Creates the slot and type entries as needed, whereas getLayoutValue throws for either one
// missing.
bool Platform::setLayoutValue(int slot, MemoryType type, uint64_t value) {
  mAddressLayout[slot][type] = value;
  return true;
}

// Inserts an empty cluster if none exists.
Platform::ClusterInfo& Platform::getCluster(ClusterId cluster) { return mClusters[cluster]; }

std::vector<Platform::ClusterId> Platform::getClusters() const {
  std::vector<ClusterId> out;
  out.reserve(mClusters.size());
  for (const auto& entry : mClusters) out.push_back(entry.first);
  return out;
}

// Only multiples of 4 are decoded. 20..124 map to parameters 0..26 (24 gives 1); 128..156 to flags
// 0..7 as 1 or 0; 160..184 to parameters 45..51 (168 gives 47); 188..204 to parameters 55..59. Any
// other code logs an error and returns 0xffffffff.
uint32_t Platform::getProperty(uint32_t code) const {
  if (code % 4 == 0) {
    if (code >= 20 && code <= 124) {
      return static_cast<uint32_t>((this->*chipdb::parameterGetter(static_cast<int>((code - 20) / 4)))());
    }
    if (code >= 128 && code <= 156) {
      return (this->*chipdb::featureFlagGetter(static_cast<int>((code - 128) / 4)))() ? 1u : 0u;
    }
    if (code >= 160 && code <= 184) {
      return static_cast<uint32_t>((this->*chipdb::parameterGetter(45 + static_cast<int>((code - 160) / 4)))());
    }
    if (code >= 188 && code <= 204) {
      return static_cast<uint32_t>((this->*chipdb::parameterGetter(55 + static_cast<int>((code - 188) / 4)))());
    }
    if ((code >= 4 && code <= 16) || code == 208) {
      SPDLOG_ERROR("Unexpected property, {}", code);
      return 0xffffffffu;
    }
  }
  SPDLOG_ERROR("Unexpected Property, {}", code);
  return 0xffffffffu;
}

std::vector<Platform::CoreName> Platform::getCoreCapability() const {
  SPDLOG_INFO("getCoreCapability is deprecated");
  // at throws if Cluster0 is absent.
  const ClusterInfo cluster = mClusters.at(ClusterId::Cluster0);
  std::vector<CoreName> out;
  for (CoreValue core : cluster.getCores()) {
    switch (core) {
      case CoreValue::Core0:
      case CoreValue::Core1:
      case CoreValue::Core2:
      case CoreValue::Core3:
        // Core0..Core3 carry over by numeric value.
        out.push_back(static_cast<CoreName>(core));
        break;
      case CoreValue::GlobalCore:
        out.push_back(CoreName::GlobalCore);
        break;
      default:
        SPDLOG_ERROR("Invalid core");
        // Pushes Core0 for any other core, so the result has one entry per stored core.
        out.push_back(CoreName::Core0);
        break;
    }
  }
  return out;
}

// getCluster inserts Cluster0 if absent; the cluster is copied, so a core missing from it is added
// only to the copy.
uint64_t Platform::getV1Value(unsigned coreName, unsigned recordOffset, uint64_t base) {
  ClusterInfo cluster = getCluster(ClusterId::Cluster0);
  const CoreInfo core = cluster.getCore(chipdb::coreIndexToCore(coreName));
  // Offsets 144 to 176 return fixed values before any memory-type mapping.
  switch (recordOffset) {
    case 144:
      return mSystemValue2;
    case 152:
      return mSystemValue3;
    case 160:
      return mSystemValue5;
    case 168:
      return mGlobalValue0;
    case 176:
      return mGlobalValue1;
    default:
      break;
  }
  const MemoryType type = chipdb::v1RecordOffsetToMemoryType(recordOffset);
  // Throws the same exception type and message as a failed map lookup.
  if (type == MemoryType::Invalid) throw std::out_of_range("map::at");
  // For example, offset 64 returns base plus the core's DLMEM address; getAddress throws if that
  // address was never set.
  return base + core.getAddress(type);
}

void Platform::print() const {
  SPDLOG_INFO("Platform Info");
  for (const auto& entry : mClusters) {
    ClusterInfo cluster = entry.second;
    const std::vector<CoreValue> cores = cluster.getCores();
    const size_t n = cores.size();
    SPDLOG_INFO("* Cluster : {}", cp::clusterToString(cluster.getCluster()));
    // Counts from 1 so that i == n marks the last core, which gets the closing branch and a blank
    // indent.
    for (size_t i = 1; i <= n; ++i) {
      const CoreInfo core = cluster.getCore(cores[i - 1]);
      const uint64_t status = core.getAddress(MemoryType::StatusRegister);
      const uint64_t control = core.getAddress(MemoryType::ControlRegister);
      const uint64_t imem = core.getAddress(MemoryType::IMEM);
      const uint64_t clmem = core.getAddress(MemoryType::CLMEM);
      const uint64_t dlmem = core.getAddress(MemoryType::DLMEM);
      // RMEM is looked up only when mCacheSupported, and 0 is printed otherwise; each other
      // address must be set or at throws.
      const uint64_t rmem = mCacheSupported ? core.getAddress(MemoryType::RMEM) : 0;
      const uint64_t ddr = core.getAddress(MemoryType::DDR);
      auto hex = [](uint64_t v) { return fmt::format("0x{:010x}", v); };
      const char* branch = i == n ? "└" : "├";
      const char* indent = i == n ? " " : "│";
      SPDLOG_INFO("{}* Core : {}", branch, cp::coreToString(core.getCore()));
      SPDLOG_INFO("{}├* Target ID       : {}", indent, core.toString());
      SPDLOG_INFO("{}├* Status Address  : {} ({})", indent, hex(status), status);
      SPDLOG_INFO("{}├* Control Address : {} ({})", indent, hex(control), control);
      SPDLOG_INFO("{}├* IMEM Address    : {} ({})", indent, hex(imem), imem);
      SPDLOG_INFO("{}├* CLMEM Address   : {} ({})", indent, hex(clmem), clmem);
      SPDLOG_INFO("{}├* DLMEM Address   : {} ({})", indent, hex(dlmem), dlmem);
      SPDLOG_INFO("{}├* RMEM Address    : {} ({})", indent, hex(rmem), rmem);
      SPDLOG_INFO("{}└* DDR Address     : {} ({})", indent, hex(ddr), ddr);
    }
  }
}

}  // namespace norvalis
