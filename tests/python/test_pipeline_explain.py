"""explain_graph_pipeline and the plan of query_graph_pipeline: the stage lines, notes and row
operations of every stage kind as exact texts, the EXISTS probe shape, the road an explain takes,
the static plan (which runs nothing) against the profiled one, and the plan dictionary's shape."""

import copy

import pytest

import quarvelle
from quarvelle import Quarvelle

NA7 = "; ".join(f"{k}=n/a" for k in ("input_rows", "candidate_rows", "passed_rows", "preserved_miss_rows",
                                       "synthesized_miss_rows", "subquery_invocations", "subquery_cache_hits"))


@pytest.fixture(scope="module")
def db(tmp_path_factory):
    d = Quarvelle.open(str(tmp_path_factory.mktemp("pipeline_explain") / "db"))
    ids = [d.upsert_node(["A"], f"a{i}", props={"v": i, "g": i % 2}) for i in range(4)]
    for a, b in zip(ids, ids[1:]):
        d.upsert_edge(a, b, "R", props={"w": 1})
    yield d
    d.close()


def node(alias, label="A"):
    return {"alias": alias, "label_filter": {"labels": [label]}} if label else {"alias": alias}


def match(alias="n", label="A", **stage):
    return {"kind": "match", "nodes": [node(alias, label)], **stage}


def hop(start, end, edge="e", **stage):
    """A Match from a bound alias to a new unconstrained node."""
    return {"kind": "match", "nodes": [{"alias": end}],
            "pieces": [{"kind": "edge", "from": start, "to": end, "alias": edge}], **stage}


def b(alias):
    return {"binding": alias}


def prop(alias, key):
    return {"property": {"alias": alias, "key": key}}


def agg(fn, arg=None, distinct=False):
    a = {"function": fn}
    if arg is not None:
        a["arg"] = arg
    if distinct:
        a["distinct"] = True
    return {"aggregate": a}


def project(kind, *items, **stage):
    return {"kind": kind, "items": [{"expr": e, "as": name} for name, e in items], **stage}


def ret(*names, **stage):
    return project("return", *((n, b(n)) for n in names), **stage)


def explain(d, *stages, **top):
    return d.explain_graph_pipeline({"stages": list(stages), **top})


def project_detail(columns, *, inp="n/a", out="n/a", distinct="false", aggregate="false", group_keys=0, calls=0,
                   order_outputs=0, distinct_keys="n/a", filter="false", exists=0, inv="n/a", hits="n/a",
                   order_items=0, skip=0, limit="none", preserved="", created="", dropped=""):
    return (f"columns={columns}; input_rows={inp}; output_rows={out}; distinct={distinct}; aggregate={aggregate}; "
            f"group_keys={group_keys}; aggregate_calls={calls}; aggregate_order_outputs={order_outputs}; "
            f"aggregate_distinct_keys={distinct_keys}; filter={filter}; exists_predicates={exists}; "
            f"subquery_invocations={inv}; subquery_cache_hits={hits}; order_items={order_items}; skip={skip}; "
            f"limit={limit}; preserved={preserved}; created_scalars={created}; dropped={dropped}")


def match_detail(seeded="", carried="", rows="n/a", candidate="false", exists=0):
    return (f"graph-row-backed match stage; seeded_node_aliases={seeded}; carried_aliases={carried}; rows={rows}; "
            f"optional_candidate_filter={candidate}; optional_candidate_exists_predicates={exists}")


MATCH_NOTE = "match executed through the Phase 32 graph-row runtime"
CURSOR_KEY_NOTE = "internal cursor key preserved for deterministic paging"
BRANCH = {"stages": [match(), ret("n")]}
EXISTS_N = {"exists": {"query": {"stages": [hop("n", "m"), ret("m")]}, "import_aliases": ["n"]}}

# (stages, index of the stage looked at, its kind, detail, notes). Every stage kind once, with
# the alias lists, the "n/a" of a static plan and the conditional notes.
STAGE_CASES = {
    "match_seeded_and_carried": (
        [match(), project("with", ("n", b("n")), ("k", prop("n", "v"))), hop("n", "m"), ret("m", skip=1)],
        2, "Match", match_detail(seeded="n", carried="k"), [MATCH_NOTE]),
    "optional_match_candidate_filter": (
        [match(), hop("n", "m", optional=True, optional_candidate_where={"op": ">", "left": prop("m", "v"),
                                                                          "right": 0}), ret("n", "m", skip=1)],
        1, "OptionalMatch", match_detail(seeded="n", candidate="true"),
        [MATCH_NOTE, f"optional candidate filter: {NA7}; left_outer=true"]),
    "optional_candidate_exists": (
        [match(), hop("n", "m", optional=True, optional_candidate_where={"exists": {
            "query": {"stages": [hop("m", "x", edge="f"), ret("x")]}, "import_aliases": ["m"]}}),
         ret("n", skip=1)],
        1, "OptionalMatch", match_detail(seeded="n", candidate="true", exists=1),
        [MATCH_NOTE, f"optional candidate filter: {NA7}; left_outer=true",
         "optional EXISTS subquery __qv_exists_0: mode=correlated, imports=m, internal_limit=false, "
         "physical_exists_probe=true, invocation_cap=4096, cache=canonical-correlation-key",
         "optional EXISTS subquery __qv_exists_0 nested stages: Match>Project(Return)"]),
    "shortest_path_all": (
        [match(), {"kind": "shortest_path", "from": "n", "to": {"node_id": 4}, "output_path_alias": "p",
                   "min_hops": 1, "max_hops": 3, "mode": "all", "max_cost": 2.0, "edge_label_filter": ["R", "Q"]},
         ret("p")],
        1, "ShortestPath",
        "algorithm=bidirectional_bfs; mode=All; endpoint_mode=alias(n)->node_id; direction=Outgoing; labels=Q|R; "
        "min_hops=1; max_depth=3; max_cost=2; max_paths=4096; output_path_alias=p; distinct_pair_count=n/a; "
        "cache_hits=n/a; no_path_count=n/a; emitted_path_count=n/a",
        ["shortest-path stage uses native graph algorithms"]),
    "optional_shortest_path_one": (
        [match(), {"kind": "shortest_path", "from": {"node_key": {"label": "A", "key": "a0"}}, "to": "n",
                   "output_path_alias": "p", "min_hops": 0, "max_hops": 2, "direction": "both",
                   "weight_field": "w", "max_cost": 0.25, "optional": True}, ret("p")],
        1, "OptionalShortestPath",
        "algorithm=bidirectional_dijkstra; mode=One; endpoint_mode=node_key->alias(n); direction=Both; labels=*; "
        "min_hops=0; max_depth=2; max_cost=0.25; max_paths=none; output_path_alias=p; distinct_pair_count=n/a; "
        "cache_hits=n/a; no_path_count=n/a; emitted_path_count=n/a",
        ["shortest-path stage uses native graph algorithms"]),
    "return_limit_zero": (
        [match(), ret("n", limit=0)], 1, "Project(Return)",
        project_detail("n", limit=0, preserved="n"),
        ["preserved aliases: n", "row ops: order_items=0, skip=0, limit=0", CURSOR_KEY_NOTE]),
    "with_global_group_two_distinct": (
        [match(), project("with", ("s", agg("sum", prop("n", "v"), True)), ("c", agg("count", prop("n", "g"), True))),
         ret("s", "c")],
        1, "Project(With)",
        project_detail("s,c", aggregate="true", calls=2, created="s,c", dropped="n"),
        ["created scalar aliases: s, c",
         "scalar expressions: s := AggregateCall { function: Sum, distinct: true, arg: Some(Property { alias: "
         "\"n\", key: \"v\" }) }, c := AggregateCall { function: Count, distinct: true, arg: Some(Property { "
         "alias: \"n\", key: \"g\" }) }",
         "aggregate grouping: global group",
         "aggregate calls: sum(DISTINCT Property { alias: \"n\", key: \"v\" }), count(DISTINCT Property { "
         "alias: \"n\", key: \"g\" })",
         "aggregate DISTINCT uses per-group canonical key sets capped by max_groups", "dropped aliases: n",
         CURSOR_KEY_NOTE]),
    "return_grouped_aggregate_order": (
        [match(), project("return", ("g", prop("n", "g")), ("c", agg("count")),
                          order_by=[{"expr": agg("sum", prop("n", "v"))}])],
        1, "Project(Return)",
        project_detail("g,c", aggregate="true", group_keys=1, calls=2, order_outputs=1, order_items=1,
                       created="g,c", dropped="n"),
        ["created scalar aliases: g, c",
         "scalar expressions: g := Property { alias: \"n\", key: \"g\" }, c := AggregateCall { function: Count, "
         "distinct: false, arg: None }",
         "aggregate group keys: Property { alias: \"n\", key: \"g\" }",
         "aggregate calls: count(*), sum(Property { alias: \"n\", key: \"v\" })",
         "aggregate ORDER BY materializes 1 hidden output slot(s)", "dropped aliases: n",
         "row ops: order_items=1, skip=0, limit=none", CURSOR_KEY_NOTE]),
    "return_distinct_filter_order": (
        [match(), project("return", ("n", b("n")), ("v", prop("n", "v")), distinct=True,
                          where={"op": ">", "left": b("v"), "right": 0},
                          order_by=[{"expr": b("v"), "descending": True}], skip=1, limit=2)],
        1, "Project(Return)",
        project_detail("n,v", distinct="true", filter="true", order_items=1, skip=1, limit=2, preserved="n",
                       created="v"),
        ["preserved aliases: n", "created scalar aliases: v",
         "scalar expressions: v := Property { alias: \"n\", key: \"v\" }",
         "DISTINCT uses 2 visible output slot(s) and preserves first occurrence order before projection-local "
         "row ops",
         "projection filter evaluated after output aliases are bound",
         "row ops: order_items=1, skip=1, limit=2", CURSOR_KEY_NOTE]),
    "with_exists_filter": (
        [match(), project("with", ("n", b("n")), where=EXISTS_N), ret("n")],
        1, "Project(With)",
        project_detail("n", filter="true", exists=1, preserved="n"),
        ["preserved aliases: n", "projection filter evaluated after output aliases are bound",
         "EXISTS subquery __qv_exists_0: mode=correlated, imports=n, internal_limit=false, "
         "physical_exists_probe=true, invocation_cap=4096, cache=canonical-correlation-key",
         "EXISTS subquery __qv_exists_0 nested stages: Match>Project(Return)", CURSOR_KEY_NOTE]),
    "call_correlated": (
        [match(), {"kind": "call", "import_aliases": ["n"], "query": {"stages": [hop("n", "m"), ret("m")]}},
         ret("n", "m")],
        1, "Call",
        "mode=inner_apply; correlation=correlated; imports=n; columns=m; input_rows=n/a; output_rows=n/a; "
        "invocations=n/a; cache_hits=n/a; invocation_cap=4096; nested_stages=Match>Project(Return)",
        ["CALL uses native inner-apply subquery execution",
         "correlation cache key uses shared canonical graph key semantics", "import aliases: n", "output columns: m",
         "nested explain stages: Match: " + match_detail(seeded="n", carried="") + " | Project(Return): "
         + project_detail("m", preserved="m", dropped="n,e")]),
    "call_uncorrelated": (
        [match(), {"kind": "call", "query": {"stages": [project("return", ("one", 1))]}}, ret("n", "one")],
        1, "Call",
        "mode=inner_apply; correlation=uncorrelated; imports=none; columns=one; input_rows=n/a; output_rows=n/a; "
        "invocations=n/a; cache_hits=n/a; invocation_cap=4096; nested_stages=Project(Return)",
        ["CALL uses native inner-apply subquery execution",
         "correlation cache key uses shared canonical graph key semantics", "import aliases: none",
         "output columns: one",
         "nested explain stages: Project(Return): " + project_detail("one", created="one")]),
    "union_distinct": (
        [{"kind": "union", "branches": [BRANCH, {"stages": [match(), ret("n", limit=1)]}]}],
        0, "Union", "branches=2; all=false; columns=n; output_rows=n/a; dedupe_keys=n/a; dedupe_cap=65536",
        ["branch columns: n",
         "UNION dedupes 1 visible output slot(s) with canonical row keys and preserves first occurrence order",
         "internal ordinal key preserves union order for final cursor paging",
         "branch 1 stages: Match: " + match_detail() + " | Project(Return): " + project_detail("n", preserved="n"),
         "branch 2 stages: Match: " + match_detail() + " | Project(Return): "
         + project_detail("n", limit=1, preserved="n"),
         "branch 2 row op: Limit: Return LIMIT 1"]),
    "union_all": (
        [{"kind": "union", "all": True, "branches": [BRANCH, BRANCH]}],
        0, "UnionAll", "branches=2; all=true; columns=n; output_rows=n/a; dedupe_keys=n/a; dedupe_cap=65536",
        None),
}


@pytest.mark.parametrize("case", STAGE_CASES, ids=list(STAGE_CASES))
def test_stage_detail_and_notes(db, case):
    stages, index, kind, detail, notes = STAGE_CASES[case]
    plan = explain(db, *stages)
    assert [s["index"] for s in plan["stages"]] == list(range(len(stages)))
    stage = plan["stages"][index]
    assert (stage["kind"], stage["detail"]) == (kind, detail)
    if notes is not None:
        assert stage["notes"] == notes
    else:
        assert stage["notes"][1] == "UNION ALL appends branch rows in source branch order"


def test_stage_columns_leave_hidden_aliases_out(db):
    plan = explain(db, match(), project("with", ("n", b("n")), where=EXISTS_N), ret("n"))
    assert [s["columns"] for s in plan["stages"]] == [["n"], ["n"], ["n"]]
    # Only the Match stage carries a graph-row plan, and it is the graph-row explain dictionary.
    assert [s["graph_row"] is not None for s in plan["stages"]] == [True, False, False]
    assert len(plan["stages"][0]["graph_row"]) == 12


SP = {"kind": "shortest_path", "from": "n", "to": "m", "output_path_alias": "p", "min_hops": 1, "max_hops": 4}


@pytest.mark.parametrize("stages,row_ops", [
    ([match(), ret("n", skip=0, limit=0)], [("Limit", "Return LIMIT 0")]),
    ([match(), project("with", ("g", prop("n", "g")), ("c", agg("count"))), ret("g", "c", skip=2)],
     [("Aggregate", "With group_keys=1 aggregate_calls=1"), ("Skip", "Return SKIP 2")]),
    ([match(), ret("n", distinct=True, where={"op": "=", "left": 1, "right": 1},
                   order_by=[{"expr": b("n")}, {"expr": b("n")}])],
     [("Distinct", "Return DISTINCT visible_slots=1"), ("ProjectFilter", "Return WHERE"),
      ("Sort", "Return ORDER BY 2 item(s)")]),
    ([match(), match("m"), {**SP, "mode": "all", "weight_field": "w"}, ret("p")],
     [("ShortestPath", "All p min_hops=1 max_hops=4 algorithm=bidirectional_dijkstra")]),
    ([match(), {"kind": "call", "query": {"stages": [match("m"), ret("m")]}}, ret("n", "m")],
     [("CallSubquery", "imports=none nested_stages=Match>Project(Return)")]),
    ([{"kind": "union", "branches": [BRANCH, BRANCH]}], []),
])
def test_row_ops(db, stages, row_ops):
    assert [(o["kind"], o["detail"]) for o in explain(db, *stages)["row_ops"]] == row_ops


def exists_probe_note(db, inner_stages):
    where = {"exists": {"query": {"stages": inner_stages}, "import_aliases": ["n"]}}
    notes = explain(db, match(), project("with", ("n", b("n")), where=where), ret("n"))["stages"][1]["notes"]
    (line,) = [n for n in notes if "physical_exists_probe=" in n]
    return line.split("physical_exists_probe=")[1].split(",")[0]


M_ITEM = b("m")
MV = prop("m", "v")


@pytest.mark.parametrize("inner,probe", [
    ([hop("n", "m"), ret("m")], "true"),
    ([hop("n", "m"), project("return", ("x", MV), ("i", {"fn": "id", "args": [M_ITEM]}),
                             ("l", {"list": [MV, MV]}), ("d", {"map": {"k": MV}}), ("z", {"is_null": MV}))], "true"),
    ([hop("n", "m"), ret("m", limit=0)], "true"),  # constant false
    ([hop("n", "m"), ret("m", limit=5)], "true"),
    ([project("return", ("one", 1))], "true"),  # no Match: the Project's own checks alone
    ([hop("n", "m", where={"op": ">", "left": MV, "right": 0}), ret("m")], "false"),
    ([hop("n", "m", optional=True), ret("m")], "false"),
    ([hop("n", "m"), hop("m", "x", edge="f"), ret("x")], "false"),
    ([hop("n", "m"), ret("m", distinct=True)], "false"),
    ([hop("n", "m"), project("return", ("c", agg("count")))], "false"),
    ([hop("n", "m"), ret("m", order_by=[{"expr": M_ITEM}])], "false"),
    ([hop("n", "m"), ret("m", skip=1)], "false"),
    ([project("with", ("n", b("n"))), hop("n", "m"), ret("m")], "false"),  # projection before the Match
    ([hop("n", "m"), project("return", ("x", {"fn": "labels", "args": [M_ITEM]}))], "false"),
    ([hop("n", "m"), project("return", ("x", {"op": "+", "left": MV, "right": 1}))], "false"),
    ([hop("n", "m"), project("return", ("x", {"op": "not", "expr": {"is_null": MV}}))], "false"),
    ([hop("n", "m"), project("return", ("x", {"case": {"branches": [{"when": True, "then": 1}]}}))], "false"),
    ([hop("n", "m"), {"kind": "call", "query": {"stages": [project("return", ("one", 1))]}}, ret("m")], "false"),
])
def test_exists_physical_probe_shape(db, inner, probe):
    assert exists_probe_note(db, inner) == probe


def test_road_follows_the_run(db):
    plain = explain(db, match(), ret("n"), options={"profile": True})
    # Graph-row-backed: two stages built from the graph-row plan, never executed even with profile.
    assert [(s["kind"], s["detail"]) for s in plain["stages"]] == [
        ("Match", "graph-row-backed match stage"), ("Project(Return)", "terminal graph-row projection stage")]
    assert plain["fingerprint"].startswith("pipeline:")
    assert plain["stages"][0]["graph_row"]["fingerprint"] == plain["fingerprint"][len("pipeline:"):]
    assert plain["stats"]["rows_returned"] == 0 and plain["stats"]["elapsed_us"] is None
    assert plain["stats"]["rows_entered_pipeline"] == 1
    assert plain["effective_at_epoch"] == plain["stats"]["effective_at_epoch"]
    # The caps are the pipeline's, not the graph-row query's.
    assert "max_groups" in plain["caps"] and "max_page_limit" not in plain["caps"]
    for changed in (ret("n", skip=1), ret("n", distinct=True), project("return", ("c", agg("count")))):
        native = explain(db, match(), changed)
        assert native["stages"][0]["detail"].startswith("graph-row-backed match stage; seeded_node_aliases=")
        assert len(native["fingerprint"]) == 32 and int(native["fingerprint"], 16) >= 0


def test_static_plan_reads_nothing_and_profile_runs(db):
    stages = [match(), project("with", ("g", prop("n", "g")), ("c", agg("count"))), ret("g", "c", limit=5)]
    # One epoch for both: the run fingerprint digests it.
    epoch = 2**40
    static = explain(db, *stages, at_epoch=epoch)
    s = static["stats"]
    assert (s["rows_returned"], s["rows_entered_pipeline"], s["db_hits"], s["intermediate_rows"], s["groups"],
            s["elapsed_us"]) == (0, 1, 0, 0, 0, None)
    assert static["summaries"] == {"validation_only": False, "rows_planned": 0, "warnings": []}
    assert all("n/a" in st["detail"] for st in static["stages"])

    profiled = explain(db, *stages, at_epoch=epoch, options={"profile": True})
    p = profiled["stats"]
    assert (p["rows_returned"], p["groups"], p["db_hits"]) == (2, 2, 4)
    assert p["elapsed_us"] is not None
    assert [st["graph_row"] for st in profiled["stages"]] == [None, None, None]
    assert profiled["stages"][0]["detail"] == match_detail(rows=4)
    assert profiled["stages"][1]["detail"] == project_detail(
        "g,c", inp=4, out=2, aggregate="true", group_keys=1, calls=1, distinct_keys=0, inv=0, hits=0,
        created="g,c", dropped="n")
    assert profiled["fingerprint"] == static["fingerprint"]

    # A pipeline whose run fails is still planned statically: nothing of it runs.
    too_wide = [match(), ret("n", skip=1)]
    assert explain(db, *too_wide, options={"max_intermediate_bindings": 1})["stats"]["db_hits"] == 0
    with pytest.raises(quarvelle.QuarvelleError, match="exceeded configured cap 1"):
        explain(db, *too_wide, options={"max_intermediate_bindings": 1, "profile": True})
    union = [{"kind": "union", "branches": [BRANCH, BRANCH]}]
    assert explain(db, *union)["stages"][0]["kind"] == "Union"


def test_static_union_branches_count_top_level_only(db):
    inner = {"stages": [{"kind": "union", "all": True, "branches": [BRANCH, BRANCH]}]}
    plan = explain(db, {"kind": "union", "branches": [inner, BRANCH, BRANCH]})
    assert plan["stats"]["union_branches"] == 3
    assert plan["stages"][0]["notes"][3].startswith("branch 1 stages: UnionAll: branches=2; all=true;")


def test_static_plan_errors(db):
    # A CALL whose inner Match cannot be planned fails the whole plan.
    unanchored = {"kind": "call", "query": {"stages": [match("m", label=None), ret("m")]}}
    with pytest.raises(quarvelle.QuarvelleError, match="requires an anchor or allow_full_scan=true"):
        explain(db, match(), unanchored, ret("n", "m"))
    # A cursor of another query fails the static plan as it fails the run.
    page = db.query_graph_pipeline({"stages": [match(), ret("n", skip=1)], "limit": 1})
    other = {"stages": [match(), ret("n", skip=1, limit=5)], "cursor": page["next_cursor"]}
    for call in (db.explain_graph_pipeline, db.query_graph_pipeline):
        with pytest.raises(quarvelle.QuarvelleError, match="cursor query fingerprint mismatch"):
            call(other)
    resumed = explain(db, match(), ret("n", skip=1), cursor=page["next_cursor"], limit=1)
    assert resumed["cursor"] == {"supplied": True, "codec_implemented": True,
                                 "message": "logical graph pipeline cursor"}


def test_explain_dictionary_shape(db):
    plan = explain(db, match(), ret("n", skip=1))
    assert list(plan) == ["columns", "effective_at_epoch", "fingerprint", "stages", "row_ops", "order", "cursor",
                          "projection", "caps", "summaries", "stats", "warnings", "notes"]
    assert list(plan["stages"][0]) == ["index", "kind", "detail", "columns", "graph_row", "warnings", "notes"]
    assert list(plan["caps"]) == [
        "allow_full_scan", "max_rows", "max_pipeline_rows", "max_groups", "max_collect_items", "max_union_branches",
        "max_subquery_invocations", "max_subquery_depth", "max_shortest_path_pairs", "max_intermediate_bindings",
        "max_frontier", "max_path_hops", "max_paths_per_start", "max_order_materialization", "max_skip",
        "max_cursor_bytes", "max_query_bytes", "max_param_bytes", "max_ast_depth", "max_literal_items"]
    assert plan["caps"]["allow_full_scan"] is False and plan["caps"]["max_path_hops"] == 16
    assert list(plan["stats"]) == [
        "rows_returned", "rows_entered_pipeline", "rows_after_filter", "intermediate_rows",
        "pipeline_rows_materialized", "groups", "collect_items", "union_branches", "union_dedup_keys",
        "subquery_invocations", "subquery_cache_hits", "shortest_path_pairs", "shortest_path_cache_hits", "db_hits",
        "elapsed_us", "effective_at_epoch", "warnings"]
    assert plan["order"] == {"explicit": False, "items": 0, "stable_logical_row_key": True}
    assert plan["cursor"] == {"supplied": False, "codec_implemented": True, "message": "logical graph pipeline cursor"}
    assert plan["projection"] == {"columns": ["n"], "output_mode": "ids", "include_vectors": False,
                                  "compact_rows": False}
    assert plan["notes"] == ["pipeline match stages are graph-row-backed; projection stages use native scalar slots"]
    assert plan["columns"] == ["n"]
    ordered = explain(db, match(), ret("n", order_by=[{"expr": b("n")}], skip=1))
    assert ordered["order"] == {"explicit": True, "items": 1, "stable_logical_row_key": True}


@pytest.mark.parametrize("last", [ret("n"), ret("n", skip=1)], ids=["graph-row-backed", "native"])
def test_page_stats_are_each_pages_own(db, last):
    # Every page's stats dict (and its warnings list) is its own: a caller changing one page's
    # changes no later page's.
    request = {"stages": [match(), last], "limit": 1}
    first = db.query_graph_pipeline(request)["stats"]
    want = {k: copy.deepcopy(v) for k, v in first.items() if k != "effective_at_epoch"}
    first["rows_returned"] = 99
    first["groups"] = 7
    first["warnings"].append("changed")
    del first["db_hits"]
    again = db.query_graph_pipeline(request)["stats"]
    assert list(again) == list(want)[:-1] + ["effective_at_epoch", "warnings"]
    assert {k: v for k, v in again.items() if k != "effective_at_epoch"} == want
    assert again["warnings"] == [] and again["warnings"] is not first["warnings"]


def test_query_include_plan(db):
    stages = [match(), ret("n", skip=1)]
    assert db.query_graph_pipeline({"stages": stages})["plan"] is None
    page = db.query_graph_pipeline({"stages": stages, "options": {"include_plan": True}})
    plan = page["plan"]
    assert [s["detail"] for s in plan["stages"]] == [
        match_detail(rows=4), project_detail("n", inp=4, out=3, distinct_keys=0, inv=0, hits=0, skip=1,
                                             preserved="n")]
    assert plan["stats"]["rows_returned"] == page["stats"]["rows_returned"] == 3
    # The graph-row-backed road presents its graph-row plan, with the run's statistics.
    backed = db.query_graph_pipeline({"stages": [match(), ret("n")], "options": {"include_plan": True}})
    assert [s["kind"] for s in backed["plan"]["stages"]] == ["Match", "Project(Return)"]
    assert backed["plan"]["stats"]["rows_returned"] == 4
    assert backed["plan"]["stages"][0]["graph_row"] is not None


def test_explain_request_errors(db):
    with pytest.raises(TypeError, match="graph pipeline request must be a dict or expose to_dict"):
        db.explain_graph_pipeline(5)


def test_explain_on_closed_database(tmp_path):
    d = Quarvelle.open(str(tmp_path / "db"))
    d.close()
    with pytest.raises(quarvelle.QuarvelleError, match="Database is closed"):
        d.explain_graph_pipeline({"stages": [match(), ret("n")]})
