"""Python Model.infer beside the same C++ overload, on the sample echo model on the simulated
device at latency 0.

    PYTHONPATH=build/python .venv/bin/python bench/python_infer_bench.py [build-dir]

The C++ side is bench_python_infer_baseline (Model::infer over NDArray views, results
returned); the containers come from the model_fixtures tool. Prints both times per call, their
ratio and the microseconds the binding adds per call.
"""

import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

os.environ["VEKTON_SIMULATED_DEVICE"] = "1"
os.environ["VEKTON_SIMULATED_LATENCY_US"] = "0"

import numpy as np  # noqa: E402

import vekton  # noqa: E402

ROUNDS = 7
CALLS = 20000


def cpp_microseconds(build):
    exe = os.path.join(build, "bench", "bench_python_infer_baseline")
    out = subprocess.run([exe, "--benchmark_format=json", "--benchmark_repetitions=%d" % ROUNDS,
                          "--benchmark_min_time=0.5s"], check=True, capture_output=True, text=True).stdout
    runs = [b for b in json.loads(out)["benchmarks"] if b.get("run_type") == "iteration"]
    if not runs or any(b.get("error_occurred") for b in runs):
        sys.exit("the C++ baseline did not run: " + out)
    return statistics.median(b["real_time"] for b in runs) / 1000.0


def python_microseconds(build):
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run([os.path.join(build, "tests", "model_fixtures"), tmp], check=True)
        acc = vekton.Accelerator()
        model = vekton.Model(os.path.join(tmp, "echo.kvf"))
        model.launch(acc)
        x = [np.full((4, 8, 64), 0.5, np.float32)]
        infer = model.infer
        for _ in range(1000):
            infer(x)
        rounds = []
        for _ in range(ROUNDS):
            start = time.perf_counter_ns()
            for _ in range(CALLS):
                infer(x)
            rounds.append((time.perf_counter_ns() - start) / CALLS / 1000.0)
        model.dispose()
        return statistics.median(rounds)


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    cpp = cpp_microseconds(build)
    py = python_microseconds(build)
    print("C++    Model::infer   %8.2f us/call" % cpp)
    print("Python Model.infer    %8.2f us/call" % py)
    print("ratio %.2f, added %.2f us/call" % (py / cpp, py - cpp))


if __name__ == "__main__":
    main()
