import pytest

import vekton

C, K = vekton.Cluster, vekton.Core
# The simulated device lists the chip description's cores: per cluster the four local cores
# and the global core.
SIMULATED_CORES = [(c, k) for c in (C.Cluster0, C.Cluster1)
                   for k in (K.Core0, K.Core1, K.Core2, K.Core3, K.GlobalCore)]
DOC_LINE = ("Please visit https://docs.norvalis.dev/vekton/v0.30/doxygen/html_en/group__CPPAPI.html "
            "for more details.")


@pytest.fixture
def simulated(monkeypatch):
    monkeypatch.setenv("VEKTON_SIMULATED_DEVICE", "1")
    monkeypatch.setenv("VEKTON_SIMULATED_LATENCY_US", "0")


@pytest.fixture
def no_device(monkeypatch):
    monkeypatch.delenv("VEKTON_SIMULATED_DEVICE", raising=False)


@pytest.mark.parametrize("args", [(), (0,), (3,), (-1,)])
def test_without_a_device_the_constructor_raises_the_status(no_device, logs, args):
    with pytest.raises(vekton.VektonError) as info:
        vekton.Accelerator(*args)
    e = info.value
    assert isinstance(e, RuntimeError) and type(e) is vekton.VektonError
    assert e.args == (str(e),)
    assert str(e).split("\n") == ["Driver_NotInitialized occurred.", DOC_LINE]
    assert not any("status" in a or "code" in a for a in dir(e) if not a.startswith("__"))
    assert ("E", "Accelerator not created.") in logs.take()


def pairs(cores):
    assert all(type(c) is vekton.CoreId for c in cores)
    return [(c.cluster, c.core) for c in cores]


def test_simulated_device_lists_its_cores_in_device_order(simulated):
    default, first = vekton.Accelerator(), vekton.Accelerator(0)
    cores = default.get_available_cores()
    assert type(cores) is list and pairs(cores) == SIMULATED_CORES
    assert pairs(first.get_available_cores()) == SIMULATED_CORES
    # The list holds copies.
    cores[0].core = K.Error
    del cores[1:]
    assert pairs(default.get_available_cores()) == SIMULATED_CORES


@pytest.mark.parametrize("call", [
    lambda: vekton.Accelerator(2**31),
    lambda: vekton.Accelerator(-(2**31) - 1),
    lambda: vekton.Accelerator(0.0),
    lambda: vekton.Accelerator("0"),
    lambda: vekton.Accelerator(None),
    lambda: vekton.Accelerator(0, 1),
    lambda: vekton.Accelerator(dev_no=0),
])
def test_arguments_that_match_no_overload(simulated, logs, call):
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        call()
    assert logs.take() == []


def test_get_available_cores_takes_no_argument(simulated):
    acc = vekton.Accelerator()
    with pytest.raises(TypeError):
        acc.get_available_cores(0)
    assert vekton.Accelerator.get_available_cores.__doc__.strip() == (
        "get_available_cores(self: vekton.Accelerator) -> list[vekton.CoreId]")
