// Constants, records and queries of the Platform model.
#include <gtest/gtest.h>

#include <stdexcept>

#include "chipdb/chip_db.h"
#include "chipdb_test_util.h"
#include "support/log_capture.h"

namespace norvalis::testing {
namespace {

using chipdb::coreIndexToCore;

// Each to-string function maps values outside its table to "Error", except coreToString, which
// returns an empty string for unlisted values such as 0, 5 and 0xffff.
TEST(PlatformConstants, TextsAndConversions) {
  EXPECT_EQ(cp::clusterToString(cp::Cluster::Cluster0), "cluster0");
  EXPECT_EQ(cp::clusterToString(cp::Cluster::Cluster1), "cluster1");
  EXPECT_EQ(cp::clusterToString(cp::Cluster::Error), "Error");
  // 0x30000 names no cluster, so it gets the same "Error" text as Cluster::Error itself.
  EXPECT_EQ(cp::clusterToString(static_cast<cp::Cluster>(0x30000)), "Error");

  // Core values are one-based: 1 prints "core0" and 4 prints "core3". 0xfffd and 0xfffe are the
  // multicore and global-core entries.
  const std::pair<uint32_t, const char*> cores[] = {{1, "core0"},      {2, "core1"},      {3, "core2"},
                                                    {4, "core3"},      {0xfffd, "multicore"}, {0xfffe, "globalcore"},
                                                    {0xffff, ""},      {0, ""},           {5, ""}};
  for (auto [v, text] : cores) EXPECT_EQ(cp::coreToString(static_cast<cp::Core>(v)), text) << v;

  // The array is indexed by enum value 0 to 30. Values 16 and 26 have no memory type and print
  // "Error" even though they lie inside the range.
  const char* memory[] = {"IMEM",      "CLMEM",      "DLMEM",      "ALMEM",           "DAMEM",
                          "CAMEM",     "AAMEM",      "DDR",        "DDRIMEM",         "DDRCLMEM",
                          "DDRDLMEM",  "DDRWEIGHT",  "BUFFER",     "BUFFERSE0",       "BUFFERSE1",
                          "BUFFERSE2", "Error",      "WMEM",       "SMEM",            "BRAM",
                          "SRAMWMEM",  "SRAMACT",    "SRAMWEIGHT", "GLOBALIMEM",      "Status Register",
                          "Control Register", "Error", "IMEMINIT", "IMEMINITSTART",   "DDRSRAM",
                          "RMEM"};
  for (uint32_t v = 0; v < std::size(memory); ++v) {
    EXPECT_EQ(cp::memoryTypeToString(static_cast<MT>(v)), memory[v]) << v;
  }
  // 31 is one past the last entry, so both it and the all-ones value fall back to "Error".
  EXPECT_EQ(cp::memoryTypeToString(static_cast<MT>(31)), "Error");
  EXPECT_EQ(cp::memoryTypeToString(static_cast<MT>(0xffffffff)), "Error");

  const char* modules[] = {"Default", "Conv", "DConv", "MaxPool", "Add", "Transpose", "Resize", "Multifunction", "TopK"};
  // Module types 0 to 8 are named. 9 and -1 fall outside the table and give "Error".
  for (int v = 0; v < 9; ++v) EXPECT_EQ(cp::moduleTypeToString(static_cast<cp::ModuleType>(v)), modules[v]);
  EXPECT_EQ(cp::moduleTypeToString(static_cast<cp::ModuleType>(9)), "Error");
  EXPECT_EQ(cp::moduleTypeToString(static_cast<cp::ModuleType>(-1)), "Error");

  // Index 0 selects the global core. Indexes 1 to 4 map to the core whose value equals the index,
  // so index 2 is Core1. Anything above 4 gives Core::Error.
  EXPECT_EQ(coreIndexToCore(0), cp::Core::GlobalCore);
  for (unsigned i = 1; i <= 4; ++i) EXPECT_EQ(static_cast<unsigned>(coreIndexToCore(i)), i);
  EXPECT_EQ(coreIndexToCore(5), cp::Core::Error);
  EXPECT_EQ(coreIndexToCore(0xffffffff), cp::Core::Error);
}

// Version-1 record offsets start at 8 and step by 8. Offset 8 + 8 * i maps to expected[i], so 56
// (i = 6) is IMEM and 136 (i = 16) is ControlRegister.
TEST(PlatformConstants, V1OffsetTable) {
  const MT expected[] = {MT::BUFFER, MT::BUFFERSE0, MT::BUFFERSE1, MT::BUFFERSE2, MT::WMEM,  MT::DDR,
                         MT::IMEM,   MT::DLMEM,     MT::CLMEM,     MT::ALMEM,     MT::DAMEM, MT::CAMEM,
                         MT::AAMEM,  MT::SMEM,      MT::BRAM,      MT::StatusRegister, MT::ControlRegister};
  for (unsigned i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(chipdb::v1RecordOffsetToMemoryType(8 + 8 * i), expected[i]) << 8 + 8 * i;
  }
  // The listed offsets are either below 8, not a multiple of 8, or past 136. Each returns the raw
  // value 0x7fffffff rather than a named memory type.
  for (unsigned off : {0u, 4u, 12u, 144u, 176u, 0xffffffffu}) {
    EXPECT_EQ(static_cast<uint32_t>(chipdb::v1RecordOffsetToMemoryType(off)), 0x7fffffffu) << off;
  }
}

// A Platform whose description is of an unknown version keeps every initial value.
class FreshPlatform : public ::testing::Test {
 protected:
  // Captures anything logged while the version-5 description is loaded, which keeps it out of the
  // test output.
  void SetUp() override {
    LogCapture quiet;
    platform = platformFrom({5, 0, 0, 0});
  }
  // Owned by the fixture and rebuilt for each test, so setter calls in one test never reach
  // another.
  std::unique_ptr<Platform> platform;
};

// Initial values: 32-bit values start at kUnset32 and 64-bit ones at kUnset64. The two overview
// selectors and system value 6 start at 0x7fffffff. Strings are empty, flags are false, and the
// two extra values are 0.
TEST_F(FreshPlatform, InitialValues) {
  Platform& p = *platform;
  EXPECT_EQ(p.getDescriptionVersion(), 5u);
  EXPECT_EQ(p.getDescriptionSize(), 4u);
  EXPECT_EQ(p.getVendor(), "");
  EXPECT_EQ(p.getProductId(), "");
  EXPECT_EQ(p.getProductName(), "");
  EXPECT_TRUE(p.getClusters().empty());
  EXPECT_TRUE(p.getModuleMap().empty());
  EXPECT_EQ(p.getHardwareVersion(), kUnset32);
  EXPECT_EQ(p.getOverviewValue0(), kUnset32);
  EXPECT_EQ(p.getOverviewValue1(), kUnset32);
  EXPECT_EQ(p.getOverviewSelect0(), 0x7fffffffu);
  EXPECT_EQ(p.getOverviewSelect1(), 0x7fffffffu);
  EXPECT_EQ(p.getSystemValue6(), 0x7fffffffu);
  EXPECT_EQ(p.getSystemValue5(), kUnset32);
  EXPECT_EQ(p.getGlobalValue0(), kUnset32);
  EXPECT_EQ(p.getSystemValue0(), kUnset64);
  EXPECT_EQ(p.getSystemValue4(), kUnset64);
  EXPECT_FALSE(p.isOverviewFlag0());
  EXPECT_FALSE(p.isDdrInterleaved());
  EXPECT_FALSE(p.isCacheSupported());
  // featureFlagGetter and parameterGetter return member-function pointers, so every flag and
  // parameter index is checked without naming each getter.
  for (int n = 0; n < chipdb::kNumFeatureFlags; ++n) EXPECT_FALSE((p.*chipdb::featureFlagGetter(n))()) << n;
  for (int n = 0; n < chipdb::kNumParameters; ++n) EXPECT_EQ((p.*chipdb::parameterGetter(n))(), kUnset64) << n;
  EXPECT_EQ(p.getSizePEInput(), kUnset64);
  EXPECT_EQ(p.getExtraValue0(), 0u);
  EXPECT_EQ(p.getExtraValue4(), 0u);
  // The 22 layout types of slots 0..2 exist with the unset value; nothing else does.
  for (int slot = 0; slot < 3; ++slot) {
    EXPECT_EQ(p.getArea16Layout(slot), kUnset64);
    EXPECT_EQ(p.getImemLayout(slot), kUnset64);
    EXPECT_EQ(p.getArea26Layout(slot), kUnset64);
    // Slots 0 to 2 hold layout entries but none for RMEM, so this lookup throws instead of
    // inserting.
    EXPECT_THROW(p.getLayoutValue(slot, MT::RMEM), std::out_of_range);
  }
  // Slot 3 does not exist at all, so even a memory type that the first slots hold throws here.
  EXPECT_THROW(p.getLayoutValue(3, MT::IMEM), std::out_of_range);
  // No offsets are recorded, because the version-5 description is not a version-1 one.
  EXPECT_TRUE(p.getV1RecordOffsets().empty());
}

// Parameter index n is written with 1000 + n. The named getters show that index 8 is SizePEInput,
// index 9 is SizePEOutput, and each other checked index n is ParameterN.
TEST_F(FreshPlatform, ParameterNamesAndIndexedAccessAgree) {
  Platform& p = *platform;
  for (int n = 0; n < chipdb::kNumParameters; ++n) (p.*chipdb::parameterSetter(n))(1000 + static_cast<uint64_t>(n));
  EXPECT_EQ(p.getParameter0(), 1000u);
  EXPECT_EQ(p.getParameter7(), 1007u);
  EXPECT_EQ(p.getSizePEInput(), 1008u);
  EXPECT_EQ(p.getSizePEOutput(), 1009u);
  EXPECT_EQ(p.getParameter10(), 1010u);
  EXPECT_EQ(p.getParameter61(), 1061u);
  // setCacheSupported writes feature flag 16 and reports success. The neighbouring flag 15 stays
  // false.
  EXPECT_TRUE(p.setCacheSupported(true));
  EXPECT_TRUE((p.*chipdb::featureFlagGetter(16))());
  EXPECT_FALSE((p.*chipdb::featureFlagGetter(15))());
  // Unlike getLayoutValue, the setter creates the slot 4 / RMEM entry that the fresh Platform
  // lacks, so the value 7 reads back.
  EXPECT_TRUE(p.setLayoutValue(4, MT::RMEM, 7));
  EXPECT_EQ(p.getLayoutValue(4, MT::RMEM), 7u);
  // The named status-register setter writes the same entry that getLayoutValue(slot,
  // MT::StatusRegister) reads.
  EXPECT_TRUE(p.setStatusRegisterLayout(1, 9));
  EXPECT_EQ(p.getLayoutValue(1, MT::StatusRegister), 9u);
}

// getProperty returns 32 bits, so each parameter keeps only its index n in the low bits. Flag n is
// true exactly when n is odd. The expected values below come from these two fills.
TEST_F(FreshPlatform, GetPropertyTable) {
  Platform& p = *platform;
  for (int n = 0; n < chipdb::kNumParameters; ++n) {
    (p.*chipdb::parameterSetter(n))(0xabcd00000000ULL + static_cast<uint64_t>(n));  // high bits are cut
  }
  for (int n = 0; n < chipdb::kNumFeatureFlags; ++n) (p.*chipdb::featureFlagSetter(n))(n % 2 == 1);

  struct Case {
    uint32_t code;
    uint32_t expected;
  };
  // The checked codes 20, 24, 52, 56 and 124 give (code - 20) / 4. Codes 128 to 156 yield only 0
  // or 1. From 160 on, higher parameters are read, with a jump between 184 (51) and 188 (55).
  const Case cases[] = {{20, 0},  {24, 1},  {52, 8},  {56, 9},  {124, 26}, {128, 0},  {132, 1}, {156, 1},
                        {160, 45}, {184, 51}, {188, 55}, {204, 59}};
  LogCapture log;
  for (const Case& c : cases) EXPECT_EQ(p.getProperty(c.code), c.expected) << c.code;
  // Code 52 equals the truncated SizePEInput, which ties the table to the named getter.
  EXPECT_EQ(p.getProperty(52), static_cast<uint32_t>(p.getSizePEInput()));
  // Valid codes log nothing.
  EXPECT_TRUE(log.records().empty());

  // Rejected codes return 0xffffffff and log one error. Codes 4, 8, 16 and 208 use the lowercase
  // "property" spelling, while 0, 22, 125, 212 and all ones use "Property".
  const std::pair<uint32_t, std::string> errors[] = {
      {4, "Unexpected property, 4"},    {8, "Unexpected property, 8"},     {16, "Unexpected property, 16"},
      {208, "Unexpected property, 208"}, {0, "Unexpected Property, 0"},    {22, "Unexpected Property, 22"},
      {212, "Unexpected Property, 212"}, {125, "Unexpected Property, 125"}, {0xffffffff, "Unexpected Property, 4294967295"}};
  for (const auto& [code, message] : errors) {
    // Cleared for each code, so each check sees only the single record of that call.
    log.clear();
    EXPECT_EQ(p.getProperty(code), 0xffffffffu) << code;
    EXPECT_EQ(log.records(), (std::vector<LogRecord>{{spdlog::level::err, message, ""}})) << code;
  }
}

// getCluster and getCore insert a default record on a miss. The record reports Error for its own
// cluster or core, but the map key is the value that was asked for.
TEST(PlatformRecords, LookupsInsertOnMiss) {
  LogCapture quiet;
  auto platform = platformFrom({0, 0, 0, 0});
  Platform& p = *platform;
  Platform::ClusterInfo& added = p.getCluster(static_cast<cp::Cluster>(0x30000));
  EXPECT_EQ(added.getCluster(), cp::Cluster::Error);
  EXPECT_TRUE(added.getCores().empty());
  EXPECT_EQ(p.getClusters(), (std::vector<cp::Cluster>{static_cast<cp::Cluster>(0x30000)}));

  Platform::ClusterInfo& c1 = p.getCluster(cp::Cluster::Cluster1);
  Platform::CoreInfo& missing = c1.getCore(cp::Core::Core2);
  EXPECT_EQ(missing.getCore(), cp::Core::Error);
  // A default CoreInfo has no cluster, so toString gives "Cluster Error" regardless of the core.
  EXPECT_EQ(missing.toString(), "Cluster Error");
  // Its address map is empty, so every memory type throws, with std::map::at's message.
  EXPECT_THROW(missing.getAddress(MT::RMEM), std::out_of_range);
  try {
    missing.getAddress(MT::DDR);
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "map::at");
  }
  // MultiCore is the global core's record.
  EXPECT_EQ(&c1.getCore(cp::Core::MultiCore), &c1.getCore(cp::Core::GlobalCore));
  // Keys come back in ascending value order, and the MultiCore lookup added the GlobalCore entry
  // rather than a separate one.
  EXPECT_EQ(c1.getCores(), (std::vector<cp::Core>{cp::Core::Core2, cp::Core::GlobalCore}));
}

// toString joins the zero-based cluster digit and the zero-based core digit, using "m" for
// multicore and "x" for the global core. An unknown core gives "Core Error", and an unknown or
// null cluster gives "Cluster Error".
TEST(PlatformRecords, CoreToString) {
  Platform::ClusterInfo c0(cp::Cluster::Cluster0), c1(cp::Cluster::Cluster1), c3(static_cast<cp::Cluster>(0x30000));
  struct Case {
    Platform::ClusterInfo* cluster;
    uint32_t core;
    const char* text;
  };
  const Case cases[] = {{&c0, 1, "00"},      {&c0, 4, "03"},       {&c1, 2, "11"},           {&c1, 3, "12"},
                        {&c1, 0xfffd, "1m"}, {&c0, 0xfffe, "0x"},  {&c1, 5, "Core Error"},   {&c1, 0xffff, "Core Error"},
                        {&c3, 1, "Cluster Error"}, {nullptr, 1, "Cluster Error"}};
  for (const Case& c : cases) {
    EXPECT_EQ(Platform::CoreInfo(c.cluster, static_cast<cp::Core>(c.core)).toString(), c.text) << c.text;
  }
}

// Copy assignment and move construction both re-point each copied core's cluster pointer at the
// new ClusterInfo. That is why "10" still prints after the original is destroyed.
TEST(PlatformRecords, CopiedClusterPointsItsCoresAtItself) {
  Platform::ClusterInfo copy;
  {
    Platform::ClusterInfo original(cp::Cluster::Cluster1);
    // CoreInfo keeps a pointer to its cluster, which toString reads.
    original.setCore(cp::Core::Core0, Platform::CoreInfo(&original, cp::Core::Core0));
    copy = original;
    Platform::ClusterInfo moved(std::move(original));
    EXPECT_EQ(moved.getCore(cp::Core::Core0).toString(), "10");
  }
  // The original is gone; the copy's core still knows its cluster.
  EXPECT_EQ(copy.getCore(cp::Core::Core0).toString(), "10");
}

// Capabilities 0 to 14 start false. The numbered setters and hasCapability(index) read and write
// the same value.
TEST(PlatformRecords, ModuleInfoCapabilities) {
  Platform::ModuleInfo m(cp::ModuleType::TopK);
  EXPECT_EQ(m.getType(), cp::ModuleType::TopK);
  for (int c = 0; c < 15; ++c) EXPECT_FALSE(m.hasCapability(c));
  m.setCapability14(true);
  m.setCapability0(true);
  EXPECT_TRUE(m.hasCapability(14));
  EXPECT_TRUE(m.hasCapability0());
  EXPECT_FALSE(m.hasCapability13());
}

// getCoreCapability lists Cluster0's cores in ascending order as CoreName values. It logs an
// info-level deprecation notice on each call.
TEST(PlatformQueries, CoreCapability) {
  LogCapture quiet;
  auto platform = platformFrom({0, 0, 0, 0});
  Platform& p = *platform;
  // Unlike getCluster, this does not insert Cluster0, so an empty Platform throws.
  EXPECT_THROW(p.getCoreCapability(), std::out_of_range);

  auto& c0 = p.getCluster(cp::Cluster::Cluster0);
  // Cores are inserted in reverse, which shows the result is sorted rather than kept in insertion
  // order.
  for (uint32_t core : {0xfffeu, 4u, 3u, 2u, 1u}) {
    c0.setCore(static_cast<cp::Core>(core), Platform::CoreInfo(&c0, static_cast<cp::Core>(core)));
  }
  LogCapture log;
  using N = Platform::CoreName;
  EXPECT_EQ(p.getCoreCapability(), (std::vector<N>{N::Core0, N::Core1, N::Core2, N::Core3, N::GlobalCore}));
  EXPECT_EQ(log.records(), (std::vector<LogRecord>{{spdlog::level::info, "getCoreCapability is deprecated", ""}}));

  // A separate MultiCore entry sorts between Core3 and GlobalCore. It logs "Invalid core" and is
  // reported as Core0, so the list grows to six entries with GlobalCore still last.
  c0.setCore(cp::Core::MultiCore, Platform::CoreInfo(&c0, cp::Core::MultiCore));
  log.clear();
  EXPECT_EQ(p.getCoreCapability().back(), N::GlobalCore);
  EXPECT_EQ(log.texts(spdlog::level::err), (std::vector<std::string>{"Invalid core"}));
  EXPECT_EQ(p.getCoreCapability()[4], N::Core0);  // the multicore entry counts as 1
}

// getV1Value(index, offset, extra) maps the index through coreIndexToCore, so index 2 is Core1 and
// offset 56 reads Core1's IMEM 0x1000 plus 0x10 = 0x1010. Offsets 144 to 176 return values set on
// the Platform itself, and offset 144 ignores an extra of 99.
TEST(PlatformQueries, V1ValueReadsBack) {
  LogCapture quiet;
  auto platform = platformFrom({0, 0, 0, 0});
  Platform& p = *platform;
  auto& c0 = p.getCluster(cp::Cluster::Cluster0);
  Platform::CoreInfo core(&c0, cp::Core::Core1);
  core.setAddress(MT::IMEM, 0x1000);
  core.setAddress(MT::ControlRegister, 0x2000);
  // setCore stores the prepared record under Core1, and the reads below go through that stored
  // record.
  c0.setCore(cp::Core::Core1, core);
  p.setSystemValue2(2);
  p.setSystemValue3(3);
  p.setSystemValue5(5);
  p.setGlobalValue0(10);
  p.setGlobalValue1(11);

  EXPECT_EQ(p.getV1Value(2, 56, 0x10), 0x1010u);
  EXPECT_EQ(p.getV1Value(2, 136, 0), 0x2000u);
  EXPECT_EQ(p.getV1Value(2, 144, 99), 2u);
  EXPECT_EQ(p.getV1Value(2, 152, 0), 3u);
  EXPECT_EQ(p.getV1Value(7, 160, 0), 5u);  // platform-wide values need no core
  EXPECT_EQ(p.getV1Value(2, 168, 0), 10u);
  EXPECT_EQ(p.getV1Value(2, 176, 0), 11u);
  EXPECT_THROW(p.getV1Value(2, 8, 0), std::out_of_range);    // no BUFFER address
  EXPECT_THROW(p.getV1Value(2, 60, 0), std::out_of_range);   // not a slot
  EXPECT_THROW(p.getV1Value(2, 184, 0), std::out_of_range);  // outside the table
  EXPECT_THROW(p.getV1Value(3, 56, 0), std::out_of_range);   // no such core
  // Reading never adds a core to the Platform's own cluster.
  EXPECT_EQ(c0.getCores(), (std::vector<cp::Core>{cp::Core::Core1}));
}

}  // namespace
}  // namespace norvalis::testing
