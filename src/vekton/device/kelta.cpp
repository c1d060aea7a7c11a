/*
 * Drives the chip through its kernel driver's device node "/dev/kelta<N>". Construction opens the
 * node, rejects a driver or firmware revision mismatch, maps the NPU and PRCI register windows,
 * and reads the driver version and interrupt mode; create() turns any failure there into a null
 * device. Memory transfers go through pread/pwrite at the device address, and register accesses go
 * through the mapped NPU window. Core commands are sent as ioctls in interrupt mode, or as direct
 * register writes otherwise. Every system call goes through the injected SysCalls and clock.
 */
#include "vekton/device/kelta.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "basekit/log.h"
#include "basekit/tracer.h"
#include "vekton/device/kelta_reset.h"

namespace norvalis {

namespace {

// Kept as a void* so that the typed window pointers can be compared with MAP_FAILED after a cast.
void* const kMapFailed = MAP_FAILED;

// A window counts as mapped only when it is neither unset (nullptr) nor a failed mmap, so the
// destructor and the register paths can run after any early return from open().
bool mapped(const void* window) { return window != nullptr && window != kMapFailed; }

// A driver whose version ioctl reports less than this value has claiming skipped. This includes a
// failed version query, which yields a negative value.
constexpr uint32_t kNoClaimDriverVersion = 256;

// Register block bases of the clusters and the global core's offset in a block.
constexpr uint64_t kCluster0RegBase = 0x10300000;
// Cluster0 shares the NPU window's base, and Cluster1 starts one page into the 0x3000-byte window,
// so both clusters' blocks lie inside the mapping.
constexpr uint64_t kCluster1RegBase = 0x10301000;
// Example: the global core of Cluster1 is at 0x10301000 + 0x800 = 0x10301800.
constexpr uint64_t kGlobalBlockOffset = 0x800;
// Example: core value 3 in Cluster0 is at 0x10300000 + 2 * 0x100 = 0x10300200.
constexpr uint64_t kCoreBlockStride = 0x100;

// A one-core selection, used where the driver takes a single core as a CoreSelection record.
CoreSelection selectionOf(CoreId core, StatusCode& status) {
  return buildCoreSelection({core}, status);
}

}  // namespace

CoreSelection buildCoreSelection(const std::vector<CoreId>& cores, StatusCode& status) {
  CoreSelection selection;
  status = StatusCode::OK;
  for (const CoreId& id : cores) {
    // Only Cluster1 uses the upper half of the record, so any other cluster value selects bytes
    // 0..4.
    const size_t base = id.cluster == Cluster::Cluster1 ? 5 : 0;
    const auto core = static_cast<uint32_t>(id.core);
    if (core >= 1 && core <= 4) {
      // Example: core value 2 in Cluster1 sets byte 5 + 2 = 7. A core named twice just sets the
      // same byte again.
      selection.core[base + core] = 1;
    } else if (id.core == Core::GlobalCore) {
      selection.core[base] = 1;
    } else {
      SPDLOG_ERROR("Unexpected core, {}", core);
      // Bytes already set for earlier cores stay set, so callers must check the status before
      // sending the record.
      status = StatusCode::Model_NoTargetCores;
      return selection;
    }
  }
  // An empty list gives an all-zero selection with status OK.
  return selection;
}

uint64_t getCoreRegisterAddr(CoreId id) {
  uint64_t base = 0;
  if (id.cluster == Cluster::Cluster0) {
    base = kCluster0RegBase;
  } else if (id.cluster == Cluster::Cluster1) {
    base = kCluster1RegBase;
  } else {
    SPDLOG_ERROR("Unexpected Cluster designated. (Cluster#: {:x})", static_cast<uint32_t>(id.cluster));
    return 0;
  }
  const auto core = static_cast<uint32_t>(id.core);
  if (core >= 1 && core <= 4) return base + (core - 1) * kCoreBlockStride;
  // The multicore pseudo-core and the global core share one block, at offset 0x800.
  if (core == kMultiCoreValue || id.core == Core::GlobalCore) return base + kGlobalBlockOffset;
  SPDLOG_ERROR("Unexpected Core designated. (Core#: {:x})", core);
  return 0;
}

std::unique_ptr<KeltaDevice> KeltaDevice::create(int dev_no, StatusCode& status) {
  return create(dev_no, status, libcSysCalls(), steadyDeviceClock());
}

std::unique_ptr<KeltaDevice> KeltaDevice::create(int dev_no, StatusCode& status, SysCalls& sys,
                                                 DeviceClock& clock) {
  auto device = std::make_unique<KeltaDevice>(dev_no, sys, clock);
  // open() leaves mFd at -1 when the node or its revision check fails, and leaves a window at
  // MAP_FAILED when its mmap fails. Any of these rejects the device, and its destructor releases
  // whatever was acquired.
  if (device->mFd < 0 || device->mNpuRegs == kMapFailed ||
      static_cast<void*>(device->mPrciRegs) == kMapFailed) {
    status = StatusCode::Driver_NotInitialized;
    return nullptr;
  }
  status = StatusCode::OK;
  return device;
}

KeltaDevice::KeltaDevice(int dev_no) : KeltaDevice(dev_no, libcSysCalls(), steadyDeviceClock()) {}

KeltaDevice::KeltaDevice(int dev_no, SysCalls& sys, DeviceClock& clock) : mSys(sys), mClock(clock) {
  open(dev_no);
}

void KeltaDevice::open(int dev_no) {
  char path[256];
  std::snprintf(path, sizeof(path), "/dev/kelta%d", dev_no);
  mFd = mSys.open(path, O_RDWR);
  if (mFd < 0) {
    // errno is saved before logging, because the log calls may change it.
    const int err = errno;
    mFd = -1;
    SPDLOG_ERROR("Failed to open device file (dev_no: {})", dev_no);
    char reason[128];
    SPDLOG_ERROR("Cannot open {}: {}", path, strerror_r(err, reason, sizeof(reason)));
    SPDLOG_ERROR("Without the chip, set VEKTON_SIMULATED_DEVICE=1 to run on the simulated device.");
    return;
  }

  DeviceInfo info;
  // When the info query itself fails, both revision checks are skipped and the device is still
  // mapped.
  if (mSys.ioctl(mFd, IoctlGetDeviceInfo, &info) == 0) {
    // Little-endian 16-bit field: low byte first, high byte shifted up by 8.
    const unsigned driverRevision = info.bytes[DeviceInfo::kDriverRevision] |
                                    (info.bytes[DeviceInfo::kDriverRevision + 1] << 8);
    const unsigned firmware = info.bytes[DeviceInfo::kFirmwareRevision] & 0xF;
    const unsigned required = info.bytes[DeviceInfo::kRequiredFirmwareRevision] & 0xF;
    if (driverRevision != 0) {
      SPDLOG_ERROR("Driver revision number({}) is not matched. (Required : {})", driverRevision, 0);
      SPDLOG_ERROR("{} is too old, please update to latest version.", "VEKTON SDK");
      mSys.close(mFd);
      mFd = -1;
      return;
    }
    if (firmware != required) {
      SPDLOG_ERROR("Firmware revision number({}) is not matched. (Required : {})", firmware, required);
      // Names the older side. Example: firmware 5 with required 3 reports the driver as too old.
      SPDLOG_ERROR("{} is too old, please update to latest version.",
                   required < firmware ? "Driver" : "Firmware");
      mSys.close(mFd);
      mFd = -1;
      return;
    }
  }

  mNpuRegs = static_cast<uint8_t*>(
      mSys.mmap(nullptr, kRegWindowSize, PROT_READ | PROT_WRITE, MAP_SHARED, mFd, kNpuRegsBase));
  if (mNpuRegs == kMapFailed) {
    SPDLOG_ERROR("Failed to mmap NPU register (dev_no: {})", dev_no);
    return;
  }
  mPrciRegs = static_cast<uint32_t*>(
      mSys.mmap(nullptr, kRegWindowSize, PROT_READ | PROT_WRITE, MAP_SHARED, mFd, kPrciRegsBase));
  if (static_cast<void*>(mPrciRegs) == kMapFailed) {
    SPDLOG_ERROR("Failed to mmap PRCI register (dev_no: {})", dev_no);
    return;
  }

  // Stored raw; a failing call leaves a negative value here, which makes claimingSkipped() true.
  mDriverVersion = mSys.ioctl(mFd, IoctlGetDriverVersion, nullptr);
  const int mode = mSys.ioctl(mFd, IoctlGetInterruptMode, nullptr);
  // Driver mode 0 means interrupt mode, and any other non-negative value means polling. A failed
  // query keeps the default, polling.
  if (mode >= 0) mInterruptMode = mode == 0;
}

KeltaDevice::~KeltaDevice() {
  // Both windows are unmapped before the descriptor they were mapped from is closed.
  if (mapped(mPrciRegs)) mSys.munmap(mPrciRegs, kRegWindowSize);
  if (mapped(mNpuRegs)) mSys.munmap(mNpuRegs, kRegWindowSize);
  if (mFd != -1) mSys.close(mFd);
}

int KeltaDevice::getPageSize() { return 4096; }

int64_t KeltaDevice::npuRegOffset(uint64_t address) const {
  if (!mapped(mNpuRegs)) return -1;
  // The last accepted address is 0x10300000 + 0x3000 - 4 = 0x10302FFC. For example, 0x10302FFE is
  // refused because it is not 4-aligned.
  if (address < kNpuRegsBase || address > kNpuRegsBase + kRegWindowSize - 4 || address % 4 != 0) {
    return -1;
  }
  return static_cast<int64_t>(address - kNpuRegsBase);
}

uint32_t KeltaDevice::readRegister32(uint64_t address) {
  const int64_t offset = npuRegOffset(address);
  if (offset < 0) {
    SPDLOG_ERROR("Unexpected address, 0x{:x}", address);
    // Refused reads return all ones, which callers cannot tell apart from a register that actually
    // reads as all ones.
    return 0xFFFFFFFF;
  }
  // A volatile load, so each call does exactly one 32-bit read of the device register.
  return *reinterpret_cast<volatile uint32_t*>(mNpuRegs + offset);
}

int KeltaDevice::writeRegister32(uint64_t address, uint32_t value) {
  const int64_t offset = npuRegOffset(address);
  if (offset < 0) {
    SPDLOG_ERROR("Unexpected address, 0x{:x}", address);
    return 0;
  }
  *reinterpret_cast<volatile uint32_t*>(mNpuRegs + offset) = value;
  // Returns the byte count written: 4 on success, 0 when the address is refused.
  return 4;
}

int64_t KeltaDevice::writeMemoryBuffer(uint64_t base, uint64_t offset, uint64_t size,
                                       const void* data, int) {
  basekit::ScopedTraceEvent trace(basekit::traceEventTracer, "", "write device");
  // The device address is base + offset, and the node's file position is that address.
  const uint64_t start = base + offset;
  const auto* src = static_cast<const uint8_t*>(data);
  uint64_t done = 0;
  while (done < size) {
    // A short write advances by the count returned, and the loop resumes from there.
    const ssize_t n = mSys.pwrite(mFd, src + done, size - done, static_cast<off_t>(start + done));
    if (n > 0) {
      // The clamp keeps done from passing size, even if the call reports more bytes than were
      // asked for.
      done += std::min<uint64_t>(static_cast<uint64_t>(n), size - done);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    SPDLOG_ERROR("Failed to write memory buffer @ 0x{:x} (errno: {})", start, errno);
    // Returns the bytes written before the failure, so a result below size means a partial
    // transfer.
    return static_cast<int64_t>(done);
  }
  return static_cast<int64_t>(size);
}

int64_t KeltaDevice::readMemoryBuffer(uint64_t base, uint64_t offset, uint64_t size, void* data,
                                      int) {
  basekit::ScopedTraceEvent trace(basekit::traceEventTracer, "", "read device");
  const uint64_t start = base + offset;
  auto* dst = static_cast<uint8_t*>(data);
  uint64_t done = 0;
  while (done < size) {
    const ssize_t n = mSys.pread(mFd, dst + done, size - done, static_cast<off_t>(start + done));
    if (n > 0) {
      done += std::min<uint64_t>(static_cast<uint64_t>(n), size - done);
      continue;
    }
    // An end-of-file read stops without a log and returns the short count.
    if (n == 0) return static_cast<int64_t>(done);
    if (errno == EINTR) continue;
    SPDLOG_ERROR("Failed to read memory buffer @ 0x{:x} (errno: {})", start, errno);
    return static_cast<int64_t>(done);
  }
  return static_cast<int64_t>(size);
}

int KeltaDevice::resetNPU() {
  if (!mapped(mPrciRegs)) {
    SPDLOG_ERROR("ne-subsystem initialization");
    return 0;
  }
  // The bus lives only for this reset; PLL lock timing runs on the injected clock.
  MappedPrciBus bus(mPrciRegs, mClock);
  // Returns 1 when the performance-mode set-up succeeded, and 0 otherwise.
  return resetNeuralEngine(bus);
}

std::vector<CoreId> KeltaDevice::getAvailableCores(StatusCode& status) {
  std::vector<CoreId> cores;
  for (Cluster cluster : {Cluster::Cluster0, Cluster::Cluster1}) {
    // Probes the ten cluster/core pairs one by one. A pair is listed when the probe ioctl returns
    // 0, so a failing node gives an empty list, still with status OK.
    for (Core core : {Core::GlobalCore, Core::Core0, Core::Core1, Core::Core2, Core::Core3}) {
      StatusCode selectionStatus;
      // Every pair in these lists maps to a selection byte, so the status is not checked.
      CoreSelection selection = selectionOf({cluster, core}, selectionStatus);
      if (mSys.ioctl(mFd, IoctlProbeCore, &selection) == 0) cores.push_back({cluster, core});
    }
  }
  status = StatusCode::OK;
  return cores;
}

int KeltaDevice::allocateModelMemory(CoreId core, uint64_t size, int* handle) {
  StatusCode status;
  ModelMemoryArgs args;
  args.selection = selectionOf(core, status);
  if (status != StatusCode::OK) return static_cast<int>(status);
  args.size = size;
  // Drivers without the request reject it; the announcement is advisory.
  mSys.ioctl(mFd, IoctlAllocModelMemory, &args);
  if (handle != nullptr) *handle = -1;
  return 0;
}

bool KeltaDevice::claimingSkipped() {
  const char* noClaim = mSys.getenv("VEKTON_NO_CLAIM_CORES");
  // Any value other than "0" skips claiming. For example, "1" skips it and "0" falls through to
  // the version check.
  if (noClaim != nullptr && std::strcmp(noClaim, "0") != 0) return true;
  return mDriverVersion < static_cast<int>(kNoClaimDriverVersion);
}

int KeltaDevice::claimCores(const std::vector<CoreId>& cores) {
  // When skipped, claiming reports success without contacting the driver, and unclaiming does the
  // same.
  if (claimingSkipped()) return 0;
  StatusCode status;
  CoreSelection selection = buildCoreSelection(cores, status);
  if (status != StatusCode::OK) return static_cast<int>(status);
  const int rc = mSys.ioctl(mFd, IoctlClaimCores, &selection);
  if (rc == 0) return 0;
  SPDLOG_ERROR("Failed to claim cores. (retval: {})", rc);
  return static_cast<int>(StatusCode::Driver_FailedToClaimCores);
}

int KeltaDevice::unclaimCores(const std::vector<CoreId>& cores) {
  if (claimingSkipped()) return 0;
  StatusCode status;
  CoreSelection selection = buildCoreSelection(cores, status);
  if (status != StatusCode::OK) return static_cast<int>(status);
  const int rc = mSys.ioctl(mFd, IoctlUnclaimCores, &selection);
  if (rc == 0) return 0;
  SPDLOG_ERROR("Failed to unclaim cores. (retval: {})", rc);
  return static_cast<int>(StatusCode::Driver_FailedToUnclaimCores);
}

int KeltaDevice::postInfer(const std::vector<CoreId>& cores) {
  constexpr int kFailed = static_cast<int>(StatusCode::Driver_FailedToPostInfer);
  if (isInterruptMode()) {
    StatusCode status;
    CoreSelection selection = buildCoreSelection(cores, status);
    if (status != StatusCode::OK) return static_cast<int>(status);
    const int rc = mSys.ioctl(mFd, IoctlPostInfer, &selection);
    if (rc == 0) return 0;
    SPDLOG_ERROR("Failed to post infer command. (retval: {})", rc);
    return kFailed;
  }
  // Three passes over all cores: every core gets 8 in its command register, then every core gets
  // 1, then every core gets 0. A core without a register block aborts with failure partway, after
  // earlier cores have already been written.
  for (uint32_t value : {8u, 1u, 0u}) {
    for (const CoreId& core : cores) {
      const uint64_t block = getCoreRegisterAddr(core);
      if (block == 0) return kFailed;
      writeRegister32(block + kCommandRegOffset, value);
    }
  }
  return 0;
}

int KeltaDevice::postInferCQ(const std::vector<CoreId>& cores, uint32_t value) {
  constexpr int kFailed = static_cast<int>(StatusCode::Driver_FailedToPostInfer);
  if (isInterruptMode()) {
    StatusCode status;
    PostInferCQArgs args;
    args.selection = buildCoreSelection(cores, status);
    if (status != StatusCode::OK) return static_cast<int>(status);
    args.value = value;
    const int rc = mSys.ioctl(mFd, IoctlPostInferCQ, &args);
    if (rc == 0) return 0;
    SPDLOG_ERROR("Failed to post infer command queue. (retval: {})", rc);
    return kFailed;
  }
  // Polling mode first writes 0x80 to each core's command register. It then makes three passes
  // over the command-queue register, writing 0x88, then 0xC1, then the caller's value to every
  // core.
  for (const CoreId& core : cores) {
    const uint64_t block = getCoreRegisterAddr(core);
    if (block == 0) return kFailed;
    writeRegister32(block + kCommandRegOffset, 0x80);
  }
  for (uint32_t v : {0x88u, 0xC1u, value}) {
    for (const CoreId& core : cores) {
      const uint64_t block = getCoreRegisterAddr(core);
      if (block == 0) return kFailed;
      writeRegister32(block + kCommandQueueRegOffset, v);
    }
  }
  return 0;
}

bool KeltaDevice::waitCore(CoreId core, uint64_t timeoutNs, uint64_t statusRegAddr) {
  if (!isInterruptMode()) {
    // A status address the window cannot serve would read as all ones, which looks "done".
    if (npuRegOffset(statusRegAddr) < 0) {
      SPDLOG_ERROR("Status register address 0x{:x} is outside the NPU register window.",
                   statusRegAddr);
      return false;
    }
    // Polling reads the status register through the mapped window. The check above keeps a refused
    // address from being mistaken for completion.
    return Driver::waitCore(core, timeoutNs, statusRegAddr);
  }
  StatusCode status;
  WaitDoneArgs args;
  args.selection = selectionOf(core, status);
  if (status != StatusCode::OK) return false;
  // Truncates to whole milliseconds. Example: 2,500,000 ns becomes 2 ms, and anything under 1 ms
  // becomes 0.
  args.timeoutMs = timeoutNs / 1000000;
  const int rc = mSys.ioctl(mFd, IoctlWaitDone, &args);
  if (rc == 0) return true;
  // Only a negative result with errno ETIMEDOUT is logged as a timeout. Other results are logged
  // as a general wait failure.
  if (rc < 0 && errno == ETIMEDOUT) {
    SPDLOG_ERROR("Timeout. (retval: {})", rc);
  } else {
    SPDLOG_ERROR("Failed to wait until done interrupt. (retval: {})", rc);
  }
  return false;
}

bool KeltaDevice::isInterruptMode() { return mInterruptMode; }

}  // namespace norvalis
