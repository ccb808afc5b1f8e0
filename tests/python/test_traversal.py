"""traverse and is_connected: their signatures, argument conversions and errors, and their
behaviour over memtables only, segments only (after flush) and both: depth windows, paging with
cursors, via_edge_id tie-breaks, emit filters, prune policies and validity windows."""

import math

import pytest

from quarvelle import Quarvelle, QuarvelleError, TraversalCursor, TraversalPageResult

from layout_graph import LayoutGraph

NOW_MS = 1_700_000_000_000
T = 5_000  # an epoch well inside every open window written below


def hits(page):
    return [(h.node_id, h.depth, h.via_edge_id) for h in page.items]


def nodes(page):
    return [h.node_id for h in page.items]


# --- surface ---


@pytest.mark.parametrize("name, signature", [
    ("traverse", "($self, start, max_depth, *, min_depth=1, direction=\"outgoing\", "
                 "edge_label_filter=None, emit_node_label_filter=None, at_epoch=None, "
                 "decay_lambda=None, limit=None, cursor=None)"),
    ("is_connected", "($self, from_id, to_id, *, direction=\"outgoing\", edge_label_filter=None, "
                     "at_epoch=None, max_depth=None)"),
])
def test_text_signatures(name, signature):
    assert getattr(Quarvelle, name).__text_signature__ == signature


@pytest.mark.parametrize("call, error, message", [
    (lambda d: d.traverse(1, 2, min_depth=None), TypeError, "argument 'min_depth'"),
    (lambda d: d.traverse(1, 2, direction=None), TypeError, "argument 'direction'"),
    (lambda d: d.traverse(-1, 2), OverflowError, None),
    (lambda d: d.traverse(1, 2, direction="up"), ValueError,
     "Invalid direction 'up'. Must be 'outgoing', 'incoming', or 'both'."),
    (lambda d: d.traverse(1, 2, emit_node_label_filter=["City"]), TypeError,
     "traverse emit_node_label_filter must be a dict"),
    (lambda d: d.traverse(1, 2, emit_node_label_filter={"labels": ["City"], "mode": "some"}),
     ValueError, "traverse emit_node_label_filter mode must be 'any' or 'all', got 'some'"),
    (lambda d: d.traverse(1, 2, emit_node_label_filter={"label": ["City"]}), ValueError,
     "traverse emit_node_label_filter does not accept field 'label'"),
    (lambda d: d.traverse(1, 2, cursor=(1, 2)), TypeError,
     "argument 'cursor': 'tuple' object cannot be converted to 'TraversalCursor'"),
    (lambda d: d.traverse(1, 2, edge_label_filter="ROAD"), TypeError, "argument 'edge_label_filter'"),
    (lambda d: d.is_connected(1, 2, max_depth=2**32), OverflowError, None),
    (lambda d: d.is_connected(1, 2, direction="sideways"), ValueError,
     "Invalid direction 'sideways'. Must be 'outgoing', 'incoming', or 'both'."),
    (lambda d: d.is_connected(1, 2, at_epoch="now"), TypeError, "argument 'at_epoch'"),
])
def test_argument_errors_come_before_the_database_is_looked_at(closed, call, error, message):
    with pytest.raises(error) as info:
        call(closed)
    if message is not None:
        assert str(info.value).startswith(message)


@pytest.mark.parametrize("call", [
    lambda d: d.traverse(1, 2),
    lambda d: d.traverse(1, 0),  # the depth window is the engine's check, after the handle
    lambda d: d.traverse(1, 2, edge_label_filter=[""]),
    lambda d: d.is_connected(1, 2, edge_label_filter=[""]),
])
def test_a_closed_database(closed, call):
    with pytest.raises(QuarvelleError, match="^Database is closed$"):
        call(closed)


@pytest.mark.parametrize("kwargs, message", [
    ({"max_depth": 0}, "min_depth must be <= max_depth"),
    ({"max_depth": 2, "min_depth": 3}, "min_depth must be <= max_depth"),
    ({"max_depth": 2, "decay_lambda": -0.5}, "decay_lambda must be finite and non-negative"),
    ({"max_depth": 2, "decay_lambda": math.nan}, "decay_lambda must be finite and non-negative"),
    ({"max_depth": 2, "decay_lambda": math.inf}, "decay_lambda must be finite and non-negative"),
    ({"max_depth": 2, "edge_label_filter": [" ROAD"]},
     "label token name must not contain leading or trailing whitespace"),
    ({"max_depth": 2, "emit_node_label_filter": {"labels": []}},
     "node label set must contain at least one label"),
])
def test_engine_errors(db, kwargs, message):
    # Checked before anything is read: the start node does not even exist.
    with pytest.raises(QuarvelleError) as info:
        db.traverse(12345, **kwargs)
    assert str(info.value) == f"invalid operation: {message}"


def test_empty_pages_without_errors(db):
    a = db.upsert_node("City", "a")
    b = db.upsert_node("City", "b")
    db.upsert_edge(a, b, "ROAD")
    assert isinstance(db.traverse(a, 1), TraversalPageResult)
    for page in (db.traverse(999, 3, min_depth=0),
                 db.traverse(999, 3, limit=0),
                 db.traverse(a, 3, min_depth=0, limit=0),
                 db.traverse(a, 3, min_depth=0,
                             emit_node_label_filter={"labels": ["City", "Nowhere"]}),
                 db.traverse(a, 3, min_depth=0, cursor=TraversalCursor(4, 0))):
        assert page.items == [] and page.next_cursor is None
    db.delete_node(a)
    assert db.traverse(a, 3, min_depth=0).items == []


# --- traversal behaviour over every layout ---


def test_depth_windows_and_the_start_hit(db, layout):
    g = LayoutGraph(db, layout)
    g.nodes("a", "b", "c", "d")
    e_ab, e_bc, e_ac, e_cd = g.edges(("a", "b"), ("b", "c"), ("a", "c"), ("c", "d"))
    g.done()
    start = db.traverse(g["a"], 0, min_depth=0, decay_lambda=0.7)
    assert hits(start) == [(g["a"], 0, None)] and start.items[0].score == 1.0
    # c is reachable at depth 1 and 2: it is reported once, at 1; d is not expanded beyond 2.
    assert hits(db.traverse(g["a"], 2)) == [(g["b"], 1, e_ab), (g["c"], 1, e_ac), (g["d"], 2, e_cd)]
    # min_depth only suppresses the shallower hits.
    assert hits(db.traverse(g["a"], 5, min_depth=2)) == [(g["d"], 2, e_cd)]
    assert nodes(db.traverse(g["d"], 5, direction="incoming")) == [g["c"], g["a"], g["b"]]
    assert nodes(db.traverse(g["b"], 1, direction="both")) == sorted([g["a"], g["c"]])
    scored = db.traverse(g["a"], 2, decay_lambda=0.5)
    assert [h.score for h in scored.items] == [math.exp(-0.5), math.exp(-0.5), math.exp(-1.0)]
    assert {h.score for h in db.traverse(g["a"], 2, decay_lambda=0.0).items} == {1.0}
    assert {h.score for h in db.traverse(g["a"], 2, decay_lambda=-0.0).items} == {1.0}
    assert {h.score for h in db.traverse(g["a"], 2).items} == {None}
    assert hits(db.traverse(g["a"], 2, edge_label_filter=["RAIL"], min_depth=0)) == [(g["a"], 0, None)]


def test_pages_of_two_two_and_one(db, layout):
    g = LayoutGraph(db, layout)
    g.nodes("s", "a", "b", "c", "d", "e")
    g.edges(("s", "a"), ("s", "b"), ("s", "c"), ("a", "d"), ("c", "e"))
    g.done()
    expected = db.traverse(g["s"], 3).items
    pages, cursor = [], None
    for _ in range(5):
        page = db.traverse(g["s"], 3, limit=2, cursor=cursor)
        pages.append(page.items)
        cursor = page.next_cursor
        if cursor is None:
            break
        last = page.items[-1]
        assert (cursor.depth, cursor.last_node_id) == (last.depth, last.node_id)
    assert [len(p) for p in pages] == [2, 2, 1]
    triples = [[(h.node_id, h.depth, h.via_edge_id) for h in p] for p in pages]
    whole = [(h.node_id, h.depth, h.via_edge_id) for h in expected]
    assert triples == [whole[0:2], whole[2:4], whole[4:5]]
    assert db.traverse(g["s"], 3, limit=5).next_cursor is None
    assert db.traverse(g["s"], 3, limit=4).next_cursor is not None


def test_via_edge_takes_the_smaller_parent_then_the_smaller_edge(db, layout):
    g = LayoutGraph(db, layout)
    g.nodes("s", "p", "q", "x", "y")
    assert g["p"] < g["q"]
    # x is reached from q by an older (smaller) edge and from p by a newer one: p wins.
    _, _, from_q, from_p = g.edges(("s", "p"), ("s", "q"), ("q", "x"), ("p", "x"))
    # Two edges from p to y: the smaller id wins, though the newer source offers the other first.
    first_py = g.edges(("p", "y"))[0]
    if layout != "memtable":
        db.flush()
    assert g.edges(("p", "y"), label="RAIL")[0] > first_py
    g.done()
    page = db.traverse(g["s"], 2)
    via = {h.node_id: h.via_edge_id for h in page.items}
    assert via[g["x"]] == from_p and from_p > from_q
    assert via[g["y"]] == first_py


def test_the_emit_filter_reports_without_stopping_the_walk(db, layout):
    g = LayoutGraph(db, layout)
    g.nodes("s", "plain")
    g.nodes("port", labels=["City", "Port"])
    _, e_port = g.edges(("s", "plain"), ("plain", "port"))
    g.done()
    for emit in ({"labels": ["Port"]}, {"labels": ["Port", "Nowhere"], "mode": "any"},
                 {"labels": ["Port", "City"], "mode": None}):
        assert hits(db.traverse(g["s"], 3, min_depth=0, emit_node_label_filter=emit)) == [
            (g["port"], 2, e_port)]
    assert db.traverse(g["s"], 3, emit_node_label_filter={"labels": ["Port", "Nowhere"]}).items == []


def test_a_prune_policy_hides_an_intermediate_node(db, layout):
    g = LayoutGraph(db, layout)
    g.nodes("s", "far", "end")
    g.nodes("light", weight=0.1)
    _, _, to_far, far_end = g.edges(("s", "light"), ("light", "end"), ("s", "far"), ("far", "end"))
    g.done()
    assert nodes(db.traverse(g["s"], 3)) == sorted([g["light"], g["far"]]) + [g["end"]]
    db.set_prune_policy("light", max_weight=0.5)
    # end is now only reached through far, one level later, and light is never reported.
    assert hits(db.traverse(g["s"], 3)) == [(g["far"], 1, to_far), (g["end"], 2, far_end)]
    assert db.traverse(g["light"], 3, min_depth=0).items == []


def test_a_newer_version_not_valid_at_the_epoch_hides_an_older_valid_one(db, layout):
    g = LayoutGraph(db, layout)
    g.nodes("s", "a", "b")
    e_sa, e_sb = g.edges(("s", "a"), ("s", "b"), valid_from=1_000, valid_to=10_000)
    if layout != "memtable":
        db.flush()
    # The newer version of s -> a ends before T; its older versions (valid at T) do not count.
    db.invalidate_edge(e_sa, 2_000)
    g.done()
    assert hits(db.traverse(g["s"], 1, at_epoch=T)) == [(g["b"], 1, e_sb)]
    assert hits(db.traverse(g["s"], 1, at_epoch=1_500)) == [(g["a"], 1, e_sa), (g["b"], 1, e_sb)]
    assert db.traverse(g["s"], 1, at_epoch=10_000).items == []
    assert not db.is_connected(g["s"], g["a"], at_epoch=T)
    assert db.is_connected(g["s"], g["b"], at_epoch=T)


def test_deleted_edges_and_nodes_are_not_followed(db, layout):
    g = LayoutGraph(db, layout)
    g.nodes("s", "a", "b", "c")
    e_sa, e_sb, _ = g.edges(("s", "a"), ("s", "b"), ("b", "c"))
    g.done()
    db.delete_edge(e_sa)
    db.delete_node(g["b"])
    assert db.traverse(g["s"], 3).items == []
    assert not db.is_connected(g["s"], g["c"])


# --- is_connected ---


def test_connectivity_bounds_directions_and_labels(db, layout):
    g = LayoutGraph(db, layout)
    g.nodes("a", "b", "c", "d", "lone")
    g.edges(("a", "b"), ("b", "c"), ("c", "d"))
    g.edges(("a", "d"), label="RAIL")
    g.done()
    a, d = g["a"], g["d"]
    roads = ["ROAD"]
    assert db.is_connected(a, d)
    assert db.is_connected(a, d, max_depth=1)
    assert not db.is_connected(a, d, max_depth=1, edge_label_filter=roads)
    assert db.is_connected(a, d, max_depth=3, edge_label_filter=roads)
    assert not db.is_connected(a, d, max_depth=2, edge_label_filter=roads)
    assert not db.is_connected(a, d, max_depth=0)
    assert not db.is_connected(d, a)
    assert db.is_connected(d, a, direction="incoming")
    assert db.is_connected(d, a, direction="both", edge_label_filter=roads + ["Nowhere"])
    assert db.is_connected(a, d, edge_label_filter=[])
    assert not db.is_connected(a, d, edge_label_filter=["Nowhere"])
    assert not db.is_connected(a, g["lone"], direction="both")
    # A node reaches itself whatever the bounds and labels, once it is visible.
    assert db.is_connected(a, a, max_depth=0, edge_label_filter=["Nowhere"])
    assert not db.is_connected(a, 999_999) and not db.is_connected(999_999, 999_999)
    with pytest.raises(QuarvelleError, match="^invalid operation: label token name must not be empty$"):
        db.is_connected(a, 999_999, edge_label_filter=[""])


def test_connectivity_with_a_prune_policy(db, layout):
    g = LayoutGraph(db, layout)
    g.nodes("a", "b", "far")
    g.nodes("hub", weight=0.1)
    g.edges(("a", "hub"), ("hub", "b"))
    g.done()
    assert db.is_connected(g["a"], g["b"])
    db.set_prune_policy("light", max_weight=0.5)
    assert not db.is_connected(g["a"], g["b"])
    assert not db.is_connected(g["hub"], g["hub"])
    g.edges(("a", "far"), ("far", "b"))
    assert db.is_connected(g["a"], g["b"])
    assert db.is_connected(g["a"], g["b"], max_depth=2)
    assert not db.is_connected(g["a"], g["b"], max_depth=1)


def reference_walk(out, start, max_depth):
    """(node, depth, via edge) of a breadth-first walk over `out` (node -> [(edge, target)]):
    each node once, at its first depth, through the smallest (parent, edge) of that level."""
    depth_of = {start: 0}
    frontier = [start]
    found = []
    for depth in range(1, max_depth + 1):
        best = {}
        for parent in frontier:
            for edge, target in out.get(parent, ()):
                if target in depth_of:
                    continue
                if target not in best or (parent, edge) < best[target]:
                    best[target] = (parent, edge)
        for node in best:
            depth_of[node] = depth
        found += [(node, depth, best[node][1]) for node in sorted(best)]
        frontier = sorted(best)
    return found


def test_walks_of_every_size_one_after_another(db):
    # A hub whose walk meets far more nodes than a small walk's table holds, then small walks
    # and the big one again, on the one thread whose table every walk reuses: a walk must see
    # none of the nodes an earlier, larger walk left behind, and a walk that outgrows its part
    # of the table must keep every node it met.
    ids = db.batch_upsert_nodes([{"labels": ["City"], "key": f"n{i}"} for i in range(3_000)])
    out = {}
    rows = []
    for i in range(1, 60):
        rows.append((0, i))
        for k in range(40):
            rows.append((i, 60 + (i * 40 + k) % 2_900))
    rows += [(100, 101), (101, 102), (102, 100), (2_999, 100)]
    edge_ids = db.batch_upsert_edges([{"from_id": ids[a], "to_id": ids[b], "label": "ROAD"}
                                      for a, b in rows])
    for (a, b), e in zip(rows, edge_ids):
        out.setdefault(ids[a], []).append((e, ids[b]))
    walks = [(0, 2), (100, 2), (0, 1), (2_999, 3), (0, 2), (5, 1), (0, 3), (100, 5)]
    for start, depth in walks:
        assert hits(db.traverse(ids[start], depth)) == reference_walk(out, ids[start], depth)
    db.flush()
    for start, depth in reversed(walks):
        assert hits(db.traverse(ids[start], depth)) == reference_walk(out, ids[start], depth)
