#pragma once

// The form of every list parameter of the module: any sequence except str and bytes.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "basekit/float16.h"

namespace norvalis::python {

// A list argument of items T: any sequence except str and bytes (at every level of a nested
// list), each item converted as for std::vector<T>, under the same name in the generated
// signatures.
// - A length is read before any item is converted; more items than a signed 32-bit count holds
//   raise TypeError at once, so a lazy sequence (a range, a broadcast view) costs nothing.
// - A NumPy array of numbers or booleans is a (nested) list of numbers, one level per
//   dimension, read through its buffer in either byte order; a dtype the items do not take is
//   refused as a list of those values would be. A NumPy scalar or 0-d array as an item is read
//   the same way. So one rule holds for every form: a float is never an integer, a complex
//   value never a real one. Such an array is a list of nothing else, but for a list of
//   buffers, whose items are its rows (NumPy scalars for one dimension).
// - Where the items are arrays, a bare NumPy array is refused: walking its first axis would
//   make each row an item.
template <typename T>
struct ListOf : std::vector<T> {
  using std::vector<T>::vector;
};

// The most items a list argument takes.
inline constexpr Py_ssize_t kMaxListItems = std::numeric_limits<int32_t>::max();

// A list argument of a call that can use only so many items: taken as ListOf<T> is, but its
// items are converted in the call, once it knows how many it can use (upTo). Until then only
// its length has been read.
template <typename T>
class ListArg {
 public:
  // The items, at most limits[d] at depth d of a nested list (one limit per level; levels
  // without one take every item). A level with more items than its limit gives one more item
  // than the limit, standing for the rest: the call then refuses the count as it would the
  // whole list, at the cost of what it can use. An item that does not convert makes the call
  // try its next form (pybind11's reference_cast_error), as an argument that does not load.
  ListOf<T> upTo(std::initializer_list<size_t> limits) const;

  pybind11::object source;
  bool convert = false;
};

namespace list_detail {

template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <typename T>
struct IsArray : std::false_type {};
template <typename T, int F>
struct IsArray<pybind11::array_t<T, F>> : std::true_type {};

// Levels of list in V and the item type at the bottom.
template <typename V>
struct Nesting {
  static constexpr int depth = 0;
  using Leaf = V;
};
template <typename T, typename A>
struct Nesting<std::vector<T, A>> {
  static constexpr int depth = Nesting<T>::depth + 1;
  using Leaf = typename Nesting<T>::Leaf;
};

[[noreturn]] inline void tooLong(Py_ssize_t n) {
  throw pybind11::type_error(
      (n < 0 ? std::string("a list argument is longer") : "a list argument of " + std::to_string(n) + " items is longer") +
      " than a call takes (at most " + std::to_string(kMaxListItems) + " items)");
}

// The length of `src` if it is a list argument at all; -1 if not. Too long raises, except for a
// bytearray, which another overload may take as text.
inline Py_ssize_t listLength(pybind11::handle src) {
  PyObject* o = src.ptr();
  if (PyUnicode_Check(o) || PyBytes_Check(o) || !PySequence_Check(o)) return -1;
  const Py_ssize_t n = PySequence_Size(o);
  if (n < 0) {
    const bool overflow = PyErr_ExceptionMatches(PyExc_OverflowError);
    PyErr_Clear();
    if (!overflow || PyByteArray_Check(o)) return -1;
    tooLong(-1);
  }
  if (n > kMaxListItems) {
    if (PyByteArray_Check(o)) return -1;
    tooLong(n);
  }
  return n;
}

// One number of an array's buffer as a value of Leaf; false where a Python item of that kind
// would not convert.
template <typename Leaf, typename Src>
bool fromNumber(Src v, Leaf& out) {
  if constexpr (std::is_same_v<Leaf, bool>) {
    out = v != 0;
    return true;
  } else if constexpr (std::is_floating_point_v<Leaf>) {
    out = static_cast<Leaf>(v);
    return true;
  } else {
    static_assert(std::is_integral_v<Leaf>);
    if constexpr (std::is_floating_point_v<Src>) {
      return false;
    } else {
      if (!std::in_range<Leaf>(v)) return false;
      out = static_cast<Leaf>(v);
      return true;
    }
  }
}

// Calls `read` with a value of the type among Ts whose size is `size`; false when none is.
template <typename... Ts, typename F>
bool bySize(Py_ssize_t size, F&& read) {
  bool result = false;
  (void)((size == static_cast<Py_ssize_t>(sizeof(Ts)) && ((result = read(Ts{})), true)) || ...);
  return result;
}

// Reads one element of NumPy kind `kind` and size `size` at `p`, stored in the other byte
// order when `swap`.
template <typename Leaf>
bool readNumber(const char* p, char kind, Py_ssize_t size, bool swap, Leaf& out) {
  char bytes[sizeof(uint64_t)];
  if (size < 1 || size > static_cast<Py_ssize_t>(sizeof bytes)) return false;
  std::memcpy(bytes, p, static_cast<size_t>(size));
  if (swap) std::reverse(bytes, bytes + size);
  auto as = [&](auto tag) {
    decltype(tag) v;
    std::memcpy(&v, bytes, sizeof v);
    return fromNumber(v, out);
  };
  switch (kind) {
    case 'b':
      return size == 1 && fromNumber(static_cast<uint8_t>(bytes[0] != 0), out);
    case 'i':
      return bySize<int8_t, int16_t, int32_t, int64_t>(size, as);
    case 'u':
      return bySize<uint8_t, uint16_t, uint32_t, uint64_t>(size, as);
    case 'f':
      if (size == 2) {
        uint16_t h;
        std::memcpy(&h, bytes, sizeof h);
        return fromNumber(std::bit_cast<float>(basekit::float16ToFloat32Bits(h)), out);
      }
      return bySize<float, double>(size, as);
    default:
      return false;  // complex values, and anything else
  }
}

// Which NumPy kinds the items take: as pybind11 converts single items of those kinds. Without
// conversion a bool takes only booleans, an integer only integers, a float only floats;
// with it, a bool also takes numbers (their truth) and a float integers and booleans. An
// integer never takes a float.
template <typename Leaf>
bool takesKind(char kind, bool convert) {
  if constexpr (std::is_same_v<Leaf, bool>) {
    return kind == 'b' || (convert && (kind == 'i' || kind == 'u' || kind == 'f'));
  } else if constexpr (std::is_floating_point_v<Leaf>) {
    return kind == 'f' || (convert && (kind == 'i' || kind == 'u' || kind == 'b'));
  } else {
    return kind == 'i' || kind == 'u' || (convert && kind == 'b');
  }
}

// How many items of each level a conversion reads (list_detail::loadList): all of them where
// `limits` is null; otherwise at most limits[d] at depth d.
using Limits = const Py_ssize_t*;

inline Py_ssize_t limited(Py_ssize_t n, Limits limits) { return limits ? std::min(n, limits[0]) : n; }
inline Limits inner(Limits limits) { return limits ? limits + 1 : nullptr; }

template <typename V>
bool readLevel(V& out, const char* base, const Py_ssize_t* shape, const Py_ssize_t* strides, char kind,
               Py_ssize_t size, bool swap, Limits limits) {
  if (shape[0] > kMaxListItems) tooLong(shape[0]);
  const Py_ssize_t n = limited(shape[0], limits);
  out.clear();
  out.resize(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    const char* p = base + i * strides[0];
    if constexpr (IsVector<typename V::value_type>::value) {
      if (!readLevel(out[static_cast<size_t>(i)], p, shape + 1, strides + 1, kind, size, swap, inner(limits))) {
        return false;
      }
    } else {
      typename V::value_type v{};
      if (!readNumber(p, kind, size, swap, v)) return false;
      out[static_cast<size_t>(i)] = v;
    }
  }
  return true;
}

// The byte order of `dtype`'s numbers is not this machine's.
inline bool foreignOrder(const pybind11::dtype& dtype) {
  const char order = dtype.byteorder();
  if (order == '=' || order == '|') return false;
  return (order == '<') != (PY_LITTLE_ENDIAN != 0);
}

// An array with more numbers in all than a list takes is refused at once: a broadcast view may
// be short on every axis and still hold more.
inline void requireCountable(const pybind11::array& array) {
  Py_ssize_t total = 1;
  for (pybind11::ssize_t i = 0; i < array.ndim(); ++i) {
    if (__builtin_mul_overflow(total, array.shape(i), &total) || total > kMaxListItems) tooLong(-1);
  }
}

// A NumPy array of numbers or booleans as the list V: through its buffer, with no Python object
// per item. Only for lists of numbers whose depth is the array's number of dimensions.
template <typename V>
bool loadNumbers(V& out, pybind11::handle src, bool convert, Limits limits) {
  using Leaf = typename Nesting<V>::Leaf;
  if constexpr (!std::is_arithmetic_v<Leaf>) {
    return false;
  } else {
    const auto array = pybind11::reinterpret_borrow<pybind11::array>(src);
    const pybind11::dtype dtype = array.dtype();
    if (array.ndim() != Nesting<V>::depth || !takesKind<Leaf>(dtype.kind(), convert)) return false;
    requireCountable(array);
    return readLevel(out, static_cast<const char*>(array.data()), array.shape(), array.strides(), dtype.kind(),
                     dtype.itemsize(), foreignOrder(dtype), limits);
  }
}

inline bool isNumericArray(pybind11::handle src) {
  const auto& api = pybind11::detail::npy_api::get();
  if (!api.PyArray_Check_(src.ptr())) return false;
  const char kind = pybind11::reinterpret_borrow<pybind11::array>(src).dtype().kind();
  return kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f' || kind == 'c';
}

// Whether `o` is a NumPy scalar (numpy.generic).
inline bool isNumpyScalar(PyObject* o) {
  static PyObject* generic = [] {
    return pybind11::object(pybind11::module_::import("numpy").attr("generic")).release().ptr();
  }();
  const int is = PyObject_IsInstance(o, generic);
  if (is < 0) PyErr_Clear();
  return is == 1;
}

// A single number of a list: a NumPy scalar or array is read through its buffer, by the rule of
// arrays (a 0-d one only); anything else is converted as pybind11 converts a Python value.
// Leaves `handled` false for the latter.
template <typename Leaf>
bool loadNumpyNumber(pybind11::handle item, bool convert, Leaf& out, bool& handled) {
  const auto& api = pybind11::detail::npy_api::get();
  handled = api.PyArray_Check_(item.ptr()) || isNumpyScalar(item.ptr());
  if (!handled) return false;
  const auto array =
      pybind11::reinterpret_steal<pybind11::array>(api.PyArray_FromAny_(item.ptr(), nullptr, 0, 0, 0, nullptr));
  if (!array) {
    PyErr_Clear();
    return false;
  }
  const pybind11::dtype dtype = array.dtype();
  if (array.ndim() != 0 || !takesKind<Leaf>(dtype.kind(), convert)) return false;
  return readNumber(static_cast<const char*>(array.data()), dtype.kind(), dtype.itemsize(), foreignOrder(dtype), out);
}

template <typename V>
bool loadList(V& out, pybind11::handle src, bool convert, Limits limits = nullptr) {
  using Item = typename V::value_type;
  const Py_ssize_t n = listLength(src);
  if (n < 0) return false;
  if constexpr (IsArray<Item>::value) {
    if (pybind11::detail::npy_api::get().PyArray_Check_(src.ptr())) return false;
  }
  if (isNumericArray(src)) {
    // Numbers are never items of anything else, but for the rows of an array, which are
    // buffers (NumPy scalars for one dimension): those are taken one by one below.
    if constexpr (std::is_same_v<Item, pybind11::buffer>) {
      // Its length, checked above, is the count of images.
    } else if constexpr (!std::is_arithmetic_v<typename Nesting<V>::Leaf>) {
      return false;
    } else {
      return loadNumbers(out, src, convert, limits);
    }
  }
  const Py_ssize_t count = limited(n, limits);
  out.clear();
  out.reserve(static_cast<size_t>(std::min<Py_ssize_t>(count, 4096)));
  for (Py_ssize_t i = 0; i < count; ++i) {
    auto item = pybind11::reinterpret_steal<pybind11::object>(PySequence_GetItem(src.ptr(), i));
    if (!item) {
      PyErr_Clear();
      return false;
    }
    if constexpr (IsVector<Item>::value) {
      Item innerList;
      if (!loadList(innerList, item, convert, inner(limits))) return false;
      out.push_back(std::move(innerList));
    } else {
      if constexpr (std::is_arithmetic_v<Item>) {
        Item v{};
        bool handled = false;
        const bool loaded = loadNumpyNumber(item, convert, v, handled);
        if (handled) {
          if (!loaded) return false;
          out.push_back(v);
          continue;
        }
      }
      pybind11::detail::make_caster<Item> caster;
      if (!caster.load(item, convert)) return false;
      out.push_back(pybind11::detail::cast_op<Item&&>(std::move(caster)));
    }
  }
  return true;
}

}  // namespace list_detail
}  // namespace norvalis::python

namespace pybind11::detail {

template <typename T>
struct type_caster<norvalis::python::ListOf<T>> {
  using Vector = std::vector<T>;
  using Items = make_caster<Vector>;
  PYBIND11_TYPE_CASTER(norvalis::python::ListOf<T>, Items::name);

  bool load(handle src, bool convert) {
    return norvalis::python::list_detail::loadList(static_cast<Vector&>(value), src, convert);
  }

  static handle cast(const Vector& src, return_value_policy policy, handle parent) {
    return Items::cast(src, policy, parent);
  }
};

template <typename T>
struct type_caster<norvalis::python::ListArg<T>> {
  using Vector = std::vector<T>;
  using Items = make_caster<Vector>;
  PYBIND11_TYPE_CASTER(norvalis::python::ListArg<T>, Items::name);

  // The checks that cost nothing: a list at all, not too long, not a bare array where the items
  // are arrays, not an array of numbers where they are neither numbers nor buffers.
  bool load(handle src, bool convert) {
    namespace ld = norvalis::python::list_detail;
    using Leaf = typename ld::Nesting<Vector>::Leaf;
    if (ld::listLength(src) < 0) return false;
    if constexpr (ld::IsArray<T>::value) {
      if (npy_api::get().PyArray_Check_(src.ptr())) return false;
    }
    if constexpr (std::is_arithmetic_v<Leaf>) {
      if (ld::isNumericArray(src)) ld::requireCountable(reinterpret_borrow<array>(src));
    } else if constexpr (!std::is_same_v<T, buffer>) {
      if (ld::isNumericArray(src)) return false;
    }
    value.source = reinterpret_borrow<object>(src);
    value.convert = convert;
    return true;
  }
};

}  // namespace pybind11::detail

namespace norvalis::python {

template <typename T>
ListOf<T> ListArg<T>::upTo(std::initializer_list<size_t> limits) const {
  constexpr int depth = list_detail::Nesting<std::vector<T>>::depth;
  Py_ssize_t levels[depth];
  for (int d = 0; d < depth; ++d) {
    const auto all = static_cast<size_t>(kMaxListItems);
    const size_t limit = static_cast<size_t>(d) < limits.size() ? limits.begin()[d] : all;
    levels[d] = static_cast<Py_ssize_t>(std::min<size_t>(limit, all - 1) + 1);
  }
  ListOf<T> items;
  if (!list_detail::loadList(static_cast<std::vector<T>&>(items), source, convert, levels)) {
    throw pybind11::reference_cast_error();
  }
  return items;
}

// A read-write vector field, bound as the binding library binds any field, whose assignment
// takes a list argument.
template <typename C, typename... Options, typename T>
pybind11::class_<C, Options...>& defListField(pybind11::class_<C, Options...>& cls, const char* name,
                                              std::vector<T> C::*field) {
  pybind11::cpp_function get([field](const C& c) -> const std::vector<T>& { return c.*field; },
                             pybind11::is_method(cls));
  pybind11::cpp_function set([field](C& c, const ListOf<T>& value) { c.*field = value; }, pybind11::is_method(cls));
  return cls.def_property(name, get, set, pybind11::return_value_policy::reference_internal);
}

}  // namespace norvalis::python
