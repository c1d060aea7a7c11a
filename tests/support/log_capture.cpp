/*
 * Sends every message of spdlog's default logger through a single dispatching sink, which is
 * installed once during static initialization and forwards to the logger's previous sinks and to
 * each live LogCapture's own sink. A LogCapture registers its sink with the dispatcher when
 * constructed and removes it when destroyed. Quiet captures are counted, and the original sinks
 * stay silent while that count is above zero. Each capture's sink stores the level, text and
 * function name of every message it receives. The readers return copies of these records, filtered
 * by exact level where asked.
 */
#include "support/log_capture.h"

namespace norvalis::testing {

class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LogRecord> records() {
    // base_sink::log holds this same mutex while it calls sink_it_, so a copy taken here never
    // sees a record half pushed.
    std::lock_guard<std::mutex> lock(base_sink<std::mutex>::mutex_);
    return mRecords;
  }
  void clearRecords() {
    std::lock_guard<std::mutex> lock(base_sink<std::mutex>::mutex_);
    mRecords.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // The payload is a view into the message's buffer, so it is copied into an owned string; a
    // null function name is stored as empty.
    mRecords.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size()),
                        msg.source.funcname ? msg.source.funcname : ""});
  }
  // Records live in memory, so there is nothing to flush.
  void flush_() override {}

 private:
  std::vector<LogRecord> mRecords;
};

namespace {

// The default logger's only sink: forwards to its original sinks (unless a quiet capture
// is alive) and to every live capture.
class Dispatch : public spdlog::sinks::sink {
 public:
  void log(const spdlog::details::log_msg& msg) override {
    std::lock_guard<std::mutex> lock(mMutex);
    // mQuiet counts the live quiet captures; the originals get a message only when that count is
    // zero, and then only if their own level lets it through.
    if (mQuiet == 0) {
      for (auto& s : mOriginal) {
        if (s->should_log(msg.level)) s->log(msg);
      }
    }
    // Captures get every message the logger passes on, with no level check here.
    for (auto& c : mCaptures) c->log(msg);
  }
  void flush() override {
    std::lock_guard<std::mutex> lock(mMutex);
    for (auto& s : mOriginal) s->flush();
  }
  void set_pattern(const std::string& pattern) override {
    std::lock_guard<std::mutex> lock(mMutex);
    for (auto& s : mOriginal) s->set_pattern(pattern);
  }
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
    std::lock_guard<std::mutex> lock(mMutex);
    // The formatter arrives as a single owned object, so each original sink gets its own clone.
    for (auto& s : mOriginal) s->set_formatter(formatter->clone());
  }

  // The quiet flag given here must be the one later given to remove, or mQuiet drifts; LogCapture
  // keeps mQuiet for that reason.
  void add(spdlog::sink_ptr capture, bool quiet) {
    std::lock_guard<std::mutex> lock(mMutex);
    mCaptures.push_back(std::move(capture));
    if (quiet) ++mQuiet;
  }
  void remove(const spdlog::sink_ptr& capture, bool quiet) {
    std::lock_guard<std::mutex> lock(mMutex);
    // Removes by pointer identity; a sink that was never added leaves the list unchanged.
    std::erase(mCaptures, capture);
    if (quiet) --mQuiet;
  }
  // Called only from dispatch(), before the dispatcher is placed in the logger, so no lock is
  // taken.
  void adopt(std::vector<spdlog::sink_ptr> original) { mOriginal = std::move(original); }

 private:
  std::mutex mMutex;
  std::vector<spdlog::sink_ptr> mOriginal;
  std::vector<spdlog::sink_ptr> mCaptures;
  int mQuiet = 0;
};

Dispatch& dispatch() {
  // The static is initialized once, and thread-safely; that first call takes the default logger's
  // sinks as the originals and replaces the list with the dispatcher alone.
  static const std::shared_ptr<Dispatch> d = [] {
    auto made = std::make_shared<Dispatch>();
    auto& sinks = spdlog::default_logger_raw()->sinks();
    made->adopt(sinks);
    sinks.assign(1, made);
    return made;
  }();
  return *d;
}

// Installed before main, so no thread of a test logs while the sink list changes.
const bool kDispatchInstalled = (dispatch(), true);

}  // namespace

LogCapture::LogCapture(bool quiet) : mSink(std::make_shared<Sink>()), mQuiet(quiet) {
  (void)kDispatchInstalled;
  // Messages logged before this registration are not seen by the capture.
  dispatch().add(mSink, mQuiet);
}

LogCapture::~LogCapture() { dispatch().remove(mSink, mQuiet); }

std::vector<LogRecord> LogCapture::records() const { return mSink->records(); }

std::vector<std::string> LogCapture::texts() const {
  std::vector<std::string> out;
  for (auto& r : mSink->records()) out.push_back(r.text);
  return out;
}

// Matches the level exactly rather than at or above it: texts(err) leaves out critical messages.
std::vector<std::string> LogCapture::texts(spdlog::level::level_enum level) const {
  std::vector<std::string> out;
  for (auto& r : mSink->records()) {
    if (r.level == level) out.push_back(r.text);
  }
  return out;
}

void LogCapture::clear() { mSink->clearRecords(); }

}  // namespace norvalis::testing
