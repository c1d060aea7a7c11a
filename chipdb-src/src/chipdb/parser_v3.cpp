#include "chipdb/parser_v3.h"

#include <stdexcept>
#include <vector>

#include "basekit/log.h"
#include "chipdb/index_records.h"
#include "chipdb/parser_util.h"

namespace norvalis::chipdb {

const uint32_t ParserV3::kTags[kNumSections] = {0x4c564f2e, 0x5344532e, 0x5342412e, 0x4f47412e,
                                                0x4c47412e, 0x43534d2e, 0x4c42472e, 0x4357532e,
                                                0x4c4e472e, 0x4c4f562e, 0x5753432e};

namespace {

using detail::Bytes;
using MT = constant::platform::MemoryType;

enum Section : unsigned { OVL = 0, SDS = 1, ABS = 2, AGO = 3, AGL = 4, MSC = 5, GBL = 6, SWC = 7, GNL = 8, VOL = 9, CSW = 10 };

// Memory types of each address-table section, in their order.
const MT kLayoutTypes[] = {MT::BUFFER, MT::WMEM,  MT::Area26, MT::DDR,            MT::IMEM,
                           MT::DLMEM,  MT::CLMEM, MT::StatusRegister, MT::ControlRegister, MT::GLOBALIMEM};
// Order in which the computed addresses are stored on each core.
const MT kAddressOrder[] = {MT::StatusRegister, MT::ControlRegister, MT::IMEM,   MT::CLMEM,
                                       MT::DLMEM,          MT::DDR,             MT::BUFFER, MT::WMEM,
                                       MT::Area26,         MT::GLOBALIMEM};
// .SWC byte i -> feature switch number.
const int kSwitches[] = {2, 3, 4, 14, 5, 6, 7, 8, 15};
// .GNL value i -> parameter number.
const int kGeneralParameters[] = {27, 1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13,
                                  14, 15, 18, 19, 20, 21, 22, 23, 24, 26, 28, 29, 30};
// .VOL value i -> parameter number.
const int kVolatileParameters[] = {46, 47, 48, 49, 50, 51, 60};

constexpr uint32_t kBoundary = 0x12345678;

}  // namespace

const void* ParserV3::goOffset(unsigned id, const void* from, unsigned size) const {
  const auto* start = static_cast<const uint8_t*>(from);
  const uint8_t* found = start ? detail::findTag(kTags, kNumSections, id, start, start + size) : nullptr;
  if (found == nullptr) SPDLOG_ERROR("Failed to seek section identifier");
  return found;
}

int ParserV3::populate(Platform& platform, const void* data, unsigned size) {
  if (data == nullptr) throw std::logic_error("hardware description is null");
  const Bytes b(data, size);
  const auto* begin = b.base();
  auto seek = [&](unsigned id, uint64_t from) -> uint64_t {
    const void* p = goOffset(id, begin + from, static_cast<unsigned>(b.size() - from));
    return p ? b.offsetOf(p) : 0;
  };

  const uint64_t ovl = seek(OVL, 0);
  if (ovl == 0) return 0;
  const uint64_t f = detail::storeIdentity(platform, b, ovl);
  if (f == 0 || !b.fits(f, 20)) return 0;
  detail::storeOverview(platform, b, f, 3);

  const uint64_t sds = seek(SDS, f);
  if (sds == 0 || !b.fits(sds, 4)) return 0;
  const int32_t blockLength = b.i32(sds);
  if (blockLength < 0 || !b.fits(sds + 4, static_cast<uint64_t>(blockLength))) return 0;
  const std::vector<uint8_t> block(begin + sds + 4, begin + sds + 4 + blockLength);

  uint64_t from = sds + 4;
  for (unsigned section = ABS, slot = 0; section <= AGL; ++section, ++slot) {
    const uint64_t table = seek(section, from);
    if (table == 0 || !b.fits(table, 8 * std::size(kLayoutTypes))) return 0;
    for (size_t i = 0; i < std::size(kLayoutTypes); ++i) {
      platform.setLayoutValue(static_cast<int>(slot), kLayoutTypes[i], b.u64(table + 8 * i));
    }
    from = table;
  }

  const uint64_t msc = seek(MSC, from);
  if (msc == 0 || !b.fits(msc, 16)) return 0;
  platform.setSystemValue0(b.u64(msc));
  platform.setSystemValue1(b.u64(msc + 8));

  const uint64_t gbl = seek(GBL, msc);
  if (gbl == 0 || !b.fits(gbl, 8)) return 0;
  platform.setGlobalValue0(b.u32(gbl));
  platform.setGlobalValue1(b.u32(gbl + 4));

  const uint64_t swc = seek(SWC, gbl);
  if (swc == 0 || !b.fits(swc, std::size(kSwitches))) return 0;
  for (size_t i = 0; i < std::size(kSwitches); ++i) {
    (platform.*featureFlagSetter(kSwitches[i]))(b.u8(swc + i) != 0);
  }

  const uint64_t gnl = seek(GNL, swc + std::size(kSwitches));
  if (gnl == 0 || !b.fits(gnl, 8 * std::size(kGeneralParameters))) return 0;
  for (size_t i = 0; i < std::size(kGeneralParameters); ++i) {
    (platform.*parameterSetter(kGeneralParameters[i]))(b.u64(gnl + 8 * i));
  }

  const uint64_t vol = seek(VOL, gnl);
  if (vol == 0 || !b.fits(vol, 8 * std::size(kVolatileParameters))) return 0;
  for (size_t i = 0; i < std::size(kVolatileParameters); ++i) {
    (platform.*parameterSetter(kVolatileParameters[i]))(b.u64(vol + 8 * i));
  }

  const uint64_t csw = seek(CSW, vol);
  if (csw == 0 || !b.fits(csw, 20)) return 0;
  platform.setExtraValue0(b.u32(csw));
  platform.setExtraValue1(b.u32(csw + 4));
  platform.setExtraValue2(b.u32(csw + 8));
  platform.setExtraValue3(b.u32(csw + 12));
  platform.setExtraValue4(b.u32(csw + 16));
  if (!b.fits(csw + 20, 4) || b.u32(csw + 20) != kBoundary) return 0;

  std::vector<detail::IndexRecord> records;
  if (!detail::readIndexRecords(block.data(), block.size(), records)) return 0;
  return detail::buildClusters(platform, records, kAddressOrder, std::size(kAddressOrder));
}

}  // namespace norvalis::chipdb
