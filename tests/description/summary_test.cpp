// The model summary.
#include <gtest/gtest.h>

#include <sstream>

#include "description/fixtures.h"
#include "description/golden.h"
#include "support/log_capture.h"
#include "vekton/description/summary.h"
#include "vekton/version.h"

namespace norvalis::testing {
namespace {

using Names = std::vector<std::string>;

// Splits on newlines. A trailing newline adds no empty last element, while blank lines inside the
// text stay as empty strings.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The summary with its path cell replaced by "<path>", after checking that cell.
std::string withoutPath(std::string text, const std::string& path) {
  // Pads the path to the 67-column cell so the row matches exactly. A longer path is left as is,
  // because the summary widens its row for it.
  std::string cell = path;
  if (cell.size() < 67) cell += std::string(67 - cell.size(), ' ');
  // The label part is 20 characters, so 20 + 67 + 2 gives the 89-column row.
  const std::string row = "| KVF File Path   | " + cell + " |\n";
  const size_t at = text.find(row);
  EXPECT_NE(at, std::string::npos) << text;
  // "<path>" plus 61 spaces is again 67 columns, so the masked text still passes expectWidths and
  // stays stable for the golden file. When the row is missing, the text comes back unchanged after
  // the failure is recorded.
  if (at != std::string::npos) text.replace(at, row.size(), "| KVF File Path   | <path>" + std::string(61, ' ') + " |\n");
  return text;
}

// Every line is 89 characters wide, the variant-count box 69.
void expectWidths(const std::string& text) {
  for (const auto& l : lines(text)) {
    // Blank lines are skipped. A line starting with twenty spaces belongs to the indented
    // variant-count box.
    if (l.empty()) continue;
    EXPECT_EQ(l.size(), l.rfind("                    ", 0) == 0 ? 69u : 89u) << l;
  }
}

// The NPU shape holds the channels padded to the built-in hardware's PE width (64), as
// the bundle description requires of every copy plan; inputs of up to three channels
// keep their padded-row layout.
template <typename Rec>
Rec padded(Rec r) {
  // Rounds up to a multiple of 64: 8 and 16 become 64, 64 stays 64, and 3 is left alone.
  if (r.shape.channel > 3) r.shape.channel = (r.shape.channel + 63) / 64 * 64;
  return r;
}

kvf::Input input(const std::string& name, kvf::Shape s) {
  // Inputs are designated on kC0Core0 with scale 0.5, then padded as above.
  return padded(uniformInput(name, s, 0.5f, {designation(kC0Core0, 0x1000)}));
}
kvf::Output output(const std::string& name, kvf::Shape s) {
  // Outputs are padded even with one to three channels: 10 becomes 64 and 1000 becomes 1024.
  auto r = uniformOutput(name, s, 0.25f, {designation(kC0Core0, 0x80000)});
  r.shape.channel = (r.shape.channel + 63) / 64 * 64;
  return r;
}

class Summary : public ::testing::Test {
 protected:
  // Writes the builder to a file in this test's temp directory. A failed save fails the test but
  // still returns the path.
  std::string save(const KvfBuilder& b, const std::string& name) {
    const std::string path = dir.file(name);
    EXPECT_TRUE(b.save(path));
    return path;
  }

  KvfTempDir dir;
};

TEST_F(Summary, GoldenSingleBundle) {
  KvfBuilder b(dir.path());
  // Three core entries, with one core repeated under two modes, feed the core-mode table. Loading
  // must log nothing at all.
  b.bundle()
      .core({Cluster::Cluster1, Core::Core1}, CoreMode::Single)
      .core(kC0Core0, CoreMode::Single)
      .core(kC0Core0, CoreMode::Multi)
      .input(input("in", {224, 224, 3}))
      .output(output("out", {1, 1, 1000}));
  const std::string path = save(b, "single.kvf");
  LogCapture log;
  const std::string text = getModelSummary(path);
  EXPECT_TRUE(log.texts().empty());
  expectGolden("single_summary.txt", withoutPath(text, path));
  expectWidths(withoutPath(text, path));

  // Streaming the summary must give, byte for byte, what getModelSummary returns.
  std::ostringstream direct;
  writeModelSummary(path, direct);
  EXPECT_EQ(direct.str(), text);
}

// Two variants: the mixed host/NPU model and a one-layer variant of bundle 1.
TEST_F(Summary, GoldenMixedModel) {
  KvfBuilder b(dir.path());
  // Two metadata documents give the two variants. The second has one layer with bundleIndex 1,
  // which is the bundle built with x, c and boxes.
  b.metadata(msgpack(mixedDocument()));
  b.metadata(msgpack(document({"x"}, {"boxes"}, {{"x", {1, 8, 8, 16}}, {"boxes", {1, 1, 4, 4}}},
                              {layerRecord("only", "DeepLearning", {"x"}, {"boxes"}, false, {{"bundleIndex", 1}})})));
  b.bundle()
      .core(kC0Core0, CoreMode::Single)
      .core(kC0Core1, CoreMode::Single)
      .core({Cluster::Cluster0, Core::GlobalCore}, CoreMode::Global)
      .input(input("img0", {32, 32, 3}))
      .input(input("img1", {32, 32, 3}))
      .input(input("img2", {16, 16, 8}))
      .input(input("img3", {16, 16, 8}))
      .output(output("feat_a", {8, 8, 16}))
      .output(output("feat_b", {4, 4, 32}))
      .output(output("feat_c", {1, 1, 10}));
  b.bundle().core(kC0Core0).input(input("x", {8, 8, 16})).input(input("c", {1, 1, 10})).output(output("boxes", {1, 4, 4}));
  const std::string path = save(b, "mixed.kvf");
  LogCapture log;
  const std::string text = getModelSummary(path);
  // Only error lines are forbidden here; other levels may log.
  EXPECT_TRUE(log.texts(spdlog::level::err).empty());
  expectGolden("mixed_summary.txt", withoutPath(text, path));
  expectWidths(withoutPath(text, path));
}

TEST_F(Summary, FailuresWriteNothing) {
  const std::string absent = dir.file("absent.kvf");
  {
    LogCapture log;
    // A missing file yields an empty summary, and the last error names the file.
    EXPECT_EQ(getModelSummary(absent), "");
    const auto errors = log.texts(spdlog::level::err);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back(), "Failed to load kvf file: " + absent);
  }

  // Each builder below fails at a different load stage, and the message prefix tells which stage.
  KvfBuilder twoBundles(dir.path());
  twoBundles.bundle().core(kC0Core0).input(input("a", {1, 1, 1})).output(output("b", {1, 1, 1}));
  twoBundles.bundle().core(kC0Core0).input(input("a", {1, 1, 1})).output(output("b", {1, 1, 1}));
  KvfBuilder badDoc(dir.path());
  badDoc.metadata(msgpack(document({}, {}, json::object(), {layerRecord("e", "Erf", {}, {"e"}, true)})));
  badDoc.bundle().core(kC0Core0).input(input("a", {1, 1, 1})).output(output("b", {1, 1, 1}));
  KvfBuilder notMessagePack(dir.path());  // a description the JSON reader refuses
  notMessagePack.metadata({0x92, 0x01});
  notMessagePack.bundle().core(kC0Core0).input(input("a", {1, 1, 1})).output(output("b", {1, 1, 1}));
  KvfBuilder badSeqLen(dir.path());
  auto in = input("a", {1, 1, 1});
  in.seq_len_index = {0, -1, -1};  // the bundle has no sequence length 0
  badSeqLen.bundle().core(kC0Core0).input(in).output(output("b", {1, 1, 1}));
  struct Case {
    const KvfBuilder* builder;
    std::string message;
  };
  const std::vector<Case> cases = {
      {&twoBundles, "Failed to init ModelDesc from kvf file: "},
      {&badDoc, "Failed to init ModelDesc from metadatas in kvf file: "},
      {&notMessagePack, "Failed to init ModelDesc from metadatas in kvf file: "},
      {&badSeqLen, "Failed to parse bundles in kvf file: "},
  };
  // Numbers the files so every case writes to its own path.
  int n = 0;
  for (const auto& c : cases) {
    const std::string path = save(*c.builder, "bad" + std::to_string(n++) + ".kvf");
    LogCapture log;
    std::ostringstream out;
    // A failure leaves the stream untouched. Only the last error line is compared, with the path
    // appended to it.
    writeModelSummary(path, out);
    EXPECT_EQ(out.str(), "");
    const auto errors = log.texts(spdlog::level::err);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back(), c.message + path);
  }
}

TEST_F(Summary, LongPathWidensItsRow) {
  KvfBuilder b(dir.path());
  b.bundle().core(kC0Core0).input(input("a", {2, 2, 1})).output(output("b", {1, 1, 2}));
  // An 80-character name plus the directory exceeds 67 columns. Row 1 therefore holds the path
  // unpadded, while the border row 0 stays at 89.
  const std::string path = save(b, std::string(80, 'p') + ".kvf");
  const auto rows = lines(getModelSummary(path));
  ASSERT_GT(rows.size(), 2u);
  EXPECT_EQ(rows[1], "| KVF File Path   | " + path + " |");
  EXPECT_EQ(rows[0].size(), 89u);
}

// Four shapes fit per line, and each full line ends with ", ". An empty list prints "[]" and an
// empty shape prints "()".
TEST(SummaryText, ShapesToLines) {
  using S = std::vector<std::vector<int64_t>>;
  EXPECT_EQ(shapeToString({}), "()");
  EXPECT_EQ(shapeToString({-16, 3}), "(-16, 3)");
  EXPECT_EQ(shapesToLines({}), Names{"[]"});
  EXPECT_EQ(shapesToLines(S{{}}), Names{"[()]"});
  EXPECT_EQ(shapesToLines(S{{1}, {2}, {3}, {4}}), Names{"[(1), (2), (3), (4)]"});
  EXPECT_EQ(shapesToLines(S{{1}, {2}, {3}, {4}, {5}}), (Names{"[(1), (2), (3), (4), ", "(5)]"}));
  EXPECT_EQ(shapesToLines(S(9, {7})), (Names{"[(7), (7), (7), (7), ", "(7), (7), (7), (7), ", "(7)]"}));
}

TEST(SummaryText, SupportedCoreModes) {
  // Rows group by mode. Within a mode, clusters come out in ascending order (Cluster0 before
  // Cluster1, though Cluster1 appears first), cores keep input order and duplicates stay. Configs
  // given no mode land under Single. The mode name shows on a group's first row only, a separator
  // follows each group, and no configs gives just the header.
  const std::vector<kvf::CoreConfig> configs = {coreConfig({Cluster::Cluster1, Core::Core1}),
                                                coreConfig(kC0Core0), coreConfig(kC0Core0, CoreMode::Multi),
                                                coreConfig({Cluster::Cluster1, Core::Core0}),
                                                coreConfig(kC0Core0)};
  std::ostringstream out;
  writeSupportedCoreModes(configs, out);
  const std::string header =
      "+---------------------------------------------------------------------------------------+\n"
      "|                            Supported Core Modes and Cores                             |\n"
      "+------------+-----------+--------------------------------------------------------------+\n"
      "| Core Mode  | Cluster   | Cores                                                        |\n"
      "+------------+-----------+--------------------------------------------------------------+\n";
  const std::string sep = "+------------+-----------+--------------------------------------------------------------+\n";
  EXPECT_EQ(out.str(),
            header +
                "| Single     | Cluster0  | [Core0, Core0]                                               |\n"
                "|            | Cluster1  | [Core1, Core0]                                               |\n" +
                sep + "| Multi      | Cluster0  | [Core0]                                                      |\n" + sep);
  std::ostringstream empty;
  writeSupportedCoreModes({}, empty);
  EXPECT_EQ(empty.str(), header);
}

// Known values map to their names, and HardwareVersion::NotSet prints "Error". Out-of-range values
// print "Unreachable" and log one error each with the raw value in hex, so 0x30000 shows as 30000
// and 9 as 9.
TEST(SummaryText, EnumeratorTexts) {
  EXPECT_EQ(norvalis::toString(CoreMode::Global8), "Global8");
  EXPECT_EQ(norvalis::toString(Cluster::Error), "Error");
  EXPECT_EQ(norvalis::toString(Core::GlobalCore), "GlobalCore");
  EXPECT_EQ(norvalis::toString(kvf::HardwareVersion::NotSet), "Error");
  EXPECT_EQ(norvalis::toString(kvf::HardwareVersion::Fendral2), "Fendral2");
  LogCapture log;
  EXPECT_EQ(norvalis::toString(static_cast<CoreMode>(9)), "Unreachable");
  EXPECT_EQ(norvalis::toString(static_cast<Cluster>(0x30000)), "Unreachable");
  EXPECT_EQ(norvalis::toString(static_cast<Core>(5)), "Unreachable");
  EXPECT_EQ(norvalis::toString(static_cast<kvf::HardwareVersion>(0xab)), "Unreachable");
  EXPECT_EQ(log.texts(spdlog::level::err),
            (Names{"Unhandled CoreMode value (raw = 9): reached unreachable code path. CoreMode enum may be "
                   "incomplete or corrupted.",
                   "Unhandled Cluster value (raw = 30000): reached unreachable code path. Cluster enum may be "
                   "incomplete or corrupted.",
                   "Unhandled Core value (raw = 5): reached unreachable code path. Core enum may be incomplete or "
                   "corrupted.",
                   "Unhandled kvf::HardwareVersion value (raw = ab): reached unreachable code path. "
                   "kvf::HardwareVersion enum may be incomplete or corrupted."}));
}

}  // namespace
}  // namespace norvalis::testing
