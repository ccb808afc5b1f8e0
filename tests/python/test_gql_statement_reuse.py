"""A read statement's later pages reuse its first page's lowering: the pages equal those of runs
that lower every page again, and no change of the database, the parameters or the text makes a
kept statement answer for another. A statement written with one more trailing space is another
text, so it is lowered afresh."""

import math
import threading

import pytest

import quarvelle


@pytest.fixture
def db(tmp_path):
    handle = quarvelle.Quarvelle.open(str(tmp_path / "db"))
    ids = [handle.upsert_node(["P"], f"p{i}", props={"v": i % 7, "name": f"n{i:03}"}) for i in range(60)]
    for i, a in enumerate(ids):
        for b in (ids[(i + 1) % 60], ids[(i * 7 + 3) % 60]):
            handle.upsert_edge(a, b, "KNOWS", props={"w": (i * 13) % 11})
    yield handle, ids
    handle.close()


def pages(db, statement, params, **options):
    """Every page of the statement: (rows, stats without timings, whether another page follows)."""
    out, cursor = [], None
    while True:
        page = db.execute_gql(statement, params, cursor=cursor, **options)
        out.append((page["rows"], dict(page["stats"], elapsed_us=None), page["next_cursor"] is not None))
        cursor = page["next_cursor"]
        if cursor is None:
            return out


PAGED = [
    ("MATCH (a:P)-[:KNOWS]->(b) WHERE id(a) IN $ids RETURN id(a) AS a, id(b) AS b ORDER BY a, b", "ids"),
    ("MATCH (a:P)-[e:KNOWS]->(b) WHERE a.v = $v RETURN a.name AS a, e.w AS w, b.name AS b", "v"),
    ("MATCH (a:P)-[:KNOWS]->(b)-[:KNOWS]->(c) WHERE a.v < $v AND c.v >= 2 RETURN a.name AS a, c.name AS c "
     "ORDER BY c DESC, a SKIP 3 LIMIT 40", "v"),
]


@pytest.mark.parametrize("statement,param", PAGED, ids=["ids", "property", "two-hop"])
def test_pages_through_a_kept_statement_equal_freshly_lowered_pages(db, statement, param):
    db, ids = db
    params = {"ids": ids[::3]} if param == "ids" else {"v": 3}
    kept = pages(db, statement, params, max_rows=7)
    assert len(kept) > 2
    # Every page of a different text lowers its statement again, while the kept pages reuse one.
    fresh = []
    for n, _ in enumerate(kept):
        cursor = None
        for k in range(n + 1):
            page = db.execute_gql(statement + " " * (n + 1), params, cursor=cursor, max_rows=7)
            cursor = page["next_cursor"]
        fresh.append(page)
    assert [rows for rows, _, _ in kept] == [p["rows"] for p in fresh]
    assert [stats for _, stats, _ in kept] == [dict(p["stats"], elapsed_us=None) for p in fresh]
    # And the kept statement serves the pages of a second reading alike.
    assert pages(db, statement, params, max_rows=7) == kept


def run(db, statement, params=None, **options):
    return db.execute_gql(statement, params or {}, **options)["rows"]


def test_a_label_made_after_a_run_is_found_by_the_next_run(db):
    db, _ = db
    statement = "MATCH (n:Late) RETURN n.name AS name ORDER BY name"
    assert run(db, statement) == []
    db.upsert_node(["Late"], "late1", props={"name": "x"})
    assert run(db, statement) == [{"name": "x"}]
    db.upsert_node(["Late", "P"], "late2", props={"name": "y", "v": 3})
    assert run(db, statement) == [{"name": "x"}, {"name": "y"}]
    assert run(db, "MATCH (n:P) WHERE n.v = 3 AND n.name = 'y' RETURN n.name AS name") == [{"name": "y"}]


@pytest.mark.parametrize("kind,where,keep", [
    ("equality", "n.v = $v", lambda i: i % 7 == 4),
    ("range", "n.v > $v", lambda i: i % 7 > 4),
])
def test_an_index_created_or_dropped_after_a_run_changes_nothing_a_fresh_lowering_would_not(db, kind, where, keep):
    db, _ = db
    statement = f"MATCH (n:P) WHERE {where} RETURN n.name AS name ORDER BY name"
    expected = sorted(f"n{i:03}" for i in range(60) if keep(i))

    def check():
        kept = db.execute_gql(statement, {"v": 4}, profile=True)
        fresh = db.execute_gql(statement + " ", {"v": 4}, profile=True)
        assert [r["name"] for r in kept["rows"]] == expected
        assert kept["rows"] == fresh["rows"]
        assert dict(kept["stats"], elapsed_us=None) == dict(fresh["stats"], elapsed_us=None)

    check()
    db.ensure_node_property_index("P", "v", kind)
    check()
    assert db.drop_node_property_index("P", "v", kind)
    check()


@pytest.mark.parametrize("values", [
    [1, 1.0, True, "1", None, [1], {"a": 1}],
    [0.0, -0.0, 0, False],
    [2**63, -(2**63), 2**63 - 1, b"1", "", []],
])
def test_a_parameter_of_another_kind_or_bits_is_never_served_a_kept_value(db, values):
    db, _ = db
    statement = "MATCH (n:P) WHERE n.v = 1 RETURN $x AS x LIMIT 1"
    for _ in range(2):
        for x in values:
            (got,) = [r["x"] for r in run(db, statement, {"x": x})]
            assert type(got) is type(x)
            if isinstance(x, float) and math.isnan(x):
                assert math.isnan(got)
            else:
                assert got == x
            if isinstance(x, float):
                assert math.copysign(1, got) == math.copysign(1, x)


def test_statements_sharing_a_prefix_and_options_are_kept_apart(db):
    db, _ = db
    base = "MATCH (n:P) WHERE n.v = 2 RETURN n.name AS name ORDER BY name"
    texts = [base, base + " LIMIT 2", base + " DESC", base + " SKIP 1"]
    answers = [run(db, t) for t in texts]
    assert len({repr(a) for a in answers}) == len(texts)
    for _ in range(2):
        assert [run(db, t) for t in texts] == answers
        # The options other than the cursor are part of what is kept.
        assert len(run(db, base, max_rows=1)) == 1
        assert run(db, base, max_rows=100) == answers[0]


def test_a_cursor_of_another_statement_is_refused_by_a_kept_one(db):
    db, _ = db
    first = "MATCH (n:P) RETURN n.name AS name ORDER BY name"
    second = "MATCH (n:P) RETURN n.name AS name ORDER BY name DESC"
    cursor = db.execute_gql(first, {}, max_rows=5)["next_cursor"]
    db.execute_gql(second, {}, max_rows=5)
    with pytest.raises(quarvelle.QuarvelleError) as kept:
        db.execute_gql(second, {}, max_rows=5, cursor=cursor)
    with pytest.raises(quarvelle.QuarvelleError) as fresh:
        db.execute_gql(second, {}, max_rows=5, cursor=cursor, include_plan=True)
    assert str(kept.value) == str(fresh.value)


@pytest.mark.parametrize("limit,value", [("max_query_bytes", 20), ("max_ast_depth", 1), ("max_literal_items", 1)])
def test_a_kept_statement_still_meets_tighter_parse_limits(db, limit, value):
    db, _ = db
    statement = "MATCH (n:P) WHERE n.v IN [1, 2] AND n.v + 1 > $x RETURN n.name AS name"
    expected = run(db, statement, {"x": 0})
    assert expected and run(db, statement, {"x": 0}) == expected
    with pytest.raises(quarvelle.QuarvelleError) as kept:
        run(db, statement, {"x": 0}, **{limit: value})
    with pytest.raises(quarvelle.QuarvelleError) as fresh:
        run(db, statement + " ", {"x": 0}, **{limit: value})
    assert str(kept.value) == str(fresh.value) and limit in str(kept.value)
    assert run(db, statement, {"x": 0}) == expected


def test_threads_paging_one_kept_statement_read_the_same_pages(db):
    db, ids = db
    statement, _ = PAGED[2]
    expected = pages(db, statement, {"v": 3}, max_rows=5)
    results, errors = [], []

    def reader():
        try:
            for _ in range(5):
                results.append(pages(db, statement, {"v": 3}, max_rows=5))
        except Exception as e:  # reported below, on the test's thread
            errors.append(e)

    threads = [threading.Thread(target=reader) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    assert len(results) == 20 and all(r == expected for r in results)


def dictionary_pages(db, request):
    """Every page of a graph-row request: (rows, rows after filter, peak bindings, whether another
    page follows)."""
    out, cursor = [], None
    while True:
        page = db.query_graph_rows(dict(request, cursor=cursor) if cursor else request)
        s = page["stats"]
        out.append((page["rows"], s["rows_after_filter"], s["intermediate_bindings_peak"], page["next_cursor"] is not None))
        cursor = page["next_cursor"]
        if cursor is None:
            return out


@pytest.mark.parametrize("order,keys", [("a, b", ["a", "b"]), ("id(a)", ["a"]), ("a", ["a"])])
def test_pages_ordered_by_ids_are_the_dictionary_twins_pages(db, order, keys):
    """ORDER BY the ids of the anchor (and the far node) pages as the request ordered by the nodes
    themselves does: the same rows on every page, read with the same statistics."""
    db, ids = db
    group = ids[::3] + [ids[-1] + 1000]
    statement = f"MATCH (a:P)-[:KNOWS]->(b) WHERE id(a) IN $ids RETURN id(a) AS a, id(b) AS b ORDER BY {order}"
    request = {"nodes": [{"alias": "a", "label_filter": {"labels": ["P"]}, "ids": group}, {"alias": "b"}],
               "pieces": [{"kind": "edge", "from": "a", "to": "b", "labels": ["KNOWS"]}],
               "order_by": [{"expr": {"binding": k}} for k in keys],
               "return": [{"expr": {"binding": "a"}}, {"expr": {"binding": "b"}}],
               "limit": 7, "output": {"compact_rows": True}}
    got = [(rows, s["rows_after_filter"], s["intermediate_bindings"], more)
           for rows, s, more in pages(db, statement, {"ids": group}, max_rows=7, compact_rows=True)]
    assert len(got) > 2
    assert got == dictionary_pages(db, request)


def test_parameters_sent_again_are_read_again_where_they_or_their_limits_changed(db):
    """The same parameter dict, changed in place between runs, gives the changed rows; a limit
    the kept conversion met refuses the same parameters once it is tighter."""
    db, ids = db
    statement = "MATCH (a:P) WHERE id(a) IN $ids RETURN id(a) AS a ORDER BY a"
    params = {"ids": ids[:4]}
    assert run(db, statement, params, compact_rows=True) == [[i] for i in ids[:4]]
    params["ids"].append(ids[10])
    assert run(db, statement, params, compact_rows=True) == [[i] for i in ids[:4] + [ids[10]]]
    params["ids"][0] = ids[20]
    assert run(db, statement, params, compact_rows=True) == [[i] for i in sorted(ids[1:4] + [ids[10], ids[20]])]
    with pytest.raises(ValueError, match="max_literal_items"):
        run(db, statement, params, max_literal_items=2)
