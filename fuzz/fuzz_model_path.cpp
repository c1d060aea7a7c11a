// libFuzzer target: the whole user path of a model on the simulated device. Each input is a
// container; the custom mutator loads it with the container library, changes one record
// (shapes, reposition type, element type, addresses, section and cache sizes, sequence
// lengths, PE sizes, scales, copy plans) and saves it again, or mutates its bytes. Every
// input is created under one of two configurations and, when accepted, launched on a
// fresh simulated device with no latency, run through the inference forms (arrays,
// pointers, int8, channel-first, asynchronous with a future, buffers and reposition), the
// cache calls, dispose and a relaunch. Nothing may crash, leak or touch memory out of
// bounds; a refused call only has to say so.
//
// Each case has a time-out of 10 s (-timeout, unless given). The simulated device takes in
// every byte written to it (zeros cost it time, not memory): inputs whose device data exceed a
// small budget are created but not launched (creation must refuse what no core could hold,
// however large), and those whose run buffers exceed it are launched but not run. Inputs that
// declare tensors of millions of elements (which a device could still hold) are not created.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "basekit/filesystem.h"
#include "basekit/fs_utils.h"
#include "kvf/kvf.h"
#include "spdlog/spdlog.h"
#include "vekton/accelerator.h"
#include "vekton/accelerator/acc_impl.h"
#include "vekton/device/sleep_device.h"
#include "vekton/device/syscalls.h"
#include "vekton/model.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);

namespace {

using namespace norvalis;

struct NullBuffer : std::streambuf {
  int overflow(int c) override { return c; }
};

// Real time, no waiting: the simulated device's delays pass at once.
class NoSleepClock : public DeviceClock {
 public:
  void sleepNs(int64_t) override {}
};

struct Workspace {
  NullBuffer quiet;
  std::string dir;
  std::string input;
  std::string mutated;
  std::string cacheDir;
  NoSleepClock clock;
  Workspace() {
    spdlog::set_level(spdlog::level::off);
    std::cerr.rdbuf(&quiet);
    dir = basekit::createTempDirectory("pathfuzz_", 8);
    if (dir.empty()) std::abort();
    input = dir + "/input.kvf";
    mutated = dir + "/mutated.kvf";
    cacheDir = dir + "/cache";
    if (!filesystem::create_directory(cacheDir)) std::abort();
  }
  ~Workspace() { filesystem::remove_all(dir); }
};

Workspace& workspace() {
  static Workspace ws;
  return ws;
}

bool writeBytes(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = size == 0 || std::fwrite(data, size, 1, f) == 1;
  return std::fclose(f) == 0 && ok;
}

std::vector<uint8_t> readBytes(const std::string& path) {
  std::vector<uint8_t> bytes;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return bytes;
  uint8_t buf[65536];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
  std::fclose(f);
  return bytes;
}

// ---------------------------------------------------------------------------------
// Structured mutation

using Rng = std::minstd_rand;

uint32_t pick(Rng& rng, uint32_t n) { return n == 0 ? 0 : static_cast<uint32_t>(rng() % n); }

uint32_t dimension(Rng& rng) {
  static const uint32_t kValues[] = {0, 1, 2, 3, 4, 7, 8, 16, 32, 63, 64, 65, 100, 255, 1024, 2048, 6908265,
                                     0x7fffffff, 0xffffffff};
  return rng() % 4 == 0 ? static_cast<uint32_t>(rng() % 300) : kValues[pick(rng, std::size(kValues))];
}

uint64_t address(Rng& rng) {
  static const uint64_t kValues[] = {0,           0x40,        0x1000,      0x2000,      0x100000,   0x3e7fffc0,
                                     0x3e800000,  0x100800000, 0x100900000 - 0x40, 0x800000000, 0x880000000,
                                     0xffffffff, ~uint64_t{0} - 0x100};
  return rng() % 4 == 0 ? rng() % 0x10000 : kValues[pick(rng, std::size(kValues))];
}

uint64_t size(Rng& rng) {
  static const uint64_t kValues[] = {0,          1,          64,         4096,       0x100000,           0x100001,
                                     0x3e700000, 0x3e800000, 0x60000000, 0xffffffff, 120000000000000ULL, ~uint64_t{0}};
  return kValues[pick(rng, std::size(kValues))];
}

kvf::Shape* shapeOf(kvf::Input& r, uint32_t which) {
  return which == 0 ? &r.original_shape : which == 1 ? &r.shape : &r.reshaped_shape;
}
kvf::Shape* shapeOf(kvf::Output& r, uint32_t which) {
  return which == 0 ? &r.original_shape : which == 1 ? &r.shape : &r.reshaped_shape;
}

template <class Rec>
void mutateRecord(Rec& r, const kvf::Bundle& bundle, Rng& rng) {
  switch (pick(rng, 9)) {
    case 0: {
      kvf::Shape* s = shapeOf(r, pick(rng, 3));
      uint32_t* field = pick(rng, 3) == 0 ? &s->height : pick(rng, 2) == 0 ? &s->width : &s->channel;
      *field = dimension(rng);
      break;
    }
    case 1: {
      // The same shape everywhere: consistent geometry that other fields then stress.
      const kvf::Shape s{dimension(rng), dimension(rng), dimension(rng)};
      r.original_shape = r.reshaped_shape = r.shape = s;
      break;
    }
    case 2:
      r.reposition_type = static_cast<kvf::RepositionType>(rng() % 7 == 6 ? 15 : rng() % 6);
      break;
    case 3:
      r.npu_data_type = static_cast<kvf::DataType>(rng() % 4);
      break;
    case 4:
      if (!r.targets.empty()) {
        kvf::SectionDesignation& d = r.targets[pick(rng, static_cast<uint32_t>(r.targets.size()))];
        if (rng() % 3 == 0) d.is_absolute = !d.is_absolute;
        else d.address = address(rng);
      }
      break;
    case 5:
      r.seq_len_index[pick(rng, 3)] = static_cast<int32_t>(rng() % (bundle.getSequenceLengths().size() + 2)) - 1;
      break;
    case 6: {
      r.is_channelwise_scale = rng() % 2 == 0;
      static const float kScales[] = {0.0f, 1.0f, 0.5f, 1e-30f, 1e30f, -1.0f};
      r.scales.assign(1 + pick(rng, 4), kScales[pick(rng, std::size(kScales))]);
      break;
    }
    case 7: {
      kvf::RepositionReference ref;
      const uint32_t runs = 1 + pick(rng, 3);
      for (uint32_t k = 0; k < runs; ++k) {
        ref.src.push_back(static_cast<int32_t>(rng() % 128));
        ref.num.push_back(static_cast<int32_t>(rng() % 128));
        ref.dst.push_back(static_cast<int32_t>(rng() % 128));
      }
      r.references.assign(1, ref);
      break;
    }
    default:
      r.io_type = static_cast<kvf::IoType>(rng() % 4);
      break;
  }
}

void mutateBundle(kvf::Bundle& b, Rng& rng) {
  switch (pick(rng, 8)) {
    case 0:
    case 1:
      if (!b.getInputs().empty())
        mutateRecord(b.getInputs()[pick(rng, static_cast<uint32_t>(b.getInputs().size()))], b, rng);
      break;
    case 2:
      if (!b.getOutputs().empty())
        mutateRecord(b.getOutputs()[pick(rng, static_cast<uint32_t>(b.getOutputs().size()))], b, rng);
      break;
    case 3: {
      auto& binaries = b.getSectionBinaries();
      if (binaries.empty()) break;
      kvf::SectionBinary& s = binaries[pick(rng, static_cast<uint32_t>(binaries.size()))];
      if (rng() % 2 == 0 && !s.targets.empty()) {
        kvf::SectionDesignation& d = s.targets[pick(rng, static_cast<uint32_t>(s.targets.size()))];
        if (rng() % 3 == 0) d.is_absolute = !d.is_absolute;
        else d.address = address(rng);
      } else {
        // A dummy section carries no bytes of its own: any size can be declared.
        kvf::SectionBinary dummy = s;
        dummy.is_dummy = true;
        dummy.is_in_kvf_file = false;
        dummy.file_path.clear();
        dummy.size = size(rng);
        binaries.push_back(dummy);
      }
      break;
    }
    case 4: {
      auto& caches = b.getCacheDesignations();
      if (caches.empty() || rng() % 3 == 0) {
        kvf::CacheDesignation c;
        c.name = "fuzz_cache";
        c.type = CacheType::Default;
        c.size = rng() % 4 == 0 ? size(rng) : size(rng) % 0x20000;
        // Up to three batches, each placed on the first core or on none.
        const uint32_t batches = pick(rng, 4);
        for (uint32_t k = 0; k < batches; ++k) {
          kvf::CacheBatch batch{k, {}};
          if (!b.getCoreConfigs().empty() && rng() % 4 != 0) {
            kvf::SectionDesignation d;
            d.target = b.getCoreConfigs().front();
            d.address = address(rng);
            d.is_absolute = rng() % 2 == 0;
            batch.targets.push_back(d);
          }
          c.batches.push_back(batch);
        }
        caches.push_back(c);
      } else {
        kvf::CacheDesignation& c = caches[pick(rng, static_cast<uint32_t>(caches.size()))];
        if (rng() % 2 == 0) c.size = size(rng);
        else if (!c.batches.empty() && !c.batches[0].targets.empty()) c.batches[0].targets[0].address = address(rng);
        else if (!c.batches.empty()) c.batches.back().targets.clear();
      }
      break;
    }
    case 5: {
      auto& configs = b.getCoreConfigs();
      if (configs.empty()) break;
      kvf::CoreConfig& c = configs[pick(rng, static_cast<uint32_t>(configs.size()))];
      (rng() % 2 == 0 ? c.size_pe_input : c.size_pe_output) = dimension(rng);
      break;
    }
    case 6: {
      auto& lengths = b.getSequenceLengths();
      if (lengths.empty()) break;
      kvf::SequenceLength& s = lengths[pick(rng, static_cast<uint32_t>(lengths.size()))];
      (rng() % 2 == 0 ? s.max_seq_len : s.max_cache) = dimension(rng);
      break;
    }
    default:
      if (!b.getRmemIds().empty()) b.getRmemIds()[pick(rng, static_cast<uint32_t>(b.getRmemIds().size()))].id = dimension(rng);
      break;
  }
}

// The container mutated through the container API into `out`; false when the bytes are no
// container.
bool mutateContainer(const uint8_t* data, size_t size, unsigned seed, std::vector<uint8_t>& out) {
  Workspace& ws = workspace();
  if (!writeBytes(ws.input, data, size)) return false;
  kvf::Model model;
  if (!model.load(ws.input, true) || model.getBundles().empty()) return false;
  Rng rng(seed);
  const uint32_t edits = 1 + pick(rng, 3);
  for (uint32_t k = 0; k < edits; ++k) {
    auto& bundles = model.getBundles();
    mutateBundle(bundles[pick(rng, static_cast<uint32_t>(bundles.size()))], rng);
  }
  if (!model.save(ws.mutated, 0x60000)) return false;
  out = readBytes(ws.mutated);
  return !out.empty();
}

// ---------------------------------------------------------------------------------
// The user path

constexpr int64_t kMaxElements = 1 << 16;     // per input array
constexpr uint64_t kMaxDeviceBytes = 64 << 20;  // sections and caches written to the device
constexpr uint64_t kMaxBufferBytes = 16 << 20;  // a run's input and output buffers

bool withinBudget(const std::string& path) {
  kvf::Model model;
  if (!model.load(path, true)) return false;
  uint64_t bytes = 0;
  for (const kvf::Bundle& b : model.getBundles()) {
    for (const kvf::SectionBinary& s : b.getSectionBinaries()) {
      if (s.size > kMaxDeviceBytes) return false;
      bytes += s.size * std::max<size_t>(s.targets.size(), 1);
    }
    // An area is dumped whole, once (zeros when it lies on none of the model's cores or on no
    // core at all), and reset at each designation of each batch.
    for (const kvf::CacheDesignation& c : b.getCacheDesignations()) {
      if (c.size > kMaxDeviceBytes) return false;
      size_t places = 1;
      for (const kvf::CacheBatch& batch : c.batches) places += batch.targets.size();
      bytes += c.size * places;
    }
    if (bytes > kMaxDeviceBytes) return false;
  }
  return true;
}

// Creation builds index maps over every element a tensor declares: seconds and gigabytes under
// the sanitizers for a tensor of millions. Containers that declare that many, yet few enough for
// the device to hold, are not created; larger declarations must be refused at once and are kept.
constexpr uint64_t kMaxCreateElements = 1 << 22;
constexpr uint64_t kDeviceElements = uint64_t{1} << 32;

uint64_t declaredElements(const kvf::Shape& s) {
  uint64_t n = 0;
  if (__builtin_mul_overflow(uint64_t{s.height}, uint64_t{s.width}, &n) ||
      __builtin_mul_overflow(n, uint64_t{s.channel}, &n))
    return ~uint64_t{0};
  return n;
}

template <typename Record>
bool creatable(const Record& r) {
  for (const kvf::Shape* s : {&r.original_shape, &r.shape, &r.reshaped_shape}) {
    const uint64_t n = declaredElements(*s);
    if (n > kMaxCreateElements && n <= kDeviceElements) return false;
  }
  return true;
}

bool creatable(const std::string& path) {
  kvf::Model model;
  if (!model.load(path, true)) return true;  // creation refuses it
  for (const kvf::Bundle& b : model.getBundles()) {
    for (const kvf::Input& r : b.getInputs())
      if (!creatable(r)) return false;
    for (const kvf::Output& r : b.getOutputs())
      if (!creatable(r)) return false;
  }
  return true;
}

// The input and output buffers of one run, which each inference writes to the device.
bool buffersWithinBudget(const Model& model) {
  std::vector<Buffer> in = model.acquireInputBuffer();
  std::vector<Buffer> out = model.acquireOutputBuffer();
  uint64_t bytes = 0;
  for (const Buffer& b : in) bytes += std::min<uint64_t>(b.size, kMaxDeviceBytes);
  for (const Buffer& b : out) bytes += std::min<uint64_t>(b.size, kMaxDeviceBytes);
  (void)model.releaseBuffer(in);
  (void)model.releaseBuffer(out);
  return bytes <= kMaxBufferBytes;
}

int64_t elementCount(const std::vector<int64_t>& shape) {
  int64_t n = 1;
  for (int64_t d : shape) {
    if (d <= 0 || d > kMaxElements || __builtin_mul_overflow(n, d, &n) || n > kMaxElements) return -1;
  }
  return n;
}

// Arrays of the model's input shapes (a batch of `batch` in front), channel-first when asked.
template <typename T>
struct Inputs {
  std::vector<std::vector<T>> storage;
  std::vector<NDArray<T>> arrays;
  std::vector<T*> pointers;
  bool ok = true;

  // `multiples`: a stored negative extent -k becomes k or 2k (arrays carry their shape);
  // else k (raw pointers carry none).
  Inputs(const std::vector<std::vector<int64_t>>& shapes, int64_t batch, bool chw, Rng& rng, bool multiples) {
    for (const std::vector<int64_t>& s : shapes) {
      std::vector<int64_t> shape{batch};
      if (s.size() == 3 && chw) {
        shape.insert(shape.end(), {s[2], s[0], s[1]});
      } else {
        shape.insert(shape.end(), s.begin(), s.end());
      }
      for (int64_t& d : shape) d = d < 0 ? -d * (multiples ? 1 + pick(rng, 2) : 1) : d;
      const int64_t n = elementCount(shape);
      if (n < 0) {
        ok = false;
        return;
      }
      std::vector<T> values(static_cast<size_t>(n));
      for (T& v : values) v = static_cast<T>(static_cast<int>(rng() % 7) - 3);
      storage.push_back(std::move(values));
      arrays.emplace_back(storage.back().data(), shape);
    }
    for (auto& v : storage) pointers.push_back(v.data());
  }
};

// No sequence extents, or a small triple per tensor.
std::vector<std::vector<int>> extents(Rng& rng, size_t tensors) {
  std::vector<std::vector<int>> out;
  if (rng() % 2 == 0) return out;
  for (size_t i = 0; i < tensors; ++i)
    out.push_back({static_cast<int>(rng() % 4), static_cast<int>(rng() % 4), static_cast<int>(rng() % 4)});
  return out;
}

void runInference(Model& model, Rng& rng) {
  const auto shapes = model.getModelInputShape();
  StatusCode status = StatusCode::OK;
  for (int step = 0; step < 4; ++step) {
    const bool chw = rng() % 3 == 0;
    const int64_t batch = 1 + pick(rng, 2);
    switch (pick(rng, 8)) {
      case 0: {
        Inputs<float> in(shapes, batch, chw, rng, true);
        if (in.ok) (void)(chw ? model.inferCHW(in.arrays, status) : model.infer(in.arrays, status));
        break;
      }
      case 1: {
        Inputs<float> in(shapes, 1, chw, rng, false);
        std::vector<std::vector<float>> out;
        if (in.ok) (void)(chw ? model.inferCHW(in.pointers, out) : model.infer(in.pointers, out));
        break;
      }
      case 2: {
        Inputs<int8_t> in(shapes, 1, chw, rng, false);
        std::vector<std::vector<int8_t>> out;
        if (in.ok) (void)(chw ? model.inferCHW(in.pointers, out) : model.infer(in.pointers, out));
        break;
      }
      case 3: {
        Inputs<int8_t> in(shapes, batch, chw, rng, true);
        if (in.ok) (void)(chw ? model.inferCHWToFloat(in.arrays, 0, status) : model.inferToFloat(in.arrays, 0, status));
        break;
      }
      case 4: {
        Inputs<float> in(shapes, 1, chw, rng, true);
        if (!in.ok) break;
        Future<float> future = chw ? model.inferAsyncCHW(in.arrays, status) : model.inferAsync(in.arrays, status);
        if (status == StatusCode::OK && rng() % 4 != 0) (void)future.get(status);
        break;
      }
      case 5: {
        // Buffers of the pool: inference over them, then reposition out of them.
        std::vector<Buffer> inputs = model.acquireInputBuffer();
        std::vector<Buffer> outputs = model.acquireOutputBuffer();
        if (!inputs.empty() && !outputs.empty()) {
          (void)model.inferBuffer(inputs, outputs, {}, 0);
          std::vector<std::vector<float>> values;
          (void)model.repositionOutputs(outputs, values, extents(rng, outputs.size()));
          std::vector<std::vector<float>> floats;
          (void)model.inferBufferToFloat(inputs, floats, {}, 0);
        }
        (void)model.releaseBuffer(inputs);
        (void)model.releaseBuffer(outputs);
        break;
      }
      case 6: {
        // Raw pointers carry no size: reposition reads one item of each input's buffer layout
        // (original height x width x channel), so the arrays are sized by it and the extents
        // are one item each.
        std::vector<std::vector<int64_t>> items;
        for (const BufferInfo& b : model.getInputBufferInfo())
          items.push_back({b.original_height, b.original_width, b.original_channel});
        Inputs<float> in(items, 1, false, rng, false);
        std::vector<Buffer> buffers = model.acquireInputBuffer();
        if (in.ok && !buffers.empty())
          (void)model.repositionInputs(in.pointers, buffers,
                                       rng() % 2 ? std::vector<std::vector<int>>{}
                                                 : std::vector<std::vector<int>>(buffers.size(), {1, 1, 1}));
        (void)model.releaseBuffer(buffers);
        break;
      }
      default:
        (void)model.inferSpeedrun(0);
        break;
    }
  }
}

void runCache(Model& model, Rng& rng) {
  StatusCode status = StatusCode::OK;
  switch (pick(rng, 5)) {
    case 0:
      model.resetCacheMemory();
      break;
    case 1: {
      std::vector<std::vector<int8_t>> images = model.dumpCacheMemory(status);
      if (status == StatusCode::OK) (void)model.loadCacheMemory(images);
      break;
    }
    case 2:
      (void)model.moveCacheTail(1, 2, 8, status);
      break;
    case 3:
      (void)model.filterCacheTail(8, 3, {true, false, true}, status);
      break;
    default:
      if (model.dumpCacheMemory(workspace().cacheDir) == StatusCode::OK)
        (void)model.loadCacheMemory(workspace().cacheDir);
      break;
  }
}

// The default configuration, or one that the container's first bundle supports: single-core
// mode on one or all of its single-mode cores, or multi-core mode on Cluster0.
ModelConfig configFor(const std::string& path, Rng& rng) {
  ModelConfig config;
  kvf::Model container;
  std::vector<CoreId> singles;
  bool multi = false;
  if (container.load(path, true) && !container.getBundles().empty()) {
    for (const kvf::CoreConfig& c : container.getBundles().front().getCoreConfigs()) {
      if (c.core_mode == static_cast<uint32_t>(CoreMode::Single) &&
          std::find(singles.begin(), singles.end(), c.core_id) == singles.end())
        singles.push_back(c.core_id);
      multi = multi || c.core_mode == static_cast<uint32_t>(CoreMode::Multi);
    }
  }
  switch (pick(rng, 4)) {
    case 0:
      break;
    case 1:
      if (multi) {
        config.setMultiCoreMode({Cluster::Cluster0});
        break;
      }
      [[fallthrough]];
    default:
      if (!singles.empty()) {
        if (rng() % 2 == 0) singles.resize(1);
        config.setSingleCoreMode(singles);
      }
      break;
  }
  if (rng() % 2 == 0) config.setAsyncPipelineEnabled(true);
  return config;
}

void runUserPath(const std::string& path, Rng& rng) {
  if (!creatable(path)) return;
  const ModelConfig config = configFor(path, rng);
  StatusCode status = StatusCode::InternalError;
  std::unique_ptr<Model> model = Model::create(path, config, status);
  if ((model != nullptr) != (status == StatusCode::OK)) __builtin_trap();
  if (!model || !withinBudget(path)) return;

  Accelerator accelerator(
      std::make_unique<AcceleratorImpl>(std::make_unique<SleepDevice>(0, workspace().clock)));
  for (int round = 0; round < 2; ++round) {
    if (model->launch(accelerator) != StatusCode::OK) return;
    if (round == 0 && !buffersWithinBudget(*model)) {
      (void)model->dispose();
      return;
    }
    runInference(*model, rng);
    runCache(*model, rng);
    if (rng() % 2 == 0) runInference(*model, rng);
    (void)model->dispose();
  }
  // After dispose every call must refuse, not crash.
  runInference(*model, rng);
  model.reset();  // before the accelerator
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  // A per-case time-out unless the command line sets one.
  static std::vector<char*> args(*argv, *argv + *argc);
  static char timeout[] = "-timeout=10";
  const bool given = std::any_of(args.begin(), args.end(),
                                 [](const char* a) { return std::strncmp(a, "-timeout=", 9) == 0; });
  if (!given) {
    args.insert(args.begin() + 1, timeout);
    *argc = static_cast<int>(args.size());
    args.push_back(nullptr);
    *argv = args.data();
  }
  workspace();
  return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize, unsigned int seed) {
  std::vector<uint8_t> out;
  if (seed % 4 != 0 && mutateContainer(data, size, seed, out) && out.size() <= maxSize) {
    std::memcpy(data, out.data(), out.size());
    return out.size();
  }
  return LLVMFuzzerMutate(data, size, maxSize);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Workspace& ws = workspace();
  std::vector<uint8_t> bytes(data, data + size);
  // A format-6 container gets its total checksum (offset 20) made right, so that byte
  // mutations reach the checks behind the reader.
  uint32_t version = 0;
  if (bytes.size() >= 8) std::memcpy(&version, bytes.data() + 4, 4);
  if (version == 0x60000 && bytes.size() >= 24) {
    uint32_t sum = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
      if (i < 20 || i >= 24) sum += bytes[i];
    }
    std::memcpy(bytes.data() + 20, &sum, 4);
  }
  if (!writeBytes(ws.input, bytes.data(), bytes.size())) std::abort();
  uint32_t hash = 2166136261u;
  for (uint8_t b : bytes) hash = (hash ^ b) * 16777619u;
  Rng rng(hash);
  runUserPath(ws.input, rng);
  return 0;
}
