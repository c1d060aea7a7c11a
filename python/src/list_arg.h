#pragma once

// The form of every list parameter of the module: any sequence except str and bytes.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace norvalis::python {

// A list argument of items T: any sequence except str and bytes (at every level of a nested
// list), each item converted as for std::vector<T>, under the same name in the generated
// signatures.
// - A length is read before any item is converted; more items than a signed 32-bit count holds
//   raise TypeError at once, so a lazy sequence (a range, a broadcast view) costs nothing.
// - A NumPy array of numbers or booleans is a (nested) list of numbers, one level per
//   dimension, read through its buffer; a dtype the items do not take is refused as a list of
//   those values would be (a float is never an integer). Such an array is a list of nothing
//   else, but for a list of buffers, whose items are the rows of an array of two or more
//   dimensions.
// - Where the items are arrays, a bare NumPy array is refused: walking its first axis would
//   make each row an item.
template <typename T>
struct ListOf : std::vector<T> {
  using std::vector<T>::vector;
};

// The most items a list argument takes.
inline constexpr Py_ssize_t kMaxListItems = std::numeric_limits<int32_t>::max();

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

// Reads one element of NumPy kind `kind` and size `size` at `p`.
template <typename Leaf>
bool readNumber(const char* p, char kind, Py_ssize_t size, Leaf& out) {
  auto as = [&](auto tag) {
    decltype(tag) v;
    std::memcpy(&v, p, sizeof v);
    return fromNumber(v, out);
  };
  switch (kind) {
    case 'b':
      return size == 1 && fromNumber(static_cast<uint8_t>(*p != 0), out);
    case 'i':
      return bySize<int8_t, int16_t, int32_t, int64_t>(size, as);
    case 'u':
      return bySize<uint8_t, uint16_t, uint32_t, uint64_t>(size, as);
    case 'f':
      return bySize<float, double>(size, as);
    default:
      return false;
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

template <typename V>
bool readLevel(V& out, const char* base, const Py_ssize_t* shape, const Py_ssize_t* strides, char kind,
               Py_ssize_t size) {
  if (shape[0] > kMaxListItems) tooLong(shape[0]);
  out.clear();
  out.resize(static_cast<size_t>(shape[0]));
  for (Py_ssize_t i = 0; i < shape[0]; ++i) {
    const char* p = base + i * strides[0];
    if constexpr (IsVector<typename V::value_type>::value) {
      if (!readLevel(out[static_cast<size_t>(i)], p, shape + 1, strides + 1, kind, size)) return false;
    } else {
      typename V::value_type v{};
      if (!readNumber(p, kind, size, v)) return false;
      out[static_cast<size_t>(i)] = v;
    }
  }
  return true;
}

// A NumPy array of numbers or booleans as the list V: through its buffer, with no Python object
// per item. Only for lists of numbers whose depth is the array's number of dimensions.
template <typename V>
bool loadNumbers(V& out, pybind11::handle src, bool convert) {
  using Leaf = typename Nesting<V>::Leaf;
  if constexpr (!std::is_arithmetic_v<Leaf>) {
    return false;
  } else {
    const auto array = pybind11::reinterpret_borrow<pybind11::array>(src);
    const pybind11::dtype dtype = array.dtype();
    if (array.ndim() != Nesting<V>::depth || !takesKind<Leaf>(dtype.kind(), convert)) return false;
    // All levels together: a broadcast view may be short on every axis and still hold more items
    // than a call takes.
    Py_ssize_t total = 1;
    for (pybind11::ssize_t i = 0; i < array.ndim(); ++i) {
      if (__builtin_mul_overflow(total, array.shape(i), &total) || total > kMaxListItems) tooLong(-1);
    }
    return readLevel(out, static_cast<const char*>(array.data()), array.shape(), array.strides(), dtype.kind(),
                     dtype.itemsize());
  }
}

inline bool isNumericArray(pybind11::handle src, bool& native) {
  const auto& api = pybind11::detail::npy_api::get();
  if (!api.PyArray_Check_(src.ptr())) return false;
  const pybind11::dtype dtype = pybind11::reinterpret_borrow<pybind11::array>(src).dtype();
  const char kind = dtype.kind();
  if (kind != 'b' && kind != 'i' && kind != 'u' && kind != 'f' && kind != 'c') return false;
  const char order = dtype.byteorder();
  native = order == '=' || order == '|' || (order == '<') == (PY_LITTLE_ENDIAN != 0);
  return true;
}

template <typename V>
bool loadList(V& out, pybind11::handle src, bool convert) {
  using Item = typename V::value_type;
  const Py_ssize_t n = listLength(src);
  if (n < 0) return false;
  if constexpr (IsArray<Item>::value) {
    if (pybind11::detail::npy_api::get().PyArray_Check_(src.ptr())) return false;
  }
  bool native = true;
  if (isNumericArray(src, native)) {
    // Numbers are never items of anything else, but for the rows of an array of two or more
    // dimensions, which are buffers. In a foreign byte order numbers are taken one by one below.
    if constexpr (std::is_same_v<Item, pybind11::buffer>) {
      if (pybind11::reinterpret_borrow<pybind11::array>(src).ndim() < 2) return false;
    } else if constexpr (!std::is_arithmetic_v<typename Nesting<V>::Leaf>) {
      return false;
    } else if (native) {
      return loadNumbers(out, src, convert);
    }
  }
  out.clear();
  out.reserve(static_cast<size_t>(std::min<Py_ssize_t>(n, 4096)));
  for (Py_ssize_t i = 0; i < n; ++i) {
    auto item = pybind11::reinterpret_steal<pybind11::object>(PySequence_GetItem(src.ptr(), i));
    if (!item) {
      PyErr_Clear();
      return false;
    }
    if constexpr (IsVector<Item>::value) {
      Item inner;
      if (!loadList(inner, item, convert)) return false;
      out.push_back(std::move(inner));
    } else {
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

}  // namespace pybind11::detail

namespace norvalis::python {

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
