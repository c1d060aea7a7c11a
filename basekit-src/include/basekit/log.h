#pragma once

// Logging goes through spdlog's default logger; SPDLOG_ERROR and friends carry the
// source file, line and function of the call.
#include <spdlog/spdlog.h>
#include <spdlog/fmt/ostr.h>
