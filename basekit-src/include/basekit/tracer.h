#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace norvalis::basekit {

// A buffer that holds more than this many events is handed to the flusher thread.
inline constexpr size_t kTraceSwapThreshold = 100000;

// One recorded event of the Chrome trace-event layout.
struct TraceEvent {
  std::string name;
  std::string cat;
  int32_t pid = 0;
  int32_t tid = 0;
  int64_t ts = 0;  // steady clock, microseconds
  char ph = 0;     // 'B' begin, 'E' end
};

// Process-wide recorder of begin/end events. Events collect in one of two buffers;
// a buffer that passes kTraceSwapThreshold is written to the trace file by a flusher
// thread while recording goes on in the other. `stop` (and the destructor) join the
// flusher, write what is left and complete the file.
class TSEventTracer {
 public:
  TSEventTracer();
  ~TSEventTracer();
  TSEventTracer(const TSEventTracer&) = delete;
  TSEventTracer& operator=(const TSEventTracer&) = delete;

  // Opens `path` (truncated) and starts recording. True when recording already runs
  // (the path is then ignored); false when `path` is null or cannot be written.
  bool start(const char* path);
  // Stops recording, writes the remaining events and closes the file. Harmless when off.
  void stop();

  // Records one event with phase `ph` while recording is on; dropped otherwise.
  void addEvent(std::string cat, std::string name, char ph);
  // Literal arguments: the category comes first. An empty literal name is refused at
  // compile time, so that a swapped pair ("name", "") does not build.
  template <size_t N, size_t M>
  void addEvent(const char (&cat)[N], const char (&name)[M], char ph) {
    if (!isRecording()) return;
    addEvent(std::string(cat), std::string(name), ph);
  }
  template <size_t N>
  void addEvent(const char (&cat)[N], const char (&name)[1], char ph) = delete;

  // Cheap test usable before building event strings.
  bool isRecording() const { return mActive.load(std::memory_order_relaxed); }

 private:
  friend class ScopedTraceEvent;

  struct Buffer {
    std::vector<TraceEvent> events;
    bool accepting = false;
  };

  template <typename C, typename N>
  void record(C&& cat, N&& name, char ph);
  // The scope's out-of-line halves, reached only while recording.
  void recordLiteral(const char* cat, const char* name, char ph);
  void flush(int index);
  void handOff(std::unique_lock<std::mutex>& lock, int index);

  std::mutex mMutex;
  Buffer mBuffers[2];
  std::thread mFlusher;
  FILE* mFile = nullptr;
  bool mFileHasEvents = false;  // written only by the one thread that writes the file
  bool mRecording = false;
  uint8_t mCurrentIndex = 0;
  bool mFlushDone = true;

  // A recording thread is between taking a full buffer off and storing its flusher
  // thread in mFlusher; `stop` waits on mHandOffDone until it has finished.
  bool mHandOffInFlight = false;
  std::condition_variable mHandOffDone;
  // Mirrors mRecording for the lock-free test at the top of every event.
  std::atomic<bool> mActive{false};
  // Serialises start, stop and the destructor against each other.
  std::mutex mControlMutex;
};

// Takes the calling thread's id for the events it will record, so that recording later
// finds its thread-local storage made.
void cacheTraceThreadId() noexcept;

// The process-wide tracer, built at load time after the logging set-up.
extern TSEventTracer traceEventTracer;

// Records a begin event when made and the matching end event when destroyed. With
// literal names and recording off, making and destroying one costs a flag test each.
class ScopedTraceEvent {
 public:
  ScopedTraceEvent(TSEventTracer& tracer, std::string cat, std::string name);
  // Empty category, which is what every caller of the library uses.
  ScopedTraceEvent(TSEventTracer& tracer, std::string name);
  // Literal arguments: the category comes first. An empty literal name is refused at
  // compile time, so that a swapped pair ("name", "") does not build. Literals are
  // kept as pointers, so nothing is allocated while recording is off.
  template <size_t N, size_t M>
  ScopedTraceEvent(TSEventTracer& tracer, const char (&cat)[N], const char (&name)[M])
      : ScopedTraceEvent(tracer, static_cast<const char*>(cat), static_cast<const char*>(name), Literal{}) {}
  template <size_t N>
  ScopedTraceEvent(TSEventTracer& tracer, const char (&cat)[N], const char (&name)[1]) = delete;
  template <size_t M>
  ScopedTraceEvent(TSEventTracer& tracer, const char (&name)[M])
      : ScopedTraceEvent(tracer, "", static_cast<const char*>(name), Literal{}) {}
  ~ScopedTraceEvent() {
    if (tracer->isRecording()) tracer->recordLiteral(mCat, mName, 'E');
  }
  ScopedTraceEvent(const ScopedTraceEvent&) = delete;
  ScopedTraceEvent& operator=(const ScopedTraceEvent&) = delete;

 private:
  struct Literal {};
  ScopedTraceEvent(TSEventTracer& tracer, const char* cat, const char* name, Literal)
      : tracer(&tracer), mName(name), mCat(cat) {
    if (tracer.isRecording()) tracer.recordLiteral(cat, name, 'B');
  }

  // Names given as strings, kept for the end event; the scope's pointers refer to them.
  // Literal scopes have none, so that nothing of theirs escapes and the compiler can keep
  // the whole scope in registers.
  struct Names {
    std::string name;
    std::string cat;
  };

  TSEventTracer* tracer;
  std::unique_ptr<Names> mNames;
  const char* mName = nullptr;
  const char* mCat = nullptr;
};

}  // namespace norvalis::basekit
