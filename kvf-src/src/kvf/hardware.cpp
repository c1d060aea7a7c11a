// The container's checks against the chip of the built-in hardware description.

#include "basekit/log.h"
#include "chipdb/chip_db.h"
#include "kvf/kvf.h"
#include "kvf/saveload.h"

namespace norvalis::kvf {

// Passes when the format word is one of revisions 0x10000 to 0x10002 or 0x20000 to 0x20002, or is
// kAnyHardwareFormatVersion; any other set format passes only if the stored hardware version
// equals the platform's. An unset format word is refused first.
bool Model::isSupportedHardware() const {
  Platform platform;
  if (mFormatVersion == kNotSet) {
    SPDLOG_ERROR("KVF contains invalid format version");
    return false;
  }
  if ((mFormatVersion >= 0x10000 && mFormatVersion <= 0x10002) ||
      (mFormatVersion >= 0x20000 && mFormatVersion <= 0x20002) || mFormatVersion == kAnyHardwareFormatVersion) {
    return true;
  }
  return static_cast<uint32_t>(mHardwareVersion) == platform.getHardwareVersion();
}

// Yields one designation per core of each cluster that the platform lists, skipping MultiCore and
// GlobalCore. All share `address` as a relative address, Single core mode, target core mode Error
// and code 31.
std::vector<SectionDesignation> makeDefaultDesignations(uint64_t address) {
  using PlatformCore = constant::platform::Core;
  Platform platform;
  std::vector<SectionDesignation> out;
  for (const auto cluster : platform.getClusters()) {
    for (const auto core : platform.getCluster(cluster).getCores()) {
      if (core == PlatformCore::MultiCore || core == PlatformCore::GlobalCore) continue;
      SectionDesignation d;
      d.core_id = {static_cast<Cluster>(cluster), static_cast<Core>(core)};
      d.address = address;
      d.is_absolute = false;
      d.core_mode = static_cast<uint32_t>(CoreMode::Single);
      d.target.core_mode = static_cast<uint32_t>(CoreMode::Error);
      d.designation_code = 31;
      out.push_back(std::move(d));
    }
  }
  return out;
}

}  // namespace norvalis::kvf
