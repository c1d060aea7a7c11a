#pragma once

// Integers of a model-description document, checked before they are converted. As the
// document library converts them, a boolean gives 0 or 1 and a floating-point value is
// truncated; a value outside the target type's range (or not finite) throws
// json::out_of_range (406) naming the key, and a value that is not a number throws
// json::type_error (302). The description's reader reports both as a malformed document.

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace norvalis {

template <typename T>
T jsonInteger(const nlohmann::json& value, const std::string& key) {
  static_assert(std::is_integral_v<T> && std::is_signed_v<T>);
  using json = nlohmann::json;
  constexpr T lo = std::numeric_limits<T>::min();
  constexpr T hi = std::numeric_limits<T>::max();
  switch (value.type()) {
    case json::value_t::boolean:
      return value.get_ref<const json::boolean_t&>() ? 1 : 0;
    case json::value_t::number_unsigned: {
      const auto v = value.get_ref<const json::number_unsigned_t&>();
      if (v <= static_cast<uint64_t>(hi)) return static_cast<T>(v);
      break;
    }
    case json::value_t::number_integer: {
      const auto v = value.get_ref<const json::number_integer_t&>();
      if (v >= lo && v <= hi) return static_cast<T>(v);
      break;
    }
    case json::value_t::number_float: {
      // lo = -2^(bits - 1) and -lo are exact doubles (lo - 1 is not for 64 bits); a value
      // truncates into [lo, -lo) when its truncation is at least lo and it is below -lo.
      // NaN fails both.
      const double v = value.get_ref<const json::number_float_t&>();
      if (std::trunc(v) >= static_cast<double>(lo) && v < -static_cast<double>(lo)) return static_cast<T>(v);
      break;
    }
    default:
      throw json::type_error::create(302, "type must be number, but is " + std::string(value.type_name()) +
                                              " (\"" + key + "\")",
                                     &value);
  }
  throw json::out_of_range::create(406, "\"" + key + "\" holds " + value.dump() + ", outside the range of a " +
                                            std::to_string(sizeof(T) * 8) + "-bit integer",
                                   &value);
}

template <typename T>
std::vector<T> jsonIntegers(const nlohmann::json& value, const std::string& key) {
  if (!value.is_array())
    throw nlohmann::json::type_error::create(
        302, "type must be array, but is " + std::string(value.type_name()) + " (\"" + key + "\")", &value);
  std::vector<T> out;
  out.reserve(value.size());
  for (const nlohmann::json& v : value) out.push_back(jsonInteger<T>(v, key));
  return out;
}

}  // namespace norvalis
