#pragma once

// Caps the size of the files this process writes (RLIMIT_FSIZE) while it lives, with SIGXFSZ
// ignored, so that a write past the cap fails (EFBIG, or a short count) instead of ending the
// process. Restores the limit and the signal's handler when destroyed.

#include <sys/resource.h>

#include <csignal>

namespace norvalis::testing {

class FileSizeCap {
 public:
  explicit FileSizeCap(rlim_t bytes);
  ~FileSizeCap();
  FileSizeCap(const FileSizeCap&) = delete;
  FileSizeCap& operator=(const FileSizeCap&) = delete;

  // Whether the cap is in force.
  bool set() const { return mSet; }

 private:
  struct rlimit mSaved {};
  void (*mHandler)(int) = SIG_DFL;
  bool mSet = false;
};

}  // namespace norvalis::testing
