// Launching and detaching models: core choice under Manual and Auto with scripted claim
// failures, the upload failure, scheduler removal, and dispose with queued tasks.

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <future>
#include <string>
#include <vector>

#include "launched.h"
#include "support/log_capture.h"
#include "support/bounded_wait.h"

namespace norvalis {
namespace {

using namespace norvalis::testing;
using namespace std::chrono_literals;
using Op = FakeDriver::Op;

constexpr CoreId kC0Core0{Cluster::Cluster0, Core::Core0};
constexpr CoreId kC0Core1{Cluster::Cluster0, Core::Core1};
constexpr CoreId kC0Core2{Cluster::Cluster0, Core::Core2};
constexpr CoreId kC0Core3{Cluster::Cluster0, Core::Core3};
constexpr CoreId kC0Global{Cluster::Cluster0, Core::GlobalCore};

// A fake driver whose next claims return scripted results before claiming for real.
class ScriptedClaimDriver : public FakeDriver {
 public:
  // Results for the next claimCores calls, one popped per call; a zero, or an empty deque, returns
  // the real claim's result unchanged.
  std::deque<int> claimResults;
  // The real claim always runs first, so the fake still records the call. A scripted non-zero
  // result then undoes a successful claim, so a refused claim leaves no cores held. Example:
  // script {kClaimRefused} on free cores claims, unclaims and returns kClaimRefused.
  int claimCores(const std::vector<CoreId>& cores) override {
    const int scripted = claimResults.empty() ? 0 : claimResults.front();
    if (!claimResults.empty()) claimResults.pop_front();
    const int rc = FakeDriver::claimCores(cores);
    if (scripted == 0) return rc;
    if (rc == 0) FakeDriver::unclaimCores(cores);
    return scripted;
  }
};

// Builds an accelerator over a ScriptedClaimDriver with nothing launched. `driver` points into the
// driver that `acc` owns, so it is valid only while `acc` lives.
struct Rig {
  Rig() {
    auto d = std::make_unique<ScriptedClaimDriver>();
    driver = d.get();
    acc = std::make_unique<AcceleratorImpl>(std::move(d));
  }
  ScriptedClaimDriver* driver;
  std::unique_ptr<AcceleratorImpl> acc;
};

// The driver's refusal code as the int a scripted claim returns.
constexpr int kClaimRefused = static_cast<int>(StatusCode::Driver_FailedToClaimCores);

TEST(SetModelAutoTest, TakesTheFirstFreeSingleCoresInDriverOrder) {
  struct Case {
    const char* name;
    std::vector<CoreId> available;
    std::vector<CoreId> withoutSingle;
    int n;
    std::deque<int> claims;
    StatusCode status;
    std::vector<CoreId> targets;  // after the launch
    size_t claimCalls;
    std::vector<std::string> errors;
  };
  const std::vector<Case> cases = {
      {"driver order", {kC0Global, kC0Core3, kC0Core1}, {}, 2, {}, StatusCode::OK, {kC0Core3, kC0Core1}, 1, {}},
      {"no single configuration", {kC0Core0, kC0Core1, kC0Core2}, {kC0Core1}, 2, {}, StatusCode::OK,
       {kC0Core0, kC0Core2}, 1, {}},
      {"too few candidates", {kC0Global, kC0Core1}, {}, 2, {}, StatusCode::Acc_CoreAlreadyInUse, {}, 0,
       {"There are not enough available cores. 1 < 2"}},
      {"fifth claim succeeds", {kC0Core0, kC0Core1}, {}, 1, {kClaimRefused, kClaimRefused, kClaimRefused, kClaimRefused},
       StatusCode::OK, {kC0Core0}, 5, {}},
      {"five claims fail", {kC0Core0, kC0Core1}, {}, 1, {kClaimRefused, kClaimRefused, kClaimRefused, kClaimRefused, 49},
       StatusCode::Driver_FailedToLockCore, {}, 5, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the Rig, so it is destroyed after the accelerator that points to it.
    NPUModel model(CoreMode::Single, {}, 1);  // outlives the accelerator
    model.setAuto(c.n);
    Rig rig;
    rig.driver->setDescribedCores(c.available);
    rig.driver->claimResults = c.claims;
    for (const CoreId& core : c.withoutSingle) model.dropSingleConfig(core);

    LogCapture log;
    // Starts at a value no case expects, so each check shows that setModel wrote the status.
    StatusCode sc = StatusCode::InternalError;
    NPUTaskQueue* queue = rig.acc->setModel(&model, sc);
    EXPECT_EQ(sc, c.status);
    EXPECT_EQ(queue != nullptr, c.status == StatusCode::OK);
    EXPECT_EQ(model.getTargetCoreIds(), c.targets);
    EXPECT_EQ(rig.driver->count(Op::Claim), c.claimCalls);
    EXPECT_EQ(log.texts(spdlog::level::err), c.errors);
    // A failed launch must leave no core claimed, including after scripted refusals.
    EXPECT_EQ(rig.driver->claimedCores(), c.targets);
    EXPECT_EQ(rig.acc->getModels().size(), queue ? 1u : 0u);
    if (queue) {
      EXPECT_EQ(rig.acc->findTaskQueue(&model), queue);
    }
  }
}

// `other` holds Core1, so `model`, which also needs Core1, is refused before any claim of its own.
TEST(SetModelManualTest, EveryTargetMustBeFree) {
  NPUModel other(CoreMode::Single, {kC0Core1}, 1, 0, "other.kvf");
  NPUModel model(CoreMode::Single, {kC0Core0, kC0Core1}, 1);
  NPUModel third(CoreMode::Single, {kC0Core2}, 1);
  Rig rig;
  StatusCode sc = StatusCode::InternalError;
  ASSERT_NE(rig.acc->setModel(&other, sc), nullptr);

  LogCapture log;
  EXPECT_EQ(rig.acc->setModel(&model, sc), nullptr);
  EXPECT_EQ(sc, StatusCode::Acc_CoreAlreadyInUse);
  EXPECT_EQ(log.texts(spdlog::level::err), std::vector<std::string>{"Core is already in use."});
  // Only the first launch reached the driver, so the busy-core check comes before claiming.
  EXPECT_EQ(rig.driver->count(Op::Claim), 1u);  // the other model's

  // A claim the device refuses.
  rig.driver->claimResults = {kClaimRefused};
  EXPECT_EQ(rig.acc->setModel(&third, sc), nullptr);
  EXPECT_EQ(sc, StatusCode::Driver_FailedToClaimCores);
  // A refused claim leaves the list of attached models as it was.
  EXPECT_EQ(rig.acc->getModels(), std::vector<AttachedModel*>{&other});

  // The same model again.
  EXPECT_EQ(rig.acc->setModel(&other, sc), nullptr);
  // A second launch of an attached model is refused even though its cores are held by that same
  // model.
  EXPECT_EQ(sc, StatusCode::Model_AlreadyLaunched);
  EXPECT_EQ(rig.acc->getModels(), std::vector<AttachedModel*>{&other});
}

TEST(SetModelManualTest, AFailedUploadReleasesTheCores) {
  NPUModel model(CoreMode::Single, {kC0Core0, kC0Core2}, 1);
  Rig rig;
  // The claim succeeds and the model-memory step then fails, so the launch has to undo its claim.
  rig.driver->setModelMemoryResult(static_cast<int>(StatusCode::Driver_FailedToAllocateModelMemory), 0);
  StatusCode sc = StatusCode::InternalError;
  EXPECT_EQ(rig.acc->setModel(&model, sc), nullptr);
  EXPECT_EQ(sc, StatusCode::Driver_FailedToAllocateModelMemory);
  ASSERT_EQ(rig.driver->calls(Op::Unclaim).size(), 1u);
  // The release names the claimed cores in target order, in one call.
  EXPECT_EQ(rig.driver->calls(Op::Unclaim)[0].cores, (std::vector<CoreId>{kC0Core0, kC0Core2}));
  EXPECT_TRUE(rig.driver->claimedCores().empty());
  EXPECT_TRUE(rig.acc->getModels().empty());
  EXPECT_EQ(rig.acc->findTaskQueue(&model), nullptr);
  EXPECT_EQ(rig.acc->findScheduler(&model), nullptr);
}

TEST(SchedulerRegistryTest, RemoveWithoutSchedulerAndAddTwice) {
  Launched l(CoreMode::Single, {kC0Core0}, 1);
  NPUModel stranger(CoreMode::Single, {kC0Core1}, 1);
  // A model with no scheduler gives Acc_NoSuchModel. Adding a scheduler needs a task queue, which
  // only a launch creates.
  EXPECT_EQ(l.acc->removeScheduler(&stranger), StatusCode::Acc_NoSuchModel);
  EXPECT_EQ(l.acc->addScheduler(&stranger), StatusCode::Acc_TaskQueueNotFound);
  // A launched model already has its scheduler, so a second add is refused.
  EXPECT_EQ(l.acc->addScheduler(&l.model), StatusCode::Model_AlreadyLaunched);

  // Pause, remove and rebuild: queued tasks wait and then run in order on fresh counts.
  l.gate.open();
  // The queue is paused before the scheduler goes away, so the pushes below stay queued while no
  // scheduler exists.
  l.queue->pause();
  EXPECT_EQ(l.acc->removeScheduler(&l.model), StatusCode::OK);
  EXPECT_EQ(l.acc->findScheduler(&l.model), nullptr);
  // A second removal finds nothing.
  EXPECT_EQ(l.acc->removeScheduler(&l.model), StatusCode::Acc_NoSuchModel);
  auto first = l.push();
  auto second = l.push();
  EXPECT_TRUE(l.pushed);
  l.queue->resume();
  // The new scheduler picks up the two queued tasks in order. Both must succeed for the test to
  // pass.
  EXPECT_EQ(l.acc->addScheduler(&l.model), StatusCode::OK);
  EXPECT_NE(l.acc->findScheduler(&l.model), nullptr);
  EXPECT_TRUE(testing::bounded("the result of `first`", [&] { return first.get(); }));
  EXPECT_TRUE(testing::bounded("the result of `second`", [&] { return second.get(); }));
}

TEST(DisposeTest, QueuedTasksEndFalseAndTheCoresAreReleased) {
  Launched l(CoreMode::Single, {kC0Core0}, 1);
  auto running = l.push();
  // The running task now holds core 0 inside the gate, so the four pushed after it stay queued.
  ASSERT_TRUE(l.gate.waitingFor({kC0Core0}));
  std::vector<std::future<bool>> queued;
  for (int i = 0; i < 4; ++i) queued.push_back(l.push());

  // Dispose runs on its own thread because it waits for the running task, which the gate still
  // holds.
  auto disposed = std::async(std::launch::async, [&] { return l.acc->dispose(&l.model); });
  for (auto& f : queued) {
    // Queued tasks are failed before the gate opens, so dispose does not wait for them to run.
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(testing::bounded("the result of `f`", [&] { return f.get(); }));
  }
  l.gate.open();
  ASSERT_EQ(disposed.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(testing::bounded("the result of `disposed`", [&] { return disposed.get(); }), StatusCode::OK);
  // The task that was already running finishes normally.
  EXPECT_TRUE(testing::bounded("the result of `running`", [&] { return running.get(); }));
  EXPECT_TRUE(l.driver->claimedCores().empty());
  EXPECT_TRUE(l.acc->getModels().empty());
  EXPECT_EQ(l.acc->findTaskQueue(&l.model), nullptr);
  EXPECT_EQ(l.acc->findScheduler(&l.model), nullptr);

  // The model can be launched again.
  StatusCode sc = StatusCode::InternalError;
  NPUTaskQueue* again = l.acc->setModel(&l.model, sc);
  ASSERT_NE(again, nullptr);
  // The fixture pushes through `queue`, so it must point at the queue made by the new launch.
  l.queue = again;
  EXPECT_TRUE(l.push().get());
}

TEST(DisposeTest, MiddleModelOfThreeAndUnknownModels) {
  NPUModel a(CoreMode::Single, {kC0Core0}, 1, 0, "a.kvf");
  NPUModel b(CoreMode::Single, {kC0Core1}, 1, 0, "b.kvf");
  // c has two slots; its slot count plays no part in the checks.
  NPUModel c(CoreMode::Single, {kC0Core2}, 2, 0, "c.kvf");
  NPUModel late(CoreMode::Single, {kC0Core1}, 1, 0, "late.kvf");
  Rig rig;
  StatusCode sc = StatusCode::InternalError;
  for (NPUModel* m : {&a, &b, &c}) ASSERT_NE(rig.acc->setModel(m, sc), nullptr);

  EXPECT_EQ(rig.acc->dispose(&b), StatusCode::OK);
  // Removing the middle model keeps the others in launch order.
  EXPECT_EQ(rig.acc->getModels(), (std::vector<AttachedModel*>{&a, &c}));
  EXPECT_EQ(rig.driver->claimedCores(), (std::vector<CoreId>{kC0Core0, kC0Core2}));

  // Never attached, or disposed already: both messages, and its cores (now b's old core,
  // claimed by another launch) stay claimed.
  ASSERT_NE(rig.acc->setModel(&late, sc), nullptr);
  // Clears the recorded calls, so the Unclaim count below covers only the failing dispose.
  rig.driver->clearCalls();
  LogCapture log;
  EXPECT_EQ(rig.acc->dispose(&b), StatusCode::Acc_NoSuchModel);
  EXPECT_EQ(log.texts(spdlog::level::err),
            (std::vector<std::string>{"Failed to get task queue.", "Failed to dispose model."}));
  EXPECT_EQ(rig.driver->count(Op::Unclaim), 0u);
  // Claimed cores are listed in claim order, so late's Core1 comes last.
  EXPECT_EQ(rig.driver->claimedCores(), (std::vector<CoreId>{kC0Core0, kC0Core2, kC0Core1}));
  EXPECT_EQ(rig.acc->getModels(), (std::vector<AttachedModel*>{&a, &c, &late}));

  // A refused release is reported when nothing else failed.
  rig.driver->setUnclaimResult(static_cast<int>(StatusCode::Driver_FailedToUnclaimCores));
  // The model is detached even though its release was refused; the release error becomes the
  // returned status.
  EXPECT_EQ(rig.acc->dispose(&a), StatusCode::Driver_FailedToUnclaimCores);
  EXPECT_EQ(rig.acc->getModels(), (std::vector<AttachedModel*>{&c, &late}));
}

TEST(DisposeTest, DestroyingTheAcceleratorDetachesWhatTheModelsLeft) {
  std::vector<std::future<bool>> queued;
  {
    Launched l(CoreMode::Single, {kC0Core0, kC0Core1}, 2);
    // Six tasks on two cores: two wait in the gate and four stay queued when the scope ends.
    for (int i = 0; i < 6; ++i) queued.push_back(l.push());
    ASSERT_TRUE(l.gate.waitingFor({kC0Core0, kC0Core1}));
  }
  // Every result arrives: run, failed or abandoned, none left waiting.
  for (auto& f : queued) EXPECT_EQ(f.wait_for(0s), std::future_status::ready);
}

}  // namespace
}  // namespace norvalis
