#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace norvalis::testing {

// The events of a trace file as "name:phase", in file order; only events with an empty
// category are listed.
inline std::vector<std::string> traceFileEvents(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  std::vector<std::string> events;
  const std::string nameKey = "{\"name\":\"";
  const std::string rest = "\",\"cat\":\"\",\"ph\":\"";
  for (size_t at = text.find(nameKey); at != std::string::npos; at = text.find(nameKey, at + 1)) {
    const size_t nameBegin = at + nameKey.size();
    const size_t nameEnd = text.find('"', nameBegin);
    if (nameEnd == std::string::npos || text.compare(nameEnd, rest.size(), rest) != 0) continue;
    const size_t ph = nameEnd + rest.size();
    if (ph >= text.size()) break;
    events.push_back(text.substr(nameBegin, nameEnd - nameBegin) + ":" + text[ph]);
  }
  return events;
}

}  // namespace norvalis::testing
