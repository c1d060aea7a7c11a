/*
 * Tests the conversion between batched user tensors and per-item NPU buffers. tensorToBuffers must
 * give each buffer exactly what repositionInput writes for that batch item alone, and
 * buffersToTensor must bring the values back. Buffers sit on canary-filled Guarded memory, so
 * refusal cases can show nothing was written and successes can show no guard byte changed. Records
 * come from the fixtures' record helper over small geometries. Error text is checked through
 * errorsOf or a LogCapture, and one test reads a trace file to check the order of each call's
 * begin and end events.
 */
#include "vekton/layout/buffer_tensor_conversion.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>

#include "basekit/tracer.h"
#include "device/trace_file.h"
#include "layout/reposition/fixtures.h"
#include "support/log_capture.h"
#include "tessark/indexing.h"
#include "vekton/layout/reposition.h"

namespace norvalis {
namespace {

using namespace norvalis::testing;
using tessark::ScalarType;
using tessark::Tensor;
using DT = kvf::DataType;

// Builds a contiguous tensor and fills it from a fixed-seed generator with whole values in
// -100..100, so float32 and int8 hold the same numbers and every call with the same shape and type
// gives the same data; other scalar types get no writes.
Tensor tensorOf(std::vector<int64_t> shape, ScalarType type) {
  Tensor t(shape.data(), static_cast<int>(shape.size()), type);
  auto* bytes = static_cast<uint8_t*>(t.data());
  std::mt19937 rng(3);
  const int64_t n = t.numel();
  for (int64_t i = 0; i < n; ++i) {
    if (type == ScalarType::float32) {
      // rng() % 201 is 0..200, and subtracting 100 after the int cast gives -100..100, all exact
      // in float.
      static_cast<float*>(t.data())[i] = static_cast<float>(static_cast<int>(rng() % 201) - 100);
    } else if (type == ScalarType::int8) {
      // The unsigned subtraction may wrap, but the cast keeps the low byte, which read as int8 is
      // the same -100..100 value.
      bytes[i] = static_cast<uint8_t>(rng() % 201 - 100);
    }
  }
  return t;
}

// NPU buffers over canary-filled memory.
struct Buffers {
  // mem owns the guarded storage and list holds the Buffer views handed to the conversions, so
  // list[i] always describes mem[i]; the unique_ptr keeps each block in place while mem grows.
  Buffers(size_t n, size_t bytes) {
    for (size_t i = 0; i < n; ++i) {
      mem.push_back(std::make_unique<Guarded<int8_t>>(bytes));
      list.push_back(Buffer{mem.back()->data(), bytes});
    }
  }
  // True only if every element byte and every guard byte of every buffer still holds the canary;
  // refusal tests use it to show a conversion wrote nothing.
  bool untouched() const {
    for (const auto& m : mem)
      if (!m->allCanary() || !m->guardsIntact()) return false;
    return true;
  }
  // Snapshot of each buffer's element bytes, used to compare two conversions buffer by buffer.
  std::vector<std::vector<int8_t>> contents() const {
    std::vector<std::vector<int8_t>> v;
    for (const auto& m : mem) v.push_back(m->values());
    return v;
  }
  std::vector<std::unique_ptr<Guarded<int8_t>>> mem;
  std::vector<Buffer> list;
};

// Channel blocks of two channels over a PE of four: 12 user elements, 24 NPU bytes.
const BufferInfo kGeometry = geometry(2, 3, 2, 2, 3, 2, 2, 3, 4);

TEST(TensorToBuffers, ConvertsEveryBatchItem) {
  for (ScalarType type : {ScalarType::float32, ScalarType::int8}) {
    for (MemoryFormat format : {MemoryFormat::HWC, MemoryFormat::CHW}) {
      // type * 10 + format gives each of the four combinations its own label in failure output.
      SCOPED_TRACE(static_cast<int>(type) * 10 + static_cast<int>(format));
      const ReposInfo in = record(kGeometry, 4, true, DT::Int8);
      // Batch of 2 items of 12 elements each, laid out to match the chosen format.
      const Tensor t = tensorOf(format == MemoryFormat::HWC ? std::vector<int64_t>{2, 2, 3, 2}
                                                            : std::vector<int64_t>{2, 2, 2, 3},
                                type);
      // One 24-byte buffer per batch item, the NPU size of kGeometry.
      Buffers b(2, 24);
      ASSERT_EQ(tensorToBuffers(b.list, t, "in", in, format, {1, 1, 1}), StatusCode::OK);
      for (size_t i = 0; i < 2; ++i) {
        Guarded<int8_t> want(24);
        if (type == ScalarType::float32) {
          // The expected bytes for item i come from converting that item alone, starting i * 12
          // elements into the tensor's data.
          ASSERT_EQ(repositionInput(static_cast<void*>(want.data()), static_cast<const float*>(t.data()) + i * 12, in,
                                    format, {1, 1, 1}),
                    StatusCode::OK);
        } else {
          ASSERT_EQ(repositionInput(want.data(), static_cast<const int8_t*>(t.data()) + i * 12, in, format, {1, 1, 1}),
                    StatusCode::OK);
        }
        EXPECT_EQ(b.mem[i]->values(), want.values()) << "item " << i;
        EXPECT_TRUE(b.mem[i]->guardsIntact());
      }

      // And back: the tensor's values return.
      const ReposInfo out = record(kGeometry, 4, false, DT::Int8);
      // tensorOf with the same shape and type would already equal t, so every byte is overwritten
      // next; only what buffersToTensor writes can make the comparison pass.
      Tensor back = tensorOf(t.shape(), type);
      std::memset(back.data(), 0x5a, static_cast<size_t>(back.numel()) * back.itemsize());
      ASSERT_EQ(buffersToTensor(back, b.list, "out", out, format, {1, 1, 1}), StatusCode::OK);
      // Compares the whole tensor byte for byte, numel times itemsize.
      EXPECT_EQ(std::memcmp(back.data(), t.data(), static_cast<size_t>(t.numel()) * t.itemsize()), 0);
    }
  }
}

TEST(TensorToBuffers, StridedTensorGivesTheBytesOfItsContiguousCopy) {
  const ReposInfo in = record(kGeometry, 4, true, DT::Int8);
  for (ScalarType type : {ScalarType::float32, ScalarType::int8}) {
    // (2, 3, 2, 2) storage seen as (2, 2, 3, 2): height and width swapped.
    const Tensor base = tensorOf({2, 3, 2, 2}, type);
    // Swaps axes 1 and 2, so the view's height and width walk the storage out of order.
    const int64_t dims[] = {0, 2, 1, 3};
    const Tensor strided = base.permute(dims, 4);
    // Makes sure the test really feeds a non-contiguous tensor rather than one that happens to be
    // dense.
    ASSERT_FALSE(strided.isContiguous());
    // The clone is the dense reference whose buffers the strided view must reproduce.
    const Tensor compact = strided.clone();
    Buffers a(2, 24), b(2, 24);
    ASSERT_EQ(tensorToBuffers(a.list, strided, "in", in, MemoryFormat::HWC, {1, 1, 1}), StatusCode::OK);
    ASSERT_EQ(tensorToBuffers(b.list, compact, "in", in, MemoryFormat::HWC, {1, 1, 1}), StatusCode::OK);
    EXPECT_EQ(a.contents(), b.contents());

    // A view that starts inside its storage: the second and third item of three.
    const Tensor three = tensorOf({3, 2, 3, 2}, type);
    const tessark::TensorIndex from1 = tessark::TensorIndex::slice(1, -1);
    // A single index applies to the first dimension only.
    const Tensor tail = three.index(&from1, size_t{1});
    ASSERT_NE(tail.offset(), 0);
    ASSERT_EQ(tail.shape()[0], 2);
    Buffers c(2, 24), d(2, 24);
    ASSERT_EQ(tensorToBuffers(c.list, tail, "in", in, MemoryFormat::HWC, {1, 1, 1}), StatusCode::OK);
    // Converting the clone gives the reference for a view whose data does not start at the
    // storage's beginning.
    ASSERT_EQ(tensorToBuffers(d.list, tail.clone(), "in", in, MemoryFormat::HWC, {1, 1, 1}), StatusCode::OK);
    EXPECT_EQ(c.contents(), d.contents());
  }
}

TEST(TensorToBuffers, RefusesTensorsThatDoNotFit) {
  const ReposInfo in = record(kGeometry, 4, true, DT::Int8);
  struct Case {
    const char* name;
    Tensor tensor;
    size_t buffers;
    std::vector<int> seqlen;
    StatusCode status;
    std::vector<std::string> errors;
  };
  // A zero-dimension tensor still needs a shape pointer; its value is never read as a dimension.
  const int64_t none = 0;
  // The expected counts follow 12 elements per item times the batch of 2 times the seqlen product:
  // 24 for {1, 1, 1} and 48 for {2, 1, 1}, against the tensor's totals of 20 and 24. With three
  // extents of 2^30 the product is 2^90, which the expected message reports as -1.
  const Case cases[] = {
      {"batch", tensorOf({3, 2, 3, 2}, ScalarType::float32), 2, {1, 1, 1}, StatusCode::Model_ShapeMismatched,
       {"Batch size does not match, 2 vs. 3"}},
      // The batch fits, the items do not: far fewer elements than the record reads.
      {"extent", tensorOf({2, 10}, ScalarType::float32), 2, {1, 1, 1}, StatusCode::Model_ShapeMismatched,
       {"Element count of \"in\" does not match, 24 vs. 20"}},
      {"extent with sequence", tensorOf({2, 2, 3, 2}, ScalarType::int8), 2, {2, 1, 1},
       StatusCode::Model_ShapeMismatched, {"Element count of \"in\" does not match, 48 vs. 24"}},
      {"extents beyond 63 bits", tensorOf({2, 2, 3, 2}, ScalarType::int8), 2, {1 << 30, 1 << 30, 1 << 30},
       StatusCode::Model_ShapeMismatched, {"Element count of \"in\" does not match, -1 vs. 24"}},
      {"no dimensions", Tensor(&none, 0, ScalarType::float32), 1, {1, 1, 1}, StatusCode::Model_ShapeMismatched,
       {"Tensor \"in\" has no batch dimension"}},
      {"float64", tensorOf({2, 2, 3, 2}, ScalarType::float64), 2, {1, 1, 1}, StatusCode::Model_DtypeMismatched,
       {"\"in\": unexpected dtype, 6"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // 64-byte buffers are larger than any case needs, so only the condition under test can cause
    // the refusal, and untouched() then shows no partial write.
    Buffers b(c.buffers, 64);
    EXPECT_EQ(errorsOf([&] { EXPECT_EQ(tensorToBuffers(b.list, c.tensor, "in", in, MemoryFormat::HWC, c.seqlen),
                                       c.status); }),
              c.errors);
    EXPECT_TRUE(b.untouched());
  }
  Buffers b(2, 64);
  // A buffer without memory is refused as an internal error that names its index, and nothing else
  // is logged.
  b.list[1].data = nullptr;
  EXPECT_EQ(errorsOf([&] {
              EXPECT_EQ(tensorToBuffers(b.list, tensorOf({2, 2, 3, 2}, ScalarType::int8), "in", in,
                                        MemoryFormat::HWC, {1, 1, 1}),
                        StatusCode::InternalError);
            }),
            std::vector<std::string>{"Buffer 1 of \"in\" has no memory"});
  // The layout step refuses an NPU type it has no routine for.
  const ReposInfo u8 = record(kGeometry, 4, true, DT::Uint8);
  // An input record with a Uint8 NPU type is refused, and neither buffer is written.
  Buffers u(2, 64);
  EXPECT_EQ(tensorToBuffers(u.list, tensorOf({2, 2, 3, 2}, ScalarType::float32), "in", u8, MemoryFormat::HWC,
                            {1, 1, 1}),
            StatusCode::Model_InvalidNPUDtype);
  EXPECT_TRUE(u.untouched());
  // No buffers and no items: nothing to do.
  EXPECT_EQ(tensorToBuffers({}, tensorOf({0, 2, 3, 2}, ScalarType::float32), "in", in, MemoryFormat::HWC, {1, 1, 1}),
            StatusCode::OK);
}

TEST(BuffersToTensor, ChecksTheShapeAgainstTheRecord) {
  // An 8 x 8 x 16 geometry with pe 16, identical in original, reshaped and NPU form.
  ReposInfo out = record(geometry(8, 8, 16, 8, 8, 16, 8, 8, 16), 16, false, DT::Int8);
  Buffers b(1, 1024 * 2);
  struct Case {
    std::vector<int64_t> shape;
    MemoryFormat format;
    std::vector<int> seqlen;
    bool fits;
  };
  // (16, 8, 8) is accepted only when declared CHW, the seqlen {2, 1, 1} case asks for height 16,
  // and format 2 is neither known format.
  const Case cases[] = {
      {{1, 8, 8, 16}, MemoryFormat::HWC, {1, 1, 1}, true},
      {{1, 16, 8, 8}, MemoryFormat::HWC, {1, 1, 1}, false},
      {{1, 16, 8, 8}, MemoryFormat::CHW, {1, 1, 1}, true},
      {{1, 16, 8, 16}, MemoryFormat::HWC, {2, 1, 1}, false},  // maximum height 0
      {{1, 8, 8, 16}, static_cast<MemoryFormat>(2), {1, 1, 1}, false},
  };
  for (const Case& c : cases) {
    Tensor t = tensorOf(c.shape, ScalarType::float32);
    const auto errors = errorsOf([&] {
      EXPECT_EQ(buffersToTensor(t, b.list, "out", out, c.format, c.seqlen),
                c.fits ? StatusCode::OK : StatusCode::Model_ShapeMismatched);
    });
    if (c.fits) {
      EXPECT_TRUE(errors.empty());
    } else {
      // The message lists the tensor's three non-batch dimensions, the record's original shape and
      // the format as an integer.
      EXPECT_EQ(errors, std::vector<std::string>{fmt::format(
                            "Shape of \"out\" is neither HWC nor CHW. ([{}, {}, {}] vs. [8, 8, 16]) or mismatch with "
                            "input's memory format, {}.",
                            c.shape[1], c.shape[2], c.shape[3], static_cast<int>(c.format))});
    }
  }
  // With a maximum height a multiple of the height fits.
  out.buffer_info.max_height = 16;
  // With max_height 16, height 16 (8 times the seqlen of 2) is accepted.
  Tensor tall = tensorOf({1, 16, 8, 16}, ScalarType::float32);
  EXPECT_EQ(buffersToTensor(tall, b.list, "out", out, MemoryFormat::HWC, {2, 1, 1}), StatusCode::OK);
  // Height 12 with the same setup is refused with a single error.
  Tensor odd = tensorOf({1, 12, 8, 16}, ScalarType::float32);
  EXPECT_EQ(errorsOf([&] {
              EXPECT_EQ(buffersToTensor(odd, b.list, "out", out, MemoryFormat::HWC, {2, 1, 1}),
                        StatusCode::Model_ShapeMismatched);
            }).size(),
            1u);
}

// A rank-2 tensor gets an info message and is written channel first, even when HWC is requested.
TEST(BuffersToTensor, WritesOtherRanksAsChannelPlanes) {
  const ReposInfo out = record(geometry(1, 8, 16, 1, 8, 16, 1, 8, 16), 16, false, DT::Int8);
  Buffers b(1, 128);
  for (int i = 0; i < 128; ++i) b.mem[0]->data()[i] = static_cast<int8_t>(i % 100);  // pixel p, channel c at 16p + c
  Tensor t = tensorOf({8, 16}, ScalarType::int8);
  LogCapture log;
  ASSERT_EQ(buffersToTensor(t, b.list, "out", out, MemoryFormat::HWC, {1, 1, 1}), StatusCode::OK);
  // The rank notice is logged at info level only; no error is logged.
  EXPECT_EQ(log.texts(spdlog::level::info),
            std::vector<std::string>{"Ndim of \"out\" is not 4. Assume mem_fmt is channel first."});
  EXPECT_TRUE(log.texts(spdlog::level::err).empty());
  const auto* v = static_cast<const int8_t*>(t.data());
  // Element (c, p) comes from buffer byte 16p + c; for c = 1, p = 2 that is v[10] == 33.
  for (int c = 0; c < 16; ++c)
    for (int p = 0; p < 8; ++p) EXPECT_EQ(v[c * 8 + p], (16 * p + c) % 100);
}

TEST(BuffersToTensor, RefusesTensorsThatCannotHoldTheData) {
  const ReposInfo out = record(geometry(1, 8, 16, 1, 8, 16, 1, 8, 16), 16, false, DT::Int8);
  const std::string rank = "Ndim of \"out\" is not 4. Assume mem_fmt is channel first.";
  const std::string batch = "Buf batch size is not 1, even though tensor shape has no batch dim";
  struct Case {
    const char* name;
    Tensor tensor;
    size_t buffers;
    StatusCode status;
    std::vector<std::string> errors;
    std::vector<std::string> infos;
  };
  // Swaps the last two axes, so a (1, 1, 16, 8) tensor is seen as a non-contiguous (1, 1, 8, 16).
  const int64_t dims[] = {0, 1, 3, 2};
  // Expected counts: each buffer is one item of 8 x 16 = 128 elements, so two buffers need 256,
  // while an (8, 16) tensor holds 128.
  const Case cases[] = {
      {"batch", tensorOf({2, 1, 8, 16}, ScalarType::float32), 1, StatusCode::Model_ShapeMismatched,
       {"Batch size does not match, 1 vs. 2"}, {}},
      {"no buffers", tensorOf({0, 1, 8, 16}, ScalarType::float32), 0, StatusCode::InternalError, {}, {}},
      {"no buffers, no batch dimension", tensorOf({8, 16}, ScalarType::float32), 0, StatusCode::InternalError,
       {batch}, {rank}},
      // Two items into a tensor of one: refused before anything is written.
      {"too small", tensorOf({8, 16}, ScalarType::float32), 2, StatusCode::Model_ShapeMismatched,
       {batch, "Output tensor \"out\" holds 128 elements, 256 needed"}, {rank}},
      {"not contiguous", tensorOf({1, 1, 16, 8}, ScalarType::float32).permute(dims, 4), 1,
       StatusCode::Model_ShapeMismatched, {"Output tensor \"out\" is not contiguous"}, {}},
      {"float64", tensorOf({1, 1, 8, 16}, ScalarType::float64), 1, StatusCode::Model_DtypeMismatched,
       {"Unexpected dtype, 6"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tensor t = c.tensor;
    // 128 bytes is one int8 NPU item of this geometry.
    Buffers b(c.buffers, 128);
    LogCapture log;
    EXPECT_EQ(buffersToTensor(t, b.list, "out", out, MemoryFormat::HWC, {1, 1, 1}), c.status);
    EXPECT_EQ(log.texts(spdlog::level::err), c.errors);
    EXPECT_EQ(log.texts(spdlog::level::info), c.infos);
  }
  Tensor t = tensorOf({1, 1, 8, 16}, ScalarType::float32);
  Buffers u(1, 128);
  // An output record with a Uint8 NPU type is refused.
  EXPECT_EQ(buffersToTensor(t, u.list, "out", record(geometry(1, 8, 16, 1, 8, 16, 1, 8, 16), 4, false, DT::Uint8),
                            MemoryFormat::HWC, {1, 1, 1}),
            StatusCode::Model_InvalidNPUDtype);
}

// A buffer smaller than what its conversion moves is refused before anything is written or
// read; the float path moves elements of the NPU type's width, the int8 path single bytes.
TEST(TensorBufferConversion, RefusesBuffersSmallerThanTheConversion) {
  // Float16 NPU records: the float path moves 2-byte elements, while the int8 path moves single
  // bytes.
  const ReposInfo in = record(kGeometry, 4, true, DT::Float16);
  const ReposInfo out = record(kGeometry, 4, false, DT::Float16);
  for (const ScalarType type : {ScalarType::float32, ScalarType::int8}) {
    const size_t bytes = type == ScalarType::float32 ? 48 : 24;  // 24 NPU elements of 2 or 1 bytes
    // One byte short of the size the conversion moves.
    Buffers shortIn(2, bytes - 1);
    EXPECT_EQ(errorsOf([&] {
                EXPECT_EQ(tensorToBuffers(shortIn.list, tensorOf({2, 2, 3, 2}, type), "in", in, MemoryFormat::HWC,
                                          {1, 1, 1}),
                          StatusCode::Model_BufferSizeMismatched);
              }),
              std::vector<std::string>{"Buffer 0 of \"in\" holds " + std::to_string(bytes - 1) +
                                       " bytes, but its conversion moves 24 elements of " +
                                       std::to_string(bytes / 24) + " bytes"});
    EXPECT_TRUE(shortIn.untouched());
    // The output direction applies the same size rule.
    Buffers shortOut(2, bytes - 1);
    Tensor t = tensorOf({2, 2, 3, 2}, type);
    EXPECT_EQ(buffersToTensor(t, shortOut.list, "out", out, MemoryFormat::HWC, {1, 1, 1}),
              StatusCode::Model_BufferSizeMismatched);
    // Exactly the needed size is accepted, so the limit sits at 24 elements' worth.
    Buffers exact(2, bytes);
    EXPECT_EQ(tensorToBuffers(exact.list, tensorOf({2, 2, 3, 2}, type), "in", in, MemoryFormat::HWC, {1, 1, 1}),
              StatusCode::OK);
  }
}

TEST(TensorBufferConversion, TracesEachCall) {
  // The process id in the file name keeps concurrent test runs from sharing one trace file.
  const std::string path = std::string(VEKTON_TEST_BINARY_DIR) + "/conv_trace_" + std::to_string(getpid()) + ".json";
  const ReposInfo in = record(geometry(1, 2, 8, 1, 2, 8, 1, 2, 8), 8, true, DT::Float32);
  const ReposInfo out = record(geometry(1, 2, 8, 1, 2, 8, 1, 2, 8), 8, false, DT::Float32);
  Tensor t = tensorOf({1, 1, 2, 8}, ScalarType::float32);
  Buffers b(1, 64);
  ASSERT_TRUE(basekit::traceEventTracer.start(path.c_str()));
  EXPECT_EQ(tensorToBuffers(b.list, t, "in", in, MemoryFormat::HWC, {1, 1, 1}), StatusCode::OK);
  EXPECT_EQ(buffersToTensor(t, b.list, "out", out, MemoryFormat::HWC, {1, 1, 1}), StatusCode::OK);
  basekit::traceEventTracer.stop();
  // Only the from-buffer span contains a nested reposition span; the to-buffer span's begin and
  // end are adjacent.
  EXPECT_EQ(traceFileEvents(path), (std::vector<std::string>{"convert to buffer:B", "convert to buffer:E",
                                                             "convert from buffer:B", "reposition data:B",
                                                             "reposition data:E", "convert from buffer:E"}));
  // Deletes the trace file after its events have been read.
  std::remove(path.c_str());
}

}  // namespace
}  // namespace norvalis
