/*
 * Reads a version-1 description: a fixed 216-byte block of scalars, then 184-byte core records,
 * with the product name in the description's last bytes. Every length check runs before any store,
 * so a refused description leaves the platform unchanged.
 */
#include "chipdb/parser_v1.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "chipdb/parser_util.h"

namespace norvalis::chipdb {

namespace {

constexpr uint64_t kRecordCountOffset = 212;
constexpr uint64_t kFirstRecord = 216;
constexpr uint64_t kRecordSize = 184;

// Value slots of a core record in reading order (AAMEM, at 104, comes last).
const unsigned kSlotOrder[] = {8,   16,  24,  32,  40,  48,  56,  64,  72,  80,  88,
                               96,  112, 120, 128, 136, 144, 152, 160, 168, 176, 104};

}  // namespace

int ParserV1::populate(Platform& platform, const void* data, unsigned size) {
  if (data == nullptr) throw std::logic_error("hardware description is null");
  const detail::Bytes b(data, size);
  // Refuse a description shorter than its fixed block, its records or its product name.
  if (!b.fits(0, kFirstRecord)) return 0;
  const uint64_t recordCount = b.u32(kRecordCountOffset);
  const uint64_t nameLength = b.u32(4);
  // recordCount is at most 2^32, so recordCount * 184 cannot overflow 64 bits.
  if (!b.fits(kFirstRecord, recordCount * kRecordSize) || nameLength > b.size()) return 0;

  mRecordOffsets.clear();
  for (uint64_t i = 0; i < recordCount; ++i) {
    const auto name = static_cast<Platform::CoreName>(b.u32(kFirstRecord + kRecordSize * i));
    // Offsets are counted from byte 4, so record 1 is stored as 212 + 184 = 396, and 4 is added
    // back when the record is read. A repeated core name keeps its last record.
    mRecordOffsets[name] = static_cast<unsigned>(kRecordCountOffset + kRecordSize * i);
  }

  // The name is the last nameLength bytes of the whole description, not a field at a fixed offset.
  platform.setProductName(b.text(b.size() - nameLength, nameLength));

  auto& clusters = platform.getClusterMap();
  const auto cluster0 = constant::platform::Cluster::Cluster0;
  Platform::ClusterInfo& cluster =
      clusters.insert_or_assign(cluster0, Platform::ClusterInfo(cluster0)).first->second;

  std::vector<Platform::CoreName> names;
  names.reserve(mRecordOffsets.size());
  for (const auto& entry : mRecordOffsets) names.push_back(entry.first);
  std::sort(names.begin(), names.end());
  for (Platform::CoreName name : names) {
    const auto core = coreIndexToCore(static_cast<unsigned>(name));
    cluster.setCore(core, Platform::CoreInfo(&cluster, core));
    const uint64_t record = 4 + static_cast<uint64_t>(mRecordOffsets[name]);
    for (unsigned slot : kSlotOrder) {
      // The highest slot, 176, ends at byte 180, which is inside the 184-byte record.
      const uint32_t value = b.u32(record + slot);
      switch (slot) {
        // These slots set platform-wide values, so when there are several records, the one read
        // last (the highest core name) wins.
        case 144:
          platform.setSystemValue2(value);
          break;
        case 152:
          platform.setSystemValue3(value);
          break;
        case 160:
          platform.setSystemValue5(value);
          break;
        case 168:
          platform.setGlobalValue0(value);
          break;
        case 176:
          platform.setGlobalValue1(value);
          break;
        default:
          cluster.getCore(core).setAddress(v1RecordOffsetToMemoryType(slot), value);
          break;
      }
    }
  }

  // These loops read only inside the 216 bytes checked above. Parameters 27 to 44, 52 to 54, 60
  // and 61 keep their earlier values.
  for (int i = 0; i < 8; ++i) {
    (platform.*featureFlagSetter(i))(b.u32(132 + 4 * static_cast<uint64_t>(i)) != 0);
  }
  for (int i = 0; i < 27; ++i) (platform.*parameterSetter(i))(b.u32(24 + 4 * static_cast<uint64_t>(i)));
  for (int i = 0; i < 7; ++i) (platform.*parameterSetter(45 + i))(b.u32(164 + 4 * static_cast<uint64_t>(i)));
  for (int i = 0; i < 5; ++i) (platform.*parameterSetter(55 + i))(b.u32(192 + 4 * static_cast<uint64_t>(i)));
  return 1;
}

}  // namespace norvalis::chipdb
