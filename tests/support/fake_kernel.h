#pragma once

// An in-process stand-in for the chip's kernel driver behind the SysCalls seam: it scripts
// ioctl answers, keeps sparse device memory and the two register windows, and logs every
// request with its argument bytes.

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vekton/device/kelta.h"
#include "vekton/device/syscalls.h"

namespace norvalis::testing {

class FakeKernel : public SysCalls {
 public:
  struct Answer {
    int ret = 0;
    int err = 0;
  };
  // A pread/pwrite answer: ret >= 0 moves min(ret, count) bytes; ret < 0 fails with err.
  struct TransferAnswer {
    ssize_t ret = 0;
    int err = 0;
  };
  struct IoctlCall {
    int fd;
    unsigned long request;
    std::vector<uint8_t> arg;  // the argument's bytes as handed in (size from the request)
  };
  struct MmapCall {
    size_t length;
    int prot;
    int flags;
    int fd;
    off_t offset;
  };
  struct TransferCall {
    bool write;
    int fd;
    uint64_t address;
    size_t count;
  };

  FakeKernel();

  // Configuration (set before the device is opened).
  std::set<std::string> nodes{"/dev/kelta0"};
  int openErrno = ENOENT;
  DeviceInfo deviceInfo;
  std::optional<int> deviceInfoAnswer;  // when set, the request fails with this errno
  int driverVersion = 256;
  bool driverVersionFails = false;
  int interruptModeValue = 1;  // 0 interrupt mode, positive polling
  bool interruptModeFails = false;
  bool failNpuMap = false;
  bool failPrciMap = false;
  std::vector<CoreId> busyCores;  // probes of these fail with EBUSY

  // Queued answers for a request, taking precedence over the defaults above (default 0).
  void script(unsigned long request, Answer answer);
  void scriptPread(TransferAnswer answer);
  void scriptPwrite(TransferAnswer answer);
  void setEnv(const std::string& name, const std::string& value);
  void unsetEnv(const std::string& name);

  // Device memory (unwritten bytes read as 0).
  void poke(uint64_t address, const void* data, size_t size);
  std::vector<uint8_t> peek(uint64_t address, size_t size) const;

  // The register windows by device address.
  uint32_t npuReg(uint64_t address) const;
  void setNpuReg(uint64_t address, uint32_t value);
  uint32_t prciReg(uint64_t address) const;
  void setPrciReg(uint64_t address, uint32_t value);
  const void* npuWindow() const { return mNpu.data(); }
  const void* prciWindow() const { return mPrci.data(); }

  // Logs.
  std::vector<std::string> openedPaths() const;
  std::vector<int> openFlags() const;
  std::vector<IoctlCall> ioctls() const;
  std::vector<IoctlCall> ioctlsOf(unsigned long request) const;
  std::vector<MmapCall> mmaps() const;
  std::vector<std::pair<const void*, size_t>> munmaps() const;
  std::vector<int> closed() const;
  std::vector<TransferCall> transfers() const;
  void clearLogs();

  // SysCalls.
  int open(const char* path, int flags) override;
  int close(int fd) override;
  int ioctl(int fd, unsigned long request, void* arg) override;
  void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) override;
  int munmap(void* addr, size_t length) override;
  ssize_t pread(int fd, void* buf, size_t count, off_t offset) override;
  ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) override;
  const char* getenv(const char* name) override;

 private:
  static constexpr uint64_t kPage = 4096;
  int answer(int ret, int err);
  std::optional<TransferAnswer> nextTransferAnswer(std::deque<TransferAnswer>& queue);
  uint8_t* pageOf(uint64_t address);

  mutable std::mutex mMutex;
  std::map<unsigned long, std::deque<Answer>> mScripts;
  std::deque<TransferAnswer> mPreadScript;
  std::deque<TransferAnswer> mPwriteScript;
  std::map<std::string, std::string> mEnv;
  std::map<uint64_t, std::vector<uint8_t>> mPages;
  std::vector<uint32_t> mNpu;
  std::vector<uint32_t> mPrci;
  int mNextFd = 100;
  std::set<int> mOpenFds;

  std::vector<std::string> mOpenedPaths;
  std::vector<int> mOpenFlags;
  std::vector<IoctlCall> mIoctls;
  std::vector<MmapCall> mMmaps;
  std::vector<std::pair<const void*, size_t>> mMunmaps;
  std::vector<int> mClosed;
  std::vector<TransferCall> mTransfers;
};

}  // namespace norvalis::testing
