"""Structured node and edge queries: pages and cursors, the request checks that come before the
database is touched, the pattern refusals, and the explain dictionaries."""

import itertools
import time

import pytest

from quarvelle import IdArray, Quarvelle, QuarvelleError


@pytest.fixture
def db(tmp_path):
    db = Quarvelle.open(str(tmp_path / "db"))
    yield db
    db.close()


def people(db, n=6):
    ids = [db.upsert_node("Person", f"p{i}", props={"age": 20 + i, "city": "x" if i % 2 else "y"})
           for i in range(n)]
    db.upsert_node("City", "c0", props={"age": 100})
    return ids


def all_pages(fetch, request, limit):
    items, after = [], None
    while True:
        page = fetch({**request, "limit": limit, **({"after": after} if after is not None else {})})
        items.extend(page.items)
        if page.next_cursor is None:
            return items
        assert page.next_cursor == (page.items[-1] if isinstance(page.items, IdArray)
                                    else page.items[-1].id)
        after = page.next_cursor


def plan_kinds(node):
    kinds = [node["kind"]]
    for child in node.get("inputs", []) + ([node["input"]] if "input" in node else []):
        kinds += plan_kinds(child)
    return kinds


def test_refusals_come_before_the_database(tmp_path):
    db = Quarvelle.open(str(tmp_path / "db"))
    db.close()
    for method in (db.query_nodes, db.query_node_ids, db.explain_node_query):
        with pytest.raises(TypeError, match="node query request must be a dict or expose to_dict()"):
            method(5)
    for method in (db.query_edges, db.query_edge_ids, db.explain_edge_query):
        with pytest.raises(TypeError, match="edge query request must be a dict or expose to_dict()"):
            method([])
    with pytest.raises(QuarvelleError, match="query_pattern is unsupported; use query_graph_rows"):
        db.query_pattern({})
    with pytest.raises(QuarvelleError,
                       match="explain_pattern_query is unsupported; use explain_graph_rows"):
        db.explain_pattern_query(None)
    with pytest.raises(TypeError):
        db.query_pattern()
    with pytest.raises(QuarvelleError, match="Database is closed"):
        db.query_nodes({"label_filter": {"labels": ["Person"]}})


def test_node_pages_follow_the_cursor(db):
    ids = people(db)
    request = {"label_filter": {"labels": ["Person"]},
               "filter": {"property": "age", "gte": 21}}
    for flushed in (False, True):
        nodes = all_pages(db.query_nodes, request, 2)
        assert [n.id for n in nodes] == ids[1:]
        assert all(n.labels == ["Person"] for n in nodes)
        assert list(all_pages(db.query_node_ids, request, 4)) == ids[1:]
        db.flush()

    class Request:
        def to_dict(self):
            return {"ids": [ids[2], ids[0], ids[2]]}
    assert [n.id for n in db.query_nodes(Request()).items] == [ids[0], ids[2]]

    empty = db.query_node_ids({"label_filter": {"labels": ["Person"]},
                               "filter": {"property": "age", "eq": 99}})
    assert isinstance(empty.items, IdArray) and list(empty.items) == []
    assert empty.next_cursor is None
    # A huge limit answers like no limit.
    assert list(db.query_node_ids({"ids": ids, "limit": 2**64 - 1}).items) == ids


def test_query_errors(db):
    people(db, 2)
    cases = [
        ({}, "node query requires label_filter, ids, keys, or allow_full_scan"),
        ({"keys": ["p0"]}, "node query keys require exactly one resolved label"),
    ]
    for request, message in cases:
        with pytest.raises(QuarvelleError, match=message):
            db.query_nodes(request)
        with pytest.raises(QuarvelleError, match=message):
            db.explain_node_query(request)
    with pytest.raises(QuarvelleError, match="edge query requires label, ids, from_ids, to_ids, "
                                             "endpoint_ids, metadata filter, or allow_full_scan"):
        db.query_edges({"filter": {"property": "w", "eq": 1}})


class ValidFrom(str):
    pass


def test_edges_by_label_endpoint_and_window(db):
    a, b, c = (db.upsert_node("N", k) for k in "abc")
    e1 = db.upsert_edge(a, b, "KNOWS", props={"since": 1}, valid_from=100, valid_to=200)
    e2 = db.upsert_edge(a, c, "KNOWS", props={"since": 2}, valid_from=150, valid_to=300)
    db.upsert_edge(b, c, "LIKES", weight=0.5)
    for _ in range(2):
        page = db.query_edges({"label": "KNOWS", "from_ids": [a],
                               "filter": {"valid_at": 160}})
        assert [(e.id, e.label) for e in page.items] == [(e1, "KNOWS"), (e2, "KNOWS")]
        for key in ("valid_from", ValidFrom("valid_from")):
            window = db.query_edge_ids({"from_ids": [a], "filter": {key: {"gte": 120}}})
            assert list(window.items) == [e2]
        assert list(db.query_edge_ids({"label": "NOPE"}).items) == []
        db.flush()


def test_explain_of_a_node_query(db):
    people(db)
    explain = db.explain_node_query({"label_filter": {"labels": ["Person", "Ghost"],
                                                      "mode": "all"}})
    assert list(explain) == ["kind", "root", "estimated_candidates", "warnings", "notes",
                             "public_inputs"]
    assert explain["kind"] == "node_query"
    assert explain["root"]["kind"] == "verify_node_filter"
    assert explain["root"]["input"] == {"kind": "empty_result"}
    assert explain["estimated_candidates"] == 0
    assert explain["public_inputs"] == {
        "node_labels": [
            {"alias": None, "name": "Person", "known": True, "mode": "all"},
            {"alias": None, "name": "Ghost", "known": False, "mode": "all"},
        ],
        "edge_labels": [],
    }
    ids_only = db.explain_node_query({"ids": [1, 2]})
    assert ids_only["root"] == {"kind": "verify_node_filter", "input": {"kind": "explicit_ids"}}
    assert ids_only["public_inputs"] == {"node_labels": [], "edge_labels": []}
    assert ids_only["notes"] == []

    label = db.explain_node_query({"label_filter": {"labels": ["Person"]}})
    assert label["root"]["input"]["kind"] == "node_label_index"
    assert label["notes"] == ["stale_node_label_membership_verification"]
    full = db.explain_node_query({"allow_full_scan": True})
    assert full["root"]["input"]["kind"] == "fallback_full_node_scan"
    assert "full_scan_explicitly_allowed" in full["warnings"]


def test_explain_uses_a_ready_index(db):
    for i in range(300):
        db.upsert_node("Person", f"p{i}", props={"age": i % 100})
    db.flush()
    db.ensure_node_property_index("Person", "age", "equality")
    deadline = time.monotonic() + 30
    while db.list_node_property_indexes()[0].state != "ready" and time.monotonic() < deadline:
        time.sleep(0.02)
    request = {"label_filter": {"labels": ["Person"]}, "filter": {"property": "age", "eq": 7}}
    explain = db.explain_node_query(request)
    assert "property_equality_index" in plan_kinds(explain["root"])
    assert len(db.query_node_ids(request).items) == 3


def test_explain_of_an_edge_query(db):
    a, b = db.upsert_node("N", "a"), db.upsert_node("N", "b")
    db.upsert_edge(a, b, "KNOWS")
    explain = db.explain_edge_query({"label": "KNOWS"})
    assert explain["kind"] == "edge_query"
    assert explain["root"] == {"kind": "verify_edge_filter",
                               "input": {"kind": "edge_label_index"}}
    assert explain["notes"] == []
    assert explain["public_inputs"] == {
        "node_labels": [],
        "edge_labels": [{"alias": None, "name": "KNOWS", "known": True, "mode": None}],
    }
    unknown = db.explain_edge_query({"label": "Ghost"})
    assert unknown["warnings"] == ["unknown_edge_label"]
    assert unknown["public_inputs"]["edge_labels"][0]["known"] is False
    with pytest.raises(QuarvelleError):
        db.explain_edge_query({"label": " bad"})


def test_edge_label_estimate_follows_every_view(tmp_path):
    """The label's count is kept for the view it was counted over: every write, delete and flush
    gives a new view, whose count is its own, and an explain of a later view never reads the
    count of an earlier one."""
    db = Quarvelle.open(str(tmp_path / "db"), edge_uniqueness=False)
    a, b = db.upsert_node("N", "a"), db.upsert_node("N", "b")
    edges = [db.upsert_edge(a, b, "KNOWS", props={"i": i}) for i in range(5)]
    request = {"label": "KNOWS", "from_ids": [a, b]}

    def estimate():
        return db.explain_edge_query({"label": "KNOWS"})["estimated_candidates"]

    assert estimate() == estimate() == 5
    steps = [(lambda: db.upsert_edge(b, a, "KNOWS"), 6), (lambda: db.delete_edge(edges[0]), 5),
             (db.flush, 5), (lambda: db.upsert_edge(a, a, "KNOWS"), 6)]
    for step, count in steps:
        step()
        assert estimate() == count
        assert len(db.query_edge_ids(request).items) == count
    db.close()


def test_endpoint_windows_across_segments_and_memtable(tmp_path):
    """Edges from one node whose newest versions lie in different sources: overwritten in a
    newer segment or in the memtable, deleted, invalidated, or leading to a deleted node. The
    endpoint reads must answer as the full scan does, page by page."""
    db = Quarvelle.open(str(tmp_path / "db"), edge_uniqueness=True, compact_after_n_flushes=0)
    try:
        a, b, c, d, gone = (db.upsert_node("N", k) for k in ("a", "b", "c", "d", "gone"))
        old = {"weight": 1.0, "valid_from": 100, "valid_to": 200}
        kept = db.upsert_edge(a, b, "KNOWS", **old)
        moved = db.upsert_edge(a, c, "KNOWS", **old)
        in_memtable = db.upsert_edge(a, d, "KNOWS", **old)
        deleted = db.upsert_edge(b, a, "KNOWS", **old)
        to_gone = db.upsert_edge(a, gone, "KNOWS", **old)
        loop = db.upsert_edge(a, a, "KNOWS", **old)
        db.upsert_edge(a, b, "LIKES", **old)
        db.flush()
        assert db.upsert_edge(a, c, "KNOWS", weight=2.0, valid_from=300, valid_to=400) == moved
        db.delete_edge(deleted)
        invalidated = db.upsert_edge(d, a, "KNOWS", weight=3.0, valid_from=100)
        db.flush()
        assert db.upsert_edge(a, d, "KNOWS", weight=0.5, valid_from=0, valid_to=50) == in_memtable
        db.invalidate_edge(invalidated, 120)
        db.delete_node(gone)

        assert list(db.query_edge_ids({"label": "KNOWS", "from_ids": [a],
                                       "filter": {"valid_at": 160}}).items) == [kept, loop]
        filters = [{"valid_at": 160}, {"valid_at": 350}, {"valid_at": 30}, {"valid_at": 110},
                   {"weight": {"gte": 1.5}}, {"valid_to": {"lte": 150}},
                   {"or": [{"valid_at": 20}, {"weight": {"gt": 1.5}}]},
                   {"not": {"valid_from": {"gte": 100}}}]
        for f, label in itertools.product(filters, (None, "KNOWS")):
            named = {"label": label} if label else {}
            scan = db.query_edges({**named, "filter": f, "allow_full_scan": True}).items
            for key, side in (("from_ids", lambda e: e.from_id == a),
                              ("to_ids", lambda e: e.to_id == a),
                              ("endpoint_ids", lambda e: a in (e.from_id, e.to_id))):
                want = [(e.id, e.weight, e.valid_from, e.valid_to) for e in scan if side(e)]
                request = {**named, key: [a], "filter": f}
                if not label:  # read straight from the endpoints' adjacency
                    plan = db.explain_edge_query(request)["root"]["input"]["kind"]
                    assert plan == "edge_endpoint_adjacency", plan
                for limit in (None, 1, 2):
                    got = (db.query_edges(request).items if limit is None
                           else all_pages(db.query_edges, request, limit))
                    assert [(e.id, e.weight, e.valid_from, e.valid_to) for e in got] == want, \
                        (f, key, label, limit)
    finally:
        db.close()
