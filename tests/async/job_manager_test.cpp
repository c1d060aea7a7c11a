/*
 * Drives AsyncInferJobManager directly through createJob, setOutputs, setError, waitFor, getOutput
 * and close. Each test checks the returned statuses, the logged errors, the elapsed time, and the
 * doneFutures, storedOutputs and pendingPromises counts. The main table puts one job into each of
 * four states through prepare and applies each of six operations under a 600 ms result time-out,
 * marking every call as one that waits out the time-out or one that returns at once. Later tests
 * cover close, a race between close and createJob, concurrent waiters, clamped time-outs and the
 * default time-outs. Helper threads spin until doneFutures reaches zero, meaning a waiter holds
 * the job's future, before they complete the job.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <string>
#include <thread>

#include "async/async_test_support.h"
#include "support/log_capture.h"
#include "vekton/async/async_infer_job_manager.h"
#include "support/bounded_wait.h"

namespace norvalis {
namespace {

using testing::filledTensor;
using testing::LogCapture;
using testing::msSince;
using testing::ShortTimeouts;
using Clock = std::chrono::steady_clock;

// Running is only created, Finished has outputs, Failed was completed with setError, and Collected
// has had its outputs taken by getOutput.
enum class State { Running, Finished, Failed, Collected };
// The 0 variants pass a zero wait, and the Long variants pass kWaitMs.
enum class Op { SetOutputs, SetError, WaitFor0, WaitForLong, GetOutput0, GetOutputLong };

std::vector<tessark::Tensor> oneOutput(float v = 1.5f) { return {filledTensor({2, 3}, v)}; }

// A manager holding one job in `state`; returns its id.
int prepare(AsyncInferJobManager& m, State state) {
  int id = -1;
  EXPECT_EQ(m.createJob(id), StatusCode::OK);
  if (state == State::Running) return id;
  if (state == State::Failed) {
    EXPECT_EQ(m.setError(id, StatusCode::Model_ShapeMismatched), StatusCode::OK);
    return id;
  }
  EXPECT_EQ(m.setOutputs(id, oneOutput()), StatusCode::OK);
  if (state == State::Collected) {
    std::vector<tessark::Tensor> out;
    // A zero wait is enough because the outputs were set just above.
    EXPECT_EQ(m.getOutput(id, out, 0), StatusCode::OK);
  }
  return id;
}

struct Row {
  State state;
  Op op;
  int result;  // StatusCode value, or 1/0 for waitFor
  std::vector<std::string> errors;
  bool waits;  // takes the (shortened) time-out
};

// The result time-out and the long waits of the table; a call that does not wait takes far
// less, even under a thread checker on a loaded machine.
constexpr long kWaitMs = 600;
// 400 ms sits well below 600 ms, so a call that waited cannot pass as one that returned at once.
constexpr long kAtOnceMs = 400;
const std::string kDoneTimeout0 = "Timeout occurred after waiting 0 milliseconds for done_future.";
const std::string kDoneTimeoutLong = "Timeout occurred after waiting 600 milliseconds for done_future.";
// These are kept as ints so rows can hold them beside waitFor's 1/0 results.
constexpr int kNotAlive = 56, kTimeout = 57;

TEST(JobManager, StateTableUnderShortenedTimeouts) {
  ShortTimeouts shortWaits(kWaitMs);
  // Completing an already completed job is refused only after the time-out runs out. waitFor
  // answers 1 at once for a finished or failed job. getOutput on a running job times out with a
  // logged error, and on a collected job it is refused, waiting only when given the long wait.
  const Row rows[] = {
      {State::Running, Op::SetOutputs, 0, {}, false},
      {State::Finished, Op::SetOutputs, kNotAlive, {}, true},
      {State::Failed, Op::SetOutputs, kNotAlive, {}, true},
      {State::Collected, Op::SetOutputs, kNotAlive, {}, true},
      {State::Running, Op::SetError, 0, {}, false},
      {State::Finished, Op::SetError, kNotAlive, {}, true},
      {State::Failed, Op::SetError, kNotAlive, {}, true},
      {State::Collected, Op::SetError, kNotAlive, {}, true},
      {State::Running, Op::WaitFor0, 0, {}, false},
      {State::Finished, Op::WaitFor0, 1, {}, false},
      {State::Failed, Op::WaitFor0, 1, {}, false},
      {State::Collected, Op::WaitFor0, 0, {}, false},
      {State::Running, Op::WaitForLong, 0, {}, true},
      {State::Finished, Op::WaitForLong, 1, {}, false},
      {State::Failed, Op::WaitForLong, 1, {}, false},
      {State::Collected, Op::WaitForLong, 0, {}, true},
      {State::Running, Op::GetOutput0, kTimeout, {kDoneTimeout0}, false},
      {State::Finished, Op::GetOutput0, 0, {}, false},
      {State::Failed, Op::GetOutput0, 21, {}, false},
      {State::Collected, Op::GetOutput0, kNotAlive, {}, false},
      {State::Running, Op::GetOutputLong, kTimeout, {kDoneTimeoutLong}, true},
      {State::Finished, Op::GetOutputLong, 0, {}, false},
      {State::Failed, Op::GetOutputLong, 21, {}, false},
      {State::Collected, Op::GetOutputLong, kNotAlive, {}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << "state " << int(row.state) << " op " << int(row.op));
    // A fresh manager for each row keeps jobs and counts from carrying over.
    AsyncInferJobManager m;
    const int id = prepare(m, row.state);
    LogCapture cap;
    std::vector<tessark::Tensor> out;
    int result = -1;
    const auto start = Clock::now();
    switch (row.op) {
      case Op::SetOutputs: result = int(m.setOutputs(id, oneOutput(7))); break;
      case Op::SetError: result = int(m.setError(id, StatusCode::InternalError)); break;
      case Op::WaitFor0: result = m.waitFor(id, 0); break;
      case Op::WaitForLong: result = m.waitFor(id, kWaitMs); break;
      case Op::GetOutput0: result = int(m.getOutput(id, out, 0)); break;
      case Op::GetOutputLong: result = int(m.getOutput(id, out, kWaitMs)); break;
    }
    const long elapsed = msSince(start);
    EXPECT_EQ(result, row.result);
    EXPECT_EQ(cap.texts(spdlog::level::err), row.errors);
    EXPECT_TRUE(cap.texts(spdlog::level::warn).empty());
    if (row.waits) {
      // A waiting row may end up to 10 ms short of kWaitMs; for example, 590 ms still passes.
      EXPECT_GE(elapsed, kWaitMs - 10);
    } else {
      EXPECT_LT(elapsed, kAtOnceMs);
    }
    // Only a successful getOutput fills out. Every refused or timed-out call leaves it empty.
    const bool gotOutputs = (row.op == Op::GetOutput0 || row.op == Op::GetOutputLong) && row.result == 0;
    ASSERT_EQ(out.size(), gotOutputs ? 1u : 0u);
    if (gotOutputs) {
      EXPECT_EQ(static_cast<float*>(out[0].data())[0], 1.5f);
    }

    // What is left: waitFor never consumes, getOutput always does past its first step.
    const bool consumed = row.state == State::Collected || row.op == Op::GetOutput0 || row.op == Op::GetOutputLong;
    EXPECT_EQ(m.doneFutures(), consumed ? 0u : 1u);
    // A finished job's outputs stay until collected; a refused setOutputs leaves its own.
    const size_t outputs = row.op == Op::SetOutputs || (row.state == State::Finished && !gotOutputs) ? 1 : 0;
    EXPECT_EQ(m.storedOutputs(), outputs);
    // A running job that was just completed now reports what completed it.
    if (row.state == State::Running && (row.op == Op::SetOutputs || row.op == Op::SetError)) {
      std::vector<tessark::Tensor> late;
      // A zero wait suffices because the operation under test has just completed the job.
      // InternalError is what the SetError row stored.
      EXPECT_EQ(m.getOutput(id, late, 0), row.op == Op::SetOutputs ? StatusCode::OK : StatusCode::InternalError);
      if (row.op == Op::SetOutputs) {
        EXPECT_EQ(static_cast<float*>(late.at(0).data())[0], 7.0f);
      }
    }
  }
}

// Ids grow by one on each createJob even when it is refused after close. So c and d still get 2
// and 3 without adding entries.
TEST(JobManager, IdsCountFromZeroAndAreConsumedAfterClose) {
  AsyncInferJobManager m;
  int a = -1, b = -1, c = -1, d = -1;
  EXPECT_EQ(m.createJob(a), StatusCode::OK);
  EXPECT_EQ(m.createJob(b), StatusCode::OK);
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 1);
  m.close();
  EXPECT_EQ(m.createJob(c), StatusCode::Model_AsyncPipelineNotAlive);
  EXPECT_EQ(m.createJob(d), StatusCode::Model_AsyncPipelineNotAlive);
  EXPECT_EQ(c, 2);
  EXPECT_EQ(d, 3);
  EXPECT_EQ(m.doneFutures(), 2u);  // only the two jobs made before the close
  // close completed both jobs, so no promise is left pending.
  EXPECT_EQ(m.pendingPromises(), 0u);
}

TEST(JobManager, CloseFinishesRunningJobsAndKeepsFinishedOnes) {
  AsyncInferJobManager m;  // real result time-out: nothing below may wait for it
  int running = -1, finished = -1, failed = -1;
  m.createJob(running);
  m.createJob(finished);
  m.createJob(failed);
  m.setOutputs(finished, oneOutput(3));
  m.setError(failed, StatusCode::Model_NotLaunched);
  // Only the running job is completed by the close. The finished and failed jobs keep their own
  // results, as the getOutput calls below show.
  m.close();
  LogCapture cap;
  const auto start = Clock::now();
  std::vector<tessark::Tensor> out;
  // The close has already completed this job, so completing it again is refused.
  EXPECT_EQ(m.setOutputs(running, oneOutput()), StatusCode::Model_AsyncPipelineNotAlive);
  EXPECT_EQ(m.setError(running, StatusCode::InternalError), StatusCode::Model_AsyncPipelineNotAlive);
  // Each of these calls passes 10000 ms, so any one that actually waited would break the 5000 ms
  // bound below.
  EXPECT_EQ(m.getOutput(running, out, 10000), StatusCode::Model_AsyncPipelineNotAlive);
  EXPECT_EQ(m.getOutput(failed, out, 10000), StatusCode::Model_NotLaunched);
  EXPECT_EQ(m.getOutput(finished, out, 10000), StatusCode::OK);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(static_cast<float*>(out[0].data())[0], 3.0f);
  // Collected jobs are gone; a closed map answers at once.
  EXPECT_FALSE(m.waitFor(finished, 10000));
  EXPECT_EQ(m.getOutput(finished, out, 10000), StatusCode::Model_AsyncPipelineNotAlive);
  EXPECT_LT(msSince(start), 5000);  // none of the 11 s and 10 s waits
  EXPECT_TRUE(cap.texts().empty());
}

// waitFor takes the future out of the map to wait on it and must then put it back. After close the
// put fails and is logged as a warning, yet the wait still reports the job done.
TEST(JobManager, WaitForAfterCloseCannotPutTheFutureBack) {
  AsyncInferJobManager m;
  int id = -1;
  m.createJob(id);
  m.close();
  LogCapture cap;
  EXPECT_TRUE(m.waitFor(id, 0));  // completed with 56 by the close
  EXPECT_EQ(cap.texts(spdlog::level::warn),
            std::vector<std::string>{"Failed to put done_future back to JobIdFutureMap in "
                                     "AsyncInferJobManager::waitFor. The map was closed."});
  std::vector<tessark::Tensor> out;
  EXPECT_EQ(m.getOutput(id, out, 0), StatusCode::Model_AsyncPipelineNotAlive);
}

TEST(JobManager, CloseBetweenTheTwoPutsOfCreateJobLeavesNothingBehind) {
  // Each round races one createJob against a close; whichever wins, the job is either
  // registered and completed with 56 by the close, or refused with no entry left.
  for (int round = 0; round < 300; ++round) {
    AsyncInferJobManager m;
    std::atomic<bool> go{false};
    int id = -1;
    StatusCode status = StatusCode::OK;
    std::thread creator([&] {
      // The busy spin starts createJob as close as possible to the main thread's close, so both
      // orders occur over the 300 rounds.
      while (!go.load()) {
      }
      status = m.createJob(id);
    });
    go = true;
    m.close();
    testing::joinWithin(creator, "the thread `creator`");
    // Whichever call wins, no promise is left pending.
    EXPECT_EQ(m.pendingPromises(), 0u);
    std::vector<tessark::Tensor> out;
    if (status == StatusCode::OK) {
      EXPECT_EQ(m.doneFutures(), 1u);
      // getOutput consumes the entry, which is why doneFutures reads 0 at the end of both
      // branches.
      EXPECT_EQ(m.getOutput(id, out, 0), StatusCode::Model_AsyncPipelineNotAlive);
    } else {
      EXPECT_EQ(status, StatusCode::Model_AsyncPipelineNotAlive);
      EXPECT_EQ(m.doneFutures(), 0u);
    }
    EXPECT_EQ(m.doneFutures(), 0u);
  }
}

// Both threads wait on the same job at the same time, and neither consumes its result.
TEST(JobManager, TwoWaitersOnOneJobBothSeeItFinish) {
  AsyncInferJobManager m;
  int id = -1;
  m.createJob(id);
  std::atomic<int> finished{0};
  auto waiter = [&] {
    if (m.waitFor(id, 5000)) ++finished;
  };
  std::thread a(waiter), b(waiter);
  testing::bounded("the end of `while (m.doneFutures() != 0)`", [&] {
    while (m.doneFutures() != 0) std::this_thread::yield();
  });  // a waiter holds the future
  EXPECT_EQ(m.setOutputs(id, oneOutput(4)), StatusCode::OK);
  testing::joinWithin(a, "the thread `a`");
  testing::joinWithin(b, "the thread `b`");
  EXPECT_EQ(finished.load(), 2);
  std::vector<tessark::Tensor> out;
  EXPECT_EQ(m.getOutput(id, out, 0), StatusCode::OK);  // neither waiter consumed it
  EXPECT_EQ(out.size(), 1u);
}

TEST(JobManager, SecondWaiterGivesUpWhileTheFirstHoldsTheFuture) {
  AsyncInferJobManager m;
  int id = -1;
  m.createJob(id);
  std::thread first([&] { EXPECT_FALSE(m.waitFor(id, 300)); });
  testing::bounded("the end of `while (m.doneFutures() != 0)`", [&] {
    while (m.doneFutures() != 0) std::this_thread::yield();
  });  // the first waiter holds it
  // While the first waiter holds the future, this waitFor finds no future in the map and returns
  // false without waiting.
  EXPECT_FALSE(m.waitFor(id, 0));
  testing::joinWithin(first, "the thread `first`");
  // The future is back in the map once the first waiter's 300 ms have run out.
  EXPECT_EQ(m.doneFutures(), 1u);
}

TEST(JobManager, HugeAndNegativeTimeoutsAreClamped) {
  AsyncInferJobManager m;
  int id = -1;
  m.createJob(id);
  // Each job is completed once the main thread holds its future to wait on it.
  std::thread finisher([&] {
    testing::bounded("the end of `while (m.doneFutures() != 0)`", [&] {
      while (m.doneFutures() != 0) std::this_thread::yield();
    });
    m.setOutputs(id, oneOutput(2));
  });
  // Added to the clock unclamped these would overflow and time out at once.
  EXPECT_TRUE(testing::bounded("a wait for job `id` without a time-out", [&] { return m.waitFor(id, LONG_MAX); }));
  testing::joinWithin(finisher, "the thread `finisher`");
  std::vector<tessark::Tensor> out;
  // The job already has its outputs, so a LONG_MAX wait returns OK as soon as it finds them.
  EXPECT_EQ(testing::bounded("the output of job `id`", [&] { return m.getOutput(id, out, LONG_MAX); }), StatusCode::OK);

  int other = -1;
  m.createJob(other);
  std::thread late([&] {
    testing::bounded("the end of `while (m.doneFutures() != 0)`", [&] {
      while (m.doneFutures() != 0) std::this_thread::yield();
    });
    m.setError(other, StatusCode::Model_NotAlive);
  });
  // getOutput with LONG_MAX also waits on the future, and returns the error the late thread
  // completes the job with.
  EXPECT_EQ(m.getOutput(other, out, LONG_MAX), StatusCode::Model_NotAlive);
  testing::joinWithin(late, "the thread `late`");

  int neg = -1;
  m.createJob(neg);
  LogCapture cap;
  // A negative wait is not refused. waitFor reports the job unfinished, and getOutput times out,
  // logging the given value unchanged, here LONG_MIN.
  EXPECT_FALSE(m.waitFor(neg, -5));
  EXPECT_EQ(m.getOutput(neg, out, LONG_MIN), StatusCode::Model_AsyncPipelineTimeout);
  EXPECT_EQ(cap.texts(spdlog::level::err),
            std::vector<std::string>{"Timeout occurred after waiting " + std::to_string(LONG_MIN) +
                                     " milliseconds for done_future."});
}

TEST(JobManager, OutputsThatDoNotArriveTimeOut) {
  // A job completed with OK but without stored outputs: the third step times out.
  AsyncInferJobManager m;
  int id = -1;
  m.createJob(id);
  ASSERT_EQ(m.setError(id, StatusCode::OK, 0), StatusCode::OK);
  LogCapture cap;
  std::vector<tessark::Tensor> out;
  // The wait for the job itself passes. The wait for outputs then runs out after 20 ms and is
  // logged as a wait for outputs, not for done_future.
  EXPECT_EQ(m.getOutput(id, out, 20), StatusCode::Model_AsyncPipelineTimeout);
  EXPECT_EQ(cap.texts(spdlog::level::err),
            std::vector<std::string>{"Timeout occurred after waiting 20 milliseconds for outputs."});
}

TEST(JobManager, DefaultResultTimeoutIsElevenSeconds) {
  // The defaults are 11000 ms for a job result and 1 ms for the withdraw time-out.
  EXPECT_EQ(kJobResultTimeoutMs, 11000);
  EXPECT_EQ(gJobResultTimeoutMs.load(), 11000);
  EXPECT_EQ(gJobWithdrawTimeoutMs.load(), 1);
  // A job that never existed is given up after the result time-out, shortened here.
  ShortTimeouts shortWaits(kWaitMs);
  AsyncInferJobManager m;
  const auto start = Clock::now();
  // No createJob ran, so 42 is unknown to the manager. The refusal comes only after about kWaitMs,
  // checked below with 10 ms of slack.
  EXPECT_EQ(m.setError(42, StatusCode::InternalError), StatusCode::Model_AsyncPipelineNotAlive);
  EXPECT_GE(msSince(start), kWaitMs - 10);
}

}  // namespace
}  // namespace norvalis
