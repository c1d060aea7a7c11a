"""NDArrayFloat / NDArrayInt8 (buffer protocol, indexing) and FutureFloat / FutureInt8."""

import gc

import numpy as np
import pytest

import vekton
from model_support import (ECHO_SHAPE, Ticker, bounded, containers, echo_expected, echo_input,  # noqa: F401
                           launched, simulated, slow_device)


def async_config():
    config = vekton.ModelConfig()
    config.set_async_pipeline_enabled(True)
    return config


@pytest.mark.parametrize("cls", [vekton.NDArrayFloat, vekton.NDArrayInt8])
def test_ndarrays_have_no_constructor(cls):
    with pytest.raises(TypeError):
        cls()


@pytest.mark.parametrize("cls", [vekton.FutureFloat, vekton.FutureInt8])
def test_an_empty_future_is_not_valid(cls, logs):
    future = cls()
    assert future.wait_for(100) is False
    assert future.wait_for(0) is False
    with pytest.raises(vekton.VektonError, match="^Future_NotValid occurred."):
        future.get()
    for bad in (1.5, None, 2**63):
        with pytest.raises(TypeError):
            future.wait_for(bad)
    with pytest.raises(TypeError):
        future.wait_for(timeout=1)
    texts = [t for _, t in logs.take()]
    assert "`Future::get` was called with an invalid future." in texts
    del future  # an invalid future is dropped without waiting


def test_results_export_their_memory_without_a_copy(containers, simulated):
    acc = vekton.Accelerator()
    model = launched(containers / "echo.kvf", acc)
    x = echo_input(1)
    [result] = model.infer([x])
    assert type(result) is vekton.NDArrayFloat
    view = np.asarray(result)
    assert view.dtype == np.float32 and view.flags.writeable and view.flags.c_contiguous
    np.testing.assert_array_equal(view.reshape(ECHO_SHAPE), echo_expected(x))
    assert len(result) == x.size  # every element, not the first extent
    memory = memoryview(result)
    assert (memory.format, memory.itemsize, memory.ndim, memory.readonly) == ("f", 4, view.ndim, False)
    assert memory.strides == view.strides == tuple(4 * int(np.prod(view.shape[i + 1:])) for i in range(view.ndim))

    # Writes through the NumPy view are what indexing reads; np.array copies.
    copy = np.array(result)
    view.flat[5] = 42.5
    assert result[5] == 42.5 and copy.flat[5] != 42.5
    assert np.asarray(result).ctypes.data == view.ctypes.data
    # The storage outlives the NDArray object while a view holds it.
    del result, memory
    gc.collect()
    assert view.flat[5] == 42.5

    [result] = model.infer([x])
    for bad in (-1, 2.0, "0", None):
        with pytest.raises(TypeError):
            result[bad]
    for bad in (x.size, 2**64 - 1):
        with pytest.raises(IndexError):
            result[bad]
    assert list(result) == list(np.asarray(result).ravel())  # iteration ends at the last element


def test_int8_results(containers, simulated):
    acc = vekton.Accelerator()
    model = launched(containers / "echo.kvf", acc)
    x = np.full(ECHO_SHAPE, -1, np.int8)
    x[0, 0, :4] = [127, -128, 0, 5]
    [result] = model.infer([x])
    assert type(result) is vekton.NDArrayInt8
    assert (result[0], result[1], result[2], result[3], result[4]) == (127, -128, 0, 5, -1)
    view = np.asarray(result)
    assert view.dtype == np.int8 and memoryview(result).format == "b"
    np.testing.assert_array_equal(view.reshape(ECHO_SHAPE), x)


def test_future_get_once(containers, simulated):
    acc = vekton.Accelerator()
    model = launched(containers / "echo.kvf", acc, async_config())
    x = echo_input(2)
    future = model.infer_async([x])
    assert type(future) is vekton.FutureFloat
    assert future.wait_for(5000) is True
    assert future.wait_for(1) is True  # waiting leaves the future valid
    [result] = future.get()
    np.testing.assert_array_equal(np.asarray(result).reshape(ECHO_SHAPE), echo_expected(x))
    with pytest.raises(vekton.VektonError, match="^Future_NotValid occurred."):
        future.get()
    assert future.wait_for(10) is False

    [result] = bounded("an int8 inference's future", model.infer_async([np.zeros(ECHO_SHAPE, np.int8)]).get)
    assert type(result) is vekton.NDArrayInt8


def test_waits_release_the_interpreter_lock(containers, slow_device):
    acc = vekton.Accelerator()
    model = launched(containers / "echo.kvf", acc, async_config())
    with Ticker() as ticker:
        future = model.infer_async([echo_input(3)])
        held, ready = ticker.advance_during(lambda: future.wait_for(0))
        assert held == 0 and ready is False
        held, ready = ticker.advance_during(lambda: future.wait_for(-5))
        assert held == 0 and ready is False
        moved, _ = ticker.advance_during(lambda: future.wait_for(100))
        assert moved > 0
        moved, outputs = ticker.advance_during(future.get)
        assert moved > 0 and len(outputs) == 1


def test_futures_keep_inputs_and_model(containers, simulated):
    acc = vekton.Accelerator()
    model = launched(containers / "echo.kvf", acc, async_config())
    x = echo_input(4)
    expected = echo_expected(x)
    futures = [model.infer_async([x.copy()]),
               model.infer_async([x.astype(np.float64)]),  # converted to a float32 temporary
               model.infer_async([x.tolist()])]
    del x, model
    gc.collect()
    for future in futures:
        [result] = bounded("the future of an inference whose inputs were dropped", future.get)
        np.testing.assert_array_equal(np.asarray(result).reshape(ECHO_SHAPE), expected)
