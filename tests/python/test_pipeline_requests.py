"""Graph pipeline requests: what the parser builds from a request dict (options and their
defaults, page, stages of every kind, nested pipelines) and how it refuses malformed ones, with
exact messages and paths; and what validation then settles or refuses, as QuarvelleError."""

import pytest

import quarvelle
import quarvelle_testing

parse = quarvelle_testing.parse_graph_pipeline
validate = quarvelle_testing.validate_graph_pipeline
shape = quarvelle_testing.pipeline_shape

MATCH = {"kind": "match", "nodes": [{"alias": "n", "label_filter": {"labels": ["A"]}}]}
RETURN_N = {"kind": "return", "items": [{"expr": {"binding": "n"}}]}


def request(*stages, **top):
    return {"stages": list(stages), **top}


def stage(s, **top):
    return parse(request(s, **top))["stages"][0]


class ToDict:
    def __init__(self, d):
        self.d = d

    def to_dict(self):
        return self.d


DEFAULT_OPTIONS = {
    "allow_full_scan": False, "max_rows": 10000, "max_pipeline_rows": 65536, "max_groups": 65536,
    "max_collect_items": 65536, "max_union_branches": 16, "max_subquery_invocations": 4096,
    "max_subquery_depth": 2, "max_shortest_path_pairs": 4096, "max_intermediate_bindings": 65536,
    "max_frontier": 65536, "max_path_hops": 16, "max_paths_per_start": 4096,
    "max_order_materialization": 65536, "max_skip": 100000, "max_cursor_bytes": 16384,
    "max_query_bytes": 1048576, "max_param_bytes": 1048576, "max_ast_depth": 256,
    "max_literal_items": 10000, "include_plan": False, "profile": False,
}


def test_defaults_of_a_bare_request():
    q = parse(request(options=None, unknown=1))
    assert q["stages"] == []
    assert q["options"] == DEFAULT_OPTIONS
    assert (q["skip"], q["limit"], q["cursor"], q["at_epoch"]) == (0, 10000, None, None)
    assert q["output"] == {"mode": "ids", "compact_rows": False, "include_vectors": False}
    q = parse(request(options={"max_rows": 7, "max_path_hops": None, "other": 1}))
    assert q["limit"] == 7 and q["options"]["max_path_hops"] == 16


@pytest.mark.parametrize(
    "req,exc,message",
    [
        ({"limit": 0}, ValueError, "graph pipeline limit must be > 0"),
        ({"stages": [], "options": {"max_rows": 0}}, ValueError, "graph pipeline limit must be > 0"),
        ({}, ValueError, "graph pipeline request requires stages"),
        ({"stages": [], "options": {"max_rows": True}}, TypeError, "max_rows must be an integer, not bool"),
        ({"stages": [], "skip": True}, TypeError, "graph pipeline skip must be an integer, not bool"),
        ({"stages": [], "at_epoch": False}, TypeError, "graph pipeline at_epoch must be an integer, not bool"),
        ({"stages": [{}]}, ValueError, "kind is required"),
        ({"stages": [{"kind": "Match"}]}, ValueError,
         "graph pipeline stages[0] kind must be 'match', 'project', 'with', 'return', 'shortest_path', "
         "'call', or 'union', got 'Match'"),
        ({"stages": [{"kind": "call"}]}, ValueError, "graph pipeline stages[0] requires query"),
        ({"stages": [{"kind": "union"}]}, ValueError, "graph pipeline stages[0] requires branches"),
        ({"stages": [{"kind": "union", "branches": [{}]}]}, ValueError,
         "graph pipeline stages[0] branches[0]: ValueError: graph pipeline request requires stages"),
        ({"stages": [{"kind": "union", "branches": [{"stages": []}, 5]}]}, ValueError,
         "graph pipeline stages[0] branches[1]: TypeError: graph pipeline request must be a dict or expose to_dict()"),
        ({"stages": [{"kind": "call", "query": {"stages": [{"kind": "nope"}]}}]}, ValueError,
         "graph pipeline stages[0] kind must be 'match', 'project', 'with', 'return', 'shortest_path', "
         "'call', or 'union', got 'nope'"),
        ({"stages": [{"kind": "project", "project_kind": "WITH"}]}, ValueError,
         "graph pipeline stages[0] project_kind must be 'with' or 'return', got 'WITH'"),
        ({"stages": [{"kind": "return", "items": "all"}]}, ValueError,
         "graph pipeline stages[0] items string must be 'star' or '*'"),
        ({"stages": [{"kind": "with", "items": [{"expr": None}]}]}, ValueError,
         "graph pipeline stages[0] items[0] requires expr"),
        ({"stages": [MATCH, {"kind": "match", "nodes": [{"alias": "a"}, {"alias": "b", "ids": [True]}]}]}, TypeError,
         "graph pipeline stages[1] nodes[1] ids[0] must be an integer, not bool"),
    ],
)
def test_refusals(req, exc, message):
    with pytest.raises(exc) as e:
        parse(req)
    assert str(e.value) == message


@pytest.mark.parametrize(
    "req,exc",
    [
        ({"stages": [], "options": {"max_path_hops": 300}}, OverflowError),
        ({"stages": [], "options": []}, TypeError),
        ({"stages": ()}, TypeError),
        ({"stages": [{"kind": "match", "nodes": {}}]}, TypeError),
        ({"stages": [{"kind": "match", "pieces": "x"}]}, TypeError),
        ({"stages": [{"kind": "match", "nodes": [3]}]}, TypeError),
        ({"stages": [{"kind": "call", "query": {"stages": []}, "import_aliases": "n"}]}, TypeError),
        (5, TypeError),
    ],
)
def test_type_errors(req, exc):
    with pytest.raises(exc):
        parse(req)


def test_stage_kinds():
    m = stage({"kind": "match"})
    assert (m["kind"], m["optional"], m["nodes"], m["pieces"], m["where"]) == ("match", False, [], [], None)
    assert stage({"kind": "match", "optional": None, "optional_candidate_where": True})["optional_candidate_where"] == "Bool(true)"
    assert stage({"kind": "project"})["project_kind"] == "return"
    assert stage({"kind": "project", "project_kind": "with"})["project_kind"] == "with"
    assert stage({"kind": "with", "project_kind": "return"})["project_kind"] == "with"
    for items in (None, "*", "star"):
        assert stage({"kind": "with", "items": items})["items"] == "*"
    assert stage({"kind": "with", "items": []})["items"] == []
    p = stage({"kind": "return", "skip": 5, "limit": {"param": "l"}, "distinct": True,
               "items": [{"expr": {"binding": "n"}, "as": "m", "projection": "id"}]})
    assert (p["skip"], p["limit"], p["distinct"]) == ("UInt(5)", 'Param("l")', True)
    assert p["items"] == [{"expr": 'Binding("n")', "alias": "m", "projection": "IdOnly"}]
    c = stage({"kind": "call", "query": ToDict({"stages": [], "limit": 3}), "import_aliases": ("n", "n")})
    assert c["import_aliases"] == ["n", "n"] and c["query"]["limit"] == 3
    assert c["query"]["options"] == DEFAULT_OPTIONS
    u = stage({"kind": "union", "branches": [{"stages": []}]})
    assert (len(u["branches"]), u["all"]) == (1, False)


def test_shortest_path_stage():
    base = {"kind": "shortestPath", "output_path_alias": "p", "from": "a", "to": 7, "min_hops": 1, "max_hops": 2}
    s = stage(base)
    assert (s["kind"], s["direction"], s["mode"], s["optional"]) == ("shortest_path", "outgoing", "one", False)
    assert (s["from"], s["to"], s["edge_label_filter"], s["weight_field"], s["max_cost"], s["max_paths"]) == (
        "Alias(a)", "NodeId(7)", [], None, None, None)
    assert stage({**base, "from": True})["from"] == "NodeId(1)"
    assert stage({**base, "to": {"node_key": {"label": "L", "key": "k"}}})["to"] == "NodeKey(L,k)"
    assert stage({**base, "to": {"expr": {"param": "id"}}, "mode": "all", "max_paths": 0})["to"] == 'Expr(Param("id"))'
    assert stage({**base, "max_cost": -1.5})["max_cost"] == -1.5
    path = "graph pipeline stages[0]"
    cases = [
        ({"mode": "ALL"}, ValueError, f"{path} mode must be 'one' or 'all', got 'ALL'"),
        ({"max_cost": float("inf")}, ValueError, f"{path} max_cost must be finite"),
        ({"output_path_alias": None, "from": None}, ValueError, "output_path_alias is required"),
        ({"to": None}, ValueError, f"{path} requires to"),
        ({"from": -1}, TypeError, f"{path} from must be an endpoint"),
        ({"from": 1.5}, TypeError, f"{path} from must be an endpoint"),
        ({"from": {"alias": "a", "expr": 1}}, ValueError,
         f"{path} from must contain exactly one of alias, node_id, node_key, or expr"),
        ({"from": {"alias": None}}, ValueError, f"{path} from requires expr"),
        ({"from": {"node_key": {"label": "L"}}}, ValueError, "key is required"),
        ({"min_hops": None, "max_hops": None}, ValueError, f"{path} requires min_hops"),
        ({"min_hops": True}, TypeError, f"{path} min_hops must be an integer, not bool"),
        ({"max_paths": False}, TypeError, f"{path} max_paths must be an integer, not bool"),
    ]
    for change, exc, message in cases:
        with pytest.raises(exc) as e:
            stage({**base, **change})
        assert str(e.value) == message, change
    with pytest.raises(OverflowError):
        stage({**base, "min_hops": 300})


def test_exists_expression_parses_its_subquery():
    where = {"exists": {"query": {"stages": [MATCH, RETURN_N]}, "import_aliases": ["n"]}}
    text = stage({"kind": "with", "where": where})["where"]
    assert text.startswith("ExistsSubquery(GraphSubqueryStage { query: GraphPipelineQuery { stages: [Match(")
    assert text.endswith('import_aliases: ["n"] })')
    with pytest.raises(ValueError) as e:
        stage({"kind": "with", "where": {"exists": {}}})
    assert str(e.value) == "graph pipeline stages[0] where exists requires query"


def test_nesting_is_bounded():
    inner = {"stages": []}
    for _ in range(300):
        inner = {"stages": [{"kind": "call", "query": inner}]}
    with pytest.raises(ValueError) as e:
        parse(inner)
    assert str(e.value).endswith("nesting exceeds the maximum depth of 256")


@pytest.mark.parametrize(
    "stages,message",
    [
        ([], "graph pipeline requires at least one stage"),
        ([MATCH], "graph pipeline requires a terminal Project(Return) stage"),
        ([MATCH, {"kind": "with"}], "graph pipeline requires a terminal Project(Return) stage"),
        ([RETURN_N, MATCH], "terminal Project(Return) must be the final graph pipeline stage"),
        ([{"kind": "match", "optional_candidate_where": True}, RETURN_N],
         "GraphPipelineMatchStage optional_candidate_where requires optional=true"),
        ([MATCH, {"kind": "return", "items": [{"expr": {"param": "b"}, "as": "b"}, {"expr": {"param": "a"}, "as": "a"}]}],
         "graph pipeline expression references missing param 'a'"),
    ],
)
def test_validation_refusals(stages, message):
    with pytest.raises(quarvelle.QuarvelleError) as e:
        validate(request(*stages))
    assert str(e.value) == "invalid operation: " + message


def test_validation_result_and_fingerprints():
    agg = {"kind": "return", "items": [{"expr": {"property": {"alias": "n", "key": "city"}}, "as": "c"},
                                        {"expr": {"aggregate": {"function": "count"}}, "as": "k"}],
           "order_by": [{"expr": {"binding": "k"}, "direction": "desc"}]}
    v = validate(request(MATCH, agg))
    assert v["columns"] == ["c", "k"]
    assert v["stages"] == ["match", "project"]
    assert v["terminal_schema"] == ["__qv_pipeline_cursor_key:Scalar", "c:Scalar?", "k:Scalar?"]
    paged = validate(request(MATCH, agg, skip=5, limit=9, at_epoch=77, options={"max_groups": 3},
                             output={"compact_rows": True}))
    assert paged["fingerprints"] == v["fingerprints"]
    asc = dict(agg, order_by=[{"expr": {"binding": "k"}}])
    f = validate(request(MATCH, asc))["fingerprints"]
    assert (f["query"] != v["fingerprints"]["query"], f["order"] != v["fingerprints"]["order"]) == (True, True)
    assert (f["output"], f["params"]) == (v["fingerprints"]["output"], v["fingerprints"]["params"])


def test_graph_row_backed_shape():
    g = shape(request(MATCH, {"kind": "return"}, options={"max_pipeline_rows": 100}))
    assert g == {"return_star": True, "max_page_limit": 10000, "max_intermediate_bindings": 100,
                 "limit": 10000, "skip": 0}
    with pytest.raises(quarvelle.QuarvelleError) as e:
        shape(request(MATCH, {"kind": "with"}))
    assert str(e.value) == ("invalid operation: graph pipeline shape is not supported in CP34.1: "
                            "terminal Project must have kind Return")
