/*
 * Backs the device code's operating-system seam with libc: each SysCalls method passes its
 * arguments to the call of the same name and returns that call's result. DeviceClock reads the
 * steady clock in nanoseconds, sleeps with nanosleep and reads the thread's timer slack through
 * prctl. libcSysCalls and steadyDeviceClock each hand out one heap instance.
 */
#include "vekton/device/syscalls.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>

namespace norvalis {

int SysCalls::open(const char* path, int flags) { return ::open(path, flags); }

int SysCalls::close(int fd) { return ::close(fd); }

int SysCalls::ioctl(int fd, unsigned long request, void* arg) { return ::ioctl(fd, request, arg); }

void* SysCalls::mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  return ::mmap(addr, length, prot, flags, fd, offset);
}

int SysCalls::munmap(void* addr, size_t length) { return ::munmap(addr, length); }

ssize_t SysCalls::pread(int fd, void* buf, size_t count, off_t offset) {
  return ::pread(fd, buf, count, offset);
}

ssize_t SysCalls::pwrite(int fd, const void* buf, size_t count, off_t offset) {
  return ::pwrite(fd, buf, count, offset);
}

const char* SysCalls::getenv(const char* name) { return std::getenv(name); }

// The two defaults are never destroyed: the library's threads may still use them while the
// program exits.
SysCalls& libcSysCalls() {
  static SysCalls& instance = *new SysCalls();
  return instance;
}

int64_t DeviceClock::nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void DeviceClock::sleepNs(int64_t ns) {
  if (ns <= 0) return;
  // Splits into seconds and nanoseconds, so 1500000000 ns gives {1, 500000000}. After EINTR, the
  // loop resumes with the time left in rem.
  timespec req{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  timespec rem{};
  while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

int64_t DeviceClock::timerSlackNs() {
  const int slack = ::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
  // A failed prctl returns -1, which is reported as no slack.
  return slack < 0 ? 0 : slack;
}

void setThreadTimerSlack(int64_t ns) {
  // Zero or negative requests leave the slack unchanged, and a failure is ignored.
  if (ns > 0) (void)::prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(ns), 0, 0, 0);
}

DeviceClock& steadyDeviceClock() {
  static DeviceClock& instance = *new DeviceClock();
  return instance;
}

}  // namespace norvalis
