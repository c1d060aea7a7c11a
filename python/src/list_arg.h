#pragma once

// The form of every list parameter of the module: a Python list or tuple.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <type_traits>
#include <utility>
#include <vector>

namespace norvalis::python {

// A list argument of items T: a list or a tuple (at every level of a nested list), each item
// converted as for std::vector<T>, under the same name in the generated signatures. Anything
// else, a NumPy array or a range included, does not match, before any item is converted: such
// a sequence would be walked item by item, and one whose items do not exist yet (a broadcast
// view, a range) costs time and memory out of all proportion to the object itself. The items
// of a list or tuple already exist.
template <typename T>
struct ListOf : std::vector<T> {
  using std::vector<T>::vector;
};

template <typename T>
struct IsStdVector : std::false_type {};
template <typename T, typename A>
struct IsStdVector<std::vector<T, A>> : std::true_type {};

// Whether `src` is a list or tuple, and so are its items where the items of V are vectors.
template <typename V>
bool isListOrTuple(pybind11::handle src) {
  if (!PyList_Check(src.ptr()) && !PyTuple_Check(src.ptr())) return false;
  if constexpr (IsStdVector<typename V::value_type>::value) {
    // Borrowed items of a list or tuple, which nothing here can change while the lock is held.
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(src.ptr());
    PyObject** items = PySequence_Fast_ITEMS(src.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (!isListOrTuple<typename V::value_type>(items[i])) return false;
    }
  }
  return true;
}

}  // namespace norvalis::python

namespace pybind11::detail {

template <typename T>
struct type_caster<norvalis::python::ListOf<T>> {
  using Vector = std::vector<T>;
  using Items = make_caster<Vector>;
  PYBIND11_TYPE_CASTER(norvalis::python::ListOf<T>, Items::name);

  bool load(handle src, bool convert) {
    if (!norvalis::python::isListOrTuple<Vector>(src)) return false;
    Items items;
    if (!items.load(src, convert)) return false;
    static_cast<Vector&>(value) = cast_op<Vector&&>(std::move(items));
    return true;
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
