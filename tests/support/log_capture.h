#pragma once

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace norvalis::testing {

struct LogRecord {
  spdlog::level::level_enum level;
  std::string text;
  std::string function;

  bool operator==(const LogRecord& o) const { return level == o.level && text == o.text; }
};

// Captures what reaches the default logger while alive. The default logger's other
// sinks stay; `quiet` silences them for the capture's lifetime. Captures come and go
// while other threads log: the logger's sink list is fixed before main, and a capture
// only registers with the sink that dispatches to it.
class LogCapture {
 public:
  explicit LogCapture(bool quiet = true);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> records() const;
  // The message texts only, in order.
  std::vector<std::string> texts() const;
  // Texts logged at `level`.
  std::vector<std::string> texts(spdlog::level::level_enum level) const;
  void clear();

 private:
  class Sink;
  std::shared_ptr<Sink> mSink;
  bool mQuiet;
};

// The error-level texts an expression logs.
template <typename F>
std::vector<std::string> errorsOf(F&& f) {
  LogCapture cap;
  f();
  return cap.texts(spdlog::level::err);
}

}  // namespace norvalis::testing
