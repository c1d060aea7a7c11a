#pragma once

// What a call holds of the process's resources, counted before and after it, so that a test of
// a refusal or a failure checks that the call gave back all it took: open descriptors (with
// what each names), the process's threads, the entries of the test's own directories, and any
// count a test adds (a pool's or the device's free bytes, an accelerator's free cores).
//
//   ResourceCount before({dir.path()});
//   before.add("free cores", [&] { return acc->freeCoreCount(); });
//   EXPECT_FALSE(model.load("/dev/null", true));
//   EXPECT_EQ(before.leftOver(), std::vector<std::string>{});
//
// Only what this process made is counted, never a listing of a shared place such as /tmp.

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace norvalis::testing {

// The process's open descriptors, each with the path it names ("7 -> /dev/null").
std::set<std::string> openDescriptors();

class ResourceCount {
 public:
  // Counts now; `directories` are the test's own, whose entries are counted by name.
  explicit ResourceCount(std::vector<std::string> directories = {});

  // Adds a count of the test's own, taken now and again by leftOver().
  void add(const std::string& what, std::function<int64_t()> count);

  // What differs from the first count, one line each ("descriptor 7 -> /dev/null left open",
  // "thread 1234 left running", "entry x.tmp left in /tmp/d", "free cores: 4 -> 3"); empty when
  // all was given back. A thread joined a moment ago may still be listed while it exits: new
  // threads are waited for to go (for a few seconds) before they are reported.
  std::vector<std::string> leftOver() const;

 private:
  std::set<std::string> mDescriptors;
  std::set<std::string> mThreads;
  std::map<std::string, std::set<std::string>> mEntries;
  std::vector<std::pair<std::string, std::function<int64_t()>>> mCounts;
  std::vector<int64_t> mCounted;
};

}  // namespace norvalis::testing
