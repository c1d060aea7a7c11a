#pragma once

#include "chipdb/parser.h"

namespace norvalis::chipdb {

// Format version 3: tagged sections .OVL .SDS .ABS .AGO .AGL .MSC .GBL .SWC .GNL .VOL
// .CSW; per-core addresses computed from the address layout table.
class ParserV3 : public Parser {
 public:
  static constexpr unsigned kNumSections = 11;
  static const uint32_t kTags[kNumSections];

  int populate(Platform& platform, const void* data, unsigned size) override;
  // As ParserV4::goOffset, over the version-3 section ids.
  const void* goOffset(unsigned id, const void* from, unsigned size) const;
};

}  // namespace norvalis::chipdb
