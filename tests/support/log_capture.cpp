#include "support/log_capture.h"

namespace norvalis::testing {

class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LogRecord> records() {
    std::lock_guard<std::mutex> lock(base_sink<std::mutex>::mutex_);
    return mRecords;
  }
  void clearRecords() {
    std::lock_guard<std::mutex> lock(base_sink<std::mutex>::mutex_);
    mRecords.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    mRecords.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size()),
                        msg.source.funcname ? msg.source.funcname : ""});
  }
  void flush_() override {}

 private:
  std::vector<LogRecord> mRecords;
};

LogCapture::LogCapture(bool quiet) : mSink(std::make_shared<Sink>()) {
  auto& sinks = spdlog::default_logger_raw()->sinks();
  if (quiet) {
    mSaved = sinks;
    sinks.clear();
  }
  sinks.push_back(mSink);
}

LogCapture::~LogCapture() {
  auto& sinks = spdlog::default_logger_raw()->sinks();
  std::erase(sinks, mSink);
  for (auto& s : mSaved) sinks.push_back(s);
}

std::vector<LogRecord> LogCapture::records() const { return mSink->records(); }

std::vector<std::string> LogCapture::texts() const {
  std::vector<std::string> out;
  for (auto& r : mSink->records()) out.push_back(r.text);
  return out;
}

std::vector<std::string> LogCapture::texts(spdlog::level::level_enum level) const {
  std::vector<std::string> out;
  for (auto& r : mSink->records()) {
    if (r.level == level) out.push_back(r.text);
  }
  return out;
}

void LogCapture::clear() { mSink->clearRecords(); }

}  // namespace norvalis::testing
