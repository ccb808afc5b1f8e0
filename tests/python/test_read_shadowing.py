"""Label scans, counts, pages, finds and node queries over histories in which newer sources shadow
what older ones list, against a plain Python model.

Each history (fixed seeds) spreads its nodes over several flushed segments and the memtable, then
rewrites older nodes in newer sources in every way a newer source can change an answer: a new
property value, a deletion, a label added or removed, a new weight that a prune policy hides.
Every read is checked after every stage against the model's newest version of each node, so a
read that takes an older listing at its word where a newer source decides differently fails.
"""

import random

import pytest

from quarvelle import PropertyRangeBound, Quarvelle

LABELS = ["A", "B", "C"]
LABEL_SETS = [["A"], ["A"], ["B"], ["A", "B"], ["C"], ["A", "C"]]
VALUES = [0, 1, 2, 3, 4, 2.0, 3.5, "2", None]
PROBES = [0, 1, 2, 2.0, 3.5, "2", 7]
RANGES = [(0, 2, True, False), (1, 3, True, True), (2, 5, False, True), (-1, 9, True, True)]


def is_number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def equal(stored, wanted):
    if is_number(stored) and is_number(wanted):
        return stored == wanted
    return type(stored) is type(wanted) and stored == wanted


def in_range(v, lo, hi, lo_in, hi_in):
    if not is_number(v):
        return False
    return (v > lo or (lo_in and v == lo)) and (v < hi or (hi_in and v == hi))


class Model:
    def __init__(self):
        self.nodes = {}  # id -> {"labels", "key", "props", "weight", "updated_at"}
        self.policy = None  # (label or None, max_weight)

    def visible(self, label_set):
        out = []
        for node_id, n in self.nodes.items():
            if not set(label_set) <= n["labels"]:
                continue
            if self.policy:
                label, max_weight = self.policy
                if (label is None or label in n["labels"]) and n["weight"] <= max_weight:
                    continue
            out.append(node_id)
        return sorted(out)


def write_node(db, model, rng, labels, key):
    props = {"p": rng.choice(VALUES)} if rng.random() < 0.9 else {}
    if rng.random() < 0.5:
        props["q"] = rng.randrange(5)
    weight = rng.choice([0.25, 1.0, 2.0])
    node_id = db.upsert_node(labels, key, props=props, weight=weight)
    model.nodes[node_id] = {"labels": set(labels), "key": key, "props": props, "weight": weight,
                            "updated_at": db.get_node(node_id).updated_at}
    return node_id


def shadow_some(db, model, rng, count):
    """Rewrites `count` random live nodes, most of them held by older sources."""
    for _ in range(count):
        if not model.nodes:
            return
        node_id = rng.choice(sorted(model.nodes))
        n = model.nodes[node_id]
        roll = rng.random()
        if roll < 0.35:
            # The same labels and key: a new version with new properties and weight.
            write_node(db, model, rng, sorted(n["labels"]), n["key"])
            assert n["key"] == model.nodes[node_id]["key"]
        elif roll < 0.55:
            db.delete_node(node_id)
            del model.nodes[node_id]
        elif roll < 0.8:
            label = rng.choice([lbl for lbl in LABELS if lbl not in n["labels"]] or LABELS)
            if label not in n["labels"]:
                assert db.add_node_label(node_id, label)
                n["labels"].add(label)
                n["updated_at"] = db.get_node(node_id).updated_at
        elif len(n["labels"]) > 1:
            label = rng.choice(sorted(n["labels"]))
            assert db.remove_node_label(node_id, label)
            n["labels"].discard(label)
            n["updated_at"] = db.get_node(node_id).updated_at


def pages(call, limit):
    out, after = [], None
    for _ in range(10_000):
        page = call(limit=limit, after=after)
        out += list(page.items)
        if page.next_cursor is None:
            return out
        after = page.next_cursor
    raise AssertionError("paging did not end")


def check_reads(db, model, rng):
    for label_set in [[lbl] for lbl in LABELS] + [["A", "B"], ["A", "C"]]:
        want = model.visible(label_set)
        assert list(db.nodes_by_labels(label_set)) == want, label_set
        assert db.count_nodes_by_labels(label_set) == len(want), label_set
        for limit in (1, 3, 50):
            got = pages(lambda **kw: db.nodes_by_labels_paged(label_set, **kw), limit)
            assert got == want, (label_set, limit)
    for label in LABELS:
        members = model.visible([label])
        for probe in PROBES:
            want = [i for i in members if "p" in model.nodes[i]["props"]
                    and equal(model.nodes[i]["props"]["p"], probe)]
            assert list(db.find_nodes(label, "p", probe)) == want, (label, probe)
            request = {"label_filter": {"labels": [label]}, "filter": {"property": "p", "eq": probe}}
            assert list(db.query_node_ids(request).items) == want, request
        for lo, hi, lo_in, hi_in in RANGES:
            hits = [i for i in members if "p" in model.nodes[i]["props"]
                    and in_range(model.nodes[i]["props"]["p"], lo, hi, lo_in, hi_in)]
            want = sorted(hits, key=lambda i: (model.nodes[i]["props"]["p"], i))
            got = db.find_nodes_range(label, "p",
                                      PropertyRangeBound(lo, inclusive=lo_in, domain="int"),
                                      PropertyRangeBound(hi, inclusive=hi_in, domain="int"))
            assert list(got) == want, (label, lo, hi)
            request = {"label_filter": {"labels": [label]},
                       "filter": {"and": [{"property": "p", "gte" if lo_in else "gt": lo},
                                          {"property": "p", "lte" if hi_in else "lt": hi}]}}
            assert list(db.query_node_ids(request).items) == sorted(hits), request
            q = rng.randrange(5)
            request = {"label_filter": {"labels": [label]},
                       "filter": {"and": [{"property": "p", "gte" if lo_in else "gt": lo},
                                          {"property": "q", "eq": q}]}}
            want = [i for i in members
                    if in_range(model.nodes[i]["props"].get("p"), lo, float("inf"), lo_in, False)
                    and "q" in model.nodes[i]["props"] and model.nodes[i]["props"]["q"] == q]
            assert list(db.query_node_ids(request).items) == want, request
            for limit in (1, 4):
                got = pages(lambda **kw: db.query_node_ids({**request, **kw}), limit)
                assert got == want, (request, limit)
        stamps = sorted(model.nodes[i]["updated_at"] for i in members)
        if stamps:
            lo = stamps[len(stamps) // 3]
            hi = stamps[2 * len(stamps) // 3]
            want = [i for i in members if lo <= model.nodes[i]["updated_at"] <= hi]
            assert list(db.find_nodes_by_time_range(label, lo, hi)) == want, label


@pytest.mark.parametrize("seed,indexed", [(1, False), (2, True), (3, False), (4, True)])
def test_reads_follow_the_newest_source(tmp_path, seed, indexed):
    rng = random.Random(20261219 + seed)
    db = Quarvelle.open(str(tmp_path / "db"), memtable_flush_threshold=0,
                        compact_after_n_flushes=0)
    model = Model()
    if indexed:
        for label in LABELS:
            db.ensure_node_property_index(label, "p", "equality")
            db.ensure_node_property_index(label, "p", "range")
    serial = 0
    for stage in range(5):
        # Fresh nodes (new ids above every source), then rewrites of older ones.
        for _ in range(rng.randrange(20, 60)):
            serial += 1
            write_node(db, model, rng, rng.choice(LABEL_SETS), f"k{serial}")
        shadow_some(db, model, rng, rng.randrange(10, 40))
        if stage < 3 or rng.random() < 0.5:
            db.flush()
        if indexed:
            for _ in range(1000):
                if {i.state for i in db.list_node_property_indexes()} == {"ready"}:
                    break
                db.flush()
        check_reads(db, model, rng)
        if stage == 2:
            model.policy = (None, 0.25)
            db.set_prune_policy("light", max_weight=0.25)
            check_reads(db, model, rng)
            model.policy = ("A", 1.0)
            db.remove_prune_policy("light")
            db.set_prune_policy("heavy_a", max_weight=1.0, label="A")
            check_reads(db, model, rng)
            model.policy = None
            db.remove_prune_policy("heavy_a")
    # The memtable alone shadowing every segment, then everything in one segment.
    shadow_some(db, model, rng, 40)
    check_reads(db, model, rng)
    db.compact()
    check_reads(db, model, rng)
    db.close()
