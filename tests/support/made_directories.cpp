#include "support/made_directories.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace norvalis::testing {
namespace {

// Recorded without allocating, so that a test may run out of memory while it records.
constexpr size_t kMaxPaths = 64;
constexpr size_t kMaxPathLength = 256;

std::mutex gMutex;
bool gRecording = false;  // guarded by gMutex, as the slots
std::array<std::array<char, kMaxPathLength>, kMaxPaths> gSlots;
size_t gCount = 0;

}  // namespace

MadeDirectories::MadeDirectories() {
  std::lock_guard<std::mutex> lock(gMutex);
  if (gRecording) std::abort();  // one recorder at a time
  gRecording = true;
  gCount = 0;
}

MadeDirectories::~MadeDirectories() {
  std::lock_guard<std::mutex> lock(gMutex);
  gRecording = false;
}

std::vector<std::string> MadeDirectories::paths() const {
  std::lock_guard<std::mutex> lock(gMutex);
  std::vector<std::string> out;
  for (size_t i = 0; i < gCount; ++i) out.emplace_back(gSlots[i].data());
  return out;
}

}  // namespace norvalis::testing

extern "C" int mkdir(const char* path, mode_t mode) {
  using namespace norvalis::testing;
  const int rc = static_cast<int>(::syscall(SYS_mkdirat, AT_FDCWD, path, mode));
  if (rc == 0) {
    std::lock_guard<std::mutex> lock(gMutex);
    if (gRecording) {
      if (gCount == kMaxPaths || std::strlen(path) >= kMaxPathLength) {
        std::fprintf(stderr, "MadeDirectories: more directories or a longer path than it can record: %s\n", path);
        std::abort();
      }
      std::snprintf(gSlots[gCount++].data(), kMaxPathLength, "%s", path);
    }
  }
  return rc;
}
