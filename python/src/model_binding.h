#pragma once

// What the model surface shares between its files: the array-list argument, the views over
// NumPy memory, the checks made before the interpreter lock is released, and the holder of
// Python-owned models.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "binding.h"
#include "lent_holds.h"
#include "list_arg.h"
#include "vekton/future.h"
#include "vekton/model.h"
#include "vekton/model_variant_handle.h"
#include "vekton/types.h"

namespace norvalis::python {

// A list of NumPy arrays of element type T (any sequence but a bare array, list_arg.h). Without
// conversion an item must already be an array of an equivalent dtype and is used as it is; with
// conversion any array-like item is cast into a new array of T.
template <typename T>
using ArrayList = ListOf<py::array_t<T, py::array::forcecast>>;
// The same as a call's argument, converted once the call knows how many arrays it can use.
template <typename T>
using ArrayListArg = ListArg<py::array_t<T, py::array::forcecast>>;

// How many items a model's calls can use from each of their lists: the most inputs and outputs
// of any variant or NPU layer (arrays, buffers, shapes, seqlens), the dimensions of an input
// shape with its batch, the three values of a seqlens entry, the cache areas, the entries of a
// tail filter (one bit each of a 32-bit mask).
struct ListBounds {
  size_t inputs = 0;
  size_t outputs = 0;
  size_t rank = 0;
  size_t seqlen = 3;
  size_t caches = 0;
  size_t filterTail = 32;
};
ListBounds listBounds(const Model& model);

// Holder of a Python-owned model: the model leaves the set of live models (whose lent
// buffers Buffer.set_buffer and the buffer calls accept) before it is destroyed.
struct ModelRelease {
  void operator()(Model* model) const;
};
using ModelHolder = std::unique_ptr<Model, ModelRelease>;

// Holder of a Python-owned variant handle, which remembers the model it came from.
struct HandleRelease {
  void operator()(ModelVariantHandle* handle) const;
};
using HandleHolder = std::unique_ptr<ModelVariantHandle, HandleRelease>;
// The model that `handle` (a Python-owned one) belongs to.
Model& modelOf(const ModelVariantHandle& handle);

// The holds on the buffers `model` (a Python-owned one) lends out. A call that works in lent
// memory without the interpreter lock holds their blocks from its lending check to its end; a
// release waits for the holds on the blocks it gives back. So no buffer goes back to the pool
// (which may free it at a dispose, or lend it to the next caller) while such a call works in it.
std::shared_ptr<LentHolds> lentHoldsOf(const Model& model);

// Whether [buffer.data, buffer.data + buffer.size) lies inside one buffer that `model`'s
// pool lends out.
bool isLentBy(Model& model, const Buffer& buffer);

// The buffer lists of one call in lent memory, in argument order.
using LentLists = std::vector<const std::vector<Buffer>*>;
// A call's holds on the buffers of `lists`, lent out by `model` (a Python-owned one), from its
// lending check to its end: ValueError for the first buffer that the model does not lend out
// ("Buffer i", counted within its list). Taken with the interpreter lock held; it may wait
// without it for a release of one of the buffers, and is then refused if that release gave the
// buffer back.
struct LentHold {
  LentHold(Model& model, const LentLists& lists);
  const std::shared_ptr<LentHolds> holds;
  LentHolds::Hold hold;
};

// The one entry of a call that works in lent buffers without the interpreter lock. With the
// lock held it holds the buffers of `lists` (LentHold: the lending refusals come first), then
// runs `check`, the call's other refusals; then it runs `call`, the library call and its status
// test, without the lock, and ends the holds as soon as `call` ends, however it ends, before it
// takes the lock back. A release of any of the buffers waits for `call`, not for the lock.
template <typename Check, typename Call>
void inLentBuffers(Model& model, const LentLists& lists, Check&& check, Call&& call) {
  LentHold lent(model, lists);
  std::forward<Check>(check)();
  withoutGil([&] {
    struct HoldEnd {
      LentHolds::Hold& hold;
      ~HoldEnd() { hold.end(); }
    } const end{lent.hold};
    std::forward<Call>(call)();
  });
}

// Refusals made while views are built (the lock may be released): std::domain_error, which
// Python sees as ValueError.
template <typename T>
void requireUsable(const py::array_t<T, py::array::forcecast>& array) {
  if (!array.writeable()) throw std::domain_error("array is not writeable");
  // A view describes a row-major block: any other layout would be read or written wrongly,
  // or beyond the array.
  if (!(array.flags() & py::array::c_style)) throw std::domain_error("array is not C-contiguous");
}

// The library's views over the arrays' own memory, in list order; nothing is copied. With
// `owners` (one libraryReference per array), each view keeps its array alive for as long as
// the library keeps the view; without, nothing is owned. Touches no Python object beyond
// reading the arrays' fields.
template <typename T>
std::vector<NDArray<T>> toNDArrayViews(const ArrayList<T>& arrays,
                                       const std::vector<std::shared_ptr<void>>* owners = nullptr) {
  std::vector<NDArray<T>> views;
  views.reserve(arrays.size());
  std::vector<int64_t> shape;
  for (size_t i = 0; i < arrays.size(); ++i) {
    const auto& array = arrays[i];
    requireUsable(array);
    const auto ndim = static_cast<size_t>(array.ndim());
    shape.assign(array.shape(), array.shape() + ndim);
    T* data = const_cast<T*>(array.data());
    if (owners != nullptr) {
      views.emplace_back((*owners)[i], data, shape);
    } else {
      views.emplace_back(data, shape);
    }
  }
  return views;
}

// Registers the inference members on `cls` (between `target_cores` and
// `get_num_model_variants`).
void bindModelInference(py::class_<Model, ModelHolder>& cls);
// Registers the two reposition members of the handle.
void bindHandleReposition(py::class_<ModelVariantHandle, HandleHolder>& cls);

}  // namespace norvalis::python
