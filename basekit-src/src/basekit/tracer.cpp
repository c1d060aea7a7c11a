#include "basekit/tracer.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <new>
#include <system_error>
#include <utility>

#include "basekit/init_order.h"

namespace norvalis::basekit {

namespace {

// The process and thread ids are cached; a fork invalidates both (the child has a
// new pid, and its only thread a new tid).
std::atomic<uint32_t> gForkGeneration{0};
std::atomic<int32_t> gPid{0};

void onForkChild() {
  gPid.store(static_cast<int32_t>(::getpid()), std::memory_order_relaxed);
  gForkGeneration.fetch_add(1, std::memory_order_relaxed);
}

int32_t currentPid() {
  int32_t pid = gPid.load(std::memory_order_relaxed);
  if (pid == 0) {
    pid = static_cast<int32_t>(::getpid());
    gPid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

struct TidCache {
  uint32_t generation = UINT32_MAX;
  int32_t tid = 0;
};
thread_local TidCache tTid;

int32_t currentTid() {
  const uint32_t generation = gForkGeneration.load(std::memory_order_relaxed);
  if (tTid.generation != generation) {
    tTid.tid = static_cast<int32_t>(::syscall(SYS_gettid));
    tTid.generation = generation;
  }
  return tTid.tid;
}

int64_t nowMicros() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
             .count() /
         1000;
}

constexpr char kTooLong[] = "{\"err\": \"Too long\"}";

}  // namespace

TSEventTracer::TSEventTracer() {
  static std::once_flag once;
  std::call_once(once, [] { ::pthread_atfork(nullptr, nullptr, onForkChild); });
}

TSEventTracer::~TSEventTracer() {
  stop();
  if (mFlusher.joinable()) mFlusher.join();  // stop leaves none; kept as a guard
}

bool TSEventTracer::start(const char* path) {
  std::lock_guard<std::mutex> control(mControlMutex);
  {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mRecording) return true;
  }
  if (path == nullptr) return false;
  // Room for a full buffer each, so that recording does not reallocate on the way.
  try {
    mBuffers[0].events.reserve(kTraceSwapThreshold + 1);
    mBuffers[1].events.reserve(kTraceSwapThreshold + 1);
  } catch (const std::bad_alloc&) {
    return false;
  }
  FILE* file = std::fopen(path, "w");
  if (file == nullptr) return false;
  std::setvbuf(file, nullptr, _IOFBF, 1 << 16);
  if (std::fwrite("[\n", 1, 2, file) != 2 || std::fflush(file) != 0) {
    std::fclose(file);
    return false;
  }
  std::lock_guard<std::mutex> lock(mMutex);
  mFile = file;
  mFileHasEvents = false;
  mCurrentIndex = 0;
  mFlushDone = true;
  mBuffers[0].accepting = true;
  mBuffers[1].accepting = true;
  mRecording = true;
  mActive.store(true, std::memory_order_relaxed);
  return true;
}

void TSEventTracer::stop() {
  std::lock_guard<std::mutex> control(mControlMutex);
  std::thread flusher;
  {
    std::unique_lock<std::mutex> lock(mMutex);
    mRecording = false;
    mActive.store(false, std::memory_order_relaxed);
    mBuffers[0].accepting = false;
    mBuffers[1].accepting = false;
    // A recording thread may be about to store a new flusher thread; let it finish.
    mHandOffDone.wait(lock, [this] { return !mHandOffInFlight; });
    flusher = std::move(mFlusher);
  }
  if (flusher.joinable()) flusher.join();
  // Only the current buffer can still hold events, so this keeps recording order.
  flush(0);
  flush(1);
  FILE* file = nullptr;
  {
    std::lock_guard<std::mutex> lock(mMutex);
    file = std::exchange(mFile, nullptr);
    mCurrentIndex = 0;
    mFlushDone = true;
    std::vector<TraceEvent>().swap(mBuffers[0].events);
    std::vector<TraceEvent>().swap(mBuffers[1].events);
  }
  if (file != nullptr) {
    std::fwrite("\n]\n", 1, 3, file);
    std::fclose(file);
  }
}

void TSEventTracer::addEvent(std::string cat, std::string name, char ph) {
  record(std::move(cat), std::move(name), ph);
}

template <typename C, typename N>
void TSEventTracer::record(C&& cat, N&& name, char ph) {
  if (!mActive.load(std::memory_order_relaxed)) return;
  // The event is built outside the lock; only its time stamp is taken under it, so
  // that the buffers hold the events in time order. Without memory the event is
  // dropped (this runs in destructors and must not throw).
  TraceEvent event;
  try {
    event.name = std::forward<N>(name);
    event.cat = std::forward<C>(cat);
  } catch (const std::bad_alloc&) {
    return;
  }
  event.pid = currentPid();
  event.tid = currentTid();
  event.ph = ph;
  std::unique_lock<std::mutex> lock(mMutex);
  if (!mRecording) return;
  const int index = mCurrentIndex;
  Buffer& buffer = mBuffers[index];
  if (!buffer.accepting) return;
  event.ts = nowMicros();
  try {
    buffer.events.push_back(std::move(event));
  } catch (const std::bad_alloc&) {
    return;
  }
  if (buffer.events.size() > kTraceSwapThreshold && mFlushDone && !mHandOffInFlight) {
    mFlushDone = false;
    mCurrentIndex = static_cast<uint8_t>(1 - index);
    mHandOffInFlight = true;
    handOff(lock, index);
  }
}

void TSEventTracer::recordLiteral(const char* cat, const char* name, char ph) {
  if (cat == nullptr || name == nullptr) return;  // a scope whose names could not be kept
  record(cat, name, ph);
}

// Called with the lock held, after the swap; returns with it released. Only one
// hand-off runs at a time (mHandOffInFlight), so mFlusher is never assigned twice.
void TSEventTracer::handOff(std::unique_lock<std::mutex>& lock, int index) {
  std::thread previous = std::move(mFlusher);
  lock.unlock();
  // The previous flusher has already written its buffer (mFlushDone was true).
  if (previous.joinable()) previous.join();
  std::thread next;
  try {
    next = std::thread([this, index] { flush(index); });
  } catch (const std::system_error&) {
    flush(index);  // no thread to be had: write it here
  } catch (const std::bad_alloc&) {
    flush(index);  // nor the memory for one
  }
  lock.lock();
  mFlusher = std::move(next);
  mHandOffInFlight = false;
  lock.unlock();
  mHandOffDone.notify_all();
}

// Writes buffer `index` without the lock: no event reaches it, since mCurrentIndex
// points at the other buffer (or recording is off).
void TSEventTracer::flush(int index) {
  std::vector<TraceEvent>& events = mBuffers[index].events;
  if (mFile != nullptr) {
    char line[256];
    for (const TraceEvent& e : events) {
      const int n = std::snprintf(line, sizeof(line),
                                  "{\"name\":\"%s\",\"cat\":\"%s\",\"ph\":\"%c\",\"pid\":%d,\"tid\":%d,\"ts\":%ld}",
                                  e.name.c_str(), e.cat.c_str(), e.ph, e.pid, e.tid, static_cast<long>(e.ts));
      const char* text = line;
      size_t length = static_cast<size_t>(n);
      if (n < 0 || n >= static_cast<int>(sizeof(line))) {
        text = kTooLong;
        length = sizeof(kTooLong) - 1;
      }
      // Every event but the file's first is preceded by a separator (the position is
      // past the opening "[\n" exactly when an event has been written).
      if (mFileHasEvents) std::fwrite(",\n", 1, 2, mFile);
      std::fwrite(text, 1, length, mFile);
      std::fflush(mFile);
      mFileHasEvents = true;
    }
  }
  events.clear();
  std::lock_guard<std::mutex> lock(mMutex);
  mFlushDone = true;
}

void cacheTraceThreadId() noexcept { (void)currentTid(); }

ScopedTraceEvent::ScopedTraceEvent(TSEventTracer& tracer, std::string cat, std::string name) : tracer(&tracer) {
  // Kept whatever the state: recording may start before the scope ends. Without memory
  // the scope records nothing (it must not throw).
  try {
    mNames = std::make_unique<Names>(Names{std::move(name), std::move(cat)});
  } catch (const std::bad_alloc&) {
    return;
  }
  mName = mNames->name.c_str();
  mCat = mNames->cat.c_str();
  this->tracer->record(mCat, mName, 'B');
}

ScopedTraceEvent::ScopedTraceEvent(TSEventTracer& tracer, std::string name)
    : ScopedTraceEvent(tracer, std::string(), std::move(name)) {}

VEKTON_INIT_TRACER TSEventTracer traceEventTracer;

}  // namespace norvalis::basekit
