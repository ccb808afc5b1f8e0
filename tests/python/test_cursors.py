import math

import pytest

import quarvelle

Bound = quarvelle.PropertyRangeBound
Cursor = quarvelle.PropertyRangeCursor
DOMAIN_ERROR = "Invalid range value type annotation '{}'. Must be 'int', 'uint', or 'float'."


class Index:
    def __init__(self, n):
        self.n = n

    def __index__(self):
        return self.n


@pytest.mark.parametrize("value, domain, stored", [
    (5, "int", 5),
    (-(2**63), "int", -(2**63)),
    (Index(7), "int", 7),
    (2**64 - 1, "uint", 2**64 - 1),
    (Index(3), "uint", 3),
    (5, "float", 5.0),
    (2.5, "float", 2.5),
    (Index(4), "float", 4.0),
])
def test_values_are_stored_in_the_domain_kind(value, domain, stored):
    for obj in (Bound(value, domain=domain), Cursor(value, 1, domain=domain)):
        assert obj.value == stored and type(obj.value) is type(stored)
        assert obj.domain == domain


def test_bound_text_and_attributes():
    b = Bound(5, domain="int")
    assert b.inclusive is True
    assert repr(b) == str(b) == "PropertyRangeBound(value=5, inclusive=true, domain='int')"
    f = Bound(5, domain="float", inclusive=False)
    assert f.inclusive is False
    assert repr(f) == "PropertyRangeBound(value=5.0, inclusive=false, domain='float')"
    assert repr(Bound(1e20, domain="float")) == "PropertyRangeBound(value=1e+20, inclusive=true, domain='float')"
    assert repr(Bound(2**64 - 1, domain="uint")) == (
        "PropertyRangeBound(value=18446744073709551615, inclusive=true, domain='uint')")


def test_cursor_text_and_attributes():
    c = Cursor(2.5, 17, domain="float")
    assert (c.value, c.node_id, c.domain) == (2.5, 17, "float")
    assert repr(c) == str(c) == "PropertyRangeCursor(value=2.5, node_id=17, domain='float')"
    assert Cursor(value=-3, node_id=2**64 - 1, domain="int").node_id == 2**64 - 1


@pytest.mark.parametrize("obj", [Bound(1, domain="int"), Cursor(1, 1, domain="int")],
                         ids=["bound", "cursor"])
def test_attributes_are_read_only(obj):
    for name in ("value", "domain", "inclusive" if isinstance(obj, Bound) else "node_id"):
        with pytest.raises(AttributeError):
            setattr(obj, name, 1)


@pytest.mark.parametrize("make, error, message", [
    (lambda: Bound(True, domain="int"), TypeError, "property range values must be numeric, not bool"),
    (lambda: Bound(False, domain="float"), TypeError, "property range values must be numeric, not bool"),
    (lambda: Bound(1, domain="INT"), ValueError, DOMAIN_ERROR.format("INT")),
    (lambda: Bound(1, domain=""), ValueError, DOMAIN_ERROR.format("")),
    (lambda: Bound(float("nan"), domain="float"), ValueError, "property range float values must be finite"),
    (lambda: Bound(-math.inf, domain="float"), ValueError, "property range float values must be finite"),
    (lambda: Bound(1, domain=3), TypeError, "argument 'domain': 'int' object cannot be converted to 'str'"),
    (lambda: Bound(5, domain="int", inclusive=1), TypeError,
     "argument 'inclusive': 'int' object cannot be converted to 'bool'"),
    (lambda: Bound(5), TypeError,
     "PropertyRangeBound.__new__() missing 1 required keyword argument: 'domain'"),
    (lambda: Bound(5, "int"), TypeError,
     "PropertyRangeBound.__new__() takes 1 positional arguments but 2 were given"),
    (lambda: Cursor(1, domain="int"), TypeError,
     "PropertyRangeCursor.__new__() missing 1 required positional argument: 'node_id'"),
    (lambda: Cursor(1, "x", domain="int"), TypeError,
     "argument 'node_id': 'str' object cannot be interpreted as an integer"),
    (lambda: Cursor(True, 1, domain="uint"), TypeError, "property range values must be numeric, not bool"),
])
def test_constructor_errors(make, error, message):
    with pytest.raises(error) as info:
        make()
    assert type(info.value) is error
    assert str(info.value) == message


@pytest.mark.parametrize("value, domain, error", [
    (1.5, "int", TypeError),
    ("1", "int", TypeError),
    (None, "uint", TypeError),
    (2**63, "int", OverflowError),
    (-1, "uint", OverflowError),
    (2**64, "uint", OverflowError),
    ("1.5", "float", TypeError),
    (10**400, "float", OverflowError),
])
def test_interpreter_conversion_errors_pass_unwrapped(value, domain, error):
    with pytest.raises(error) as info:
        Bound(value, domain=domain)
    assert type(info.value) is error and not str(info.value).startswith("argument")


def test_checks_run_in_parameter_then_domain_then_value_order():
    # a bad domain is reported even though the value is bad too
    with pytest.raises(ValueError, match="annotation 'x'"):
        Bound(True, domain="x")
    with pytest.raises(TypeError, match="^argument 'inclusive'"):
        Bound(True, inclusive=0, domain="x")
    # the node id is converted before the domain is looked at
    with pytest.raises(OverflowError):
        Cursor(2.5, -1, domain="nope")
