// Model-description documents on arbitrary bytes: ModelDesc::init with its layer
// records, the graph text and the summary rows of what it accepts. A document of the
// wrong form may raise the JSON library's error; any other failure must come back as a
// status with an error-level message.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <streambuf>
#include <string>

#include <nlohmann/json.hpp>
#include <spdlog/sinks/base_sink.h>

#include "basekit/log.h"
#include "vekton/description/bundle_outline.h"
#include "vekton/description/model_desc.h"
#include "vekton/description/summary.h"

namespace {

using namespace norvalis;

// Counts log messages at error level or higher; the test clears the count before each init and
// reads it after a refusal.
class CountingSink : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  size_t errors = 0;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (msg.level >= spdlog::level::err) ++errors;
  }
  void flush_() override {}
};

// Set once in LLVMFuzzerInitialize: the counting sink behind the default logger, and a memory file
// whose /proc path lets init read each input as a file.
std::shared_ptr<CountingSink> gSink;
int gFd = -1;
std::string gPath;

struct NullBuffer : std::streambuf {
  int overflow(int c) override { return c; }
};

// Gives `inputs` input records of original size 4 x 4 x 3 and `outputs` default output records, so
// a document's layers have NPU bundles to refer to.
BundleOutline outline(size_t inputs, size_t outputs) {
  BundleOutline b;
  for (size_t i = 0; i < inputs; ++i) {
    auto& r = b.mInputReposInfos.emplace_back().buffer_info;
    r.original_height = r.original_width = 4;
    r.original_channel = 3;
  }
  b.mOutputReposInfos.resize(outputs);
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gSink = std::make_shared<CountingSink>();
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("fuzz", gSink));
  // At err level only error messages reach the sink, which is all the count needs.
  spdlog::set_level(spdlog::level::err);
  gFd = memfd_create("model_desc", MFD_CLOEXEC);
  if (gFd < 0) std::abort();
  gPath = "/proc/self/fd/" + std::to_string(gFd);
  ::setenv("VEKTON_DEV_DUMP_GRAPH", "/dev/null", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (64 << 10)) return 0;
  // Truncating first keeps no bytes of a longer earlier input behind this one; a short write
  // aborts the run.
  if (::ftruncate(gFd, 0) != 0 || ::pwrite(gFd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();

  std::vector<BundleOutline> ops = {outline(4, 3), outline(2, 1)};
  NPUOpList<BundleOutline> access(ops);
  // A vector of one, because writeSummaryText takes the whole list.
  std::vector<ModelDesc> descs(1);
  gSink->errors = 0;
  StatusCode status = StatusCode::OK;
  try {
    status = descs[0].init(&gPath, access);
  } catch (const nlohmann::json::exception&) {
    return 0;
  }
  if (status != StatusCode::OK) {
    if (gSink->errors == 0) std::abort();  // a refusal without its message
    return 0;
  }
  const ModelDesc& desc = descs[0];
  // An accepted document must yield both a first and a last supported layer.
  if (desc.getFirstSupportedOpDesc() == nullptr || desc.getLastSupportedOpDesc() == nullptr) std::abort();
  (void)desc.doesInputShapeMatchFormat(desc.mModelInputShapes, 0);
  (void)desc.doesInputShapeMatchFormat(desc.mSrcInputShapes, 1);
  NullBuffer nothing;
  std::ostream out(&nothing);
  // The summary is written beside an empty container.
  kvf::Model model("");
  writeSummaryText(gPath, model, descs, access, out);
  return 0;
}
