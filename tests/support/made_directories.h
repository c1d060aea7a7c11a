#pragma once

// The directories this process makes while a recorder lives, so that a test checks what it
// made itself and never a listing of a shared place such as /tmp.

#include <string>
#include <vector>

namespace norvalis::testing {

// One recorder at a time. A test program that uses it has its own mkdir, which the libraries
// linked into it call in place of the C library's: it makes the directory with the system
// call and, when that succeeded, records the path it was given.
class MadeDirectories {
 public:
  MadeDirectories();
  ~MadeDirectories();
  MadeDirectories(const MadeDirectories&) = delete;
  MadeDirectories& operator=(const MadeDirectories&) = delete;

  // The paths made so far, in order.
  std::vector<std::string> paths() const;

  // Records a path; called by mkdir with the recorders' lock held. Allocates nothing, so a
  // test may make allocations fail while directories are made.
  void record(const char* path) noexcept;

 private:
  // Room made beforehand for the paths: kSlots of up to PATH_MAX bytes each. A path beyond
  // them is listed as kUnrecorded.
  static constexpr size_t kSlots = 64;
  std::vector<std::string> mSlots;
  size_t mCount = 0;
};

// What paths() lists for a directory made beyond the recorder's room.
inline constexpr const char* kUnrecorded = "<a directory beyond the recorder's room>";

}  // namespace norvalis::testing
