"""The interpreter exits while daemon threads are inside the module: the program ends with the
status it asked for, whatever those threads were doing (exit_with_daemons.py)."""

import os
import subprocess
import sys

import pytest

import vekton
from model_support import containers  # noqa: F401

PROGRAM = os.path.join(os.path.dirname(os.path.abspath(__file__)), "exit_with_daemons.py")


@pytest.mark.parametrize("kind, latency_us", [
    ("infer", 0),
    ("async", 0),  # infer_async, then get
    ("queued", 0),  # infer_async with jobs queued: the pipeline drops their inputs as the interpreter goes
    ("refused", 0),  # infer raising VektonError
    ("lifecycle", 0),  # create, launch, dispose
    ("drop", 0),  # the threads wait in an accelerator's destructor while the interpreter goes
    ("infer", 2000),  # the threads wait for the device while the interpreter goes
    ("async", 2000),
    ("queued", 2000),
])
def test_exit_with_daemon_threads_in_the_module(containers, kind, latency_us):
    env = dict(os.environ, VEKTON_SIMULATED_DEVICE="1", VEKTON_SIMULATED_LATENCY_US=str(latency_us),
               PYTHONPATH=os.path.dirname(os.path.dirname(os.path.abspath(vekton.__file__))))
    for status in (0, 0, 5):
        run = subprocess.run([sys.executable, PROGRAM, str(containers / "echo.kvf"), kind, str(status)], env=env,
                             capture_output=True, text=True, timeout=60)
        assert run.returncode == status, run.stderr[-3000:]
        assert "terminate called" not in run.stderr
