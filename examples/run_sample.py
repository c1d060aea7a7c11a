#!/usr/bin/env python3
"""Runs a sample model (see sample_models.h) through the Python module ``vekton``.

The same steps and figures as the C++ program run_sample: opens the NPU (the simulated device
when VEKTON_SIMULATED_DEVICE is set), creates and launches the model, runs ``infer`` on a fixed
input, then a batch of ``infer_async`` jobs on every target core and on one core, prints the
first outputs, the largest difference from the expected result and the timings, and disposes
the model. Any failing step ends the program with its message and exit status 1.

    run_sample.py <model.kvf> [--factor F] [--calls N] [--jobs N] [--trace FILE]

It needs the project's interpreter and the built module; from the source tree, after scripts/demo:

    PYTHONPATH=build/python .venv/bin/python examples/run_sample.py <model.kvf>
"""

import argparse
import collections
import math
import os
import sys
import time

try:
    import numpy as np

    import vekton
except ImportError as e:
    # Most often another interpreter than the project's, or the built module not on the path.
    sys.exit(f"run_sample.py: {e}\n"
             "run it with the project's interpreter and the built module, from the source tree:\n"
             "  PYTHONPATH=build/python .venv/bin/python examples/run_sample.py <model.kvf> [options]")

SHAPE = (4, 8, 64)  # height, width, channel
SCALE = np.float32(1.0 / 32.0)
INPUT_VARIANTS = 8  # distinct inputs cycled through by the asynchronous jobs
SHOWN = 8  # values printed of the first input and output


class Failure(Exception):
    pass


def step(what, call, *args, **kwargs):
    """Runs one library call; a VektonError becomes a Failure naming the step."""
    try:
        return call(*args, **kwargs)
    except vekton.VektonError as e:
        raise Failure(f"{what} failed: {str(e).splitlines()[0]}") from None


def make_input(k):
    """Input k: a smooth wave over the int8 range of the sample's scale, off the quantisation grid."""
    n = math.prod(SHAPE)
    wave = np.sin(0.37 * np.arange(n, dtype=np.float64) + 0.5 * k).astype(np.float32)
    return (np.float32(3.9) * wave).reshape(SHAPE)


def echo_expected(x):
    """The echo sample's output for x: x quantised to int8 with the sample's scale."""
    q = np.floor(x / SCALE + np.float32(0.5))
    return (np.clip(q, np.float32(-128), np.float32(127)) * SCALE).astype(np.float32)


def largest_difference(x, out, factor):
    y = np.asarray(out)
    if y.size != x.size:
        return math.inf
    return float(np.max(np.abs(y.reshape(-1) - echo_expected(x).reshape(-1) * np.float32(factor))))


def values(label, vals):
    return "%-19s:" % label + "".join(" %.5f" % v for v in vals)


def median(s):
    n = len(s)
    return s[n // 2] if n % 2 else (s[n // 2 - 1] + s[n // 2]) / 2.0


def percentile(s, p):
    """Nearest-rank percentile of sorted values."""
    return s[max(math.ceil(p / 100.0 * len(s)), 1) - 1]


def create_and_launch(path, config, accelerator):
    model = step("Model(" + path + ")", vekton.Model, path, config)
    step("Model.launch", model.launch, accelerator)
    return model


def run_async(model, opts, inputs):
    """Runs the jobs with at most twice the target core count outstanding."""
    cores = len(model.target_cores)
    window = max(2 * cores, 1)
    pending = collections.deque()
    worst = 0.0

    def collect():
        nonlocal worst
        future, k = pending.popleft()
        out = step("FutureFloat.get", future.get)
        if len(out) != 1:
            raise Failure(f"FutureFloat.get returned {len(out)} outputs, expected 1")
        worst = max(worst, largest_difference(inputs[k], out[0], opts.factor))

    start = time.perf_counter()
    for j in range(opts.jobs):
        k = j % INPUT_VARIANTS
        pending.append((step("Model.infer_async", model.infer_async, [inputs[k]]), k))
        if len(pending) >= window:
            collect()
    while pending:
        collect()
    elapsed = time.perf_counter() - start
    print("%-19s: %d jobs on %d core%s, %.1f jobs/s, largest difference %g"
          % ("asynchronous", opts.jobs, cores, "" if cores == 1 else "s", opts.jobs / elapsed, worst))
    if not worst <= SCALE * abs(opts.factor):
        raise Failure("asynchronous outputs differ from the expected result by more than one quantisation step")


def run(opts):
    simulated = os.environ.get("VEKTON_SIMULATED_DEVICE")
    latency = os.environ.get("VEKTON_SIMULATED_LATENCY_US")
    latency = latency + " us" if latency else "1000 us (default)"
    if simulated is not None and simulated != "0":
        print("%-19s: simulated, run latency %s" % ("device", latency))
    else:
        print("%-19s: /dev/kelta0" % "device")

    accelerator = step("Accelerator()", vekton.Accelerator)
    config = vekton.ModelConfig()
    config.set_async_pipeline_enabled(opts.jobs > 0)
    model = create_and_launch(opts.path, config, accelerator)
    print("%-19s: %s, %d target cores" % ("model", opts.path, len(model.target_cores)))
    x = make_input(0)
    outputs = step("Model.infer", model.infer, [x])
    if len(outputs) != 1:
        raise Failure(f"Model.infer returned {len(outputs)} outputs, expected 1")
    y = np.asarray(outputs[0])
    step_size = SCALE * abs(opts.factor)
    print("%-19s: (%s) float, HWC" % ("input", ", ".join(map(str, x.shape))))
    print("%-19s: (%s) float" % ("output", ", ".join(map(str, y.shape))))
    shown = min(SHOWN, x.size, y.size)
    print(values("first inputs", x.reshape(-1)[:shown]))
    print(values("first outputs", y.reshape(-1)[:shown]))
    print(values("expected", (echo_expected(x) * np.float32(opts.factor)).reshape(-1)[:shown]))
    worst = largest_difference(x, y, opts.factor)
    print("%-19s: %g (one quantisation step: %g)" % ("largest difference", worst, step_size))
    if not worst <= step_size:
        raise Failure("the outputs differ from the expected result by more than one quantisation step")

    times = []
    start = time.perf_counter()
    for _ in range(opts.calls):
        t = time.perf_counter()
        outputs = step("Model.infer", model.infer, [x])
        times.append((time.perf_counter() - t) * 1000.0)
    elapsed = time.perf_counter() - start
    if not largest_difference(x, outputs[0], opts.factor) <= step_size:
        raise Failure("the outputs of the timed calls differ from the expected result by more than one "
                      "quantisation step")
    times.sort()
    print("%-19s: %d calls, mean %.3f ms, median %.3f ms, p99 %.3f ms, %.1f jobs/s"
          % ("synchronous", opts.calls, sum(times) / len(times), median(times), percentile(times, 99.0),
             opts.calls / elapsed))

    if opts.jobs > 0:
        inputs = [make_input(k) for k in range(INPUT_VARIANTS)]
        run_async(model, opts, inputs)
        step("Model.dispose", model.dispose)
        one = vekton.ModelConfig()
        if not one.set_single_core_mode(1):
            raise Failure("ModelConfig.set_single_core_mode(1) refused")
        one.set_async_pipeline_enabled(True)
        single = create_and_launch(opts.path, one, accelerator)
        run_async(single, opts, inputs)
        step("Model.dispose", single.dispose)
    else:
        print("%-19s: none (--jobs 0)" % "asynchronous")
        step("Model.dispose", model.dispose)
    print("%-19s: done" % "disposed")


def count(text):
    value = int(text)
    if not 0 <= value <= 1000000:
        raise argparse.ArgumentTypeError("between 0 and 1000000")
    return value


def main(argv=None):
    parser = argparse.ArgumentParser(description="Runs a sample model through the Python module vekton.")
    parser.add_argument("path", help="the model container (.kvf)")
    parser.add_argument("--factor", type=float, default=1.0,
                        help="the expected output is this times the echo's (2 for offload.kvf)")
    parser.add_argument("--calls", type=count, default=200, help="timed synchronous calls")
    parser.add_argument("--jobs", type=count, default=400,
                        help="asynchronous jobs per run; 0 skips them (models with host layers run synchronously only)")
    parser.add_argument("--trace", metavar="FILE", help="records the library's trace events into FILE")
    opts = parser.parse_args(argv)
    if opts.calls == 0 or not math.isfinite(opts.factor):
        parser.error("--calls must be at least 1 and --factor finite")
    if opts.trace and not vekton.start_tracing_events(opts.trace):
        print("run_sample.py: cannot record trace events into " + opts.trace, file=sys.stderr)
        return 1
    try:
        run(opts)
        return 0
    except Failure as f:
        sys.stdout.flush()
        print("run_sample.py: " + str(f), file=sys.stderr)
        return 1
    finally:
        if opts.trace:
            vekton.stop_tracing_events()


if __name__ == "__main__":
    sys.exit(main())
