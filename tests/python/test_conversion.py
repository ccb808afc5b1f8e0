import math

import pytest

import quarvelle
import quarvelle_testing

hooks = quarvelle_testing
NESTING_LIMIT = 1023  # the deepest level the log reader reads back; the props map is level 1


@pytest.mark.parametrize("value, debug", [
    (None, "Null"),
    (True, "Bool(true)"),
    (False, "Bool(false)"),
    (1, "Int(1)"),
    (0, "Int(0)"),
    (-1, "Int(-1)"),
    (1.0, "Float(1.0)"),
    (-9223372036854775808, "Int(-9223372036854775808)"),
    (9223372036854775807, "Int(9223372036854775807)"),
    ("x", 'String("x")'),
    (b"\x00\xff", "Bytes([0, 255])"),
    ([1, None], "Array([Int(1), Null])"),
])
def test_python_values_to_variants(value, debug):
    assert hooks.prop_debug(value) == debug


def test_integers_outside_int64_become_float_never_uint():
    assert hooks.prop_debug(2**63).startswith("Float(")
    assert hooks.prop_roundtrip(2**63) == 9223372036854775808.0
    assert type(hooks.prop_roundtrip(2**63)) is float
    assert type(hooks.prop_roundtrip(-(2**63) - 1)) is float
    with pytest.raises(TypeError) as info:
        hooks.prop_roundtrip(10**400)
    assert str(info.value) == "Unsupported property value type: int"


def test_index_and_float_protocols():
    class Index:
        def __index__(self):
            return 5

    class Floaty:
        def __float__(self):
            return 2.5

    class Broken:
        def __index__(self):
            raise RuntimeError("boom")

    assert hooks.prop_debug(Index()) == "Int(5)"
    assert hooks.prop_debug(Floaty()) == "Float(2.5)"
    with pytest.raises(TypeError, match="^Unsupported property value type: Broken$"):
        hooks.prop_roundtrip(Broken())


@pytest.mark.parametrize("value", [
    None, True, False, 0, -5, 2**63 - 1, 1.5, float("inf"), -float("inf"), "", "héllo", b"", b"\x00",
    [], {}, [1, [2, [3]]], {"k": {"n": [b"x", None, {"deep": 1.0}]}},
])
def test_round_trip_keeps_value_and_type(value):
    back = hooks.prop_roundtrip(value)
    assert back == value and type(back) is type(value)
    if isinstance(value, (list, dict)):
        assert back is not value


def test_nan_round_trips():
    assert math.isnan(hooks.prop_roundtrip(float("nan")))


@pytest.mark.parametrize("value, name", [
    ((1, 2), "tuple"), ({1}, "set"), (bytearray(b"x"), "bytearray"), (memoryview(b"x"), "memoryview"),
    ([1, (2,)], "tuple"), ({"k": [frozenset()]}, "frozenset"), (object(), "object"),
])
def test_unsupported_values(value, name):
    with pytest.raises(TypeError) as info:
        hooks.prop_roundtrip(value)
    assert str(info.value) == f"Unsupported property value type: {name}"


def test_lone_surrogate_str_is_unsupported():
    with pytest.raises(TypeError, match="^Unsupported property value type: str$"):
        hooks.prop_roundtrip("\ud800")


def test_subclasses_convert_as_their_base():
    class S(str):
        pass

    class L(list):
        pass

    class D(dict):
        pass

    assert hooks.prop_roundtrip(S("x")) == "x"
    assert hooks.prop_roundtrip(L([1])) == [1]
    assert hooks.prop_roundtrip(D(a=1)) == {"a": 1}


def test_keys_come_back_in_ascending_order():
    back = hooks.props_roundtrip({"b": 1, "a": {"d": 1, "c": 2}})
    assert list(back) == ["a", "b"] and list(back["a"]) == ["c", "d"]
    assert hooks.props_roundtrip(None) == {}


@pytest.mark.parametrize("props", [{1: "x"}, {"ok": {2.5: 1}}])
def test_non_str_keys_are_refused(props):
    bad = next(k for k in [*props, *props.get("ok", {})] if not isinstance(k, str))
    with pytest.raises(TypeError) as info:
        hooks.props_roundtrip(props)
    assert str(info.value) == f"'{type(bad).__name__}' object cannot be converted to 'str'"


def test_repr_text():
    assert hooks.prop_repr(5.0) == "5.0"
    assert hooks.prop_repr("x") == "'x'"


def nested_list(levels, leaf=None):
    value = leaf
    for _ in range(levels):
        value = [value]
    return value


class TestNesting:
    """A value is refused when a level beyond what the log reader reads back would be written."""

    def test_deepest_readable_value_is_accepted(self):
        # The props map is level 1, so a property value may hold limit - 1 containers.
        for leaf, containers in ((7, NESTING_LIMIT - 1), (b"x", NESTING_LIMIT - 2), ({}, NESTING_LIMIT - 2)):
            props = {"k": nested_list(containers, leaf)}
            assert hooks.core_accepts_props(props)
            back = hooks.props_roundtrip(props)["k"]
            for _ in range(containers):
                assert type(back) is list and len(back) == 1
                back = back[0]
            assert back == leaf

    @pytest.mark.parametrize("value", [
        nested_list(NESTING_LIMIT),
        nested_list(NESTING_LIMIT - 1, b"x"),  # a byte string counts one level
        nested_list(NESTING_LIMIT - 1, {}),
        nested_list(100_000),
    ], ids=["lists", "bytes", "dict", "very-deep"])
    def test_one_level_too_deep_is_refused(self, value):
        with pytest.raises(ValueError, match=f"limit of {NESTING_LIMIT} levels"):
            hooks.props_roundtrip({"k": value})

    def test_self_containing_values_are_refused(self):
        loop = []
        loop.append(loop)
        with pytest.raises(ValueError, match="nesting exceeds"):
            hooks.prop_roundtrip(loop)
        cycle = {}
        cycle["self"] = cycle
        with pytest.raises(ValueError, match="nesting exceeds"):
            hooks.props_roundtrip(cycle)
