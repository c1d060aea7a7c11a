// ModelConfig core selection against the built-in chip (two clusters of four local cores
// and a global core each).
#include <gtest/gtest.h>

#include <functional>

#include "support/log_capture.h"
#include "vekton/model_config.h"

namespace norvalis::testing {
namespace {

using CL = Cluster;
using CO = Core;
using spdlog::level::err;
using spdlog::level::warn;

// kNoCluster is a value the built-in chip has no cluster for. Messages print it in hex as "Cluster
// 30000".
const CL C0 = CL::Cluster0, C1 = CL::Cluster1;
const CL kNoCluster = static_cast<CL>(0x30000);

// The default selection: the eight local cores, cluster by cluster, Core0 to Core3.
std::vector<CoreId> localCores() {
  std::vector<CoreId> out;
  for (CL c : {C0, C1}) {
    for (CO k : {CO::Core0, CO::Core1, CO::Core2, CO::Core3}) out.push_back({c, k});
  }
  return out;
}
// Five ids per cluster, global core last, in the order given. This is the shape that the
// multi-core and global modes report.
std::vector<CoreId> coresOf(std::vector<CL> clusters) {
  std::vector<CoreId> out;
  for (CL c : clusters) {
    for (CO k : {CO::Core0, CO::Core1, CO::Core2, CO::Core3, CO::GlobalCore}) out.push_back({c, k});
  }
  return out;
}
// Erases every equal id from a copy and returns the copy.
std::vector<CoreId> without(std::vector<CoreId> ids, CoreId id) {
  std::erase(ids, id);
  return ids;
}

// Warnings are compared word for word, so these texts must match the logged ones exactly.
const std::string kWarnCtor =
    "`ModelConfig(int num_cores)` is deprecated and will be removed in a future release. Please use "
    "`ModelConfig()` and `ModelConfig::setSingleCoreMode(int num_cores)` instead.";
const std::string kWarnInclude =
    "`ModelConfig::include` is deprecated and will be removed in a future release. Please use "
    "`ModelConfig::setSingleCoreMode` instead.";
const std::string kWarnExclude =
    "`ModelConfig::exclude` is deprecated and will be removed in a future release. Please use "
    "`ModelConfig::setSingleCoreMode` instead.";
const std::string kWarnGlobal =
    "`setGlobalCoreMode` is deprecated. Please consider using `setGlobal8CoreMode` or `setGlobal4CoreMode` instead.";
const std::string kWarnAuto =
    "`ModelConfig::setAutoMode(int num_cores)` is deprecated and will be removed in a future release. Please use "
    "`ModelConfig::setSingleCoreMode(int num_cores)` instead.";
const std::string kWarnManual =
    "`ModelConfig::setManualMode()` is deprecated and will be removed in a future release. Please use "
    "`ModelConfig::setSingleCoreMode(std::vector<CoreId> core_ids)` instead.";
const std::string kEmptyIds = "Invalid core IDs: `core_ids` must not be empty.";
const std::string kEmptyClusters = "Invalid clusters: `clusters` must not be empty.";

// The expected text also states the chip's count of eight local cores.
std::string numCoresError(int n) {
  return "Invalid `num_cores` value: " + std::to_string(n) +
         ". The value must be between 1 and 8 (inclusive) to enable single-core mode. Please specify a valid "
         "number within this range. Note that there are 8 available local cores.";
}

// n identical warnings. Together with operator+ and error(), a case writes its expected log in the
// order it is emitted.
std::vector<LogRecord> warns(const std::string& text, size_t n) { return std::vector<LogRecord>(n, {warn, text, ""}); }
std::vector<LogRecord> operator+(std::vector<LogRecord> a, const std::vector<LogRecord>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
std::vector<LogRecord> error(const std::string& text) { return {{err, text, ""}}; }

// The expected outcome of one call: its return value, the state read back afterwards, and every
// log record it produced. forced is the forced NPU bundle index, with -1 for none.
struct Expect {
  bool result;
  CoreMode mode;
  CoreAllocationPolicy policy;
  std::vector<CoreId> ids;
  int numCores;
  int forced;
  std::vector<LogRecord> log;
};

// before prepares the state; only call is checked.
struct Case {
  const char* name;
  std::function<void(ModelConfig&)> before;  // run with the log silenced
  std::function<bool(ModelConfig&)> call;
  Expect expect;
};

const auto kNothing = [](ModelConfig&) {};
constexpr auto Single = CoreMode::Single;
constexpr auto Multi = CoreMode::Multi;
constexpr auto Manual = CoreAllocationPolicy::Manual;
constexpr auto Auto = CoreAllocationPolicy::Auto;

// Every case starts from a fresh default ModelConfig, so a refused call with no setup must leave
// the defaults: Single, Manual, the eight local cores and no forced bundle.
void checkCase(const Case& c) {
  // Names the failing case in each assertion message.
  SCOPED_TRACE(c.name);
  ModelConfig config;
  {
    LogCapture quiet;
    c.before(config);
  }
  // Only records from call are captured, because before's output went to the inner capture, which
  // is discarded.
  LogCapture log;
  EXPECT_EQ(c.call(config), c.expect.result);
  EXPECT_EQ(config.getCoreMode(), c.expect.mode);
  EXPECT_EQ(config.getCoreAllocationPolicy(), c.expect.policy);
  EXPECT_EQ(config.getCoreIds(), c.expect.ids);
  EXPECT_EQ(config.getNumCores(), c.expect.numCores);
  EXPECT_EQ(config.getForcedNPUBundleIndex(), c.expect.forced);
  EXPECT_EQ(log.records(), c.expect.log);
}

// Selection calls that replace the whole selection, or refuse and change nothing.
TEST(ModelConfigTable, SelectionCalls) {
  // setSingleCoreMode(n) accepts 1 to 8 and switches to Auto with an empty id list and n cores. A
  // list of ids is sorted and deduplicated, so {C1 Core2, C0 Core1, C1 Core2} becomes two ids
  // under Manual. A refusal logs one error and keeps the earlier state, as the global-core case
  // shows by keeping its Auto count of 3.
  const auto all8 = localCores();
  // Validation reports the cluster before the core and prints unknown values in hex; {Cluster
  // 30000, Core 1} shows Core0 as 1. GlobalCore, All and Error ids are rejected. Multi mode sorts
  // and deduplicates clusters and, like the global modes, takes five ids per cluster. The
  // deprecated calls warn before anything else, even when they then refuse. setManualMode keeps
  // the core mode but empties the list, logging one manual warning and twelve exclude warnings.
  const Case cases[] = {
      {"single count 0", kNothing, [](ModelConfig& m) { return m.setSingleCoreMode(0); },
       {false, Single, Manual, all8, 8, -1, error(numCoresError(0))}},
      {"single count 9", kNothing, [](ModelConfig& m) { return m.setSingleCoreMode(9); },
       {false, Single, Manual, all8, 8, -1, error(numCoresError(9))}},
      {"single count -1", kNothing, [](ModelConfig& m) { return m.setSingleCoreMode(-1); },
       {false, Single, Manual, all8, 8, -1, error(numCoresError(-1))}},
      {"single count 8", kNothing, [](ModelConfig& m) { return m.setSingleCoreMode(8); },
       {true, Single, Auto, {}, 8, -1, {}}},
      {"single count 1 after multi", [](ModelConfig& m) { m.setMultiCoreMode({C0}); },
       [](ModelConfig& m) { return m.setSingleCoreMode(1); }, {true, Single, Auto, {}, 1, -1, {}}},
      {"single ids sorted without repeats", kNothing,
       [](ModelConfig& m) { return m.setSingleCoreMode(std::vector<CoreId>{{C1, CO::Core2}, {C0, CO::Core1}, {C1, CO::Core2}}); },
       {true, Single, Manual, {{C0, CO::Core1}, {C1, CO::Core2}}, 2, -1, {}}},
      {"single ids empty", kNothing, [](ModelConfig& m) { return m.setSingleCoreMode(std::vector<CoreId>{}); },
       {false, Single, Manual, all8, 8, -1, error(kEmptyIds)}},
      {"single ids with a global core keep the previous selection", [](ModelConfig& m) { m.setSingleCoreMode(3); },
       [](ModelConfig& m) { return m.setSingleCoreMode(std::vector<CoreId>{{C0, CO::Core0}, {C0, CO::GlobalCore}}); },
       {false, Single, Auto, {}, 3, -1,
        error("Invalid core ID: `Core::GlobalCore` cannot be used in single-core mode.")}},
      {"single id with error cluster and core names the cluster", kNothing,
       [](ModelConfig& m) { return m.setSingleCoreMode(std::vector<CoreId>{{CL::Error, CO::Error}}); },
       {false, Single, Manual, all8, 8, -1, error("Invalid core ID: `Cluster::Error` is not a valid cluster.")}},
      {"single id with error core", kNothing,
       [](ModelConfig& m) { return m.setSingleCoreMode(std::vector<CoreId>{{C0, CO::Core1}, {C0, CO::Error}}); },
       {false, Single, Manual, all8, 8, -1, error("Invalid core ID: `Core::Error` is not a valid core.")}},
      {"single id with all cores", kNothing,
       [](ModelConfig& m) { return m.setSingleCoreMode(std::vector<CoreId>{{C1, CO::All}}); },
       {false, Single, Manual, all8, 8, -1, error("Invalid core ID: `Core::All` is not a valid core.")}},
      {"single id in a cluster the chip lacks", kNothing,
       [](ModelConfig& m) { return m.setSingleCoreMode(std::vector<CoreId>{{kNoCluster, CO::Core0}}); },
       {false, Single, Manual, all8, 8, -1, error("Invalid core ID: {Cluster 30000, Core 1} is not available.")}},
      {"single id of a core the chip lacks", kNothing,
       [](ModelConfig& m) { return m.setSingleCoreMode(std::vector<CoreId>{{C1, static_cast<CO>(0xab)}}); },
       {false, Single, Manual, all8, 8, -1, error("Invalid core ID: {Cluster 20000, Core ab} is not available.")}},
      {"multi one cluster has five cores", kNothing, [](ModelConfig& m) { return m.setMultiCoreMode({C0}); },
       {true, Multi, Manual, coresOf({C0}), 5, -1, {}}},
      {"multi repeated clusters", kNothing, [](ModelConfig& m) { return m.setMultiCoreMode({C1, C0, C1}); },
       {true, Multi, Manual, coresOf({C0, C1}), 10, -1, {}}},
      {"multi empty", kNothing, [](ModelConfig& m) { return m.setMultiCoreMode({}); },
       {false, Single, Manual, all8, 8, -1, error(kEmptyClusters)}},
      {"multi unknown cluster", kNothing, [](ModelConfig& m) { return m.setMultiCoreMode({C0, kNoCluster}); },
       {false, Single, Manual, all8, 8, -1, error("Invalid cluster: Cluster 30000 is not available.")}},
      {"multi error cluster", kNothing, [](ModelConfig& m) { return m.setMultiCoreMode({CL::Error}); },
       {false, Single, Manual, all8, 8, -1, error("Invalid cluster: `Cluster::Error` is not a valid cluster.")}},
      {"global4", kNothing, [](ModelConfig& m) { return m.setGlobal4CoreMode({C1}); },
       {true, CoreMode::Global4, Manual, coresOf({C1}), 5, -1, {}}},
      {"global4 empty", kNothing, [](ModelConfig& m) { return m.setGlobal4CoreMode({}); },
       {false, Single, Manual, all8, 8, -1, error(kEmptyClusters)}},
      {"global (deprecated)", kNothing, [](ModelConfig& m) { return m.setGlobalCoreMode({C0, C1}); },
       {true, CoreMode::Global, Manual, coresOf({C0, C1}), 10, -1, warns(kWarnGlobal, 1)}},
      {"global (deprecated) empty", kNothing, [](ModelConfig& m) { return m.setGlobalCoreMode({}); },
       {false, Single, Manual, all8, 8, -1, warns(kWarnGlobal, 1) + error(kEmptyClusters)}},
      {"global8", [](ModelConfig& m) { m.setSingleCoreMode(2); }, [](ModelConfig& m) { return m.setGlobal8CoreMode(); },
       {true, CoreMode::Global8, Manual, coresOf({C0, C1}), 10, -1, {}}},
      {"auto (deprecated)", kNothing, [](ModelConfig& m) { return m.setAutoMode(4); },
       {true, Single, Auto, {}, 4, -1, warns(kWarnAuto, 1)}},
      {"auto (deprecated) refused", kNothing, [](ModelConfig& m) { return m.setAutoMode(0); },
       {false, Single, Manual, all8, 8, -1, warns(kWarnAuto, 1) + error(numCoresError(0))}},
      {"manual (deprecated) excludes every core", [](ModelConfig& m) { m.setSingleCoreMode(5); },
       [](ModelConfig& m) { return m.setManualMode(); },
       {true, Single, Manual, {}, 0, -1, warns(kWarnManual, 1) + warns(kWarnExclude, 12)}},
      {"manual (deprecated) keeps the core mode", [](ModelConfig& m) { m.setMultiCoreMode({C0}); },
       [](ModelConfig& m) { return m.setManualMode(); },
       {true, Multi, Manual, {}, 0, -1, warns(kWarnManual, 1) + warns(kWarnExclude, 12)}},
  };
  // Each case runs on its own ModelConfig.
  for (const Case& c : cases) checkCase(c);
}

// The deprecated core-by-core family: mode and policy stay, the list is edited in place.
TEST(ModelConfigTable, IncludeAndExclude) {
  // Calls that name only a core act on Cluster0, as the cluster-0 cases show. Cases without setup
  // are edited from this list.
  const auto all8 = localCores();
  // Empties the list, so include is seen adding to nothing.
  const auto manual = [](ModelConfig& m) { m.setManualMode(); };
  // include appends at the end without sorting, and returns false for unknown or Error values
  // while still warning. Including a whole cluster adds four local cores in Single mode (5
  // warnings) and five cores in Multi mode (6 warnings). exclude keeps the order of what remains
  // and returns true even when nothing matches. Neither call changes mode or policy.
  const Case cases[] = {
      {"include appends without sorting",
       [](ModelConfig& m) {
         // Leaves the list as just {C1, Core3}, so the next include shows the appending order.
         m.setManualMode();
         m.include(C1, CO::Core3);
       },
       [](ModelConfig& m) { return m.include(C0, CO::Core0); },
       {true, Single, Manual, {{C1, CO::Core3}, {C0, CO::Core0}}, 2, -1, warns(kWarnInclude, 1)}},
      {"include a cluster in single mode skips its global core", manual,
       [](ModelConfig& m) { return m.include(C1); },
       {true, Single, Manual, {{C1, CO::Core0}, {C1, CO::Core1}, {C1, CO::Core2}, {C1, CO::Core3}}, 4, -1,
        warns(kWarnInclude, 5)}},
      {"include a cluster in multi mode takes its global core",
       [](ModelConfig& m) {
         // setManualMode after multi mode keeps Multi but empties the list.
         m.setMultiCoreMode({C0});
         m.setManualMode();
       },
       [](ModelConfig& m) { return m.include(C1); }, {true, Multi, Manual, coresOf({C1}), 5, -1, warns(kWarnInclude, 6)}},
      {"include re-appends an excluded core at the end", [](ModelConfig& m) { m.exclude(C0, CO::Core1); },
       [](ModelConfig& m) { return m.include(C0); },
       {true, Single, Manual, [&] { auto v = without(all8, {C0, CO::Core1}); v.push_back({C0, CO::Core1}); return v; }(), 8, -1,
        warns(kWarnInclude, 5)}},
      {"include a present core changes nothing", kNothing, [](ModelConfig& m) { return m.include(C0, CO::Core0); },
       {true, Single, Manual, all8, 8, -1, warns(kWarnInclude, 1)}},
      {"include the global core directly, in any mode", kNothing,
       [](ModelConfig& m) { return m.include(C0, CO::GlobalCore); },
       {true, Single, Manual, [&] { auto v = all8; v.push_back({C0, CO::GlobalCore}); return v; }(), 9, -1,
        warns(kWarnInclude, 1)}},
      {"include a core of cluster 0", manual, [](ModelConfig& m) { return m.include(CO::Core2); },
       {true, Single, Manual, {{C0, CO::Core2}}, 1, -1, warns(kWarnInclude, 1)}},
      {"include an unknown cluster", manual, [](ModelConfig& m) { return m.include(kNoCluster); },
       {false, Single, Manual, {}, 0, -1, warns(kWarnInclude, 1)}},
      {"include an unknown core", manual, [](ModelConfig& m) { return m.include(C1, static_cast<CO>(5)); },
       {false, Single, Manual, {}, 0, -1, warns(kWarnInclude, 1)}},
      {"include an error core", manual, [](ModelConfig& m) { return m.include(C1, CO::Error); },
       {false, Single, Manual, {}, 0, -1, warns(kWarnInclude, 1)}},
      {"include an error cluster", manual, [](ModelConfig& m) { return m.include(CL::Error, CO::Core0); },
       {false, Single, Manual, {}, 0, -1, warns(kWarnInclude, 1)}},
      {"include all cores", manual, [](ModelConfig& m) { return m.includeAllCores(); },
       {true, Single, Manual, all8, 8, -1, warns(kWarnInclude, 10)}},
      {"exclude one core of cluster 0", kNothing, [](ModelConfig& m) { return m.exclude(CO::Core2); },
       {true, Single, Manual, without(all8, {C0, CO::Core2}), 7, -1, warns(kWarnExclude, 1)}},
      {"exclude keeps the order of the rest",
       [](ModelConfig& m) {
         // Inserted out of order, so the removal can show that the rest keep their order.
         m.setManualMode();
         for (CO k : {CO::Core3, CO::Core0, CO::Core2}) m.include(C1, k);
       },
       [](ModelConfig& m) { return m.exclude(C1, CO::Core0); },
       {true, Single, Manual, {{C1, CO::Core3}, {C1, CO::Core2}}, 2, -1, warns(kWarnExclude, 1)}},
      {"exclude a cluster", kNothing, [](ModelConfig& m) { return m.exclude(C1); },
       {true, Single, Manual, std::vector<CoreId>(all8.begin(), all8.begin() + 4), 4, -1, warns(kWarnExclude, 6)}},
      {"exclude an unknown cluster", kNothing, [](ModelConfig& m) { return m.exclude(kNoCluster); },
       {true, Single, Manual, all8, 8, -1, warns(kWarnExclude, 1)}},
      {"exclude an absent pair", kNothing, [](ModelConfig& m) { return m.exclude(CL::Error, CO::Error); },
       {true, Single, Manual, all8, 8, -1, warns(kWarnExclude, 1)}},
      {"exclude all cores", [](ModelConfig& m) { m.setGlobal8CoreMode(); },
       [](ModelConfig& m) { return m.excludeAllCores(); },
       {true, CoreMode::Global8, Manual, {}, 0, -1, warns(kWarnExclude, 12)}},
  };
  for (const Case& c : cases) checkCase(c);
}

// The forced bundle accepts -1 (none) or any non-negative index. Anything below -1 is refused and
// logged, and leaves the earlier value, such as 3, in place.
TEST(ModelConfigTable, ForcedBundle) {
  const auto all8 = localCores();
  const Case cases[] = {
      {"below -1", kNothing, [](ModelConfig& m) { return m.forceSingleNPUBundle(-2); },
       {false, Single, Manual, all8, 8, -1,
        error("Invalid `npu_bundle_index` value: -2. It must be a non-negative integer to specify an NPU bundle or -1 "
              "to indicate that no single NPU bundle is enforced.")}},
      {"zero", kNothing, [](ModelConfig& m) { return m.forceSingleNPUBundle(0); }, {true, Single, Manual, all8, 8, 0, {}}},
      {"-1 clears", [](ModelConfig& m) { m.forceSingleNPUBundle(3); },
       [](ModelConfig& m) { return m.forceSingleNPUBundle(-1); }, {true, Single, Manual, all8, 8, -1, {}}},
      {"refusal keeps the forced bundle", [](ModelConfig& m) { m.forceSingleNPUBundle(3); },
       [](ModelConfig& m) { return m.forceSingleNPUBundle(-7); },
       {false, Single, Manual, all8, 8, 3,
        error("Invalid `npu_bundle_index` value: -7. It must be a non-negative integer to specify an NPU bundle or -1 "
              "to indicate that no single NPU bundle is enforced.")}},
  };
  for (const Case& c : cases) checkCase(c);
}

// The deprecated count constructor warns and, on a valid count, behaves like setSingleCoreMode. On
// an invalid count it also logs the range error. Unlike a refused setSingleCoreMode, it then
// leaves an empty list and a count of 0.
TEST(ModelConfig, Constructors) {
  {
    // The default constructor logs nothing.
    LogCapture log;
    ModelConfig m;
    EXPECT_TRUE(log.records().empty());
    EXPECT_EQ(m.getCoreMode(), Single);
    EXPECT_EQ(m.getCoreAllocationPolicy(), Manual);
    EXPECT_EQ(m.getCoreIds(), localCores());
    EXPECT_EQ(m.getNumCores(), 8);
    EXPECT_EQ(m.getForcedNPUBundleIndex(), -1);
    EXPECT_FALSE(m.getAsyncPipelineEnabled());
    EXPECT_EQ(m.schedule_policy, SchedulePolicy::FIFO);
    EXPECT_EQ(m.latency_set_policy, LatencySetPolicy::Auto);
    EXPECT_EQ(m.maintenance_policy, MaintenancePolicy::Maintain);
    EXPECT_TRUE(m.early_latencies.empty());
    EXPECT_TRUE(m.finish_latencies.empty());
  }
  {
    LogCapture log;
    // A count of 4 selects Auto with an empty id list, as setSingleCoreMode(4) would.
    ModelConfig m(4);
    EXPECT_EQ(log.records(), warns(kWarnCtor, 1));
    EXPECT_EQ(m.getCoreAllocationPolicy(), Auto);
    EXPECT_TRUE(m.getCoreIds().empty());
    EXPECT_EQ(m.getNumCores(), 4);
  }
  // 0 and 9 lie just outside the accepted range of 1 to 8.
  for (int bad : {0, 9}) {
    LogCapture log;
    ModelConfig m(bad);
    EXPECT_EQ(log.records(), warns(kWarnCtor, 1) + error(numCoresError(bad)));
    // Initial values, no cores and a defined core count.
    EXPECT_EQ(m.getCoreMode(), Single);
    EXPECT_EQ(m.getCoreAllocationPolicy(), Manual);
    EXPECT_TRUE(m.getCoreIds().empty());
    EXPECT_EQ(m.getNumCores(), 0);
  }
}

// Copying duplicates the core selection and the latency vector, so editing the copy leaves the
// original's cores and early latencies unchanged. Plain fields are carried over to the copy.
TEST(ModelConfig, CopiesAreIndependentAndPlainFieldsAreKept) {
  ModelConfig a;
  a.early_latencies = {1, 2};
  a.schedule_policy = SchedulePolicy::ByPriority;
  a.setAsyncPipelineEnabled(true);
  ModelConfig b = a;
  // ASSERT stops the test if the copy refuses, since the later checks assume the copy was changed.
  ASSERT_TRUE(b.setMultiCoreMode({C1}));
  b.early_latencies.push_back(3);
  EXPECT_EQ(a.getCoreIds(), localCores());
  EXPECT_EQ(a.early_latencies, (std::vector<uint64_t>{1, 2}));
  EXPECT_TRUE(b.getAsyncPipelineEnabled());
  EXPECT_EQ(b.schedule_policy, SchedulePolicy::ByPriority);
  a.setAsyncPipelineEnabled(false);
  EXPECT_FALSE(a.getAsyncPipelineEnabled());
}

}  // namespace
}  // namespace norvalis::testing
