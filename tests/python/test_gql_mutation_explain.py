"""explain_gql of GQL mutations and execute_gql's include_plan for them: the plan's shape per
clause kind, the RETURN tail's SKIP and LIMIT, the refusals a run would make, and that explaining
writes nothing (log and every other file, label tokens, id counters)."""

import os

import pytest

import quarvelle

R = "per mutation input row"
RK = "per mutation input row with statement-local key overlay"
RT = "per mutation input row with statement-local triple overlay"
STAGED = "staged through WriteTxn during execution"
ADAPTER = "by-ID replacement adapter required"


@pytest.fixture
def db(tmp_path):
    d = quarvelle.Quarvelle.open(str(tmp_path / "db"), edge_uniqueness=True, wal_sync_mode="immediate")
    d.execute_gql("CREATE (a:A {key: 'a', x: 1})-[:R {w: 1}]->(b:A {key: 'b', x: 2})")
    yield d
    d.close()


def file_sizes(path):
    out = {}
    for root, _, files in os.walk(path):
        for name in files:
            full = os.path.join(root, name)
            out[os.path.relpath(full, path)] = os.path.getsize(full)
    return out


def ops_of(plan):
    return [(e["op"], e["target_alias"], e["row_multiplicity"], e["detail"]) for e in plan["mutation"]["operations"]]


@pytest.mark.parametrize("statement,ops,node_labels,edge_labels,snapshot,adapters", [
    ("CREATE (n:New:Other {key: 'k', v: 1})",
     [("CREATE NODE", "n", R, f'labels=["New", "Other"]; properties=["key", "v"]; {STAGED}')],
     ["New", "Other"], [], False, False),
    ("MATCH (a:A {key: 'a'}) CREATE (a)-[r:T {w: 2}]->(c:C {key: 'c'}), (d:C {key: 'd'})",
     [("USE NODE", "a", R, f"labels=[]; properties=[]; {STAGED}"),
      ("CREATE NODE", "c", R, f'labels=["C"]; properties=["key"]; {STAGED}'),
      ("CREATE EDGE", "r", R, f'a -[:T]-> c; properties=["w"]; {STAGED}'),
      ("CREATE NODE", "d", R, f'labels=["C"]; properties=["key"]; {STAGED}')],
     ["C"], ["T"], True, False),
    ("MERGE (n:P {key: 'p'}) ON CREATE SET n.c = true ON MATCH SET n.s = 1, n:Q",
     [("MERGE NODE", "n", RK, f"label=P; key expr #0; ON CREATE items=1; ON MATCH items=2; {STAGED}")],
     ["P"], [], True, True),
    ("MATCH (a:A {key: 'a'}) MATCH (b:A {key: 'b'}) MERGE (a)-[r:R]->(b) ON MATCH SET r.w = 3",
     [("MERGE EDGE", "r", RT,
       f"a -[:R]-> b; requires edge_uniqueness=true; ON CREATE items=0; ON MATCH items=1; {STAGED}")],
     [], ["R"], True, True),
    ("MATCH (n:A) SET n.y = 1, n += {z: 2}, n:B REMOVE n.x, n:A",
     [("SET PROPERTY", "n", R, f"Node.y = expr #0; {ADAPTER}"),
      ("SET MAP MERGE", "n", R, f"Node map merge from expr #1; {ADAPTER}"),
      ("SET NODE LABEL", "n", R, f"add label B; {ADAPTER}"),
      ("REMOVE PROPERTY", "n", R, f"Node.x; {ADAPTER}"),
      ("REMOVE NODE LABEL", "n", R, f"remove label A; {ADAPTER}")],
     [], [], True, True),
    ("MATCH (a:A)-[r:R]->(b) DELETE r",
     [("DELETE", "r", R, "Edge target; staged through WriteTxn delete intents during execution")],
     [], [], True, False),
    ("MATCH (n:A) WITH n DETACH DELETE n",
     [("DETACH DELETE", "n", R, "Node target; staged through WriteTxn delete intents during execution")],
     [], [], True, False),
])
def test_plan_shape_per_clause(db, statement, ops, node_labels, edge_labels, snapshot, adapters):
    plan = db.explain_gql(statement)
    assert (plan["kind"], plan["read"], plan["columns"]) == ("mutation", None, [])
    m = plan["mutation"]
    assert list(m) == ["read_prefix", "operations", "return_plan", "would_create_node_labels",
                       "would_create_edge_labels", "uses_transaction_snapshot", "uses_write_txn",
                       "replacement_adapters", "atomic_commit"]
    assert ops_of(plan) == ops
    assert (m["would_create_node_labels"], m["would_create_edge_labels"]) == (node_labels, edge_labels)
    assert (m["uses_transaction_snapshot"], m["replacement_adapters"]) == (snapshot, adapters)
    assert (m["uses_write_txn"], m["atomic_commit"], m["return_plan"]) == (True, True, None)
    assert len(plan["notes"]) == 3 and plan["notes"][0].startswith("Mutation explain is side-effect-free")
    assert plan["warnings"] == sorted(set(plan["warnings"]))
    assert plan["caps"]["max_mutation_ops"] == 50000
    prefix = m["read_prefix"]
    if statement.startswith("MATCH"):
        target = prefix["graph_row_target"]
        assert target["target"] == ("graph_pipeline_query" if " WITH " in statement else "graph_row_query")
        assert target["columns"] and all(c.startswith("_gql_mut_") for c in target["columns"])
        assert len(prefix["internal_columns"]) == len(target["columns"])
        assert set(plan["warnings"]) >= set(target["warnings"])
    else:
        assert prefix is None


def test_read_prefix_columns_and_return_tail(db):
    plan = db.explain_gql("MATCH (a:A)-[r:R]->(b) WHERE a.x = $x SET b.v = a.x + 1 RETURN b.key AS k, b.v AS v "
                          "ORDER BY k SKIP $s LIMIT 2", {"x": 1, "s": 1})
    prefix = plan["mutation"]["read_prefix"]
    assert prefix["target_aliases"] == ["a", "b"]
    assert prefix["internal_columns"][:2] == ["target id: a (Node)", "target id: b (Node)"]
    assert prefix["expression_columns"] == len(prefix["internal_columns"]) - 2
    assert prefix["internal_columns"][2].startswith("expr value #")
    assert plan["columns"] == ["k", "v"]
    ret = plan["mutation"]["return_plan"]
    assert {k: ret[k] for k in ("columns", "order_items", "skip", "limit")} == {
        "columns": ["k", "v"], "order_items": 1, "skip": 1, "limit": 2}
    assert ret["post_commit_hydration"] not in plan["notes"]
    plain = db.explain_gql("CREATE (n:A {key: 'n'}) RETURN n.key AS k")["mutation"]["return_plan"]
    assert (plain["skip"], plain["limit"], plain["order_items"]) == (0, None, 0)


@pytest.mark.parametrize("statement,params,options,message", [
    ("CREATE (n:A {key: 'z'}) RETURN n.key AS k SKIP 11", {}, {"max_skip": 10},
     "GQL semantic error InvalidReturnExpression at line 1, column 48: SKIP/OFFSET value 11 exceeds max_skip=10"),
    ("CREATE (n:A {key: 'z'})", {}, {"mode": "read_only"},
     "GQL semantic error ReadOnlyViolation at line 1, column 1: GQL mutation statements are not allowed when mode is "
     "ReadOnly"),
    ("CREATE (n:A {key: 'z'})", {}, {"cursor": "x"}, "invalid cursor: GQL mutation statements do not accept cursors"),
    ("CREATE (n:A)", {}, {}, "CREATE node patterns require a property map containing key"),
])
@pytest.mark.parametrize("method", ["explain_gql", "execute_gql"])
def test_refusals_match_the_run(db, method, statement, params, options, message):
    with pytest.raises(quarvelle.QuarvelleError) as err:
        getattr(db, method)(statement, params, **options)
    assert message in str(err.value)
    if method == "execute_gql":
        with pytest.raises(quarvelle.QuarvelleError) as planned:
            db.execute_gql(statement, params, include_plan=True, **options)
        assert str(planned.value) == str(err.value)


def test_explain_writes_nothing(db, tmp_path):
    path = str(tmp_path / "db")
    first = db.execute_gql("CREATE (n:A {key: 'first'}) RETURN id(n) AS i")["rows"][0]["i"]
    sizes = file_sizes(path)
    statements = [
        "CREATE (n:Fresh {key: 'f'})-[:FreshRel]->(m:Fresh {key: 'g'})",
        "MERGE (n:Fresh2 {key: 'x'}) ON CREATE SET n.c = 1",
        "MATCH (a:A {key: 'a'}) MATCH (b:A {key: 'b'}) MERGE (a)-[r:FreshRel2]->(b)",
        "MATCH (n:A) SET n:FreshLabel, n.y = 2 RETURN n.key AS k",
        "MATCH (n:A) WITH n DETACH DELETE n",
    ]
    for statement in statements:
        db.explain_gql(statement)
    assert file_sizes(path) == sizes
    for label in ("Fresh", "Fresh2", "FreshLabel"):
        assert db.get_node_label_id(label) is None
    for label in ("FreshRel", "FreshRel2"):
        assert db.get_edge_label_id(label) is None
    # The id counter moved by one for this node only: the explains took none.
    after = db.execute_gql("CREATE (n:A {key: 'second'}) RETURN id(n) AS i")["rows"][0]["i"]
    assert after == first + 1
    assert len(db.execute_gql("MATCH (n:A) RETURN n.key AS k")["rows"]) == 4


def test_include_plan_is_the_explain_and_the_run_still_writes(db):
    statement = "MATCH (n:A {key: 'a'}) MERGE (m:M {key: 'm'}) ON CREATE SET m.from = n.key RETURN m.from AS f"
    explained = db.explain_gql(statement)
    result = db.execute_gql(statement, include_plan=True)
    assert result["plan"] == explained
    assert result["rows"] == [{"f": "a"}]
    assert result["mutation_stats"]["nodes_created"] == 1
    assert db.execute_gql("MERGE (m:M {key: 'm'})", include_plan=False)["plan"] is None
