#pragma once

#include <cstddef>
#include <string>

#include <spdlog/common.h>

namespace norvalis::basekit {

// Global level of every logger.
void setLogLevel(spdlog::level::level_enum level);
// The default logger's level as the same number.
int getLogLevel();
// Global line pattern, time stamps in local time.
void setLogPattern(const std::string& pattern);
// Upper-cased exact match against the level names, letters and digits; INFO otherwise.
spdlog::level::level_enum parseLogLevel(const char* text, size_t length);
// Defined, not empty and not exactly "0".
bool isEnvFlagSet(const char* name);

inline constexpr const char* kLogPattern = "%L%m%d %T.%e %t %s:%#] %v";

// Load-time set-up: the line pattern, then VEKTON_LOG_LEVEL when set.
void initLogging();

}  // namespace norvalis::basekit
