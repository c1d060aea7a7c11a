/*
 * Reads a version-4 description by tagged sections found in file order, each search starting from
 * the previous section's position. Unlike versions 2 and 3, the cores come directly from .SYS.
 * That section holds per-cluster record counts followed by fixed-size core records, each a kind
 * word and eleven addresses, which readClusters turns into clusters over a bounds-checked copy.
 * .GBL, .SWC, .SMD, .GNL, .VOL and .CSW then supply the globals, feature switches, module
 * capabilities, parameters and extras. A later failure returns 0 even though the clusters and
 * values already read stay on the platform, and this version checks no boundary word.
 */
#include "chipdb/parser_v4.h"

#include <vector>

#include "basekit/log.h"
#include "chipdb/parser_util.h"

namespace norvalis::chipdb {

const uint32_t ParserV4::kTags[kNumSections] = {0x4c564f2e, 0x5359532e, 0x4746432e, 0x4c42472e, 0x4357532e,
                                                0x444d532e, 0x4c4e472e, 0x4c4f562e, 0x5753432e};

namespace {

using detail::Bytes;
using MT = constant::platform::MemoryType;

// Id 2 has no enumerator and is never sought here, so that section is passed over.
enum Section : unsigned { OVL = 0, SYS = 1, GBL = 3, SWC = 4, SMD = 5, GNL = 6, VOL = 7, CSW = 8 };

// A core record is a 4-byte kind word plus 11 addresses of 8 bytes: 4 + 88 = 92.
constexpr uint64_t kCoreRecordSize = 92;
// Nine module records of 19 bytes, 171 bytes in all, are checked to lie inside the description
// before any of them is read.
constexpr uint64_t kModuleRecordSize = 19;
constexpr int kNumModules = 9;

// Address order of a core record, after its kind word.
const MT kCoreAddressTypes[] = {MT::BUFFER, MT::WMEM,  MT::Area26, MT::DDR,
                                MT::IMEM,   MT::DLMEM, MT::CLMEM,  MT::RMEM,
                                MT::StatusRegister, MT::ControlRegister, MT::GLOBALIMEM};

// .SWC byte i -> feature switch number.
const int kSwitches[] = {3, 5, 2, 15, 4, 17, 16, 18, 19, 20, 21};
// .GNL value i -> parameter number.
const int kGeneralParameters[] = {27, 1,  2,  3,  4,  5,  6,  7,  33, 8,  9,  10, 11, 12,
                                  13, 14, 15, 34, 35, 18, 19, 20, 21, 22, 23, 24, 36, 37,
                                  38, 39, 40, 41, 42, 43, 26, 28, 44, 29, 30, 31};
// .VOL value i -> parameter number.
const int kVolatileParameters[] = {46, 47, 48, 49, 50, 51, 61, 60};

// Reads the clusters from the .SYS content (`length` bytes checked to lie inside).
int readClusters(Platform& platform, const Bytes& sys, uint64_t clusterCount) {
  // The content starts with the cluster count and one record count per cluster. The core records
  // of all clusters follow back to back, so `record` keeps advancing from one cluster to the next.
  uint64_t record = 4 + 4 * clusterCount;
  auto& clusters = platform.getClusterMap();
  for (uint64_t i = 0; i < clusterCount; ++i) {
    // Cluster i gets id 0x10000 × (i + 1), which is 0x10000 for the first and 0x20000 for the
    // second. insert_or_assign replaces any cluster already stored under that id.
    const auto id = static_cast<constant::platform::Cluster>(static_cast<uint32_t>(0x10000u * (i + 1)));
    Platform::ClusterInfo& cluster = clusters.insert_or_assign(id, Platform::ClusterInfo(id)).first->second;
    const uint64_t records = static_cast<uint64_t>(sys.i32(4 + 4 * i));
    uint32_t localCores = 0;
    for (uint64_t r = 0; r < records; ++r, record += kCoreRecordSize) {
      constant::platform::Core core;
      switch (sys.i32(record)) {
        case 0:
          // Kind-0 records become local cores numbered 1, 2, … in record order, and the numbering
          // restarts for each cluster.
          core = static_cast<constant::platform::Core>(++localCores);
          break;
        case 1:
          core = constant::platform::Core::MultiCore;
          break;
        case 2:
          core = constant::platform::Core::GlobalCore;
          break;
        default:
          core = constant::platform::Core::Error;
          break;
      }
      Platform::CoreInfo info(&cluster, core);
      for (size_t a = 0; a < std::size(kCoreAddressTypes); ++a) {
        info.setAddress(kCoreAddressTypes[a], sys.u64(record + 4 + 8 * a));
      }
      cluster.setCore(core, info);
    }
  }
  // Two 64-bit system values follow the last core record. These 16 bytes, together with the 4-byte
  // count, make up the 20 in sysLength.
  platform.setSystemValue0(sys.u64(record));
  platform.setSystemValue1(sys.u64(record + 8));
  return 1;
}

}  // namespace

const void* ParserV4::goOffset(unsigned id, const void* from, unsigned size) const {
  return detail::goOffset(kTags, kNumSections, id, from, size);
}

int ParserV4::populate(Platform& platform, const void* data, unsigned size) {
  const detail::TaggedDescription d(data, size, kTags, kNumSections);
  const Bytes& b = d.bytes();
  const auto* begin = b.base();

  const uint64_t f = d.readOverview(platform, 4);
  if (f == 0) return 0;
  const uint64_t sys = d.seek(SYS, f);
  if (sys == 0 || !b.fits(sys, 4)) return 0;
  const int32_t clusterCount = b.i32(sys);
  if (clusterCount < 0 || !b.fits(sys + 4, 4 * static_cast<uint64_t>(clusterCount))) return 0;
  uint64_t recordCount = 0;
  for (int32_t i = 0; i < clusterCount; ++i) {
    const int32_t records = b.i32(sys + 4 + 4 * static_cast<uint64_t>(i));
    if (records < 0) return 0;
    recordCount += static_cast<uint64_t>(records);
  }
  // Example: two clusters with 3 and 1 records give 4×2 + 92×4 + 20 = 396 bytes. That is 12 bytes
  // of counts, 368 bytes of core records and 16 bytes of system values.
  const uint64_t sysLength = 4 * static_cast<uint64_t>(clusterCount) + kCoreRecordSize * recordCount + 20;
  if (!b.fits(sys, sysLength)) return 0;
  const std::vector<uint8_t> sysCopy(begin + sys, begin + sys + sysLength);
  // sysLength is computed from the same counts that readClusters walks, so its reads stay inside
  // the copy. Its result is held here and returned only if every later section reads.
  const int result = readClusters(platform, Bytes(sysCopy.data(), static_cast<unsigned>(sysLength)),
                                  static_cast<uint64_t>(clusterCount));

  // The search for .GBL starts at .SYS itself, not after the end of its content.
  const uint64_t gbl = d.readGlobals(platform, GBL, sys);
  if (gbl == 0) return 0;

  const uint64_t swc = d.readSwitches(platform, SWC, gbl, kSwitches);
  if (swc == 0) return 0;

  const uint64_t smd = d.seek(SMD, swc);
  if (smd == 0 || !b.fits(smd, kModuleRecordSize * kNumModules)) return 0;
  auto& modules = platform.getModuleMap();
  for (int m = 0; m < kNumModules; ++m) {
    const uint64_t record = smd + kModuleRecordSize * static_cast<uint64_t>(m);
    // A record whose id differs from its position is only logged, and it is still stored as module
    // m.
    if (b.i32(record) != m) SPDLOG_ERROR("Module description does not match with the spec!");
    Platform::ModuleInfo info(static_cast<constant::platform::ModuleType>(m));
    for (int c = 0; c < Platform::ModuleInfo::kNumCapabilities; ++c) {
      info.setCapability(c, b.u8(record + 4 + static_cast<uint64_t>(c)) != 0);
    }
    modules.emplace(m, info);
  }

  // The search for .GNL starts after the 171 bytes of module records.
  const uint64_t gnl = d.readParameters(platform, GNL, smd + kModuleRecordSize * kNumModules, kGeneralParameters);
  if (gnl == 0) return 0;
  const uint64_t vol = d.readParameters(platform, VOL, gnl, kVolatileParameters);
  if (vol == 0) return 0;
  if (d.readExtras(platform, CSW, vol) == 0) return 0;
  // This is readClusters' result, which is 1 whenever populate gets this far.
  return result;
}

}  // namespace norvalis::chipdb
