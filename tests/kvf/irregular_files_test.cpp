// Paths that are not regular files are refused at once, before anything is read.

#include <gtest/gtest.h>
#include <unistd.h>

#include "kvf/kvf.h"
#include "support/kvf_builder.h"
#include "support/log_capture.h"
#include "support/bounded_wait.h"
#include "support/irregular_files.h"
#include "support/resource_count.h"

namespace norvalis::kvf {
namespace {

using testing::KvfBuilder;
using testing::KvfTempDir;

constexpr unsigned kSeconds = 5;  // a call that takes longer has blocked on the path

TEST(KvfSpecialFiles, LoadRefusesWhatIsNoRegularFile) {
  KvfTempDir dir;
  testing::SpecialFiles files(dir.path());
  for (const auto& f : files.all()) {
    SCOPED_TRACE(f.name);
    {
      testing::WatchdogPaused paused;
      EXPECT_EXIT(
          {
            alarm(kSeconds);
            Model m(dir.path());
            _exit(m.load(f.path, true) ? 1 : 3);
          },
          ::testing::ExitedWithCode(3), "");
    }
    if (HasFailure()) return;  // do not block this process
    Model m(dir.path());
    const testing::ResourceCount before({dir.path()});
    const auto errors = testing::errorsOf([&] { EXPECT_FALSE(m.load(f.path, true)); });
    EXPECT_EQ(before.leftOver(), std::vector<std::string>{});  // the refused file's descriptor closed
    const std::string expected = f.name == "directory" ? "Unable to load; Is a directory: '" + f.path + "'"
                                                       : "Unable to load; Cannot open a file: '" + f.path + "'";
    EXPECT_EQ(errors, std::vector<std::string>{expected});
    EXPECT_TRUE(m.getBundles().empty());
  }
}

// The image files a save reads are refused the same way.
TEST(KvfSpecialFiles, SaveRefusesAnImageThatIsNoRegularFile) {
  KvfTempDir dir;
  testing::SpecialFiles files(dir.path());
  for (uint32_t format : {0x20002u, 0x60000u}) {
    for (const auto& f : files.all()) {
      SCOPED_TRACE(f.name + " " + std::to_string(format >> 16));
      KvfBuilder b(dir.path());
      b.versions(0x60000, 0x80401, HardwareVersion::Kelta2);
      b.bundle().core(testing::kC0Core0);
      Model m(dir.path());
      b.build(m);
      SectionBinary image;
      image.file_path = f.path;
      image.identifier = SectionIdentifier::IMEM;
      m.setFirstBundleSectionBinaries({image});
      {
        testing::WatchdogPaused paused;
        EXPECT_EXIT(
            {
              alarm(kSeconds);
              _exit(m.save(dir.file("out.kvf"), format) ? 1 : 3);
            },
            ::testing::ExitedWithCode(3), "");
      }
      if (HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace norvalis::kvf
