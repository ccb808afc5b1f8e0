"""query_graph_rows with variable-length pieces and optional groups: checked by hand on a small
graph (paths, cycles, zero hops, caps, an optional group that misses), and against a brute-force
matcher over the random multigraphs of graph_row_oracle, with WHERE over paths and over the
aliases an optional group leaves null, in every layout and at several epochs: every page sequence
concatenates to the brute-force result in its order."""

import functools
import random

import pytest

from quarvelle import Quarvelle, QuarvelleError

from graph_row_oracle import EDGE_LABELS, EPOCHS, NODE_LABELS, RandomGraph, _node_ok, _orientations, evaluate


@pytest.fixture
def ring(tmp_path):
    """Person p0..p3 with x = i; KNOWS p0->p1->p2->p3->p0, a loop on p2, LIKES p0->p2."""
    db = Quarvelle.open(str(tmp_path / "db"), edge_uniqueness=False)
    p = [db.upsert_node(["Person"], f"p{i}", props={"x": i}) for i in range(4)]
    k = [db.upsert_edge(p[i], p[(i + 1) % 4], "KNOWS") for i in range(4)]
    loop = db.upsert_edge(p[2], p[2], "KNOWS")
    likes = db.upsert_edge(p[0], p[2], "LIKES")
    yield db, p, k, loop, likes
    db.close()


def person(alias, **extra):
    return {"alias": alias, "label_filter": {"labels": ["Person"]}, **extra}


def paths(page, alias="p"):
    return [(tuple(r[alias]["node_ids"]), tuple(r[alias]["edge_ids"])) for r in page["rows"]]


def test_reachability_revisits_nodes_but_not_edges(ring):
    db, p, k, loop, _ = ring
    page = db.query_graph_rows({
        "nodes": [person("a", ids=[p[1]]), person("b")],
        "pieces": [{"kind": "variable_length", "from": "a", "to": "b", "path_alias": "p",
                    "labels": ["KNOWS"], "min_hops": 1, "max_hops": 4}],
        "return": [{"expr": {"binding": "p"}, "alias": "p"}],
        "order_by": [{"expr": {"path_field": {"alias": "p", "field": "length"}}}]})
    got = paths(page)
    assert ((p[1], p[2]), (k[1],)) in got
    # Around the ring back to p1, and through the loop at p2 at most once.
    assert ((p[1], p[2], p[3], p[0], p[1]), (k[1], k[2], k[3], k[0])) in got
    assert ((p[1], p[2], p[2], p[3]), (k[1], loop, k[2])) in got
    assert all(len(set(e)) == len(e) for _, e in got)
    assert [len(e) for _, e in got] == sorted(len(e) for _, e in got)
    assert page["stats"]["paths_enumerated"] == len(got)


def test_zero_hops_bind_both_ends_and_where_over_paths(ring):
    db, p, k, loop, _ = ring
    request = {
        "nodes": [person("a", ids=[p[2]]), person("b")],
        "pieces": [{"kind": "variable_length", "from": "a", "to": "b", "path_alias": "p",
                    "direction": "both", "labels": ["KNOWS"], "min_hops": 0, "max_hops": 1}],
        "return": [{"expr": {"binding": "b"}, "alias": "b"}, {"expr": {"binding": "p"}, "alias": "p"}]}
    got = db.query_graph_rows(request)["rows"]
    # In row order: by b, then by the path (hop count first).
    assert [(r["b"], tuple(r["p"]["edge_ids"])) for r in got] == [
        (p[1], (k[1],)), (p[2], ()), (p[2], (loop,)), (p[3], (k[2],))]
    request["where"] = {"op": "=", "left": {"path_field": {"alias": "p", "field": "length"}}, "right": 1}
    assert len(db.query_graph_rows(request)["rows"]) == 3


@pytest.mark.parametrize("cap, value, fails", [
    ("max_paths_per_start", 3, False), ("max_paths_per_start", 2, True),
    ("max_intermediate_bindings", 3, False), ("max_intermediate_bindings", 2, True),
])
def test_caps_name_the_path(ring, cap, value, fails):
    db, p, *_ = ring
    # From p3 in one or two hops: p3 -> p0, then p0 -> p1 or p0 -> p2: three paths, one start.
    request = {"nodes": [person("a", ids=[p[3]]), person("b")],
               "pieces": [{"kind": "variable_length", "from": "a", "to": "b", "path_alias": "route",
                           "min_hops": 1, "max_hops": 2}],
               "options": {cap: value}}
    if fails:
        with pytest.raises(QuarvelleError, match=f"graph row {cap} exceeded configured cap {value}; "
                                                 f"path=route; piece_index=0"):
            db.query_graph_rows(request)
    else:
        assert len(db.query_graph_rows(request)["rows"]) == 3


LARGEST_CAPS = {cap: 2**64 - 1 for cap in ("max_intermediate_bindings", "max_frontier", "max_paths_per_start",
                                           "max_order_materialization")}


@pytest.mark.parametrize("start, pieces", [
    ({"ids": [0]}, [{"kind": "variable_length", "from": "a", "to": "b", "min_hops": 1, "max_hops": 3}]),
    ({}, [{"kind": "variable_length", "from": "a", "to": "b", "direction": "both", "min_hops": 0, "max_hops": 2}]),
    ({}, [{"kind": "variable_length", "from": "a", "to": "b", "min_hops": 1, "max_hops": 1}]),
    ({"ids": [0]}, [{"kind": "variable_length", "from": "a", "to": "b", "min_hops": 1, "max_hops": 2},
                    {"kind": "optional", "pieces": [{"kind": "edge", "from": "b", "to": "c", "labels": ["KNOWS"]}]}]),
], ids=["search_from_a_start", "search_from_candidates", "one_hop", "search_then_optional"])
def test_largest_caps_size_nothing(ring, start, pieces):
    # Caps at the largest value bound nothing and size nothing: each query answers as it does
    # under the default caps, its statistics included, and so does a pipeline's match of it.
    db, p, *_ = ring
    start = {k: [p[i] for i in v] for k, v in start.items()}
    nodes = [person("a", **start), person("b")] + ([person("c")] if len(pieces) > 1 else [])
    request = {"nodes": nodes, "pieces": pieces, "at_epoch": 10**13, "options": {"allow_full_scan": True}}
    largest = dict(request, options=dict(request["options"], **LARGEST_CAPS))
    assert outcome(db, largest) == outcome(db, request)
    assert len(outcome(db, request)[0]) > 0

    def matched(options):
        stages = [{"kind": "match", "nodes": nodes, "pieces": pieces},
                  {"kind": "return", "items": [{"expr": {"binding": n["alias"]}} for n in nodes]}]
        return db.query_graph_pipeline({"stages": stages, "options": options})["rows"]

    assert matched(largest["options"]) == matched(request["options"])


def test_optional_group_binds_nulls_when_it_misses(ring):
    db, p, k, loop, likes = ring
    page = db.query_graph_rows({
        "nodes": [person("a"), person("b"), person("m")],
        "pieces": [{"kind": "edge", "from": "a", "to": "b", "alias": "e", "labels": ["KNOWS"]},
                   {"kind": "optional", "pieces": [
                       {"kind": "edge", "from": "a", "to": "m", "alias": "o", "labels": ["LIKES"]}]}],
        "return": [{"expr": {"binding": x}, "alias": x} for x in ("a", "e", "m", "o")],
        "options": {"allow_full_scan": True}})
    # Rows by a, then b (the schema order of the node aliases).
    assert page["rows"] == [{"a": p[0], "e": k[0], "m": p[2], "o": likes}] + [
        {"a": p[i], "e": e, "m": None, "o": None} for i, e in ((1, k[1]), (2, loop), (2, k[2]), (3, k[3]))]


def test_optional_where_on_its_edge_alone_matches_the_row_by_row_filter(tmp_path):
    """An optional group's WHERE that reads only the group's edge is judged on values loaded
    for that edge alone; made to read the group's far node too, it is judged row by row over
    hydrated rows. Both give the same rows and statistics (hits, misses, a deleted edge, a
    newer version in the memtable) and the same error for an edge it cannot judge."""
    db = Quarvelle.open(str(tmp_path / "db"), edge_uniqueness=True)
    try:
        a = db.upsert_node(["Person"], "a")
        bs = [db.upsert_node(["Person"], f"b{i}") for i in range(3)]
        ys = [db.upsert_node(["Person"], f"y{i}") for i in range(3)]
        for b in bs:
            db.upsert_edge(a, b, "KNOWS")
        flagged = {(0, 0): True, (0, 1): False, (1, 0): False, (1, 2): True, (2, 1): True}
        edges = {(i, j): db.upsert_edge(bs[i], ys[j], "KNOWS", props={"flag": f}) for (i, j), f in flagged.items()}
        db.flush()
        db.delete_edge(edges[(1, 2)])
        db.upsert_edge(bs[1], ys[0], "KNOWS", props={"flag": True})  # newer than the segment's
        flag = {"property": {"alias": "o", "key": "flag"}}
        row_by_row = {"case": {"branches": [{"when": {"op": ">=", "left": {"node_field": {"alias": "y", "field": "id"}},
                                                      "right": 0}, "then": flag}], "else": None}}

        def ask(where):
            return db.query_graph_rows({
                "nodes": [person("a", ids=[a]), person("b"), person("y")],
                "pieces": [{"kind": "edge", "from": "a", "to": "b", "alias": "k", "labels": ["KNOWS"]},
                           {"kind": "optional", "where": where, "pieces": [
                               {"kind": "edge", "from": "b", "to": "y", "alias": "o", "labels": ["KNOWS"]}]}],
                "return": [{"expr": {"binding": x}, "alias": x} for x in ("b", "y", "o")],
                "output": {"compact_rows": True}})

        page = ask(flag)
        assert page["rows"] == [[bs[0], ys[0], edges[(0, 0)]], [bs[1], ys[0], edges[(1, 0)]], [bs[2], ys[1], edges[(2, 1)]]]
        general = ask(row_by_row)
        assert general["rows"] == page["rows"]
        assert {k: v for k, v in general["stats"].items() if k not in ("elapsed_us", "effective_at_epoch")} == \
            {k: v for k, v in page["stats"].items() if k not in ("elapsed_us", "effective_at_epoch")}
        db.upsert_edge(bs[2], ys[2], "KNOWS", props={"flag": 1})
        errors = []
        for where in (flag, row_by_row):
            with pytest.raises(QuarvelleError) as raised:
                ask(where)
            errors.append(str(raised.value))
        assert errors[0] == errors[1] and "must evaluate to a boolean or null" in errors[0]
    finally:
        db.close()


def drop_timing(stats):
    return {k: v for k, v in stats.items() if k not in ("elapsed_us", "effective_at_epoch")}


def rows_or_error(db, request, cap=None):
    """The page's rows and statistics (timing left out) under max_intermediate_bindings = cap
    when given, or the text of the error the query fails with."""
    if cap is not None:
        request["options"] = {"max_intermediate_bindings": cap}
    try:
        page = db.query_graph_rows(request)
    except QuarvelleError as error:
        return str(error)
    return page["rows"], drop_timing(page["stats"])


@pytest.mark.parametrize("test", [
    {"op": ">", "left": {"edge_field": {"alias": "o", "field": "weight"}}, "right": 1.5},
    {"op": "=", "left": {"edge_field": {"alias": "o", "field": "label"}}, "right": "LIKES"},
    {"op": "<", "left": {"edge_field": {"alias": "o", "field": "valid_from"}}, "right": 0},
    {"op": ">", "left": {"edge_field": {"alias": "o", "field": "updated_at"}}, "right": 0},
    {"op": ">=", "left": {"edge_field": {"alias": "o", "field": "weight"}}, "right": 2.0},
    {"op": "=", "left": {"edge_field": {"alias": "o", "field": "weight"}}, "right": 1.0},
    {"op": "<>", "left": {"edge_field": {"alias": "o", "field": "weight"}}, "right": 1.0},
    {"op": "<", "left": {"edge_field": {"alias": "o", "field": "weight"}}, "right": 3},
    {"op": "<", "left": {"edge_field": {"alias": "o", "field": "weight"}}, "right": 2.0},
    {"op": "<=", "left": {"edge_field": {"alias": "o", "field": "weight"}}, "right": 1.0},
], ids=["weight", "label", "none_pass", "update_time", "weight_at_least", "weight_equal", "weight_unequal",
        "weight_below_integer", "weight_below", "weight_at_most"])
@pytest.mark.parametrize("labels", [None, ["KNOWS", "LIKES"]], ids=["any_label", "labels"])
@pytest.mark.parametrize("deleted", [True, False], ids=["tombstone", "no_tombstone"])
def test_optional_where_on_edge_metadata_asked_before_rows_matches_the_row_by_row_filter(tmp_path, test, labels,
                                                                                         deleted):
    """An optional group's WHERE over its edge's metadata is asked of each edge the group's run
    resolves, before its row is made; made to read the group's far node too, it is judged row by
    row over the made rows. Left rows sharing their join node, an edge deleted or none (a view
    without tombstones lets the run walk the adjacency, whose edges carry no update time), an
    edge whose newer version is in the memtable: the same rows (the edges' values too),
    statistics and max_intermediate_bindings failures (the cap counts the group's rows before its
    WHERE), and the same error for a WHERE that is not a boolean."""
    db = Quarvelle.open(str(tmp_path / "db"), edge_uniqueness=False)
    try:
        rng = random.Random(77)
        anchors = [db.upsert_node(["Person"], f"a{i}") for i in range(3)]
        joins = [db.upsert_node(["Person"], f"b{i}") for i in range(4)]
        ends = [db.upsert_node(["Person"], f"y{i}") for i in range(5)]
        for a in anchors:  # six left rows over four join nodes: some share theirs
            for b in rng.sample(joins, 2):
                db.upsert_edge(a, b, "KNOWS")
        # More group edges than the WHERE keeps: the group's rows before it are the widest step.
        group_edges = [db.upsert_edge(b, rng.choice(ends), rng.choice(["KNOWS", "LIKES"]),
                                      weight=rng.choice([1.0, 1.0, 1.0, 2.0]))
                       for b in joins[:3] for _ in range(8)]
        db.flush()
        if deleted:
            db.delete_edge(group_edges[0])
        db.upsert_edge(joins[1], ends[4], "LIKES", weight=3.0)
        db.upsert_edge(joins[2], ends[0], "KNOWS", weight=0.5)
        # Newer versions in the memtable: one still valid (a later update time), one ended.
        db.invalidate_edge(group_edges[1], 2**62)
        db.invalidate_edge(group_edges[9], 1)
        far_node = {"op": ">=", "left": {"node_field": {"alias": "y", "field": "id"}}, "right": 0}

        def ask(where, cap=None):
            request = {
                "nodes": [person("a", ids=anchors), person("b"), person("y")],
                "pieces": [{"kind": "edge", "from": "a", "to": "b", "alias": "k", "labels": ["KNOWS"]},
                           {"kind": "optional", "where": where, "pieces": [
                               {"kind": "edge", "from": "b", "to": "y", "alias": "o",
                                **({"labels": labels} if labels else {})}]}],
                "return": [{"expr": {"binding": x}, "alias": x} for x in ("a", "b", "y", "k", "o")] +
                          [{"expr": {"edge_field": {"alias": "o", "field": f}}, "alias": f}
                           for f in ("updated_at", "weight", "label", "valid_to")]}
            return rows_or_error(db, request, cap)

        def row_by_row(where):
            return {"case": {"branches": [{"when": far_node, "then": where}], "else": None}}

        asked = ask(test)
        assert asked == ask(row_by_row(test))
        peak = asked[1]["intermediate_bindings_peak"]
        assert "exceeded configured cap" in ask(test, peak - 1)
        for cap in range(1, peak + 1):
            assert ask(test, cap) == ask(row_by_row(test), cap), cap
        not_boolean = {"edge_field": {"alias": "o", "field": test["left"]["edge_field"]["field"]}}
        failure = ask(not_boolean)
        assert failure == ask(row_by_row(not_boolean)) and "must evaluate to a boolean or null" in failure
    finally:
        db.close()


OPTIONAL_EDGE_WHERES = {
    "weight": {"op": ">", "left": {"edge_field": {"alias": "o", "field": "weight"}}, "right": 0.8},
    "label": {"op": "=", "left": {"edge_field": {"alias": "o", "field": "label"}}, "right": "S"},
    "window": {"op": "and",
               "left": {"op": "<", "left": {"edge_field": {"alias": "o", "field": "valid_to"}}, "right": 2**62},
               "right": {"op": ">=", "left": {"edge_field": {"alias": "o", "field": "weight"}}, "right": 0.0}},
    "not_boolean": {"edge_field": {"alias": "o", "field": "weight"}},
    "far_node": {"op": ">", "left": {"property": {"alias": "y", "key": "x"}}, "right": 1},
    "edge_and_far_node": {"op": "or",
                          "left": {"op": ">", "left": {"edge_field": {"alias": "o", "field": "weight"}}, "right": 1.5},
                          "right": {"op": "=", "left": {"property": {"alias": "y", "key": "s"}}, "right": "red"}},
}


@pytest.mark.parametrize("where", sorted(OPTIONAL_EDGE_WHERES))
@pytest.mark.parametrize("seed", range(6))
def test_optional_edge_where_on_random_multigraphs_matches_the_row_by_row_filter(tmp_path, seed, where):
    """An optional group of one edge piece from its left rows' node, on random multigraphs
    (self-loops, parallel edges, left rows sharing their join node, deleted nodes and edges or
    newer versions, a prune policy, validity windows, segments and memtable): its rows,
    statistics and every max_intermediate_bindings failure up to the peak are those of the same
    group whose WHERE, made to read the far node too, is judged row by row over made rows."""
    rng = random.Random(seed)
    db = Quarvelle.open(str(tmp_path / "db"), edge_uniqueness=False)
    try:
        graph = RandomGraph(db, seed, ("memtable", "segments", "both")[seed % 3], nodes=16, edges=80,
                            weighted=True, deletions=seed % 2 == 0)
        if seed % 4 == 1:
            graph.add_prune_policy("light_b", "B", 0.5)
        test = OPTIONAL_EDGE_WHERES[where]
        far_node = {"op": ">=", "left": {"node_field": {"alias": "y", "field": "id"}}, "right": 0}
        row_by_row = {"case": {"branches": [{"when": far_node, "then": test}], "else": None}}
        # Anchors a deleted node may be among: its rows are none.
        anchors = sorted(rng.sample(range(1, max(graph.model.nodes) + 1), 6))
        for direction, labels, epoch in ((d, ls, e) for d in ("outgoing", "incoming", "both")
                                         for ls in (["R"], ["R", "S"])
                                         for e in (EPOCHS[0], 10**12)):
            def ask(w, cap=None):
                request = {
                    "nodes": [{"alias": "u", "ids": anchors}, {"alias": "x"}, {"alias": "y"}],
                    "pieces": [{"kind": "edge", "from": "u", "to": "x", "alias": "k"},
                               {"kind": "optional", "where": w, "pieces": [
                                   {"kind": "edge", "from": "x", "to": "y", "alias": "o", "direction": direction,
                                    "labels": labels}]}],
                    "return": [{"expr": {"binding": a}, "alias": a} for a in ("u", "x", "y", "k", "o")] +
                              [{"expr": {"edge_field": {"alias": "o", "field": f}}, "alias": f}
                               for f in ("weight", "label", "valid_to")],
                    "at_epoch": epoch}
                return rows_or_error(db, request, cap)

            asked = ask(test)
            assert asked == ask(row_by_row), (direction, labels, epoch)
            if isinstance(asked, str):
                assert "must evaluate to a boolean or null" in asked
                continue
            for cap in range(1, asked[1]["intermediate_bindings_peak"] + 1):
                assert ask(test, cap) == ask(row_by_row, cap), (direction, labels, epoch, cap)
    finally:
        db.close()


@pytest.mark.parametrize("deletions", [True, False], ids=["tombstones", "no_tombstones"])
def test_optional_edge_fields_after_an_edge_where_are_the_stored_ones(tmp_path, deletions):
    """The fields a page returns of the edges an optional group's edge WHERE kept (the group
    leaves their values in the rows, and the page's load of the same fields keeps them) and of
    the edges before the group (loaded by the page) are those a read of each edge gives."""
    db = Quarvelle.open(str(tmp_path / "db"), edge_uniqueness=False)
    try:
        graph = RandomGraph(db, 11, "both", nodes=16, edges=80, weighted=True, deletions=deletions)
        fields = ("weight", "label", "valid_from", "valid_to", "updated_at")
        page = db.query_graph_rows({
            "nodes": [{"alias": "u", "ids": sorted(graph.model.nodes)[:6]}, {"alias": "x"}, {"alias": "y"}],
            "pieces": [{"kind": "edge", "from": "u", "to": "x", "alias": "k"},
                       {"kind": "optional", "where": OPTIONAL_EDGE_WHERES["weight"], "pieces": [
                           {"kind": "edge", "from": "x", "to": "y", "alias": "o", "labels": ["R", "S"]}]}],
            "return": [{"expr": {"binding": a}, "alias": a} for a in ("k", "o")] +
                      [{"expr": {"edge_field": {"alias": a, "field": f}}, "alias": f"{a}_{f}"}
                       for a in ("k", "o") for f in fields],
            "output": {"compact_rows": True}})
        assert any(row[1] is not None for row in page["rows"]) and any(row[1] is None for row in page["rows"])
        for row in page["rows"]:
            for at, edge_id in enumerate(row[:2]):
                got = row[2 + at * len(fields):2 + (at + 1) * len(fields)]
                if edge_id is None:
                    assert got == [None] * len(fields)
                    continue
                stored = db.get_edge(edge_id)
                assert got == [getattr(stored, f) for f in fields], edge_id
    finally:
        db.close()


# --- against the brute-force matcher ---------------------------------------------------------

def visible_edges(model, epoch, labels):
    return [e for e in sorted(model.edges) if model.edge_visible(e, epoch)
            and (not labels or model.edges[e]["label"] in labels)]


def walks(model, epoch, piece, start):
    """Edge-simple walks of min..max hops from start in the piece's direction, as (nodes, edges)."""
    edges = visible_edges(model, epoch, piece.get("labels"))
    out = []

    def grow(nodes, used):
        if len(used) >= piece["min_hops"]:
            out.append((tuple(nodes), tuple(used)))
        if len(used) == piece["max_hops"]:
            return
        for e in edges:
            if e in used:
                continue
            for a, b in _orientations(model.edges[e], piece.get("direction", "outgoing")):
                if a == nodes[-1]:
                    grow(nodes + [b], used + [e])

    grow([start], [])
    return out


def evaluate_ext(expr, b):
    """The oracle's evaluation, with path fields and null optional aliases."""
    if isinstance(expr, dict):
        if "path_field" in expr:
            nodes, edges = b.paths[expr["path_field"]["alias"]]
            return {"length": len(edges), "node_ids": list(nodes), "edge_ids": list(edges)}[
                expr["path_field"]["field"]]
        for key in ("property", "node_field", "edge_field"):
            if key in expr:
                alias = expr[key]["alias"]
                if b.nodes.get(alias, 0) is None or b.edges.get(alias, 0) is None:
                    return None
        if "op" in expr and expr["op"] != "not":
            left = evaluate_ext(expr["left"], b)
            if expr["op"] in ("and", "or"):
                right = evaluate_ext(expr["right"], b)
                decisive = expr["op"] == "or"
                if left is decisive or right is decisive:
                    return decisive
                return None if left is None or right is None else not decisive
            right = evaluate_ext(expr["right"], b)
            if left is None or right is None:
                return None
            if expr["op"] == "in":
                return left in right
            return evaluate({"op": expr["op"], "left": left, "right": right}, b)
        if expr.get("op") == "not":
            v = evaluate_ext(expr["expr"], b)
            return None if v is None else not v
    return evaluate(expr, b)


class Binding:
    def __init__(self, model, nodes, edges, paths):
        self.model, self.nodes, self.edges, self.paths = model, nodes, edges, paths


def match_bindings(model, request, epoch):
    patterns = {n["alias"]: n for n in request["nodes"]}
    out = []

    def node_ok(alias, node_id):
        return _node_ok(model, patterns[alias], node_id)

    def bind(nodes, alias, node_id):
        if alias in nodes:
            return nodes if nodes[alias] == node_id else None
        return {**nodes, alias: node_id} if node_ok(alias, node_id) else None

    def extend(i, nodes, edges, paths):
        if i == len(request["pieces"]):
            out.append(Binding(model, nodes, edges, paths))
            return
        piece = request["pieces"][i]
        if piece["kind"] == "edge":
            for e in visible_edges(model, epoch, piece.get("labels")):
                for a, b in _orientations(model.edges[e], piece.get("direction", "outgoing")):
                    n1 = bind(nodes, piece["from"], a)
                    n2 = n1 and bind(n1, piece["to"], b)
                    if n2:
                        extend(i + 1, n2, {**edges, piece["alias"]: e}, paths)
        elif piece["kind"] == "variable_length":
            starts = [nodes[piece["from"]]] if piece["from"] in nodes else [
                n for n in sorted(model.nodes) if node_ok(piece["from"], n)]
            for s in starts:
                n1 = bind(nodes, piece["from"], s)
                for walk_nodes, walk_edges in (walks(model, epoch, piece, s) if n1 else []):
                    n2 = bind(n1, piece["to"], walk_nodes[-1])
                    if n2:
                        extend(i + 1, n2, edges, {**paths, piece["path_alias"]: (walk_nodes, walk_edges)})
        else:
            matches = []
            inner_out = []

            def collect(j, n, e):
                if j == len(piece["pieces"]):
                    inner_out.append((n, e))
                    return
                p = piece["pieces"][j]
                for edge_id in visible_edges(model, epoch, p.get("labels")):
                    for a, b in _orientations(model.edges[edge_id], p.get("direction", "outgoing")):
                        n1 = bind(n, p["from"], a)
                        n2 = n1 and bind(n1, p["to"], b)
                        if n2:
                            collect(j + 1, n2, {**e, p["alias"]: edge_id})

            collect(0, nodes, edges)
            for n, e in inner_out:
                if "where" not in piece or evaluate_ext(piece["where"], Binding(model, n, e, paths)) is True:
                    matches.append((n, e))
            if not matches:
                nulls_n = {a: None for a in piece["introduces"]["nodes"]}
                nulls_e = {a: None for a in piece["introduces"]["edges"]}
                extend(i + 1, {**nodes, **nulls_n}, {**edges, **nulls_e}, paths)
            for n, e in matches:
                extend(i + 1, n, e, paths)

    extend(0, {}, {}, {})
    return out


def schema_order(request):
    """Aliases in binding schema order: nodes, required edges, optional edges, paths."""
    nodes = [n["alias"] for n in request["nodes"]]
    edges = [p["alias"] for p in request["pieces"] if p["kind"] == "edge"]
    optional = [a for p in request["pieces"] if p["kind"] == "optional" for a in p["introduces"]["edges"]]
    paths = [p["path_alias"] for p in request["pieces"] if p["kind"] == "variable_length"]
    return nodes, edges + optional, paths


def key_atom(value):
    # Nulls after every value; paths by hop count, node ids, edge ids.
    if value is None:
        return (1,)
    if isinstance(value, tuple):
        return (0, len(value[1]), value[0], value[1])
    return (0, value)


def match_rows(model, request, epoch):
    nodes, edges, paths = schema_order(request)
    rows = []
    for b in match_bindings(model, request, epoch):
        if "where" in request and evaluate_ext(request["where"], b) is not True:
            continue
        order = [evaluate_ext(item["expr"], b) for item in request.get("order_by", [])]
        values = [b.nodes[a] for a in nodes] + [b.edges[a] for a in edges] + [b.paths[a] for a in paths]
        rows.append((order, values))
    directions = [item.get("direction", "asc") for item in request.get("order_by", [])]

    def cmp(x, y):
        for a, b, d in zip(x[0], y[0], directions):
            if a is None or b is None:
                c = (a is None) - (b is None)
            else:
                c = ((a > b) - (a < b)) * (-1 if d == "desc" else 1)
            if c:
                return c
        kx, ky = [key_atom(v) for v in x[1]], [key_atom(v) for v in y[1]]
        return (kx > ky) - (kx < ky)

    rows.sort(key=functools.cmp_to_key(cmp))
    return [tuple(v) for _, v in rows]


def returning_every_binding(request):
    """The request returning its bindings in schema order, and the page's rows as tuples."""
    nodes, edges, paths = schema_order(request)
    columns = nodes + edges + paths
    request = dict(request, pieces=[{k: v for k, v in p.items() if k != "introduces"} for p in request["pieces"]],
                   **{"return": [{"expr": {"binding": c}, "alias": c} for c in columns]})

    def rows_of(page):
        return [tuple((tuple(r[c]["node_ids"]), tuple(r[c]["edge_ids"])) if c in paths and r[c] is not None else r[c]
                      for c in columns) for r in page["rows"]]
    return request, rows_of


def read_all_pages(db, request, page_limit, skip):
    request, rows_of = returning_every_binding(request)
    rows, cursor = [], None
    while True:
        page_request = dict(request, limit=page_limit)
        if cursor is None:
            page_request["skip"] = skip
        else:
            page_request["cursor"] = cursor
        page = db.query_graph_rows(page_request)
        rows += rows_of(page)
        cursor = page["next_cursor"]
        if cursor is None:
            return rows
        assert page["rows"], "a cursor after an empty page"


def random_where(rng, request):
    nodes = [n["alias"] for n in request["nodes"]]
    paths = [p["path_alias"] for p in request["pieces"] if p["kind"] == "variable_length"]
    choices = [lambda: {"op": rng.choice(["<", ">=", "<>"]),
                        "left": {"property": {"alias": rng.choice(nodes), "key": "x"}}, "right": rng.randint(-2, 4)}]
    if paths:
        choices += [
            lambda: {"op": rng.choice(["<=", ">", "="]), "left": {"path_field": {"alias": paths[0], "field": "length"}},
                     "right": rng.randint(0, 3)},
            lambda: {"op": "in", "left": {"node_field": {"alias": rng.choice(nodes), "field": "id"}},
                     "right": {"path_field": {"alias": paths[0], "field": "node_ids"}}}]
    expr = rng.choice(choices)()
    if rng.random() < 0.3:
        expr = {"op": rng.choice(["and", "or"]), "left": expr, "right": rng.choice(choices)()}
    return expr


def random_request(rng, graph):
    shape = rng.choice(["vlp", "optional", "both"])
    # Node aliases are driven by the pieces that bind them: an optional group needs a fixed edge
    # or a variable-length piece before it.
    k = 2 if shape == "optional" else rng.randint(1, 2)
    nodes = [{"alias": f"n{i}"} for i in range(k)]
    for n in nodes:
        if rng.random() < 0.5:
            n["label_filter"] = {"labels": [rng.choice(NODE_LABELS)]}
    if rng.random() < 0.5:
        nodes[0]["ids"] = sorted(rng.sample(sorted(graph.model.nodes), 3))
    pieces = []
    if k == 2:
        pieces.append({"kind": "edge", "from": "n0", "to": "n1", "alias": "e0",
                       "direction": rng.choice(["outgoing", "incoming", "both"])})
    bound = [n["alias"] for n in nodes]
    if shape in ("vlp", "both"):
        to = rng.choice(bound) if rng.random() < 0.3 else "v"
        if to == "v":
            nodes.append({"alias": "v"} if rng.random() < 0.5 else
                         {"alias": "v", "label_filter": {"labels": [rng.choice(NODE_LABELS)]}})
        lo = rng.choice([0, 1, 1, 2])
        vlp = {"kind": "variable_length", "from": rng.choice(bound), "to": to, "path_alias": "p",
               "direction": rng.choice(["outgoing", "incoming", "both"]), "min_hops": lo,
               "max_hops": lo + rng.choice([0, 1, 2])}
        if rng.random() < 0.5:
            vlp["labels"] = [rng.choice(EDGE_LABELS)]
        pieces.append(vlp)
        bound.append(to)
    if shape in ("optional", "both"):
        nodes.append({"alias": "m"} if rng.random() < 0.5 else
                     {"alias": "m", "label_filter": {"labels": [rng.choice(NODE_LABELS)]}})
        edge = {"kind": "edge", "from": rng.choice(sorted(set(bound))), "to": "m", "alias": "o",
                "direction": rng.choice(["outgoing", "incoming", "both"])}
        if rng.random() < 0.5:
            edge["labels"] = [rng.choice(EDGE_LABELS)]
        group = {"kind": "optional", "pieces": [edge], "introduces": {"nodes": ["m"], "edges": ["o"]}}
        if rng.random() < 0.4:
            group["where"] = {"op": rng.choice(["<", ">="]), "left": {"property": {"alias": "m", "key": "x"}},
                              "right": rng.randint(-1, 4)}
        pieces.append(group)
    request = {"nodes": nodes, "pieces": pieces, "at_epoch": rng.choice([500, EPOCHS[0], 1500, EPOCHS[2], 10**12]),
               "options": {"allow_full_scan": True}}
    if rng.random() < 0.5:
        request["where"] = random_where(rng, request)
    if rng.random() < 0.4:
        request["order_by"] = [{"expr": {"property": {"alias": rng.choice([n["alias"] for n in nodes]), "key": "x"}},
                                "direction": rng.choice(["asc", "desc"])}]
    return request


@pytest.mark.parametrize("layout", ["memtable", "segments", "both"])
def test_pages_match_brute_force(tmp_path, layout):
    db = Quarvelle.open(str(tmp_path / "db"), edge_uniqueness=False)
    try:
        graph = RandomGraph(db, 23, layout, nodes=14, edges=34)
        if layout == "both":
            graph.add_prune_policy("light_b", "B", 0.5)
        rng = random.Random(4242 + len(layout))
        for _ in range(60):
            request = random_request(rng, graph)
            expected = match_rows(graph.model, request, request["at_epoch"])
            skip = rng.choice([0, 0, 2])
            rows = read_all_pages(db, request, rng.randint(1, 9), skip)
            assert rows == expected[skip:], request
    finally:
        db.close()


def edge_field_where(rng, graph):
    """A WHERE over the optional edge's metadata only: its label, an endpoint or its id."""
    field = rng.choice(["label", "from", "to", "id"])
    if field == "label":
        return {"op": "=", "left": {"edge_field": {"alias": "o", "field": "label"}},
                "right": rng.choice(EDGE_LABELS)}
    pool = sorted(graph.model.nodes) if field in ("from", "to") else sorted(graph.model.edges)
    return {"op": rng.choice(["<", ">="]), "left": {"edge_field": {"alias": "o", "field": field}},
            "right": rng.choice(pool)}


@pytest.mark.parametrize("layout", ["memtable", "segments", "both"])
def test_optional_where_on_edge_metadata_matches_brute_force(tmp_path, layout):
    """An optional group's WHERE that reads only its edge's metadata, which the group's own run
    already resolved: the same rows as the brute-force matcher, in every layout."""
    db = Quarvelle.open(str(tmp_path / "db"), edge_uniqueness=False)
    try:
        graph = RandomGraph(db, 31, layout, nodes=14, edges=34)
        rng = random.Random(5151 + len(layout))
        checked = 0
        while checked < 30:
            request = random_request(rng, graph)
            groups = [p for p in request["pieces"] if p["kind"] == "optional"]
            if not groups:
                continue
            groups[0]["where"] = edge_field_where(rng, graph)
            expected = match_rows(graph.model, request, request["at_epoch"])
            rows = read_all_pages(db, request, rng.randint(1, 9), 0)
            assert rows == expected, request
            checked += 1
    finally:
        db.close()


def path_request(rng, graph):
    """A variable-length piece from one start, a few starts or every node, as the only step."""
    start = {"alias": "a"}
    shape = rng.random()
    if shape < 0.5:
        start["ids"] = [rng.choice(sorted(graph.model.nodes))]
    elif shape < 0.75:
        start["label_filter"] = {"labels": [rng.choice(NODE_LABELS)]}
    end = {"alias": "b"}
    if rng.random() < 0.3:
        end["label_filter"] = {"labels": [rng.choice(NODE_LABELS)]}
    lo = rng.choice([0, 1, 1, 2])
    piece = {"kind": "variable_length", "from": "a", "to": "b", "path_alias": "p",
             "direction": rng.choice(["outgoing", "incoming", "both"]), "min_hops": lo,
             "max_hops": max(lo + rng.choice([0, 1, 2]), 1)}
    if rng.random() < 0.4:
        piece["labels"] = [rng.choice(EDGE_LABELS)]
    return {"nodes": [start, end], "pieces": [piece], "at_epoch": rng.choice([EPOCHS[0], 10**12]),
            "options": {"allow_full_scan": True}}


def outcome(db, request):
    try:
        page = db.query_graph_rows(request)
    except QuarvelleError as e:
        return str(e)
    stats = {k: v for k, v in page["stats"].items() if k != "elapsed_us"}
    return page["rows"], stats, page["next_cursor"] is None


@pytest.mark.parametrize("layout", ["memtable", "both"])
def test_first_pages_of_many_paths_match_the_recorded_run(tmp_path, layout):
    # A first page without WHERE or ORDER BY may leave paths it cannot hold unmade; a recorded
    # run makes every row. Both give the same rows, statistics and cap failures, with the limit
    # and the caps at and around the number of paths, on multigraphs with loops and parallel edges.
    db = Quarvelle.open(str(tmp_path / "db"), edge_uniqueness=False)
    try:
        graph = RandomGraph(db, 61, layout, nodes=8, edges=22)
        rng = random.Random(616)
        for _ in range(25):
            request, rows_of = returning_every_binding(path_request(rng, graph))
            expected = match_rows(graph.model, request, request["at_epoch"])
            n = len(expected)
            for limit, skip in sorted({(max(1, x), s) for x in (1, 2, n // 2, n - 1, n, n + 1) for s in (0, 2)}):
                page = dict(request, limit=limit, skip=skip)
                got = outcome(db, page)
                assert not isinstance(got, str), (got, page)
                assert rows_of({"rows": got[0]}) == expected[skip:skip + limit], page
                assert got == outcome(db, dict(page, options=dict(page["options"], include_plan=True))), page
            for cap in ("max_intermediate_bindings", "max_order_materialization"):
                for value in {max(1, n - 1), max(1, n), n + 1}:
                    page = dict(request, limit=2, options=dict(request["options"], **{cap: value}))
                    recorded = dict(page, options=dict(page["options"], include_plan=True))
                    assert outcome(db, page) == outcome(db, recorded), page
    finally:
        db.close()


# Filters every edge passes. Either takes a hop of a search from the walk of its frontier's
# adjacency entries to the incident-edge scan. A fixed edge step also plans its edge source from
# its filter, and a weight range may be planned to the weight index, whose candidates count against
# max_frontier where a full edge scan counts the visible edges it ran (see
# test_unanchored_one_hop_step_counts_what_its_planned_source_holds); a filter on a property no
# index holds leaves that plan as it is.
PASSING_WEIGHT = {"weight": {"gte": 0}}
PASSING_UNINDEXED = {"or": [{"property": "w", "exists": True}, {"property": "w", "missing": True}]}


@pytest.mark.parametrize("pruned", [False, True], ids=["unpruned", "pruned"])
@pytest.mark.parametrize("layout", ["memtable", "segments", "both"])
def test_hops_walked_match_the_incident_edge_scan(tmp_path, layout, pruned):
    # Without an edge filter a hop walks its frontier's adjacency entries; a filter every edge
    # passes takes the incident-edge scan and resolves the ids it lists. Both give the same rows
    # and statistics, and fail alike with max_frontier at and one below the walk's peak. A piece
    # of exactly one hop runs as a fixed edge step: it is compared alone (its rows bind neither
    # end, so a candidate source gives its edges), after an edge that binds its start (walked or
    # scanned from there), and searched with one hop more.
    db = Quarvelle.open(str(tmp_path / "db"), edge_uniqueness=False)
    try:
        graph = RandomGraph(db, 71, layout, nodes=10, edges=26, deletions=False)
        if pruned:
            graph.add_prune_policy("light_b", "B", 0.5)
        rng = random.Random(717)
        for _ in range(25):
            request = path_request(rng, graph)
            piece = request["pieces"][0]
            cases = [(request, PASSING_WEIGHT)]
            if piece["min_hops"] == piece["max_hops"] == 1:
                led = dict(request, nodes=[{"alias": "s"}, *request["nodes"]],
                           pieces=[{"kind": "edge", "from": "s", "to": "a"}, piece])
                cases = [(dict(request, pieces=[dict(piece, max_hops=2)]), PASSING_WEIGHT),
                         (request, PASSING_UNINDEXED), (led, PASSING_UNINDEXED)]
            for walking, passing in cases:
                # The edge leading to the piece keeps its own road.
                scanning = dict(walking, pieces=[dict(p, filter=passing) if p["kind"] == "variable_length" else p
                                                 for p in walking["pieces"]])
                walked = outcome(db, walking)
                assert walked == outcome(db, scanning), walking
                if isinstance(walked, str):
                    continue
                for value in {max(1, walked[1]["frontier_peak"] - 1), walked[1]["frontier_peak"]}:
                    capped = {"options": dict(walking["options"], max_frontier=value)}
                    assert outcome(db, {**walking, **capped}) == outcome(db, {**scanning, **capped}), (walking, value)
    finally:
        db.close()


@pytest.mark.parametrize("road", ["one_hop_piece", "edge_piece", "pipeline_match"])
def test_unanchored_one_hop_step_counts_what_its_planned_source_holds(tmp_path, road):
    # Rows that bind neither end of a one-hop step take its edges from the source the edge planner
    # picks. A full edge scan whose estimate fits max_frontier runs as a query, which drops the
    # edges of a pruned node before they are counted; the weight index that a weight range is
    # planned to lists candidates, and max_frontier counts them before any record is read,
    # those of the pruned node among them. The rows are the same, the peaks and caps are not.
    db = Quarvelle.open(str(tmp_path / "db"))
    try:
        hidden = db.upsert_node(["B"], "hidden", weight=0.5)
        x, y = db.upsert_node(["A"], "x"), db.upsert_node(["A"], "y")
        visible = db.upsert_edge(x, y, "R")
        db.upsert_edge(hidden, x, "R")
        db.upsert_edge(y, hidden, "R")
        db.flush()
        db.set_prune_policy("light_b", label="B", max_weight=0.5)
        nodes = [{"alias": "a"}, {"alias": "b"}]
        piece = {"kind": "variable_length", "from": "a", "to": "b", "min_hops": 1, "max_hops": 1}
        rows = [{"a": x, "b": y}]
        refusal = "graph row max_frontier exceeded configured cap 2; path=variable_length_piece_0; piece_index=0"
        if road == "edge_piece":
            piece = {"kind": "edge", "from": "a", "to": "b", "alias": "e"}
            rows = [{"a": x, "b": y, "e": visible}]
            refusal = ("graph row max_frontier exceeded configured cap 2; source=EdgeCandidateSource "
                       "edge=alias:e planned_source=EdgeWeightIndex")

        def run(weight_range, cap):
            """The rows and frontier_peak (a pipeline reports none), or the error text."""
            options = {"allow_full_scan": True, "max_frontier": cap}
            pieces = [dict(piece, filter={"weight": {"gte": 0}}) if weight_range else piece]
            try:
                if road != "pipeline_match":
                    page = db.query_graph_rows({"nodes": nodes, "pieces": pieces, "options": options})
                    return page["rows"], page["stats"]["frontier_peak"]
                page = db.query_graph_pipeline({
                    "stages": [{"kind": "match", "nodes": nodes, "pieces": pieces},
                               {"kind": "return", "items": [{"expr": {"binding": "a"}}, {"expr": {"binding": "b"}}]}],
                    "options": options})
                return page["rows"], None
            except QuarvelleError as e:
                return str(e)

        peak = lambda value: None if road == "pipeline_match" else value
        assert run(False, 65536) == run(False, 1) == (rows, peak(1))
        assert run(True, 3) == (rows, peak(3))
        assert run(True, 2) == "invalid operation: " + refusal
    finally:
        db.close()
