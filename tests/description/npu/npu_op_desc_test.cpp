/*
 * Checks how NPUOpDesc turns a kvf::Bundle, built here with BundleBuilder and optionally a
 * Platform, into per-item copy descriptions (geometry maxima, scales, index maps and copy plans),
 * per-core registers and RMEM word addresses, and cache designations, and how buildCoreTask then
 * resolves those addresses for a core mode. The constructor reports through a StatusCode
 * out-parameter and error logs, so Built captures both while it runs. The desc keeps a pointer to
 * the bundle, so Built holds the builder for the desc's whole life. BrokenContainersAreRefused
 * applies one edit per case to goodBundle and compares the status and the single logged error.
 */
#include "vekton/description/npu_op_desc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "chipdb/chip_db.h"
#include "support/kvf_builder.h"
#include "support/log_capture.h"
#include "vekton/layout/quantize.h"

namespace norvalis {
namespace {

using namespace norvalis::testing;
using cp_mt = constant::platform::MemoryType;
using AT = kvf::SequenceLengthAxisType;
using ST = kvf::SequenceLengthType;

constexpr CoreId kC0Global{Cluster::Cluster0, Core::GlobalCore};
constexpr CoreId kC1Global{Cluster::Cluster1, Core::GlobalCore};
constexpr CoreId kC1Core2{Cluster::Cluster1, Core::Core2};
// Addresses of the built-in hardware description.
constexpr uint64_t kC0Core0Ddr = 0x800000000, kC0Core1Ddr = 0x880000000;

// The three entries are read as height, width and channel, each naming a sequence-length table
// entry or -1 for an axis that does not vary; {-1, 0, -1} below lets width follow entry 0.
template <typename Rec>
Rec indexed(Rec r, std::array<int32_t, 3> index) {
  r.seq_len_index = index;
  return r;
}

// Gives an item a container-made copy plan; inputs of Efficient kinds take these plans instead of
// computed index maps.
template <typename Rec>
Rec efficient(Rec r, std::vector<kvf::RepositionReference> refs,
              kvf::RepositionType type = kvf::RepositionType::Efficient) {
  r.reposition_type = type;
  r.references = std::move(refs);
  return r;
}

// One Default sequence-length table entry; `in` maps an input index to the axes that follow
// max_seq_len, and `cache` marks an entry that makes the desc synthesise a cache area when the
// bundle has none.
kvf::SequenceLength seqLen(uint32_t maxLen, std::map<int32_t, std::vector<kvf::SequenceLengthAxis>> in,
                           bool cache = false, uint32_t maxCache = 0) {
  kvf::SequenceLength s;
  s.type = ST::Default;
  s.max_seq_len = maxLen;
  s.input_axes = std::move(in);
  s.uses_cache = cache;
  s.max_cache = maxCache;
  return s;
}

// An unnamed bundle of the Normal scenario to which each test adds cores and items.
BundleBuilder bundle() { return BundleBuilder("", 0, kvf::InferenceScenario::Normal); }

// Sets both PE sizes of a core configuration; the desc rounds channels up to these sizes, as the
// layouts below show.
kvf::CoreConfig coreWithPe(CoreId id, uint32_t pe) {
  kvf::CoreConfig c = coreConfig(id);
  c.size_pe_input = c.size_pe_output = pe;
  return c;
}

struct Built {
  // The builder is moved in before the desc is made, so the desc's bundle pointer refers to this
  // member; the capture already exists when the constructor body runs, so it records the errors
  // logged during construction.
  Built(BundleBuilder b, Platform* platform = nullptr) : builder(std::move(b)) {
    desc = platform ? std::make_unique<NPUOpDesc>(builder.get(), *platform, status)
                    : std::make_unique<NPUOpDesc>(builder.get(), status);
    errors = cap.texts(spdlog::level::err);
  }
  BundleBuilder builder;
  LogCapture cap;
  // Starts as InternalError, which stays if the desc never sets it.
  StatusCode status = StatusCode::InternalError;
  // Declared after the builder, so it is destroyed first and never outlives the bundle it points
  // into.
  std::unique_ptr<NPUOpDesc> desc;
  std::vector<std::string> errors;
};

TEST(NPUOpDesc, GeometryMaximaAndCoreRegisters) {
  {
    Built b(std::move(bundle()
                          .core(coreWithPe(kC0Core0, 8))
                          .input(uniformInput("x", {4, 4, 8}, 0.5f, {}))
                          .output(uniformOutput("y", {1, 1, 10}, 0.5f, {}))));
    ASSERT_EQ(b.status, StatusCode::OK);
    const BufferInfo& in = b.desc->mInputReposInfos.at(0).buffer_info;
    // With no sequence-length table every maximum, max_cache_size included, stays 0.
    EXPECT_EQ(std::vector<uint32_t>({in.original_height, in.reshaped_width, in.channel, in.max_height, in.max_width,
                                     in.max_channel, in.max_cache_size}),
              std::vector<uint32_t>({4, 4, 8, 0, 0, 0, 0}));
    // The desc keeps the address of the builder's bundle, not a copy.
    EXPECT_EQ(b.desc->mBundle, &b.builder.get());
    const CoreRegisters& regs = b.desc->mCoreRegisters.at(kC0Core0);
    // Status and control register addresses of Cluster0 Core0 in the built-in hardware
    // description, 8 bytes apart.
    EXPECT_EQ(regs.statusRegister, 0x10300000u);
    EXPECT_EQ(regs.controlRegister, 0x10300008u);
    EXPECT_EQ(regs.ddrBase, kC0Core0Ddr);
    // The desc fills no output shapes itself, and a bundle without a cache-using table entry gets
    // no cache designation.
    EXPECT_TRUE(b.desc->mOutputShapes.empty());
    EXPECT_TRUE(b.desc->mCacheDesignations.empty());
  }
  {
    // Width of input 0 and of the output vary with entry 0 (Max SeqLen 8, Max Cache 300).
    kvf::SequenceLength s = seqLen(8, {{0, {seqAxis(AT::SequenceLength, kvf::kAxisWidth)}}}, false, 300);
    s.output_axes = {{0, {seqAxis(AT::SequenceLength, kvf::kAxisWidth)}}};
    Built b(std::move(bundle()
                          .core(coreWithPe(kC0Core0, 8))
                          .core(kC0Core1)
                          .input(indexed(uniformInput("x", {1, 16, 8}, 0.5f, {}), {-1, 0, -1}))
                          .output(indexed(uniformOutput("y", {1, 16, 8}, 0.5f, {}), {-1, 0, -1}))
                          .sequenceLength(s)));
    ASSERT_EQ(b.status, StatusCode::OK);
    const BufferInfo& in = b.desc->mInputReposInfos.at(0).buffer_info;
    const BufferInfo& out = b.desc->mOutputReposInfos.at(0).buffer_info;
    // Width 16 times Max SeqLen 8 gives 128; height does not vary, so its maximum stays 0.
    EXPECT_EQ(in.max_width, 128u);
    EXPECT_EQ(in.max_height, 0u);
    // Max Cache goes to the input only; the output's max_cache_size stays 0.
    EXPECT_EQ(in.max_cache_size, 300u);
    EXPECT_EQ(out.max_width, 128u);
    EXPECT_EQ(out.max_cache_size, 0u);
    EXPECT_EQ(b.desc->mCoreRegisters.size(), 2u);
    EXPECT_EQ(b.desc->mCoreRegisters.at(kC0Core1).ddrBase, kC0Core1Ddr);
  }
}

TEST(NPUOpDesc, ScalesAreInvertedForInputs) {
  struct Case {
    std::vector<float> stored;
    bool channelWise;
    Scale input, output;
  };
  // A uniform 0.5 becomes 2.0 for an input, the inverse used when quantising, and stays 0.5 for an
  // output; channel-wise lists are inverted element by element and leave the uniform scale 0 and
  // is_uniform false.
  for (const Case& tc : std::vector<Case>{{{0.5f}, false, {{}, 2.0f, true}, {{}, 0.5f, true}},
                                          {{0.5f, 0.25f}, true, {{2.0f, 4.0f}, 0.0f, false}, {{0.5f, 0.25f}, 0.0f, false}}}) {
    kvf::Input in = uniformInput("x", {1, 1, 2}, 1.0f, {});
    kvf::Output out = uniformOutput("y", {1, 1, 2}, 1.0f, {});
    in.scales = out.scales = tc.stored;
    in.is_channelwise_scale = out.is_channelwise_scale = tc.channelWise;
    Built b(std::move(bundle().core(kC0Core0).input(in).output(out)));
    ASSERT_EQ(b.status, StatusCode::OK);
    for (const auto& [got, want] : {std::pair{b.desc->mInputReposInfos[0].scale, tc.input},
                                    std::pair{b.desc->mOutputReposInfos[0].scale, tc.output}}) {
      EXPECT_EQ(got.scale_list, want.scale_list);
      EXPECT_EQ(got.scale, want.scale);
      EXPECT_EQ(got.is_uniform, want.is_uniform);
    }
  }
  // Float NPU types do not quantise: their stored values are taken as they are.
  kvf::Input in = uniformInput("x", {1, 1, 2}, 0.0f, {});
  // A Float16 input with stored scale 0 is accepted and its inverse is infinite; the same 0 on an
  // Int8 input is refused in BrokenContainersAreRefused.
  in.npu_data_type = kvf::DataType::Float16;
  Built b(std::move(bundle().core(kC0Core0).input(in)));
  EXPECT_EQ(b.status, StatusCode::OK);
  EXPECT_TRUE(std::isinf(b.desc->mInputReposInfos[0].scale.scale));
}

// Padded pixel rows place an input by its original and NPU geometry alone: a reshaped
// geometry of zeros gives the same map and plan. An output scale of 0 is kept and
// dequantises to zeros.
TEST(NPUOpDesc, ZeroReshapedPaddedRowsAndZeroOutputScale) {
  // Original [2, 3, 3] inside NPU [2, 4, 3]: each row of three pixels is padded to four, so a row
  // spans 12 NPU elements.
  kvf::Input in = uniformInput("x", {2, 3, 3}, 0.5f, {});
  in.shape = {2, 4, 3};
  kvf::Input zero = in;
  zero.reshaped_shape = {0, 0, 0};
  const kvf::Output out = uniformOutput("y", {1, 1, 4}, 0.0f, {});
  Built kept(std::move(bundle().core(kC0Core0).input(in).output(out)));
  Built zeroed(std::move(bundle().core(kC0Core0).input(zero).output(out)));
  ASSERT_EQ(kept.status, StatusCode::OK);
  ASSERT_EQ(zeroed.status, StatusCode::OK);
  const ReposInfo& a = kept.desc->mInputReposInfos.at(0);
  const ReposInfo& b = zeroed.desc->mInputReposInfos.at(0);
  // Row 0's nine elements go to 0..8 and row 1's to 12..20, after the three padding slots 9..11.
  EXPECT_EQ(b.hwc_indices, (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 13, 14, 15, 16, 17, 18, 19, 20}));
  EXPECT_EQ(b.hwc_indices, a.hwc_indices);
  EXPECT_EQ(b.chw_indices, a.chw_indices);
  ASSERT_EQ(b.repos_runs.size(), 1u);
  // One run per row, starting at 0 and at 12 = 4 pixels x 3 channels.
  EXPECT_EQ(b.repos_runs[0].dst, (std::vector<int32_t>{0, 12}));
  EXPECT_EQ(b.repos_runs[0].num, a.repos_runs.at(0).num);
  // The conversion fills the row padding with zeros for such a record.
  EXPECT_TRUE(b.needsReposition(true, {1, 1, 1}));

  const Scale& scale = zeroed.desc->mOutputReposInfos.at(0).scale;
  EXPECT_TRUE(scale.is_uniform);
  EXPECT_EQ(scale.scale, 0.0f);
  // With scale 0 every value, -128 and 127 included, dequantises to 0 and overwrites the 1s in
  // user.
  const int8_t npu[4] = {5, -7, 127, -128};
  float user[4] = {1, 1, 1, 1};
  ASSERT_EQ(dequantize(user, npu, scale, 4, 4, MemoryFormat::HWC, kvf::DataType::Int8), StatusCode::OK);
  for (float v : user) EXPECT_EQ(v, 0.0f);
}

TEST(NPUOpDesc, PeSizesKindsAndInterleaveFlags) {
  Platform platform;
  platform.setSizePEInput(32);
  platform.setSizePEOutput(16);
  const kvf::RepositionReference ref{{0}, {8}, {0}};
  // A stored core PE size of 0 or 1 falls back to the Platform's sizes, 32 for inputs and 16 for
  // outputs; the last case below shows a stored 8 taking precedence.
  for (uint32_t stored : {0u, 1u}) {
    kvf::Input wide = uniformInput("a", {1, 2, 8}, 0.5f, {});
    wide.shape.channel = 32;  // one block of 32 channels per pixel
    Built b(std::move(bundle()
                          .core(coreWithPe(kC0Core0, stored))
                          .input(wide)
                          .input(efficient(uniformInput("b", {1, 1, 8}, 0.5f, {}), {ref}))
                          .output(efficient(uniformOutput("y", {1, 1, 8}, 0.5f, {}), {ref},
                                            kvf::RepositionType::EfficientInterleave))),
            &platform);
    ASSERT_EQ(b.status, StatusCode::OK);
    const ReposInfo& a = b.desc->mInputReposInfos[0];
    EXPECT_EQ(a.pe_size, 32);
    EXPECT_EQ(b.desc->mOutputReposInfos[0].pe_size, 16);
    // Default: both maps and one plan computed with the PE width.
    EXPECT_EQ(a.hwc_indices, (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 32, 33, 34, 35, 36, 37, 38, 39}));
    // The CHW map also has one entry per element, 16 for 2 pixels x 8 channels.
    EXPECT_EQ(a.chw_indices.size(), 16u);
    ASSERT_EQ(a.repos_runs.size(), 1u);
    // Pixel 1 starts at 32 because each pixel's 8 channels are padded to one PE block of 32.
    EXPECT_EQ(a.repos_runs[0].dst, (std::vector<int32_t>{0, 32}));
    // Efficient kinds: no maps, the container's plans.
    const ReposInfo& e = b.desc->mInputReposInfos[1];
    EXPECT_TRUE(e.hwc_indices.empty() && e.chw_indices.empty());
    ASSERT_EQ(e.repos_runs.size(), 1u);
    // The run is the container's {0}, {8}, {0} reference unchanged.
    EXPECT_EQ(e.repos_runs[0].num, std::vector<int32_t>{8});
    EXPECT_EQ(e.reposition_type, kvf::RepositionType::Efficient);
    // The last input decides.
    EXPECT_FALSE(b.desc->mInputInterleaved);
    // An Efficient kind gives false and EfficientInterleave true; in the second bundle the
    // default-kind input comes last and gives true.
    EXPECT_TRUE(b.desc->mOutputInterleaved);
  }
  kvf::CoreConfig core = coreConfig(kC0Core0);
  core.size_pe_input = 8;
  Built b(std::move(bundle()
                        .core(core)
                        .input(efficient(uniformInput("b", {1, 1, 8}, 0.5f, {}), {ref}))
                        .input(uniformInput("a", {1, 1, 8}, 0.5f, {}))),
          &platform);
  ASSERT_EQ(b.status, StatusCode::OK);
  EXPECT_EQ(b.desc->mInputReposInfos[1].pe_size, 8);
  EXPECT_TRUE(b.desc->mInputInterleaved);
  EXPECT_FALSE(b.desc->mOutputInterleaved);  // no output
}

TEST(NPUOpDesc, RmemAddressLists) {
  Platform platform;
  platform.getCluster(constant::platform::Cluster::Cluster0)
      .getCore(constant::platform::Core::Core0)
      .setAddress(cp_mt::RMEM, 0x1000);
  // Core0 gets RMEM base 0x1000 on this Platform; the bundle names Core0 twice, once in Global
  // mode, and Core1 once.
  auto make = [&] {
    return std::move(bundle()
                         .core(kC0Core0)
                         .core(kC0Core0, CoreMode::Global)  // the same core named twice
                         .core(kC0Core1)
                         .rmem(kvf::RmemType::SequenceLength, 3)
                         .rmem(kvf::RmemType::CacheSize, 7));
  };
  Built b(make(), &platform);
  ASSERT_EQ(b.status, StatusCode::OK);
  const auto& list = b.desc->mRmemAddresses.at(kC0Core0);
  ASSERT_EQ(list.size(), 2u);  // one word per RMEM id
  EXPECT_EQ(list[0].type, kvf::RmemType::SequenceLength);
  // Each RMEM id is one 4-byte word: id 3 is 0x1000 + 12 = 0x100c and id 7 is 0x1000 + 28 =
  // 0x101c.
  EXPECT_EQ(list[0].address, 0x100cu);
  EXPECT_EQ(list[1].type, kvf::RmemType::CacheSize);
  EXPECT_EQ(list[1].address, 0x101cu);
  // Core1 keeps its base from the built-in description, 0x101c00000, with the same 28-byte offset
  // for id 7.
  EXPECT_EQ(b.desc->mRmemAddresses.at(kC0Core1).at(1).address, 0x101c00000u + 28);

  // Without cache support each named core still has an entry, two for the two distinct cores, but
  // no words.
  platform.setCacheSupported(false);
  Built none(make(), &platform);
  ASSERT_EQ(none.status, StatusCode::OK);
  ASSERT_EQ(none.desc->mRmemAddresses.size(), 2u);
  for (const auto& [core, words] : none.desc->mRmemAddresses) EXPECT_TRUE(words.empty());
}

// Input 0 occupies 0x1000 elements at `in`, the output starts at `out` (both on `core`).
BundleBuilder cacheBundle(CoreId core, uint64_t in, uint64_t out, bool absolute = true,
                          kvf::DataType inType = kvf::DataType::Int8) {
  kvf::Input input = uniformInput("x", {1, 1, 0x1000}, 0.5f, {designation(core, in, CoreMode::Single, absolute)});
  input.npu_data_type = inType;
  BundleBuilder b = bundle();
  b.core(core)
      .input(input)
      .output(uniformOutput("y", {1, 1, 16}, 0.5f, {designation(core, out, CoreMode::Single, absolute)}))
      .sequenceLength(seqLen(64, {}, true));
  return b;
}

TEST(NPUOpDesc, CacheAreaIsCopiedOrSynthesised) {
  {
    BundleBuilder b = bundle();
    b.core(kC0Core0).sequenceLength(seqLen(64, {}, false));
    Built none(std::move(b));
    ASSERT_EQ(none.status, StatusCode::OK);
    EXPECT_TRUE(none.desc->mCacheDesignations.empty());
  }
  {
    // Output start equals input start, which could not hold a synthesised area, so success shows
    // the container's designations are copied without that check.
    BundleBuilder b = cacheBundle(kC0Core0, 0x1000, 0x1000);  // would be invalid if synthesised
    b.cache("kv", CacheType::Batch, 0x40, {kvf::CacheBatch{3, {}}});
    Built copied(std::move(b));
    ASSERT_EQ(copied.status, StatusCode::OK);
    EXPECT_EQ(copied.desc->mCacheDesignations, copied.builder.get().getCacheDesignations());
  }
  // 0x1000 Int8 elements at 0x1000 end at 0x2000; the output at 0x6000 leaves an area of 0x4000
  // bytes.
  Built b(cacheBundle(kC0Core0, 0x1000, 0x6000));
  ASSERT_EQ(b.status, StatusCode::OK);
  ASSERT_EQ(b.desc->mCacheDesignations.size(), 1u);
  const kvf::CacheDesignation& c = b.desc->mCacheDesignations[0];
  EXPECT_EQ(c.name, "cache_0");
  EXPECT_EQ(c.type, CacheType::Default);
  EXPECT_EQ(c.size, 0x4000u);
  EXPECT_TRUE(c.targets.empty());
  ASSERT_EQ(c.batches.size(), 1u);
  EXPECT_EQ(c.batches[0].index, 0u);
  ASSERT_EQ(c.batches[0].targets.size(), 1u);
  const kvf::SectionDesignation& d = c.batches[0].targets[0];
  EXPECT_EQ(d.address, 0x2000u);
  EXPECT_TRUE(d.is_absolute);
  EXPECT_EQ(d.designation_code, 15u);
  EXPECT_EQ(d.core_id, kvf::kUnsetCoreId);
  EXPECT_EQ(d.core_mode, static_cast<uint32_t>(CoreMode::Error));
  // The target is the bundle's first core configuration.
  EXPECT_EQ(d.target, b.builder.get().getCoreConfigs()[0]);
}

TEST(NPUOpDesc, SynthesisedCacheAreaInDeviceAddresses) {
  // Relative designations: the absolute area lies above the core's DDR base.
  Built rel(cacheBundle(kC0Core0, 0x1000, 0x6000, false));
  ASSERT_EQ(rel.status, StatusCode::OK);
  const kvf::CacheDesignation& c = rel.desc->mCacheDesignations.at(0);
  // A relative input address is resolved against Core0's DDR base and the area is stored as
  // absolute.
  EXPECT_EQ(c.batches[0].targets.at(0).address, kC0Core0Ddr + 0x2000);
  EXPECT_TRUE(c.batches[0].targets[0].is_absolute);
  EXPECT_EQ(c.size, 0x4000u);
  // Float16 inputs take two bytes per element.
  Built half(cacheBundle(kC0Core0, 0x1000, 0x6000, true, kvf::DataType::Float16));
  ASSERT_EQ(half.status, StatusCode::OK);
  // Float16 doubles the input to 0x2000 bytes, so the area starts at 0x3000 and its size is 0x6000
  // - 0x3000.
  EXPECT_EQ(half.desc->mCacheDesignations.at(0).batches[0].targets.at(0).address, 0x3000u);
  EXPECT_EQ(half.desc->mCacheDesignations[0].size, 0x3000u);
}

TEST(NPUOpDesc, SequentialInputSizeUsesMaximaAndPeRounding) {
  // Original [2, 1, 60], shape [16, 1, 64]; height up to 10x, channel up to 3x, PE 16:
  // max(1, 1) x max(20, 16) x max(roundUp(180, 16), 64) = 20 x 192 = 0xf00 elements.
  kvf::Input in = uniformInput("x", {2, 1, 60}, 0.5f, {designation(kC0Core0, 0x1000, CoreMode::Single, true)});
  in.shape = {16, 1, 64};
  in.io_type = kvf::IoType::SequentialNormal;
  in.seq_len_index = {0, -1, 1};
  kvf::CoreConfig core = coreConfig(kC0Core0);
  core.size_pe_input = 16;
  Built b(std::move(bundle()
                        .core(core)
                        .input(in)
                        .output(uniformOutput("y", {1, 1, 16}, 0.5f,
                                              {designation(kC0Core0, 0x3000, CoreMode::Single, true)}))
                        .sequenceLength(seqLen(10, {{0, {seqAxis(AT::SequenceLength, kvf::kAxisHeight)}}}, true))
                        .sequenceLength(seqLen(3, {{0, {seqAxis(AT::SequenceLength, kvf::kAxisChannel)}}}))));
  ASSERT_EQ(b.status, StatusCode::OK) << ::testing::PrintToString(b.errors);
  // 0x1000 + 0xf00 = 0x1f00, and up to the output at 0x3000 that leaves 0x1100.
  EXPECT_EQ(b.desc->mCacheDesignations.at(0).batches[0].targets.at(0).address, 0x1f00u);
  EXPECT_EQ(b.desc->mCacheDesignations[0].size, 0x1100u);
}

TEST(NPUOpDesc, CacheSynthesisSkipsGlobalModeOnLocalCores) {
  // A Global-mode configuration on Core0 is skipped: no area, no failure.
  BundleBuilder skipped = cacheBundle(kC0Core0, 0x1000, 0x6000);
  // Core0 is a local core configured in Global mode; its area is not computed, leaving the batch
  // with no target.
  skipped.get().getCoreConfigs()[0].core_mode = static_cast<uint32_t>(CoreMode::Global);
  skipped.get().getInputs()[0].targets.clear();
  Built s(std::move(skipped));
  ASSERT_EQ(s.status, StatusCode::OK);
  EXPECT_TRUE(s.desc->mCacheDesignations.at(0).batches.at(0).targets.empty());
  // On the global core it is not skipped.
  BundleBuilder global = cacheBundle(kC0Global, 0x1000, 0x6000);
  // The same mode on Cluster0's global core is taken, giving one target.
  global.get().getCoreConfigs()[0].core_mode = static_cast<uint32_t>(CoreMode::Global);
  Built g(std::move(global));
  ASSERT_EQ(g.status, StatusCode::OK);
  EXPECT_EQ(g.desc->mCacheDesignations.at(0).batches.at(0).targets.size(), 1u);
}

// One edit of goodBundle with the status it should give and the single error it should log; an
// empty message means no error at all.
struct BadCase {
  std::string name;
  std::function<void(kvf::Bundle&)> edit;
  StatusCode status;
  std::string message;
};

// Every case starts from one core, two inputs ([2, 2, 4] Default and [1, 1, 8]
// Efficient), one output [1, 2, 4] with a designation on every core, and no table.
BundleBuilder goodBundle() {
  BundleBuilder b = bundle();
  // Input b's plan copies two runs of four, elements 0..3 and 4..7, covering its 8 elements.
  b.core(coreWithPe(kC0Core0, 4))
      .input(uniformInput("a", {2, 2, 4}, 0.5f, {designation(kC0Core0, 0x1000, CoreMode::Single, true)}))
      .input(efficient(uniformInput("b", {1, 1, 8}, 0.5f, {}), {{{0, 4}, {4, 4}, {0, 4}}}))
      .output(uniformOutput("y", {1, 2, 4}, 0.5f, {designation(kC0Core0, 0x8000, CoreMode::Single, true)}));
  return b;
}

TEST(NPUOpDesc, BrokenContainersAreRefused) {
  using SC = StatusCode;
  // in(j, f) edits input j, out(f) edits the only output, and plan(r) makes r an input's only copy
  // plan.
  auto in = [](size_t j, std::function<void(kvf::Input&)> f) { return [=](kvf::Bundle& b) { f(b.getInputs()[j]); }; };
  auto out = [](std::function<void(kvf::Output&)> f) { return [=](kvf::Bundle& b) { f(b.getOutputs()[0]); }; };
  auto plan = [](kvf::RepositionReference r) { return [=](kvf::Input& i) { i.references = {r}; }; };
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  // Run messages end with the two item sizes a run must stay inside, 8 and 8 for input b. In
  // LayoutPastNpuItem the PE size 4 rounds five channels up to eight per pixel, so element 9
  // (pixel 1, channel 4) lands at 8 + 4 = 12 of a 10-element NPU item; in HugeItemPastNpuItem
  // 6908265 x 64 = 442128960 elements, whose last, 442128959, lies far outside the 8-element NPU
  // item.
  const std::vector<BadCase> cases = {
      {"Good", [](kvf::Bundle&) {}, SC::OK, ""},
      // Copy plans from the container.
      {"PlanListLengths", in(1, plan({{0}, {1, 2}, {0}})), SC::Model_BrokenKVF,
       "Copy plan 0 of inputs[1] has lists of different lengths (1, 2, 1)"},
      {"PlanNegativeCount", in(1, plan({{0}, {-1}, {0}})), SC::Model_BrokenKVF,
       "Run 0 of copy plan 0 of inputs[1] lies outside its items (src 0, num -1, dst 0; 8 and 8 elements)"},
      {"PlanNegativeStart", in(1, plan({{0, -4}, {4, 4}, {0, 4}})), SC::Model_BrokenKVF,
       "Run 1 of copy plan 0 of inputs[1] lies outside its items (src -4, num 4, dst 4; 8 and 8 elements)"},
      {"PlanPastSource", in(1, plan({{5}, {4}, {0}})), SC::Model_BrokenKVF,
       "Run 0 of copy plan 0 of inputs[1] lies outside its items (src 5, num 4, dst 0; 8 and 8 elements)"},
      {"PlanPastDestination", in(1, plan({{0}, {8}, {2147483647}})), SC::Model_BrokenKVF,
       "Run 0 of copy plan 0 of inputs[1] lies outside its items (src 0, num 8, dst 2147483647; 8 and 8 elements)"},
      {"SecondPlanChecked",
       in(1, [](kvf::Input& i) { i.references = {{{0}, {8}, {0}}, {{0}, {9}, {0}}}; }), SC::Model_BrokenKVF,
       "Run 0 of copy plan 1 of inputs[1] lies outside its items (src 0, num 9, dst 0; 8 and 8 elements)"},
      {"NoPlan", in(1, [](kvf::Input& i) { i.references.clear(); }), SC::Model_BrokenKVF,
       "inputs[1] has no copy plan"},
      {"EmptyPlan", in(1, plan({})), SC::Model_BrokenKVF, "inputs[1] has no copy plan"},
      {"RuntimeSequentialNeedsNoPlan",
       in(1, [](kvf::Input& i) {
         // RuntimeSequential inputs are accepted without any copy plan.
         i.reposition_type = kvf::RepositionType::RuntimeSequential;
         i.references.clear();
       }),
       SC::OK, ""},
      {"OutputPlanPastNpuItem",
       out([](kvf::Output& o) {
         o.reposition_type = kvf::RepositionType::EfficientInterleave;
         // src 6 + num 4 = 10 passes the 8-element item.
         o.references = {{{6}, {4}, {0}}};
       }),
       SC::Model_BrokenKVF,
       "Run 0 of copy plan 0 of outputs[0] lies outside its items (src 6, num 4, dst 0; 8 and 8 elements)"},
      // A computed layout that does not fit the NPU item the container gives: refused by a
      // probe of the map's corners, before the map is built.
      {"LayoutPastNpuItem", out([](kvf::Output& o) { o.original_shape = o.reshaped_shape = o.shape = {1, 2, 5}; }),
       SC::Model_BrokenKVF,
       "outputs[0]: element 9 of the item goes to NPU position 12, outside the NPU item of 10 elements"},
      // An item far larger than its NPU item is refused as quickly, without a map of its size.
      {"HugeItemPastNpuItem", out([](kvf::Output& o) { o.original_shape = o.reshaped_shape = {1, 6908265, 64}; }),
       SC::Model_BrokenKVF,
       "outputs[0]: element 442128959 of the item goes to NPU position 442128959, outside the NPU item of 8 "
       "elements"},
      // Geometry.
      {"ZeroOriginalDimension", in(0, [](kvf::Input& i) { i.original_shape.width = 0; }), SC::Model_BrokenKVF,
       "Invalid geometry of inputs[0]: original [2, 0, 4], reshaped [2, 2, 4], NPU [2, 2, 4]"},
      {"ZeroReshapedChannel", in(0, [](kvf::Input& i) { i.reshaped_shape.channel = 0; }), SC::Model_BrokenKVF,
       "Invalid geometry of inputs[0]: original [2, 2, 4], reshaped [2, 2, 0], NPU [2, 2, 4]"},
      // Padded pixel rows (input, at most three original and NPU channels) do not use the
      // reshaped geometry; every other layout of a computed map does.
      {"ZeroReshapedOfPaddedRows",
       in(0, [](kvf::Input& i) {
         // Original and NPU geometry hold three channels, so the padded-row layout applies and the
         // zero reshaped geometry is never read.
         i.original_shape = i.shape = {2, 2, 3};
         i.reshaped_shape = {0, 0, 0};
       }),
       SC::OK, ""},
      {"ZeroReshapedWithWideNpuChannel",
       in(0, [](kvf::Input& i) {
         // The NPU channel stays 4 from goodBundle, more than three, so the reshaped geometry is
         // needed and its zeros are refused.
         i.original_shape = {2, 2, 3};
         i.reshaped_shape = {0, 0, 0};
       }),
       SC::Model_BrokenKVF, "Invalid geometry of inputs[0]: original [2, 2, 3], reshaped [0, 0, 0], NPU [2, 2, 4]"},
      {"ZeroReshapedOfSmallOutput",
       out([](kvf::Output& o) {
         o.original_shape = o.shape = {1, 2, 3};
         // Outputs always use the reshaped geometry, so even a three-channel output is refused for
         // a zero there.
         o.reshaped_shape = {1, 0, 3};
       }),
       SC::Model_BrokenKVF, "Invalid geometry of outputs[0]: original [1, 2, 3], reshaped [1, 0, 3], NPU [1, 2, 3]"},
      {"ZeroNpuDimension", out([](kvf::Output& o) { o.shape.height = 0; }), SC::Model_BrokenKVF,
       "Invalid geometry of outputs[0]: original [1, 2, 4], reshaped [1, 2, 4], NPU [0, 2, 4]"},
      {"ItemPast32Bits", in(0, [](kvf::Input& i) { i.original_shape = i.reshaped_shape = {65536, 32768, 1}; }),
       SC::Model_BrokenKVF,
       "Invalid geometry of inputs[0]: original [65536, 32768, 1], reshaped [65536, 32768, 1], NPU [2, 2, 4]"},
      // Item counts whose 32-bit product wraps to a small value: 2^32 (to 0) and 2^32 + 4 (to 4).
      {"OutputItemOf2To32", out([](kvf::Output& o) { o.original_shape = o.reshaped_shape = {65536, 65536, 1}; }),
       SC::Model_BrokenKVF,
       "Invalid geometry of outputs[0]: original [65536, 65536, 1], reshaped [65536, 65536, 1], NPU [1, 2, 4]"},
      {"OutputNpuItemWrapsToFour", out([](kvf::Output& o) { o.shape = {1, 4, 1073741825}; }), SC::Model_BrokenKVF,
       "Invalid geometry of outputs[0]: original [1, 2, 4], reshaped [1, 2, 4], NPU [1, 4, 1073741825]"},
      {"ReshapedItemWrapsToFour", in(0, [](kvf::Input& i) { i.reshaped_shape = {1073741825, 2, 2}; }),
       SC::Model_BrokenKVF,
       "Invalid geometry of inputs[0]: original [2, 2, 4], reshaped [1073741825, 2, 2], NPU [2, 2, 4]"},
      {"MaximumPast32Bits",
       [](kvf::Bundle& b) {
         // Width 2^20 times Max SeqLen 2^13 is a maximum width of 2^33, past 32 bits.
         b.getInputs()[0].original_shape.width = 1 << 20;
         b.getInputs()[0].seq_len_index = {-1, 0, -1};
         b.setSequenceLengths({seqLen(1 << 13, {{0, {seqAxis(AT::SequenceLength, kvf::kAxisWidth)}}})});
       },
       SC::Model_BrokenKVF, "Invalid geometry of inputs[0]: maximum extent 1048576 x 8192 exceeds 32 bits"},
      // Scales.
      {"UniformWithTwoValues", in(0, [](kvf::Input& i) { i.scales = {0.5f, 0.25f}; }), SC::Model_InvalidScaleValue,
       "Input Property implies uniform scale, but the real data has more than one element."},
      {"UniformWithoutValue", out([](kvf::Output& o) { o.scales.clear(); }), SC::Model_InvalidScaleValue,
       "Invalid scale of outputs[0]: no stored value"},
      {"ZeroScale", in(0, [](kvf::Input& i) { i.scales = {0.0f}; }), SC::Model_InvalidScaleValue,
       "Invalid scale of inputs[0]: value 0 is 0"},
      // An output scale is not inverted: 0 dequantises to zeros.
      {"ZeroOutputScale", out([](kvf::Output& o) { o.scales = {0.0f}; }), SC::OK, ""},
      {"ZeroOutputChannelScale",
       out([](kvf::Output& o) {
         o.is_channelwise_scale = true;
         // -0.0 and 0.0 are both accepted for output channels.
         o.scales = {1.0f, -0.0f, 0.0f, 3.0f};
       }),
       SC::OK, ""},
      {"NaNScale", out([=](kvf::Output& o) { o.scales = {nan}; }), SC::Model_InvalidScaleValue,
       "Invalid scale of outputs[0]: value 0 is nan"},
      {"InfiniteScale", in(1, [=](kvf::Input& i) { i.scales = {-inf}; }), SC::Model_InvalidScaleValue,
       "Invalid scale of inputs[1]: value 0 is -inf"},
      {"ScaleWithInfiniteInverse", in(0, [](kvf::Input& i) { i.scales = {1e-45f}; }), SC::Model_InvalidScaleValue,
       "Invalid scale of inputs[0]: value 0 is 1e-45"},
      {"TooFewChannelScales",
       out([](kvf::Output& o) {
         o.is_channelwise_scale = true;
         // Output y has four channels, so three values are too few.
         o.scales = {1.0f, 2.0f, 3.0f};
       }),
       SC::Model_InvalidScaleValue, "Invalid scale of outputs[0]: 3 values for 4 channels"},
      {"ZeroChannelScale",
       in(0, [](kvf::Input& i) {
         i.is_channelwise_scale = true;
         i.scales = {1.0f, 2.0f, 0.0f, 3.0f};
       }),
       SC::Model_InvalidScaleValue, "Invalid scale of inputs[0]: value 2 is 0"},
      // Core ids.
      {"NoCoreConfiguration", [](kvf::Bundle& b) { b.getCoreConfigs().clear(); }, SC::Model_BrokenKVF,
       "The NPU op has no core configuration"},
      {"ClusterUnknown", [](kvf::Bundle& b) { b.getCoreConfigs()[0].core_id = {Cluster::Error, Core::Core0}; },
       SC::Model_BrokenKVF, "[0x7fff0001] The hardware description has no Status Register address for this core"},
      {"CoreUnknown",
       [](kvf::Bundle& b) { b.getCoreConfigs().push_back(coreConfig({Cluster::Cluster1, static_cast<Core>(9)})); },
       SC::Model_BrokenKVF, "[0x20009] The hardware description has no Status Register address for this core"},
      // Synthesised cache area.
      {"CacheInputOnNoCore",
       [](kvf::Bundle& b) {
         // With no designation on Core0 the area has neither start nor end, shown as 0x0 to the
         // 64-bit maximum.
         b.getInputs()[0].targets.clear();
         b.getOutputs()[0].targets.clear();
         b.setSequenceLengths({seqLen(4, {}, true)});
       },
       SC::Model_BrokenKVF,
       "[0x10001] Failed to initialize CacheDesignation -Invalid cache area (0x0 ~ 0xffffffffffffffff)"},
      {"CacheOutputOnNoCore",
       [](kvf::Bundle& b) {
         // Input a, 16 Int8 elements at 0x1000, ends at 0x1010; with the output on Core1 only,
         // Core0's area has no end.
         b.getOutputs()[0].targets[0].target.core_id = kC0Core1;
         b.setSequenceLengths({seqLen(4, {}, true)});
       },
       SC::Model_BrokenKVF,
       "[0x10001] Failed to initialize CacheDesignation -Invalid cache area (0x1010 ~ 0xffffffffffffffff)"},
      {"CacheWithoutOutputs",
       [](kvf::Bundle& b) {
         b.getOutputs().clear();
         // Without outputs the end is missing in the same way.
         b.setSequenceLengths({seqLen(4, {}, true)});
       },
       SC::Model_BrokenKVF,
       "[0x10001] Failed to initialize CacheDesignation -Invalid cache area (0x1010 ~ 0xffffffffffffffff)"},
      {"CacheOutputsBeforeInputEnd",
       [](kvf::Bundle& b) {
         // The output starts one byte before the input's end at 0x1010.
         b.getOutputs()[0].targets[0].address = 0x100f;
         b.setSequenceLengths({seqLen(4, {}, true)});
       },
       SC::Model_BrokenKVF,
       "[0x10001] Failed to initialize CacheDesignation -Invalid cache area (0x1010 ~ 0x100f)"},
      {"CacheSizesDiffer",
       [](kvf::Bundle& b) {
         // Core1 gets an area from 0x1010 to 0x9000 while Core0's runs to 0x8000, so the per-core
         // sizes differ.
         b.getCoreConfigs().push_back(coreConfig(kC0Core1));
         b.getInputs()[0].targets.push_back(designation(kC0Core1, 0x1000, CoreMode::Single, true));
         b.getOutputs()[0].targets.push_back(designation(kC0Core1, 0x9000, CoreMode::Single, true));
         b.setSequenceLengths({seqLen(4, {}, true)});
       },
       SC::Model_BrokenKVF, "Failed to initialize CacheDesignation - Different size"},
      {"CacheInputPast32Bits",
       [](kvf::Bundle& b) {
         kvf::Input& i = b.getInputs()[0];
         i.io_type = kvf::IoType::SequentialNormal;
         // Height and width each follow an entry of Max SeqLen 65536, so the input's maximum is (2
         // x 65536) x (2 x 65536) x 4 = 2^36 elements and its end is out of range.
         i.seq_len_index = {0, 1, -1};
         b.setSequenceLengths({seqLen(65536, {{0, {seqAxis(AT::SequenceLength, kvf::kAxisHeight)}}}, true),
                               seqLen(65536, {{0, {seqAxis(AT::SequenceLength, kvf::kAxisWidth)}}})});
       },
       SC::Model_BrokenKVF, "[0x10001] Failed to initialize CacheDesignation - inputs[0] ends out of range"},
      {"CacheRelativeAddressWraps",
       [](kvf::Bundle& b) {
         // A relative address near the 64-bit maximum wraps once the DDR base and the input's size
         // are added.
         b.getInputs()[0].targets[0] = designation(kC0Core0, ~uint64_t{0} - 0x100);
         b.setSequenceLengths({seqLen(4, {}, true)});
       },
       SC::Model_BrokenKVF, "[0x10001] Failed to initialize CacheDesignation - inputs[0] ends out of range"},
      // Input 0 lies on another core only and is passed over; input 1 is checked after it.
      {"CacheSecondInputWraps",
       [](kvf::Bundle& b) {
         b.getInputs()[0].targets[0].target.core_id = kC0Core1;
         b.getInputs()[1].targets = {designation(kC0Core0, ~uint64_t{0} - 0x100)};
         b.setSequenceLengths({seqLen(4, {}, true)});
       },
       SC::Model_BrokenKVF, "[0x10001] Failed to initialize CacheDesignation - inputs[1] ends out of range"},
      // A Global-mode configuration of a local core is passed over; the one after it is checked.
      {"CacheAreaAfterASkippedConfiguration",
       [](kvf::Bundle& b) {
         kvf::CoreConfig skipped = coreWithPe(kC0Core1, 4);  // the first configuration gives the PE sizes
         skipped.core_mode = static_cast<uint32_t>(CoreMode::Global);
         b.getCoreConfigs().insert(b.getCoreConfigs().begin(), skipped);
         b.getOutputs()[0].targets[0].address = 0x100f;
         b.setSequenceLengths({seqLen(4, {}, true)});
       },
       SC::Model_BrokenKVF,
       "[0x10001] Failed to initialize CacheDesignation -Invalid cache area (0x1010 ~ 0x100f)"},
      // The sequence-length table is checked first.
      {"TableChecked", [](kvf::Bundle& b) { b.setSequenceLengths({seqLen(4, {{5, {}}})}); }, SC::Model_BrokenKVF,
       "Input index (5) of 0 th SequenceLength is out of valid range [0, 2)."},
  };
  // Each case edits a fresh goodBundle, so no edit carries over to the next case.
  for (const BadCase& tc : cases) {
    BundleBuilder b = goodBundle();
    tc.edit(b.get());
    Built built(std::move(b));
    EXPECT_EQ(built.status, tc.status) << tc.name;
    if (tc.message.empty())
      EXPECT_TRUE(built.errors.empty()) << tc.name << ": " << ::testing::PrintToString(built.errors);
    else
      EXPECT_EQ(built.errors, std::vector<std::string>{tc.message}) << tc.name;
  }
}

TEST(NPUOpDesc, MissingRmemAddressIsRefused) {
  Platform platform;
  // A core with status, control and DDR addresses but no RMEM base.
  Platform::CoreInfo bare(nullptr, constant::platform::Core::Core3);
  for (auto type : {cp_mt::StatusRegister, cp_mt::ControlRegister, cp_mt::DDR}) bare.setAddress(type, 0x100);
  platform.getCluster(constant::platform::Cluster::Cluster1).setCore(constant::platform::Core::Core3, bare);
  // The core named twice is looked up once; the core after it is still looked up.
  Built b(std::move(bundle()
                        .core(kC0Core0)
                        .core(kC0Core0, CoreMode::Global)
                        .core(CoreId{Cluster::Cluster1, Core::Core3})
                        .rmem(kvf::RmemType::SequenceLength, 0)),
          &platform);
  // Core0 resolves through the built-in description; the lookup then reaches Cluster1 Core3, whose
  // RMEM base is missing.
  EXPECT_EQ(b.status, StatusCode::Model_BrokenKVF);
  EXPECT_EQ(b.errors, std::vector<std::string>{"[0x20004] The hardware description has no RMEM address for this core"});
  // Without RMEM ids the RMEM base is never needed.
  Built noIds(std::move(bundle().core(CoreId{Cluster::Cluster1, Core::Core3})), &platform);
  EXPECT_EQ(noIds.status, StatusCode::OK);
  EXPECT_TRUE(noIds.desc->mRmemAddresses.at(CoreId{Cluster::Cluster1, Core::Core3}).empty());
}

// ---- CoreTask ----

// Cores C0/Global, C0/Core0, C0/Core1, C1/Core2; input 0 on C0/Core0 (relative 0x1000)
// and C0/Core1 (absolute 0x2000); input 1 on C0/Global only; the output on every core.
BundleBuilder placementBundle() {
  kvf::SectionDesignation ownId = designation(kC0Core0, 0x300);
  ownId.core_id = kC0Core1;  // its own identifier wins over the configuration part
  // Input a also names Core0 a second time at 0x9999; the tasks below use only the first, 0x1000.
  BundleBuilder b = bundle();
  b.core(kC0Global, CoreMode::Multi)
      .core(kC0Core0)
      .core(kC0Core1)
      .core(kC1Core2)
      .input(uniformInput("a", {1, 1, 8}, 0.5f,
                          {designation(kC0Core0, 0x1000), designation(kC0Core1, 0x2000, CoreMode::Single, true),
                           designation(kC0Core0, 0x9999)}))
      .input(uniformInput("b", {1, 1, 8}, 0.5f, {designation(kC0Global, 0x40, CoreMode::Multi, true)}))
      .output(uniformOutput("y", {1, 1, 8}, 0.5f,
                            {ownId, designation(kC0Core0, 0x100), designation(kC0Global, 0x500),
                             designation(kC1Core2, 0x700)}));
  return b;
}

TEST(CoreTask, AddressesPerCoreMode) {
  Built b(placementBundle());
  ASSERT_EQ(b.status, StatusCode::OK);
  const NPUOpDesc& d = *b.desc;
  const uint64_t c1core2Ddr = d.mCoreRegisters.at(kC1Core2).ddrBase;
  StatusCode s = StatusCode::InternalError;

  // Single: the placement's cores themselves.
  CoreTask single = d.buildCoreTask(CoreMode::Single, {kC0Core0}, {kC0Core0}, kC0Core0, s);
  EXPECT_EQ(s, StatusCode::OK);
  EXPECT_EQ(single.controlRegisters, std::vector<uint64_t>{0x10300008});
  EXPECT_EQ(single.statusRegisters, std::vector<uint64_t>{0x10300000});
  // Input b is designated on the global core only, so Core0 gets no address for it.
  EXPECT_EQ(single.inputAddresses, (std::vector<std::vector<uint64_t>>{{kC0Core0Ddr + 0x1000}, {}}));
  // The output's first designation belongs to Core1 by its own identifier, so Core0 uses 0x100.
  EXPECT_EQ(single.outputAddresses, (std::vector<std::vector<uint64_t>>{{kC0Core0Ddr + 0x100}}));
  CoreTask other = d.buildCoreTask(CoreMode::Single, {kC0Core1}, {}, kC0Core1, s);
  EXPECT_EQ(other.inputAddresses[0], std::vector<uint64_t>{0x2000});                // absolute
  EXPECT_EQ(other.outputAddresses[0], std::vector<uint64_t>{kC0Core1Ddr + 0x300});  // own identifier
  CoreTask far = d.buildCoreTask(CoreMode::Single, {kC1Core2}, {}, kC1Core2, s);
  EXPECT_EQ(far.outputAddresses[0], std::vector<uint64_t>{c1core2Ddr + 0x700});  // matches 0x20003

  // Multi: the target cores of the placement's clusters, global cores left out.
  CoreTask multi = d.buildCoreTask(CoreMode::Multi, {kC0Global}, {kC0Core0, kC0Core1, kC0Global, kC1Core0},
                                   kC0Global, s);
  EXPECT_EQ(s, StatusCode::OK);
  // Registers are those of the placement's Cluster0 global core; addresses come from Core0 and
  // Core1, while the global core and Cluster1's Core0 are left out.
  EXPECT_EQ(multi.controlRegisters, std::vector<uint64_t>{0x10300808});
  EXPECT_EQ(multi.statusRegisters, std::vector<uint64_t>{0x10300800});
  EXPECT_EQ(multi.inputAddresses,
            (std::vector<std::vector<uint64_t>>{{kC0Core0Ddr + 0x1000, 0x2000}, {}}));  // input 1: no local core
  EXPECT_EQ(multi.outputAddresses, (std::vector<std::vector<uint64_t>>{{kC0Core0Ddr + 0x100, kC0Core1Ddr + 0x300}}));
  // A cluster named twice contributes its cores twice; no targets give no addresses.
  CoreTask twice = d.buildCoreTask(CoreMode::Multi, {kC0Global, kC0Global}, {kC0Core0}, kC0Global, s);
  // Two entries of the same cluster give each address and register twice.
  EXPECT_EQ(twice.inputAddresses[0], (std::vector<uint64_t>{kC0Core0Ddr + 0x1000, kC0Core0Ddr + 0x1000}));
  EXPECT_EQ(twice.controlRegisters.size(), 2u);
  CoreTask empty = d.buildCoreTask(CoreMode::Multi, {kC0Global}, {}, kC0Global, s);
  // No targets still give one empty list per input.
  EXPECT_EQ(empty.inputAddresses, (std::vector<std::vector<uint64_t>>{{}, {}}));

  // Global modes: the placement's own core alone.
  for (CoreMode mode : {CoreMode::Global, CoreMode::Global4, CoreMode::Global8}) {
    CoreTask g = d.buildCoreTask(mode, {kC0Global, kC0Core0}, {kC0Core0, kC0Core1}, kC0Global, s);
    EXPECT_EQ(s, StatusCode::OK);
    // Registers come from every placement core, Global then Core0, but addresses only from the own
    // core: input b's absolute 0x40 and the output's relative 0x500 resolved against Cluster0
    // Core0's DDR base.
    EXPECT_EQ(g.controlRegisters, (std::vector<uint64_t>{0x10300808, 0x10300008}));
    EXPECT_EQ(g.inputAddresses, (std::vector<std::vector<uint64_t>>{{}, {0x40}}));
    EXPECT_EQ(g.outputAddresses, (std::vector<std::vector<uint64_t>>{{kC0Core0Ddr + 0x500}}));
  }
}

TEST(CoreTask, CoreWithoutConfigurationIsRefused) {
  Built b(placementBundle());
  ASSERT_EQ(b.status, StatusCode::OK);
  struct Case {
    CoreMode mode;
    std::vector<CoreId> cores, targets;
    CoreId own;
    std::string message;
  };
  // Each case names a core no configuration lists: Cluster1's Core0 among Single cores, Cluster1's
  // global core and Core0 under Multi, Cluster0's Core3 as a Multi target, and Cluster1's global
  // core as the own core of Global8.
  for (const Case& tc : std::vector<Case>{
           {CoreMode::Single, {kC0Core0, kC1Core0}, {}, kC0Core0, "[0x20001] No core configuration of the NPU op names this core"},
           {CoreMode::Multi, {kC1Global}, {kC1Core0}, kC1Global, "[0x2fffe] No core configuration of the NPU op names this core"},
           {CoreMode::Multi, {kC0Global}, {kC0Core0, {Cluster::Cluster0, Core::Core3}}, kC0Global,
            "[0x10004] No core configuration of the NPU op names this core"},
           {CoreMode::Global8, {kC0Global}, {}, kC1Global, "[0x2fffe] No core configuration of the NPU op names this core"}}) {
    LogCapture cap;
    // The status starts as OK, so the expected failure must come from buildCoreTask.
    StatusCode s = StatusCode::OK;
    b.desc->buildCoreTask(tc.mode, tc.cores, tc.targets, tc.own, s);
    EXPECT_EQ(s, StatusCode::Model_BrokenKVF);
    EXPECT_EQ(cap.texts(spdlog::level::err), std::vector<std::string>{tc.message});
  }
}

}  // namespace
}  // namespace norvalis
