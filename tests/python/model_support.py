"""Containers and devices shared by the Python model tests.

The containers come from the C++ tool `model_fixtures` (tests/support/model_fixtures_main.cpp),
found through VEKTON_MODEL_FIXTURES or in the build tree beside the Python package.
"""

import gc
import os
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import vekton

# The bound of one wait of a test on the library, in seconds.
WAIT_BOUND_S = 60

# pytest's capture manager (set by conftest), suspended before a wait that never ended is reported.
capture_manager = None


def bounded(what, call, seconds=WAIT_BOUND_S):
    """Runs `call`, a wait on the library, and returns its result. A call that hangs cannot be
    abandoned: once `seconds` pass, a timer says what the test waited for and ends the process."""

    def give_up():
        if capture_manager is not None:
            capture_manager.suspend(in_=False)
        sys.stderr.write("\nno end within %s s of the wait for %s; the test process ends here.\n" % (seconds, what))
        sys.stderr.flush()
        os._exit(1)

    timer = threading.Timer(seconds, give_up)
    timer.daemon = True
    timer.start()
    try:
        return call()
    finally:
        timer.cancel()


# The sample echo model: one input and one output of 4 x 8 x 64 values, int8 with scale 1/32
# on the device, output at the input's device address.
ECHO_SHAPE = (4, 8, 64)
SCALE = 1.0 / 32.0


def fixtures_tool():
    tool = os.environ.get("VEKTON_MODEL_FIXTURES")
    if tool:
        return tool
    package = os.path.dirname(os.path.abspath(vekton.__file__))
    return os.path.join(os.path.dirname(os.path.dirname(package)), "tests", "model_fixtures")


@pytest.fixture(scope="session")
def containers(tmp_path_factory):
    """Directory holding echo.kvf, offload.kvf, variants.kvf, cache.kvf, two_outputs.kvf, tall.kvf and deep.kvf."""
    tool = fixtures_tool()
    assert os.access(tool, os.X_OK), "the model_fixtures tool is not built: " + tool
    out = tmp_path_factory.mktemp("containers")
    subprocess.run([tool, str(out)], check=True, timeout=WAIT_BOUND_S)
    return out


@pytest.fixture
def simulated(monkeypatch):
    monkeypatch.setenv("VEKTON_SIMULATED_DEVICE", "1")
    monkeypatch.setenv("VEKTON_SIMULATED_LATENCY_US", "0")


@pytest.fixture
def slow_device(monkeypatch):
    """A simulated device whose runs take about 200 ms."""
    monkeypatch.setenv("VEKTON_SIMULATED_DEVICE", "1")
    monkeypatch.setenv("VEKTON_SIMULATED_LATENCY_US", "200000")


def echo_expected(x):
    """What the echo model returns for float input x: x quantised to int8 with scale 1/32."""
    return np.clip(np.floor(x / SCALE + 0.5), -128, 127).astype(np.float32) * np.float32(SCALE)


def echo_input(seed=0, shape=ECHO_SHAPE):
    rng = np.random.default_rng(seed)
    return (rng.integers(-128, 128, size=shape) * SCALE).astype(np.float32)


def launched(path, accelerator, config=None):
    model = vekton.Model(str(path)) if config is None else vekton.Model(str(path), config)
    model.launch(accelerator)
    return model


class Ticker:
    """A Python thread that counts while it holds the interpreter lock now and then.

    While it runs, the interpreter's switch interval is raised far beyond any test, so the
    thread can take the lock only when the main thread gives it up: a call that keeps the lock
    leaves the count exactly where it was, one that releases it lets the count move."""

    def __init__(self):
        self.count = 0
        self._started = threading.Event()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.is_set():
            self.count += 1
            self._started.set()
            time.sleep(0.001)

    def __enter__(self):
        self._interval = sys.getswitchinterval()
        sys.setswitchinterval(1000.0)
        self._thread.start()
        assert self._started.wait(WAIT_BOUND_S), "the ticker did not start"
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(WAIT_BOUND_S)
        sys.setswitchinterval(self._interval)
        if exc[0] is None:
            assert not self._thread.is_alive(), "the ticker did not stop"

    def advance_during(self, call):
        """How far the counter moved while `call` ran, and the call's result."""
        before = self.count
        result = call()
        return self.count - before, result


class Turn:
    """One call on a thread of its own (Turns.take): what it returned or raised, and whether it ended."""

    def __init__(self, call):
        self.ended = False
        self.result = None
        self.error = None
        self.thread = threading.Thread(target=self._run, args=(call,), daemon=True)

    def _run(self, call):
        try:
            self.result = call()
        except BaseException as e:  # noqa: BLE001 - read by the test
            self.error = e
        self.ended = True


class Turns:
    """Threads that take turns, each running until it first lets go of the interpreter lock.

    While the turns last, the interpreter's switch interval is raised far beyond any test and the
    garbage collector is off (a collected model lets go of the lock in its destructor), so a thread
    keeps the lock until it blocks. `take(call)` runs `call` on a thread of its own and returns once
    that thread has let go of the lock: it waits inside a library call (a run, a conversion, a
    release waiting for calls, a call waiting for a release), or it has ended. So what the threads
    do up to their first wait happens in the order of their turns, by construction, and `ended`,
    read right after `take`, says whether the call ended without waiting. The end of the turns
    joins every thread, each within the wait bound."""

    def __enter__(self):
        self._interval = sys.getswitchinterval()
        self._collecting = gc.isenabled()
        gc.collect()
        gc.disable()
        sys.setswitchinterval(1000.0)
        self._turns = []
        return self

    def take(self, call):
        turn = Turn(call)
        self._turns.append(turn)
        turn.thread.start()  # returns once the new thread lets go of the lock
        return turn

    def __exit__(self, *exc):
        try:
            for turn in self._turns:
                turn.thread.join(WAIT_BOUND_S)
                assert not turn.thread.is_alive(), "a call did not end within %s s" % WAIT_BOUND_S
        finally:
            sys.setswitchinterval(self._interval)
            if self._collecting:
                gc.enable()
