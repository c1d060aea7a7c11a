"""Model and ModelVariantHandle: construction, launch and dispose, queries, buffers and cache."""

import gc
import os
import threading
import time
import weakref

import numpy as np
import pytest

import vekton
from model_support import (ECHO_SHAPE, WAIT_BOUND_S, Ticker, containers, echo_expected, echo_input,  # noqa: F401
                           launched, simulated)

def raises_status(name):
    return pytest.raises(vekton.VektonError, match="^" + name + " occurred.")


@pytest.fixture
def acc(simulated):
    return vekton.Accelerator()


@pytest.fixture
def echo(containers):
    return vekton.Model(str(containers / "echo.kvf"))


def test_construction(containers, tmp_path):
    with raises_status("Model_FailedToLoadKVF"):
        vekton.Model(str(tmp_path / "missing.kvf"))
    with pytest.raises(TypeError):
        vekton.Model(str(containers / "echo.kvf"), None)
    with pytest.raises(TypeError):
        vekton.Model(path=str(containers / "echo.kvf"))
    # Every form of the path: str, bytes, bytearray.
    path = str(containers / "echo.kvf")
    for p in (path, path.encode(), bytearray(path.encode())):
        assert type(vekton.Model(p)) is vekton.Model
    assert type(vekton.Model(path, vekton.ModelConfig())) is vekton.Model


DOC_LINE = ("Please visit https://docs.norvalis.dev/vekton/v0.30/doxygen/html_en/group__CPPAPI.html "
            "for more details.")
F32 = np.zeros(ECHO_SHAPE, np.float32)

# (what, model state, member, call, status): every library status reaches Python as
# VektonError with that status's name.
STATUS_ROWS = [
    ("second launch", "launched", "launch", lambda m, acc: m.launch(acc), "Model_AlreadyLaunched"),
    ("release before launch", "created", "release_buffer", lambda m, acc: m.release_buffer([]), "Model_NotLaunched"),
    ("variant -1", "created", "get_model_variant_handle", lambda m, acc: m.get_model_variant_handle(-1),
     "Model_InvalidVariantIdx"),
    ("variant past the last", "created", "get_model_variant_handle", lambda m, acc: m.get_model_variant_handle(1),
     "Model_InvalidVariantIdx"),
    ("dump before launch", "created", "dump_cache_memory", lambda m, acc: m.dump_cache_memory(),
     "Model_NotLaunched"),
    ("dump without cache", "launched", "dump_cache_memory", lambda m, acc: m.dump_cache_memory(), "Model_NoCache"),
    ("load without cache", "launched", "load_cache_memory", lambda m, acc: m.load_cache_memory([b"x"]),
     "Model_NoCache"),
    ("dump to a directory without cache", "launched", "dump_cache_memory",
     lambda m, acc: m.dump_cache_memory("/tmp"), "Model_NoCache"),
    ("load from a missing directory", "cache", "load_cache_memory",
     lambda m, acc: m.load_cache_memory("/nonexistent/vekton"), "Model_FailedToFindDirectory"),
    ("one image for two areas", "cache", "load_cache_memory", lambda m, acc: m.load_cache_memory([bytes(4096)]),
     "Model_NumCacheMismatched"),
    ("short image", "cache", "load_cache_memory",
     lambda m, acc: m.load_cache_memory([bytes(4095), bytes(1024)]), "Model_BufferSizeMismatched"),
    ("infer before launch", "created", "infer", lambda m, acc: m.infer([F32]), "Model_NotLaunched"),
    ("in/out infer before launch", "created", "infer", lambda m, acc: m.infer([F32], [F32.copy()]),
     "Model_NotLaunched"),
    ("infer of another shape", "launched", "infer", lambda m, acc: m.infer([np.zeros((3, 8, 64), np.float32)]),
     "Model_ShapeMismatched"),
    ("speed run before launch", "created", "infer_speedrun", lambda m, acc: m.infer_speedrun(),
     "Model_NotLaunched"),
    ("async before launch", "created", "infer_async", lambda m, acc: m.infer_async([F32]), "Model_NotLaunched"),
    ("async without a pipeline", "launched", "infer_async", lambda m, acc: m.infer_async([F32]),
     "Model_AsyncPipelineNotAlive"),
]


@pytest.mark.parametrize("what,state,member,call,status", STATUS_ROWS, ids=[r[0] for r in STATUS_ROWS])
def test_statuses_become_vekton_errors(containers, simulated, what, state, member, call, status):
    assert hasattr(vekton.Model, member)
    acc = vekton.Accelerator()
    model = vekton.Model(str(containers / ("cache.kvf" if state == "cache" else "echo.kvf")))
    if state != "created":
        model.launch(acc)
    with pytest.raises(vekton.VektonError) as info:
        call(model, acc)
    assert type(info.value) is vekton.VektonError
    assert str(info.value).split("\n") == [status + " occurred.", DOC_LINE]


def test_launch_and_dispose(echo, acc):
    echo.dispose()  # never launched: nothing to do
    echo.launch(acc)
    with pytest.raises(TypeError):
        echo.launch(None)
    echo.dispose()
    echo.launch(acc)  # launched again after dispose


def test_dropping_the_accelerator_disposes_its_models(containers, simulated, logs):
    x = echo_input(3)
    acc = vekton.Accelerator()
    model = launched(containers / "echo.kvf", acc)
    handle = model.get_model_variant_handle(0)
    np.testing.assert_array_equal(np.asarray(model.infer([x])[0]), echo_expected(x))
    logs.take()
    dropped = weakref.ref(acc)
    del acc
    gc.collect()
    assert dropped() is None  # launch kept no reference
    assert ("I", "Model disposed.") in logs.take()
    with raises_status("Model_NotLaunched"):
        model.infer([x])
    # The model and its handle stay sound objects.
    assert handle.get_model_input_shape() == [ECHO_SHAPE]
    # Launched again on a new accelerator.
    acc = vekton.Accelerator()
    model.launch(acc)
    np.testing.assert_array_equal(np.asarray(model.infer([x])[0]), echo_expected(x))


def test_dropping_the_accelerator_during_another_threads_inference(containers, simulated, monkeypatch):
    monkeypatch.setenv("VEKTON_SIMULATED_LATENCY_US", "2000")
    x = echo_input(4)
    config = vekton.ModelConfig()
    config.set_async_pipeline_enabled(True)
    for _ in range(5):
        acc = vekton.Accelerator()
        model = launched(containers / "echo.kvf", acc, config)
        pending = model.infer_async([x])
        calls = threading.Semaphore(0)
        outcomes = []

        def run():
            # Until a call is refused; the ones before end with their result.
            while True:
                try:
                    outcomes.append(np.array_equal(np.asarray(model.infer([x])[0]), echo_expected(x)))
                except vekton.VektonError as e:
                    outcomes.append(str(e).splitlines()[0])
                    return
                finally:
                    calls.release()

        thread = threading.Thread(target=run, daemon=True)
        thread.start()
        assert calls.acquire(timeout=10)
        del acc
        gc.collect()
        thread.join(timeout=10)
        assert not thread.is_alive()
        assert outcomes[-1] == "Model_NotLaunched occurred." and all(outcomes[:-1])
        with raises_status("Model_NotLaunched"):
            model.infer([x])
        try:
            np.testing.assert_array_equal(np.asarray(pending.get()[0]).reshape(ECHO_SHAPE), echo_expected(x))
        except vekton.VektonError as e:
            assert str(e).splitlines()[0] in ("Model_AsyncPipelineNotAlive occurred.", "Model_NotLaunched occurred.")


# Ending a launch waits up to three seconds for each buffer that a holder keeps.
def end_by_dispose(held):
    held["model"].dispose()


def end_by_dropping_the_accelerator(held):
    del held["acc"]


@pytest.mark.parametrize("end", [end_by_dispose, end_by_dropping_the_accelerator])
def test_a_holder_giving_its_buffer_back_ends_the_wait_at_once(containers, simulated, end):
    held = {"acc": vekton.Accelerator()}
    model = held["model"] = launched(containers / "echo.kvf", held["acc"])
    buffers = model.acquire_input_buffer([])
    ending = threading.Event()
    released = []

    def holder():
        ending.wait(WAIT_BOUND_S)
        time.sleep(0.05)  # the holder's own work before it gives the buffer back
        model.release_buffer(buffers)
        released.append(time.monotonic())

    thread = threading.Thread(target=holder, daemon=True)
    thread.start()
    start = time.monotonic()
    ending.set()
    end(held)
    ended = time.monotonic() - start
    thread.join(WAIT_BOUND_S)
    assert not thread.is_alive()
    # Both end at the release, far before the wait's three seconds.
    assert ended < 2 and released[0] - start < 2
    with raises_status("Model_NotLaunched"):
        model.infer([echo_input(0)])


def dropped_by_del(acc):
    held = [acc]
    return held.clear


def dropped_by_a_collection(acc):
    cycle = [acc]
    cycle.append(cycle)
    return gc.collect


@pytest.mark.parametrize("drop", [dropped_by_del, dropped_by_a_collection])
def test_dropping_the_accelerator_lets_other_threads_run_while_it_disposes(containers, simulated, drop):
    acc = vekton.Accelerator()
    cores = [c for c in acc.get_available_cores() if c.core != vekton.Core.GlobalCore][:4]
    lent = []
    for core in cores:
        config = vekton.ModelConfig()
        config.set_single_core_mode([core])
        model = launched(containers / "echo.kvf", acc, config)
        lent.append((model, model.acquire_input_buffer([])))
    ending, ended = threading.Event(), threading.Event()
    during = []

    def holder(ticker, base):
        ending.wait(WAIT_BOUND_S)
        # Gives the buffers back once the ticker has moved since the drop began.
        deadline = time.monotonic() + WAIT_BOUND_S
        while ticker.count == base[0] and time.monotonic() < deadline:
            time.sleep(0.001)
        for model, buffers in lent:
            during.append(not ended.is_set())
            model.release_buffer(buffers)

    gc.disable()  # the accelerator goes where the test drops it
    try:
        dropping = drop(acc)
        del acc
        with Ticker() as ticker:
            base = [0]
            thread = threading.Thread(target=holder, args=(ticker, base), daemon=True)
            thread.start()

            def go():
                base[0] = ticker.count
                ending.set()
                dropping()
                ended.set()

            start = time.monotonic()
            moved, _ = ticker.advance_during(go)
            took = time.monotonic() - start
        thread.join(WAIT_BOUND_S)
        assert not thread.is_alive()
    finally:
        gc.enable()
    # Four waits of three seconds each, ended by the holder, which ran while they went on.
    assert moved > 0
    assert during == [True] * 4 and took < 6
    for model, _ in lent:
        with raises_status("Model_NotLaunched"):
            model.infer([echo_input(0)])


def test_dropping_a_model_that_waits_for_its_buffers_lets_other_threads_run(containers, acc):
    held = [launched(containers / "echo.kvf", acc)]
    held[0].acquire_input_buffer([])  # kept by no one: the wait runs its three seconds
    with Ticker() as ticker:
        moved, _ = ticker.advance_during(held.clear)
    assert moved > 0


def test_variant_handles(containers):
    model = vekton.Model(str(containers / "variants.kvf"))
    assert model.get_num_model_variants() == 2
    for bad in (-1, 2):
        with raises_status("Model_InvalidVariantIdx"):
            model.get_model_variant_handle(bad)
    for bad in (2**31, 0.0, None):
        with pytest.raises(TypeError):
            model.get_model_variant_handle(bad)
    with pytest.raises(TypeError):
        vekton.ModelVariantHandle()
    assert "norvalis::ModelVariantHandle" in vekton.Model.get_model_variant_handle.__doc__

    first, second = model.get_model_variant_handle(0), model.get_model_variant_handle(1)
    assert (first.get_variant_idx(), second.get_variant_idx()) == (0, 1)
    assert first.get_model_input_shape() == model.get_model_input_shape() == [(4, 8, 64)]
    assert second.get_model_input_shape() == [(2, 8, 64)]
    assert second.get_model_output_shape() == [(2, 8, 64)]
    assert [i.original_height for i in second.get_input_buffer_info()] == [2]
    assert [i.original_height for i in model.get_input_buffer_info()] == [4]
    assert [s.scale for s in first.get_input_scale()] == [s.scale for s in model.get_input_scale()]
    assert [s.scale for s in second.get_output_scale()] == [s.scale for s in model.get_output_scale()]

    # A handle keeps its model alive.
    del model
    gc.collect()
    assert second.get_variant_idx() == 1
    assert second.get_model_input_shape() == [(2, 8, 64)]


def test_queries(containers, echo):
    shapes = echo.get_model_input_shape()
    assert shapes == [ECHO_SHAPE] and echo.get_model_output_shape() == shapes
    shapes[0] = ()
    assert echo.get_model_input_shape() == [ECHO_SHAPE]
    [scale] = echo.get_input_scale()
    assert type(scale) is vekton.Scale and scale.is_uniform and scale.scale in (32.0, 1 / 32)
    info = echo.get_output_buffer_info()[0]
    assert (info.original_height, info.original_width, info.original_channel) == ECHO_SHAPE
    info.original_height = 1  # a copy: the model keeps its own
    assert echo.get_output_buffer_info()[0].original_height == ECHO_SHAPE[0]
    assert echo.get_model_path() == str(containers / "echo.kvf")
    assert echo.get_identifier() >= 1
    assert echo.get_cache_infos() == []
    assert echo.get_core_mode() == vekton.CoreMode.Single
    assert (echo.get_schedule_policy(), echo.get_latency_set_policy(), echo.get_maintenance_policy()) == (
        vekton.SchedulePolicy.FIFO, vekton.LatencySetPolicy.Auto, vekton.MaintenancePolicy.Maintain)

    cores = echo.target_cores
    assert cores and all(echo.is_target(c) for c in cores)
    assert cores is not echo.target_cores
    with pytest.raises(AttributeError):
        echo.target_cores = []
    foreign = vekton.CoreId()
    foreign.cluster, foreign.core = vekton.Cluster.Cluster1, vekton.Core.GlobalCore
    assert not echo.is_target(foreign)


def test_latency_getters_read_only_existing_bundles(echo):
    # One NPU bundle: index 0 only.
    assert echo.get_latency_consumed(0) >= 0 and echo.get_latency_finished(0) >= 0
    for bad in (1, -1, 2**31 - 1):
        with pytest.raises(IndexError):
            echo.get_latency_consumed(bad)
        with pytest.raises(IndexError):
            echo.get_latency_finished(bad)


def test_buffers(echo, acc):
    with raises_status("Model_NotLaunched"):
        echo.release_buffer([])
    echo.launch(acc)
    buffers = echo.acquire_input_buffer([])
    assert [type(b) for b in buffers] == [vekton.Buffer]
    size = buffers[0].size
    assert size == np.prod(ECHO_SHAPE)  # int8 on the device
    # Lent buffers take data; others are refused without a write.
    buffers[0].set_buffer(np.ones(size, np.int8))
    stranger = vekton.Buffer()
    stranger.size = 4
    with pytest.raises(ValueError):
        stranger.set_buffer(np.ones(4, np.int8))
    grown = buffers[0]
    grown.size = size + 1
    with pytest.raises(ValueError):
        grown.set_buffer(np.ones(size + 1, np.int8))
    grown.size = size

    echo.release_buffer(buffers)
    assert buffers[0].size == size
    echo.release_buffer(buffers)  # not lent any more: the pool only logs
    with pytest.raises(ValueError):
        buffers[0].set_buffer(np.ones(size, np.int8))
    with pytest.raises(TypeError):
        echo.release_buffer(buffers=buffers)


def test_cache_images_round_trip(containers, acc, tmp_path):
    echo = launched(containers / "echo.kvf", acc)
    with raises_status("Model_NoCache"):
        echo.dump_cache_memory()
    echo.dispose()  # frees its cores

    model = launched(containers / "cache.kvf", acc)
    assert [(i.name, i.size) for i in model.get_cache_infos()] == [("kv", 4096), ("kv2", 1024)]
    assert model.reset_cache_memory() is None
    images = model.dump_cache_memory()
    assert [(a.dtype, a.shape) for a in images] == [(np.int8, (4096,)), (np.int8, (1024,))]
    assert all(a.flags.owndata and not a.any() for a in images)

    rng = np.random.default_rng(5)
    first = rng.integers(-128, 128, 4096, dtype=np.int8)
    second = rng.integers(-128, 128, 1024, dtype=np.int8)
    # Arrays, bytes, bytearray and a 2-D C-contiguous array all give their bytes.
    for payload in ([first, second], [first.tobytes(), bytearray(second.tobytes())],
                    [first.reshape(64, 64), second.view(np.uint8)]):
        model.reset_cache_memory()
        model.load_cache_memory(payload)
        got = model.dump_cache_memory()
        assert got[0].tobytes() == first.tobytes() and got[1].tobytes() == second.tobytes()
        model.load_cache_memory(got)  # a dump goes back in unchanged
        assert [a.tobytes() for a in model.dump_cache_memory()] == [a.tobytes() for a in got]

    # The directory forms: str, bytes and bytearray take the directory overload.
    for directory in (str(tmp_path), str(tmp_path).encode(), bytearray(str(tmp_path).encode())):
        model.dump_cache_memory(directory)
        model.reset_cache_memory()
        model.load_cache_memory(directory)
        assert model.dump_cache_memory()[0].tobytes() == first.tobytes()
    files = sorted(os.listdir(tmp_path))
    assert len(files) == 2 and all(f.startswith("cache_") and f.endswith(".bin") for f in files)
    assert files == sorted("cache_" + i.layer_hash + ".bin" for i in model.get_cache_infos())


def test_cache_images_that_are_refused_load_nothing(containers, acc, logs):
    model = launched(containers / "cache.kvf", acc)
    model.reset_cache_memory()
    ok = [np.full(4096, 3, np.int8), np.full(1024, 4, np.int8)]
    refused = [
        (ValueError, [np.full(1024, 7, np.float32), ok[1]]),  # 4096 bytes of wider items
        (ValueError, [np.full(2048, 7, np.int16), ok[1]]),
        (ValueError, [np.full(8192, 7, np.int8)[::2], ok[1]]),  # not contiguous
        (ValueError, [np.full(4096, 7, np.int8)[::-1], ok[1]]),
        (ValueError, [np.full((64, 64), 7, np.int8).T, ok[1]]),
        (TypeError, [vekton.Buffer(), ok[1]]),  # no buffer protocol
        (TypeError, ["kv", ok[1]]),
        (vekton.VektonError, [ok[0]]),  # one image for two areas
    ]
    for error, payload in refused:
        with pytest.raises(error):
            model.load_cache_memory(payload)
        assert not any(a.any() for a in model.dump_cache_memory()), payload
    # An image shorter or longer than its area: the status, and the message with both sizes.
    for size in (100, 4097):
        logs.take()
        with raises_status("Model_BufferSizeMismatched"):
            model.load_cache_memory([np.full(size, 7, np.int8), ok[1]])
        assert [t for level, t in logs.take() if level == "E"] == [
            f"Failed to load cache memory - kv(Index: 0): Wrong buffer size (expected: 4096, actual: {size})"]
        assert not any(a.any() for a in model.dump_cache_memory()), size
    model.load_cache_memory(ok)
    assert model.dump_cache_memory()[1][0] == 4


def test_tail_operations_report_their_status(containers, acc):
    model = launched(containers / "cache.kvf", acc)
    with pytest.raises(vekton.VektonError):
        model.filter_cache_tail(8, 2, [True])  # mask length differs from the tail size
    with pytest.raises(vekton.VektonError):
        model.move_cache_tail(-1, 0, 8)
    with pytest.raises(TypeError):
        model.move_cache_tail(num_head=0, num_tail=0, cache_size=0)
    with pytest.raises(TypeError):
        model.filter_cache_tail(8, 2, "ab")


MODEL_ORDER = [
    "launch", "dispose", "is_target", "get_core_mode", "target_cores",
    "infer", "infer_chw", "infer_to_float", "infer_chw_to_float", "infer_buffer", "infer_speedrun",
    "infer_async", "infer_async_chw", "infer_async_to_float", "infer_async_chw_to_float",
    "reposition_inputs", "reposition_outputs",
    "get_num_model_variants", "get_model_variant_handle", "get_model_input_shape", "get_model_output_shape",
    "get_input_scale", "get_output_scale", "get_input_buffer_info", "get_output_buffer_info",
    "acquire_input_buffer", "acquire_output_buffer", "release_buffer", "get_identifier", "get_model_path",
    "get_cache_infos", "get_schedule_policy", "get_latency_set_policy", "get_maintenance_policy",
    "get_latency_consumed", "get_latency_finished", "reset_cache_memory", "dump_cache_memory",
    "load_cache_memory", "filter_cache_tail", "move_cache_tail",
]
HANDLE_ORDER = [
    "get_variant_idx", "get_model_input_shape", "get_model_output_shape", "get_input_buffer_info",
    "get_output_buffer_info", "get_input_scale", "get_output_scale", "acquire_input_buffer",
    "acquire_output_buffer", "release_buffer", "reposition_inputs", "reposition_outputs",
]


@pytest.mark.parametrize("cls,order", [(vekton.Model, MODEL_ORDER), (vekton.ModelVariantHandle, HANDLE_ORDER)])
def test_members_are_registered_in_order(cls, order):
    present = [k for k in vars(cls) if not k.startswith("_")]
    assert present == [k for k in order if k in present]


def overloads(member):
    return [line.split(". ", 1)[1] for line in member.__doc__.splitlines() if line[:1].isdigit()]


def test_generated_signatures_name_the_python_classes():
    f32, i8 = "list[numpy.ndarray[numpy.float32]]", "list[numpy.ndarray[numpy.int8]]"
    assert overloads(vekton.Model.infer) == [
        f"infer(self: vekton.Model, in: {f32}, out: {f32}, cache_size: int = 0) -> None",
        f"infer(self: vekton.Model, arr: {f32}, cache_size: int = 0) -> list[vekton.NDArrayFloat]",
        f"infer(self: vekton.Model, in: {i8}, out: {i8}, cache_size: int = 0) -> None",
        f"infer(self: vekton.Model, arr: {i8}, cache_size: int = 0) -> list[vekton.NDArrayInt8]",
    ]
    assert overloads(vekton.Model.infer_async) == [
        f"infer_async(self: vekton.Model, arg0: {f32}) -> vekton.FutureFloat",
        f"infer_async(self: vekton.Model, arg0: {i8}) -> vekton.FutureInt8",
    ]
    assert overloads(vekton.Model.dump_cache_memory) == [
        "dump_cache_memory(self: vekton.Model) -> list[numpy.ndarray[numpy.int8]]",
        "dump_cache_memory(self: vekton.Model, arg0: str) -> None",
    ]
    assert overloads(vekton.Model.load_cache_memory) == [
        "load_cache_memory(self: vekton.Model, arg0: list[Buffer]) -> None",
        "load_cache_memory(self: vekton.Model, arg0: str) -> None",
    ]
    assert vekton.Model.get_model_variant_handle.__doc__.strip() == (
        "get_model_variant_handle(self: vekton.Model, arg0: int) -> norvalis::ModelVariantHandle")
    assert vekton.FutureFloat.get.__doc__.strip() == "get(self: vekton.FutureFloat) -> list[vekton.NDArrayFloat]"
