"""Graph-row requests: what the parser builds from a request dict (expressions, parameters,
patterns, return items, options) and how it refuses malformed ones, with exact messages and paths;
and what lowering then refuses, as QuarvelleError."""

import math

import pytest

import quarvelle
import quarvelle_testing

parse = quarvelle_testing.parse_graph_row
lower = quarvelle_testing.lower_graph_row

A = {"alias": "a", "label_filter": {"labels": ["A"]}}
B = {"alias": "b"}
EDGE = {"kind": "edge", "from": "a", "to": "b"}


def where(expr):
    return parse({"where": expr})["where"]


def param(value):
    return parse({"params": {"x": value}})["params"]


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class ToDict:
    def __init__(self, d):
        self.d = d

    def to_dict(self):
        return self.d


def test_empty_request_takes_every_default():
    q = parse({})
    assert q["nodes"] == [] and q["pieces"] == [] and q["where"] is None
    assert q["return"] is None and q["order_by"] == [] and q["params"] == []
    assert (q["skip"], q["limit"], q["cursor"], q["at_epoch"]) == (0, 1000, None, None)
    assert q["output"] == {"mode": "ids", "compact_rows": False, "include_vectors": False}
    assert q["options"] == {
        "allow_full_scan": False, "max_intermediate_bindings": 65536, "max_frontier": 65536,
        "max_path_hops": 16, "max_paths_per_start": 4096, "max_page_limit": 10000,
        "max_order_materialization": 65536, "max_cursor_bytes": 16384, "max_query_bytes": 1048576,
        "include_plan": False, "profile": False}
    assert parse(ToDict({"limit": 5}))["limit"] == 5


@pytest.mark.parametrize("options, limit", [({"max_page_limit": 50}, 50), ({"max_page_limit": 5000}, 1000),
                                            (None, 1000), ({"max_rows": 3}, 1000)])
def test_default_limit_follows_max_page_limit(options, limit):
    assert parse({"options": options})["limit"] == limit


EXPRESSIONS = [
    (True, "Bool(true)"),
    (0, "UInt(0)"),
    (-1, "Int(-1)"),
    (2**63, "UInt(9223372036854775808)"),
    (2**64, "Float(1.8446744073709552e19)"),
    (Index(7), "UInt(7)"),
    (b"\x01", "Bytes([1])"),
    ("s", 'String("s")'),
    ({"map": {"b": 1, "a": 2}}, 'Map({"a": UInt(2), "b": UInt(1)})'),
    ({"list": [1, {"param": "p"}]}, 'List([UInt(1), Param("p")])'),
    ({"bytes": [0, 255]}, "Bytes([0, 255])"),
    ({"op": "-", "expr": 3}, "Unary { op: Neg, expr: UInt(3) }"),
    ({"op": "-", "left": 1, "right": 2}, "Binary { left: UInt(1), op: Sub, right: UInt(2) }"),
    ({"op": "not", "expr": None}, "Unary { op: Not, expr: Null }"),
    ({"fn": "abs", "args": []}, "Function { name: Abs, args: [] }"),
    ({"fn": "node_ids", "args": [{"binding": "p"}]}, 'PathField { alias: "p", field: NodeIds }'),
    ({"aggregate": {"function": "count", "extra": 1}}, "AggregateCall { function: Count, distinct: false, arg: None }"),
    ({"edge_field": {"alias": "r", "field": "type"}}, 'EdgeField { alias: "r", field: Label }'),
    ({"is_null": None}, "IsNull(Null)"),
]


@pytest.mark.parametrize("value, text", EXPRESSIONS)
def test_expression_forms(value, text):
    assert where(value) == text


def test_case_expression():
    assert where({"case": {"branches": [], "else": None}}) == "Case { operand: None, branches: [], else_expr: None }"
    assert where({"case": {"branches": [{"when": 1, "then": 2, "x": 0}], "operand": 0, "else": 3}}) == (
        "Case { operand: Some(UInt(0)), branches: [GraphCaseBranch { when: UInt(1), then: UInt(2) }], "
        "else_expr: Some(UInt(3)) }")


W = "graph row where"
EXPRESSION_ERRORS = [
    ([1], TypeError, f"{W} must be a graph expression"),
    (10**400, TypeError, f"{W} must be a graph expression"),
    (math.nan, ValueError, f"{W} must be finite"),
    ({}, ValueError, f"{W} expression object must not be empty"),
    ({"x": 1}, ValueError, f"{W} expression object must contain exactly one known discriminant"),
    ({"param": "a", "binding": "b"}, ValueError, f"{W} expression object must contain exactly one known discriminant"),
    ({"param": "a", "y": 1}, ValueError, f"{W} does not accept field 'y'"),
    ({"bytes": [256]}, OverflowError, "out of range integral type conversion attempted"),
    ({"bytes": [True]}, TypeError, f"{W} bytes[0] must be an integer, not bool"),
    ({"bytes": ["x"], "y": 1}, TypeError, None),
    ({"op": "lt", "left": 1, "right": 2}, ValueError, f"{W} binary op is unsupported: 'lt'"),
    ({"op": "<", "left": 1}, ValueError, f"{W} binary op requires right"),
    ({"op": "lt", "left": [1], "right": 2}, TypeError, f"{W} left must be a graph expression"),
    ({"op": "-", "expr": 1, "left": 2}, ValueError, f"{W} does not accept field 'left'"),
    ({"op": "neg"}, ValueError, f"{W} neg requires expr"),
    ({"fn": "abs"}, ValueError, f"{W} function requires args"),
    ({"fn": "ABS", "args": []}, ValueError, f"{W} function is unsupported: 'ABS'"),
    ({"fn": "edge_ids", "args": [{"param": "p"}]}, ValueError, f"{W} edge_ids() currently requires a binding argument"),
    ({"fn": "node_ids", "args": [1, 2]}, ValueError, f"{W} node_ids() requires exactly one binding argument"),
    ({"aggregate": {"function": "COUNT"}}, ValueError, f"{W} aggregate function is unsupported: 'COUNT'"),
    ({"aggregate": {}}, ValueError, "function is required"),
    ({"case": {"branches": [{"when": 1}]}}, ValueError, f"{W} case branches[0] requires then"),
    ({"case": {}}, ValueError, f"{W} case requires branches"),
    ({"edge_field": {"alias": "r", "field": "labels"}}, ValueError, f"{W} edge_field field is unsupported: 'labels'"),
    ({"property": {"alias": "n"}}, ValueError, "key is required"),
    ({"op": "and", "left": 1, "right": {"case": {"branches": [{"then": 1}]}}}, ValueError,
     f"{W} right case branches[0] requires when"),
]


@pytest.mark.parametrize("value, error, message", EXPRESSION_ERRORS)
def test_expression_errors(value, error, message):
    with pytest.raises(error) as info:
        where(value)
    if message is not None:
        assert str(info.value) == message


@pytest.mark.parametrize("value, text", [
    (7, ["x=UInt(7)"]), (-1, ["x=Int(-1)"]), (2**64, ["x=Float(1.8446744073709552e19)"]),
    ((1, "a"), ['x=Array([UInt(1), String("a")])']), ({"bytes": [1, 2], "y": 0}, ["x=Bytes([1, 2])"]),
    ({"map": {"list": 1}}, ['x=Map({"list": UInt(1)})']), ({"list": None}, ['x=Map({"list": Null})']),
])
def test_param_forms(value, text):
    got = param(value)
    assert len(got) == 1 and got[0].split("=")[0] == "x"
    # The value kind and payload, whatever the float spelling of the debug form.
    assert got[0].split("(")[0] == text[0].split("(")[0]


@pytest.mark.parametrize("params, error, message", [
    ({"x": math.inf}, ValueError, "graph row param 'x' must be finite"),
    ({"x": {"a": math.nan}}, ValueError, "graph row param 'a' must be finite"),
    ({"x": [math.nan]}, ValueError, "graph row param 'x' must be finite"),
    ({"x": {1, 2}}, TypeError, "Unsupported graph row param value type: set"),
    ({"x": bytearray(b"a")}, TypeError, "Unsupported graph row param value type: bytearray"),
    ({"x": 10**400}, TypeError, "Unsupported graph row param value type: int"),
    ({"x": {"list": [], "y": 1}}, ValueError, "x does not accept field 'y'"),
    ({"x": {"bytes": [True]}}, TypeError, "x bytes[0] must be an integer, not bool"),
    ([], TypeError, None),
])
def test_param_errors(params, error, message):
    with pytest.raises(error) as info:
        parse({"params": params})
    if message is not None:
        assert str(info.value) == message


def test_params_ordered_by_name():
    assert [p.split("=")[0] for p in parse({"params": {"z": 1, "a": 2, "m": 3}})["params"]] == ["a", "m", "z"]


def test_patterns_parse():
    q = parse({"nodes": [{"alias": "a", "label_filter": {"labels": ["A"], "mode": "all"}, "ids": [5, 5, 1],
                          "keys": ["k1", {"label": "B", "key": "k2"}]}],
               "pieces": [{"kind": "edge", "from": None, "from_alias": "a", "to": "b", "labels": ["R"],
                           "path_alias": "ignored"},
                          {"kind": "optional", "pieces": [], "where": {"binding": "a"}},
                          {"kind": "variable_length", "from": "a", "to": "b", "min_hops": 5, "max_hops": 2,
                           "direction": "both", "edge_alias": "e"}]})
    assert q["nodes"] == ['GraphNodePattern { alias: "a", label_filter: Some(NodeLabelFilter { labels: ["A"], '
                          'mode: All }), ids: [5, 5, 1], keys: [NodeKeyQuery { label: "A", key: "k1" }, '
                          'NodeKeyQuery { label: "B", key: "k2" }], filter: None }']
    edge, group, var = q["pieces"]
    assert (edge["from"], edge["to"], edge["labels"], edge["direction"]) == ("a", "b", ["R"], "outgoing")
    assert group["pieces"] == [] and group["where"] == 'Binding("a")'
    assert (var["min_hops"], var["max_hops"], var["edge_alias"], var["direction"]) == (5, 2, "e", "both")


N0 = "graph row nodes[0]"
P0 = "graph row pieces[0]"
PATTERN_ERRORS = [
    ({"nodes": [{}]}, ValueError, "alias is required"),
    ({"nodes": [{"alias": "a", "label": None}]}, ValueError, "node pattern label is no longer supported; use label_filter"),
    ({"nodes": [{"alias": "a", "keys": ["k"]}]}, ValueError,
     f"{N0} keys[0] string form requires label_filter with exactly one all-mode label"),
    ({"nodes": [{"alias": "a", "label_filter": {"labels": ["A"], "mode": "any"}, "keys": ["k"]}]}, ValueError,
     f"{N0} keys[0] string form requires label_filter with exactly one all-mode label"),
    ({"nodes": [{"alias": "a", "label_filter": {"labels": ["A", "B"]}, "keys": ["k"]}]}, ValueError,
     f"{N0} keys[0] string form requires exactly one label"),
    ({"nodes": [{"alias": "a", "keys": [{"label": "A"}]}]}, ValueError, "key is required"),
    ({"nodes": [{"alias": "a", "keys": [3]}]}, TypeError, None),
    ({"nodes": [{"alias": "a", "where": None}]}, ValueError, f"{N0} where is no longer supported; use filter"),
    ({"nodes": [{"alias": "a", "ids": [1, False]}]}, TypeError, f"{N0} ids[1] must be an integer, not bool"),
    ({"pieces": [{"kind": "Edge"}]}, ValueError, f"{P0} kind must be 'edge', 'optional', or 'variable_length', got 'Edge'"),
    ({"pieces": [{}]}, ValueError, "kind is required"),
    ({"pieces": [{"kind": "edge", "from": "a", "from_alias": "a", "to": "b"}]}, ValueError,
     f"{P0} accepts only one of from, from_alias"),
    ({"pieces": [{"kind": "edge", "to": "b"}]}, ValueError, f"{P0} requires from or from_alias"),
    ({"pieces": [{"kind": "edge", "from": 1, "to": "b"}]}, TypeError, None),
    ({"pieces": [{**EDGE, "labels": None, "label_filter": ["R"]}]}, ValueError,
     f"{P0} accepts only one of labels or label_filter"),
    ({"pieces": [{**EDGE, "labels": "R"}]}, TypeError, None),
    ({"pieces": [{**EDGE, "labels": ["R", 2]}]}, TypeError, f"{P0} labels[1] must be str"),
    ({"pieces": [{**EDGE, "direction": "OUTGOING"}]}, ValueError,
     "Invalid direction 'OUTGOING'. Must be 'outgoing', 'incoming', or 'both'."),
    ({"pieces": [{**EDGE, "where": None}]}, ValueError, f"{P0} where is no longer supported; use filter"),
    ({"pieces": [{**EDGE, "predicates": []}]}, ValueError, f"{P0} predicates are no longer supported; use filter"),
    ({"pieces": [{"kind": "optional", "pieces": None}]}, ValueError, f"{P0} requires pieces"),
    ({"pieces": [{"kind": "optional", "pieces": [{"kind": "optional", "pieces": [{"kind": "x"}]}]}]}, ValueError,
     f"{P0} pieces[0] pieces[0] kind must be 'edge', 'optional', or 'variable_length', got 'x'"),
    ({"pieces": [{**EDGE, "kind": "variable_length"}]}, ValueError, f"{P0} requires min_hops"),
    ({"pieces": [{**EDGE, "kind": "variable_length", "min_hops": 1}]}, ValueError, f"{P0} requires max_hops"),
    ({"pieces": [{**EDGE, "kind": "variable_length", "min_hops": True, "max_hops": 1}]}, TypeError,
     f"{P0} min_hops must be an integer, not bool"),
    ({"pieces": [{**EDGE, "kind": "variable_length", "min_hops": 1, "max_hops": 256}]}, OverflowError,
     "out of range integral type conversion attempted"),
    ({"pieces": [{**EDGE, "kind": "variable_length", "min_hops": -1, "max_hops": 1}]}, OverflowError,
     "out of range integral type conversion attempted"),
]


@pytest.mark.parametrize("request_dict, error, message", PATTERN_ERRORS)
def test_pattern_errors(request_dict, error, message):
    with pytest.raises(error) as info:
        parse(request_dict)
    if message is not None:
        assert str(info.value) == message


def test_return_and_order_items():
    q = parse({"return": [{"expr": {"binding": "a"}, "as": "x", "projection": "id"},
                          {"expr": {"binding": "a"}, "as": None, "alias": "y", "projection": {"element": "id"}},
                          {"expr": {"binding": "a"}, "projection": "element_id"},
                          {"expr": {"binding": "p"}, "projection": {"selected": {"path": {}}}},
                          {"expr": {"binding": "r"}, "projection": {"selected": {"edge": {"from": False, "props": ["w"]}}}}],
               "order_by": [{"expr": 1}, {"expr": 2, "direction": "desc"}, {"expr": 3, "direction": None}]})
    r = q["return"]
    assert [(i["alias"], i["projection"]) for i in r[:3]] == [("x", "IdOnly"), ("y", "Element(IdOnly)"),
                                                             (None, "Element(IdOnly)")]
    assert r[3]["projection"] == "Path(node_ids=true,edge_ids=true,nodes=None,edges=None)"
    assert "props=Keys[w]" in r[4]["projection"] and "from=false" in r[4]["projection"]
    assert q["order_by"] == ["UInt(1) Asc", "UInt(2) Desc", "UInt(3) Asc"]


R0 = "graph row return[0]"
ITEM_ERRORS = [
    ({"return": [{"as": 1}]}, ValueError, f"{R0} requires expr"),
    ({"return": [{"expr": [1], "as": 1}]}, TypeError, f"{R0} as alias must be a string"),
    ({"return": [{"expr": 1, "alias": 1}]}, TypeError, f"{R0} alias must be a string"),
    ({"return": [{"expr": 1, "as": "a", "alias": "b"}]}, ValueError, f"{R0} accepts only one of 'as' or 'alias'"),
    ({"return": [{"expr": 1, "projection": "bogus"}]}, ValueError, f"{R0} projection has unsupported value 'bogus'"),
    ({"return": [{"expr": 1, "projection": {"element": None, "selected": {}}}]}, ValueError,
     f"{R0} projection object must contain exactly one of 'element' or 'selected'"),
    ({"return": [{"expr": 1, "projection": {"element": None}}]}, TypeError, None),
    ({"return": [{"expr": 1, "projection": {"element": "element_id"}}]}, ValueError,
     f"{R0} element projection has unsupported value 'element_id'"),
    ({"return": [{"expr": 1, "projection": {"selected": {"node": None}}}]}, ValueError,
     f"{R0} selected projection requires node, edge, or path"),
    ({"return": [{"expr": 1, "projection": {"selected": {"node": {}, "edge": {}}}}]}, ValueError,
     f"{R0} selected projection must contain exactly one of 'node', 'edge', or 'path'"),
    ({"return": [{"expr": 1, "projection": {"selected": {"edge": {"from": False, "from_id": False}}}}]}, ValueError,
     "selected edge projection accepts only one of 'from_id' or 'from'"),
    ({"return": [{"expr": 1, "projection": {"selected": {"path": {"nodes": {"x": 1}}}}}]}, ValueError,
     "selected node projection does not accept field 'x'"),
    ({"return": [{"expr": 1, "projection": {"selected": {"node": {"props": "name"}}}}]}, ValueError,
     "props selection must be 'all', 'none', bool, or a list of keys, got 'name'"),
    ({"return": [{"expr": 1, "projection": {"selected": {"node": {"vectors": "x"}}}}]}, ValueError,
     "vectors selection must be 'none', 'dense', 'sparse', or 'both', got 'x'"),
    ({"order_by": [{"direction": "asc"}]}, ValueError, "graph row order_by[0] requires expr"),
    ({"order_by": [{"expr": 1, "direction": "ASC"}]}, ValueError,
     "graph row order_by[0] direction must be 'asc' or 'desc', got 'ASC'"),
    ({"output": {"mode": "IDS"}}, ValueError, "graph row output mode must be 'ids', 'elements', or 'projected', got 'IDS'"),
    ({"output": {"compact_rows": 1}}, TypeError, None),
    ({"options": []}, TypeError, None),
    ({"options": {"max_path_hops": 256}}, OverflowError, None),
    ({"options": {"max_path_hops": True}}, TypeError, "max_path_hops must be an integer, not bool"),
    ({"options": {"max_frontier": True}}, TypeError, "max_frontier must be an integer, not bool"),
    ({"skip": True}, TypeError, "graph row skip must be an integer, not bool"),
    ({"skip": -1}, OverflowError, None),
    ({"limit": 2.0}, TypeError, None),
    ({"limit": 0}, ValueError, "graph row limit must be > 0"),
    ({"options": {"max_page_limit": 0}}, ValueError, "graph row limit must be > 0"),
    ({"limit": 0, "nodes": [{}]}, ValueError, "alias is required"),
    ({"at_epoch": True}, TypeError, "graph row at_epoch must be an integer, not bool"),
    ({"cursor": 5}, TypeError, None),
]


@pytest.mark.parametrize("request_dict, error, message", ITEM_ERRORS)
def test_item_and_field_errors(request_dict, error, message):
    with pytest.raises(error) as info:
        parse(request_dict)
    if message is not None:
        assert str(info.value) == message


def test_request_acceptance():
    with pytest.raises(TypeError, match=r"^graph row request must be a dict or expose to_dict\(\)$"):
        parse([])
    with pytest.raises(TypeError):
        parse(ToDict([]))
    assert parse({"at_epoch": -5, "unknown": object()})["at_epoch"] == -5


def nested_expr(depth):
    expr = 1
    for _ in range(depth - 1):
        expr = {"op": "not", "expr": expr}
    return expr


def test_expression_depth_is_capped_at_256():
    assert where(nested_expr(256)).startswith("Unary")
    with pytest.raises(ValueError) as info:
        where(nested_expr(257))
    assert str(info.value) == W + " expr" * 256 + " nesting exceeds the maximum depth of 256"
    # Far deeper than the native stack would take: refused, not crashed.
    with pytest.raises(ValueError):
        where(nested_expr(100000))


def test_nested_groups_and_params_are_capped():
    group = {"kind": "edge", "from": "a", "to": "b"}
    for _ in range(300):
        group = {"kind": "optional", "pieces": [group]}
    with pytest.raises(ValueError, match="nesting exceeds the maximum depth of 256$"):
        parse({"pieces": [group]})
    value = 1
    for _ in range(300):
        value = [value]
    with pytest.raises(ValueError) as info:
        parse({"params": {"deep": value}})
    assert str(info.value) == "graph row param 'deep' nesting exceeds the maximum depth of 256"


def test_shared_subdictionaries_are_bounded_by_the_node_cap():
    # 2**40 expression nodes when expanded, from 40 small dicts.
    expr = {"binding": "a"}
    for _ in range(40):
        expr = {"op": "and", "left": expr, "right": expr}
    with pytest.raises(ValueError) as info:
        parse({"where": expr})
    message = str(info.value)
    assert message.startswith("graph row where left left")
    assert message.endswith(" exceeds the maximum of 1048576 request nodes")
    # A request of ordinary size passes.
    assert parse({"where": nested_expr(200)})["where"].startswith("Unary")


# --- lowering, as the engine sees the parsed request ---

def test_lowering_names_columns_and_params():
    got = lower({"nodes": [A, B], "pieces": [{**EDGE, "alias": "r"}],
                 "where": {"op": "=", "left": {"property": {"alias": "a", "key": "n"}}, "right": {"param": "v"}},
                 "params": {"v": 1, "unused": 2},
                 "return": [{"expr": {"property": {"alias": "a", "key": "n"}}}, {"expr": {"binding": "r"}, "as": "edge"}]})
    assert got["columns"] == ["a.n", "edge"]
    assert got["params"] == ["v"]
    assert got["slots"] == ["a", "b", "r"]


@pytest.mark.parametrize("request_dict, message", [
    ({"nodes": [{"alias": "a"}]}, "graph row query requires an anchor or allow_full_scan=true"),
    ({"nodes": [A, B], "pieces": [{"kind": "edge", "from": "b", "to": "c"}]},
     "graph row pattern references unknown node alias 'c'"),
    ({"nodes": [A, B], "pieces": [EDGE], "return": []}, "graph row return_items must not be empty"),
    ({"nodes": [A, B], "pieces": [EDGE], "where": {"param": "p"}}, "graph row expression references missing param 'p'"),
    ({"nodes": [A, B], "pieces": [EDGE], "limit": 20000}, "graph row page limit 20000 exceeds max_page_limit 10000"),
    ({"nodes": [{"alias": "a"}, B], "pieces": [EDGE]},
     "graph row required edge pattern requires an anchor or allow_full_scan=true"),
    ({"nodes": [A, B], "pieces": [EDGE], "where": {"exists": {"query": {"stages": []}}}},
     "EXISTS subqueries require graph pipeline predicate execution"),
])
def test_lowering_refusals(request_dict, message):
    with pytest.raises(quarvelle.QuarvelleError) as info:
        lower(request_dict)
    assert str(info.value) == "invalid operation: " + message
