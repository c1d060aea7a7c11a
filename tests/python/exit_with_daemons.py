"""Daemon threads busy in the module while the interpreter exits.

    exit_with_daemons.py <echo.kvf> <kind> <status>

Four daemon threads loop on calls of one kind: "infer", "async" (infer_async, then get),
"refused" (infer that raises VektonError) or "lifecycle" (create, launch, dispose). Once every
thread has finished a few calls, the main thread exits with <status> while they are still
calling. A call that raises something else ends the program with 3 at once.
"""

import os
import sys
import threading
import traceback

import numpy as np

import vekton

THREADS = 4
WARM_CALLS = 3


def main():
    path, kind, status = sys.argv[1], sys.argv[2], int(sys.argv[3])
    vekton.set_log_level(vekton.LogLevel.FATAL)
    accelerator = vekton.Accelerator()
    cores = [c for c in accelerator.get_available_cores() if c.core != vekton.Core.GlobalCore]
    x = np.zeros((4, 8, 64), np.float32)

    def open_model(core):
        """A model of its own on one core, so that models launched at the same time do not meet."""
        config = vekton.ModelConfig()
        config.set_single_core_mode([core])
        config.set_async_pipeline_enabled(True)
        return vekton.Model(path, config)

    model = open_model(cores[0])
    model.launch(accelerator)

    def infer(core):
        model.infer([x])

    def infer_async(core):
        model.infer_async([x]).get()

    def refused(core):
        try:
            model.infer([x[:2]])  # no input of that shape
        except vekton.VektonError:
            pass

    def lifecycle(core):
        m = open_model(core)
        m.launch(accelerator)
        m.dispose()

    call = {"infer": infer, "async": infer_async, "refused": refused, "lifecycle": lifecycle}[kind]
    warm = threading.Semaphore(0)

    def loop(core, accelerator):
        # Each thread holds the accelerator that its model runs on: launch keeps no reference.
        try:
            for _ in range(WARM_CALLS):
                call(core)
            warm.release()
            while True:
                call(core)
        except BaseException:
            # Not what this program is about: say so, rather than wait for the thread.
            traceback.print_exc()
            os._exit(3)

    for core in cores[1:THREADS + 1]:
        threading.Thread(target=loop, args=(core, accelerator), daemon=True).start()
    for _ in range(THREADS):
        warm.acquire()
    sys.exit(status)


if __name__ == "__main__":
    main()
