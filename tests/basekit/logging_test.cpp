/*
 * Covers log-level parsing, the environment-flag check, changing the level at run time, and the
 * level and line format a fresh process takes from VEKTON_LOG_LEVEL. The load-time tests run this
 * same binary again through posix_spawn, with a filter that selects only the disabled LogChild
 * test. That test prints one message per level, and the parent then inspects the child's stdout.
 * The in-process level test saves the global level first and restores it at the end.
 */
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "basekit/log.h"
#include "basekit/logging.h"
#include "support/log_capture.h"
#include "vekton/log.h"

extern char** environ;

namespace norvalis::basekit {
namespace {

// Single digits 1 to 6 and one-letter forms in either case map to debug through off. Anything else
// falls back to info, including "warning", "error", a leading space, "00", "7" and the empty
// string.
TEST(LogLevel, ParseTable) {
  namespace lv = spdlog::level;
  const std::pair<const char*, lv::level_enum> kCases[] = {
      {"debug", lv::debug}, {"Debug", lv::debug}, {"d", lv::debug},     {"1", lv::debug},  {"info", lv::info},
      {"I", lv::info},      {"2", lv::info},      {"warn", lv::warn},   {"w", lv::warn},   {"3", lv::warn},
      {"err", lv::err},     {"E", lv::err},       {"4", lv::err},       {"fatal", lv::critical},
      {"f", lv::critical},  {"5", lv::critical},  {"off", lv::off},     {"O", lv::off},    {"6", lv::off},
      {"warning", lv::info}, {" WARN", lv::info}, {"00", lv::info},     {"error", lv::info}, {"", lv::info},
      {"7", lv::info},
  };
  for (auto [text, level] : kCases) {
    EXPECT_EQ(parseLogLevel(text, std::char_traits<char>::length(text)), level) << '"' << text << '"';
  }
  // Only `length` bytes count.
  EXPECT_EQ(parseLogLevel("DEBUGGER", 5), spdlog::level::debug);
}

// Only the exact value "0" counts as unset among defined, non-empty values, so "0 " and "00" are
// set, and "false" or "off" are not interpreted.
TEST(EnvFlag, SetMeansDefinedNonEmptyAndNotZero) {
  const char* kName = "VEKTON_TEST_ENV_FLAG";
  const std::pair<std::optional<std::string>, bool> kCases[] = {
      {std::nullopt, false}, {"", false},       {"0", false},  {"0 ", true},
      {"00", true},          {"false", true},   {"off", true}, {"1", true},
  };
  for (const auto& [value, expected] : kCases) {
    if (value) {
      setenv(kName, value->c_str(), 1);
    } else {
      unsetenv(kName);
    }
    EXPECT_EQ(isEnvFlagSet(kName), expected) << (value ? *value : "<unset>");
  }
  // The last case leaves "1" set, so the variable is removed before other tests run.
  unsetenv(kName);
}

TEST(LogLevel, SetLogLevelChangesTheDefaultLoggerAndNewLoggers) {
  // Kept as an int so the last line can restore it straight through spdlog.
  const int before = getLogLevel();
  for (auto level : {LogLevel::DEBUG, LogLevel::WARN, LogLevel::OFF, LogLevel::INFO}) {
    norvalis::setLogLevel(level);
    EXPECT_EQ(getLogLevel(), static_cast<int>(level));
  }
  // At ERR the warning falls below the threshold, so the capture holds only the formatted error
  // text.
  norvalis::setLogLevel(LogLevel::ERR);
  {
    testing::LogCapture cap;
    SPDLOG_WARN("dropped");
    SPDLOG_ERROR("kept {}", 1);
    EXPECT_EQ(cap.texts(), std::vector<std::string>{"kept 1"});
  }
  spdlog::set_level(static_cast<spdlog::level::level_enum>(before));
}

// Runs this test binary again with VEKTON_LOG_LEVEL as given (unset when nullopt) and
// returns what the child printed on stdout.
std::string runChild(const std::optional<std::string>& level) {
  // Any inherited VEKTON_LOG_LEVEL is dropped, so the child sees exactly the requested value or
  // none at all.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (std::string(*e).rfind("VEKTON_LOG_LEVEL=", 0) != 0) env.emplace_back(*e);
  }
  if (level) env.push_back("VEKTON_LOG_LEVEL=" + *level);
  std::vector<char*> envp;
  // The pointers point into the strings in env, which must stay alive until posix_spawn returns.
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe";
  std::string filter = "--gtest_filter=LogChild.DISABLED_EmitOneLinePerLevel";
  std::string disabled = "--gtest_also_run_disabled_tests";
  char* argv[] = {self.data(), filter.data(), disabled.data(), nullptr};

  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child's stdout becomes the pipe's write end, and the child closes its copy of the read
  // end.
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  pid_t pid;
  const int rc = posix_spawn(&pid, "/proc/self/exe", &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent closes its write end so read reaches end of file once the child exits; otherwise
  // the loop would block.
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while (rc == 0 && (n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  if (rc == 0) waitpid(pid, nullptr, 0);
  return out;
}

// The DISABLED_ prefix keeps this out of normal runs, and only runChild enables it. The flush
// pushes buffered output into the pipe before the child exits.
TEST(LogChild, DISABLED_EmitOneLinePerLevel) {
  SPDLOG_DEBUG("child-debug");
  SPDLOG_INFO("child-info");
  SPDLOG_WARN("child-warn");
  SPDLOG_ERROR("child-error");
  SPDLOG_CRITICAL("child-critical");
  spdlog::default_logger_raw()->flush();
}

TEST(LoadTimeLogLevel, FreshProcessesHonourTheVariable) {
  const std::vector<std::string> kAll = {"child-debug", "child-info", "child-warn", "child-error", "child-critical"};
  struct Case {
    std::optional<std::string> value;
    size_t firstShown;  // index into kAll of the first message that appears; 5 = none
  };
  // For example, "W" maps to warn, index 2, so only child-warn, child-error and child-critical may
  // appear. Unset, empty, "0" and unknown text all give info, index 1.
  const Case kCases[] = {
      {std::nullopt, 1}, {"", 1},     {"0", 1},   {"debug", 0}, {"d", 0},    {"1", 0},   {"warning", 1},
      {"W", 2},          {"err", 3},  {"F", 4},   {"6", 5},     {"off", 5},  {"00", 1},
  };
  for (const auto& c : kCases) {
    const std::string out = runChild(c.value);
    for (size_t i = 0; i < kAll.size(); ++i) {
      // Each message must appear exactly when its index is at or past firstShown, so 5 demands
      // that none appear.
      EXPECT_EQ(out.find(kAll[i]) != std::string::npos, i >= c.firstShown)
          << "VEKTON_LOG_LEVEL=" << (c.value ? *c.value : "<unset>") << " message " << kAll[i] << "\n" << out;
    }
  }
}

// "E" MMDD " " HH:MM:SS.mmm " " tid " " file:line "] " text
bool matchesPattern(const std::string& l, const std::string& file, const std::string& text) {
  // Returns true only if all n characters from pos exist and are digits.
  auto digits = [&](size_t pos, size_t n) {
    if (pos + n > l.size()) return false;
    for (size_t i = pos; i < pos + n; ++i) {
      if (l[i] < '0' || l[i] > '9') return false;
    }
    return true;
  };
  // The fixed prefix fills indices 0 to 18, and the thread id starts at 19.
  if (l.size() < 20 || l[0] != 'E' || !digits(1, 4) || l[5] != ' ') return false;
  if (!digits(6, 2) || l[8] != ':' || !digits(9, 2) || l[11] != ':' || !digits(12, 2) || l[14] != '.' ||
      !digits(15, 3) || l[18] != ' ')
    return false;
  size_t p = 19;
  const size_t tidEnd = l.find(' ', p);
  // The thread id must be non-empty and all digits.
  if (tidEnd == std::string::npos || tidEnd == p || !digits(p, tidEnd - p)) return false;
  p = tidEnd + 1;
  if (l.compare(p, file.size() + 1, file + ":") != 0) return false;
  p += file.size() + 1;
  const size_t lineEnd = l.find(']', p);
  if (lineEnd == std::string::npos || lineEnd == p || !digits(p, lineEnd - p)) return false;
  // Everything from ']' on must match exactly, so no trailing characters are allowed.
  return l.substr(lineEnd) == "] " + text;
}

TEST(LoadTimeLogLevel, LinePatternIsSetAtLoad) {
  // "d" enables every level; the check looks only at the child-error line.
  const std::string out = runChild(std::string("d"));
  bool found = false;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    // A final line with no newline is still checked.
    if (end == std::string::npos) end = out.size();
    if (matchesPattern(out.substr(start, end - start), "logging_test.cpp", "child-error")) found = true;
    start = end + 1;
  }
  EXPECT_TRUE(found) << out;
}

}  // namespace
}  // namespace norvalis::basekit
