#include "basekit/logging.h"

#include <cstdlib>
#include <cstring>

#include "basekit/init_order.h"
#include "basekit/log.h"

namespace norvalis::basekit {

void setLogLevel(LogLevel level) {
  spdlog::set_level(static_cast<spdlog::level::level_enum>(static_cast<int>(level)));
}

int getLogLevel() { return static_cast<int>(spdlog::default_logger_raw()->level()); }

void setLogPattern(const std::string& pattern) { spdlog::set_pattern(pattern, spdlog::pattern_time_type::local); }

LogLevel parseLogLevel(const char* text, size_t length) {
  std::string s(text ? text : "", text ? length : 0);
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  struct Group {
    const char* names[3];
    LogLevel level;
  };
  static const Group kGroups[] = {
      {{"DEBUG", "D", "1"}, LogLevel::DEBUG}, {{"INFO", "I", "2"}, LogLevel::INFO},
      {{"WARN", "W", "3"}, LogLevel::WARN},   {{"ERR", "E", "4"}, LogLevel::ERR},
      {{"FATAL", "F", "5"}, LogLevel::FATAL}, {{"OFF", "O", "6"}, LogLevel::OFF},
  };
  for (const auto& g : kGroups) {
    for (const char* n : g.names) {
      if (s == n) return g.level;
    }
  }
  return LogLevel::INFO;
}

bool isEnvFlagSet(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] != '\0' && std::strcmp(v, "0") != 0;
}

void initLogging() {
  setLogPattern(kLogPattern);
  if (isEnvFlagSet("VEKTON_LOG_LEVEL")) {
    const char* v = std::getenv("VEKTON_LOG_LEVEL");
    setLogLevel(parseLogLevel(v, std::strlen(v)));
  }
}

namespace {

struct LoggingInit {
  LoggingInit() { initLogging(); }
};
VEKTON_INIT_LOGGING const LoggingInit gLoggingInit;

}  // namespace

}  // namespace norvalis::basekit
