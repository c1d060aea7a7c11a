// Byte sum beside memcpy of the same bytes, and loading a 256 MiB container whose
// images stay in the file beside reading the file and copying its bytes.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "basekit/filesystem.h"
#include "basekit/fs_utils.h"
#include "kvf/checksum.h"
#include "kvf/kvf.h"
#include "spdlog/spdlog.h"

namespace {

using namespace norvalis;

// Sizes in bytes.
constexpr size_t k64MiB = 64ull << 20;
constexpr size_t k256MiB = 256ull << 20;

// Fills n bytes from a 32-bit linear congruential generator with a fixed seed, so every call
// returns the same bytes. Unsigned wraparound gives the modulo 2^32, and each byte is the state's
// top 8 bits.
std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  uint32_t x = 0x12345678;
  for (auto& b : v) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(x >> 24);
  }
  return v;
}

const std::vector<uint8_t>& source64() {
  // Built on the first call, outside any timed loop, and shared by the three 64 MiB benchmarks.
  static const std::vector<uint8_t> v = pattern(k64MiB);
  return v;
}

void BM_ByteSum64MiB(benchmark::State& state) {
  const auto& src = source64();
  // byteSum and byteSumScalar run over the same bytes, so their times compare directly with each
  // other and with BM_Memcpy64MiB.
  for (auto _ : state) benchmark::DoNotOptimize(kvf::byteSum(src.data(), src.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
}

void BM_ByteSumScalar64MiB(benchmark::State& state) {
  const auto& src = source64();
  for (auto _ : state) benchmark::DoNotOptimize(kvf::byteSumScalar(src.data(), src.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
}

void BM_Memcpy64MiB(benchmark::State& state) {
  const auto& src = source64();
  // Filled with 1 so its pages are already touched before timing.
  std::vector<uint8_t> dst(src.size(), 1);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
}

// A container with one 256 MiB image, made in /tmp when first needed and removed at exit.
struct Container {
  // The temporary directory, removed in the destructor.
  std::string dir;
  // The saved container, big.kvf inside dir.
  std::string path;
  Container() {
    // Only warnings and above are logged, so logging does not add to the timed loads.
    spdlog::set_level(spdlog::level::warn);
    dir = basekit::createTempDirectory("kvfbench_", 8);
    path = dir + "/big.kvf";
    const std::string image = dir + "/image.bin";
    const auto bytes = pattern(k256MiB);
    basekit::writeBinaryFile(image, bytes.data(), bytes.size());
    kvf::Model model(dir);
    // The format version passed here is the same one passed to save.
    model.setVersions(0x60000, 0x80401, kvf::HardwareVersion::Kelta2);
    kvf::SectionBinary b;
    b.file_path = image;
    b.size = bytes.size();
    b.identifier = kvf::SectionIdentifier::DDR_weight;
    model.setFirstBundleSectionBinaries({b});
    // Aborts because this runs from a static initialiser inside container(), where no benchmark
    // state exists to report an error.
    if (!model.save(path, 0x60000)) std::abort();
    // Once saved, only big.kvf is read by the benchmarks, so the separate image file is deleted.
    filesystem::remove(image);
  }
  ~Container() { filesystem::remove_all(dir); }
};

const Container& container() {
  // Created on the first benchmark that needs it, outside that benchmark's timed loop, and
  // destroyed at program exit.
  static const Container c;
  return c;
}

void BM_LoadKept256MiB(benchmark::State& state) {
  const auto& c = container();
  // One Model is reused across iterations, so each load goes into an object that already holds the
  // previous load.
  kvf::Model model;
  for (auto _ : state) {
    if (!model.load(c.path, true)) state.SkipWithError("load failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * k256MiB));
}

// Reading the whole file in 2 MiB chunks: the I/O the load cannot avoid.
void BM_ReadFile256MiB(benchmark::State& state) {
  const auto& c = container();
  // 2 MiB reused for every pread.
  std::vector<uint8_t> chunk(2 << 20);
  for (auto _ : state) {
    const int fd = ::open(c.path.c_str(), O_RDONLY);
    ssize_t r;
    // pread at an explicit offset, advanced by the bytes returned, until it returns 0 at end of
    // file; off then equals the file size.
    off_t off = 0;
    while ((r = ::pread(fd, chunk.data(), chunk.size(), off)) > 0) off += r;
    ::close(fd);
    benchmark::DoNotOptimize(off);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * k256MiB));
}

void BM_Memcpy256MiB(benchmark::State& state) {
  // A separate static copy, built on first call, so its generation is not timed.
  static const std::vector<uint8_t> src = pattern(k256MiB);
  std::vector<uint8_t> dst(src.size(), 1);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
}

}  // namespace

BENCHMARK(BM_ByteSum64MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ByteSumScalar64MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memcpy64MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadKept256MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadFile256MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memcpy256MiB)->Unit(benchmark::kMillisecond);
