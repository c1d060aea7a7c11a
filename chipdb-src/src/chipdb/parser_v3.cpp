/*
 * Reads a version-3 description, whose sections are found by tag rather than at fixed offsets.
 * Each search starts from the position the previous one returned, so the sections are taken in
 * file order. The .SDS section holds a length-prefixed index-record block, which is copied out
 * first and turned into clusters at the end. .ABS, .AGO and .AGL give the three address layout
 * slots, and the later sections feed the system values, globals, feature switches, parameters and
 * extras through the shared TaggedDescription readers. A helper returning 0, a section running
 * past the end or a wrong boundary word makes populate return 0, and values read before that stay
 * on the platform.
 */
#include "chipdb/parser_v3.h"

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

// Section ids are indexes into kTags. ABS to AGL are consecutive, so the layout loop can step
// through them with one counter.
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
  return detail::goOffset(kTags, kNumSections, id, from, size);
}

int ParserV3::populate(Platform& platform, const void* data, unsigned size) {
  const detail::TaggedDescription d(data, size, kTags, kNumSections);
  const Bytes& b = d.bytes();
  const auto* begin = b.base();

  const uint64_t f = d.readOverview(platform, 3);
  if (f == 0) return 0;
  const uint64_t sds = d.seek(SDS, f);
  if (sds == 0 || !b.fits(sds, 4)) return 0;
  const int32_t blockLength = b.i32(sds);
  if (blockLength < 0 || !b.fits(sds + 4, static_cast<uint64_t>(blockLength))) return 0;
  const std::vector<uint8_t> block(begin + sds + 4, begin + sds + 4 + blockLength);

  uint64_t from = sds + 4;
  // ABS, AGO and AGL (ids 2 to 4) fill slots 0 to 2. Each table is 10 types × 8 = 80 bytes.
  for (unsigned section = ABS, slot = 0; section <= AGL; ++section, ++slot) {
    const uint64_t table = d.seek(section, from);
    if (table == 0 || !b.fits(table, 8 * std::size(kLayoutTypes))) return 0;
    for (size_t i = 0; i < std::size(kLayoutTypes); ++i) {
      platform.setLayoutValue(static_cast<int>(slot), kLayoutTypes[i], b.u64(table + 8 * i));
    }
    // The next layout table is sought from where this one starts.
    from = table;
  }

  const uint64_t msc = d.seek(MSC, from);
  if (msc == 0 || !b.fits(msc, 16)) return 0;
  platform.setSystemValue0(b.u64(msc));
  platform.setSystemValue1(b.u64(msc + 8));

  const uint64_t gbl = d.readGlobals(platform, GBL, msc);
  if (gbl == 0) return 0;

  const uint64_t swc = d.readSwitches(platform, SWC, gbl, kSwitches);
  if (swc == 0) return 0;
  // .SWC holds one byte per kSwitches entry, so the search for .GNL starts after those 9 bytes.
  const uint64_t gnl = d.readParameters(platform, GNL, swc + std::size(kSwitches), kGeneralParameters);
  if (gnl == 0) return 0;
  const uint64_t vol = d.readParameters(platform, VOL, gnl, kVolatileParameters);
  if (vol == 0) return 0;
  const uint64_t csw = d.readExtras(platform, CSW, vol);
  if (csw == 0) return 0;
  // The boundary word lies 20 bytes past the position readExtras returned for .CSW, and it must
  // lie inside the description.
  if (!b.fits(csw + 20, 4) || b.u32(csw + 20) != kBoundary) return 0;

  std::vector<detail::IndexRecord> records;
  // The index records come from the copy of the .SDS block taken earlier.
  if (!detail::readIndexRecords(block.data(), block.size(), records)) return 0;
  return detail::buildClusters(platform, records, kAddressOrder, std::size(kAddressOrder));
}

}  // namespace norvalis::chipdb
