#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace norvalis::tessark {

// Element types. The numeric order matters: type promotion picks the higher value.
enum class ScalarType : uint8_t {
  uint8 = 0,
  int8 = 1,
  int16 = 2,
  int32 = 3,
  int64 = 4,
  float32 = 5,
  float64 = 6,
  bool_ = 7,
  undefined = 8,
};

inline constexpr int kNumScalarTypes = 8;

// "uint8" ... "bool", "undefined"; any value above 8 gives "undefined".
const char* scalarTypeName(ScalarType t);
// Bytes per element; 0 for undefined and for any value above 7.
int32_t elementSize(ScalarType t);

inline constexpr bool isValidScalarType(ScalarType t) { return static_cast<uint8_t>(t) < kNumScalarTypes; }
inline constexpr bool isFloatingType(ScalarType t) {
  return t == ScalarType::float32 || t == ScalarType::float64;
}

// C++ type an element is stored as. bool elements are bytes holding 0 or 1 and are read
// as bytes, so that a stray byte value never becomes an invalid `bool`.
template <ScalarType S>
struct ScalarStorage;
template <> struct ScalarStorage<ScalarType::uint8> { using type = uint8_t; };
template <> struct ScalarStorage<ScalarType::int8> { using type = int8_t; };
template <> struct ScalarStorage<ScalarType::int16> { using type = int16_t; };
template <> struct ScalarStorage<ScalarType::int32> { using type = int32_t; };
template <> struct ScalarStorage<ScalarType::int64> { using type = int64_t; };
template <> struct ScalarStorage<ScalarType::float32> { using type = float; };
template <> struct ScalarStorage<ScalarType::float64> { using type = double; };
template <> struct ScalarStorage<ScalarType::bool_> { using type = uint8_t; };
template <ScalarType S>
using StorageOf = typename ScalarStorage<S>::type;

struct TensorOptions {
  std::optional<ScalarType> dtype;

  TensorOptions() = default;
  TensorOptions(ScalarType t) : dtype(t) {}  // NOLINT: implicit on purpose

  // The held type, or undefined when none is held.
  ScalarType type() const { return dtype.value_or(ScalarType::undefined); }
  // "TensorOptions(dtype=float32)".
  std::string toString() const;

  bool operator==(const TensorOptions&) const = default;
};

// Float to integer as the element conversions do it: truncation toward zero; NaN and
// values outside the target range give the lowest value (what x86 conversions give).
inline int32_t truncToInt32(double v) {
  if (v > -2147483649.0 && v < 2147483648.0) return static_cast<int32_t>(v);
  return INT32_MIN;
}
inline int64_t truncToInt64(double v) {
  if (v >= -9223372036854775808.0 && v < 9223372036854775808.0) return static_cast<int64_t>(v);
  return INT64_MIN;
}
inline int32_t truncToInt32(float v) {
  if (v >= -2147483648.0f && v < 2147483648.0f) return static_cast<int32_t>(v);
  return INT32_MIN;
}
inline int64_t truncToInt64(float v) {
  if (v >= -9223372036854775808.0f && v < 9223372036854775808.0f) return static_cast<int64_t>(v);
  return INT64_MIN;
}

// One value of type S converted to type T by the library's value rules: integer
// narrowing keeps the low bits, a float becomes an integer by truncation to 32 bits
// (64 for int64) and then wrapping, anything becomes bool as "not zero" (NaN is not zero).
template <ScalarType S, ScalarType T>
inline StorageOf<T> convertValue(StorageOf<S> v) {
  using To = StorageOf<T>;
  if constexpr (S == T) {
    return v;
  } else if constexpr (T == ScalarType::bool_) {
    return v != 0 ? 1 : 0;
  } else if constexpr (isFloatingType(S) && !isFloatingType(T)) {
    if constexpr (T == ScalarType::int64) {
      return truncToInt64(v);
    } else {
      return static_cast<To>(truncToInt32(v));
    }
  } else {
    return static_cast<To>(v);
  }
}

}  // namespace norvalis::tessark
