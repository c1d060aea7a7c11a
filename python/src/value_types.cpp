// Scale, CoreId, Buffer, BufferInfo and CacheInfo: plain value classes with read-write
// fields, a few derived values and the copy into a model's host buffer.

#include <pybind11/numpy.h>
#include <pybind11/operators.h>
#include <pybind11/stl.h>

#include <cstring>
#include <string>
#include <tuple>

#include "binding.h"
#include "list_arg.h"

namespace norvalis::python {

namespace {

// Stays null until setLentBufferCheck is called. While it is null, set_buffer refuses every copy
// of a nonzero size.
LentBufferCheck gLentBufferCheck = nullptr;

using Shape = std::tuple<uint32_t, uint32_t, uint32_t>;

}  // namespace

// set_buffer consults this callback on every call, so passing nullptr makes each later copy fail.
void setLentBufferCheck(LentBufferCheck check) { gLentBufferCheck = check; }

void bindScale(py::module_& m) {
  py::class_<Scale> cls(m, "Scale");
  cls.def(py::init<>());
  // The chained defs below are all registered on the same Scale class as scale_list.
  defListField(cls, "scale_list", &Scale::scale_list)
      .def_readwrite("scale", &Scale::scale)
      .def_readwrite("is_uniform", &Scale::is_uniform)
      .def("__getitem__", [](const Scale& s, int i) {
        // A uniform scale answers every index; a per-channel one only its own entries.
        if (!s.is_uniform && (i < 0 || static_cast<size_t>(i) >= s.scale_list.size())) {
          // Negative indices are not counted from the end. With three per-channel scales, index 3
          // and index -1 both raise IndexError here.
          throw py::index_error("Scale index " + std::to_string(i) + " is out of range for " +
                                std::to_string(s.scale_list.size()) + " scales");
        }
        // This line is reached for any in-range per-channel index, and for any index at all on a
        // uniform scale.
        return s[i];
      });
}

// Defining equality and less-than lets Python code compare CoreId values and sort lists of them.
void bindCoreId(py::module_& m) {
  py::class_<CoreId>(m, "CoreId")
      .def(py::init<>())
      .def_readwrite("cluster", &CoreId::cluster)
      .def_readwrite("core", &CoreId::core)
      .def(py::self == py::self)
      .def(py::self < py::self);
}

// The data pointer is not exposed to Python, so set_buffer is the only way for Python to write
// through it.
void bindBuffer(py::module_& m) {
  py::class_<Buffer>(m, "Buffer")
      .def(py::init<>())
      .def_readwrite("size", &Buffer::size)
      .def("set_buffer", [](const Buffer& b, const py::array_t<int8_t, py::array::forcecast>& arr) {
        // Copies `size` bytes from the start of the array. Every check comes first: a refused
        // call reads and writes nothing.
        if (b.size == 0) return;
        // forcecast converts the element type to int8 but does not reorder memory. The memcpy
        // below reads the bytes linearly, so a strided view is refused here.
        if (!(arr.flags() & py::array::c_style)) {
          throw py::value_error("set_buffer: the array is not C-contiguous");
        }
        // Only a shortfall is refused. For a size of 16, a 10-byte array raises, while a 20-byte
        // array is accepted and only its first 16 bytes are copied.
        if (static_cast<uint64_t>(arr.nbytes()) < b.size) {
          throw py::value_error("set_buffer: the array holds " + std::to_string(arr.nbytes()) +
                                " bytes, fewer than the buffer's size " + std::to_string(b.size));
        }
        if (b.data == nullptr) throw py::value_error("set_buffer: the Buffer has no storage");
        // Even a fully valid array is copied only when the registered check accepts this Buffer.
        if (gLentBufferCheck == nullptr || !gLentBufferCheck(b)) {
          throw py::value_error("set_buffer: the Buffer's memory is not lent out by a live model");
        }
        std::memcpy(b.data, arr.data(), b.size);
      });
}

// Each dimension group has an HWC accessor and a CHW accessor. For example, height 4, width 5 and
// channel 3 give (4, 5, 3) from shape and (3, 4, 5) from shape_chw.
void bindBufferInfo(py::module_& m) {
  py::class_<BufferInfo>(m, "BufferInfo")
      .def(py::init<>())
      .def_readwrite("original_height", &BufferInfo::original_height)
      .def_readwrite("original_width", &BufferInfo::original_width)
      .def_readwrite("original_channel", &BufferInfo::original_channel)
      .def_readwrite("reshaped_height", &BufferInfo::reshaped_height)
      .def_readwrite("reshaped_width", &BufferInfo::reshaped_width)
      .def_readwrite("reshaped_channel", &BufferInfo::reshaped_channel)
      .def_readwrite("height", &BufferInfo::height)
      .def_readwrite("width", &BufferInfo::width)
      .def_readwrite("channel", &BufferInfo::channel)
      .def_readwrite("max_height", &BufferInfo::max_height)
      .def_readwrite("max_width", &BufferInfo::max_width)
      .def_readwrite("max_channel", &BufferInfo::max_channel)
      .def_readwrite("max_cache_size", &BufferInfo::max_cache_size)
      .def("original_size", &BufferInfo::original_size)
      .def("reshaped_size", &BufferInfo::reshaped_size)
      .def("size", &BufferInfo::size)
      .def("original_shape",
           [](const BufferInfo& i) { return Shape{i.original_height, i.original_width, i.original_channel}; })
      .def("original_shape_chw",
           [](const BufferInfo& i) { return Shape{i.original_channel, i.original_height, i.original_width}; })
      .def("reshaped_shape",
           [](const BufferInfo& i) { return Shape{i.reshaped_height, i.reshaped_width, i.reshaped_channel}; })
      .def("reshaped_shape_chw",
           [](const BufferInfo& i) { return Shape{i.reshaped_channel, i.reshaped_height, i.reshaped_width}; })
      .def("shape", [](const BufferInfo& i) { return Shape{i.height, i.width, i.channel}; })
      .def("shape_chw", [](const BufferInfo& i) { return Shape{i.channel, i.height, i.width}; });
}

// CacheInfo exposes only read-write fields, with no derived values.
void bindCacheInfo(py::module_& m) {
  py::class_<CacheInfo>(m, "CacheInfo")
      .def(py::init<>())
      .def_readwrite("cache_type", &CacheInfo::cache_type)
      .def_readwrite("name", &CacheInfo::name)
      .def_readwrite("layer_hash", &CacheInfo::layer_hash)
      .def_readwrite("size", &CacheInfo::size)
      .def_readwrite("num_batches", &CacheInfo::num_batches);
}

}  // namespace norvalis::python
