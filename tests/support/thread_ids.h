#pragma once

// The ids of the process's threads, to tell threads a call started from those before it. A
// thread joined a moment ago may still be listed while it exits, so callers compare sets of
// ids rather than counts, and wait for a new one to go.

#include <dirent.h>

#include <set>
#include <string>

namespace norvalis::testing {

inline std::set<std::string> processThreadIds() {
  std::set<std::string> ids;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return ids;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') ids.insert(e->d_name);
  }
  closedir(dir);
  return ids;
}

}  // namespace norvalis::testing
