"""List parameters take a list or a tuple and nothing else: any other sequence, a NumPy array
above all, is refused before a single item is converted.

The refusals are shown with broadcast views whose first axis is 2**24 long and backed by one
element: converted item by item, each would cost seconds and gigabytes. So that a parameter that
walks them fails at once rather than exhaust the machine, the views refuse to be walked."""

import numpy as np
import pytest

import vekton
from model_support import (ECHO_SHAPE, bounded, containers, echo_expected, echo_input, launched,  # noqa: F401
                           simulated)

N = 2**24


class Unwalkable(np.ndarray):
    """An array whose items along the first axis cannot be taken one by one."""

    def __getitem__(self, key):
        if isinstance(key, (int, np.integer)):
            raise AssertionError("a list parameter walked an array")
        return super().__getitem__(key)

    def __iter__(self):
        raise AssertionError("a list parameter walked an array")


def view(item, shape=()):
    """A read-only view of N items equal to `item`, backed by `item` alone."""
    if not isinstance(item, np.ndarray):
        cell = np.empty((), object)
        cell[()] = item
        item = cell
    return np.broadcast_to(item, (N,) + shape).view(Unwalkable)


F32 = view(np.float32(1), ECHO_SHAPE)
I8 = view(np.int8(1), ECHO_SHAPE)
INTS = view(np.int64(1), (3,))


@pytest.fixture
def acc(simulated):
    return vekton.Accelerator()


@pytest.fixture
def echo(containers, acc):
    return launched(containers / "echo.kvf", acc, on_core(0, pipeline=True))


@pytest.fixture
def cache_model(containers, acc):
    return launched(containers / "cache.kvf", acc, on_core(1))


def on_core(index, pipeline=False):
    """A configuration of one core of its own, so that both models can be launched."""
    config = vekton.ModelConfig()
    assert config.set_single_core_mode([config.core_ids[index]])
    config.set_async_pipeline_enabled(pipeline)
    return config


def model_calls(m, bufs, x):
    """(what, call) for every list parameter of Model, the others given in a form that works."""
    h = m.get_model_variant_handle(0)
    b = view(bufs[0])
    return [
        ("infer arr", lambda: m.infer(F32)),
        ("infer in", lambda: m.infer(F32, [x])),
        ("infer out", lambda: m.infer([x], F32)),
        ("infer int8", lambda: m.infer(I8)),
        ("infer_chw", lambda: m.infer_chw(F32)),
        ("infer_chw out", lambda: m.infer_chw([x], F32)),
        ("infer_to_float", lambda: m.infer_to_float(I8)),
        ("infer_chw_to_float", lambda: m.infer_chw_to_float(I8)),
        ("infer_async", lambda: m.infer_async(F32)),
        ("infer_async int8", lambda: m.infer_async(I8)),
        ("infer_async_chw", lambda: m.infer_async_chw(F32)),
        ("infer_async_to_float", lambda: m.infer_async_to_float(I8)),
        ("infer_async_chw_to_float", lambda: m.infer_async_chw_to_float(F32)),
        ("infer_async range", lambda: m.infer_async(range(N))),
        ("infer_buffer inputs", lambda: m.infer_buffer(b, bufs, [], 0)),
        ("infer_buffer outputs", lambda: m.infer_buffer(bufs, b, [], 0)),
        ("infer_buffer shapes", lambda: m.infer_buffer(bufs, bufs, INTS, 0)),
        ("infer_buffer one shape", lambda: m.infer_buffer(bufs, bufs, [view(np.int64(1))], 0)),
        ("infer_buffer nested", lambda: m.infer_buffer([bufs, b], [bufs], [], 0)),
        ("reposition_inputs input", lambda: m.reposition_inputs(F32, bufs)),
        ("reposition_inputs input_buf", lambda: m.reposition_inputs([x], b)),
        ("reposition_inputs seqlens", lambda: m.reposition_inputs([x], bufs, INTS)),
        ("reposition_outputs output_buf", lambda: m.reposition_outputs(b, [x])),
        ("reposition_outputs output", lambda: m.reposition_outputs(bufs, F32)),
        ("reposition_outputs seqlens", lambda: m.reposition_outputs(bufs, [x], [view(np.int64(1))])),
        ("acquire_input_buffer", lambda: m.acquire_input_buffer(INTS)),
        ("acquire_output_buffer", lambda: m.acquire_output_buffer([view(np.int64(1))])),
        ("release_buffer", lambda: m.release_buffer(b)),
        ("load_cache_memory", lambda: m.load_cache_memory(view(np.int8(1), (64,)))),
        ("filter_cache_tail", lambda: m.filter_cache_tail(1, 1, view(np.bool_(True)))),
        ("handle acquire_input_buffer", lambda: h.acquire_input_buffer(INTS)),
        ("handle acquire_output_buffer", lambda: h.acquire_output_buffer(INTS)),
        ("handle release_buffer", lambda: h.release_buffer(b)),
        ("handle reposition_inputs", lambda: h.reposition_inputs(F32, bufs)),
        ("handle reposition_inputs input_buf", lambda: h.reposition_inputs([x], b)),
        ("handle reposition_outputs", lambda: h.reposition_outputs(bufs, F32)),
        ("handle reposition_outputs seqlens", lambda: h.reposition_outputs(bufs, [x], INTS)),
    ]


def value_calls():
    config = vekton.ModelConfig()
    scale = vekton.Scale()
    core = vekton.ModelConfig().core_ids[0]
    return [
        ("set_single_core_mode", lambda: config.set_single_core_mode(view(core))),
        ("set_multi_core_mode", lambda: config.set_multi_core_mode(view(vekton.Cluster.Cluster0))),
        ("set_global_core_mode", lambda: config.set_global_core_mode(view(vekton.Cluster.Cluster0))),
        ("set_global4_core_mode", lambda: config.set_global4_core_mode(view(vekton.Cluster.Cluster0))),
        ("early_latencies", lambda: setattr(config, "early_latencies", view(np.uint64(1)))),
        ("finish_latencies", lambda: setattr(config, "finish_latencies", view(np.uint64(1)))),
        ("scale_list", lambda: setattr(scale, "scale_list", view(np.float32(1)))),
    ]


def test_every_list_parameter_refuses_a_view_before_walking_it(echo):
    bufs = echo.acquire_input_buffer([])
    x = echo_input(1)
    calls = model_calls(echo, bufs, x) + value_calls()
    for what, call in calls:
        with pytest.raises(TypeError, match=r"list\[") as refused:
            call()
        assert "incompatible function arguments" in str(refused.value), what
    # Nothing ran: the lent buffers are still lent, and the model still answers.
    echo.reposition_inputs([x], bufs)
    assert np.array_equal(np.asarray(echo.infer([x])[0]).reshape(ECHO_SHAPE), echo_expected(x))


def test_a_bare_array_is_not_a_list_of_its_rows(echo, cache_model):
    x = echo_input(2)
    with pytest.raises(TypeError):
        echo.infer(x[np.newaxis])
    with pytest.raises(TypeError):
        echo.infer_async(x[np.newaxis])
    with pytest.raises(TypeError):
        echo.acquire_input_buffer(np.ones((0, 3), np.int64))
    cache_model.reset_cache_memory()
    with pytest.raises(TypeError):
        cache_model.load_cache_memory(np.ones((2, 4096), np.int8))
    with pytest.raises(TypeError):
        cache_model.filter_cache_tail(8, 2, np.array([True, False]))


def test_tuples_are_taken_as_lists(echo, cache_model):
    x = echo_input(3)
    expected = echo_expected(x)

    def same(got):
        return np.array_equal(np.asarray(got).reshape(ECHO_SHAPE), expected)

    assert same(echo.infer((x,))[0])
    out = np.zeros(ECHO_SHAPE, np.float32)
    echo.infer((x,), (out,), 0)
    assert same(out)
    assert same(bounded("the future of a tuple's inference", echo.infer_async((x,)).get)[0])
    assert same(bounded("the future of a converted tuple's inference",  # converted as in a list
                        echo.infer_async((x.astype(np.float64),)).get)[0])

    inputs, outputs = tuple(echo.acquire_input_buffer(())), tuple(echo.acquire_output_buffer(()))
    echo.reposition_inputs((x,), inputs, ())
    echo.infer_buffer((inputs,), (outputs,), ((1,) + ECHO_SHAPE,), 0)
    out[...] = 0
    echo.reposition_outputs(outputs, (out,), seqlens=())
    assert same(out)
    echo.release_buffer(outputs)
    echo.release_buffer(inputs)

    cache_model.reset_cache_memory()
    images = (np.full(4096, 3, np.int8), np.full(1024, 4, np.int8))
    cache_model.load_cache_memory(images)
    assert [a.tobytes() for a in cache_model.dump_cache_memory()] == [a.tobytes() for a in images]
    with pytest.raises(vekton.VektonError):
        cache_model.filter_cache_tail(8, 2, (True,))  # reaches the library, which checks the length

    config = vekton.ModelConfig()
    assert config.set_multi_core_mode((vekton.Cluster.Cluster0,))
    assert config.set_single_core_mode(tuple(config.core_ids[:1]))
    config.early_latencies = (1, 2)
    assert config.early_latencies == [1, 2]
    scale = vekton.Scale()
    scale.scale_list = (0.5, 0.25)
    assert scale.scale_list == [0.5, 0.25]
