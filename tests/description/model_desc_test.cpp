// The model description: documents, the synthesised description and the input-shape test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "description/fixtures.h"
#include "support/log_capture.h"
#include "vekton/description/model_desc.h"

namespace norvalis::testing {
namespace {

using Shapes = std::vector<std::vector<int64_t>>;
using Names = std::vector<std::string>;

// Each initFrom call writes its bytes to a new file (desc0.mp, desc1.mp and so on) in the
// temporary directory, so one test can load several documents without overwriting an earlier one.
class ModelDescTest : public ::testing::Test {
 protected:
  // Writes the bytes as a document file and initialises `desc` from it.
  StatusCode initFrom(const std::vector<uint8_t>& bytes, ModelDesc& desc, std::vector<BundleOutline>& ops) {
    const std::string path = dir.file("desc" + std::to_string(files++) + ".mp");
    writeFileBytes(path, bytes);
    return desc.init(&path, ops);
  }

  KvfTempDir dir;
  int files = 0;
};

TEST_F(ModelDescTest, MixedModel) {
  auto ops = mixedOutlines();
  ModelDesc desc;
  LogCapture log;
  ASSERT_EQ(initFrom(msgpack(mixedDocument()), desc, ops), StatusCode::OK);
  EXPECT_TRUE(log.texts(spdlog::level::err).empty());
  EXPECT_EQ(desc.mModelInputList, (Names{"img0", "img1", "img2", "img3", "img4"}));
  EXPECT_EQ(desc.mModelOutputList, (Names{"scores", "boxes"}));
  // Source shapes are kept as the document gives them; the model input shapes lose one leading 1,
  // so [1, 32, 32, 3] becomes [32, 32, 3] while the 2-D [4, 4] stays.
  EXPECT_EQ(desc.mSrcInputShapes, (Shapes{{1, 32, 32, 3}, {1, 32, 32, 3}, {1, 16, 16, 8}, {1, 16, 16, 8}, {4, 4}}));
  EXPECT_EQ(desc.mModelInputShapes, (Shapes{{32, 32, 3}, {32, 32, 3}, {16, 16, 8}, {16, 16, 8}, {4, 4}}));
  // Outputs follow the same rule: scores [1, 10] becomes [10] and boxes [1, 1, 4, 4] becomes [1,
  // 4, 4].
  EXPECT_EQ(desc.mModelOutputShapes, (Shapes{{10}, {1, 4, 4}}));
  ASSERT_EQ(desc.mOpDescs.size(), 5u);  // the "input" layer is gone
  EXPECT_EQ(desc.mOpDescs[0].mLayerName, "backbone");
  EXPECT_EQ(desc.mOpDescs[0].mBundleIndex, 0);
  // Index 3 is "head" (backbone, Add_1, Const_<2>, head, Softmax_3), which names bundle 1 itself.
  EXPECT_EQ(desc.mOpDescs[3].mBundleIndex, 1);
  // Only backbone and head have isUnsupported false, so they are the first and last supported
  // layers.
  EXPECT_EQ(desc.getFirstSupportedOpDesc(), &desc.mOpDescs[0]);
  EXPECT_EQ(desc.getLastSupportedOpDesc(), &desc.mOpDescs[3]);
  EXPECT_FALSE(desc.mIsSingleNPUOp);
  // init writes into the outlines too: each bundle gets the untrimmed source shapes of its NPU
  // layer's outputs and that layer's input and output names.
  EXPECT_EQ(ops[0].mOutputShapes, (Shapes{{1, 8, 8, 16}, {1, 4, 4, 32}, {1, 1, 1, 10}}));
  EXPECT_EQ(ops[0].mInputNames, (Names{"img0", "img1", "img2", "img3"}));
  EXPECT_EQ(ops[0].mOutputNames, (Names{"feat_a", "feat_b", "feat_c"}));
  EXPECT_EQ(ops[1].mOutputShapes, (Shapes{{1, 1, 4, 4}}));
  EXPECT_EQ(ops[1].mInputNames, (Names{"Add_1", "feat_c", "img4"}));

  // Moving keeps the layer pointers valid.
  ModelDesc moved = std::move(desc);
  // Compared with moved's own element, so the stored pointer must refer to moved's vector and not
  // to the moved-from desc.
  EXPECT_EQ(moved.getLastSupportedOpDesc(), &moved.mOpDescs[3]);
}

// An "input" layer does not count: the NPU layers after it take bundles 0 and 1.
TEST_F(ModelDescTest, DefaultBundleIndexCountsNPULayersOnly) {
  // The records carry no bundleIndex, so each NPU layer takes the next bundle in order.
  std::vector<BundleOutline> ops = {outline({}, {{1, 1, 4}}), outline({}, {{1, 1, 2}})};
  const json doc = document({}, {"y"}, {{"x", {1, 1, 1, 4}}, {"y", {1, 2}}},
                            {layerRecord("in", "input", {}, {"x"}, false), layerRecord("a", "DeepLearning", {}, {"x"}, false),
                             layerRecord("host", "Relu", {"x"}, {"host"}, true),
                             layerRecord("b", "DeepLearning", {"host"}, {"y"}, false)});
  ModelDesc desc;
  ASSERT_EQ(initFrom(msgpack(doc), desc, ops), StatusCode::OK);
  // The "input" layer is dropped, leaving a, host and b; b at index 2 is the second NPU layer and
  // takes bundle 1.
  ASSERT_EQ(desc.mOpDescs.size(), 3u);
  EXPECT_EQ(desc.mOpDescs[0].mBundleIndex, 0);
  EXPECT_EQ(desc.mOpDescs[2].mBundleIndex, 1);
  EXPECT_EQ(ops[1].mOutputShapes, (Shapes{{1, 2}}));
  // y's source shape [1, 2] goes into bundle 1 as it is and into the model outputs trimmed to [2].
  EXPECT_EQ(desc.mModelOutputShapes, (Shapes{{2}}));
}

TEST_F(ModelDescTest, ShapeRules) {
  // The outline's three [1, 1, 1] outputs differ from the document's shapes; the model output
  // shapes below come from the document alone.
  std::vector<BundleOutline> ops = {outline({}, {{1, 1, 1}, {1, 1, 1}, {1, 1, 1}})};
  const json doc = document({"a", "b"}, {"o1", "o2", "o3"},
                            {{"a", {1, 224, 224, 3}}, {"b", {224, 3}}, {"o1", {1, 1000}}, {"o2", {2, 1000}},
                             {"o3", json::array()}},
                            {layerRecord("npu", "DeepLearning", {"a", "b"}, {"o1", "o2", "o3"}, false)});
  ModelDesc desc;
  ASSERT_EQ(initFrom(msgpack(doc), desc, ops), StatusCode::OK);
  EXPECT_EQ(desc.mModelInputShapes, (Shapes{{224, 224, 3}, {224, 3}}));
  EXPECT_EQ(desc.mSrcInputShapes, (Shapes{{1, 224, 224, 3}, {224, 3}}));
  // Only [1, 1000] loses its leading 1; [2, 1000] keeps its 2, and the empty shape of o3 stays
  // empty.
  EXPECT_EQ(desc.mModelOutputShapes, (Shapes{{1000}, {2, 1000}, {}}));
  // A document whose only layer is an NPU layer counts as a single NPU op.
  EXPECT_TRUE(desc.mIsSingleNPUOp);
}

// Shape entries in every integer form of the document's encoding, at the ends of each form.
TEST_F(ModelDescTest, ShapeEntriesOfEveryIntegerForm) {
  std::vector<BundleOutline> ops = {outline({}, {{1, 1, 4}})};
  constexpr uint32_t kMarker = 123456789;  // written as ce 07 5b cd 15
  const json doc = document({"a", "b"}, {"y"}, {{"a", {kMarker}}, {"b", {1, 4}}, {"y", {1, 4}}},
                            {layerRecord("npu", "DeepLearning", {"a", "b"}, {"y"}, false)});
  // The one-entry array holding kMarker, located in the encoded document and replaced by
  // hand-written bytes, so each integer form appears exactly as listed whatever form the encoder
  // would pick for the value.
  const std::vector<uint8_t> marker = {0x91, 0xce, 0x07, 0x5b, 0xcd, 0x15};
  const auto withShape = [&](const std::vector<uint8_t>& array) {
    std::vector<uint8_t> bytes = msgpack(doc);
    // The array is a whole value inside "srcShapeMap", so swapping it for another array keeps the
    // document well formed and changes only input a's shape.
    const auto at = std::search(bytes.begin(), bytes.end(), marker.begin(), marker.end());
    EXPECT_NE(at, bytes.end());
    const auto after = bytes.erase(at, at + static_cast<std::ptrdiff_t>(marker.size()));
    bytes.insert(after, array.begin(), array.end());
    return bytes;
  };
  const std::vector<uint8_t> entries = {
      0x9d,                                                  // 13 entries
      0x7f,                                                  // positive fixint 127
      0xe0,                                                  // negative fixint -32
      0xff,                                                  // negative fixint -1
      0xcc, 0xff,                                            // uint8 255
      0xcd, 0xff, 0xff,                                      // uint16 65535
      0xce, 0xff, 0xff, 0xff, 0xff,                          // uint32 2^32 - 1
      0xcf, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,  // uint64 2^63 - 1
      0xd0, 0x80,                                            // int8 -128
      0xd0, 0x7f,                                            // int8 127
      0xd1, 0x80, 0x00,                                      // int16 -32768
      0xd2, 0x80, 0x00, 0x00, 0x00,                          // int32 -2^31
      0xd3, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // int64 -2^63
      0xd3, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,  // int64 2^32
  };
  ModelDesc desc;
  ASSERT_EQ(initFrom(withShape(entries), desc, ops), StatusCode::OK);
  ASSERT_FALSE(desc.mSrcInputShapes.empty());
  // Every form decodes to the same int64 value, from INT64_MIN to INT64_MAX, including 2^32 - 1
  // read from a uint32.
  EXPECT_EQ(desc.mSrcInputShapes[0], (std::vector<int64_t>{127, -32, -1, 255, 65535, 4294967295, INT64_MAX, -128, 127,
                                                           -32768, INT32_MIN, INT64_MIN, 4294967296}));
  // uint64 2^63 and 2^64 - 1 lie past a 64-bit signed entry.
  for (const uint8_t top : {0x80, 0xff}) {
    // A uint64 entry whose first value byte is 0x80 or above is larger than INT64_MAX, so reading
    // it as a signed shape entry throws instead of wrapping to a negative.
    const std::vector<uint8_t> past = {0x91, 0xcf, top, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, top};
    ModelDesc refused;
    EXPECT_THROW(initFrom(withShape(past), refused, ops), json::out_of_range) << int(top);
  }
}

// Every failure status with its message, from documents made here.
TEST_F(ModelDescTest, FailureStatuses) {
  const json shapes = {{"x", {1, 2, 2, 1}}, {"y", {1, 4}}};
  // One NPU layer from x to y; `extra` adds keys such as bundleIndex.
  auto npu = [](json extra = json::object()) { return layerRecord("npu", "DeepLearning", {"x"}, {"y"}, false, extra); };
  json noOrder = document({"x"}, {"y"}, shapes, {npu()});
  // With no layer order no record is visited, so this case fails as having no supported layer
  // instead of with a JSON error; a null order is expected to behave the same.
  noOrder["info"].erase("layerOrder");
  json nullOrder = noOrder;
  nullOrder["info"]["layerOrder"] = nullptr;
  json missingRecord = document({"x"}, {"y"}, shapes, {npu()});
  // The order names a layer that has no record at the top level.
  missingRecord["info"]["layerOrder"].push_back("ghost");
  json infoAsLayer = document({"x"}, {"y"}, shapes, {npu()});
  // "info" is a top-level key but not a layer record, and is refused like any name without a
  // record.
  infoAsLayer["info"]["layerOrder"] = {"info"};
  const std::string noneSupported = "The KVF file must contain at least one supported OpDesc, but none were found.";
  struct Case {
    const char* what;
    json doc;
    StatusCode status;
    std::vector<std::string> errors;
  };
  const std::vector<Case> cases = {
      {"host layers only", document({"x"}, {"y"}, shapes, {layerRecord("h", "Relu", {"x"}, {"h"}, true)}),
       StatusCode::Model_BrokenKVF, {noneSupported}},
      {"no layer order", noOrder, StatusCode::Model_BrokenKVF, {noneSupported}},
      {"null layer order", nullOrder, StatusCode::Model_BrokenKVF, {noneSupported}},
      {"refused layer", document({"x"}, {"y"}, shapes, {npu(), layerRecord("e", "Erf", {"y"}, {"e"}, true)}),
       StatusCode::NotImplemented, {"Layer Erf is not implemented yet in cpp."}},
      {"bundle index past the bundles", document({"x"}, {"y"}, shapes, {npu({{"bundleIndex", 2}})}),
       StatusCode::Model_BrokenKVF, {"Layer \"npu\" names bundle 2, but the container has 2 bundles"}},
      {"negative bundle index", document({"x"}, {"y"}, shapes, {npu({{"bundleIndex", -1}})}),
       StatusCode::Model_BrokenKVF, {"Layer \"npu\" names bundle -1, but the container has 2 bundles"}},
      {"default index past the bundles",
       document({"x"}, {"y"}, shapes,
                {layerRecord("n0", "DeepLearning", {"x"}, {"y"}, false),
                 layerRecord("n1", "DeepLearning", {"y"}, {"y"}, false),
                 layerRecord("n2", "DeepLearning", {"y"}, {"y"}, false)}),
       StatusCode::Model_BrokenKVF, {"Layer \"n2\" names bundle 2, but the container has 2 bundles"}},
      {"more outputs than the bundle",
       document({"x"}, {"y"}, shapes, {layerRecord("npu", "DeepLearning", {"x"}, {"y", "x"}, false)}),
       StatusCode::Model_BrokenKVF, {"Layer \"npu\" lists 2 outputs, but bundle 0 has 1"}},
      {"layer without record", missingRecord, StatusCode::Model_BrokenKVF,
       {"Layer \"ghost\" of the layer order has no record"}},
      {"info as a layer", infoAsLayer, StatusCode::Model_BrokenKVF, {"Layer \"info\" of the layer order has no record"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Two bundles for every case, which is the "2 bundles" of the messages: bundle 0 with one [2,
    // 2, 1] input and one output, bundle 1 with an output only. In the default-index case n0, n1
    // and n2 take bundles 0, 1 and 2, and 2 is past the end; in the case of more outputs npu lists
    // y and x against bundle 0's single output.
    std::vector<BundleOutline> ops = {outline({{2, 2, 1}}, {{1, 1, 4}}), outline({}, {{1, 1, 4}})};
    ModelDesc desc;
    LogCapture log;
    EXPECT_EQ(initFrom(msgpack(c.doc), desc, ops), c.status);
    // Only error-level texts are compared, so other messages logged by init do not affect these
    // cases.
    EXPECT_EQ(log.texts(spdlog::level::err), c.errors);
  }

  std::vector<BundleOutline> ops = {outline({}, {})};
  ModelDesc missing;
  const std::string path = dir.file("absent.mp");
  LogCapture log;
  EXPECT_EQ(missing.init(&path, ops), StatusCode::Model_FailedToOpenModelDescFile);
  EXPECT_EQ(missing.mDescFilePath, path);
  EXPECT_EQ(log.texts(spdlog::level::err), Names{"Failed to open model description JSON file, " + path});
  // Without a document exactly one bundle is required; both zero and two are refused with the
  // count in the message.
  for (size_t n : {0u, 2u}) {
    std::vector<BundleOutline> many(n);
    ModelDesc desc;
    log.clear();
    EXPECT_EQ(desc.init(nullptr, many), StatusCode::Model_BrokenKVF);
    EXPECT_EQ(log.texts(spdlog::level::err),
              Names{"If metadata is not given, the number of bundle has to be 1, but it is " + std::to_string(n)});
  }
}

// Documents of the wrong form raise the JSON library's error.
TEST_F(ModelDescTest, MalformedDocumentsRaiseJsonErrors) {
  const json shapes = {{"x", {1, 2, 2, 1}}, {"y", {1, 4}}};
  const json good = document({"x"}, {"y"}, shapes, {layerRecord("npu", "DeepLearning", {"x"}, {"y"}, false)});
  // Copies the good document, applies one edit and encodes the result.
  auto edited = [&](auto edit) {
    json d = good;
    edit(d);
    return msgpack(d);
  };
  std::vector<uint8_t> trailing = msgpack(good);
  // One extra byte after a complete document; the whole buffer is expected to be refused, not just
  // read up to its first value.
  trailing.push_back(0xc0);
  // Each entry either is not a whole document in the encoding or has a key that is missing, of the
  // wrong JSON type, naming an unknown tensor (z has no srcShapeMap entry) or out of range for its
  // integer type.
  const std::vector<std::vector<uint8_t>> docs = {
      {},
      {0xc1},
      {0x82, 0xa1},
      trailing,
      msgpack(json::array({1})),
      edited([](json& d) { d.erase("info"); }),
      edited([](json& d) { d["info"].erase("modelInputList"); }),
      edited([](json& d) { d["info"]["modelOutputList"] = "y"; }),
      edited([](json& d) { d["info"]["srcShapeMap"].erase("y"); }),
      edited([](json& d) { d["info"].erase("srcShapeMap"); }),
      edited([](json& d) { d["info"]["srcShapeMap"]["x"] = {1, "2"}; }),
      // Numbers outside the range of a 64-bit integer are refused before any conversion.
      edited([](json& d) { d["info"]["srcShapeMap"]["x"] = {1, 3.4e38, 2, 1}; }),
      edited([](json& d) { d["info"]["srcShapeMap"]["x"] = {1, std::nan(""), 2, 1}; }),
      edited([](json& d) { d["info"]["srcShapeMap"]["y"] = {1, 18446744073709551615ULL}; }),
      edited([](json& d) { d["npu"]["bundleIndex"] = 4294967296LL; }),
      edited([](json& d) { d["info"]["layerOrder"] = {7}; }),
      edited([](json& d) { d["npu"]["outputList"] = {"z"}; }),
      edited([](json& d) { d["npu"]["isUnsupported"] = 0; }),
  };
  for (size_t i = 0; i < docs.size(); ++i) {
    std::vector<BundleOutline> ops = {outline({{2, 2, 1}}, {{1, 1, 4}})};
    ModelDesc desc;
    // Any subclass of json::exception passes, so parse, type and range errors are all accepted
    // here.
    EXPECT_THROW(initFrom(docs[i], desc, ops), json::exception) << "document " << i;
  }
}

// The synthesised document has one "DeepLearning" layer named "model" with inputs input_0... and
// outputs output_0...; every source shape is [1, h, w, c], so the [1, 1, 1000] output becomes [1,
// 1, 1, 1000].
TEST(SynthesisedDescription, Document) {
  BundleOutline op = outline({{224, 224, 3}}, {{1, 1, 1000}});
  const json expected = json::parse(R"({
    "info": {"layerOrder": ["model"], "modelInputList": ["input_0"], "modelOutputList": ["output_0"],
             "source": "vekton",
             "srcShapeMap": {"input_0": [1, 224, 224, 3], "output_0": [1, 1, 1, 1000]}},
    "model": {"inputList": ["input_0"], "isUnsupported": false, "layerName": "model",
              "layerType": "DeepLearning", "outputList": ["output_0"], "removeActList": [], "srcShape": [-1]}})");
  EXPECT_EQ(synthesizeDescription(op), expected);

  // Shapes are read from the original_* extents: height is still 224 but 16 appears, negated
  // because a max_height is set.
  op.mInputReposInfos[0].buffer_info.original_height = 16;
  op.mInputReposInfos[0].buffer_info.max_height = 64;
  op.mOutputReposInfos[0].buffer_info.max_channel = 1;
  op.mOutputReposInfos[0].buffer_info.original_channel = 0xffffffffu;  // widened before negation
  const json doc = synthesizeDescription(op);
  EXPECT_EQ(doc["info"]["srcShapeMap"]["input_0"], json::array({1, -16, 224, 3}));
  EXPECT_EQ(doc["info"]["srcShapeMap"]["output_0"], json::array({1, 1, 1, -4294967295LL}));

  // Names count in decimal without padding: with twelve inputs the last is input_11, and an empty
  // output list is accepted.
  const json twelve = synthesizeDescription(std::vector<BufferInfo>(12), {});
  EXPECT_EQ(twelve["info"]["modelInputList"].size(), 12u);
  EXPECT_EQ(twelve["info"]["modelInputList"][11], "input_11");
  EXPECT_EQ(twelve["model"]["inputList"][10], "input_10");
}

TEST(SynthesisedDescription, InitWithoutPath) {
  std::vector<BundleOutline> ops = {outline({{224, 224, 3}, {8, 8, 1}}, {{1, 1, 1000}})};
  // A max_width on input 1 makes its width extent negative, -8, as the expected model input shapes
  // show.
  ops[0].mInputReposInfos[1].buffer_info.max_width = 32;
  ModelDesc desc;
  LogCapture log;
  ASSERT_EQ(desc.init(nullptr, ops), StatusCode::OK);
  EXPECT_TRUE(log.texts().empty());
  EXPECT_TRUE(desc.mDescFilePath.empty());
  EXPECT_EQ(desc.mModelInputList, (Names{"input_0", "input_1"}));
  EXPECT_EQ(desc.mModelInputShapes, (Shapes{{224, 224, 3}, {8, -8, 1}}));
  // The synthesised [1, 1, 1, 1000] output loses one leading 1 here, while the bundle below keeps
  // the 4-D source shape.
  EXPECT_EQ(desc.mModelOutputShapes, (Shapes{{1, 1, 1000}}));
  ASSERT_EQ(desc.mOpDescs.size(), 1u);
  EXPECT_EQ(desc.mOpDescs[0].mLayerType, "DeepLearning");
  EXPECT_EQ(desc.mOpDescs[0].mBundleIndex, 0);
  EXPECT_TRUE(desc.mIsSingleNPUOp);
  EXPECT_EQ(ops[0].mOutputShapes, (Shapes{{1, 1, 1, 1000}}));
  EXPECT_EQ(ops[0].mInputNames, (Names{"input_0", "input_1"}));
  EXPECT_EQ(ops[0].mOutputNames, Names{"output_0"});
}

TEST(InputShapeMatch, Table) {
  ModelDesc desc;
  // A negative stored extent asks for a multiple of its magnitude: here heights 16, 32 and 48 fit
  // and 24 does not, while width 224 and channel 3 must be equal.
  desc.mModelInputShapes = {{-16, 224, 3}};
  constexpr uint32_t HWC = 0, CHW = 1;
  struct Case {
    std::vector<int64_t> shape;
    uint32_t format;
    bool match;
  };
  // A user shape has three entries, or four with a leading batch entry; in CHW the entries are
  // read as channel, height, width, so [1, 3, 48, 224] gives channel 3, height 48 and width 224.
  const std::vector<Case> cases = {
      {{1, 32, 224, 3}, HWC, true},
      {{32, 224, 3}, HWC, true},
      {{1, 16, 224, 3}, HWC, true},
      {{1, 3, 48, 224}, CHW, true},
      {{1, 24, 224, 3}, HWC, false},
      {{1, 32, 225, 3}, HWC, false},
      {{1, 32, 224, 4}, HWC, false},
      {{1, 3, 224, 48}, CHW, false},
      {{1, -32, 224, 3}, HWC, false},                          // negative user extent
      {{1, 32, 224 + (int64_t{1} << 32), 3}, HWC, false},      // no truncation to 32 bits
      {{1, 32 + (int64_t{1} << 32), 224, 3}, HWC, true},       // a 64-bit multiple of 16
      {{224, 3}, HWC, false},                                  // too short
      {{1, 1, 32, 224, 3}, HWC, false},                        // too long
  };
  for (const auto& c : cases) {
    EXPECT_EQ(desc.doesInputShapeMatch(Shapes{c.shape}, c.format), c.match)
        << ::testing::PrintToString(c.shape) << " format " << c.format;
  }
  // The user must give exactly as many shapes as are stored: none and two both fail against one
  // stored shape.
  EXPECT_FALSE(desc.doesInputShapeMatch(Shapes{}, HWC));
  EXPECT_FALSE(desc.doesInputShapeMatch(Shapes{{1, 32, 224, 3}, {1, 32, 224, 3}}, HWC));

  LogCapture log;
  EXPECT_FALSE(desc.doesInputShapeMatch(Shapes{{1, 32, 224, 3}}, 2u));
  // An unknown format fails and logs its value in hexadecimal.
  EXPECT_EQ(log.texts(spdlog::level::err), Names{"Invalid memory format 0x2"});

  ModelDesc none;
  // With nothing stored an empty list matches, and the format is not refused, since 7 is accepted.
  EXPECT_TRUE(none.doesInputShapeMatch(Shapes{}, 7u));

  // A stored zero fits nothing (and divides nothing); a short stored shape fits nothing.
  ModelDesc zero;
  zero.mModelInputShapes = {{0, 4, 3}};
  EXPECT_FALSE(zero.doesInputShapeMatch(Shapes{{1, 0, 4, 3}}, HWC));
  EXPECT_FALSE(zero.doesInputShapeMatch(Shapes{{1, 8, 4, 3}}, HWC));
  ModelDesc shortStored;
  shortStored.mModelInputShapes = {{4, 3}};
  EXPECT_FALSE(shortStored.doesInputShapeMatch(Shapes{{1, 1, 4, 3}}, HWC));
  ModelDesc minimum;
  minimum.mModelInputShapes = {{INT64_MIN, -1, 3}};
  EXPECT_FALSE(minimum.doesInputShapeMatch(Shapes{{1, 5, 5, 3}}, HWC));
  EXPECT_TRUE(minimum.doesInputShapeMatch(Shapes{{1, 0, 5, 3}}, HWC));
}

}  // namespace
}  // namespace norvalis::testing

namespace norvalis::testing {
namespace {

// The fuzz target's seeds are documents of these tests: with VEKTON_UPDATE_GOLDEN set
// they are written again, otherwise they must match.
TEST(FuzzSeeds, MatchTheFixtures) {
  const json shapes = {{"x", {1, 2, 2, 1}}, {"y", {1, 4}}};
  // Each seed mirrors a document of these tests: the mixed model, a synthesised one with two
  // inputs and one output, a bundle index past the bundles, a refused Erf layer, and an NPU layer
  // followed by host layers with their extra keys.
  const std::vector<std::pair<std::string, json>> seeds = {
      {"mixed", mixedDocument()},
      {"single", synthesizeDescription(std::vector<BufferInfo>(2), std::vector<BufferInfo>(1))},
      {"bad_bundle_index",
       document({"x"}, {"y"}, shapes, {layerRecord("npu", "DeepLearning", {"x"}, {"y"}, false, {{"bundleIndex", 7}})})},
      {"refused_layer", document({"x"}, {"y"}, shapes, {layerRecord("e", "Erf", {"x"}, {"e"}, true)})},
      {"layers", document({"x"}, {"y"}, shapes,
                          {layerRecord("npu", "DeepLearning", {"x"}, {"y"}, false),
                           layerRecord("t", "Transpose", {"y"}, {"t"}, true, {{"perm", {1, 0}}}),
                           layerRecord("n", "LayerNormalization", {"t"}, {"n"}, true,
                                       {{"scale_shape", {2}}, {"scale", {1, 2}}, {"bias_shape", {2}},
                                        {"bias", {0, 0}}, {"epsilon", 1e-5}, {"normalized_shape", {2}}}),
                           layerRecord("g", "Gather", {"n"}, {"g"}, true,
                                       {{"constant", {0, 1}}, {"constant_shape", {2}}, {"axis", 0}})})},
  };
  const std::string dir = std::string(VEKTON_SOURCE_DIR) + "/fuzz/corpus/model_desc/";
  for (const auto& [name, doc] : seeds) {
    const auto bytes = msgpack(doc);
    // In update mode the file is written before it is read, so the comparison below then always
    // passes.
    if (std::getenv("VEKTON_UPDATE_GOLDEN") != nullptr) writeFileBytes(dir + name + ".mp", bytes);
    EXPECT_EQ(readFileBytes(dir + name + ".mp"), bytes) << name;
  }
}

}  // namespace
}  // namespace norvalis::testing
