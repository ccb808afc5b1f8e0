"""Node and edge query requests: what the parser builds from a request dict, and how it refuses
malformed ones (exception type and exact message)."""

import math

import pytest

import quarvelle_testing

parse_node = quarvelle_testing.parse_node_query
parse_edge = quarvelle_testing.parse_edge_query

I64_MAX = 2**63 - 1
I64_MIN = -(2**63)
F32_MAX = 3.4028234663852886e38
F32_TINY = 1.401298464324817e-45  # the smallest positive subnormal 32-bit float

NODE_DEFAULTS = {"label_filter": None, "ids": [], "keys": [], "filter": None, "limit": None,
                 "after": None, "allow_full_scan": False}
EDGE_DEFAULTS = {"label": None, "ids": [], "from_ids": [], "to_ids": [], "endpoint_ids": [],
                 "filter": None, "limit": None, "after": None, "allow_full_scan": False}

EXISTS_A = {"property": "a", "exists": True}


class Index:
    """An integer through __index__ only."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


def node(**fields):
    return {**NODE_DEFAULTS, **fields}


def edge(**fields):
    return {**EDGE_DEFAULTS, **fields}


# --- Accepting the request object -------------------------------------------------------------


class DictWithToDict(dict):
    def to_dict(self):
        raise AssertionError("a dict is never asked for to_dict")


class ToDict:
    def __init__(self, result):
        self.result = result

    def to_dict(self):
        return self.result


class RaisingProperty:
    @property
    def to_dict(self):
        raise KeyError("inside to_dict")


@pytest.mark.parametrize("parse, kind", [(parse_node, "node"), (parse_edge, "edge")])
def test_request_object_forms(parse, kind):
    assert parse(DictWithToDict(limit=3))["limit"] == 3
    assert parse(ToDict({"limit": 4}))["limit"] == 4
    # The result of to_dict is parsed as a dict, not asked for to_dict again.
    assert parse(ToDict(DictWithToDict(limit=5)))["limit"] == 5
    with pytest.raises(KeyError, match="inside to_dict"):
        parse(RaisingProperty())
    for refused in (None, [("limit", 1)], "limit", object()):
        with pytest.raises(TypeError) as info:
            parse(refused)
        assert str(info.value) == f"{kind} query request must be a dict or expose to_dict()"
    with pytest.raises(TypeError, match="list"):
        parse(ToDict([("limit", 1)]))


def test_to_dict_errors_propagate_unchanged():
    class Failing:
        def to_dict(self):
            raise ZeroDivisionError("from to_dict")

    with pytest.raises(ZeroDivisionError, match="from to_dict"):
        parse_node(Failing())


# --- Accepted requests --------------------------------------------------------------------------


def test_node_query_fields():
    assert parse_node({}) == NODE_DEFAULTS
    none_everywhere = dict.fromkeys(
        ["limit", "after", "order_by", "label_filter", "ids", "keys", "filter", "allow_full_scan"])
    assert parse_node(none_everywhere) == NODE_DEFAULTS
    parsed = parse_node({
        "label_filter": {"labels": ("A", "B"), "mode": "any"},
        "ids": [5, 5, 1, Index(9)],
        "keys": ("k2", "k1"),
        "limit": Index(10),
        "after": 0,
        "order_by": "nodeIdAsc",
        "allow_full_scan": True,
        "filter": {"property": "age", "gt": 1, "lt": 5},
        "vectors": object(),  # unknown top-level keys are ignored
        "props": 1,
    })
    assert parsed == node(
        label_filter={"labels": ["A", "B"], "mode": "any"},
        ids=[5, 5, 1, 9],
        keys=["k2", "k1"],
        limit=10,
        after=0,
        allow_full_scan=True,
        filter=("range", "age", "Excluded(Int(1))", "Excluded(Int(5))"),
    )
    assert parse_node({"order_by": "node_id_asc", "limit": 0, "after": 2**64 - 1}) == node(
        after=2**64 - 1)
    assert parse_node({"label_filter": {"labels": [], "mode": None}})["label_filter"] == {
        "labels": [], "mode": "all"}


def test_edge_query_fields():
    assert parse_edge({}) == EDGE_DEFAULTS
    parsed = parse_edge({
        "label": "",
        "ids": [3, 3],
        "from_ids": [1],
        "to_ids": [2],
        "limit": 0,
        "after": 0,
        "allow_full_scan": False,
        # Node-only keys mean nothing to an edge query and are ignored, however malformed.
        "order_by": "descending",
        "keys": "k",
        "label_filter": 5,
    })
    assert parsed == edge(label="", ids=[3, 3], from_ids=[1], to_ids=[2], after=0)
    assert parse_edge({"endpoint_ids": [7], "label": "KNOWS", "limit": 2})["endpoint_ids"] == [7]


# --- Refused requests ---------------------------------------------------------------------------

# (parser, request, exception type, exact message; None where the text is the interpreter's)
REQUEST_ERRORS = [
    # The legacy label key is checked before anything else, even a malformed limit.
    (parse_node, {"label": None, "limit": True}, ValueError,
     "node query label is no longer supported; use label_filter"),
    (parse_node, {"limit": True}, TypeError, "node query limit must be an integer, not bool"),
    (parse_node, {"limit": -1}, OverflowError, None),
    (parse_node, {"limit": 2**64}, OverflowError, None),
    (parse_node, {"limit": 2.0}, TypeError, None),
    (parse_node, {"after": False}, TypeError, "node query after must be an integer, not bool"),
    (parse_node, {"order_by": "NODE_ID_ASC"}, ValueError,
     "Invalid order_by 'NODE_ID_ASC'. Must be 'node_id_asc'."),
    (parse_node, {"order_by": "node_id_desc"}, ValueError,
     "Invalid order_by 'node_id_desc'. Must be 'node_id_asc'."),
    (parse_node, {"order_by": 1}, TypeError, None),
    (parse_node, {"label_filter": ["A"]}, TypeError, "node query label_filter must be a dict"),
    (parse_node, {"label_filter": {"label": ["A"]}}, ValueError,
     "node query label_filter does not accept field 'label'"),
    (parse_node, {"label_filter": {"labels": None}}, ValueError,
     "node query label_filter requires labels"),
    (parse_node, {"label_filter": {"labels": "A"}}, TypeError,
     "node query label_filter labels must be a sequence of str, not str"),
    (parse_node, {"label_filter": {"labels": [1]}}, TypeError,
     "node query label_filter labels must be a sequence of str"),
    (parse_node, {"label_filter": {"labels": ["A"], "mode": "ANY"}}, ValueError,
     "node query label_filter mode must be 'any' or 'all', got 'ANY'"),
    (parse_node, {"ids": (1, 2)}, TypeError, None),
    (parse_node, {"ids": range(3)}, TypeError, None),
    (parse_node, {"ids": [1, False]}, TypeError, "node query ids[1] must be an integer, not bool"),
    (parse_node, {"ids": [1, -1]}, OverflowError, None),
    (parse_node, {"ids": [1.0]}, TypeError, None),
    (parse_node, {"keys": "k"}, TypeError, None),
    (parse_node, {"keys": ["a", 1]}, TypeError, None),
    (parse_node, {"keys": 5}, TypeError, None),
    # where and predicates are refused before the filter is read; where wins over predicates.
    (parse_node, {"where": None, "filter": []}, ValueError,
     "node query where is no longer supported; use filter"),
    (parse_node, {"predicates": None}, ValueError,
     "node query predicates are no longer supported; use filter"),
    (parse_node, {"predicates": 1, "where": 1}, ValueError,
     "node query where is no longer supported; use filter"),
    (parse_node, {"allow_full_scan": 1}, TypeError, None),
    (parse_node, {"filter": []}, TypeError, "node query filter must be a dict"),
    (parse_node, {"filter": ToDict(EXISTS_A)}, TypeError, "node query filter must be a dict"),
    (parse_node, {"filter": {}}, ValueError, "node query filter must not be an empty object"),
    (parse_edge, {"where": {}, "limit": True}, ValueError,
     "edge query where is no longer supported; use filter"),
    (parse_edge, {"predicates": [], "limit": True}, ValueError,
     "edge query predicates are no longer supported; use filter"),
    (parse_edge, {"limit": True}, TypeError, "edge query limit must be an integer, not bool"),
    (parse_edge, {"after": True}, TypeError, "edge query after must be an integer, not bool"),
    (parse_edge, {"label": 5}, TypeError, None),
    (parse_edge, {"ids": [True]}, TypeError, "edge query ids[0] must be an integer, not bool"),
    (parse_edge, {"from_ids": [1, True]}, TypeError,
     "edge query from_ids[1] must be an integer, not bool"),
    (parse_edge, {"to_ids": (1,)}, TypeError, None),
    (parse_edge, {"endpoint_ids": [-1]}, OverflowError, None),
    (parse_edge, {"allow_full_scan": "yes"}, TypeError, None),
    (parse_edge, {"filter": "x"}, TypeError, "edge query filter must be a dict"),
]


@pytest.mark.parametrize("parse, request_dict, error, message", REQUEST_ERRORS)
def test_request_errors(parse, request_dict, error, message):
    with pytest.raises(error) as info:
        parse(request_dict)
    assert type(info.value) is error
    if message is not None:
        assert str(info.value) == message


def test_lone_surrogate_text_is_the_interpreters_error():
    with pytest.raises(UnicodeEncodeError):
        parse_edge({"label": "\ud800"})
    with pytest.raises(UnicodeEncodeError):
        parse_node({"filter": {"property": "\ud800", "exists": True}})


# --- Filters ------------------------------------------------------------------------------------

# (side, filter, rendering of the parsed filter)
FILTERS = [
    ("node", {"property": "a", "eq": None}, ("eq", "a", "Null")),
    ("node", {"property": "a", "eq": True}, ("eq", "a", "Bool(true)")),
    ("node", {"property": "a", "eq": 1.5}, ("eq", "a", "Float(1.5)")),
    ("edge", {"property": "a", "eq": [1, "x"]}, ("eq", "a", 'Array([Int(1), String("x")])')),
    ("node", {"property": "a", "in": [1, 1, None]}, ("in", "a", ["Int(1)", "Int(1)", "Null"])),
    ("node", {"property": "a", "exists": True}, ("exists", "a")),
    ("edge", {"property": "a", "missing": True}, ("missing", "a")),
    ("node", {"property": "a", "gt": "m"}, ("range", "a", 'Excluded(String("m"))', None)),
    ("node", {"property": "a", "gte": None}, ("range", "a", "Included(Null)", None)),
    ("edge", {"property": "a", "lte": [1]}, ("range", "a", None, "Included(Array([Int(1)]))")),
    ("edge", {"property": "a", "gte": 1, "lt": 2.5},
     ("range", "a", "Included(Int(1))", "Excluded(Float(2.5))")),
    ("node", {"updated_at": {"gt": 10, "lt": 20}}, ("updated_at", 11, 19)),
    ("node", {"updated_at": {"gte": 10, "lte": 20}}, ("updated_at", 10, 20)),
    ("node", {"updated_at": {"lte": Index(-4)}}, ("updated_at", None, -4)),
    # An exclusive bound at the end of the i64 domain leaves nothing inside.
    ("node", {"updated_at": {"gt": I64_MAX}}, ("updated_at", I64_MAX, I64_MIN)),
    ("edge", {"updated_at": {"gt": I64_MAX, "lt": 5}}, ("updated_at", I64_MAX, I64_MIN)),
    ("edge", {"valid_from": {"gte": 0, "lt": I64_MIN}}, ("valid_from", I64_MAX, I64_MIN)),
    ("edge", {"valid_to": {"lt": I64_MAX, "gte": I64_MIN}}, ("valid_to", I64_MIN, I64_MAX - 1)),
    # Edge time windows ignore keys beside the bounds; the node window refuses them (below).
    ("edge", {"updated_at": {"gt": 5, "x": 1}}, ("updated_at", 6, None)),
    ("edge", {"valid_from": {"gte": 1, "note": None}}, ("valid_from", 1, None)),
    ("edge", {"valid_at": 5}, ("valid_at", 5)),
    ("edge", {"valid_at": I64_MIN}, ("valid_at", I64_MIN)),
    # Exclusive weight bounds become the neighbouring 32-bit float.
    ("edge", {"weight": {"gt": 0.5}}, ("weight", 0.5000000596046448, None)),
    ("edge", {"weight": {"lt": 0.5}}, ("weight", None, 0.4999999701976776)),
    ("edge", {"weight": {"gt": -2.0}}, ("weight", -1.9999998807907104, None)),
    ("edge", {"weight": {"gt": 0.0}}, ("weight", F32_TINY, None)),
    ("edge", {"weight": {"gt": -0.0}}, ("weight", F32_TINY, None)),
    ("edge", {"weight": {"lt": 0.0}}, ("weight", None, -F32_TINY)),
    ("edge", {"weight": {"gte": 0.0, "lte": 3}}, ("weight", 0.0, 3.0)),
    ("edge", {"weight": {"gte": 0.1}}, ("weight", 0.10000000149011612, None)),
    ("edge", {"weight": {"gt": F32_MAX, "lt": -F32_MAX}}, ("weight", math.inf, -math.inf)),
    ("edge", {"weight": {"lte": 1, "unit": "kg"}}, ("weight", None, 1.0)),
    # -1.0 is a real value, not the conversion's failure signal; __index__ alone is a number.
    ("edge", {"weight": {"gte": -1.0, "lte": Index(2)}}, ("weight", -1.0, 2.0)),
    ("node", {"and": [EXISTS_A, {"not": {"property": "b", "missing": True}}]},
     ("and", [("exists", "a"), ("not", ("missing", "b"))])),
    ("edge", {"or": [{"valid_at": 1}, {"and": [EXISTS_A]}]},
     ("or", [("valid_at", 1), ("and", [("exists", "a")])])),
    ("node", {"not": EXISTS_A}, ("not", ("exists", "a"))),
]


@pytest.mark.parametrize("side, filter_dict, rendering", FILTERS)
def test_filters(side, filter_dict, rendering):
    parse = parse_node if side == "node" else parse_edge
    assert parse({"filter": filter_dict})["filter"] == rendering


def test_in_values_keep_request_order_and_types():
    values = [3, 2**63, "x", b"\x00", None, {"k": 1}]
    parsed = parse_node({"filter": {"property": "a", "in": values}})["filter"]
    assert parsed[2][0] == "Int(3)"
    assert parsed[2][1].startswith("Float(")
    assert parsed[2][2:] == ['String("x")', "Bytes([0])", "Null", 'Map({"k": Int(1)})']


N = "node query filter"
E = "edge query filter"


class Key(str):
    """A str subclass as a filter key: found by lookup as its text is."""

# (side, filter, exception type, exact message; None where the text is the interpreter's)
FILTER_ERRORS = [
    # Selector count: edge-only selectors are no selectors of a node filter.
    ("node", {"weight": {"gt": 0}}, ValueError,
     f"{N} must contain exactly one boolean tag or leaf selector"),
    ("node", {"valid_at": 1}, ValueError,
     f"{N} must contain exactly one boolean tag or leaf selector"),
    ("node", {"and": [EXISTS_A], "or": [EXISTS_A]}, ValueError,
     f"{N} must contain exactly one boolean tag or leaf selector"),
    ("edge", {"property": "age", "eq": 1, "updated_at": {"gt": 0}}, ValueError,
     f"{E} must contain exactly one boolean tag or leaf selector"),
    ("edge", {"weight": None, "valid_at": None}, ValueError,
     f"{E} must contain exactly one boolean tag or leaf selector"),
    ("node", {"OR": [EXISTS_A]}, ValueError,
     f"{N} must contain exactly one boolean tag or leaf selector"),
    ("node", {"x": 1}, ValueError, f"{N} must contain exactly one boolean tag or leaf selector"),
    ("node", {Key("x"): 1}, ValueError, f"{N} must contain exactly one boolean tag or leaf selector"),
    ("edge", {Key("weight"): None, "valid_at": None}, ValueError,
     f"{E} must contain exactly one boolean tag or leaf selector"),
    # The uppercase check runs once a selector is there, before the selector's own checks.
    ("node", {"and": [EXISTS_A], "OR": [EXISTS_A]}, ValueError,
     f"{N} uses unsupported uppercase filter field 'OR'"),
    ("edge", {"property": "age", "Eq": 5}, ValueError,
     f"{E} uses unsupported uppercase filter field 'Eq'"),
    ("node", {"property": "", "Missing": True}, ValueError,
     f"{N} uses unsupported uppercase filter field 'Missing'"),
    ("node", {"property": "age", "EQ": 5}, ValueError,
     f"{N} property filter must specify exactly one operator family"),
    ("node", {"property": "a", "exists": True, 1: 2}, TypeError, None),
    # Boolean tags.
    ("node", {"and": [EXISTS_A], "x": 1}, ValueError, f"{N} does not accept field 'x'"),
    ("node", {"not": EXISTS_A, "x": None}, ValueError, f"{N} does not accept field 'x'"),
    ("node", {"and": []}, ValueError, f"{N} and must contain at least one child"),
    ("edge", {"or": []}, ValueError, f"{E} or must contain at least one child"),
    ("node", {"and": (EXISTS_A,)}, TypeError, None),
    ("node", {"or": None}, TypeError, None),
    ("node", {"and": [EXISTS_A, {"property": "", "eq": 1}]}, ValueError,
     f"{N} and[1] property must be non-empty"),
    ("edge", {"or": [EXISTS_A, EXISTS_A, {}]}, ValueError,
     f"{E} or[2] must not be an empty object"),
    ("node", {"not": {"property": None, "eq": 1}}, ValueError, f"{N} not property is required"),
    ("node", {"not": [EXISTS_A]}, TypeError, f"{N} not must be a dict"),
    ("edge", {"not": None}, TypeError, f"{E} not must be a dict"),
    ("edge", {"and": [{"not": {"or": [5]}}]}, TypeError, f"{E} and[0] not or[0] must be a dict"),
    # Time, weight and validity selectors.
    ("node", {"updated_at": {"gt": 5, "x": 1}}, ValueError,
     f"{N} updated_at does not accept field 'x'"),
    ("node", {"updated_at": {"gt": 5}, "x": 1}, ValueError, f"{N} does not accept field 'x'"),
    ("node", {"updated_at": 5}, TypeError, None),
    ("edge", {"updated_at": 5}, TypeError, None),
    ("edge", {"valid_from": [1]}, TypeError, None),
    ("edge", {"weight": None}, TypeError, None),
    ("edge", {"valid_to": {"lt": 1}, "x": 1}, ValueError, f"{E} does not accept field 'x'"),
    ("edge", {"valid_at": {"gt": 5}}, TypeError, None),
    ("edge", {"valid_at": True}, TypeError, f"{E} valid_at must be an integer, not bool"),
    ("edge", {"valid_at": 2**63}, OverflowError, None),
    ("edge", {"valid_at": 1.0}, TypeError, None),
    # Property leaves.
    ("node", {"property": 5, "eq": 1}, TypeError, None),
    ("edge", {"property": None, "exists": True}, ValueError, f"{E} property is required"),
    ("node", {"property": "a", "eq": 1, "weight": {"gt": 0}}, ValueError,
     f"{N} does not accept field 'weight'"),
    ("node", {"property": "a", "eq": 1, "x": None}, ValueError, f"{N} does not accept field 'x'"),
    ("edge", {"property": "a", "gt": 1, "eq_": 2}, ValueError, f"{E} does not accept field 'eq_'"),
    ("node", {"property": "a"}, ValueError,
     f"{N} property filter must specify exactly one operator family"),
    ("node", {"property": "a", "eq": 1, "in": [1]}, ValueError,
     f"{N} property filter must specify exactly one operator family"),
    ("node", {"property": "a", "gt": 1, "exists": True}, ValueError,
     f"{N} property filter must specify exactly one operator family"),
    ("node", {"property": "a", "eq": 1, "gt": 2}, ValueError,
     f"{N} property filter must specify exactly one operator family"),
    ("node", {"property": "a", "exists": False}, ValueError, f"{N} exists must be true"),
    ("node", {"property": "a", "exists": 1}, ValueError, f"{N} exists must be true"),
    ("edge", {"property": "a", "missing": None}, ValueError, f"{E} missing must be true"),
    ("node", {"property": "a", "in": []}, ValueError, f"{N} in must contain at least one value"),
    ("node", {"property": "a", "in": (1,)}, TypeError, None),
    ("node", {"property": "a", "in": None}, TypeError, None),
    ("node", {"property": "a", "eq": object()}, TypeError,
     "Unsupported property value type: object"),
    ("edge", {"property": "a", "in": [1, set()]}, TypeError,
     "Unsupported property value type: set"),
    ("node", {"property": "a", "lt": 1j}, TypeError, "Unsupported property value type: complex"),
    # Range dicts: conflicting keys are refused before any value is read.
    ("node", {"property": "a", "gt": object(), "gte": object()}, ValueError,
     f"{N} range predicate cannot specify both gt and gte"),
    ("edge", {"updated_at": {"lt": None, "lte": None}}, ValueError,
     f"{E} updated_at range predicate cannot specify both lt and lte"),
    ("edge", {"weight": {"gt": 1, "gte": 1}}, ValueError,
     f"{E} weight range predicate cannot specify both gt and gte"),
    ("node", {"updated_at": {}}, ValueError,
     f"{N} updated_at range predicate requires at least one of gt, gte, lt, or lte"),
    ("edge", {"valid_to": {"x": 1}}, ValueError,
     f"{E} valid_to range predicate requires at least one of gt, gte, lt, or lte"),
    ("edge", {"updated_at": {"gt": True}}, TypeError,
     f"{E} updated_at gt must be an integer, not bool"),
    ("node", {"updated_at": {"gte": 1, "lte": False}}, TypeError,
     f"{N} updated_at lte must be an integer, not bool"),
    ("edge", {"valid_from": {"gt": 1.5}}, TypeError, None),
    ("edge", {"valid_from": {"gt": "1"}}, TypeError, None),
    ("edge", {"valid_to": {"lt": 2**63}}, OverflowError, None),
    # The empty range does not hide an error in the other bound.
    ("edge", {"updated_at": {"gt": I64_MAX, "lt": "x"}}, TypeError, None),
    # The lower bound's error comes first.
    ("edge", {"weight": {"lt": "x", "gt": True}}, TypeError,
     f"{E} weight gt must be an integer, not bool"),
    ("edge", {"weight": {"lte": "x"}}, ValueError, f"{E} weight lte must be a number"),
    ("edge", {"weight": {"lte": None}}, ValueError, f"{E} weight lte must be a number"),
    ("edge", {"weight": {"gte": 1e39}}, ValueError, f"{E} weight gte must be a finite f32 number"),
    ("edge", {"weight": {"gte": 10**400}}, ValueError, f"{E} weight gte must be a number"),
    ("edge", {"weight": {"lt": math.inf}}, ValueError, f"{E} weight lt must be a finite f32 number"),
    ("edge", {"weight": {"gt": math.nan}}, ValueError, f"{E} weight gt must be a finite f32 number"),
]


@pytest.mark.parametrize("side, filter_dict, error, message", FILTER_ERRORS)
def test_filter_errors(side, filter_dict, error, message):
    parse = parse_node if side == "node" else parse_edge
    with pytest.raises(error) as info:
        parse({"filter": filter_dict})
    assert type(info.value) is error
    if message is not None:
        assert str(info.value) == message


# --- Nesting depth ------------------------------------------------------------------------------

DEPTH_LIMIT = 256  # filters on the path from the root to a leaf, the root counting 1


def nested_not(levels):
    """A leaf under `levels` "not" tags: a filter of depth levels + 1."""
    tree = dict(EXISTS_A)
    for _ in range(levels):
        tree = {"not": tree}
    return tree


def nested_and(levels):
    tree = dict(EXISTS_A)
    for _ in range(levels):
        tree = {"and": [tree]}
    return tree


def test_filters_up_to_the_depth_limit_parse():
    parsed = parse_node({"filter": nested_not(DEPTH_LIMIT - 1)})["filter"]
    depth = 1
    while parsed[0] == "not":
        parsed = parsed[1]
        depth += 1
    assert (depth, parsed) == (DEPTH_LIMIT, ("exists", "a"))
    assert parse_edge({"filter": nested_and(DEPTH_LIMIT - 1)})["filter"][0] == "and"


@pytest.mark.parametrize("parse, kind, build, step", [
    (parse_node, "node", nested_not, " not"),
    (parse_edge, "edge", nested_and, " and[0]"),
])
def test_filters_deeper_than_the_limit_are_refused_at_the_first_level_too_deep(
        parse, kind, build, step):
    with pytest.raises(ValueError) as info:
        parse({"filter": build(DEPTH_LIMIT)})
    path = f"{kind} query filter" + step * DEPTH_LIMIT
    assert str(info.value) == f"{path} nesting exceeds the maximum depth of 256"


def test_very_deep_filters_fail_cleanly():
    # Far deeper than any native stack would take by recursion; the refusal comes at level 257
    # whatever lies below it, even a malformed leaf.
    tree = {"property": "", "eq": object()}
    for _ in range(200_000):
        tree = {"or": [EXISTS_A, {"not": tree}]}
    with pytest.raises(ValueError, match="nesting exceeds the maximum depth of 256$"):
        parse_edge({"filter": tree})


def test_depth_is_refused_before_any_other_error_of_the_tree():
    # The malformed first child would fail the parse at once; the depth of the second is
    # measured first, and the message names the first value too deep in request order.
    tree = {"and": [{"property": "", "eq": 1}, EXISTS_A, nested_not(DEPTH_LIMIT - 1)]}
    with pytest.raises(ValueError) as info:
        parse_node({"filter": tree})
    path = f"{N} and[2]" + " not" * (DEPTH_LIMIT - 1)
    assert str(info.value) == f"{path} nesting exceeds the maximum depth of 256"


def test_a_tree_deepened_while_it_is_parsed_is_still_capped():
    children = [None, EXISTS_A]

    class Deepens:
        def __index__(self):
            children[1] = nested_not(100_000)
            return 1

    children[0] = {"updated_at": {"gt": Deepens()}}
    with pytest.raises(ValueError, match="nesting exceeds the maximum depth of 256$"):
        parse_node({"filter": {"and": children}})
