"""shortest_path and all_shortest_paths: their signatures and argument errors, the set-up both
share (endpoints, equal endpoints, label names, prune policies) and the breadth-first shortest
path over memtables, segments and both: bounds, directions, validity windows, deletions."""

import pytest

from quarvelle import Quarvelle, QuarvelleError, ShortestPath

from layout_graph import LayoutGraph

T = 5_000  # an epoch inside every open window written below


def both_methods(db, a, b, **kw):
    """The single path and the path list of the same request."""
    return db.shortest_path(a, b, **kw), db.all_shortest_paths(a, b, **kw)


# --- surface ---

@pytest.mark.parametrize("name, signature", [
    ("shortest_path", "($self, from_id, to_id, *, direction=\"outgoing\", edge_label_filter=None, "
                      "weight_field=None, at_epoch=None, max_depth=None, max_cost=None)"),
    ("all_shortest_paths", "($self, from_id, to_id, *, direction=\"outgoing\", "
                           "edge_label_filter=None, weight_field=None, at_epoch=None, "
                           "max_depth=None, max_cost=None, max_paths=None)"),
])
def test_text_signatures(name, signature):
    assert getattr(Quarvelle, name).__text_signature__ == signature


@pytest.mark.parametrize("call, error, message", [
    (lambda d: d.shortest_path(-1, 2), OverflowError, None),
    (lambda d: d.shortest_path(1, 2, direction=None), TypeError, "argument 'direction'"),
    (lambda d: d.shortest_path(1, 2, direction="up"), ValueError,
     "Invalid direction 'up'. Must be 'outgoing', 'incoming', or 'both'."),
    (lambda d: d.shortest_path(1, 2, max_depth=2**32), OverflowError, None),
    (lambda d: d.shortest_path(1, 2, weight_field=3), TypeError, "argument 'weight_field'"),
    (lambda d: d.shortest_path(1, 2, max_cost="cheap"), TypeError, "argument 'max_cost'"),
    (lambda d: d.shortest_path(1, 2, edge_label_filter="ROAD"), TypeError,
     "argument 'edge_label_filter'"),
    (lambda d: d.all_shortest_paths(1, 2, max_paths=-1), OverflowError, None),
    (lambda d: d.all_shortest_paths(1, 2, at_epoch="now"), TypeError, "argument 'at_epoch'"),
])
def test_argument_errors_come_before_the_database_is_looked_at(closed, call, error, message):
    with pytest.raises(error) as info:
        call(closed)
    if message is not None:
        assert str(info.value).startswith(message)


@pytest.mark.parametrize("call", [
    lambda d: d.shortest_path(1, 2),
    lambda d: d.all_shortest_paths(1, 2, weight_field="weight"),
])
def test_a_closed_database(closed, call):
    with pytest.raises(QuarvelleError, match="^Database is closed$"):
        call(closed)


# --- the shared set-up ---

def test_equal_endpoints_give_the_one_node_path_whatever_the_bounds(db):
    a = db.upsert_node("City", "a")
    for kw in [{}, {"max_depth": 0}, {"max_cost": 0.0, "weight_field": "weight"},
               {"edge_label_filter": ["Nowhere"]}, {"weight_field": "missing"}]:
        one, every = both_methods(db, a, a, **kw)
        assert isinstance(one, ShortestPath)
        assert (one.nodes, one.edges, one.total_cost) == ([a], [], 0.0)
        assert [(p.nodes, p.edges, p.total_cost) for p in every] == [([a], [], 0.0)]
    assert [p.nodes for p in db.all_shortest_paths(a, a, max_paths=0)] == [[a]]


def test_missing_deleted_and_pruned_endpoints_have_no_path(db):
    a = db.upsert_node("City", "a")
    gone = db.upsert_node("City", "gone")
    light = db.upsert_node("City", "light", weight=0.1)
    for n in (gone, light):
        db.upsert_edge(a, n, "ROAD")
        db.upsert_edge(n, a, "ROAD")
    db.delete_node(gone)
    db.set_prune_policy("light", max_weight=0.5)
    for x, y in [(a, 999_999), (999_999, 999_999), (a, gone), (gone, gone), (light, a),
                 (light, light)]:
        assert both_methods(db, x, y) == (None, [])
        assert both_methods(db, x, y, weight_field="weight") == (None, [])


def test_label_names(db):
    a, b = db.upsert_node("City", "a"), db.upsert_node("City", "b")
    road = db.upsert_edge(a, b, "ROAD")
    db.upsert_edge(a, b, "RAIL")  # registers RAIL; the path takes the first edge delivered
    assert db.shortest_path(a, b, edge_label_filter=["ROAD", "Unknown"]).edges == [road]
    assert db.shortest_path(a, b, edge_label_filter=[]).nodes == [a, b]
    assert both_methods(db, a, b, edge_label_filter=["Unknown"]) == (None, [])
    # A malformed name fails the request even when an endpoint does not exist.
    for call in (db.shortest_path, db.all_shortest_paths):
        with pytest.raises(QuarvelleError,
                           match="^invalid operation: label token name must not be empty$"):
            call(a, 999_999, edge_label_filter=[""])


def test_max_cost_and_weight_errors_need_a_weight_field(db):
    a, b, c, d = (db.upsert_node("City", k) for k in "abcd")
    for x, y in [(a, b), (b, c), (c, d)]:
        db.upsert_edge(x, y, "ROAD", weight=-1.0)
    one, every = both_methods(db, a, d, max_cost=0.5)
    assert one.total_cost == 3.0 and [p.total_cost for p in every] == [3.0]


# --- breadth-first shortest path ---

def check_path(db, path, direction="outgoing"):
    """Consecutive edges join consecutive nodes in the requested direction."""
    assert len(path.edges) == len(path.nodes) - 1
    assert path.total_cost == float(len(path.edges))
    for i, edge_id in enumerate(path.edges):
        e = db.get_edge(edge_id)
        ends = (path.nodes[i], path.nodes[i + 1])
        allowed = {"outgoing": [ends], "incoming": [ends[::-1]], "both": [ends, ends[::-1]]}
        assert (e.from_id, e.to_id) in allowed[direction]


def test_fewest_edges_within_the_depth_bound(db, layout):
    g = LayoutGraph(db, layout)
    g.nodes("a", "b", "c", "d", "x")
    g.edges(("a", "b"), ("b", "c"), ("c", "d"), ("a", "x"), ("x", "d"))
    g.done()
    path = db.shortest_path(g["a"], g["d"])
    assert g.names(path) == ["a", "x", "d"]
    check_path(db, path)
    assert db.shortest_path(g["a"], g["d"], max_depth=2).total_cost == 2.0
    assert db.shortest_path(g["a"], g["d"], max_depth=1) is None
    assert db.shortest_path(g["a"], g["d"], max_depth=0) is None
    assert db.shortest_path(g["a"], g["b"], max_depth=1).nodes == [g["a"], g["b"]]
    assert db.shortest_path(g["d"], g["a"]) is None
    # Without a bound the search is unbounded, not sized by the bound.
    assert db.shortest_path(g["a"], g["d"], max_depth=2**32 - 1).total_cost == 2.0


@pytest.mark.parametrize("direction, expect", [
    ("outgoing", None), ("incoming", ["d", "c", "b", "a"]), ("both", ["d", "c", "b", "a"]),
])
def test_directions(db, layout, direction, expect):
    g = LayoutGraph(db, layout)
    g.nodes("a", "b", "c", "d")
    g.edges(("a", "b"), ("b", "c"), ("c", "d"), ("c", "c"))
    g.done()
    path = db.shortest_path(g["d"], g["a"], direction=direction)
    if expect is None:
        assert path is None
        return
    assert g.names(path) == expect
    check_path(db, path, direction)


def test_parallel_edges_give_one_path(db, layout):
    g = LayoutGraph(db, layout)
    g.nodes("a", "b")
    first, _ = g.edges(("a", "b"), ("a", "b"))
    g.done()
    path = db.shortest_path(g["a"], g["b"])
    assert path.nodes == [g["a"], g["b"]] and len(path.edges) == 1
    if layout != "mixed":  # mixed puts the second edge in the newer source, which comes first
        assert path.edges == [first]


def test_validity_windows_and_newer_versions(db, layout):
    g = LayoutGraph(db, layout)
    g.nodes("a", "b", "c", "d")
    g.edges(("a", "b"), ("b", "d"), valid_from=0, valid_to=10_000)
    g.edges(("a", "c"), ("c", "d"), valid_from=0)
    g.done()
    assert db.shortest_path(g["a"], g["d"], at_epoch=T).total_cost == 2.0
    assert g.names(db.shortest_path(g["a"], g["d"], at_epoch=20_000)) == ["a", "c", "d"]
    assert g.names(db.shortest_path(g["a"], g["d"])) == ["a", "c", "d"]
    db.flush()
    # A newer version of a-c that is not valid at the epoch hides the valid one in the segment.
    db.invalidate_edge(db.get_edge_by_triple(g["a"], g["c"], "ROAD").id, 1)
    assert db.shortest_path(g["a"], g["d"], at_epoch=20_000) is None
    assert g.names(db.shortest_path(g["a"], g["d"], at_epoch=T)) == ["a", "b", "d"]


def test_deletions_in_a_newer_source_hide_older_edges(db):
    a, b, c, d = (db.upsert_node("City", k) for k in "abcd")
    db.upsert_edge(a, b, "ROAD")
    db.upsert_edge(b, d, "ROAD")
    ac = db.upsert_edge(a, c, "ROAD")
    db.upsert_edge(c, d, "ROAD")
    db.flush()
    db.delete_node(b)
    assert db.shortest_path(a, d).nodes == [a, c, d]
    db.delete_edge(ac)
    assert db.shortest_path(a, d) is None


def test_a_pruned_inner_node_is_walked_around(db, layout):
    g = LayoutGraph(db, layout)
    g.nodes("a", "b", "c", "d", "e")
    g.nodes("hub", weight=0.1)
    g.edges(("a", "hub"), ("hub", "e"), ("a", "b"), ("b", "c"), ("c", "d"), ("d", "e"))
    g.done()
    assert g.names(db.shortest_path(g["a"], g["e"])) == ["a", "hub", "e"]
    db.set_prune_policy("light", max_weight=0.5)
    assert g.names(db.shortest_path(g["a"], g["e"])) == ["a", "b", "c", "d", "e"]
    assert db.shortest_path(g["a"], g["e"], max_depth=3) is None
    assert not db.is_connected(g["a"], g["e"], max_depth=3)
