// Cost of one trace event with tracing off and on, beside an uncontended (or, with
// threads, shared) mutex lock/unlock and an empty loop. Sustained recording at full
// speed outruns the flusher thread, so BM_TraceEventOn includes buffer growth; the
// BelowThreshold case measures recording alone. The trace goes to /dev/null so
// that long runs do not fill the disk; the flusher thread still formats every event.
#include <benchmark/benchmark.h>

#include <mutex>

#include "basekit/tracer.h"
#include "vekton/trace.h"

namespace {

using norvalis::basekit::ScopedTraceEvent;
using norvalis::basekit::traceEventTracer;

void BM_EmptyLoop(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(++i);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EmptyLoop);

std::mutex gSharedMutex;

void BM_MutexLockUnlock(benchmark::State& state) {
  std::mutex own;
  std::mutex& m = state.threads() > 1 ? gSharedMutex : own;
  for (auto _ : state) {
    m.lock();
    benchmark::ClobberMemory();
    m.unlock();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MutexLockUnlock)->Threads(1)->Threads(4)->UseRealTime();

// One event per iteration.
void BM_TraceEventOff(benchmark::State& state) {
  for (auto _ : state) {
    traceEventTracer.addEvent("", "infer", 'B');
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TraceEventOff)->Threads(1)->Threads(4)->UseRealTime();

void BM_TraceEventOn(benchmark::State& state) {
  if (state.thread_index() == 0 && !norvalis::startTracingEvents("/dev/null")) {
    state.SkipWithError("cannot start tracing");
  }
  for (auto _ : state) {
    traceEventTracer.addEvent("", "infer", 'B');
  }
  if (state.thread_index() == 0) norvalis::stopTracingEvents();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TraceEventOn)->Threads(1)->Threads(4)->UseRealTime();

// Below the swap threshold: recording alone, no flusher thread running beside it.
void BM_TraceEventOnBelowThreshold(benchmark::State& state) {
  if (!norvalis::startTracingEvents("/dev/null")) state.SkipWithError("cannot start tracing");
  for (auto _ : state) {
    traceEventTracer.addEvent("", "infer", 'B');
  }
  norvalis::stopTracingEvents();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TraceEventOnBelowThreshold)->Iterations(norvalis::basekit::kTraceSwapThreshold)->Repetitions(5);

// A scoped event (begin and end: two events per iteration), with a name beyond the
// short-string size as several library names are.
void BM_ScopedTraceEventOff(benchmark::State& state) {
  for (auto _ : state) {
    ScopedTraceEvent scope(traceEventTracer, "build user output");
  }
  state.SetItemsProcessed(2 * state.iterations());
}
BENCHMARK(BM_ScopedTraceEventOff);

void BM_ScopedTraceEventOn(benchmark::State& state) {
  if (!norvalis::startTracingEvents("/dev/null")) state.SkipWithError("cannot start tracing");
  for (auto _ : state) {
    ScopedTraceEvent scope(traceEventTracer, "build user output");
  }
  norvalis::stopTracingEvents();
  state.SetItemsProcessed(2 * state.iterations());
}
BENCHMARK(BM_ScopedTraceEventOn);

}  // namespace
