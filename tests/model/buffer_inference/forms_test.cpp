// Every buffer form (reposition in and out, inferBuffer, inferBufferToFloat; single lists and
// lists of lists; Model for variant 0 and a handle for variant 1) with correct input: what
// reaches the device and the float result must be what infer sends and returns for the same
// data. The fixture keeps apart what the forms could confuse: three inputs of distinct data,
// two distinct batch items, non-square items, and output scales that differ from the input
// scale and from each other.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <string>
#include <vector>

#include "rig.h"

namespace norvalis {
namespace {

using namespace norvalis::testing;

using Lists = std::vector<std::vector<Buffer>>;
using Floats = std::vector<std::vector<float>>;  // per tensor, items back to back (HWC)

// Variant 0: the echo (4 x 8 x 64) with output scale 1/16. Variant 1: three echoes of
// 2 x 4 x 64, output scales 1/8, 1/4 and 1/2; the input scale is 1/32 throughout.
constexpr std::array<float, 4> kOutScales = {1.0f / 16.0f, 1.0f / 8.0f, 1.0f / 4.0f, 1.0f / 2.0f};

// One target of the forms: variant 0 through the Model's own reposition calls, or variant 1
// through its handle; `items` batch items of distinct data per input.
struct Target {
  Target(Rig& r, int v, size_t n) : rig(r), variant(v), items(n) {
    const size_t tensors = variant == 0 ? 1 : 3;
    itemSize = variant == 0 ? kEchoItem : kTripleItem;
    item = variant == 0 ? std::vector<int64_t>{samples::kHeight, samples::kWidth, samples::kChannel}
                        : std::vector<int64_t>{kTripleH, kTripleW, kTripleC};
    for (size_t t = 0; t < tensors; ++t) data.push_back(pattern(items * itemSize, static_cast<int>(3 * variant + t)));
    for (auto& d : data) pointers.push_back(d.data());
    if (variant != 0) handle = rig.handle(variant);
  }

  // Empty for variant 0: its own shapes.
  std::vector<std::vector<int64_t>> shapes() const {
    if (variant == 0) return {};
    std::vector<int64_t> s = item;
    if (items > 1) s.insert(s.begin(), static_cast<int64_t>(items));
    return std::vector<std::vector<int64_t>>(data.size(), s);
  }

  StatusCode repositionIn(const std::vector<float*>& in, auto& bufs) const {
    return handle ? handle->repositionInputs(in, bufs, {}) : rig.model->repositionInputs(in, bufs, {});
  }
  StatusCode repositionOut(const auto& bufs, auto& out) const {
    return handle ? handle->repositionOutputs(bufs, out, {}) : rig.model->repositionOutputs(bufs, out, {});
  }

  Rig& rig;
  int variant;
  size_t items;
  size_t itemSize;
  std::vector<int64_t> item;
  Floats data;
  std::vector<float*> pointers;
  std::unique_ptr<ModelVariantHandle> handle;
};

// One list per tensor of lists; the single-list forms take item 0 of each.
std::vector<Buffer> firsts(const Lists& lists) {
  std::vector<Buffer> out;
  for (const auto& l : lists) out.push_back(l.at(0));
  return out;
}

Floats ofArrays(const std::vector<NDArray<float>>& arrays) {
  Floats out;
  for (const auto& a : arrays) out.emplace_back(a.data(), a.data() + a.size());
  return out;
}

// Runs a form's steps on fresh buffers (inputs filled, outputs poisoned); returns the result.
using Steps = std::function<Floats(Target&, Lists& in, Lists& out)>;

// The payloads written to the device while `run` ran, sorted (the cores' order is free).
template <typename Run>
std::vector<std::vector<uint8_t>> deviceWrites(FakeDriver& driver, Run&& run) {
  driver.clearCalls();
  run();
  std::vector<std::vector<uint8_t>> writes;
  for (const auto& c : driver.calls(FakeDriver::Op::Write)) writes.push_back(c.payload);
  std::sort(writes.begin(), writes.end());
  return writes;
}

// What repositionOutputs gives as pointers (items back to back) and as vectors.
Floats outViaPointers(Target& t, const auto& bufs) {
  Floats out(t.data.size(), std::vector<float>(t.items * t.itemSize, -99.0f));
  std::vector<float*> ptrs;
  for (auto& o : out) ptrs.push_back(o.data());
  EXPECT_EQ(t.repositionOut(bufs, ptrs), StatusCode::OK);
  return out;
}
Floats outViaVectors(Target& t, const auto& bufs) {
  Floats out;
  EXPECT_EQ(t.repositionOut(bufs, out), StatusCode::OK);
  return out;
}

TEST(BufferForms, EachFormSendsAndReturnsWhatInferDoes) {
  KvfTempDir dir;
  writeTwoVariants(dir.file("forms.kvf"), {kOutScales.begin(), kOutScales.end()});
  Rig rig(dir.file("forms.kvf"));
  Model& model = *rig.model;

  struct Form {
    const char* name;
    size_t items;  // 1: single lists
    Steps steps;
  };
  const std::vector<Form> forms = {
      {"single lists, out to pointers", 1,
       [&](Target& t, Lists& in, Lists& out) {
         std::vector<Buffer> i = firsts(in), o = firsts(out);
         EXPECT_EQ(t.repositionIn(t.pointers, i), StatusCode::OK);
         EXPECT_EQ(model.inferBuffer(i, o, t.shapes(), 0), StatusCode::OK);
         return outViaPointers(t, o);
       }},
      {"single lists, out to vectors", 1,
       [&](Target& t, Lists& in, Lists& out) {
         std::vector<Buffer> i = firsts(in), o = firsts(out);
         EXPECT_EQ(t.repositionIn(t.pointers, i), StatusCode::OK);
         EXPECT_EQ(model.inferBuffer(i, o, t.shapes(), 0), StatusCode::OK);
         return outViaVectors(t, o);
       }},
      {"lists, out to pointers", 2,
       [&](Target& t, Lists& in, Lists& out) {
         EXPECT_EQ(t.repositionIn(t.pointers, in), StatusCode::OK);
         EXPECT_EQ(model.inferBuffer(in, out, t.shapes(), 0), StatusCode::OK);
         return outViaPointers(t, out);
       }},
      {"lists, out to vectors", 2,
       [&](Target& t, Lists& in, Lists& out) {
         EXPECT_EQ(t.repositionIn(t.pointers, in), StatusCode::OK);
         EXPECT_EQ(model.inferBuffer(in, out, t.shapes(), 0), StatusCode::OK);
         return outViaVectors(t, out);
       }},
      {"single list to float vectors", 1,
       [&](Target& t, Lists& in, Lists&) {
         std::vector<Buffer> i = firsts(in);
         EXPECT_EQ(t.repositionIn(t.pointers, i), StatusCode::OK);
         Floats result;
         EXPECT_EQ(model.inferBufferToFloat(i, result, t.shapes(), 0), StatusCode::OK);
         return result;
       }},
      {"single list to float arrays", 1,
       [&](Target& t, Lists& in, Lists&) {
         std::vector<Buffer> i = firsts(in);
         EXPECT_EQ(t.repositionIn(t.pointers, i), StatusCode::OK);
         std::vector<NDArray<float>> result;
         EXPECT_EQ(model.inferBufferToFloat(i, result, t.shapes(), 0), StatusCode::OK);
         return ofArrays(result);
       }},
      {"lists to float vectors", 2,
       [&](Target& t, Lists& in, Lists&) {
         EXPECT_EQ(t.repositionIn(t.pointers, in), StatusCode::OK);
         Floats result;
         EXPECT_EQ(model.inferBufferToFloat(in, result, t.shapes(), 0), StatusCode::OK);
         return result;
       }},
      {"lists to float arrays", 2,
       [&](Target& t, Lists& in, Lists&) {
         EXPECT_EQ(t.repositionIn(t.pointers, in), StatusCode::OK);
         std::vector<NDArray<float>> result;
         EXPECT_EQ(model.inferBufferToFloat(in, result, t.shapes(), 0), StatusCode::OK);
         return ofArrays(result);
       }},
  };

  for (int variant : {0, 1}) {
    {
      // A variant's first run writes more than the runs after it: each row compares later runs.
      Target warm(rig, variant, 1);
      std::vector<NDArray<float>> arrays, outputs;
      for (auto& d : warm.data) arrays.emplace_back(d.data(), warm.item);
      ASSERT_EQ(model.infer(arrays, outputs), StatusCode::OK);
    }
    for (const Form& form : forms) {
      SCOPED_TRACE(std::string(form.name) + (variant == 0 ? ", Model (variant 0)" : ", handle of variant 1"));
      Target t(rig, variant, form.items);

      // The other path: infer on arrays of [items, h, w, c], one per input.
      std::vector<int64_t> shape = t.item;
      shape.insert(shape.begin(), static_cast<int64_t>(t.items));
      std::vector<NDArray<float>> arrays, inferred;
      for (auto& d : t.data) arrays.emplace_back(d.data(), shape);
      const auto expectedWrites =
          deviceWrites(*rig.fake, [&] { ASSERT_EQ(model.infer(arrays, inferred), StatusCode::OK); });
      const Floats expected = ofArrays(inferred);
      ASSERT_EQ(expected.size(), t.data.size());
      ASSERT_FALSE(expectedWrites.empty());
      // An output read with the input scale would be the echo's value: the scales tell it apart.
      ASSERT_NE(expected[0], echoed(t.data[0]));

      Lists in = rig.buffers(true, static_cast<int>(t.items), variant);
      Lists out = rig.buffers(false, static_cast<int>(t.items), variant, 0x5A);
      Floats result;
      const auto writes = deviceWrites(*rig.fake, [&] { result = form.steps(t, in, out); });
      EXPECT_TRUE(writes == expectedWrites) << "the device received other bytes";
      EXPECT_TRUE(result == expected) << "another result";
      rig.release(in);
      rig.release(out);
    }
  }
}

}  // namespace
}  // namespace norvalis
