/*
 * Checks how Future<T> behaves over the jobs of an AsyncInferJobManager, and how moveToNDArray
 * turns tensors into NDArrays. Each future test builds its own shared manager, creates jobs with
 * createJob, finishes them with setOutputs or setError, and wraps an id with createFuture. The
 * manager's doneFutures and storedOutputs counts then show what each call took out of it. Helper
 * threads that finish a job first spin until doneFutures drops to zero, which means a waiter has
 * taken the job's future out of the map. LogCapture checks the exact texts each path logs, and
 * ShortTimeouts shortens the result time-out so failing waits end quickly.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "async/async_test_support.h"
#include "support/log_capture.h"
#include "vekton/async/future.h"
#include "support/bounded_wait.h"

namespace norvalis {
namespace {

using testing::filledTensor;
using testing::LogCapture;
using testing::msSince;
using testing::ShortTimeouts;
using Clock = std::chrono::steady_clock;
using spdlog::level::err;
using spdlog::level::warn;

// These texts are compared word for word with what the library logs, so any change to the wording
// must also be made here.
const std::string kWaitInvalid = "`Future::waitFor` was called with an invalid future.";
const std::string kGetInvalid = "`Future::get` was called with an invalid future.";
const std::string kDestroyed = "Future is being destroyed before its output is retrieved.";

// A manager with one finished job; returns a valid future for it.
Future<float> finishedJob(const std::shared_ptr<AsyncInferJobManager>& m, float value = 2.5f) {
  int id = -1;
  EXPECT_EQ(m->createJob(id), StatusCode::OK);
  // The shapes {4, 5, 3} and {2} hold 60 and 2 elements, filled with value and value + 1.
  // StateTable reads element 59 of the first and element 1 of the second to check both fills.
  EXPECT_EQ(m->setOutputs(id, {filledTensor({4, 5, 3}, value), filledTensor({2}, value + 1)}), StatusCode::OK);
  return createFuture<float>(id, m);
}

// Empty is default-constructed, Valid wraps a finished job, and Collected has already had get
// called once.
enum class FState { Empty, Valid, Collected };
enum class FOp { WaitFor, Get, Destroy };

TEST(Future, StateTable) {
  struct Row {
    FState state;
    FOp op;
    int result;  // waitFor: 1/0; get: status value; destroy: unused
    std::vector<std::string> warnings, errors;
  };
  // There is one row per state and operation. Only destroying a valid future warns. get on an
  // empty or collected future logs an error, while waitFor on one logs a warning.
  const Row rows[] = {
      {FState::Empty, FOp::WaitFor, 0, {kWaitInvalid}, {}},
      {FState::Empty, FOp::Get, 58, {}, {kGetInvalid}},
      {FState::Empty, FOp::Destroy, 0, {}, {}},
      {FState::Valid, FOp::WaitFor, 1, {}, {}},
      {FState::Valid, FOp::Get, 0, {}, {}},
      {FState::Valid, FOp::Destroy, 0, {kDestroyed}, {}},
      {FState::Collected, FOp::WaitFor, 0, {kWaitInvalid}, {}},
      {FState::Collected, FOp::Get, 58, {}, {kGetInvalid}},
      {FState::Collected, FOp::Destroy, 0, {}, {}},
  };
  LogCapture quiet;  // the valid futures left after waitFor log as they go
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << "state " << int(row.state) << " op " << int(row.op));
    // A fresh manager for each row keeps the counts checked at the end of the row free of earlier
    // rows.
    auto m = std::make_shared<AsyncInferJobManager>();
    auto future = std::make_unique<Future<float>>();
    // Holding the future in a unique_ptr lets the Destroy row end it at a chosen point with reset.
    if (row.state != FState::Empty) *future = finishedJob(m);
    if (row.state == FState::Collected) {
      // Calling get once here is what turns a valid future into a collected one.
      StatusCode s;
      ASSERT_EQ(future->get(s).size(), 2u);
    }
    // cap is declared after future, so it is destroyed before the future's destructor runs. The
    // outer quiet capture catches whatever that destructor logs.
    LogCapture cap;
    StatusCode status = StatusCode::OK;
    std::vector<NDArray<float>> out;
    switch (row.op) {
      // finishedJob has already completed the job, so a zero wait is enough and no helper thread
      // is needed.
      case FOp::WaitFor: EXPECT_EQ(future->waitFor(0), row.result == 1); break;
      case FOp::Get:
        out = future->get(status);
        EXPECT_EQ(int(status), row.result);
        break;
      case FOp::Destroy: future.reset(); break;
    }
    EXPECT_EQ(cap.texts(warn), row.warnings);
    EXPECT_EQ(cap.texts(err), row.errors);
    if (row.op == FOp::Get && row.result == 0) {
      ASSERT_EQ(out.size(), 2u);
      EXPECT_EQ(out[0].shape(), (std::vector<int64_t>{4, 5, 3}));
      EXPECT_EQ(out[0].size(), 60);
      // 2.5 fills the first output, and 2.5 + 1 = 3.5 fills the second.
      EXPECT_EQ(out[0].data()[59], 2.5f);
      EXPECT_EQ(out[1].data()[1], 3.5f);
    } else {
      EXPECT_TRUE(out.empty());
    }
    // Destroying a valid future collects its job; waitFor leaves it in place.
    const bool left = row.state == FState::Valid && row.op == FOp::WaitFor;
    EXPECT_EQ(m->doneFutures(), left ? 1u : 0u);
    EXPECT_EQ(m->storedOutputs(), left ? 1u : 0u);
  }
}

// A moved-from future behaves as an empty one. A second get on the target is refused in the same
// way, because its job was already collected.
TEST(Future, MovesLeaveTheSourceEmpty) {
  auto m = std::make_shared<AsyncInferJobManager>();
  Future<float> a = finishedJob(m, 1.0f);
  Future<float> b(std::move(a));
  LogCapture cap;
  StatusCode s = StatusCode::OK;
  EXPECT_TRUE(a.get(s).empty());  // NOLINT(bugprone-use-after-move): moved-from is empty
  EXPECT_EQ(s, StatusCode::Future_NotValid);
  EXPECT_EQ(b.get(s).size(), 2u);
  EXPECT_EQ(s, StatusCode::OK);
  EXPECT_EQ(b.get(s).size(), 0u);  // collected once only
  EXPECT_EQ(s, StatusCode::Future_NotValid);

  // Move assignment drops the job it replaces silently: its entries stay.
  Future<float> c = finishedJob(m, 5.0f);
  Future<float> d = finishedJob(m, 6.0f);
  cap.clear();
  // Two done futures remain: the one c held before, which nothing will now collect, and d's, which
  // c now owns.
  c = std::move(d);
  EXPECT_TRUE(cap.texts().empty());
  EXPECT_EQ(m->doneFutures(), 2u);
  EXPECT_EQ(testing::bounded("the result of `c`", [&] { return c.get(s); })[0].data()[0], 6.0f);
  // Collecting d's job through c leaves only the orphaned entry of c's earlier job.
  EXPECT_EQ(m->doneFutures(), 1u);
}

TEST(Future, WaitForThenGetReturnsAtOnceAndErrorsCarryTheJobStatus) {
  auto m = std::make_shared<AsyncInferJobManager>();
  StatusCode s;
  {
    // A get that waited for the result time-out would take all of it.
    ShortTimeouts longWaits(5000);
    int id = -1;
    m->createJob(id);
    Future<int8_t> future = createFuture<int8_t>(id, m);
    // The finisher waits until waitFor has taken the future out of the map. That way the job
    // completes while the main thread is blocked in waitFor, not before it.
    std::thread finisher([&] {
      testing::bounded("the end of `while (m->doneFutures() != 0)`", [&] {
        while (m->doneFutures() != 0) std::this_thread::yield();
      });  // the wait holds the job's future
      m->setOutputs(id, {filledTensor({3}, -7, tessark::ScalarType::int8)});
    });
    // waitFor consumes nothing, so the get below still finds the outputs.
    EXPECT_TRUE(future.waitFor(5000));
    testing::joinWithin(finisher, "the thread `finisher`");
    const auto start = Clock::now();
    auto out = testing::bounded("the result of `future`", [&] { return future.get(s); });
    // 2500 ms is half the 5000 ms time-out, so a get that waited out the whole time-out would fail
    // this check.
    EXPECT_LT(msSince(start), 2500);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].data()[2], -7);
  }
  // From here on the time-out is 200 ms, the number the logged error below carries.
  ShortTimeouts shortWaits(200);

  int failed = -1;
  m->createJob(failed);
  // A job completed with setError hands that status to get, with no outputs.
  m->setError(failed, StatusCode::Model_NotLaunched);
  Future<float> f = createFuture<float>(failed, m);
  EXPECT_TRUE(f.get(s).empty());
  EXPECT_EQ(s, StatusCode::Model_NotLaunched);

  // A job that never finishes: get gives up after the (shortened) result time-out.
  int stuck = -1;
  m->createJob(stuck);
  Future<float> g = createFuture<float>(stuck, m);
  LogCapture cap;
  EXPECT_TRUE(g.get(s).empty());
  EXPECT_EQ(s, StatusCode::Model_AsyncPipelineTimeout);
  EXPECT_EQ(cap.texts(err),
            std::vector<std::string>{"Timeout occurred after waiting 200 milliseconds for done_future."});
}

TEST(Future, OutlivingItsPipelineReports56WithoutTouchingFreedMemory) {
  // The manager goes with the pipeline: closed, and the pipeline's reference dropped.
  auto m = std::make_shared<AsyncInferJobManager>();
  int a = -1, b = -1, c = -1;
  m->createJob(a);
  m->createJob(b);
  m->createJob(c);
  Future<float> fa = createFuture<float>(a, m);
  auto fb = std::make_unique<Future<float>>(createFuture<float>(b, m));
  Future<float> fc = createFuture<float>(c, m);
  // Closing completes the running jobs a, b and c with the not-alive status.
  m->close();
  // After this reset only the futures refer to the manager. Their calls below must still work on
  // it.
  m.reset();
  const auto start = Clock::now();
  LogCapture cap;
  StatusCode s = StatusCode::OK;
  EXPECT_TRUE(fa.get(s).empty());
  EXPECT_EQ(s, StatusCode::Model_AsyncPipelineNotAlive);
  fb.reset();  // collects and discards: the job's 56
  EXPECT_TRUE(fc.waitFor(10000));  // finished, by the close, with 56
  EXPECT_TRUE(fc.get(s).empty());
  EXPECT_EQ(s, StatusCode::Model_AsyncPipelineNotAlive);
  EXPECT_LT(msSince(start), 5000);  // none of the 11 s and 10 s waits
  // The first warning comes from fb's destructor. The second comes from fc's waitFor, which took
  // the future out and could not return it to the closed map.
  EXPECT_EQ(cap.texts(warn), (std::vector<std::string>{kDestroyed,
                                                       "Failed to put done_future back to JobIdFutureMap in "
                                                       "AsyncInferJobManager::waitFor. The map was closed."}));
}

TEST(Future, DestroyingAValidFutureWaitsForItsJob) {
  auto m = std::make_shared<AsyncInferJobManager>();
  int id = -1;
  m->createJob(id);
  std::atomic<bool> finishing{false};
  std::thread finisher([&] {
    // The job is finished only once the destructor holds its future to wait on it.
    testing::bounded("the end of `while (m->doneFutures() != 0)`", [&] {
      while (m->doneFutures() != 0) std::this_thread::yield();
    });
    finishing = true;
    m->setOutputs(id, {filledTensor({1}, 1)});
  });
  {
    LogCapture cap;
    Future<float> f = createFuture<float>(id, m);
  }
  // finishing is set before setOutputs. Seeing it true after the scope shows that the destructor
  // blocked until the job was completed.
  EXPECT_TRUE(finishing.load());
  testing::joinWithin(finisher, "the thread `finisher`");
  EXPECT_EQ(m->doneFutures(), 0u);
  EXPECT_EQ(m->storedOutputs(), 0u);
}

TEST(MoveToNDArray, SharesTheStorageOfAContiguousTensor) {
  tessark::Tensor t = filledTensor({224, 224, 3}, 0.25f);
  const void* data = t.data();
  NDArray<float> a = moveToNDArray<float>(t);
  // 224 * 224 * 3 = 150528 elements.
  EXPECT_EQ(a.size(), 150528);
  EXPECT_EQ(a.shape(), (std::vector<int64_t>{224, 224, 3}));
  // The array has the same data pointer and the same storage owner as the tensor, so it aliases
  // the tensor instead of copying it.
  EXPECT_EQ(static_cast<const void*>(a.data()), data);
  EXPECT_EQ(a.owner().get(), t.storage().get());
  t = tessark::Tensor();  // the array keeps the storage alive
  EXPECT_EQ(a.data()[150527], 0.25f);

  tessark::Tensor i8 = filledTensor({2, 2}, 3, tessark::ScalarType::int8);
  NDArray<int8_t> b = moveToNDArray<int8_t>(i8);
  EXPECT_EQ(b.data(), static_cast<int8_t*>(i8.data()));
  EXPECT_EQ(b.size(), 4);

  tessark::Tensor scalar(1.0, tessark::ScalarType::float32);
  EXPECT_EQ(moveToNDArray<float>(scalar).size(), 1);  // empty shape: one element
}

TEST(MoveToNDArray, CopiesAStridedTensorAndRefusesAnotherType) {
  tessark::Tensor t = filledTensor({2, 3}, 0);
  for (int i = 0; i < 6; ++i) static_cast<float*>(t.data())[i] = float(i);
  tessark::Tensor tr = t.transpose(0, 1);  // 3 x 2, not contiguous
  NDArray<float> a = moveToNDArray<float>(tr);
  EXPECT_EQ(a.shape(), (std::vector<int64_t>{3, 2}));
  EXPECT_NE(static_cast<void*>(a.data()), t.data());
  // Reading the 3 x 2 transpose row by row walks the 2 x 3 original column by column, giving {0,
  // 3, 1, 4, 2, 5}. The different data pointer above shows a contiguous copy was made.
  EXPECT_EQ((std::vector<float>(a.data(), a.data() + 6)), (std::vector<float>{0, 3, 1, 4, 2, 5}));

  LogCapture cap;
  // A dtype mismatch yields an array with no data, shape or owner. Each failed conversion logs one
  // error naming the tensor's dtype code.
  NDArray<int8_t> wrong = moveToNDArray<int8_t>(t);
  EXPECT_EQ(wrong.size(), 0);
  EXPECT_EQ(wrong.data(), nullptr);
  EXPECT_TRUE(wrong.shape().empty());
  EXPECT_EQ(wrong.owner(), nullptr);
  NDArray<float> wrong2 = moveToNDArray<float>(filledTensor({1}, 1, tessark::ScalarType::int8));
  EXPECT_EQ(wrong2.size(), 0);
  EXPECT_EQ(cap.texts(err), (std::vector<std::string>{"Can't convert Tensor (dtype: 5) to NDArray.",
                                                      "Can't convert Tensor (dtype: 1) to NDArray."}));
}

// get converts each output separately. A mismatched one becomes an empty array, the rest still
// convert, and the status stays OK.
TEST(Future, AnOutputOfTheWrongTypeBecomesAnEmptyArrayWithStatusOk) {
  auto m = std::make_shared<AsyncInferJobManager>();
  int id = -1;
  m->createJob(id);
  m->setOutputs(id, {filledTensor({2}, 1), filledTensor({2}, 1, tessark::ScalarType::int8)});
  Future<float> f = createFuture<float>(id, m);
  LogCapture cap;
  StatusCode s;
  auto out = testing::bounded("the result of `f`", [&] { return f.get(s); });
  EXPECT_EQ(s, StatusCode::OK);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].size(), 2);
  EXPECT_EQ(out[1].size(), 0);
  EXPECT_EQ(cap.texts(err), std::vector<std::string>{"Can't convert Tensor (dtype: 1) to NDArray."});
}

}  // namespace
}  // namespace norvalis
