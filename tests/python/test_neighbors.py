"""Neighbours of one node and of a batch: the published signatures and defaults, argument errors
(before the closed-database error), validity windows, label filters, decay, paging, top-k
ranking, prune policies and deletions, over the memtable, over segments and over both."""

import ctypes
import math

import numpy as np
import pytest

from quarvelle import NeighborEntry, NeighborPageResult, Quarvelle, QuarvelleError

HOUR = 3_600_000
T = 1_000 * HOUR  # the instant the tests read at
OPEN = 2**63 - 1

SIGNATURES = {
    "neighbors": '($self, node_id, *, direction="outgoing", edge_label_filter=None, limit=None, '
                 'at_epoch=None, decay_lambda=None)',
    "neighbors_paged": '($self, node_id, *, direction="outgoing", edge_label_filter=None, '
                       'limit=None, after=None, at_epoch=None, decay_lambda=None)',
    "top_k_neighbors": '($self, node_id, k, *, direction="outgoing", edge_label_filter=None, '
                       'scoring="weight", at_epoch=None, decay_lambda=None)',
    "neighbors_batch": '($self, node_ids, *, direction="outgoing", edge_label_filter=None, '
                       'at_epoch=None, decay_lambda=None)',
}

# Each method called on node 1 with extra keywords.
CALLS = {
    "neighbors": lambda db, **kw: db.neighbors(1, **kw),
    "neighbors_paged": lambda db, **kw: db.neighbors_paged(1, **kw),
    "top_k_neighbors": lambda db, **kw: db.top_k_neighbors(1, 5, **kw),
    "neighbors_batch": lambda db, **kw: db.neighbors_batch([1], **kw),
}

# Where the written graph lives when it is read.
LAYOUTS = ["memtable", "segments", "both"]


def items(result):
    return result.items if isinstance(result, NeighborPageResult) else result


def entries_of(result):
    """A neighbour result as comparable values, whatever the method."""
    if isinstance(result, dict):
        return {key: entries_of(value) for key, value in result.items()}
    tuples = [(e.node_id, e.edge_id, e.label, e.weight, e.valid_from, e.valid_to)
              for e in items(result)]
    return (tuples, result.next_cursor) if isinstance(result, NeighborPageResult) else tuples


def edge_ids(result):
    if isinstance(result, dict):
        return [e.edge_id for entries in result.values() for e in entries]
    return [e.edge_id for e in items(result)]


_libm = ctypes.CDLL("libm.so.6")
_libm.expf.restype = ctypes.c_float
_libm.expf.argtypes = [ctypes.c_float]


def decayed(weight, age_ms, lam):
    """weight * exp((age / 3600000) * -lambda), every step in 32-bit floats (the C library's
    expf, as the engine uses it)."""
    f = np.float32
    hours = f(age_ms) / f(3600000.0)
    return float(f(weight) * f(_libm.expf(float(hours * -f(lam)))))


class Star:
    """Node `hub` with edges to spokes; `settle` moves what was written so far where the layout
    says (after the first half for "both")."""

    def __init__(self, db, layout):
        self.db, self.layout = db, layout
        self.hub = db.upsert_node("Person", "hub")
        self.nodes = {}

    def node(self, key, weight=1.0):
        self.nodes[key] = self.db.upsert_node("Person", key, weight=weight)
        return self.nodes[key]

    def edge(self, to, label="KNOWS", **kw):
        kw.setdefault("valid_from", 0)
        return self.db.upsert_edge(self.hub, to, label, **kw)

    def half(self):
        if self.layout == "both":
            self.db.flush()

    def settle(self):
        if self.layout == "segments":
            self.db.flush()


# --- the method frame -----------------------------------------------------------------------

@pytest.mark.parametrize("name", sorted(SIGNATURES))
def test_text_signatures(name):
    assert getattr(Quarvelle, name).__text_signature__ == SIGNATURES[name]


@pytest.mark.parametrize("name", sorted(CALLS))
@pytest.mark.parametrize("kwargs, error, text", [
    ({"direction": "sideways"}, ValueError,
     "Invalid direction 'sideways'. Must be 'outgoing', 'incoming', or 'both'."),
    ({"direction": None}, TypeError, "argument 'direction'"),
    ({"edge_label_filter": "KNOWS"}, TypeError, "argument 'edge_label_filter'"),
    ({"at_epoch": "now"}, TypeError, "argument 'at_epoch'"),
    ({"decay_lambda": "fast"}, TypeError, "argument 'decay_lambda'"),
])
def test_argument_errors_come_before_the_closed_database(closed, name, kwargs, error, text):
    with pytest.raises(error) as info:
        CALLS[name](closed, **kwargs)
    assert text in str(info.value)


@pytest.mark.parametrize("call, error, text", [
    (lambda db: db.neighbors(-1), OverflowError, None),
    (lambda db: db.neighbors(1, limit=-1), OverflowError, None),
    (lambda db: db.neighbors_paged(1, after="x"), TypeError, "argument 'after'"),
    (lambda db: db.neighbors_batch("12"), TypeError, "argument 'node_ids'"),
    (lambda db: db.top_k_neighbors(1, 2, scoring="Weight"), ValueError,
     "Invalid scoring mode 'Weight'. Must be 'weight', 'recency', or 'decay'."),
    (lambda db: db.top_k_neighbors(1, 2, scoring="decay"), ValueError,
     "scoring='decay' requires decay_lambda parameter"),
    (lambda db: db.top_k_neighbors(1, 2, scoring="decay", decay_lambda=-1.0), ValueError,
     "decay_lambda must be a finite non-negative number"),
    (lambda db: db.top_k_neighbors(1, 2, scoring="decay", decay_lambda=math.nan), ValueError,
     "decay_lambda must be a finite non-negative number"),
    (lambda db: db.top_k_neighbors(1, 2, scoring="decay", decay_lambda=1e39), ValueError,
     "decay_lambda must be a finite non-negative number"),
    (lambda db: db.top_k_neighbors(1, 2, direction="up", scoring="nope"), ValueError,
     "Invalid direction 'up'"),
])
def test_method_specific_argument_errors_on_a_closed_database(closed, call, error, text):
    with pytest.raises(error) as info:
        call(closed)
    if text is not None:
        assert text in str(info.value)


@pytest.mark.parametrize("name", sorted(CALLS))
def test_label_names_are_checked_on_the_open_database(closed, db, name):
    with pytest.raises(QuarvelleError, match="^Database is closed$"):
        CALLS[name](closed, edge_label_filter=[""])
    with pytest.raises(QuarvelleError, match="^invalid operation: label token name must not be empty$"):
        CALLS[name](db, edge_label_filter=[""])


def test_defaults_and_none(db):
    star = Star(db, "memtable")
    a, b = star.node("a"), star.node("b")
    out = star.edge(a)
    db.upsert_edge(b, star.hub, "KNOWS")
    assert edge_ids(db.neighbors(star.hub)) == [out]
    assert entries_of(db.neighbors(star.hub)) == entries_of(db.neighbors(
        star.hub, edge_label_filter=None, limit=None, at_epoch=None, decay_lambda=None))
    assert len(db.neighbors(star.hub, direction="both")) == 2
    page = db.neighbors_paged(star.hub)
    assert edge_ids(page) == [out] and page.next_cursor is None
    assert edge_ids(db.top_k_neighbors(star.hub, 10)) == [out]
    assert entries_of(db.top_k_neighbors(star.hub, 10, scoring="weight", decay_lambda=-1.0)) \
        == entries_of(db.top_k_neighbors(star.hub, 10)), "the rate is ignored unless scoring is decay"
    assert {k: edge_ids(v) for k, v in db.neighbors_batch([star.hub]).items()} == {star.hub: [out]}


# --- what a neighbour list holds ------------------------------------------------------------

@pytest.mark.parametrize("layout", LAYOUTS)
def test_each_entry_carries_its_own_edges_label(db, layout):
    """Labels met one after another and in turn, in both directions: the first read on the
    database names five of them, one at a time, and every entry keeps the name of its own
    edge's label, not the one of the entry before it."""
    star = Star(db, layout)
    spokes = [star.node(f"s{i}") for i in range(12)]
    labels = ["A", "B", "A", "C", "B", "D", "A", "E", "E", "C", "A", "B"]
    outgoing, incoming = {}, {}
    for i, (spoke, label) in enumerate(zip(spokes, labels)):
        outgoing[star.edge(spoke, label)] = label
        if i % 3 == 0:
            incoming[db.upsert_edge(spoke, star.hub, labels[-1 - i], valid_from=0)] = labels[-1 - i]
        if i == 5:
            star.half()
    star.settle()
    want = {"both": {**outgoing, **incoming}, "outgoing": outgoing, "incoming": incoming}
    for direction, labels_of in want.items():
        got = db.neighbors(star.hub, direction=direction)
        assert len(got) == len(labels_of)
        assert {e.edge_id: e.label for e in got} == labels_of


@pytest.mark.parametrize("layout", LAYOUTS)
def test_entries_windows_deletions_and_self_loops(db, layout):
    star = Star(db, layout)
    a, b, c, d = (star.node(k) for k in "abcd")
    open_edge = star.edge(a, weight=2.5, valid_from=T - HOUR)
    closed_at_t = star.edge(b, valid_from=0, valid_to=T)
    from_t = star.edge(c, valid_from=T, valid_to=T + HOUR)
    later = star.edge(c, valid_from=T + 1)
    to_deleted = star.edge(d, "LIKES", valid_from=0)
    deleted = star.edge(c, "LIKES", valid_from=0)
    loop = db.upsert_edge(star.hub, star.hub, "LIKES", valid_from=0)
    star.half()
    db.delete_edge(deleted)
    db.delete_node(d)
    star.settle()

    got = db.neighbors(star.hub, direction="both", at_epoch=T)
    assert sorted(edge_ids(got)) == sorted([open_edge, from_t, loop])
    by_id = {e.edge_id: e for e in got}
    assert isinstance(by_id[open_edge], NeighborEntry)
    assert entries_of([by_id[open_edge]]) == [(a, open_edge, "KNOWS", 2.5, T - HOUR, OPEN)]
    assert by_id[loop].node_id == star.hub and by_id[loop].label == "LIKES"
    assert by_id[from_t].valid_to == T + HOUR
    # Later and earlier instants see other windows; later is not yet valid, closed_at_t is over.
    assert closed_at_t in edge_ids(db.neighbors(star.hub, at_epoch=T - 1))
    assert later in edge_ids(db.neighbors(star.hub, at_epoch=T + 1))
    assert to_deleted not in edge_ids(db.neighbors(star.hub, at_epoch=T + 1))
    # The same edges through every method.
    assert sorted(edge_ids(db.neighbors_paged(star.hub, direction="both", at_epoch=T))) \
        == sorted(edge_ids(got))
    assert sorted(edge_ids(db.top_k_neighbors(star.hub, 99, direction="both", at_epoch=T))) \
        == sorted(edge_ids(got))
    batch = db.neighbors_batch([star.hub], direction="both", at_epoch=T)
    assert sorted(entries_of(batch[star.hub])) == sorted(entries_of(got))
    # Incoming: the loop only.
    assert edge_ids(db.neighbors(star.hub, direction="incoming", at_epoch=T)) == [loop]


def test_reads_after_a_flush_see_each_later_write(db):
    # Each read follows the last write, on one object that keeps its view between reads; the
    # views read right after the flush have an active memtable holding no edge.
    star = Star(db, "segments")
    a, b, c = (star.node(k) for k in "abc")
    to_a, to_b = star.edge(a), star.edge(b)
    db.flush()
    assert sorted(e.node_id for e in db.neighbors(star.hub)) == sorted([a, b])
    to_c = star.edge(c)
    assert sorted(edge_ids(db.neighbors(star.hub))) == sorted([to_a, to_b, to_c])
    db.delete_edge(to_a)
    assert sorted(edge_ids(db.neighbors(star.hub))) == sorted([to_b, to_c])
    db.flush()
    assert sorted(edge_ids(db.neighbors(star.hub))) == sorted([to_b, to_c])
    db.delete_node(b)
    assert edge_ids(db.neighbors(star.hub)) == [to_c]
    assert edge_ids(db.neighbors(c, direction="incoming")) == [to_c]


@pytest.mark.parametrize("flushed", [False, True], ids=["memtable", "segment"])
def test_deletions_of_a_view_with_many_tombstones(tmp_path, flushed):
    # Over a thousand tombstones: each read looks up the deletions its own entries meet. Those
    # of the read node, its edges and its neighbours must hide exactly what they hid before.
    with Quarvelle.open(str(tmp_path / "db"), memtable_flush_threshold=0,
                        compact_after_n_flushes=0) as db:
        nodes = db.batch_upsert_nodes([{"labels": ["N"], "key": f"n{i}"} for i in range(60)])
        pairs = [(i % 60, (i * 7 + 3) % 60) for i in range(3000)]
        edges = db.batch_upsert_edges([{"from_id": nodes[a], "to_id": nodes[b], "label": "E",
                                        "valid_from": 0} for a, b in pairs])
        db.flush()
        gone_edges = set(edges[::2])        # 1,500 edge tombstones
        gone_nodes = {nodes[5], nodes[17]}
        for e in gone_edges:
            db.delete_edge(e)
        for n in gone_nodes:
            db.delete_node(n)
        if flushed:
            db.flush()
        for direction in ("outgoing", "incoming", "both"):
            for i in (0, 5, 10, 24, 59):
                expected = set()
                if nodes[i] not in gone_nodes:
                    for (a, b), e in zip(pairs, edges):
                        ends = {"outgoing": [(a, b)], "incoming": [(b, a)],
                                "both": [(a, b), (b, a)]}[direction]
                        if any(x == i and nodes[y] not in gone_nodes for x, y in ends) \
                                and e not in gone_edges:
                            expected.add(e)
                got = db.neighbors(nodes[i], direction=direction, at_epoch=T)
                assert sorted(edge_ids(got)) == sorted(expected)
                assert sorted(edge_ids(db.top_k_neighbors(nodes[i], 9999, direction=direction,
                                                          at_epoch=T))) == sorted(expected)


@pytest.mark.parametrize("layout", LAYOUTS)
def test_a_rewritten_edge_shows_its_newest_version(tmp_path, layout):
    with Quarvelle.open(str(tmp_path / "unique"), edge_uniqueness=True) as db:
        rewritten_edge_shows_its_newest_version(db, layout)


def rewritten_edge_shows_its_newest_version(db, layout):
    star = Star(db, layout)
    a, b = star.node("a"), star.node("b")
    kept = star.edge(a, weight=1.0, valid_from=0)
    closed = star.edge(b, weight=1.0, valid_from=0)
    db.flush()
    assert star.edge(a, weight=4.0, valid_from=0) == kept
    db.invalidate_edge(closed, T - 1)
    star.settle()
    for call in (lambda **kw: db.neighbors(star.hub, **kw),
                 lambda **kw: db.neighbors_paged(star.hub, **kw),
                 lambda **kw: db.top_k_neighbors(star.hub, 9, **kw),
                 lambda **kw: db.neighbors_batch([star.hub], **kw)[star.hub]):
        got = items(call(at_epoch=T))
        assert edge_ids(got) == [kept]
        assert got[0].weight == 4.0


@pytest.mark.parametrize("name", sorted(CALLS))
def test_label_filters(db, name):
    hub = db.upsert_node("Person", "hub")
    assert hub == 1
    a = db.upsert_node("Person", "a")
    knows = db.upsert_edge(hub, a, "KNOWS")
    likes = db.upsert_edge(hub, a, "LIKES")
    call = CALLS[name]
    assert sorted(edge_ids(call(db))) == [knows, likes]
    assert sorted(edge_ids(call(db, edge_label_filter=[]))) == [knows, likes]
    assert edge_ids(call(db, edge_label_filter=["LIKES", "NOPE"])) == [likes]
    assert edge_ids(call(db, edge_label_filter=("KNOWS",))) == [knows]
    # Only unregistered names: empty, before a negative rate is looked at.
    rate = {} if name == "top_k_neighbors" else {"decay_lambda": -1.0}
    empty = call(db, edge_label_filter=["NOPE"], **rate)
    assert edge_ids(empty) == []
    if name == "neighbors_paged":
        assert empty.next_cursor is None


@pytest.mark.parametrize("name", ["neighbors", "neighbors_paged", "neighbors_batch"])
def test_a_negative_decay_rate_fails_in_the_engine(db, name):
    hub = db.upsert_node("Person", "hub")
    assert hub == 1
    db.upsert_edge(hub, db.upsert_node("Person", "a"), "KNOWS")
    with pytest.raises(QuarvelleError, match="^invalid operation: decay_lambda must be non-negative$"):
        CALLS[name](db, decay_lambda=-1.0)
    assert entries_of(CALLS[name](db, decay_lambda=-0.0)) == entries_of(CALLS[name](db))


def test_unknown_nodes_have_no_neighbours(db):
    assert db.neighbors(12345) == []
    page = db.neighbors_paged(12345)
    assert page.items == [] and page.next_cursor is None
    assert db.top_k_neighbors(12345, 3) == []
    assert db.neighbors_batch([12345, 777]) == {}
    assert db.neighbors_batch([], decay_lambda=-1.0) == {}


# --- decay ----------------------------------------------------------------------------------

@pytest.mark.parametrize("layout", LAYOUTS)
def test_decay_in_32_bit_floats_orders_highest_first(db, layout):
    star = Star(db, layout)
    a, b, c = star.node("a"), star.node("b"), star.node("c")
    hour_old = star.edge(a, weight=2.0, valid_from=T - HOUR)
    fresh = star.edge(b, weight=1.0, valid_from=T)
    old = star.edge(c, weight=3.0, valid_from=T - 10 * HOUR)
    star.settle()
    got = db.neighbors(star.hub, at_epoch=T, decay_lambda=1.0)
    assert edge_ids(got) == [fresh, hour_old, old]
    assert [e.weight for e in got] == [1.0, decayed(2.0, HOUR, 1.0), decayed(3.0, 10 * HOUR, 1.0)]
    assert edge_ids(db.neighbors(star.hub, at_epoch=T, decay_lambda=1.0, limit=2)) \
        == [fresh, hour_old]
    batch = db.neighbors_batch([star.hub], at_epoch=T, decay_lambda=1.0)
    assert entries_of(batch[star.hub]) == entries_of(got)
    page = db.neighbors_paged(star.hub, at_epoch=T, decay_lambda=1.0, limit=2, after=fresh)
    assert edge_ids(page) == [fresh, hour_old] and page.next_cursor is None
    # No rate, 0 and NaN keep the stored weights.
    plain = db.neighbors(star.hub, at_epoch=T)
    for lam in (0.0, -0.0, math.nan):
        assert entries_of(db.neighbors(star.hub, at_epoch=T, decay_lambda=lam)) == entries_of(plain)
    assert sorted(e.weight for e in plain) == [1.0, 2.0, 3.0]


# --- pages ----------------------------------------------------------------------------------

@pytest.mark.parametrize("layout", LAYOUTS)
def test_pages_resume_exactly_where_they_stopped(db, layout):
    star = Star(db, layout)
    a = star.node("a")
    first = star.edge(a)
    star.node("filler")  # ids between the edges
    star.half()
    second = star.edge(a, "LIKES")
    star.node("filler2")
    third = star.edge(star.hub, "KNOWS")
    star.settle()
    assert first < second < third
    page = db.neighbors_paged(star.hub, limit=2)
    assert edge_ids(page) == [first, second] and page.next_cursor == second
    page = db.neighbors_paged(star.hub, limit=2, after=page.next_cursor)
    assert edge_ids(page) == [third] and page.next_cursor is None
    page = db.neighbors_paged(star.hub, limit=3)
    assert edge_ids(page) == [first, second, third] and page.next_cursor is None
    for limit in (0, None):
        page = db.neighbors_paged(star.hub, limit=limit)
        assert edge_ids(page) == [first, second, third] and page.next_cursor is None
    page = db.neighbors_paged(star.hub, after=third)
    assert page.items == [] and page.next_cursor is None
    assert len(page) == 0


# --- top-k ----------------------------------------------------------------------------------

@pytest.mark.parametrize("layout", LAYOUTS)
def test_top_k_ranks_by_value_negative_and_pre_1970_included(db, layout):
    star = Star(db, layout)
    ns = [star.node(k) for k in "abcd"]
    heavy = star.edge(ns[0], weight=3.0, valid_from=-1)
    light = star.edge(ns[1], weight=0.5, valid_from=1_000)
    star.half()
    negative = star.edge(ns[2], weight=-5.0, valid_from=-86_400_000)
    slightly = star.edge(ns[3], weight=-0.5, valid_from=5_000)
    star.settle()
    assert edge_ids(db.top_k_neighbors(star.hub, 10, at_epoch=T)) \
        == [heavy, light, slightly, negative]
    assert edge_ids(db.top_k_neighbors(star.hub, 2, at_epoch=T)) == [heavy, light]
    assert edge_ids(db.top_k_neighbors(star.hub, 10, scoring="recency", at_epoch=T)) \
        == [slightly, light, heavy, negative]
    assert edge_ids(db.top_k_neighbors(star.hub, 1, scoring="recency", at_epoch=0)) == [heavy], \
        "an edge not yet valid at at_epoch is not a candidate"
    assert db.top_k_neighbors(star.hub, 0) == []
    assert entries_of(db.top_k_neighbors(star.hub, 2**64 - 1, at_epoch=T)) \
        == entries_of(db.top_k_neighbors(star.hub, 10, at_epoch=T)), "a huge k costs nothing"


def test_top_k_ties_keep_the_earlier_candidate(db):
    hub = db.upsert_node("Person", "hub")
    spokes = [db.upsert_node("Person", f"s{i}") for i in range(3)]
    tied = [db.upsert_edge(hub, s, "KNOWS", weight=1.0) for s in spokes]
    db.flush()
    newest = db.upsert_edge(hub, db.upsert_node("Person", "late"), "KNOWS", weight=1.0)
    # The active memtable is read first: its edge wins the single place.
    assert edge_ids(db.top_k_neighbors(hub, 1)) == [newest]
    two = edge_ids(db.top_k_neighbors(hub, 2))
    assert two[0] == newest and two[1] in tied
    assert edge_ids(db.top_k_neighbors(hub, 4))[:2] == two


@pytest.mark.parametrize("layout", LAYOUTS)
def test_top_k_decay_returns_the_decayed_weight(db, layout):
    star = Star(db, layout)
    a, b = star.node("a"), star.node("b")
    old = star.edge(a, weight=2.0, valid_from=T - 2 * HOUR)
    new = star.edge(b, weight=1.0, valid_from=T)
    star.settle()
    got = db.top_k_neighbors(star.hub, 5, scoring="decay", decay_lambda=0.5, at_epoch=T)
    assert edge_ids(got) == [new, old]
    assert got[0].weight == 1.0
    assert got[1].weight == float(np.float32(2.0 * math.exp(2.0 * -0.5)))
    by_weight = entries_of(db.top_k_neighbors(star.hub, 5, at_epoch=T))
    for lam in (0.0, -0.0):
        assert entries_of(db.top_k_neighbors(star.hub, 5, scoring="decay", decay_lambda=lam,
                                             at_epoch=T)) == by_weight


# --- batches --------------------------------------------------------------------------------

@pytest.mark.parametrize("layout", LAYOUTS)
def test_batch_keys(db, layout):
    star = Star(db, layout)
    a, lonely, expired = star.node("a"), star.node("lonely"), star.node("expired")
    edge = star.edge(a)
    db.upsert_edge(expired, a, "KNOWS", valid_from=0, valid_to=T)
    star.settle()
    got = db.neighbors_batch([lonely, star.hub, lonely, expired, 99999], at_epoch=T)
    assert set(got) == {star.hub, expired}
    assert edge_ids(got[star.hub]) == [edge]
    assert got[expired] == [], "listed edges that are not valid at the epoch leave an empty list"
    assert db.neighbors_batch([star.hub], edge_label_filter=["NOPE"]) == {}
    assert entries_of(db.neighbors_batch([star.hub], edge_label_filter=[])) \
        == entries_of(db.neighbors_batch([star.hub]))


def test_batch_decay_orders_each_list(db):
    hub = db.upsert_node("Person", "hub")
    other = db.upsert_node("Person", "other")
    first = db.upsert_edge(hub, other, "KNOWS", weight=5.0, valid_from=T - 10 * HOUR)
    second = db.upsert_edge(hub, other, "LIKES", weight=1.0, valid_from=T)
    back = db.upsert_edge(other, hub, "KNOWS", weight=1.0, valid_from=T)
    got = db.neighbors_batch([hub, other], direction="both", at_epoch=T, decay_lambda=1.0)
    # Equal decayed weights keep the source order: outgoing before incoming.
    assert edge_ids(got[hub]) == [second, back, first]
    assert edge_ids(got[other]) == [back, second, first]
    undecayed = db.neighbors_batch([hub], at_epoch=T, decay_lambda=0.0)
    assert sorted(e.weight for e in undecayed[hub]) == [1.0, 5.0]


# --- prune policies -------------------------------------------------------------------------

@pytest.mark.parametrize("layout", LAYOUTS)
def test_prune_policies_hide_neighbours(db, layout):
    star = Star(db, layout)
    light = [star.node(f"light{i}", weight=0.1) for i in range(6)]
    heavy = [star.node(f"heavy{i}", weight=1.0) for i in range(3)]
    light_edges = [star.edge(n, weight=9.0) for n in light]
    star.half()
    heavy_edges = [star.edge(n, weight=1.0) for n in heavy]
    expired_node = star.node("expired")
    db.upsert_edge(expired_node, heavy[0], "KNOWS", valid_from=0, valid_to=T)
    star.settle()
    db.set_prune_policy("light", max_weight=0.25)

    assert sorted(edge_ids(db.neighbors(star.hub, at_epoch=T))) == heavy_edges
    assert len(db.neighbors(star.hub, limit=2, at_epoch=T)) == 2, \
        "hidden neighbours leave before the cut"
    assert set(edge_ids(db.top_k_neighbors(star.hub, 9, at_epoch=T))) == set(heavy_edges), \
        "the heavier edges to hidden neighbours are not candidates"

    # Pages with a limit fill from later chunks; a full page has a cursor, the next may be empty.
    page = db.neighbors_paged(star.hub, limit=2, at_epoch=T)
    assert edge_ids(page) == heavy_edges[:2] and page.next_cursor == heavy_edges[1]
    page = db.neighbors_paged(star.hub, limit=1, after=heavy_edges[1], at_epoch=T)
    assert edge_ids(page) == heavy_edges[2:] and page.next_cursor == heavy_edges[2]
    page = db.neighbors_paged(star.hub, limit=1, after=page.next_cursor, at_epoch=T)
    assert page.items == [] and page.next_cursor is None
    page = db.neighbors_paged(star.hub, at_epoch=T)
    assert edge_ids(page) == heavy_edges and page.next_cursor is None
    assert edge_ids(db.neighbors_paged(star.hub, at_epoch=T, decay_lambda=1.0, limit=5)) \
        == heavy_edges

    # A node whose every neighbour is hidden leaves the batch; once something is hidden, so does
    # a node whose edges are all invalid at the epoch.
    lonely_hub = db.upsert_node("Person", "hub2")
    db.upsert_edge(lonely_hub, light[0], "KNOWS", valid_from=0)
    got = db.neighbors_batch([star.hub, lonely_hub, expired_node], at_epoch=T)
    assert set(got) == {star.hub}
    assert sorted(edge_ids(got[star.hub])) == sorted(heavy_edges)
    assert set(db.neighbors_batch([expired_node], at_epoch=T)) == {expired_node}, \
        "nothing hidden: the empty list stays"

    # The queried node itself is not tested against the policies.
    assert sorted(e.node_id for e in db.neighbors(light[0], direction="incoming", at_epoch=T)) \
        == [star.hub, lonely_hub]
    db.remove_prune_policy("light")
    assert sorted(edge_ids(db.neighbors(star.hub, at_epoch=T))) == sorted(light_edges + heavy_edges)


# --- one object reading across its own and others' writes ----------------------------------

def _added(db, hub, nodes):
    db.upsert_edge(hub, nodes[2], "KNOWS", valid_from=0)


def _deleted_edge(db, hub, nodes):
    db.delete_edge(db.neighbors(hub)[0].edge_id)


def _deleted_neighbour(db, hub, nodes):
    db.delete_node(nodes[1])


def _new_label(db, hub, nodes):
    db.upsert_edge(hub, nodes[2], "LIKES", valid_from=0, weight=2.0)


def _pruned(db, hub, nodes):
    db.set_prune_policy("light", max_weight=0.5)


def _flushed(db, hub, nodes):
    db.upsert_edge(hub, nodes[2], "KNOWS", valid_from=0)
    db.flush()


def _compacted(db, hub, nodes):
    db.delete_edge(db.neighbors(hub)[1].edge_id)
    db.flush()
    db.compact()


def _in_a_transaction(db, hub, nodes):
    txn = db.begin_write_txn()
    txn.upsert_edge({"id": hub}, {"id": nodes[2]}, "LIKES", valid_from=0)
    txn.commit()


@pytest.mark.parametrize("write", [_added, _deleted_edge, _deleted_neighbour, _new_label, _pruned,
                                   _flushed, _compacted, _in_a_transaction],
                         ids=lambda f: f.__name__.strip("_"))
def test_each_read_sees_the_writes_before_it(tmp_path, write):
    """Reads of one object between writes: each answers as a fresh object opened on the same
    files would, whatever the write changed (sources, deletions, labels, prune policies)."""
    path = str(tmp_path / "db")
    db = Quarvelle.open(path)
    hub = db.upsert_node("Person", "hub")
    nodes = [db.upsert_node("Person", f"n{i}", weight=0.1 if i == 1 else 1.0) for i in range(3)]
    db.upsert_edge(hub, nodes[0], "KNOWS", valid_from=0)
    db.upsert_edge(hub, nodes[1], "KNOWS", valid_from=0)
    db.flush()
    before = entries_of(db.neighbors(hub))
    assert len(before) == 2
    write(db, hub, nodes)
    after = entries_of(db.neighbors(hub))
    assert after != before
    db.close()
    with Quarvelle.open(path) as fresh:
        assert entries_of(fresh.neighbors(hub)) == after


def _second_segment(db, nodes):
    db.upsert_edge(nodes[5], nodes[0], "LIKES", valid_from=0)
    db.flush()


def _merged_segments(db, nodes):
    db.delete_edge(db.neighbors(nodes[7])[0].edge_id)
    db.flush()
    db.compact()


def _deleted_neighbour_node(db, nodes):
    db.delete_node(nodes[9])


@pytest.mark.parametrize("change", [_second_segment, _merged_segments, _deleted_neighbour_node],
                         ids=lambda f: f.__name__.strip("_"))
def test_repeated_reads_of_a_dense_segment_across_its_replacement(tmp_path, change):
    """Every node of one segment read twice by one object (the second read asks for what the
    first one met), then the segments change under it: the reads after the change, twice again,
    answer as a fresh object opened on the same files does, none from the segment let go."""
    path = str(tmp_path / "db")
    db = Quarvelle.open(path, memtable_flush_threshold=0, compact_after_n_flushes=0)
    nodes = db.batch_upsert_nodes([{"labels": ["Person"], "key": f"n{i}"} for i in range(64)])
    db.batch_upsert_edges([{"from_id": nodes[i], "to_id": nodes[(i * 7 + k) % 64], "label": "KNOWS",
                            "valid_from": 0, "weight": float(k)}
                           for i in range(64) for k in range(1, 1 + i % 5)])
    db.flush()
    first = [entries_of(db.neighbors(n)) for n in nodes]
    assert [entries_of(db.neighbors(n)) for n in nodes] == first
    change(db, nodes)
    after = [entries_of(db.neighbors(n)) for n in nodes]
    assert after != first
    assert [entries_of(db.neighbors(n)) for n in nodes] == after
    db.close()
    with Quarvelle.open(path) as fresh:
        assert [entries_of(fresh.neighbors(n)) for n in nodes] == after


def test_reads_between_deletions_see_each_one(tmp_path):
    """One object reading between deletions while the view's tombstones grow from none, to a
    few, to more than a read collects whole: every read hides exactly what is deleted by then,
    the second read of a view as the first."""
    with Quarvelle.open(str(tmp_path / "db"), memtable_flush_threshold=0,
                        compact_after_n_flushes=0) as db:
        hub = db.upsert_node("Person", "hub")
        nodes = db.batch_upsert_nodes([{"labels": ["Person"], "key": f"n{i}"} for i in range(40)])
        spokes = dict(zip(db.batch_upsert_edges([{"from_id": hub, "to_id": n, "label": "KNOWS",
                                                  "valid_from": 0} for n in nodes]), nodes))
        filler = db.batch_upsert_edges([{"from_id": nodes[i % 40], "to_id": nodes[(i + 1) % 40],
                                         "label": "KNOWS", "valid_from": 0} for i in range(1100)])
        db.flush()
        gone_edges, gone_nodes = set(), set()

        def check():
            expected = sorted(e for e, n in spokes.items()
                              if e not in gone_edges and n not in gone_nodes)
            assert sorted(edge_ids(db.neighbors(hub))) == expected
            assert sorted(edge_ids(db.neighbors(hub))) == expected

        check()
        for step, edge in enumerate(list(spokes)[:6]):
            if step % 2:
                gone_nodes.add(spokes[edge])
                db.delete_node(spokes[edge])
            else:
                gone_edges.add(edge)
                db.delete_edge(edge)
            check()
            if step == 3:
                for e in filler:
                    db.delete_edge(e)
                check()


def test_each_read_of_one_object_answers_alone(tmp_path):
    """Reads of one object lend one kept list from read to read: whatever the read before
    listed (more entries than the list keeps room for, a cut, a filtered or an empty answer, a
    node without edges), each answers as the batch read of its node alone does."""
    db = Quarvelle.open(str(tmp_path / "db"))
    hub = db.upsert_node("Person", "hub")
    spokes = [db.upsert_node("Person", f"s{i}") for i in range(1100)]
    for s in spokes:
        db.upsert_edge(hub, s, "KNOWS", valid_from=0)
    db.upsert_edge(spokes[0], spokes[1], "LIKES", valid_from=0)
    db.flush()
    db.upsert_edge(spokes[0], spokes[2], "KNOWS", valid_from=0)

    def alone(node, **kw):
        return entries_of(db.neighbors_batch([node], **kw).get(node, []))

    reads = {
        "hub": (lambda: db.neighbors(hub), alone(hub)),
        "two sources": (lambda: db.neighbors(spokes[0]), alone(spokes[0])),
        "no edges": (lambda: db.neighbors(spokes[5]), []),
        "cut": (lambda: db.neighbors(hub, limit=3), alone(hub)[:3]),
        "filtered": (lambda: db.neighbors(spokes[0], edge_label_filter=["LIKES"]),
                     alone(spokes[0], edge_label_filter=["LIKES"])),
        "no such label": (lambda: db.neighbors(spokes[0], edge_label_filter=["NOPE"]), []),
        "unknown node": (lambda: db.neighbors(10**9), []),
        "incoming": (lambda: db.neighbors(spokes[1], direction="incoming"),
                     alone(spokes[1], direction="incoming")),
    }
    assert len(reads["hub"][1]) == 1100 and len(reads["two sources"][1]) == 2
    for before, (read_before, _) in reads.items():
        for name, (read, expected) in reads.items():
            read_before()
            assert entries_of(read()) == expected, (before, name)
    db.close()


def test_entries_made_from_freed_blocks_are_whole_new_objects(tmp_path):
    """Entries take the blocks of freed ones while some are kept, and fresh ones beyond that:
    each held entry is its own object of the class with its own fields, and once the kept
    blocks are warm, a round that makes and drops more entries than are kept leaves the class's
    reference count as the round before left it."""
    import sys

    db = Quarvelle.open(str(tmp_path / "db"))
    hub = db.upsert_node("Person", "hub")
    spokes = [db.upsert_node("Person", f"s{i}") for i in range(1100)]
    for s in spokes:
        db.upsert_edge(hub, s, "KNOWS", valid_from=0)
    db.flush()
    expected = [(s, "KNOWS") for s in spokes]

    def one_round():
        held = [db.neighbors(hub) for _ in range(5)]  # 5,500 entries, more than are kept
        assert len({id(e) for entries in held for e in entries}) == 5 * len(spokes)
        for entries in held:
            assert all(type(e) is NeighborEntry for e in entries)
            assert sorted((e.node_id, e.label) for e in entries) == expected
        del held
        return sys.getrefcount(NeighborEntry)

    one_round()
    counts = [one_round() for _ in range(3)]
    assert counts == [counts[0]] * 3
    db.close()


def mapped_files_under(path):
    with open("/proc/self/maps") as maps:
        return [line for line in maps if path in line]


@pytest.mark.parametrize("end", ["close", "drop"])
def test_a_database_read_by_neighbors_lets_go_of_its_files_when_it_ends(tmp_path, end):
    # neighbors() keeps a reference to the running database between calls: closing or dropping
    # the object must still end the runtime there and then, its segments unmapped and its
    # directory free for the next open.
    path = str(tmp_path / "db")
    db = Quarvelle.open(path)
    a, b = db.upsert_node("P", "a"), db.upsert_node("P", "b")
    db.upsert_edge(a, b, "KNOWS", valid_from=0)
    db.flush()
    assert [e.node_id for e in db.neighbors(a)] == [b]
    assert mapped_files_under(path)
    if end == "close":
        db.close()
    else:
        del db
    assert mapped_files_under(path) == []
    with Quarvelle.open(path) as again:
        assert [e.node_id for e in again.neighbors(a)] == [b]


def test_reads_made_by_the_collector_while_answers_are_built(tmp_path):
    # With a collection at nearly every allocation, a collector callback reads again while an
    # answer's objects are being made: that read finds the kept reference to the database lent
    # out and takes its own, and every answer and the close come out as without it.
    import gc

    path = str(tmp_path / "db")
    db = Quarvelle.open(path)
    a, b = db.upsert_node("P", "a"), db.upsert_node("P", "b")
    db.upsert_edge(a, b, "KNOWS", valid_from=0)
    db.flush()
    inner = []

    def read_during_collection(phase, info):
        if phase == "start" and len(inner) < 200:
            inner.append([e.node_id for e in db.neighbors(a)])

    threshold = gc.get_threshold()
    gc.callbacks.append(read_during_collection)
    gc.set_threshold(1)
    try:
        outer = [[e.node_id for e in db.neighbors(a)] for _ in range(100)]
    finally:
        gc.set_threshold(*threshold)
        gc.callbacks.remove(read_during_collection)
    assert inner and all(ids == [b] for ids in inner)
    assert outer == [[b]] * 100
    db.close()
    assert mapped_files_under(path) == []
    with pytest.raises(QuarvelleError, match="^Database is closed$"):
        db.neighbors(a)


def test_reads_after_close_and_from_threads(tmp_path):
    db = Quarvelle.open(str(tmp_path / "db"))
    hub = db.upsert_node("Person", "hub")
    spokes = [db.upsert_node("Person", f"s{i}") for i in range(50)]
    db.upsert_edge(hub, spokes[0], "KNOWS", valid_from=0)

    import threading
    seen, errors = [], []

    def reader():
        try:
            while True:
                seen.append(len(db.neighbors(hub)))
        except QuarvelleError as error:
            errors.append(str(error))

    threads = [threading.Thread(target=reader) for _ in range(3)]
    for t in threads:
        t.start()
    for s in spokes[1:]:
        db.upsert_edge(hub, s, "KNOWS", valid_from=0)
    assert len(db.neighbors(hub)) == len(spokes), "a writer reads its own writes"
    db.close()
    for t in threads:
        t.join()
    assert errors == ["Database is closed"] * 3
    assert all(1 <= n <= len(spokes) for n in seen)
    with pytest.raises(QuarvelleError, match="Database is closed"):
        db.neighbors(hub)


def _mapped_deleted_files(root):
    with open("/proc/self/maps") as maps:
        return [line for line in maps if str(root) in line and line.rstrip().endswith("(deleted)")]


def test_a_reader_that_stops_keeps_no_compacted_segment_mapped(tmp_path):
    """A read keeps nothing of its view once it returns: the segments a compaction retired are
    let go when the database publishes the compacted view, not at the object's next read."""
    import time

    db = Quarvelle.open(str(tmp_path / "db"))
    hub = db.upsert_node("Person", "hub")
    for i in range(3):
        db.upsert_edge(hub, db.upsert_node("Person", f"n{i}"), "KNOWS", valid_from=0)
        db.flush()
    assert len(db.neighbors(hub)) == 3
    db.compact()
    deadline = time.monotonic() + 10
    while _mapped_deleted_files(tmp_path) and time.monotonic() < deadline:
        time.sleep(0.01)
    assert _mapped_deleted_files(tmp_path) == []
    db.close()
