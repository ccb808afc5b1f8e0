"""Finds through declared property indexes answer exactly as the scans of a database without
them: find_nodes, find_nodes_paged, find_nodes_range and find_nodes_range_paged over the same
random history in both, with the nodes spread over segments and memtables, the indexed property
updated to values of mixed numeric kinds (and to non-numbers) and deleted, and paging through
every page. Only a Ready index is read; until then both databases scan."""

import json
import math
import os
import random
import time

from quarvelle import PropertyRangeBound, Quarvelle

SEED = 20261218
LABEL, KEY = "Person", "v"
# Ints, uints beyond the signed range (stored as floats), floats equal to ints, fractions and
# values that are no numbers: the equality index groups equal numbers of every kind, the range
# index orders them by value.
VALUES = [0, 1, 2, -1, 1.0, 2.0, -1.0, 0.5, 2.5, 2**63, 2**64 + 1, float(2**63), "1", "x",
          None, True, [1], float("nan"), float("inf")]
FIND_VALUES = [0, 1, 2.0, -1, 0.5, 2**63, "1", True, [1], 7, float("nan")]
RANGES = [(-1, True, 2, True), (0, False, None, None), (None, None, 1.0, False),
          (0.5, True, 0.5, True), (2, True, -1, True), (1, False, 2**63, True)]
PAGE_LIMITS = [1, 2, 5, 0]


def open_db(path):
    return Quarvelle.open(str(path), wal_sync_mode="immediate", compact_after_n_flushes=0)


def declare_indexes(db):
    db.ensure_node_property_index(LABEL, KEY, "equality")
    db.ensure_node_property_index(LABEL, KEY, "range")


def index_states(db):
    return sorted((i.kind, i.state) for i in db.list_node_property_indexes())


def bound(value, inclusive):
    if value is None:
        return None
    domain = "float" if isinstance(value, float) else ("uint" if value >= 2**63 else "int")
    return PropertyRangeBound(value, inclusive=inclusive, domain=domain)


class History:
    """One random history of writes applied alike to several databases: nodes created under a
    few label sets, their indexed value updated or removed, nodes deleted, and flushes."""

    def __init__(self, seed, dbs):
        self.rng = random.Random(seed)
        self.dbs = dbs
        self.keys = {}  # key -> labels

    def each(self, call):
        results = [call(db) for db in self.dbs]
        assert all(r == results[0] for r in results), results
        return results[0]

    def step(self, writes):
        rng = self.rng
        for _ in range(writes):
            key = f"n{rng.randrange(60)}"
            labels = self.keys.setdefault(key, rng.choice([[LABEL], [LABEL, "Other"], ["Other"]]))
            if rng.random() < 0.12:
                node_id = self.each(
                    lambda db: getattr(db.get_node_by_key(labels[0], key), "id", None))
                if node_id is not None:
                    self.each(lambda db: db.delete_node(node_id))
                continue
            value = rng.choice(VALUES)
            props = {} if value is None else {KEY: value}
            if rng.random() < 0.2:
                props["other"] = rng.randrange(3)
            self.each(lambda db: db.upsert_node(labels, key, props=props))

    def flush(self):
        self.each(lambda db: db.flush() is not None)


def all_pages(call, limit):
    out, after = [], None
    for _ in range(10000):
        page = call(limit=limit, after=after)
        out.extend(page.items)
        if page.next_cursor is None:
            return out
        if limit:
            assert len(page.items) == limit
        after = page.next_cursor
    raise AssertionError("paging did not end")


def is_number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def same_value(a, b):
    """Property equality: numbers by value across kinds (NaN equal to nothing), lists element by
    element, everything else by kind and value."""
    if is_number(a) and is_number(b):
        return a == b
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(same_value(x, y) for x, y in zip(a, b))
    return type(a) is type(b) and a == b


def inside(value, lo, lo_inc, hi, hi_inc):
    if not is_number(value) or not math.isfinite(value):
        return False
    if lo is not None and (value < lo or (value == lo and not lo_inc)):
        return False
    return hi is None or value < hi or (value == hi and hi_inc)


def stored_values(db):
    """Node id to the indexed property of every node of the label that holds it, read through
    the record pages rather than the property reads the finds share."""
    return {n.id: n.props[KEY] for n in db.get_nodes_by_labels(LABEL) if KEY in n.props}


def assert_finds_agree(indexed, plain):
    stored = stored_values(plain)
    for value in FIND_VALUES:
        want = list(plain.find_nodes(LABEL, KEY, value))
        assert want == sorted(i for i, v in stored.items() if same_value(v, value)), value
        assert list(indexed.find_nodes(LABEL, KEY, value)) == want, value
        for limit in PAGE_LIMITS:
            assert all_pages(lambda **kw: indexed.find_nodes_paged(LABEL, KEY, value, **kw),
                             limit) == want, (value, limit)
    for lo, lo_inc, hi, hi_inc in RANGES:
        lower, upper = bound(lo, lo_inc), bound(hi, hi_inc)
        want = list(plain.find_nodes_range(LABEL, KEY, lower, upper))
        assert want == [i for v, i in sorted((v, i) for i, v in stored.items()
                                             if inside(v, lo, lo_inc, hi, hi_inc))], (lo, hi)
        assert list(indexed.find_nodes_range(LABEL, KEY, lower, upper)) == want, (lo, hi)
        for limit in PAGE_LIMITS:
            assert all_pages(
                lambda **kw: indexed.find_nodes_range_paged(LABEL, KEY, lower, upper, **kw),
                limit) == want, (lo, hi, limit)
    return sum(len(plain.find_nodes(LABEL, KEY, v)) for v in FIND_VALUES)


def mark_indexes_ready(path):
    """What a finished index build records: every declaration Ready."""
    name = os.path.join(path, "manifest.current")
    with open(name, encoding="utf-8") as f:
        manifest = json.load(f)
    for entry in manifest["secondary_indexes"]:
        entry["state"] = "Ready"
    with open(name, "w", encoding="utf-8") as f:
        json.dump(manifest, f)


def wait_until_ready(db):
    """Until the build worker has made every index Ready; the bound only keeps a broken build
    from hanging."""
    deadline = time.monotonic() + 60
    while True:
        infos = db.list_node_property_indexes()
        if all(i.state == "ready" for i in infos):
            return
        assert all(i.state != "failed" for i in infos), [i.last_error for i in infos]
        assert time.monotonic() < deadline, index_states(db)
        time.sleep(0.01)


def test_finds_through_ready_indexes_match_the_scan(tmp_path):
    """Indexes declared before the first write get their sidecars from every flush, so marking
    them Ready in the manifest stands for a build with nothing left to build."""
    indexed_path, plain_path = tmp_path / "indexed", tmp_path / "plain"
    indexed, plain = open_db(indexed_path), open_db(plain_path)
    declare_indexes(indexed)
    history = History(SEED + 1, [indexed, plain])
    for _ in range(3):
        history.step(120)
        history.flush()
    history.step(80)  # left in the log, replayed into a memtable at the next open
    indexed.close()
    mark_indexes_ready(str(indexed_path))
    indexed = open_db(indexed_path)
    history.dbs = [indexed, plain]
    try:
        assert index_states(indexed) == [("equality", "ready"), ("range", "ready")]
        assert assert_finds_agree(indexed, plain) > 20
        history.step(120)  # updates and deletions over segments and the replayed memtable
        assert assert_finds_agree(indexed, plain) > 20
        history.flush()
        history.step(40)
        assert assert_finds_agree(indexed, plain) > 20
    finally:
        indexed.close()
        plain.close()
    # No read gave way to the scan: nothing reported a state change.
    with open_db(indexed_path) as reopened:
        assert index_states(reopened) == [("equality", "ready"), ("range", "ready")]


def test_finds_after_the_index_build_match_the_scan(tmp_path):
    """Indexes declared over existing data become Ready once the build worker has written the
    sidecars of the older segments."""
    indexed, plain = open_db(tmp_path / "indexed"), open_db(tmp_path / "plain")
    try:
        history = History(SEED + 2, [indexed, plain])
        for _ in range(2):
            history.step(120)
            history.flush()
        history.step(60)
        declare_indexes(indexed)
        wait_until_ready(indexed)
        assert assert_finds_agree(indexed, plain) > 20
        history.step(100)
        history.flush()
        history.step(40)
        assert assert_finds_agree(indexed, plain) > 20
    finally:
        indexed.close()
        plain.close()


def test_a_node_listed_under_its_value_by_several_sources_is_found_once(tmp_path):
    """A node written again with an equal value (2, then 2.0, then another value, then 2 again)
    is listed under that one range key by several segments and the memtable; the range find and
    every page of it give the node once."""
    db = open_db(tmp_path / "db")
    declare_indexes(db)
    wait_until_ready(db)
    try:
        node = db.upsert_node([LABEL], "n", props={KEY: 2})
        other = db.upsert_node([LABEL], "o", props={KEY: 1})
        for value in (2.0, 3, 2):
            db.flush()
            db.upsert_node([LABEL], "n", props={KEY: value})
        db.upsert_node([LABEL], "o", props={KEY: 1.0})
        lo, hi = bound(0, True), bound(5, True)
        assert list(db.find_nodes_range(LABEL, KEY, lo, hi)) == [other, node]
        for limit in (1, 2, 5):
            pages = all_pages(lambda **kw: db.find_nodes_range_paged(LABEL, KEY, lo, hi, **kw),
                              limit)
            assert pages == [other, node], limit
    finally:
        db.close()


class ShadowingHistory(History):
    """A history that also moves nodes in and out of the label, writes some with a low weight
    and deletes nodes a newer source then writes again: every way a newer source can take the
    answer for a node away from the segment that lists it, or leave it there."""

    def step(self, writes):
        rng = self.rng
        for _ in range(writes):
            key = f"n{rng.randrange(40)}"
            node_id = self.each(lambda db: getattr(db.get_node_by_key("Other", key), "id", None))
            roll = rng.random()
            if node_id is not None and roll < 0.15:
                change = rng.choice(["add_node_label", "remove_node_label"])
                self.each(lambda db: getattr(db, change)(node_id, LABEL))
                continue
            if node_id is not None and roll < 0.25:
                self.each(lambda db: db.delete_node(node_id))
                continue
            value = rng.choice([0, 1, 1.0, 2, "1", None])
            props = {} if value is None else {KEY: value}
            # Every node carries "Other", so that it keeps a label while LABEL comes and goes.
            labels = ["Other", LABEL] if rng.random() < 0.8 else ["Other"]
            weight = rng.choice([1.0, 1.0, 0.1])
            self.each(lambda db: db.upsert_node(labels, key, props=props, weight=weight))


def test_equality_finds_over_shadowed_listings_match_the_scan(tmp_path):
    """A segment's listing is checked against that segment's record alone only while no newer
    source knows the node; label changes, deletions, rewrites in newer segments and the
    memtable, and a prune policy (under which every listing is read across sources) must all
    give the scan's answers, on every page."""
    indexed, plain = open_db(tmp_path / "indexed"), open_db(tmp_path / "plain")
    declare_indexes(indexed)
    wait_until_ready(indexed)
    try:
        for seed in range(3):
            history = ShadowingHistory(SEED + 10 + seed, [indexed, plain])
            for _ in range(4):
                history.step(60)
                history.flush()
                assert assert_finds_agree(indexed, plain) > 5
            history.step(50)  # left in the memtable
            assert assert_finds_agree(indexed, plain) > 5
            for db in (indexed, plain):
                db.set_prune_policy("light", max_weight=0.5)
            assert assert_finds_agree(indexed, plain) > 5
            history.step(30)
            assert assert_finds_agree(indexed, plain) > 5
            for db in (indexed, plain):
                db.remove_prune_policy("light")
        assert index_states(indexed) == [("equality", "ready"), ("range", "ready")]
    finally:
        indexed.close()
        plain.close()
