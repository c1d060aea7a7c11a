// Platform construction: initial values, then the description chosen by the source
// (the built-in one unless a test override is active), read by the parser of its version.

#include <atomic>
#include <memory>

#include "basekit/init_order.h"
#include "basekit/log.h"
#include "chipdb/chip_db.h"
#include "chipdb/description_source.h"
#include "chipdb/parser_v1.h"
#include "chipdb/parser_v2.h"
#include "chipdb/parser_v3.h"
#include "chipdb/parser_v4.h"
#include "chipdb/parser_util.h"

namespace norvalis {

namespace chipdb {

namespace {
// Constant-initialised, so Platforms built at load time never wait for another initialiser.
std::atomic<const DescriptionView*> gOverride{nullptr};
}  // namespace

DescriptionView currentDescription() {
  if (const DescriptionView* view = gOverride.load(std::memory_order_acquire)) return *view;
  return DescriptionView{gBuiltinDescription, gBuiltinDescriptionSize};
}

ScopedDescriptionOverride::ScopedDescriptionOverride(std::vector<uint8_t> bytes)
    : mBytes(std::move(bytes)),
      mView{mBytes.data(), static_cast<uint32_t>(mBytes.size())},
      mPrevious(gOverride.exchange(&mView, std::memory_order_acq_rel)) {}

ScopedDescriptionOverride::~ScopedDescriptionOverride() { gOverride.store(mPrevious, std::memory_order_release); }

}  // namespace chipdb

Platform::Platform() {
  static const MemoryType kLayoutTypes[] = {
      MemoryType::BUFFER, MemoryType::BUFFERSE0,  MemoryType::BUFFERSE1,      MemoryType::BUFFERSE2,
      MemoryType::Area16, MemoryType::WMEM,       MemoryType::DDR,            MemoryType::IMEM,
      MemoryType::DLMEM,  MemoryType::CLMEM,      MemoryType::ALMEM,          MemoryType::DAMEM,
      MemoryType::CAMEM,  MemoryType::AAMEM,      MemoryType::SMEM,           MemoryType::SRAMWMEM,
      MemoryType::SRAMACT, MemoryType::SRAMWEIGHT, MemoryType::StatusRegister, MemoryType::ControlRegister,
      MemoryType::GLOBALIMEM, MemoryType::Area26};
  // Scalars already hold their initial values (member initialisers).
  mOverviewSelect0 = 0x7fffffff;
  mOverviewSelect1 = 0x7fffffff;
  mSystemValue6 = 0x7fffffff;
  mExtraValue0 = mExtraValue1 = mExtraValue2 = mExtraValue3 = mExtraValue4 = 0;
  for (int slot = 0; slot < 3; ++slot) {
    for (MemoryType type : kLayoutTypes) mAddressLayout[slot][type] = 0xdeadc0dedeadc0deULL;
  }
  mDescriptionSize = chipdb::currentDescription().size;
  if (!loadBuiltinDescription()) SPDLOG_ERROR("Hardware information could not be retrieved.");
}

Platform::~Platform() = default;

bool Platform::loadBuiltinDescription() {
  const chipdb::DescriptionView desc = chipdb::currentDescription();
  const chipdb::detail::Bytes bytes(desc.data, desc.size);
  // A description too short for its version word has no version and no parser.
  if (!bytes.fits(0, 4)) return false;
  mDescriptionVersion = bytes.u32(0);
  std::unique_ptr<chipdb::Parser> parser;
  switch (mDescriptionVersion) {
    case 1:
      parser = std::make_unique<chipdb::ParserV1>();
      break;
    case 2:
      parser = std::make_unique<chipdb::ParserV2>();
      break;
    case 3:
      parser = std::make_unique<chipdb::ParserV3>();
      break;
    case 4:
      parser = std::make_unique<chipdb::ParserV4>();
      break;
    default:
      return false;
  }
  if (mDescriptionVersion == 1 && bytes.fits(212, 4)) {
    // Index the core records only when all of them lie inside the description; the
    // parser refuses a description that is shorter than its record count.
    const uint64_t count = bytes.u32(212);
    if (bytes.fits(216, count * 184)) {
      for (uint64_t i = 0; i < count; ++i) {
        const int name = static_cast<int>(bytes.u32(216 + 184 * i));
        mV1RecordOffsets[name] = static_cast<uint32_t>(212 + 184 * i);
      }
    }
  }
  return parser->populate(*this, desc.data, desc.size) != 0;
}

namespace chipdb {

namespace {
VEKTON_INIT_PLATFORM Platform gPlatform;
}  // namespace

Platform& globalPlatform() { return gPlatform; }

}  // namespace chipdb

}  // namespace norvalis
