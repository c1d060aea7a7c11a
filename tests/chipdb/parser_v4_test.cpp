// Format 4 reading, section seeking and bounds.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>

#include "chipdb/parser_v4.h"
#include "chipdb_test_util.h"
#include "support/log_capture.h"

namespace norvalis::testing {
namespace {

using hwdesc::V4;
// Message goOffset logs when no section tag is found in the range it is given.
const char kSeekFailed[] = "Failed to seek section identifier";
const char kNotRetrieved[] = "Hardware information could not be retrieved.";

// Runs populate on a fresh, empty-description Platform and returns (result, platform).
struct Populated {
  // 1 on success, 0 on failure, as returned by ParserV4::populate.
  int result;
  std::unique_ptr<Platform> platform;
  std::vector<LogRecord> log;
};
// Mirrors populateWith in the format 3/2 tests, but always keeps the log and sizes the copy
// exactly.
Populated populate(const std::vector<uint8_t>& bytes) {
  Populated out;
  {
    LogCapture quiet;
    // Loaded under a separate capture so the loader's message for this empty description stays out
    // of `log`.
    out.platform = platformFrom({0, 0, 0, 0});
  }
  LogCapture log;
  // An exact-size heap copy, so that any read past the end is caught by the sanitizer.
  std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.size() ? bytes.size() : 1]);
  if (!bytes.empty()) std::memcpy(copy.get(), bytes.data(), bytes.size());
  // The size is passed as unsigned, the type populate takes.
  out.result = chipdb::ParserV4().populate(*out.platform, copy.get(), static_cast<unsigned>(bytes.size()));
  out.log = log.records();
  return out;
}

// Keeps error-level texts only, so tests can ignore other messages the parser may log.
std::vector<std::string> errorTexts(const std::vector<LogRecord>& log) {
  std::vector<std::string> out;
  for (const auto& r : log) {
    if (r.level == spdlog::level::err) out.push_back(r.text);
  }
  return out;
}

TEST(ParserV4, BuiltinThroughPopulate) {
  // builtinBytes encodes the description a default Platform is built from, so the two dumps must
  // match apart from the recorded version.
  auto r = populate(builtinBytes());
  EXPECT_EQ(r.result, 1);
  EXPECT_TRUE(r.log.empty());
  Platform reference;
  // Everything but the version the loader records.
  std::string a = dump(*r.platform), b = dump(reference);
  EXPECT_EQ(a.substr(a.find('|')), b.substr(b.find('|')));
}

// Dropping .CFG, changing the trailer text or removing it must not change anything the loader
// stores.
TEST(ParserV4, LayoutVariantsReadAsTheBuiltin) {
  Platform reference;
  const std::string expected = dump(reference);
  V4 noCfg = hwdesc::builtinV4();
  noCfg.omit = {".CFG"};
  V4 otherTrailer = hwdesc::builtinV4();
  // The trailer holds tag text, yet parsing matches the builtin, so tags after the sections read
  // do not disturb it.
  otherTrailer.trailer = "trailing bytes of any kind .OVL.SYS";
  V4 noTrailer = hwdesc::builtinV4();
  noTrailer.trailer.clear();
  for (const V4* d : {&noCfg, &otherTrailer, &noTrailer}) {
    LogCapture log;
    auto p = platformFrom(hwdesc::encodeV4(*d));
    EXPECT_TRUE(log.records().empty());
    EXPECT_EQ(dump(*p), expected);
  }
}

TEST(ParserV4, GoOffsetFindsTheFirstTagAtOrAboveTheId) {
  V4 d = hwdesc::builtinV4();
  d.omit = {".GBL"};
  const auto bytes = hwdesc::encodeV4(d);
  chipdb::ParserV4 parser;
  const auto* base = bytes.data();
  const auto size = static_cast<unsigned>(bytes.size());
  // Offset of the pointer goOffset returns, relative to the start of the whole description, or -1
  // for null; `from` moves the start of the search range.
  auto at = [&](unsigned id, size_t from) -> long {
    const void* p = parser.goOffset(id, base + from, static_cast<unsigned>(size - from));
    return p ? static_cast<const uint8_t*>(p) - base : -1;
  };
  LogCapture log;
  // Section ids 0, 1 and 2 are found at fixed offsets in the encoded builtin.
  EXPECT_EQ(at(0, 0), 8);
  EXPECT_EQ(at(1, 0), 67);
  EXPECT_EQ(at(2, 0), 1019);  // .CFG content
  EXPECT_EQ(at(3, 0), 1023);  // .GBL is missing: the next section with a higher id, which is .SWC
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(base + 1019), 4), ".SWC");
  EXPECT_EQ(at(0, 5), 67);    // any tag from id 0 on; the scan is byte by byte
  EXPECT_TRUE(log.records().empty());
  // Each of the four failing calls from here on logs one kSeekFailed error; until now no call has
  // logged.
  EXPECT_EQ(at(9, 0), -1);    // ids above 8 match nothing
  EXPECT_EQ(at(0, size - 3), -1);
  // Three bytes cannot hold a four-byte tag, so the search fails at once; a zero-length range
  // fails the same way.
  EXPECT_EQ(parser.goOffset(0, base, 3), nullptr);  // a tag needs four bytes inside the range
  EXPECT_EQ(parser.goOffset(0, base, 0), nullptr);
  // Four failed seeks give four identical error records, each attributed to goOffset.
  ASSERT_EQ(log.records(), std::vector<LogRecord>(4, {spdlog::level::err, kSeekFailed, ""}));
  EXPECT_EQ(log.records()[0].function, "goOffset");
}

TEST(ParserV4, CraftedDescriptions) {
  using C = cp::Core;
  struct Case {
    const char* name;
    std::function<void(V4&)> craft;
    std::function<void(Platform&)> check;
  };
  // Builds a core record of the given kind whose address slot i holds base + i, so an address read
  // from slot i shows its slot number.
  auto core = [](int32_t kind, uint64_t base) {
    hwdesc::V4Core c;
    c.kind = kind;
    for (size_t i = 0; i < c.addresses.size(); ++i) c.addresses[i] = base + i;
    return c;
  };
  // Each case edits builtinV4 and must still parse with result 1 and no log.
  const Case cases[] = {
      {"no clusters: the system values follow the count",
       [](V4& d) { d.clusters.clear(); d.systemValue0 = 11; d.systemValue1 = 12; },
       [](Platform& p) {
         EXPECT_TRUE(p.getClusters().empty());
         EXPECT_EQ(p.getSystemValue0(), 11u);
         EXPECT_EQ(p.getSystemValue1(), 12u);
         // The global value keeps its builtin 4 when the clusters are cleared, so the .GBL section
         // is still found after them.
         EXPECT_EQ(p.getGlobalValue0(), 4u);
       }},
      {"a fifth local core is core value 5",
       [&](V4& d) { d.clusters = {{core(0, 0x10), core(0, 0x20), core(0, 0x30), core(0, 0x40), core(0, 0x50)}}; },
       [](Platform& p) {
         auto& c = p.getCluster(cp::Cluster::Cluster0);
         // Local cores are numbered by position, so the fifth becomes core value 5, which has no
         // named member and prints as "Core Error".
         EXPECT_EQ(c.getCores(), (std::vector<C>{C::Core0, C::Core1, C::Core2, C::Core3, static_cast<C>(5)}));
         EXPECT_EQ(c.getCore(static_cast<C>(5)).getAddress(MT::BUFFER), 0x50u);
         EXPECT_EQ(c.getCore(static_cast<C>(5)).toString(), "Core Error");
       }},
      {"invalid kinds give one Error core, the later record wins",
       [&](V4& d) { d.clusters = {{core(3, 0x10), core(-1, 0x20), core(1, 0x30), core(2, 0x40)}}; },
       [](Platform& p) {
         auto& c = p.getCluster(cp::Cluster::Cluster0);
         // Kinds 1 and 2 give MultiCore and GlobalCore; kinds 3 and -1 both become Error, and the
         // later one (-1, base 0x20) overwrites the earlier.
         EXPECT_EQ(c.getCores(), (std::vector<C>{C::MultiCore, C::GlobalCore, C::Error}));
         EXPECT_EQ(c.getCore(C::Error).getAddress(MT::BUFFER), 0x20u);
         EXPECT_EQ(c.getCore(C::Error).getCore(), C::Error);
         // The multicore record exists under its own key; lookups of it reach the global core.
         EXPECT_EQ(c.getCore(C::MultiCore).getAddress(MT::BUFFER), 0x40u);
       }},
      {"a third cluster is 0x30000, local cores restart per cluster",
       [&](V4& d) { d.clusters = {{core(0, 0x10)}, {}, {core(0, 0x30), core(0, 0x31)}}; },
       [](Platform& p) {
         // Cluster values go up by 0x10000 per position, and an empty cluster still gets its
         // entry.
         EXPECT_EQ(p.getClusters(), (std::vector<cp::Cluster>{cp::Cluster::Cluster0, cp::Cluster::Cluster1,
                                                               static_cast<cp::Cluster>(0x30000)}));
         EXPECT_TRUE(p.getCluster(cp::Cluster::Cluster1).getCores().empty());
         auto& c = p.getCluster(static_cast<cp::Cluster>(0x30000));
         EXPECT_EQ(c.getCluster(), static_cast<cp::Cluster>(0x30000));
         EXPECT_EQ(c.getCores(), (std::vector<C>{C::Core0, C::Core1}));
         // GLOBALIMEM comes from address slot 10 and RMEM from slot 7 of a format 4 core record.
         EXPECT_EQ(c.getCore(C::Core1).getAddress(MT::GLOBALIMEM), 0x31u + 10);
         EXPECT_EQ(c.getCore(C::Core1).getAddress(MT::RMEM), 0x31u + 7);
       }},
      {"selector bytes out of range",
       [](V4& d) { d.overview.select0 = 5; d.overview.select1 = 0; },
       [](Platform& p) {
         // Both bytes fall outside their accepted ranges and become 0x7fffffff.
         EXPECT_EQ(p.getOverviewSelect0(), 0x7fffffffu);
         EXPECT_EQ(p.getOverviewSelect1(), 0x7fffffffu);
       }},
      {"selectors at their limits",
       [](V4& d) { d.overview.select0 = 4; d.overview.select1 = 4; },
       [](Platform& p) {
         EXPECT_EQ(p.getOverviewSelect0(), 4u);
         // select0 keeps 4 as written, while select1 stores 4 as 3: select1 is stored as its byte
         // minus one.
         EXPECT_EQ(p.getOverviewSelect1(), 3u);
       }},
      {"selectors past their limits",
       [](V4& d) { d.overview.select0 = 255; d.overview.select1 = 5; d.overview.flag0 = 7; },
       [](Platform& p) {
         EXPECT_EQ(p.getOverviewSelect0(), 0x7fffffffu);
         EXPECT_EQ(p.getOverviewSelect1(), 0x7fffffffu);
         // Any nonzero flag0 byte, here 7, reads as true.
         EXPECT_TRUE(p.isOverviewFlag0());
       }},
      {"select word 1 is selector 0",
       [](V4& d) { d.overview.select1 = 1; d.overview.vendor = ""; },
       [](Platform& p) {
         // An empty vendor string is accepted, and the product id that follows it is still read.
         EXPECT_EQ(p.getOverviewSelect1(), 0u);
         EXPECT_EQ(p.getVendor(), "");
         EXPECT_EQ(p.getProductId(), "kelta2-v4");
       }},
      {"a tag inside a core record ends the .GBL seek there",
       [&](V4& d) {
         // One core whose address words begin with a tag, to check that the .GBL search takes the
         // first match in the bytes, even inside the cluster data.
         d.clusters = {{core(0, 0)}};
         d.clusters[0][0].addresses[0] = 0x4c42472e;  // ".GBL", then four zero bytes
         d.clusters[0][0].addresses[1] = 0x77;
       },
       [](Platform& p) {
         // The global values are read right after the false tag: 0 from its zero bytes, then 0x77
         // from the next word.
         EXPECT_EQ(p.getGlobalValue0(), 0u);
         EXPECT_EQ(p.getGlobalValue1(), 0x77u);
         // Later sections are found in their normal places despite the early match.
         EXPECT_TRUE(p.isCacheSupported());  // later sections are found as usual
         EXPECT_EQ(p.getExtraValue4(), 1024u);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    V4 d = hwdesc::builtinV4();
    c.craft(d);
    auto r = populate(hwdesc::encodeV4(d));
    EXPECT_EQ(r.result, 1);
    EXPECT_TRUE(r.log.empty());
    c.check(*r.platform);
  }
}

// Modules are written with explicit types instead of position types, so a module whose type
// differs from its position triggers the mismatch message.
TEST(ParserV4, ModuleRecords) {
  V4 d = hwdesc::builtinV4();
  d.modulesTypedByPosition = false;
  for (size_t m = 0; m < 9; ++m) d.modules[m].type = static_cast<int32_t>(m);
  // Two mismatching modules, at positions 2 and 5; the test expects exactly two errors.
  d.modules[2].type = 7;
  d.modules[5].type = -1;
  auto r = populate(hwdesc::encodeV4(d));
  EXPECT_EQ(r.result, 1);
  const LogRecord mismatch{spdlog::level::err, "Module description does not match with the spec!", ""};
  // One error per mismatching module, each logged from populate.
  EXPECT_EQ(r.log, std::vector<LogRecord>(2, mismatch));
  EXPECT_EQ(r.log[0].function, "populate");
  auto& modules = r.platform->getModuleMap();
  ASSERT_EQ(modules.size(), 9u);
  // The module at position 2 gets the type for position 2 (DConv), not the type 7 written in its
  // record.
  EXPECT_EQ(modules.at(2).getType(), cp::ModuleType::DConv);  // stored under its position
  EXPECT_TRUE(modules.at(2).hasCapability(4));

  // A second populate replaces clusters and scalars but keeps the modules it finds.
  V4 again = hwdesc::builtinV4();
  for (auto& m : again.modules) m.capabilities.fill(1);
  again.overview.vendor = "second";
  again.clusters = {{}};
  LogCapture quiet;
  auto bytes = hwdesc::encodeV4(again);
  // Populating the same platform again; `modules` still refers to its module map.
  EXPECT_EQ(chipdb::ParserV4().populate(*r.platform, bytes.data(), static_cast<unsigned>(bytes.size())), 1);
  EXPECT_EQ(r.platform->getVendor(), "second");
  EXPECT_TRUE(r.platform->getCluster(cp::Cluster::Cluster0).getCores().empty());
  // Modules 0 and 8 still lack these capabilities after the second populate, so existing module
  // entries are not rewritten.
  EXPECT_FALSE(modules.at(0).hasCapability(0));
  EXPECT_FALSE(modules.at(8).hasCapability(14));
}

TEST(ParserV4, EveryTruncationFailsWithoutReadingPastTheEnd) {
  const auto full = builtinBytes();
  for (size_t length = 0; length < full.size(); ++length) {
    // Exact-size copies make any read past the prefix visible to the sanitizer.
    auto r = populate(std::vector<uint8_t>(full.begin(), full.begin() + static_cast<long>(length)));
    // Only the unread trailing text may be cut.
    EXPECT_EQ(r.result, length >= 1637 ? 1 : 0) << length;
  }
}

TEST(ParserV4, DeclaredLengthsBeyondTheDescriptionAreRefused) {
  const auto full = builtinBytes();
  struct Case {
    const char* name;
    size_t offset;
    uint32_t value;
  };
  // Offsets of length and count words in the builtin encoding; each value is larger than the bytes
  // that follow it.
  const Case cases[] = {
      {"vendor length", 8, 0xffffffff},
      {"product id length", 8 + 4 + 8, 2000},
      {"product name length", 8 + 4 + 8 + 4 + 9, 0x80000000},
      {"cluster count", 67, 0x7fffffff},
      {"negative cluster count", 67, 0xffffffff},
      {"record count", 71, 1000},
      {"negative record count", 75, 0xfffffffb},
      // Counts whose byte sizes pass 2^32 and are 4 (4 bytes a cluster) and 80 (92 bytes a
      // record) when taken in 32 bits.
      {"cluster count past 32 bits of bytes", 67, 0x40000001},
      {"record count past 32 bits of bytes", 71, 46684428},
  };
  // Each patched value must make populate fail; the result is checked, not the log.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = full;
    hwdesc::patchU32(bytes, c.offset, c.value);
    auto r = populate(bytes);
    EXPECT_EQ(r.result, 0);
  }
  // Values stored before the failure stay: a bad cluster count comes after the identity.
  auto bytes = full;
  // A cluster count of 0x10000000 is too large for the description, so the load fails after the
  // overview has been stored.
  hwdesc::patchU32(bytes, 67, 0x10000000);
  auto r = populate(bytes);
  EXPECT_EQ(r.result, 0);
  // The vendor and hardware version read before the count stay set, while no clusters are built.
  EXPECT_EQ(r.platform->getVendor(), "norvalis");
  EXPECT_EQ(r.platform->getHardwareVersion(), 3u);
  EXPECT_TRUE(r.platform->getClusters().empty());
}

// A missing .CSW stops the load after parameter 60 is stored and before the extra values are read.
TEST(ParserV4, MissingSectionsAndNullData) {
  V4 noCsw = hwdesc::builtinV4();
  noCsw.omit = {".CSW"};
  auto r = populate(hwdesc::encodeV4(noCsw));
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(errorTexts(r.log), std::vector<std::string>{kSeekFailed});
  EXPECT_EQ(r.platform->getParameter60(), 4096u);  // read before the failure
  // The extra values are read after .CSW, so extra value 4 keeps the 0 of the empty starting
  // description.
  EXPECT_EQ(r.platform->getExtraValue4(), 0u);

  // Sixty-four bytes with no tag in them fail at the first section seek.
  auto none = populate(std::vector<uint8_t>(64, 0x41));
  EXPECT_EQ(none.result, 0);
  EXPECT_EQ(errorTexts(none.log), std::vector<std::string>{kSeekFailed});

  Platform p;
  // A null data pointer throws std::logic_error instead of returning 0.
  EXPECT_THROW(chipdb::ParserV4().populate(p, nullptr, 10), std::logic_error);
}

TEST(PlatformLoader, UnknownVersionsAndFailures) {
  // Versions with no parser are logged, recorded with the description size, and leave the platform
  // empty.
  for (uint32_t version : {0u, 5u, 0xffffffffu}) {
    std::vector<uint8_t> bytes;
    hwdesc::putU32(bytes, version);
    bytes.resize(100, 0);
    LogCapture log;
    auto p = platformFrom(bytes);
    EXPECT_EQ(log.records(), (std::vector<LogRecord>{{spdlog::level::err, kNotRetrieved, ""}})) << version;
    EXPECT_EQ(p->getDescriptionVersion(), version);
    EXPECT_EQ(p->getDescriptionSize(), 100u);
    EXPECT_TRUE(p->getClusters().empty());
    EXPECT_EQ(p->getVendor(), "");
  }
  {
    LogCapture log;
    // With fewer than four bytes no version can be read, and the version getter reports
    // 0xdeadc0de.
    auto p = platformFrom({4, 0});  // too short for a version word
    EXPECT_EQ(log.texts(), std::vector<std::string>{kNotRetrieved});
    EXPECT_EQ(p->getDescriptionVersion(), 0xdeadc0deu);
  }
  {
    // A parser failure: the constructor logs after the parser's own message.
    V4 d = hwdesc::builtinV4();
    d.omit = {".CSW"};
    LogCapture log;
    auto p = platformFrom(hwdesc::encodeV4(d));
    // The parser's seek error comes first, then the loader's general failure message.
    EXPECT_EQ(log.texts(), (std::vector<std::string>{kSeekFailed, kNotRetrieved}));
    EXPECT_EQ(p->getDescriptionVersion(), 4u);
    // Fields read before the failure, such as the vendor, stay stored.
    EXPECT_EQ(p->getVendor(), "norvalis");
  }
}

// The fuzz seeds are well-formed descriptions of each format.
TEST(PlatformLoader, FuzzSeedsAreValidDescriptions) {
  // Each seed file name with the format version its description must report.
  const std::pair<const char*, uint32_t> seeds[] = {
      {"builtin_v4.bin", 4}, {"v3_two_clusters.bin", 3}, {"v2_two_clusters.bin", 2}, {"v1_five_cores.bin", 1}};
  for (auto [name, version] : seeds) {
    std::ifstream in(std::string(VEKTON_SOURCE_DIR) + "/fuzz/corpus/hwdesc/" + name, std::ios::binary);
    // A missing file gives an empty vector, which the assertion below turns into a failure for
    // that seed.
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(bytes.empty()) << name;
    LogCapture log;
    // Each seed must load with no log at all and produce at least one cluster.
    auto p = platformFrom(bytes);
    EXPECT_TRUE(log.records().empty()) << name;
    EXPECT_EQ(p->getDescriptionVersion(), version);
    EXPECT_FALSE(p->getClusters().empty()) << name;
  }
}

}  // namespace
}  // namespace norvalis::testing
