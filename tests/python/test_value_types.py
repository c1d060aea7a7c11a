import numpy as np
import pytest

import vekton

U32 = 2**32 - 1
U64 = 2**64 - 1
BUFFER_INFO_FIELDS = [
    "original_height", "original_width", "original_channel",
    "reshaped_height", "reshaped_width", "reshaped_channel",
    "height", "width", "channel", "max_height", "max_width", "max_channel", "max_cache_size",
]


class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


def test_defaults():
    s = vekton.Scale()
    assert (s.scale_list, s.scale, s.is_uniform) == ([], 0.0, False)
    c = vekton.CoreId()
    assert (c.cluster, c.core) == (vekton.Cluster.Error, vekton.Core.Error)
    assert vekton.Buffer().size == 0
    info = vekton.BufferInfo()
    assert [getattr(info, f) for f in BUFFER_INFO_FIELDS] == [0] * 13
    assert (info.original_size(), info.reshaped_size(), info.size()) == (0, 0, 0)
    ci = vekton.CacheInfo()
    assert (ci.cache_type, ci.name, ci.layer_hash, ci.size, ci.num_batches) == (vekton.CacheType.Error, "", "", 0, 0)


# (object factory, attribute, assigned value, value read back or the exception raised)
CONVERSIONS = [
    (vekton.BufferInfo, "height", U32, U32),
    (vekton.BufferInfo, "height", U32 + 1, TypeError),
    (vekton.BufferInfo, "max_cache_size", -1, TypeError),
    (vekton.BufferInfo, "width", 2.0, TypeError),
    (vekton.BufferInfo, "width", Index(7), 7),
    (vekton.BufferInfo, "channel", np.uint16(9), 9),
    (vekton.BufferInfo, "channel", True, 1),
    (vekton.Buffer, "size", U64, U64),
    (vekton.Buffer, "size", U64 + 1, TypeError),
    (vekton.Buffer, "size", -1, TypeError),
    (vekton.CacheInfo, "num_batches", U64, U64),
    (vekton.CacheInfo, "size", "1", TypeError),
    (vekton.Scale, "scale", 0.1, 0.10000000149011612),
    (vekton.Scale, "scale", 2, 2.0),
    (vekton.Scale, "scale", "0.5", TypeError),
    (vekton.Scale, "scale_list", (0.1, 3), [0.10000000149011612, 3.0]),
    (vekton.Scale, "scale_list", "ab", TypeError),
    (vekton.Scale, "scale_list", [1.0, None], TypeError),
    (vekton.Scale, "is_uniform", None, False),
    (vekton.Scale, "is_uniform", np.bool_(True), True),
    (vekton.Scale, "is_uniform", 5, True),
    (vekton.CoreId, "cluster", vekton.Cluster.Cluster1, vekton.Cluster.Cluster1),
    (vekton.CoreId, "cluster", 65536, TypeError),
    (vekton.CoreId, "core", vekton.Cluster.Cluster0, TypeError),
    (vekton.CoreId, "core", None, TypeError),
    (vekton.CacheInfo, "cache_type", vekton.CacheType.Batch, vekton.CacheType.Batch),
    (vekton.CacheInfo, "cache_type", 1, TypeError),
    (vekton.CacheInfo, "name", "kv/é", "kv/é"),
    (vekton.CacheInfo, "layer_hash", b"0123", "0123"),
    (vekton.CacheInfo, "name", bytearray(b"ab"), "ab"),
]


@pytest.mark.parametrize("factory,attr,value,expected", CONVERSIONS,
                         ids=[f"{f.__name__}.{a}={v!r}" for f, a, v, _ in CONVERSIONS])
def test_field_conversion(factory, attr, value, expected):
    obj = factory()
    before = getattr(obj, attr)
    if isinstance(expected, type) and issubclass(expected, Exception):
        with pytest.raises(expected):
            setattr(obj, attr, value)
        assert getattr(obj, attr) == before
    else:
        setattr(obj, attr, value)
        got = getattr(obj, attr)
        assert got == expected and type(got) is type(expected)


def test_string_field_with_invalid_utf8_raises_on_read():
    ci = vekton.CacheInfo()
    ci.name = b"\xff\xfe"
    with pytest.raises(UnicodeDecodeError):
        ci.name


def test_lists_read_from_fields_are_copies():
    s = vekton.Scale()
    s.scale_list = [1.0]
    s.scale_list.append(2.0)
    assert s.scale_list == [1.0]


def test_enum_field_refers_to_its_owner():
    c = vekton.CoreId()
    c.cluster = vekton.Cluster.Cluster0
    cluster = c.cluster
    del c
    assert cluster == vekton.Cluster.Cluster0


@pytest.mark.parametrize("uniform,scale,values,index,expected", [
    (True, 0.5, [], 7, 0.5),
    (True, 0.5, [], -3, 0.5),
    (True, 0.5, [1.0], 2**31 - 1, 0.5),
    (False, 0.5, [0.25, 0.1], 0, 0.25),
    (False, 0.5, [0.25, 0.1], 1, 0.10000000149011612),
    (False, 0.5, [0.25, 0.1], 2, IndexError),
    (False, 0.5, [0.25, 0.1], -1, IndexError),
    (False, 0.5, [], 0, IndexError),
    (False, 0.5, [0.25], 2**31, TypeError),
    (False, 0.5, [0.25], 0.0, TypeError),
    (False, 0.5, [0.25], Index(0), 0.25),
])
def test_scale_lookup(uniform, scale, values, index, expected):
    s = vekton.Scale()
    s.is_uniform, s.scale, s.scale_list = uniform, scale, values
    if isinstance(expected, type):
        with pytest.raises(expected):
            s[index]
    else:
        assert s[index] == expected


def test_non_uniform_scale_iterates_over_its_list():
    s = vekton.Scale()
    s.scale_list = [1.0, 2.0, 3.0]
    assert list(s) == [1.0, 2.0, 3.0]


def core_id(cluster, core):
    c = vekton.CoreId()
    c.cluster, c.core = cluster, core
    return c


def test_core_id_comparison():
    C, K = vekton.Cluster, vekton.Core
    assert vekton.CoreId() == vekton.CoreId()
    assert core_id(C.Cluster0, K.Core3) < core_id(C.Cluster1, K.Core0)
    assert core_id(C.Cluster0, K.Core0) < core_id(C.Cluster0, K.Core1)
    assert core_id(C.Cluster0, K.Core3) < core_id(C.Cluster0, K.Error)
    assert core_id(C.Cluster1, K.Core0) > core_id(C.Cluster0, K.Core3)
    assert not (core_id(C.Cluster0, K.Core0) < core_id(C.Cluster0, K.Core0))
    assert core_id(C.Cluster0, K.Core0) != core_id(C.Cluster0, K.Core1)
    ids = [core_id(C.Error, K.Error), core_id(C.Cluster1, K.Core0), core_id(C.Cluster0, K.Core2),
           core_id(C.Cluster0, K.Core0)]
    assert [(i.cluster, i.core) for i in sorted(ids)] == [
        (C.Cluster0, K.Core0), (C.Cluster0, K.Core2), (C.Cluster1, K.Core0), (C.Error, K.Error)]
    assert (vekton.CoreId() == 5) is False
    for op in (lambda: vekton.CoreId() < 5, lambda: vekton.CoreId() <= vekton.CoreId(),
               lambda: hash(vekton.CoreId())):
        with pytest.raises(TypeError):
            op()


@pytest.mark.parametrize("fields,sizes,shapes", [
    ({}, (0, 0, 0), [(0, 0, 0)] * 6),
    ({"height": 2, "width": 3, "channel": 4}, (0, 0, 24), [(0, 0, 0)] * 4 + [(2, 3, 4), (4, 2, 3)]),
    ({"original_height": 5, "original_width": 6, "original_channel": 7,
      "reshaped_height": 1, "reshaped_width": 2, "reshaped_channel": 3},
     (210, 6, 0), [(5, 6, 7), (7, 5, 6), (1, 2, 3), (3, 1, 2), (0, 0, 0), (0, 0, 0)]),
    # Products wrap modulo 2**32.
    ({"height": 65536, "width": 65536, "channel": 1, "original_height": 65536,
      "original_width": 65537, "original_channel": 1, "reshaped_height": U32,
      "reshaped_width": U32, "reshaped_channel": U32},
     (65536, U32, 0), [(65536, 65537, 1), (1, 65536, 65537), (U32, U32, U32), (U32, U32, U32),
                       (65536, 65536, 1), (1, 65536, 65536)]),
])
def test_buffer_info_sizes_and_shapes(fields, sizes, shapes):
    info = vekton.BufferInfo()
    for k, v in fields.items():
        setattr(info, k, v)
    assert (info.original_size(), info.reshaped_size(), info.size()) == sizes
    got = [info.original_shape(), info.original_shape_chw(), info.reshaped_shape(),
           info.reshaped_shape_chw(), info.shape(), info.shape_chw()]
    assert got == shapes
    assert all(type(t) is tuple for t in got)


@pytest.mark.parametrize("arg", [
    np.zeros(0, np.int8), np.arange(4, dtype=np.float32), [1, 2, 3], np.zeros(8, np.int8)[::2],
    np.frombuffer(b"ab", np.int8),
])
def test_set_buffer_with_size_zero_copies_nothing(arg):
    assert vekton.Buffer().set_buffer(arg) is None


@pytest.mark.parametrize("arg,error", [
    (None, TypeError),
    ("text", TypeError),
    (np.zeros(8, np.int8), "holds 8 bytes, fewer than the buffer's size 16"),
    (np.zeros(32, np.int8)[::2], "not C-contiguous"),
    (np.zeros((4, 8), np.int8).T, "not C-contiguous"),
    (np.zeros(16, np.int8), "has no storage"),
    (np.zeros(64, np.float32), "has no storage"),
])
def test_set_buffer_refusals(arg, error):
    b = vekton.Buffer()
    b.size = 16
    if isinstance(error, type):
        with pytest.raises(error):
            b.set_buffer(arg)
    else:
        with pytest.raises(ValueError, match=error):
            b.set_buffer(arg)


def test_members_take_positional_arguments_only():
    with pytest.raises(TypeError):
        vekton.Buffer().set_buffer(arr=np.zeros(1, np.int8))
    s = vekton.Scale()
    s.is_uniform = True
    with pytest.raises(TypeError):
        s.__getitem__(i=0)
    with pytest.raises(TypeError):
        vekton.BufferInfo().size(1)
    with pytest.raises(TypeError):
        vekton.CoreId(vekton.Cluster.Cluster0)
    with pytest.raises(AttributeError):
        vekton.CoreId().extra = 1
