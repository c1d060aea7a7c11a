// loadNpy refuses a path that is no regular file at once, as it fails otherwise: the
// process ends with status 2.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "support/bounded_wait.h"
#include "support/irregular_files.h"
#include "tessark/free_functions.h"

namespace {

TEST(NpySpecialFiles, RefusedAtOnce) {
  char made[] = "/tmp/npy_irregular_XXXXXX";
  ASSERT_NE(::mkdtemp(made), nullptr);
  const std::filesystem::path dir = made;
  {
    norvalis::testing::SpecialFiles files(dir.string());
    for (const auto& f : files.all()) {
      SCOPED_TRACE(f.name);
      norvalis::testing::WatchdogPaused paused;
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
