"""Reposition extents whose element counts pass 2^32: the array checks take the whole count,
not one that wraps to what the array holds."""

import numpy as np
import pytest

import vekton
from model_support import ECHO_SHAPE, containers, echo_input, launched, simulated  # noqa: F401

ITEM = int(np.prod(ECHO_SHAPE))  # 2^11


@pytest.fixture
def echo(containers, simulated):  # noqa: F811
    return launched(containers / "echo.kvf", vekton.Accelerator())


# (extents, values the array must hold): 2^32 + 2^11 values are 2^11 in 32 bits, 2^32 are 0.
WIDE = [
    ([2**21 + 1, 1, 1], 2**32 + ITEM),
    ([1, 2**21, 1], 2**32),
    ([1, 65536, 65536], 2**43),
]


@pytest.mark.parametrize("extents,need", WIDE)
def test_reposition_counts_past_32_bits(echo, extents, need):
    buffers = echo.acquire_input_buffer([])
    try:
        with pytest.raises(ValueError, match=f"input array 0 holds {ITEM} values, fewer than the {need} "):
            echo.reposition_inputs([echo_input(3)], buffers, [extents])
        out = np.zeros(ECHO_SHAPE, np.float32)
        with pytest.raises(ValueError, match=f"output array 0 holds {ITEM} values, fewer than the {need} "):
            echo.reposition_outputs(buffers, [out], [extents])
        assert not out.any()
    finally:
        echo.release_buffer(buffers)
