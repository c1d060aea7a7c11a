// Transfers of the simulated device (its delays skipped) beside a memcpy of the same bytes
// into and out of a host buffer: a write and a read back at one address, of data, of zeros
// (what dummy sections and cache resets write) and at an unaligned address.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "vekton/device/sleep_device.h"

namespace {

// Time does not pass: the device's delays cost nothing.
class NoSleepClock : public norvalis::DeviceClock {
 public:
  int64_t nowNs() override { return 0; }
  void sleepNs(int64_t) override {}
};

constexpr uint64_t kBase = 0x800000000ULL;

std::vector<uint8_t> pattern(size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
  return bytes;
}

void report(benchmark::State& state, size_t size) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size * 2));
}

void BM_MemcpyWriteRead(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  const std::vector<uint8_t> in = pattern(size);
  std::vector<uint8_t> memory(size), out(size);
  for (auto _ : state) {
    std::memcpy(memory.data(), in.data(), size);
    benchmark::ClobberMemory();
    std::memcpy(out.data(), memory.data(), size);
    benchmark::DoNotOptimize(out.data());
  }
  report(state, size);
}

// range(1): 0 data at an aligned address, 1 zeros, 2 data at an address 3 bytes past a page.
void BM_SleepDeviceWriteRead(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  const std::vector<uint8_t> in = state.range(1) == 1 ? std::vector<uint8_t>(size, 0) : pattern(size);
  const uint64_t address = kBase + (state.range(1) == 2 ? 0x1003 : 0);
  std::vector<uint8_t> out(size);
  NoSleepClock clock;
  norvalis::SleepDevice device(0, clock);
  for (auto _ : state) {
    device.writeMemoryBuffer(address, 0, size, in.data(), 0);
    device.readMemoryBuffer(address, 0, size, out.data(), 0);
    benchmark::DoNotOptimize(out.data());
  }
  if (out != in) state.SkipWithError("read back differs");
  report(state, size);
}

void sizes(benchmark::internal::Benchmark* b) {
  for (int64_t size : {64, 4096, 65536, 1 << 20}) b->Arg(size);
}

void kinds(benchmark::internal::Benchmark* b) {
  for (int64_t size : {64, 4096, 65536, 1 << 20}) {
    for (int64_t kind : {0, 1, 2}) b->Args({size, kind});
  }
}

BENCHMARK(BM_MemcpyWriteRead)->Apply(sizes);
BENCHMARK(BM_SleepDeviceWriteRead)->Apply(kinds);

}  // namespace
