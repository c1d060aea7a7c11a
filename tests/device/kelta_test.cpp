/*
 * Tests the device handle against a fake kernel that records opens, requests, memory maps and
 * transfers. Opening checks the device node and the device-info revisions, then maps two
 * 0x3000-byte register windows. Any refusal returns null, with whatever was opened or mapped
 * released. The later tests cover register access limited to the NPU window and read and write
 * loops that retry interruptions and count partial transfers. They also cover the 10-byte core
 * selection, per-core register blocks, claiming rules, posting and waiting in polling and
 * interrupt modes, and reset through the mapped PRCI window.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "basekit/tracer.h"
#include "support/fake_kernel.h"
#include "support/log_capture.h"
#include "trace_file.h"
#include "vekton/device/kelta.h"

namespace norvalis {
namespace {

using testing::FakeKernel;
using testing::LogCapture;
using Bytes = std::vector<uint8_t>;

constexpr CoreId C0(Core c) { return {Cluster::Cluster0, c}; }
constexpr CoreId C1(Core c) { return {Cluster::Cluster1, c}; }
// A core value with no selection byte (65533 in the logs) but with a register block at 0x800, used
// to reach the refusal paths.
constexpr Core kMulti = static_cast<Core>(0xfffd);

// Expected 10-byte selection: indexes 0 to 4 are cluster 0's global core and then cores 0 to 3,
// and indexes 5 to 9 are the same for cluster 1.
Bytes selectionBytes(std::initializer_list<int> set) {
  Bytes b(10, 0);
  for (int i : set) b[static_cast<size_t>(i)] = 1;
  return b;
}

template <typename T>
void putLE(Bytes& b, size_t at, T v) {
  // Stores v little-endian starting at byte at, as the request arguments pack their numeric
  // fields.
  for (size_t i = 0; i < sizeof(T); ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Adds a failed expectation unless opening reports OK; callers still assert on the pointer.
std::unique_ptr<KeltaDevice> openDevice(FakeKernel& kernel, int devNo = 0) {
  StatusCode status = StatusCode::InternalError;
  auto device = KeltaDevice::create(devNo, status, kernel);
  EXPECT_EQ(status, StatusCode::OK);
  return device;
}

// ---- opening and revision checks -------------------------------------------------------

const char* const kSimHint = "Without the chip, set VEKTON_SIMULATED_DEVICE=1 to run on the simulated device.";

TEST(KeltaOpen, OutcomesOfOpening) {
  struct Case {
    const char* name;
    int devNo;
    std::function<void(FakeKernel&)> setup;
    StatusCode status;
    std::vector<std::string> errors;
    size_t mmaps;
    size_t munmaps;
  };
  // Bytes 38-39 form a little-endian driver revision that must equal 0, so byte 39 = 1 gives 256.
  // The low 4 bits of bytes 7 and 40 are compared, and the message names the older side. A failing
  // device-info request skips these checks. A failed NPU map leaves nothing to unmap, while a
  // failed PRCI map unmaps the NPU window.
  const Case kCases[] = {
      {"opens", 0, [](FakeKernel&) {}, StatusCode::OK, {}, 2, 0},
      {"missing node", 3, [](FakeKernel&) {}, StatusCode::Driver_NotInitialized,
       {"Failed to open device file (dev_no: 3)", "Cannot open /dev/kelta3: No such file or directory", kSimHint},
       0, 0},
      {"open refused", 0, [](FakeKernel& k) { k.nodes.clear(), k.openErrno = EACCES; },
       StatusCode::Driver_NotInitialized,
       {"Failed to open device file (dev_no: 0)", "Cannot open /dev/kelta0: Permission denied", kSimHint}, 0, 0},
      {"device info fails", 0, [](FakeKernel& k) { k.deviceInfoAnswer = EIO; }, StatusCode::OK, {}, 2, 0},
      {"device info fails skips a bad revision", 0,
       [](FakeKernel& k) { k.deviceInfoAnswer = ENOTTY, k.deviceInfo.bytes[38] = 3; },
       StatusCode::OK, {}, 2, 0},
      {"driver revision 3", 0, [](FakeKernel& k) { k.deviceInfo.bytes[38] = 3; },
       StatusCode::Driver_NotInitialized,
       {"Driver revision number(3) is not matched. (Required : 0)",
        "VEKTON SDK is too old, please update to latest version."},
       0, 0},
      {"driver revision 256 (little-endian)", 0, [](FakeKernel& k) { k.deviceInfo.bytes[39] = 1; },
       StatusCode::Driver_NotInitialized,
       {"Driver revision number(256) is not matched. (Required : 0)",
        "VEKTON SDK is too old, please update to latest version."},
       0, 0},
      {"firmware older than required", 0,
       [](FakeKernel& k) { k.deviceInfo.bytes[7] = 2, k.deviceInfo.bytes[40] = 3; },
       StatusCode::Driver_NotInitialized,
       {"Firmware revision number(2) is not matched. (Required : 3)",
        "Firmware is too old, please update to latest version."},
       0, 0},
      {"driver older than firmware", 0,
       [](FakeKernel& k) { k.deviceInfo.bytes[7] = 3, k.deviceInfo.bytes[40] = 2; },
       StatusCode::Driver_NotInitialized,
       {"Firmware revision number(3) is not matched. (Required : 2)",
        "Driver is too old, please update to latest version."},
       0, 0},
      {"only the low 4 bits of the firmware count", 0,
       [](FakeKernel& k) { k.deviceInfo.bytes[7] = 0x12, k.deviceInfo.bytes[40] = 0x22; },
       StatusCode::OK, {}, 2, 0},
      {"NPU window fails", 2,
       [](FakeKernel& k) { k.nodes = {"/dev/kelta2"}, k.failNpuMap = true; },
       StatusCode::Driver_NotInitialized, {"Failed to mmap NPU register (dev_no: 2)"}, 1, 0},
      {"PRCI window fails", 0, [](FakeKernel& k) { k.failPrciMap = true; },
       StatusCode::Driver_NotInitialized, {"Failed to mmap PRCI register (dev_no: 0)"}, 2, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeKernel kernel;
    c.setup(kernel);
    LogCapture log;
    StatusCode status = StatusCode::InternalError;
    auto device = KeltaDevice::create(c.devNo, status, kernel);
    EXPECT_EQ(status, c.status);
    // A device is returned exactly when the status is OK.
    EXPECT_EQ(device == nullptr, c.status != StatusCode::OK);
    EXPECT_EQ(log.texts(spdlog::level::err), c.errors);
    EXPECT_EQ(kernel.openedPaths(), std::vector<std::string>{"/dev/kelta" + std::to_string(c.devNo)});
    EXPECT_EQ(kernel.openFlags(), std::vector<int>{O_RDWR});
    EXPECT_EQ(kernel.mmaps().size(), c.mmaps);
    EXPECT_EQ(kernel.munmaps().size(), c.munmaps);
    // Any recorded request means the node was opened, so a refused device must have closed it
    // exactly once.
    const bool opened = !kernel.ioctls().empty();
    if (c.status != StatusCode::OK) {
      // A refused device leaves nothing open.
      EXPECT_EQ(kernel.closed().size(), opened ? 1u : 0u);
    } else {
      EXPECT_TRUE(kernel.closed().empty());
    }
  }
}

TEST(KeltaOpen, ThroughTheSystemWithoutTheChip) {
  // Uses the real system calls, so it only holds on a machine without /dev/kelta7.
  ASSERT_NE(access("/dev/kelta7", F_OK), 0) << "this machine has the chip's device node";
  LogCapture log;
  StatusCode status = StatusCode::OK;
  EXPECT_EQ(KeltaDevice::create(7, status), nullptr);
  EXPECT_EQ(status, StatusCode::Driver_NotInitialized);
  EXPECT_EQ(log.texts(spdlog::level::err),
            (std::vector<std::string>{"Failed to open device file (dev_no: 7)",
                                      "Cannot open /dev/kelta7: No such file or directory", kSimHint}));
}

TEST(KeltaOpen, RequestsMadeWhileOpening) {
  FakeKernel kernel;
  auto device = openDevice(kernel);
  ASSERT_TRUE(device);
  const auto ioctls = kernel.ioctls();
  // Device info comes first, with a 128-byte argument, followed by 0x4101 with no argument and
  // then 0x4106.
  ASSERT_EQ(ioctls.size(), 3u);
  EXPECT_EQ(ioctls[0].request, 0x80804101u);
  EXPECT_EQ(ioctls[0].arg.size(), 128u);
  EXPECT_EQ(ioctls[1].request, 0x4101u);
  EXPECT_TRUE(ioctls[1].arg.empty());
  EXPECT_EQ(ioctls[2].request, 0x4106u);

  const auto maps = kernel.mmaps();
  // The NPU window is mapped first and the PRCI window second. Both are 0x3000 bytes, shared and
  // read-write, on the descriptor the requests use.
  ASSERT_EQ(maps.size(), 2u);
  EXPECT_EQ(maps[0].offset, 0x10300000);
  EXPECT_EQ(maps[1].offset, 0x10000000);
  for (const auto& m : maps) {
    EXPECT_EQ(m.length, 0x3000u);
    EXPECT_EQ(m.prot, PROT_READ | PROT_WRITE);
    EXPECT_EQ(m.flags, MAP_SHARED);
    EXPECT_EQ(m.fd, ioctls[0].fd);
  }
  EXPECT_EQ(device->getPageSize(), 4096);
}

TEST(KeltaOpen, DriverVersionAndInterruptMode) {
  struct Case {
    bool versionFails;
    int version;
    bool modeFails;
    int mode;
    int expectVersion;
    bool expectInterrupt;
  };
  // Interrupt mode needs a successful mode request that answers 0; 1 or 7 means polling. A failed
  // version request reports -1.
  const Case kCases[] = {
      {false, 300, false, 0, 300, true},  {false, 256, false, 1, 256, false},
      {true, 0, true, 0, -1, false},      {false, 5, false, 7, 5, false},
  };
  for (const auto& c : kCases) {
    FakeKernel kernel;
    kernel.driverVersionFails = c.versionFails;
    kernel.driverVersion = c.version;
    kernel.interruptModeFails = c.modeFails;
    kernel.interruptModeValue = c.mode;
    auto device = openDevice(kernel);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->getDriverVersion(), c.expectVersion);
    EXPECT_EQ(device->isInterruptMode(), c.expectInterrupt);
  }
}

TEST(KeltaOpen, DestructorUnmapsPrciThenNpuThenCloses) {
  FakeKernel kernel;
  int fd;
  {
    auto device = openDevice(kernel);
    ASSERT_TRUE(device);
    fd = kernel.ioctls().front().fd;
  }
  const auto unmapped = kernel.munmaps();
  ASSERT_EQ(unmapped.size(), 2u);
  EXPECT_EQ(unmapped[0].first, kernel.prciWindow());
  EXPECT_EQ(unmapped[1].first, kernel.npuWindow());
  EXPECT_EQ(unmapped[0].second, 0x3000u);
  EXPECT_EQ(kernel.closed(), std::vector<int>{fd});
}

// ---- registers -----------------------------------------------------------------------

TEST(KeltaRegisters, OnlyWholeAlignedWordsInsideTheNpuWindow) {
  struct Case {
    uint64_t address;
    bool inside;
  };
  // The window spans 0x10300000 to 0x10302FFF, and an access must be 4-byte aligned and lie wholly
  // inside it. So 0x10302FFD is refused even though it starts inside, and 0x10000150, in the PRCI
  // range, is refused too.
  const Case kCases[] = {
      {0x102FFFFC, false}, {0x10300000, true},  {0x10300004, true},  {0x10302FFC, true},
      {0x10302FFD, false}, {0x10302FFF, false}, {0x10300002, false}, {0x10303000, false},
      {0x10000150, false}, {0, false},
  };
  FakeKernel kernel;
  auto device = openDevice(kernel);
  ASSERT_TRUE(device);
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.address);
    LogCapture log;
    const auto before = Bytes(static_cast<const uint8_t*>(kernel.npuWindow()),
                              static_cast<const uint8_t*>(kernel.npuWindow()) + 0x3000);
    // The low 16 bits of the address go into the value, so each case writes something distinct.
    const int written = device->writeRegister32(c.address, 0xC0DE0000u | (c.address & 0xFFFF));
    const uint32_t read = device->readRegister32(c.address);
    if (c.inside) {
      EXPECT_EQ(written, 4);
      EXPECT_EQ(read, 0xC0DE0000u | (c.address & 0xFFFF));
      EXPECT_EQ(kernel.npuReg(c.address), read);
      EXPECT_TRUE(log.texts().empty());
    } else {
      const auto after = Bytes(static_cast<const uint8_t*>(kernel.npuWindow()),
                               static_cast<const uint8_t*>(kernel.npuWindow()) + 0x3000);
      EXPECT_EQ(written, 0);
      // Out-of-window reads return all ones, and the write and the read each log the same message.
      EXPECT_EQ(read, 0xFFFFFFFFu);
      EXPECT_EQ(after, before);
      char text[64];
      std::snprintf(text, sizeof(text), "Unexpected address, 0x%lx",
                    static_cast<unsigned long>(c.address));
      EXPECT_EQ(log.texts(spdlog::level::err), (std::vector<std::string>{text, text}));
    }
  }
}

TEST(KeltaRegisters, ReadsTheFirstWordOfTheWindow) {
  FakeKernel kernel;
  // Set before opening: the first word of the window reads back without any write through the
  // device.
  kernel.setNpuReg(0x10300000, 0x12345678);
  auto device = openDevice(kernel);
  ASSERT_TRUE(device);
  EXPECT_EQ(device->readRegister32(0x10300000), 0x12345678u);
}

// ---- memory transfers ----------------------------------------------------------------

struct TransferCase {
  const char* name;
  // Answers handed to successive system calls as {result, errno}; with an empty script every call
  // moves all the bytes.
  std::vector<FakeKernel::TransferAnswer> script;
  int64_t result;
  std::vector<std::pair<uint64_t, size_t>> calls;  // address, count of each system call
  std::optional<std::string> error;                // exact message; "" = any error
};

// Collects the (address, count) of every recorded transfer and checks that each one ran in the
// expected direction.
void expectTransferLog(const FakeKernel& kernel, const TransferCase& c, bool write) {
  std::vector<std::pair<uint64_t, size_t>> calls;
  for (const auto& t : kernel.transfers()) {
    EXPECT_EQ(t.write, write);
    calls.emplace_back(t.address, t.count);
  }
  EXPECT_EQ(calls, c.calls);
}

TEST(KeltaTransfers, WriteRetriesInterruptionsAndCountsPartialWrites) {
  constexpr uint64_t A = 0x800000010;
  // Base 0x800000000 plus offset 0x10 gives A. EINTR repeats the same call, and a partial result
  // continues at A + done for the rest, so 100 and then 200 finish 300. A later error returns what
  // was written so far and logs errno. A zero-byte write is a failure that returns 0.
  const TransferCase kCases[] = {
      {"whole", {}, 300, {{A, 300}}, std::nullopt},
      {"EINTR then two parts", {{-1, EINTR}, {100, 0}, {200, 0}}, 300,
       {{A, 300}, {A, 300}, {A + 100, 200}}, std::nullopt},
      {"part then EIO", {{100, 0}, {-1, EIO}}, 100, {{A, 300}, {A + 100, 200}},
       "Failed to write memory buffer @ 0x800000010 (errno: 5)"},
      {"nothing written", {{0, 0}}, 0, {{A, 300}}, ""},
      {"fails at once", {{-1, ENOSPC}}, 0, {{A, 300}},
       "Failed to write memory buffer @ 0x800000010 (errno: 28)"},
  };
  Bytes data(300);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeKernel kernel;
    auto device = openDevice(kernel);
    ASSERT_TRUE(device);
    for (const auto& a : c.script) kernel.scriptPwrite(a);
    LogCapture log;
    EXPECT_EQ(device->writeMemoryBuffer(0x800000000, 0x10, data.size(), data.data(), 5), c.result);
    expectTransferLog(kernel, c, true);
    const auto errors = log.texts(spdlog::level::err);
    if (!c.error) {
      EXPECT_TRUE(errors.empty());
    } else if (c.error->empty()) {
      ASSERT_EQ(errors.size(), 1u);
      // Any errno passes as long as the message prefix matches.
      EXPECT_EQ(errors[0].rfind("Failed to write memory buffer @ 0x800000010 (errno: ", 0), 0u);
    } else {
      EXPECT_EQ(errors, std::vector<std::string>{*c.error});
    }
    // What the kernel accepted is in device memory, in place.
    const auto stored = kernel.peek(A, static_cast<size_t>(c.result));
    EXPECT_TRUE(std::equal(stored.begin(), stored.end(), data.begin()));
  }
}

TEST(KeltaTransfers, ReadRetriesInterruptionsAndStopsAtTheEnd) {
  constexpr uint64_t A = 0x1000;
  // Offset 0x800 added to base 0x800 gives 0x1000. For reads, a 0 answer means the end: 100 bytes
  // come back with no error logged, unlike a zero write.
  const TransferCase kCases[] = {
      {"whole", {}, 300, {{A, 300}}, std::nullopt},
      {"EINTR, part, end of device", {{-1, EINTR}, {100, 0}, {0, 0}}, 100,
       {{A, 300}, {A, 300}, {A + 100, 200}}, std::nullopt},
      {"part then EIO", {{50, 0}, {-1, EIO}}, 50, {{A, 300}, {A + 50, 250}},
       "Failed to read memory buffer @ 0x1000 (errno: 5)"},
  };
  Bytes data(300);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 3 + 1);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeKernel kernel;
    kernel.poke(A, data.data(), data.size());
    auto device = openDevice(kernel);
    ASSERT_TRUE(device);
    for (const auto& a : c.script) kernel.scriptPread(a);
    LogCapture log;
    Bytes back(300, 0xEE);
    EXPECT_EQ(device->readMemoryBuffer(0x800, 0x800, back.size(), back.data(), 0), c.result);
    expectTransferLog(kernel, c, false);
    EXPECT_EQ(log.texts(spdlog::level::err),
              c.error ? std::vector<std::string>{*c.error} : std::vector<std::string>{});
    EXPECT_TRUE(std::equal(back.begin(), back.begin() + c.result, data.begin()));
    // Bytes past what was read keep the 0xEE fill.
    EXPECT_TRUE(std::all_of(back.begin() + c.result, back.end(), [](uint8_t b) { return b == 0xEE; }));
  }
}

TEST(KeltaTransfers, ZeroBytesMakeNoSystemCall) {
  FakeKernel kernel;
  auto device = openDevice(kernel);
  ASSERT_TRUE(device);
  uint8_t byte = 0;
  EXPECT_EQ(device->writeMemoryBuffer(0x1000, 0, 0, &byte, 0), 0);
  EXPECT_EQ(device->readMemoryBuffer(0x1000, 0, 0, &byte, 0), 0);
  EXPECT_TRUE(kernel.transfers().empty());
}

TEST(KeltaTransfers, EachTransferIsOneTraceBracket) {
  const std::string path =
      std::string(VEKTON_TEST_BINARY_DIR) + "/kelta_trace_" + std::to_string(getpid()) + ".json";
  FakeKernel kernel;
  auto device = openDevice(kernel);
  ASSERT_TRUE(device);
  uint8_t buf[16] = {};
  device->writeMemoryBuffer(0x1000, 0, sizeof(buf), buf, 0);  // not recorded: tracing is off
  ASSERT_TRUE(basekit::traceEventTracer.start(path.c_str()));
  device->writeMemoryBuffer(0x1000, 0, sizeof(buf), buf, 0);
  device->readMemoryBuffer(0x1000, 0, sizeof(buf), buf, 0);
  basekit::traceEventTracer.stop();

  // Only the two transfers made while tracing appear, each as one begin/end pair.
  const auto events = testing::traceFileEvents(path);
  EXPECT_EQ(events, (std::vector<std::string>{"write device:B", "write device:E", "read device:B",
                                              "read device:E"}));
  std::remove(path.c_str());
}

// ---- core selection and register blocks ------------------------------------------------

TEST(KeltaCores, CoreSelectionBytes) {
  struct Case {
    std::vector<CoreId> cores;
    Bytes bytes;
    StatusCode status;
    std::vector<std::string> errors;
  };
  // Cluster::Error with Core1 still sets byte 2, as cluster 0 would. A core with no byte (kMulti,
  // All, Error) stops the build with Model_NoTargetCores and one error, keeping bytes set before
  // it. So Core0 sets byte 1, and Core1 after kMulti is never reached.
  const Case kCases[] = {
      {{C0(Core::Core0), C1(Core::GlobalCore)}, selectionBytes({1, 5}), StatusCode::OK, {}},
      {{{Cluster::Error, Core::Core1}}, selectionBytes({2}), StatusCode::OK, {}},
      {{C0(Core::GlobalCore), C0(Core::Core3), C1(Core::Core0), C1(Core::Core3)},
       selectionBytes({0, 4, 6, 9}), StatusCode::OK, {}},
      {{}, selectionBytes({}), StatusCode::OK, {}},
      {{C0(Core::Core0), C0(kMulti), C0(Core::Core1)}, selectionBytes({1}),
       StatusCode::Model_NoTargetCores, {"Unexpected core, 65533"}},
      {{C1(Core::All)}, selectionBytes({}), StatusCode::Model_NoTargetCores, {"Unexpected core, 65532"}},
      {{C0(Core::Error)}, selectionBytes({}), StatusCode::Model_NoTargetCores, {"Unexpected core, 65535"}},
  };
  for (const auto& c : kCases) {
    LogCapture log;
    StatusCode status = StatusCode::InternalError;
    const CoreSelection s = buildCoreSelection(c.cores, status);
    EXPECT_EQ(Bytes(s.core, s.core + 10), c.bytes);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(log.texts(spdlog::level::err), c.errors);
  }
}

TEST(KeltaCores, CoreRegisterBlocks) {
  struct Case {
    CoreId core;
    uint64_t address;
    std::vector<std::string> errors;
  };
  // Cluster 0's blocks start at 0x10300000 and cluster 1's at 0x10301000. Core n sits at n*0x100,
  // and the global core, like kMulti, sits at 0x800. A bad cluster or core gives 0 and logs one
  // error.
  const Case kCases[] = {
      {C0(Core::Core0), 0x10300000, {}},
      {C0(Core::Core3), 0x10300300, {}},
      {C1(Core::Core2), 0x10301200, {}},
      {C0(Core::GlobalCore), 0x10300800, {}},
      {C1(kMulti), 0x10301800, {}},
      {{Cluster::Error, Core::Core0}, 0, {"Unexpected Cluster designated. (Cluster#: 7fff0000)"}},
      {C0(Core::All), 0, {"Unexpected Core designated. (Core#: fffc)"}},
  };
  for (const auto& c : kCases) {
    LogCapture log;
    EXPECT_EQ(getCoreRegisterAddr(c.core), c.address);
    EXPECT_EQ(log.texts(spdlog::level::err), c.errors);
  }
}

// ---- claiming ---------------------------------------------------------------------------

TEST(KeltaCores, ClaimingFollowsTheEnvironmentAndTheDriverVersion) {
  struct Case {
    std::optional<std::string> noClaim;
    int driverVersion;  // -1: the version request fails
    bool requested;
  };
  // Claiming happens only when VEKTON_NO_CLAIM_CORES is unset or "0" and the driver version is at
  // least 256. An empty or any other value, version 255, or a failed version request skips both
  // requests, and both calls still return 0.
  const Case kCases[] = {
      {std::nullopt, 256, true}, {"0", 256, true},   {"1", 256, false},
      {"", 256, false},          {"yes", 256, false}, {std::nullopt, 255, false},
      {std::nullopt, -1, false}, {std::nullopt, 1000, true},
  };
  const std::vector<CoreId> cores{C0(Core::Core1), C1(Core::Core0)};
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << (c.noClaim ? "\"" + *c.noClaim + "\"" : "unset") << " v"
                                      << c.driverVersion);
    FakeKernel kernel;
    if (c.driverVersion < 0) {
      kernel.driverVersionFails = true;
    } else {
      kernel.driverVersion = c.driverVersion;
    }
    if (c.noClaim) kernel.setEnv("VEKTON_NO_CLAIM_CORES", *c.noClaim);
    auto device = openDevice(kernel);
    ASSERT_TRUE(device);
    // Drops the requests made while opening, so only claim traffic is counted.
    kernel.clearLogs();
    EXPECT_EQ(device->claimCores(cores), 0);
    EXPECT_EQ(device->unclaimCores(cores), 0);
    const auto ioctls = kernel.ioctls();
    if (!c.requested) {
      EXPECT_TRUE(ioctls.empty());
      continue;
    }
    ASSERT_EQ(ioctls.size(), 2u);
    EXPECT_EQ(ioctls[0].request, 0x400A4102u);
    EXPECT_EQ(ioctls[1].request, 0x400A4103u);
    // C0 Core1 is byte 2 and C1 Core0 is byte 6.
    EXPECT_EQ(ioctls[0].arg, selectionBytes({2, 6}));
    EXPECT_EQ(ioctls[1].arg, selectionBytes({2, 6}));
  }
}

TEST(KeltaCores, ClaimFailures) {
  FakeKernel kernel;
  auto device = openDevice(kernel);
  ASSERT_TRUE(device);
  // A failed claim returns 24, and an unclaim answering 3 returns 25, so both a negative and a
  // positive result count as failure.
  kernel.script(IoctlClaimCores, {-1, EBUSY});
  kernel.script(IoctlUnclaimCores, {3, 0});
  LogCapture log;
  EXPECT_EQ(device->claimCores({C0(Core::Core0)}), 24);
  EXPECT_EQ(device->unclaimCores({C0(Core::Core0)}), 25);
  EXPECT_EQ(log.texts(spdlog::level::err),
            (std::vector<std::string>{"Failed to claim cores. (retval: -1)",
                                      "Failed to unclaim cores. (retval: 3)"}));
  // A core without a selection byte: status 2 and no request.
  kernel.clearLogs();
  EXPECT_EQ(device->claimCores({C0(kMulti)}), 2);
  EXPECT_EQ(device->unclaimCores({C0(kMulti)}), 2);
  EXPECT_TRUE(kernel.ioctls().empty());
}

TEST(KeltaCores, AvailableCoresByProbing) {
  FakeKernel kernel;
  kernel.driverVersion = 1;  // probing ignores the version and the environment
  kernel.setEnv("VEKTON_NO_CLAIM_CORES", "1");
  auto device = openDevice(kernel);
  ASSERT_TRUE(device);
  kernel.clearLogs();
  StatusCode status = StatusCode::InternalError;
  EXPECT_EQ(device->getAvailableCores(status),
            (std::vector<CoreId>{C0(Core::GlobalCore), C0(Core::Core0), C0(Core::Core1),
                                 C0(Core::Core2), C0(Core::Core3), C1(Core::GlobalCore),
                                 C1(Core::Core0), C1(Core::Core1), C1(Core::Core2), C1(Core::Core3)}));
  EXPECT_EQ(status, StatusCode::OK);
  const auto probes = kernel.ioctls();
  // One probe goes out per selection byte, in byte order, each naming a single core; cores the
  // fake reports busy are dropped from the list.
  ASSERT_EQ(probes.size(), 10u);
  for (size_t i = 0; i < probes.size(); ++i) {
    EXPECT_EQ(probes[i].request, 0x400A410Cu);
    EXPECT_EQ(probes[i].arg, selectionBytes({static_cast<int>(i)}));
  }

  kernel.busyCores = {C0(Core::Core1), C1(Core::GlobalCore)};
  EXPECT_EQ(device->getAvailableCores(status),
            (std::vector<CoreId>{C0(Core::GlobalCore), C0(Core::Core0), C0(Core::Core2),
                                 C0(Core::Core3), C1(Core::Core0), C1(Core::Core1), C1(Core::Core2),
                                 C1(Core::Core3)}));
}

TEST(KeltaCores, ModelMemoryAnnouncement) {
  FakeKernel kernel;
  auto device = openDevice(kernel);
  ASSERT_TRUE(device);
  kernel.clearLogs();
  kernel.script(IoctlAllocModelMemory, {-1, ENOTTY});
  int handle = 77;
  // A failed request still returns 0, but the handle is set to -1.
  EXPECT_EQ(device->allocateModelMemory(C1(Core::Core2), 0x123456789A, &handle), 0);
  EXPECT_EQ(handle, -1);
  // The 24-byte argument is the 10-byte selection, zero padding to 16, then the 64-bit size
  // little-endian.
  Bytes expected = selectionBytes({8});
  expected.resize(24, 0);
  putLE<uint64_t>(expected, 16, 0x123456789A);
  const auto calls = kernel.ioctlsOf(0x4018411A);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].arg, expected);

  handle = 77;
  LogCapture log;
  // A core without a selection byte returns 2, leaves the handle alone and sends nothing.
  EXPECT_EQ(device->allocateModelMemory(C0(kMulti), 16, &handle), 2);
  EXPECT_EQ(handle, 77);
  EXPECT_EQ(log.texts(spdlog::level::err), std::vector<std::string>{"Unexpected core, 65533"});
  EXPECT_EQ(kernel.ioctlsOf(0x4018411A).size(), 1u);
}

// ---- posting ------------------------------------------------------------------------------

// Records the register writes of the polling paths.
class RecordingKelta : public KeltaDevice {
 public:
  using KeltaDevice::KeltaDevice;
  // writeRegister32 is overridden, so the polling paths' register writes pass through here before
  // reaching the window.
  int writeRegister32(uint64_t address, uint32_t value) override {
    writes.emplace_back(address, value);
    return KeltaDevice::writeRegister32(address, value);
  }
  std::vector<std::pair<uint64_t, uint32_t>> writes;
};

using Writes = std::vector<std::pair<uint64_t, uint32_t>>;

TEST(KeltaPost, PollingModeWritesTheStartSequenceValueByValue) {
  FakeKernel kernel;  // polling mode
  RecordingKelta device(0, kernel);
  ASSERT_FALSE(device.isInterruptMode());
  kernel.clearLogs();
  EXPECT_EQ(device.postInfer({C0(Core::Core1), C0(Core::Core2)}), 0);
  // Each value 8, 1, 0 goes to every core before the next value, at offset 8 of each core's block
  // (0x10300100 + 8 for core 1).
  EXPECT_EQ(device.writes, (Writes{{0x10300108, 8}, {0x10300208, 8}, {0x10300108, 1},
                                   {0x10300208, 1}, {0x10300108, 0}, {0x10300208, 0}}));
  EXPECT_TRUE(kernel.ioctls().empty());

  device.writes.clear();
  // The global core of cluster 1 has its block at 0x10301800, which kMulti shares, so three values
  // for two cores make six writes.
  EXPECT_EQ(device.postInfer({C1(Core::GlobalCore), C1(kMulti)}), 0);
  EXPECT_EQ(device.writes.front(), (std::pair<uint64_t, uint32_t>{0x10301808, 8}));
  EXPECT_EQ(device.writes.size(), 6u);

  device.writes.clear();
  // No cores means no writes.
  EXPECT_EQ(device.postInfer({}), 0);
  EXPECT_TRUE(device.writes.empty());
}

TEST(KeltaPost, PollingModeCommandQueueSequence) {
  FakeKernel kernel;
  RecordingKelta device(0, kernel);
  EXPECT_EQ(device.postInferCQ({C1(Core::Core0)}, 5), 0);
  // Each step covers all cores: 0x80 at block+8, then 0x88, 0xC1 and the queue value at block+0xC.
  EXPECT_EQ(device.writes,
            (Writes{{0x10301008, 0x80}, {0x1030100C, 0x88}, {0x1030100C, 0xC1}, {0x1030100C, 5}}));
  device.writes.clear();
  EXPECT_EQ(device.postInferCQ({C0(Core::Core0), C0(Core::GlobalCore)}, 9), 0);
  EXPECT_EQ(device.writes, (Writes{{0x10300008, 0x80}, {0x10300808, 0x80}, {0x1030000C, 0x88},
                                   {0x1030080C, 0x88}, {0x1030000C, 0xC1}, {0x1030080C, 0xC1},
                                   {0x1030000C, 9}, {0x1030080C, 9}}));
  // The last value reaches the fake's NPU window.
  EXPECT_EQ(kernel.npuReg(0x1030080C), 9u);
}

TEST(KeltaPost, PollingModeStopsAtACoreWithoutRegisters) {
  struct Case {
    CoreId bad;
    std::string error;
  };
  const Case kCases[] = {
      {{Cluster::Error, Core::Core0}, "Unexpected Cluster designated. (Cluster#: 7fff0000)"},
      {C0(Core::Error), "Unexpected Core designated. (Core#: ffff)"},
  };
  for (const auto& c : kCases) {
    FakeKernel kernel;
    RecordingKelta device(0, kernel);
    LogCapture log;
    // Fails with 33 at the bad core during the first step, so Core1 is never written and no later
    // step starts.
    EXPECT_EQ(device.postInfer({C0(Core::Core0), c.bad, C0(Core::Core1)}), 33);
    EXPECT_EQ(device.writes, (Writes{{0x10300008, 8}}));  // writes made so far stay made
    device.writes.clear();
    EXPECT_EQ(device.postInferCQ({c.bad}, 1), 33);
    EXPECT_TRUE(device.writes.empty());
    EXPECT_EQ(log.texts(spdlog::level::err), (std::vector<std::string>{c.error, c.error}));
  }
}

TEST(KeltaPost, InterruptModeRequests) {
  FakeKernel kernel;
  // A mode answer of 0 selects interrupt mode, so postings become requests with no register
  // writes.
  kernel.interruptModeValue = 0;
  RecordingKelta device(0, kernel);
  ASSERT_TRUE(device.isInterruptMode());
  kernel.clearLogs();

  EXPECT_EQ(device.postInfer({C0(Core::Core3), C1(Core::Core1)}), 0);
  EXPECT_EQ(device.postInferCQ({C1(Core::GlobalCore)}, 0xA1B2C3D4), 0);
  kernel.script(IoctlPostInfer, {-1, EIO});
  kernel.script(IoctlPostInferCQ, {-5, EIO});
  LogCapture log;
  EXPECT_EQ(device.postInfer({C0(Core::Core0)}), 33);
  EXPECT_EQ(device.postInferCQ({C0(Core::Core0)}, 1), 33);
  EXPECT_EQ(device.postInfer({C0(kMulti)}), 2);  // selection-based: the pseudo-core has no byte
  EXPECT_EQ(log.texts(spdlog::level::err),
            (std::vector<std::string>{"Failed to post infer command. (retval: -1)",
                                      "Failed to post infer command queue. (retval: -5)",
                                      "Unexpected core, 65533"}));
  EXPECT_TRUE(device.writes.empty());

  const auto ioctls = kernel.ioctls();
  ASSERT_EQ(ioctls.size(), 4u);
  EXPECT_EQ(ioctls[0].request, 0x400A4104u);
  // C0 Core3 is byte 4 and C1 Core1 is byte 7.
  EXPECT_EQ(ioctls[0].arg, selectionBytes({4, 7}));
  EXPECT_EQ(ioctls[1].request, 0x40104118u);
  // The 16-byte argument is the selection, two zero bytes, then the 32-bit queue value
  // little-endian at offset 12.
  Bytes cq = selectionBytes({5});
  cq.resize(16, 0);
  putLE<uint32_t>(cq, 12, 0xA1B2C3D4);
  EXPECT_EQ(ioctls[1].arg, cq);
}

// ---- waiting ------------------------------------------------------------------------------

TEST(KeltaWait, InterruptModeTimeOutInWholeMilliseconds) {
  struct Case {
    uint64_t timeoutNs;
    uint64_t ms;
  };
  // Nanoseconds are divided down to whole milliseconds, truncating: 999999 ns becomes 0 and
  // 1999999 ns becomes 1.
  const Case kCases[] = {{999999, 0}, {1000000, 1}, {1999999, 1}, {10000000000, 10000}};
  FakeKernel kernel;
  kernel.interruptModeValue = 0;
  auto device = openDevice(kernel);
  ASSERT_TRUE(device);
  for (const auto& c : kCases) {
    kernel.clearLogs();
    EXPECT_TRUE(device->waitCore(C1(Core::Core3), c.timeoutNs, 0));
    const auto calls = kernel.ioctlsOf(0x40184105);
    ASSERT_EQ(calls.size(), 1u);
    // The 24-byte argument is selection byte 9 for C1 Core3, then the millisecond count at offset
    // 16.
    Bytes expected = selectionBytes({9});
    expected.resize(24, 0);
    putLE<uint64_t>(expected, 16, c.ms);
    EXPECT_EQ(calls[0].arg, expected);
  }
}

TEST(KeltaWait, InterruptModeFailures) {
  struct Case {
    FakeKernel::Answer answer;
    std::string error;
  };
  // ETIMEDOUT gets its own message; any other error, and a positive result, are reported as wait
  // failures.
  const Case kCases[] = {
      {{-1, ETIMEDOUT}, "Timeout. (retval: -1)"},
      {{-1, EIO}, "Failed to wait until done interrupt. (retval: -1)"},
      {{2, 0}, "Failed to wait until done interrupt. (retval: 2)"},
  };
  for (const auto& c : kCases) {
    FakeKernel kernel;
    kernel.interruptModeValue = 0;
    auto device = openDevice(kernel);
    ASSERT_TRUE(device);
    kernel.script(IoctlWaitDone, c.answer);
    LogCapture log;
    EXPECT_FALSE(device->waitCore(C0(Core::Core0), 1000000000, 0));
    EXPECT_EQ(log.texts(spdlog::level::err), std::vector<std::string>{c.error});
  }
  FakeKernel kernel;
  kernel.interruptModeValue = 0;
  auto device = openDevice(kernel);
  ASSERT_TRUE(device);
  kernel.clearLogs();
  LogCapture log;
  // No selection byte means no request is made at all.
  EXPECT_FALSE(device->waitCore(C0(kMulti), 1000000000, 0));
  EXPECT_TRUE(kernel.ioctls().empty());
  EXPECT_EQ(log.texts(spdlog::level::err), std::vector<std::string>{"Unexpected core, 65533"});
}

TEST(KeltaWait, PollingModeReadsTheStatusRegister) {
  FakeKernel kernel;
  auto device = openDevice(kernel);
  ASSERT_TRUE(device);
  kernel.setNpuReg(0x10300010, 0x8001);
  // 0x8001 reads as done at once, even with a zero timeout. 0x7FFF, with every lower bit set,
  // never does, so the 2 ms wait fails.
  EXPECT_TRUE(device->waitCore(C0(Core::Core0), 0, 0x10300010));
  kernel.setNpuReg(0x10300010, 0x7FFF);
  EXPECT_FALSE(device->waitCore(C0(Core::Core0), 2000000, 0x10300010));
  // Polling issues no requests; only the three from opening remain, since the log was not cleared.
  EXPECT_TRUE(kernel.ioctls().size() == 3u);  // only the requests made while opening
}

TEST(KeltaWait, PollingModeRefusesAStatusAddressTheWindowCannotServe) {
  // Read as all ones, such an address would look "done" at once.
  FakeKernel kernel;
  auto device = openDevice(kernel);
  ASSERT_TRUE(device);
  // An address outside the window, one past the end, a straddling word and a misaligned one are
  // each refused with one error before any wait.
  for (uint64_t address : {0x20000000ULL, 0x10303000ULL, 0x10302FFEULL, 0x10300011ULL}) {
    LogCapture log;
    EXPECT_FALSE(device->waitCore(C0(Core::Core0), 10000000000, address));
    char text[96];
    std::snprintf(text, sizeof(text),
                  "Status register address 0x%lx is outside the NPU register window.",
                  static_cast<unsigned long>(address));
    EXPECT_EQ(log.texts(spdlog::level::err), std::vector<std::string>{text});
  }
}

// ---- reset through the mapped PRCI window ------------------------------------------------

TEST(KeltaReset, ResetClocksTheEngineWhenThePllsLock) {
  FakeKernel kernel;
  kernel.setPrciReg(0x10002030, 1);  // both locks read as locked
  kernel.setPrciReg(0x10002084, 1);
  auto device = openDevice(kernel);
  ASSERT_TRUE(device);
  LogCapture log;
  EXPECT_EQ(device->resetNPU(), 1);
  EXPECT_TRUE(log.texts().empty());
  // Final values after the reset: dividers 0x3984 and 0x3844, output registers at Q<<1 = 2, and
  // both selects and the three enables at 1.
  const std::pair<uint64_t, uint32_t> kFinal[] = {
      {0x10000150, 0},      {0x10002064, 1},      {0x10002068, 0x3984}, {0x1000206C, 2},
      {0x10002010, 1},      {0x10002014, 0x3844}, {0x10002018, 2},      {0x10002004, 1},
      {0x10002050, 1},      {0x10002000, 1},      {0x10002054, 1},      {0x10002008, 1},
      {0x1000204C, 1},      {0x1000200C, 0},
  };
  for (auto [address, value] : kFinal) EXPECT_EQ(kernel.prciReg(address), value) << std::hex << address;
}

TEST(KeltaReset, ResetFailsWhenALockNeverComes) {
  FakeKernel kernel;
  auto device = openDevice(kernel);
  ASSERT_TRUE(device);
  LogCapture log;
  // The lock registers were never set, so they read 0 and PLL1 times out.
  EXPECT_EQ(device->resetNPU(), 0);
  EXPECT_EQ(log.texts(spdlog::level::err),
            (std::vector<std::string>{"NE PLL1 locking failed", "incorrect neu PLL1 f_out 32000000",
                                      "ne-subsystem initialization"}));
  EXPECT_EQ(kernel.prciReg(0x10002068), 0x3984u);  // PLL1 programmed, left in bypass
  // The output still holds 1 | Q<<1 = 3 because the last PLL write is skipped.
  EXPECT_EQ(kernel.prciReg(0x1000206C), 3u);
  EXPECT_EQ(kernel.prciReg(0x10002014), 0u);       // PLL0 untouched
  EXPECT_EQ(kernel.prciReg(0x10002004), 0u);
}

}  // namespace
}  // namespace norvalis
