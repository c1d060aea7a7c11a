// Runs a sample model (see sample_models.h) on the NPU, or on the simulated device when
// VEKTON_SIMULATED_DEVICE is set: opens the device, creates and launches the model, runs
// `infer` on a fixed input, then a batch of `inferAsync` jobs on every target core and on one
// core, prints the first outputs, the largest difference from the expected result and the
// timings, and disposes the model. Any failing step ends the program with its message and
// exit status 1.
//   run_sample <model.kvf> [--factor F] [--calls N] [--jobs N] [--trace FILE]
//     --factor F    the expected output is F times the echo's (2 for offload.kvf; default 1)
//     --calls N     timed synchronous calls (default 200)
//     --jobs N      asynchronous jobs per run; 0 skips the asynchronous runs (models with
//                   host layers run synchronously only) (default 400)
//     --trace FILE  records the library's trace events into FILE (Chrome trace-event JSON)

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "sample_models.h"
#include "vekton/accelerator.h"
#include "vekton/future.h"
#include "vekton/model.h"
#include "vekton/model_config.h"
#include "vekton/status.h"
#include "vekton/trace.h"
#include "vekton/types.h"

namespace {

using norvalis::Accelerator;
using norvalis::Future;
using norvalis::Model;
using norvalis::ModelConfig;
using norvalis::NDArray;
using norvalis::StatusCode;
using Clock = std::chrono::steady_clock;

constexpr int kInputVariants = 8;   // distinct inputs cycled through by the asynchronous jobs
constexpr size_t kShown = 8;        // values printed of the first input and output

struct Options {
  std::string path;
  float factor = 1.0f;
  long calls = 200;
  long jobs = 400;
  std::string trace;
};

// A failing step; main reports it once the models and the device have been taken down.
struct Failure {
  std::string message;
};

[[noreturn]] void fail(const std::string& message) { throw Failure{message}; }

[[noreturn]] void fail(const std::string& what, StatusCode status) {
  fail(what + " failed: " + norvalis::toString(status) + " (" + std::to_string(static_cast<int>(status)) + ")");
}

[[noreturn]] void usage(const char* argv0) {
  std::fprintf(stderr, "usage: %s <model.kvf> [--factor F] [--calls N] [--jobs N] [--trace FILE]\n", argv0);
  std::exit(2);
}

bool parseCount(const char* text, long& out) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (*text == '\0' || *end != '\0' || errno == ERANGE || value < 0 || value > 1000000) return false;
  out = value;
  return true;
}

Options parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--factor" && hasValue) {
      char* end = nullptr;
      o.factor = std::strtof(argv[++i], &end);
      if (*argv[i] == '\0' || *end != '\0' || !std::isfinite(o.factor)) usage(argv[0]);
    } else if (arg == "--calls" && hasValue) {
      if (!parseCount(argv[++i], o.calls) || o.calls == 0) usage(argv[0]);
    } else if (arg == "--jobs" && hasValue) {
      if (!parseCount(argv[++i], o.jobs)) usage(argv[0]);
    } else if (arg == "--trace" && hasValue) {
      o.trace = argv[++i];
    } else if (o.path.empty() && !arg.empty() && arg[0] != '-') {
      o.path = arg;
    } else {
      usage(argv[0]);
    }
  }
  if (o.path.empty()) usage(argv[0]);
  return o;
}

const std::vector<int64_t> kShape = {norvalis::samples::kHeight, norvalis::samples::kWidth,
                                     norvalis::samples::kChannel};

// Input k: a smooth wave over the int8 range of the sample's scale, off the quantisation grid.
NDArray<float> makeInput(int k) {
  StatusCode status = StatusCode::OK;
  NDArray<float> input(kShape, status);
  if (status != StatusCode::OK) fail("allocating an input", status);
  for (int64_t i = 0; i < input.size(); ++i) {
    input.data()[i] = 3.9f * static_cast<float>(std::sin(0.37 * static_cast<double>(i) + 0.5 * k));
  }
  return input;
}

// The largest absolute difference between `output` and the expected result for `input`;
// infinity when the sizes differ.
float largestDifference(const NDArray<float>& input, const NDArray<float>& output, float factor) {
  if (output.size() != input.size() || output.data() == nullptr) return INFINITY;
  float worst = 0.0f;
  for (int64_t i = 0; i < input.size(); ++i) {
    const float expected = norvalis::samples::echoExpected(input.data()[i]) * factor;
    worst = std::max(worst, std::fabs(output.data()[i] - expected));
  }
  return worst;
}

std::string shapeText(const std::vector<int64_t>& shape) {
  std::string s = "(";
  for (size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
  return s + ")";
}

void printValues(const char* label, const float* values, size_t count) {
  std::printf("%-19s:", label);
  for (size_t i = 0; i < count; ++i) std::printf(" %.5f", values[i]);
  std::printf("\n");
}

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Nearest-rank percentile of sorted values, p in (0, 100].
double percentile(const std::vector<double>& sorted, double p) {
  const size_t rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted.size())));
  return sorted[std::max<size_t>(rank, 1) - 1];
}

double median(const std::vector<double>& sorted) {
  const size_t n = sorted.size();
  return n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2.0;
}

std::unique_ptr<Model> createAndLaunch(const Options& o, const ModelConfig& config, Accelerator& accelerator) {
  StatusCode status = StatusCode::OK;
  std::unique_ptr<Model> model = Model::create(o.path, config, status);
  if (status != StatusCode::OK || model == nullptr) fail("Model::create(" + o.path + ")", status);
  status = model->launch(accelerator);
  if (status != StatusCode::OK) fail("Model::launch", status);
  return model;
}

void dispose(Model& model) {
  const StatusCode status = model.dispose();
  if (status != StatusCode::OK) fail("Model::dispose", status);
}

// Runs `jobs` asynchronous jobs with at most twice the target core count outstanding; prints
// the throughput and the largest difference over every job's output.
void runAsync(Model& model, const Options& o, const std::vector<NDArray<float>>& inputs) {
  const size_t cores = model.getTargetCores().size();
  const size_t window = std::max<size_t>(2 * cores, 1);
  std::deque<std::pair<Future<float>, int>> pending;
  float worst = 0.0f;
  auto collect = [&] {
    StatusCode status = StatusCode::OK;
    std::vector<NDArray<float>> out = pending.front().first.get(status);
    if (status != StatusCode::OK) fail("Future::get", status);
    if (out.size() != 1) fail("Future::get returned " + std::to_string(out.size()) + " outputs, expected 1");
    worst = std::max(worst, largestDifference(inputs[pending.front().second], out[0], o.factor));
    pending.pop_front();
  };
  const Clock::time_point start = Clock::now();
  for (long j = 0; j < o.jobs; ++j) {
    const int k = static_cast<int>(j % kInputVariants);
    StatusCode status = StatusCode::OK;
    Future<float> future = model.inferAsync({inputs[k]}, status);
    if (status != StatusCode::OK) fail("Model::inferAsync", status);
    pending.emplace_back(std::move(future), k);
    if (pending.size() >= window) collect();
  }
  while (!pending.empty()) collect();
  const double elapsed = msSince(start);
  std::printf("%-19s: %ld jobs on %zu core%s, %.1f jobs/s, largest difference %g\n", "asynchronous", o.jobs, cores,
              cores == 1 ? "" : "s", static_cast<double>(o.jobs) / (elapsed / 1000.0), worst);
  if (!(worst <= norvalis::samples::kScale * std::fabs(o.factor))) {
    fail("asynchronous outputs differ from the expected result by more than one quantisation step");
  }
}

void run(const Options& o) {
  const char* simulated = std::getenv("VEKTON_SIMULATED_DEVICE");
  const char* latency = std::getenv("VEKTON_SIMULATED_LATENCY_US");
  if (simulated != nullptr && std::strcmp(simulated, "0") != 0) {
    std::printf("%-19s: simulated, run latency %s\n", "device",
                latency != nullptr && *latency != '\0' ? (std::string(latency) + " us").c_str() : "1000 us (default)");
  } else {
    std::printf("%-19s: /dev/kelta0\n", "device");
  }

  StatusCode status = StatusCode::OK;
  std::unique_ptr<Accelerator> accelerator = Accelerator::create(status);
  if (status != StatusCode::OK || accelerator == nullptr) fail("Accelerator::create", status);

  // Every local core (the default configuration); the pipeline only when jobs are asked for.
  ModelConfig config;
  config.setAsyncPipelineEnabled(o.jobs > 0);
  std::unique_ptr<Model> model = createAndLaunch(o, config, *accelerator);
  std::printf("%-19s: %s, %zu target cores\n", "model", o.path.c_str(), model->getTargetCores().size());

  const NDArray<float> input = makeInput(0);
  const std::vector<NDArray<float>> in = {input};
  std::vector<NDArray<float>> outputs = model->infer(in, status);
  if (status != StatusCode::OK) fail("Model::infer", status);
  if (outputs.size() != 1) fail("Model::infer returned " + std::to_string(outputs.size()) + " outputs, expected 1");
  const float step = norvalis::samples::kScale * std::fabs(o.factor);
  std::printf("%-19s: %s float, HWC\n", "input", shapeText(input.shape()).c_str());
  std::printf("%-19s: %s float\n", "output", shapeText(outputs[0].shape()).c_str());
  const size_t shown = std::min<size_t>(kShown, static_cast<size_t>(std::min(input.size(), outputs[0].size())));
  std::vector<float> expected(shown);
  for (size_t i = 0; i < shown; ++i) expected[i] = norvalis::samples::echoExpected(input.data()[i]) * o.factor;
  printValues("first inputs", input.data(), shown);
  printValues("first outputs", outputs[0].data(), shown);
  printValues("expected", expected.data(), shown);
  const float worst = largestDifference(input, outputs[0], o.factor);
  std::printf("%-19s: %g (one quantisation step: %g)\n", "largest difference", worst, step);
  if (!(worst <= step)) fail("the outputs differ from the expected result by more than one quantisation step");

  // Timed synchronous calls, in the form the Python module uses.
  std::vector<double> times;
  times.reserve(static_cast<size_t>(o.calls));
  const Clock::time_point start = Clock::now();
  for (long i = 0; i < o.calls; ++i) {
    const Clock::time_point t = Clock::now();
    outputs = model->infer(in, status);
    times.push_back(msSince(t));
    if (status != StatusCode::OK) fail("Model::infer", status);
  }
  const double elapsed = msSince(start);
  if (!(largestDifference(input, outputs[0], o.factor) <= step)) {
    fail("the outputs of the timed calls differ from the expected result by more than one quantisation step");
  }
  std::sort(times.begin(), times.end());
  double sum = 0;
  for (double t : times) sum += t;
  std::printf("%-19s: %ld calls, mean %.3f ms, median %.3f ms, p99 %.3f ms, %.1f jobs/s\n", "synchronous", o.calls,
              sum / static_cast<double>(times.size()), median(times), percentile(times, 99.0),
              static_cast<double>(o.calls) / (elapsed / 1000.0));

  if (o.jobs > 0) {
    std::vector<NDArray<float>> inputs;
    for (int k = 0; k < kInputVariants; ++k) inputs.push_back(makeInput(k));
    runAsync(*model, o, inputs);
    dispose(*model);
    // The same jobs on one core chosen by the library.
    ModelConfig one;
    if (!one.setSingleCoreMode(1)) fail("ModelConfig::setSingleCoreMode(1) refused");
    one.setAsyncPipelineEnabled(true);
    std::unique_ptr<Model> single = createAndLaunch(o, one, *accelerator);
    runAsync(*single, o, inputs);
    dispose(*single);
  } else {
    std::printf("%-19s: none (--jobs 0)\n", "asynchronous");
    dispose(*model);
  }
  std::printf("%-19s: done\n", "disposed");
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parseOptions(argc, argv);
  if (!o.trace.empty() && !norvalis::startTracingEvents(o.trace.c_str())) {
    std::fprintf(stderr, "run_sample: cannot record trace events into %s\n", o.trace.c_str());
    return 1;
  }
  int rc = 0;
  try {
    run(o);
  } catch (const Failure& f) {
    std::fflush(stdout);
    std::fprintf(stderr, "run_sample: %s\n", f.message.c_str());
    rc = 1;
  }
  if (!o.trace.empty()) norvalis::stopTracingEvents();
  return rc;
}
