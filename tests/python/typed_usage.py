"""The module's documented calls, typed.

`mypy --strict` checks them against the package's stubs (scripts/test), and test_typed_usage.py
runs them on the simulated device, so the stubs and the module agree on every call here.

    typed_usage.py <echo.kvf>    (the echo model: one 4 x 8 x 64 input, returned as it came, int8 on the device)
"""

import sys

import numpy as np
import numpy.typing as npt

import vekton

SHAPE = (4, 8, 64)


def open_model(path: str) -> tuple[vekton.Accelerator, vekton.Model]:
    """A launched model and its Accelerator, which the caller holds while it uses the model."""
    accelerator = vekton.Accelerator()
    config = vekton.ModelConfig()
    config.set_async_pipeline_enabled(True)
    model = vekton.Model(path, config)
    model.launch(accelerator)
    return accelerator, model


def check(what: str, got: npt.ArrayLike, expected: npt.NDArray[np.float32]) -> None:
    if not np.array_equal(np.asarray(got).reshape(expected.shape), expected):
        raise AssertionError(what + ": the outputs differ from the inputs")


def run(path: str) -> None:
    accelerator, model = open_model(path)
    cores: list[vekton.CoreId] = model.target_cores
    assert model.get_model_input_shape() == [SHAPE] and cores
    # Values on the int8 grid of the input scale (int8 = value x scale) come back unchanged.
    scale = np.float32(model.get_input_scale()[0].scale)
    x = (np.arange(np.prod(SHAPE)) % 256 - 128).astype(np.float32).reshape(SHAPE) / scale

    # Returning forms: a list of NDArrayFloat / NDArrayInt8, read through the buffer protocol.
    outputs: list[vekton.NDArrayFloat] = model.infer([x])
    check("infer", outputs[0], x)
    check("infer by keyword", model.infer(arr=(x,), cache_size=0)[0], x)
    q = np.arange(np.prod(SHAPE), dtype=np.int64).astype(np.int8).reshape(SHAPE)
    quantised: list[vekton.NDArrayInt8] = model.infer([q])
    check("int8 infer", quantised[0], q.astype(np.float32))
    check("infer_to_float", model.infer_to_float([q])[0], q.astype(np.float32) / scale)

    # In/out forms: the outputs are written into the given arrays.
    out = np.zeros(SHAPE, np.float32)
    model.infer([x], [out])
    check("in/out infer", out, x)
    out[...] = 0
    model.infer([x], out=[out], cache_size=0)
    check("in/out infer with keywords", out, x)

    # Asynchronous inference; other arrays than float32 or int8 are converted to float32.
    future: vekton.FutureFloat = model.infer_async([x])
    future.wait_for(10_000)
    check("infer_async", future.get()[0], x)
    check("infer_async of float64", model.infer_async([x.astype(np.float64)]).get()[0], x)
    future8: vekton.FutureInt8 = model.infer_async([q])
    check("int8 infer_async", future8.get()[0], q.astype(np.float32))

    # The model's own buffers in NPU layout.
    inputs = model.acquire_input_buffer([])
    results = model.acquire_output_buffer([])
    model.reposition_inputs([x], inputs)
    model.infer_buffer(inputs, results, [], 0)
    # Any sequence is a list argument; a NumPy array of numbers is a list of numbers.
    model.release_buffer(model.acquire_input_buffer([range(1, 4)]))
    model.release_buffer(model.acquire_output_buffer(np.zeros((0, 3), np.int64)))
    out[...] = 0
    model.reposition_outputs(output_buf=results, output=[out], seqlens=[])
    check("infer_buffer", out, x)
    model.release_buffer(results)
    model.release_buffer(inputs)

    model.dispose()
    try:
        model.infer([x])
    except vekton.VektonError as e:
        assert str(e).splitlines()[0] == "Model_NotLaunched occurred."
    else:
        raise AssertionError("infer after dispose did not raise")
    assert accelerator.get_available_cores()


if __name__ == "__main__":
    vekton.set_log_level(vekton.LogLevel.WARN)
    run(sys.argv[1])
    print("vekton", vekton.__version__, "on", vekton.version.__product__ + ": the typed calls ran")
