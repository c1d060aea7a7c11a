/*
 * Tests the norvalis::filesystem helpers: first the pure string functions on paths, then, in a
 * fixture that makes a fresh directory under /tmp for each test and removes it afterwards, the
 * working-directory queries, the existence and type queries through symlinks, directory creation,
 * removal and rename, remove_all's counts and its handling of links, and the directory iterator's
 * copy and move rules. The fixture's path() and touch() build names under mDir and write small
 * files there, so every test stays inside its own directory.
 */
#include "basekit/filesystem.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>
#include <utility>

namespace {

namespace fs = norvalis::filesystem;

TEST(FilesystemPath, TextFunctions) {
  struct JoinCase {
    const char* a;
    const char* b;
    const char* joined;
  };
  // An empty first part gives the second part alone, and a trailing slash on the first part is not
  // doubled. An empty second part leaves a trailing slash, and a leading slash on the second part
  // is kept, so "a" + "/b" gives "a//b".
  for (const JoinCase& c : {JoinCase{"", "a", "a"}, JoinCase{"/", "a", "/a"}, JoinCase{"/tmp", "a", "/tmp/a"},
                            JoinCase{"/tmp/", "a", "/tmp/a"}, JoinCase{"a", "", "a/"}, JoinCase{"a", "/b", "a//b"},
                            JoinCase{"a/b", "c/d", "a/b/c/d"}}) {
    EXPECT_EQ(fs::join(c.a, c.b), c.joined) << c.a << " + " << c.b;
  }
  struct SplitCase {
    const char* p;
    const char* parent;
    const char* name;
    bool absolute;
  };
  // A trailing slash makes the filename empty and the parent the path without that slash. "/" is
  // its own parent, and "" is relative with an empty parent and name.
  for (const SplitCase& c : {SplitCase{"/a/b", "/a", "b", true}, SplitCase{"/a", "/", "a", true},
                             SplitCase{"a", "", "a", false}, SplitCase{"a/b/", "a/b", "", false},
                             SplitCase{"a/", "a", "", false}, SplitCase{"/", "/", "", true},
                             SplitCase{"", "", "", false}}) {
    EXPECT_EQ(fs::parent_path(c.p), c.parent) << c.p;
    EXPECT_EQ(fs::filename(c.p), c.name) << c.p;
    EXPECT_EQ(fs::is_absolute(c.p), c.absolute) << c.p;
    EXPECT_EQ(fs::is_relative(c.p), !c.absolute) << c.p;
  }
  EXPECT_EQ(fs::temp_directory_path(), "/tmp");
}

class FilesystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vekton_fs_XXXXXX";
    // mkdtemp writes the chosen name into tmpl in place. If it fails, the ASSERT leaves SetUp
    // before mDir is set.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    mDir = tmpl;
  }
  void TearDown() override {
    // mDir stays empty when SetUp failed, so remove_all is never called on an empty path.
    if (!mDir.empty()) fs::remove_all(mDir);
  }
  std::string path(const std::string& name) const { return mDir + "/" + name; }
  void touch(const std::string& name, const std::string& bytes = "x") const {
    // The temporary stream is flushed and closed at the end of the statement, so the file holds
    // its bytes when touch returns.
    std::ofstream(path(name), std::ios::binary) << bytes;
  }
  std::string mDir;
};

TEST_F(FilesystemTest, WorkingDirectory) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof(cwd)), nullptr);
  EXPECT_EQ(fs::current_path(), cwd);
  // absolute only prefixes the working directory onto a relative path.
  EXPECT_EQ(fs::absolute("x/y"), std::string(cwd) + "/x/y");
  EXPECT_EQ(fs::absolute("/x/../y"), "/x/../y");  // nothing resolved

  // A working directory whose path needs more than 1023 bytes gives "".
  std::string deep = mDir;
  // Each level adds 101 bytes. Starting from the 21-byte mDir, ten levels reach 1031 and the
  // eleventh reaches 1132, past both 1100 and the 1023-byte limit. Each component is 100 bytes, so
  // every single mkdir takes a short name.
  while (deep.size() < 1100) {
    deep += "/" + std::string(100, 'd');
    ASSERT_EQ(::mkdir(deep.c_str(), 0700), 0);
  }
  // The test returns to cwd before checking anything, so a failed EXPECT does not leave the
  // process inside the tree that TearDown removes.
  ASSERT_EQ(::chdir(deep.c_str()), 0);
  const std::string inDeep = fs::current_path();
  ASSERT_EQ(::chdir(cwd), 0);
  EXPECT_EQ(inDeep, "");
}

TEST_F(FilesystemTest, Queries) {
  touch("file");
  ASSERT_EQ(::mkdir(path("dir").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(path("file").c_str(), path("link_file").c_str()), 0);
  ASSERT_EQ(::symlink(path("dir").c_str(), path("link_dir").c_str()), 0);
  ASSERT_EQ(::symlink(path("gone").c_str(), path("dangling").c_str()), 0);
  struct Case {
    std::string name;
    bool exists, isDir, isFile;
  };
  // The queries follow links: a link reports its target's kind, and a dangling link reports that
  // nothing exists.
  for (const Case& c : {Case{"file", true, false, true}, Case{"dir", true, true, false},
                        Case{"link_file", true, false, true}, Case{"link_dir", true, true, false},
                        Case{"dangling", false, false, false}, Case{"missing", false, false, false}}) {
    EXPECT_EQ(fs::exists(path(c.name)), c.exists) << c.name;
    EXPECT_EQ(fs::is_directory(path(c.name)), c.isDir) << c.name;
    EXPECT_EQ(fs::is_regular_file(path(c.name)), c.isFile) << c.name;
  }
  EXPECT_FALSE(fs::exists(""));
}

TEST_F(FilesystemTest, CreateRemoveRename) {
  // umask can only be read by setting it, so it is set to 0 and restored at once. The 0775 mode
  // that create_directory requests is then filtered by that mask.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_TRUE(fs::create_directory(path("d")));
  struct stat st;
  ASSERT_EQ(::stat(path("d").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0775u & ~mask);
  EXPECT_FALSE(fs::create_directory(path("d")));     // exists
  // Missing parents are not created.
  EXPECT_FALSE(fs::create_directory(path("x/y")));   // no parent

  touch("d/f");
  EXPECT_FALSE(fs::remove(path("d")));  // not empty
  EXPECT_EQ(fs::rename(path("d/f"), path("g")), 0);
  EXPECT_TRUE(fs::exists(path("g")));
  EXPECT_EQ(fs::rename(path("d/f"), path("h")), -1);
  EXPECT_TRUE(fs::remove(path("g")));
  EXPECT_TRUE(fs::remove(path("d")));
  EXPECT_FALSE(fs::remove(path("d")));
}

TEST_F(FilesystemTest, RemoveAllCountsWhatItRemoves) {
  // A missing path removes nothing and counts 0.
  EXPECT_EQ(fs::remove_all(path("missing")), 0u);

  ASSERT_TRUE(fs::create_directory(path("tree")));
  touch("tree/a");
  touch("tree/b");
  ASSERT_TRUE(fs::create_directory(path("tree/empty")));
  // The count of 4 is a, b, empty and tree itself, so the path passed in is counted too.
  EXPECT_EQ(fs::remove_all(path("tree")), 4u);
  EXPECT_FALSE(fs::exists(path("tree")));

  touch("single");
  EXPECT_EQ(fs::remove_all(path("single")), 1u);

  // Nested levels.
  ASSERT_TRUE(fs::create_directory(path("n")));
  ASSERT_TRUE(fs::create_directory(path("n/1")));
  ASSERT_TRUE(fs::create_directory(path("n/1/2")));
  touch("n/1/2/f");
  touch("n/1/g");
  // The 5 entries are n, 1, 2, f and g.
  EXPECT_EQ(fs::remove_all(path("n")), 5u);

  // More entries than one read of a directory returns, of every kind, at two levels: files,
  // empty and full subdirectories, links; each is removed and counted once.
  ASSERT_TRUE(fs::create_directory(path("wide")));
  const std::string longName(60, 'x');
  // made starts at 1 for "wide". Only i with i % 6 == 2 gets 40 files, which is 25 directories, so
  // made = 1 + 150 + 25 * 40 = 1151.
  size_t made = 1;
  for (int i = 0; i < 150; ++i) {
    const std::string name = "wide/" + longName + std::to_string(i);
    if (i % 3 == 0) {
      touch(name);
    } else if (i % 3 == 1) {
      // "single" was removed above, so these links dangle, and removing them must not try to
      // follow them.
      ASSERT_EQ(::symlink(path("single").c_str(), path(name).c_str()), 0);
    } else {
      ASSERT_TRUE(fs::create_directory(path(name)));
      if (i % 2 == 0) {
        for (int j = 0; j < 40; ++j) touch(name + "/" + longName + std::to_string(j));
        made += 40;
      }
    }
    ++made;
  }
  EXPECT_EQ(fs::remove_all(path("wide")), made);
  EXPECT_FALSE(fs::exists(path("wide")));

  // A FIFO is neither a file nor a directory: it stays, and so does its directory.
  ASSERT_TRUE(fs::create_directory(path("p")));
  ASSERT_EQ(::mkfifo(path("p/fifo").c_str(), 0600), 0);
  touch("p/f");
  // Only p/f is counted. The FIFO stays, so p is not empty and stays too.
  EXPECT_EQ(fs::remove_all(path("p")), 1u);
  EXPECT_TRUE(fs::exists(path("p/fifo")));
  ::unlink(path("p/fifo").c_str());
}

// Links inside the tree, or the given path itself being a link, are removed as links;
// nothing outside the tree is touched.
TEST_F(FilesystemTest, RemoveAllNeverFollowsLinks) {
  ASSERT_TRUE(fs::create_directory(path("outside")));
  touch("outside/keep");
  touch("outside_file");
  ASSERT_TRUE(fs::create_directory(path("tree")));
  touch("tree/own");
  ASSERT_EQ(::symlink(path("outside").c_str(), path("tree/to_dir").c_str()), 0);
  ASSERT_EQ(::symlink(path("outside_file").c_str(), path("tree/to_file").c_str()), 0);
  // The third link points outside the tree at an absolute path that does not exist.
  ASSERT_EQ(::symlink("/nonexistent", path("tree/dangling").c_str()), 0);
  EXPECT_EQ(fs::remove_all(path("tree")), 5u);  // own, three links, tree
  EXPECT_FALSE(fs::exists(path("tree")));
  EXPECT_TRUE(fs::exists(path("outside/keep")));
  EXPECT_TRUE(fs::exists(path("outside_file")));

  ASSERT_EQ(::symlink(path("outside").c_str(), path("root_link").c_str()), 0);
  // The link itself is removed and counted as 1, and the directory it points at is left alone.
  EXPECT_EQ(fs::remove_all(path("root_link")), 1u);
  struct stat st;
  // lstat inspects the link itself; stat would look at the surviving target.
  EXPECT_NE(::lstat(path("root_link").c_str(), &st), 0);
  EXPECT_TRUE(fs::exists(path("outside/keep")));
}

TEST_F(FilesystemTest, DirectoryIterator) {
  const fs::directory_iterator end;
  // Both an empty directory and a missing path give an iterator equal to the default-constructed
  // end.
  EXPECT_TRUE(fs::directory_iterator(mDir) == end);  // empty
  EXPECT_TRUE(fs::directory_iterator(path("missing")) == end);
  EXPECT_TRUE(end == fs::directory_iterator());

  touch("a");
  touch("b");
  ASSERT_TRUE(fs::create_directory(path("c")));
  std::set<std::string> seen;
  int steps = 0;
  // The steps bound stops a walk that never reaches end. The seen set shows that entries are full
  // paths under mDir and that "." and ".." are not listed.
  for (fs::directory_iterator it(mDir); it != end; ++it) {
    seen.insert(*it);
    // operator-> reaches the same string that operator* returns.
    EXPECT_EQ(it->size(), (*it).size());
    ASSERT_LT(++steps, 10);
  }
  EXPECT_EQ(seen, (std::set<std::string>{path("a"), path("b"), path("c")}));

  // Range form.
  std::set<std::string> ranged;
  for (const std::string& p : fs::directory_iterator(mDir)) ranged.insert(p);
  EXPECT_EQ(ranged, seen);

  // Copies share the position; equality compares the current entry.
  fs::directory_iterator first(mDir);
  fs::directory_iterator copy = first;
  EXPECT_TRUE(copy == first);
  const std::string at = *first;
  ++copy;
  EXPECT_NE(*first, at);
  EXPECT_TRUE(copy == first);
  EXPECT_TRUE(first != end);
  fs::directory_iterator other(mDir);  // a separate walk, at its first entry
  EXPECT_EQ(*other, at);
  // other is a separate walk still at the first entry, while first has moved one step, so they
  // differ.
  EXPECT_TRUE(other != first);
  // With three entries and copy already one step in, two more steps pass the last entry and reach
  // end.
  ++copy;
  ++copy;
  // The copy that ran out released its state; the other still holds the finished one.
  EXPECT_TRUE(copy == end);
  // first still holds the finished walk, and dereferencing it gives "".
  EXPECT_EQ(*first, "");

  // Moving leaves the source at the end.
  fs::directory_iterator moved = std::move(other);
  // After the move, the source compares equal to end.
  EXPECT_TRUE(other == end);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(*moved, at);
}

}  // namespace
