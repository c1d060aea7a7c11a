"""Python calls on lent buffers and futures beside a plain NumPy copy of the same input, on the
sample echo model on the simulated device at latency 0.

    PYTHONPATH=build/python .venv/bin/python bench/bench_python_buffers.py [build-dir]

Each case runs in turns with its baseline (np.copyto of the input's 8 KiB into a float32 array
of the same shape, one Python call); for each the best of several rounds is kept. Prints the
calling thread's CPU time per call and the ratio to the baseline:

- reposition_inputs into a lent input buffer (the lending check and hold, the conversion);
- acquire_input_buffer then release_buffer;
- infer_buffer in lent input and output buffers (the lending check and hold of both, the run);
- infer_async then get (the future, the job's hold on its input).
"""

import os
import subprocess
import sys
import tempfile
import time

os.environ["VEKTON_SIMULATED_DEVICE"] = "1"
os.environ["VEKTON_SIMULATED_LATENCY_US"] = "0"
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import vekton  # noqa: E402

ROUNDS = 7
CALLS = 2000


def cpu_per_call(call, calls=CALLS):
    start = time.thread_time_ns()
    for _ in range(calls):
        call()
    return (time.thread_time_ns() - start) / calls / 1000.0


def best_of(call, baseline, calls=CALLS):
    best_call = best_base = float("inf")
    for _ in range(ROUNDS):
        best_call = min(best_call, cpu_per_call(call, calls))
        best_base = min(best_base, cpu_per_call(baseline, calls))
    return best_call, best_base


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    vekton.set_log_level(vekton.LogLevel.OFF)
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run([os.path.join(build, "tests", "model_fixtures"), tmp], check=True)
        acc = vekton.Accelerator()
        config = vekton.ModelConfig()
        config.set_async_pipeline_enabled(True)
        model = vekton.Model(os.path.join(tmp, "echo.kvf"), config)
        model.launch(acc)
        x = (np.arange(4 * 8 * 64, dtype=np.float32).reshape(4, 8, 64) % 64) / 32.0
        copy = np.empty_like(x)

        def baseline():
            np.copyto(copy, x)

        buffers = model.acquire_input_buffer([])

        def reposition():
            model.reposition_inputs([x], buffers)

        outputs = model.acquire_output_buffer([])

        def infer_buffer():
            model.infer_buffer(buffers, outputs, [], 0)

        def acquire_release():
            model.release_buffer(model.acquire_input_buffer([]))

        def infer_async():
            model.infer_async([x]).get()

        cases = [("reposition_inputs", reposition, CALLS), ("acquire + release", acquire_release, CALLS),
                 ("infer_buffer", infer_buffer, CALLS // 4), ("infer_async + get", infer_async, CALLS // 4)]
        print("%-20s %12s %12s %8s" % ("case", "us/call", "copy us", "ratio"))
        for name, call, calls in cases:
            t, b = best_of(call, baseline, calls)
            print("%-20s %12.2f %12.2f %8.1f" % (name, t, b, t / b))
        model.release_buffer(buffers + outputs)
        model.dispose()


if __name__ == "__main__":
    main()
