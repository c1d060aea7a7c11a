#pragma once

// Bounds-checked little-endian reading and tag scanning shared by the description readers.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include <stdexcept>

#include "basekit/log.h"
#include "chipdb/chip_db.h"

namespace norvalis::chipdb::detail {

// A description: `size` bytes at `base`. Offsets are 64-bit so that declared lengths
// cannot wrap; every read is checked with fits() first.
class Bytes {
 public:
  Bytes(const void* data, unsigned size) : mBase(static_cast<const uint8_t*>(data)), mSize(size) {}

  const uint8_t* base() const { return mBase; }
  uint64_t size() const { return mSize; }
  bool fits(uint64_t offset, uint64_t length) const { return offset <= mSize && length <= mSize - offset; }
  uint64_t offsetOf(const void* p) const { return static_cast<uint64_t>(static_cast<const uint8_t*>(p) - mBase); }

  uint8_t u8(uint64_t off) const { return mBase[off]; }
  uint32_t u32(uint64_t off) const {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | mBase[off + static_cast<uint64_t>(i)];
    return v;
  }
  int32_t i32(uint64_t off) const { return static_cast<int32_t>(u32(off)); }
  uint64_t u64(uint64_t off) const { return static_cast<uint64_t>(u32(off)) | (static_cast<uint64_t>(u32(off + 4)) << 32); }
  std::string text(uint64_t off, uint64_t length) const {
    return std::string(reinterpret_cast<const char*>(mBase + off), static_cast<size_t>(length));
  }

 private:
  const uint8_t* mBase;
  uint64_t mSize;
};

// First position p in [from, end) whose four bytes lie inside and form one of the
// `count` tags with index >= id; returns the byte after that tag, or nullptr.
inline const uint8_t* findTag(const uint32_t* tags, unsigned count, unsigned id, const uint8_t* from,
                              const uint8_t* end) {
  if (id >= count || from == nullptr || end - from < 4) return nullptr;
  for (const uint8_t* p = from; end - p >= 4; ++p) {
    const uint32_t word = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                          (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
    for (unsigned t = id; t < count; ++t) {
      if (word == tags[t]) return p + 4;
    }
  }
  return nullptr;
}

// Overview fields shared by formats 2 to 4 (20 bytes at `off`). `maxSelect1` is the
// largest word value that maps to a selector (4 in format 4, 3 in formats 2 and 3).
inline void storeOverview(Platform& platform, const Bytes& b, uint64_t off, uint32_t maxSelect1) {
  platform.setOverviewValue0(b.u32(off));
  platform.setHardwareVersion(b.u32(off + 4));
  const uint8_t select0 = b.u8(off + 8);
  platform.setOverviewSelect0(select0 < 5 ? select0 : 0x7fffffffu);
  platform.setOverviewFlag0(b.u8(off + 9) != 0);
  platform.setOverviewValue1(b.u32(off + 10));
  const uint32_t select1 = b.u32(off + 14);
  platform.setOverviewSelect1(select1 >= 1 && select1 <= maxSelect1 ? select1 - 1 : 0x7fffffffu);
  platform.setDdrInterleaved(b.u8(off + 18) != 0);
  platform.setOverviewFlag1(b.u8(off + 19) != 0);
}

// Three length-prefixed strings (vendor, product id, product name) at `off`.
// Stores each one that fits; returns the offset after the third, or 0 when one does not fit.
inline uint64_t storeIdentity(Platform& platform, const Bytes& b, uint64_t off) {
  bool (Platform::*const setters[3])(const std::string&) = {&Platform::setVendor, &Platform::setProductId,
                                                            &Platform::setProductName};
  for (auto setter : setters) {
    if (!b.fits(off, 4)) return 0;
    const uint32_t length = b.u32(off);
    if (!b.fits(off + 4, length)) return 0;
    (platform.*setter)(b.text(off + 4, length));
    off += 4 + static_cast<uint64_t>(length);
  }
  return off;
}

// The first content byte of the next section with id >= `id` among `tags` within the
// `size` bytes at `from`, or nullptr (logged) when there is none.
inline const void* goOffset(const uint32_t* tags, unsigned count, unsigned id, const void* from, unsigned size) {
  const auto* start = static_cast<const uint8_t*>(from);
  const uint8_t* found = start ? findTag(tags, count, id, start, start + size) : nullptr;
  if (found == nullptr) SPDLOG_ERROR("Failed to seek section identifier");
  return found;
}

// A description of tagged sections (formats 3 and 4): `tags` lists the section tags
// in their order; section 0 is .OVL.
class TaggedDescription {
 public:
  TaggedDescription(const void* data, unsigned size, const uint32_t* tags, unsigned count)
      : mBytes(checked(data), size), mTags(tags), mCount(count) {}

  const Bytes& bytes() const { return mBytes; }

  // Offset of the first content byte of the next section with id >= `id` from offset
  // `from` on, or 0 (logged) when there is none.
  uint64_t seek(unsigned id, uint64_t from) const {
    const void* found =
        goOffset(mTags, mCount, id, mBytes.base() + from, static_cast<unsigned>(mBytes.size() - from));
    return found ? mBytes.offsetOf(found) : 0;
  }

  // The .OVL section: identity strings, then the overview. Returns the offset of the
  // overview, or 0 when either does not fit.
  uint64_t readOverview(Platform& platform, uint32_t maxSelect1) const {
    const uint64_t ovl = seek(0, 0);
    if (ovl == 0) return 0;
    const uint64_t f = storeIdentity(platform, mBytes, ovl);
    if (f == 0 || !mBytes.fits(f, 20)) return 0;
    storeOverview(platform, mBytes, f, maxSelect1);
    return f;
  }

  // .GBL: two global values. Returns the section offset, or 0.
  uint64_t readGlobals(Platform& platform, unsigned id, uint64_t from) const {
    const uint64_t gbl = seek(id, from);
    if (gbl == 0 || !mBytes.fits(gbl, 8)) return 0;
    platform.setGlobalValue0(mBytes.u32(gbl));
    platform.setGlobalValue1(mBytes.u32(gbl + 4));
    return gbl;
  }

  // .SWC: byte i sets feature switch `switches[i]`. Returns the section offset, or 0.
  template <size_t N>
  uint64_t readSwitches(Platform& platform, unsigned id, uint64_t from, const int (&switches)[N]) const {
    const uint64_t swc = seek(id, from);
    if (swc == 0 || !mBytes.fits(swc, N)) return 0;
    for (size_t i = 0; i < N; ++i) (platform.*featureFlagSetter(switches[i]))(mBytes.u8(swc + i) != 0);
    return swc;
  }

  // .GNL and .VOL: value i sets parameter `parameters[i]`. Returns the section offset, or 0.
  template <size_t N>
  uint64_t readParameters(Platform& platform, unsigned id, uint64_t from, const int (&parameters)[N]) const {
    const uint64_t off = seek(id, from);
    if (off == 0 || !mBytes.fits(off, 8 * N)) return 0;
    for (size_t i = 0; i < N; ++i) (platform.*parameterSetter(parameters[i]))(mBytes.u64(off + 8 * i));
    return off;
  }

  // .CSW: five extra values. Returns the section offset, or 0.
  uint64_t readExtras(Platform& platform, unsigned id, uint64_t from) const {
    const uint64_t csw = seek(id, from);
    if (csw == 0 || !mBytes.fits(csw, 20)) return 0;
    platform.setExtraValue0(mBytes.u32(csw));
    platform.setExtraValue1(mBytes.u32(csw + 4));
    platform.setExtraValue2(mBytes.u32(csw + 8));
    platform.setExtraValue3(mBytes.u32(csw + 12));
    platform.setExtraValue4(mBytes.u32(csw + 16));
    return csw;
  }

 private:
  static const void* checked(const void* data) {
    if (data == nullptr) throw std::logic_error("hardware description is null");
    return data;
  }

  Bytes mBytes;
  const uint32_t* mTags;
  unsigned mCount;
};

}  // namespace norvalis::chipdb::detail
