/*
 * Builds host-layer records and small typed tensors for the tests, and reads tensors back for
 * checking. layer() writes the test's keys over a base record and constructs an OpDesc, recording
 * a test failure if construction reports an error. make() and its typed wrappers fill a tensor
 * from doubles using the same element walk that values() uses to read it back. expectTensor
 * compares type, then shape, then values.
 */
#pragma once

// Layer records and small tensors for the host-layer tests.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <string>
#include <vector>

#include "tessark/tensor.h"
#include "vekton/host_ops/op_desc.h"
#include "vekton/host_ops/op_desc_predict.h"

namespace norvalis::testing {

using nlohmann::json;
using tessark::ScalarType;
using tessark::Tensor;

// A host layer of `type` with the keys of `extra` (which must hold every key the record
// reader needs for that type).
inline OpDesc layer(const std::string& type, json extra = json::object()) {
  // The base record names the layer L with input a. Keys in extra are written afterwards, so any
  // key given there replaces the base value of the same name.
  json r = {{"layerName", "L"},        {"layerType", type},  {"inputList", {"a"}},
            {"outputList", {"L"}},     {"isUnsupported", true}, {"srcShape", {1}},
            {"removeActList", json::array()}};
  for (auto& [k, v] : extra.items()) r[k] = v;
  StatusCode status = StatusCode::OK;
  // The constructor sets status. The op is returned even when status is not OK, because EXPECT
  // records the failure and lets the test go on.
  OpDesc op(r, -1, status);
  EXPECT_EQ(status, StatusCode::OK) << type;
  return op;
}

inline Tensor make(ScalarType type, std::vector<int64_t> shape, const std::vector<double>& values) {
  // The element count must equal the number of values; for example, shape {2, 3} needs six values.
  Tensor t(shape.data(), static_cast<int>(shape.size()), type);
  EXPECT_EQ(t.numel(), static_cast<int64_t>(values.size()));
  if (t.numel() != static_cast<int64_t>(values.size())) return t;  // left unfilled: never read past the values
  size_t i = 0;
  // values[i++] follows the same forEachElement order that values() reads in, so expected lists
  // are written in that order.
  hostops::forEachElement(t, [&](char* p) {
    const double v = values[i++];
    switch (type) {
      case ScalarType::float32: { const float f = static_cast<float>(v); std::memcpy(p, &f, 4); break; }
      case ScalarType::float64: std::memcpy(p, &v, 8); break;
      case ScalarType::int64: { const int64_t x = static_cast<int64_t>(v); std::memcpy(p, &x, 8); break; }
      case ScalarType::int32: { const int32_t x = static_cast<int32_t>(v); std::memcpy(p, &x, 4); break; }
      case ScalarType::int16: { const int16_t x = static_cast<int16_t>(v); std::memcpy(p, &x, 2); break; }
      case ScalarType::int8: *reinterpret_cast<int8_t*>(p) = static_cast<int8_t>(v); break;
      case ScalarType::uint8:
      case ScalarType::bool_: *reinterpret_cast<uint8_t*>(p) = static_cast<uint8_t>(v); break;
      // Any other scalar type leaves its element unwritten.
      default: break;
    }
  });
  return t;
}
inline Tensor f32(std::vector<int64_t> shape, const std::vector<double>& values) {
  return make(ScalarType::float32, std::move(shape), values);
}
inline Tensor i64(std::vector<int64_t> shape, const std::vector<double>& values) {
  return make(ScalarType::int64, std::move(shape), values);
}
inline Tensor boolean(std::vector<int64_t> shape, const std::vector<double>& values) {
  return make(ScalarType::bool_, std::move(shape), values);
}

// 0, 1, ..., n - 1: values that tell every position apart.
inline std::vector<double> iota(size_t n) {
  std::vector<double> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<double>(i);
  return v;
}

// Elements in row-major logical order.
inline std::vector<double> values(const Tensor& t) {
  std::vector<double> out;
  // An undefined tensor gives an empty vector, so an output left undefined compares equal to an
  // empty expected list.
  if (!t.defined()) return out;
  const ScalarType type = t.dtype();
  hostops::forEachElement(t, [&](const char* p) { out.push_back(hostops::readAsDouble(p, type)); });
  return out;
}

// t has the type, shape and values (each within tol).
inline void expectTensor(const Tensor& t, ScalarType type, const std::vector<int64_t>& shape,
                         const std::vector<double>& expected, double tol = 0.0) {
  // ASSERT returns only from this void helper, so a missing tensor skips the remaining checks
  // while the calling test carries on.
  ASSERT_TRUE(t.defined());
  EXPECT_EQ(t.dtype(), type);
  EXPECT_EQ(t.shape(), shape);
  const auto got = values(t);
  // A size mismatch stops here, so the loop never indexes past either vector. With tol 0 every
  // element must match exactly.
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], expected[i], tol) << "element " << i;
}

}  // namespace norvalis::testing
