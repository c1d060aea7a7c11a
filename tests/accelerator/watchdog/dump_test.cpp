// The device memory dump: the setting's syntax, the dumped area, file names, limits and
// failures that leave the task running.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/file_size_cap.h"
#include "support/log_capture.h"
#include "support/resource_count.h"
#include "watchdog_rig.h"
#include "support/bounded_wait.h"

namespace norvalis {
namespace {

using namespace norvalis::testing;
using Op = FakeDriver::Op;

// Tests how the dump setting string is parsed into an enabled flag, an interleave flag, a delay
// and a directory, and how an enabled dump copies a device memory area into one file per step. The
// area runs from the lowest input designation to the end of the highest section designation on the
// reference core, or on any core of its cluster in multi-core mode. The rigs load a model and set
// the dump variable in the rig's environment before creating the watchdog, which reads the setting
// when it is created. Every failure of the dump itself is one error line and leaves the task's
// status OK.
constexpr CoreId kC0Global{Cluster::Cluster0, Core::GlobalCore};

// Every value here is accepted without a log line. "0" and the empty string turn the dump off. An
// upper-case O as first character turns interleaving on, and any other first character leaves it
// off. The delay is read like a number up to the first ';': leading spaces and a sign are allowed,
// trailing text is dropped, and no digits give 0. Everything after that ';' is the directory,
// given one trailing '/'.
TEST(DumpSetting, Syntax) {
  struct Case {
    const char* value;
    bool enabled, interleaved;
    int32_t delayMs;
    const char* dir;
  };
  // For "O:5;a;b" only the first ';' splits, so the directory keeps the later one.
  for (const Case& c : std::vector<Case>{
           {"0", false, false, 0, ""},
           {"", false, false, 0, ""},
           {"O:500;/tmp/dump", true, true, 500, "/tmp/dump/"},
           {"x;5;/d", true, false, 5, "/d/"},  // the second character is not examined
           {"O 0;out", true, true, 0, "out/"},
           {"o:1;out/", true, false, 1, "out/"},
           {"O:  -7;d", true, true, -7, "d/"},
           {"O:+12ms;d", true, true, 12, "d/"},
           {"O:abc;d", true, true, 0, "d/"},
           {"O:;d", true, true, 0, "d/"},
           {"O:5;a;b", true, true, 5, "a;b/"},
       }) {
    SCOPED_TRACE(c.value);
    DDRDumpSetting s;
    LogCapture cap;
    EXPECT_TRUE(NPUWatchdog::parseDumpSetting(c.value, s));
    EXPECT_TRUE(cap.texts().empty());
    EXPECT_EQ(s.enabled, c.enabled);
    EXPECT_EQ(s.interleaved, c.interleaved);
    EXPECT_EQ(s.delayMs, c.delayMs);
    EXPECT_EQ(s.dir, c.dir);
  }
}

// The delay text between the second character and the ';' is limited. 30 spaces plus the digit
// make 31 characters and parse; one more space makes 32 and fails, leaving the dump off.
TEST(DumpSetting, DelayTextOfAtMost31Characters) {
  DDRDumpSetting s;
  EXPECT_TRUE(NPUWatchdog::parseDumpSetting(("O:" + std::string(30, ' ') + "1;d").c_str(), s));
  EXPECT_EQ(s.delayMs, 1);
  LogCapture cap;
  EXPECT_FALSE(NPUWatchdog::parseDumpSetting(("O:" + std::string(31, ' ') + "1;d").c_str(), s));
  EXPECT_FALSE(s.enabled);
}

TEST(DumpSetting, InvalidValuesLogAndLeaveTheDumpOff) {
  // Each value is refused with exactly one error line that starts with the variable's name and the
  // quoted value. The reasons are: no ';' at all ("O", "O:", "O:5", "O:5/tmp"), an empty directory
  // ("O:12;", and "O;;" since its second character is skipped), or a delay outside the int32_t
  // range, where 2147483648 is one past its maximum.
  for (const char* value : {"O", "O:", "O:5", "O:5/tmp", "O;;", "O:12;", "O:2147483648;d", "O:-99999999999;d"}) {
    SCOPED_TRACE(value);
    DDRDumpSetting s;
    LogCapture cap;
    EXPECT_FALSE(NPUWatchdog::parseDumpSetting(value, s));
    EXPECT_FALSE(s.enabled);
    const auto errors = cap.texts(spdlog::level::err);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind(std::string("Invalid VEKTON_DEV_DUMP_DDR_BIN \"") + value + "\": ", 0), 0u) << errors[0];
  }
}

// The area of DumpRig spans kIn to kSection + kSectionSize, 0x4100 - 0x1000 = 0x3100 bytes.
constexpr uint64_t kIn = 0x1000, kSection = 0x4000, kSectionSize = 0x100;

// Three ops on C0/Core0: inputs at kIn, one section binary at kSection; the device area
// holds a pattern.
struct DumpRig : WatchdogRig {
  // Op k's input sits at kIn + 0x100 * k, so ops 0..2 use 0x1000, 0x1100 and 0x1200, all below the
  // section, and the area is the same for each op.
  explicit DumpRig(const std::string& setting) {
    for (int op = 0; op < 3; ++op) {
      builder.bundle()
          .core(kC0Core0)
          .input(uniformInput("in", {1, 1, 8}, 0.5f, {at(kC0Core0, kIn + 0x100 * op)}))
          .dummyBinary(kSectionSize, kvf::SectionIdentifier::IMEM, {at(kC0Core0, kSection)});
    }
    load();
    // The setting goes into the environment after load() but before any watchdog exists, since the
    // watchdog reads it when created.
    env.set(NPUWatchdog::kDumpEnv, setting);
    // The pattern fills the device from kIn, so a dump that copies the right span reproduces area
    // byte for byte.
    driver->poke(kIn, area.data(), area.size());
  }
  // A default member initializer runs before the constructor body, so the poke above already sees
  // the full pattern.
  std::vector<uint8_t> area = patternBytes(kSection + kSectionSize - kIn, 42);
};

// Delay 7 ms and three steps of op 2: each step sleeps 7,000,000 ns, reads the area once and
// writes bundle_<op>_<step>.bin with mode 0600.
TEST(Dump, EveryStepWritesTheAreaToItsOwnFile) {
  KvfTempDir out;
  DumpRig rig("O:7;" + out.path());
  auto wd = rig.watchdog();
  ASSERT_TRUE(wd->getDumpSetting().enabled);
  std::vector<int8_t> in(8);
  NPUTask task;
  task.npu_op_idx = 2;
  task.num_steps = 3;
  task.inputs = {{bufferOf(in)}};
  auto result = task.result.get_future();
  // Calls from loading are dropped so only the task's reads are compared.
  rig.driver->clearCalls();
  ASSERT_EQ(wd->execute(task), StatusCode::OK);
  EXPECT_TRUE(testing::bounded("the result of `result`", [&] { return result.get(); }));
  // The pattern, with the task's input slices (zeros) in op 2's input area.
  std::fill(rig.area.begin() + 0x200, rig.area.begin() + 0x202, 0);
  ASSERT_EQ(rig.driver->peek(kIn, rig.area.size()), rig.area);

  // Each step: the input slice, the run, then the whole area from the lowest input.
  std::vector<std::pair<uint64_t, uint64_t>> reads;
  for (const auto& c : rig.driver->calls(Op::Read)) reads.emplace_back(c.base, c.size);
  EXPECT_EQ(reads, (std::vector<std::pair<uint64_t, uint64_t>>(3, {kIn, rig.area.size()})));
  EXPECT_EQ(rig.clock.sleeps(), std::vector<int64_t>(3, 7'000'000));
  for (const char* name : {"bundle_2_0.bin", "bundle_2_1.bin", "bundle_2_2.bin"}) {
    SCOPED_TRACE(name);
    const std::string path = out.file(name);
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(readFileBytes(path), rig.area);
  }
}

// A stale, larger 0644 file of the same name is cut to exactly the area and ends up 0600. With
// delay 0 nothing is slept, and the directory's own trailing '/' is kept as given.
TEST(Dump, ExistingFileIsOverwrittenAndMadePrivate) {
  KvfTempDir out;
  const std::string path = out.file("bundle_0_0.bin");
  writeFileBytes(path, std::vector<uint8_t>(100000, 1));
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  DumpRig rig("O 0;" + out.path() + "/");
  auto wd = rig.watchdog();
  // A default task runs op 0 for one step, so the only dump file is bundle_0_0.bin.
  NPUTask task;
  ASSERT_EQ(wd->execute(task), StatusCode::OK);
  EXPECT_EQ(readFileBytes(path), rig.area);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(rig.clock.sleeps().empty());
}

// Worked areas. Single on Core0 takes inputs 0x1000 and 0x2000 and the IMEM at 0x4000 (0x9000 is a
// later designation), giving 0x1000..0x4100 = 0x3100. Single on Core1 takes input 0x800 and
// sections ending at 0x2000 (0x1f00 + 0x100) and 0x1100, giving 0x800..0x2000 = 0x1800. Multi
// takes 0x800 up to 0x4100 = 0x3900. The input at kC1Core0 is in the other cluster and never
// counts.
TEST(Dump, AreaOfTheReferenceCore) {
  // Single: designations of the placement's first core only; Multi: any core of its cluster.
  struct Case {
    const char* name;
    CoreMode mode;
    std::vector<CoreId> targets, placement;
    uint64_t base, size;
  };
  for (const Case& c : {Case{"single", CoreMode::Single, {kC0Core0, kC0Core1}, {kC0Core0}, 0x1000, 0x3100},
                        Case{"single, other core", CoreMode::Single, {kC0Core0, kC0Core1}, {kC0Core1}, 0x800, 0x1800},
                        Case{"multi", CoreMode::Multi, {kC0Core0, kC0Core1, kC0Global}, {kC0Global}, 0x800, 0x3900}}) {
    SCOPED_TRACE(c.name);
    WatchdogRig rig;
    const CoreMode m = c.mode;
    auto& b = rig.builder.bundle();
    // Only multi mode adds the global core to the bundle; it is then also a load target and the
    // placement.
    if (m == CoreMode::Multi) b.core(kC0Global, m);
    b.core(kC0Core0, m)
        .core(kC0Core1, m)
        .input(uniformInput("a", {1, 1, 8}, 0.5f, {at(kC0Core0, 0x1000), at(kC0Core1, 0x800)}))
        .input(uniformInput("b", {1, 1, 8}, 0.5f, {at(kC0Core0, 0x2000), at(kC1Core0, 0x10)}))
        // The first designation of the placement counts, later ones do not.
        .dummyBinary(0x100, kvf::SectionIdentifier::IMEM, {at(kC0Core0, 0x4000), at(kC0Core1, 0x1f00), at(kC0Core0, 0x9000)})
        .dummyBinary(0x100, kvf::SectionIdentifier::CLMEM, {at(kC0Core1, 0x1000)});
    if (m == CoreMode::Multi) rig.config.setMultiCoreMode({Cluster::Cluster0});
    rig.load(c.targets);
    auto wd = rig.watchdog(c.placement);
    KvfTempDir out;
    // A direct dump to a named file makes exactly one read of the computed area and writes a file
    // of that size.
    wd->dumpDDRBin(false, 0, out.file("d.bin"));
    const auto reads = rig.driver->calls(Op::Read);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].base, c.base);
    EXPECT_EQ(reads[0].size, c.size);
    EXPECT_EQ(readFileBytes(out.file("d.bin")).size(), c.size);
  }
}

// Each case places one input and one section so that the area computation or the copy hits one
// error. The dump logs that single line and writes no file, while the task still returns OK and
// sets a true result.
TEST(Dump, LimitsAndFailuresAreLoggedAndTheTaskGoesOn) {
  struct Case {
    const char* name;
    uint64_t inputAt, sectionAt, sectionSize;
    std::function<void(FakeDriver&)> fault;
    std::string message;
  };
  const auto noFault = [](FakeDriver&) {};
  const auto noHost = [](FakeDriver& d) { d.setFailHostAllocation(true); };
  // A designation on kC1Core0 is off the reference core, so the base keeps all ones or the end
  // stays 0, as the first two messages print. With input and section at 0 the area is the section
  // size: 0x3e7fffff = 1048575999 still passes, 0x3e800000 = 1048576000 is refused. An input at
  // 0x5000 above the end 0x100 makes end - base wrap to 2^64 - 0x4f00 = 18446744073709531392,
  // which the same check refuses.
  const std::vector<Case> cases = {
      {"no input on the reference core", ~uint64_t{0}, 0x4000, 0x100, noFault,
       "dumpDDRBin: Failed to get base_addr or end_addr, (0xffffffffffffffff, 0x4100)"},
      {"no section on the reference core", 0x1000, ~uint64_t{0}, 0x100, noFault,
       "dumpDDRBin: Failed to get base_addr or end_addr, (0x1000, 0x0)"},
      // The largest area passes the size check (and fails only for want of host memory).
      {"largest area", 0, 0, 0x3e7fffff, noHost, "Failed to allocate host memory of size, 1048575999"},
      {"one byte more", 0, 0, 0x3e800000, noHost, "dumpDDRBin: dump size is too big, 1048576000"},
      {"end below the base", 0x5000, 0, 0x100, noFault, "dumpDDRBin: dump size is too big, 18446744073709531392"},
      {"short read", 0x1000, 0x1000, 0x100,
       [](FakeDriver& d) { d.failTransfer(Op::Read, 0x1000, 0x80); },
       "dumpDDRBin: Failed to read device memory, 128 != 256"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KvfTempDir out;
    WatchdogRig rig;
    auto& b = rig.builder.bundle().core(kC0Core0);
    b.input(uniformInput("in", {1, 1, 8}, 0.5f,
                         {c.inputAt == ~uint64_t{0} ? at(kC1Core0, 0x1000) : at(kC0Core0, c.inputAt)}));
    if (c.sectionAt == ~uint64_t{0}) {
      b.dummyBinary(c.sectionSize, kvf::SectionIdentifier::IMEM, {at(kC1Core0, 0)});
    } else {
      b.dummyBinary(c.sectionSize, kvf::SectionIdentifier::IMEM, {at(kC0Core0, c.sectionAt)});
    }
    rig.load();
    rig.env.set(NPUWatchdog::kDumpEnv, "x:0;" + out.path());
    auto wd = rig.watchdog();
    // The fault is armed after loading and the watchdog's creation, so it meets the task's run.
    c.fault(*rig.driver);
    std::vector<int8_t> in(8);
    NPUTask task;
    // Without an input on Core0, the task is given no input buffer.
    if (c.inputAt != ~uint64_t{0}) task.inputs = {{bufferOf(in)}};
    auto result = task.result.get_future();
    LogCapture cap;
    EXPECT_EQ(wd->execute(task), StatusCode::OK);
    EXPECT_TRUE(testing::bounded("the result of `result`", [&] { return result.get(); }));
    EXPECT_EQ(cap.texts(spdlog::level::err), std::vector<std::string>{c.message});
    struct stat st{};
    // A failed dump leaves no file behind.
    EXPECT_NE(::stat(out.file("bundle_0_0.bin").c_str(), &st), 0);
  }
}

// A write cut short by the file-size limit is an error line; the task goes on and the
// file's descriptor is given back.
TEST(Dump, AFileThatCannotTakeItsBytesIsAnErrorLineAndGivesBackItsDescriptor) {
  KvfTempDir out;
  DumpRig rig("x:0;" + out.path());
  auto wd = rig.watchdog();
  NPUTask task;
  LogCapture cap;
  // Resources are counted before the task so that leftOver can list any descriptor not given back.
  const ResourceCount before;
  StatusCode status;
  {
    // Files may grow to only 4096 bytes while this object lives, so the 0x3100-byte area is cut
    // short. The status is kept so it is checked after the cap is lifted.
    const FileSizeCap cap4k(4096);
    ASSERT_TRUE(cap4k.set());
    status = wd->execute(task);
  }
  EXPECT_EQ(status, StatusCode::OK);
  EXPECT_EQ(cap.texts(spdlog::level::err),
            std::vector<std::string>{"Failed to write binary fully, 4096 != " + std::to_string(rig.area.size())});
  EXPECT_EQ(before.leftOver(), std::vector<std::string>{});
}

TEST(Dump, MissingDirectoryOrInvalidSettingDoesNotFailTheTask) {
  {
    // A directory that does not exist makes the open fail with the system's error text, yet the
    // task is OK.
    DumpRig rig("O:0;/nonexistent-vekton-dir");
    auto wd = rig.watchdog();
    NPUTask task;
    LogCapture cap;
    EXPECT_EQ(wd->execute(task), StatusCode::OK);
    EXPECT_EQ(cap.texts(spdlog::level::err),
              std::vector<std::string>{
                  "Failed to open file \"/nonexistent-vekton-dir/bundle_0_0.bin\": No such file or directory"});
  }
  {
    // A value without ';' is refused when the watchdog is created, with one error line, and the
    // task then makes no dump read.
    DumpRig rig("O:5");
    LogCapture cap;
    auto wd = rig.watchdog();
    EXPECT_EQ(cap.texts(spdlog::level::err).size(), 1u);
    EXPECT_FALSE(wd->getDumpSetting().enabled);
    // Calls from loading are dropped so the read count covers the task alone.
    rig.driver->clearCalls();
    NPUTask task;
    EXPECT_EQ(wd->execute(task), StatusCode::OK);
    EXPECT_EQ(rig.driver->count(Op::Read), 0u);
  }
  // Both off values disable the dump without any log line.
  for (const char* off : {"0", ""}) {
    DumpRig rig(off);
    LogCapture cap;
    EXPECT_FALSE(rig.watchdog()->getDumpSetting().enabled);
    EXPECT_TRUE(cap.texts().empty());
  }
}

}  // namespace
}  // namespace norvalis
