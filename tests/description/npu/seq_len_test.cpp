/*
 * Tests how an NPU op's sequence lengths are checked and evaluated. getMaxSequenceSize looks up
 * one table entry. NPUOpDesc::checkSequenceLengthValid checks a bundle's table against its records
 * and RMEM ids. acquireSeqLenInfo turns user input shapes into per-axis input and output extents
 * plus one value per RMEM id. Helpers build table entries, records and bundles through
 * BundleBuilder, and Desc constructs an NPUOpDesc and runs acquireSeqLenInfo with a status of its
 * own. Every case checks both the returned status and the exact error lines caught by LogCapture,
 * so message text is part of what is tested.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/kvf_builder.h"
#include "support/log_capture.h"
#include "tessark/free_functions.h"
#include "tessark/tensor.h"
#include "vekton/description/npu_op_desc.h"
#include "vekton/description/seq_len.h"

namespace norvalis {
namespace {

using namespace norvalis::testing;
using AT = kvf::SequenceLengthAxisType;
using ST = kvf::SequenceLengthType;
using Axes = std::map<int32_t, std::vector<kvf::SequenceLengthAxis>>;

// The input and output maps send a record index to the axes this entry drives on that record.
// Leaving out the output map gives an entry that drives no output.
kvf::SequenceLength seqLen(ST type, uint32_t maxLen, Axes in, Axes out = {}) {
  kvf::SequenceLength s;
  s.type = type;
  s.max_seq_len = maxLen;
  s.input_axes = std::move(in);
  s.output_axes = std::move(out);
  return s;
}

// With the defaults, axis(kAxisHeight) is a plain sequence-length axis with multiplier 1 and bias
// 0. Tests change the type or the multiplier to reach the Cache and rounding paths.
kvf::SequenceLengthAxis axis(uint8_t a, AT type = AT::SequenceLength, float mult = 1.0f, float bias = 0.0f) {
  return seqAxis(type, a, mult, bias);
}

// Each of the three slots names the table entry governing one axis of the record, and -1 means
// none. The mismatch messages below show that slot 0 is height and slot 1 is width. Works on
// copies of inputs and outputs alike.
template <typename Rec>
Rec indexedRecord(Rec r, std::array<int32_t, 3> index) {
  r.seq_len_index = index;
  return r;
}

// Index -1 means no entry and yields 0 with OK. Any other index outside the one-entry table,
// whether past the end, another negative value or the largest int32, yields 0 with Model_BrokenKVF
// and one error line.
TEST(MaxSequenceSize, IndexRules) {
  const std::vector<kvf::SequenceLength> table{seqLen(ST::Default, 128, {})};
  // Starts at InternalError so the first check proves the call writes OK rather than leaving the
  // status alone.
  StatusCode s = StatusCode::InternalError;
  EXPECT_EQ(getMaxSequenceSize(table, -1, s), 0u);
  EXPECT_EQ(s, StatusCode::OK);
  EXPECT_EQ(getMaxSequenceSize(table, 0, s), 128u);
  EXPECT_EQ(s, StatusCode::OK);
  // A new capture per value means each bad index must log exactly one error of its own.
  for (int32_t bad : {1, -2, 2147483647}) {
    LogCapture cap;
    EXPECT_EQ(getMaxSequenceSize(table, bad, s), 0u);
    EXPECT_EQ(s, StatusCode::Model_BrokenKVF);
    EXPECT_EQ(cap.texts(spdlog::level::err), std::vector<std::string>{"Failed to find target SequenceLength"});
  }
}

// Two inputs, one output, RMEM ids 0 (SequenceLength) and 1 (CacheSize).
BundleBuilder baseBundle() {
  // Two inputs and one output fix the ranges [0, 2) and [0, 1) quoted by the index messages, and
  // the two RMEM ids fix the RMEM range [0, 2). SequenceLength on id 0 and CacheSize on id 1 are
  // what the RmemType cases trip over.
  BundleBuilder b("", 0, kvf::InferenceScenario::LLM);
  b.core(kC0Core0)
      .input(uniformInput("a", {1, 1, 8}, 0.5f, {}))
      .input(uniformInput("b", {1, 1, 8}, 0.5f, {}))
      .output(uniformOutput("y", {1, 1, 8}, 0.5f, {}))
      .rmem(kvf::RmemType::SequenceLength, 3)
      .rmem(kvf::RmemType::CacheSize, 4);
  return b;
}

// One validation case: edit runs on the freshly built bundle, and a non-empty message is the
// single error line expected together with Model_BrokenKVF.
struct CheckCase {
  std::string name;
  std::function<void(kvf::Bundle&)> edit;
  std::string message;  // empty: the check passes
};

TEST(SequenceLengthCheck, EveryMessage) {
  const kvf::SequenceLengthAxis h = axis(kvf::kAxisHeight), w = axis(kvf::kAxisWidth);
  // Each invalid axis is a copy of the valid height axis with one field cleared, so a case fails
  // for one reason only.
  kvf::SequenceLengthAxis badType = h, badAxis = h;
  badType.type = AT::Unset;
  badAxis.axis = kvf::kAxisUnset;
  // Builds an edit that swaps in a table and stamps seq_len_index on the first inputs and outputs
  // in order. It captures by value because the returned lambdas outlive this call inside cases.
  auto set = [](std::vector<kvf::SequenceLength> table, std::vector<std::array<int32_t, 3>> in = {},
                std::vector<std::array<int32_t, 3>> out = {}) {
    return [=](kvf::Bundle& b) {
      b.setSequenceLengths(table);
      for (size_t j = 0; j < in.size(); ++j) b.getInputs()[j].seq_len_index = in[j];
      for (size_t j = 0; j < out.size(); ++j) b.getOutputs()[j].seq_len_index = out[j];
    };
  };
  // Attaches RMEM id lists, given as positions in the bundle's RMEM list: here 0 is SequenceLength
  // and 1 is CacheSize.
  auto withRmem = [](kvf::SequenceLength s, std::vector<int32_t> seqIds, std::vector<int32_t> cacheIds) {
    s.seqlen_rmem_ids = std::move(seqIds);
    s.cache_rmem_ids = std::move(cacheIds);
    return s;
  };
  // Traces: InputIndexPastEnd fails on entry 1 naming input 2 when there are only two inputs. In
  // the Twice cases the later entry is named first, as (1, 0). InputMismatch puts input 0's width
  // on entry 0, so the expected index is [-1, 0, -1] while the record holds [0, -1, -1]. A
  // PatchSize entry claims no slot, so it may share height with a Default entry, and it leaves
  // input 1 expecting all -1.
  const std::vector<CheckCase> cases = {
      {"NoTable", set({}), ""},
      {"Consistent", set({seqLen(ST::Default, 8, {{0, {h}}, {1, {w}}}, {{0, {h}}})}, {{0, -1, -1}, {-1, 0, -1}},
                         {{0, -1, -1}}),
       ""},
      {"PatchSizeSharesAxes",
       set({seqLen(ST::Default, 8, {{0, {h}}}), seqLen(ST::PatchSize, 8, {{0, {h, w}}})}, {{0, -1, -1}}), ""},
      {"BadType", set({seqLen(ST::Unset, 8, {})}), "Invalid SequenceLengthType - mSequenceLengths[0]"},
      {"InputIndexPastEnd", set({seqLen(ST::Default, 8, {}), seqLen(ST::Default, 8, {{2, {h}}})}),
       "Input index (2) of 1 th SequenceLength is out of valid range [0, 2)."},
      {"InputIndexNegative", set({seqLen(ST::Default, 8, {{-1, {h}}})}),
       "Input index (-1) of 0 th SequenceLength is out of valid range [0, 2)."},
      {"InputAxisType", set({seqLen(ST::Default, 8, {{1, {badType}}})}),
       "Invalid SequenceLengthAxisType - mSequenceLengths[0].input_axes[1]"},
      {"InputAxis", set({seqLen(ST::Default, 8, {{0, {badAxis}}})}),
       "Invalid Axis - mSequenceLengths[0].input_axes[0]"},
      // A patch-size entry owns no axis, but each of its axes is still checked.
      {"PatchSizeAxisAfterAValidOne", set({seqLen(ST::PatchSize, 8, {{0, {h, badAxis}}})}),
       "Invalid Axis - mSequenceLengths[0].input_axes[0]"},
      {"InputAxisTwice", set({seqLen(ST::Default, 8, {{0, {h}}}), seqLen(ST::Constant, 8, {{0, {h}}})}),
       "Multiple SequenceLengths (1, 0) are pointing the same input axis."},
      {"OutputIndexPastEnd", set({seqLen(ST::Default, 8, {}, {{1, {h}}})}),
       "Output index (1) of 0 th SequenceLength is out of valid range [0, 1)."},
      {"OutputAxisType", set({seqLen(ST::Default, 8, {}, {{0, {badType}}})}),
       "Invalid SequenceLengthAxisType - mSequenceLengths[0].output_axes[0]"},
      {"OutputAxis", set({seqLen(ST::Default, 8, {}, {{0, {badAxis}}})}),
       "Invalid Axis - mSequenceLengths[0].output_axes[0]"},
      {"OutputAxisTwice", set({seqLen(ST::Default, 8, {}, {{0, {w}}}), seqLen(ST::Default, 8, {}, {{0, {w}}})}),
       "Multiple SequenceLengths (1, 0) are pointing the same output axis."},
      {"SeqRmemPastEnd", set({withRmem(seqLen(ST::Default, 8, {}), {2}, {})}),
       "RmemId index of mSequenceLengths[0] is out of index (2 < 0 || 2 >= 2"},
      {"CacheRmemNegative", set({withRmem(seqLen(ST::Default, 8, {}), {}, {-1})}),
       "RmemId index of mSequenceLengths[0] is out of index (-1 < 0 || -1 >= 2"},
      {"SeqRmemType", set({withRmem(seqLen(ST::Default, 8, {}), {1}, {})}),
       "Invalid RmemType - 1 th RmemId should be SequenceLength"},
      {"CacheRmemType", set({withRmem(seqLen(ST::Default, 8, {}), {}, {0})}),
       "Invalid RmemType - 0 th RmemId should be related to Cache"},
      {"InputMismatch", set({seqLen(ST::Default, 8, {{0, {w}}})}, {{0, -1, -1}}),
       "Input 0 doesn't match correct Sequencelength (expected: [-1, 0, -1], actual: [0, -1, -1])"},
      {"InputNamesPatchSize", set({seqLen(ST::PatchSize, 8, {{1, {h}}})}, {{-1, -1, -1}, {0, -1, -1}}),
       "Input 1 doesn't match correct Sequencelength (expected: [-1, -1, -1], actual: [0, -1, -1])"},
      {"OutputMismatch", set({seqLen(ST::Default, 8, {}, {{0, {h}}})}, {}, {{-1, -1, 0}}),
       "Output 0 doesn't match correct Sequencelength (expected: [0, -1, -1], actual: [-1, -1, 0])"},
  };
  // Each case gets a fresh base bundle because edits change it. The capture starts after the edit
  // so only the check's own logging counts, and a passing case must log nothing at any level.
  for (const CheckCase& tc : cases) {
    BundleBuilder b = baseBundle();
    tc.edit(b.get());
    LogCapture cap;
    const StatusCode s = NPUOpDesc::checkSequenceLengthValid(b.get());
    if (tc.message.empty()) {
      EXPECT_EQ(s, StatusCode::OK) << tc.name;
      EXPECT_TRUE(cap.texts().empty()) << tc.name;
    } else {
      EXPECT_EQ(s, StatusCode::Model_BrokenKVF) << tc.name;
      EXPECT_EQ(cap.texts(spdlog::level::err), std::vector<std::string>{tc.message}) << tc.name;
    }
  }
}

// A description of `b`, which must build.
struct Desc {
  // Members initialize in declaration order. The builder is moved in before desc reads
  // builder.get(), and status gets InternalError before desc writes its result. Reordering the
  // fields would read a builder not yet constructed or overwrite the real status.
  explicit Desc(BundleBuilder b) : builder(std::move(b)), desc(builder.get(), status) {
    EXPECT_EQ(status, StatusCode::OK);
  }
  // Passes the shapes, the CHW flag and the cache size in acquireSeqLenInfo's own order. runStatus
  // is overwritten on every call, so a test that reuses one Desc checks it after each run.
  SeqLenInfo run(std::vector<std::vector<int64_t>> shapes, uint32_t cache = 0, bool chw = false) {
    return desc.acquireSeqLenInfo(shapes, chw, cache, runStatus);
  }
  BundleBuilder builder;
  StatusCode status = StatusCode::InternalError;
  NPUOpDesc desc;
  StatusCode runStatus = StatusCode::InternalError;
};

using Extents = std::vector<std::vector<int>>;

TEST(SeqLenInfo, WithoutTableGivesInputExtentsOnly) {
  BundleBuilder b("", 0, kvf::InferenceScenario::Normal);
  b.core(kC0Core0)
      .input(uniformInput("x", {224, 224, 3}, 0.5f, {}))
      .input(uniformInput("t", {1, 1, 64}, 0.5f, {}))
      .output(uniformOutput("y", {1, 1, 10}, 0.5f, {}))
      .output(uniformOutput("z", {1, 1, 10}, 0.5f, {}))
      .rmem(kvf::RmemType::DramActivationOffset, 0);
  Desc d(std::move(b));
  // The table is empty, so the cache size 5 changes nothing. Each input extent is the user
  // dimension divided by the record's, truncated, in height, width, channel order.
  const SeqLenInfo info = d.run({{1, 3, 224, 224}, {3, 2, 128}}, 5, true);
  EXPECT_EQ(d.runStatus, StatusCode::OK);
  // CHW with a batch: [1, 1, 1]; CHW without: channel 3 / 64, height 2 / 1, width 128 / 1.
  EXPECT_EQ(info.inputSeqLens, (Extents{{1, 1, 1}, {2, 128, 0}}));
  // With no table, every output axis stays at 1.
  EXPECT_EQ(info.outputSeqLens, (Extents{{1, 1, 1}, {1, 1, 1}}));
  // There is one value per RMEM id: here the single DramActivationOffset id, which gets 0.
  EXPECT_EQ(info.rmemValues, std::vector<int>{0});
  EXPECT_EQ(info.isCHW, 1);
  // The tensor form reads the same shapes.
  tessark::Tensor t0 = tessark::full(std::vector<int64_t>{1, 448, 224, 3}.data(), 4, 0.0f);
  tessark::Tensor t1 = tessark::full(std::vector<int64_t>{1, 1, 128}.data(), 3, 0.0f);
  const SeqLenInfo fromTensors = d.desc.acquireSeqLenInfo({t0, t1}, false, 0, d.runStatus);
  EXPECT_EQ(d.runStatus, StatusCode::OK);
  EXPECT_EQ(fromTensors.inputSeqLens, (Extents{{2, 1, 1}, {1, 1, 2}}));
  EXPECT_EQ(fromTensors.isCHW, 0);
}

// The count check comes first, even when the shapes given are fine. After that each shape needs
// rank 3 or more, and the message names the first shape short of it.
TEST(SeqLenInfo, UserShapesMustMatchTheInputs) {
  BundleBuilder b("", 0, kvf::InferenceScenario::Normal);
  b.core(kC0Core0).input(uniformInput("x", {4, 4, 3}, 0.5f, {})).input(uniformInput("t", {1, 1, 64}, 0.5f, {}));
  Desc d(std::move(b));
  struct Case {
    std::vector<std::vector<int64_t>> shapes;
    std::string message;
  };
  for (const Case& tc : std::vector<Case>{
           {{{4, 4, 3}}, "Number of input shapes does not match the NPU op's inputs (1 vs. 2)"},
           {{{4, 4, 3}, {1, 64}, {1, 1, 64}}, "Number of input shapes does not match the NPU op's inputs (3 vs. 2)"},
           {{{4, 4, 3}, {1, 64}}, "Shape of inputs[1] has 2 dimensions, expected at least 3"},
           {{{}, {1, 1, 64}}, "Shape of inputs[0] has 0 dimensions, expected at least 3"}}) {
    LogCapture cap;
    d.run(tc.shapes);
    EXPECT_EQ(d.runStatus, StatusCode::Model_ShapeMismatched);
    EXPECT_EQ(cap.texts(spdlog::level::err), std::vector<std::string>{tc.message});
  }
}

// Default entry on input 0's height (Max SeqLen 128) driving output 0's height.
BundleBuilder llmBundle(std::vector<kvf::SequenceLength> table, bool secondInput = false) {
  BundleBuilder b("", 0, kvf::InferenceScenario::LLM);
  kvf::CoreConfig core = coreConfig(kC0Core0);
  // PE input width 16, which the cache-window values in CacheRmemValues depend on.
  core.size_pe_input = 16;
  // The record indices match defaultEntry (height of input 0 and output 0, width of the mask), so
  // the description builds with OK.
  b.core(core).input(indexedRecord(uniformInput("tokens", {1, 1, 64}, 0.5f, {}), {0, -1, -1}));
  if (secondInput) b.input(indexedRecord(uniformInput("mask", {1, 1, 8}, 0.5f, {}), {-1, 0, -1}));
  b.output(indexedRecord(uniformOutput("logits", {1, 1, 32}, 0.5f, {}), {0, -1, -1}));
  // Id 0 is the SequenceLength RMEM. The tests trace 37 to 75 and 5 to 11, that is, doubled plus
  // one.
  b.rmem(kvf::RmemType::SequenceLength, 5, 2.0f, 1.0f);
  // Ids 1 to 3, in this order, are what cacheEntry({1, 2, 3}) names.
  for (auto type : {kvf::RmemType::CacheSize, kvf::RmemType::CacheTailStart, kvf::RmemType::CacheWindowSize})
    b.rmem(type, 6);
  for (const auto& s : table) b.sequenceLength(s);
  b.cache("kv", CacheType::Default, 64, {});  // no synthesis
  return b;
}

// Max 128 and RMEM id 0. Input 0's height drives output 0's height, whose axis type the caller
// chooses, and secondInput adds input 1's width to the same entry.
kvf::SequenceLength defaultEntry(AT outputAxisType = AT::SequenceLength, bool secondInput = false) {
  Axes in{{0, {axis(kvf::kAxisHeight)}}};
  if (secondInput) in[1] = {axis(kvf::kAxisWidth)};
  kvf::SequenceLength s = seqLen(ST::Default, 128, in, {{0, {axis(kvf::kAxisHeight, outputAxisType)}}});
  s.seqlen_rmem_ids = {0};
  return s;
}

// A user height of 37 becomes the input extent and, through the plain output axis, the output
// extent. The three cache ids stay 0 without a cache entry. The later run with 129 is one past the
// maximum of 128.
TEST(SeqLenInfo, DefaultEntryDerivesOutputsAndRmem) {
  Desc d(llmBundle({defaultEntry()}));
  const SeqLenInfo info = d.run({{37, 1, 64}});
  EXPECT_EQ(d.runStatus, StatusCode::OK);
  EXPECT_EQ(info.inputSeqLens, (Extents{{37, 1, 1}}));
  EXPECT_EQ(info.outputSeqLens, (Extents{{37, 1, 1}}));
  EXPECT_EQ(info.rmemValues, (std::vector<int>{75, 0, 0, 0}));  // 37 * 2 + 1

  LogCapture cap;
  d.run({{129, 1, 64}});
  EXPECT_EQ(d.runStatus, StatusCode::Model_ShapeMismatched);
  EXPECT_EQ(cap.texts(spdlog::level::err),
            std::vector<std::string>{"Sequence length of inputs[0] exceeds maximum value (129 > 128)"});
}

// Input 1's width must equal input 0's height times the axis multiplier plus the bias, here 37 * 1
// + 0, so 36 fails.
TEST(SeqLenInfo, DependencyBetweenInputs) {
  Desc d(llmBundle({defaultEntry(AT::SequenceLength, true)}, true));
  d.run({{37, 1, 64}, {1, 37, 8}});
  EXPECT_EQ(d.runStatus, StatusCode::OK);
  LogCapture cap;
  d.run({{37, 1, 64}, {1, 36, 8}});
  EXPECT_EQ(d.runStatus, StatusCode::Model_ShapeMismatched);
  EXPECT_EQ(cap.texts(spdlog::level::err),
            std::vector<std::string>{"Sequence length of inputs[1] violates the dependency (37*1+0 != 36)"});
}

TEST(SeqLenInfo, RoundingAndCacheAxis) {
  // Multiplier 2 on the input: 5 / 2 rounds half away from zero to 3.
  kvf::SequenceLength halves = defaultEntry();
  halves.input_axes[0] = {axis(kvf::kAxisHeight, AT::SequenceLength, 2.0f)};
  Desc h(llmBundle({halves}));
  EXPECT_EQ(h.run({{5, 1, 64}}).outputSeqLens, (Extents{{3, 1, 1}}));

  // A Cache output axis counts the cache: t = 5, cache 10 -> 15.
  Desc c(llmBundle({defaultEntry(AT::Cache)}));
  const SeqLenInfo info = c.run({{5, 1, 64}}, 10);
  EXPECT_EQ(c.runStatus, StatusCode::OK);
  EXPECT_EQ(info.outputSeqLens, (Extents{{15, 1, 1}}));
  // RMEM 0 is 5 * 2 + 1 = 11, from the input length alone; the cache only enters the output
  // extent.
  EXPECT_EQ(info.rmemValues[0], 11);
}

// Turns on the cache for defaultEntry and sets its limits. cacheIds are positions in llmBundle's
// RMEM list.
kvf::SequenceLength cacheEntry(std::vector<int32_t> cacheIds, uint32_t maxCache, uint32_t window) {
  kvf::SequenceLength s = defaultEntry();
  s.uses_cache = true;
  s.max_cache = maxCache;
  s.max_cache_window = window;
  s.cache_rmem_ids = std::move(cacheIds);
  return s;
}

TEST(SeqLenInfo, CacheRmemValues) {
  {
    // In both runs the fourth value equals Z minus d: 105 - 32 = 73, and 15 - 0 = 15. RMEM 0 stays
    // at 11.
    Desc d(llmBundle({cacheEntry({1, 2, 3}, 200, 64)}));
    // Z = 5 + 100 = 105; window d = (100 + 1 - 64) - 5 = 32 with PE 16.
    EXPECT_EQ(d.run({{5, 1, 64}}, 100).rmemValues, (std::vector<int>{11, 105, 105, 73}));
    EXPECT_EQ(d.runStatus, StatusCode::OK);
    // cache 10: d is negative and counts as 0.
    EXPECT_EQ(d.run({{5, 1, 64}}, 10).rmemValues, (std::vector<int>{11, 15, 15, 15}));
  }
  {
    // Max cache 100 with no window: 5 + 100 overflows, while 5 + 95 = 100 sits exactly on the
    // limit and passes.
    Desc d(llmBundle({cacheEntry({1}, 100, 0)}));
    LogCapture cap;
    d.run({{5, 1, 64}}, 100);
    EXPECT_EQ(d.runStatus, StatusCode::Model_CacheOverflow);
    EXPECT_EQ(cap.texts(spdlog::level::err),
              std::vector<std::string>{"Sum of sequence length and cache size exceeds max cache size (105 > 100)"});
    cap.clear();
    EXPECT_EQ(d.run({{5, 1, 64}}, 95).rmemValues[1], 100);
    EXPECT_EQ(d.runStatus, StatusCode::OK);
  }
}

TEST(SeqLenInfo, ConstantAndPatchSizeEntries) {
  // Entry 0: patch of input 0's height and width; entry 1: constant 7 owning input 0's height.
  kvf::SequenceLength patch = seqLen(ST::PatchSize, 0, {{0, {axis(kvf::kAxisHeight), axis(kvf::kAxisWidth)}}});
  patch.seqlen_rmem_ids = {0};
  kvf::SequenceLength constant = seqLen(ST::Constant, 7, {{0, {axis(kvf::kAxisHeight)}}});
  constant.seqlen_rmem_ids = {1};
  BundleBuilder b("", 0, kvf::InferenceScenario::Normal);
  // The record's height slot names entry 1, the constant, because the patch entry claims no slot.
  // The user height 3 is replaced by the constant 7, as RMEM 0 shows.
  b.core(kC0Core0)
      .input(indexedRecord(uniformInput("img", {1, 1, 4}, 0.5f, {}), {1, -1, -1}))
      .output(uniformOutput("y", {1, 1, 4}, 0.5f, {}))
      .rmem(kvf::RmemType::SequenceLength, 0)
      .rmem(kvf::RmemType::SequenceLength, 1)
      .sequenceLength(patch)
      .sequenceLength(constant);
  Desc d(std::move(b));
  const SeqLenInfo info = d.run({{3, 5, 4}});
  EXPECT_EQ(d.runStatus, StatusCode::OK);
  EXPECT_EQ(info.rmemValues, (std::vector<int>{35, 7}));  // 7 (constant height) * 5, and 7
  // No entry names output 0, so its extents stay at 1.
  EXPECT_EQ(info.outputSeqLens, (Extents{{1, 1, 1}}));
}

// A Batch entry fails without any error line. A Default entry with no input axis fails with a
// message naming its index.
TEST(SeqLenInfo, EntriesItCannotEvaluate) {
  struct Case {
    std::string name;
    kvf::SequenceLength entry;
    std::vector<std::string> messages;
  };
  kvf::SequenceLength batch = seqLen(ST::Batch, 4, {});
  kvf::SequenceLength noAxis = seqLen(ST::Default, 4, {});
  for (const Case& tc : std::vector<Case>{{"Batch", batch, {}},
                                          {"DefaultWithoutAxis", noAxis, {"SequenceLength 0 has no input axis"}}}) {
    BundleBuilder b("", 0, kvf::InferenceScenario::Normal);
    b.core(kC0Core0).input(uniformInput("x", {1, 1, 4}, 0.5f, {})).sequenceLength(tc.entry);
    Desc d(std::move(b));
    LogCapture cap;
    d.run({{1, 1, 4}});
    EXPECT_EQ(d.runStatus, StatusCode::Model_BrokenKVF) << tc.name;
    EXPECT_EQ(cap.texts(spdlog::level::err), tc.messages) << tc.name;
  }
}

TEST(SeqLenInfo, RmemTypesThatDoNotFit) {
  // The table was checked when the description was built; a bundle changed afterwards
  // still gets a status, not an out-of-range access.
  Desc d(llmBundle({cacheEntry({1}, 200, 0)}));
  // The test expects the run to see this change made to the bundle after the description was
  // built. Retyping id 0 to CacheSize breaks the entry's SequenceLength RMEM.
  kvf::Bundle& bundle = d.builder.get();
  bundle.getRmemIds()[0].type = kvf::RmemType::CacheSize;
  LogCapture cap;
  d.run({{5, 1, 64}});
  EXPECT_EQ(d.runStatus, StatusCode::Model_BrokenKVF);
  EXPECT_EQ(cap.texts(spdlog::level::err), std::vector<std::string>{"RmemId[0] is not a SequenceLength"});
  cap.clear();
  // Restores id 0 so that only id 1, the entry's cache RMEM, is wrong in the second run.
  bundle.getRmemIds()[0].type = kvf::RmemType::SequenceLength;
  bundle.getRmemIds()[1].type = kvf::RmemType::DramActivationOffset;
  d.run({{5, 1, 64}});
  EXPECT_EQ(d.runStatus, StatusCode::Model_BrokenKVF);
  EXPECT_EQ(cap.texts(spdlog::level::err), std::vector<std::string>{"RmemId[1] is not related to cache"});
}

}  // namespace
}  // namespace norvalis
