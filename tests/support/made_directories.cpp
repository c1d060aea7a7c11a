#include "support/made_directories.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

namespace norvalis::testing {
namespace {

std::mutex gMutex;
std::vector<std::string>* gRecorder = nullptr;  // guarded by gMutex

}  // namespace

MadeDirectories::MadeDirectories() {
  std::lock_guard<std::mutex> lock(gMutex);
  if (gRecorder != nullptr) std::abort();  // one recorder at a time
  gRecorder = &mPaths;
}

MadeDirectories::~MadeDirectories() {
  std::lock_guard<std::mutex> lock(gMutex);
  gRecorder = nullptr;
}

std::vector<std::string> MadeDirectories::paths() const {
  std::lock_guard<std::mutex> lock(gMutex);
  return mPaths;
}

}  // namespace norvalis::testing

extern "C" int mkdir(const char* path, mode_t mode) {
  const int rc = static_cast<int>(::syscall(SYS_mkdirat, AT_FDCWD, path, mode));
  if (rc == 0) {
    std::lock_guard<std::mutex> lock(norvalis::testing::gMutex);
    if (norvalis::testing::gRecorder != nullptr) norvalis::testing::gRecorder->emplace_back(path);
  }
  return rc;
}
