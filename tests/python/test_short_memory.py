"""Memory that runs short right after launch: the threads launch started are ready by then, so
the program goes on once memory is back (short_memory_after_launch.py)."""

import os
import subprocess
import sys

import vekton
from model_support import containers  # noqa: F401

PROGRAM = os.path.join(os.path.dirname(os.path.abspath(__file__)), "short_memory_after_launch.py")
RUNS = 20


def test_no_address_space_to_spare_just_after_launch(containers):
    env = dict(os.environ, VEKTON_SIMULATED_DEVICE="1", VEKTON_SIMULATED_LATENCY_US="0",
               PYTHONPATH=os.path.dirname(os.path.dirname(os.path.abspath(vekton.__file__))))
    for run in range(RUNS):
        done = subprocess.run([sys.executable, PROGRAM, str(containers / "echo.kvf")], env=env,
                              capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, f"run {run + 1}: exit {done.returncode}\n{done.stderr[-3000:]}"
