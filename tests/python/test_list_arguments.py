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
        lambda: config.set_single_core_mode(np.array([1, 2])),
    ]
    for call in refused:
        with pytest.raises(TypeError):
            call()
    assert config.early_latencies == []


def load_outcome(model, images):
    try:
        model.load_cache_memory(images)
        return None
    except (vekton.VektonError, ValueError, TypeError) as e:
        return type(e).__name__, str(e).splitlines()[0]


@pytest.mark.parametrize("images, outcome", [
    # A one-dimensional array is a list of its items, NumPy scalars, each a buffer of one
    # element: the library answers for the count, then for the sizes.
    (np.zeros(4096, np.int8), ("VektonError", "Model_NumCacheMismatched occurred.")),
    (np.zeros(2, np.uint8), ("VektonError", "Model_BufferSizeMismatched occurred.")),
    (np.zeros(2, np.float32), ("ValueError", "load_cache_memory: a cache image must have one-byte elements, not "
                                             "4-byte ones")),
    # Kept: the rows of an array of two or more dimensions are the images; a 0-d array is no list.
    (np.zeros((2, 4096), np.int8), ("VektonError", "Model_BufferSizeMismatched occurred.")),
    (np.zeros((), np.int8), ("TypeError", "load_cache_memory(): incompatible function arguments. The following "
                                         "argument types are supported:")),
], ids=["int8 items", "uint8 items", "float32 items", "rows", "0-d"])
def test_an_array_of_cache_images_is_a_list_of_its_items(cache_model, images, outcome):
    assert load_outcome(cache_model, images) == outcome
    if images.ndim:
        assert load_outcome(cache_model, list(images)) == outcome


def forms(values, dtype):
    """The same values in every form a list argument takes: Python values, NumPy scalars, 0-d
    arrays, and arrays of either byte order, contiguous or not."""
    a = np.array(values, dtype)
    big, little = a.dtype.newbyteorder(">"), a.dtype.newbyteorder("<")
    return {
        "python": a.tolist(),
        "numpy scalars": list(a),
        "0-d arrays": [np.array(v) for v in a],
        "big-endian 0-d arrays": [np.array(v, big) for v in a],
        "big-endian": a.astype(big),
        "little-endian": a.astype(little),
        "big-endian strided": np.repeat(a.astype(big), 2)[::2],
        "reversed": a[::-1].copy()[::-1],
    }


FORMS = list(forms([1], np.int8))


def latencies(values):
    config = vekton.ModelConfig()
    config.early_latencies = values
    return config.early_latencies


def scales(values):
    scale = vekton.Scale()
    scale.scale_list = values
    return scale.scale_list


# (target, values, dtype, what every form gives).
ITEM_CASES = [
    (latencies, [5, 2**40, 7], np.uint64, [5, 2**40, 7]),
    (latencies, [1.0, 2.5, 7.9], np.float32, TypeError),  # a float is never an integer
    (latencies, [1.0, 2.0], np.float64, TypeError),  # not even a whole one
    (scales, [1.5, -2.25, 3.0], np.float32, [1.5, -2.25, 3.0]),
    (scales, [1.5, -2.25, 3.0], np.float64, [1.5, -2.25, 3.0]),
    (scales, [1.5, -2.25], np.float16, [1.5, -2.25]),
    (scales, [-3, 1000], np.int16, [-3.0, 1000.0]),  # integers to floats convert as numbers do
    (scales, [2.5 + 0j], np.complex64, TypeError),  # a complex value is never a real one
    (scales, [2.5 + 1j], np.complex128, TypeError),
]


@pytest.mark.parametrize("form", FORMS)
@pytest.mark.parametrize("target, values, dtype, expected", ITEM_CASES,
                         ids=[f"{t.__name__}-{np.dtype(d).name}" for t, _, d, _ in ITEM_CASES])
def test_every_form_of_a_list_gives_the_same_values(form, target, values, dtype, expected):
    given = forms(values, dtype)[form]
    if expected is TypeError:
        with pytest.raises(TypeError):
            target(given)
    else:
        assert target(given) == expected


@pytest.mark.parametrize("form", FORMS + ["nested rows"])
@pytest.mark.parametrize("dtype", [np.int32, np.uint16, np.int64])
def test_every_form_of_a_nested_list_gives_the_same_values(echo, form, dtype):
    """seqlens read through each form size the buffers as the plain list does; float items at the
    inner level are refused in every form."""
    def sizes(seqlens):
        bufs = echo.acquire_input_buffer(seqlens)
        echo.release_buffer(bufs)
        return [b.size for b in bufs]

    plain = [[2, 8, 64]]
    expected = sizes(plain)
    assert expected and expected != sizes([[4, 8, 64]])
    if form == "nested rows":
        given = np.array(plain, np.dtype(dtype).newbyteorder(">"))
        floats = np.array(plain, ">f4")
    else:
        given = [forms(plain[0], dtype)[form]]
        floats = [forms([2.0, 8.5, 64.0], np.float32)[form]]
    assert sizes(given) == expected
    with pytest.raises(TypeError):
        echo.acquire_input_buffer(floats)


def peak_cost(call):
    """What `call` raises, with the peak of Python's traced memory and the growth of the process's
    peak resident size while it runs."""
    rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss << 10
    tracemalloc.start()
    try:
        try:
            call()
            outcome = None
        except vekton.VektonError as e:
            outcome = str(e).splitlines()[0]
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    return outcome, peak, (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss << 10) - rss


def test_a_list_costs_what_its_call_can_use(echo, cache_model):
    """Lists longer than the model can use, made by small objects: each call answers as for a short
    list of the same unusable count, converting no more than it can use."""
    image = np.zeros(4096, np.int8)
    row = np.zeros(2**20, "f8")
    cases = [
        # (call on a small object, the same call on a short list it refuses alike)
        (lambda: echo.acquire_input_buffer(np.broadcast_to(np.int32(1), (46340, 46340))),
         lambda: echo.acquire_input_buffer([[1, 1, 1, 1]])),
        (lambda: echo.infer_buffer([], [], np.broadcast_to(np.int64(1), (46340, 46340)), 0),
         lambda: echo.infer_buffer([], [], [[1] * 9], 0)),
        (lambda: cache_model.load_cache_memory(np.broadcast_to(image, (10**6, 4096))),
         lambda: cache_model.load_cache_memory([image] * 3)),
        (lambda: cache_model.filter_cache_tail(4, 4, np.broadcast_to(np.True_, (2**31 - 1,))),
         lambda: cache_model.filter_cache_tail(4, 4, [True] * 4)),
        (lambda: cache_model.filter_cache_tail(0, 0, np.broadcast_to(np.True_, (2**31 - 1,))),
         lambda: cache_model.filter_cache_tail(0, 0, [True] * 33)),
        (lambda: echo.infer_async([row] * 1000),
         lambda: echo.infer_async([row] * 2)),
        (lambda: echo.infer([np.zeros(ECHO_SHAPE, np.float32)] * 10**6),
         lambda: echo.infer([np.zeros(ECHO_SHAPE, np.float32)] * 2)),
    ]
    for huge, short in cases:
        outcome, peak, growth = peak_cost(huge)
        # The answer of the short list; no more than a few items' worth of memory (an f8 row
        # converted to float32 is 4 MiB).
        assert outcome == peak_cost(short)[0]
        assert peak < 16 << 20 and growth < 64 << 20, (outcome, peak, growth)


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
