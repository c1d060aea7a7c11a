/*
 * Tests the basekit file helpers: readBinaryFile into byte vectors and readTextFile into a string,
 * writeBinaryFile and writeTextFile, getFileSize and fileSizeOfStream, generateRandomString and
 * createTempDirectory. Each check covers the return value, what happens to the output argument,
 * and the exact spdlog records caught by LogCapture. The FsUtilsTest fixture gives each test a
 * private directory under /tmp. err, openFailure and isShortRead build or match the expected log
 * texts, so the table-driven tests can compare records whole.
 */
#include "basekit/fs_utils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "basekit/filesystem.h"
#include "support/log_capture.h"

namespace {

namespace bk = norvalis::basekit;
namespace fs = norvalis::filesystem;
using norvalis::testing::LogCapture;
using norvalis::testing::LogRecord;

// The expected record is at error level with the given text; the third field is left empty.
LogRecord err(const std::string& text) { return {spdlog::level::err, text, ""}; }

// This builds the message logged when a file cannot be opened, with the reason text appended after
// the quoted path.
std::string openFailure(const std::string& path, const std::string& reason) {
  return "Failed to open file \"" + path + "\": " + reason;
}

// "Failed to read <kind> fully, N != 4096" with N below 4096.
bool isShortRead(const std::string& text, const std::string& kind) {
  const std::string head = "Failed to read " + kind + " fully, ";
  const std::string tail = " != 4096";
  // The text must have at least one character between head and tail. That middle part must be all
  // digits and below 4096: "Failed to read text fully, 1024 != 4096" matches, but "..., 4096 !=
  // 4096" does not.
  if (text.size() <= head.size() + tail.size() || text.compare(0, head.size(), head) != 0 ||
      text.compare(text.size() - tail.size(), tail.size(), tail) != 0) {
    return false;
  }
  const std::string n = text.substr(head.size(), text.size() - head.size() - tail.size());
  return std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; }) && std::stol(n) < 4096;
}

class FsUtilsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vekton_fsutils_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    mDir = tmpl;
  }
  void TearDown() override {
    ::unlink(path("fifo").c_str());  // remove_all leaves FIFOs
    fs::remove_all(mDir);
  }
  std::string path(const std::string& name) const { return mDir + "/" + name; }
  void put(const std::string& name, const std::string& bytes) const {
    std::ofstream(path(name), std::ios::binary) << bytes;
  }
  std::string mDir;
};

// The readers on good and bad paths: result, output, and the exact log lines.
TEST_F(FsUtilsTest, ReadTable) {
  // The content holds a NUL, a 0xff byte and "\r\n". The length argument of 6 keeps the embedded
  // NUL, which a plain C string literal would cut off.
  const std::string bytes("a\0\xff\r\nz", 6);
  put("data.bin", bytes);
  put("empty.bin", "");
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);

  struct Case {
    std::string name;
    std::string path;
    bool ok;
    std::string content;             // on success
    std::vector<LogRecord> logged;
  };
  // The FIFO and /dev/null are refused as "Not a regular file" instead of being read.
  const std::vector<Case> cases = {
      {"regular file", path("data.bin"), true, bytes, {}},
      {"empty file", path("empty.bin"), true, "", {}},
      {"missing", path("nope"), false, "", {err(openFailure(path("nope"), "No such file or directory"))}},
      {"missing dir", path("no/such"), false, "", {err(openFailure(path("no/such"), "No such file or directory"))}},
      {"directory", mDir, false, "", {err(openFailure(mDir, "Is a directory"))}},
      {"fifo (does not block)", path("fifo"), false, "", {err(openFailure(path("fifo"), "Not a regular file"))}},
      {"char device", "/dev/null", false, "", {err(openFailure("/dev/null", "Not a regular file"))}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // On failure the uint8_t output must keep its old contents exactly.
    const std::vector<uint8_t> sentinel = {7, 7, 7};
    {
      LogCapture cap;
      std::vector<uint8_t> out = sentinel;
      EXPECT_EQ(bk::readBinaryFile(c.path, out), c.ok);
      EXPECT_EQ(out, c.ok ? std::vector<uint8_t>(c.content.begin(), c.content.end()) : sentinel);
      EXPECT_EQ(cap.records(), c.logged);
    }
    {
      LogCapture cap;
      // For the int8_t output only the success case checks the contents.
      std::vector<int8_t> out(2, 1);
      EXPECT_EQ(bk::readBinaryFile(c.path, out), c.ok);
      if (c.ok) {
        EXPECT_EQ(out, std::vector<int8_t>(c.content.begin(), c.content.end()));
      }
      EXPECT_EQ(cap.records(), c.logged);
    }
    {
      LogCapture cap;
      // On failure the string keeps "keep", so a failed read does not clear it.
      std::string out = "keep";
      EXPECT_EQ(bk::readTextFile(c.path, out), c.ok);
      EXPECT_EQ(out, c.ok ? c.content : "keep");  // text mode keeps "\r\n" and NULs
      EXPECT_EQ(cap.records(), c.logged);
    }
  }
}

// A regular file that yields fewer bytes than its size (sysfs attributes report 4096).
TEST_F(FsUtilsTest, ShortReadIsReported) {
  std::string source;
  // Each candidate must be a readable regular file whose stat size is exactly 4096, the size these
  // sysfs attributes report.
  for (const char* candidate : {"/sys/kernel/mm/transparent_hugepage/enabled", "/sys/power/state",
                                "/sys/kernel/mm/transparent_hugepage/defrag"}) {
    struct stat st;
    if (::stat(candidate, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 4096 && ::access(candidate, R_OK) == 0) {
      source = candidate;
      break;
    }
  }
  // The test is skipped when no such attribute exists on this machine.
  if (source.empty()) GTEST_SKIP() << "no sysfs attribute to read";
  std::string text;
  {
    LogCapture cap;
    ASSERT_FALSE(bk::readTextFile(source, text));
    ASSERT_EQ(cap.records().size(), 1u);
    EXPECT_EQ(cap.records()[0].level, spdlog::level::err);
    EXPECT_TRUE(isShortRead(cap.records()[0].text, "text")) << cap.records()[0].text;
  }
  // After the failed read the string's length is the reported size of 4096, not the number of
  // bytes actually read.
  EXPECT_EQ(text.size(), 4096u);
  LogCapture cap;
  std::vector<uint8_t> bytes;
  EXPECT_FALSE(bk::readBinaryFile(source, bytes));
  ASSERT_EQ(cap.records().size(), 1u);
  EXPECT_TRUE(isShortRead(cap.records()[0].text, "binary")) << cap.records()[0].text;
}

TEST_F(FsUtilsTest, WriteTable) {
  // On /dev/full both the 100000-byte write and the 3-byte write are reported as 0 bytes written.
  const std::string big(100000, 'q');  // beyond any stdio buffer
  struct Case {
    std::string name;
    std::function<bool()> write;
    bool ok;
    std::string target;                // checked when ok
    std::string content;
    std::vector<LogRecord> logged;
  };
  const std::vector<Case> cases = {
      {"binary", [&] { return bk::writeBinaryFile(path("b"), "a\0b", 3); }, true, path("b"), std::string("a\0b", 3), {}},
      {"binary size 0", [&] { return bk::writeBinaryFile(path("z"), nullptr, 0); }, true, path("z"), "", {}},
      {"text", [&] { return bk::writeTextFile(path("t"), "line\n"); }, true, path("t"), "line\n", {}},
      {"empty text", [&] { return bk::writeTextFile(path("e"), ""); }, true, path("e"), "", {}},
      {"binary, missing dir", [&] { return bk::writeBinaryFile(path("no/b"), "x", 1); }, false, "", "",
       {err(openFailure(path("no/b"), "No such file or directory"))}},
      {"text, directory", [&] { return bk::writeTextFile(mDir, "x"); }, false, "", "",
       {err(openFailure(mDir, "Is a directory"))}},
      {"binary, full device", [&] { return bk::writeBinaryFile("/dev/full", big.data(), big.size()); }, false, "",
       "", {err("Failed to write binary fully, 0 != 100000")}},
      {"small binary, full device", [&] { return bk::writeBinaryFile("/dev/full", "abc", 3); }, false, "", "",
       {err("Failed to write binary fully, 0 != 3")}},
      {"text, full device", [&] { return bk::writeTextFile("/dev/full", "hello"); }, false, "", "",
       {err("Failed to write text fully, 0 != 5")}},
      {"binary, null data", [&] { return bk::writeBinaryFile(path("n"), nullptr, 4); }, false, "", "",
       {err(openFailure(path("n"), "Invalid argument"))}},
      {"text, null text", [&] { return bk::writeTextFile(path("n"), nullptr); }, false, "", "",
       {err(openFailure(path("n"), "Invalid argument"))}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own capture, so one case's records never show up in the next.
    LogCapture cap;
    EXPECT_EQ(c.write(), c.ok);
    EXPECT_EQ(cap.records(), c.logged);
    if (c.ok) {
      std::vector<uint8_t> back;
      // The file is read back as binary, so text writes are compared byte for byte.
      ASSERT_TRUE(bk::readBinaryFile(c.target, back));
      EXPECT_EQ(std::string(back.begin(), back.end()), c.content);
    }
  }
  EXPECT_FALSE(fs::exists(path("n")));  // refused writes create nothing
}

TEST_F(FsUtilsTest, WriteTruncatesExistingFile) {
  put("f", "a much longer old content");
  // Writing shrinks the file from 25 bytes to 3, and then to 0 with an empty binary write.
  ASSERT_TRUE(bk::writeTextFile(path("f"), "new"));
  EXPECT_EQ(bk::getFileSize(path("f")), 3);
  ASSERT_TRUE(bk::writeBinaryFile(path("f"), "", 0));
  EXPECT_EQ(bk::getFileSize(path("f")), 0);
}

TEST_F(FsUtilsTest, FileSizes) {
  put("five", "12345");
  put("empty", "");
  struct Case {
    std::string path;
    long size;
    std::vector<LogRecord> logged;
  };
  // Failure gives -1 and logs the same open message that the readers log.
  const std::vector<Case> cases = {
      {path("five"), 5, {}},
      {path("empty"), 0, {}},
      {path("nope"), -1, {err(openFailure(path("nope"), "No such file or directory"))}},
      {mDir, -1, {err(openFailure(mDir, "Is a directory"))}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    LogCapture cap;
    EXPECT_EQ(bk::getFileSize(c.path), c.size);
    EXPECT_EQ(cap.records(), c.logged);
  }

  FILE* f = std::fopen(path("five").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  // The stream is at position 1 before the call, but afterwards ftell gives 0 and '1' is read
  // again. The helper leaves the stream at the start rather than where it was.
  ASSERT_EQ(std::fgetc(f), '1');
  EXPECT_EQ(bk::fileSizeOfStream(f), 5);
  EXPECT_EQ(std::ftell(f), 0);  // rewound
  EXPECT_EQ(std::fgetc(f), '1');
  std::fclose(f);
  // A null stream gives -1.
  EXPECT_EQ(bk::fileSizeOfStream(nullptr), -1);
}

TEST(RandomString, LengthAndAlphabet) {
  EXPECT_EQ(bk::generateRandomString(0), "");
  // 20000 characters are enough that all 62 characters of the alphabet are expected to occur.
  const std::string s = bk::generateRandomString(20000);
  ASSERT_EQ(s.size(), 20000u);
  const std::set<char> seen(s.begin(), s.end());
  const std::string alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  // Every character is from the alphabet, and all 62 of them occur.
  EXPECT_EQ(seen, std::set<char>(alphabet.begin(), alphabet.end()));
  EXPECT_NE(bk::generateRandomString(16), bk::generateRandomString(16));  // freshly seeded per call
}

TEST(TempDirectory, CreatesPrivateDirectory) {
  LogCapture cap;
  const std::string dir = bk::createTempDirectory("kvf_", 8);
  // The 17 characters are "/tmp/" (5), the prefix "kvf_" (4) and 8 random characters.
  ASSERT_EQ(dir.size(), 17u) << dir;
  EXPECT_EQ(dir.substr(0, 9), "/tmp/kvf_");
  EXPECT_TRUE(std::all_of(dir.begin() + 9, dir.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }))
      << dir;
  struct stat st;
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The directory is 0700 and owned by the calling user.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::getuid());
  EXPECT_TRUE(cap.records().empty());
  const std::string other = bk::createTempDirectory("kvf_", 8);
  EXPECT_NE(other, dir);
  // The directory is still empty, so remove_all counts only the directory itself.
  EXPECT_EQ(fs::remove_all(dir), 1u);
  EXPECT_EQ(fs::remove_all(other), 1u);
}

TEST(TempDirectory, ReportsFailure) {
  // n = 0 leaves one possible name, here inside a directory of this test's own: the second
  // call finds it taken 100 times.
  char own[] = "/tmp/vekton_tmpdir_XXXXXX";
  ASSERT_NE(::mkdtemp(own), nullptr);
  // The prefix is "<own directory name>/only", so the temp directory is made inside own. With n =
  // 0 its name is exactly "/tmp/" + prefix.
  const std::string prefix = fs::filename(own) + "/only";
  const std::string first = bk::createTempDirectory(prefix, 0);
  ASSERT_EQ(first, "/tmp/" + prefix);
  {
    LogCapture cap;
    EXPECT_EQ(bk::createTempDirectory(prefix, 0), "");
    // After the retries give up, exactly one error record is logged.
    EXPECT_EQ(cap.records(), std::vector<LogRecord>{err("Failed to create a temp directory.")});
  }
  EXPECT_EQ(fs::remove_all(first), 1u);

  // A failure other than an existing name is not retried and is reported.
  LogCapture cap;
  // The parent "<prefix>_missing" does not exist, so mkdir fails for a reason other than the name
  // being taken.
  EXPECT_EQ(bk::createTempDirectory(prefix + "_missing/sub_", 8), "");
  EXPECT_EQ(cap.records(), std::vector<LogRecord>{err("Failed to create a temp directory.")});
  // own is empty again by now, so the count is 1.
  EXPECT_EQ(fs::remove_all(own), 1u);
}

}  // namespace
