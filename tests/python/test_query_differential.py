"""Node and edge queries against a brute-force evaluation in plain Python.

One random history (fixed seed) is written through the public write methods: nodes under a few
label sets with properties of mixed kinds, edges with weights, validity windows and properties,
then updates, label changes, invalidations and deletions, spread over flushed segments and the
memtable, with equality and range indexes declared on some properties. The test keeps its own
model of the newest version of every node and edge and answers every query from it.

The model is checked first against what the database already answers (point reads, label
lists, equality and range finds), so a disagreement in the query comparison later points at the
query path and not at the model. The query comparison runs before compact(), after it (with new
writes on top) and after a reopen, with random nested filters, label filters in both modes, ids,
keys, endpoints, and every page of every answer.
"""

import math
import random
import struct
import time

import pytest

from quarvelle import PropertyRangeBound, Quarvelle, QuarvelleError

SEED = 20261218
I64_MAX = 2**63 - 1

HAS_QUERIES = hasattr(Quarvelle, "query_nodes")
needs_queries = pytest.mark.skipif(
    not HAS_QUERIES, reason="query_nodes and its siblings are not in this build yet")

NODE_LABEL_SETS = [["Person"], ["Person"], ["Company"], ["Person", "Tag"], ["Tag"],
                   ["Company", "Tag"]]
NODE_LABELS = ["Person", "Company", "Tag"]
EDGE_LABELS = ["KNOWS", "WORKS_AT", "LIKES"]
UNKNOWN_NODE_LABEL, UNKNOWN_EDGE_LABEL = "Ghost", "NOPE"
NODE_INDEXES = [("Person", "a", "equality"), ("Person", "a", "range"),
                ("Person", "s", "equality"), ("Company", "c", "range")]
EDGE_INDEXES = [("KNOWS", "since", "range"), ("KNOWS", "role", "equality")]

# Stored values per property. "a" and "c" are mostly numbers of both kinds (with the odd
# non-number), "s" strings, "b" a mix of every kind, including values that equal nothing (NaN)
# and values that only equal their own kind (True against 1, [1] against [1.0]).
MIXED = [None, True, False, 0, 1, 1.0, -0.0, 2.5, "1", "x", b"x", [1], [1.0], {"k": 1},
         float("nan"), float("inf"), -7]
NODE_VALUES = {
    "a": [*range(-3, 13), 2.0, 2.5, -0.0, 7.25, "3", True, None],
    "s": ["red", "green", "blue", "Red", ""],
    "c": [round(x * 0.5, 1) for x in range(0, 40)] + [3, 10],
    "b": MIXED,
    "t": [1, 2, "t"],
}
EDGE_VALUES = {
    "since": [*range(2000, 2025), 2010.0, 2010.5, "2010", None],
    "role": ["dev", "ops", "lead", ""],
    "b": MIXED,
}
# Extra equality values: the other kind of stored numbers, and values no record holds.
PROBE_EXTRA = [3.0, 12.0, 2010, 2010.0, float("nan"), "none", 99, 1.0, 0.0, [1], {"k": 1.0}]
RANGE_BOUNDS = [-1, 0, 0.5, 2, 2.0, 2.5, 3, 5.5, 7, 10, 12.0, 19.5, 2005, 2010, 2010.0, 2020.5]
WEIGHTS = [0.0, 0.25, 0.5, 1.0, 1.5, 2.0, 0.1, 3.75, -1.0]
WEIGHT_BOUNDS = [0.0, 0.1, 0.25, 0.3, 1, 1.5, 2.0, -0.5, 3.75]


# --- value semantics -------------------------------------------------------------------------

def is_number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def float_bits(value):
    return struct.pack("<d", value)


def same_kind_equal(a, b):
    """Equality by kind and content: inside lists and maps numbers of different kinds differ,
    floats are equal only bit for bit and a NaN equals nothing."""
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        return not math.isnan(a) and float_bits(a) == float_bits(b)
    if isinstance(a, list):
        return len(a) == len(b) and all(same_kind_equal(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same_kind_equal(a[k], b[k]) for k in a)
    return a == b


def props_match(read, written):
    """A property map read back is the one written, kind for kind (NaN read back as NaN)."""
    return read.keys() == written.keys() and all(
        same_kind_equal(read[k], v) or (isinstance(v, float) and math.isnan(v)
                                        and isinstance(read[k], float) and math.isnan(read[k]))
        for k, v in written.items())


def prop_equal(stored, wanted):
    """The equality of filters and finds: numbers of any kinds by exact value (Python compares
    int and float exactly), a NaN equals nothing, an infinity only the same infinity; every
    other pair by kind and content."""
    if is_number(stored) and is_number(wanted):
        return stored == wanted
    return same_kind_equal(stored, wanted)


def in_numeric_range(value, lower, upper):
    """lower and upper: (value, inclusive) or None. A value that is no finite number is never
    inside; bounds are always finite numbers here."""
    if not is_number(value) or not math.isfinite(value):
        return False
    if lower is not None and (value < lower[0] or (value == lower[0] and not lower[1])):
        return False
    return upper is None or value < upper[0] or (value == upper[0] and upper[1])


def bounds_of(spec):
    lower = (spec["gt"], False) if "gt" in spec else (spec["gte"], True) if "gte" in spec else None
    upper = (spec["lt"], False) if "lt" in spec else (spec["lte"], True) if "lte" in spec else None
    return lower, upper


def f32(value):
    return struct.unpack("<f", struct.pack("<f", value))[0]


def eval_filter(f, rec, is_edge):
    """The request filter evaluated directly on a model record."""
    if "and" in f:
        return all(eval_filter(c, rec, is_edge) for c in f["and"])
    if "or" in f:
        return any(eval_filter(c, rec, is_edge) for c in f["or"])
    if "not" in f:
        return not eval_filter(f["not"], rec, is_edge)
    if "property" in f:
        props = rec["props"]
        present = f["property"] in props
        if "exists" in f:
            return present
        if "missing" in f:
            return not present
        if not present:
            return False
        value = props[f["property"]]
        if "eq" in f:
            return prop_equal(value, f["eq"])
        if "in" in f:
            return any(prop_equal(value, x) for x in f["in"])
        return in_numeric_range(value, *bounds_of(f))
    if "updated_at" in f:
        return in_numeric_range(rec["updated_at"], *bounds_of(f["updated_at"]))
    assert is_edge, f
    if "weight" in f:
        # Compared in the 32-bit domain: "gt" x excludes a weight equal to x once both are
        # rounded to 32 bits.
        lower, upper = bounds_of(f["weight"])
        w = f32(rec["weight"])
        if math.isnan(w):
            return False
        return in_numeric_range(w, lower and (f32(lower[0]), lower[1]),
                                upper and (f32(upper[0]), upper[1]))
    if "valid_at" in f:
        return rec["valid_from"] <= f["valid_at"] < rec["valid_to"]
    if "valid_from" in f:
        return in_numeric_range(rec["valid_from"], *bounds_of(f["valid_from"]))
    return in_numeric_range(rec["valid_to"], *bounds_of(f["valid_to"]))


# --- the model and the history ---------------------------------------------------------------

class Model:
    def __init__(self):
        self.nodes = {}   # id -> {"labels": set, "key", "props", "updated_at", "live"}
        self.edges = {}   # id -> {"from", "to", "label", "props", "weight", "valid_from",
        #                          "valid_to", "updated_at", "live"}
        self.node_labels_seen = set()
        self.edge_labels_seen = set()
        self.stamps = {}  # ("n"|"e", id) -> wall-clock window (ms) of the last write
        self.frozen = None  # what the queries of one stage read, computed once

    def freeze(self):
        self.frozen = None
        nodes, edges = self.live_nodes(), self.visible_edges()
        self.frozen = {"nodes": nodes, "edges": edges,
                       "node_stamps": [n["updated_at"] for n in nodes.values()],
                       "edge_stamps": [e["updated_at"] for e in edges.values()]}

    def live_nodes(self):
        if self.frozen:
            return self.frozen["nodes"]
        return {i: n for i, n in self.nodes.items() if n["live"]}

    def visible_edges(self):
        """An edge is seen only while it and both its end nodes are live."""
        if self.frozen:
            return self.frozen["edges"]
        return {i: e for i, e in self.edges.items()
                if e["live"] and self.nodes[e["from"]]["live"] and self.nodes[e["to"]]["live"]}

    def stamps_of(self, is_edge):
        if self.frozen:
            return self.frozen["edge_stamps" if is_edge else "node_stamps"]
        records = self.visible_edges() if is_edge else self.live_nodes()
        return [r["updated_at"] for r in records.values()]

    # brute-force answers

    def resolve_labels(self, label_filter):
        """(mode, resolved labels) or None for a filter that nothing can match."""
        names = label_filter["labels"]
        mode = label_filter.get("mode") or "all"
        known = [n for n in names if n in self.node_labels_seen]
        if not known or (mode == "all" and len(known) < len(names)):
            return None
        return mode, set(known)

    def node_answer(self, req):
        label_filter = req.get("label_filter")
        resolved = self.resolve_labels(label_filter) if label_filter else ("all", set())
        if resolved is None:
            return []
        mode, labels = resolved
        ids, keys, f = set(req.get("ids") or ()), set(req.get("keys") or ()), req.get("filter")
        out = []
        for i, n in sorted(self.live_nodes().items()):
            if labels and not (labels <= n["labels"] if mode == "all" else labels & n["labels"]):
                continue
            if ids and i not in ids or keys and n["key"] not in keys:
                continue
            if f is None or eval_filter(f, n, False):
                out.append(i)
        return out

    def edge_answer(self, req):
        label = req.get("label")
        if label is not None and label not in self.edge_labels_seen:
            return []
        lists = {k: set(req.get(k) or ()) for k in ("ids", "from_ids", "to_ids", "endpoint_ids")}
        f = req.get("filter")
        out = []
        for i, e in sorted(self.visible_edges().items()):
            if label is not None and e["label"] != label:
                continue
            if lists["ids"] and i not in lists["ids"]:
                continue
            if lists["from_ids"] and e["from"] not in lists["from_ids"]:
                continue
            if lists["to_ids"] and e["to"] not in lists["to_ids"]:
                continue
            ends = lists["endpoint_ids"]
            if ends and e["from"] not in ends and e["to"] not in ends:
                continue
            if f is None or eval_filter(f, e, True):
                out.append(i)
        return out


def now_ms():
    return time.time_ns() // 1_000_000


class History:
    """Random writes applied to the database and to the model alike."""

    def __init__(self, db, seed):
        self.db = db
        self.rng = random.Random(seed)
        self.model = Model()
        self.next_key = 0

    def stamped(self, kind, ids, call):
        start = now_ms()
        result = call()
        end = now_ms()
        for i in (ids if ids is not None else result):
            self.model.stamps[(kind, i)] = (start, end)
        return result

    def random_props(self, pools):
        rng = self.rng
        return {k: rng.choice(vals) for k, vals in pools.items() if rng.random() < 0.7}

    def create_nodes(self, count):
        rng, m = self.rng, self.model
        inputs = []
        for _ in range(count):
            labels = list(rng.choice(NODE_LABEL_SETS))
            key = f"n{self.next_key}"
            self.next_key += 1
            inputs.append({"labels": labels, "key": key, "props": self.random_props(NODE_VALUES)})
        ids = self.stamped("n", None, lambda: self.db.batch_upsert_nodes(inputs))
        for i, inp in zip(ids, inputs):
            assert i not in m.nodes
            m.nodes[i] = {"labels": set(inp["labels"]), "key": inp["key"],
                          "props": inp["props"], "live": True}
            m.node_labels_seen.update(inp["labels"])

    def edge_fields(self):
        rng = self.rng
        valid_from = rng.randrange(0, 100)
        valid_to = rng.choice([None, valid_from + rng.randrange(1, 80), valid_from + 1])
        return {"weight": rng.choice(WEIGHTS), "valid_from": valid_from, "valid_to": valid_to,
                "props": self.random_props(EDGE_VALUES)}

    def record_edge(self, eid, src, dst, label, fields):
        """Edges are unique per (from, to, label): a second upsert replaces the whole edge and
        keeps its id."""
        m = self.model
        same = [i for i, e in m.edges.items()
                if e["live"] and (e["from"], e["to"], e["label"]) == (src, dst, label)]
        assert same in ([], [eid]), (same, eid)
        m.edges[eid] = {"from": src, "to": dst, "label": label, "props": fields["props"],
                        "weight": fields["weight"], "valid_from": fields["valid_from"],
                        "valid_to": I64_MAX if fields["valid_to"] is None else fields["valid_to"],
                        "live": True}
        m.edge_labels_seen.add(label)

    def put_edge(self, src, dst, label, fields):
        eid = self.stamped("e", None, lambda: [self.db.upsert_edge(src, dst, label, **fields)])[0]
        self.record_edge(eid, src, dst, label, fields)

    def create_edges(self, count):
        rng, m = self.rng, self.model
        live = sorted(m.live_nodes())
        hubs = live[:8]  # a few nodes with many edges, for the adjacency paths
        inputs = []
        for _ in range(count):
            src = rng.choice(hubs) if rng.random() < 0.3 else rng.choice(live)
            dst = rng.choice(live) if rng.random() < 0.95 else src
            inputs.append({"from_id": src, "to_id": dst, "label": rng.choice(EDGE_LABELS),
                           **self.edge_fields()})
        # One batch per distinct triple keeps the model's replace rule unambiguous.
        seen, batch, rest = set(), [], []
        for inp in inputs:
            triple = (inp["from_id"], inp["to_id"], inp["label"])
            (rest if triple in seen else batch).append(inp)
            seen.add(triple)
        ids = self.stamped("e", None, lambda: self.db.batch_upsert_edges(batch))
        for eid, inp in zip(ids, batch):
            self.record_edge(eid, inp["from_id"], inp["to_id"], inp["label"], inp)
        for inp in rest:
            fields = {k: inp[k] for k in ("weight", "valid_from", "valid_to", "props")}
            self.put_edge(inp["from_id"], inp["to_id"], inp["label"], fields)

    def churn(self, steps):
        """Updates, label changes, invalidations and deletions of what exists."""
        rng, m, db = self.rng, self.model, self.db
        for _ in range(steps):
            live_nodes = sorted(m.live_nodes())
            live_edges = sorted(m.visible_edges())
            r = rng.random()
            if r < 0.30:
                i = rng.choice(live_nodes)
                n = m.nodes[i]
                props = self.random_props(NODE_VALUES)
                got = self.stamped("n", [i], lambda: db.upsert_node(sorted(n["labels"]), n["key"],
                                                                    props=props))
                assert got == i
                n["props"] = props
            elif r < 0.40:
                i = rng.choice(live_nodes)
                label = rng.choice(NODE_LABELS)
                n = m.nodes[i]
                if label in n["labels"] and len(n["labels"]) > 1:
                    assert self.stamped("n", [i], lambda: db.remove_node_label(i, label)) is True
                    n["labels"].discard(label)
                elif label not in n["labels"]:
                    assert self.stamped("n", [i], lambda: db.add_node_label(i, label)) is True
                    n["labels"].add(label)
            elif r < 0.47:
                i = rng.choice(live_nodes)
                # Its edges stay in the model: whether they are removed with it or only
                # hidden, no query may return them (visible_edges).
                db.delete_node(i)
                m.nodes[i]["live"] = False
            elif r < 0.70 and live_edges:
                e = m.edges[rng.choice(live_edges)]
                self.put_edge(e["from"], e["to"], e["label"], self.edge_fields())
            elif r < 0.80 and live_edges:
                i = rng.choice(live_edges)
                db.delete_edge(i)
                m.edges[i]["live"] = False
            elif r < 0.88 and live_edges:
                i = rng.choice(live_edges)
                valid_to = rng.randrange(0, 150)
                self.stamped("e", [i], lambda: db.invalidate_edge(i, valid_to))
                m.edges[i]["valid_to"] = valid_to
            else:
                self.create_nodes(1)

    def refresh_times(self):
        """updated_at is the database's clock: read it back and check that it lies within the
        wall-clock window of the write that set it."""
        m, db = self.model, self.db
        live = sorted(m.live_nodes())
        for i, view in zip(live, db.get_nodes(live)):
            start, end = m.stamps[("n", i)]
            assert start - 2 <= view.updated_at <= end + 2, (i, view.updated_at, start, end)
            m.nodes[i]["updated_at"] = view.updated_at
        edges = sorted(m.visible_edges())
        for i, view in zip(edges, db.get_edges(edges)):
            start, end = m.stamps[("e", i)]
            assert start - 2 <= view.updated_at <= end + 2, (i, view.updated_at, start, end)
            m.edges[i]["updated_at"] = view.updated_at


def open_db(path):
    return Quarvelle.open(str(path), edge_uniqueness=True, compact_after_n_flushes=0)


def wait_until_ready(db):
    deadline = time.monotonic() + 60
    while True:
        infos = db.list_node_property_indexes() + db.list_edge_property_indexes()
        if all(i.state == "ready" for i in infos):
            return
        assert all(i.state != "failed" for i in infos), [i.last_error for i in infos]
        assert time.monotonic() < deadline, [(i.label, i.prop_key, i.state) for i in infos]
        time.sleep(0.01)


def stages(tmp_path):
    """Yields (stage name, database, model) at each point the comparisons run: data in three
    segments and the memtable; after compact() with new writes on top; after a reopen that
    replays those writes."""
    path = tmp_path / "db"
    db = open_db(path)
    try:
        for args in NODE_INDEXES:
            db.ensure_node_property_index(*args)
        for args in EDGE_INDEXES:
            db.ensure_edge_property_index(*args)
        h = History(db, SEED)
        h.create_nodes(150)
        h.create_edges(300)
        db.flush()
        h.create_nodes(100)
        h.create_edges(250)
        h.churn(120)
        db.flush()
        h.churn(120)
        db.flush()
        h.create_nodes(40)
        h.create_edges(80)
        h.churn(80)  # left in the memtable
        wait_until_ready(db)
        h.refresh_times()
        h.model.freeze()
        yield "segments and memtable", db, h.model
        h.model.frozen = None
        db.compact()
        h.churn(60)
        h.create_edges(40)
        wait_until_ready(db)
        h.refresh_times()
        h.model.freeze()
        yield "after compact", db, h.model
        db.close()
        db = open_db(path)
        h.db = db
        wait_until_ready(db)
        h.refresh_times()
        h.model.freeze()
        yield "after reopen", db, h.model
    finally:
        db.close()


# --- sanity: the model against the reads that exist already ---------------------------------

def check_model_against_reads(db, m, rng):
    all_ids = sorted(m.nodes)
    for i, view in zip(all_ids, db.get_nodes(all_ids)):
        n = m.nodes[i]
        if not n["live"]:
            assert view is None, i
            continue
        assert (view.id, sorted(view.labels), view.key) == (i, sorted(n["labels"]), n["key"])
        assert props_match(view.props, n["props"]), (i, view.props, n["props"])
        assert db.get_node_by_key(sorted(n["labels"])[0], n["key"]).id == i
    visible = m.visible_edges()
    edge_ids = sorted(m.edges)
    for i, view in zip(edge_ids, db.get_edges(edge_ids)):
        if not m.edges[i]["live"]:
            assert view is None, i
        if i not in visible:
            continue  # deleted, or an end node is gone: a point read may still show it
        e = visible[i]
        assert (view.from_id, view.to_id, view.label) == (e["from"], e["to"], e["label"])
        assert (view.valid_from, view.valid_to) == (e["valid_from"], e["valid_to"]), i
        assert view.weight in (e["weight"], f32(e["weight"])), i
        assert props_match(view.props, e["props"]), (i, view.props, e["props"])
    for label in NODE_LABELS:
        assert list(db.nodes_by_labels([label])) == m.node_answer(
            {"label_filter": {"labels": [label]}}), label
    assert list(db.nodes_by_labels(["Person", "Tag"])) == m.node_answer(
        {"label_filter": {"labels": ["Person", "Tag"], "mode": "all"}})
    for label in EDGE_LABELS:
        listed = set(db.edges_by_label(label))
        want = set(m.edge_answer({"label": label}))
        assert want <= listed, (label, sorted(want - listed))
        assert all(m.edges[i]["live"] for i in listed - want), label
    # The brute-force equality and range against the finds over the same records.
    for label, key, _ in NODE_INDEXES:
        for value in rng.sample(NODE_VALUES[key] + PROBE_EXTRA, 12):
            want = m.node_answer({"label_filter": {"labels": [label]},
                                  "filter": {"property": key, "eq": value}})
            assert sorted(db.find_nodes(label, key, value)) == want, (label, key, value)
    for _ in range(20):
        spec = random_range(rng, RANGE_BOUNDS[:12])
        lower, upper = bounds_of(spec)
        want = m.node_answer({"label_filter": {"labels": ["Person"]},
                              "filter": {"property": "a", **spec}})
        got = db.find_nodes_range("Person", "a", to_bound(lower), to_bound(upper))
        assert sorted(got) == want, spec
    # The validity window and the end-node rules against the neighbour lists.
    busy = sorted({e["from"] for e in m.visible_edges().values()})
    for node in busy[:4] + rng.sample(busy, 4):
        for at in (0, 50, 99, 10**12):
            for direction, key in (("outgoing", "from_ids"), ("incoming", "to_ids"),
                                   ("both", "endpoint_ids")):
                got = {x.edge_id for x in db.neighbors(node, direction=direction, at_epoch=at)}
                want = m.edge_answer({key: [node], "filter": {"valid_at": at}})
                assert sorted(got) == want, (node, at, direction)
    stamps = sorted(n["updated_at"] for n in m.live_nodes().values())
    for _ in range(10):
        label = rng.choice(NODE_LABELS)
        low, high = sorted(rng.choice(stamps) + rng.choice([-1, 0, 1]) for _ in range(2))
        want = m.node_answer({"label_filter": {"labels": [label]},
                              "filter": {"updated_at": {"gte": low, "lte": high}}})
        assert list(db.find_nodes_by_time_range(label, low, high)) == want, (label, low, high)


def to_bound(end):
    if end is None:
        return None
    value, inclusive = end
    return PropertyRangeBound(value, inclusive=inclusive,
                              domain="float" if isinstance(value, float) else "int")


def test_model_matches_point_reads_and_finds(tmp_path):
    rng = random.Random(SEED + 1)
    seen = []
    for stage, db, model in stages(tmp_path):
        check_model_against_reads(db, model, rng)
        seen.append(stage)
        # The history reaches every kind of record the queries are compared on.
        live = model.live_nodes()
        assert len(live) > 200 and len(model.visible_edges()) > 400
        assert any(not n["live"] for n in model.nodes.values())
        assert any(e["valid_to"] != I64_MAX for e in model.visible_edges().values())
    assert len(seen) == 3


# --- random requests -------------------------------------------------------------------------

def random_range(rng, values):
    spec = {}
    low, high = rng.choice([None, "gt", "gte"]), rng.choice([None, "lt", "lte"])
    if low is None and high is None:
        low = "gte"
    if low:
        spec[low] = rng.choice(values)
    if high:
        spec[high] = rng.choice(values)
    return spec


def time_range(rng, stamps):
    """A window cut at stamps the records carry, one off or exact, so that inclusive and
    exclusive ends both matter."""
    def pick():
        return min(rng.choice(stamps) + rng.choice([-1, 0, 0, 1]), I64_MAX)
    spec = {}
    low, high = rng.choice([None, "gt", "gte"]), rng.choice([None, "lt", "lte"])
    if low is None and high is None:
        high = "lte"
    if low:
        spec[low] = pick()
    if high:
        spec[high] = pick()
    return spec


def property_leaf(rng, pools):
    key = rng.choice([*pools, "nope"])
    values = pools.get(key, [1]) + PROBE_EXTRA
    family = rng.choice(["eq", "eq", "in", "range", "range", "exists", "missing"])
    if family == "eq":
        return {"property": key, "eq": rng.choice(values)}
    if family == "in":
        return {"property": key, "in": [rng.choice(values) for _ in range(rng.randint(1, 4))]}
    if family == "range":
        return {"property": key, **random_range(rng, RANGE_BOUNDS)}
    return {"property": key, family: True}


def leaf(rng, m, is_edge):
    records = m.visible_edges() if is_edge else m.live_nodes()
    stamps = m.stamps_of(is_edge)
    r = rng.random()
    if not is_edge:
        if r < 0.8:
            return property_leaf(rng, NODE_VALUES)
        return {"updated_at": time_range(rng, stamps)}
    if r < 0.5:
        return property_leaf(rng, EDGE_VALUES)
    if r < 0.6:
        return {"updated_at": time_range(rng, stamps)}
    if r < 0.75:
        return {"weight": random_range(rng, WEIGHT_BOUNDS)}
    if r < 0.85:
        edge = records[rng.choice(list(records))]
        at = rng.choice([edge["valid_from"], edge["valid_to"], edge["valid_from"] + 1, 50])
        return {"valid_at": min(at, I64_MAX)}
    which = rng.choice(["valid_from", "valid_to"])
    ends = [records[i][which] for i in rng.sample(sorted(records), 20)] + [I64_MAX]
    return {which: time_range(rng, ends)}


def random_filter(rng, m, is_edge, depth=0):
    r = rng.random()
    if depth < 3 and r < 0.35:
        tag = rng.choice(["and", "and", "or", "not"])
        if tag == "not":
            return {"not": random_filter(rng, m, is_edge, depth + 1)}
        return {tag: [random_filter(rng, m, is_edge, depth + 1)
                      for _ in range(rng.randint(1, 3))]}
    return leaf(rng, m, is_edge)


def indexed_node_filter(rng, m):
    """A filter an equality or range index can answer, alone or under And and Or."""
    leaves = [
        lambda: {"property": "a", "eq": rng.choice(NODE_VALUES["a"][:16] + [3.0, 99])},
        lambda: {"property": "a", "in": rng.sample(range(-3, 13), rng.randint(2, 5))},
        lambda: {"property": "a", **random_range(rng, RANGE_BOUNDS[:12])},
        lambda: {"property": "s", "eq": rng.choice(NODE_VALUES["s"])},
    ]
    first = rng.choice(leaves)()
    r = rng.random()
    if r < 0.4:
        return first
    if r < 0.7:
        return {"and": [first, random_filter(rng, m, False, 2)]}
    return {"or": [first, rng.choice(leaves)()]}


def label_filter(rng, single=False):
    if single:
        labels = [rng.choice(NODE_LABELS)]
        if rng.random() < 0.3:
            return {"labels": labels + [UNKNOWN_NODE_LABEL], "mode": "any"}
        return {"labels": labels, "mode": rng.choice(["any", "all", None])}
    labels = rng.sample(NODE_LABELS + [UNKNOWN_NODE_LABEL], rng.randint(1, 3))
    out = {"labels": labels}
    mode = rng.choice(["any", "all", None, "absent"])
    if mode != "absent":
        out["mode"] = mode
    return out


def some_ids(rng, universe, count):
    ids = rng.sample(universe, min(count, len(universe)))
    ids += [max(universe) + 1000, rng.choice(universe)]  # an unknown id and a repeat
    return ids


def random_node_request(rng, m):
    nodes = sorted(m.nodes)
    shape = rng.choice(["label", "label", "ids", "keys", "index", "index", "time", "full", "or"])
    req = {}
    if shape == "label":
        req["label_filter"] = label_filter(rng)
    elif shape == "ids":
        req["ids"] = some_ids(rng, nodes, rng.randint(1, 40))
        if rng.random() < 0.5:
            req["label_filter"] = label_filter(rng)
    elif shape == "keys":
        req["label_filter"] = label_filter(rng, single=True)
        keys = [m.nodes[i]["key"] for i in rng.sample(nodes, 12)]
        req["keys"] = keys + ["no such key"]
    elif shape in ("index", "or"):
        req["label_filter"] = {"labels": ["Person"], "mode": rng.choice(["any", "all"])}
        f = indexed_node_filter(rng, m)
        req["filter"] = f if shape == "index" else {"or": [f, indexed_node_filter(rng, m)]}
    elif shape == "time":
        req["label_filter"] = {"labels": [rng.choice(NODE_LABELS)]}
        req["filter"] = {"updated_at": time_range(rng, m.stamps_of(False))}
    else:
        req["allow_full_scan"] = True
    if "filter" not in req and rng.random() < 0.75:
        req["filter"] = random_filter(rng, m, False)
    if rng.random() < 0.2:
        req["order_by"] = "node_id_asc"
    if rng.random() < 0.15:
        req["allow_full_scan"] = True
    return shape, req


def random_edge_request(rng, m):
    visible = m.visible_edges()
    nodes = sorted(m.live_nodes())
    busy = sorted({e["from"] for e in visible.values()})
    shape = rng.choice(["label", "from_time", "triple", "from", "to", "endpoints", "ids",
                        "index", "full", "unknown"])
    req = {}
    if shape == "label":
        req["label"] = rng.choice(EDGE_LABELS)
    elif shape == "from_time":
        req["label"] = rng.choice(EDGE_LABELS)
        req["from_ids"] = [rng.choice(busy[:8])]
        req["filter"] = rng.choice([{"updated_at": time_range(rng, m.stamps_of(True))},
                                    {"valid_at": rng.randrange(0, 160)}])
    elif shape == "triple":
        e = rng.choice(list(visible.values()))
        req.update({"from_ids": [e["from"]], "to_ids": [e["to"]], "label": e["label"]})
    elif shape in ("from", "to", "endpoints"):
        key = {"from": "from_ids", "to": "to_ids", "endpoints": "endpoint_ids"}[shape]
        req[key] = some_ids(rng, nodes, rng.randint(1, 5))
        if rng.random() < 0.5:
            req["label"] = rng.choice(EDGE_LABELS)
    elif shape == "ids":
        req["ids"] = some_ids(rng, sorted(m.edges), rng.randint(1, 40))
    elif shape == "index":
        req["label"] = "KNOWS"
        req["filter"] = rng.choice([
            {"property": "since", **random_range(rng, RANGE_BOUNDS[12:])},
            {"property": "role", "eq": rng.choice(EDGE_VALUES["role"])},
            {"and": [{"property": "role", "eq": "dev"}, random_filter(rng, m, True, 2)]},
        ])
    elif shape == "unknown":
        req["label"] = UNKNOWN_EDGE_LABEL
    else:
        req["allow_full_scan"] = True
    if "filter" not in req and rng.random() < 0.7:
        req["filter"] = random_filter(rng, m, True)
    if rng.random() < 0.1:
        req["allow_full_scan"] = True
    return shape, req


# --- comparison ------------------------------------------------------------------------------

def item_id(item):
    return item if isinstance(item, int) else item.id


def check_pages(call, req, want, limit, after):
    """Every page of one answer: page i is the i-th slice of the expected ids, with a cursor
    exactly when more follow."""
    expected = [i for i in want if after is None or i > after]
    pages = []
    cursor = after
    for _ in range(len(expected) + 2):
        page_req = dict(req)
        if limit is not None:
            page_req["limit"] = limit
        if cursor is not None:
            page_req["after"] = cursor
        page = call(page_req)
        items = list(page.items)
        pages.append(items)
        if page.next_cursor is None:
            break
        assert page.next_cursor == item_id(items[-1]), (req, limit)
        cursor = page.next_cursor
    else:
        raise AssertionError(f"paging did not end: {req}")
    step = limit or len(expected) or 1
    want_pages = [expected[k:k + step] for k in range(0, len(expected), step)] or [[]]
    got_pages = [[item_id(x) for x in p] for p in pages]
    assert got_pages == want_pages, (req, limit, after, list(map(len, got_pages)),
                                     list(map(len, want_pages)))
    return [x for p in pages for x in p]


def check_node_views(views, m):
    for v in views:
        n = m.nodes[v.id]
        assert (sorted(v.labels), v.key, v.updated_at) == (
            sorted(n["labels"]), n["key"], n["updated_at"]), v.id
        assert props_match(v.props, n["props"]), v.id


def check_edge_views(views, m):
    for v in views:
        e = m.edges[v.id]
        assert (v.from_id, v.to_id, v.label, v.valid_from, v.valid_to, v.updated_at) == (
            e["from"], e["to"], e["label"], e["valid_from"], e["valid_to"], e["updated_at"]), v.id
        assert props_match(v.props, e["props"]), v.id


NODE_EXPLAIN_KINDS = {"empty_result", "intersect", "union", "node_label_any_index", "explicit_ids",
                      "key_lookup", "node_label_index", "property_equality_index",
                      "property_range_index", "timestamp_index", "fallback_node_label_scan",
                      "fallback_full_node_scan"}
WARNINGS = {"missing_ready_index", "using_fallback_scan", "full_scan_requires_opt_in",
            "full_scan_explicitly_allowed", "edge_property_post_filter", "index_skipped_as_broad",
            "candidate_cap_exceeded", "range_candidate_cap_exceeded",
            "timestamp_candidate_cap_exceeded", "verify_only_filter", "boolean_branch_fallback",
            "planning_probe_budget_exceeded", "unknown_node_label", "unknown_edge_label"}


def display_kinds(node):
    yield node["kind"]
    if node.get("input") is not None:
        yield from display_kinds(node["input"])
    for child in node.get("inputs") or ():
        yield from display_kinds(child)


def compare_queries(db, m, rng, rounds, plan_kinds):
    shapes = {}
    for n in range(rounds):
        limit = rng.choice([None, 0, 1, 2, 5, 17, 1000])
        shape, req = random_node_request(rng, m)
        want = m.node_answer(req)
        after = rng.choice([None] * 6 + [0, rng.choice(sorted(m.nodes))])
        if n % 2:
            check_node_views(check_pages(db.query_nodes, req, want, limit, after), m)
        else:
            check_pages(db.query_node_ids, req, want, limit, after)
        shapes[("node", shape)] = shapes.get(("node", shape), 0) + len(want)
        if n % 3 == 0:
            plan = db.explain_node_query(req)
            assert plan["kind"] == "node_query" and plan["notes"] == sorted(set(plan["notes"]))
            assert plan["root"]["kind"] == "verify_node_filter", plan
            kinds = set(display_kinds(plan["root"]["input"]))
            assert kinds <= NODE_EXPLAIN_KINDS, plan
            plan_kinds |= kinds
            assert set(plan["warnings"]) <= WARNINGS, plan

        shape, req = random_edge_request(rng, m)
        want = m.edge_answer(req)
        after = rng.choice([None] * 6 + [0, rng.choice(sorted(m.edges))])
        if n % 2:
            check_edge_views(check_pages(db.query_edges, req, want, limit, after), m)
        else:
            check_pages(db.query_edge_ids, req, want, limit, after)
        shapes[("edge", shape)] = shapes.get(("edge", shape), 0) + len(want)
        if n % 3 == 0:
            plan = db.explain_edge_query(req)
            assert plan["kind"] == "edge_query" and plan["notes"] == [], plan
            assert plan["root"]["kind"] == "verify_edge_filter", plan
            assert set(plan["warnings"]) <= WARNINGS, plan
    return shapes


@needs_queries
def test_queries_match_brute_force(tmp_path):
    rng = random.Random(SEED + 2)
    plan_kinds = set()
    for stage, db, model in stages(tmp_path):
        shapes = compare_queries(db, model, rng, 150, plan_kinds)
        # Every shape ran, and most of them with answers that are not empty.
        assert len(shapes) == 17, (stage, sorted(shapes))
        assert sum(1 for hits in shapes.values() if hits) >= 15, (stage, shapes)
    # The shapes reach the node planner's main sources, not only its fallbacks.
    assert {"explicit_ids", "key_lookup", "node_label_index", "property_equality_index",
            "fallback_full_node_scan"} <= plan_kinds, plan_kinds


def metadata_filter(rng, m, depth=0):
    """A random edge filter that tests no property."""
    if depth < 2 and rng.random() < 0.35:
        tag = rng.choice(["and", "or", "not"])
        if tag == "not":
            return {"not": metadata_filter(rng, m, depth + 1)}
        return {tag: [metadata_filter(rng, m, depth + 1) for _ in range(rng.randint(1, 3))]}
    while True:
        f = leaf(rng, m, True)
        if "property" not in f:
            return f


def one_node_request(rng, m, nodes):
    """From or to one node, with a label and mostly a metadata filter: the shape a node's own
    adjacency answers without a plan. The node may be deleted, hidden or without edges."""
    side = rng.choice(["from_ids", "to_ids"])
    node = rng.choice(nodes)
    req = {"label": rng.choice(EDGE_LABELS * 4 + [UNKNOWN_EDGE_LABEL]), side: [node]}
    if rng.random() < 0.85:
        req["filter"] = metadata_filter(rng, m)
    return node, req


@needs_queries
def test_one_node_edge_queries_agree_with_the_planned_road(tmp_path):
    """Naming the node as an endpoint too sends the same question through the planner: both
    roads give the model's answer page by page, before and after shadowing writes and with a
    prune policy hiding the Tag nodes, whose edges then drop out of both."""
    rng = random.Random(SEED + 3)

    def compare(db, m, hidden, rounds):
        edges = m.visible_edges()
        kept = [e for e in edges.values() if not {e["from"], e["to"]} & hidden]
        hubs = sorted({e["from"] for e in kept})[:8]
        ends = sorted({e["from"] for e in kept} | {e["to"] for e in kept})
        nodes = hubs * 3 + ends + sorted(m.nodes)
        hits = 0
        for n in range(rounds):
            node, req = one_node_request(rng, m, nodes)
            want = [i for i in m.edge_answer(req)
                    if not {edges[i]["from"], edges[i]["to"]} & hidden]
            hits += len(want)
            limit = rng.choice([None, None, 1, 2, 5])
            after = rng.choice([None, None, None, 0, rng.choice(want) if want else 0])
            call = db.query_edges if n % 2 else db.query_edge_ids
            fast = check_pages(call, req, want, limit, after)
            planned = check_pages(call, {**req, "endpoint_ids": [node]}, want, limit, after)
            if call is db.query_edges:
                check_edge_views(fast, m)
                check_edge_views(planned, m)
        return hits

    for stage, db, m in stages(tmp_path):
        assert compare(db, m, set(), 150) > 30, stage
        db.set_prune_policy("no_tags", max_weight=1.0, label="Tag")
        try:
            tagged = {i for i, n in m.live_nodes().items() if "Tag" in n["labels"]}
            assert tagged, stage
            assert compare(db, m, tagged, 100) > 10, stage
        finally:
            db.remove_prune_policy("no_tags")


# --- fixed cases -----------------------------------------------------------------------------

@needs_queries
def test_explain_fixtures(tmp_path):
    db = open_db(tmp_path / "db")
    try:
        a = db.upsert_node(["Person"], "a", props={"a": 1})
        b = db.upsert_node(["Person", "Tag"], "b")
        db.upsert_edge(a, b, "KNOWS", valid_from=0)
        cases = [
            ({"ids": [a]}, "explicit_ids", [], []),
            ({"allow_full_scan": True}, "fallback_full_node_scan",
             ["full_scan_explicitly_allowed"], []),
            ({"label_filter": {"labels": ["Person"], "mode": "any"}}, "node_label_index", [],
             ["stale_node_label_membership_verification"]),
        ]
        for req, kind, warnings, notes in cases:
            plan = db.explain_node_query(req)
            assert plan["root"]["kind"] == "verify_node_filter", req
            assert plan["root"]["input"]["kind"] == kind, (req, plan)
            assert (plan["warnings"], plan["notes"]) == (warnings, notes), (req, plan)
        plan = db.explain_node_query({"ids": [a]})
        assert plan["public_inputs"] == {"node_labels": [], "edge_labels": []}

        plan = db.explain_node_query({"label_filter": {"labels": ["Person", "Tag"]}})
        assert plan["notes"][0] == "node_label_all_superset_verification", plan
        assert [(e["name"], e["known"], e["mode"], e["alias"])
                for e in plan["public_inputs"]["node_labels"]] == [
            ("Person", True, "all", None), ("Tag", True, "all", None)]

        # Nothing can match: an empty plan under the same root, estimated at zero.
        plan = db.explain_node_query({"label_filter": {"labels": [UNKNOWN_NODE_LABEL]}})
        assert plan["root"]["kind"] == "verify_node_filter"
        assert plan["root"]["input"]["kind"] == "empty_result"
        assert plan["estimated_candidates"] == 0
        assert "unknown_node_label" in plan["warnings"]
        assert plan["public_inputs"]["node_labels"] == [
            {"name": UNKNOWN_NODE_LABEL, "alias": None, "known": False, "mode": "all"}]

        plan = db.explain_node_query({"label_filter": {"labels": ["Person"]},
                                      "filter": {"property": "zzz", "exists": True}})
        assert plan["root"]["input"]["kind"] == "fallback_node_label_scan", plan
        assert "using_fallback_scan" in plan["warnings"]

        for req, labels in [({"allow_full_scan": True}, []),
                            ({"label": "KNOWS"}, [("KNOWS", True)]),
                            ({"label": UNKNOWN_EDGE_LABEL}, [(UNKNOWN_EDGE_LABEL, False)])]:
            plan = db.explain_edge_query(req)
            assert (plan["kind"], plan["root"]["kind"], plan["notes"]) == (
                "edge_query", "verify_edge_filter", []), plan
            entries = plan["public_inputs"]["edge_labels"]
            assert [(e["name"], e["known"]) for e in entries] == labels, plan
            assert all(e["mode"] is None for e in entries)
            assert plan["public_inputs"]["node_labels"] == []
        assert "unknown_edge_label" in db.explain_edge_query({"label": UNKNOWN_EDGE_LABEL})[
            "warnings"]
    finally:
        db.close()


@needs_queries
def test_refusals_and_small_answers(tmp_path):
    db = open_db(tmp_path / "db")
    try:
        a = db.upsert_node(["Person"], "a", props={"a": 1})
        b = db.upsert_node(["Company"], "b", props={"a": 1.0})
        e = db.upsert_edge(a, b, "WORKS_AT", valid_from=0)
        refused = [
            (db.query_nodes, {"filter": {"property": "a", "eq": 1}},
             "node query requires label_filter, ids, keys, or allow_full_scan"),
            (db.query_node_ids, {"keys": ["a"]},
             "node query keys require exactly one resolved label"),
            (db.query_nodes, {"keys": ["a"], "label_filter": {"labels": ["Person", "Company"],
                                                              "mode": "any"}},
             "node query keys require exactly one resolved label"),
            (db.explain_node_query, {"allow_full_scan": False},
             "node query requires label_filter, ids, keys, or allow_full_scan"),
            (db.query_edges, {"filter": {"property": "a", "exists": True}},
             "edge query requires label, ids, from_ids, to_ids, endpoint_ids"),
            (db.query_node_ids, {"allow_full_scan": True,
                                 "filter": {"property": "a", "gt": "x"}},
             "range bound must be a finite numeric scalar"),
        ]
        for call, req, message in refused:
            with pytest.raises(QuarvelleError, match=message):
                call(req)
        assert list(db.query_node_ids({"allow_full_scan": True,
                                       "filter": {"property": "a", "eq": 1}}).items) == [a, b]
        # Keys with every label unknown are accepted and match nothing.
        page = db.query_nodes({"keys": ["a"], "label_filter": {"labels": [UNKNOWN_NODE_LABEL]}})
        assert (list(page.items), page.next_cursor) == ([], None)
        page = db.query_edges({"endpoint_ids": [b], "filter": {"valid_at": 0}})
        assert [x.id for x in page.items] == [e] and page.items[0].label == "WORKS_AT"
        db.delete_node(b)
        assert list(db.query_edge_ids({"label": "WORKS_AT"}).items) == []

        # Nesting is capped before anything recurses; a deep but allowed tree still answers.
        def nested(depth, inner):
            for _ in range(depth):
                inner = {"not": inner}
            return inner
        exists = {"property": "a", "exists": True}
        with pytest.raises(ValueError, match="node query filter"):
            db.query_node_ids({"allow_full_scan": True, "filter": nested(1000, exists)})
        with pytest.raises(ValueError, match="edge query filter"):
            db.query_edge_ids({"allow_full_scan": True, "filter": nested(1000, exists)})
        assert list(db.query_node_ids({"allow_full_scan": True,
                                       "filter": nested(100, exists)}).items) == [a]
        # A limit no page can reach reserves nothing by it.
        page = db.query_node_ids({"ids": [a], "limit": 2**64 - 1})
        assert (list(page.items), page.next_cursor) == ([a], None)
    finally:
        db.close()
