// Scheduler threads that cannot be started: an attachment refused at the first, a middle or
// the last thread gives BadAlloc with an error line, joins what it had started and leaves
// nothing of the model on the accelerator, so that both can go in either order and a later
// attachment works; a reset cycle that cannot restart a scheduler detaches every model.

#include <gtest/gtest.h>


#include <memory>
#include <set>
#include <string>
#include <vector>

#include "launched.h"
#include "support/thread_ids.h"
#include "support/log_capture.h"
#include "vekton/core/thread_start.h"

namespace norvalis {
namespace {

using namespace norvalis::testing;

const std::string kSchedulerRefused =
    "Could not start the threads of the model's NPU task scheduler: thread start refused (test seam): Resource "
    "temporarily unavailable";

bool noThreadBeyond(const std::set<std::string>& before) {
  for (const std::string& id : processThreadIds()) {
    if (before.count(id) == 0) return false;
  }
  return true;
}

struct StartCase {
  CoreMode mode;
  std::vector<CoreId> targets;
  int slots;
};

// Thread starts of one attachment: the workers, then the dispatcher.
long startsOfAttachment(const StartCase& c) {
  const long before = threadStartsSoFar();
  Launched l(c.mode, c.targets, c.slots);
  EXPECT_EQ(l.status, StatusCode::OK);
  return threadStartsSoFar() - before;
}

// An accelerator over the fake driver without a reset thread, and its driver.
struct BareAccelerator {
  FakeDriver* driver = nullptr;
  std::unique_ptr<AcceleratorImpl> acc;
  BareAccelerator() {
    auto d = std::make_unique<FakeDriver>();
    driver = d.get();
    acc = std::make_unique<AcceleratorImpl>(std::move(d));
  }
};

// Refuses the `nth` start of the model's attachment; checks the status, the line and that
// nothing of the model stayed attached or running.
void expectRefusedAttachment(BareAccelerator& ba, NPUModel& model, long nth, bool sticky) {
  const std::set<std::string> before = processThreadIds();
  StatusCode sc = StatusCode::OK;
  NPUTaskQueue* queue = nullptr;
  {
    ThreadStartFailure fail(nth, sticky);
    LogCapture log;
    queue = ba.acc->setModel(&model, sc);
    EXPECT_EQ(fail.refused(), 1);
    EXPECT_EQ(log.texts(spdlog::level::err), std::vector<std::string>{kSchedulerRefused});
  }
  EXPECT_EQ(queue, nullptr);
  EXPECT_EQ(sc, StatusCode::BadAlloc);
  EXPECT_TRUE(ba.acc->getModels().empty());
  EXPECT_EQ(ba.acc->findTaskQueue(&model), nullptr);
  EXPECT_EQ(ba.acc->findScheduler(&model), nullptr);
  EXPECT_TRUE(ba.driver->claimedCores().empty());
  // The workers started before the refused thread were joined.
  EXPECT_TRUE(eventually([&] { return noThreadBeyond(before); }));
}

TEST(SchedulerThreadStart, ARefusedThreadAtAnyStartLeavesNothingAttached) {
  const std::vector<StartCase> cases = {
      {CoreMode::Single, localCores(2), 2},                        // four workers and the dispatcher
      {CoreMode::Multi, clusterCores({Cluster::Cluster0}), 1},     // one worker and the dispatcher
      {CoreMode::Global8, clusterCores({Cluster::Cluster0, Cluster::Cluster1}), 1},
  };
  for (const StartCase& c : cases) {
    const long starts = startsOfAttachment(c);
    ASSERT_EQ(starts, static_cast<long>(NPUTaskScheduler::workerCount(c.mode, c.slots, c.targets.size())) + 1);
    // Every start: the first, each middle one and the last (the dispatcher).
    for (long nth = 1; nth <= starts; ++nth) {
      for (bool modelFirst : {true, false}) {
        SCOPED_TRACE(::testing::Message() << "mode " << static_cast<int>(c.mode) << ", start " << nth << " of "
                                          << starts << (modelFirst ? ", model destroyed first" : ""));
        // A failed attachment, then the model and the accelerator go, in that order.
        {
          BareAccelerator ba;
          auto model = std::make_unique<NPUModel>(c.mode, c.targets, c.slots);
          expectRefusedAttachment(ba, *model, nth, !modelFirst);
          if (modelFirst) model.reset();
          ba.acc.reset();
          model.reset();
        }
        // A later attachment of the same model runs its tasks.
        BareAccelerator ba;
        auto model = std::make_unique<NPUModel>(c.mode, c.targets, c.slots);
        expectRefusedAttachment(ba, *model, nth, modelFirst);
        StatusCode sc = StatusCode::InternalError;
        NPUTaskQueue* queue = ba.acc->setModel(model.get(), sc);
        ASSERT_NE(queue, nullptr);
        EXPECT_EQ(sc, StatusCode::OK);
        EXPECT_EQ(ba.driver->claimedCores(), c.targets);
        NPUTask task = model->task();
        std::future<bool> result = task.result.get_future();
        ASSERT_TRUE(queue->push(std::move(task)));
        EXPECT_EQ(awaitTaskResult(result), StatusCode::OK);
        if (modelFirst) {
          EXPECT_EQ(ba.acc->dispose(model.get()), StatusCode::OK);
          model.reset();
        }
        ba.acc.reset();  // disposes a model still attached
      }
    }
  }
}

// The Auto policy chose and claimed the cores before the refusal: they are released too.
TEST(SchedulerThreadStart, ARefusedThreadReleasesTheCoresAnAutoAttachmentClaimed) {
  BareAccelerator ba;
  NPUModel model(CoreMode::Single, {}, 1);
  model.setAuto(2);
  expectRefusedAttachment(ba, model, 2, false);
  StatusCode sc = StatusCode::InternalError;
  ASSERT_NE(ba.acc->setModel(&model, sc), nullptr);
  EXPECT_EQ(ba.driver->claimedCores().size(), 2u);
  EXPECT_EQ(ba.acc->dispose(&model), StatusCode::OK);  // the model goes first
}

// A second model's refused attachment leaves the first running.
TEST(SchedulerThreadStart, ARefusedAttachmentLeavesTheOtherModelsRunning) {
  Launched first(CoreMode::Single, localCores(1), 1);
  ASSERT_EQ(first.status, StatusCode::OK);
  NPUModel second(CoreMode::Single, {localCores(2)[1]}, 1, 0, "second.kvf");
  StatusCode sc = StatusCode::OK;
  {
    ThreadStartFailure fail(2);
    EXPECT_EQ(first.acc->setModel(&second, sc), nullptr);
  }
  EXPECT_EQ(sc, StatusCode::BadAlloc);
  EXPECT_EQ(first.acc->getModels(), std::vector<AttachedModel*>{&first.model});
  EXPECT_EQ(first.driver->claimedCores(), localCores(1));
  first.gate.open();
  std::future<bool> ran = first.push();
  EXPECT_EQ(awaitTaskResult(ran), StatusCode::OK);
}

// A reset cycle whose new scheduler cannot start a thread: every model is detached and told,
// the reset thread ends, and the accelerator and the models go in either order.
TEST(SchedulerThreadStart, AResetCycleThatCannotRestartASchedulerDetachesEveryModel) {
  for (long nth : {1L, 2L, 3L}) {  // first model's worker, its dispatcher, second model's worker
    for (bool modelsFirst : {true, false}) {
      SCOPED_TRACE(::testing::Message() << "start " << nth << (modelsFirst ? ", models destroyed first" : ""));
      auto a = std::make_unique<NPUModel>(CoreMode::Single, localCores(1), 1, 0, "a.kvf");
      auto b = std::make_unique<NPUModel>(CoreMode::Single, std::vector<CoreId>{localCores(2)[1]}, 1, 0, "b.kvf");
      auto d = std::make_unique<FakeDriver>();
      FakeDriver* driver = d.get();
      auto acc = AcceleratorImpl::createWithDriver(std::move(d), "Kelta2");
      ASSERT_NE(acc, nullptr);
      StatusCode sc = StatusCode::InternalError;
      ASSERT_NE(acc->setModel(a.get(), sc), nullptr);
      ASSERT_NE(acc->setModel(b.get(), sc), nullptr);
      {
        ThreadStartFailure fail(nth);
        LogCapture log;
        acc->requestReset(0x10001);
        ASSERT_TRUE(eventually([&] { return acc->getModels().empty(); }));
        EXPECT_EQ(fail.refused(), 1);
        const std::vector<std::string> errors = log.texts(spdlog::level::err);
        ASSERT_FALSE(errors.empty());
        EXPECT_EQ(errors.front(), kSchedulerRefused);
      }
      EXPECT_TRUE(eventually([&] { return a->detachedCalls() == 1 && b->detachedCalls() == 1; }));
      EXPECT_TRUE(driver->claimedCores().empty());
      // The thread has ended: a later request stays queued.
      acc->requestReset(0x10002);
      EXPECT_TRUE(eventually([&] { return acc->getPendingResetRequests() == std::vector<int32_t>{0x10002}; }));
      EXPECT_EQ(acc->getResetCount(), 1);
      // The accelerator still attaches models.
      ASSERT_NE(acc->setModel(a.get(), sc), nullptr);
      EXPECT_EQ(acc->dispose(a.get()), StatusCode::OK);
      if (modelsFirst) {
        a.reset();
        b.reset();
      }
      acc.reset();
    }
  }
}

}  // namespace
}  // namespace norvalis
