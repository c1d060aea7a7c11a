"""Python Model.infer beside the same C++ overload, on the sample echo model on the simulated
device at latency 0.

    PYTHONPATH=build/python .venv/bin/python bench/bench_python_infer.py [build-dir]

The C++ side is bench_python_infer_baseline (Model::infer over NDArray views, results
returned); the containers come from the model_fixtures tool. The two sides run in turns, and
for each the best round is kept, so that load from other processes weighs on neither. Prints,
per call, the wall time and the CPU time of the calling thread for both, their ratios and the
microseconds the binding adds. The simulated device's round trip dominates the wall time even
at latency 0; the calling thread's CPU time is the steadier measure of what the binding adds.
"""

import json
import os
import subprocess
import sys
import tempfile
import time

os.environ["VEKTON_SIMULATED_DEVICE"] = "1"
os.environ["VEKTON_SIMULATED_LATENCY_US"] = "0"
# NumPy's BLAS threads spin between calls and would take cores from the device threads.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import vekton  # noqa: E402

ROUNDS = 9
CALLS = 1500


def cpp_round(build):
    exe = os.path.join(build, "bench", "bench_python_infer_baseline")
    with tempfile.NamedTemporaryFile(suffix=".json") as report:
        # The library logs to stdout: the results go to a file of their own.
        subprocess.run([exe, "--benchmark_out=" + report.name, "--benchmark_out_format=json",
                        "--benchmark_min_time=1"], check=True, capture_output=True)
        runs = json.load(open(report.name))["benchmarks"]
    if not runs or runs[0].get("error_occurred"):
        sys.exit("the C++ baseline did not run: %r" % runs)
    return runs[0]["real_time"] / 1000.0, runs[0]["cpu_time"] / 1000.0


def python_round(infer, x):
    start, start_cpu = time.perf_counter_ns(), time.thread_time_ns()
    for _ in range(CALLS):
        infer(x)
    return ((time.perf_counter_ns() - start) / CALLS / 1000.0,
            (time.thread_time_ns() - start_cpu) / CALLS / 1000.0)


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run([os.path.join(build, "tests", "model_fixtures"), tmp], check=True)
        acc = vekton.Accelerator()
        model = vekton.Model(os.path.join(tmp, "echo.kvf"))
        model.launch(acc)
        x = [np.full((4, 8, 64), 0.5, np.float32)]
        for _ in range(500):
            model.infer(x)
        cpp, py = [], []
        for _ in range(ROUNDS):
            cpp.append(cpp_round(build))
            py.append(python_round(model.infer, x))
        model.dispose()
    cpp_wall, cpp_cpu = min(w for w, _ in cpp), min(c for _, c in cpp)
    py_wall, py_cpu = min(w for w, _ in py), min(c for _, c in py)
    print("best of %d rounds        wall us/call   calling-thread CPU us/call" % ROUNDS)
    print("C++    Model::infer   %12.2f   %12.2f" % (cpp_wall, cpp_cpu))
    print("Python Model.infer    %12.2f   %12.2f" % (py_wall, py_cpu))
    print("ratio                 %12.3f   %12.3f" % (py_wall / cpp_wall, py_cpu / cpp_cpu))
    print("added us/call         %12.2f   %12.2f" % (py_wall - cpp_wall, py_cpu - cpp_cpu))


if __name__ == "__main__":
    main()
