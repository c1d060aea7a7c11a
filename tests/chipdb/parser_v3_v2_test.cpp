// Formats 3 and 2: index records and addresses computed from the address layout table.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "chipdb/parser_v2.h"
#include "chipdb/parser_v3.h"
#include "chipdb_test_util.h"
#include "support/log_capture.h"

namespace norvalis::testing {
namespace {

using C = cp::Core;
using hwdesc::IndexRecord;
// Message the platform loader logs when a description cannot be read; the failure tests compare
// whole log text lists against it.
const char kNotRetrieved[] = "Hardware information could not be retrieved.";

// Memory types of a format 3 layout table, in column order: column t of each layout row is checked
// against the address stored for kV3Types[t].
const MT kV3Types[10] = {MT::BUFFER, MT::WMEM,  MT::Area26, MT::DDR,            MT::IMEM,
                         MT::DLMEM,  MT::CLMEM, MT::StatusRegister, MT::ControlRegister, MT::GLOBALIMEM};
// Memory types of a format 2 layout table, 21 columns in row order; unlike format 3 it has the
// BUFFERSE and SRAM types but no Area26.
const MT kV2Types[21] = {MT::BUFFER, MT::BUFFERSE0, MT::BUFFERSE1, MT::BUFFERSE2, MT::Area16,   MT::ALMEM,
                         MT::DAMEM,  MT::CAMEM,     MT::AAMEM,     MT::SMEM,      MT::WMEM,     MT::DDR,
                         MT::IMEM,   MT::DLMEM,     MT::CLMEM,     MT::SRAMWMEM,  MT::SRAMACT,  MT::SRAMWEIGHT,
                         MT::StatusRegister, MT::ControlRegister, MT::GLOBALIMEM};

// Two clusters: cluster 0 (index 0) with Core0..Core3 and the global core, cluster 1
// (index 1) with Core0, Core1 and the global core; core indexes 0..3 and 8.
std::vector<IndexRecord> twoClusters() {
  // Each record is {value, index, list}: a record with a non-empty list names a cluster value, its
  // cluster index and the core values it holds, while a record with an empty list gives a core
  // value its core index. The parser maps core values 1 to 4 to Core0..Core3 and 0xfffe to the
  // global core.
  return {{0x10000, 0, {1, 2, 3, 4, 0xfffe}}, {0x20000, 1, {1, 2, 0xfffe}}, {1, 0, {}}, {2, 1, {}},
          {3, 2, {}}, {4, 3, {}}, {0xfffe, 8, {}}};
}

// Builds a format 3 description whose fields all hold distinct numbers, so a value landing in the
// wrong getter shows up.
hwdesc::V3 baseV3() {
  hwdesc::V3 d;
  // Overview fields in encoder order; the FullDescription test reads back 7, 2, 1, 30 and 2
  // through the overview getters and reads the selector word 3 as stored value 2.
  d.overview = {"vend3", "prod-v3", "Name3", 7, 2, 1, 0, 30, 3, 0, 1};
  d.records = twoClusters();
  for (size_t t = 0; t < 10; ++t) {
    // Row 0 is the base address of each memory type, row 1 the step per core index and row 2 the
    // step per cluster index; the three scales keep the terms apart in a sum, e.g. column 0 holds
    // 0x100000000, 0x1000 and 0x1000000.
    d.layout[0][t] = 0x100000000ULL * (t + 1);
    d.layout[1][t] = 0x1000 * (t + 1);
    d.layout[2][t] = 0x1000000 * (t + 1);
  }
  d.systemValue0 = 0x51;
  d.systemValue1 = 0x52;
  d.globalValue0 = 0x61;
  d.globalValue1 = 0x62;
  // Nine switch bytes; the FullDescription test maps them in order onto feature flags 2, 3, 4, 14,
  // 5, 6, 7, 8 and 15.
  d.switches = {1, 0, 1, 1, 0, 1, 1, 0, 1};
  // General values 100..126 and volatile values 200..206 land in the scattered parameter numbers
  // listed in the FullDescription test.
  for (size_t i = 0; i < 27; ++i) d.general[i] = 100 + i;
  for (size_t i = 0; i < 7; ++i) d.volatileValues[i] = 200 + i;
  d.extra = {1, 2, 3, 4, 5};
  return d;
}

hwdesc::V2 baseV2() {
  hwdesc::V2 d;
  // Format 2 overview: 8, 1, 4, 31 and the selector word 2 come back as value0, hardware version,
  // select0, value1 and select1 = 1; the two trailing 1, 0 come back as DDR interleaving on and
  // flag1 off.
  d.overview = {"vend2", "prod-v2", "Name2", 8, 1, 4, 1, 31, 2, 1, 0};
  d.records = twoClusters();
  for (size_t t = 0; t < 21; ++t) {
    d.layout[0][t] = 0x100000000ULL * (t + 1);
    d.layout[1][t] = 0x1000 * (t + 1);
    d.layout[2][t] = 0x1000000 * (t + 1);
  }
  // Format 2 carries five system values where format 3 carries two, plus systemValue5 and
  // systemValue6 after the global values.
  d.systemValues = {0x51, 0x52, 0x53, 0x54, 0x55};
  d.globalValue0 = 0x61;
  d.globalValue1 = 0x62;
  d.systemValue5 = 0x65;
  d.systemValue6 = 200;
  // Thirteen flag bytes feed feature flags 1..13 in order; any nonzero byte, including the final
  // 2, reads as set.
  d.flags = {1, 0, 1, 0, 0, 1, 1, 0, 0, 0, 1, 1, 2};
  // Each parameter block holds 1000 + its parameter number, so the FullDescription test can check
  // every described parameter n against 1000 + n.
  for (size_t i = 0; i < 27; ++i) d.parameters0to26[i] = 1000 + i;
  for (size_t i = 0; i < 7; ++i) d.parameters45to51[i] = 1045 + i;
  for (size_t i = 0; i < 5; ++i) d.parameters55to59[i] = 1055 + i;
  for (size_t i = 0; i < 3; ++i) d.parameters52to54[i] = 1052 + i;
  return d;
}

// Checks that a core has exactly N addresses and that each equals base + clusterStep * ci +
// coreStep * cj for its column. Example: Cluster1/Core1 BUFFER with ci = 1, cj = 1 gives
// 0x100000000 + 0x1000000 + 0x1000 = 0x101001000.
template <size_t N, size_t S>
void expectAddresses(Platform& p, cp::Cluster cluster, C core, int64_t ci, int64_t cj, const MT (&types)[N],
                     const std::array<std::array<uint64_t, S>, 3>& layout) {
  // getCore is called with the cluster and core under test; a wrong cluster or core shows as a
  // size mismatch on the next line.
  auto& info = p.getCluster(cluster).getCore(core);
  EXPECT_EQ(info.getAddresses().size(), N);
  for (size_t t = 0; t < N; ++t) {
    // The casts to uint64_t make a negative index wrap, so the sum is taken modulo 2^64 and still
    // subtracts: ci = cj = -1 on column 0 gives 0x100000000 - 0x1000000 - 0x1000 = 0xFEFFF000.
    const uint64_t expected = layout[0][t] + layout[2][t] * static_cast<uint64_t>(ci) + layout[1][t] * static_cast<uint64_t>(cj);
    EXPECT_EQ(info.getAddress(types[t]), expected)
        << std::hex << static_cast<uint32_t>(cluster) << "/" << static_cast<uint32_t>(core) << " "
        << cp::memoryTypeToString(types[t]);
  }
}

// populate on a Platform that holds nothing from its own description.
template <typename ParserT>
std::pair<int, std::unique_ptr<Platform>> populateWith(const std::vector<uint8_t>& bytes,
                                                       std::vector<LogRecord>* log = nullptr) {
  // The target platform is loaded from four zero bytes, so the description it starts from is empty
  // and only what the parser under test writes ends up in it.
  std::unique_ptr<Platform> p;
  {
    // Whatever the loader logs for the empty description is swallowed here, so `capture` below
    // holds only the parser's own messages.
    LogCapture quiet;
    p = platformFrom({0, 0, 0, 0});
  }
  LogCapture capture;
  // One spare byte keeps the allocation non-empty when bytes is empty, so populate always receives
  // a non-null pointer with size 0.
  std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.size() + 1]);
  if (!bytes.empty()) std::memcpy(copy.get(), bytes.data(), bytes.size());
  // A fresh parser object per call, so no parser state carries over between cases.
  const int result = ParserT().populate(*p, copy.get(), static_cast<unsigned>(bytes.size()));
  if (log) *log = capture.records();
  return {result, std::move(p)};
}

// ---- format 3 ----

TEST(ParserV3, FullDescriptionThroughTheConstructor) {
  // Goes through the platform loader, which dispatches on the version word, rather than calling
  // ParserV3 directly.
  const hwdesc::V3 d = baseV3();
  LogCapture log;
  auto platform = platformFrom(hwdesc::encodeV3(d));
  EXPECT_TRUE(log.records().empty());
  Platform& p = *platform;
  EXPECT_EQ(p.getDescriptionVersion(), 3u);
  EXPECT_EQ(p.getVendor(), "vend3");
  EXPECT_EQ(p.getProductId(), "prod-v3");
  EXPECT_EQ(p.getProductName(), "Name3");
  EXPECT_EQ(p.getOverviewValue0(), 7u);
  EXPECT_EQ(p.getHardwareVersion(), 2u);
  EXPECT_EQ(p.getOverviewSelect0(), 1u);
  EXPECT_EQ(p.getOverviewValue1(), 30u);
  EXPECT_EQ(p.getOverviewSelect1(), 2u);
  EXPECT_TRUE(p.isOverviewFlag1());
  // Format 3 fills all three layout rows for its ten types and leaves the format 2 only columns
  // (BUFFERSE0, SMEM) at kUnset64.
  for (int slot = 0; slot < 3; ++slot) {
    for (size_t t = 0; t < 10; ++t) EXPECT_EQ(p.getLayoutValue(slot, kV3Types[t]), d.layout[static_cast<size_t>(slot)][t]);
    EXPECT_EQ(p.getBufferSE0Layout(slot), kUnset64);
    EXPECT_EQ(p.getSmemLayout(slot), kUnset64);
  }
  EXPECT_EQ(p.getSystemValue0(), 0x51u);
  EXPECT_EQ(p.getSystemValue1(), 0x52u);
  EXPECT_EQ(p.getSystemValue2(), kUnset64);
  EXPECT_EQ(p.getGlobalValue0(), 0x61u);
  EXPECT_EQ(p.getGlobalValue1(), 0x62u);
  const std::set<int> on = {2, 4, 14, 6, 7, 15};  // bytes 1 0 1 1 0 1 1 0 1 -> switches 2 3 4 14 5 6 7 8 15
  for (int n = 0; n < chipdb::kNumFeatureFlags; ++n) {
    EXPECT_EQ((p.*chipdb::featureFlagGetter(n))(), on.count(n) == 1) << n;
  }
  // general[i] is the parameter number that description value i (100 + i) is stored into; vol[i]
  // does the same for the seven volatile values. Any parameter number in neither list must stay
  // kUnset64.
  const int general[27] = {27, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 18, 19, 20, 21, 22, 23, 24, 26, 28, 29, 30};
  const int vol[7] = {46, 47, 48, 49, 50, 51, 60};
  std::map<int, uint64_t> params;
  for (int i = 0; i < 27; ++i) params[general[i]] = 100 + static_cast<uint64_t>(i);
  for (int i = 0; i < 7; ++i) params[vol[i]] = 200 + static_cast<uint64_t>(i);
  for (int n = 0; n < chipdb::kNumParameters; ++n) {
    EXPECT_EQ((p.*chipdb::parameterGetter(n))(), params.count(n) ? params[n] : kUnset64) << n;
  }
  // 108 is general value 8, which general[8] routes into parameter 8.
  EXPECT_EQ(p.getSizePEInput(), 108u);
  EXPECT_EQ(p.getExtraValue0(), 1u);
  EXPECT_EQ(p.getExtraValue4(), 5u);
  EXPECT_TRUE(p.getModuleMap().empty());

  // Clusters are listed in ascending order of cluster value, and cores in the order Core0..Core3
  // then the global core.
  ASSERT_EQ(p.getClusters(), (std::vector<cp::Cluster>{cp::Cluster::Cluster0, cp::Cluster::Cluster1}));
  EXPECT_EQ(p.getCluster(cp::Cluster::Cluster0).getCores(),
            (std::vector<C>{C::Core0, C::Core1, C::Core2, C::Core3, C::GlobalCore}));
  EXPECT_EQ(p.getCluster(cp::Cluster::Cluster1).getCores(), (std::vector<C>{C::Core0, C::Core1, C::GlobalCore}));
  // Pairs of core and expected core index cj, taken from the core records of twoClusters; cluster
  // index ci is 0 for Cluster0 and 1 for Cluster1.
  const std::pair<C, int64_t> coreIndexes[] = {{C::Core0, 0}, {C::Core1, 1}, {C::Core2, 2}, {C::Core3, 3}, {C::GlobalCore, 8}};
  for (auto [core, cj] : coreIndexes) expectAddresses(p, cp::Cluster::Cluster0, core, 0, cj, kV3Types, d.layout);
  for (auto [core, cj] : {std::pair<C, int64_t>{C::Core0, 0}, {C::Core1, 1}, {C::GlobalCore, 8}}) {
    expectAddresses(p, cp::Cluster::Cluster1, core, 1, cj, kV3Types, d.layout);
  }
  // Format 3 has no RMEM address.
  EXPECT_THROW(p.getCluster(cp::Cluster::Cluster1).getCore(C::Core0).getAddress(MT::RMEM), std::out_of_range);
  // The global core of Cluster1 prints as "1x".
  EXPECT_EQ(p.getCluster(cp::Cluster::Cluster1).getCore(C::GlobalCore).toString(), "1x");
}

// Each case replaces only the records of baseV3 and must still parse with result 1 and no log, so
// each one tests how records are mapped rather than error handling.
TEST(ParserV3, CraftedIndexRecords) {
  struct Case {
    const char* name;
    std::vector<IndexRecord> records;
    std::function<void(Platform&, const hwdesc::V3&)> check;
  };
  // Expected behaviour per case: negative indexes wrap, a core with no core record gets index 0, a
  // repeated cluster value keeps only the later record, 0xfffd becomes MultiCore with addresses on
  // the global core, no records gives no clusters, and an unknown cluster value maps to
  // Cluster::Error.
  const Case cases[] = {
      {"negative indexes subtract their steps",
       {{0x20000, -1, {1}}, {1, -1, {}}},
       [](Platform& p, const hwdesc::V3& d) { expectAddresses(p, cp::Cluster::Cluster1, C::Core0, -1, -1, kV3Types, d.layout); }},
      {"cores without a core record have index 0",
       {{0x10000, 2, {3, 4}}, {4, 5, {}}},
       [](Platform& p, const hwdesc::V3& d) {
         expectAddresses(p, cp::Cluster::Cluster0, C::Core2, 2, 0, kV3Types, d.layout);
         expectAddresses(p, cp::Cluster::Cluster0, C::Core3, 2, 5, kV3Types, d.layout);
       }},
      {"a later cluster record replaces the earlier one",
       {{0x10000, 1, {1, 2}}, {0x10000, 3, {4}}, {4, 1, {}}, {4, 2, {}}},
       [](Platform& p, const hwdesc::V3& d) {
         // The earlier record for 0x10000 listed core values 1 and 2; only core value 4 from the
         // later record survives, with cluster index 3 and core index 2 taken from the last core
         // record for value 4.
         EXPECT_EQ(p.getCluster(cp::Cluster::Cluster0).getCores(), std::vector<C>{C::Core3});
         expectAddresses(p, cp::Cluster::Cluster0, C::Core3, 3, 2, kV3Types, d.layout);
       }},
      {"a multicore entry stores its addresses on the global core",
       {{0x10000, 1, {1, 0xfffd}}, {0xfffd, 6, {}}},
       [](Platform& p, const hwdesc::V3& d) {
         auto& cluster = p.getCluster(cp::Cluster::Cluster0);
         // MultiCore stays in the core list, and GlobalCore is listed too because the lookup below
         // inserts it.
         EXPECT_EQ(cluster.getCores(), (std::vector<C>{C::Core0, C::MultiCore, C::GlobalCore}));
         expectAddresses(p, cp::Cluster::Cluster0, C::GlobalCore, 1, 6, kV3Types, d.layout);
         // getCore on a key with no stored info inserts a default entry, whose own core field
         // reads Error.
         EXPECT_EQ(cluster.getCore(C::GlobalCore).getCore(), C::Error);  // inserted empty by the lookup
       }},
      {"no records, no clusters", {}, [](Platform& p, const hwdesc::V3&) { EXPECT_TRUE(p.getClusters().empty()); }},
      {"an unlisted cluster value", {{0x7fff0000, 0, {0xffff}}},
       [](Platform& p, const hwdesc::V3& d) {
         EXPECT_EQ(p.getClusters(), std::vector<cp::Cluster>{cp::Cluster::Error});
         // Cluster and core values that do not name a known member both become Error, and the
         // addresses are still computed with indexes 0 and 0.
         expectAddresses(p, cp::Cluster::Error, C::Error, 0, 0, kV3Types, d.layout);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hwdesc::V3 d = baseV3();
    d.records = c.records;
    std::vector<LogRecord> log;
    // Structured binding of the (result, platform) pair; the log is filled only because a pointer
    // is passed.
    auto [result, p] = populateWith<chipdb::ParserV3>(hwdesc::encodeV3(d), &log);
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(log.empty());
    c.check(*p, d);
  }
}

// A default Platform already holds built-in clusters; format 3 recomputes the ones its records
// list and leaves address types it does not compute untouched.
TEST(ParserV3, ClustersAlreadyPresentAreRecomputedWithIndexZero) {
  Platform p;  // the built-in clusters
  hwdesc::V3 d = baseV3();
  // Cluster 0x20000 (Cluster1) with core value 1, plus a core record giving core value 2 index 1.
  d.records = {{0x20000, 1, {1}}, {2, 1, {}}};
  const auto bytes = hwdesc::encodeV3(d);
  LogCapture quiet;
  ASSERT_EQ(chipdb::ParserV3().populate(p, bytes.data(), static_cast<unsigned>(bytes.size())), 1);
  auto& core1 = p.getCluster(cp::Cluster::Cluster0).getCore(C::Core1);
  // Cluster0 has no record here, yet its Core1 is recomputed with cluster index 0 and core index 1
  // from the record for core value 2: base plus one core step.
  EXPECT_EQ(core1.getAddress(MT::BUFFER), d.layout[0][0] + d.layout[1][0] * 1);
  EXPECT_EQ(core1.getAddress(MT::RMEM), 0x101c00000u);  // not computed by format 3: kept
  // Cluster1 is rebuilt from its record, so only Core0 remains of its built-in cores.
  EXPECT_EQ(p.getCluster(cp::Cluster::Cluster1).getCores(), std::vector<C>{C::Core0});
}

TEST(ParserV3, Selectors) {
  // Each pair is (selector word written, value stored): words 1..3 are stored as word - 1, and 0
  // and 4 fall outside and give 0x7fffffff.
  for (auto [word, stored] : {std::pair<uint32_t, uint32_t>{0, 0x7fffffff}, {1, 0}, {3, 2}, {4, 0x7fffffff}}) {
    hwdesc::V3 d = baseV3();
    d.overview.select1 = word;
    auto [result, p] = populateWith<chipdb::ParserV3>(hwdesc::encodeV3(d));
    EXPECT_EQ(result, 1);
    EXPECT_EQ(p->getOverviewSelect1(), stored) << word;
  }
}

// Failure cases must return 0 and leave no clusters; where errors are listed, the parser's log
// must equal them exactly.
TEST(ParserV3, Failures) {
  {
    hwdesc::V3 d = baseV3();
    // Any value other than the expected boundary marker makes the loader fail after the earlier
    // fields are already stored.
    d.boundary = 0x12345679;
    LogCapture log;
    auto p = platformFrom(hwdesc::encodeV3(d));
    EXPECT_EQ(log.texts(), std::vector<std::string>{kNotRetrieved});
    EXPECT_TRUE(p->getClusters().empty());  // no cluster is built
    EXPECT_EQ(p->getExtraValue4(), 5u);     // values before the boundary stay
    EXPECT_EQ(p->getVendor(), "vend3");
  }
  struct Case {
    const char* name;
    std::function<void(hwdesc::V3&)> craft;
    std::vector<std::string> errors;
  };
  // Each craft breaks one size or section; an empty error list means only the result and the
  // missing clusters are checked, not the log.
  const Case cases[] = {
      {"no .CSW", [](hwdesc::V3& d) { d.omit = {".CSW"}; }, {"Failed to seek section identifier"}},
      {"no .SDS: the next section is taken for it", [](hwdesc::V3& d) { d.omit = {".SDS"}; }, {}},
      {"block length beyond the description", [](hwdesc::V3& d) { d.blockLength = 100000; }, {}},
      {"negative block length", [](hwdesc::V3& d) { d.blockLength = -4; }, {}},
      {"more records than the block holds", [](hwdesc::V3& d) { d.recordCount = 8; }, {}},
      {"huge record count", [](hwdesc::V3& d) { d.recordCount = 0xffffffff; }, {}},
      // At least 8 bytes a record: 2^32 + 8, 8 when taken in 32 bits.
      {"record count past 32 bits of bytes", [](hwdesc::V3& d) { d.recordCount = 0x20000001; }, {}},
      {"core list beyond the block",
       [](hwdesc::V3& d) {
         d.records = {{0x10000, 0, {1, 2}}};
         // Room for the count word, one 12-byte cluster record header and one core value, while
         // the record lists two core values, so the list runs past the block end.
         d.blockLength = 4 + 12 + 4;
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hwdesc::V3 d = baseV3();
    c.craft(d);
    std::vector<LogRecord> log;
    auto [result, p] = populateWith<chipdb::ParserV3>(hwdesc::encodeV3(d), &log);
    EXPECT_EQ(result, 0);
    std::vector<std::string> errors;
    for (const auto& r : log) errors.push_back(r.text);
    // Cases with no listed errors may log anything.
    if (!c.errors.empty()) {
      EXPECT_EQ(errors, c.errors);
    }
    EXPECT_TRUE(p->getClusters().empty());
  }
  // Every strict prefix of a valid description must fail, including length 0.
  const auto full = hwdesc::encodeV3(baseV3());
  for (size_t length = 0; length < full.size(); ++length) {
    // The prefix is copied into a buffer sized to it, so a read past the cut touches memory beyond
    // what the parser was given.
    auto [result, p] = populateWith<chipdb::ParserV3>(std::vector<uint8_t>(full.begin(), full.begin() + static_cast<long>(length)));
    EXPECT_EQ(result, 0) << length;
  }
}

// ---- format 2 ----

TEST(ParserV2, FullDescriptionThroughTheConstructor) {
  // Same path as the format 3 test: loader dispatch on version word 2.
  const hwdesc::V2 d = baseV2();
  LogCapture log;
  auto platform = platformFrom(hwdesc::encodeV2(d));
  EXPECT_TRUE(log.records().empty());
  Platform& p = *platform;
  EXPECT_EQ(p.getDescriptionVersion(), 2u);
  EXPECT_EQ(p.getVendor(), "vend2");
  EXPECT_EQ(p.getProductId(), "prod-v2");
  EXPECT_EQ(p.getProductName(), "Name2");
  EXPECT_EQ(p.getOverviewValue0(), 8u);
  EXPECT_EQ(p.getHardwareVersion(), 1u);
  EXPECT_EQ(p.getOverviewSelect0(), 4u);
  EXPECT_TRUE(p.isOverviewFlag0());
  EXPECT_EQ(p.getOverviewValue1(), 31u);
  EXPECT_EQ(p.getOverviewSelect1(), 1u);
  // Comes from the tenth overview field, which format 3 leaves unread.
  EXPECT_TRUE(p.isDdrInterleaved());
  EXPECT_FALSE(p.isOverviewFlag1());
  for (int slot = 0; slot < 3; ++slot) {
    // All 21 format 2 columns are filled in every row, and the format 3 only Area26 column stays
    // kUnset64.
    for (size_t t = 0; t < 21; ++t) EXPECT_EQ(p.getLayoutValue(slot, kV2Types[t]), d.layout[static_cast<size_t>(slot)][t]);
    EXPECT_EQ(p.getArea26Layout(slot), kUnset64);
  }
  EXPECT_EQ(p.getSystemValue0(), 0x51u);
  EXPECT_EQ(p.getSystemValue4(), 0x55u);
  EXPECT_EQ(p.getGlobalValue0(), 0x61u);
  EXPECT_EQ(p.getGlobalValue1(), 0x62u);
  EXPECT_EQ(p.getSystemValue5(), 0x65u);
  EXPECT_EQ(p.getSystemValue6(), 200u);
  for (int n = 0; n < chipdb::kNumFeatureFlags; ++n) {
    // Flag bytes cover feature flags 1..13 only; flag 0 and any flag above 13 stay false.
    const bool expected = n >= 1 && n <= 13 && d.flags[static_cast<size_t>(n - 1)] != 0;
    EXPECT_EQ((p.*chipdb::featureFlagGetter(n))(), expected) << n;
  }
  for (int n = 0; n < chipdb::kNumParameters; ++n) {
    // Described parameters are 0..26 and 45..59, the four parameter blocks of baseV2 put together;
    // any other parameter stays kUnset64.
    const bool described = n <= 26 || (n >= 45 && n <= 59);
    EXPECT_EQ((p.*chipdb::parameterGetter(n))(), described ? 1000 + static_cast<uint64_t>(n) : kUnset64) << n;
  }
  // Format 2 has no extra values, so extra value 0 stays 0.
  EXPECT_EQ(p.getExtraValue0(), 0u);
  EXPECT_TRUE(p.getModuleMap().empty());

  ASSERT_EQ(p.getClusters(), (std::vector<cp::Cluster>{cp::Cluster::Cluster0, cp::Cluster::Cluster1}));
  const std::pair<C, int64_t> coreIndexes[] = {{C::Core0, 0}, {C::Core1, 1}, {C::Core2, 2}, {C::Core3, 3}, {C::GlobalCore, 8}};
  for (auto [core, cj] : coreIndexes) expectAddresses(p, cp::Cluster::Cluster0, core, 0, cj, kV2Types, d.layout);
  for (auto [core, cj] : {std::pair<C, int64_t>{C::Core0, 0}, {C::Core1, 1}, {C::GlobalCore, 8}}) {
    expectAddresses(p, cp::Cluster::Cluster1, core, 1, cj, kV2Types, d.layout);
  }
  auto& core = p.getCluster(cp::Cluster::Cluster0).getCore(C::Core0);
  // Neither Area26 nor RMEM is among format 2's address types, so both lookups throw.
  EXPECT_THROW(core.getAddress(MT::Area26), std::out_of_range);
  EXPECT_THROW(core.getAddress(MT::RMEM), std::out_of_range);
}

// With no records the layout table follows directly after the record block, so its position
// depends on the block length.
TEST(ParserV2, BlockLengthMovesTheTable) {
  hwdesc::V2 d = baseV2();
  d.records = {};
  const auto bytes = hwdesc::encodeV2(d);  // B = 4, N = 0
  // f is 16 plus the lengths of "vend2", "prod-v2" and "Name2".
  const size_t f = 16 + 5 + 7 + 5;
  uint64_t first = 0;
  // memcpy reads the word without an unaligned pointer cast; the encoder places layout[0][0] 28
  // bytes after f.
  std::memcpy(&first, bytes.data() + f + 28, 8);
  EXPECT_EQ(first, d.layout[0][0]);
  auto [result, p] = populateWith<chipdb::ParserV2>(bytes);
  EXPECT_EQ(result, 1);
  EXPECT_TRUE(p->getClusters().empty());
  // The first and last layout cells and the last parameter are read from the shifted position, so
  // the whole table and what follows it line up.
  EXPECT_EQ(p->getBufferLayout(0), d.layout[0][0]);
  EXPECT_EQ(p->getGlobalImemLayout(2), d.layout[2][20]);
  EXPECT_EQ(p->getParameter54(), 1054u);
}

TEST(ParserV2, Failures) {
  {
    hwdesc::V2 d = baseV2();
    // A zero boundary fails the load after the parameters are stored, so parameter 54 still holds
    // its value.
    d.boundary = 0;
    LogCapture log;
    auto p = platformFrom(hwdesc::encodeV2(d));
    EXPECT_EQ(log.texts(), std::vector<std::string>{kNotRetrieved});
    EXPECT_TRUE(p->getClusters().empty());
    EXPECT_EQ(p->getParameter54(), 1054u);  // stored before the boundary check
  }
  struct Case {
    const char* name;
    std::function<void(hwdesc::V2&)> craft;
  };
  // Bad block lengths and record counts must fail quietly, with no log, unlike a missing section
  // in format 3.
  const Case cases[] = {
      {"block length beyond the description", [](hwdesc::V2& d) { d.blockLength = 5000; }},
      {"negative block length", [](hwdesc::V2& d) { d.blockLength = -1; }},
      {"more records than the block holds", [](hwdesc::V2& d) { d.recordCount = 9; }},
      {"record count past 32 bits of bytes", [](hwdesc::V2& d) { d.recordCount = 0x20000001; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hwdesc::V2 d = baseV2();
    c.craft(d);
    std::vector<LogRecord> log;
    auto [result, p] = populateWith<chipdb::ParserV2>(hwdesc::encodeV2(d), &log);
    EXPECT_EQ(result, 0);
    // Format 2 size failures return 0 without any message.
    EXPECT_TRUE(log.empty());
    EXPECT_TRUE(p->getClusters().empty());
  }
  {
    auto bytes = hwdesc::encodeV2(baseV2());
    // The vendor length word at byte 4 is far larger than the description, so the string is not
    // read and the vendor stays empty.
    hwdesc::patchU32(bytes, 4, 0xfffffff0);  // vendor length
    auto [result, p] = populateWith<chipdb::ParserV2>(bytes);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(p->getVendor(), "");
  }
  // Same prefix sweep as format 3: any cut before the end fails.
  const auto full = hwdesc::encodeV2(baseV2());
  for (size_t length = 0; length < full.size(); ++length) {
    auto [result, p] = populateWith<chipdb::ParserV2>(std::vector<uint8_t>(full.begin(), full.begin() + static_cast<long>(length)));
    EXPECT_EQ(result, 0) << length;
  }
}

}  // namespace
}  // namespace norvalis::testing
