// Element counts of records and extents whose products pass 2^32 or 2^64 from factors that
// each fit in 32 bits: taken in 32 (or 64) bits they wrap to small counts.

#include <gtest/gtest.h>

#include "layout/reposition/fixtures.h"
#include "support/log_capture.h"
#include "vekton/layout/reposition.h"

namespace norvalis {
namespace {

using namespace norvalis::testing;

TEST(WideCounts, UserElementCount) {
  struct Case {
    const char* name;
    BufferInfo info;
    std::vector<int> seqlen;
    int64_t count;
  };
  const Case cases[] = {
      {"2^32 items", geometry(65536, 65536, 1, 1, 1, 1, 1, 1, 1), {}, int64_t{1} << 32},
      {"2^32 + 4", geometry(4, 1073741825, 1, 1, 1, 1, 1, 1, 1), {}, 4294967300},
      {"2^34 by the extents", geometry(1, 2, 2, 1, 1, 1, 1, 1, 1), {65536, 65536, 1}, int64_t{1} << 34},
      {"2^64 + 4", geometry(4, 27905, 429509837, 1, 1, 1, 1, 1, 1), {384773, 1, 1}, -1},
      {"2^64", geometry(65536, 65536, 65536, 1, 1, 1, 1, 1, 1), {1, 1, 65536}, -1},
      {"2^63", geometry(65536, 65536, 65536, 1, 1, 1, 1, 1, 1), {1, 32768, 1}, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(userElementCount(c.info, c.seqlen), c.count) << c.name;
}

// Each case passes every bound but one, whose true count passes 2^32 while its 32-bit product
// is small.
TEST(WideCounts, NpuElementCountRefusesCountsPast32Bits) {
  struct Case {
    const char* name;
    BufferInfo info;
    std::vector<int> seqlen;
  };
  const Case cases[] = {
      {"item 2^32", geometry(65536, 65536, 1, 1, 1, 1, 1, 2, 4), {}},
      {"NPU item 2^32 + 4", geometry(1, 2, 2, 1, 1, 1, 1, 4, 1073741825), {}},
      {"extents 2^32", geometry(1, 2, 2, 1, 1, 1, 1, 2, 4), {65536, 65536, 1}},
      {"item times extents 2^32 + 4", geometry(1, 1, 4, 1, 1, 1, 1, 1, 4), {1073741825, 1, 1}},
      {"channel times extent 2^32 + 4", geometry(1, 1, 4, 1, 1, 1, 1, 1, 4), {1, 1, 1073741825}},
  };
  for (const Case& c : cases) {
    for (const auto kind : {kvf::RepositionType::Efficient, kvf::RepositionType::RuntimeSequential,
                            kvf::RepositionType::NPUReposition}) {
      ReposInfo info;
      info.buffer_info = c.info;
      info.pe_size = 4;
      info.reposition_type = kind;
      LogCapture log;
      EXPECT_EQ(npuElementCount(info, c.seqlen, true), -1) << c.name << ", kind " << static_cast<int>(kind);
    }
  }
}

}  // namespace
}  // namespace norvalis
