import copy
import pickle

import pytest

import vekton

# Every enumeration in registration order: members in order with their values, and the
# range of the integer it is stored in.
I32 = (-(2**31), 2**31 - 1)
ENUMS = [
    ("Cluster", [("Cluster0", 0x10000), ("Cluster1", 0x20000), ("Error", 0x7FFF0000)], I32),
    ("Core", [("Core0", 1), ("Core1", 2), ("Core2", 3), ("Core3", 4), ("All", 0xFFFC),
              ("GlobalCore", 0xFFFE), ("Error", 0xFFFF)], I32),
    ("CollaborationModel", [("Unified", 0), ("Separated", 1), ("Undefined", 2)], I32),
    ("CoreStatus", [("Vacant", 0), ("Ready", 1), ("Idle", 2), ("Running", 3)], I32),
    ("SchedulePolicy", [("FIFO", 0), ("LIFO", 1), ("ByPriority", 2), ("Undefined", 3)], I32),
    ("LatencySetPolicy", [("Auto", 0), ("Manual", 1)], I32),
    ("MaintenancePolicy", [("Maintain", 0), ("DropExpired", 1), ("Undefined", 2)], I32),
    ("InferenceResult", [("Successful", 0), ("Expired", 1), ("Unexpected", 2)], I32),
    ("CoreAllocationPolicy", [("Auto", 0), ("Manual", 1)], I32),
    ("CoreMode", [("Single", 0), ("Multi", 1), ("Global", 2), ("Global4", 3), ("Global8", 4),
                  ("Error", 15)], (0, 255)),
    ("LogLevel", [("DEBUG", 1), ("INFO", 2), ("WARN", 3), ("ERR", 4), ("FATAL", 5), ("OFF", 6)],
     (-128, 127)),
    ("CacheType", [("Default", 0), ("Batch", 1), ("Error", 15)], (0, 255)),
]
IDS = [e[0] for e in ENUMS]


def test_module_registers_exactly_these_enumerations_in_order():
    enums = [k for k, v in vars(vekton).items() if isinstance(v, type) and hasattr(v, "__members__")]
    assert enums == IDS


@pytest.mark.parametrize("name,members,bounds", ENUMS, ids=IDS)
def test_enumeration(name, members, bounds):
    cls = getattr(vekton, name)
    assert list(cls.__members__) == [m for m, _ in members]
    assert cls.__doc__ == "Members:" + "".join("\n\n  " + m for m, _ in members)
    for member_name, value in members:
        member = getattr(cls, member_name)
        assert cls.__members__[member_name] is member
        assert (member.value, int(member), member.__index__(), hash(member)) == (value,) * 4
        assert member.name == member_name
        assert str(member) == f"{name}.{member_name}"
        assert repr(member) == f"<{name}.{member_name}: {value}>"
        assert cls(value) == member and not (cls(value) != member)
        # An integer is never equal to a member, nor is None.
        assert member != value and not (member == value) and member != None  # noqa: E711
        for copied in (pickle.loads(pickle.dumps(member)), copy.copy(member), copy.deepcopy(member)):
            assert type(copied) is cls and copied == member

    low, high = bounds
    unnamed = next(v for v in (7, 100, -1, 1000) if v not in {val for _, val in members} and low <= v <= high)
    odd = cls(unnamed)
    assert (odd.name, str(odd), repr(odd), odd.value) == ("???", f"{name}.???", f"<{name}.???: {unnamed}>", unnamed)
    assert cls(low).value == low and cls(high).value == high
    for bad in (low - 1, high + 1, 1.0, "1", None):
        with pytest.raises(TypeError):
            cls(bad)
    # Unpickling makes a blank object and hands it the state, under the same range rule.
    blank = cls.__new__(cls)
    with pytest.raises(TypeError):
        blank.__setstate__(high + 1)
    blank.__setstate__(high)
    assert blank.value == high
    # No ordering and no arithmetic.
    first = getattr(cls, members[0][0])
    for op in (lambda a: a < a, lambda a: a + 1, lambda a: a | a):
        with pytest.raises(TypeError):
            op(first)


def test_members_of_different_enumerations_never_compare_equal():
    by_value = {}
    for name, members, _ in ENUMS:
        for member_name, value in members:
            by_value.setdefault(value, []).append(getattr(getattr(vekton, name), member_name))
    pairs = [(a, b) for group in by_value.values() for a in group for b in group if a is not b]
    assert len(pairs) > 20
    for a, b in pairs:
        assert a != b and not (a == b)
    assert vekton.LatencySetPolicy.Auto != vekton.CoreAllocationPolicy.Auto


def test_member_names_are_not_module_attributes():
    for attr in ("Core0", "Cluster0", "Single", "WARN", "FIFO", "Error", "Auto"):
        assert not hasattr(vekton, attr)
    assert vekton.Core.Core0.value == 1
