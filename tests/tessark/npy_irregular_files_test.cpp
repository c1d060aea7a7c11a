// loadNpy refuses a path that is no regular file at once, as it fails otherwise: the
// process ends with status 2.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "support/irregular_files.h"
#include "tessark/free_functions.h"

namespace {

TEST(NpySpecialFiles, RefusedAtOnce) {
  const auto dir = std::filesystem::temp_directory_path() / ("npy_irregular_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  {
    norvalis::testing::SpecialFiles files(dir.string());
    for (const auto& f : files.all()) {
      SCOPED_TRACE(f.name);
      EXPECT_EXIT(
          {
            alarm(5);  // a call that takes longer has blocked on the path
            norvalis::tessark::loadNpy(f.path.c_str());
          },
          ::testing::ExitedWithCode(2), "");
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
