#pragma once

#include "chipdb/parser.h"

namespace norvalis::chipdb {

// Format version 4: tagged sections .OVL .SYS .CFG .GBL .SWC .SMD .GNL .VOL .CSW.
class ParserV4 : public Parser {
 public:
  static constexpr unsigned kNumSections = 9;
  static const uint32_t kTags[kNumSections];

  int populate(Platform& platform, const void* data, unsigned size) override;
  // The first content byte of the next section with id >= `id` within the `size` bytes
  // at `from`, or nullptr (logged) when there is none.
  const void* goOffset(unsigned id, const void* from, unsigned size) const;
};

}  // namespace norvalis::chipdb
