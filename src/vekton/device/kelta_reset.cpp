/*
 * Resets the neural engine and brings up its clocks through the PRCI registers. resetNeuralEngine
 * pulses the reset, then selects performance mode 0. setNeuPerformanceMode first zeroes the reset,
 * enable and PLL-select registers, programs PLL1 and then PLL0, writes the mode's nine register
 * values and finally sets the three enables. Each PLL is programmed by read-modify-write on a
 * PrciBus, waits a bounded time for lock, and reports the frequency it reads back. The bus
 * interface lets the register window and clock be replaced.
 */
#include "vekton/device/kelta_reset.h"

#include <utility>

#include "basekit/log.h"

namespace norvalis {

namespace {

constexpr uint64_t kPrciBase = 0x10000000;
constexpr uint64_t kPrciSize = 0x3000;

// The four register addresses of one PLL, plus the message logged when it fails to lock.
struct PllRegs {
  uint64_t control, divider, output, lock;
  const char* lockFailure;
};

constexpr PllRegs kPll0{prci::kPll0Control, prci::kPll0Divider, prci::kPll0Output, prci::kPll0Lock,
                        "NE PLL0 locking failed"};
constexpr PllRegs kPll1{prci::kPll1Control, prci::kPll1Divider, prci::kPll1Output, prci::kPll1Lock,
                        "NE PLL1 locking failed"};

void modify(PrciBus& bus, uint64_t address, uint32_t clear, uint32_t set) {
  // Read-modify-write: clears the bits in clear, then sets the bits in set, leaving the others as
  // they were.
  bus.write32(address, (bus.read32(address) & ~clear) | set);
}

uint64_t programPll(const PllConfig& cfg, const PllRegs& regs, PrciBus& bus) {
  // A setting whose output equals its input is applied without divider writes or a lock wait, and
  // reports fIn.
  if (cfg.fIn == cfg.fOut) {
    modify(bus, regs.control, 1, 0);
    modify(bus, regs.output, 0, 1);
    modify(bus, regs.control, 0, 1);
    return cfg.fIn;
  }
  modify(bus, regs.output, 0, 1);  // bypass on
  modify(bus, regs.control, 1, 0);  // PLL off
  modify(bus, regs.divider, 0x3F, cfg.R);
  // F goes to bits 6..15, and R to bits 0..5 in the step above.
  modify(bus, regs.divider, ~0xFFFF003Fu, static_cast<uint32_t>(cfg.F) << 6);
  // Q goes to bits 1..3 of the output register. Bit 0 is the bypass bit, which stays on until
  // lock.
  modify(bus, regs.output, ~0xFFFFFFF1u, static_cast<uint32_t>(cfg.Q) << 1);
  modify(bus, regs.control, 0, 1);  // PLL on

  const int64_t start = bus.nowNs();
  // Busy-polls the lock register. Past the lock window it logs, leaves bypass on, and reports fIn.
  while (bus.read32(regs.lock) == 0) {
    if (bus.nowNs() - start > prci::kPllLockWindowNs) {
      SPDLOG_ERROR("{}", regs.lockFailure);
      return cfg.fIn;
    }
  }
  modify(bus, regs.output, 1, 0);  // bypass off
  const uint32_t divider = bus.read32(regs.divider);
  const uint32_t output = bus.read32(regs.output);
  const uint64_t f = (divider >> 6) & 0x3FF;
  const uint64_t r = divider & 0x3F;
  const uint64_t q = (output >> 1) & 0x7;
  const uint64_t denominator = r << q;
  // A divider that reads back 0 produces no meaningful frequency.
  if (denominator == 0) return 0;
  // Example, entry 900 MHz: F=225, R=4, Q=1 gives 32,000,000 * 225 / (4 << 1) = 900,000,000.
  return cfg.fIn * f / denominator;
}

// Programs one PLL for `freq` and reports whether it now runs at that frequency; `select` is
// set once it does. A frequency of 0 leaves the PLL in bypass without a check.
bool setPll(uint64_t freq, uint64_t (*program)(const PllConfig&, PrciBus&), uint64_t select,
            bool isPll1, PrciBus& bus) {
  if (freq == 0) {
    program(kNeuPllTable[0], bus);
    return true;
  }
  // The read-back frequency must match exactly. Example: 950 MHz picks the 920 MHz entry (30 MHz
  // away versus 50 MHz), so actual is 920,000,000 and the call fails.
  const uint64_t actual = program(kNeuPllTable[nearestNeuPllEntry(freq)], bus);
  if (actual != freq) {
    if (isPll1) {
      SPDLOG_ERROR("incorrect neu PLL1 f_out {}", actual);
    } else {
      SPDLOG_ERROR("incorrect neu PLL2 {} f_out", actual);
    }
    return false;
  }
  // The select register is set only after a match. It stays 0 from the preceding clear when the
  // PLL fails or is bypassed.
  bus.write32(select, 1);
  return true;
}

}  // namespace

uint32_t MappedPrciBus::read32(uint64_t address) {
  if (address < kPrciBase || address > kPrciBase + kPrciSize - 4 || address % 4 != 0) {
    SPDLOG_ERROR("Unexpected address, 0x{:x}", address);
    return 0xFFFFFFFF;
  }
  // Word index in the window. Example: 0x10002014 is byte 0x2014, so it is word 0x805.
  return mWindow[(address - kPrciBase) / 4];
}

void MappedPrciBus::write32(uint64_t address, uint32_t value) {
  if (address < kPrciBase || address > kPrciBase + kPrciSize - 4 || address % 4 != 0) {
    SPDLOG_ERROR("Unexpected address, 0x{:x}", address);
    return;
  }
  mWindow[(address - kPrciBase) / 4] = value;
}

size_t nearestNeuPllEntry(uint64_t freq) {
  if (freq < 32000000 || freq > 3200000000ULL) return 0;
  size_t best = 0;
  uint64_t bestDiff = UINT64_MAX;
  for (size_t i = 0; i < kNeuPllTable.size(); ++i) {
    const uint64_t out = kNeuPllTable[i].fOut;
    const uint64_t diff = out > freq ? out - freq : freq - out;
    // Using <= lets a later, higher-frequency entry win a tie. Example: 910 MHz is 10 MHz from
    // both 900 and 920 MHz, and returns entry 4.
    if (diff <= bestDiff) {
      best = i;
      bestDiff = diff;
    }
  }
  return best;
}

uint64_t set_neu_pll0_cfg(const PllConfig& cfg, PrciBus& bus) { return programPll(cfg, kPll0, bus); }

uint64_t set_neu_pll1_cfg(const PllConfig& cfg, PrciBus& bus) { return programPll(cfg, kPll1, bus); }

bool sifive_prci_set_neu_performance_mode(uint32_t mode, PrciBus& bus) {
  // The table has one entry, so only mode 0 is accepted.
  if (mode >= kNeuPerformanceModes.size()) {
    SPDLOG_ERROR("Unknown neu performance mode {}", mode);
    return false;
  }
  return setNeuPerformanceMode(kNeuPerformanceModes[mode], bus);
}

bool setNeuPerformanceMode(const PerformanceMode& m, PrciBus& bus) {
  for (uint64_t address : {prci::kNeReset, prci::kEnable2054, prci::kEnable2008, prci::kEnable204C,
                           prci::kPll0Select, prci::kPll1Select}) {
    bus.write32(address, 0);
  }
  // PLL1 is set before PLL0. A failure returns with the enables and selects still 0, and the mode
  // registers unwritten.
  if (!setPll(m.pll1Freq, set_neu_pll1_cfg, prci::kPll1Select, true, bus)) return false;
  if (!setPll(m.pll0Freq, set_neu_pll0_cfg, prci::kPll0Select, false, bus)) return false;

  const std::pair<uint64_t, uint32_t> modeWrites[] = {
      {prci::kMode200C, m.values[6]}, {prci::kMode205C, m.values[7]},
      {prci::kMode2060, m.values[8]}, {prci::kMode2000, m.values[0]},
      {prci::kMode2044, m.values[1]}, {prci::kMode2048, m.values[2]},
      {prci::kMode2058, m.values[3]}, {prci::kMode2098, m.values[4]},
      {prci::kMode209C, m.values[5]},
  };
  // Writes go in the order listed in the table above: entries 6..8 first, then 0..5.
  for (auto [address, value] : modeWrites) bus.write32(address, value);
  for (uint64_t address : {prci::kEnable2054, prci::kEnable2008, prci::kEnable204C}) {
    bus.write32(address, 1);
  }
  return true;
}

bool ne_subsystem_init(uint32_t mode, PrciBus& bus) {
  if (!sifive_prci_set_neu_performance_mode(mode, bus)) {
    SPDLOG_ERROR("ne-subsystem initialization");
    return false;
  }
  return true;
}

int resetNeuralEngine(PrciBus& bus) {
  bus.write32(prci::kNeReset, 1);
  bus.write32(prci::kNeReset, 0);
  // The reset line is pulsed high then low before the clocks are set. The mode set-up writes it 0
  // again.
  return ne_subsystem_init(0, bus) ? 1 : 0;
}

}  // namespace norvalis
