#pragma once

// Clock and reset set-up of the chip's neural engine (NE) through its PRCI block.

#include <array>
#include <cstdint>

#include "vekton/device/syscalls.h"

namespace norvalis {

// 32-bit register access to the PRCI block by full device address.
class PrciBus {
 public:
  virtual ~PrciBus() = default;
  virtual uint32_t read32(uint64_t address) = 0;
  virtual void write32(uint64_t address, uint32_t value) = 0;
  // Steady-clock nanoseconds for the PLL lock window.
  virtual int64_t nowNs() = 0;
};

// Volatile access into the mapped PRCI window (device addresses 0x10000000 to 0x10002FFF).
// An address outside the window or not 4-aligned is refused: logged, reads give 0xFFFFFFFF,
// writes are dropped.
class MappedPrciBus : public PrciBus {
 public:
  MappedPrciBus(volatile uint32_t* window, DeviceClock& clock) : mWindow(window), mClock(clock) {}
  uint32_t read32(uint64_t address) override;
  void write32(uint64_t address, uint32_t value) override;
  int64_t nowNs() override { return mClock.nowNs(); }

 private:
  volatile uint32_t* mWindow;
  DeviceClock& mClock;
};

namespace prci {
inline constexpr uint64_t kNeReset = 0x10000150;
inline constexpr uint64_t kMode2000 = 0x10002000;
inline constexpr uint64_t kPll1Select = 0x10002004;
inline constexpr uint64_t kEnable2008 = 0x10002008;
inline constexpr uint64_t kMode200C = 0x1000200C;
inline constexpr uint64_t kPll0Control = 0x10002010;
inline constexpr uint64_t kPll0Divider = 0x10002014;
inline constexpr uint64_t kPll0Output = 0x10002018;
inline constexpr uint64_t kPll0Lock = 0x10002030;
inline constexpr uint64_t kMode2044 = 0x10002044;
inline constexpr uint64_t kMode2048 = 0x10002048;
inline constexpr uint64_t kEnable204C = 0x1000204C;
inline constexpr uint64_t kPll0Select = 0x10002050;
inline constexpr uint64_t kEnable2054 = 0x10002054;
inline constexpr uint64_t kMode2058 = 0x10002058;
inline constexpr uint64_t kMode205C = 0x1000205C;
inline constexpr uint64_t kMode2060 = 0x10002060;
inline constexpr uint64_t kPll1Control = 0x10002064;
inline constexpr uint64_t kPll1Divider = 0x10002068;
inline constexpr uint64_t kPll1Output = 0x1000206C;
inline constexpr uint64_t kPll1Lock = 0x10002084;
inline constexpr uint64_t kMode2098 = 0x10002098;
inline constexpr uint64_t kMode209C = 0x1000209C;
// Longest wait for a PLL lock.
inline constexpr int64_t kPllLockWindowNs = 99999;
}  // namespace prci

// One PLL setting: fOut = fIn * F / (R * 2^Q).
struct PllConfig {
  uint64_t fIn;
  uint64_t fOut;
  uint32_t R;
  int32_t F;
  int32_t Q;
};

// Settings sorted by output frequency; entry 0 is the bypass setting.
inline constexpr std::array<PllConfig, 13> kNeuPllTable{{
    {32000000, 32000000, 1, 1, 0},
    {32000000, 300000000, 8, 300, 2},
    {32000000, 500000000, 4, 250, 2},
    {32000000, 900000000, 4, 225, 1},
    {32000000, 920000000, 4, 230, 1},
    {32000000, 1000000000, 4, 250, 1},
    {32000000, 1100000000, 4, 275, 1},
    {32000000, 1200000000, 4, 300, 1},
    {32000000, 1250000000, 8, 625, 1},
    {32000000, 1300000000, 4, 325, 1},
    {32000000, 1360000000, 4, 340, 1},
    {32000000, 1800000000, 4, 225, 0},
    {32000000, 2000000000, 4, 250, 0},
}};

// One performance mode: the two PLL frequencies (0 means bypass) and the values of the
// registers 0x10002000, 2044, 2048, 2058, 2098, 209C, 200C, 205C and 2060, in this order.
struct PerformanceMode {
  uint64_t pll1Freq;
  uint64_t pll0Freq;
  uint32_t values[9];
};

inline constexpr std::array<PerformanceMode, 1> kNeuPerformanceModes{{
    {920000000, 900000000, {1, 0, 0, 0, 0, 0, 0, 0, 0}},
}};

// Index of the table entry nearest to `freq` (ties to the higher output frequency); entry 0
// outside 32 MHz to 3.2 GHz.
size_t nearestNeuPllEntry(uint64_t freq);

// Program one PLL and return the frequency it now produces (its input frequency when it did
// not lock).
uint64_t set_neu_pll0_cfg(const PllConfig& cfg, PrciBus& bus);
uint64_t set_neu_pll1_cfg(const PllConfig& cfg, PrciBus& bus);
// Programs both PLLs and the registers of one performance mode of the table.
bool sifive_prci_set_neu_performance_mode(uint32_t mode, PrciBus& bus);
// The same for a given mode record.
bool setNeuPerformanceMode(const PerformanceMode& mode, PrciBus& bus);
// The clock set-up of one performance mode, logging its failure.
bool ne_subsystem_init(uint32_t mode, PrciBus& bus);
// Pulses the NE reset and clocks the engine for performance mode 0: 1 on success, 0 otherwise.
int resetNeuralEngine(PrciBus& bus);

}  // namespace norvalis
