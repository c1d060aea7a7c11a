/*
 * Reads a version-2 description, whose fields sit at fixed distances from one another. The
 * identity and overview come first, then a length-prefixed block of index records, then a 910-byte
 * tail. The tail holds the three address layout slots, the system and global values, the feature
 * flags, the parameter runs and a boundary word. Tail values are stored on the platform as they
 * are read, before the boundary word and the index records are checked, so a rejected description
 * can leave the platform partly filled. The index-record block is copied out first and turned into
 * clusters last, with kAddressOrder fixing each core's address order.
 */
#include "chipdb/parser_v2.h"

#include <stdexcept>
#include <vector>

#include "chipdb/index_records.h"
#include "chipdb/parser_util.h"

namespace norvalis::chipdb {

namespace {

using detail::Bytes;
using MT = constant::platform::MemoryType;

// Memory types of each address-table slot, in their order.
const MT kLayoutTypes[] = {MT::BUFFER, MT::BUFFERSE0, MT::BUFFERSE1, MT::BUFFERSE2, MT::Area16,   MT::ALMEM,
                           MT::DAMEM,  MT::CAMEM,     MT::AAMEM,     MT::SMEM,      MT::WMEM,     MT::DDR,
                           MT::IMEM,   MT::DLMEM,     MT::CLMEM,     MT::SRAMWMEM,  MT::SRAMACT,  MT::SRAMWEIGHT,
                           MT::StatusRegister, MT::ControlRegister, MT::GLOBALIMEM};
// Order in which the computed addresses are stored on each core.
const MT kAddressOrder[] = {MT::StatusRegister, MT::ControlRegister, MT::IMEM,      MT::CLMEM,     MT::DLMEM,
                            MT::DDR,            MT::BUFFER,          MT::BUFFERSE0, MT::BUFFERSE1, MT::BUFFERSE2,
                            MT::Area16,         MT::WMEM,            MT::ALMEM,     MT::DAMEM,     MT::CAMEM,
                            MT::AAMEM,          MT::SMEM,            MT::SRAMWMEM,  MT::SRAMACT,   MT::SRAMWEIGHT,
                            MT::GLOBALIMEM};

constexpr uint32_t kBoundary = 0x12345678;
// Bytes from T (after the index-record block) up to and including the boundary word.
constexpr uint64_t kTailLength = 910;

}  // namespace

int ParserV2::populate(Platform& platform, const void* data, unsigned size) {
  if (data == nullptr) throw std::logic_error("hardware description is null");
  const Bytes b(data, size);

  const uint64_t f = detail::storeIdentity(platform, b, 4);
  if (f == 0 || !b.fits(f, 24)) return 0;
  detail::storeOverview(platform, b, f, 3);

  // This signed length is the last word of the 24 bytes checked at f; the index records follow it
  // directly, and the tail starts right after them at t.
  const int32_t blockLength = b.i32(f + 20);
  if (blockLength < 0 || !b.fits(f + 24, static_cast<uint64_t>(blockLength))) return 0;
  const std::vector<uint8_t> block(b.base() + f + 24, b.base() + f + 24 + blockLength);
  const uint64_t t = f + 24 + static_cast<uint64_t>(blockLength);
  if (!b.fits(t, kTailLength)) return 0;

  for (int slot = 0; slot < 3; ++slot) {
    for (size_t k = 0; k < std::size(kLayoutTypes); ++k) {
      // Each slot spans 21 types × 8 = 168 bytes, so slot 2 ends at 504, where the system values
      // begin.
      platform.setLayoutValue(slot, kLayoutTypes[k], b.u64(t + 168 * static_cast<uint64_t>(slot) + 8 * k));
    }
  }
  platform.setSystemValue0(b.u64(t + 504));
  platform.setSystemValue1(b.u64(t + 512));
  platform.setSystemValue2(b.u64(t + 520));
  platform.setSystemValue3(b.u64(t + 528));
  platform.setSystemValue4(b.u64(t + 536));
  platform.setGlobalValue0(b.u32(t + 544));
  platform.setGlobalValue1(b.u32(t + 548));
  platform.setSystemValue5(b.u32(t + 552));
  platform.setSystemValue6(b.u8(t + 556));
  // Bytes 557 to 569 set feature flags 1 to 13, and any nonzero byte counts as set.
  for (int i = 0; i < 13; ++i) {
    (platform.*featureFlagSetter(1 + i))(b.u8(t + 557 + static_cast<uint64_t>(i)) != 0);
  }
  // (first parameter, count, offset from T)
  static const struct {
    int first, count;
    uint64_t offset;
  } kParameterRuns[] = {{0, 27, 570}, {45, 7, 786}, {55, 5, 842}, {52, 3, 882}};
  for (const auto& run : kParameterRuns) {
    for (int i = 0; i < run.count; ++i) {
      (platform.*parameterSetter(run.first + i))(b.u64(t + run.offset + 8 * static_cast<uint64_t>(i)));
    }
  }
  if (b.u32(t + 906) != kBoundary) return 0;

  std::vector<detail::IndexRecord> records;
  if (!detail::readIndexRecords(block.data(), block.size(), records)) return 0;
  return detail::buildClusters(platform, records, kAddressOrder, std::size(kAddressOrder));
}

}  // namespace norvalis::chipdb
