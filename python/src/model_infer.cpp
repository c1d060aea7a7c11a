// The inference members of Model and the reposition members of ModelVariantHandle: NumPy
// arrays cross as views over their own memory, the library call runs without the
// interpreter lock, results come back as NDArrayFloat / NDArrayInt8 or futures.

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "binding.h"
#include "model_binding.h"
#include "vekton/future.h"
#include "vekton/layout/reposition.h"
#include "vekton/model.h"
#include "vekton/model_variant_handle.h"

namespace norvalis::python {

namespace {

using Seqlens = std::vector<std::vector<int>>;
// List arguments (list_arg.h).
using SeqlensArg = ListArg<std::vector<int>>;
using ShapesArg = ListArg<std::vector<int64_t>>;
using Buffers = ListArg<Buffer>;
using BufferLists = ListArg<std::vector<Buffer>>;

std::string shapeText(const std::vector<int64_t>& shape) {
  std::string text = "(";
  for (size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
  return text + (shape.size() == 1 ? ",)" : ")");
}

// In/out forms: the library resizes the list to the model's outputs (arrays past them are left
// as they were) and either writes each output through its view or puts an array of its own in
// its place, which the caller never sees. An output that did not land in a caller's array is
// refused rather than passed off as success; the message names what was written.
template <typename T>
void requireLanded(const ArrayList<T>& given, const std::vector<NDArray<T>>& out) {
  std::vector<size_t> landed;
  size_t missed = out.size();
  for (size_t i = 0; i < out.size(); ++i) {
    if (i < given.size() && out[i].data() == given[i].data()) {
      landed.push_back(i);
    } else if (missed == out.size()) {
      missed = i;
    }
  }
  if (missed == out.size()) return;
  std::string what;
  if (missed >= given.size()) {
    what = "the model has " + std::to_string(out.size()) + " outputs but " + std::to_string(given.size()) +
           " output arrays were given";
  } else {
    const std::vector<int64_t> shape(given[missed].shape(), given[missed].shape() + given[missed].ndim());
    what = shape == out[missed].shape()
               ? "output " + std::to_string(missed) + " was not written into the given array of shape " +
                     shapeText(shape) + ": the model gives it in storage of its own"
               : "output " + std::to_string(missed) + " of shape " + shapeText(out[missed].shape()) +
                     " cannot be written into the given array of shape " + shapeText(shape);
  }
  if (landed.empty()) {
    what += "; no result was written";
  } else {
    what += landed.size() == 1 ? "; only output " : "; only outputs ";
    for (size_t k = 0; k < landed.size(); ++k) what += (k ? ", " : "") + std::to_string(landed[k]);
    what += landed.size() == 1 ? " was written into its array" : " were written into their arrays";
  }
  throw std::domain_error(what);
}

// The arrays of a list that `model` can use as its inputs or outputs (list_arg.h).
template <typename T>
ArrayList<T> inputsOf(const Model& model, const ArrayListArg<T>& arrays) {
  return arrays.upTo({listBounds(model).inputs});
}
template <typename T>
ArrayList<T> outputsOf(const Model& model, const ArrayListArg<T>& arrays) {
  return arrays.upTo({listBounds(model).outputs});
}

template <typename T, typename Call>
void inferInOut(const ArrayList<T>& in, const ArrayList<T>& out, Call call) {
  withoutGil([&] {
    const std::vector<NDArray<T>> inViews = toNDArrayViews(in);
    std::vector<NDArray<T>> outViews = toNDArrayViews(out);
    throwIfFailed(call(inViews, outViews));
    requireLanded(out, outViews);
  });
}

template <typename T, typename Call>
auto inferReturning(const ArrayList<T>& in, Call call) {
  return withoutGil([&] {
    const std::vector<NDArray<T>> views = toNDArrayViews(in);
    return checked([&](StatusCode& status) { return call(views, status); });
  });
}

// The job reads its inputs after the call has returned, possibly after its future has answered
// (a dispose answers queued jobs at once, then still converts them). So each view owns a
// reference to its array (converted temporaries included), which the library drops once the
// job's inputs are converted.
template <typename T, typename Call>
auto inferAsync(const ArrayList<T>& in, Call call) {
  std::vector<std::shared_ptr<void>> owners;
  owners.reserve(in.size());
  for (const auto& array : in) owners.push_back(libraryReference(array));
  return withoutGil([&] {
    const std::vector<NDArray<T>> views = toNDArrayViews(in, &owners);
    owners.clear();
    return checked([&](StatusCode& status) { return call(views, status); });
  });
}

// Reposition reads or writes, per array, the values of one item of its tensor (the library's
// own count). Arrays that hold fewer are refused before anything runs; counts the library
// cannot size, and list-count mismatches, are the library's to report.
void requireExtents(const ArrayList<float>& arrays, const std::vector<BufferInfo>& infos,
                                     const Seqlens& seqlens, const char* what) {
  const std::vector<int> noSeqLen{1, 1, 1};
  const size_t n = std::min(arrays.size(), infos.size());
  for (size_t i = 0; i < n; ++i) {
    if (!seqlens.empty() && (i >= seqlens.size() || seqlens[i].size() != 3)) continue;
    const int64_t need = userElementCount(infos[i], seqlens.empty() ? noSeqLen : seqlens[i]);
    const auto have = static_cast<int64_t>(arrays[i].size());
    if (need >= 0 && have < need) {
      throw py::value_error(std::string(what) + " array " + std::to_string(i) + " holds " + std::to_string(have) +
                            " values, fewer than the " + std::to_string(need) + " of the model's " + what);
    }
  }
}

std::vector<float*> dataPointers(const ArrayList<float>& arrays) {
  std::vector<float*> pointers;
  pointers.reserve(arrays.size());
  for (const auto& array : arrays) {
    requireUsable(array);
    pointers.push_back(const_cast<float*>(array.data()));
  }
  return pointers;
}

// Reposition of `owner` (a Model or a handle) over the buffer infos of its variant, in the
// buffers held for it (inLentBuffers): lending is refused first, then sizes.
template <typename O>
void repositionInputs(O& owner, Model& model, const ArrayList<float>& input, std::vector<Buffer> buffers,
                      const Seqlens& seqlens) {
  inLentBuffers(
      model, {&buffers}, [&] { requireExtents(input, owner.getInputBufferInfo(), seqlens, "input"); },
      [&] {
        const std::vector<float*> pointers = dataPointers(input);
        throwIfFailed(owner.repositionInputs(pointers, buffers, seqlens));
      });
}

template <typename O>
void repositionOutputs(O& owner, Model& model, std::vector<Buffer> buffers, const ArrayList<float>& output,
                       const Seqlens& seqlens) {
  inLentBuffers(
      model, {&buffers}, [&] { requireExtents(output, owner.getOutputBufferInfo(), seqlens, "output"); },
      [&] {
        std::vector<float*> pointers = dataPointers(output);
        throwIfFailed(owner.repositionOutputs(buffers, pointers, seqlens));
      });
}

// The buffer lists of nested buffer arguments, in argument order.
LentLists listsOf(std::initializer_list<const std::vector<std::vector<Buffer>>*> arguments) {
  LentLists lists;
  for (const auto* nested : arguments) {
    for (const auto& list : *nested) lists.push_back(&list);
  }
  return lists;
}

void bindInference(py::class_<Model, ModelHolder>& cls) {
  using M = Model;
  using F32 = ArrayListArg<float>;
  using I8 = ArrayListArg<int8_t>;
  // Named arguments never convert: the overload is chosen by the kinds and dtypes given.
  const auto in = py::arg("in").noconvert();
  const auto out = py::arg("out").noconvert();
  const auto arr = py::arg("arr").noconvert();
  const auto cacheSize = py::arg("cache_size").noconvert() = 0u;

  // Synchronous inference.
  {
    cls.def(
        "infer",
        [](M& m, const F32& i, const F32& o, uint32_t c) {
          inferInOut(inputsOf(m, i), outputsOf(m, o), [&](const auto& iv, auto& ov) { return m.infer(iv, ov, c); });
        },
        in, out, cacheSize);
    cls.def(
        "infer_chw",
        [](M& m, const F32& i, const F32& o, uint32_t c) {
          inferInOut(inputsOf(m, i), outputsOf(m, o), [&](const auto& iv, auto& ov) { return m.inferCHW(iv, ov, c); });
        },
        in, out, cacheSize);
    cls.def(
        "infer",
        [](M& m, const F32& a, uint32_t c) {
          return inferReturning(inputsOf(m, a), [&](const auto& v, StatusCode& s) { return m.infer(v, c, s); });
        },
        arr, cacheSize);
    cls.def(
        "infer_chw",
        [](M& m, const F32& a, uint32_t c) {
          return inferReturning(inputsOf(m, a), [&](const auto& v, StatusCode& s) { return m.inferCHW(v, c, s); });
        },
        arr, cacheSize);
    cls.def(
        "infer",
        [](M& m, const I8& i, const I8& o, uint32_t c) {
          inferInOut(inputsOf(m, i), outputsOf(m, o), [&](const auto& iv, auto& ov) { return m.infer(iv, ov, c); });
        },
        in, out, cacheSize);
    cls.def(
        "infer_chw",
        [](M& m, const I8& i, const I8& o, uint32_t c) {
          inferInOut(inputsOf(m, i), outputsOf(m, o), [&](const auto& iv, auto& ov) { return m.inferCHW(iv, ov, c); });
        },
        in, out, cacheSize);
    cls.def(
        "infer",
        [](M& m, const I8& a, uint32_t c) {
          return inferReturning(inputsOf(m, a), [&](const auto& v, StatusCode& s) { return m.infer(v, c, s); });
        },
        arr, cacheSize);
    cls.def(
        "infer_chw",
        [](M& m, const I8& a, uint32_t c) {
          return inferReturning(inputsOf(m, a), [&](const auto& v, StatusCode& s) { return m.inferCHW(v, c, s); });
        },
        arr, cacheSize);
    cls.def(
        "infer_to_float",
        [](M& m, const I8& a, uint32_t c) {
          return inferReturning(inputsOf(m, a), [&](const auto& v, StatusCode& s) { return m.inferToFloat(v, c, s); });
        },
        arr, cacheSize);
    cls.def(
        "infer_chw_to_float",
        [](M& m, const I8& a, uint32_t c) {
          return inferReturning(inputsOf(m, a),
                                [&](const auto& v, StatusCode& s) { return m.inferCHWToFloat(v, c, s); });
        },
        arr, cacheSize);
  }

  // Buffer inference and speed runs over the model's own buffers.
  {
    cls.def("infer_buffer", [](M& m, const Buffers& inputs, const Buffers& outputs, const ShapesArg& given,
                               uint32_t c) {
      const ListBounds b = listBounds(m);
      const ListOf<Buffer> i = inputs.upTo({b.inputs});
      ListOf<Buffer> o = outputs.upTo({b.outputs});
      const ListOf<std::vector<int64_t>> shapes = given.upTo({b.inputs, b.rank});
      // The run reads the inputs and writes the outputs: it holds both.
      inLentBuffers(m, {&i, &o}, [] {}, [&] { throwIfFailed(m.inferBuffer(i, o, shapes, c)); });
    });
    cls.def("infer_buffer", [](M& m, const BufferLists& inputs, const BufferLists& outputs, const ShapesArg& given,
                               uint32_t c) {
      const ListBounds b = listBounds(m);
      const ListOf<std::vector<Buffer>> i = inputs.upTo({b.inputs});
      ListOf<std::vector<Buffer>> o = outputs.upTo({b.outputs});
      const ListOf<std::vector<int64_t>> shapes = given.upTo({b.inputs, b.rank});
      inLentBuffers(m, listsOf({&i, &o}), [] {}, [&] { throwIfFailed(m.inferBuffer(i, o, shapes, c)); });
    });
    cls.def("infer_speedrun", [](M& m) { withoutGil([&] { throwIfFailed(m.inferSpeedrun(0)); }); });
  }

  // Asynchronous inference.
  {
    // The future keeps the model alive.
    const auto keepModel = py::keep_alive<0, 1>();
    cls.def(
        "infer_async",
        [](M& m, const F32& a) {
          return inferAsync(inputsOf(m, a), [&](const auto& v, StatusCode& s) { return m.inferAsync(v, s); });
        },
        keepModel);
    cls.def(
        "infer_async_chw",
        [](M& m, const F32& a) {
          return inferAsync(inputsOf(m, a), [&](const auto& v, StatusCode& s) { return m.inferAsyncCHW(v, s); });
        },
        keepModel);
    cls.def(
        "infer_async",
        [](M& m, const I8& a) {
          return inferAsync(inputsOf(m, a), [&](const auto& v, StatusCode& s) { return m.inferAsync(v, s); });
        },
        keepModel);
    cls.def(
        "infer_async_chw",
        [](M& m, const I8& a) {
          return inferAsync(inputsOf(m, a), [&](const auto& v, StatusCode& s) { return m.inferAsyncCHW(v, s); });
        },
        keepModel);
    cls.def(
        "infer_async_to_float",
        [](M& m, const I8& a) {
          return inferAsync(inputsOf(m, a), [&](const auto& v, StatusCode& s) { return m.inferAsyncToFloat(v, s); });
        },
        keepModel);
    cls.def(
        "infer_async_chw_to_float",
        [](M& m, const I8& a) {
          return inferAsync(inputsOf(m, a), [&](const auto& v, StatusCode& s) { return m.inferAsyncCHWToFloat(v, s); });
        },
        keepModel);
  }

  // Reposition into and out of the model's own buffers.
  {
    cls.def(
        "reposition_inputs",
        [](M& m, const F32& input, const Buffers& buffers, const SeqlensArg& seqlens) {
          const ListBounds b = listBounds(m);
          repositionInputs(m, m, input.upTo({b.inputs}), buffers.upTo({b.inputs}), seqlens.upTo({b.inputs, b.seqlen}));
        },
        py::arg("input").noconvert(), py::arg("input_buf").noconvert(),
        py::arg("seqlens").noconvert() = Seqlens{});
    cls.def(
        "reposition_outputs",
        [](M& m, const Buffers& buffers, const F32& output, const SeqlensArg& seqlens) {
          const ListBounds b = listBounds(m);
          repositionOutputs(m, m, buffers.upTo({b.outputs}), output.upTo({b.outputs}),
                            seqlens.upTo({b.outputs, b.seqlen}));
        },
        py::arg("output_buf").noconvert(), py::arg("output").noconvert(),
        py::arg("seqlens").noconvert() = Seqlens{});
  }
}

}  // namespace

void bindModelInference(py::class_<Model, ModelHolder>& cls) { bindInference(cls); }
void bindHandleReposition(py::class_<ModelVariantHandle, HandleHolder>& cls) {
  using H = ModelVariantHandle;
  cls.def(
      "reposition_inputs",
      [](H& h, const ArrayListArg<float>& input, const Buffers& buffers, const SeqlensArg& seqlens) {
        const ListBounds b = listBounds(modelOf(h));
        repositionInputs(h, modelOf(h), input.upTo({b.inputs}), buffers.upTo({b.inputs}),
                         seqlens.upTo({b.inputs, b.seqlen}));
      },
      py::arg("input").noconvert(), py::arg("input_buf").noconvert(), py::arg("seqlens").noconvert() = Seqlens{});
  cls.def(
      "reposition_outputs",
      [](H& h, const Buffers& buffers, const ArrayListArg<float>& output, const SeqlensArg& seqlens) {
        const ListBounds b = listBounds(modelOf(h));
        repositionOutputs(h, modelOf(h), buffers.upTo({b.outputs}), output.upTo({b.outputs}),
                          seqlens.upTo({b.outputs, b.seqlen}));
      },
      py::arg("output_buf").noconvert(), py::arg("output").noconvert(),
      py::arg("seqlens").noconvert() = Seqlens{});
}

}  // namespace norvalis::python
