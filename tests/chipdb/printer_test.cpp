// The platform printer's exact text.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "chipdb_test_util.h"
#include "support/log_capture.h"

namespace norvalis::testing {
namespace {

// Returns the file's lines without their newlines. A file that cannot be opened gives an empty
// vector, which then fails the size check.
std::vector<std::string> readLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// print() output, all at info level.
std::vector<std::string> printed(const Platform& p) {
  // print() logs at info level. The default logger is set to info for the call, and its previous
  // level is restored on both the normal path and the exception path.
  const auto level = spdlog::default_logger_raw()->level();
  spdlog::default_logger_raw()->set_level(spdlog::level::info);
  LogCapture log;
  try {
    p.print();
  } catch (...) {
    spdlog::default_logger_raw()->set_level(level);
    throw;
  }
  spdlog::default_logger_raw()->set_level(level);
  std::vector<std::string> out;
  for (const auto& r : log.records()) {
    // Every printed line must be an info record.
    EXPECT_EQ(r.level, spdlog::level::info) << r.text;
    out.push_back(r.text);
  }
  return out;
}

// The built-in Platform must print exactly the 93 golden lines stored under the source tree.
TEST(PlatformPrinter, BuiltinGolden) {
  const auto golden = readLines(std::string(VEKTON_SOURCE_DIR) + "/tests/chipdb/golden/builtin_platform_print.txt");
  ASSERT_EQ(golden.size(), 93u);
  Platform p;
  EXPECT_EQ(printed(p), golden);
}

// One cluster with the given cores, each with all seven printed addresses.
std::unique_ptr<Platform> onePlatform(const std::vector<std::pair<int32_t, uint64_t>>& cores, bool cache) {
  // Replaces the built-in description's clusters with a single cluster. Core address i is base +
  // i, and switch 6 carries the cache-support setting.
  hwdesc::V4 d = hwdesc::builtinV4();
  d.clusters.assign(1, {});
  for (auto [kind, base] : cores) {
    hwdesc::V4Core c;
    c.kind = kind;
    for (size_t i = 0; i < c.addresses.size(); ++i) c.addresses[i] = base + i;
    d.clusters[0].push_back(c);
  }
  d.switches[6] = cache ? 1 : 0;
  return platformFrom(hwdesc::encodeV4(d));
}

// With base 0x123456789abcd, IMEM is base + 4, DLMEM base + 5 and CLMEM base + 6. RMEM prints zero
// while caches are off, and hex values are padded to at least ten digits.
TEST(PlatformPrinter, SingleCoreCacheOffAndWideAddress) {
  auto p = onePlatform({{0, 0x123456789abcdULL}}, /*cache=*/false);
  const std::vector<std::string> expected = {
      "Platform Info",
      "* Cluster : cluster0",
      "└* Core : core0",
      " ├* Target ID       : 00",
      " ├* Status Address  : 0x123456789abd5 (320255973501909)",
      " ├* Control Address : 0x123456789abd6 (320255973501910)",
      " ├* IMEM Address    : 0x123456789abd1 (320255973501905)",
      " ├* CLMEM Address   : 0x123456789abd3 (320255973501907)",
      " ├* DLMEM Address   : 0x123456789abd2 (320255973501906)",
      " ├* RMEM Address    : 0x0000000000 (0)",
      " └* DDR Address     : 0x123456789abd0 (320255973501904)",
  };
  EXPECT_EQ(printed(*p), expected);
}

// Addresses at the top of the 64-bit range and around 2^63 print whole, in both forms.
TEST(PlatformPrinter, AddressesAtTheEndsOfTheRange) {
  // onePlatform's addresses are base + 0 .. base + 10: DDR base + 3, status base + 8,
  // control base + 9.
  const auto top = printed(*onePlatform({{0, 0xfffffffffffffff5ULL}}, /*cache=*/true));
  ASSERT_EQ(top.size(), 11u);
  EXPECT_EQ(top[4], " ├* Status Address  : 0xfffffffffffffffd (18446744073709551613)");
  EXPECT_EQ(top[5], " ├* Control Address : 0xfffffffffffffffe (18446744073709551614)");
  EXPECT_EQ(top[10], " └* DDR Address     : 0xfffffffffffffff8 (18446744073709551608)");
  const auto half = printed(*onePlatform({{0, 0x7ffffffffffffff8ULL}}, /*cache=*/true));
  ASSERT_EQ(half.size(), 11u);
  EXPECT_EQ(half[4], " ├* Status Address  : 0x8000000000000000 (9223372036854775808)");
  EXPECT_EQ(half[10], " └* DDR Address     : 0x7ffffffffffffffb (9223372036854775803)");
  // 0xfffffff8 + 8 = 0x100000000 needs eleven hex digits, so the ten-digit padding shows only on
  // the DDR line.
  const auto low = printed(*onePlatform({{0, 0xfffffff8ULL}}, /*cache=*/true));
  ASSERT_EQ(low.size(), 11u);
  EXPECT_EQ(low[4], " ├* Status Address  : 0x0100000000 (4294967296)");
  EXPECT_EQ(low[10], " └* DDR Address     : 0x00fffffffb (4294967291)");
}

// Both cores print as globalcore with target ID "0x". Both read the addresses at base 0x200:
// status 0x208 = 520 and RMEM 0x207 = 519. Lines of the core that is not last carry a "│" prefix.
TEST(PlatformPrinter, MultiCoreEntryShowsTheGlobalCore) {
  auto p = onePlatform({{1, 0x100}, {2, 0x200}}, /*cache=*/true);
  const auto lines = printed(*p);
  // Two header lines plus nine lines for each core entry.
  ASSERT_EQ(lines.size(), 2u + 2 * 9);
  EXPECT_EQ(lines[2], "├* Core : globalcore");
  EXPECT_EQ(lines[3], "│├* Target ID       : 0x");
  EXPECT_EQ(lines[4], "│├* Status Address  : 0x0000000208 (520)");
  EXPECT_EQ(lines[11], "└* Core : globalcore");
  EXPECT_EQ(lines[12], " ├* Target ID       : 0x");
  EXPECT_EQ(lines[18], " ├* RMEM Address    : 0x0000000207 (519)");
}

// Core1 is rebuilt with every address except RMEM. With caches on, print throws on reaching Core1
// after emitting the header, cluster and Core0 lines. With caches off, both cores print.
TEST(PlatformPrinter, MissingAddressStopsBeforeThatCore) {
  auto p = onePlatform({{0, 0x100}, {0, 0x200}}, /*cache=*/true);
  // Core1 loses its RMEM address: only counted while caches are supported.
  auto& core = p->getCluster(cp::Cluster::Cluster0).getCore(cp::Core::Core1);
  // A fresh record is filled and stored back with setCore, which drops the one address.
  Platform::CoreInfo copy(&p->getCluster(cp::Cluster::Cluster0), cp::Core::Core1);
  for (const auto& [type, address] : core.getAddresses()) {
    if (type != MT::RMEM) copy.setAddress(type, address);
  }
  p->getCluster(cp::Cluster::Cluster0).setCore(cp::Core::Core1, copy);
  LogCapture log;
  EXPECT_THROW(p->print(), std::out_of_range);
  EXPECT_EQ(log.texts().size(), 2u + 9);  // header, cluster, the first core only
  p->setCacheSupported(false);
  EXPECT_EQ(printed(*p).size(), 2u + 2 * 9);
}

// An unknown description version leaves no clusters, so only the header prints.
TEST(PlatformPrinter, NoClusters) {
  LogCapture quiet;
  auto p = platformFrom({7, 0, 0, 0});
  EXPECT_EQ(printed(*p), std::vector<std::string>{"Platform Info"});
}

}  // namespace
}  // namespace norvalis::testing
