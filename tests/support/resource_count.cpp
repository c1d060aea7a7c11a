/*
 * Takes a snapshot at construction of the open descriptors with their readlink targets, the thread
 * ids, and the entries of the given directories; later it adds counts registered through add.
 * leftOver takes a fresh snapshot and reports only items that are new since the first one, so
 * items that went away are not reported. New thread ids are polled every millisecond for up to
 * five seconds before they are reported. This gives threads that were just joined time to leave
 * the task list.
 */
#include "support/resource_count.h"

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/thread_ids.h"

namespace norvalis::testing {

namespace {

// The names in `path` but "." and ".."; with `skipOwn`, not the descriptor of the listing itself.
std::set<std::string> names(const std::string& path, bool skipOwn = false) {
  std::set<std::string> out;
  DIR* dir = opendir(path.c_str());
  // A directory that cannot be opened gives an empty set, so if it was missing at construction,
  // all of its later entries count as new.
  if (dir == nullptr) return out;
  const std::string own = std::to_string(dirfd(dir));
  while (dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    // While /proc/self/fd is being listed, the listing's own descriptor appears in it; skipOwn
    // drops it so that two snapshots agree.
    if (name == "." || name == ".." || (skipOwn && name == own)) continue;
    out.insert(name);
  }
  closedir(dir);
  return out;
}

template <typename F>
void eachNew(const std::set<std::string>& before, const std::set<std::string>& now, F f) {
  // Reports only items present in now and absent from before.
  for (const std::string& item : now) {
    if (before.count(item) == 0) f(item);
  }
}

}  // namespace

std::set<std::string> openDescriptors() {
  std::set<std::string> out;
  for (const std::string& fd : names("/proc/self/fd", true)) {
    char target[512];
    // readlink does not terminate the string, so exactly n bytes are used; a descriptor that
    // closed in the meantime is shown with "?".
    const ssize_t n = ::readlink(("/proc/self/fd/" + fd).c_str(), target, sizeof target - 1);
    out.insert(fd + " -> " + (n >= 0 ? std::string(target, static_cast<size_t>(n)) : std::string("?")));
  }
  return out;
}

ResourceCount::ResourceCount(std::vector<std::string> directories)
    : mDescriptors(openDescriptors()), mThreads(processThreadIds()) {
  for (const std::string& d : directories) mEntries[d] = names(d);
}

void ResourceCount::add(const std::string& what, std::function<int64_t()> count) {
  // The first value is taken now and stored at the same index as its function in mCounts, which is
  // how leftOver pairs them.
  mCounted.push_back(count());
  mCounts.emplace_back(what, std::move(count));
}

std::vector<std::string> ResourceCount::leftOver() const {
  std::vector<std::string> out;
  eachNew(mDescriptors, openDescriptors(), [&](const std::string& d) { out.push_back("descriptor " + d + " left open"); });
  std::set<std::string> threads = processThreadIds();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    bool fresh = false;
    eachNew(mThreads, threads, [&](const std::string&) { fresh = true; });
    // The loop ends as soon as no new thread remains, or when the deadline passes with new threads
    // still listed.
    if (!fresh || std::chrono::steady_clock::now() >= end) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    threads = processThreadIds();
  }
  eachNew(mThreads, threads, [&](const std::string& t) { out.push_back("thread " + t + " left running"); });
  for (const auto& [dir, before] : mEntries) {
    eachNew(before, names(dir), [&, &dir = dir](const std::string& e) { out.push_back("entry " + e + " left in " + dir); });
  }
  for (size_t i = 0; i < mCounts.size(); ++i) {
    const int64_t now = mCounts[i].second();
    // Counts must match exactly; a pool that frees more than it took is also reported, e.g. "free
    // cores: 4 -> 5".
    if (now != mCounted[i]) {
      out.push_back(mCounts[i].first + ": " + std::to_string(mCounted[i]) + " -> " + std::to_string(now));
    }
  }
  return out;
}

}  // namespace norvalis::testing
