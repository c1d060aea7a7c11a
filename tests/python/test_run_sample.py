"""The Python sample runner (examples/run_sample.py) on the samples of the C++ writer, on the
simulated device: the same outputs as the C++ runner, and failing steps stop it with their
message."""

import json
import os
import re
import subprocess
import sys

import pytest

import vekton

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
RUNNER = os.path.join(ROOT, "examples", "run_sample.py")
# The module lives in <build>/python/vekton; the example programs in <build>/examples.
EXAMPLES = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(vekton.__file__))), "examples")
WRITER = os.path.join(EXAMPLES, "make_sample_model")
CPP_RUNNER = os.path.join(EXAMPLES, "run_sample")


def _env():
    env = dict(os.environ, VEKTON_SIMULATED_DEVICE="1", VEKTON_SIMULATED_LATENCY_US="0", VEKTON_LOG_LEVEL="warn")
    env["PYTHONPATH"] = os.path.dirname(os.path.dirname(vekton.__file__))
    return env


@pytest.fixture(scope="module")
def samples(tmp_path_factory):
    d = tmp_path_factory.mktemp("samples")
    subprocess.run([WRITER, str(d)], check=True, capture_output=True, timeout=60)
    return d


def python_run(*args):
    return subprocess.run([sys.executable, RUNNER, *map(str, args)], env=_env(), capture_output=True, text=True,
                          timeout=60)


def cpp_run(*args):
    return subprocess.run([CPP_RUNNER, *map(str, args)], env=_env(), capture_output=True, text=True, timeout=60)


def field(out, name):
    """The text after "<name> :" on the runner's line of that name."""
    m = re.search(r"^" + re.escape(name) + r" *: (.*)$", out, re.M)
    assert m, f"no line {name!r} in:\n{out}"
    return m.group(1)


@pytest.mark.parametrize("sample, opts, step", [
    ("echo.kvf", ["--jobs", "40"], "0.03125"),
    ("offload.kvf", ["--factor", "2", "--jobs", "0"], "0.0625"),
])
def test_runner_matches_expected_and_cpp(samples, sample, opts, step):
    py = python_run(samples / sample, "--calls", "10", *opts)
    assert py.returncode == 0, py.stderr
    out = py.stdout
    assert field(out, "device") == "simulated, run latency 0 us"
    assert field(out, "largest difference") == f"0 (one quantisation step: {step})"
    assert field(out, "first outputs") == field(out, "expected")
    assert re.fullmatch(r"10 calls, mean [\d.]+ ms, median [\d.]+ ms, p99 [\d.]+ ms, [\d.]+ jobs/s",
                        field(out, "synchronous"))
    asynchronous = re.findall(r"^asynchronous *: (.*)$", out, re.M)
    if sample == "echo.kvf":
        assert [re.sub(r"[\d.]+ jobs/s", "N jobs/s", a) for a in asynchronous] == [
            "40 jobs on 8 cores, N jobs/s, largest difference 0", "40 jobs on 1 core, N jobs/s, largest difference 0"]
    else:
        assert asynchronous == ["none (--jobs 0)"]
    assert field(out, "disposed") == "done"

    cpp = cpp_run(samples / sample, "--calls", "1", *opts)
    assert cpp.returncode == 0, cpp.stderr
    for name in ("model", "input", "output", "first inputs", "first outputs", "expected", "largest difference"):
        assert field(out, name) == field(cpp.stdout, name), name


@pytest.mark.parametrize("args, message", [
    (["offload.kvf", "--factor", "2", "--jobs", "1"], "Model(*) failed: NotImplemented occurred."),
    (["echo.kvf", "--factor", "2", "--jobs", "0"],
     "the outputs differ from the expected result by more than one quantisation step"),
    (["missing.kvf"], "Model(*) failed: *"),
])
def test_failing_step_stops_runner(samples, args, message):
    r = python_run(samples / args[0], "--calls", "1", *args[1:])
    assert r.returncode == 1
    last = r.stderr.strip().splitlines()[-1]
    pattern = re.escape("run_sample.py: " + message).replace(r"\*", ".*")
    assert re.fullmatch(pattern, last), last


def test_trace_records_the_run(samples, tmp_path):
    trace = tmp_path / "trace.json"
    r = python_run(samples / "echo.kvf", "--calls", "2", "--jobs", "2", "--trace", trace)
    assert r.returncode == 0, r.stderr
    names = {e.get("name") for e in json.loads(trace.read_text())}
    assert {"launch", "infer"} <= names
