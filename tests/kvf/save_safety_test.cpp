// Saving under failure: writes that fail part way, and a process killed during a save.
// The target is always the old or the new file, and no temporary file stays behind.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>

#include "basekit/filesystem.h"
#include "kvf/kvf.h"
#include "kvf/saveload.h"
#include "support/kvf_builder.h"
#include "support/log_capture.h"
#include "support/resource_count.h"

namespace norvalis::kvf {
namespace {

using testing::designation;
using testing::KvfBuilder;
using testing::KvfTempDir;
using testing::patternBytes;
using testing::readFileBytes;
using testing::writeFileBytes;

std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const std::string& p : filesystem::directory_iterator(dir)) names.push_back(filesystem::filename(p));
  std::sort(names.begin(), names.end());
  return names;
}

// Relative and single-mode, as format 1 demands.
SectionDesignation placed(uint64_t address) {
  SectionDesignation d = designation(testing::kC0Core0, address);
  d.core_id = testing::kC0Core0;
  d.core_mode = static_cast<uint32_t>(CoreMode::Single);
  return d;
}

// One bundle on one core, which every format can hold, with an image of `imageSize` bytes.
void singleCoreModel(KvfBuilder& b, size_t imageSize, uint8_t seed) {
  b.versions(0x60000, 0x80401, HardwareVersion::Kelta2);
  b.bundle()
      .core(testing::kC0Core0)
      .input(testing::uniformInput("in", {1, 4, 8}, 0.5f, {placed(0x100)}))
      .output(testing::uniformOutput("out", {1, 1, 4}, 0.25f, {placed(0x200)}))
      .binary(patternBytes(imageSize, seed), SectionIdentifier::IMEM, {placed(0)}, 1);
}

// Puts the unnamed open out of use, as on a file system without unnamed files.
class NoUnnamedFiles {
 public:
  NoUnnamedFiles() : mSaved(AtomicOutputFile::unnamedOpen) {
    AtomicOutputFile::unnamedOpen = [](const char*, int, unsigned) {
      errno = EOPNOTSUPP;
      return -1;
    };
  }
  ~NoUnnamedFiles() { AtomicOutputFile::unnamedOpen = mSaved; }

 private:
  AtomicOutputFile::UnnamedOpen mSaved;
};

TEST(KvfSaveFile, UnnamedFileOrNamedFallback) {
  KvfTempDir dir;
  {
    AtomicOutputFile f;
    ASSERT_TRUE(f.open(dir.file("a.kvf")));
    EXPECT_TRUE(f.isUnnamed());
    EXPECT_TRUE(filesIn(dir.path()).empty());  // nothing has a name before the commit
    ASSERT_EQ(std::fputs("abc", f.file()), 1);
    ASSERT_TRUE(f.commit());
  }
  EXPECT_EQ(readFileBytes(dir.file("a.kvf")), (std::vector<uint8_t>{'a', 'b', 'c'}));
  {
    AtomicOutputFile f;  // replacing an existing file
    ASSERT_TRUE(f.open(dir.file("a.kvf")));
    ASSERT_EQ(std::fputs("xy", f.file()), 1);
    ASSERT_TRUE(f.commit());
  }
  EXPECT_EQ(readFileBytes(dir.file("a.kvf")), (std::vector<uint8_t>{'x', 'y'}));
  EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"a.kvf"});

  NoUnnamedFiles seam;
  AtomicOutputFile f;
  ASSERT_TRUE(f.open(dir.file("a.kvf")));
  EXPECT_FALSE(f.isUnnamed());
  EXPECT_EQ(filesystem::filename(f.temporaryPath()).rfind(".a.kvf.tmp" + std::to_string(getpid()) + "-", 0), 0u);
  ASSERT_EQ(std::fputs("z", f.file()), 1);
  ASSERT_TRUE(f.commit());
  EXPECT_EQ(readFileBytes(dir.file("a.kvf")), std::vector<uint8_t>{'z'});
  EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"a.kvf"});
}

// ---------------------------------------------------------------------------------
// Writes that fail part way, for every format

class KvfFailingSave : public ::testing::TestWithParam<uint32_t> {};

TEST_P(KvfFailingSave, FileSizeLimitKeepsTheOldFileAndNamesTheReason) {
  for (bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed" : "named");
    KvfTempDir payloads;
    KvfTempDir dir;
    KvfBuilder b(payloads.path());
    singleCoreModel(b, 256 * 1024, 3);
    const auto old = patternBytes(1000, 9);
    writeFileBytes(dir.file("m.kvf"), old);

    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(pipeFds[0]);
      std::optional<NoUnnamedFiles> seam;
      if (!unnamed) seam.emplace();
      std::signal(SIGXFSZ, SIG_IGN);
      struct rlimit lim {64 * 1024, 64 * 1024};
      setrlimit(RLIMIT_FSIZE, &lim);
      testing::LogCapture cap;
      const bool saved = b.save(dir.file("m.kvf"), GetParam());
      const auto errors = cap.texts(spdlog::level::err);
      const std::string first = errors.empty() ? "" : errors[0];
      (void)!write(pipeFds[1], first.data(), first.size());
      _exit(saved ? 1 : 0);
    }
    close(pipeFds[1]);
    std::string message;
    char buf[256];
    for (ssize_t n; (n = read(pipeFds[0], buf, sizeof(buf))) > 0;) message.append(buf, static_cast<size_t>(n));
    close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the save reported success";
    EXPECT_EQ(message, "Failed to write, path(" + dir.file("m.kvf") + "): File too large");
    EXPECT_EQ(readFileBytes(dir.file("m.kvf")), old);
    EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"m.kvf"});
  }
}

TEST_P(KvfFailingSave, FullDeviceNamesTheReason) {
  KvfTempDir payloads;
  KvfBuilder b(payloads.path());
  singleCoreModel(b, 256 * 1024, 3);
  testing::LogCapture cap;
  const testing::ResourceCount before({payloads.path()});
  EXPECT_FALSE(b.save("/dev/full", GetParam()));
  EXPECT_EQ(before.leftOver(), std::vector<std::string>{});
  const auto errors = cap.texts(spdlog::level::err);
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors[0], "Failed to write, path(/dev/full): No space left on device");
}

INSTANTIATE_TEST_SUITE_P(Formats, KvfFailingSave,
                         ::testing::Values(0x10002u, 0x20002u, 0x30000u, 0x40000u, 0x50000u, 0x60000u),
                         [](const auto& info) { return "Format" + std::to_string(info.param >> 16); });

// ---------------------------------------------------------------------------------
// A save killed at several points

class KvfKilledSave : public ::testing::TestWithParam<bool> {};

TEST_P(KvfKilledSave, TargetIsOldOrNewAndNoTemporaryStays) {
  const bool unnamed = GetParam();
  std::optional<NoUnnamedFiles> seam;
  if (!unnamed) seam.emplace();

  KvfTempDir payloads;
  KvfTempDir dir;
  KvfBuilder small(payloads.path());
  singleCoreModel(small, 1000, 1);
  KvfBuilder large(payloads.path());
  singleCoreModel(large, 32 << 20, 2);
  const std::string target = dir.file("m.kvf");
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(large.save(target));
  const auto saveTime = std::chrono::steady_clock::now() - start;
  const auto newBytes = readFileBytes(target);
  ASSERT_TRUE(small.save(target));
  const auto oldBytes = readFileBytes(target);

  // Kill points spread over the time one save takes; the last save is let finish.
  int sawOld = 0;
  for (double at : {0.0, 0.02, 0.05, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0, 1.2, -1.0}) {
    SCOPED_TRACE(at);
    writeFileBytes(target, oldBytes);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      spdlog::set_level(spdlog::level::off);
      _exit(large.save(target) ? 0 : 1);
    }
    if (at >= 0) {
      std::this_thread::sleep_for(std::chrono::duration_cast<std::chrono::microseconds>(saveTime * at));
      kill(pid, SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    const auto now = readFileBytes(target);
    if (at < 0) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      EXPECT_TRUE(now == newBytes);
    } else {
      EXPECT_TRUE(now == oldBytes || now == newBytes) << now.size() << " bytes";
      sawOld += now == oldBytes;
    }
    if (unnamed) {
      // An unnamed file gets a name only once it is complete, just before it is renamed over the
      // target: a kill in between leaves the whole new content under that name.
      for (const std::string& f : filesIn(dir.path())) {
        if (f != "m.kvf") {
          EXPECT_TRUE(readFileBytes(dir.file(f)) == newBytes) << f;
        }
      }
    }
    // What the killed save left is removed by the next save.
    ASSERT_TRUE(small.save(dir.file("m.kvf")));
    EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"m.kvf"});
  }
  EXPECT_GT(sawOld, 0);
}

INSTANTIATE_TEST_SUITE_P(Files, KvfKilledSave, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Unnamed" : "NamedFallback"; });

}  // namespace
}  // namespace norvalis::kvf
