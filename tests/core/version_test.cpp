// Library identity texts.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "chipdb/description_source.h"
#include "support/log_capture.h"
#include "vekton/version.h"
#include "support/bounded_wait.h"

namespace norvalis::testing {
namespace {

TEST(Version, VersionTexts) {
  EXPECT_EQ(getVektonVersion(), "v0.30.1");
  EXPECT_EQ(&getVektonVersion(), &getVektonVersion());
  const std::string& git = getVektonGitVersion();
  EXPECT_EQ(&git, &getVektonGitVersion());
  EXPECT_EQ(git.size(), 8u);
  EXPECT_EQ(git.find_first_not_of("0123456789abcdef"), std::string::npos) << git;
}

// The revision names a commit of the source tree (unless the build had no git to ask).
TEST(Version, GitVersionNamesACommit) {
  const std::string& git = getVektonGitVersion();
  if (git == "00000000") GTEST_SKIP() << "built without a git revision";
  const std::string cmd = "git -C '" VEKTON_SOURCE_DIR "' cat-file -e " + git + "^{commit} 2>/dev/null";
  const int rc = std::system(cmd.c_str());
  if (rc != 0 && std::system("git --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no git";
  EXPECT_EQ(rc, 0) << git;
}

TEST(Version, VendorAndProductComeFromTheChipDescription) {
  EXPECT_EQ(getVektonVendor(), "norvalis");
  EXPECT_EQ(getVektonProduct(), "kelta2-v4");
  // Filled once: a later description does not change them, and nothing is parsed again.
  std::vector<uint8_t> other = {9, 0, 0, 0};
  chipdb::ScopedDescriptionOverride source(other);
  LogCapture log;
  const std::string& vendor = getVektonVendor();
  EXPECT_EQ(vendor, "norvalis");
  EXPECT_EQ(&vendor, &getVektonVendor());
  EXPECT_EQ(getVektonProduct(), "kelta2-v4");
  EXPECT_TRUE(log.records().empty());  // a parse of the override would log
}

// While the description yields no text, every call builds a Platform again. Runs in a
// fresh process so that the texts start unfilled.
TEST(VersionDeathTest, EmptyTextIsRebuiltOnEveryCall) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        int failures = 0;
        {
          chipdb::ScopedDescriptionOverride broken(std::vector<uint8_t>{9, 0, 0, 0});
          LogCapture log;
          failures += getVektonVendor() != "";
          failures += getVektonProduct() != "";
          failures += getVektonVendor() != "";
          failures += log.texts(spdlog::level::err).size() != 3;
        }
        failures += getVektonVendor() != "norvalis";
        failures += getVektonProduct() != "kelta2-v4";
        std::exit(failures);
      },
      ::testing::ExitedWithCode(0), "");
}

// First calls from several threads at once fill each text once and agree.
TEST(VersionDeathTest, ConcurrentFirstCallsAgree) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::vector<std::thread> threads;
        std::vector<const std::string*> seen(16);
        for (size_t i = 0; i < seen.size(); ++i) {
          threads.emplace_back([&, i] { seen[i] = i % 2 ? &getVektonVendor() : &getVektonProduct(); });
        }
        for (auto& t : threads) norvalis::testing::joinWithin(t, "a thread reading the version texts");
        int failures = 0;
        for (size_t i = 0; i < seen.size(); ++i) {
          failures += seen[i] != seen[i % 2] || *seen[i] != (i % 2 ? "norvalis" : "kelta2-v4");
        }
        std::exit(failures);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace norvalis::testing
