/*
 * Tests the Tensor operations that make views (view, reshape, flatten, transpose, permute, flip,
 * expand, squeeze, unsqueeze) for shared storage, kept byte offset, byte strides and refusals.
 * logsOf captures each refusal's level and text in order. A refusal mostly yields an undefined
 * tensor, but out-of-range squeeze and unsqueeze return the input's layout unchanged. reshape
 * silently copies when no view can express the request. computeViewStrides, which decides whether
 * a shape change can stay a view, is also checked on its own.
 */
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "tessark_test_util.h"

using namespace norvalis::tessark;
using namespace tessark_test;
using norvalis::testing::LogCapture;
using norvalis::testing::LogRecord;

namespace {

using V = std::vector<int64_t>;

// A float32 tensor of the given shape filled with the helper's pattern.
Tensor f32(V shape) { return patterned(std::move(shape), ScalarType::float32); }

// Runs f and returns what reached the log (level and text).
template <typename F>
std::vector<std::pair<spdlog::level::level_enum, std::string>> logsOf(F&& f) {
  // The capture covers only the call to f. Its records are read after f returns, in the order they
  // were logged.
  LogCapture cap;
  f();
  std::vector<std::pair<spdlog::level::level_enum, std::string>> out;
  for (const LogRecord& r : cap.records()) out.emplace_back(r.level, r.text);
  return out;
}

// Build expected log entries at error and warning level.
std::pair<spdlog::level::level_enum, std::string> err(std::string s) { return {spdlog::level::err, std::move(s)}; }
std::pair<spdlog::level::level_enum, std::string> warn(std::string s) { return {spdlog::level::warn, std::move(s)}; }

}  // namespace

TEST(Views, ResultsShareAndKeepTheOffset) {
  Tensor base = patterned({4, 6}, ScalarType::int16);
  // base is 4x6 int16, 12 bytes per row, so offset 12 skips row 0 and strides {12, 2} cover rows 1
  // and 2.
  Tensor rows = TensorInternals::strided(base, {2, 6}, {12, 2}, 12);  // rows 1 and 2
  const V shape{3, 4};
  const V perm{1, 0};
  const V dims{0};
  const V sizes{2, 6};
  // A leading size-1 dimension gives expand and squeeze something to act on.
  Tensor one = rows.view(V{1, 2, 6}.data(), 3);
  Tensor results[] = {rows.view(shape.data(), 2), rows.reshape(shape.data(), 2), rows.flatten(0), rows.transpose(0, 1),
                      rows.permute(perm.data(), 2), rows.flip(dims.data(), 1), one.expand(V{3, 2, 6}.data(), 3),
                      one.squeeze(), rows.unsqueeze(1), rows.unsqueezeFront(), one.squeeze(0)};
  // Each result must point into base's storage at the same byte offset 12 and the same block
  // start.
  for (const Tensor& r : results) {
    ASSERT_TRUE(r.defined());
    EXPECT_EQ(r.storage(), base.storage());
    EXPECT_EQ(r.offset(), 12);
    EXPECT_EQ(TensorInternals::blockStart(r), TensorInternals::blockStart(base));
  }
  // Elements written through a view are seen by the source.
  static_cast<int16_t*>(results[1].data())[0] = 777;
  EXPECT_EQ(static_cast<int16_t*>(base.data())[6], 777);
}

TEST(Views, ViewAndReshape) {
  Tensor a = f32({2, 3});
  const V to32{3, 2}, flat{-1}, six{6};
  Tensor v = a.view(to32.data(), 2);
  EXPECT_EQ(v.shape(), (V{3, 2}));
  // A 3x2 float32 view has row stride 2 elements x 4 bytes = 8.
  EXPECT_EQ(v.strides(), (V{8, 4}));
  Tensor w = a.view(flat.data(), 1);
  EXPECT_EQ(w.shape(), V{6});
  EXPECT_EQ(w.strides(), V{4});

  Tensor t = a.transpose(0, 1);
  // The transposed 2x3 cannot be read as one flat run, so view logs this error and returns an
  // undefined tensor.
  auto logs = logsOf([&] { EXPECT_FALSE(t.view(six.data(), 1).defined()); });
  EXPECT_EQ(logs, (std::vector{err(
                      "view: Passed shape is not compatible with this tensor's size and stride. Use `reshape` instead.")}));
  Tensor r;
  // reshape of the same request logs nothing and copies into new storage whose bytes follow
  // logical order.
  EXPECT_TRUE(logsOf([&] { r = t.reshape(six.data(), 1); }).empty());
  EXPECT_EQ(r.shape(), V{6});
  EXPECT_NE(r.storage(), a.storage());
  EXPECT_EQ(denseBytes(r), referenceBytes(t));

  Tensor single = f32({1});
  Tensor s3 = single.view(V{1, 1, 1}.data(), 3);
  // Each size-1 dimension of the view gets the element size, 4, as its stride.
  EXPECT_EQ(s3.strides(), (V{4, 4, 4}));
  // A null shape with zero dimensions makes a 0-d view with no strides.
  Tensor s0 = single.view(nullptr, 0);
  EXPECT_EQ(s0.ndim(), 0);
  EXPECT_TRUE(s0.strides().empty());

  // A size-1 dimension whose stride does not chain is a chunk of its own: no view, a copy.
  Tensor junk = TensorInternals::strided(f32({6}), {2, 1, 3}, {12, 999, 4}, 0);
  // The view refusal logs exactly one line, and the reshape that follows copies.
  EXPECT_EQ(logsOf([&] { EXPECT_FALSE(junk.view(six.data(), 1).defined()); }).size(), 1u);
  Tensor j6 = junk.reshape(six.data(), 1);
  EXPECT_NE(j6.storage(), junk.storage());
  EXPECT_EQ(referenceBytes(j6), referenceBytes(junk));
}

TEST(Views, ReshapeOverEveryLayout) {
  for (ScalarType type : kAllTypes) {
    for (const Layout& l : allLayouts()) {
      // Each layout is built for every dtype with argument 2, then flattened with -1.
      Tensor x = l.make(type, 2);
      const V flat{-1};
      Tensor r = x.reshape(flat.data(), 1);
      ASSERT_TRUE(r.defined()) << l.name;
      EXPECT_EQ(r.shape(), V{x.numel()}) << l.name;
      EXPECT_EQ(referenceBytes(r), referenceBytes(x)) << scalarTypeName(type) << "/" << l.name;
      // A view exactly when the layout reads as one row-major run.
      if (x.numel() > 0) {
        EXPECT_EQ(r.storage() == x.storage(), x.isContiguous()) << l.name;
      }
    }
  }
}

// Each row makes one refused request and expects an undefined result and exactly these log lines
// in order. In "7 to (2,-1)", the -1 is inferred as 7 / 2 = 3, so view reports target_n:6. Several
// requests log a shape error first and then the count or size error it leads to. The last row's
// product, 2^62 x 8, passes the int64 range and is refused with the count message.
TEST(Views, ShapeRequestRefusals) {
  struct Case {
    const char* name;
    V source, request;
    bool useView;
    std::vector<std::pair<spdlog::level::level_enum, std::string>> logs;
  };
  const std::string reshapeCount =
      "reshape: The number of elements in the target shape is not the same as in the original shape";
  const Case cases[] = {
      {"7 to (2,-1)", {7}, {2, -1}, true,
       {err("view: The number of elements in the target shape is not the same as in the original shape. n: 7, "
            "target_n:6")}},
      {"7 to (2,-1) reshape", {7}, {2, -1}, false, {err(reshapeCount)}},
      {"two -1", {6}, {-1, -1}, true,
       {err("There are 2 or more '-1's in shape."),
        err("view: The number of elements in the target shape is not the same as in the original shape. n: 6, "
            "target_n:1")}},
      {"two -1 matching the count", {6}, {-1, -1, 6}, false,
       {err("There are 2 or more '-1's in shape."), err("reshape: Target shape has a negative size (-1)")}},
      {"negative without -1", {6}, {-2, -3}, true, {err("view: Target shape has a negative size (-2)")}},
      {"0 beside -1", {2, 3}, {0, -1}, false,
       {err("Cannot infer the '-1' size: the other sizes multiply to 0."), err(reshapeCount)}},
      {"0 beside -1, empty source", {0, 3}, {0, -1}, false,
       {err("Cannot infer the '-1' size: the other sizes multiply to 0."),
        err("reshape: Target shape has a negative size (-1)")}},
      {"empty view", {2, 0}, {0, 4}, true,
       {err("view: Passed shape is not compatible with this tensor's size and stride. Use `reshape` instead.")}},
      {"overflowing request", {4}, {int64_t{1} << 62, 8}, false, {err(reshapeCount)}},
  };
  for (const Case& c : cases) {
    Tensor x = f32(c.source);
    Tensor r;
    auto logs = logsOf([&] {
      // useView chooses view or reshape, so the two can refuse the same request with different
      // messages.
      r = c.useView ? x.view(c.request.data(), static_cast<int>(c.request.size()))
                    : x.reshape(c.request.data(), static_cast<int>(c.request.size()));
    });
    EXPECT_FALSE(r.defined()) << c.name;
    EXPECT_EQ(logs, c.logs) << c.name;
  }
}

TEST(Views, ReshapeOfAnEmptyTensor) {
  Tensor e = f32({2, 0, 3});
  // Any request whose sizes multiply to 0 is accepted for the empty source without a log, even
  // with a nonzero size beside the 0 or with two zeros.
  for (const V& request : {V{0, 6}, V{5, 0}, V{0}, V{0, 2, 0}}) {
    Tensor r;
    EXPECT_TRUE(logsOf([&] { r = e.reshape(request.data(), static_cast<int>(request.size())); }).empty());
    ASSERT_TRUE(r.defined());
    EXPECT_EQ(r.numel(), 0);
    EXPECT_EQ(r.dtype(), ScalarType::float32);
  }
  EXPECT_EQ(e.reshape(V{0, 6}.data(), 2).shape(), (V{0, 6}));
  // Strides are those of a contiguous 0x6 float32 tensor (6 x 4 = 24 bytes per row), though no
  // element exists.
  EXPECT_EQ(e.reshape(V{0, 6}.data(), 2).strides(), (V{24, 4}));
}

TEST(Views, SqueezeUnsqueeze) {
  // Squeezing a tensor whose every size is 1, or a 0-d tensor, leaves shape {1} rather than a 0-d
  // result.
  EXPECT_EQ(f32({1, 1}).squeeze().shape(), V{1});
  EXPECT_EQ(f32({}).squeeze().shape(), V{1});
  EXPECT_EQ(f32({2, 1, 3}).squeeze().shape(), (V{2, 3}));
  Tensor a = f32({2, 3});
  EXPECT_EQ(a.squeeze().storage(), a.storage());
  EXPECT_EQ(f32({2, 1, 3}).squeeze(1).shape(), (V{2, 3}));
  // squeeze(0) on a dimension of size 2 is not an error and leaves the shape as it was.
  EXPECT_EQ(a.squeeze(0).shape(), (V{2, 3}));
  EXPECT_EQ(a.unsqueeze(2).shape(), (V{2, 3, 1}));
  EXPECT_EQ(a.unsqueeze(0).shape(), (V{1, 2, 3}));
  EXPECT_EQ(a.unsqueezeFront().shape(), (V{1, 2, 3}));
  EXPECT_EQ(f32({}).unsqueeze(0).shape(), V{1});

  struct Case {
    std::function<Tensor()> op;
    std::string message;
  };
  // Negative dims are out of range for squeeze and unsqueeze, unlike transpose and flip below.
  // unsqueeze accepts up to ndim (2 here), so 3 is refused.
  const Case cases[] = {
      {[&] { return a.squeeze(-1); }, "Dim (-1) is out of range"},
      {[&] { return a.squeeze(2); }, "Dim (2) is out of range"},
      {[&] { return a.unsqueeze(3); }, "Dim (3) is out of range"},
      {[&] { return a.unsqueeze(-1); }, "Dim (-1) is out of range"},
  };
  for (const Case& c : cases) {
    Tensor r;
    // Each refusal logs one error yet returns a tensor with a's shape and storage, not an
    // undefined one.
    EXPECT_EQ(logsOf([&] { r = c.op(); }), std::vector{err(c.message)});
    EXPECT_EQ(r.shape(), a.shape());
    EXPECT_EQ(r.storage(), a.storage());
  }
}

TEST(Views, TransposePermuteExpandFlip) {
  Tensor a = f32({2, 3, 4});
  // -1 counts from the end, so this swaps dims 2 and 0 of strides {48, 16, 4}.
  Tensor t = a.transpose(-1, 0);
  EXPECT_EQ(t.shape(), (V{4, 3, 2}));
  EXPECT_EQ(t.strides(), (V{4, 16, 48}));

  const V perm{2, 0, 1};
  Tensor p = a.permute(perm.data(), 3);
  EXPECT_EQ(p.shape(), (V{4, 2, 3}));
  EXPECT_EQ(p.strides(), (V{4, 48, 16}));

  Tensor col = f32({3, 1});
  // -1 keeps the existing size 3, and the broadcast dimension gets stride 0.
  Tensor e = col.expand(V{-1, 4}.data(), 2);
  EXPECT_EQ(e.shape(), (V{3, 4}));
  EXPECT_EQ(e.strides(), (V{4, 0}));
  Tensor e0 = col.expand(V{3, 0}.data(), 2);
  EXPECT_EQ(e0.numel(), 0);
  Tensor s = f32({});
  // A 0-d tensor expanded to no sizes keeps its storage.
  EXPECT_EQ(s.expand(nullptr, 0).storage(), s.storage());

  const V twice{0, 0};
  // Flipping the same dim twice cancels out, leaving the strides as they were.
  EXPECT_EQ(a.flip(twice.data(), 2).strides(), a.strides());
  const V last{-1};
  // Flipping the last dim negates its stride, from 4 to -4.
  EXPECT_EQ(a.flip(last.data(), 1).strides(), (V{48, 16, -4}));
  const V far{7};
  Tensor one = f32({1, 1});
  Tensor same;
  // On this {1, 1} tensor, flipping dim 7 logs nothing and shares storage, while the flip-range
  // cases below on a 2x3x4 tensor are refused with an error.
  EXPECT_TRUE(logsOf([&] { same = one.flip(far.data(), 1); }).empty());
  EXPECT_EQ(same.storage(), one.storage());

  struct Case {
    const char* name;
    std::function<Tensor()> op;
    std::string message;
  };
  const Case cases[] = {
      {"transpose dim0", [&] { return a.transpose(3, 0); }, "transpose: dim0 (3) is out of range (ndim: 3)"},
      {"transpose dim1", [&] { return a.transpose(0, -4); }, "transpose: dim1 (-4) is out of range (ndim: 3)"},
      {"transpose 0-d", [&] { return s.transpose(0, 0); }, "transpose: dim0 (0) is out of range (ndim: 0)"},
      {"permute count", [&] { return a.permute(V{1, 0}.data(), 2); }, "Ndim mismatch, 3 vs. 2"},
      {"permute range", [&] { return a.permute(V{0, 3, 1}.data(), 3); }, "permute: dim (3) is out of range (ndim: 3)"},
      {"permute negative", [&] { return a.permute(V{0, -1, 1}.data(), 3); },
       "permute: dim (-1) is out of range (ndim: 3)"},
      {"permute repeat", [&] { return a.permute(V{0, 1, 0}.data(), 3); }, "permute: dim (0) is repeated"},
      {"expand count", [&] { return col.expand(V{3}.data(), 1); }, "expand: sizes don't match with shape."},
      {"expand non-1", [&] { return col.expand(V{2, 4}.data(), 2); }, "expand: Can't expand on non-1 dimension (0th)"},
      {"expand negative", [&] { return col.expand(V{3, -2}.data(), 2); }, "expand: Invalid size (-2) for dimension 1"},
      {"flip range", [&] { return a.flip(V{0, 3}.data(), 2); }, "flip: dim (3) in dims is out of range (ndim: 3)"},
      {"flip negative range", [&] { return a.flip(V{-4}.data(), 1); }, "flip: dim (-4) in dims is out of range (ndim: 3)"},
  };
  for (const Case& c : cases) {
    // r starts defined, so the check shows each refusal replaces it with an undefined tensor.
    Tensor r = f32({1});
    EXPECT_EQ(logsOf([&] { r = c.op(); }), std::vector{err(c.message)}) << c.name;
    EXPECT_FALSE(r.defined()) << c.name;
  }
}

// The undefined tensor has one size (0) and no stride: nothing may read a stride of it.
TEST(Views, UndefinedTensorHasNoLayoutToMove) {
  const Tensor u;
  // The undefined tensor reports as contiguous and not non-dense, with an empty dense permutation.
  EXPECT_TRUE(u.isContiguous());
  EXPECT_FALSE(u.isNonDense());
  EXPECT_TRUE(u.densePermutation().first.empty());
  const V zero{0};
  const std::function<Tensor()> ops[] = {
      [&] { return u.contiguous(); },          [&] { return u.transpose(0, -1); },
      [&] { return u.permute(zero.data(), 1); }, [&] { return u.flip(zero.data(), 1); },
  };
  for (const auto& op : ops) {
    // Each operation on the undefined tensor logs nothing and replaces the defined r with an
    // undefined result.
    Tensor r = f32({1});
    EXPECT_TRUE(logsOf([&] { r = op(); }).empty());
    EXPECT_FALSE(r.defined());
  }
}

TEST(Views, Flatten) {
  Tensor a = f32({2, 3, 4});
  EXPECT_EQ(a.flatten(1, 2).shape(), (V{2, 12}));
  EXPECT_EQ(a.flatten(1).shape(), (V{2, 12}));
  EXPECT_EQ(a.flatten(0).shape(), V{24});
  EXPECT_EQ(a.flatten(1, 1).storage(), a.storage());
  EXPECT_EQ(a.flatten(1, 1).shape(), a.shape());
  // With start past end, flatten inserts a size-1 dimension between them: {2, 3, 4} becomes {2, 3,
  // 1, 4}.
  EXPECT_EQ(a.flatten(2, 1).shape(), (V{2, 3, 1, 4}));
  Tensor t = a.transpose(0, 2).flatten(0);
  // Flattening a transposed tensor cannot stay a view, so the result is a dense copy in logical
  // order.
  EXPECT_EQ(denseBytes(t), referenceBytes(a.transpose(0, 2)));

  struct Case {
    int64_t start, end;
    std::vector<std::pair<spdlog::level::level_enum, std::string>> logs;
  };
  // Out-of-range flatten dims are logged at warning level rather than error. Negative dims are
  // refused, and when both ends are bad both warnings appear, start first.
  const Case cases[] = {
      {3, 1, {warn("Start dim (3) is out of range (ndim: 3)")}},
      {-1, 2, {warn("Start dim (-1) is out of range (ndim: 3)")}},
      {0, 5, {warn("End dim (5) is out of range (ndim: 3)")}},
      {4, -2, {warn("Start dim (4) is out of range (ndim: 3)"), warn("End dim (-2) is out of range (ndim: 3)")}},
  };
  for (const Case& c : cases) {
    Tensor r;
    EXPECT_EQ(logsOf([&] { r = a.flatten(c.start, c.end); }), c.logs);
    EXPECT_FALSE(r.defined());
  }
  Tensor r;
  // On a 0-d tensor both the start 0 and the end (reported as -1) are out of range.
  EXPECT_EQ(logsOf([&] { r = f32({}).flatten(0); }),
            (std::vector{warn("Start dim (0) is out of range (ndim: 0)"), warn("End dim (-1) is out of range (ndim: 0)")}));
}

TEST(Views, ComputeViewStrides) {
  struct Case {
    V target, shape, strides, expected;
  };
  // An empty expected vector means no view strides exist. {6} from {3, 2} with strides {4, 12} is
  // transposed and cannot merge. Splitting the outer dim of stride 48 into 2x2 gives strides 96
  // and 48. {2, 2, 3} with strides {24, 12, 4} merges its first two dims because 24 = 2 x 12, but
  // with {48, 12, 4} it does not, since 48 != 24. Only its last two dims merge (12 = 3 x 4),
  // giving {48, 4} for {2, 6}.
  const Case cases[] = {
      {{6}, {2, 3}, {12, 4}, {4}},
      {{3, 2}, {2, 3}, {12, 4}, {8, 4}},
      {{2, 3, 1}, {6}, {4}, {12, 4, 4}},
      {{1, 6}, {6}, {4}, {24, 4}},
      {{6}, {3, 2}, {4, 12}, {}},
      {{2, 2, 3}, {4, 3}, {48, 4}, {96, 48, 4}},   // split of a strided outer dimension
      {{4, 3}, {2, 2, 3}, {24, 12, 4}, {12, 4}},
      {{2, 6}, {2, 2, 3}, {48, 12, 4}, {48, 4}},
      {{4, 3}, {2, 2, 3}, {48, 12, 4}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(computeViewStrides(c.target.data(), static_cast<int>(c.target.size()), c.shape.data(),
                                 static_cast<int>(c.shape.size()), c.strides),
              c.expected);
  }
}
