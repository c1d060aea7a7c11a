/*
 * Checks the strided iterator IterImpl, the broadcasting shape helpers, and the copy_, clone and
 * contiguous operations that rest on them. Most cases run over every scalar type in kAllTypes and
 * every layout from allLayouts. Each compares an iterator walk, or the bytes a copy produced, with
 * referenceAddresses and referenceBytes from the shared test utilities. Two local walkers gather
 * element addresses, one by single increments and one by whole runs through walkRuns, so both ways
 * of advancing must visit the same positions in the same order. Refused copies are checked through
 * the captured log, and the destination must keep its bytes.
 */
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "tessark_test_util.h"

using namespace norvalis::tessark;
using namespace tessark_test;
using norvalis::testing::errorsOf;
using norvalis::testing::LogCapture;

namespace {

// Joins the type name and the layout name with a slash, so each failing expectation names the case
// that broke.
std::string caseName(ScalarType t, const Layout& l) { return std::string(scalarTypeName(t)) + "/" + l.name; }

// Positions visited by one-step increments.
std::vector<const char*> walkByStep(const Tensor& t, const std::vector<int64_t>* ratio = nullptr) {
  std::vector<const char*> out;
  // The bool picks the start (true) or the end position. Both ends get the same ratio so that they
  // compare against each other in the loop.
  IterImpl<> it(t, true, ratio);
  const IterImpl<> end(t, false, ratio);
  // ptr() is the current element's byte address, and each ++ moves one element, so the vector
  // holds one entry per visited position.
  for (; it != end; ++it) out.push_back(static_cast<const char*>(it.ptr()));
  return out;
}

// Positions visited by whole runs.
std::vector<const char*> walkByRuns(const Tensor& t) {
  std::vector<const char*> out;
  IterImpl<> it(t, true);
  const IterImpl<> end(t, false);
  // walkRuns takes the end first and the live iterator last. The callback gets the length n of
  // each run and reads it.ptr() as the run's first element, so the iterator must still stand there
  // when the callback runs.
  walkRuns(
      end,
      [&](int64_t n) {
        // step() is the byte distance between neighbours in the run, so run members are derived as
        // start + i * step rather than visited one by one.
        for (int64_t i = 0; i < n; ++i) out.push_back(static_cast<const char*>(it.ptr()) + i * it.step());
      },
      it);
  return out;
}

}  // namespace

// Both walkers must reproduce the reference address list exactly, so a run-based walk that skips,
// repeats or reorders elements fails just as a per-step one would.
TEST(IterImpl, VisitsEveryLayoutInLogicalOrder) {
  for (ScalarType t : kAllTypes) {
    for (const Layout& l : allLayouts()) {
      Tensor x = l.make(t, 1);
      auto expected = referenceAddresses(x);
      EXPECT_EQ(walkByStep(x), expected) << caseName(t, l);
      EXPECT_EQ(walkByRuns(x), expected) << caseName(t, l);
    }
  }
}

TEST(IterImpl, RunGeometry) {
  Tensor dense = make({2, 3, 4}, ScalarType::float32);
  IterImpl<float> a(dense, true);
  // A dense {2, 3, 4} float32 tensor is one block from dimension 0: 2 * 3 * 4 = 24 elements of 4
  // bytes give 96 bytes, and the first run covers all 24.
  EXPECT_EQ(a.blockDim(), 0);
  EXPECT_EQ(a.blockBytes(), 96);
  EXPECT_EQ(a.runLeft(), 24);

  // The transposed view has shape {3, 2} and an innermost step of 12 bytes. Its block starts at
  // dimension 1 and spans 2 elements of that step, 24 bytes.
  Tensor tr = make({2, 3}, ScalarType::float32).transpose(0, 1);
  IterImpl<float> b(tr, true);
  EXPECT_EQ(b.step(), 12);
  EXPECT_EQ(b.blockBytes(), 24);
  EXPECT_EQ(b.blockDim(), 1);

  // Called directly with false and no ratio, findContiguousBlock reports a 4-byte step, first
  // dimension 2 (equal to this view's ndim) and a one-element 4-byte block for the same view.
  auto blk = IterCore::findContiguousBlock(tr, false, nullptr);
  EXPECT_EQ(blk.step, 4);
  EXPECT_EQ(blk.firstDim, 2);
  EXPECT_EQ(blk.numBytes, 4);

  // An innermost stride 0 makes every run one element, through an extra dimension.
  const int64_t sizes[] = {3, 4};
  // The walk shape {3, 4, 1} keeps the expanded sizes and appends the extra size-1 dimension that
  // blockDim 2 names.
  Tensor ex = make({3, 1}, ScalarType::int16).expand(sizes, 2);
  IterImpl<> c(ex, true);
  EXPECT_EQ(c.blockDim(), 2);
  EXPECT_EQ(c.walkShape(), (std::vector<int64_t>{3, 4, 1}));
  EXPECT_EQ(c.runLeft(), 1);

  // A 0-d tensor is one element; an empty one starts at its end.
  Tensor s = make({}, ScalarType::int64);
  EXPECT_EQ(walkByStep(s).size(), 1u);
  Tensor e = make({2, 0}, ScalarType::int64);
  // A zero-sized dimension makes the start iterator equal the end, so walking loops run zero
  // times.
  EXPECT_TRUE(IterImpl<>(e, true) == IterImpl<>(e, false));
}

TEST(IterImpl, TypedDereferenceAndBlockMultiplier) {
  Tensor x = make({2, 8}, ScalarType::float32);
  auto* p = static_cast<float*>(x.data());
  for (int i = 0; i < 16; ++i) p[i] = static_cast<float>(i);
  // The fourth argument 8 makes one increment jump 8 elements, so over the values 0..15 of the {2,
  // 8} tensor the walk stops only at elements 0 and 8.
  IterImpl<float> it(x, true, nullptr, 8);
  const IterImpl<float> end(x, false, nullptr, 8);
  std::vector<float> firsts;
  for (; it != end; ++it) firsts.push_back(*it);
  EXPECT_EQ(firsts, (std::vector<float>{0.f, 8.f}));

  const int64_t dims[] = {0};
  // Flipping dimension 0 makes the stored second row the logical first, so the start iterator must
  // begin at the view's first element, which holds 8.
  Tensor f = x.flip(dims, 1);
  EXPECT_EQ(*IterImpl<float>(f, true), 8.f);
}

TEST(IterImpl, BroadcastRatio) {
  Tensor x = make({2, 1}, ScalarType::int32);
  static_cast<int32_t*>(x.data())[0] = 7;
  static_cast<int32_t*>(x.data())[1] = 9;
  // Ratio {1, 3} repeats the size-1 last dimension three times, so each stored value is read 3
  // times in a row, and after 2 * 3 = 6 increments the iterator equals the end.
  std::vector<int64_t> ratio{1, 3};
  std::vector<int32_t> seen;
  IterImpl<int32_t> it(x, true, &ratio);
  for (int i = 0; i < 6; ++i, ++it) seen.push_back(*it);
  EXPECT_EQ(seen, (std::vector<int32_t>{7, 7, 7, 9, 9, 9}));
  EXPECT_TRUE(it == IterImpl<int32_t>(x, false, &ratio));

  // A ratio of 0 gives a broadcast extent of 0, so start equals end as for an empty tensor.
  std::vector<int64_t> zero{1, 0};
  EXPECT_TRUE(IterImpl<>(x, true, &zero) == IterImpl<>(x, false, &zero));

  // Dimension 0 has size 2, so only a ratio of 1 fits there; ratio 2 is refused with a single
  // logged error that names both values.
  std::vector<int64_t> bad{2, 1};
  EXPECT_EQ(errorsOf([&] { IterImpl<> b(x, true, &bad); }),
            std::vector<std::string>{"Both ratio (2) and shape(2) are not 1."});
}

TEST(Broadcast, Shapes) {
  struct Case {
    std::vector<int64_t> a, b;
    bool ok;
    std::vector<int64_t> shape, ra, rb;
  };
  // Each row gives a, b, whether they broadcast, the result shape, and each input's per-dimension
  // repeat ratio. A size-1 dimension gets a ratio equal to the other size; for example {3, 1, 5}
  // with {3, 4, 1} gives {3, 4, 5} with ratios {1, 4, 1} and {1, 1, 5}. Against a size 0, the
  // size-1 dimension gets ratio 0.
  const Case cases[] = {
      {{2, 1}, {1, 3}, true, {2, 3}, {1, 3}, {2, 1}},
      {{2, 3}, {3, 2}, false, {}, {}, {}},
      {{4, 2, 3}, {3}, true, {3}, {1}, {1}},
      {{3, 1, 5}, {3, 4, 1}, true, {3, 4, 5}, {1, 4, 1}, {1, 1, 5}},
      {{0, 1}, {1, 4}, true, {0, 4}, {1, 4}, {0, 1}},
  };
  for (const Case& c : cases) {
    std::vector<int64_t> ra, rb, shape;
    bool ok = broadcastShapes(c.a.data(), static_cast<int>(c.a.size()), c.b.data(), static_cast<int>(c.b.size()),
                              ra, rb, shape);
    EXPECT_EQ(ok, c.ok);
    // Failing pairs only check the return value; the output vectors are not compared.
    if (!c.ok) continue;
    EXPECT_EQ(shape, c.shape);
    EXPECT_EQ(ra, c.ra);
    EXPECT_EQ(rb, c.rb);
  }

  std::vector<int64_t> r1, r2, r3, shape;
  const int64_t a[] = {1, 3}, b[] = {2, 1}, c[] = {1, 1};
  // With three inputs every size-1 dimension stretches to the common size, so the all-ones {1, 1}
  // input gets ratio {2, 3}.
  ASSERT_TRUE(broadcastShapes(a, 2, b, 2, c, 2, r1, r2, r3, shape));
  EXPECT_EQ(shape, (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(r1, (std::vector<int64_t>{2, 1}));
  EXPECT_EQ(r2, (std::vector<int64_t>{1, 3}));
  EXPECT_EQ(r3, (std::vector<int64_t>{2, 3}));
  const int64_t x[] = {2}, y[] = {3}, z[] = {1};
  std::vector<int64_t> q1, q2, q3, qs;
  // Sizes 2 and 3 conflict, and the size-1 third input cannot reconcile them.
  EXPECT_FALSE(broadcastShapes(x, 1, y, 1, z, 1, q1, q2, q3, qs));
}

TEST(Broadcast, IsBroadcastableTo) {
  struct Case {
    std::vector<int64_t> target, src;
    bool ok;
    std::vector<int64_t> ratio;
  };
  // Only the source may stretch here. {2} cannot reach {3}, and a source with more dimensions than
  // the target ({1, 3} to {3}) is refused. A size-1 source dimension facing target size 0 gets
  // ratio 0.
  const Case cases[] = {
      {{2, 3}, {1, 3}, true, {2, 1}},
      {{3, 4}, {3, 1}, true, {1, 4}},
      {{3}, {2}, false, {}},
      {{3}, {1, 3}, false, {}},
      {{0, 3}, {1, 3}, true, {0, 1}},
  };
  for (const Case& c : cases) {
    std::vector<int64_t> ratio;
    EXPECT_EQ(isBroadcastableTo(c.target.data(), static_cast<int>(c.target.size()), c.src.data(),
                                static_cast<int>(c.src.size()), ratio),
              c.ok);
    if (c.ok) {
      EXPECT_EQ(ratio, c.ratio);
    }
  }
}

TEST(Copy, IntoEveryLayoutFromEveryLayout) {
  for (ScalarType t : kAllTypes) {
    for (const Layout& dl : allLayouts()) {
      // Layouts not marked writable serve only as sources.
      if (!dl.writable) continue;
      for (const Layout& sl : allLayouts()) {
        Tensor dst = dl.make(t, 2);
        Tensor src = sl.make(t, 5);
        // Only pairs of equal shape are copied; the broadcasting copy is covered separately.
        if (dst.shape() != src.shape()) continue;
        LogCapture cap;
        dst.copy_(src);
        // A successful copy must log nothing, and the destination read in logical order must equal
        // the source byte for byte, whatever strides either side has.
        EXPECT_TRUE(cap.records().empty()) << caseName(t, dl) << " <- " << sl.name;
        EXPECT_EQ(referenceBytes(dst), referenceBytes(src)) << caseName(t, dl) << " <- " << sl.name;
      }
    }
  }
}

TEST(Copy, LeavesElementsOutsideTheViewAlone) {
  Tensor base = patterned({4, 5, 6}, ScalarType::int16, 3);
  Tensor original = base.clone();
  // Byte strides {60, 12, 2} are those of the dense {4, 5, 6} int16 base, and the offset (30 + 6 +
  // 2) * 2 bytes is element [1][1][2], so the view is the {2, 3, 4} sub-block starting there.
  Tensor view = TensorInternals::strided(base, {2, 3, 4}, {60, 12, 2}, (30 + 6 + 2) * 2);
  const int64_t dims[] = {1};
  // The source is flipped along dimension 1, so it is itself a strided view.
  view.copy_(patterned({2, 3, 4}, ScalarType::int16, 9).flip(dims, 1));
  auto inView = referenceAddresses(view);
  const auto* b = static_cast<const int16_t*>(base.data());
  const auto* o = static_cast<const int16_t*>(original.data());
  int changed = 0;
  // All 4 * 5 * 6 = 120 base elements are checked. Those outside the view must keep their old
  // value, and at least one inside must change, so a copy that wrote nothing also fails.
  for (int i = 0; i < 120; ++i) {
    bool in = std::find(inView.begin(), inView.end(), reinterpret_cast<const char*>(b + i)) != inView.end();
    if (!in) {
      EXPECT_EQ(b[i], o[i]) << i;
    }
    changed += in && b[i] != o[i];
  }
  EXPECT_GT(changed, 0);
}

TEST(Copy, BroadcastAndRefusals) {
  Tensor row = patterned({3}, ScalarType::float32);
  Tensor grid = make({2, 3}, ScalarType::float32);
  // The {3} row is repeated along the new leading dimension, so the expected bytes are the row's
  // bytes twice.
  grid.copy_(row);
  auto rowBytes = referenceBytes(row);
  auto expected = rowBytes;
  expected.insert(expected.end(), rowBytes.begin(), rowBytes.end());
  EXPECT_EQ(referenceBytes(grid), expected);

  struct Refusal {
    const char* name;
    Tensor dst, src;
    std::string message;
  };
  const std::string broadcastMsg = "copy_: src tensor must be broadcastable to this tensor but it is not.";
  const std::string typeMsg =
      "copy_: Not implemented yet for the case where this tensor and src tensor have different type.";
  // A {2, 3} source cannot shrink into {3}. A {2} source does not match the trailing 3. An empty
  // {0, 3} source cannot fill {2, 3}. Differing dtypes and an undefined source both get the type
  // message.
  Refusal cases[] = {
      {"rank", make({3}, ScalarType::float32), patterned({2, 3}, ScalarType::float32), broadcastMsg},
      {"size", make({2, 3}, ScalarType::float32), patterned({2}, ScalarType::float32), broadcastMsg},
      {"empty src", make({2, 3}, ScalarType::int8), patterned({0, 3}, ScalarType::int8), broadcastMsg},
      {"type", make({3}, ScalarType::float32), patterned({3}, ScalarType::int32), typeMsg},
      {"undefined src", make({3}, ScalarType::float32), Tensor(), typeMsg},
  };
  for (Refusal& c : cases) {
    // The destination is filled first so that the last check can tell a refused copy left every
    // byte alone.
    fillPattern(c.dst, 4);
    auto before = denseBytes(c.dst);
    LogCapture cap;
    Tensor& r = c.dst.copy_(c.src);
    // copy_ returns the destination itself even when it refuses, and logs exactly one error-level
    // record.
    EXPECT_EQ(&r, &c.dst);
    ASSERT_EQ(cap.records().size(), 1u) << c.name;
    EXPECT_EQ(cap.records()[0].level, spdlog::level::err);
    EXPECT_EQ(cap.records()[0].text, c.message) << c.name;
    EXPECT_EQ(denseBytes(c.dst), before) << c.name;
  }

  // Silent no-ops: into itself, into an empty destination, undefined into undefined.
  LogCapture cap;
  Tensor self = patterned({3}, ScalarType::int32);
  self.copy_(self);
  Tensor emptyDst = make({0, 3}, ScalarType::int8);
  emptyDst.copy_(patterned({1, 3}, ScalarType::int8));
  Tensor u;
  u.copy_(Tensor());
  EXPECT_TRUE(cap.records().empty());

  // A one-element source into a 0-d destination, and a 0-d source into a grid.
  Tensor scalar = make({}, ScalarType::int64);
  scalar.copy_(Tensor(std::vector<int64_t>{42}));
  EXPECT_EQ(scalar.item<int64_t>(), 42);
  Tensor filled = make({2, 2}, ScalarType::int64);
  filled.copy_(scalar);
  EXPECT_EQ(referenceBytes(filled.flatten(0)), referenceBytes(Tensor(std::vector<int64_t>{42, 42, 42, 42})));
}

TEST(CloneContiguous, MatchEveryLayout) {
  for (ScalarType t : kAllTypes) {
    for (const Layout& l : allLayouts()) {
      Tensor x = l.make(t, 6);
      Tensor c = x.clone();
      EXPECT_EQ(c.shape(), x.shape()) << caseName(t, l);
      // clone always gives fresh dense storage at offset 0, apart from the source, even when the
      // source is already contiguous.
      EXPECT_EQ(c.offset(), 0);
      EXPECT_TRUE(c.isContiguous()) << caseName(t, l);
      EXPECT_NE(c.storage(), x.storage());
      EXPECT_EQ(denseBytes(c), referenceBytes(x)) << caseName(t, l);

      Tensor k = x.contiguous();
      EXPECT_EQ(denseBytes(k), referenceBytes(x)) << caseName(t, l);
      // contiguous shares storage and offset with a source that is already contiguous; otherwise
      // it copies into new storage at offset 0.
      if (x.isContiguous()) {
        EXPECT_EQ(k.storage(), x.storage()) << caseName(t, l);
        EXPECT_EQ(k.offset(), x.offset());
      } else {
        EXPECT_NE(k.storage(), x.storage()) << caseName(t, l);
        EXPECT_EQ(k.offset(), 0);
      }
    }
  }
}
