"""Plans of GQL read statements: explain_gql and execute_gql's include_plan, the shape of the plan
dictionaries, the projection and row-op lines of graph-row targets, the plan of a statement that
is not executed (LIMIT 0), the argument handling both methods share and their refusals."""

import pytest

import quarvelle

PLAN_KEYS = ["kind", "columns", "read", "mutation", "caps", "warnings", "notes"]
READ_KEYS = ["columns", "target", "native_plan", "pushed_down", "residual", "projection", "row_ops", "caps",
             "warnings"]
CAPS_KEYS = ["allow_full_scan", "max_rows", "max_cursor_bytes", "max_mutation_rows", "max_mutation_ops",
             "max_pipeline_rows", "max_groups", "max_collect_items", "max_union_branches",
             "max_subquery_invocations", "max_subquery_depth", "max_shortest_path_pairs", "max_query_bytes",
             "max_param_bytes", "max_ast_depth", "max_literal_items", "max_intermediate_bindings", "max_frontier",
             "max_path_hops", "max_paths_per_start", "max_order_materialization", "max_skip"]
READ_CAPS_KEYS = ["allow_full_scan", "max_rows", "max_intermediate_bindings", "max_skip", "max_query_bytes",
                  "max_param_bytes", "max_ast_depth", "max_literal_items"]
RESULT_KEYS = ["kind", "columns", "rows", "next_cursor", "stats", "mutation_stats", "plan"]


@pytest.fixture(scope="module")
def db(tmp_path_factory):
    handle = quarvelle.Quarvelle.open(str(tmp_path_factory.mktemp("gqlplan") / "db"))
    ids = [handle.upsert_node(["Person"], f"p{i}", props={"name": f"n{i}", "age": 20 + i}) for i in range(6)]
    for a, b in zip(ids, ids[1:]):
        handle.upsert_edge(a, b, "KNOWS", props={"since": 2000 + a})
    yield handle
    handle.close()


def plan_of(db, statement, via, **options):
    if via == "explain":
        return db.explain_gql(statement, {}, **options)
    return db.execute_gql(statement, {}, include_plan=True, **options)["plan"]


@pytest.mark.parametrize("via", ["explain", "execute"])
def test_plan_dictionary_shape(db, via):
    plan = plan_of(db, "MATCH (n:Person) WHERE n.age > 21 RETURN n.name AS name ORDER BY n.name", via)
    assert list(plan) == PLAN_KEYS
    assert list(plan["caps"]) == CAPS_KEYS
    assert list(plan["read"]) == READ_KEYS
    assert list(plan["read"]["caps"]) == READ_CAPS_KEYS
    assert plan["kind"] == "query" and plan["mutation"] is None and plan["notes"] == []
    assert plan["columns"] == plan["read"]["columns"] == ["name"]
    assert plan["read"]["target"] == "graph_row_query" and plan["read"]["native_plan"] is None
    assert plan["caps"]["max_rows"] == 10000 and plan["caps"]["max_path_hops"] == 16
    assert plan["read"]["caps"] == {"allow_full_scan": False, "max_rows": 10000, "max_intermediate_bindings": 65536,
                                    "max_skip": 100000, "max_query_bytes": 1048576, "max_param_bytes": 1048576,
                                    "max_ast_depth": 256, "max_literal_items": 10000}


def test_execute_with_and_without_plan(db):
    statement = "MATCH (a:Person)-[k:KNOWS]->(b) RETURN a.name AS a, b.name AS b ORDER BY a LIMIT 3"
    plain = db.execute_gql(statement)
    assert list(plain) == RESULT_KEYS
    assert plain["kind"] == "query" and plain["plan"] is None and plain["mutation_stats"] is None
    planned = db.execute_gql(statement, include_plan=True)
    assert planned["rows"] == plain["rows"]
    # The plan of a run is the plan explain_gql gives for the same statement and options.
    assert planned["plan"] == db.explain_gql(statement)


def test_graph_row_projection_lines(db):
    read = db.explain_gql("MATCH (n:Person) WHERE n.age + 1 > n.age RETURN n.name AS a, n.name AS b, n "
                          "ORDER BY n.name DESC, n.age SKIP 1 LIMIT 2")["read"]
    lines = read["projection"]
    sorted_part = [line for line in lines if not line.startswith("graph row ")]
    assert sorted_part == sorted(set(sorted_part))
    assert lines[:len(sorted_part)] == sorted_part
    assert "order key 1: n.name Desc" in sorted_part and "order key 2: n.age Asc" in sorted_part
    assert [line for line in sorted_part if line.startswith("output column: ")] == [
        "output column: a", "output column: b", "output column: n"]
    # Two columns reading the same field give one line.
    assert sorted_part.count("output selected field: n.name") == 1
    assert "output selected field: node element n (vectors omitted)" in sorted_part
    assert "residual selected field: n.age" in sorted_part
    tail = lines[len(sorted_part):]
    kinds = [line.split(":")[0] for line in tail]
    assert kinds[0] == "graph row plan" and "graph row row op" in kinds
    fixed = [line for line in tail if line.startswith(("graph row order:", "graph row cursor:", "graph row caps:"))]
    assert fixed[0] == "graph row order: explicit=true, items=2, stable_logical_row_key=true"
    assert fixed[1].startswith("graph row cursor: supplied=false, codec_implemented=true, message=")
    assert fixed[2].startswith("graph row caps: allow_full_scan=false, max_frontier=65536, ")
    assert read["residual"] == ["residual filter: n.age + 1 > n.age"]
    assert read["row_ops"] == ["residual_filter", "sort", "skip", "limit", "projection"]


@pytest.mark.parametrize("statement,row_ops", [
    ("MATCH (n:Person) RETURN n", ["projection"]),
    ("MATCH (n:Person) RETURN n LIMIT 2", ["limit", "projection"]),
    ("MATCH (n:Person) RETURN n ORDER BY n.age OFFSET 1", ["sort", "skip", "projection"]),
])
def test_row_ops(db, statement, row_ops):
    assert db.explain_gql(statement)["read"]["row_ops"] == row_ops


def test_limit_zero_plans_without_reading(db):
    statement = "MATCH (n:Person) RETURN n.name AS z, n.age AS a ORDER BY n.age DESC, n.name LIMIT 0"
    # The cursor is never decoded: nothing is read for LIMIT 0.
    plan = db.explain_gql(statement, cursor="not a cursor")
    assert plan["read"]["projection"] == ["output column: z", "output column: a", "order key 1: n.age Desc",
                                          "order key 2: n.name Asc"]
    assert plan["read"]["row_ops"] == ["sort", "limit", "projection"]
    result = db.execute_gql(statement, cursor="not a cursor", include_plan=True)
    assert result["rows"] == [] and result["next_cursor"] is None and result["plan"] == plan
    with pytest.raises(quarvelle.QuarvelleError, match="invalid cursor"):
        db.explain_gql("MATCH (n:Person) RETURN n", cursor="not a cursor")


def test_pipeline_plan(db):
    statement = "MATCH (n:Person) WITH n WHERE n.age > 21 RETURN n.name AS name ORDER BY name"
    plan = db.explain_gql(statement)
    read = plan["read"]
    assert read["target"] == "graph_pipeline_query" and read["columns"] == ["name"]
    assert read["projection"][0].startswith("graph pipeline stage 0: Match")
    assert read["projection"][-1].startswith("graph pipeline cursor: supplied=false")
    assert read["row_ops"][-1] == "projection"
    assert plan["notes"] == sorted(set(plan["notes"]))
    run = db.execute_gql(statement, include_plan=True)
    assert run["plan"]["read"]["target"] == "graph_pipeline_query"


@pytest.mark.parametrize("method", ["execute_gql", "explain_gql"])
@pytest.mark.parametrize("kwargs,exc,message", [
    ({"mode": "READ_ONLY"}, quarvelle.QuarvelleError, "GQL mode must be 'auto' or 'read_only', got 'READ_ONLY'"),
    ({"allow_full_scan": None}, TypeError, "argument 'allow_full_scan': "),
    ({"max_path_hops": 256}, OverflowError, "out of range integral type conversion attempted"),
])
def test_shared_argument_errors(db, method, kwargs, exc, message):
    with pytest.raises(exc) as info:
        getattr(db, method)("MATCH (n:Person) RETURN n", **kwargs)
    assert str(info.value).startswith(message)


@pytest.mark.parametrize("method", ["execute_gql", "explain_gql"])
def test_shared_refusals(db, closed, method):
    with pytest.raises(quarvelle.QuarvelleError, match=r"missing parameter '\$x'"):
        getattr(db, method)("MATCH (n:Person) WHERE n.age = $x RETURN n")
    with pytest.raises(quarvelle.QuarvelleError, match="FullScanNotAllowed"):
        getattr(db, method)("MATCH (n) RETURN n")
    with pytest.raises(quarvelle.QuarvelleError, match="GQL parse error"):
        getattr(closed, method)("MATCH (n RETURN n")
    with pytest.raises(quarvelle.QuarvelleError, match="Database is closed"):
        getattr(closed, method)("MATCH (n:Person) RETURN n")


def test_options_reach_the_plan_as_given(db):
    plan = db.explain_gql("MATCH (n) RETURN n", {"unused": object()}, allow_full_scan=True, max_rows=0,
                          max_path_hops=255, max_groups=None)
    assert plan["caps"]["allow_full_scan"] is True and plan["read"]["caps"]["allow_full_scan"] is True
    assert (plan["caps"]["max_rows"], plan["caps"]["max_path_hops"], plan["caps"]["max_groups"]) == (0, 255, 65536)
    assert plan["read"]["caps"]["max_rows"] == 0


def test_signatures():
    for method in (quarvelle.Quarvelle.execute_gql, quarvelle.Quarvelle.explain_gql):
        sig = method.__text_signature__
        assert sig.startswith('($self, query, params=None, *, mode="auto", allow_full_scan=False, max_rows=None, '
                              'cursor=None, ')
        assert sig.endswith("include_plan=False, profile=False, compact_rows=False, include_vectors=False)")


def test_run_refusals_point_at_their_clause(tmp_path):
    handle = quarvelle.Quarvelle.open(str(tmp_path / "db"))
    handle.upsert_node(["P"], "a", props={"l": [1, 2]})
    handle.upsert_node(["P"], "b", props={"l": [3]})
    statement = "MATCH (n:P) RETURN n.l AS k ORDER BY n.l"
    with pytest.raises(quarvelle.QuarvelleError) as info:
        handle.execute_gql(statement)
    column = statement.index("n.l", statement.index("ORDER BY")) + 1
    assert str(info.value) == (
        f"GQL semantic error InvalidReturnExpression at line 1, column {column}: ORDER BY keys must be null or "
        "supported graph-row order atoms; lists, maps, and non-finite floats are not orderable")
    # Planning reads no values: the same statement explains.
    assert handle.explain_gql(statement)["read"]["row_ops"] == ["sort", "projection"]
    with pytest.raises(quarvelle.QuarvelleError, match="FullScanNotAllowed at line 1, column 3: "):
        handle.execute_gql("  MATCH (n) RETURN n")
    handle.close()
