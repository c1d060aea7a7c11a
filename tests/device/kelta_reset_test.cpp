/*
 * Drives the neural-engine reset and PLL programming against a recording register bus. The tests
 * check the exact order of register writes, the lock polling and its timeout, the read-back
 * frequency checks and the performance-mode records. Each PLL is programmed by read-modify-write
 * of its control, divider and output registers and then polled for lock. A failed step leaves the
 * later registers untouched. The mapped bus is also checked to keep every access inside its
 * 0x3000-byte window.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "support/log_capture.h"
#include "vekton/device/kelta_reset.h"

namespace norvalis {
namespace {

using testing::LogCapture;
using Writes = std::vector<std::pair<uint64_t, uint32_t>>;

// A register file that logs writes, answers lock polls from a script and keeps a virtual
// clock that advances 1 microsecond on every reading.
class RecordingBus : public PrciBus {
 public:
  // Lock registers read 0 this many times, then 1; nullopt: never locked.
  std::optional<int> lockAfter = 0;
  // Reads of these addresses return the given value instead of the stored one.
  std::map<uint64_t, uint32_t> readOverrides;

  // Lock reads are counted in lockPolls and answered per address; every other read goes through
  // overrides and then the stored registers.
  uint32_t read32(uint64_t address) override {
    if (address == prci::kPll0Lock || address == prci::kPll1Lock) {
      ++lockPolls;
      // With nullopt the lock never comes, so the caller's timeout is the only way out.
      if (!lockAfter) return 0;
      // With lockAfter = 3, the first three polls of each register return 0 and the fourth returns
      // 1, so each PLL costs four polls.
      return pollsOf[address]++ >= *lockAfter ? 1 : 0;
    }
    // An override makes a register read back differently from what was written.
    auto o = readOverrides.find(address);
    if (o != readOverrides.end()) return o->second;
    // A register never written reads as 0, because map operator[] inserts a zero.
    return regs[address];
  }
  void write32(uint64_t address, uint32_t value) override {
    writes.emplace_back(address, value);
    regs[address] = value;
  }
  // Returns the clock after the step, so the first reading is 1000 and consecutive readings differ
  // by exactly 1000 ns.
  int64_t nowNs() override { return now += 1000; }

  std::map<uint64_t, uint32_t> regs;
  std::map<uint64_t, int> pollsOf;
  Writes writes;
  int lockPolls = 0;
  int64_t now = 0;
};

// The register writes that program one PLL from a cleared register file and lock it.
Writes pllWrites(uint64_t ctrl, uint64_t div, uint64_t out, uint32_t r, uint32_t f, uint32_t q) {
  // The values assume a cleared register file. The divider gets R, then R | F<<6 (4 | 230<<6 =
  // 0x3984). The output goes 1, then 1 | Q<<1, then Q<<1 after the control enable.
  return {{out, 1}, {ctrl, 0}, {div, r}, {div, r | f << 6}, {out, 1 | q << 1}, {ctrl, 1}, {out, q << 1}};
}

Writes append(Writes a, const Writes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The six registers cleared right after the 1-then-0 pulse on 0x10000150.
const Writes kClears{{0x10000150, 0}, {0x10002054, 0}, {0x10002008, 0},
                     {0x1000204C, 0}, {0x10002050, 0}, {0x10002004, 0}};

TEST(NeClock, ResetAndModeZeroWriteLog) {
  RecordingBus bus;
  bus.lockAfter = 3;
  LogCapture log;
  EXPECT_EQ(resetNeuralEngine(bus), 1);
  EXPECT_TRUE(log.texts().empty());

  // Order of writes: reset pulse, clears, PLL1 and then its select, PLL0 and then its select, the
  // mode registers, and finally three enables.
  Writes expected{{0x10000150, 1}, {0x10000150, 0}};
  expected = append(expected, kClears);
  expected = append(expected, pllWrites(0x10002064, 0x10002068, 0x1000206C, 4, 230, 1));
  expected.push_back({0x10002004, 1});
  expected = append(expected, pllWrites(0x10002010, 0x10002014, 0x10002018, 4, 225, 1));
  expected.push_back({0x10002050, 1});
  expected = append(expected, Writes{{0x1000200C, 0}, {0x1000205C, 0}, {0x10002060, 0},
                                     {0x10002000, 1}, {0x10002044, 0}, {0x10002048, 0},
                                     {0x10002058, 0}, {0x10002098, 0}, {0x1000209C, 0},
                                     {0x10002054, 1}, {0x10002008, 1}, {0x1000204C, 1}});
  EXPECT_EQ(bus.writes, expected);
  // 0x3984 = 4 | 230<<6 and 0x3844 = 4 | 225<<6.
  EXPECT_EQ(bus.regs[0x10002068], 0x3984u);
  EXPECT_EQ(bus.regs[0x10002014], 0x3844u);
  EXPECT_EQ(bus.lockPolls, 8);  // 3 misses and the lock, per PLL
}

TEST(NeClock, PllReadBackGivesTheProgrammedFrequency) {
  RecordingBus bus;
  // The returned values are computed from the registers read back, which on a faithful bus equal
  // each entry's fOut.
  EXPECT_EQ(set_neu_pll1_cfg(kNeuPllTable[4], bus), 920000000u);
  EXPECT_EQ(set_neu_pll0_cfg(kNeuPllTable[3], bus), 900000000u);
  // Entry 0 is left out here because it takes the bypass path tested below.
  for (size_t i = 1; i < kNeuPllTable.size(); ++i) {
    RecordingBus b;
    EXPECT_EQ(set_neu_pll0_cfg(kNeuPllTable[i], b), kNeuPllTable[i].fOut) << i;
  }
  // Fields are read-modify-written: bits outside them survive.
  RecordingBus kept;
  kept.regs[prci::kPll0Divider] = 0xABCD0000;
  kept.regs[prci::kPll0Output] = 0xF0;
  set_neu_pll0_cfg(kNeuPllTable[1], kept);
  // The divider keeps 0xABCD0000 outside its R and F fields, and the output keeps 0xF0 while its Q
  // field ends at 2.
  EXPECT_EQ(kept.regs[prci::kPll0Divider], 0xABCD0000u | 8u | 300u << 6);
  EXPECT_EQ(kept.regs[prci::kPll0Output], 0xF0u | 2u << 1);
}

TEST(NeClock, BypassEntryNeedsNoLock) {
  RecordingBus bus;
  bus.lockAfter = std::nullopt;
  bus.regs[prci::kPll1Control] = 0x6;
  EXPECT_EQ(set_neu_pll1_cfg(kNeuPllTable[0], bus), 32000000u);
  // The control register is already 0x6, so clearing bit 0 still writes 6. The output is then set
  // to 1 and bit 0 is set again to give 7. There is no divider write and no lock poll.
  EXPECT_EQ(bus.writes, (Writes{{0x10002064, 6}, {0x1000206C, 1}, {0x10002064, 7}}));
  EXPECT_EQ(bus.lockPolls, 0);
}

TEST(NeClock, ALockThatNeverComes) {
  RecordingBus bus;
  bus.lockAfter = std::nullopt;
  LogCapture log;
  EXPECT_EQ(resetNeuralEngine(bus), 0);
  // PLL1 is programmed first, so its failure ends the reset before PLL0 is touched.
  EXPECT_EQ(log.texts(spdlog::level::err),
            (std::vector<std::string>{"NE PLL1 locking failed", "incorrect neu PLL1 f_out 32000000",
                                      "ne-subsystem initialization"}));
  // Given up once more than 99999 ns have passed since the PLL was enabled.
  EXPECT_GE(bus.now - 1000, 100000);
  EXPECT_LE(bus.now - 1000, 101000);
  // PLL1 was programmed and left in bypass; PLL0, the selects and the mode are untouched.
  Writes expected{{0x10000150, 1}, {0x10000150, 0}};
  expected = append(expected, kClears);
  Writes pll1 = pllWrites(0x10002064, 0x10002068, 0x1000206C, 4, 230, 1);
  // The last write is skipped, so the output register keeps 1 | Q<<1.
  pll1.pop_back();
  expected = append(expected, pll1);
  EXPECT_EQ(bus.writes, expected);
}

TEST(NeClock, PllZeroReadBackMismatch) {
  RecordingBus bus;
  bus.readOverrides[prci::kPll0Divider] = 4 | 224 << 6;  // the divider does not hold F = 225
  LogCapture log;
  EXPECT_FALSE(ne_subsystem_init(0, bus));
  // PLL0 is reported under the PLL2 name. F = 224 reads back as 896000000 instead of the table's
  // 900000000.
  EXPECT_EQ(log.texts(spdlog::level::err),
            (std::vector<std::string>{"incorrect neu PLL2 896000000 f_out", "ne-subsystem initialization"}));
  // PLL1 finished and its select was set before PLL0 failed; PLL0's select and the mode registers
  // were never written.
  EXPECT_EQ(bus.regs[0x10002004], 1u);
  EXPECT_EQ(bus.regs[0x10002050], 0u);
  EXPECT_EQ(bus.regs.count(0x10002000), 0u);
}

TEST(NeClock, ADividerThatReadsBackZeroFailsWithoutDividing) {
  RecordingBus bus;
  bus.readOverrides[prci::kPll1Divider] = 0;
  LogCapture log;
  // A zero divider read-back yields 0 instead of a division, and init fails.
  EXPECT_EQ(set_neu_pll1_cfg(kNeuPllTable[4], bus), 0u);
  EXPECT_FALSE(ne_subsystem_init(0, bus));
}

TEST(NeClock, ModeRecordsWithBypassAndEdgeFrequencies) {
  struct Case {
    uint64_t pll1, pll0;
    bool ok;
    std::vector<std::string> errors;
    uint32_t select1, select0;
  };
  // The last two cases check the read-back against the requested frequency, not the chosen entry.
  // 3300000000 maps to entry 0 (32000000) and 910000000 to entry 4 (920000000), so both fail after
  // programming.
  const Case kCases[] = {
      {0, 900000000, true, {}, 0, 1},         // PLL1 in bypass, no check, select stays 0
      {32000000, 0, true, {}, 1, 0},          // exactly the input: entry 0 passes
      {3300000000, 900000000, false, {"incorrect neu PLL1 f_out 32000000"}, 0, 0},
      {920000000, 910000000, false, {"incorrect neu PLL2 920000000 f_out"}, 1, 0},
  };
  for (const auto& c : kCases) {
    RecordingBus bus;
    // Only three of the nine record values are checked: 7, 5 and 9 land in 0x10002000, 0x1000209C
    // and 0x10002060.
    PerformanceMode mode{c.pll1, c.pll0, {7, 1, 2, 3, 4, 5, 6, 8, 9}};
    LogCapture log;
    EXPECT_EQ(setNeuPerformanceMode(mode, bus), c.ok);
    EXPECT_EQ(log.texts(spdlog::level::err), c.errors);
    EXPECT_EQ(bus.regs[0x10002004], c.select1);
    EXPECT_EQ(bus.regs[0x10002050], c.select0);
    if (c.ok) {
      EXPECT_EQ(bus.regs[0x10002000], 7u);
      EXPECT_EQ(bus.regs[0x1000209C], 5u);
      EXPECT_EQ(bus.regs[0x10002060], 9u);
    }
  }
}

TEST(NeClock, NearestTableEntry) {
  // Values at or below 32000000 map to entry 0, and so does 3300000000 above the top, while
  // 1900000000 and 3200000000 both map to 12. 950000000 goes to entry 4 and 960000000 to entry 5.
  const std::pair<uint64_t, size_t> kCases[] = {
      {910000000, 4},  {166000000, 1},  {32000000, 0},   {31999999, 0},  {3300000000, 0},
      {3200000000, 12}, {1900000000, 12}, {960000000, 5}, {950000000, 4}, {0, 0},
      {400000000, 2},
  };
  for (auto [freq, entry] : kCases) EXPECT_EQ(nearestNeuPllEntry(freq), entry) << freq;
}

TEST(NeClock, UnknownModeIsRefused) {
  RecordingBus bus;
  LogCapture log;
  // Mode 1 is refused before any register write.
  EXPECT_FALSE(ne_subsystem_init(1, bus));
  EXPECT_TRUE(bus.writes.empty());
  EXPECT_EQ(log.texts(spdlog::level::err),
            (std::vector<std::string>{"Unknown neu performance mode 1", "ne-subsystem initialization"}));
}

TEST(NeClock, MappedBusStaysInsideItsWindow) {
  // 0x3000 bytes mapped at 0x10000000, so 0x10002FFC is the last word.
  std::vector<uint32_t> window(0x3000 / 4, 0);
  MappedPrciBus bus(window.data(), steadyDeviceClock());
  bus.write32(0x10002FFC, 0x55);
  EXPECT_EQ(window.back(), 0x55u);
  EXPECT_EQ(bus.read32(0x10000000), 0u);
  LogCapture log;
  // Past the end, misaligned, and below the start: each logs one error, the writes are dropped and
  // the read gives 0xFFFFFFFF.
  bus.write32(0x10003000, 1);
  bus.write32(0x10000002, 1);
  EXPECT_EQ(bus.read32(0x0FFFFFFC), 0xFFFFFFFFu);
  EXPECT_EQ(log.texts(spdlog::level::err).size(), 3u);
  EXPECT_EQ(std::count(window.begin(), window.end(), 0u), static_cast<long>(window.size() - 1));
}

}  // namespace
}  // namespace norvalis
