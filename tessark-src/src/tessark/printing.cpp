/*
 * Renders a tensor as text of the form "tensor(...)" with nested brackets, optionally preceded by
 * a line listing shape, strides and options. toString computes each dimension's block size as the
 * product of the trailing extents. appendBody walks the elements in iteration order and uses the
 * running element count modulo those block sizes to decide where brackets open and close.
 * appendElement formats one element according to the dtype chosen by the switch.
 */
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "tessark/iter.h"

namespace norvalis::tessark {

namespace {

// "%.4f" of the largest float is 46 characters; the buffer holds any element text.
constexpr size_t kElementBuffer = 64;

template <ScalarType S>
void appendElement(std::string& out, const void* p) {
  StorageOf<S> v;
  std::memcpy(&v, p, sizeof(v));
  if constexpr (S == ScalarType::bool_) {
    out += v != 0 ? "true" : "false";
    return;
  }
  char buf[kElementBuffer];
  int len = 0;
  if constexpr (S == ScalarType::float32) {
    // Floats print with four decimals, and any text longer than the buffer is cut to 63 characters
    // below.
    len = std::snprintf(buf, sizeof(buf), "%.4f", static_cast<double>(v));
  } else if constexpr (S == ScalarType::float64) {
    // Printed with float32 precision.
    len = std::snprintf(buf, sizeof(buf), "%.4f", static_cast<double>(static_cast<float>(v)));
  } else {
    len = std::snprintf(buf, sizeof(buf), "%" PRId64, static_cast<int64_t>(v));
  }
  if (len > 0) out.append(buf, std::min(static_cast<size_t>(len), sizeof(buf) - 1));
}

// For shape (2,3), levels are {6,3}. The body opens with "[[", and after the third element
// (counter 3) only the 3-block closes, giving "],\n" plus seven spaces and then " [". The result
// is "[[a, b, c],\n        [d, e, f]]", where the seven spaces align under "tensor(".
template <ScalarType S>
void appendBody(std::string& out, const Tensor& t, const std::vector<int64_t>& levels) {
  IterImpl<> it(t, true);
  const IterImpl<> end(t, false);
  int64_t counter = 0;
  for (int64_t l : levels) out += counter % l == 0 ? "[" : " ";
  while (true) {
    appendElement<S>(out, it.ptr());
    ++it;
    if (it == end) break;
    ++counter;
    bool closed = false;
    // Walking levels from the end closes the innermost blocks first.
    for (auto l = levels.rbegin(); l != levels.rend(); ++l) {
      if (counter % *l == 0) {
        out += "]";
        closed = true;
      }
    }
    if (closed) {
      out += ",\n       ";
      for (int64_t l : levels) out += counter % l == 0 ? "[" : " ";
    } else {
      out += ", ";
    }
  }
  // Every level is still open after the last element, so each one receives its closing bracket.
  out.append(levels.size(), ']');
}

template <typename V>
void appendJoined(std::string& out, const V& values) {
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(values[i]);
  }
}

}  // namespace

std::string Tensor::toString(bool verbose) const {
  std::string out;
  if (verbose) {
    out += "shape (";
    appendJoined(out, mShape);
    out += "), strides (";
    appendJoined(out, mStrides);
    out += "), ";
    out += mOptions.toString();
    out += "\n";
  }
  std::vector<int64_t> levels;
  int64_t running = 1;
  // For example, shape (2,3,4) gives the running values 4, 12, 24, reversed to {24,12,4}. The
  // multiply is unsigned so that a huge shape wraps instead of overflowing a signed value.
  for (auto s = mShape.rbegin(); s != mShape.rend(); ++s) {
    running = static_cast<int64_t>(static_cast<uint64_t>(running) * static_cast<uint64_t>(*s));
    levels.push_back(running);
  }
  std::reverse(levels.begin(), levels.end());
  out += "tensor(";
  if (!defined()) return out + "undefined)";
  // A tensor with dimensions but no elements prints as "[]"; a 0-d tensor has one element and
  // prints bare.
  if (ndim() > 0 && numel() == 0) return out + "[])";
  switch (dtype()) {
    case ScalarType::uint8: appendBody<ScalarType::uint8>(out, *this, levels); break;
    case ScalarType::int8: appendBody<ScalarType::int8>(out, *this, levels); break;
    case ScalarType::int16: appendBody<ScalarType::int16>(out, *this, levels); break;
    case ScalarType::int32: appendBody<ScalarType::int32>(out, *this, levels); break;
    case ScalarType::int64: appendBody<ScalarType::int64>(out, *this, levels); break;
    case ScalarType::float32: appendBody<ScalarType::float32>(out, *this, levels); break;
    case ScalarType::float64: appendBody<ScalarType::float64>(out, *this, levels); break;
    // Any dtype not listed above is printed as bool.
    default: appendBody<ScalarType::bool_>(out, *this, levels); break;
  }
  return out + ")";
}

}  // namespace norvalis::tessark
