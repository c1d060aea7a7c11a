/*
 * Tests AsyncPipeline and QueueElement with elements of the test's own placed between the queues.
 * Rig assembles a queue, a Stage, a second queue and a Sink around one shared job manager.
 * Submitted jobs ride the queue threads through the Stage, which records each id and can hold jobs
 * until released, to the Sink, which hands outputs or errors to the manager that answers the
 * futures. Holding the Stage pins jobs at known places, so the tests can stop the pipeline, throw
 * on a queue thread or drop futures mid-run. QueueRig links one queue straight to a held Stage to
 * test blocking pushes, capacity changes and stop.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "async/async_test_support.h"
#include "support/log_capture.h"
#include "vekton/async/future.h"
#include "vekton/async/pipeline/async_pipeline.h"
#include "vekton/async/pipeline/queue_element.h"
#include "support/bounded_wait.h"

namespace norvalis {
namespace {

using testing::filledTensor;
using testing::LogCapture;
using testing::msSince;
using Clock = std::chrono::steady_clock;
using spdlog::level::err;

// Records the jobs it sees and passes them on. While held, each job waits for a release.
class Stage : public PipelineElement {
 public:
  using PipelineElement::PipelineElement;

  // Runs on whichever queue thread carries the job: it records the id and wakes waitSeen under the
  // lock, then, while held, waits for a release credit and uses it up; action and the next element
  // run after the lock is dropped, so a next element blocking on a full queue cannot stall hold,
  // release or seen.
  void chain(InferJob& job) override {
    {
      std::unique_lock<std::mutex> lock(mMutex);
      mSeen.push_back(job.job_id);
      mCv.notify_all();
      // A release given before the job arrives is kept as a credit; once releaseAll clears the
      // hold, credits are no longer consumed.
      mCv.wait(lock, [&] { return !mHeld || mReleases > 0; });
      if (mHeld) --mReleases;
    }
    if (action) action(job);
    if (next() != nullptr) next()->chain(job);
  }

  void hold() {
    std::lock_guard<std::mutex> lock(mMutex);
    mHeld = true;
  }
  // Adds `n` credits, each letting one held job through; release(2) lets the next two pass even if
  // they have not arrived yet.
  void release(int n = 1) {
    std::lock_guard<std::mutex> lock(mMutex);
    mReleases += n;
    mCv.notify_all();
  }
  void releaseAll() {
    std::lock_guard<std::mutex> lock(mMutex);
    mHeld = false;
    mCv.notify_all();
  }
  // Shares mCv with chain, whose notify_all after each recorded id wakes this wait; bounded turns
  // a stage that never sees `n` jobs into a failure.
  void waitSeen(size_t n) {
    std::unique_lock<std::mutex> lock(mMutex);
    testing::bounded("the sink to see " + std::to_string(n) + " jobs", [&] { mCv.wait(lock, [&] { return mSeen.size() >= n; }); });
  }
  std::vector<int> seen() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mSeen;
  }

  // Runs on the queue thread after the hold lets the job go and before it is passed on; it is read
  // without the lock, so set it only while the jobs that would read it are still held.
  std::function<void(InferJob&)> action;

 private:
  std::mutex mMutex;
  std::condition_variable mCv;
  std::vector<int> mSeen;
  bool mHeld = false;
  int mReleases = 0;
};

// Ends the chain as the delivering element does: error jobs report their status, others
// an output of the job's output type holding the value of its first input (or its id).
class Sink : public PipelineElement {
 public:
  Sink(std::string name, AsyncInferJobManager* manager) : PipelineElement(std::move(name)), mManager(manager) {}

  // Error jobs hand their status to the manager and stop here; the others get a 2x2 tensor of the
  // job's output type filled with one value, so each future can be matched to its input.
  void chain(InferJob& job) override {
    if (job.isError()) {
      if (mManager->setError(job.job_id, job.status) != StatusCode::OK) {
        SPDLOG_ERROR("Failed to set error for job_id {}. Maybe AsyncModel was disposed prematurely.", job.job_id);
      }
      return;
    }
    // Value order: the job id, replaced by the first float input element, replaced in turn by the
    // first int8 element; an int8 job with 42 first in its input answers 42.
    float value = float(job.job_id);
    if (!job.float_arrays.empty()) value = job.float_arrays[0].data()[0];
    if (!job.int8_arrays.empty()) value = job.int8_arrays[0].data()[0];
    std::vector<tessark::Tensor> out{filledTensor({2, 2}, value, job.output_type)};
    // A manager that no longer takes outputs, as after stop, makes this log one error line per
    // job.
    if (mManager->setOutputs(job.job_id, std::move(out)) != StatusCode::OK) {
      SPDLOG_ERROR("Failed to set outputs for job_id {}. Maybe AsyncModel was disposed prematurely.", job.job_id);
    }
  }

 private:
  AsyncInferJobManager* mManager;
};

class Thrower : public PipelineElement {
 public:
  using PipelineElement::PipelineElement;
  void chain(InferJob& job) override {
    // Only job 0 throws, so the test can see the queue thread fail that job and still carry the
    // next one.
    if (job.job_id == 0) throw std::runtime_error("boom");
    next()->chain(job);
  }
};

class Refuser : public PipelineElement {
 public:
  using PipelineElement::PipelineElement;
  void chain(InferJob&) override {}
  // A false check makes AsyncPipeline::assemble refuse the element list.
  bool check() override { return false; }
};

// Builds queue_elem_0, the optional Thrower, the Stage, queue_elem_1 and the Sink, in that order,
// around one shared manager; `stage` stays a borrowed pointer into the pipeline's elements.
struct Rig {
  std::shared_ptr<AsyncInferJobManager> manager = std::make_shared<AsyncInferJobManager>();
  Stage* stage = nullptr;
  std::unique_ptr<AsyncPipeline> pipeline;

  explicit Rig(bool throwing = false) {
    std::vector<std::unique_ptr<PipelineElement>> e;
    e.push_back(std::make_unique<QueueElement>("queue_elem_0"));
    if (throwing) e.push_back(std::make_unique<Thrower>("thrower"));
    auto s = std::make_unique<Stage>("stage");
    stage = s.get();
    e.push_back(std::move(s));
    e.push_back(std::make_unique<QueueElement>("queue_elem_1"));
    e.push_back(std::make_unique<Sink>("last_elem", manager.get()));
    StatusCode status;
    pipeline = AsyncPipeline::assemble(manager, std::move(e), status);
    EXPECT_EQ(status, StatusCode::OK);
  }

  // Submits a 1x2x2x1 float array filled with `value` in HWC form; the Sink echoes the first
  // element, so submit(107) gives a future whose first output value is 107.
  Future<float> submit(float value, StatusCode& status) {
    StatusCode s;
    std::vector<NDArray<float>> arrays;
    arrays.emplace_back(std::vector<int64_t>{1, 2, 2, 1}, s);
    std::fill(arrays[0].data(), arrays[0].data() + 4, value);
    return pipeline->inferAsync(std::move(arrays), {}, MemoryFormat::HWC, true, 0, status);
  }
};

// Returns -1 when get gives no outputs, as an error job's future does here.
float firstValue(Future<float>& f, StatusCode& s) {
  auto out = testing::bounded("the result of `f`", [&] { return f.get(s); });
  return out.empty() ? -1.0f : out[0].data()[0];
}

TEST(AsyncPipeline, LinksTheElementsInOrderAndChecksThem) {
  Rig rig;
  ASSERT_NE(rig.pipeline, nullptr);
  const std::vector<std::string> names{"queue_elem_0", "stage", "queue_elem_1", "last_elem"};
  ASSERT_EQ(rig.pipeline->size(), names.size());
  // Each element links to its neighbours: the first has no prev and the last no next.
  for (size_t i = 0; i < names.size(); ++i) {
    PipelineElement* e = rig.pipeline->element(i);
    EXPECT_EQ(e->name(), names[i]);
    EXPECT_EQ(e->prev(), i == 0 ? nullptr : rig.pipeline->element(i - 1));
    EXPECT_EQ(e->next(), i + 1 == names.size() ? nullptr : rig.pipeline->element(i + 1));
  }
  EXPECT_TRUE(rig.pipeline->check());
  // The capacity goes to both queue elements, 0 and 2, and not to the others.
  rig.pipeline->setQueueCapacity(3);
  EXPECT_EQ(static_cast<QueueElement*>(rig.pipeline->element(0))->capacity(), 3u);
  EXPECT_EQ(static_cast<QueueElement*>(rig.pipeline->element(2))->capacity(), 3u);

  // A failing check gives no pipeline, and its queue threads are stopped.
  std::vector<std::unique_ptr<PipelineElement>> e;
  e.push_back(std::make_unique<QueueElement>("queue_elem_0"));
  e.push_back(std::make_unique<Refuser>("refuser"));
  LogCapture cap;
  StatusCode status = StatusCode::OK;
  // The refused check gives a null pipeline, Model_AsyncPipelineCheckFailed and one error line.
  EXPECT_EQ(AsyncPipeline::assemble(std::make_shared<AsyncInferJobManager>(), std::move(e), status), nullptr);
  EXPECT_EQ(status, StatusCode::Model_AsyncPipelineCheckFailed);
  EXPECT_EQ(cap.texts(err), std::vector<std::string>{"Check for AsyncPipeline failed."});
}

TEST(AsyncPipeline, JobsCompleteInSubmissionOrderWithTheirOwnInputs) {
  Rig rig;
  // Capacity 2 is far below the 12 submissions, so later submit calls wait for room on this thread
  // while the queue threads carry the earlier jobs.
  rig.pipeline->setQueueCapacity(2);
  std::vector<Future<float>> futures;
  for (int i = 0; i < 12; ++i) {
    StatusCode s;
    futures.push_back(rig.submit(100.0f + float(i), s));
    ASSERT_EQ(s, StatusCode::OK);
  }
  for (int i = 0; i < 12; ++i) {
    StatusCode s;
    EXPECT_EQ(firstValue(futures[i], s), 100.0f + float(i));
    EXPECT_EQ(s, StatusCode::OK);
  }
  // The stage saw ids 0 to 11 in order: the queues keep submission order.
  std::vector<int> expected(12);
  for (int i = 0; i < 12; ++i) expected[i] = i;
  EXPECT_EQ(rig.stage->seen(), expected);
}

TEST(AsyncPipeline, OwningInputsDroppedAfterTheCallStayAliveForTheJob) {
  Rig rig;
  // Held, so job 0 is still in the pipeline when the caller drops its array below.
  rig.stage->hold();
  StatusCode s;
  NDArray<int8_t> input(std::vector<int64_t>{3}, s);
  input.data()[0] = 42;
  std::vector<NDArray<int8_t>> arrays{input};
  // The template arguments are the output type, then the input type; here both are int8_t, and the
  // job runs in CHW form with batched false.
  Future<int8_t> f = rig.pipeline->submit<int8_t, int8_t>(std::move(arrays), {}, MemoryFormat::CHW, false, 0, s);
  ASSERT_EQ(s, StatusCode::OK);
  input = NDArray<int8_t>();  // the caller lets go of its array
  // Set while job 0 is held; releaseAll takes the stage's lock, so this write comes before the
  // queue thread reads `action`.
  rig.stage->action = [](InferJob& job) {
    if (job.job_id != 0) return;
    EXPECT_EQ(job.memory_format, MemoryFormat::CHW);
    EXPECT_EQ(job.output_type, tessark::ScalarType::int8);
    EXPECT_FALSE(job.batched);
  };
  rig.stage->releaseAll();
  auto out = testing::bounded("the result of `f`", [&] { return f.get(s); });
  ASSERT_EQ(s, StatusCode::OK);
  EXPECT_EQ(out.at(0).data()[0], 42);

  // int8 inputs with float outputs.
  std::vector<NDArray<int8_t>> more(1);
  more[0] = NDArray<int8_t>(std::vector<int64_t>{1}, s);
  more[0].data()[0] = -3;
  // Float output from int8 input: the Sink's value -3 lands in a float tensor as -3.0.
  Future<float> g = rig.pipeline->submit<float, int8_t>(std::move(more), {}, MemoryFormat::HWC, false, 0, s);
  EXPECT_EQ(firstValue(g, s), -3.0f);
}

TEST(AsyncPipeline, StopWithQueuedJobsCompletesEveryFutureAndDrains) {
  LogCapture cap;
  Rig rig;
  rig.stage->hold();
  std::vector<Future<float>> futures;
  for (int i = 0; i < 3; ++i) {
    StatusCode s;
    futures.push_back(rig.submit(float(i), s));
  }
  // Job 0 is held in the stage and jobs 1 and 2 wait behind it.
  rig.stage->waitSeen(1);
  std::atomic<bool> stopped{false};
  // Stop runs on its own thread because it waits for the held jobs to drain.
  std::thread stopper([&] {
    rig.pipeline->stop();
    stopped = true;
  });
  // The futures answer at once even though the jobs are still in the pipeline.
  const auto start = Clock::now();
  for (auto& f : futures) {
    StatusCode s;
    EXPECT_TRUE(f.get(s).empty());
    EXPECT_EQ(s, StatusCode::Model_AsyncPipelineNotAlive);
  }
  EXPECT_LT(msSince(start), 5000);  // none of them waits for the 11 s result time-out
  EXPECT_FALSE(stopped.load());  // still draining the held jobs
  rig.stage->releaseAll();
  testing::joinWithin(stopper, "the thread `stopper`");
  EXPECT_EQ(rig.stage->seen(), (std::vector<int>{0, 1, 2}));
  // Each drained job reaches the Sink after the manager closed, so setOutputs fails once per job.
  EXPECT_EQ(cap.texts(err),
            (std::vector<std::string>{"Failed to set outputs for job_id 0. Maybe AsyncModel was disposed prematurely.",
                                      "Failed to set outputs for job_id 1. Maybe AsyncModel was disposed prematurely.",
                                      "Failed to set outputs for job_id 2. Maybe AsyncModel was disposed prematurely."}));

  // After stop: an invalid future and the manager's status.
  cap.clear();
  StatusCode s = StatusCode::OK;
  // The stopped pipeline refuses new work with one error line and a future whose get answers
  // Future_NotValid.
  Future<float> late = rig.submit(1.0f, s);
  EXPECT_EQ(s, StatusCode::Model_AsyncPipelineNotAlive);
  EXPECT_EQ(cap.texts(err), std::vector<std::string>{"Failed to generate a future and an invalid future is returned. "
                                                     "Maybe AsyncModel was disposed prematurely."});
  testing::bounded("the result of `late`", [&] { return late.get(s); });
  EXPECT_EQ(s, StatusCode::Future_NotValid);
}

TEST(AsyncPipeline, AnExceptionOnAQueueThreadFailsOnlyThatJob) {
  LogCapture cap;
  // The Thrower sits between queue_elem_0 and the stage, so job 0's exception is raised on that
  // queue's thread and logged with its name; job 0's future answers InternalError while job 1
  // still comes back with 2.0.
  Rig rig(/*throwing=*/true);
  StatusCode s;
  Future<float> first = rig.submit(1.0f, s);
  Future<float> second = rig.submit(2.0f, s);
  EXPECT_TRUE(first.get(s).empty());
  EXPECT_EQ(s, StatusCode::InternalError);
  EXPECT_EQ(firstValue(second, s), 2.0f);
  EXPECT_EQ(s, StatusCode::OK);
  rig.pipeline->stop();
  EXPECT_EQ(cap.texts(err), std::vector<std::string>{"queue_elem_0: job_id 0 failed: boom"});
}

TEST(AsyncPipeline, FuturesOutlivingThePipelineStillAnswer) {
  auto rig = std::make_unique<Rig>();
  StatusCode s;
  // Job 0 finishes before the stage is held; job 1 then waits in the held stage and job 2 behind
  // it, its future on the heap so it can be dropped unread.
  Future<float> done = rig->submit(9.0f, s);
  ASSERT_TRUE(done.waitFor(5000));
  rig->stage->hold();
  Future<float> running = rig->submit(1.0f, s);
  auto dropped = std::make_unique<Future<float>>(rig->submit(2.0f, s));
  rig->stage->waitSeen(2);
  {
    LogCapture quiet;
    std::thread stopper([&] { rig->pipeline->stop(); });
    // Stop closes the manager before draining, so the pending promises reach zero while job 1 is
    // still held.
    testing::bounded("the end of `while (rig->manager->pendingPromises() != 0)`", [&] {
      while (rig->manager->pendingPromises() != 0) std::this_thread::yield();
    });  // closed
    // Only now may the held jobs drain, letting stop return.
    rig->stage->releaseAll();
    testing::joinWithin(stopper, "the thread `stopper`");
    rig.reset();  // pipeline and elements gone; the futures share the closed manager
  }
  LogCapture cap;
  EXPECT_TRUE(running.get(s).empty());
  EXPECT_EQ(s, StatusCode::Model_AsyncPipelineNotAlive);
  // Dropping a future whose output was never read logs the one warning checked below; `running`
  // was read, so it logs none.
  dropped.reset();
  EXPECT_EQ(firstValue(done, s), 9.0f);  // finished before the end: still collected
  EXPECT_EQ(s, StatusCode::OK);
  EXPECT_EQ(cap.texts(spdlog::level::warn),
            std::vector<std::string>{"Future is being destroyed before its output is retrieved."});
}

// A queue feeding a held stage directly.
struct QueueRig {
  // The stage is held from the start, so the first pushed job stays in the stage and later ones
  // pile up in the queue, which is what `queued` counts.
  QueueElement queue{"q"};
  Stage stage{"stage"};
  QueueRig() {
    linkElements(queue, stage);
    stage.hold();
  }
  // Releases the stage before stopping the queue, since stop waits for the held job to drain.
  ~QueueRig() {
    stage.releaseAll();
    queue.stop();
  }
  // Pushes on the calling thread, which blocks there while the queue is full.
  void push(int id) {
    InferJob job;
    job.job_id = id;
    queue.chain(job);
  }
};

TEST(QueueElement, AFullQueueBlocksItsPusherUntilAJobMovesOn) {
  QueueRig rig;
  rig.queue.setCapacity(2);
  // Job 0 is taken by the queue thread and held in the stage, so jobs 1 and 2 fill capacity 2.
  rig.push(0);
  rig.stage.waitSeen(1);  // the thread holds job 0
  rig.push(1);
  rig.push(2);
  std::atomic<bool> pushed{false};
  std::thread pusher([&] {
    rig.push(3);
    pushed = true;
  });
  // A push that has not returned after 60 ms is taken as blocked.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_FALSE(pushed.load());
  EXPECT_EQ(rig.queue.queued(), 2u);
  rig.stage.release();  // job 0 moves on, the thread takes job 1: room for job 3
  testing::joinWithin(pusher, "the thread `pusher`");
  EXPECT_TRUE(pushed.load());

  // A larger capacity releases a blocked pusher at once.
  std::atomic<bool> pushed2{false};
  // The queue again holds two jobs, 2 and 3, so job 4 blocks at capacity 2.
  std::thread pusher2([&] {
    rig.push(4);
    pushed2 = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_FALSE(pushed2.load());
  rig.queue.setCapacity(8);
  testing::joinWithin(pusher2, "the thread `pusher2`");
  // Capacity 0 never blocks.
  rig.queue.setCapacity(0);
  for (int i = 5; i < 40; ++i) rig.push(i);
  EXPECT_EQ(rig.queue.queued(), 38u);  // jobs 2 to 39; job 1 is in the stage
  rig.stage.releaseAll();
  // Stop drains the queue in order through the released stage, so it saw 0 to 39.
  rig.queue.stop();
  std::vector<int> expected(40);
  for (int i = 0; i < 40; ++i) expected[i] = i;
  EXPECT_EQ(rig.stage.seen(), expected);
}

TEST(QueueElement, StopWakesABlockedPusherAndRefusesLaterPushes) {
  LogCapture cap;
  QueueRig rig;
  rig.queue.setCapacity(1);
  rig.push(0);
  rig.stage.waitSeen(1);
  rig.push(1);
  std::thread pusher([&] { rig.push(2); });  // blocks: the queue is full
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  // Stop runs on its own thread: it wakes the blocked pusher, which is refused, then waits for job
  // 1 to drain through the held stage.
  std::thread stopper([&] { rig.queue.stop(); });
  testing::joinWithin(pusher, "the thread `pusher`");  // woken by the stop, refused
  rig.stage.releaseAll();
  testing::joinWithin(stopper, "the thread `stopper`");
  // Job 2 never entered the queue.
  EXPECT_EQ(rig.stage.seen(), (std::vector<int>{0, 1}));

  InferJob job;
  job.job_id = 7;
  job.tensors.push_back(filledTensor({1}, 1));
  // A push after stop is refused and the job keeps its tensor.
  rig.queue.chain(job);
  EXPECT_EQ(job.tensors.size(), 1u);  // left with the caller
  // Two identical lines: one for job 2's refused push and one for job 7.
  EXPECT_EQ(cap.texts(err), (std::vector<std::string>{"q: mQueue is closed but tried to push to it.",
                                                      "q: mQueue is closed but tried to push to it."}));
}

}  // namespace
}  // namespace norvalis
