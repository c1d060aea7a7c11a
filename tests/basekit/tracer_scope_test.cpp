// Scopes with literal names (the inline flag test) and with std::string names record the
// same events across every on/off sequence.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "basekit/filesystem.h"
#include "basekit/fs_utils.h"
#include "basekit/tracer.h"

namespace norvalis::basekit {
namespace {

using json = nlohmann::json;

// A file that cannot be opened yields an empty string.
std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// (name, cat, phase) of every event in the file.
std::vector<std::string> eventsIn(const std::string& path) {
  std::vector<std::string> out;
  // The file must parse as a JSON array whose objects all have name, cat and ph; at() throws on a
  // missing key.
  for (const auto& e : json::parse(readText(path))) {
    out.push_back(e.at("name").get<std::string>() + "|" + e.at("cat").get<std::string>() + "|" +
                  e.at("ph").get<std::string>());
  }
  return out;
}

enum class Form { LiteralName, LiteralPair, StringName, StringPair };
// StartsInside begins recording after the scope has opened, so only its end can be recorded.
// StopsInside ends recording before the scope closes, so only its begin can be.
enum class When { Off, On, StartsInside, StopsInside };

// One scope of `form` named "scope name beyond the short string" under `when`; the events
// the file holds.
std::vector<std::string> run(const std::string& path, Form form, When when) {
  TSEventTracer tracer;
  if (when == When::On || when == When::StopsInside) {
    EXPECT_TRUE(tracer.start(path.c_str()));
  }
  {
    // The lambda runs while the scope object is alive, so start and stop fall between the scope's
    // begin and end.
    auto body = [&] {
      if (when == When::StartsInside) {
        EXPECT_TRUE(tracer.start(path.c_str()));
      }
      if (when == When::StopsInside) tracer.stop();
    };
    switch (form) {
      case Form::LiteralName: {
        ScopedTraceEvent s(tracer, "scope name beyond the short string");
        body();
        break;
      }
      case Form::LiteralPair: {
        ScopedTraceEvent s(tracer, "", "scope name beyond the short string");
        body();
        break;
      }
      case Form::StringName: {
        ScopedTraceEvent s(tracer, std::string("scope name beyond the short string"));
        body();
        break;
      }
      case Form::StringPair: {
        ScopedTraceEvent s(tracer, std::string(), std::string("scope name beyond the short string"));
        body();
        break;
      }
    }
  }
  // For StopsInside this is a second stop, and for Off a stop without any start.
  tracer.stop();
  // Off skips reading the file, which may not exist or may still hold an earlier run's events.
  if (when == When::Off) return {};
  return eventsIn(path);
}

TEST(ScopedTraceEventForms, RecordTheSameEvents) {
  const std::string dir = createTempDirectory("tracer_scope_", 8);
  const std::string path = dir + "/t.json";
  // The category sits empty between the bars, since every form passes an empty category.
  const std::string b = "scope name beyond the short string||B";
  const std::string e = "scope name beyond the short string||E";
  const struct {
    When when;
    std::vector<std::string> want;
  } cases[] = {
      {When::Off, {}},
      {When::On, {b, e}},
      {When::StartsInside, {e}},
      {When::StopsInside, {b}},
  };
  for (const auto& c : cases) {
    for (Form f : {Form::LiteralName, Form::LiteralPair, Form::StringName, Form::StringPair}) {
      // Failures print the when and form values as integers to name the failing combination.
      EXPECT_EQ(run(path, f, c.when), c.want) << static_cast<int>(c.when) << " " << static_cast<int>(f);
    }
  }
  filesystem::remove_all(dir);
}

}  // namespace
}  // namespace norvalis::basekit
