/*
 * String path helpers, thin wrappers over single POSIX calls, a recursive remover and a
 * one-directory iterator. The path functions only look at "/" positions and never touch the disk.
 * remove_all descends through removeAt, which works relative to open directory descriptors rather
 * than rebuilt path strings. directory_iterator keeps its DIR handle and current entry in a shared
 * Impl. Reaching the end, or failing to open, drops the Impl, and that makes the iterator equal to
 * the default-made end.
 */
#include "basekit/filesystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace norvalis::filesystem {

std::string join(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  // Only a's end is checked: b is appended as is, so join("a", "/b") gives "a//b".
  if (a.back() == '/') return a + b;
  return a + "/" + b;
}

std::string parent_path(const std::string& p) {
  const size_t pos = p.rfind('/');
  if (pos == std::string::npos) return "";
  if (pos == 0) return "/";
  // A trailing "/" is not stripped: "a/b/" gives "a/b", and filename of it gives "".
  return p.substr(0, pos);
}

std::string filename(const std::string& p) {
  const size_t pos = p.rfind('/');
  if (pos == std::string::npos) return p;
  return p.substr(pos + 1);
}

bool is_absolute(const std::string& p) { return !p.empty() && p[0] == '/'; }

bool is_relative(const std::string& p) { return !is_absolute(p); }

std::string current_path() {
  char buffer[1024];
  // getcwd also fails when the path needs more than the buffer, so a deep working directory gives
  // "" and absolute() then returns p unchanged through join's empty-a rule.
  if (::getcwd(buffer, sizeof(buffer)) == nullptr) return "";
  return buffer;
}

std::string absolute(const std::string& p) {
  if (is_absolute(p)) return p;
  return join(current_path(), p);
}

bool exists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }

bool is_directory(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_file(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string temp_directory_path() { return "/tmp"; }

bool remove(const std::string& p) { return std::remove(p.c_str()) == 0; }

namespace {

// Removes `name` relative to the directory `parent`. Links are never followed: the
// entry's own type decides (lstat semantics), and directories are opened with
// O_NOFOLLOW so that one swapped for a link meanwhile is not descended into. Plain system
// calls over a buffer on the stack: removing needs no memory, so a caller that has run out
// of it still removes what it made.
std::uintmax_t removeAt(int parent, const char* name) {
  struct stat st;
  // An entry that has vanished or cannot be examined counts as nothing removed.
  if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
  if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) return ::unlinkat(parent, name, 0) == 0 ? 1 : 0;
  // FIFOs, sockets and devices are left in place and count 0.
  if (!S_ISDIR(st.st_mode)) return 0;
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  std::uintmax_t count = 0;
  alignas(dirent64) char entries[2048];
  for (;;) {
    // 0 is the end of the listing and a negative value an error; both fall through to the rmdir,
    // which fails while entries remain.
    const ssize_t n = ::getdents64(fd, entries, sizeof(entries));
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
      // A zero record length would never advance `at`, so the batch is abandoned instead of
      // looping forever.
      if (entry->d_reclen == 0) break;
      at += entry->d_reclen;
      if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
      // Recursion depth follows directory depth, each level holding its own buffer and one open
      // descriptor.
      count += removeAt(fd, entry->d_name);
    }
  }
  ::close(fd);
  // The directory is counted only when rmdir succeeds; if a child stayed, the count covers just
  // the children removed.
  if (::unlinkat(parent, name, AT_REMOVEDIR) == 0) ++count;
  return count;
}

}  // namespace

std::uintmax_t remove_all(const std::string& p) { return removeAt(AT_FDCWD, p.c_str()); }

int rename(const std::string& from, const std::string& to) {
  return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : -1;
}

bool create_directory(const std::string& p) { return ::mkdir(p.c_str(), 0775) == 0; }

struct directory_iterator::Impl {
  std::string dir;
  std::string current;
  DIR* handle = nullptr;

  explicit Impl(const std::string& d) : dir(d), handle(::opendir(d.c_str())) {}
  ~Impl() {
    if (handle != nullptr) ::closedir(handle);
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  void advance() {
    if (handle == nullptr) return;
    // readdir returns null both at the end and on error, so both end the walk.
    while (const dirent* entry = ::readdir(handle)) {
      if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
      current = join(dir, entry->d_name);
      return;
    }
    ::closedir(handle);
    handle = nullptr;
    current.clear();
  }
};

directory_iterator::directory_iterator(const std::string& dir) : mImpl(std::make_shared<Impl>(dir)) {
  mImpl->advance();
  // An empty or unopenable directory yields an end iterator at once.
  if (mImpl->handle == nullptr) mImpl.reset();
}

const std::string& directory_iterator::operator*() const { return mImpl->current; }

const std::string* directory_iterator::operator->() const { return &mImpl->current; }

directory_iterator& directory_iterator::operator++() {
  if (mImpl) {
    mImpl->advance();
    if (mImpl->handle == nullptr) mImpl.reset();
  }
  return *this;
}

bool directory_iterator::operator==(const directory_iterator& other) const {
  // Two ended iterators are equal; an ended and a live one never are.
  if (!mImpl || !other.mImpl) return !mImpl && !other.mImpl;
  // Live iterators compare by current path only.
  return mImpl->current == other.mImpl->current;
}

}  // namespace norvalis::filesystem
