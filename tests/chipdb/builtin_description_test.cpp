// The built-in description: its bytes, and the Platform every construction yields from it.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>

#include "chipdb_test_util.h"
#include "support/log_capture.h"

namespace norvalis::testing {
namespace {

// The built-in bytes are compared one by one against the version-4 encoding of the built-in
// values, so a failure names the first differing offset. Both sizes are pinned at 1647 first, so
// the loop cannot index past either vector.
TEST(BuiltinDescription, BytesEqualTheReEncodedValues) {
  const auto expected = hwdesc::encodeV4(hwdesc::builtinV4());
  ASSERT_EQ(chipdb::gBuiltinDescriptionSize, 1647u);
  ASSERT_EQ(expected.size(), 1647u);
  const auto actual = builtinBytes();
  for (size_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ(actual[i], expected[i]) << "first difference at byte " << i;
  }
}

// Each four-character tag must sit at the position paired with it. The encoder's own tag list must
// name the same tags, in the same order, at the same positions.
TEST(BuiltinDescription, TagPositionsAndTrailingText) {
  const auto bytes = builtinBytes();
  const std::pair<const char*, size_t> tags[] = {{".OVL", 4},    {".SYS", 63},   {".CFG", 1015},
                                                 {".GBL", 1019}, {".SWC", 1031}, {".SMD", 1046},
                                                 {".GNL", 1221}, {".VOL", 1545}, {".CSW", 1613}};
  for (auto [tag, position] : tags) {
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&bytes[position]), 4), tag) << position;
  }
  // The encoder places the same tags at the same bytes.
  const auto encoded = hwdesc::v4TagPositions(hwdesc::builtinV4());
  ASSERT_EQ(encoded.size(), std::size(tags));
  for (size_t i = 0; i < encoded.size(); ++i) {
    EXPECT_EQ(encoded[i].tag, tags[i].first);
    EXPECT_EQ(encoded[i].position, tags[i].second);
  }
  // Byte 0 holds the same 4 that getDescriptionVersion reports. The ten characters read at 1637
  // end exactly at byte 1647, the description's size.
  EXPECT_EQ(bytes[0], 4);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&bytes[1637]), 10), "0x12345678");
  // .OVL content: the vendor's count word right after the tag.
  EXPECT_EQ(bytes[8], 8);
  // The count word at byte 8 equals 8, the length of the vendor text read from byte 12.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&bytes[12]), 8), "norvalis");
}

// The log capture lives only while the Platform is built. This way constructionLog holds what the
// constructor alone logged, and later getter calls in a test cannot add to it.
class BuiltinPlatform : public ::testing::Test {
 protected:
  void SetUp() override {
    LogCapture log;
    platform = std::make_unique<Platform>();
    constructionLog = log.records();
  }
  std::unique_ptr<Platform> platform;
  std::vector<LogRecord> constructionLog;
};

// A default-constructed Platform reads the whole 1647-byte built-in description as version 4.
TEST_F(BuiltinPlatform, ConstructionLogsNothing) {
  EXPECT_TRUE(constructionLog.empty());
  EXPECT_EQ(platform->getDescriptionVersion(), 4u);
  EXPECT_EQ(platform->getDescriptionSize(), 1647u);
}

TEST_F(BuiltinPlatform, IdentityAndOverview) {
  const Platform& p = *platform;
  EXPECT_EQ(p.getVendor(), "norvalis");
  EXPECT_EQ(p.getProductId(), "kelta2-v4");
  EXPECT_EQ(p.getProductName(), "Kelta2");
  EXPECT_EQ(p.getOverviewValue0(), 5u);
  EXPECT_EQ(p.getHardwareVersion(), 3u);
  EXPECT_EQ(p.getOverviewSelect0(), 3u);
  EXPECT_TRUE(p.isOverviewFlag0());
  EXPECT_EQ(p.getOverviewValue1(), 25u);
  EXPECT_EQ(p.getOverviewSelect1(), 2u);
  EXPECT_TRUE(p.isDdrInterleaved());
  EXPECT_TRUE(p.isOverviewFlag1());
  EXPECT_EQ(p.getSystemValue0(), 0xdeadffffu);
  EXPECT_EQ(p.getSystemValue1(), 0xc0debeefu);
  EXPECT_EQ(p.getGlobalValue0(), 4u);
  EXPECT_EQ(p.getGlobalValue1(), 0u);
  const uint32_t extra[] = {p.getExtraValue0(), p.getExtraValue1(), p.getExtraValue2(), p.getExtraValue3(),
                            p.getExtraValue4()};
  EXPECT_EQ(std::vector<uint32_t>(std::begin(extra), std::end(extra)), (std::vector<uint32_t>{3, 0, 0, 1, 1024}));
  // Not described: initial values.
  EXPECT_EQ(p.getSystemValue2(), kUnset64);
  EXPECT_EQ(p.getSystemValue4(), kUnset64);
  EXPECT_EQ(p.getSystemValue5(), kUnset32);
  // SystemValue6 starts from 0x7fffffff rather than the kUnset values of the other undescribed
  // fields. All three buffer-layout slots stay at kUnset64.
  EXPECT_EQ(p.getSystemValue6(), 0x7fffffffu);
  for (int slot = 0; slot < 3; ++slot) EXPECT_EQ(p.getBufferLayout(slot), kUnset64);
}

// Each Row's eleven addresses follow the order of types[]. Each core must hold exactly 11
// addresses, so an extra memory type fails even when every listed one matches. In each cluster,
// GlobalCore repeats Core0's BUFFER, WMEM, Area26, DDR, DLMEM and RMEM addresses but has its own
// IMEM, CLMEM and registers; its IMEM equals the cluster's GLOBALIMEM.
TEST_F(BuiltinPlatform, EveryAddressOfTheCoreTable) {
  Platform& p = *platform;
  using C = cp::Core;
  ASSERT_EQ(p.getClusters(), (std::vector<cp::Cluster>{cp::Cluster::Cluster0, cp::Cluster::Cluster1}));
  // cluster, core, BUFFER, WMEM, Area26, DDR, IMEM, DLMEM, CLMEM, RMEM, Status, Control, GLOBALIMEM
  struct Row {
    uint32_t cluster;
    C core;
    uint64_t a[11];
  };
  const Row rows[] = {
      {0x10000, C::Core0, {0x100000000, 0x100b00000, 0x109000000, 0x800000000, 0x100800000, 0x100a00000, 0x100900000, 0x100c00000, 0x10300000, 0x10300008, 0x108800000}},
      {0x10000, C::Core1, {0x101000000, 0x101b00000, 0x109400000, 0x880000000, 0x101800000, 0x101a00000, 0x101900000, 0x101c00000, 0x10300100, 0x10300108, 0x108800000}},
      {0x10000, C::Core2, {0x102000000, 0x102b00000, 0x109800000, 0x900000000, 0x102800000, 0x102a00000, 0x102900000, 0x102c00000, 0x10300200, 0x10300208, 0x108800000}},
      {0x10000, C::Core3, {0x103000000, 0x103b00000, 0x109c00000, 0x980000000, 0x103800000, 0x103a00000, 0x103900000, 0x103c00000, 0x10300300, 0x10300308, 0x108800000}},
      {0x10000, C::GlobalCore, {0x100000000, 0x100b00000, 0x109000000, 0x800000000, 0x108800000, 0x100a00000, 0x100900000, 0x108c00000, 0x10300800, 0x10300808, 0x108800000}},
      {0x20000, C::Core0, {0x110000000, 0x110b00000, 0x119000000, 0xa00000000, 0x110800000, 0x110a00000, 0x110900000, 0x110c00000, 0x10301000, 0x10301008, 0x118800000}},
      {0x20000, C::Core1, {0x111000000, 0x111b00000, 0x119400000, 0xa80000000, 0x111800000, 0x111a00000, 0x111900000, 0x111c00000, 0x10301100, 0x10301108, 0x118800000}},
      {0x20000, C::Core2, {0x112000000, 0x112b00000, 0x119800000, 0xb00000000, 0x112800000, 0x112a00000, 0x112900000, 0x112c00000, 0x10301200, 0x10301208, 0x118800000}},
      {0x20000, C::Core3, {0x113000000, 0x113b00000, 0x119c00000, 0xb80000000, 0x113800000, 0x113a00000, 0x113900000, 0x113c00000, 0x10301300, 0x10301308, 0x118800000}},
      {0x20000, C::GlobalCore, {0x110000000, 0x110b00000, 0x119000000, 0xa00000000, 0x118800000, 0x110a00000, 0x110900000, 0x118c00000, 0x10301800, 0x10301808, 0x118800000}},
  };
  const MT types[11] = {MT::BUFFER, MT::WMEM,  MT::Area26, MT::DDR, MT::IMEM, MT::DLMEM, MT::CLMEM,
                        MT::RMEM,   MT::StatusRegister, MT::ControlRegister, MT::GLOBALIMEM};
  for (const Row& row : rows) {
    auto& cluster = p.getCluster(static_cast<cp::Cluster>(row.cluster));
    EXPECT_EQ(cluster.getCluster(), static_cast<cp::Cluster>(row.cluster));
    const auto& core = cluster.getCore(row.core);
    EXPECT_EQ(core.getCore(), row.core);
    EXPECT_EQ(core.getAddresses().size(), 11u);
    for (int t = 0; t < 11; ++t) {
      // On failure the message gives cluster and core in hex plus the memory type's name, so the
      // bad cell of the table can be found.
      EXPECT_EQ(core.getAddress(types[t]), row.a[t])
          << std::hex << row.cluster << " " << static_cast<uint32_t>(row.core) << " " << cp::memoryTypeToString(types[t]);
    }
  }
  for (auto c : p.getClusters()) {
    EXPECT_EQ(p.getCluster(c).getCores(), (std::vector<C>{C::Core0, C::Core1, C::Core2, C::Core3, C::GlobalCore}));
  }
  // The text form of a core is pinned exactly for one ordinary core and for a GlobalCore.
  EXPECT_EQ(p.getCluster(cp::Cluster::Cluster1).getCore(C::Core1).toString(), "11");
  EXPECT_EQ(p.getCluster(cp::Cluster::Cluster0).getCore(C::GlobalCore).toString(), "0x");
}

// Every switch from 0 to kNumFeatureFlags-1 is read through the member-function pointer from
// featureFlagGetter and must be on exactly for the numbers in `on`. Parameters are checked the
// same way through parameterGetter. Any number absent from `params` must read kUnset64, so a newly
// described parameter must be added to the map.
TEST_F(BuiltinPlatform, SwitchesAndParameters) {
  Platform& p = *platform;
  const std::set<int> on = {2, 3, 4, 15, 16, 17, 18, 19, 20, 21};
  for (int n = 0; n < chipdb::kNumFeatureFlags; ++n) {
    EXPECT_EQ((p.*chipdb::featureFlagGetter(n))(), on.count(n) == 1) << "switch " << n;
  }
  EXPECT_TRUE(p.isCacheSupported());
  EXPECT_FALSE(p.isFeatureFlag5());

  const std::map<int, uint64_t> params = {
      {1, 1},   {2, 1},   {3, 2},  {4, 3},    {5, 3},  {6, 4},   {7, 2},   {8, 64},  {9, 64},
      {10, 3},  {11, 1048576}, {12, 26}, {13, 11}, {14, 0}, {15, 0}, {18, 4}, {19, 4}, {20, 4},
      {21, 2},  {22, 4},  {23, 8}, {24, 2},   {26, 3}, {27, 4},  {28, 64}, {29, 46}, {30, 26},
      {31, 65536}, {33, 1}, {34, 2}, {35, 128}, {36, 384}, {37, 4}, {38, 5}, {39, 11}, {40, 5},
      {41, 5},  {42, 16}, {43, 0xfffffffffffffffeULL}, {44, 12}, {46, 256}, {47, 256}, {48, 256},
      {49, 128}, {50, 128}, {51, 128}, {60, 4096}, {61, 16}};
  for (int n = 0; n < chipdb::kNumParameters; ++n) {
    const auto it = params.find(n);
    EXPECT_EQ((p.*chipdb::parameterGetter(n))(), it == params.end() ? kUnset64 : it->second) << "parameter " << n;
  }
  EXPECT_EQ(p.getSizePEInput(), 64u);
  EXPECT_EQ(p.getSizePEOutput(), 64u);

  // Property codes read the same parameters; unknown codes log and give 0xffffffff.
  LogCapture log;
  EXPECT_EQ(p.getProperty(52), 64u);
  EXPECT_EQ(p.getProperty(64), 1048576u);  // parameter 11
  EXPECT_EQ(p.getProperty(136), 1u);   // switch 2
  // The 64-bit unset value comes back cut to its low 32 bits.
  EXPECT_EQ(p.getProperty(160), static_cast<uint32_t>(kUnset64));  // parameter 45, not described
  EXPECT_EQ(p.getProperty(164), 256u);  // parameter 46
  // Valid codes log nothing. Each of the two unknown codes adds one error record, and the texts
  // must match exactly as listed, including letter case.
  EXPECT_TRUE(log.records().empty());
  EXPECT_EQ(p.getProperty(208), 0xffffffffu);
  EXPECT_EQ(p.getProperty(210), 0xffffffffu);
  EXPECT_EQ(log.records(), (std::vector<LogRecord>{{spdlog::level::err, "Unexpected property, 208", ""},
                                                   {spdlog::level::err, "Unexpected Property, 210", ""}}));
}

// All nine module types must be present. Each of capabilities 0 to 14 must be set exactly when
// listed: type 0 has none, and type 8 has only capability 0.
TEST_F(BuiltinPlatform, ModuleCapabilities) {
  const std::map<int, std::set<int>> expected = {{0, {}},
                                                 {1, {0, 1, 2, 4, 5, 6, 7, 8, 9, 11, 12, 13, 14}},
                                                 {2, {0, 1, 2, 4, 5, 8, 9}},
                                                 {3, {0, 8, 9}},
                                                 {4, {0, 1, 6, 8, 9}},
                                                 {5, {0, 8, 9}},
                                                 {6, {0, 8, 9}},
                                                 {7, {0, 8, 9}},
                                                 {8, {0}}};
  const auto& modules = platform->getModuleMap();
  ASSERT_EQ(modules.size(), 9u);
  for (const auto& [type, caps] : expected) {
    const auto& m = modules.at(type);
    EXPECT_EQ(static_cast<int>(m.getType()), type);
    for (int c = 0; c < 15; ++c) EXPECT_EQ(m.hasCapability(c), caps.count(c) == 1) << type << "/" << c;
  }
}

// Two Platforms built the same way hold separate core objects with equal addresses. Changing one's
// DDR address and vendor leaves the other, and any Platform built later, unchanged, so
// construction shares no mutable state between instances.
TEST(BuiltinPlatformInstances, ShareNothing) {
  Platform a;
  Platform b;
  auto& coreA = a.getCluster(cp::Cluster::Cluster0).getCore(cp::Core::Core0);
  auto& coreB = b.getCluster(cp::Cluster::Cluster0).getCore(cp::Core::Core0);
  EXPECT_NE(&coreA, &coreB);
  EXPECT_EQ(coreA.getAddresses(), coreB.getAddresses());
  coreA.setAddress(MT::DDR, 1);
  a.setVendor("changed");
  EXPECT_EQ(coreB.getAddress(MT::DDR), 0x800000000u);
  EXPECT_EQ(b.getVendor(), "norvalis");
  EXPECT_EQ(Platform().getVendor(), "norvalis");
}

// The global Platform is built by the library's first load-time initialiser, from the
// built-in description and without touching the log: by the time anything else of the
// library runs it is complete.
TEST(GlobalPlatform, CompleteAtLoad) {
  // Each call returns the same object.
  Platform& g = chipdb::globalPlatform();
  EXPECT_EQ(&g, &chipdb::globalPlatform());
  EXPECT_EQ(g.getDescriptionVersion(), 4u);
  EXPECT_EQ(g.getVendor(), "norvalis");
  EXPECT_EQ(g.getClusters(), (std::vector<cp::Cluster>{cp::Cluster::Cluster0, cp::Cluster::Cluster1}));
  // A description override made later does not reach it.
  LogCapture quiet;
  // The override comes after the global Platform was built, and the capture keeps whatever the
  // override's bytes cause to be logged out of the test output.
  chipdb::ScopedDescriptionOverride other({9, 0, 0, 0});
  EXPECT_EQ(chipdb::globalPlatform().getProductId(), "kelta2-v4");
}

}  // namespace
}  // namespace norvalis::testing
