// The model description of a container whose only layer is one NPU bundle.

#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace norvalis::testing {

// `shapes`: the source shape of each model input and output, by name.
inline nlohmann::json npuOnlyDescription(int bundle, const std::vector<std::string>& ins,
                                         const std::vector<std::string>& outs, const nlohmann::json& shapes,
                                         const std::string& source) {
  using nlohmann::json;
  json doc = json::object();
  doc["info"] = {{"layerOrder", json::array({"npu"})},
                 {"modelInputList", ins},
                 {"modelOutputList", outs},
                 {"source", source},
                 {"srcShapeMap", shapes}};
  doc["npu"] = {{"layerName", "npu"},
                {"layerType", "DeepLearning"},
                {"inputList", ins},
                {"outputList", outs},
                {"isUnsupported", false},
                {"bundleIndex", bundle},
                {"removeActList", json::array()},
                {"srcShape", json::array({-1})}};
  return doc;
}

}  // namespace norvalis::testing
