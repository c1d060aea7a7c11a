"""Stress run of the Python module over the simulated device.

Threads infer (every form), collect or drop futures, lend, fill and convert buffers, while the
same threads dispose and relaunch the shared models, replace models and accelerators (dropping
the old ones wherever their last reference goes) and collect garbage. Every result is checked
against the echo of its input; a call may also end in a refusal that its race allows. Exits 0
when every call did; 1 on any other outcome, or when the run does not end within its bound.

    python tests/python/stress_lifetimes.py --seconds 5 [--threads 6] [--seed 1]
"""

import argparse
import gc
import os
import random
import subprocess
import sys
import tempfile
import threading
import time
import traceback

os.environ.setdefault("VEKTON_SIMULATED_DEVICE", "1")
os.environ.setdefault("VEKTON_SIMULATED_LATENCY_US", "300")

import numpy as np  # noqa: E402

import vekton  # noqa: E402
from model_support import ECHO_SHAPE as SHAPE, SCALE, echo_expected, fixtures_tool  # noqa: E402

MODELS = 3
ACCELERATORS = 2
# Refusals that a call may meet when another thread ends or moves what it uses.
ALLOWED_STATUSES = {
    "Model_NotLaunched",             # disposed, detached or never launched
    "Model_AlreadyLaunched",         # another thread launched it first
    "Acc_CoreAlreadyInUse",          # a replaced model still holds the core there
    "Model_AsyncPipelineNotAlive",   # the job's pipeline stopped before it finished
}


class World:
    """The shared models and accelerators; the lock only guards the slots, never a call."""

    def __init__(self, path, cores):
        self.path = path
        self.configs = []
        for core in cores:
            config = vekton.ModelConfig()
            config.set_single_core_mode([core])
            config.set_async_pipeline_enabled(True)
            self.configs.append(config)
        self.lock = threading.Lock()
        self.accelerators = [vekton.Accelerator() for _ in range(ACCELERATORS)]
        self.models = [self.new_model(i) for i in range(MODELS)]

    def new_model(self, i):
        return vekton.Model(self.path, self.configs[i])

    def pick(self, rng):
        with self.lock:
            i = rng.randrange(MODELS)
            return i, self.models[i], self.accelerators[rng.randrange(ACCELERATORS)]


class Failures:
    def __init__(self):
        self.lock = threading.Lock()
        self.items = []

    def add(self, what):
        with self.lock:
            self.items.append(what)


def status_of(error):
    return str(error).split(" occurred.")[0]


def check_echo(x, result, what):
    y = np.asarray(result).reshape(SHAPE)
    if not np.array_equal(y, echo_expected(x)):
        raise AssertionError(what + " returned other values than the echo of its input")


def act(world, rng, x, held):
    """One random call; raises on an outcome that is neither the result nor an allowed refusal."""
    i, model, acc = world.pick(rng)
    kind = rng.randrange(100)
    if kind < 18:
        [result] = model.infer([x])
        check_echo(x, result, "infer")
    elif kind < 26:
        out = np.zeros(SHAPE, np.float32)
        model.infer([x], [out])
        check_echo(x, out, "infer in/out")
    elif kind < 40:
        future = model.infer_async([x.copy()])
        way = rng.randrange(3)
        if way == 0:
            [result] = future.get()
            check_echo(x, result, "a future")
        elif way == 1:
            future.wait_for(rng.randrange(1, 5))
            del future  # uncollected: its drop waits for the job
        else:
            held.append(("future", future, None))
    elif kind < 58:
        buffers_in = model.acquire_input_buffer([])
        buffers_out = model.acquire_output_buffer([])
        if not buffers_in or not buffers_out:
            return
        try:
            if rng.randrange(2):
                model.get_model_variant_handle(0).reposition_inputs([x], buffers_in)
            else:
                model.reposition_inputs([x], buffers_in)
            model.infer_buffer(buffers_in, buffers_out, [], 0)
            y = np.zeros(SHAPE, np.float32)
            model.reposition_outputs(buffers_out, [y])
            check_echo(x, y, "buffer inference")
        finally:
            if rng.randrange(12):
                model.release_buffer(buffers_in)
                model.release_buffer(buffers_out)
            else:
                held.append(("buffers", model, buffers_in + buffers_out))
    elif kind < 68:
        model.dispose()
    elif kind < 82:
        model.launch(acc)
    elif kind < 88:
        replacement = vekton.Accelerator()
        k = rng.randrange(ACCELERATORS)
        with world.lock:
            old, world.accelerators[k] = world.accelerators[k], replacement
        del old, acc  # dropped here unless another thread still holds it

    elif kind < 92:
        replacement = world.new_model(i)
        if rng.randrange(2):
            replacement.launch(acc)
        with world.lock:
            old, world.models[i] = world.models[i], replacement
        del old, model

    elif kind < 94:
        gc.collect()
    else:
        # What this thread held across other calls: collected, or given back.
        while held:
            what, owner, buffers = held.pop()
            if what == "future":
                try:
                    [result] = owner.get()
                    check_echo(x, result, "a future held a while")
                except vekton.VektonError as e:
                    if status_of(e) not in ALLOWED_STATUSES:
                        raise
            else:
                try:
                    owner.release_buffer(buffers)
                except vekton.VektonError as e:
                    if status_of(e) not in ALLOWED_STATUSES:
                        raise


def worker(world, seed, deadline, failures, counts):
    rng = random.Random(seed)
    x = (np.random.default_rng(seed).integers(-128, 128, size=SHAPE) * SCALE).astype(np.float32)
    held = []
    calls = refused = 0
    while time.monotonic() < deadline:
        try:
            act(world, rng, x, held)
        except vekton.VektonError as e:
            if status_of(e) not in ALLOWED_STATUSES:
                failures.add("seed %d: %s" % (seed, str(e).splitlines()[0]))
            refused += 1
        except ValueError as e:
            # A buffer that its model no longer lends out (disposed, or a model replaced).
            if "lends out" not in str(e) and "not lent out" not in str(e):
                failures.add("seed %d: ValueError %s" % (seed, e))
            refused += 1
        except BaseException:  # noqa: BLE001 - every other outcome is a finding
            failures.add("seed %d:\n%s" % (seed, traceback.format_exc()))
        calls += 1
    held.clear()
    counts.append((calls, refused))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=5.0)
    parser.add_argument("--threads", type=int, default=6)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    vekton.set_log_level(vekton.LogLevel.OFF)

    bound = args.seconds + 120

    def give_up():
        sys.stderr.write("stress run: no end within %.0f s; threads still running\n" % bound)
        sys.stderr.flush()
        os._exit(1)

    timer = threading.Timer(bound, give_up)
    timer.daemon = True
    timer.start()

    with tempfile.TemporaryDirectory() as directory:
        subprocess.run([fixtures_tool(), directory], check=True, timeout=60)
        probe = vekton.Accelerator()
        cores = [c for c in probe.get_available_cores() if c.core != vekton.Core.GlobalCore][:MODELS]
        del probe
        world = World(os.path.join(directory, "echo.kvf"), cores)
        failures, counts = Failures(), []
        deadline = time.monotonic() + args.seconds
        threads = [threading.Thread(target=worker, args=(world, args.seed * 1000 + t, deadline, failures, counts))
                   for t in range(args.threads)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        del world
        gc.collect()
    timer.cancel()

    calls = sum(c for c, _ in counts)
    refused = sum(r for _, r in counts)
    print("stress run: %d threads, %.0f s, %d calls (%d refused as their races allow), %d findings"
          % (args.threads, args.seconds, calls, refused, len(failures.items)))
    for item in failures.items[:20]:
        print("  " + item)
    return 1 if failures.items or len(counts) != args.threads else 0


if __name__ == "__main__":
    sys.exit(main())
