/*
 * Reads the model description of one variant into ModelDesc: the model's input and output lists
 * and shapes, and the OpDesc of each listed layer. The description is either a MessagePack
 * document or one synthesised from the only bundle. Each NPU layer hands its tensor names and
 * output shapes back to its bundle through NPUOpAccess. Every document is held in an
 * OwnedDocument, so it is taken apart without allocating even while a failed allocation unwinds.
 * initVariant turns the library's exceptions into status codes, and init writes a graphviz text of
 * the layers when VEKTON_DEV_DUMP_GRAPH is set.
 */
#include "vekton/description/model_desc.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <new>

#include <nlohmann/json.hpp>

#include "vekton/core/thread_start.h"
#include "vekton/host_ops/json_numbers.h"

namespace norvalis {

namespace {

using nlohmann::json;

// at() throws when srcShapeMap or the name is missing; initVariant reports that as
// Model_BrokenKVF.
std::vector<int64_t> shapeOf(const json& info, const std::string& name) {
  return jsonIntegers<int64_t>(info.at("srcShapeMap").at(name), "srcShapeMap." + name);
}

// The document library's destructor needs memory for a container that still holds values, so
// a document destroyed while a failed allocation unwinds would end the process. `value` is
// emptied from the leaves up instead, which frees without allocating. The recursion is as
// deep as the reader's was when it built the document.
void dismantle(json& value) noexcept {
  // Children go from the back: pop_back and erasing the last member free without allocating. Each
  // child is emptied first, so its own destructor has nothing left to free.
  if (value.is_array()) {
    auto& items = value.get_ref<json::array_t&>();
    while (!items.empty()) {
      dismantle(items.back());
      items.pop_back();
    }
  } else if (value.is_object()) {
    auto& members = value.get_ref<json::object_t&>();
    while (!members.empty()) {
      const auto last = std::prev(members.end());
      dismantle(last->second);
      members.erase(last);
    }
  }
}

// A document that is dismantled when it goes, however that happens.
struct OwnedDocument {
  json doc;
  OwnedDocument() = default;
  OwnedDocument(const OwnedDocument&) = delete;
  OwnedDocument& operator=(const OwnedDocument&) = delete;
  ~OwnedDocument() { dismantle(doc); }
};

// `list` becomes an array of `count` names: `prefix` followed by the index when `numbered`,
// else `prefix` itself.
void appendNames(json& list, const char* prefix, size_t count, bool numbered) {
  // Any earlier value is replaced, and a count of 0 gives an empty array. For example, ("input_",
  // 2, true) gives ["input_0", "input_1"], and ("model", 1, false) gives ["model"].
  list = json::array();
  for (size_t i = 0; i < count; ++i) list.push_back(numbered ? prefix + std::to_string(i) : std::string(prefix));
}

// [1, h, w, c] of a bundle input or output; an extent that may grow is negated.
void setSynthesisedShape(json& shape, const BufferInfo& b) {
  // A non-zero maximum means the axis has a sequence length. The negative extent then reads as
  // "any multiple" in doesInputShapeMatchFormat; for example, original width 16 with a maximum of
  // 64 gives -16.
  auto extent = [](uint32_t original, uint32_t maximum) {
    const int64_t v = static_cast<int64_t>(original);
    return maximum != 0 ? -v : v;
  };
  shape = json::array();
  shape.push_back(int64_t{1});
  shape.push_back(extent(b.original_height, b.max_height));
  shape.push_back(extent(b.original_width, b.max_width));
  shape.push_back(extent(b.original_channel, b.max_channel));
}

// Text inside a double-quoted graphviz string.
std::string quoted(const std::string& s) {
  // For example, a"b\c becomes a\"b\\c.
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// Text inside an HTML-like graphviz label.
std::string html(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Eight-byte blocks are mixed into h in turn, then the one to seven trailing bytes are mixed in as
// one word, and h is mixed twice more at the end.
uint64_t murmurHash64A(const std::string& text, uint64_t seed) {
  constexpr uint64_t m = 0xc6a4a7935bd1e995ULL;
  constexpr int r = 47;
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  const size_t len = text.size();
  uint64_t h = seed ^ (len * m);
  const size_t blocks = len / 8;
  for (size_t i = 0; i < blocks; ++i) {
    uint64_t k;
    std::memcpy(&k, data + i * 8, 8);  // little-endian load
    k *= m;
    k ^= k >> r;
    k *= m;
    h ^= k;
    h *= m;
  }
  const unsigned char* tail = data + blocks * 8;
  const size_t rest = len & 7;
  if (rest != 0) {
    uint64_t k = 0;
    // Bytes are taken from last to first, so tail[0] ends in the lowest byte: with rest 2, k =
    // tail[1] << 8 | tail[0].
    for (size_t i = rest; i-- > 0;) k = (k << 8) | tail[i];
    h ^= k;
    h *= m;
  }
  h ^= h >> r;
  h *= m;
  h ^= h >> r;
  return h;
}

// Graph text of one variant, built while init walks the layers.
class GraphText {
 public:
  // finish adds the closing brace; until then the text is not a complete graph.
  GraphText() : mText("digraph network {\n") {}

  // Edges run from each input tensor into the op node, except for an unsupported inputConstant
  // layer. An unsupported layer gets a single edge to a tensor named after the layer itself; a
  // supported one gets an edge per output. `index` is shown as index + 1.
  void addLayer(const OpDesc& op, size_t index) {
    const std::string opId = "\"op_" + quoted(op.mLayerName) + "\"";
    if (!op.mIsUnsupported || op.mLayerType != "inputConstant") {
      for (const auto& in : op.mInputList) mText += "  \"tensor_" + quoted(in) + "\" -> " + opId + "\n";
    }
    mText += writeGraphNode(op, op.mLayerType, index);
    if (op.mIsUnsupported) {
      mText += "  " + opId + " -> \"tensor_" + quoted(op.mLayerName) + "\"\n";
    } else {
      for (const auto& out : op.mOutputList) mText += "  " + opId + " -> \"tensor_" + quoted(out) + "\"\n";
    }
    mText += "\n";
  }

  // One labelled node per srcShapeMap entry, in the document's key order. For example, x with
  // shape [1, 2] gets the label "x\n[1, 2]", and it is coloured blue when it is a model input or
  // output.
  void finish(const json& info, const std::vector<std::string>& inputs, const std::vector<std::string>& outputs) {
    for (const auto& [name, value] : info.at("srcShapeMap").items()) {
      const auto shape = jsonIntegers<int64_t>(value, "srcShapeMap." + name);
      mText += "  \"tensor_" + quoted(name) + "\" [label=\"" + quoted(name) + "\\n[";
      for (size_t i = 0; i < shape.size(); ++i) mText += (i ? ", " : "") + std::to_string(shape[i]);
      mText += "]\"";
      const bool io = std::find(inputs.begin(), inputs.end(), name) != inputs.end() ||
                      std::find(outputs.begin(), outputs.end(), name) != outputs.end();
      if (io) mText += " color=blue";
      mText += "]\n";
    }
    mText += "}\n";
  }

  const std::string& text() const { return mText; }

 private:
  std::string mText;
};

}  // namespace

// The low 24 bits serve as an RRGGBB colour, so layers of the same type always share a cell
// colour.
uint32_t layerColour(const std::string& type) {
  return static_cast<uint32_t>(murmurHash64A(type, 0xc70f6907ULL) & 0xffffffULL);
}

// The node id only escapes quotes; the visible texts are HTML-escaped because the label is
// HTML-like.
std::string writeGraphNode(const OpDesc& op, const std::string& type, size_t index) {
  return fmt::format(
      "  \"op_{}\" [shape=plaintext label=<\n"
      "    <table align='center'>\n"
      "      <tr><td>{}</td><td>{}</td></tr>\n"
      "      <tr><td colspan='2' bgcolor='#{:06x}'>{}</td></tr>\n"
      "    </table>>]\n",
      quoted(op.mLayerName), index + 1, html(op.mLayerName), layerColour(type), html(type));
}

// A failure to open is only logged. Writing resumes after partial writes and retries on EINTR, and
// it stops silently on any other error or on a zero-byte write.
void writeFile(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    SPDLOG_ERROR("Failed to open a file, {}", path);
    return;
  }
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

// Shape of the result, for 2 inputs and 1 output: info.layerOrder ["model"], modelInputList
// [input_0, input_1], modelOutputList [output_0], a srcShapeMap entry for each, and a "model"
// record naming the same tensors.
json synthesizeDescription(const std::vector<BufferInfo>& inputs, const std::vector<BufferInfo>& outputs) {
  // Each value is made in its place in the tree, never as a temporary that a failed
  // allocation would have to destroy.
  OwnedDocument tree;
  json& doc = tree.doc;
  doc = json::object();
  json& info = doc["info"];
  info = json::object();
  appendNames(info["layerOrder"], "model", 1, false);
  appendNames(info["modelInputList"], "input_", inputs.size(), true);
  appendNames(info["modelOutputList"], "output_", outputs.size(), true);
  info["source"] = "vekton";
  json& shapes = info["srcShapeMap"];
  shapes = json::object();
  for (size_t i = 0; i < inputs.size(); ++i) setSynthesisedShape(shapes["input_" + std::to_string(i)], inputs[i]);
  for (size_t j = 0; j < outputs.size(); ++j) setSynthesisedShape(shapes["output_" + std::to_string(j)], outputs[j]);
  json& model = doc["model"];
  model = json::object();
  appendNames(model["inputList"], "input_", inputs.size(), true);
  model["isUnsupported"] = false;
  model["layerName"] = "model";
  model["layerType"] = "DeepLearning";
  appendNames(model["outputList"], "output_", outputs.size(), true);
  model["removeActList"] = json::array();
  json& srcShape = model["srcShape"];
  srcShape = json::array();
  srcShape.push_back(int64_t{-1});
  // Moving out leaves `tree` holding a null value, which its destructor then dismantles.
  return std::move(doc);
}

// bad_alloc is caught before std::exception, which it derives from, so out-of-memory keeps its own
// status.
StatusCode ModelDesc::initVariant(size_t variant, const std::string* descFilePath, NPUOpAccess& npuOps) {
  try {
    return init(descFilePath, npuOps);
  } catch (const std::bad_alloc&) {
    VEKTON_QUIETLY(SPDLOG_ERROR("Out of memory while reading the model description of variant {}", variant));
    return StatusCode::BadAlloc;
  } catch (const std::exception& e) {
    SPDLOG_ERROR("The model description of variant {} is malformed: {}", variant, e.what());
    return StatusCode::Model_BrokenKVF;
  }
}

StatusCode ModelDesc::init(const std::string* descFilePath, NPUOpAccess& npuOps) {
  OwnedDocument tree;
  json& doc = tree.doc;
  if (descFilePath != nullptr) {
    mDescFilePath = *descFilePath;
    // Opened in binary mode because the document is MessagePack, not text.
    std::ifstream file(mDescFilePath, std::ios::binary);
    if (!file.is_open()) {
      SPDLOG_ERROR("Failed to open model description JSON file, {}", mDescFilePath);
      return StatusCode::Model_FailedToOpenModelDescFile;
    }
    // The whole file is read into memory before parsing.
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    file.close();
    // Read into the owned document: the library's own reader would destroy (and copy) what it
    // built in a document of its own.
    nlohmann::detail::json_sax_dom_parser<json> builder(doc);
    // When a strict parse reports failure, doc is emptied and set to discarded; root.at("info")
    // below then throws, and initVariant reports that as malformed.
    if (!json::sax_parse(bytes, &builder, json::input_format_t::msgpack, /*strict=*/true)) {
      dismantle(doc);
      doc = json(json::value_t::discarded);
    }
  } else {
    // Synthesis needs exactly one bundle, since the synthesised layer is bundle 0.
    if (npuOps.count() != 1) {
      SPDLOG_ERROR("If metadata is not given, the number of bundle has to be 1, but it is {}", npuOps.count());
      return StatusCode::Model_BrokenKVF;
    }
    doc = synthesizeDescription(npuOps.inputBufferInfos(0), npuOps.outputBufferInfos(0));
  }

  const json& root = doc;
  const json& info = root.at("info");
  // These lists set the order of the shape vectors that follow.
  mModelInputList = info.at("modelInputList").get<std::vector<std::string>>();
  mModelOutputList = info.at("modelOutputList").get<std::vector<std::string>>();
  for (const auto& name : mModelInputList) {
    auto shape = shapeOf(info, name);
    mSrcInputShapes.push_back(shape);
    // mSrcInputShapes keeps the full shape. The model shape drops the first of four extents, e.g.
    // [1, 224, 224, 3] becomes [224, 224, 3]; other ranks are kept as they are.
    if (shape.size() == 4) shape.erase(shape.begin());
    mModelInputShapes.push_back(std::move(shape));
  }
  for (const auto& name : mModelOutputList) {
    auto shape = shapeOf(info, name);
    // For an output of any rank, a leading 1 is dropped: [1, 10] becomes [10], while [2, 10] is
    // kept.
    if (!shape.empty() && shape[0] == 1) shape.erase(shape.begin());
    mModelOutputShapes.push_back(std::move(shape));
  }

  std::unique_ptr<GraphText> graph;
  if (std::getenv("VEKTON_DEV_DUMP_GRAPH") != nullptr) graph = std::make_unique<GraphText>();

  std::vector<std::string> layerOrder;
  // A missing or null layerOrder leaves no layers, and init then fails at the supported-layer
  // check below.
  if (const auto it = info.find("layerOrder"); it != info.end() && !it->is_null()) {
    layerOrder = it->get<std::vector<std::string>>();
  }
  int npuLayers = 0;
  size_t nodes = 0;
  for (const auto& name : layerOrder) {
    const auto record = root.find(name);
    // "info" is the document's info record, not a layer, so it is refused as a layer name.
    if (record == root.end() || name == "info") {
      SPDLOG_ERROR("Layer \"{}\" of the layer order has no record", name);
      return StatusCode::Model_BrokenKVF;
    }
    StatusCode status = StatusCode::OK;
    // npuLayers is the number of supported layers accepted so far.
    mOpDescs.emplace_back(*record, npuLayers, status);
    if (status != StatusCode::OK) return status;
    const OpDesc& op = mOpDescs.back();
    // Input layers are built, then dropped; they are neither counted nor drawn.
    if (op.mLayerType == "input") {
      mOpDescs.pop_back();
      continue;
    }
    if (!op.mIsUnsupported) {
      // A supported layer must name an existing bundle and list no more outputs than that bundle
      // has.
      if (op.mBundleIndex < 0 || static_cast<size_t>(op.mBundleIndex) >= npuOps.count()) {
        SPDLOG_ERROR("Layer \"{}\" names bundle {}, but the container has {} bundles", op.mLayerName,
                     op.mBundleIndex, npuOps.count());
        return StatusCode::Model_BrokenKVF;
      }
      const auto bundle = static_cast<size_t>(op.mBundleIndex);
      const size_t bundleOutputs = npuOps.outputBufferInfos(bundle).size();
      if (op.mOutputList.size() > bundleOutputs) {
        SPDLOG_ERROR("Layer \"{}\" lists {} outputs, but bundle {} has {}", op.mLayerName, op.mOutputList.size(),
                     bundle, bundleOutputs);
        return StatusCode::Model_BrokenKVF;
      }
      std::vector<std::vector<int64_t>> shapes;
      shapes.reserve(op.mOutputList.size());
      // Each output shape is looked up by tensor name in srcShapeMap; a missing name throws.
      for (const auto& out : op.mOutputList) shapes.push_back(shapeOf(info, out));
      npuOps.setLayerTensors(bundle, std::move(shapes), op.mInputList, op.mOutputList);
      ++npuLayers;
    }
    // `nodes` counts only drawn layers, so the node numbers skip dropped input layers.
    if (graph) graph->addLayer(op, nodes++);
  }
  if (graph) {
    graph->finish(info, mModelInputList, mModelOutputList);
    const char* path = std::getenv("VEKTON_DEV_DUMP_GRAPH");
    writeFile(path != nullptr ? path : "", graph->text());
  }

  mIsSingleNPUOp = mOpDescs.size() == 1 && npuLayers == 1;
  // These pointers are taken only after mOpDescs stops growing, because growth would move its
  // elements.
  for (auto& op : mOpDescs) {
    if (!op.mIsUnsupported) {
      mFirstSupportedOpDesc = &op;
      break;
    }
  }
  if (mFirstSupportedOpDesc == nullptr) {
    SPDLOG_ERROR("The KVF file must contain at least one supported OpDesc, but none were found.");
    return StatusCode::Model_BrokenKVF;
  }
  for (auto it = mOpDescs.rbegin(); it != mOpDescs.rend(); ++it) {
    if (!it->mIsUnsupported) {
      mLastSupportedOpDesc = &*it;
      break;
    }
  }
  return StatusCode::OK;
}

bool ModelDesc::doesInputShapeMatchFormat(const std::vector<std::vector<int64_t>>& shapes,
                                          uint32_t memoryFormat) const {
  // The number of shapes must match. An empty list matches a variant with no inputs, and only a
  // memory format of 0 or 1 is accepted.
  if (shapes.size() != mModelInputShapes.size()) return false;
  if (shapes.empty()) return true;
  if (memoryFormat != 0 && memoryFormat != 1) {
    SPDLOG_ERROR("Invalid memory format 0x{:x}", memoryFormat);
    return false;
  }
  for (size_t i = 0; i < shapes.size(); ++i) {
    // Three extents are one item of four.
    const std::vector<int64_t>& given = shapes[i];
    const auto& stored = mModelInputShapes[i];
    if ((given.size() != 4 && given.size() != 3) || stored.size() != 3) return false;
    int64_t user[4] = {1, 0, 0, 0};
    // Three extents get a leading 1: [h, w, c] becomes {1, h, w, c}.
    std::copy(given.begin(), given.end(), user + (4 - given.size()));
    // Height, width, channel.
    const int64_t hwc[3] = {memoryFormat == 0 ? user[1] : user[2], memoryFormat == 0 ? user[2] : user[3],
                            memoryFormat == 0 ? user[3] : user[1]};
    for (int k = 0; k < 3; ++k) {
      const int64_t u = hwc[k];
      const int64_t s = stored[static_cast<size_t>(k)];
      // A stored -k accepts any multiple of k; a stored 0 accepts nothing.
      if (u < 0 || s == 0) return false;
      // A positive stored extent needs an exact match. With a stored -16, a given 48 passes (48 %
      // -16 == 0) and 40 does not.
      if (s > 0 ? u != s : u % s != 0) return false;
    }
  }
  return true;
}

}  // namespace norvalis
