// The pipeline's queue threads when one cannot be started: a queue element throws as
// std::thread does, and the pipeline's creation gives null and BadAlloc with an error line,
// the queue thread it had started joined; a later creation runs jobs.

#include <gtest/gtest.h>


#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "async/echo_fixture.h"
#include "support/thread_ids.h"
#include "support/log_capture.h"
#include "vekton/async/pipeline/async_pipeline.h"
#include "vekton/async/pipeline/queue_element.h"
#include "vekton/core/thread_start.h"
#include "support/bounded_wait.h"

namespace norvalis {
namespace {

using namespace norvalis::testing;

const std::vector<CoreId> kStartCores{{Cluster::Cluster0, Core::Core0}, {Cluster::Cluster0, Core::Core1}};

// Whether every thread now running was running before, within 10 s (a joined thread may be
// listed for a moment while it exits).
bool onlyThreadsOf(const std::set<std::string>& before) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    bool extra = false;
    for (const std::string& id : processThreadIds()) extra = extra || before.count(id) == 0;
    if (!extra) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST(QueueThreadStart, ARefusedThreadThrowsAsStdThreadDoes) {
  ThreadStartFailure fail(1);
  try {
    QueueElement queue("queue_elem_0");
    ADD_FAILURE() << "the queue element was made without its thread";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::resource_unavailable_try_again);
  }
  EXPECT_EQ(fail.refused(), 1);
}

TEST(QueueThreadStart, APipelineWhoseQueueThreadIsRefusedIsNotCreated) {
  EchoModel m;
  TaskRunner runner;
  const long before = threadStartsSoFar();
  {
    StatusCode status = StatusCode::InternalError;
    auto p = AsyncPipeline::create(m.ops(), &runner.queue, &m.pool(), CoreMode::Single, kStartCores, status);
    ASSERT_EQ(status, StatusCode::OK);
  }
  ASSERT_EQ(threadStartsSoFar() - before, 2);  // one thread per queue element

  for (long nth : {1L, 2L}) {
    for (bool sticky : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "start " << nth << (sticky ? ", and every later one" : ""));
      const std::set<std::string> threads = processThreadIds();
      StatusCode status = StatusCode::OK;
      std::unique_ptr<AsyncPipeline> p;
      {
        ThreadStartFailure fail(nth, sticky);
        LogCapture log;
        p = AsyncPipeline::create(m.ops(), &runner.queue, &m.pool(), CoreMode::Single, kStartCores, status);
        EXPECT_EQ(fail.refused(), 1);
        EXPECT_EQ(log.texts(spdlog::level::err),
                  std::vector<std::string>{"Could not start a queue thread of the asynchronous pipeline: thread "
                                           "start refused (test seam): Resource temporarily unavailable"});
      }
      EXPECT_EQ(p, nullptr);
      EXPECT_EQ(status, StatusCode::BadAlloc);
      // The first queue's thread, started before the refusal, was joined.
      EXPECT_TRUE(onlyThreadsOf(threads));
      EXPECT_TRUE(m.model->getMemoryPool().buffersInUse().empty());

      // Without a refusal a pipeline runs a job.
      p = AsyncPipeline::create(m.ops(), &runner.queue, &m.pool(), CoreMode::Single, kStartCores, status);
      ASSERT_EQ(status, StatusCode::OK);
      NDArray<float> in({samples::kHeight, samples::kWidth, samples::kChannel}, status);
      for (int64_t i = 0; i < in.size(); ++i) in.data()[i] = static_cast<float>(i % 13) / 16.0f;
      std::vector<int64_t> shape = {1, samples::kHeight, samples::kWidth, samples::kChannel};
      tessark::Tensor view(static_cast<void*>(in.data()), shape.data(), static_cast<int>(shape.size()),
                           tessark::TensorOptions(tessark::ScalarType::float32));
      Future<float> f = p->inferAsync({in}, {view}, MemoryFormat::HWC, false, 0, status);
      ASSERT_EQ(status, StatusCode::OK);
      std::vector<NDArray<float>> out = testing::bounded("the result of `f`", [&] { return f.get(status); });
      ASSERT_EQ(status, StatusCode::OK);
      ASSERT_EQ(out.size(), 1u);
      ASSERT_EQ(out[0].size(), in.size());
      for (int64_t i = 0; i < in.size(); ++i) ASSERT_FLOAT_EQ(out[0].data()[i], samples::echoExpected(in.data()[i]));
      runner.releaseAll();
      p.reset();
    }
  }
}

}  // namespace
}  // namespace norvalis
