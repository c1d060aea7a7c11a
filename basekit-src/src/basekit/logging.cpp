/*
 * Thin settings over spdlog's global state, plus the load-time set-up that applies the library's
 * line pattern and an optional level from the environment. The static LoggingInit object runs
 * initLogging at the logging init priority. It therefore runs after the Platform object and before
 * the tracer.
 */
#include "basekit/logging.h"

#include <cstdlib>
#include <cstring>

#include "basekit/init_order.h"
#include "basekit/log.h"

namespace norvalis::basekit {

void setLogLevel(spdlog::level::level_enum level) { spdlog::set_level(level); }

int getLogLevel() { return static_cast<int>(spdlog::default_logger_raw()->level()); }

void setLogPattern(const std::string& pattern) { spdlog::set_pattern(pattern, spdlog::pattern_time_type::local); }

spdlog::level::level_enum parseLogLevel(const char* text, size_t length) {
  // A null text is read as empty, which matches no name and yields INFO.
  std::string s(text ? text : "", text ? length : 0);
  for (char& c : s) {
    // Only ASCII lower-case letters are raised; spaces and other bytes stay, so "debug" matches
    // but " debug" does not.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  struct Group {
    const char* names[3];
    spdlog::level::level_enum level;
  };
  static const Group kGroups[] = {
      {{"DEBUG", "D", "1"}, spdlog::level::debug}, {{"INFO", "I", "2"}, spdlog::level::info},
      {{"WARN", "W", "3"}, spdlog::level::warn},   {{"ERR", "E", "4"}, spdlog::level::err},
      {{"FATAL", "F", "5"}, spdlog::level::critical}, {{"OFF", "O", "6"}, spdlog::level::off},
  };
  for (const auto& g : kGroups) {
    for (const char* n : g.names) {
      // "w" becomes "W" and picks warn, as "3" does; "trace" matches no group and falls to info.
      if (s == n) return g.level;
    }
  }
  return spdlog::level::info;
}

bool isEnvFlagSet(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] != '\0' && std::strcmp(v, "0") != 0;
}

void initLogging() {
  setLogPattern(kLogPattern);
  // Unset, empty or "0" leaves spdlog's level as it is; any other value goes through
  // parseLogLevel, so unknown text sets INFO.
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
