// The model task queue: its open, paused and closed states against push and pop, FIFO order,
// broken promises, and producers that must get a status rather than an exception.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "vekton/accelerator/npu_task.h"
#include "support/bounded_wait.h"

namespace norvalis {
namespace {

using namespace std::chrono_literals;
// pop() returns an int32_t, so the closed status is cast once here and compared against raw pop
// results; pop gives this same value both for a paused queue and for a closed one that is empty.
constexpr int32_t kClosed = static_cast<int32_t>(StatusCode::Model_TaskQueueClosed);

// Only the op index is set, so each task's identity and its place in the FIFO order can be read
// back from npu_op_idx after it passes through the queue.
NPUTask taskFor(int op) {
  NPUTask t;
  t.npu_op_idx = op;
  return t;
}

// The expected values are the defaults exactly as NPUTask and ScheduledTask declare them, so
// changing any default in the header makes this test fail.
TEST(NPUTaskTest, DefaultsMatchAnUnscheduledTaskWithoutSequenceData) {
  NPUTask t;
  EXPECT_EQ(t.npu_op_idx, 0);
  EXPECT_EQ(t.num_steps, 1);
  EXPECT_EQ(t.seq_len_info.isCHW, 127);
  EXPECT_TRUE(t.seq_len_info.rmemValues.empty());
  EXPECT_EQ(t.core_mode, CoreMode::Error);
  EXPECT_FALSE(t.is_supplementary);
  EXPECT_EQ(t.supplementary_idx, 0);
  ScheduledTask s;
  // The core id fields are enums, so they are cast to uint32_t to compare their raw values.
  EXPECT_EQ(static_cast<uint32_t>(s.core_id.cluster), 0x7fff0000u);
  EXPECT_EQ(static_cast<uint32_t>(s.core_id.core), 0xffffu);
}

TEST(NPUTaskTest, MovesCarryEveryFieldAndTheResult) {
  int8_t bytes[4] = {};
  NPUTask t;
  t.inputs = {{{bytes, 4}}};
  t.npu_op_idx = 3;
  t.num_steps = 5;
  t.seq_len_info.rmemValues = {7, 8};
  t.seq_len_info.isCHW = 1;
  t.core_mode = CoreMode::Multi;
  t.target_cores = {{Cluster::Cluster1, Core::GlobalCore}};
  t.is_supplementary = true;
  t.supplementary_idx = 2;
  t.rmem_args = {9};
  // The future is taken before the move, so that setting s.result later reaching f proves the
  // promise's shared state travelled with the task rather than being rebuilt.
  std::future<bool> f = t.result.get_future();

  // The ScheduledTask is built from the moved NPUTask plus the core it was placed on, and every
  // field asserted below must match what was set on t.
  ScheduledTask s(std::move(t), {Cluster::Cluster1, Core::Core2});
  // The pointer itself is compared, which shows the input buffer is referenced by address and not
  // replaced by a new allocation.
  EXPECT_EQ(s.inputs[0][0].data, bytes);
  EXPECT_EQ(s.npu_op_idx, 3);
  EXPECT_EQ(s.num_steps, 5);
  EXPECT_EQ(s.seq_len_info.rmemValues, (std::vector<int32_t>{7, 8}));
  EXPECT_EQ(s.seq_len_info.isCHW, 1);
  EXPECT_EQ(s.core_mode, CoreMode::Multi);
  EXPECT_TRUE(s.is_supplementary);
  EXPECT_EQ(s.supplementary_idx, 2);
  EXPECT_EQ(s.rmem_args, std::vector<int32_t>{9});
  EXPECT_EQ(s.core_id, (CoreId{Cluster::Cluster1, Core::Core2}));
  s.result.set_value(true);
  // A promise set to true is the only outcome awaitTaskResult maps to OK (see the case table
  // below).
  EXPECT_EQ(awaitTaskResult(f), StatusCode::OK);
}

// Move-assigning into a std::promise abandons the shared state it held, so the earlier future gets
// a broken_promise error instead of waiting forever.
TEST(NPUTaskTest, MovingOntoATaskBreaksItsWaitingFuture) {
  NPUTask overwritten;
  std::future<bool> f = overwritten.result.get_future();
  overwritten = taskFor(1);
  EXPECT_THROW(testing::bounded("the result of `f`", [&] { return f.get(); }), std::future_error);
}

// Each outcome is produced inside a scope that destroys the task, so a promise left unset at scope
// exit is broken rather than still pending.
TEST(NPUTaskTest, AwaitGivesAStatusForEveryOutcome) {
  struct Case {
    const char* name;
    int outcome;  // 0 true, 1 false, 2 abandoned, 3 no state
    StatusCode expected;
  } cases[] = {
      {"ran", 0, StatusCode::OK},
      {"failed", 1, StatusCode::Model_NotAlive},
      {"abandoned", 2, StatusCode::Model_NotAlive},
      {"no state", 3, StatusCode::Model_NotAlive},
  };
  // A fresh future per case; SCOPED_TRACE names the case in any failure message.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::future<bool> f;
    {
      NPUTask t;
      // The no-state case never takes a future, so f stays default-constructed and invalid, and
      // awaitTaskResult must give a status instead of throwing on it.
      if (c.outcome != 3) f = t.result.get_future();
      if (c.outcome == 0) t.result.set_value(true);
      if (c.outcome == 1) t.result.set_value(false);
    }
    // false, a broken promise and an invalid future all collapse to Model_NotAlive, so producers
    // only ever see a status.
    EXPECT_EQ(awaitTaskResult(f), c.expected);
  }
}

// The state table: for each state, what push and pop do.
TEST(NPUTaskQueueTest, StateTable) {
  // ClosedPaused is reached by pausing first and then closing, in the order of the two calls in
  // the loop.
  enum class State { Open, Paused, Closed, ClosedPaused };
  struct Case {
    const char* name;
    State state;
    bool queued;         // one task queued before the state change
    bool pushAccepted;   // a push in that state
    int32_t popResult;   // the first pop afterwards
    // Paused rows count the task pushed during the pause in leftQueued: an empty paused queue ends
    // with 1 and one with a task already queued ends with 2, because pop refuses while paused.
    size_t leftQueued;   // tasks queued after that pop
  } cases[] = {
      {"open, empty", State::Open, false, true, 0, 0},
      {"open, one queued", State::Open, true, true, 0, 1},
      {"paused, empty", State::Paused, false, true, kClosed, 1},
      {"paused, one queued", State::Paused, true, true, kClosed, 2},
      {"closed, empty", State::Closed, false, false, kClosed, 0},
      {"closed, one queued", State::Closed, true, false, 0, 0},
      {"closed and paused, one queued", State::ClosedPaused, true, false, kClosed, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new queue per case, so no state or queued task carries over between rows.
    NPUTaskQueue q;
    if (c.queued) {
      ASSERT_TRUE(q.push(taskFor(1)));
    }
    // Pause is applied before close, so the ClosedPaused row checks that a later close does not
    // lift the pause.
    if (c.state == State::Paused || c.state == State::ClosedPaused) q.pause();
    if (c.state == State::Closed || c.state == State::ClosedPaused) q.close();

    NPUTask pushed = taskFor(2);
    // The future is taken before the push so that a refused task's promise can be shown to be
    // still connected to it.
    std::future<bool> f = pushed.result.get_future();
    // pushed is read again after std::move only when refused; the expected behaviour is that a
    // refused push leaves the argument untouched.
    EXPECT_EQ(q.push(std::move(pushed)), c.pushAccepted);
    if (!c.pushAccepted) {
      // A refused task stays with the caller, promise intact.
      EXPECT_EQ(pushed.npu_op_idx, 2);
      // Setting false and reading it through f proves the caller still holds the live promise, not
      // a moved-from one.
      pushed.result.set_value(false);
      EXPECT_FALSE(testing::bounded("the result of `f`", [&] { return f.get(); }));
    }
    NPUTask out;
    // 0 means a task was handed out; any other value is the closed status.
    EXPECT_EQ(q.pop(out), c.popResult);
    if (c.popResult == 0) {
      // FIFO order: a task queued before the state change (op 1) comes out ahead of the one pushed
      // in that state (op 2).
      EXPECT_EQ(out.npu_op_idx, c.queued ? 1 : 2);
    }
    EXPECT_EQ(q.size(), c.leftQueued);
    // isOpen tracks only close and isRunning tracks only pause; the ClosedPaused row has both
    // false.
    EXPECT_EQ(q.isOpen(), c.state == State::Open || c.state == State::Paused);
    EXPECT_EQ(q.isRunning(), c.state == State::Open || c.state == State::Closed);
  }
}

// A producer's offer in each state: whether the keep function is asked, and where the task
// goes. Nothing queued or taken and not yet placed may be overtaken.
TEST(NPUTaskQueueTest, OfferKeepsATaskOnlyWithNothingAheadOfIt) {
  using Offer = NPUTaskQueue::Offer;
  // Taken means a task was popped but settle() has not yet been called for it; Settled means
  // settle() followed the pop.
  enum class State { Empty, Queued, Taken, Settled, Paused, Closed };
  struct Case {
    const char* name;
    State state;
    bool keep;  // the keep function's answer
    Offer expected;
    bool asked;
    // Kept appears only in the Empty and Settled rows with keep returning true; every other row
    // either queues the task behind earlier work or refuses it, without asking keep.
    size_t queued;  // afterwards
  } cases[] = {
      {"empty, kept", State::Empty, true, Offer::Kept, true, 0},
      {"empty, not kept", State::Empty, false, Offer::Queued, true, 1},
      {"a task queued", State::Queued, true, Offer::Queued, false, 2},
      {"a task taken, not yet placed", State::Taken, true, Offer::Queued, false, 1},
      {"a task taken and placed", State::Settled, true, Offer::Kept, true, 0},
      {"paused", State::Paused, true, Offer::Queued, false, 1},
      {"closed", State::Closed, true, Offer::Refused, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new queue per case; the Taken and Settled rows need one task pushed and then popped first.
    NPUTaskQueue q;
    if (c.state == State::Queued || c.state == State::Taken || c.state == State::Settled) {
      ASSERT_TRUE(q.push(taskFor(1)));
    }
    NPUTask taken;
    if (c.state == State::Taken || c.state == State::Settled) {
      ASSERT_EQ(q.pop(taken), 0);
    }
    // settle() marks the popped task as placed, which is what lets the Settled row keep the offer
    // even though a task was taken.
    if (c.state == State::Settled) q.settle();
    if (c.state == State::Paused) q.pause();
    if (c.state == State::Closed) q.close();

    // The future is taken first, so ownership of the promise after the offer can be checked
    // through it.
    NPUTask offered = taskFor(2);
    std::future<bool> f = offered.result.get_future();
    bool asked = false;
    // The lambda records that it was called and checks that it sees the offered task, not a queued
    // one.
    auto keep = [&](const NPUTask& t) {
      asked = true;
      EXPECT_EQ(t.npu_op_idx, 2);
      return c.keep;
    };
    // offer takes the task by reference; only a Queued result takes it into the queue, which is
    // why queued counts include it (for example 2 in the "a task queued" row).
    EXPECT_EQ(q.offer(offered, keep), c.expected);
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(q.size(), c.queued);
    // Kept or refused, the task stays with the caller, promise intact.
    if (c.expected != Offer::Queued) {
      // The value is set only where the caller still owns the task; a queued task's promise now
      // belongs to the queue.
      offered.result.set_value(true);
      EXPECT_TRUE(testing::bounded("the result of `f`", [&] { return f.get(); }));
    }
  }
}

// While paused, pushes are accepted but pop refuses; after resume the earlier tasks come out
// first, in order 1, 2, 3.
TEST(NPUTaskQueueTest, PushWhilePausedRunsAfterResumeBehindEarlierTasks) {
  NPUTaskQueue q;
  ASSERT_TRUE(q.push(taskFor(1)));
  ASSERT_TRUE(q.push(taskFor(2)));
  q.pause();
  ASSERT_TRUE(q.push(taskFor(3)));
  NPUTask out;
  // Two tasks are queued, yet a paused pop still returns the closed status rather than handing one
  // out.
  EXPECT_EQ(q.pop(out), kClosed);
  q.resume();
  for (int expected : {1, 2, 3}) {
    ASSERT_EQ(q.pop(out), 0);
    EXPECT_EQ(out.npu_op_idx, expected);
  }
}

// Three tasks pushed with their futures kept, then the queue is closed.
TEST(NPUTaskQueueTest, ClosedQueueHandsOutItsTasksInOrderThenReportsClosed) {
  NPUTaskQueue q;
  std::vector<std::future<bool>> futures;
  for (int i = 1; i <= 3; ++i) {
    NPUTask t = taskFor(i);
    futures.push_back(t.result.get_future());
    ASSERT_TRUE(q.push(std::move(t)));
  }
  q.close();
  // After close, pushes are refused while the tasks already queued stay available.
  EXPECT_FALSE(q.push(taskFor(4)));
  // The drain of a closed queue fails each task taken.
  NPUTask out;
  std::vector<int> order;
  // The loop ends on the first non-zero pop, which comes once the three queued tasks are drained.
  while (q.pop(out) == 0) {
    order.push_back(out.npu_op_idx);
    // Setting false makes each producer's future resolve to Model_NotAlive, checked for all three
    // below.
    out.result.set_value(false);
  }
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  // All three futures report Model_NotAlive, so no queued task was lost or left pending when the
  // closed queue was drained.
  for (auto& f : futures) EXPECT_EQ(awaitTaskResult(f), StatusCode::Model_NotAlive);
}

TEST(NPUTaskQueueTest, DestroyingTheQueueBreaksQueuedPromisesAndProducersGetAStatus) {
  std::future<bool> f;
  {
    NPUTaskQueue q;
    NPUTask t;
    f = t.result.get_future();
    ASSERT_TRUE(q.push(std::move(t)));
  }
  // The future is moved out of the scope that destroyed the queue; it must already be ready
  // without any wait, showing the promise was broken at destruction.
  std::future<bool> raw = std::move(f);
  EXPECT_EQ(raw.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(awaitTaskResult(raw), StatusCode::Model_NotAlive);
}

// A consumer blocked on an empty queue is released by pause and by close.
TEST(NPUTaskQueueTest, PauseAndCloseReleaseAWaitingTake) {
  // Both release paths are checked with the same blocked consumer.
  for (bool viaClose : {false, true}) {
    SCOPED_TRACE(viaClose ? "close" : "pause");
    NPUTaskQueue q;
    std::promise<int32_t> taken;
    std::future<int32_t> takenResult = taken.get_future();
    // The consumer blocks in pop on an empty queue and reports pop's return value through the
    // promise.
    std::thread consumer([&] {
      NPUTask out;
      taken.set_value(q.pop(out));
    });
    // A 50 ms timeout shows pop had not returned while the queue was still open.
    EXPECT_EQ(takenResult.wait_for(50ms), std::future_status::timeout);
    viaClose ? q.close() : q.pause();
    // A 10 s bound keeps the test from hanging if the release does not happen.
    ASSERT_EQ(takenResult.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(testing::bounded("the result of `takenResult`", [&] { return takenResult.get(); }), kClosed);
    testing::joinWithin(consumer, "the thread `consumer`");
    // A paused queue keeps later pushes; a closed one refuses them.
    EXPECT_EQ(q.push(taskFor(5)), !viaClose);
  }
}

// Several producers and one consumer: every task arrives exactly once, each producer's
// tasks in its own order, and every producer sees its results.
TEST(NPUTaskQueueTest, ManyProducersOneConsumer) {
  // Op indices run 0 to 799, p * 200 + i, so each one encodes its producer and its sequence
  // number.
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 200;
  NPUTaskQueue q;
  std::thread consumer([&] {
    std::vector<int> last(kProducers, -1);
    NPUTask out;
    while (q.pop(out) == 0) {
      // For example op 437 decodes to producer 2, sequence 37.
      const int producer = out.npu_op_idx / kPerProducer;
      const int seq = out.npu_op_idx % kPerProducer;
      // The result is true only when the sequence number directly follows the last one seen from
      // the same producer; last starts at -1, so 0 must come first.
      out.result.set_value(seq == last[static_cast<size_t>(producer)] + 1);
      last[static_cast<size_t>(producer)] = seq;
    }
  });
  std::vector<std::thread> producers;
  std::atomic<int> ok{0};
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        NPUTask t = taskFor(p * kPerProducer + i);
        std::future<bool> f = t.result.get_future();
        ASSERT_TRUE(q.push(std::move(t)));
        // Each producer waits for its task's result before pushing the next one, so it has at most
        // one task in flight.
        if (awaitTaskResult(f) == StatusCode::OK) ++ok;
      }
    });
  }
  // All producers are joined before close, so every push happens while the queue is open and the
  // ASSERT on push holds.
  for (auto& t : producers) testing::joinWithin(t, "the thread `t`");
  // Close lets the consumer's pop return non-zero once the queue is empty, which ends its loop.
  q.close();
  testing::joinWithin(consumer, "the thread `consumer`");
  // ok reaches 800 only if every task got a true result, meaning each arrived once and in its
  // producer's order.
  EXPECT_EQ(ok.load(), kProducers * kPerProducer);
}

}  // namespace
}  // namespace norvalis
