/*
 * Builds the inputs of the model-description tests: layer records and whole description documents
 * as nlohmann JSON, their MessagePack bytes, and BundleOutline values holding (h, w, c) buffer
 * geometry. document() files each layer record under its layerName and lists the names in
 * "layerOrder" in the order given, so a test sets the layer order by the order of its vector.
 * mixedDocument and mixedOutlines describe one model and are used together: the outlines' output
 * geometry follows the output shapes of the document's two NPU layers.
 */
#pragma once

// Model-description documents and bundle outlines for the model-description tests.

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "support/kvf_builder.h"
#include "vekton/description/bundle_outline.h"

namespace norvalis::testing {

using nlohmann::json;

// Every record gets the same six keys with an empty "removeActList"; an unsupported (host) layer
// also gets a default "srcShape" of [1, 8].
inline json layerRecord(const std::string& name, const std::string& type, std::vector<std::string> inputs,
                        std::vector<std::string> outputs, bool unsupported, json extra = json::object()) {
  json r = {{"layerName", name},         {"layerType", type},
            {"inputList", inputs},       {"outputList", outputs},
            {"isUnsupported", unsupported}, {"removeActList", json::array()}};
  if (unsupported) r["srcShape"] = {1, 8};
  // Extra keys go in last and replace any default of the same name, as Add_1 below turns srcShape
  // [1, 8] into [1, 8, 8, 16].
  for (auto& [k, v] : extra.items()) r[k] = v;
  return r;
}

// A document with the given model inputs and outputs, shapes and layers (in order).
inline json document(std::vector<std::string> inputs, std::vector<std::string> outputs, json shapes,
                     std::vector<json> layers) {
  json doc = json::object();
  json order = json::array();
  for (auto& l : layers) {
    order.push_back(l["layerName"]);
    // Records sit at the top level beside "info"; a repeated name keeps the last record but
    // appears twice in the order.
    doc[l["layerName"].get<std::string>()] = l;
  }
  // Written after the layers, so a layer named "info" would be replaced by this object.
  doc["info"] = {{"modelInputList", inputs},
                 {"modelOutputList", outputs},
                 {"srcShapeMap", shapes},
                 {"layerOrder", order},
                 {"source", "test"}};
  return doc;
}

inline std::vector<uint8_t> msgpack(const json& doc) { return json::to_msgpack(doc); }

// A bundle outline of inputs and outputs of the given (h, w, c).
inline BundleOutline outline(std::vector<std::array<uint32_t, 3>> inputs,
                             std::vector<std::array<uint32_t, 3>> outputs) {
  BundleOutline b;
  auto info = [](const std::array<uint32_t, 3>& s) {
    BundleOutline::Record r;
    // Current extents are set equal to the original ones; the max_* fields keep the defaults of a
    // fresh Record unless a test sets them.
    r.buffer_info.original_height = r.buffer_info.height = s[0];
    r.buffer_info.original_width = r.buffer_info.width = s[1];
    r.buffer_info.original_channel = r.buffer_info.channel = s[2];
    return r;
  };
  for (auto& s : inputs) b.mInputReposInfos.push_back(info(s));
  for (auto& s : outputs) b.mOutputReposInfos.push_back(info(s));
  return b;
}

// The mixed host/NPU model: five inputs, an "input" layer, an NPU layer with three
// outputs (bundle 0), host layers, and a second NPU layer with one output (bundle 1).
inline json mixedDocument() {
  return document(
      {"img0", "img1", "img2", "img3", "img4"}, {"scores", "boxes"},
      {{"img0", {1, 32, 32, 3}},
       {"img1", {1, 32, 32, 3}},
       {"img2", {1, 16, 16, 8}},
       {"img3", {1, 16, 16, 8}},
       {"img4", {4, 4}},
       {"feat_a", {1, 8, 8, 16}},
       {"feat_b", {1, 4, 4, 32}},
       {"feat_c", {1, 1, 1, 10}},
       {"scores", {1, 10}},
       {"boxes", {1, 1, 4, 4}},
       {"unused", json::array()}},
      {layerRecord("Input_0", "input", {}, {"img0"}, false),
       layerRecord("backbone", "DeepLearning", {"img0", "img1", "img2", "img3"}, {"feat_a", "feat_b", "feat_c"},
                   false),
       layerRecord("Add_1", "Adding", {"feat_a", "feat_b"}, {"Add_1"}, true, {{"srcShape", {1, 8, 8, 16}}}),
       layerRecord("Const_<2>", "inputConstant", {"img4"}, {"Const_<2>"}, true,
                   {{"srcShape", {4, 4}}, {"constant", {1, 2, 3, 4}}}),
       layerRecord("head", "DeepLearning", {"Add_1", "feat_c", "img4"}, {"boxes"}, false, {{"bundleIndex", 1}}),
       layerRecord("Softmax_3", "Softmax", {"feat_c", "head"}, {"Softmax_3"}, true,
                   {{"axis", -1}, {"srcShape", {1, 10}}})});
}

inline std::vector<BundleOutline> mixedOutlines() {
  return {outline({{32, 32, 3}, {32, 32, 3}, {16, 16, 8}, {16, 16, 8}}, {{8, 8, 16}, {4, 4, 32}, {1, 1, 10}}),
          outline({{8, 8, 16}, {1, 1, 10}}, {{1, 4, 4}})};
}

}  // namespace norvalis::testing
