/*
 * Implements the fake driver behind the SysCalls interface. open hands out descriptors counting up
 * from 100 for paths listed in nodes, and ioctl, mmap, pread and pwrite check the descriptor
 * against the open set before answering. Each of these entry points logs its call before any
 * check, so failed calls appear in the logs too. ioctl answers come from per-request queues filled
 * by script() and fall back to the configuration fields. pread and pwrite move bytes through a
 * sparse map of 4096-byte pages, and mmap returns the two register vectors.
 */
#include "support/fake_kernel.h"

#include <linux/ioctl.h>
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace norvalis::testing {

namespace {

// Returns the one core a selection names, or nullopt when it names none or more than one. Indices
// 0–4 fall in Cluster0 and 5–9 in Cluster1. Slot 0 of either cluster maps to GlobalCore and slots
// 1–4 are cast straight to Core, so index 7 gives {Cluster1, static_cast<Core>(2)}.
std::optional<CoreId> singleCoreOf(const CoreSelection& selection) {
  std::optional<CoreId> found;
  for (int i = 0; i < 10; ++i) {
    if (!selection.core[i]) continue;
    // A second selected core makes the selection ambiguous.
    if (found) return std::nullopt;
    const Cluster cluster = i < 5 ? Cluster::Cluster0 : Cluster::Cluster1;
    const int slot = i % 5;
    found = CoreId{cluster, slot == 0 ? Core::GlobalCore : static_cast<Core>(slot)};
  }
  return found;
}

}  // namespace

// Both register windows are kRegWindowSize bytes held as zero-filled 32-bit words, so mmap can
// return their data pointers directly.
FakeKernel::FakeKernel() : mNpu(kRegWindowSize / 4, 0), mPrci(kRegWindowSize / 4, 0) {}

void FakeKernel::script(unsigned long request, Answer answer) {
  std::lock_guard<std::mutex> lock(mMutex);
  // Answers queue per request in FIFO order, and ioctl pops one for each matching call.
  mScripts[request].push_back(answer);
}

void FakeKernel::scriptPread(TransferAnswer answer) {
  std::lock_guard<std::mutex> lock(mMutex);
  mPreadScript.push_back(answer);
}

void FakeKernel::scriptPwrite(TransferAnswer answer) {
  std::lock_guard<std::mutex> lock(mMutex);
  mPwriteScript.push_back(answer);
}

void FakeKernel::setEnv(const std::string& name, const std::string& value) {
  std::lock_guard<std::mutex> lock(mMutex);
  mEnv[name] = value;
}

void FakeKernel::unsetEnv(const std::string& name) {
  std::lock_guard<std::mutex> lock(mMutex);
  mEnv.erase(name);
}

// poke calls this with mMutex held. A page is created zeroed the first time it is touched, keyed
// by address / 4096.
uint8_t* FakeKernel::pageOf(uint64_t address) {
  auto& page = mPages[address / kPage];
  if (page.empty()) page.assign(kPage, 0);
  return page.data();
}

void FakeKernel::poke(uint64_t address, const void* data, size_t size) {
  std::lock_guard<std::mutex> lock(mMutex);
  const auto* src = static_cast<const uint8_t*>(data);
  // Copies page by page, each chunk stopping at the next page boundary. For example, 10 bytes at
  // address 4090 split into 6 bytes on page 0 and 4 bytes on page 1.
  for (size_t i = 0; i < size;) {
    const uint64_t a = address + i;
    const size_t n = std::min<size_t>(size - i, kPage - a % kPage);
    std::memcpy(pageOf(a) + a % kPage, src + i, n);
    i += n;
  }
}

std::vector<uint8_t> FakeKernel::peek(uint64_t address, size_t size) const {
  std::lock_guard<std::mutex> lock(mMutex);
  std::vector<uint8_t> out(size, 0);
  for (size_t i = 0; i < size;) {
    const uint64_t a = address + i;
    const size_t n = std::min<size_t>(size - i, kPage - a % kPage);
    // Pages never written are not in the map, so their bytes stay as the zeros out was filled
    // with. peek never creates pages.
    auto it = mPages.find(a / kPage);
    if (it != mPages.end()) std::memcpy(out.data() + i, it->second.data() + a % kPage, n);
    i += n;
  }
  return out;
}

// The device address becomes a word index relative to the window base. at() throws
// std::out_of_range past the window, and an address below the base wraps to a huge index that also
// throws.
uint32_t FakeKernel::npuReg(uint64_t address) const { return mNpu.at((address - kNpuRegsBase) / 4); }

void FakeKernel::setNpuReg(uint64_t address, uint32_t value) {
  mNpu.at((address - kNpuRegsBase) / 4) = value;
}

uint32_t FakeKernel::prciReg(uint64_t address) const {
  return mPrci.at((address - kPrciRegsBase) / 4);
}

void FakeKernel::setPrciReg(uint64_t address, uint32_t value) {
  mPrci.at((address - kPrciRegsBase) / 4) = value;
}

std::vector<std::string> FakeKernel::openedPaths() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mOpenedPaths;
}

std::vector<int> FakeKernel::openFlags() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mOpenFlags;
}

std::vector<FakeKernel::IoctlCall> FakeKernel::ioctls() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mIoctls;
}

std::vector<FakeKernel::IoctlCall> FakeKernel::ioctlsOf(unsigned long request) const {
  std::lock_guard<std::mutex> lock(mMutex);
  std::vector<IoctlCall> out;
  for (const auto& c : mIoctls) {
    if (c.request == request) out.push_back(c);
  }
  return out;
}

std::vector<FakeKernel::MmapCall> FakeKernel::mmaps() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mMmaps;
}

std::vector<std::pair<const void*, size_t>> FakeKernel::munmaps() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mMunmaps;
}

std::vector<int> FakeKernel::closed() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mClosed;
}

std::vector<FakeKernel::TransferCall> FakeKernel::transfers() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mTransfers;
}

void FakeKernel::clearLogs() {
  std::lock_guard<std::mutex> lock(mMutex);
  mOpenedPaths.clear();
  mOpenFlags.clear();
  mIoctls.clear();
  mMmaps.clear();
  mMunmaps.clear();
  mClosed.clear();
  mTransfers.clear();
}

// Sets errno only on failure and returns ret unchanged.
int FakeKernel::answer(int ret, int err) {
  if (ret < 0) errno = err;
  return ret;
}

// A path not in nodes fails with openErrno. Descriptors only count upward, so a closed one is
// never handed out again.
int FakeKernel::open(const char* path, int flags) {
  std::lock_guard<std::mutex> lock(mMutex);
  mOpenedPaths.emplace_back(path);
  mOpenFlags.push_back(flags);
  if (!nodes.count(path)) return answer(-1, openErrno);
  const int fd = mNextFd++;
  mOpenFds.insert(fd);
  return fd;
}

int FakeKernel::close(int fd) {
  std::lock_guard<std::mutex> lock(mMutex);
  mClosed.push_back(fd);
  // Closing an unknown or already closed descriptor fails with EBADF, but the call is still
  // logged.
  if (!mOpenFds.erase(fd)) return answer(-1, EBADF);
  return 0;
}

int FakeKernel::ioctl(int fd, unsigned long request, void* arg) {
  std::lock_guard<std::mutex> lock(mMutex);
  IoctlCall call{fd, request, {}};
  // The size comes from the size field encoded in the request number. A null arg or a zero-size
  // request logs no bytes.
  const size_t size = _IOC_SIZE(request);
  if (arg != nullptr && size > 0) {
    const auto* bytes = static_cast<const uint8_t*>(arg);
    call.arg.assign(bytes, bytes + size);
  }
  mIoctls.push_back(call);
  if (!mOpenFds.count(fd)) return answer(-1, EBADF);
  // A request with a size but a null arg, or with an arg but no size, fails with EFAULT.
  if ((size > 0) != (arg != nullptr)) return answer(-1, EFAULT);

  auto scripted = mScripts.find(request);
  // A queued answer takes precedence over the defaults below. A scripted success for
  // IoctlGetDeviceInfo still copies deviceInfo into arg, so the caller's struct gets filled.
  if (scripted != mScripts.end() && !scripted->second.empty()) {
    const Answer a = scripted->second.front();
    scripted->second.pop_front();
    if (request == IoctlGetDeviceInfo && a.ret == 0) std::memcpy(arg, &deviceInfo, sizeof(deviceInfo));
    return answer(a.ret, a.err);
  }

  switch (request) {
    case IoctlGetDeviceInfo:
      if (deviceInfoAnswer) return answer(-1, *deviceInfoAnswer);
      std::memcpy(arg, &deviceInfo, sizeof(deviceInfo));
      return 0;
    case IoctlGetDriverVersion:
      // On success the version and the interrupt mode are the ioctl's return value, not written
      // through arg.
      return driverVersionFails ? answer(-1, ENOTTY) : driverVersion;
    case IoctlGetInterruptMode:
      return interruptModeFails ? answer(-1, ENOTTY) : interruptModeValue;
    // The probe succeeds only when arg selects exactly one core and that core is not in busyCores.
    case IoctlProbeCore: {
      CoreSelection selection;
      std::memcpy(&selection, arg, sizeof(selection));
      const auto core = singleCoreOf(selection);
      if (!core) return answer(-1, EINVAL);
      if (std::find(busyCores.begin(), busyCores.end(), *core) != busyCores.end()) {
        return answer(-1, EBUSY);
      }
      return 0;
    }
    // These requests succeed without touching arg unless they are scripted.
    case IoctlClaimCores:
    case IoctlUnclaimCores:
    case IoctlPostInfer:
    case IoctlWaitDone:
    case IoctlPostInferCQ:
    case IoctlAllocModelMemory:
      return 0;
    default:
      return answer(-1, ENOTTY);
  }
}

// The address hint is ignored. The call needs an open fd, a length of exactly kRegWindowSize and
// an offset equal to one of the two register bases. Writes through the returned pointer land in
// the vector that npuReg() and prciReg() read.
void* FakeKernel::mmap(void*, size_t length, int prot, int flags, int fd, off_t offset) {
  std::lock_guard<std::mutex> lock(mMutex);
  mMmaps.push_back({length, prot, flags, fd, offset});
  if (!mOpenFds.count(fd)) {
    errno = EBADF;
    return MAP_FAILED;
  }
  if (length != kRegWindowSize) {
    errno = EINVAL;
    return MAP_FAILED;
  }
  if (static_cast<uint64_t>(offset) == kNpuRegsBase && !failNpuMap) return mNpu.data();
  if (static_cast<uint64_t>(offset) == kPrciRegsBase && !failPrciMap) return mPrci.data();
  errno = EINVAL;
  return MAP_FAILED;
}

int FakeKernel::munmap(void* addr, size_t length) {
  std::lock_guard<std::mutex> lock(mMutex);
  mMunmaps.emplace_back(addr, length);
  // Only the two window pointers unmap, and the length isn't checked. Nothing is released because
  // the vectors live as long as the object.
  if (addr != mNpu.data() && addr != mPrci.data()) return answer(-1, EINVAL);
  return 0;
}

// Pops the next scripted answer, or returns nullopt when none is queued. The caller holds mMutex.
std::optional<FakeKernel::TransferAnswer> FakeKernel::nextTransferAnswer(
    std::deque<TransferAnswer>& queue) {
  if (queue.empty()) return std::nullopt;
  const TransferAnswer a = queue.front();
  queue.pop_front();
  return a;
}

ssize_t FakeKernel::pread(int fd, void* buf, size_t count, off_t offset) {
  size_t n = count;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mTransfers.push_back({false, fd, static_cast<uint64_t>(offset), count});
    if (!mOpenFds.count(fd)) return answer(-1, EBADF);
    if (auto a = nextTransferAnswer(mPreadScript)) {
      if (a->ret < 0) return answer(static_cast<int>(a->ret), a->err);
      // A non-negative scripted ret caps the transfer: ret 3 with count 8 moves 3 bytes, and ret
      // 20 with count 8 moves 8.
      n = std::min(count, static_cast<size_t>(a->ret));
    }
  }
  // The lock is released before this call because peek takes mMutex itself, and std::mutex isn't
  // recursive.
  const auto bytes = peek(static_cast<uint64_t>(offset), n);
  // When n is 0, memcpy is skipped and buf is not touched.
  if (n > 0) std::memcpy(buf, bytes.data(), n);
  return static_cast<ssize_t>(n);
}

ssize_t FakeKernel::pwrite(int fd, const void* buf, size_t count, off_t offset) {
  size_t n = count;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mTransfers.push_back({true, fd, static_cast<uint64_t>(offset), count});
    if (!mOpenFds.count(fd)) return answer(-1, EBADF);
    if (auto a = nextTransferAnswer(mPwriteScript)) {
      if (a->ret < 0) return answer(static_cast<int>(a->ret), a->err);
      n = std::min(count, static_cast<size_t>(a->ret));
    }
  }
  // poke locks mMutex itself, so it runs outside the block above.
  poke(static_cast<uint64_t>(offset), buf, n);
  return static_cast<ssize_t>(n);
}

const char* FakeKernel::getenv(const char* name) {
  std::lock_guard<std::mutex> lock(mMutex);
  auto it = mEnv.find(name);
  // The returned pointer points into the string stored in mEnv.
  return it == mEnv.end() ? nullptr : it->second.c_str();
}

}  // namespace norvalis::testing
