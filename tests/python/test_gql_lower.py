"""GQL read lowering from Python: a statement lowers to exactly the graph-row query or pipeline
that its request-dictionary twin parses to (compared in the IRs' text forms), and the keyword
options and params of a GQL request convert with their defaults, limits and exact errors."""

import pytest

import quarvelle
import quarvelle_testing

lower = quarvelle_testing.lower_gql
gql_request = quarvelle_testing.gql_request
graph_row_text = quarvelle_testing.graph_row_request_text
pipeline_text = quarvelle_testing.pipeline_request_text

# What a GQL statement's graph-row query carries by default: page limit max_rows, and the page
# limit cap equal to max_intermediate_bindings.
ROW_DEFAULTS = {"limit": 10000, "options": {"max_page_limit": 65536}}
FULL = {"element": "full"}


def row(**parts):
    return graph_row_text({**ROW_DEFAULTS, **parts})


def pipe(*stages, **top):
    return pipeline_text({"stages": list(stages), **top})


def prop(alias, key):
    return {"property": {"alias": alias, "key": key}}


EQUIVALENT_ROWS = [
    ("MATCH (a:A)-[r:KNOWS]->(b) WHERE b.age > 30 AND a.name = 'x' RETURN b",
     dict(nodes=[{"alias": "a", "label_filter": {"labels": ["A"]}, "filter": {"property": "name", "eq": "x"}},
                 {"alias": "b", "filter": {"property": "age", "gt": 30}}],
          pieces=[{"kind": "edge", "alias": "r", "from": "a", "to": "b", "labels": ["KNOWS"]}],
          **{"return": [{"expr": {"binding": "b"}, "as": "b", "projection": FULL}]})),
    ("MATCH (a:A)<-[r]-(b:B) WHERE a.name <> 'x' OR b.name STARTS WITH 'y' RETURN a.name AS n, r",
     dict(nodes=[{"alias": "a", "label_filter": {"labels": ["A"]}}, {"alias": "b", "label_filter": {"labels": ["B"]}}],
          pieces=[{"kind": "edge", "alias": "r", "from": "a", "to": "b", "direction": "incoming"}],
          where={"op": "or", "left": {"op": "<>", "left": prop("a", "name"), "right": "x"},
                 "right": {"op": "starts_with", "left": prop("b", "name"), "right": "y"}},
          **{"return": [{"expr": prop("a", "name"), "as": "n"},
                        {"expr": {"binding": "r"}, "as": "r", "projection": FULL}]})),
    ("MATCH (a:P {key: 'k1'}) OPTIONAL MATCH (a)-[:T*1..3]-(c) RETURN c",
     dict(nodes=[{"alias": "a", "label_filter": {"labels": ["P"]}, "keys": [{"label": "P", "key": "k1"}]},
                 {"alias": "c"}],
          pieces=[{"kind": "variable_length", "from": "a", "to": "a", "min_hops": 0, "max_hops": 0},
                  {"kind": "optional", "pieces": [{"kind": "variable_length", "from": "a", "to": "c",
                                                   "direction": "both", "labels": ["T"], "min_hops": 1,
                                                   "max_hops": 3}]}],
          **{"return": [{"expr": {"binding": "c"}, "as": "c", "projection": FULL}]})),
]


@pytest.mark.parametrize("statement,request_dict", EQUIVALENT_ROWS, ids=[s for s, _ in EQUIVALENT_ROWS])
def test_graph_row_statement_equals_its_request_twin(statement, request_dict):
    got = lower(statement)
    assert got["kind"] == "graph_row"
    assert got["text"] == row(**request_dict)


def test_graph_row_twin_carries_params_and_options():
    got = lower("MATCH (a:A) WHERE a.x = $v AND a.y IN $ys RETURN a", {"v": -3, "ys": ["p", "q"], "unused": {1}},
                max_rows=5, max_intermediate_bindings=9, allow_full_scan=True, compact_rows=True)
    assert got["text"] == graph_row_text({
        "nodes": [{"alias": "a", "label_filter": {"labels": ["A"]},
                   "filter": {"and": [{"property": "x", "eq": -3}, {"property": "y", "in": ["p", "q"]}]}}],
        "return": [{"expr": {"binding": "a"}, "as": "a", "projection": FULL}],
        "params": {"v": -3, "ys": ["p", "q"]}, "limit": 5,
        "options": {"max_page_limit": 9, "max_intermediate_bindings": 9, "allow_full_scan": True},
        "output": {"compact_rows": True}})
    assert got["pushed_down"] == ["a|0|a.x = Int(-3)", 'a|0|a.y IN [String("p"), String("q")]']


PIPE_OPTIONS = {"options": {}, "limit": 10000}

EQUIVALENT_PIPELINES = [
    ("MATCH (a:A) WITH a.name AS n ORDER BY n DESC LIMIT $k RETURN DISTINCT n",
     [{"kind": "match", "nodes": [{"alias": "a", "label_filter": {"labels": ["A"]}}],
       "pieces": [{"kind": "variable_length", "from": "a", "to": "a", "min_hops": 0, "max_hops": 0}]},
      {"kind": "with", "items": [{"expr": prop("a", "name"), "as": "n"}],
       "order_by": [{"expr": {"binding": "n"}, "direction": "desc"}], "limit": {"param": "k"}},
      {"kind": "return", "distinct": True, "items": [{"expr": {"binding": "n"}, "as": "n"}]}]),
    ("MATCH (a:A)-[r]->(b) RETURN a.g AS g, count(b) AS c",
     [{"kind": "match", "nodes": [{"alias": "a", "label_filter": {"labels": ["A"]}}, {"alias": "b"}],
       "pieces": [{"kind": "edge", "alias": "r", "from": "a", "to": "b"}]},
      {"kind": "return", "items": [{"expr": prop("a", "g"), "as": "g"},
                                   {"expr": {"aggregate": {"function": "count", "arg": {"binding": "b"}}}, "as": "c"}]}]),
]


def zero(alias):
    return {"kind": "variable_length", "from": alias, "to": alias, "min_hops": 0, "max_hops": 0}


EQUIVALENT_PIPELINES += [
    ("MATCH (a:A) RETURN a.x AS x UNION ALL MATCH (b:B) WHERE b.y = 'z' RETURN b.x AS x",
     [{"kind": "union", "all": True, "branches": [
         {"stages": [{"kind": "match", "nodes": [{"alias": "a", "label_filter": {"labels": ["A"]}}], "pieces": [zero("a")]},
                     {"kind": "return", "items": [{"expr": prop("a", "x"), "as": "x"}]}], **PIPE_OPTIONS},
         {"stages": [{"kind": "match", "nodes": [{"alias": "b", "label_filter": {"labels": ["B"]},
                                                  "filter": {"property": "y", "eq": "z"}}], "pieces": [zero("b")]},
                     {"kind": "return", "items": [{"expr": prop("b", "x"), "as": "x"}]}], **PIPE_OPTIONS}]}]),
    ("MATCH (a:A) CALL { WITH a MATCH (a)-[r:T]->(b) RETURN b } RETURN b",
     [{"kind": "match", "nodes": [{"alias": "a", "label_filter": {"labels": ["A"]}}], "pieces": [zero("a")]},
      {"kind": "call", "import_aliases": ["a"], "query": {**PIPE_OPTIONS, "stages": [
          {"kind": "with", "items": [{"expr": {"binding": "a"}, "as": "a", "projection": FULL}]},
          {"kind": "match", "nodes": [{"alias": "a"}, {"alias": "b"}],
           "pieces": [{"kind": "edge", "alias": "r", "from": "a", "to": "b", "labels": ["T"]}]},
          {"kind": "return", "items": [{"expr": {"binding": "b"}, "as": "b", "projection": FULL}]}]}},
      {"kind": "return", "items": [{"expr": {"binding": "b"}, "as": "b", "projection": FULL}]}]),
]


@pytest.mark.parametrize("statement,stages", EQUIVALENT_PIPELINES, ids=[s for s, _ in EQUIVALENT_PIPELINES])
def test_pipeline_statement_equals_its_request_twin(statement, stages):
    # Only referenced parameters are converted, so the twin holds $k only where the statement uses it.
    params = {"k": 3} if "$k" in statement else {}
    got = lower(statement, {"k": 3})
    assert got["kind"] == "pipeline"
    assert got["text"] == pipe(*stages, params=params, **PIPE_OPTIONS)


# --- request options and parameters ---

def test_option_defaults_and_given_values():
    o = gql_request("MATCH (n) RETURN n")["options"]
    assert o["mode"] == "auto" and o["max_rows"] == 10000 and o["cursor"] is None
    assert (o["max_mutation_rows"], o["max_mutation_ops"], o["max_path_hops"], o["max_param_bytes"]) == (
        10000, 50000, 16, 1048576)
    o = gql_request("MATCH (n) RETURN n", mode="read_only", max_rows=0, max_skip=True, max_path_hops=255,
                    max_groups=None, cursor="c", include_plan=True)["options"]
    assert (o["mode"], o["max_rows"], o["max_skip"], o["max_path_hops"], o["max_groups"], o["cursor"],
            o["include_plan"]) == ("read_only", 0, 1, 255, 65536, "c", True)


@pytest.mark.parametrize("kwargs,exc,message", [
    ({"mode": "AUTO"}, quarvelle.QuarvelleError, "GQL mode must be 'auto' or 'read_only', got 'AUTO'"),
    ({"max_rows": 1, "mode": "bad", "max_skip": -1}, OverflowError, ""),
    ({"mode": None}, TypeError, "argument 'mode': "),
    ({"max_path_hops": 256}, OverflowError, "out of range integral type conversion attempted"),
    ({"max_path_hops": -1}, OverflowError, ""),
    ({"max_rows": -1}, OverflowError, ""),
    ({"max_rows": 1.5}, TypeError, "argument 'max_rows': "),
    ({"allow_full_scan": None}, TypeError, "argument 'allow_full_scan': "),
    ({"cursor": 5}, TypeError, "argument 'cursor': "),
])
def test_option_errors(kwargs, exc, message):
    with pytest.raises(exc) as info:
        gql_request("MATCH (n) RETURN n", **kwargs)
    assert str(info.value).startswith(message)


def test_a_bad_mode_is_reported_before_the_statement_parses_and_a_bad_param_after():
    with pytest.raises(quarvelle.QuarvelleError, match="GQL mode must be"):
        gql_request("MATCH (", mode="x")
    with pytest.raises(quarvelle.QuarvelleError, match="GQL parse error"):
        gql_request("MATCH ( $p", {"p": {1, 2}})


@pytest.mark.parametrize("value,debug", [
    (5, "UInt(5)"), (-5, "Int(-5)"), (True, "Bool(true)"), (5.0, "Float(5.0)"), (None, "Null"),
    (2**64 - 1, "UInt(18446744073709551615)"), (2**64, "Float(1.8446744073709552e19)"),
    (-2**63 - 1, "Float(-9.223372036854776e18)"), ((1, 2.5, "s"), 'Array([UInt(1), Float(2.5), String("s")])'),
    (b"\x00\x01", "Bytes([0, 1])"), ({"b": [1], "a": None}, 'Map({"a": Null, "b": Array([UInt(1)])})'),
])
def test_param_conversion(value, debug):
    assert gql_request("MATCH (n) RETURN $p AS x", {"p": value})["params"] == {"p": debug}


@pytest.mark.parametrize("params,kwargs,exc,message", [
    ({"p": 10**400}, {}, TypeError, "Unsupported GQL param value type: int"),
    ({"p": {1, 2}}, {}, TypeError, "Unsupported GQL param value type: set"),
    ({"p": float("inf")}, {}, ValueError, "GQL numeric params must be finite"),
    ({"p": {1: 2}}, {}, TypeError, "GQL parameter '$p' map keys must be strings"),
    ({"p": [[1]]}, {"max_ast_depth": 1}, ValueError, "GQL parameter '$p' nested list/map depth exceeds max_ast_depth of 1"),
    ({"p": "abcd"}, {"max_param_bytes": 3}, ValueError,
     "GQL parameter '$p' string is 4 bytes, exceeding max_param_bytes of 3"),
    ({"p": "ab", "q": "cd"}, {"max_param_bytes": 3}, ValueError,
     "Referenced GQL parameters contain more than max_param_bytes=3 total string/bytes/map-key bytes"),
    ({"p": [1, 2, 3]}, {"max_literal_items": 2}, ValueError,
     "GQL parameter '$p' list contains 3 items, exceeding max_literal_items of 2"),
    ({"p": [1], "q": {"a": 1, "b": 2}}, {"max_literal_items": 2}, ValueError,
     "Referenced GQL parameters contain more than max_literal_items=2 total list/map items"),
])
def test_param_errors(params, kwargs, exc, message):
    with pytest.raises(exc) as info:
        gql_request("MATCH (n) RETURN $p AS x, $q AS y", params, **kwargs)
    assert str(info.value) == message


def test_params_not_referenced_are_never_read_and_missing_ones_are_left_out():
    got = gql_request("MATCH (n) RETURN $p AS x, $q AS y", {"p": 1, "other": {1, 2}})
    assert got["params"] == {"p": "UInt(1)"}
    assert gql_request("MATCH (n) RETURN n", {"other": object()})["params"] == {}
