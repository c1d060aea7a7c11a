#pragma once

#include <linux/ioctl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "vekton/device/driver.h"
#include "vekton/device/syscalls.h"

namespace norvalis {

// Records exchanged with the chip's kernel driver (little-endian; padding is sent as 0).

// One byte per core, 1 when selected: byte 0 the global core and 1..4 Core0..Core3 of any
// cluster other than Cluster1; byte 5 and 6..9 the same of Cluster1.
struct CoreSelection {
  uint8_t core[10] = {};
};

struct PostInferCQArgs {
  CoreSelection selection;
  uint8_t padding[2] = {};
  uint32_t value = 0;
};

struct WaitDoneArgs {
  CoreSelection selection;
  uint8_t padding[6] = {};
  uint64_t timeoutMs = 0;
};

struct ModelMemoryArgs {
  CoreSelection selection;
  uint8_t padding[6] = {};
  uint64_t size = 0;
};

// Filled by IoctlGetDeviceInfo; only three fields are read.
struct DeviceInfo {
  uint8_t bytes[128] = {};

  static constexpr size_t kFirmwareRevision = 7;          // low 4 bits
  static constexpr size_t kDriverRevision = 38;           // uint16 little-endian, must be 0
  static constexpr size_t kRequiredFirmwareRevision = 40;  // low 4 bits
};

static_assert(sizeof(CoreSelection) == 10);
static_assert(sizeof(PostInferCQArgs) == 16 && offsetof(PostInferCQArgs, value) == 12);
static_assert(sizeof(WaitDoneArgs) == 24 && offsetof(WaitDoneArgs, timeoutMs) == 16);
static_assert(sizeof(ModelMemoryArgs) == 24 && offsetof(ModelMemoryArgs, size) == 16);
static_assert(sizeof(DeviceInfo) == 128);

// Linux request encoding: bits 30-31 direction (1 write, 2 read), 16-29 argument size,
// 8-15 type, 0-7 number.
constexpr unsigned long keltaRequest(unsigned dir, unsigned nr, size_t size) {
  return (static_cast<unsigned long>(dir) << 30) | (static_cast<unsigned long>(size) << 16) |
         (static_cast<unsigned long>('A') << 8) | nr;
}
inline constexpr unsigned kIocNone = 0, kIocWrite = 1, kIocRead = 2;

inline constexpr unsigned long IoctlGetDeviceInfo = keltaRequest(kIocRead, 0x01, sizeof(DeviceInfo));
inline constexpr unsigned long IoctlGetDriverVersion = keltaRequest(kIocNone, 0x01, 0);
inline constexpr unsigned long IoctlClaimCores = keltaRequest(kIocWrite, 0x02, sizeof(CoreSelection));
inline constexpr unsigned long IoctlUnclaimCores = keltaRequest(kIocWrite, 0x03, sizeof(CoreSelection));
inline constexpr unsigned long IoctlPostInfer = keltaRequest(kIocWrite, 0x04, sizeof(CoreSelection));
inline constexpr unsigned long IoctlWaitDone = keltaRequest(kIocWrite, 0x05, sizeof(WaitDoneArgs));
inline constexpr unsigned long IoctlGetInterruptMode = keltaRequest(kIocNone, 0x06, 0);
inline constexpr unsigned long IoctlProbeCore = keltaRequest(kIocWrite, 0x0C, sizeof(CoreSelection));
inline constexpr unsigned long IoctlPostInferCQ = keltaRequest(kIocWrite, 0x18, sizeof(PostInferCQArgs));
inline constexpr unsigned long IoctlAllocModelMemory =
    keltaRequest(kIocWrite, 0x1A, sizeof(ModelMemoryArgs));

static_assert(IoctlGetDeviceInfo == 0x80804101 && IoctlGetDeviceInfo == _IOR('A', 0x01, DeviceInfo));
static_assert(IoctlGetDriverVersion == 0x4101 && IoctlGetDriverVersion == _IO('A', 0x01));
static_assert(IoctlClaimCores == 0x400A4102 && IoctlClaimCores == _IOW('A', 0x02, CoreSelection));
static_assert(IoctlUnclaimCores == 0x400A4103 && IoctlUnclaimCores == _IOW('A', 0x03, CoreSelection));
static_assert(IoctlPostInfer == 0x400A4104 && IoctlPostInfer == _IOW('A', 0x04, CoreSelection));
static_assert(IoctlWaitDone == 0x40184105 && IoctlWaitDone == _IOW('A', 0x05, WaitDoneArgs));
static_assert(IoctlGetInterruptMode == 0x4106 && IoctlGetInterruptMode == _IO('A', 0x06));
static_assert(IoctlProbeCore == 0x400A410C && IoctlProbeCore == _IOW('A', 0x0C, CoreSelection));
static_assert(IoctlPostInferCQ == 0x40104118 && IoctlPostInferCQ == _IOW('A', 0x18, PostInferCQArgs));
static_assert(IoctlAllocModelMemory == 0x4018411A &&
              IoctlAllocModelMemory == _IOW('A', 0x1A, ModelMemoryArgs));

// Register windows of the chip, mapped from the device node at their device address.
inline constexpr uint64_t kNpuRegsBase = 0x10300000;
inline constexpr uint64_t kPrciRegsBase = 0x10000000;
inline constexpr size_t kRegWindowSize = 0x3000;

// Core register blocks in the NPU window.
inline constexpr uint64_t kCommandRegOffset = 0x08;
inline constexpr uint64_t kCommandQueueRegOffset = 0x0C;
// The multicore pseudo-core; it shares the global core's register block.
inline constexpr uint32_t kMultiCoreValue = 0xfffd;

// Builds the selection of `cores`; status Model_NoTargetCores (with the bytes set so far) on a
// core without a selection byte.
CoreSelection buildCoreSelection(const std::vector<CoreId>& cores, StatusCode& status);
// Base of the core's register block in the NPU window; 0 (logged) for a cluster or core that
// has none.
uint64_t getCoreRegisterAddr(CoreId core);

// The chip, driven through its kernel driver's device node "/dev/kelta<N>". It keeps no lock:
// transfers carry their own device address and register accesses are single 32-bit volatile
// loads and stores.
class KeltaDevice : public Driver {
 public:
  // Status 0 and the device, or Driver_NotInitialized and null.
  static std::unique_ptr<KeltaDevice> create(int dev_no, StatusCode& status);
  // The same over the given system calls and clock.
  static std::unique_ptr<KeltaDevice> create(int dev_no, StatusCode& status, SysCalls& sys,
                                             DeviceClock& clock = steadyDeviceClock());

  explicit KeltaDevice(int dev_no);
  KeltaDevice(int dev_no, SysCalls& sys, DeviceClock& clock = steadyDeviceClock());
  ~KeltaDevice() override;
  KeltaDevice(const KeltaDevice&) = delete;
  KeltaDevice& operator=(const KeltaDevice&) = delete;

  int getPageSize() override;
  int64_t writeMemoryBuffer(uint64_t base, uint64_t offset, uint64_t size, const void* data,
                            int handle) override;
  int64_t readMemoryBuffer(uint64_t base, uint64_t offset, uint64_t size, void* data,
                           int handle) override;
  int writeRegister32(uint64_t address, uint32_t value) override;
  uint32_t readRegister32(uint64_t address) override;
  int resetNPU() override;
  std::vector<CoreId> getAvailableCores(StatusCode& status) override;
  int allocateModelMemory(CoreId core, uint64_t size, int* handle) override;
  int claimCores(const std::vector<CoreId>& cores) override;
  int unclaimCores(const std::vector<CoreId>& cores) override;
  int postInfer(const std::vector<CoreId>& cores) override;
  int postInferCQ(const std::vector<CoreId>& cores, uint32_t value) override;
  bool waitCore(CoreId core, uint64_t timeoutNs, uint64_t statusRegAddr) override;
  bool isInterruptMode() override;

  int getDriverVersion() const { return mDriverVersion; }

 private:
  void open(int dev_no);
  // Byte offset of a 32-bit register in the NPU window, or -1 when the access would not lie
  // wholly inside the mapped window at a 4-aligned address.
  int64_t npuRegOffset(uint64_t address) const;
  // Claiming is skipped with VEKTON_NO_CLAIM_CORES set (not "0") or a driver before 256.
  bool claimingSkipped();

  int mFd = -1;
  uint8_t* mNpuRegs = nullptr;
  uint32_t* mPrciRegs = nullptr;
  int mDriverVersion = 0;
  bool mInterruptMode = false;

  SysCalls& mSys;
  DeviceClock& mClock;
};

}  // namespace norvalis
