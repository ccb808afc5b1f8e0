"""A Match stage whose rows go straight into a grouping that only counts them (count(*)) hands
over one weighted row per run of rows the groups cannot tell apart. The same pipeline with
count(a), a node that every row binds, reads each row: both must give the same rows, the same
statistics and the same cap errors, and agree with the plain Python evaluation."""

import random

import pytest

from quarvelle import Quarvelle, QuarvelleError

from graph_row_oracle import EDGE_LABELS, EPOCHS, NODE_LABELS, RandomGraph
from pipeline_oracle import run_pipeline

OPTIONS = {"allow_full_scan": True}


def node(rng, alias):
    p = {"alias": alias}
    if rng.random() < 0.4:
        p["label_filter"] = {"labels": [rng.choice(NODE_LABELS)]}
    return p


def edge(rng, frm, to, alias=None):
    p = {"kind": "edge", "from": frm, "to": to,
         "direction": rng.choice(["outgoing", "outgoing", "incoming", "both"])}
    if alias:
        p["alias"] = alias
    if rng.random() < 0.5:
        p["labels"] = [rng.choice(EDGE_LABELS)]
    return p


def key_expr(rng, alias):
    r = rng.random()
    if r < 0.6:
        return {"binding": alias}
    if r < 0.8:
        return {"property": {"alias": alias, "key": "x"}}
    return {"node_field": {"alias": alias, "field": "id"}} if rng.random() < 0.5 else {"binding": alias}


def random_counting(rng):
    """(request with count(*), the same with count(anchor)): a Match of one or two edges (a self
    loop, a chain, either direction), sometimes after a Match that seeds it, grouped by some of
    its aliases (or none) and counted, then grouped again or ordered."""
    stages = []
    shape = rng.choice(["one", "one", "chain", "loop", "seeded", "edge_key"])
    if shape == "seeded":
        stages.append({"kind": "match", "nodes": [node(rng, "s")]})
        match = {"kind": "match", "nodes": [{"alias": "s"}, node(rng, "b")], "pieces": [edge(rng, "s", "b", "e")]}
        aliases, anchor = ["s", "b"], "s"
    elif shape == "loop":
        match = {"kind": "match", "nodes": [node(rng, "a")], "pieces": [edge(rng, "a", "a", "e")]}
        aliases, anchor = ["a"], "a"
    elif shape == "chain":
        match = {"kind": "match", "nodes": [node(rng, "a"), node(rng, "b"), node(rng, "c")],
                 "pieces": [edge(rng, "a", "b", "f"), edge(rng, "b", "c", "e")]}
        aliases, anchor = ["a", "b", "c"], "a"
    else:
        match = {"kind": "match", "nodes": [node(rng, "a"), node(rng, "b")], "pieces": [edge(rng, "a", "b", "e")]}
        aliases, anchor = ["a", "b"], "a"
    stages.append(match)
    keys = [a for a in aliases if rng.random() < 0.5]
    items = [{"expr": key_expr(rng, a), "as": f"k{i}"} for i, a in enumerate(keys)]
    if shape == "edge_key":
        items.append({"expr": {"binding": "e"}, "as": "ke"})
    names = [it["as"] for it in items]
    counted = {"expr": {"aggregate": {"function": "count"}}, "as": "c"}
    by_anchor = {"expr": {"aggregate": {"function": "count", "arg": {"binding": anchor}}}, "as": "c"}
    second = rng.random() < 0.5
    if second:
        with_ = {"kind": "with", "items": items + [counted]}
        ret = {"kind": "return", "items": [{"expr": {"binding": "c"}},
                                           {"expr": {"aggregate": {"function": "count"}}, "as": "n"}],
               "order_by": [{"expr": {"binding": "c"}}]}
    else:
        with_ = {"kind": "return", "items": items + [counted],
                 "order_by": [{"expr": {"binding": n}} for n in names + ["c"]]}
        if rng.random() < 0.3:
            with_["limit"] = rng.randint(1, 4)
    fast = {"stages": stages + [with_] + ([ret] if second else []), "at_epoch": rng.choice(EPOCHS),
            "options": dict(OPTIONS)}
    general = dict(fast, stages=stages + [dict(with_, items=items + [by_anchor])] + ([ret] if second else []))
    return fast, general


def second_stage(request):
    """1 when the counted Project is followed by a second grouping stage."""
    return int(request["stages"][-1]["kind"] == "return" and request["stages"][-2]["kind"] == "with")


def outcome(db, request):
    try:
        page = db.query_graph_pipeline(request)
    except QuarvelleError as e:
        return ("error", str(e))
    return (page["columns"], page["rows"], page["stats"], page["next_cursor"])


@pytest.mark.parametrize("layout,seed", [("memtable", 41), ("segments", 42), ("both", 43)])
def test_counted_matches_agree_with_the_row_at_a_time_road(tmp_path, layout, seed):
    db = Quarvelle.open(str(tmp_path / "db"), edge_uniqueness=False)
    try:
        graph = RandomGraph(db, seed, layout, nodes=16, edges=60)
        rng = random.Random(seed * 31)
        for _ in range(60):
            fast, general = random_counting(rng)
            a, b = outcome(db, fast), outcome(db, general)
            assert a == b, fast
            expected, columns = run_pipeline(graph.model, fast, fast["at_epoch"])
            assert a[0] == columns, fast
            if "limit" not in fast["stages"][-1]:
                got = sorted(repr(tuple(r[c] for c in columns)) for r in a[1])
                assert got == sorted(repr(tuple(r)) for r in expected), fast
            # Profiled and planned runs report the rows one by one too (the stage lines name the
            # aggregate calls, so only the Match stage's are compared).
            if a[0] != "error":
                options = dict(OPTIONS, include_plan=True, profile=True)
                pa = db.query_graph_pipeline(dict(fast, options=options))
                pg = db.query_graph_pipeline(dict(general, options=options))
                for page in (pa, pg):
                    page["stats"]["elapsed_us"] = None
                assert pa["stats"] == pg["stats"], fast
                assert pa["plan"]["stages"][:-1 - second_stage(fast)] == pg["plan"]["stages"][:-1 - second_stage(fast)]
            # The caps see the rows one by one: a cap just under the row count fails both alike.
            rows = a[2]["intermediate_rows"]
            if rows > 1:
                for cap in ("max_intermediate_bindings", "max_pipeline_rows", "max_frontier"):
                    options = dict(OPTIONS, **{cap: rows - 1})
                    ca = outcome(db, dict(fast, options=options))
                    cb = outcome(db, dict(general, options=options))
                    assert ca == cb, (cap, fast)
    finally:
        db.close()


def weighted_graph(db, rng, flush):
    """Edges with odd float weights (sums depend on their order), some rewritten with new
    weights or deleted, partly flushed (`flush` "many": each edge into a segment of its own, so that
    a walk meets a node's edges in many sources), so that rows read the newest visible version."""
    ids = [db.upsert_node(["P" if i % 3 else "Q"], f"w{i}") for i in range(12)]
    edges = []
    for k in range(70):
        a, b = rng.choice(ids), rng.choice(ids)
        label = rng.choice(["R", "S"])
        edges.append((a, b, label))
        db.upsert_edge(a, b, label, weight=rng.uniform(-3, 7) / 3)
        if flush == "many":
            db.flush()
    if flush:
        db.flush()
    for a, b, label in rng.sample(edges, 20):
        db.upsert_edge(a, b, label, weight=rng.uniform(-3, 7) / 7)
    return ids


FLUSHES = [False, True, "many"]


@pytest.mark.parametrize("flush", FLUSHES)
def test_edge_weight_aggregates_agree_with_the_row_at_a_time_road(tmp_path, flush):
    db = Quarvelle.open(str(tmp_path / "db"), edge_uniqueness=True, compact_after_n_flushes=0)
    try:
        rng = random.Random(7 + FLUSHES.index(flush))
        weighted_graph(db, rng, flush)
        # One read epoch for both roads.
        probe = {"stages": [{"kind": "match", "nodes": [{"alias": "a"}]}, {"kind": "return", "items": [
            {"expr": {"binding": "a"}}]}], "options": dict(OPTIONS)}
        epoch = db.query_graph_pipeline(probe)["stats"]["effective_at_epoch"]
        for _ in range(40):
            direction = rng.choice(["outgoing", "incoming", "both"])
            piece = {"kind": "edge", "from": "a", "to": "b", "alias": "e", "direction": direction}
            if rng.random() < 0.5:
                piece["labels"] = [rng.choice(["R", "S"])]
            nodes = [node(rng, "a"), node(rng, "b")]
            for n in nodes:
                if "label_filter" in n:
                    n["label_filter"] = {"labels": [rng.choice(["P", "Q"])]}
            match = {"kind": "match", "nodes": nodes, "pieces": [piece]}
            keys = [{"expr": {"binding": a}} for a in ("a", "b") if rng.random() < 0.6]
            weight = {"edge_field": {"alias": "e", "field": "weight"}}
            functions = rng.sample(["sum", "avg", "min", "max", "count"], rng.randint(1, 3))
            distinct = rng.random() < 0.2

            def project(arg):
                aggs = [{"expr": {"aggregate": {"function": f, "arg": arg, "distinct": distinct}}, "as": f"v{i}"}
                        for i, f in enumerate(functions)]
                if rng_star:
                    aggs.append({"expr": {"aggregate": {"function": "count"}}, "as": "c"})
                return {"kind": "return", "items": keys + aggs,
                        "order_by": [{"expr": {"binding": "v0"}, "direction": "desc"}]}

            rng_star = rng.random() < 0.5
            fast = {"stages": [match, project(weight)], "at_epoch": epoch, "options": dict(OPTIONS)}
            # Adding zero reads the same weights through the row-at-a-time road.
            general = dict(fast, stages=[match, project({"op": "+", "left": weight, "right": 0.0})])
            assert outcome(db, fast) == outcome(db, general), fast
    finally:
        db.close()


class KeptGraph(RandomGraph):
    """A random graph whose later writes delete nothing: nodes get new properties and some edges a
    newer version closed before the read epochs, so the view holds no tombstone and a counted
    Match is answered from the adjacency lists, the newest version of each edge deciding it."""

    def _mutate(self):
        self._update_nodes()
        rng, m = self.rng, self.model
        for edge_id in rng.sample(sorted(m.edges), 6):
            e = m.edges[edge_id]
            e["valid_to"] = max(e["valid_from"] + 1, EPOCHS[0] + 500)
            self.db.invalidate_edge(edge_id, e["valid_to"])


def degree_requests(rng):
    """(fast, general) pairs of the counting shapes the adjacency answers: one edge piece from a
    bound node to a node any visible node fills, counted or its weight summed per bound node, the
    bound side either end of either direction, straight, seeded by an earlier Match, or grouped
    again into a degree histogram."""
    direction = rng.choice(["outgoing", "incoming"])
    labelled = rng.random() < 0.5
    bound, far = ("a", "b") if rng.random() < 0.7 else ("b", "a")
    bound_node = {"alias": bound}
    if rng.random() < 0.6:
        bound_node["label_filter"] = {"labels": [rng.choice(NODE_LABELS)]}
    piece = {"kind": "edge", "from": "a", "to": "b", "alias": "e", "direction": direction}
    if labelled:
        piece["labels"] = [rng.choice(EDGE_LABELS)]
    stages = []
    if rng.random() < 0.3:
        stages.append({"kind": "match", "nodes": [bound_node]})
        bound_node = {"alias": bound}
    stages.append({"kind": "match", "nodes": [bound_node, {"alias": far}], "pieces": [piece]})
    weight = {"edge_field": {"alias": "e", "field": "weight"}}
    shape = rng.choice(["count", "sum", "histogram"])
    if shape == "sum":
        def tail(arg):
            return [{"kind": "return", "items": [
                {"expr": {"binding": bound}}, {"expr": {"aggregate": {"function": "sum", "arg": arg}}, "as": "s"},
                {"expr": {"aggregate": {"function": "count"}}, "as": "c"}],
                "order_by": [{"expr": {"binding": "s"}, "direction": "desc"}, {"expr": {"binding": bound}}]}]
        fast, general = tail(weight), tail({"op": "+", "left": weight, "right": 0.0})
    else:
        def tail(counted):
            first = {"kind": "with" if shape == "histogram" else "return",
                     "items": [{"expr": {"binding": bound}}, {"expr": {"aggregate": counted}, "as": "d"}]}
            if shape == "count":
                first["order_by"] = [{"expr": {"binding": bound}}]
                return [first]
            return [first, {"kind": "return", "items": [
                {"expr": {"binding": "d"}}, {"expr": {"aggregate": {"function": "count"}}, "as": "n"}],
                "order_by": [{"expr": {"binding": "d"}}]}]
        fast = tail({"function": "count"})
        general = tail({"function": "count", "arg": {"binding": bound}})
    base = {"at_epoch": rng.choice(EPOCHS), "options": dict(OPTIONS)}
    return dict(base, stages=stages + fast), dict(base, stages=stages + general)


def laid_out_graph(db, layout, seed, prune, kept):
    """A weighted random graph of 20 nodes and 90 edges laid out as `layout` ("compacted": both
    layouts, then compacted), with a light-node prune policy when `prune`."""
    graph = (KeptGraph if kept else RandomGraph)(db, seed, "both" if layout == "compacted" else layout,
                                                 nodes=20, edges=90, weighted=True)
    if layout == "compacted":
        db.compact()
    if prune:
        graph.add_prune_policy("light", NODE_LABELS[seed % 3], 0.5)
    return graph


@pytest.mark.parametrize("layout,seed,prune,kept", [
    ("memtable", 51, False, True), ("segments", 52, False, True), ("both", 53, False, True),
    ("both", 54, True, True), ("segments", 55, True, True),
    # Tombstones in the view, and the same graph compacted (deleted nodes may leave edges behind).
    ("both", 56, False, False), ("compacted", 57, True, False)])
def test_degree_counts_from_the_adjacency_agree_with_the_row_at_a_time_road(tmp_path, layout, seed, prune, kept):
    db = Quarvelle.open(str(tmp_path / "db"), edge_uniqueness=False)
    try:
        graph = laid_out_graph(db, layout, seed, prune, kept)
        rng = random.Random(seed * 17)
        for _ in range(50):
            fast, general = degree_requests(rng)
            a, b = outcome(db, fast), outcome(db, general)
            # Sums included: the same weights added in the same order are equal to the bit.
            assert a == b, fast
            if "sum" not in repr(fast["stages"][-1]):
                expected, columns = run_pipeline(graph.model, fast, fast["at_epoch"])
                assert a[0] == columns, fast
                assert [tuple(r[c] for c in columns) for r in a[1]] == [tuple(r) for r in expected], fast
            # Caps just under what the step reads fail both roads alike.
            if a[0] != "error":
                caps = [("max_intermediate_bindings", a[2]["intermediate_rows"] - 1)]
                caps += [("max_frontier", n) for n in (2, 8, 30)]
                for cap, value in caps:
                    if value < 1:
                        continue
                    options = dict(OPTIONS, **{cap: value})
                    assert outcome(db, dict(fast, options=options)) == outcome(db, dict(general, options=options)), \
                        (cap, fast)
    finally:
        db.close()


@pytest.mark.parametrize("layout,seed,prune,kept", [
    ("both", 61, False, True), ("segments", 62, True, True),
    ("compacted", 63, False, False), ("compacted", 64, True, False)])
def test_counts_of_a_call_per_key_agree_with_the_oracle(tmp_path, layout, seed, prune, kept):
    """A CALL that counts each node's two-hop paths runs its counted Match once per key; the keys
    reach many of the same nodes, whose visibility every key must see alike (with a prune policy,
    and without one, where the keys share what the earlier ones read of it)."""
    db = Quarvelle.open(str(tmp_path / "db"), edge_uniqueness=False)
    try:
        graph = laid_out_graph(db, layout, seed, prune, kept)
        rng = random.Random(seed * 13)
        for _ in range(8):
            direction = rng.choice(["outgoing", "incoming"])
            pieces = [{"kind": "edge", "from": "a", "to": "b", "alias": "e", "direction": direction},
                      {"kind": "edge", "from": "b", "to": "c", "alias": "f", "direction": direction}]
            inner = {"stages": [{"kind": "match", "nodes": [{"alias": "a"}, {"alias": "b"}, {"alias": "c"}],
                                 "pieces": pieces},
                                {"kind": "return", "items": [{"expr": {"aggregate": {"function": "count"}}, "as": "n"}]}]}
            request = {"stages": [{"kind": "match", "nodes": [node(rng, "a")]},
                                  {"kind": "call", "query": inner, "import_aliases": ["a"]},
                                  {"kind": "return", "items": [{"expr": {"binding": "a"}}, {"expr": {"binding": "n"}}],
                                   "order_by": [{"expr": {"binding": "a"}}]}],
                       "at_epoch": rng.choice(EPOCHS), "options": dict(OPTIONS)}
            page = db.query_graph_pipeline(request)
            expected, columns = run_pipeline(graph.model, request, request["at_epoch"])
            assert page["columns"] == columns, request
            assert [tuple(r[c] for c in columns) for r in page["rows"]] == [tuple(r) for r in expected], request
    finally:
        db.close()


@pytest.mark.parametrize("flush,where", [(False, None), (True, None), (False, 0.5), (True, 0.5)])
def test_a_counting_call_counts_the_rows_its_optional_group_makes(tmp_path, flush, where):
    """The group's inner run is the group's own: its last step must not count its rows into the
    CALL's tally, whose rows are the whole pattern's, one per group row or one per unmatched row."""
    db = Quarvelle.open(str(tmp_path / "db"), edge_uniqueness=False)
    try:
        rng = random.Random(5)
        ids = [db.upsert_node(["N"], f"k{i}") for i in range(30)]
        for _ in range(80):
            db.upsert_edge(rng.choice(ids), rng.choice(ids), "E", weight=rng.random())
        if flush:
            db.flush()
            db.upsert_edge(ids[3], ids[4], "E", weight=0.9)
        anchors = sorted(ids[:12])
        group = {"kind": "optional", "pieces": [{"kind": "edge", "from": "b", "to": "c", "alias": "o", "labels": ["E"]}]}
        if where is not None:
            group["where"] = {"op": ">", "left": {"edge_field": {"alias": "o", "field": "weight"}}, "right": where}
        pattern = {"nodes": [{"alias": "a"}, {"alias": "b"}, {"alias": "c"}],
                   "pieces": [{"kind": "edge", "from": "a", "to": "b", "alias": "k", "labels": ["E"]}, group]}
        inner = {"stages": [dict(pattern, kind="match"),
                            {"kind": "return", "items": [{"expr": {"aggregate": {"function": "count"}}, "as": "n"}]}]}
        request = {"stages": [{"kind": "match", "nodes": [{"alias": "a", "ids": anchors}]},
                              {"kind": "call", "query": inner, "import_aliases": ["a"]},
                              {"kind": "return", "items": [{"expr": {"binding": "a"}}, {"expr": {"binding": "n"}}],
                               "order_by": [{"expr": {"binding": "a"}}]}],
                   "limit": 1000, "output": {"compact_rows": True}}
        got = [tuple(r) for r in db.query_graph_pipeline(request)["rows"]]
        expected = []
        for a in anchors:
            rows = db.query_graph_rows(dict(pattern, nodes=[{"alias": "a", "ids": [a]}, {"alias": "b"}, {"alias": "c"}],
                                            limit=10_000, output={"compact_rows": True},
                                            **{"return": [{"expr": {"binding": "a"}}]}))["rows"]
            expected.append((a, len(rows)))
        assert got == expected
    finally:
        db.close()
