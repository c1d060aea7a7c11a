#pragma once

// The directories this process makes while a recorder lives, so that a test checks what it
// made itself and never a listing of a shared place such as /tmp.

#include <string>
#include <vector>

namespace norvalis::testing {

// One recorder at a time. A test program that uses it has its own mkdir, which the libraries
// linked into it call in place of the C library's: it makes the directory with the system
// call and, when that succeeded, records the path it was given; recording allocates nothing,
// so a test may record while its allocations fail (up to 64 paths of 255 characters).
class MadeDirectories {
 public:
  MadeDirectories();
  ~MadeDirectories();
  MadeDirectories(const MadeDirectories&) = delete;
  MadeDirectories& operator=(const MadeDirectories&) = delete;

  // The paths made so far, in order.
  std::vector<std::string> paths() const;
};

}  // namespace norvalis::testing
