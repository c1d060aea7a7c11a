"""Calls that work in lent buffers without the interpreter lock (the conversions and buffer
inference) hold those buffers, and a release waits for them: which calls a release waits for, and
which calls a release refuses. Each order of events is arranged by taking turns (model_support.Turns):
a call is under way, then a release starts, then another call starts. The calls waited for last
far longer than the turns taken meanwhile: a run on the slow device about 200 ms, a conversion of
the deep container's 32 MiB 8 ms or more, against about 0.2 ms for a turn (0.5 ms at the 99th
percentile)."""

import numpy as np
import pytest

import vekton
from model_support import ECHO_SHAPE, SCALE, Turns, containers, launched, slow_device  # noqa: F401

DEEP_SHAPE = (65536,) + ECHO_SHAPE[1:]
NOT_LENT = "Buffer 0 is not memory that this model lends out"


@pytest.fixture
def acc(slow_device):
    return vekton.Accelerator()


@pytest.fixture(scope="module")
def deep(containers):
    """The deep container launched on a slow simulated device, for the tests of this module (it
    takes a while to create); each test gives back every buffer it takes."""
    with pytest.MonkeyPatch.context() as env:
        env.setenv("VEKTON_SIMULATED_DEVICE", "1")
        env.setenv("VEKTON_SIMULATED_LATENCY_US", "200000")
        acc = vekton.Accelerator()
    model = launched(containers / "deep.kvf", acc)
    yield model
    model.dispose()


def owner_of(model, through):
    """The object a test releases through: the model, or a handle of its variant."""
    return model if through == "model" else model.get_model_variant_handle(0)


class Lent:
    """Buffers that a model lends out, inputs `i`, `i2` and outputs `o`, `o2` (one list each), and
    arrays `x` and `y` of the model's shape to convert from and into."""

    def __init__(self, model, shape):
        self.i, self.i2 = model.acquire_input_buffer([]), model.acquire_input_buffer([])
        self.o, self.o2 = model.acquire_output_buffer([]), model.acquire_output_buffer([])
        self.x, self.y = np.ones(shape, np.float32), np.zeros(shape, np.float32)

    def give_back(self, model, *names):
        """Releases the lists named (a model that still lends buffers waits for them as it ends)."""
        model.release_buffer([b for name in names for b in getattr(self, name)])


# A call in the buffers `lent.i` (a write into them) or `lent.o` (a read out of them, or a run
# that writes its outputs there), through `owner` where it has the member; and the name of the
# buffers it works in.
def write(owner, model, lent):
    owner.reposition_inputs([lent.x], lent.i)


def read(owner, model, lent):
    owner.reposition_outputs(lent.o, [lent.y])


def infer_buffer(owner, model, lent):
    model.infer_buffer(lent.i2, lent.o, [], 0)


CALLS = {"write": (write, "i"), "read": (read, "o"), "infer_buffer": (infer_buffer, "o")}


@pytest.mark.parametrize("through", ["model", "handle"])
@pytest.mark.parametrize("kind", CALLS)
def test_a_release_of_a_list_waits_for_a_call_in_any_of_its_buffers(deep, kind, through):
    model = deep
    owner = owner_of(model, through)
    call, name = CALLS[kind]
    lent = Lent(model, DEEP_SHAPE)
    # The call works in the second buffer of the released list; nothing works in the first.
    released = (lent.i2 if name == "i" else lent.o2) + getattr(lent, name)
    with Turns() as turns:
        running = turns.take(lambda: call(owner, model, lent))
        release = turns.take(lambda: owner.release_buffer(released))
        assert not release.ended, "the release gave its buffers back while a call worked in one of them"
    assert running.error is None and release.error is None
    lent.give_back(model, *(["o", "o2"] if name == "i" else ["i", "i2"]))


@pytest.mark.parametrize("form", ["flat", "nested"])
@pytest.mark.parametrize("released", ["input", "output 0", "output 1"])
def test_buffer_inference_holds_every_buffer_of_its_lists(containers, acc, released, form):
    model = launched(containers / "two_outputs.kvf", acc)
    i, o = model.acquire_input_buffer([]), model.acquire_output_buffer([])
    assert len(o) == 2
    part = {"input": i, "output 0": o[:1], "output 1": o[1:]}[released]
    args = (i, o) if form == "flat" else ([[b] for b in i], [[b] for b in o])
    with Turns() as turns:
        run = turns.take(lambda: model.infer_buffer(*args, [], 0))
        release = turns.take(lambda: model.release_buffer(part))
        assert not release.ended, "the release of the %s gave it back during the run" % released
    assert run.error is None and release.error is None
    model.release_buffer([b for b in i + o if all(b is not p for p in part)])


@pytest.mark.parametrize("through", ["model", "handle"])
@pytest.mark.parametrize("kind", CALLS)
def test_a_call_on_a_buffer_being_given_back_waits_and_is_refused(containers, acc, kind, through):
    # A run holds i and o. A release of one of them waits for it; a call in that buffer starts
    # meanwhile and waits for the release. As soon as the release has given the buffer back, the
    # releasing thread takes the same memory again and fills it, before the waiting call can
    # check again: the call is refused all the same, and the new holder's bytes stay.
    model = launched(containers / "echo.kvf", acc)
    owner = owner_of(model, through)
    call, name = CALLS[kind]
    lent = Lent(model, ECHO_SHAPE)
    contested = getattr(lent, name)
    acquire = owner.acquire_input_buffer if name == "i" else owner.acquire_output_buffer
    marker = np.full(contested[0].size, 77, np.int8)

    def release_and_take_again():
        owner.release_buffer(contested)
        again = acquire([])
        again[0].set_buffer(marker)
        contested[0].set_buffer(marker)  # accepted: the memory given back is lent out again
        return again

    with Turns() as turns:
        run = turns.take(lambda: model.infer_buffer(lent.i, lent.o, [], 0))
        release = turns.take(release_and_take_again)
        assert not release.ended, "the release did not wait for the run"
        later = turns.take(lambda: call(owner, model, lent))
        assert not later.ended, "the call did not wait for the release of its buffer"
    assert run.error is None and release.error is None
    assert isinstance(later.error, ValueError) and str(later.error) == NOT_LENT, later.error
    y = np.zeros(ECHO_SHAPE, np.float32)
    model.reposition_outputs(release.result, [y])
    assert np.all(y == np.float32(77 * SCALE)), "the new holder's buffer was written into"
    model.release_buffer(release.result)
    lent.give_back(model, *[n for n in ("i", "i2", "o", "o2") if n != name])
