// The 53 synchronous overloads of Model: every signature is taken by address at compile
// time, and each is called on an echo model with data in the memory format its name fixes
// (a form that passed the wrong format would find no matching variant).

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "model/inference/rig.h"

namespace norvalis {
namespace {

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
    ROW(true, inferCHWToFloat, VF, const VI&, S&), ROW(true, inferCHWToFloat, VF, const VI&, unsigned, S&));

#undef ROW

static_assert(std::tuple_size_v<decltype(kOverloads)> == 53);

constexpr size_t kOverloadItem = samples::kHeight * samples::kWidth * samples::kChannel;

// Arguments for any overload, one item in the format of the call.
struct Args {
  explicit Args(bool chw)
      : shape(chw ? std::vector<int64_t>{64, 4, 8} : std::vector<int64_t>{4, 8, 64}),
        f(kOverloadItem, 0.25f),
        i(kOverloadItem, 8) {}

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
      return 1;  // batch
    } else {
      static_assert(std::is_same_v<T, unsigned>);
      return 0u;  // cache size
    }
  }

  std::vector<int64_t> shape;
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

// Output arrays are the second parameter when the form returns a status.
template <typename R, typename... A>
StatusCode call(Model& m, R (Model::*f)(A...), Args& args) {
  if constexpr (std::is_same_v<R, StatusCode>) {
    return (m.*f)(args.get<A>()...);
  } else {
    R result = (m.*f)(args.get<A>()...);
    if (result.size() != 1) return StatusCode::InternalError;
    return args.status;
  }
}

TEST(Overloads, EveryFormRunsInTheFormatItsNameFixes) {
  KvfTempDir dir;
  std::string error;
  ASSERT_TRUE(samples::writeSampleModels(dir.path(), error)) << error;
  Rig rig(DeviceKind::Fake);
  StatusCode status = StatusCode::OK;
  std::unique_ptr<Model> model = rig.launch(dir.file("echo.kvf"), status);
  ASSERT_EQ(status, StatusCode::OK);
  int index = 0;
  std::apply(
      [&](const auto&... e) {
        (
            [&](const auto& row) {
              SCOPED_TRACE(std::string(row.name) + " #" + std::to_string(index++));
              Args args(row.chw);
              EXPECT_EQ(call(*model, row.f, args), StatusCode::OK);
            }(e),
            ...);
      },
      kOverloads);
  EXPECT_EQ(index, 53);
}

}  // namespace
}  // namespace norvalis
