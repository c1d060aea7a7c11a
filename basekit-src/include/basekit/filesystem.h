#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>

// Paths as plain strings with "/" as the only separator, over the POSIX file calls.
// Nothing here throws for a file-system error or logs; results report failures.
namespace norvalis::filesystem {

// a + "/" + b; no "/" is added when a is empty or already ends with one.
std::string join(const std::string& a, const std::string& b);
// Text before the last "/"; "/" for "/x"; "" when there is no "/".
std::string parent_path(const std::string& p);
// Text after the last "/"; all of p when there is none.
std::string filename(const std::string& p);
bool is_absolute(const std::string& p);
bool is_relative(const std::string& p);

// Working directory, "" when it cannot be had in 1024 bytes.
std::string current_path();
// p when absolute, else join(current_path(), p); nothing is resolved.
std::string absolute(const std::string& p);
bool exists(const std::string& p);
bool is_directory(const std::string& p);  // follows symbolic links
bool is_regular_file(const std::string& p);  // follows symbolic links
// Always "/tmp".
std::string temp_directory_path();
// A file or an empty directory.
bool remove(const std::string& p);
// Removes p and everything below it; returns the number of entries removed.
// Symbolic links are removed themselves, never followed.
std::uintmax_t remove_all(const std::string& p);
// 0 on success, -1 on failure.
int rename(const std::string& from, const std::string& to);
// Mode 0775 before the umask; false also when p exists.
bool create_directory(const std::string& p);

// Walks the entries of one directory (without "." and ".."), yielding full paths.
// Copies share their position; the default-made iterator is the end.
class directory_iterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = std::string;
  using difference_type = std::ptrdiff_t;
  using pointer = const std::string*;
  using reference = const std::string&;

  directory_iterator() = default;
  explicit directory_iterator(const std::string& dir);

  const std::string& operator*() const;
  const std::string* operator->() const;
  directory_iterator& operator++();

  bool operator==(const directory_iterator& other) const;
  bool operator!=(const directory_iterator& other) const { return !(*this == other); }

  struct Impl;

 private:
  std::shared_ptr<Impl> mImpl;
};

inline directory_iterator begin(directory_iterator it) { return it; }
inline directory_iterator end(const directory_iterator&) { return directory_iterator(); }

}  // namespace norvalis::filesystem
