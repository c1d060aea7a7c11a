#include "basekit/tracer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "basekit/filesystem.h"
#include "vekton/trace.h"
#include "support/bounded_wait.h"

namespace {

using norvalis::basekit::kTraceSwapThreshold;
using norvalis::basekit::ScopedTraceEvent;
using norvalis::basekit::traceEventTracer;
using norvalis::basekit::TSEventTracer;
using nlohmann::json;

// A swapped literal pair ("name", "") must not build; the right order must.
template <typename T>
concept CanAddSwapped = requires(T& t) { t.addEvent("infer", "", 'B'); };
static_assert(!CanAddSwapped<TSEventTracer>);
static_assert(!std::is_constructible_v<ScopedTraceEvent, TSEventTracer&, const char (&)[6], const char (&)[1]>);
static_assert(std::is_constructible_v<ScopedTraceEvent, TSEventTracer&, const char (&)[1], const char (&)[6]>);
static_assert(std::is_constructible_v<ScopedTraceEvent, TSEventTracer&, const char (&)[6]>);

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The last `n` bytes of a file (all of it when shorter).
std::string tail(const std::string& path, long n) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  const long size = static_cast<long>(in.tellg());
  if (size <= 0) return "";
  const long from = size > n ? size - n : 0;
  in.seekg(from);
  std::string out(static_cast<size_t>(size - from), '\0');
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  out.resize(static_cast<size_t>(in.gcount()));
  return out;
}

long fileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

int64_t steadyMicros() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
             .count() /
         1000;
}

int32_t gettidNow() { return static_cast<int32_t>(::syscall(SYS_gettid)); }

std::string eventLine(const std::string& name, const std::string& cat, char ph, int pid, int tid, int64_t ts) {
  return "{\"name\":\"" + name + "\",\"cat\":\"" + cat + "\",\"ph\":\"" + std::string(1, ph) +
         "\",\"pid\":" + std::to_string(pid) + ",\"tid\":" + std::to_string(tid) + ",\"ts\":" + std::to_string(ts) +
         "}";
}

// The event lines of a complete trace file, checking the framing: "[\n", lines joined
// by ",\n" with no other line break, "\n]\n". The views point into `text`.
std::vector<std::string_view> framedLines(const std::string& text) {
  std::vector<std::string_view> lines;
  EXPECT_GE(text.size(), 5u);
  if (text.size() < 5) return lines;
  EXPECT_EQ(text.substr(0, 2), "[\n");
  EXPECT_EQ(text.substr(text.size() - 3), "\n]\n");
  const std::string_view body = std::string_view(text).substr(2, text.size() - 5);
  if (body.empty()) return lines;
  size_t pos = 0;
  while (true) {
    const size_t next = body.find(",\n", pos);
    lines.push_back(body.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos));
    if (next == std::string_view::npos) break;
    pos = next + 2;
  }
  for (const auto& l : lines) {
    if (l.empty() || l.front() != '{' || l.back() != '}' || l.find('\n') != std::string_view::npos) {
      ADD_FAILURE() << "malformed event line: " << l.substr(0, 200);
      break;
    }
  }
  return lines;
}

struct Event {
  std::string name, cat;
  char ph = 0;
  int pid = 0, tid = 0;
  int64_t ts = 0;
};

// Parses one event line written by the tracer, accepting only the exact text the
// tracer writes (key order, no spaces, plain decimal numbers). Cheaper than a JSON
// parser on large files.
bool parseLine(std::string_view line, Event& e) {
  const auto expect = [&](std::string_view text) {
    if (line.substr(0, text.size()) != text) return false;
    line.remove_prefix(text.size());
    return true;
  };
  const auto text = [&](char end, std::string& out) {
    const size_t stop = line.find(end);
    if (stop == std::string_view::npos) return false;
    out.assign(line.substr(0, stop));
    line.remove_prefix(stop);
    return true;
  };
  const auto number = [&](auto& out) {
    const char* first = line.data();
    const auto [ptr, ec] = std::from_chars(first, first + line.size(), out);
    const size_t n = static_cast<size_t>(ptr - first);
    if (ec != std::errc() || (n > 1 && first[0] == '0') || (n > 2 && first[0] == '-' && first[1] == '0')) return false;
    line.remove_prefix(n);
    return true;
  };
  if (!expect("{\"name\":\"") || !text('"', e.name) || !expect("\",\"cat\":\"") || !text('"', e.cat) ||
      !expect("\",\"ph\":\"") || line.size() < 2 || line[1] != '"') {
    return false;
  }
  e.ph = line[0];
  line.remove_prefix(1);
  return expect("\",\"pid\":") && number(e.pid) && expect(",\"tid\":") && number(e.tid) && expect(",\"ts\":") &&
         number(e.ts) && line == "}";
}

// The events of a complete trace file, with its framing and every line checked.
std::vector<Event> parseTrace(const std::string& text) {
  std::vector<Event> events;
  for (const std::string_view line : framedLines(text)) {
    Event e;
    if (!parseLine(line, e)) {
      ADD_FAILURE() << "unexpected event line: " << line.substr(0, 300);
      break;
    }
    events.push_back(std::move(e));
  }
  return events;
}

class TracerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vekton_tracer_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    mDir = tmpl;
  }
  void TearDown() override {
    norvalis::stopTracingEvents();
    norvalis::filesystem::remove_all(mDir);
  }
  std::string path(const std::string& name) const { return mDir + "/" + name; }

  std::string mDir;
};

TEST_F(TracerTest, EmptyRecordingIsFramedArray) {
  ASSERT_TRUE(norvalis::startTracingEvents(path("t.json").c_str()));
  EXPECT_EQ(readAll(path("t.json")), "[\n");  // the opening is on disk at once
  norvalis::stopTracingEvents();
  EXPECT_EQ(readAll(path("t.json")), "[\n\n]\n");
  EXPECT_EQ(json::parse(readAll(path("t.json"))), json::array());
}

TEST_F(TracerTest, ScopedEventsWriteExactLines) {
  const int64_t before = steadyMicros();
  ASSERT_TRUE(norvalis::startTracingEvents(path("t.json").c_str()));
  { ScopedTraceEvent scope(traceEventTracer, "", "create model"); }
  { ScopedTraceEvent scope(traceEventTracer, "infer"); }
  { ScopedTraceEvent scope(traceEventTracer, std::string("cat"), std::string("run npu")); }
  traceEventTracer.addEvent("", "interleave data", 'B');
  traceEventTracer.addEvent(std::string(), std::string("interleave data"), 'E');
  norvalis::stopTracingEvents();
  const int64_t after = steadyMicros();

  const std::string text = readAll(path("t.json"));
  const std::vector<std::string_view> lines = framedLines(text);
  const json events = json::parse(text);
  ASSERT_EQ(events.size(), 8u);
  ASSERT_EQ(lines.size(), 8u);
  struct Expected {
    const char* name;
    const char* cat;
    char ph;
  };
  const Expected expected[] = {{"create model", "", 'B'},    {"create model", "", 'E'},    {"infer", "", 'B'},
                               {"infer", "", 'E'},           {"run npu", "cat", 'B'},      {"run npu", "cat", 'E'},
                               {"interleave data", "", 'B'}, {"interleave data", "", 'E'}};
  int64_t last = before;
  for (size_t i = 0; i < 8; ++i) {
    const json& e = events[i];
    const int64_t ts = e.at("ts").get<int64_t>();
    EXPECT_GE(ts, last) << i;
    EXPECT_LE(ts, after) << i;
    last = ts;
    // Byte-exact line: key order, no spaces, empty category.
    EXPECT_EQ(lines[i], eventLine(expected[i].name, expected[i].cat, expected[i].ph, ::getpid(), gettidNow(), ts));
  }
}

// Names and categories are written byte for byte, without escaping: every byte value
// from 0x01 to 0xff, in four events.
TEST_F(TracerTest, EveryByteOfANameIsWrittenAsItIs) {
  std::vector<std::string> names;
  for (int from = 1; from < 256; from += 64) {
    std::string n;
    for (int b = from; b < std::min(from + 64, 256); ++b) n += static_cast<char>(b);
    names.push_back(n);
  }
  ASSERT_TRUE(norvalis::startTracingEvents(path("t.json").c_str()));
  for (const auto& n : names) traceEventTracer.addEvent(std::string(n.rbegin(), n.rend()), n, 'B');
  norvalis::stopTracingEvents();
  const std::string text = readAll(path("t.json"));
  size_t at = 0;
  for (const auto& n : names) {
    const std::string head = "{\"name\":\"" + n + "\",\"cat\":\"" + std::string(n.rbegin(), n.rend()) +
                             "\",\"ph\":\"B\",\"pid\":" + std::to_string(::getpid()) +
                             ",\"tid\":" + std::to_string(gettidNow()) + ",\"ts\":";
    at = text.find(head, at);
    ASSERT_NE(at, std::string::npos) << "event of byte " << int(static_cast<uint8_t>(n[0]));
  }
}

TEST_F(TracerTest, StartAndStopEdgeCases) {
  // Events outside a recording period never appear.
  { ScopedTraceEvent scope(traceEventTracer, "before"); }
  norvalis::stopTracingEvents();  // stop without start writes nothing

  // Unwritable path and null path: false, nothing created, tracer stays off.
  EXPECT_FALSE(norvalis::startTracingEvents(path("missing/t.json").c_str()));
  EXPECT_FALSE(norvalis::startTracingEvents(nullptr));
  EXPECT_FALSE(traceEventTracer.isRecording());
  norvalis::stopTracingEvents();
  EXPECT_FALSE(norvalis::filesystem::exists(path("missing")));

  // A second start, also with a null path, keeps the first file.
  ASSERT_TRUE(norvalis::startTracingEvents(path("a.json").c_str()));
  EXPECT_TRUE(norvalis::startTracingEvents(path("b.json").c_str()));
  EXPECT_TRUE(norvalis::startTracingEvents(nullptr));
  EXPECT_FALSE(norvalis::filesystem::exists(path("b.json")));
  { ScopedTraceEvent scope(traceEventTracer, "inside"); }
  norvalis::stopTracingEvents();
  norvalis::stopTracingEvents();  // twice: nothing more is written
  { ScopedTraceEvent scope(traceEventTracer, "after"); }
  const std::string first = readAll(path("a.json"));
  const json events = json::parse(first);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["name"], "inside");
  EXPECT_EQ(events[1]["name"], "inside");

  // A new period truncates the file and starts afresh.
  ASSERT_TRUE(norvalis::startTracingEvents(path("a.json").c_str()));
  norvalis::stopTracingEvents();
  EXPECT_EQ(readAll(path("a.json")), "[\n\n]\n");

  // A scope that straddles start records only its end.
  {
    ScopedTraceEvent scope(traceEventTracer, "straddle");
    ASSERT_TRUE(norvalis::startTracingEvents(path("c.json").c_str()));
  }
  norvalis::stopTracingEvents();
  const json straddle = json::parse(readAll(path("c.json")));
  ASSERT_EQ(straddle.size(), 1u);
  EXPECT_EQ(straddle[0]["ph"], "E");
}

TEST_F(TracerTest, TooLongBoundary) {
  // The fixed part of a line depends on the digits of ts; two probes with the same
  // digit count around the cases pin it down.
  const int pid = ::getpid();
  const int tid = gettidNow();
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int64_t probe = steadyMicros();
    const size_t fixed = eventLine("", "", 'B', pid, tid, probe).size();
    ASSERT_LT(fixed, 200u);
    const std::string fits(255 - fixed, 'x');   // 255 characters: written
    const std::string over(256 - fixed, 'y');   // 256 characters: replaced
    TSEventTracer tracer;
    ASSERT_TRUE(tracer.start(path("t.json").c_str()));
    tracer.addEvent("", "probe", 'B');
    tracer.addEvent("", fits, 'B');
    tracer.addEvent("", over, 'B');
    tracer.addEvent("", "probe", 'E');
    tracer.stop();
    const std::string text = readAll(path("t.json"));
    const json events = json::parse(text);
    ASSERT_EQ(events.size(), 4u);
    const auto digits = [](const json& e) { return std::to_string(e.at("ts").get<int64_t>()).size(); };
    if (digits(events[0]) != digits(events[3]) || digits(events[0]) != std::to_string(probe).size()) continue;
    const std::vector<std::string_view> lines = framedLines(text);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[1].size(), 255u);
    EXPECT_EQ(events[1]["name"], fits);
    EXPECT_EQ(lines[2], "{\"err\": \"Too long\"}");
    return;
  }
  FAIL() << "time stamp digits kept changing";
}

// 4 threads record 250,000 events in total through the global tracer. Two buffers
// pass the threshold on the way, so the flusher thread writes the file before stop.
TEST_F(TracerTest, FourThreadsQuarterMillionEvents) {
  constexpr int kThreads = 4;
  constexpr int kScopesPerThread = 31250;  // two events each
  ASSERT_TRUE(norvalis::startTracingEvents(path("t.json").c_str()));
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  std::vector<int32_t> tids(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      tids[t] = gettidNow();
      ready.fetch_add(1);
      while (ready.load() < kThreads) {
      }
      const std::string prefix = "w" + std::to_string(t) + ":";
      for (int i = 0; i < kScopesPerThread; ++i) ScopedTraceEvent scope(traceEventTracer, prefix + std::to_string(i));
    });
  }
  for (auto& th : threads) norvalis::testing::joinWithin(th, "a thread recording trace events");
  // The flusher thread puts the first full buffer on disk without waiting for stop.
  size_t linesBeforeStop = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (linesBeforeStop < kTraceSwapThreshold + 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::string text = readAll(path("t.json"));
    linesBeforeStop = std::count(text.begin(), text.end(), '\n');
  }
  EXPECT_GE(linesBeforeStop, kTraceSwapThreshold + 1);
  norvalis::stopTracingEvents();

  const std::string text = readAll(path("t.json"));
  EXPECT_TRUE(json::accept(text));
  const std::vector<Event> events = parseTrace(text);
  ASSERT_EQ(events.size(), 250000u);
  std::vector<int> nextIndex(kThreads, 0);  // per thread: 2 * scope + (E ? 1 : 0)
  int64_t lastTs = 0;
  for (const Event& e : events) {
    const int t = e.name[1] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << e.name;
    ASSERT_EQ(e.tid, tids[t]);
    ASSERT_EQ(e.pid, ::getpid());
    ASSERT_EQ(e.cat, "");
    const int scope = std::stoi(e.name.substr(3));
    const int index = 2 * scope + (e.ph == 'E' ? 1 : 0);
    ASSERT_EQ(index, nextIndex[t]) << e.name << " " << e.ph;  // recording order, every B with its E
    ++nextIndex[t];
    // Time stamps are taken under the lock, so the file is in global time order.
    ASSERT_GE(e.ts, lastTs);
    lastTs = e.ts;
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(nextIndex[t], 2 * kScopesPerThread);
}

// Recording 100001 events hands the full buffer to the flusher thread, which writes
// exactly those events while recording goes on; stop adds the rest in order.
TEST_F(TracerTest, FlusherWritesFirstBufferBeforeStop) {
  TSEventTracer tracer;
  ASSERT_TRUE(tracer.start(path("t.json").c_str()));
  for (size_t i = 0; i < kTraceSwapThreshold; ++i) tracer.addEvent("", "e" + std::to_string(i), 'B');
  EXPECT_EQ(readAll(path("t.json")), "[\n");  // nothing written below the threshold
  tracer.addEvent("", "e" + std::to_string(kTraceSwapThreshold), 'B');
  // The flusher writes the 100001 events; wait for the last one to reach the file.
  const std::string lastLineStart = "{\"name\":\"e" + std::to_string(kTraceSwapThreshold) + "\"";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string end = tail(path("t.json"), 200);
    if (end.find(lastLineStart) != std::string::npos && end.back() == '}') break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const std::string text = readAll(path("t.json"));
  ASSERT_NE(text.find(lastLineStart), std::string::npos) << "flusher did not write the full buffer";
  size_t newlines = 0;
  for (char c : text) newlines += (c == '\n');
  EXPECT_EQ(newlines, kTraceSwapThreshold + 1);  // "[\n" plus 100000 separators
  for (int i = 0; i < 10; ++i) tracer.addEvent("", "late" + std::to_string(i), 'E');
  tracer.stop();

  const std::vector<Event> events = parseTrace(readAll(path("t.json")));
  ASSERT_EQ(events.size(), kTraceSwapThreshold + 11);
  for (size_t i = 0; i <= kTraceSwapThreshold; ++i) ASSERT_EQ(events[i].name, "e" + std::to_string(i));
  for (int i = 0; i < 10; ++i) EXPECT_EQ(events[kTraceSwapThreshold + 1 + i].name, "late" + std::to_string(i));
}

// Stop while 4 threads record without pause, right when a flush is under way, in
// several periods. Each file is complete, and every thread's events in it are one
// unbroken run of what that thread recorded.
TEST_F(TracerTest, StopDuringHeavyRecordingIsClean) {
  constexpr int kThreads = 4;
  constexpr int kPeriods = 3;
  TSEventTracer tracer;
  for (int period = 0; period < kPeriods; ++period) {
    const std::string file = path("p" + std::to_string(period) + ".json");
    std::atomic<bool> done{false};
    std::array<std::atomic<int>, kThreads> scopes{};  // scopes each thread has ended
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const std::string prefix = "w" + std::to_string(t) + ":";
        for (int i = 0; !done.load(std::memory_order_relaxed); ++i) {
          {
            ScopedTraceEvent scope(tracer, prefix + std::to_string(i));
          }
          scopes[static_cast<size_t>(t)].fetch_add(1);
        }
      });
    }
    ASSERT_TRUE(tracer.start(file.c_str()));
    // Each thread has recorded a whole scope since the start, and the flusher has begun
    // writing: then stop at once.
    std::array<int, kThreads> atStart{};
    for (size_t t = 0; t < kThreads; ++t) atStart[t] = scopes[t].load();
    norvalis::testing::bounded("a scope of every thread and the flusher's first write", [&] {
      const auto recorded = [&] {
        for (size_t t = 0; t < kThreads; ++t) {
          if (scopes[t].load() < atStart[t] + 2) return false;
        }
        return true;
      };
      while (!recorded() || fileSize(file) <= 2) std::this_thread::sleep_for(std::chrono::microseconds(200));
    });
    tracer.stop();
    // Recording goes on for a moment against the stopped tracer.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    done = true;
    for (auto& th : threads) norvalis::testing::joinWithin(th, "a thread recording trace events");

    const std::vector<Event> events = parseTrace(readAll(file));
    EXPECT_GT(events.size(), kTraceSwapThreshold) << "period " << period;
    std::map<int, int> lastIndex;  // thread -> 2 * scope + (E ? 1 : 0)
    for (const Event& e : events) {
      const int t = e.name[1] - '0';
      const int index = 2 * std::stoi(e.name.substr(3)) + (e.ph == 'E' ? 1 : 0);
      auto it = lastIndex.find(t);
      if (it != lastIndex.end()) {
        ASSERT_EQ(index, it->second + 1) << "period " << period << " " << e.name;
      }
      lastIndex[t] = index;
    }
    EXPECT_EQ(lastIndex.size(), static_cast<size_t>(kThreads));
  }
}

// The process exits while recording, right after a flusher thread was started: the
// tracer's destructor joins it and completes the file.
TEST_F(TracerTest, ExitWhileRecordingCompletesFile) {
  const std::string file = path("exit.json");
  const auto child = [&file] {
    if (!norvalis::startTracingEvents(file.c_str())) std::_Exit(3);
    for (size_t i = 0; i <= kTraceSwapThreshold + 5; ++i) traceEventTracer.addEvent("", "x", 'B');
    std::exit(0);
  };
  {
    norvalis::testing::WatchdogPaused paused;  // the child starts a thread of its own
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
  }
  const std::vector<Event> events = parseTrace(readAll(file));
  ASSERT_EQ(events.size(), kTraceSwapThreshold + 6);
  // The child's events carry its own pid and tid, not the parent's.
  EXPECT_NE(events[0].pid, ::getpid());
  EXPECT_NE(events[0].tid, gettidNow());
  EXPECT_EQ(events[0].pid, events[kTraceSwapThreshold + 5].pid);
}

}  // namespace
