/*
 * Records each path that this program's own mkdir made successfully, into a single registered
 * MadeDirectories. The constructor reserves every slot up front and registers under a global
 * mutex, aborting if another recorder is already registered. mkdir issues the mkdirat system call
 * and, when it succeeds, calls record while holding that mutex. paths returns the filled slots,
 * followed by a single kUnrecorded entry once more than kSlots paths have been made.
 */
#include "support/made_directories.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace norvalis::testing {
namespace {

std::mutex gMutex;
MadeDirectories* gRecorder = nullptr;  // guarded by gMutex

}  // namespace

MadeDirectories::MadeDirectories() : mSlots(kSlots) {
  for (std::string& slot : mSlots) slot.reserve(PATH_MAX);
  std::lock_guard<std::mutex> lock(gMutex);
  if (gRecorder != nullptr) std::abort();  // one recorder at a time
  gRecorder = this;
}

MadeDirectories::~MadeDirectories() {
  std::lock_guard<std::mutex> lock(gMutex);
  gRecorder = nullptr;
}

std::vector<std::string> MadeDirectories::paths() const {
  std::lock_guard<std::mutex> lock(gMutex);
  std::vector<std::string> out(mSlots.begin(), mSlots.begin() + static_cast<std::ptrdiff_t>(std::min(mCount, kSlots)));
  if (mCount > kSlots) out.emplace_back(kUnrecorded);
  return out;
}

void MadeDirectories::record(const char* path) noexcept {
  if (mCount < kSlots) {
    const size_t n = std::strlen(path);
    // Truncates to PATH_MAX - 1 bytes, so assign stays within the capacity reserved in the
    // constructor and never reallocates.
    mSlots[mCount].assign(path, n < PATH_MAX ? n : PATH_MAX - 1);
  }
  ++mCount;
}

}  // namespace norvalis::testing

extern "C" int mkdir(const char* path, mode_t mode) {
  // Goes straight to the system call, with AT_FDCWD so relative paths resolve as mkdir's do,
  // rather than through any library mkdir.
  const int rc = static_cast<int>(::syscall(SYS_mkdirat, AT_FDCWD, path, mode));
  if (rc == 0) {
    std::lock_guard<std::mutex> lock(norvalis::testing::gMutex);
    if (norvalis::testing::gRecorder != nullptr) norvalis::testing::gRecorder->record(path);
  }
  return rc;
}
