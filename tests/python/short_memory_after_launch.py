"""Launches the echo model, leaves no address space to spare for 5 ms, then infers.

    short_memory_after_launch.py <echo.kvf>

The limit on the address space is set, right after launch returns, to what the process used
before launch, so that nothing new can be mapped (a thread's storage included) until it is
lifted. Exits 0 when the inference then returns the echo of its input, 2 otherwise.
"""

import resource
import sys
import time

import numpy as np

import vekton

SHAPE = (4, 8, 64)
SCALE = np.float32(1.0 / 32.0)


def address_space_in_use():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmSize in /proc/self/status")


def main():
    vekton.set_log_level(vekton.LogLevel.ERR)
    accelerator = vekton.Accelerator()
    config = vekton.ModelConfig()
    config.set_async_pipeline_enabled(True)  # the pipeline's queue threads as well
    model = vekton.Model(sys.argv[1], config)
    x = (np.arange(np.prod(SHAPE), dtype=np.float32) % 61 / 32.0 - 0.9).reshape(SHAPE)
    expected = np.clip(np.floor(x / SCALE + np.float32(0.5)), -128, 127) * SCALE

    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    limit = address_space_in_use()
    model.launch(accelerator)
    resource.setrlimit(resource.RLIMIT_AS, (limit, hard))
    end = time.monotonic() + 0.005
    while time.monotonic() < end:
        pass
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))

    out = np.asarray(model.infer([x])[0]).reshape(SHAPE)
    model.dispose()
    return 0 if np.array_equal(out, expected) else 2


if __name__ == "__main__":
    sys.exit(main())
