"""Models, accelerators, lent buffers and futures ended from several threads while others use
them: no crash, no dispose of a launch made elsewhere, no conversion into a buffer given back,
and no wait that stops every Python thread."""

import gc
import threading
import time
import weakref

import numpy as np
import pytest

import vekton
from model_support import (ECHO_SHAPE, WAIT_BOUND_S, Ticker, bounded, containers, echo_expected,  # noqa: F401
                           echo_input, launched, simulated, slow_device)


def raises_status(name):
    return pytest.raises(vekton.VektonError, match="^" + name + " occurred.")


def on_core(core, asynchronous=False):
    config = vekton.ModelConfig()
    config.set_single_core_mode([core])
    config.set_async_pipeline_enabled(asynchronous)
    return config


def local_cores(acc):
    return [c for c in acc.get_available_cores() if c.core != vekton.Core.GlobalCore]


def run_together(*calls):
    """Runs each call on a thread of its own, all released at once; bounded joins."""
    start = threading.Barrier(len(calls))
    errors = []

    def run(call):
        try:
            start.wait(WAIT_BOUND_S)
            call()
        except BaseException as e:  # noqa: BLE001 - reported by the test
            errors.append(e)

    threads = [threading.Thread(target=run, args=(c,), daemon=True) for c in calls]
    for t in threads:
        t.start()
    for t in threads:
        t.join(WAIT_BOUND_S)
        assert not t.is_alive(), "a thread that drops an object did not end"
    assert errors == []


def test_a_launched_model_and_its_accelerator_dropped_by_two_threads_at_once(containers, simulated):
    x = echo_input(1)
    for round_ in range(40):
        held = {"acc": vekton.Accelerator()}
        held["model"] = launched(containers / "echo.kvf", held["acc"])
        if round_ == 0:
            np.testing.assert_array_equal(np.asarray(held["model"].infer([x])[0]), echo_expected(x))
        # Whichever goes first, the other finds it gone or waits for it.
        order = ["acc", "model"] if round_ % 2 else ["model", "acc"]
        run_together(*[(lambda k=k: held.pop(k)) for k in order])


def test_the_accelerators_end_leaves_a_model_relaunched_elsewhere_meanwhile_launched(containers, simulated):
    # The end waits in the first model's dispose for the buffer it lends out; meanwhile another
    # thread moves the second model to another accelerator.
    held = [vekton.Accelerator()]
    other = vekton.Accelerator()
    first_core, second_core = local_cores(held[0])[:2]
    first = launched(containers / "echo.kvf", held[0], on_core(first_core))
    second = launched(containers / "echo.kvf", held[0], on_core(second_core))
    lent = first.acquire_input_buffer([])
    x = echo_input(2)

    ending = threading.Thread(target=held.clear, daemon=True)
    ending.start()

    def first_refused():
        while True:
            try:
                first.infer([x])
            except vekton.VektonError:
                return
    bounded("the accelerator's end to reach the first model", first_refused)
    second.dispose()
    second.launch(other)
    first.release_buffer(lent)
    ending.join(WAIT_BOUND_S)
    assert not ending.is_alive()

    np.testing.assert_array_equal(np.asarray(second.infer([x])[0]), echo_expected(x))
    with raises_status("Model_NotLaunched"):
        first.infer([x])


TALL_SHAPE = (2048,) + ECHO_SHAPE[1:]


def test_repositions_never_work_in_buffers_given_back(containers, simulated):
    # In each round one thread starts converting into and out of the buffers of the round
    # (a megabyte each way) while the main thread gives them back at once, takes the input
    # buffer again (zeroed) and reads it; every fourth round it also disposes and launches
    # again. A conversion either works in buffers that stay lent until it ends, or is refused:
    # the buffer taken again stays zero.
    acc = vekton.Accelerator()
    model = launched(containers / "tall.kvf", acc)
    x = echo_input(3, TALL_SHAPE)
    state = {}
    go, started, stop = threading.Event(), threading.Event(), threading.Event()
    counts = {"converted": 0, "refused": 0}
    errors = []

    def convert():
        y = np.zeros(TALL_SHAPE, np.float32)
        while go.wait(WAIT_BOUND_S) and not stop.is_set():
            go.clear()
            buffers_in, buffers_out = state["in"], state["out"]
            started.set()
            try:
                model.reposition_inputs([x], buffers_in)
                model.reposition_outputs(buffers_out, [y])
                counts["converted"] += 1
            except ValueError:
                counts["refused"] += 1
            except BaseException as e:  # noqa: BLE001
                errors.append(e)
                return

    thread = threading.Thread(target=convert, daemon=True)
    thread.start()
    rounds = 100
    z = np.empty(TALL_SHAPE, np.float32)
    written = 0
    for round_ in range(rounds):
        state["in"], state["out"] = model.acquire_input_buffer([]), model.acquire_output_buffer([])
        started.clear()
        go.set()
        assert started.wait(WAIT_BOUND_S)
        model.release_buffer(state["in"])
        model.release_buffer(state["out"])
        again = model.acquire_input_buffer([])  # the block given back first
        model.reposition_outputs(again, [z])
        written += np.count_nonzero(z)
        model.release_buffer(again)
        if round_ % 4 == 0:
            model.dispose()
            model.launch(acc)
    stop.set()
    go.set()
    thread.join(WAIT_BOUND_S)
    assert not thread.is_alive() and errors == []
    assert written == 0, "a conversion wrote into a buffer given back"
    assert counts["converted"] + counts["refused"] == rounds and counts["converted"] > 0
    # Buffers lent afterwards are whole: the echo of x goes in and comes back out.
    buffers_in, buffers_out = model.acquire_input_buffer([]), model.acquire_output_buffer([])
    model.reposition_inputs([x], buffers_in)
    model.infer_buffer(buffers_in, buffers_out, [], 0)
    y = np.zeros(TALL_SHAPE, np.float32)
    model.reposition_outputs(buffers_out, [y])
    np.testing.assert_array_equal(y, echo_expected(x))
    model.release_buffer(buffers_in)
    model.release_buffer(buffers_out)


def test_a_release_waits_only_for_conversions_in_its_own_buffers(containers, simulated):
    # Four threads convert, without a pause, into and out of buffers of their own of one model
    # (one conversion: about a millisecond) and count their conversions. The main thread gives
    # back buffers of its own of the same model: a release waits for none of the others'
    # conversions, however they overlap, so hardly any ends while it runs.
    acc = vekton.Accelerator()
    model = launched(containers / "tall.kvf", acc)
    x = echo_input(3, TALL_SHAPE)
    stop = threading.Event()
    converted = threading.Semaphore(0)
    count = [0]
    errors = []

    def convert(into_inputs):
        x_, y_ = x.copy(), np.zeros(TALL_SHAPE, np.float32)
        own = model.acquire_input_buffer([]) if into_inputs else model.acquire_output_buffer([])
        try:
            while not stop.is_set():
                if into_inputs:
                    model.reposition_inputs([x_], own)
                else:
                    model.reposition_outputs(own, [y_])
                count[0] += 1
                converted.release()
            model.release_buffer(own)
        except BaseException as e:  # noqa: BLE001 - reported by the test
            errors.append(e)
            converted.release()

    during = []

    def release_own_buffers():
        for round_ in range(200):
            mine = model.acquire_output_buffer([]) if round_ % 2 else model.acquire_input_buffer([])
            # The others convert meanwhile: some are under way as the release starts.
            for _ in range(4):
                assert converted.acquire(timeout=WAIT_BOUND_S)
            before = count[0]
            model.release_buffer(mine)
            during.append(count[0] - before)

    threads = [threading.Thread(target=convert, args=(i % 2 == 0,), daemon=True) for i in range(4)]
    for t in threads:
        t.start()
    try:
        bounded("releases beside conversions", release_own_buffers)
    finally:
        stop.set()
        for t in threads:
            t.join(WAIT_BOUND_S)
    assert errors == [] and not any(t.is_alive() for t in threads)
    during.sort()
    # Conversions end during a release only where the interpreter switches threads around it:
    # a few at most, however long the others keep converting.
    assert during[-1] <= 12, "most conversions that ended during one release: %s" % during[-10:]


def test_dropping_an_uncollected_future_lets_other_threads_run(containers, slow_device):
    acc = vekton.Accelerator()
    model = launched(containers / "echo.kvf", acc, on_core(local_cores(acc)[0], asynchronous=True))
    held = [model.infer_async([echo_input(4)])]
    with Ticker() as ticker:
        start = time.monotonic()
        moved, _ = ticker.advance_during(held.clear)  # waits for the job: about 200 ms
        took = time.monotonic() - start
    assert took > 0.05 and moved > 0


def test_inputs_of_queued_jobs_outlive_their_futures(containers, slow_device):
    # A dispose answers every future at once, then still converts the jobs it finds queued:
    # their input arrays must stay alive although the caller dropped both futures and arrays.
    acc = vekton.Accelerator()
    model = launched(containers / "echo.kvf", acc, on_core(local_cores(acc)[0], asynchronous=True))
    arrays = [echo_input(10 + i) for i in range(4)]
    alive = [weakref.ref(a) for a in arrays]
    futures = [model.infer_async([a]) for a in arrays]
    disposing = threading.Thread(target=model.dispose, daemon=True)
    disposing.start()
    for future in futures:
        with raises_status("Model_AsyncPipelineNotAlive"):
            bounded("a future answered by the dispose", future.get)
    del futures, arrays, future
    gc.collect()
    # The last job waits behind three runs of about 200 ms each.
    assert disposing.is_alive() and alive[-1]() is not None
    disposing.join(WAIT_BOUND_S)
    assert not disposing.is_alive()

    def all_released():
        while any(a() is not None for a in alive):
            gc.collect()
            time.sleep(0.001)
    bounded("the inputs to be released once their jobs have read them", all_released)
