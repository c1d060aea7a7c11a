#pragma once

// The sample models, built in code and saved with the container writer (format 6):
//
//   echo.kvf     one NPU bundle: input "input" of 4 x 8 x 64 float values (height, width,
//                channel), int8 on the NPU with scale 1/32. Its output "output" lies at the
//                input's device address, so the simulated device hands back what it was
//                given: the expected output is the input quantised,
//                clamp(floor(x * 32 + 0.5), -128, 127) / 32.
//   offload.kvf  the same bundle, with a model description that adds one host layer after
//                it: "scale", a multiplication by 2. Expected output: twice the echo's.
//
// Every local core of both clusters has a single-mode configuration: on each core the input
// and the output are at offset 0 of the core's DDR (relative designations), the program
// ("IMEM") at offset 0x100000.

#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kvf/kvf.h"
#include "vekton/types.h"

namespace norvalis::samples {

inline constexpr uint32_t kHeight = 4;
inline constexpr uint32_t kWidth = 8;
inline constexpr uint32_t kChannel = 64;
inline constexpr float kScale = 1.0f / 32.0f;
inline constexpr float kOffloadFactor = 2.0f;
inline constexpr uint64_t kIoOffset = 0;
inline constexpr uint64_t kProgramOffset = 0x100000;
inline constexpr uint32_t kFormatVersion = 0x60000;
inline constexpr uint32_t kCompilerVersion = 0x80401;

inline const std::vector<CoreId>& sampleCores() {
  static const std::vector<CoreId> cores = [] {
    std::vector<CoreId> out;
    for (Cluster cluster : {Cluster::Cluster0, Cluster::Cluster1}) {
      for (Core core : {Core::Core0, Core::Core1, Core::Core2, Core::Core3}) out.push_back({cluster, core});
    }
    return out;
  }();
  return cores;
}

// The single-mode configuration of one sample core. Format 6 stores no PE sizes, so the
// chip's defaults apply; 64 channels fill whole PE rows on input and output alike, which
// gives both the same device layout.
inline kvf::CoreConfig coreConfig(CoreId id) {
  kvf::CoreConfig c;
  c.core_id = id;
  c.core_mode = static_cast<uint32_t>(CoreMode::Single);
  return c;
}

// One designation per sample core at `offset`, relative to the core's DDR.
inline std::vector<kvf::SectionDesignation> onEveryCore(uint64_t offset) {
  std::vector<kvf::SectionDesignation> out;
  for (const CoreId& id : sampleCores()) {
    kvf::SectionDesignation d;
    d.target = coreConfig(id);
    d.address = offset;
    out.push_back(d);
  }
  return out;
}

template <typename Rec>
Rec ioRecord(const std::string& name) {
  Rec r;
  r.name = name;
  r.targets = onEveryCore(kIoOffset);
  r.original_shape = r.reshaped_shape = r.shape = kvf::Shape{kHeight, kWidth, kChannel};
  r.scales = {kScale};
  r.zero_points = {0};
  r.reposition_type = kvf::RepositionType::Default;
  r.io_type = kvf::IoType::Normal;
  r.user_data_types = {kvf::DataType::Float32, kvf::DataType::Int8};
  r.npu_data_type = kvf::DataType::Int8;
  return r;
}

// The NPU bundle of both samples; its program image is written to `programPath`.
inline kvf::Bundle echoBundle(const std::string& programPath) {
  std::vector<uint8_t> program(256);
  for (size_t i = 0; i < program.size(); ++i) program[i] = static_cast<uint8_t>(i * 7 + 3);
  std::ofstream file(programPath, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(program.data()), static_cast<std::streamsize>(program.size()));

  kvf::Bundle b;
  b.setInferenceScenario(kvf::InferenceScenario::Normal);
  for (const CoreId& id : sampleCores()) b.getCoreConfigs().push_back(coreConfig(id));
  b.getInputs().push_back(ioRecord<kvf::Input>("input"));
  b.getOutputs().push_back(ioRecord<kvf::Output>("output"));
  kvf::SectionBinary imem;
  imem.targets = onEveryCore(kProgramOffset);
  imem.file_path = file ? programPath : std::string();
  imem.size = program.size();
  imem.identifier = kvf::SectionIdentifier::IMEM;
  b.getSectionBinaries().push_back(imem);
  return b;
}

// The model description of the offload sample: the bundle as layer "npu", then "scale",
// a host multiplication by kOffloadFactor whose output is the model output.
inline nlohmann::json offloadDescription() {
  using nlohmann::json;
  const json shape = json::array({1, kHeight, kWidth, kChannel});
  json doc = json::object();
  doc["info"] = {{"layerOrder", json::array({"npu", "scale"})},
                 {"modelInputList", json::array({"input"})},
                 {"modelOutputList", json::array({"scale"})},
                 {"source", "make_sample_model"},
                 {"srcShapeMap", {{"input", shape}, {"npu_out", shape}, {"scale", shape}}}};
  doc["npu"] = {{"layerName", "npu"},
                {"layerType", "DeepLearning"},
                {"inputList", json::array({"input"})},
                {"outputList", json::array({"npu_out"})},
                {"isUnsupported", false},
                {"bundleIndex", 0},
                {"removeActList", json::array()},
                {"srcShape", json::array({-1})}};
  doc["scale"] = {{"layerName", "scale"},
                  {"layerType", "MultiplyConstant"},
                  {"inputList", json::array({"npu_out"})},
                  {"outputList", json::array({"scale"})},
                  {"isUnsupported", true},
                  {"removeActList", json::array()},
                  {"srcShape", shape},
                  {"constant", json::array({kOffloadFactor})},
                  {"is_const_second", true}};
  return doc;
}

// The value the echo sample returns for `x`: x quantised to int8 with kScale.
inline float echoExpected(float x) {
  float q = std::floor(x / kScale + 0.5f);
  q = q < -128.0f ? -128.0f : q > 127.0f ? 127.0f : q;
  return q * kScale;
}

// Writes "echo.kvf" and "offload.kvf" into `directory`; on failure `error` says which.
inline bool writeSampleModels(const std::string& directory, std::string& error) {
  {
    kvf::Model echo;  // its own working directory holds the program image until saved
    echo.setVersions(kFormatVersion, kCompilerVersion, kvf::HardwareVersion::Kelta2);
    echo.setBundles({echoBundle(echo.getWorkingDirectory() + "/imem.bin")});
    if (!echo.save(directory + "/echo.kvf", kFormatVersion)) {
      error = "cannot write " + directory + "/echo.kvf";
      return false;
    }
  }
  kvf::Model offload;
  offload.setVersions(kFormatVersion, kCompilerVersion, kvf::HardwareVersion::Kelta2);
  offload.setBundles({echoBundle(offload.getWorkingDirectory() + "/imem.bin")});
  kvf::Metadatum description;
  description.payload = nlohmann::json::to_msgpack(offloadDescription());
  offload.setMetadata({description});
  if (!offload.save(directory + "/offload.kvf", kFormatVersion)) {
    error = "cannot write " + directory + "/offload.kvf";
    return false;
  }
  return true;
}

}  // namespace norvalis::samples
