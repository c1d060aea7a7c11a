// Model and ModelVariantHandle: construction, launch and dispose, queries, application
// buffers and the key-value cache. The inference members are in model_infer.cpp.

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "binding.h"
#include "list_arg.h"
#include "model_binding.h"
#include "vekton/accelerator.h"
#include "vekton/model.h"
#include "vekton/accelerator/memory_pool.h"
#include "vekton/model/model_impl.h"
#include "vekton/model_variant_handle.h"

namespace norvalis::python {

namespace {

// List arguments (list_arg.h).
using SeqlensArg = ListArg<std::vector<int>>;
using Buffers = ListOf<Buffer>;
using Shapes = std::vector<std::vector<int64_t>>;

// Models owned by Python objects, for the lent-buffer look-ups, each with the holds on its lent
// buffers (lentHoldsOf). Touched with the interpreter lock held; the mutex keeps the look-up
// sound without relying on it.
struct LiveModel {
  Model* model;
  std::shared_ptr<LentHolds> holds;
};
std::mutex gLiveMutex;
std::vector<LiveModel> gLiveModels;

// The model of each Python-owned handle; the handle keeps that model alive.
std::mutex gHandleMutex;
std::map<const ModelVariantHandle*, Model*> gHandleModels;

// `launch` keeps no reference to the Accelerator's Python object: dropping its last
// reference disposes the models launched on it. A launch may wait for buffers lent out by the
// model's previous launch, so it runs without the lock as dispose does; the call's own
// reference keeps the Accelerator alive meanwhile.
void launch(Model& model, Accelerator& accelerator) {
  withoutGil([&] { throwIfFailed(model.launch(accelerator)); });
}

// Dispose waits for the launch's work and for buffers still lent out: without the lock, so that
// a holder on another thread can give them back.
void dispose(Model& model) {
  withoutGil([&] { throwIfFailed(model.dispose()); });
}

HandleHolder adoptHandle(std::unique_ptr<ModelVariantHandle> handle, Model& model) {
  if (handle) {
    std::lock_guard<std::mutex> lock(gHandleMutex);
    gHandleModels[handle.get()] = &model;
  }
  return HandleHolder(handle.release());
}

ModelHolder adopt(std::unique_ptr<Model> model) {
  if (model) {
    auto holds = std::make_shared<LentHolds>();
    std::lock_guard<std::mutex> lock(gLiveMutex);
    gLiveModels.push_back({model.get(), std::move(holds)});
  }
  return ModelHolder(model.release());
}

bool lentByAnyLiveModel(const Buffer& buffer) {
  std::lock_guard<std::mutex> lock(gLiveMutex);
  return std::any_of(gLiveModels.begin(), gLiveModels.end(),
                     [&](const LiveModel& live) { return isLentBy(*live.model, buffer); });
}

// Runs a wait of LentHolds without the interpreter lock.
const auto waitWithoutGil = [](auto&& wait) { withoutGil(wait); };

// Gives buffers back once no call works in them (giveBack). The release itself runs with the
// interpreter lock held, as the check and copy of Buffer.set_buffer do; only the wait for calls
// already working in these buffers runs without it.
template <typename Owner>
void releaseLent(Owner& owner, const Model& model, std::vector<Buffer>& buffers) {
  const std::shared_ptr<LentHolds> holds = lentHoldsOf(model);
  giveBack(*holds, buffers, waitWithoutGil, [&] { throwIfFailed(owner.releaseBuffer(buffers)); });
}

std::vector<py::tuple> shapesToTuples(const Shapes& shapes) {
  std::vector<py::tuple> out;
  out.reserve(shapes.size());
  for (const auto& shape : shapes) out.push_back(py::cast(shape).cast<py::tuple>());
  return out;
}

// One C-contiguous buffer of one-byte elements, copied. Anything else would load the wrong
// bytes (an element count of wider items) or read outside the exporter's memory.
std::vector<int8_t> cacheImageBytes(const py::buffer& element) {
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

// The seqlens that a buffer acquisition of `model` can use: one entry per input or output.
std::vector<std::vector<int>> seqlensFor(const Model& model, const SeqlensArg& seqlens) {
  const ListBounds bounds = listBounds(model);
  return seqlens.upTo({std::max(bounds.inputs, bounds.outputs), bounds.seqlen});
}

// Latency getters: only entries of existing NPU bundles are read.
uint64_t latency(Model& model, int index, bool finished) {
  const int count = model.getImpl()->getNumNPUOps();
  if (index < 0 || index >= count) {
    throw py::index_error("latency index " + std::to_string(index) + " is out of range for " + std::to_string(count) +
                          " NPU bundles");
  }
  return finished ? model.getImpl()->getFinishLatency(index) : model.getImpl()->getEarlyLatency(index);
}

void bindModelMembers(py::class_<Model, ModelHolder>& cls) {
  cls.def(py::init([](const std::string& path) {
       return adopt(checked([&](StatusCode& status) { return Model::create(path, status); }));
     }))
      .def(py::init([](const std::string& path, const ModelConfig& config) {
        return adopt(checked([&](StatusCode& status) { return Model::create(path, config, status); }));
      }))
      .def("launch", &launch)
      .def("dispose", &dispose)
      .def("is_target", &Model::isTarget)
      .def("get_core_mode", &Model::getCoreMode)
      .def_property_readonly("target_cores", &Model::getTargetCores);

  bindModelInference(cls);

  cls.def("get_num_model_variants", &Model::getNumModelVariants)
      // The handle reaches into the model: it keeps the Python model alive.
      .def(
          "get_model_variant_handle",
          [](Model& m, int index) {
            return adoptHandle(checked([&](StatusCode& status) { return m.getModelVariantHandle(index, status); }),
                               m);
          },
          py::keep_alive<0, 1>())
      .def("get_model_input_shape", [](Model& m) { return shapesToTuples(m.getModelInputShape()); })
      .def("get_model_output_shape", [](Model& m) { return shapesToTuples(m.getModelOutputShape()); })
      .def("get_input_scale", &Model::getInputScale)
      .def("get_output_scale", &Model::getOutputScale)
      .def("get_input_buffer_info", &Model::getInputBufferInfo)
      .def("get_output_buffer_info", &Model::getOutputBufferInfo)
      .def("acquire_input_buffer",
           [](Model& m, const SeqlensArg& seqlens) { return m.acquireInputBuffer(seqlensFor(m, seqlens)); })
      .def("acquire_output_buffer",
           [](Model& m, const SeqlensArg& seqlens) { return m.acquireOutputBuffer(seqlensFor(m, seqlens)); })
      .def("release_buffer", [](Model& m, Buffers buffers) { releaseLent(m, m, buffers); })
      .def("get_identifier", [](Model& m) { return static_cast<uint32_t>(m.getIdentifier()); })
      .def("get_model_path", &Model::getModelPath)
      .def("get_cache_infos", &Model::getCacheInfos)
      .def("get_schedule_policy", &Model::getSchedulePolicy)
      .def("get_latency_set_policy", &Model::getLatencySetPolicy)
      .def("get_maintenance_policy", &Model::getMaintenancePolicy)
      .def("get_latency_consumed", [](Model& m, int index) { return latency(m, index, false); })
      .def("get_latency_finished", [](Model& m, int index) { return latency(m, index, true); })
      .def("reset_cache_memory", &Model::resetCacheMemory)
      .def("dump_cache_memory",
           [](Model& m) {
             auto images = checked([&](StatusCode& status) { return m.dumpCacheMemory(status); });
             std::vector<py::array_t<int8_t>> arrays;
             arrays.reserve(images.size());
             // Each image is freed once copied: the dump is held about once, not twice.
             for (auto& image : images) {
               py::array_t<int8_t> array(static_cast<py::ssize_t>(image.size()));
               if (!image.empty()) std::memcpy(array.mutable_data(), image.data(), image.size());
               std::vector<int8_t>().swap(image);
               arrays.push_back(std::move(array));
             }
             return arrays;
           })
      .def("load_cache_memory",
           [](Model& m, const ListArg<py::buffer>& given) {
             const ListOf<py::buffer> elements = given.upTo({listBounds(m).caches});
             std::vector<std::vector<int8_t>> images;
             images.reserve(elements.size());
             for (const auto& element : elements) images.push_back(cacheImageBytes(element));
             throwIfFailed(m.loadCacheMemory(images));
           })
      .def("dump_cache_memory", [](Model& m, const std::string& dir) { throwIfFailed(m.dumpCacheMemory(dir)); })
      .def("load_cache_memory", [](Model& m, const std::string& dir) { throwIfFailed(m.loadCacheMemory(dir)); })
      .def("filter_cache_tail",
           [](Model& m, int cacheSize, int tailSize, const ListArg<bool>& given) {
             const ListOf<bool> mask = given.upTo({listBounds(m).filterTail});
             return checked([&](StatusCode& status) { return m.filterCacheTail(cacheSize, tailSize, mask, status); });
           })
      .def("move_cache_tail", [](Model& m, int numHead, int numTail, int cacheSize) {
        return checked([&](StatusCode& status) { return m.moveCacheTail(numHead, numTail, cacheSize, status); });
      });
}

void bindHandleMembers(py::class_<ModelVariantHandle, HandleHolder>& cls) {
  using H = ModelVariantHandle;
  cls.def("get_variant_idx", &H::getVariantIdx)
      .def("get_model_input_shape", [](H& h) { return shapesToTuples(h.getModelInputShape()); })
      .def("get_model_output_shape", [](H& h) { return shapesToTuples(h.getModelOutputShape()); })
      .def("get_input_buffer_info", &H::getInputBufferInfo)
      .def("get_output_buffer_info", &H::getOutputBufferInfo)
      .def("get_input_scale", &H::getInputScale)
      .def("get_output_scale", &H::getOutputScale)
      .def("acquire_input_buffer",
           [](H& h, const SeqlensArg& seqlens) { return h.acquireInputBuffer(seqlensFor(modelOf(h), seqlens)); })
      .def("acquire_output_buffer",
           [](H& h, const SeqlensArg& seqlens) { return h.acquireOutputBuffer(seqlensFor(modelOf(h), seqlens)); })
      .def("release_buffer", [](H& h, Buffers buffers) { releaseLent(h, modelOf(h), buffers); });
  bindHandleReposition(cls);
}

}  // namespace

void ModelRelease::operator()(Model* model) const {
  // Leaves the live set with the interpreter lock held, before the lock is released: a
  // set_buffer that found the model live has finished its copy, and none starts later.
  {
    std::lock_guard<std::mutex> lock(gLiveMutex);
    gLiveModels.erase(std::remove_if(gLiveModels.begin(), gLiveModels.end(),
                                     [model](const LiveModel& live) { return live.model == model; }),
                      gLiveModels.end());
  }
  // A launched model is disposed on the way.
  destroyWithoutGil([model] { delete model; });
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

std::shared_ptr<LentHolds> lentHoldsOf(const Model& model) {
  std::lock_guard<std::mutex> lock(gLiveMutex);
  for (const LiveModel& live : gLiveModels) {
    if (live.model == &model) return live.holds;
  }
  // Only Python-owned models reach the binding's calls.
  throw std::logic_error("the model is not owned by a Python object");
}

namespace {

// The block of `inUse` (a pool's lent blocks) that holds all of `buffer`, or null.
const void* blockOf(const std::map<int8_t*, uint64_t>& inUse, const Buffer& buffer) {
  if (buffer.data == nullptr) return nullptr;
  int8_t* first = buffer.data;
  auto it = inUse.upper_bound(first);
  if (it == inUse.begin()) return nullptr;
  --it;
  const auto offset = static_cast<uint64_t>(first - it->first);
  return offset <= it->second && buffer.size <= it->second - offset ? it->first : nullptr;
}

std::map<int8_t*, uint64_t> lentOut(Model& model) {
  if (model.getImpl() == nullptr) return {};
  return model.getImpl()->getMemoryPool().buffersInUse();
}

// The block of each buffer of `lists` that `model` lends out, list by list; ValueError for the
// first buffer that it does not, or whose block is in `givenBack` (given back since the call
// began).
LentHolds::Blocks lentBlocks(Model& model, const LentLists& lists, const LentHolds::Blocks& givenBack) {
  const std::map<int8_t*, uint64_t> inUse = lentOut(model);
  size_t count = 0;
  for (const std::vector<Buffer>* buffers : lists) count += buffers->size();
  LentHolds::Blocks blocks;
  blocks.reserve(count);
  for (const std::vector<Buffer>* buffers : lists) {
    for (size_t i = 0; i < buffers->size(); ++i) {
      const void* block = blockOf(inUse, (*buffers)[i]);
      if (block == nullptr || std::find(givenBack.begin(), givenBack.end(), block) != givenBack.end()) {
        throw py::value_error("Buffer " + std::to_string(i) + " is not memory that this model lends out");
      }
      blocks.push_back(block);
    }
  }
  return blocks;
}

}  // namespace

bool isLentBy(Model& model, const Buffer& buffer) { return blockOf(lentOut(model), buffer) != nullptr; }

ListBounds listBounds(const Model& model) {
  ListBounds bounds;
  const ModelImpl* impl = model.getImpl();
  if (impl == nullptr) return bounds;
  for (const auto& desc : impl->getModelDescs()) {
    bounds.inputs = std::max(bounds.inputs, desc.mModelInputShapes.size());
    bounds.outputs = std::max(bounds.outputs, desc.mModelOutputShapes.size());
    for (const auto& shape : desc.mModelInputShapes) bounds.rank = std::max(bounds.rank, shape.size() + 1);
  }
  for (const auto& op : impl->getNPUOpDescs()) {
    bounds.inputs = std::max(bounds.inputs, op.mInputReposInfos.size());
    bounds.outputs = std::max(bounds.outputs, op.mOutputReposInfos.size());
  }
  bounds.caches = impl->getCacheRecords().size();
  return bounds;
}

LentHold::LentHold(Model& model, const LentLists& lists)
    : holds(lentHoldsOf(model)),
      hold(*holds, [&](const LentHolds::Blocks& givenBack) { return lentBlocks(model, lists, givenBack); },
           waitWithoutGil) {}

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
