#include "support/bounded_wait.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_set>

namespace norvalis::testing {

namespace {

using Clock = std::chrono::steady_clock;

// How often the watchdog looks: a hang is reported at most this long after its bound.
constexpr std::chrono::milliseconds kLook{500};

// The waits in progress, and the running test with the time it last started or ended one.
// Never destroyed: a test program may exit while its threads still wait.
class Watchdog {
 public:
  static Watchdog& get() {
    static Watchdog* const instance = new Watchdog;
    return *instance;
  }

  void enter(const WaitBound* wait) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mPaused) startLocked();  // a wait outside a test (a suite's set-up) starts it as well
    mWaits.insert(wait);
    mLastWait = wait->what();
    mProgress = Clock::now();
  }

  void leave(const WaitBound* wait) {
    std::lock_guard<std::mutex> lock(mMutex);
    mWaits.erase(wait);
    mProgress = Clock::now();
  }

  // The thread starts before the test's first call, so that each of its calls is bounded, and
  // before any of its allocations may fail: once started it allocates nothing.
  void startTest(std::string name) {
    std::lock_guard<std::mutex> lock(mMutex);
    mTest = std::move(name);
    mLastWait.clear();
    mProgress = Clock::now();
    mPaused = false;
    startLocked();
  }

  // While paused no thread of the watchdog's runs (the process may fork and have its child
  // start threads); an alarm bounds the test meanwhile.
  void pause() {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mPaused = true;
      std::snprintf(gAlarmMessage, sizeof gAlarmMessage,
                    "\n%s: no end within %lld s of a call made while the watchdog's thread was paused; the test "
                    "process ends here.\n",
                    mTest.empty() ? "(between tests)" : mTest.c_str(), static_cast<long long>(kCallBound.count()));
    }
    stop();
    struct sigaction action {};
    action.sa_handler = onAlarm;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGALRM, &action, &mPreviousAlarm);
    ::alarm(static_cast<unsigned>(kCallBound.count()));
  }

  void resume() {
    ::alarm(0);
    ::sigaction(SIGALRM, &mPreviousAlarm, nullptr);
    std::lock_guard<std::mutex> lock(mMutex);
    mPaused = false;
    mProgress = Clock::now();
    if (!mTest.empty()) startLocked();
  }

  // The thread ends with the test.
  void endTest() {
    {
      std::lock_guard<std::mutex> lock(mMutex);
      mTest.clear();
    }
    stop();
  }

  // The thread ends; the next test or wait starts it again.
  void stop() {
    std::thread thread;
    {
      std::lock_guard<std::mutex> lock(mMutex);
      ++mGeneration;
      thread = std::move(mThread);
    }
    mCv.notify_all();
    if (thread.joinable()) thread.join();
  }

 private:
  void startLocked() {
    if (!mThread.joinable()) mThread = std::thread([this, generation = mGeneration] { run(generation); });
  }

  static void onAlarm(int) {
    const ssize_t written = ::write(STDERR_FILENO, gAlarmMessage, std::strlen(gAlarmMessage));
    (void)written;
    std::_Exit(1);
  }

  // Runs until the generation it was started in ends.
  void run(uint64_t generation) {
    // Allocates nothing until it reports: tests that make other threads' allocations fail
    // run under it.
    std::unique_lock<std::mutex> lock(mMutex);
    while (!mCv.wait_for(lock, kLook, [&] { return mGeneration != generation; })) {
      const Clock::time_point now = Clock::now();
      const char* test = mTest.empty() ? "(between tests)" : mTest.c_str();
      for (const WaitBound* wait : mWaits) {
        if (now < wait->deadline()) continue;
        fail("%s: no end within %lld ms of the wait for %s", test, static_cast<long long>(wait->bound().count()),
             wait->what().c_str());
      }
      if (!mTest.empty() && mWaits.empty() && now - mProgress > kCallBound) {
        const long long seconds = kCallBound.count();
        if (mLastWait.empty()) fail("%s: no end within %lld s of a call made before any bounded wait", test, seconds);
        fail("%s: no end within %lld s of a call made after the wait for %s (the last wait it entered)", test,
             seconds, mLastWait.c_str());
      }
    }
  }

  template <typename... Args>
  [[noreturn]] static void fail(const char* format, Args... args) {
    std::fflush(stdout);
    std::fputc('\n', stderr);
    std::fprintf(stderr, format, args...);
    std::fputs("; the test process ends here.\n", stderr);
    std::fflush(stderr);
    std::_Exit(1);
  }

  std::mutex mMutex;
  std::condition_variable mCv;
  std::unordered_set<const WaitBound*> mWaits;
  std::string mTest;
  std::string mLastWait;
  Clock::time_point mProgress = Clock::now();
  uint64_t mGeneration = 0;
  bool mPaused = false;
  std::thread mThread;
  struct sigaction mPreviousAlarm {};
  static inline char gAlarmMessage[512] = {};
};

class WatchdogListener : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo& info) override {
    Watchdog::get().startTest(std::string(info.test_suite_name()) + "." + info.name());
  }
  void OnTestEnd(const ::testing::TestInfo&) override { Watchdog::get().endTest(); }
  void OnTestProgramEnd(const ::testing::UnitTest&) override { Watchdog::get().stop(); }
};

// Every test program that links this file watches its tests.
[[maybe_unused]] const bool kListening = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new WatchdogListener);
  return true;
}();

}  // namespace

WaitBound::WaitBound(std::string what, std::chrono::milliseconds bound)
    : mWhat(std::move(what)), mBound(bound), mDeadline(Clock::now() + bound) {
  Watchdog::get().enter(this);
}

WaitBound::~WaitBound() { Watchdog::get().leave(this); }

WatchdogPaused::WatchdogPaused() { Watchdog::get().pause(); }

WatchdogPaused::~WatchdogPaused() { Watchdog::get().resume(); }

}  // namespace norvalis::testing
