// The layer graph dump.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "description/fixtures.h"
#include "description/golden.h"
#include "support/log_capture.h"
#include "support/resource_count.h"
#include "vekton/description/model_desc.h"

namespace norvalis::testing {
namespace {

class GraphDump : public ::testing::Test {
 protected:
  // The dump of a document (or of the synthesised one when `doc` is null).
  std::string dump(const json* doc, std::vector<BundleOutline> ops, StatusCode expected = StatusCode::OK) {
    const std::string out = dir.file("graph.dot");
    ScopedEnv env("VEKTON_DEV_DUMP_GRAPH", out.c_str());
    ModelDesc desc;
    if (doc != nullptr) {
      const std::string path = dir.file("desc.mp");
      writeFileBytes(path, msgpack(*doc));
      EXPECT_EQ(desc.init(&path, ops), expected);
    } else {
      EXPECT_EQ(desc.init(nullptr, ops), expected);
    }
    return readText(out);
  }

  KvfTempDir dir;
};

TEST_F(GraphDump, GoldenSingleBundle) {
  expectGolden("single_graph.dot", dump(nullptr, {outline({{224, 224, 3}}, {{1, 1, 1000}, {1, 7, 7}})}));
}

TEST_F(GraphDump, GoldenMixedModel) {
  const json doc = mixedDocument();
  const std::string text = dump(&doc, mixedOutlines());
  expectGolden("mixed_graph.dot", text);
  // The host layer "Add_1": edges from its inputs, one edge to its own tensor.
  EXPECT_NE(text.find("  \"tensor_feat_a\" -> \"op_Add_1\"\n  \"tensor_feat_b\" -> \"op_Add_1\"\n"), std::string::npos);
  EXPECT_NE(text.find("  \"op_Add_1\" -> \"tensor_Add_1\"\n\n"), std::string::npos);
  // The "inputConstant" layer has no input edge; names are escaped in labels.
  EXPECT_EQ(text.find("\"tensor_img4\" -> \"op_Const_<2>\""), std::string::npos);
  EXPECT_NE(text.find("<td>3</td><td>Const_&lt;2&gt;</td>"), std::string::npos);
  EXPECT_NE(text.find("  \"tensor_unused\" [label=\"unused\\n[]\"]\n"), std::string::npos);
  EXPECT_NE(text.find("  \"tensor_img0\" [label=\"img0\\n[1, 32, 32, 3]\" color=blue]\n"), std::string::npos);
}

TEST_F(GraphDump, NamesAreEscaped) {
  const json doc = document({"in\"put"}, {"o<b>&"}, {{"in\"put", {1, 1, 1, 1}}, {"o<b>&", {1, 1}}},
                            {layerRecord("a\\\"b", "DeepLearning", {"in\"put"}, {"o<b>&"}, false)});
  const std::string text = dump(&doc, {outline({{1, 1, 1}}, {{1, 1, 1}})});
  EXPECT_NE(text.find("  \"tensor_in\\\"put\" -> \"op_a\\\\\\\"b\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("<td>1</td><td>a\\&quot;b</td>"), std::string::npos) << text;
  EXPECT_NE(text.find("  \"tensor_o<b>&\" [label=\"o<b>&\\n[1, 1]\" color=blue]\n"), std::string::npos) << text;
  StatusCode status;
  const OpDesc op(layerRecord("x", "Relu", {}, {"x"}, true), 0, status);
  EXPECT_NE(writeGraphNode(op, "A'<b>&\"", 0).find("'>A&#39;&lt;b&gt;&amp;&quot;</td>"), std::string::npos);
}

TEST_F(GraphDump, FileModeAndFailures) {
  const std::string out = dir.file("graph.dot");
  {
    ScopedEnv env("VEKTON_DEV_DUMP_GRAPH", out.c_str());
    std::vector<BundleOutline> ops = {outline({{1, 1, 1}}, {{1, 1, 1}})};
    ModelDesc desc;
    ASSERT_EQ(desc.init(nullptr, ops), StatusCode::OK);
  }
  struct stat st{};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A failing layer writes no file.
  ::unlink(out.c_str());
  const json bad = document({}, {}, json::object(), {layerRecord("e", "Erf", {}, {"e"}, true)});
  {
    LogCapture log;
    dump(&bad, {}, StatusCode::NotImplemented);
  }
  EXPECT_NE(::stat(out.c_str(), &st), 0);

  // An empty value turns the dump on; the empty path cannot be opened.
  {
    ScopedEnv env("VEKTON_DEV_DUMP_GRAPH", "");
    std::vector<BundleOutline> ops = {outline({}, {})};
    ModelDesc desc;
    LogCapture log;
    EXPECT_EQ(desc.init(nullptr, ops), StatusCode::OK);
    EXPECT_EQ(log.texts(), std::vector<std::string>{"Failed to open a file, "});
  }
  // A file that cannot take the text (a full device): init goes on and keeps no descriptor.
  {
    ScopedEnv env("VEKTON_DEV_DUMP_GRAPH", "/dev/full");
    std::vector<BundleOutline> ops = {outline({{1, 1, 1}}, {{1, 1, 1}})};
    ModelDesc desc;
    LogCapture log;
    const ResourceCount before({dir.path()});
    EXPECT_EQ(desc.init(nullptr, ops), StatusCode::OK);
    EXPECT_EQ(before.leftOver(), std::vector<std::string>{});
  }
  // Unset: nothing is written.
  {
    ScopedEnv env("VEKTON_DEV_DUMP_GRAPH", nullptr);
    std::vector<BundleOutline> ops = {outline({}, {})};
    ModelDesc desc;
    LogCapture log;
    EXPECT_EQ(desc.init(nullptr, ops), StatusCode::OK);
    EXPECT_TRUE(log.texts().empty());
    EXPECT_NE(::stat(out.c_str(), &st), 0);
  }
}

TEST(GraphNode, ColourIsTheStringHash) {
  for (const char* type : {"", "Adding", "DeepLearning", "exactly8", "a longer type text of 29 bytes"}) {
    EXPECT_EQ(layerColour(type), std::hash<std::string>{}(type) & 0xffffff) << type;
  }
  // A colour below 0x100000 keeps its leading zeros.
  std::string type;
  for (int i = 0; type.empty(); ++i) {
    if (layerColour("t" + std::to_string(i)) < 0x10000) type = "t" + std::to_string(i);
  }
  StatusCode status;
  LogCapture log;  // the type is unknown
  const OpDesc op(layerRecord("n", type, {}, {"n"}, true), 0, status);
  EXPECT_NE(writeGraphNode(op, type, 41).find(fmt::format("<td>42</td><td>n</td></tr>\n      <tr><td colspan='2' "
                                                          "bgcolor='#00{:04x}'>{}</td>",
                                                          layerColour(type), type)),
            std::string::npos);
}

}  // namespace
}  // namespace norvalis::testing
