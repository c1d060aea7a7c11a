"""List parameters take any sequence except str and bytes; a NumPy array of numbers is a list of
numbers read through its buffer; where a list of arrays is taken, a bare array is refused.

The refusals are shown with broadcast views backed by one element whose items refuse to be
taken one by one: walked item by item, each would cost seconds and gigabytes."""

import resource
import tracemalloc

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


def view(item, shape=(), n=N):
    """A read-only view of n items equal to `item`, backed by `item` alone."""
    return np.broadcast_to(item, (n,) + shape).view(Unwalkable)


F32 = view(np.float32(1), ECHO_SHAPE)
I8 = view(np.int8(1), ECHO_SHAPE)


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


def array_list_calls(m, bufs, x):
    """(what, call) for every list of arrays, given a bare array, the others in a form that works."""
    h = m.get_model_variant_handle(0)
    return [
        ("infer arr", lambda a: m.infer(a)),
        ("infer in", lambda a: m.infer(a, [x])),
        ("infer out", lambda a: m.infer([x], a)),
        ("infer_chw", lambda a: m.infer_chw(a)),
        ("infer_to_float", lambda a: m.infer_to_float(a)),
        ("infer_async", lambda a: m.infer_async(a)),
        ("infer_async_chw", lambda a: m.infer_async_chw(a)),
        ("infer_async_to_float", lambda a: m.infer_async_to_float(a)),
        ("reposition_inputs", lambda a: m.reposition_inputs(a, bufs)),
        ("reposition_outputs", lambda a: m.reposition_outputs(bufs, a)),
        ("handle reposition_inputs", lambda a: h.reposition_inputs(a, bufs)),
        ("handle reposition_outputs", lambda a: h.reposition_outputs(bufs, a)),
    ]


def test_a_bare_array_is_refused_where_a_list_of_arrays_is_taken(echo):
    bufs = echo.acquire_input_buffer([])
    x = echo_input(1)
    # One row, which as a list would be an input of the right shape, an array of arrays, and two
    # huge views.
    rows = np.empty(1, object)
    rows[0] = x
    bare = [x[np.newaxis], x[np.newaxis].astype(np.int8), rows, F32, I8]
    for what, call in array_list_calls(echo, bufs, x):
        for a in bare:
            with pytest.raises(TypeError, match="incompatible function arguments"):
                call(a)
    # Nothing ran: the lent buffers are still lent, and the model still answers.
    echo.reposition_inputs([x], bufs)
    assert np.array_equal(np.asarray(echo.infer([x])[0]).reshape(ECHO_SHAPE), echo_expected(x))
    echo.release_buffer(bufs)


def mask_outcome(model, logs, mask):
    """What filter_cache_tail makes of `mask`: its status and the library's error lines (which
    name the mask's length)."""
    logs.take()
    try:
        result = model.filter_cache_tail(0, 0, mask)
    except vekton.VektonError as e:
        result = str(e).splitlines()[0]
    return result, [t for level, t in logs.take() if level == "E"]


@pytest.mark.parametrize("form", [
    tuple,
    np.array,
    lambda m: np.array(m, bool).view(Unwalkable),  # read through the buffer, never item by item
    lambda m: [np.bool_(b) for b in m],
    lambda m: np.array(m, bool)[::-1].copy()[::-1],  # a negative stride
], ids=["tuple", "array", "unwalkable", "numpy bools", "negative stride"])
@pytest.mark.parametrize("mask", [[], [True], [True, False, True]])
def test_a_mask_in_any_sequence_is_taken_as_the_list(cache_model, logs, form, mask):
    assert mask_outcome(cache_model, logs, form(mask)) == mask_outcome(cache_model, logs, mask)


@pytest.mark.parametrize("given, as_list", [
    (range(0), []),
    (np.zeros((0, 3), np.int64), []),
    ((range(1, 4),), [[1, 2, 3]]),
    (((4, 8, 64),), [[4, 8, 64]]),
    (np.array([[4, 8, 64]]), [[4, 8, 64]]),
    (np.array([[2, 8, 64]], np.int32).view(Unwalkable), [[2, 8, 64]]),
    ([np.array([2, 8, 64], np.uint16)], [[2, 8, 64]]),
    (np.array([[64, 0, 8, 0, 2]])[:, ::-2], [[2, 8, 64]]),
], ids=["range", "empty array", "range item", "tuples", "int64 array", "unwalkable int32", "uint16 rows", "strided"])
def test_seqlens_in_any_sequence_are_taken_as_the_list(echo, given, as_list):
    def outcome(seqlens):
        lent = [echo.acquire_input_buffer(seqlens), echo.acquire_output_buffer(seqlens)]
        sizes = [[b.size for b in bufs] for bufs in lent]
        try:
            echo.reposition_inputs([echo_input(5)], lent[0], seqlens)
            done = None
        except (vekton.VektonError, ValueError) as e:
            done = str(e).splitlines()[0]
        for bufs in lent:
            echo.release_buffer(bufs)
        return sizes, done

    assert outcome(given) == outcome(as_list)


def test_ranges_and_other_sequences_are_lists(echo, cache_model):
    x = echo_input(3)
    assert np.array_equal(np.asarray(echo.infer((x,))[0]).reshape(ECHO_SHAPE), echo_expected(x))
    out = np.zeros(ECHO_SHAPE, np.float32)
    echo.infer((x,), (out,), 0)
    assert np.array_equal(out, echo_expected(x))
    images = (np.full(4096, 3, np.int8), bytes(1024))
    cache_model.load_cache_memory(images)
    assert [a.tobytes() for a in cache_model.dump_cache_memory()] == [bytes(a) for a in images]
    # The rows of a two-dimensional array are images: two of 4096 bytes, the second too long.
    with pytest.raises(vekton.VektonError, match="Model_BufferSizeMismatched"):
        cache_model.load_cache_memory(np.zeros((2, 4096), np.int8))
    config = vekton.ModelConfig()
    assert config.set_multi_core_mode((vekton.Cluster.Cluster0,))
    assert config.set_single_core_mode(np.array(config.core_ids[:1], dtype=object))
    config.early_latencies = range(3)
    config.finish_latencies = np.array([5, 6], np.uint64)
    assert (config.early_latencies, config.finish_latencies) == ([0, 1, 2], [5, 6])
    scale = vekton.Scale()
    scale.scale_list = np.array([1, 2], np.int8)  # integers to a float list convert as numbers do
    assert scale.scale_list == [1.0, 2.0]
    scale.scale_list = np.array([0.5, 0.25], np.float32)
    assert scale.scale_list == [0.5, 0.25]


def test_an_array_must_suit_the_items(echo, cache_model):
    """Refused as a list of the same values is, before the library is called."""
    config = vekton.ModelConfig()
    refused = [
        lambda: echo.acquire_input_buffer(np.array([[4.0, 8.0, 64.0]])),  # a float is no integer
        lambda: echo.acquire_input_buffer(np.array([4, 8, 64])),  # one level short
        lambda: echo.reposition_inputs([echo_input(0)], [], np.array([[True, True, True]])),  # named: no conversion
        lambda: setattr(config, "early_latencies", np.array([1, -1])),  # out of range
        lambda: setattr(config, "early_latencies", np.array([1.0])),
        lambda: cache_model.filter_cache_tail(0, 0, np.array([1 + 1j])),
        lambda: cache_model.load_cache_memory(np.zeros(4096, np.int8)),  # numbers are not images
        lambda: config.set_single_core_mode(np.array([1, 2])),
    ]
    for call in refused:
        with pytest.raises(TypeError):
            call()
    assert config.early_latencies == []


HUGE = [
    range(2**40),
    range(2**70),  # longer than len() can tell
    np.broadcast_to(np.bool_(True), (2**40,)),
    np.broadcast_to(np.int64(4), (2**31, 3)),
    np.broadcast_to(np.int64(4), (2**20, 2**20)),  # every axis short, the whole too long
    [[1, 2, 3], range(2**32)],  # a nested list: not one item is a number
]


@pytest.mark.parametrize("huge", HUGE, ids=["range", "beyond len", "bool view", "int view", "square view", "nested range"])
def test_a_list_longer_than_a_32_bit_count_is_refused_at_once(echo, cache_model, huge):
    config = vekton.ModelConfig()
    scale = vekton.Scale()
    calls = [
        lambda: cache_model.filter_cache_tail(0, 0, huge),
        lambda: echo.acquire_input_buffer(huge),
        lambda: echo.reposition_inputs([echo_input(0)], [], huge),
        lambda: echo.infer_buffer([], [], huge, 0),
        lambda: setattr(config, "early_latencies", huge),
        lambda: setattr(scale, "scale_list", huge),
        lambda: config.set_multi_core_mode(huge),
        lambda: echo.release_buffer(huge),
    ]
    rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    tracemalloc.start()
    try:
        for call in calls:
            with pytest.raises(TypeError):
                call()
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    # No item was made: generous bounds on Python's and the process's memory.
    assert peak < 1 << 20
    assert resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - rss < 64 << 10
