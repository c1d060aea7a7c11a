"""Model inference with NumPy: overload choice, views over the caller's memory, refusals, the
interpreter lock, buffers and reposition."""

import numpy as np
import pytest

import vekton
from model_support import (ECHO_SHAPE, SCALE, Ticker, bounded, containers, echo_expected,  # noqa: F401
                           echo_input, launched, simulated, slow_device)


@pytest.fixture
def acc(simulated):
    return vekton.Accelerator()


@pytest.fixture
def echo(containers, acc):
    config = vekton.ModelConfig()
    config.set_async_pipeline_enabled(True)
    return launched(containers / "echo.kvf", acc, config)


F32 = echo_input(0)
I8 = np.zeros(ECHO_SHAPE, np.int8)
F64 = F32.astype(np.float64)


def out_f32():
    return np.zeros(ECHO_SHAPE, np.float32)


def list_of(cls):
    return lambda r: type(r) is list and len(r) == 1 and type(r[0]) is cls


def is_none(r):
    return r is None


def is_type(cls):
    return lambda r: type(r) is cls


SYNC_CHOICES = [
    ("f32 list", lambda m: m.infer([F32]), list_of(vekton.NDArrayFloat)),
    ("f32 list, positional cache size", lambda m: m.infer([F32], 0), list_of(vekton.NDArrayFloat)),
    ("f32 list by keyword", lambda m: m.infer(arr=[F32], cache_size=0), list_of(vekton.NDArrayFloat)),
    ("f32 chw", lambda m: m.infer_chw([np.zeros((64, 4, 8), np.float32)]), list_of(vekton.NDArrayFloat)),
    ("i8 list", lambda m: m.infer([I8]), list_of(vekton.NDArrayInt8)),
    ("i8 to float", lambda m: m.infer_to_float([I8]), list_of(vekton.NDArrayFloat)),
    ("f32 in/out", lambda m: m.infer([F32], [out_f32()]), is_none),
    ("f32 in/out by keyword", lambda m: m.infer(**{"in": [F32], "out": [out_f32()], "cache_size": 0}), is_none),
    ("i8 in/out", lambda m: m.infer([I8], [np.zeros(ECHO_SHAPE, np.int8)]), is_none),
    ("f64 list", lambda m: m.infer([F64]), TypeError),
    ("f32 to infer_to_float", lambda m: m.infer_to_float([F32]), TypeError),
    ("python list", lambda m: m.infer([F32.tolist()]), TypeError),
    ("bare array", lambda m: m.infer(F32), TypeError),
    ("tuple", lambda m: m.infer((F32,)), list_of(vekton.NDArrayFloat)),
    ("mixed in/out dtypes", lambda m: m.infer([F32], [np.zeros(ECHO_SHAPE, np.int8)]), TypeError),
    ("cache size -1", lambda m: m.infer([F32], cache_size=-1), TypeError),
    ("cache size 2**32", lambda m: m.infer([F32], cache_size=2**32), TypeError),
    ("cache size float", lambda m: m.infer([F32], cache_size=0.0), TypeError),
    ("unknown keyword", lambda m: m.infer(input=[F32]), TypeError),
]

ASYNC_CHOICES = [
    ("async f32", lambda m: m.infer_async([F32]), is_type(vekton.FutureFloat)),
    ("async i8", lambda m: m.infer_async([I8]), is_type(vekton.FutureInt8)),
    ("async f64 converts", lambda m: m.infer_async([F64]), is_type(vekton.FutureFloat)),
    ("async python list converts", lambda m: m.infer_async([F32.tolist()]), is_type(vekton.FutureFloat)),
    ("async chw i8", lambda m: m.infer_async_chw([np.zeros((64, 4, 8), np.int8)]), is_type(vekton.FutureInt8)),
    ("async to float casts f32", lambda m: m.infer_async_to_float([F32]), is_type(vekton.FutureFloat)),
    ("async keyword", lambda m: m.infer_async(arr=[F32]), TypeError),
]

BUFFER_CHOICES = [
    ("speed run", lambda m: m.infer_speedrun(), is_none),
    ("speed run with an argument", lambda m: m.infer_speedrun(0), TypeError),
    ("buffer without cache size", lambda m: m.infer_buffer([], [], []), TypeError),
    ("buffer by keyword", lambda m: m.infer_buffer(inputs=[], outputs=[], shapes=[], cache_size=0), TypeError),
]


def run_choices(model, rows):
    for name, call, expected in rows:
        if isinstance(expected, type) and issubclass(expected, BaseException):
            with pytest.raises(expected):
                call(model)
        else:
            result = call(model)
            assert expected(result), name
            if hasattr(result, "get"):
                bounded("the future of " + name, result.get)


def test_overload_choice_of_synchronous_inference(echo):
    run_choices(echo, SYNC_CHOICES)


def test_overload_choice_of_asynchronous_inference(echo):
    run_choices(echo, ASYNC_CHOICES)


def test_overload_choice_of_buffer_inference(echo):
    run_choices(echo, BUFFER_CHOICES)


def chw(a):
    return np.ascontiguousarray(a.transpose(2, 0, 1))


def hwc(a):
    return np.ascontiguousarray(np.asarray(a).transpose(1, 2, 0))


def returned(call):
    """The one output of a form that returns its results, as a NumPy array."""
    [result] = call()
    return np.asarray(result)


def written(call, shape, dtype):
    """The one output of an in/out form, written into the caller's array."""
    out = np.zeros(shape, dtype)
    assert call([out]) is None
    return out


def awaited(future):
    [result] = bounded("an asynchronous inference of the echo model", future.get)
    return np.asarray(result)


CHW_SHAPE = (ECHO_SHAPE[2],) + ECHO_SHAPE[:2]

# Each form with correct input: its result as channel-last values (int8 read with the output
# scale), and the result's dtype. The echo's input (4 x 8 x 64) is no shape read the other way,
# so a form that reached its sibling of the other layout finds no variant for its input.
FORMS = [
    ("infer f32", lambda m, x, q: returned(lambda: m.infer([x])), np.float32),
    ("infer f32 in/out", lambda m, x, q: written(lambda o: m.infer([x], o), ECHO_SHAPE, np.float32), np.float32),
    ("infer_chw f32", lambda m, x, q: hwc(returned(lambda: m.infer_chw([chw(x)]))), np.float32),
    ("infer_chw f32 in/out",
     lambda m, x, q: hwc(written(lambda o: m.infer_chw([chw(x)], o), CHW_SHAPE, np.float32)), np.float32),
    ("infer i8", lambda m, x, q: returned(lambda: m.infer([q])), np.int8),
    ("infer i8 in/out", lambda m, x, q: written(lambda o: m.infer([q], o), ECHO_SHAPE, np.int8), np.int8),
    ("infer_chw i8", lambda m, x, q: hwc(returned(lambda: m.infer_chw([chw(q)]))), np.int8),
    ("infer_chw i8 in/out", lambda m, x, q: hwc(written(lambda o: m.infer_chw([chw(q)], o), CHW_SHAPE, np.int8)),
     np.int8),
    ("infer_to_float", lambda m, x, q: returned(lambda: m.infer_to_float([q])), np.float32),
    ("infer_chw_to_float", lambda m, x, q: hwc(returned(lambda: m.infer_chw_to_float([chw(q)]))), np.float32),
    ("infer_async f32", lambda m, x, q: awaited(m.infer_async([x])), np.float32),
    ("infer_async_chw f32", lambda m, x, q: hwc(awaited(m.infer_async_chw([chw(x)]))), np.float32),
    ("infer_async i8", lambda m, x, q: awaited(m.infer_async([q])), np.int8),
    ("infer_async_chw i8", lambda m, x, q: hwc(awaited(m.infer_async_chw([chw(q)]))), np.int8),
    ("infer_async_to_float", lambda m, x, q: awaited(m.infer_async_to_float([q])), np.float32),
    ("infer_async_chw_to_float", lambda m, x, q: hwc(awaited(m.infer_async_chw_to_float([chw(q)]))), np.float32),
]


@pytest.mark.parametrize("form, dtype", [(f, d) for _, f, d in FORMS], ids=[n for n, _, _ in FORMS])
def test_each_form_gives_the_plain_forms_result(echo, form, dtype):
    x = echo_input(13)
    q = np.round(x / SCALE).astype(np.int8)  # x exactly: the int8 forms see the same values
    [plain] = echo.infer([x])
    expected = np.asarray(plain)
    result = form(echo, x, q)
    assert result.dtype == dtype
    assert result.shape == ECHO_SHAPE
    if dtype == np.int8:
        result = result.astype(np.float32) * np.float32(SCALE)  # dequantised with the output scale
    np.testing.assert_array_equal(result, expected)


def test_in_out_forms_write_into_the_callers_arrays(echo):
    x = echo_input(7)
    out = out_f32()
    address = out.ctypes.data
    assert echo.infer([x], [out]) is None
    assert out.ctypes.data == address
    np.testing.assert_array_equal(out, echo_expected(x))
    chw = np.zeros((64, 4, 8), np.float32)
    echo.infer_chw([np.ascontiguousarray(x.transpose(2, 0, 1))], [chw])
    np.testing.assert_array_equal(chw, echo_expected(x).transpose(2, 0, 1))
    out8 = np.zeros(ECHO_SHAPE, np.int8)
    echo.infer([np.full(ECHO_SHAPE, -3, np.int8)], [out8])
    assert (out8 == -3).all()


# The in/out forms with `out` arrays the outputs may not land in: the arrays that receive their
# output, and the refusal (None: the call returns None), whose message says what was written.
# Every other array is left as it was. The second output of two_outputs is a copy of the first.
LANDING = [
    ("more arrays than outputs", "echo", lambda: [out_f32(), np.full(3, 7, np.float32)], [0], None),
    ("more arrays than two outputs", "two_outputs", lambda: [out_f32(), out_f32(), out_f32()], [0, 1], None),
    ("another shape", "echo", lambda: [np.zeros((2, 8, 64), np.float32)], [],
     "output 0 of shape (4, 8, 64) cannot be written into the given array of shape (2, 8, 64); "
     "no result was written"),
    ("another rank", "echo", lambda: [np.zeros((1,) + ECHO_SHAPE, np.float32)], [],
     "output 0 of shape (4, 8, 64) cannot be written into the given array of shape (1, 4, 8, 64); "
     "no result was written"),
    ("another shape for the second output", "two_outputs",
     lambda: [out_f32(), np.zeros((2, 8, 64), np.float32)], [0],
     "output 1 of shape (4, 8, 64) cannot be written into the given array of shape (2, 8, 64); "
     "only output 0 was written into its array"),
    ("another shape for the first output", "two_outputs",
     lambda: [np.zeros((2, 8, 64), np.float32), out_f32()], [1],
     "output 0 of shape (4, 8, 64) cannot be written into the given array of shape (2, 8, 64); "
     "only output 1 was written into its array"),
    ("fewer arrays than outputs", "echo", lambda: [], [],
     "the model has 1 outputs but 0 output arrays were given; no result was written"),
    ("fewer arrays than two outputs", "two_outputs", lambda: [out_f32()], [0],
     "the model has 2 outputs but 1 output arrays were given; only output 0 was written into its array"),
    # A model with host layers puts each output in storage of its own (of 4 dimensions).
    ("host layers", "offload", lambda: [out_f32()], [],
     "output 0 of shape (1, 4, 8, 64) cannot be written into the given array of shape (4, 8, 64); "
     "no result was written"),
    ("host layers, the output's shape", "offload", lambda: [np.zeros((1,) + ECHO_SHAPE, np.float32)], [],
     "output 0 was not written into the given array of shape (1, 4, 8, 64): the model gives it in storage "
     "of its own; no result was written"),
]


def test_in_out_forms_write_what_lands_and_refuse_what_does_not(echo, containers):
    x = echo_input(8)
    accs = [vekton.Accelerator(), vekton.Accelerator()]  # one device per model: each takes the same cores
    models = {"echo": echo, "offload": launched(containers / "offload.kvf", accs[0]),
              "two_outputs": launched(containers / "two_outputs.kvf", accs[1])}
    for name, model, make, written, refusal in LANDING:
        outs = make()
        before = [o.copy() for o in outs]
        if refusal is None:
            assert models[model].infer([x], outs) is None, name
        else:
            with pytest.raises(ValueError) as info:
                models[model].infer([x], outs)
            assert str(info.value) == refusal, name
        for i, (o, b) in enumerate(zip(outs, before)):
            np.testing.assert_array_equal(o, echo_expected(x) if i in written else b, err_msg=name)


def test_arrays_that_cannot_be_views_are_refused_before_anything_runs(echo):
    x = echo_input(9)
    read_only = x.copy()
    read_only.setflags(write=False)
    fortran = np.asfortranarray(x)
    strided = np.zeros((4, 8, 128), np.float32)[:, :, ::2]
    for bad, message in ((read_only, "array is not writeable"), (fortran, "C-contiguous"),
                         (strided, "C-contiguous")):
        out = out_f32()
        with pytest.raises(ValueError, match=message):
            echo.infer([bad])
        with pytest.raises(ValueError, match=message):
            echo.infer([bad], [out])
        with pytest.raises(ValueError, match=message):
            echo.infer([x], [bad])
        assert not out.any()


EMPTY_BATCH = [
    ("infer", lambda m: m.infer([np.zeros((0,) + ECHO_SHAPE, np.float32)]), "(0, 4, 8, 64)"),
    ("infer in/out", lambda m: m.infer([np.zeros((0,) + ECHO_SHAPE, np.int8)], [np.zeros(ECHO_SHAPE, np.int8)]),
     "(0, 4, 8, 64)"),
    ("infer_chw", lambda m: m.infer_chw([np.zeros((0, 64, 4, 8), np.float32)]), "(0, 64, 4, 8)"),
    ("infer_to_float", lambda m: m.infer_to_float([np.zeros((0,) + ECHO_SHAPE, np.int8)]), "(0, 4, 8, 64)"),
    ("infer_async", lambda m: m.infer_async([np.zeros((0,) + ECHO_SHAPE, np.float32)]), "(0, 4, 8, 64)"),
]


def test_an_empty_batch_is_an_invalid_shape(echo, logs):
    for name, call, shape in EMPTY_BATCH:
        with pytest.raises(vekton.VektonError, match="^Model_ShapeMismatched occurred."):
            call(echo)
        assert logs.take() == [("E", "Input shape [" + shape + "] is invalid.")], name
    with pytest.raises(vekton.VektonError, match="^Model_ShapeMismatched occurred."):
        echo.infer_buffer([[]], [[]], [], 0)
    assert logs.take() == [("E", "inferBuffer needs a batch of at least one buffer per input list; "
                                 "input list 0 holds none.")]


def test_blocking_inference_releases_the_interpreter_lock(containers, slow_device):
    acc = vekton.Accelerator()
    model = launched(containers / "echo.kvf", acc)
    with Ticker() as ticker:
        moved, result = ticker.advance_during(lambda: model.infer([F32]))
        assert moved > 0 and len(result) == 1
        out = out_f32()
        moved, _ = ticker.advance_during(lambda: model.infer([F32], [out]))
        assert moved > 0 and out.any()


def test_reposition_through_lent_buffers(echo):
    x = echo_input(10)
    buffers = echo.acquire_input_buffer([])
    assert echo.reposition_inputs([x], buffers) is None
    y = out_f32()
    # The echo's input and output share one layout: the same buffer reads back.
    assert echo.reposition_outputs(output_buf=buffers, output=[y]) is None
    np.testing.assert_array_equal(y, echo_expected(x))
    z = out_f32()
    echo.reposition_outputs(buffers, [z], seqlens=[])
    np.testing.assert_array_equal(z, y)

    outputs = echo.acquire_output_buffer([])
    echo.infer_buffer(buffers, outputs, [], 0)
    w = out_f32()
    echo.reposition_outputs(outputs, [w])
    np.testing.assert_array_equal(w, echo_expected(x))
    echo.infer_buffer([buffers], [outputs], [list((1,) + ECHO_SHAPE)], 0)
    echo.release_buffer(outputs)
    echo.release_buffer(buffers)


def test_reposition_refusals_touch_nothing(echo):
    size = int(np.prod(ECHO_SHAPE))
    buffers = echo.acquire_input_buffer([])
    pattern = np.arange(size, dtype=np.int64).astype(np.int8)
    buffers[0].set_buffer(pattern)

    def unchanged():
        y = out_f32()
        echo.reposition_outputs(buffers, [y])
        return np.array_equal(y.ravel(), pattern.astype(np.float32) * SCALE)

    assert unchanged()
    read_only = echo_input(11)
    read_only.setflags(write=False)
    stranger = vekton.Buffer()
    stranger.size = buffers[0].size
    grown = echo.acquire_input_buffer([])
    grown[0].size += 1
    refused = [
        (ValueError, lambda: echo.reposition_inputs([echo_input(11).ravel()[:100]], buffers)),
        (ValueError, lambda: echo.reposition_inputs([read_only], buffers)),
        (ValueError, lambda: echo.reposition_inputs([np.asfortranarray(echo_input(11))], buffers)),
        (ValueError, lambda: echo.reposition_inputs([echo_input(11)], [stranger])),
        (ValueError, lambda: echo.reposition_inputs([echo_input(11)], grown)),
        (vekton.VektonError, lambda: echo.reposition_inputs([echo_input(11)], buffers, [[1, -1, 1]])),
        (TypeError, lambda: echo.reposition_inputs([echo_input(11).astype(np.float64)], buffers)),
        (TypeError, lambda: echo.reposition_inputs([echo_input(11).tolist()], buffers)),
        (TypeError, lambda: echo.reposition_inputs(inputs=[echo_input(11)], input_buf=buffers)),
        (vekton.VektonError, lambda: echo.reposition_inputs([echo_input(11)] * 2, buffers)),
        (ValueError, lambda: echo.reposition_outputs(buffers, [np.zeros(100, np.float32)])),
        (ValueError, lambda: echo.reposition_outputs([stranger], [out_f32()])),
    ]
    for error, call in refused:
        with pytest.raises(error):
            call()
        assert unchanged()
    for lists in (([stranger], buffers), (buffers, [stranger]), ([[stranger]], [buffers])):
        with pytest.raises(ValueError):
            echo.infer_buffer(*lists, [], 0)
    echo.release_buffer(grown)
    echo.release_buffer(buffers)
    # Released buffers are no longer the model's to use.
    with pytest.raises(ValueError):
        echo.reposition_inputs([echo_input(11)], buffers)


def test_reposition_through_a_variant_handle(containers, acc):
    model = launched(containers / "variants.kvf", acc)
    handle = model.get_model_variant_handle(1)
    x = echo_input(12, (2, 8, 64))
    buffers = handle.acquire_input_buffer([])
    handle.reposition_inputs(input=[x], input_buf=buffers)
    y = np.zeros((2, 8, 64), np.float32)
    handle.reposition_outputs(buffers, [y])
    np.testing.assert_array_equal(y, echo_expected(x))
    with pytest.raises(ValueError):
        handle.reposition_inputs([np.zeros(2 * 8 * 64 - 1, np.float32)], buffers)
    # Buffers of another model are not this model's.
    other_acc = vekton.Accelerator()
    other = launched(containers / "echo.kvf", other_acc)
    foreign = other.acquire_input_buffer([])
    with pytest.raises(ValueError):
        handle.reposition_inputs([x], foreign)
    handle.release_buffer(buffers)
