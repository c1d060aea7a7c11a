// Format 1: fixed words, 184-byte core records of Cluster0, the product name at the end.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "chipdb/parser_v1.h"
#include "chipdb_test_util.h"
#include "support/log_capture.h"

namespace norvalis::testing {
namespace {

using C = cp::Core;
using hwdesc::V1;
using hwdesc::V1Record;

// Record values: slot k (offset 8 + 8k) holds name * 0x10000 + k in its low half and
// 0xffffffff in its high half, which the reader ignores.
V1Record record(uint32_t name) {
  // For example, record(2) slot 5 holds 0xffffffff00020005, of which the reader keeps 0x20005. No
  // check reads the unread field.
  V1Record r;
  r.coreName = name;
  r.unread = 0xabababab;
  for (size_t k = 0; k < r.slots.size(); ++k) r.slots[k] = 0xffffffff00000000ULL | (name * 0x10000 + k);
  return r;
}

// Each described parameter n holds 500+n: 0 to 26 directly, and 45 to 51 and 55 to 59 through
// their offsets from 545 and 555. The three records come in name order 2, 0, 1, so position and
// name differ. Their 184-byte records are indexed at 212, 396 and 580.
V1 baseV1() {
  V1 d;
  d.productName = "Kelta1";
  d.skipped = {11, 12, 13, 14};
  for (size_t i = 0; i < 27; ++i) d.parameters0to26[i] = 500 + static_cast<uint32_t>(i);
  d.flags = {0, 1, 0x100, 0, 0, 0, 0, 0x80000000};
  for (size_t i = 0; i < 7; ++i) d.parameters45to51[i] = 545 + static_cast<uint32_t>(i);
  for (size_t i = 0; i < 5; ++i) d.parameters55to59[i] = 555 + static_cast<uint32_t>(i);
  d.records = {record(2), record(0), record(1)};
  d.gap = {0xee, 0xee, 0xee};
  return d;
}

const MT kSlotTypes[17] = {MT::BUFFER, MT::BUFFERSE0, MT::BUFFERSE1, MT::BUFFERSE2, MT::WMEM,  MT::DDR,
                           MT::IMEM,   MT::DLMEM,     MT::CLMEM,     MT::ALMEM,     MT::DAMEM, MT::CAMEM,
                           MT::AAMEM,  MT::SMEM,      MT::BRAM,      MT::StatusRegister, MT::ControlRegister};

TEST(ParserV1, FullDescriptionThroughTheConstructor) {
  const V1 d = baseV1();
  LogCapture log;
  auto platform = platformFrom(hwdesc::encodeV1(d));
  EXPECT_TRUE(log.records().empty());
  Platform& p = *platform;
  EXPECT_EQ(p.getDescriptionVersion(), 1u);
  EXPECT_EQ(p.getProductName(), "Kelta1");
  EXPECT_EQ(p.getVendor(), "");
  EXPECT_EQ(p.getHardwareVersion(), kUnset32);
  EXPECT_EQ(p.getOverviewSelect0(), 0x7fffffffu);
  EXPECT_TRUE(p.getModuleMap().empty());
  EXPECT_EQ(p.getBufferLayout(0), kUnset64);
  // The loader's record index: CoreName -> position counted from byte 4.
  EXPECT_EQ(p.getV1RecordOffsets(), (std::map<int, uint32_t>{{2, 212}, {0, 396}, {1, 580}}));

  // Only Cluster0 exists. Names map to cores as 0 to GlobalCore, 1 to Core0 and 2 to Core1. Slot k
  // lands on kSlotTypes[k], so slot k of name n reads n*0x10000+k.
  ASSERT_EQ(p.getClusters(), std::vector<cp::Cluster>{cp::Cluster::Cluster0});
  auto& cluster = p.getCluster(cp::Cluster::Cluster0);
  EXPECT_EQ(cluster.getCores(), (std::vector<C>{C::Core0, C::Core1, C::GlobalCore}));
  for (auto [name, core] : {std::pair<uint32_t, C>{0, C::GlobalCore}, {1, C::Core0}, {2, C::Core1}}) {
    auto& info = cluster.getCore(core);
    EXPECT_EQ(info.getCore(), core);
    ASSERT_EQ(info.getAddresses().size(), 17u) << name;
    for (size_t k = 0; k < 17; ++k) EXPECT_EQ(info.getAddress(kSlotTypes[k]), name * 0x10000 + k) << name << "/" << k;
  }
  // Platform-wide values come from the record with the highest CoreName (2).
  EXPECT_EQ(p.getSystemValue2(), 0x20000u + 17);
  EXPECT_EQ(p.getSystemValue3(), 0x20000u + 18);
  EXPECT_EQ(p.getSystemValue5(), 0x20000u + 19);
  EXPECT_EQ(p.getGlobalValue0(), 0x20000u + 20);
  EXPECT_EQ(p.getGlobalValue1(), 0x20000u + 21);

  // A nonzero flag word means on, so the words 1, 0x100 and 0x80000000 switch on 1, 2 and 7, and
  // every switch past 7 is off.
  const bool flags[8] = {false, true, true, false, false, false, false, true};
  for (int n = 0; n < chipdb::kNumFeatureFlags; ++n) {
    EXPECT_EQ((p.*chipdb::featureFlagGetter(n))(), n < 8 && flags[n]) << n;
  }
  for (int n = 0; n < chipdb::kNumParameters; ++n) {
    // Described ranges read 500+n; every other parameter keeps kUnset64.
    const bool described = n <= 26 || (n >= 45 && n <= 51) || (n >= 55 && n <= 59);
    EXPECT_EQ((p.*chipdb::parameterGetter(n))(), described ? 500 + static_cast<uint64_t>(n) : kUnset64) << n;
  }
  // Property codes are the byte offsets of a version-1 description, less 4.
  const auto bytes = hwdesc::encodeV1(d);
  // Code c reads the word at byte c+4. Codes 128 to 156 are the eight flags and give 0 or 1 rather
  // than the word, so 0x100 at code 136 reads as 1.
  for (uint32_t code = 20; code <= 204; code += 4) {
    uint32_t word;
    std::memcpy(&word, bytes.data() + code + 4, 4);
    const bool isFlag = code >= 128 && code <= 156;
    EXPECT_EQ(p.getProperty(code), isFlag ? (word != 0) : word) << code;
  }
  // getV1Value reads the record values back.
  for (uint32_t name : {0u, 1u, 2u}) {
    // Offset 8+8k addresses slot k. With 0x100000000 as the third argument, the result is that
    // value plus the slot's low half, and the stored high half never shows.
    for (unsigned k = 0; k < 17; ++k) EXPECT_EQ(p.getV1Value(name, 8 + 8 * k, 0x100000000ULL), 0x100000000ULL + name * 0x10000 + k);
  }
  // Offset 144 is slot 17. Even when asked with name 0, it reads name 2's slot 17, the same value
  // as SystemValue2.
  EXPECT_EQ(p.getV1Value(0, 144, 0), 0x20000u + 17);
}

// Each case swaps only the record list of the base description, so the fixed words still parse and
// nothing is logged.
TEST(ParserV1, CraftedRecords) {
  struct Case {
    const char* name;
    std::vector<V1Record> records;
    std::function<void(Platform&)> check;
  };
  const Case cases[] = {
      {"no records: an empty Cluster0",
       {},
       [](Platform& p) {
         EXPECT_EQ(p.getClusters(), std::vector<cp::Cluster>{cp::Cluster::Cluster0});
         EXPECT_TRUE(p.getCluster(cp::Cluster::Cluster0).getCores().empty());
         EXPECT_EQ(p.getProductName(), "Kelta1");
         EXPECT_EQ(p.getParameter26(), 526u);
         EXPECT_EQ(p.getSystemValue2(), kUnset64);
         EXPECT_TRUE(p.getV1RecordOffsets().empty());
       }},
      {"the later of two records with one name wins",
       {record(3), record(3)},
       [](Platform& p) {
         auto& c = p.getCluster(cp::Cluster::Cluster0);
         EXPECT_EQ(c.getCores(), std::vector<C>{C::Core2});
         // DDR is slot 5, so the surviving name-3 record gives 0x30005.
         EXPECT_EQ(c.getCore(C::Core2).getAddress(MT::DDR), 0x30000u + 5);
       }},
      {"names outside 0..4 give the Error core",
       {record(7), record(4)},
       [](Platform& p) {
         auto& c = p.getCluster(cp::Cluster::Cluster0);
         EXPECT_EQ(c.getCores(), (std::vector<C>{C::Core3, C::Error}));
         // Name 7's slot 0 is 0x70000. The Error core keeps its addresses like any other core.
         EXPECT_EQ(c.getCore(C::Error).getAddress(MT::BUFFER), 0x70000u);
         EXPECT_EQ(c.getCore(C::Error).getCore(), C::Error);
         EXPECT_EQ(p.getGlobalValue1(), 0x70000u + 21);  // name 7 is the highest
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    V1 d = baseV1();
    d.records = c.records;
    LogCapture log;
    auto p = platformFrom(hwdesc::encodeV1(d));
    EXPECT_TRUE(log.records().empty());
    c.check(*p);
  }
}

// Each refused description logs the one message and leaves no clusters, no product name and no
// parameter 0. The record index survives only when the records themselves lie inside the bytes, as
// with the overlong name.
TEST(ParserV1, DescriptionsShorterThanTheirCountsAreRefused) {
  struct Case {
    const char* name;
    std::function<void(V1&)> craft;
    bool recordsIndexed;  // the loader indexes the records whenever they all lie inside
  };
  const Case cases[] = {
      {"record count beyond the description", [](V1& d) { d.recordCount = 4; }, false},
      {"huge record count", [](V1& d) { d.recordCount = 0xffffffff; }, false},
      // 184 bytes a record: 2^32 + 80 bytes, 80 when taken in 32 bits.
      {"record count past 32 bits of bytes", [](V1& d) { d.recordCount = 23342214; }, false},
      {"name longer than the description", [](V1& d) { d.nameLength = 5000; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    V1 d = baseV1();
    c.craft(d);
    LogCapture log;
    auto p = platformFrom(hwdesc::encodeV1(d));
    EXPECT_EQ(log.texts(), std::vector<std::string>{"Hardware information could not be retrieved."});
    EXPECT_TRUE(p->getClusters().empty());
    EXPECT_EQ(p->getProductName(), "");
    EXPECT_EQ(p->getParameter0(), kUnset64);
    EXPECT_EQ(p->getV1RecordOffsets().size(), c.recordsIndexed ? 3u : 0u);
  }
  // Every prefix of a valid description goes straight to ParserV1::populate. The buffer is one
  // byte larger, so a length of 0 still has a pointer. populate returns 1 exactly from 216+3*184 =
  // 768 bytes, counted from the record count, not from the name's end.
  const auto full = hwdesc::encodeV1(baseV1());
  const size_t minimum = 216 + 3 * 184;  // the name may overlap the records: only the counts bind
  for (size_t length = 0; length < full.size(); ++length) {
    std::unique_ptr<uint8_t[]> copy(new uint8_t[length + 1]);
    if (length) std::memcpy(copy.get(), full.data(), length);
    LogCapture quiet;
    auto platform = platformFrom({0, 0, 0, 0});
    const int result = chipdb::ParserV1().populate(*platform, copy.get(), static_cast<unsigned>(length));
    EXPECT_EQ(result, length >= minimum ? 1 : 0) << length;
  }
}

}  // namespace
}  // namespace norvalis::testing
