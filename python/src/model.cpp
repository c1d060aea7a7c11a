// Model and ModelVariantHandle: construction, launch and dispose, queries, application
// buffers and the key-value cache. The inference members are in model_infer.cpp.
//
// Members are bound as the library declares them, so the module builds while the library's
// model families are still arriving.

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "binding.h"
#include "model_binding.h"
#include "vekton/accelerator.h"
#include "vekton/model.h"
#include "vekton/memory_pool.h"
#include "vekton/model_impl.h"
#include "vekton/model_variant_handle.h"

namespace norvalis::python {

namespace {

using Seqlens = std::vector<std::vector<int>>;
using Shapes = std::vector<std::vector<int64_t>>;

// Models owned by Python objects, for the lent-buffer look-ups. Touched with the
// interpreter lock held; the mutex keeps the look-up sound without relying on it.
std::mutex gLiveMutex;
std::vector<Model*> gLiveModels;

// The model of each Python-owned handle; the handle keeps that model alive.
std::mutex gHandleMutex;
std::map<const ModelVariantHandle*, Model*> gHandleModels;

[[maybe_unused]] HandleHolder adoptHandle(std::unique_ptr<ModelVariantHandle> handle, Model& model) {
  if (handle) {
    std::lock_guard<std::mutex> lock(gHandleMutex);
    gHandleModels[handle.get()] = &model;
  }
  return HandleHolder(handle.release());
}

ModelHolder adopt(std::unique_ptr<Model> model) {
  if (model) {
    std::lock_guard<std::mutex> lock(gLiveMutex);
    gLiveModels.push_back(model.get());
  }
  return ModelHolder(model.release());
}

bool lentByAnyLiveModel(const Buffer& buffer) {
  std::lock_guard<std::mutex> lock(gLiveMutex);
  return std::any_of(gLiveModels.begin(), gLiveModels.end(), [&](Model* m) { return isLentBy(*m, buffer); });
}

[[maybe_unused]] std::vector<py::tuple> shapesToTuples(const Shapes& shapes) {
  std::vector<py::tuple> out;
  out.reserve(shapes.size());
  for (const auto& shape : shapes) out.push_back(py::cast(shape).cast<py::tuple>());
  return out;
}

// One C-contiguous buffer of one-byte elements, copied. Anything else would load the wrong
// bytes (an element count of wider items) or read outside the exporter's memory.
[[maybe_unused]] std::vector<int8_t> cacheImageBytes(const py::buffer& element) {
  const py::buffer_info info = element.request();
  if (info.itemsize != 1) {
    throw py::value_error("load_cache_memory: a cache image must have one-byte elements, not " +
                          std::to_string(info.itemsize) + "-byte ones");
  }
  py::ssize_t expected = 1;
  for (size_t i = info.shape.size(); i-- > 0;) {
    if (info.shape[i] > 1 && info.strides[i] != expected) {
      throw py::value_error("load_cache_memory: a cache image must be C-contiguous");
    }
    expected *= info.shape[i];
  }
  const auto* first = static_cast<const int8_t*>(info.ptr);
  return std::vector<int8_t>(first, first + info.size);
}

// Latency getters: only entries of existing NPU bundles are read.
[[maybe_unused]] uint64_t latency(Model& model, int index, bool finished) {
  const int count = model.getImpl()->getNumNPUOps();
  if (index < 0 || index >= count) {
    throw py::index_error("latency index " + std::to_string(index) + " is out of range for " + std::to_string(count) +
                          " NPU bundles");
  }
  return finished ? model.getImpl()->getFinishLatency(index) : model.getImpl()->getEarlyLatency(index);
}

template <typename M>
void bindModelMembers(py::class_<M, ModelHolder>& cls) {
  cls.def(py::init([](const std::string& path) {
       return adopt(checked([&](StatusCode& status) { return M::create(path, status); }));
     }))
      .def(py::init([](const std::string& path, const ModelConfig& config) {
        return adopt(checked([&](StatusCode& status) { return M::create(path, config, status); }));
      }));
  if constexpr (requires(M& m, Accelerator& a) { m.launch(a); }) {
    cls.def("launch", [](M& m, Accelerator& acc) { throwIfFailed(m.launch(acc)); });
  }
  if constexpr (requires(M& m) { m.dispose(); }) {
    cls.def("dispose", [](M& m) { throwIfFailed(m.dispose()); });
  }
  if constexpr (requires(M& m, CoreId c) { m.isTarget(c); }) {
    cls.def("is_target", [](M& m, CoreId core) { return m.isTarget(core); });
  }
  if constexpr (requires(M& m) { m.getCoreMode(); }) {
    cls.def("get_core_mode", [](M& m) { return m.getCoreMode(); });
  }
  if constexpr (requires(M& m) { m.getTargetCores(); }) {
    cls.def_property_readonly("target_cores", [](M& m) { return m.getTargetCores(); });
  }

  bindModelInference(cls);

  if constexpr (requires(M& m) { m.getNumModelVariants(); }) {
    cls.def("get_num_model_variants", [](M& m) { return m.getNumModelVariants(); });
  }
  if constexpr (requires(M& m, StatusCode& s) { m.getModelVariantHandle(0, s); }) {
    // The handle reaches into the model: it keeps the Python model alive.
    cls.def(
        "get_model_variant_handle",
        [](M& m, int index) {
          return adoptHandle(checked([&](StatusCode& status) { return m.getModelVariantHandle(index, status); }), m);
        },
        py::keep_alive<0, 1>());
  }
  if constexpr (requires(M& m) { m.getModelInputShape(); }) {
    cls.def("get_model_input_shape", [](M& m) { return shapesToTuples(m.getModelInputShape()); });
    cls.def("get_model_output_shape", [](M& m) { return shapesToTuples(m.getModelOutputShape()); });
  }
  // Variant 0's scales, through the public query once the library has it.
  if constexpr (requires(M& m) { m.getInputScale(); }) {
    cls.def("get_input_scale", [](M& m) { return m.getInputScale(); });
    cls.def("get_output_scale", [](M& m) { return m.getOutputScale(); });
  } else {
    cls.def("get_input_scale", [](M& m) { return m.getImpl()->getInputScale(0); });
    cls.def("get_output_scale", [](M& m) { return m.getImpl()->getOutputScale(0); });
  }
  if constexpr (requires(M& m) { m.getInputBufferInfo(); }) {
    cls.def("get_input_buffer_info", [](M& m) { return m.getInputBufferInfo(); });
    cls.def("get_output_buffer_info", [](M& m) { return m.getOutputBufferInfo(); });
  }
  if constexpr (requires(M& m, const Seqlens& s) { m.acquireInputBuffer(s); }) {
    cls.def("acquire_input_buffer", [](M& m, const Seqlens& seqlens) { return m.acquireInputBuffer(seqlens); });
    cls.def("acquire_output_buffer", [](M& m, const Seqlens& seqlens) { return m.acquireOutputBuffer(seqlens); });
  }
  if constexpr (requires(M& m, std::vector<Buffer>& b) { m.releaseBuffer(b); }) {
    cls.def("release_buffer", [](M& m, std::vector<Buffer> buffers) { throwIfFailed(m.releaseBuffer(buffers)); });
  }
  if constexpr (requires(M& m) { m.getIdentifier(); }) {
    cls.def("get_identifier", [](M& m) { return static_cast<uint32_t>(m.getIdentifier()); });
  }
  if constexpr (requires(M& m) { m.getModelPath(); }) {
    cls.def("get_model_path", [](M& m) { return m.getModelPath(); });
  }
  if constexpr (requires(M& m) { m.getCacheInfos(); }) {
    cls.def("get_cache_infos", [](M& m) { return m.getCacheInfos(); });
  }
  if constexpr (requires(M& m) { m.getSchedulePolicy(); }) {
    cls.def("get_schedule_policy", [](M& m) { return m.getSchedulePolicy(); });
    cls.def("get_latency_set_policy", [](M& m) { return m.getLatencySetPolicy(); });
    cls.def("get_maintenance_policy", [](M& m) { return m.getMaintenancePolicy(); });
  }
  if constexpr (requires(M& m) { m.getLatencyConsumed(0); }) {
    cls.def("get_latency_consumed", [](M& m, int index) { return latency(m, index, false); });
    cls.def("get_latency_finished", [](M& m, int index) { return latency(m, index, true); });
  }
  if constexpr (requires(M& m, StatusCode& s, const std::vector<std::vector<int8_t>>& images,
                         const std::string& dir) {
                  m.resetCacheMemory();
                  m.dumpCacheMemory(s);
                  m.loadCacheMemory(images);
                  m.dumpCacheMemory(dir);
                  m.loadCacheMemory(dir);
                }) {
    cls.def("reset_cache_memory", [](M& m) { m.resetCacheMemory(); });
    cls.def("dump_cache_memory", [](M& m) {
      const auto images = checked([&](StatusCode& status) { return m.dumpCacheMemory(status); });
      std::vector<py::array_t<int8_t>> arrays;
      arrays.reserve(images.size());
      for (const auto& image : images) {
        py::array_t<int8_t> array(static_cast<py::ssize_t>(image.size()));
        if (!image.empty()) std::memcpy(array.mutable_data(), image.data(), image.size());
        arrays.push_back(std::move(array));
      }
      return arrays;
    });
    cls.def("load_cache_memory", [](M& m, const std::vector<py::buffer>& elements) {
      std::vector<std::vector<int8_t>> images;
      images.reserve(elements.size());
      for (const auto& element : elements) images.push_back(cacheImageBytes(element));
      throwIfFailed(m.loadCacheMemory(images));
    });
    cls.def("dump_cache_memory", [](M& m, const std::string& dir) { throwIfFailed(m.dumpCacheMemory(dir)); });
    cls.def("load_cache_memory", [](M& m, const std::string& dir) { throwIfFailed(m.loadCacheMemory(dir)); });
  }
  if constexpr (requires(M& m, StatusCode& s, const std::vector<bool>& mask) {
                  m.filterCacheTail(0, 0, mask, s);
                  m.moveCacheTail(0, 0, 0, s);
                }) {
    cls.def("filter_cache_tail", [](M& m, int cacheSize, int tailSize, const std::vector<bool>& mask) {
      return checked([&](StatusCode& status) { return m.filterCacheTail(cacheSize, tailSize, mask, status); });
    });
    cls.def("move_cache_tail", [](M& m, int numHead, int numTail, int cacheSize) {
      return checked([&](StatusCode& status) { return m.moveCacheTail(numHead, numTail, cacheSize, status); });
    });
  }
}

template <typename H>
void bindHandleMembers(py::class_<H, HandleHolder>& cls) {
  cls.def("get_variant_idx", [](H& h) { return h.getVariantIdx(); });
  if constexpr (requires(H& h) { h.getModelInputShape(); }) {
    cls.def("get_model_input_shape", [](H& h) { return shapesToTuples(h.getModelInputShape()); });
    cls.def("get_model_output_shape", [](H& h) { return shapesToTuples(h.getModelOutputShape()); });
  }
  if constexpr (requires(H& h) { h.getInputBufferInfo(); }) {
    cls.def("get_input_buffer_info", [](H& h) { return h.getInputBufferInfo(); });
    cls.def("get_output_buffer_info", [](H& h) { return h.getOutputBufferInfo(); });
  }
  if constexpr (requires(H& h) { h.getInputScale(); }) {
    cls.def("get_input_scale", [](H& h) { return h.getInputScale(); });
    cls.def("get_output_scale", [](H& h) { return h.getOutputScale(); });
  } else {
    cls.def("get_input_scale", [](H& h) { return modelOf(h).getImpl()->getInputScale(h.getVariantIdx()); });
    cls.def("get_output_scale", [](H& h) { return modelOf(h).getImpl()->getOutputScale(h.getVariantIdx()); });
  }
  if constexpr (requires(H& h, const Seqlens& s) { h.acquireInputBuffer(s); }) {
    cls.def("acquire_input_buffer", [](H& h, const Seqlens& seqlens) { return h.acquireInputBuffer(seqlens); });
    cls.def("acquire_output_buffer",
            [](H& h, const Seqlens& seqlens) { return h.acquireOutputBuffer(seqlens); });
  }
  if constexpr (requires(H& h, std::vector<Buffer>& b) { h.releaseBuffer(b); }) {
    cls.def("release_buffer",
            [](H& h, std::vector<Buffer> buffers) { throwIfFailed(h.releaseBuffer(buffers)); });
  }
  bindHandleReposition(cls);
}

}  // namespace

void ModelRelease::operator()(Model* model) const {
  {
    std::lock_guard<std::mutex> lock(gLiveMutex);
    gLiveModels.erase(std::remove(gLiveModels.begin(), gLiveModels.end(), model), gLiveModels.end());
  }
  delete model;
}

void HandleRelease::operator()(ModelVariantHandle* handle) const {
  {
    std::lock_guard<std::mutex> lock(gHandleMutex);
    gHandleModels.erase(handle);
  }
  delete handle;
}

Model& modelOf(const ModelVariantHandle& handle) {
  std::lock_guard<std::mutex> lock(gHandleMutex);
  return *gHandleModels.at(&handle);
}

bool isLentBy(Model& model, const Buffer& buffer) {
  if (buffer.data == nullptr || model.getImpl() == nullptr) return false;
  const auto inUse = model.getImpl()->getMemoryPool().buffersInUse();
  int8_t* first = buffer.data;
  auto it = inUse.upper_bound(first);
  if (it == inUse.begin()) return false;
  --it;
  const auto offset = static_cast<uint64_t>(first - it->first);
  return offset <= it->second && buffer.size <= it->second - offset;
}

void requireLentBy(Model& model, const std::vector<Buffer>& buffers) {
  for (size_t i = 0; i < buffers.size(); ++i) {
    if (!isLentBy(model, buffers[i])) {
      throw py::value_error("Buffer " + std::to_string(i) + " is not memory that this model lends out");
    }
  }
}

void bindModel(py::module_& m) {
  setLentBufferCheck(&lentByAnyLiveModel);
  py::class_<Model, ModelHolder> cls(m, "Model");
  bindModelMembers(cls);
}

void bindModelVariantHandle(py::module_& m) {
  py::class_<ModelVariantHandle, HandleHolder> cls(m, "ModelVariantHandle");
  bindHandleMembers(cls);
}

}  // namespace norvalis::python
