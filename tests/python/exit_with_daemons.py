"""Daemon threads busy in the module while the interpreter exits.

    exit_with_daemons.py <echo.kvf> <kind> <status>

Four daemon threads loop on calls of one kind: "infer", "async" (infer_async, then get),
"queued" (infer_async of a fresh array, whose future is kept a few calls, so that jobs stay
queued and the pipeline drops their inputs' references while the interpreter exits),
"refused" (infer that raises VektonError), "lifecycle" (create, launch, dispose) or "drop"
(an accelerator of its own with a launched model that lends a buffer nobody gives back,
dropped: its destructor waits for the buffer). Once every thread has finished a few calls (a
"drop" thread: once it is about to drop its first accelerator), the main thread exits with
<status> while they are still calling. A call that raises something else ends the program
with 3 at once. The main thread leaves an accelerator of its own with a launched model to the
interpreter's last collection.
"""

import gc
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

    kept = threading.local()

    def queued(core):
        futures = kept.__dict__.setdefault("futures", [])
        futures.append(model.infer_async([np.zeros((4, 8, 64), np.float32)]))
        if len(futures) > 8:
            del futures[0]  # waits for its job

    def refused(core):
        try:
            model.infer([x[:2]])  # no input of that shape
        except vekton.VektonError:
            pass

    def lifecycle(core):
        m = open_model(core)
        m.launch(accelerator)
        m.dispose()

    warm = threading.Semaphore(0)
    about_to_drop = threading.local()

    def drop(core):
        acc = vekton.Accelerator()
        m = open_model(core)
        m.launch(acc)
        m.acquire_input_buffer([])
        if not getattr(about_to_drop, "told", False):
            about_to_drop.told = True
            warm.release()
        del acc

    call = {"infer": infer, "async": infer_async, "queued": queued, "refused": refused, "lifecycle": lifecycle,
            "drop": drop}[kind]
    warm_calls = 0 if kind == "drop" else WARM_CALLS

    def loop(core, accelerator):
        # Each thread holds the accelerator that its model runs on: launch keeps no reference.
        try:
            for _ in range(warm_calls):
                call(core)
            if warm_calls:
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
    # An accelerator with a launched model, left in a reference cycle: the interpreter's last
    # collection drops it, and disposes the model, while the daemon threads run.
    gc.disable()
    cycle = [vekton.Accelerator()]
    cycle.append(cycle)
    launched = open_model(cores[THREADS + 1])
    launched.launch(cycle[0])
    del cycle
    sys.exit(status)


if __name__ == "__main__":
    main()
