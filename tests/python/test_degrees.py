"""Degrees and edge-weight sums: degree, sum_edge_weights, avg_edge_weight and degrees over
memtables, segments and both; self loops, validity windows, newer versions, deletions, prune
policies, label filters, the argument rules, and a damaged degree sidecar."""

import collections
import glob
import os
import struct
import time
import zlib

import pytest

from quarvelle import Quarvelle, QuarvelleError

SIGNATURES = {
    "degree": '($self, node_id, *, direction="outgoing", edge_label_filter=None, at_epoch=None)',
    "sum_edge_weights":
        '($self, node_id, *, direction="outgoing", edge_label_filter=None, at_epoch=None)',
    "avg_edge_weight":
        '($self, node_id, *, direction="outgoing", edge_label_filter=None, at_epoch=None)',
    "degrees": '($self, node_ids, *, direction="outgoing", edge_label_filter=None, at_epoch=None)',
}
SINGLE = ["degree", "sum_edge_weights", "avg_edge_weight"]
DIRECTIONS = ["outgoing", "incoming", "both"]
# Where the writes of a test end up: all in the memtable, all flushed, or the first part flushed.
LAYOUTS = ["memtable", "segments", "mixed"]


class IndexOnly:
    """An integer that is not an int."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


def now_ms():
    return int(time.time() * 1000)


def write(db, layout, older, newer=()):
    """Runs the `older` steps, then the `newer` ones, flushing as the layout says."""
    for step in older:
        step()
    if layout == "mixed":
        db.flush()
    for step in newer:
        step()
    if layout == "segments":
        db.flush()


def answers(db, node, **kwargs):
    """(degree, sum, average, the degrees entry) of one node."""
    batch = db.degrees([node], **kwargs)
    return (db.degree(node, **kwargs), db.sum_edge_weights(node, **kwargs),
            db.avg_edge_weight(node, **kwargs), batch.get(node, 0))


def scanned(db, node, **kwargs):
    """The same, forced past the degree cache: an instant given and every label named."""
    kwargs.setdefault("at_epoch", now_ms() + 1)
    kwargs.setdefault("edge_label_filter", ["KNOWS", "LIKES"])
    return answers(db, node, **kwargs)


@pytest.mark.parametrize("name", sorted(SIGNATURES))
def test_text_signatures(name):
    assert getattr(Quarvelle, name).__text_signature__ == SIGNATURES[name]


# --- counting ---------------------------------------------------------------------------------


@pytest.fixture(params=LAYOUTS)
def small_graph(request, db):
    """a->b (1.0), a->c LIKES (2.0), a->a (4.0) first; b->a (0.5), c->a (3.0) after."""
    ids = {}

    def nodes():
        for name in "abcd":
            ids[name] = db.upsert_node("Item", name)

    older = [nodes,
             lambda: db.upsert_edge(ids["a"], ids["b"], "KNOWS", weight=1.0),
             lambda: db.upsert_edge(ids["a"], ids["c"], "LIKES", weight=2.0),
             lambda: db.upsert_edge(ids["a"], ids["a"], "KNOWS", weight=4.0)]
    newer = [lambda: db.upsert_edge(ids["b"], ids["a"], "KNOWS", weight=0.5),
             lambda: db.upsert_edge(ids["c"], ids["a"], "KNOWS", weight=3.0)]
    write(db, request.param, older, newer)
    return db, ids


@pytest.mark.parametrize("direction, expected", [
    ("outgoing", (3, 7.0, 7.0 / 3)),
    ("incoming", (3, 7.5, 2.5)),
    ("both", (5, 10.5, 2.1)),
])
def test_counts_sums_and_averages_from_cache_and_scan_agree(small_graph, direction, expected):
    db, ids = small_graph
    count, total, average = expected
    cached = answers(db, ids["a"], direction=direction)
    assert cached[:2] == (count, total)
    assert cached[2] == pytest.approx(average)
    assert cached[3] == count
    assert scanned(db, ids["a"], direction=direction) == cached
    # Explicit None is the same as leaving the optional arguments out.
    assert answers(db, ids["a"], direction=direction, edge_label_filter=None,
                   at_epoch=None) == cached
    everyone = list(ids.values())
    assert db.degrees(everyone, direction=direction) == {
        n: db.degree(n, direction=direction) for n in everyone if db.degree(n, direction=direction)}


@pytest.mark.parametrize("layout", LAYOUTS)
def test_a_self_loop_counts_once_in_every_direction(db, layout):
    ids = {}
    write(db, layout, [lambda: ids.setdefault("n", db.upsert_node("Item", "n"))],
          [lambda: db.upsert_edge(ids["n"], ids["n"], "KNOWS", weight=2.5)])
    for direction in DIRECTIONS:
        assert answers(db, ids["n"], direction=direction) == (1, 2.5, 2.5, 1), direction
        assert scanned(db, ids["n"], direction=direction) == (1, 2.5, 2.5, 1), direction


@pytest.mark.parametrize("layout", LAYOUTS)
def test_edgeless_unknown_and_repeated_ids(db, layout):
    ids = {}

    def build():
        ids["lonely"] = db.upsert_node("Item", "lonely")
        ids["x"], ids["y"] = db.upsert_node("Item", "x"), db.upsert_node("Item", "y")
        db.upsert_edge(ids["x"], ids["y"], "KNOWS")

    write(db, layout, [build])
    for node in (ids["lonely"], 987654321):
        for direction in DIRECTIONS:
            assert answers(db, node, direction=direction) == (0, 0.0, None, 0)
    assert db.degrees([]) == {}
    assert db.degrees([ids["lonely"], ids["lonely"], ids["x"], 987654321, ids["x"]]) == {ids["x"]: 1}
    # Under "both" an edge between two requested nodes counts for each; under "outgoing" only
    # for its start.
    assert db.degrees([ids["y"], ids["x"]], direction="both") == {ids["x"]: 1, ids["y"]: 1}
    assert db.degrees([ids["y"], ids["x"]]) == {ids["x"]: 1}
    # Keys are ints whatever integer objects came in.
    (key,) = db.degrees((True, ids["x"]) if ids["x"] == 1 else [IndexOnly(ids["x"])])
    assert type(key) is int and key == ids["x"]


def test_label_filters(small_graph):
    db, ids = small_graph
    a = ids["a"]
    assert answers(db, a, edge_label_filter=[]) == answers(db, a)
    assert answers(db, a, edge_label_filter=["LIKES"]) == (1, 2.0, 2.0, 1)
    assert answers(db, a, edge_label_filter=["LIKES", "NOPE", "LIKES"]) == (1, 2.0, 2.0, 1)
    assert answers(db, a, edge_label_filter=("KNOWS",), direction="both") == (4, 8.5, 8.5 / 4, 4)
    assert answers(db, a, edge_label_filter=["NOPE", "NEVER"]) == (0, 0.0, None, 0)
    assert db.degrees([a, ids["b"]], edge_label_filter=["NOPE"]) == {}


@pytest.mark.parametrize("layout", LAYOUTS)
def test_edges_at_the_window_bounds(db, layout):
    t = 1_000_000
    ids = {}

    def build():
        ids["a"], ids["b"] = db.upsert_node("Item", "a"), db.upsert_node("Item", "b")
        db.upsert_edge(ids["a"], ids["b"], "KNOWS", weight=1.0, valid_from=0, valid_to=t)
        db.upsert_edge(ids["a"], ids["b"], "LIKES", weight=2.0, valid_from=t)

    def future():
        db.upsert_edge(ids["b"], ids["a"], "KNOWS", weight=4.0, valid_from=now_ms() + 3_600_000)

    write(db, layout, [build], [future])
    a = ids["a"]
    assert answers(db, a, at_epoch=t) == (1, 2.0, 2.0, 1)  # valid_to == t leaves, valid_from stays
    assert answers(db, a, at_epoch=t - 1) == (1, 1.0, 1.0, 1)
    assert answers(db, a, at_epoch=t - 1, direction="both") == (1, 1.0, 1.0, 1)
    # Now: the first edge has ended and the third not begun; the bounded windows keep the cache
    # out, and the scan at the wall clock answers.
    assert answers(db, a, direction="both") == (1, 2.0, 2.0, 1)
    assert answers(db, a, direction="both", at_epoch=2**62) == (2, 6.0, 3.0, 2)


@pytest.mark.parametrize("layout", ["memtable", "mixed", "two segments"])
def test_a_newer_invalid_version_hides_an_older_valid_one(db, layout):
    a, b, c = (db.upsert_node("Item", k) for k in "abc")
    closed = db.upsert_edge(a, b, "KNOWS", weight=1.0, valid_from=10)
    db.upsert_edge(a, c, "KNOWS", weight=2.0, valid_from=10)
    if layout != "memtable":
        db.flush()
    db.invalidate_edge(closed, 100)
    if layout == "two segments":
        db.flush()
    assert answers(db, a) == (1, 2.0, 2.0, 1)
    assert answers(db, b, direction="incoming") == (0, 0.0, None, 0)
    assert answers(db, a, at_epoch=50) == (2, 3.0, 1.5, 2)


@pytest.mark.parametrize("layout", LAYOUTS)
def test_deleted_nodes_and_edges_leave_their_neighbours_counts(db, layout):
    ids, edges = {}, {}

    def build():
        for k in "abcd":
            ids[k] = db.upsert_node("Item", k)
        for k in "bcd":
            edges[k] = db.upsert_edge(ids["a"], ids[k], "KNOWS", weight=1.0)

    write(db, layout, [build], [lambda: db.delete_node(ids["b"]),
                                lambda: db.delete_edge(edges["c"])])
    assert answers(db, ids["a"]) == (1, 1.0, 1.0, 1)
    assert scanned(db, ids["a"]) == (1, 1.0, 1.0, 1)
    assert db.degrees([ids[k] for k in "abcd"], direction="both") == {ids["a"]: 1, ids["d"]: 1}


@pytest.mark.parametrize("layout", LAYOUTS)
def test_a_prune_policy_hides_the_edges_to_the_nodes_it_hides(db, layout):
    ids = {}

    def build():
        ids["hub"] = db.upsert_node("Item", "hub", weight=0.1)  # hidden itself
        ids["light"] = db.upsert_node("Item", "light", weight=0.2)
        ids["heavy"] = db.upsert_node("Item", "heavy", weight=5.0)
        ids["leaf"] = db.upsert_node("Item", "leaf", weight=5.0)
        db.upsert_edge(ids["hub"], ids["light"], "KNOWS", weight=1.0)
        db.upsert_edge(ids["hub"], ids["heavy"], "KNOWS", weight=2.0)
        db.upsert_edge(ids["hub"], ids["heavy"], "LIKES", weight=4.0)
        db.upsert_edge(ids["light"], ids["leaf"], "KNOWS", weight=8.0)

    write(db, layout, [build])
    everyone = [ids[k] for k in ("hub", "light", "heavy", "leaf")]
    before = db.degrees(everyone, direction="both")
    db.set_prune_policy("light", max_weight=0.5)
    # The hidden hub's own degree is still answered, without its hidden neighbour.
    assert answers(db, ids["hub"]) == (2, 6.0, 3.0, 2)
    assert answers(db, ids["hub"], at_epoch=now_ms() + 1) == (2, 6.0, 3.0, 2)
    assert answers(db, ids["heavy"], direction="incoming") == (0, 0.0, None, 0)
    assert answers(db, ids["light"], direction="both") == (1, 8.0, 8.0, 1)
    assert db.degrees(everyone, direction="both") == {ids["hub"]: 2, ids["light"]: 1}
    db.remove_prune_policy("light")
    assert db.degrees(everyone, direction="both") == before


@pytest.mark.parametrize("layout", LAYOUTS)
def test_degrees_of_many_nodes_match_one_by_one(db, layout):
    ids = []

    def nodes():
        ids.extend(db.upsert_node("Item", f"n{i}") for i in range(300))

    def edges(offset):
        def run():
            for i in range(offset, 300, 2):
                for k in range(i % 4):
                    db.upsert_edge(ids[i], ids[(i * 7 + k) % 300], "KNOWS" if k % 2 else "LIKES",
                                   weight=0.5)
        return run

    write(db, layout, [nodes, edges(0)], [edges(1)])
    for direction in DIRECTIONS:
        one_by_one = {n: db.degree(n, direction=direction) for n in ids}
        expected = {n: d for n, d in one_by_one.items() if d}
        assert db.degrees(list(reversed(ids)), direction=direction) == expected
        assert db.degrees(ids, direction=direction, at_epoch=now_ms() + 1) == expected
        assert db.degrees(ids, direction=direction, edge_label_filter=["KNOWS", "LIKES"]) == expected


# --- arguments --------------------------------------------------------------------------------


@pytest.mark.parametrize("name", SINGLE + ["degrees"])
@pytest.mark.parametrize("kwargs, error, message", [
    ({"direction": "sideways"}, ValueError,
     "Invalid direction 'sideways'. Must be 'outgoing', 'incoming', or 'both'."),
    ({"direction": "Outgoing"}, ValueError,
     "Invalid direction 'Outgoing'. Must be 'outgoing', 'incoming', or 'both'."),
    ({"direction": None}, TypeError, "argument 'direction': "),
    ({"edge_label_filter": "KNOWS"}, TypeError, "argument 'edge_label_filter': "),
    ({"at_epoch": "now"}, TypeError, "argument 'at_epoch': "),
    ({"at_epoch": 2**63}, OverflowError, None),
])
def test_argument_errors_come_before_the_closed_check(closed, name, kwargs, error, message):
    first = [1] if name == "degrees" else 1
    with pytest.raises(error) as info:
        getattr(closed, name)(first, **kwargs)
    if message is not None:
        assert str(info.value).startswith(message)


@pytest.mark.parametrize("name", SINGLE)
@pytest.mark.parametrize("node_id, error, message", [
    ("1", TypeError, "argument 'node_id': "),
    (-1, OverflowError, None),
    (2**64, OverflowError, None),
])
def test_node_id_conversion(db, name, node_id, error, message):
    with pytest.raises(error) as info:
        getattr(db, name)(node_id)
    if message is not None:
        assert str(info.value).startswith(message)


@pytest.mark.parametrize("node_ids, error", [("12", TypeError), (5, TypeError), ([1, -1], OverflowError),
                                             ([1, "2"], TypeError)])
def test_node_ids_conversion(db, node_ids, error):
    with pytest.raises(error):
        db.degrees(node_ids)


class IdList(list):
    pass


class ClearsWhenRead(IndexOnly):
    """An integer that is not an int and empties the list holding it when it is read."""

    def __init__(self, value, holder):
        super().__init__(value)
        self.holder = holder

    def __index__(self):
        self.holder.clear()
        return self.value


@pytest.mark.parametrize("make", [
    list, tuple, IdList,
    lambda ids: [IndexOnly(i) for i in ids],
    lambda ids: [ids[0], IndexOnly(ids[1]), ids[2]],
    lambda ids: [2**64 - 1, 2**40, *ids],
    collections.deque,
], ids=["list", "tuple", "list-subclass", "index-only", "mixed", "large-ids", "deque"])
def test_node_id_sequences_give_the_same_degrees_under_int_keys(db, make):
    ids = [db.upsert_node("Item", f"n{i}") for i in range(3)]
    db.upsert_edge(ids[0], ids[1], "KNOWS")
    db.upsert_edge(ids[0], ids[2], "KNOWS")
    db.upsert_edge(ids[1], ids[2], "KNOWS")
    expected = {ids[0]: 2, ids[1]: 1}
    for _ in ("in the memtable", "in a segment"):
        found = db.degrees(make(ids))
        assert found == expected
        assert all(type(k) is int for k in found)
        db.flush()


def test_ids_are_read_before_an_item_changes_the_list(db):
    ids = [db.upsert_node("Item", f"n{i}") for i in range(3)]
    for i in range(3):
        db.upsert_edge(ids[i], ids[(i + 1) % 3], "KNOWS")
    given = [ids[0]]
    given += [ClearsWhenRead(ids[1], given), ids[2]]
    assert db.degrees(given) == {i: 1 for i in ids}
    assert given == []


@pytest.mark.parametrize("name", SINGLE + ["degrees"])
def test_closed_database_and_binding_errors(closed, db, name):
    first = [1] if name == "degrees" else 1
    with pytest.raises(QuarvelleError, match="^Database is closed$"):
        getattr(closed, name)(first)
    # A label name is checked against the rules once the database is taken.
    with pytest.raises(QuarvelleError, match="^Database is closed$"):
        getattr(closed, name)(first, edge_label_filter=[""])
    with pytest.raises(QuarvelleError, match="label token name must not be empty"):
        getattr(db, name)(first, edge_label_filter=[""])
    with pytest.raises(TypeError, match=r"Quarvelle\.%s\(\) missing 1 required positional" % name):
        getattr(db, name)()
    with pytest.raises(TypeError, match="takes 1 positional arguments but 2 were given"):
        getattr(db, name)(first, "both")
    with pytest.raises(TypeError, match="unexpected keyword argument 'epoch'"):
        getattr(db, name)(first, epoch=1)


# --- a damaged degree sidecar -----------------------------------------------------------------

IDENTITY_HEADER = 192


def reseal(payload):
    """The payload with its CRC-32 trailer recomputed over everything before it."""
    body = payload[:-4]
    return body + struct.pack("<I", zlib.crc32(body))


def damage_counter(payload):
    """Entry 0 claims 50 outgoing edges; the checksum no longer matches."""
    blocks = struct.unpack_from("<Q", payload, 24)[0]
    at = 32 + 16 * blocks + 8
    return payload[:at] + struct.pack("<q", 50) + payload[at + 8:]


def damage_order(payload):
    """Entry 1 repeats entry 0's node id, under a fresh checksum."""
    blocks = struct.unpack_from("<Q", payload, 24)[0]
    first = 32 + 16 * blocks
    node = payload[first:first + 8]
    return reseal(payload[:first + 64] + node + payload[first + 72:])


def damage_block_index(payload):
    """Block 0 names another first node, under a fresh checksum."""
    first = struct.unpack_from("<Q", payload, 32)[0]
    return reseal(payload[:32] + struct.pack("<Q", first + 1) + payload[40:])


@pytest.mark.parametrize("damage", [damage_counter, damage_order, damage_block_index])
def test_a_damaged_sidecar_is_refused_and_degrees_are_counted(tmp_path, damage):
    path = str(tmp_path / "db")
    with Quarvelle.open(path, wal_sync_mode="immediate") as db:
        ids = [db.upsert_node("Item", f"n{i}") for i in range(6)]
        for i in range(5):
            db.upsert_edge(ids[0], ids[i + 1], "KNOWS", weight=1.5)
            db.upsert_edge(ids[i + 1], ids[(i + 2) % 6], "LIKES", weight=0.5)
        db.upsert_edge(ids[3], ids[3], "KNOWS", weight=2.0)
        db.flush()
        expected = {d: db.degrees(ids, direction=d) for d in DIRECTIONS}
        sums = [db.sum_edge_weights(n, direction="both") for n in ids]
        db.close(force=True)
    (sidecar,) = glob.glob(os.path.join(path, "segments", "*", "degree_delta.dat"))
    with open(sidecar, "rb") as f:
        data = f.read()
    assert data[:8] == b"QVCID01\0"
    damaged = data[:IDENTITY_HEADER] + damage(data[IDENTITY_HEADER:])
    assert damaged != data
    with open(sidecar, "wb") as f:
        f.write(damaged)
    with Quarvelle.open(path, wal_sync_mode="immediate") as db:
        for d in DIRECTIONS:
            assert db.degrees(ids, direction=d) == expected[d], d
            assert {n: db.degree(n, direction=d) for n in ids if db.degree(n, direction=d)} == \
                expected[d], d
        assert [db.sum_edge_weights(n, direction="both") for n in ids] == sums
        # New writes still add to the counted answer.
        db.upsert_edge(ids[5], ids[0], "KNOWS")
        assert db.degree(ids[0], direction="incoming") == expected["incoming"].get(ids[0], 0) + 1
    # The file is left as it was found.
    with open(sidecar, "rb") as f:
        assert f.read() == damaged
