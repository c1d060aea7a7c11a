/*
 * Pins down the library's basic value types. Compile-time asserts fix the storage size of each
 * enum and the signedness of LogLevel. The runtime tests cover CoreId ordering and equality, the
 * 32-bit wrap of BufferInfo size products, Scale indexing with and without the uniform flag, and
 * fnv1aHex results. NDArray tests check that copies share one block, views over caller memory own
 * nothing, and an aliasing owner is kept alive. They also check that bad shapes or oversized
 * requests give BadAlloc with no storage, and that NDArrayData self-assignment keeps its single
 * owner.
 */
#include <gtest/gtest.h>

#include <climits>
#include <type_traits>

#include "vekton/types.h"

namespace norvalis {
namespace {

// Widening or narrowing any enum's underlying type breaks the build here rather than silently
// changing the layout of structures that hold it.
static_assert(sizeof(Cluster) == 4 && sizeof(Core) == 4 && sizeof(CoreAllocationPolicy) == 4);
static_assert(sizeof(SchedulePolicy) == 4 && sizeof(LatencySetPolicy) == 4 && sizeof(MaintenancePolicy) == 4);
static_assert(sizeof(CollaborationModel) == 4 && sizeof(CoreStatus) == 4 && sizeof(InferenceResult) == 4);
static_assert(sizeof(CoreMode) == 1 && sizeof(CacheType) == 1 && sizeof(LogLevel) == 1);
// LogLevel must stay on a signed one-byte type, so negative levels remain representable.
static_assert(std::is_signed_v<std::underlying_type_t<LogLevel>>);
static_assert(sizeof(StatusCode) == 4);

TEST(CoreId, OrderAndEquality) {
  const CoreId c0k3{Cluster::Cluster0, Core::Core3};
  const CoreId c0g{Cluster::Cluster0, Core::GlobalCore};
  const CoreId c1k0{Cluster::Cluster1, Core::Core0};
  const CoreId err{Cluster::Error, Core::Error};
  struct Case {
    CoreId a, b;
    bool less;
  };
  // The rows expect the cluster to decide first: Cluster0 with GlobalCore still sorts before
  // Cluster1 with Core0. Within one cluster, Core3 sorts before GlobalCore, and an Error id sorts
  // after a real one.
  const Case kCases[] = {
      {c0k3, c1k0, true},  {c0g, c1k0, true},   {c1k0, c0g, false}, {c0k3, c0g, true},
      {c1k0, c1k0, false}, {c1k0, err, true},   {err, c1k0, false},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.a < c.b, c.less);
  // A default-constructed CoreId must equal the {Error, Error} id.
  EXPECT_EQ(CoreId{}, err);
  EXPECT_NE(c0k3, c0g);
}

TEST(BufferInfo, SizesWrapAt32Bits) {
  BufferInfo b;
  b.height = 65536;
  b.width = 65536;
  b.channel = 1;
  b.original_height = 2;
  b.original_width = 3;
  b.original_channel = 5;
  b.reshaped_height = 0x10000;
  b.reshaped_width = 0x8000;
  b.reshaped_channel = 3;
  // The product 65536 * 65536 * 1 is 2^32, which wraps to 0 in 32 bits.
  EXPECT_EQ(b.size(), 0u);
  // The product 2 * 3 * 5 is 30, well inside 32 bits.
  EXPECT_EQ(b.original_size(), 30u);
  // The product 2^16 * 2^15 * 3 is 3 * 2^31 (0x180000000); keeping only the low 32 bits leaves
  // 0x80000000.
  EXPECT_EQ(b.reshaped_size(), 0x80000000u);
}

TEST(Scale, UniformFlagSelectsTheSingleScale) {
  // The aggregate lists the per-index values, then the single scale, then is_uniform.
  Scale s{{0.5f, 0.25f}, 2.0f, true};
  // While uniform, any index gives the single scale 2.0 rather than the per-index 0.25.
  EXPECT_EQ(s[1], 2.0f);
  s.is_uniform = false;
  EXPECT_EQ(s[1], 0.25f);
  EXPECT_EQ(s[0], 0.5f);
}

TEST(CacheInfo, LayerHashIsFnv1aIn16HexDigits) {
  const std::pair<const char*, const char*> kCases[] = {
      {"", "cbf29ce484222325"},
      {"a", "af63dc4c8601ec8c"},
      {"foobar", "85944171f73967e8"},
  };
  // Each row pairs an input with its expected 16-digit lowercase hex text. Streaming name shows
  // which input failed.
  for (auto [name, hash] : kCases) EXPECT_EQ(fnv1aHex(name), hash) << name;
}

TEST(NDArray, OwningArraysShareStorageAndViewsOwnNothing) {
  // Presetting a failure status proves the constructor writes OK itself.
  StatusCode st = StatusCode::InternalError;
  // Allocated on the heap so the original can be destroyed while its copy is still read.
  auto* a = new NDArray<float>({2, 3}, st);
  ASSERT_EQ(st, StatusCode::OK);
  EXPECT_EQ(a->size(), 6);
  EXPECT_EQ(a->shape(), (std::vector<int64_t>{2, 3}));
  for (int i = 0; i < 6; ++i) a->data()[i] = static_cast<float>(i);
  NDArray<float> copy = *a;
  delete a;  // the copy keeps the block alive (ASan would flag a use after free)
  EXPECT_EQ(copy.data()[5], 5.0f);

  // An empty shape is a scalar: the product of no extents is 1 element.
  NDArray<int8_t> scalar({}, st);
  EXPECT_EQ(st, StatusCode::OK);
  EXPECT_EQ(scalar.size(), 1);

  int8_t caller[4] = {1, 2, 3, 4};
  {
    NDArray<int8_t> view(caller, {2, 2});
    EXPECT_EQ(view.size(), 4);
    EXPECT_EQ(view.owner(), nullptr);
    // Copying a view still points at the caller's array, not at a fresh block.
    NDArray<int8_t> viewCopy = view;
    EXPECT_EQ(viewCopy.data(), caller);
  }
  EXPECT_EQ(caller[3], 4);  // never freed (ASan would report a bad free)

  auto owner = std::shared_ptr<void>(new float[3]{1, 2, 3}, [](void* p) { delete[] static_cast<float*>(p); });
  // Aliasing form: the owner keeps the whole allocation alive while data starts one float in. With
  // shape {2}, element 1 is the third float, 3.0.
  NDArray<float> shared(owner, static_cast<float*>(owner.get()) + 1, {2});
  // The count is 2: the local owner plus the reference held by the array.
  EXPECT_EQ(owner.use_count(), 2);
  EXPECT_EQ(shared.data()[1], 3.0f);

  // A default-constructed array holds no elements.
  EXPECT_EQ(NDArray<float>().size(), 0);
}

TEST(NDArray, BadShapesGiveBadAllocWithoutStorage) {
  const std::vector<std::vector<int64_t>> kShapes = {
      {-1},
      {2, -3},
      {INT64_MAX, 2},
      {INT64_MAX / 2},  // times sizeof(float) overflows
      {1LL << 40, 1LL << 40},
      {4, 27905, 429509837, 384773},  // 2^64 + 4 elements, 4 when the count wraps
      {27905, 429509837, 384773},     // 2^62 + 1 elements in 2^64 + 4 bytes, 4 when the size wraps
  };
  for (const auto& shape : kShapes) {
    // Starting from OK shows that BadAlloc was written for each shape, not left over from an
    // earlier row.
    StatusCode st = StatusCode::OK;
    NDArray<float> a(shape, st);
    // Negative extents and products that overflow either the element count or the byte count must
    // all be refused the same way, with no storage and size 0.
    EXPECT_EQ(st, StatusCode::BadAlloc);
    EXPECT_EQ(a.data(), nullptr);
    EXPECT_EQ(a.size(), 0);
  }
}

TEST(NDArrayData, AllocationFailureAndSelfAssignment) {
  StatusCode st = StatusCode::OK;
  // An allocation far beyond what can succeed is reported as BadAlloc with a null data pointer,
  // not thrown.
  internal::NDArrayData huge(LONG_MAX, st);
  EXPECT_EQ(st, StatusCode::BadAlloc);
  EXPECT_EQ(huge.data, nullptr);

  internal::NDArrayData d(16, st);
  ASSERT_EQ(st, StatusCode::OK);
  void* p = d.data;
  auto& self = d;
  // Self-assignment through a reference must keep the same block and must not add or drop an owner
  // reference.
  d = self;
  EXPECT_EQ(d.data, p);
  EXPECT_EQ(d.owner.use_count(), 1);
  internal::NDArrayData other;
  // Copy assignment shares the block, so both objects see the same pointer and the owner count
  // rises to 2.
  other = d;
  EXPECT_EQ(d.owner.use_count(), 2);
  EXPECT_EQ(other.data, p);
}

}  // namespace
}  // namespace norvalis
