// The 53 synchronous and the 6 asynchronous inference overloads of Model: every signature is
// taken by address at compile time, and each is called on an echo model with data in the
// memory format its name fixes. What reaches the device must be what the plain HWC float form
// sends for the same values, and the result must be that form's result in the call's format:
// an echo hands back whatever arrived, so only the device's side shows a layout slip. The
// output scale differs from the input scale, so a float result read with the wrong one shows.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "model/inference/rig.h"
#include "support/bounded_wait.h"

namespace norvalis {
namespace {

using testing::bounded;
using testing::DeviceKind;
using testing::KvfTempDir;
using testing::Rig;

using S = StatusCode;
using Shapes = std::vector<std::vector<int64_t>>;
using VF = std::vector<NDArray<float>>;
using VI = std::vector<NDArray<int8_t>>;
using PF = std::vector<float*>;
using PI = std::vector<int8_t*>;
using OF = std::vector<std::vector<float>>;
using OI = std::vector<std::vector<int8_t>>;
using FF = Future<float>;
using FI = Future<int8_t>;

template <typename F>
struct Entry {
  const char* name;
  bool chw;
  F f;
};
template <typename F>
constexpr Entry<F> entry(const char* name, bool chw, F f) {
  return {name, chw, f};
}

#define ROW(chw, name, R, ...) entry(#name, chw, static_cast<R (Model::*)(__VA_ARGS__)>(&Model::name))

constexpr auto kOverloads = std::make_tuple(
    // Float arrays.
    ROW(false, infer, VF, const VF&, S&), ROW(false, infer, VF, const VF&, unsigned, S&),
    ROW(true, inferCHW, VF, const VF&, S&), ROW(true, inferCHW, VF, const VF&, unsigned, S&),
    ROW(false, infer, S, const VF&, VF&), ROW(false, infer, S, const VF&, VF&, unsigned),
    ROW(true, inferCHW, S, const VF&, VF&), ROW(true, inferCHW, S, const VF&, VF&, unsigned),
    // Float pointers shaped as variant 0.
    ROW(false, infer, OF, const PF&, S&), ROW(true, inferCHW, OF, const PF&, S&),
    ROW(false, infer, OF, const PF&, int, S&), ROW(false, infer, S, const PF&, OF&),
    ROW(true, inferCHW, S, const PF&, OF&), ROW(false, infer, S, const PF&, OF&, int),
    ROW(false, inferHeightBatch, S, const PF&, OF&, int),
    // Float pointers with shapes.
    ROW(false, infer, S, const PF&, OF&, const Shapes&), ROW(false, infer, S, const PF&, OF&, const Shapes&, unsigned),
    ROW(true, inferCHW, S, const PF&, OF&, const Shapes&),
    ROW(true, inferCHW, S, const PF&, OF&, const Shapes&, unsigned),
    ROW(false, infer, OF, const PF&, const Shapes&, S&), ROW(false, infer, OF, const PF&, const Shapes&, unsigned, S&),
    ROW(true, inferCHW, OF, const PF&, const Shapes&, S&),
    ROW(true, inferCHW, OF, const PF&, const Shapes&, unsigned, S&),
    // Int8 pointers, int8 results.
    ROW(false, infer, OI, const PI&, S&), ROW(true, inferCHW, OI, const PI&, S&), ROW(false, infer, S, const PI&, OI&),
    ROW(true, inferCHW, S, const PI&, OI&), ROW(false, infer, S, const PI&, OI&, const Shapes&),
    ROW(false, infer, S, const PI&, OI&, const Shapes&, unsigned),
    ROW(true, inferCHW, S, const PI&, OI&, const Shapes&),
    ROW(true, inferCHW, S, const PI&, OI&, const Shapes&, unsigned),
    ROW(false, infer, OI, const PI&, const Shapes&, S&), ROW(false, infer, OI, const PI&, const Shapes&, unsigned, S&),
    ROW(true, inferCHW, OI, const PI&, const Shapes&, S&),
    ROW(true, inferCHW, OI, const PI&, const Shapes&, unsigned, S&),
    // Int8 pointers, float results.
    ROW(false, inferToFloat, OF, const PI&, S&), ROW(true, inferCHWToFloat, OF, const PI&, S&),
    ROW(false, inferToFloat, OF, const PI&, const Shapes&, S&),
    ROW(false, inferToFloat, OF, const PI&, const Shapes&, unsigned, S&),
    ROW(true, inferCHWToFloat, OF, const PI&, const Shapes&, S&),
    ROW(true, inferCHWToFloat, OF, const PI&, const Shapes&, unsigned, S&),
    // Int8 arrays.
    ROW(false, infer, VI, const VI&, S&), ROW(false, infer, VI, const VI&, unsigned, S&),
    ROW(true, inferCHW, VI, const VI&, S&), ROW(true, inferCHW, VI, const VI&, unsigned, S&),
    ROW(false, infer, S, const VI&, VI&), ROW(false, infer, S, const VI&, VI&, unsigned),
    ROW(true, inferCHW, S, const VI&, VI&), ROW(true, inferCHW, S, const VI&, VI&, unsigned),
    ROW(false, inferToFloat, VF, const VI&, S&), ROW(false, inferToFloat, VF, const VI&, unsigned, S&),
    ROW(true, inferCHWToFloat, VF, const VI&, S&), ROW(true, inferCHWToFloat, VF, const VI&, unsigned, S&),
    // Asynchronous.
    ROW(false, inferAsync, FF, const VF&, S&), ROW(true, inferAsyncCHW, FF, const VF&, S&),
    ROW(false, inferAsync, FI, const VI&, S&), ROW(true, inferAsyncCHW, FI, const VI&, S&),
    ROW(false, inferAsyncToFloat, FF, const VI&, S&), ROW(true, inferAsyncCHWToFloat, FF, const VI&, S&));

#undef ROW

static_assert(std::tuple_size_v<decltype(kOverloads)> == 59);

constexpr size_t kFormH = samples::kHeight, kFormW = samples::kWidth, kFormC = samples::kChannel;
constexpr size_t kFormItem = kFormH * kFormW * kFormC;
// Not the input scale (1/32): the float results tell the two apart.
constexpr float kFormOutScale = 1.0f / 16.0f;

// Two items of distinct int8 values (the second not a copy of the first), channel-last.
std::vector<int8_t> formItemValues() {
  std::vector<int8_t> v(2 * kFormItem);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<int8_t>(static_cast<int>((i * 37 + i / kFormItem * 11) % 251) - 125);
  return v;
}

template <typename T>
std::vector<T> inCallFormat(std::vector<T> hwc, bool chw) {
  if (!chw) return hwc;
  std::vector<T> out(hwc.size());
  for (size_t b = 0; b < hwc.size() / kFormItem; ++b) {
    for (size_t y = 0; y < kFormH; ++y) {
      for (size_t x = 0; x < kFormW; ++x) {
        for (size_t k = 0; k < kFormC; ++k) out[b * kFormItem + (k * kFormH + y) * kFormW + x] = hwc[b * kFormItem + (y * kFormW + x) * kFormC + k];
      }
    }
  }
  return out;
}

// Whether the form takes a batch: pointer forms without shapes or a batch count take one item.
template <typename R, typename... A>
constexpr bool formTakesBatch(R (Model::*)(A...)) {
  constexpr bool batchArg = (std::is_same_v<A, int> || ...);
  constexpr bool shapes = (std::is_same_v<std::remove_cvref_t<A>, Shapes> || ...);
  constexpr bool arrays = (std::is_same_v<std::remove_cvref_t<A>, VF> || ...) ||
                          (std::is_same_v<std::remove_cvref_t<A>, VI> || ...);
  constexpr bool async = std::is_same_v<R, FF> || std::is_same_v<R, FI>;
  return (batchArg || shapes || arrays) && !async;
}

// Arguments for any overload: `items` items of formItemValues() in the format of the call.
struct Args {
  Args(bool chw, size_t items)
      : shape(chw ? std::vector<int64_t>{kFormC, kFormH, kFormW} : std::vector<int64_t>{kFormH, kFormW, kFormC}), batch(static_cast<int>(items)) {
    std::vector<int8_t> all = formItemValues();
    all.resize(items * kFormItem);
    i = inCallFormat(all, chw);
    for (int8_t v : i) f.push_back(static_cast<float>(v) * samples::kScale);
    if (items > 1) shape.insert(shape.begin(), static_cast<int64_t>(items));
  }

  // Inputs for const references, outputs for the others.
  template <typename A>
  decltype(auto) get() {
    using T = std::remove_cv_t<std::remove_reference_t<A>>;
    constexpr bool output = std::is_lvalue_reference_v<A> && !std::is_const_v<std::remove_reference_t<A>>;
    if constexpr (std::is_same_v<T, VF>) {
      vf = {NDArray<float>(f.data(), shape)};
      if constexpr (output) return (outVF); else return (std::as_const(vf));
    } else if constexpr (std::is_same_v<T, VI>) {
      vi = {NDArray<int8_t>(i.data(), shape)};
      if constexpr (output) return (outVI); else return (std::as_const(vi));
    } else if constexpr (std::is_same_v<T, PF>) {
      pf = {f.data()};
      return (std::as_const(pf));
    } else if constexpr (std::is_same_v<T, PI>) {
      pi = {i.data()};
      return (std::as_const(pi));
    } else if constexpr (std::is_same_v<T, Shapes>) {
      shapes = {shape};
      return (std::as_const(shapes));
    } else if constexpr (std::is_same_v<T, OF>) {
      return (outF);
    } else if constexpr (std::is_same_v<T, OI>) {
      return (outI);
    } else if constexpr (std::is_same_v<T, StatusCode>) {
      return (status);
    } else if constexpr (std::is_same_v<T, int>) {
      return batch;
    } else {
      static_assert(std::is_same_v<T, unsigned>);
      return 0u;  // cache size
    }
  }

  std::vector<int64_t> shape;
  int batch;
  std::vector<float> f;
  std::vector<int8_t> i;
  VF vf, outVF;
  VI vi, outVI;
  PF pf;
  PI pi;
  Shapes shapes;
  OF outF;
  OI outI;
  StatusCode status = StatusCode::Model_NotAlive;
};

// The one output of a result as floats in the call's format; int8 values read with kFormOutScale.
std::vector<float> resultFloats(const float* p, size_t n) { return std::vector<float>(p, p + n); }
std::vector<float> resultFloats(const int8_t* p, size_t n) {
  std::vector<float> out(n);
  for (size_t k = 0; k < n; ++k) out[k] = static_cast<float>(p[k]) * kFormOutScale;
  return out;
}
template <typename T>
std::vector<float> resultFloats(const std::vector<T>& v) { return resultFloats(v.data(), v.size()); }
template <typename T>
std::vector<float> resultFloats(const NDArray<T>& a) { return resultFloats(a.data(), static_cast<size_t>(a.size())); }

// Runs the form; the status, and its one output in `out`.
template <typename R, typename... A>
StatusCode call(Model& m, R (Model::*f)(A...), Args& args, std::vector<float>& out) {
  auto one = [&](const auto& list) {
    if (list.size() == 1) out = resultFloats(list[0]);
  };
  if constexpr (std::is_same_v<R, StatusCode>) {
    const StatusCode s = (m.*f)(args.get<A>()...);
    if (!args.outVF.empty()) one(args.outVF);
    if (!args.outVI.empty()) one(args.outVI);
    if (!args.outF.empty()) one(args.outF);
    if (!args.outI.empty()) one(args.outI);
    return s;
  } else if constexpr (std::is_same_v<R, FF> || std::is_same_v<R, FI>) {
    R future = (m.*f)(args.get<A>()...);
    if (args.status != StatusCode::OK) return args.status;
    one(bounded("the future of an asynchronous overload", [&] { return future.get(args.status); }));
    return args.status;
  } else {
    one((m.*f)(args.get<A>()...));
    return args.status;
  }
}

// The payloads written to the device during `run`, sorted (the cores' order is free).
template <typename Run>
std::vector<std::vector<uint8_t>> formDeviceWrites(testing::FakeDriver& driver, Run&& run) {
  driver.clearCalls();
  run();
  std::vector<std::vector<uint8_t>> writes;
  for (const auto& c : driver.calls(testing::FakeDriver::Op::Write)) writes.push_back(c.payload);
  std::sort(writes.begin(), writes.end());
  return writes;
}

TEST(Overloads, EveryFormSendsAndReturnsWhatThePlainFormDoes) {
  KvfTempDir dir;
  testing::EchoBundle echo;
  echo.outputScale = kFormOutScale;
  ASSERT_TRUE(testing::writeEchoContainer(dir.file("echo.kvf"), {echo}));
  Rig rig(DeviceKind::Fake);
  StatusCode status = StatusCode::OK;
  ModelConfig config;
  config.setAsyncPipelineEnabled(true);
  std::unique_ptr<Model> model = rig.launch(dir.file("echo.kvf"), config, status);
  ASSERT_EQ(status, StatusCode::OK);

  // The plain form (float arrays, channel-last) on one and on two items.
  std::vector<float> plainOut[2];
  std::vector<std::vector<uint8_t>> plainWrites[2];
  for (size_t items : {1u, 2u}) {
    Args args(false, items);
    plainWrites[items - 1] = formDeviceWrites(*rig.fake, [&] {
      ASSERT_EQ(call(*model, static_cast<VF (Model::*)(const VF&, S&)>(&Model::infer), args, plainOut[items - 1]),
                StatusCode::OK);
    });
    ASSERT_EQ(plainOut[items - 1].size(), items * kFormItem);
    for (size_t k = 0; k < items * kFormItem; ++k) {
      ASSERT_FLOAT_EQ(plainOut[items - 1][k], args.i[k] * kFormOutScale) << k;
    }
  }
  ASSERT_FALSE(plainWrites[0].empty());

  int index = 0;
  std::apply(
      [&](const auto&... e) {
        (
            [&](const auto& row) {
              SCOPED_TRACE(std::string(row.name) + " #" + std::to_string(index++));
              const size_t items = formTakesBatch(row.f) ? 2 : 1;
              Args args(row.chw, items);
              std::vector<float> out;
              const auto writes = formDeviceWrites(*rig.fake, [&] { EXPECT_EQ(call(*model, row.f, args, out), StatusCode::OK); });
              EXPECT_TRUE(writes == plainWrites[items - 1]) << "the device received other bytes";
              EXPECT_TRUE(out == inCallFormat(plainOut[items - 1], row.chw)) << "another result";
            }(e),
            ...);
      },
      kOverloads);
  EXPECT_EQ(index, 59);
}

}  // namespace
}  // namespace norvalis
