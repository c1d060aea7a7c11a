#pragma once

// The seam between the device code and the operating system. Production code uses the
// libc-backed instances; tests hand in fakes (a scripted kernel driver, a virtual clock).

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace norvalis {

// System calls of the chip's device node, plus the environment lookup of the device code.
class SysCalls {
 public:
  virtual ~SysCalls() = default;

  virtual int open(const char* path, int flags);
  virtual int close(int fd);
  // `arg` is null for requests that take no argument.
  virtual int ioctl(int fd, unsigned long request, void* arg);
  virtual void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset);
  virtual int munmap(void* addr, size_t length);
  virtual ssize_t pread(int fd, void* buf, size_t count, off_t offset);
  virtual ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset);
  // Read on every call; null when the variable is not set.
  virtual const char* getenv(const char* name);
};

// The process-wide libc forwarder.
SysCalls& libcSysCalls();

// Time source and sleeps of the device code. Time is the steady clock in nanoseconds.
class DeviceClock {
 public:
  virtual ~DeviceClock() = default;

  virtual int64_t nowNs();
  // Sleeps `ns` nanoseconds (nothing for ns <= 0), resuming after interruptions.
  virtual void sleepNs(int64_t ns);
  // How late a sleep of the calling thread may end: its timer slack, in nanoseconds.
  virtual int64_t timerSlackNs();
};

// Sets the calling thread's timer slack (the runtime's own threads use kRuntimeTimerSlackNs).
void setThreadTimerSlack(int64_t ns);
inline constexpr int64_t kRuntimeTimerSlackNs = 1000;

// The process-wide steady clock with nanosleep.
DeviceClock& steadyDeviceClock();

}  // namespace norvalis
