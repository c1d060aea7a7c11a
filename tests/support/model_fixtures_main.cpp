// Writes the containers the Python model tests load into the directory given as the only
// argument:
//
//   echo.kvf      the sample echo model (one NPU bundle, 4 x 8 x 64, scale 1/32)
//   offload.kvf   the sample echo model with a host layer (x2) after the NPU bundle
//   variants.kvf  two variants, each one echo bundle: variant 0 takes 4 x 8 x 64, variant 1
//                 takes 2 x 8 x 64
//   cache.kvf     the echo bundle with two key-value cache areas, "kv" (4096 bytes) and "kv2"
//                 (1024 bytes), on every sample core
//   two_outputs.kvf  the echo bundle with a second output "output2", a copy of the first
//   tall.kvf      the echo bundle taking 2048 x 8 x 64 (1 MiB on the device), whose conversions
//                 take long enough for other threads to act meanwhile
//   deep.kvf      the echo bundle taking 65536 x 8 x 64 (32 MiB on the device, its program
//                 after them), whose conversions outlast any step another thread takes
//
// Exit status 0 when every file was written.

#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../../examples/sample_models.h"
#include "support/kvf_builder.h"
#include "support/npu_description.h"

namespace {

using nlohmann::json;
namespace samples = norvalis::samples;
namespace testing = norvalis::testing;
namespace kvf = norvalis::kvf;

// A variant description whose only layer is NPU bundle `bundle`, echoing `height` rows.
json singleNpuVariant(int bundle, uint32_t height) {
  const json shape = json::array({1, height, samples::kWidth, samples::kChannel});
  return testing::npuOnlyDescription(bundle, {"input"}, {"output"}, {{"input", shape}, {"output", shape}},
                                     "model_fixtures");
}

void setHeight(kvf::Bundle& bundle, uint32_t height) {
  for (auto& in : bundle.getInputs()) in.original_shape.height = in.reshaped_shape.height = in.shape.height = height;
  for (auto& out : bundle.getOutputs()) {
    out.original_shape.height = out.reshaped_shape.height = out.shape.height = height;
  }
}

// A container of the sample's versions whose first bundle is the echo bundle; `edit(kb,
// first)` adds the rest (`first` is valid until the builder makes another bundle).
template <typename Edit>
bool writeEcho(const std::string& path, Edit edit) {
  testing::KvfTempDir payload;
  testing::KvfBuilder kb(payload.path());
  kb.versions(samples::kFormatVersion, samples::kCompilerVersion, kvf::HardwareVersion::Kelta2);
  auto& first = kb.bundle();
  first.get() = samples::echoBundle(payload.file("imem0.bin"));
  edit(kb, first, payload);
  return kb.save(path, samples::kFormatVersion);
}

bool writeVariants(const std::string& path) {
  return writeEcho(path, [](testing::KvfBuilder& kb, auto&, testing::KvfTempDir& payload) {
    auto& second = kb.bundle();
    second.get() = samples::echoBundle(payload.file("imem1.bin"));
    setHeight(second.get(), samples::kHeight / 2);
    kb.metadataFile(nlohmann::json::to_msgpack(singleNpuVariant(0, samples::kHeight)));
    kb.metadataFile(nlohmann::json::to_msgpack(singleNpuVariant(1, samples::kHeight / 2)));
  });
}

bool writeCache(const std::string& path) {
  return writeEcho(path, [](testing::KvfBuilder&, auto& bundle, testing::KvfTempDir&) {
    bundle.cache("kv", norvalis::CacheType::Default, 4096, {{0, samples::onEveryCore(0x200000)}});
    bundle.cache("kv2", norvalis::CacheType::Default, 1024, {{0, samples::onEveryCore(0x300000)}});
  });
}

bool writeTwoOutputs(const std::string& path) {
  return writeEcho(path, [](testing::KvfBuilder& kb, auto& bundle, testing::KvfTempDir&) {
    bundle.get().getOutputs().push_back(samples::ioRecord<kvf::Output>("output2"));
    const json shape = json::array({1, samples::kHeight, samples::kWidth, samples::kChannel});
    kb.metadataFile(nlohmann::json::to_msgpack(testing::npuOnlyDescription(
        0, {"input"}, {"output", "output2"}, {{"input", shape}, {"output", shape}, {"output2", shape}},
        "model_fixtures")));
  });
}

bool writeTall(const std::string& path) {
  return writeEcho(path, [](testing::KvfBuilder&, auto& bundle, testing::KvfTempDir&) { setHeight(bundle.get(), 2048); });
}

bool writeDeep(const std::string& path) {
  return writeEcho(path, [](testing::KvfBuilder&, auto& bundle, testing::KvfTempDir&) {
    constexpr uint32_t kRows = 65536;
    setHeight(bundle.get(), kRows);
    const uint64_t ioBytes = uint64_t{kRows} * samples::kWidth * samples::kChannel;
    for (auto& section : bundle.get().getSectionBinaries()) {
      for (auto& target : section.targets) target.address = ioBytes;
    }
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  std::string error;
  if (!samples::writeSampleModels(dir, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  if (!writeVariants(dir + "/variants.kvf")) {
    std::fprintf(stderr, "cannot write %s/variants.kvf\n", dir.c_str());
    return 1;
  }
  if (!writeTwoOutputs(dir + "/two_outputs.kvf")) {
    std::fprintf(stderr, "cannot write %s/two_outputs.kvf\n", dir.c_str());
    return 1;
  }
  if (!writeTall(dir + "/tall.kvf")) {
    std::fprintf(stderr, "cannot write %s/tall.kvf\n", dir.c_str());
    return 1;
  }
  if (!writeDeep(dir + "/deep.kvf")) {
    std::fprintf(stderr, "cannot write %s/deep.kvf\n", dir.c_str());
    return 1;
  }
  if (!writeCache(dir + "/cache.kvf")) {
    std::fprintf(stderr, "cannot write %s/cache.kvf\n", dir.c_str());
    return 1;
  }
  return 0;
}
