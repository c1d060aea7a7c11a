// Interleaved against direct DDR transfers over a memcpy-backed device, beside a plain
// memcpy of the same bytes.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "vekton/device/driver.h"

namespace {

using norvalis::CoreId;
using norvalis::StatusCode;

// Four channel slices of host memory; every transfer is one memcpy.
class MemcpyDevice : public norvalis::Driver {
 public:
  // Each slice holds 2 MiB, so every transfer size registered below (at most 1 MiB at offset 0)
  // fits in one slice.
  static constexpr uint64_t kSliceBytes = 2 << 20;

  // Four zeroed slices of kSliceBytes each, 8 MiB of host memory in all, allocated once per
  // benchmark run and outside the timed loop.
  MemcpyDevice() : mSlices(4, std::vector<uint8_t>(kSliceBytes, 0)) {}

  int getPageSize() override { return 4096; }
  // Counts the call, then copies into the slice picked from base. offset plus size must stay
  // within kSliceBytes, because nothing here checks the bound. Returns size as the number of bytes
  // moved.
  int64_t writeMemoryBuffer(uint64_t base, uint64_t offset, uint64_t size, const void* data,
                            int) override {
    ++calls;
    std::memcpy(at(base, offset), data, size);
    return static_cast<int64_t>(size);
  }
  int64_t readMemoryBuffer(uint64_t base, uint64_t offset, uint64_t size, void* data, int) override {
    ++calls;
    std::memcpy(data, at(base, offset), size);
    return static_cast<int64_t>(size);
  }
  // Reports success with no cores; the transfer benchmarks need none.
  std::vector<CoreId> getAvailableCores(StatusCode& status) override {
    status = StatusCode::OK;
    return {};
  }

  // Accumulates over all iterations. report() divides it by the iteration count to give calls per
  // transfer.
  uint64_t calls = 0;

 private:
  uint8_t* at(uint64_t base, uint64_t offset) {
    // Maps a window address to its slice. For example, base equal to kInterleaveWindowBegin gives
    // slice 0, and one kInterleaveSliceSize higher gives slice 1. Only the first four slices of
    // the window are backed.
    const uint64_t slice = (base - norvalis::kInterleaveWindowBegin) / norvalis::kInterleaveSliceSize;
    return mSlices[slice].data() + offset;
  }
  std::vector<std::vector<uint8_t>> mSlices;
};

// Every benchmark starts at the window's first byte, so slice 0 is the first one touched.
constexpr uint64_t kBase = norvalis::kInterleaveWindowBegin;

void report(benchmark::State& state, const MemcpyDevice& device, uint64_t size) {
  // Bytes per second are computed from the full transfer size each iteration, the same figure
  // BM_Memcpy reports for its copy.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  // Average driver calls per transfer. For example, 1000 iterations that made 4000 memcpy calls
  // report 4.
  state.counters["calls"] =
      benchmark::Counter(static_cast<double>(device.calls) / static_cast<double>(state.iterations()));
}

void BM_Memcpy(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> src(size, 1), dst(size);
  for (auto _ : state) {
    // DoNotOptimize and ClobberMemory stop the compiler from dropping or merging the copy, so this
    // measures a real memcpy.
    std::memcpy(dst.data(), src.data(), size);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_WriteDirect(benchmark::State& state) {
  const auto size = static_cast<uint64_t>(state.range(0));
  MemcpyDevice device;
  std::vector<uint8_t> data(size, 2);
  for (auto _ : state) {
    // false as the flag is the direct case. The returned value goes to DoNotOptimize so the call
    // is not discarded.
    benchmark::DoNotOptimize(device.writeMemoryBufferInterleaved(kBase, 0, size, data.data(), false, 0));
  }
  report(state, device, size);
}

void BM_WriteInterleaved(benchmark::State& state) {
  const auto size = static_cast<uint64_t>(state.range(0));
  MemcpyDevice device;
  std::vector<uint8_t> data(size, 3);
  for (auto _ : state) {
    // The same call as BM_WriteDirect, with only the flag set to true.
    benchmark::DoNotOptimize(device.writeMemoryBufferInterleaved(kBase, 0, size, data.data(), true, 0));
  }
  report(state, device, size);
}

void BM_ReadDirect(benchmark::State& state) {
  const auto size = static_cast<uint64_t>(state.range(0));
  MemcpyDevice device;
  std::vector<uint8_t> data(size);
  for (auto _ : state) {
    benchmark::DoNotOptimize(device.readMemoryBufferInterleaved(kBase, 0, size, data.data(), false, 0));
    // Makes the bytes read into data count as observed, so the read is not optimised away.
    benchmark::ClobberMemory();
  }
  report(state, device, size);
}

void BM_ReadInterleaved(benchmark::State& state) {
  const auto size = static_cast<uint64_t>(state.range(0));
  MemcpyDevice device;
  std::vector<uint8_t> data(size);
  for (auto _ : state) {
    benchmark::DoNotOptimize(device.readMemoryBufferInterleaved(kBase, 0, size, data.data(), true, 0));
    benchmark::ClobberMemory();
  }
  report(state, device, size);
}

// 4 KiB, 64 KiB and 1 MiB, all within one 2 MiB slice.
#define SIZES Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20)
BENCHMARK(BM_Memcpy)->SIZES;
BENCHMARK(BM_WriteDirect)->SIZES;
BENCHMARK(BM_WriteInterleaved)->SIZES;
BENCHMARK(BM_ReadDirect)->SIZES;
BENCHMARK(BM_ReadInterleaved)->SIZES;

}  // namespace
