// Writers that open their target and then fail (a full device, a directory in the way) give
// back the descriptor and leave no file of theirs behind.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "basekit/fs_utils.h"
#include "model/containers.h"
#include "support/log_capture.h"
#include "support/resource_count.h"
#include "vekton/trace.h"

namespace norvalis {
namespace {

using namespace norvalis::testing;

TEST(FailedWriters, GiveBackWhatTheyTook) {
  Containers files;
  KvfBuilder kb = files.builder();
  ioBundle(kb, {singleLayout({kC0Core0})});
  kvf::Model container(files.dir());
  kb.build(container);
  const std::string dir = files.dir();
  struct Row {
    std::string what;
    std::function<bool()> write;  // true when the writer reported success
  };
  const std::vector<Row> rows = {
      {"text file on a full device", [] { return basekit::writeTextFile("/dev/full", "text"); }},
      {"text file over a directory", [&] { return basekit::writeTextFile(dir, "text"); }},
      {"binary file on a full device", [] { return basekit::writeBinaryFile("/dev/full", "bytes", 5); }},
      {"container on a full device, format 6", [&] { return container.save("/dev/full", 0x60000); }},
      {"container on a full device, format 2", [&] { return container.save("/dev/full", 0x20002); }},
      {"container over a directory", [&] { return container.save(dir, 0x60000); }},
      {"trace on a full device", [] { return startTracingEvents("/dev/full"); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const ResourceCount before({dir});
    LogCapture quiet;
    EXPECT_FALSE(row.write());
    EXPECT_EQ(before.leftOver(), std::vector<std::string>{});
  }
  stopTracingEvents();
}

}  // namespace
}  // namespace norvalis
