#pragma once

// Paths that are not regular files, for the tests that readers refuse them at once: a
// FIFO with no writer (a blocking open would never return), a directory, a socket, a
// device that never ends and a symbolic link to the FIFO.

#include <string>
#include <vector>

namespace norvalis::testing {

struct SpecialFile {
  std::string name;
  std::string path;
};

class SpecialFiles {
 public:
  // Creates them in `dir`, which must exist.
  explicit SpecialFiles(const std::string& dir);
  ~SpecialFiles();
  SpecialFiles(const SpecialFiles&) = delete;
  SpecialFiles& operator=(const SpecialFiles&) = delete;

  const std::vector<SpecialFile>& all() const { return mFiles; }

 private:
  std::vector<SpecialFile> mFiles;
  int mSocket = -1;
};

}  // namespace norvalis::testing
