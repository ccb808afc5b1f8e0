"""query_graph_pipeline against a plain Python evaluation (pipeline_oracle) over random
multigraphs: pipelines of one to three Match stages with WITH stages between them and a final
RETURN, with computed items, WHERE, grouping, every aggregate, DISTINCT, ORDER BY, SKIP and LIMIT,
CALL subqueries, EXISTS predicates and optional-match candidate filters (with the subquery
invocations and cache hits the engine reports); every page sequence concatenates to the unpaged
result, and the graph-row-backed and native roads agree on the pipelines both accept."""

import functools
import itertools
import random
import time

import pytest

try:
    import networkx as nx
except ImportError:      # the shortest-path comparisons skip without it
    nx = None

from quarvelle import Quarvelle, QuarvelleError

from graph_row_oracle import EDGE_LABELS, EPOCHS, NODE_LABELS, RandomGraph, assert_pages_match_fresh
from pipeline_oracle import compare_values, read_pipeline_pages, run_pipeline, subquery_counts

OPTIONS = {"allow_full_scan": True}


def prop(alias, key):
    return {"property": {"alias": alias, "key": key}}


class Gen:
    """A random pipeline, tracking the aliases each stage leaves in scope."""

    def __init__(self, rng):
        self.rng = rng
        self.nodes = []       # node aliases in scope (those of an optional Match may be null)
        self.edges = []
        self.scalars = []     # int-valued scalar aliases in scope
        self.count = 0

    def fresh(self, prefix):
        self.count += 1
        return f"{prefix}{self.count}"

    def node_pattern(self, alias):
        p = {"alias": alias}
        if self.rng.random() < 0.5:
            p["label_filter"] = {"labels": [self.rng.choice(NODE_LABELS)]}
        return p

    def match(self, first):
        rng = self.rng
        stage = {"kind": "match", "nodes": [], "pieces": []}
        optional = not first and rng.random() < 0.25
        if first:
            start = self.fresh("n")
            stage["nodes"].append(self.node_pattern(start))
        else:
            start = rng.choice(self.nodes)
        new_nodes, new_edges = [start] if first else [], []
        if not first or rng.random() < 0.8:
            end = self.fresh("n")
            edge = self.fresh("e")
            stage["nodes"].append(self.node_pattern(end))
            piece = {"kind": "edge", "from": start, "to": end, "alias": edge,
                     "direction": rng.choice(["outgoing", "outgoing", "incoming", "both"])}
            if rng.random() < 0.5:
                piece["labels"] = [rng.choice(EDGE_LABELS)]
            stage["pieces"].append(piece)
            new_nodes.append(end)
            new_edges.append(edge)
        if rng.random() < 0.4:
            alias = rng.choice(new_nodes)
            stage["where"] = {"op": rng.choice([">", "<=", "<>"]), "left": prop(alias, "x"),
                              "right": rng.randint(-2, 3)}
        if optional:
            # Its new aliases may be null: later stages read and extend from them all the same.
            stage["optional"] = True
            if new_nodes and rng.random() < 0.5:
                # A WHERE of the optional pattern itself: it picks matches, never removes the row.
                if rng.random() < 0.5:
                    stage["optional_candidate_where"] = {"op": "<", "left": prop(new_nodes[-1], "x"),
                                                         "right": rng.randint(-1, 3)}
                else:
                    stage["optional_candidate_where"] = self.exists_expr(self.nodes + new_nodes)
        self.nodes += new_nodes
        self.edges += new_edges
        return stage

    def inner_match(self, start, imported):
        """A subquery's Match of one edge from `start` (imported, or its own first node) to a fresh node."""
        rng = self.rng
        end, edge = self.fresh("m"), self.fresh("f")
        piece = {"kind": "edge", "from": start, "to": end, "alias": edge,
                 "direction": rng.choice(["outgoing", "incoming", "both"])}
        if rng.random() < 0.5:
            piece["labels"] = [rng.choice(EDGE_LABELS)]
        first = self.node_pattern(start) if not imported or rng.random() < 0.3 else {"alias": start}
        stage = {"kind": "match", "nodes": [first, self.node_pattern(end)], "pieces": [piece]}
        if rng.random() < 0.25:
            stage["where"] = {"op": ">", "left": prop(end, "x"), "right": rng.randint(-1, 2)}
        return stage, end, edge

    def exists_expr(self, scope):
        """EXISTS over one node alias of `scope` (or uncorrelated), in the shapes that take the
        one-row probe (plain Match and pass-through RETURN) and those that run the inner pipeline."""
        rng = self.rng
        imported = rng.random() < 0.85
        start = rng.choice(scope) if imported else self.fresh("u")
        match, end, edge = self.inner_match(start, imported)
        ret = {"kind": "return", "items": [{"expr": {"binding": end}}]}
        shape = rng.random()
        if shape < 0.1:
            ret["limit"] = 0
        elif shape < 0.2:
            ret["distinct"] = True
        elif shape < 0.3:
            ret["items"] = [{"expr": {"aggregate": {"function": "count"}}, "as": self.fresh("k")}]
        elif shape < 0.4:
            ret["items"] = [{"expr": prop(end, "x"), "as": "px"}]
            ret["where"] = {"op": "<>", "left": {"binding": "px"}, "right": 1}
        e = {"exists": {"query": {"stages": [match, ret]}, "import_aliases": [start] if imported else []}}
        return {"op": "not", "expr": e} if rng.random() < 0.3 else e

    def call_stage(self):
        rng = self.rng
        imported = rng.random() < 0.8
        start = rng.choice(self.nodes) if imported else self.fresh("u")
        match, end, edge = self.inner_match(start, imported)
        if rng.random() < 0.4:
            name = self.fresh("k")
            ret = {"kind": "return", "items": [{"expr": {"aggregate": {"function": "count"}}, "as": name}]}
            self.scalars.append(name)
        else:
            ret = {"kind": "return", "items": [{"expr": {"binding": end}}, {"expr": {"binding": edge}}]}
            if rng.random() < 0.3:
                ret["order_by"] = [{"expr": prop(end, "x"), "direction": "desc"},
                                   {"expr": {"binding": end}}, {"expr": {"binding": edge}}]
                ret["limit"] = rng.randint(1, 3)
            self.nodes.append(end)
            self.edges.append(edge)
        return {"kind": "call", "query": {"stages": [match, ret]}, "import_aliases": [start] if imported else []}

    def int_expr(self):
        rng = self.rng
        choice = rng.random()
        if choice < 0.35 and self.edges:
            return prop(rng.choice(self.edges), "w")
        if choice < 0.5 and self.scalars:
            return {"binding": rng.choice(self.scalars)}
        x = prop(rng.choice(self.nodes), "x")
        if choice < 0.75:
            return x
        return {"op": rng.choice(["+", "*", "-"]), "left": x, "right": rng.randint(1, 3)}

    def total_order(self, names, lists=()):
        return [{"expr": {"binding": n}, "direction": self.rng.choice(["asc", "desc"])}
                for n in names if n not in lists]

    def with_stage(self):
        rng = self.rng
        keep = rng.sample(self.nodes, rng.randint(1, len(self.nodes)))
        items = [{"expr": {"binding": n}} for n in keep]
        stage = {"kind": "with", "items": items}
        scalars = []
        if rng.random() < 0.5:
            # Group by the kept nodes and count what each stands for.
            name = self.fresh("c")
            items.append({"expr": {"aggregate": {"function": "count"}}, "as": name})
            scalars.append(name)
        elif rng.random() < 0.7:
            name = self.fresh("v")
            items.append({"expr": self.int_expr(), "as": name})
            scalars.append(name)
        if scalars and rng.random() < 0.4:
            stage["where"] = {"op": ">=", "left": {"binding": scalars[0]}, "right": rng.randint(0, 2)}
        if rng.random() < 0.3:
            exists = self.exists_expr(keep)
            stage["where"] = {"op": rng.choice(["and", "or"]), "left": stage["where"], "right": exists} \
                if "where" in stage else exists
        if rng.random() < 0.3:
            stage["distinct"] = True
        if rng.random() < 0.3:
            stage["order_by"] = self.total_order(keep + scalars)
            stage["limit"] = rng.randint(1, 8)
            if rng.random() < 0.5:
                stage["skip"] = rng.randint(0, 3)
        self.nodes, self.edges, self.scalars = keep, [], scalars
        return stage

    def return_stage(self):
        rng = self.rng
        stage = {"kind": "return"}
        names, lists, ints = [], set(), []
        if rng.random() < 0.55:
            keys = rng.sample(self.nodes, rng.randint(0, min(2, len(self.nodes))))
            items = [{"expr": {"binding": n}} for n in keys]
            names += keys
            if rng.random() < 0.4:
                name = self.fresh("s")
                items.append({"expr": prop(rng.choice(self.nodes), "s"), "as": name})
                names.append(name)
            for _ in range(rng.randint(1, 3)):
                fn = rng.choice(["count", "count", "sum", "avg", "min", "max", "collect"])
                name = self.fresh("a")
                agg = {"function": fn}
                if fn != "count" or rng.random() < 0.6:
                    agg["arg"] = (prop(rng.choice(self.nodes), "s") if fn in ("min", "max", "collect", "count")
                                  and rng.random() < 0.3 else self.int_expr())
                if "arg" in agg and rng.random() < 0.3:
                    agg["distinct"] = True
                items.append({"expr": {"aggregate": agg}, "as": name})
                names.append(name)
                if fn == "count" or (fn != "collect" and "property" not in agg["arg"]) or \
                        agg["arg"].get("property", {}).get("key") != "s":
                    if fn != "collect":
                        ints.append(name)
                if fn == "collect":
                    lists.add(name)
        else:
            keep = rng.sample(self.nodes + self.edges, rng.randint(1, min(3, len(self.nodes + self.edges))))
            items = [{"expr": {"binding": n}} for n in keep]
            names += keep
            for _ in range(rng.randint(0, 2)):
                name = self.fresh("v")
                items.append({"expr": self.int_expr(), "as": name})
                names.append(name)
                ints.append(name)
            if rng.random() < 0.3:
                stage["distinct"] = True
        stage["items"] = items
        if rng.random() < 0.3:
            if ints:
                stage["where"] = {"op": "<>", "left": {"binding": rng.choice(ints)}, "right": 0}
        total = rng.random() < 0.7
        if total:
            order = self.total_order(names, lists)
            rng.shuffle(order)
            stage["order_by"] = order
            if rng.random() < 0.4:
                stage["limit"] = rng.randint(1, 10)
            if rng.random() < 0.3:
                stage["skip"] = rng.randint(0, 4)
        return stage, names, lists, total


def random_pipeline(rng):
    g = Gen(rng)
    stages = [g.match(first=True)]
    for _ in range(rng.choice([0, 1, 1, 2])):
        if rng.random() < 0.5:
            stages.append(g.with_stage())
        if rng.random() < 0.3:
            stages.append(g.call_stage())
        stages.append(g.match(first=False))
    ret, names, lists, total = g.return_stage()
    stages.append(ret)
    request = {"stages": stages, "at_epoch": rng.choice(EPOCHS), "options": OPTIONS,
               "output": {"compact_rows": False}}
    return request, names, lists, total


def normalise(rows, names, lists):
    """Collected lists in the oracle's order (the engine keeps arrival order)."""
    positions = [i for i, n in enumerate(names) if n in lists]
    if not positions:
        return rows
    key = functools.cmp_to_key(compare_values)
    out = []
    for r in rows:
        r = list(r)
        for i in positions:
            r[i] = sorted(r[i], key=key)
        out.append(tuple(r))
    return out


def multiset(rows):
    return sorted(rows, key=repr)


@pytest.mark.parametrize("layout,seed", [("memtable", 3), ("segments", 5), ("both", 8)])
def test_pipelines_match_the_python_evaluation(tmp_path, layout, seed):
    db = Quarvelle.open(str(tmp_path / "db"), edge_uniqueness=False)
    try:
        graph = RandomGraph(db, seed, layout, nodes=16, edges=40)
        rng = random.Random(seed * 7919)
        for _ in range(80):
            request, names, lists, total = random_pipeline(rng)
            expected, columns = run_pipeline(graph.model, request, request["at_epoch"])
            full = db.query_graph_pipeline(request)
            assert full["columns"] == columns and full["next_cursor"] is None
            # One inner run per distinct correlation key and stage; repeated keys are cache hits.
            invocations, hits = subquery_counts()
            assert (full["stats"]["subquery_invocations"], full["stats"]["subquery_cache_hits"]) == \
                (invocations, hits), request
            got = [tuple(r[c] for c in columns) for r in full["rows"]]
            if total:
                assert normalise(got, names, lists) == expected, request
            else:
                assert multiset(normalise(got, names, lists)) == multiset(expected), request
            skip = rng.choice([0, 0, 1, 3])
            paged, _ = read_pipeline_pages(db, request, rng.randint(1, 6), skip=skip)
            assert paged == got[skip:], request
    finally:
        db.close()


def test_graph_row_backed_and_native_roads_agree(tmp_path):
    db = Quarvelle.open(str(tmp_path / "db"), edge_uniqueness=False)
    try:
        graph = RandomGraph(db, 13, "both", nodes=16, edges=40)
        rng = random.Random(131)
        for _ in range(30):
            g = Gen(rng)
            match = g.match(first=True)
            keep = g.nodes + g.edges
            items = [{"expr": {"binding": n}} for n in keep]
            if rng.random() < 0.5:
                items.append({"expr": prop(rng.choice(g.nodes), "x"), "as": "x"})
            ret = {"kind": "return", "items": items}
            if rng.random() < 0.6:
                ret["order_by"] = [{"expr": prop(rng.choice(g.nodes), "x"),
                                    "direction": rng.choice(["asc", "desc"])}]
            backed = {"stages": [match, ret], "at_epoch": rng.choice(EPOCHS), "options": OPTIONS}
            # A stage-local LIMIT that keeps every row sends the same pipeline down the native road.
            native = dict(backed, stages=[match, dict(ret, limit=100000)])
            a = db.query_graph_pipeline(backed)
            b = db.query_graph_pipeline(native)
            assert a["columns"] == b["columns"]
            assert a["rows"] == b["rows"], backed
            assert a["stats"]["groups"] == 0 and a["stats"]["rows_entered_pipeline"] == 1
            expected, _ = run_pipeline(graph.model, backed, backed["at_epoch"])
            got = [tuple(r[c] for c in a["columns"]) for r in a["rows"]]
            assert multiset(got) == multiset(expected)
            limit = rng.randint(1, 5)
            pa, _ = read_pipeline_pages(db, backed, limit)
            pb, _ = read_pipeline_pages(db, native, limit)
            assert pa == pb == got
    finally:
        db.close()


@pytest.mark.parametrize("flushed", [False, True])
def test_match_over_large_edge_label_source(tmp_path, flushed):
    """A Match of unlabeled nodes over one edge label of 5,000 edges starts from the label's edges;
    more of them than the candidate collector keeps at once is no max_frontier overflow."""
    db = Quarvelle.open(str(tmp_path / "db"))
    try:
        ids = [db.upsert_node(["P"], f"p{i}") for i in range(100)]
        for i in range(5000):
            db.upsert_edge(ids[i % 100], ids[(i // 100 + i + 1) % 100], "KNOWS", props={"i": i})
        if flushed:
            db.flush()
        match = {"kind": "match", "nodes": [{"alias": "a"}, {"alias": "b"}],
                 "pieces": [{"kind": "edge", "from": "a", "to": "b", "alias": "e", "labels": ["KNOWS"]}]}
        count = {"kind": "return", "items": [{"expr": {"aggregate": {"function": "count", "star": True}},
                                              "as": "n"}]}
        request = {"stages": [match, count], "output": {"compact_rows": True},
                   "options": {"allow_full_scan": True, "max_frontier": 5000,
                               "max_intermediate_bindings": 10_000}}
        assert db.query_graph_pipeline(request)["rows"] == [[5000]]
        with pytest.raises(Exception, match="graph row max_frontier exceeded configured cap 4999"):
            db.query_graph_pipeline({**request, "options": {**request["options"], "max_frontier": 4999}})
    finally:
        db.close()


def _anchor_shapes(ids):
    """Pipelines whose page order is led by the first Match stage's anchor (paged anchor by
    anchor), and some that are not (descending, a computed item, an edge scan) as controls."""
    edge = {"kind": "edge", "from": "a", "to": "b", "alias": "e", "direction": "outgoing"}
    match = {"kind": "match", "nodes": [{"alias": "a"}, {"alias": "b"}], "pieces": [edge]}
    by_id = dict(match, nodes=[{"alias": "a", "ids": ids}, {"alias": "b"}])
    labelled = dict(match, nodes=[{"alias": "a", "label_filter": {"labels": ["A"]}}, {"alias": "b"}])
    filtered = dict(by_id, where={"op": ">", "left": prop("b", "x"), "right": 0})
    second = {"kind": "match", "nodes": [{"alias": "c"}],
              "pieces": [{"kind": "edge", "from": "b", "to": "c", "alias": "f", "direction": "both"}]}

    def ret(names, order, distinct=False, desc=False):
        r = {"kind": "return", "items": [{"expr": {"binding": n}} for n in names],
             "order_by": [{"expr": {"binding": n}, "direction": "desc" if desc else "asc"} for n in order]}
        if distinct:
            r["distinct"] = True
        return r

    passing = {"kind": "with", "items": [{"expr": {"binding": n}} for n in ("a", "b", "e")]}
    computed = dict(ret(["a", "b"], ["a"]), items=[{"expr": {"binding": "a"}},
                                                   {"expr": prop("b", "x"), "as": "x"}])
    return {
        "ids-distinct": [by_id, ret(["a", "b"], ["a", "b"], distinct=True)],
        "ids-rows": [by_id, ret(["a", "b", "e"], ["a"])],
        "label-with": [labelled, passing, ret(["a", "e"], ["a"])],
        "scan-with": [match, passing, ret(["a", "e"], ["a"])],
        "label-where": [labelled, ret(["a", "b"], ["a"])],
        "filtered": [filtered, ret(["b", "a"], ["a", "b"], distinct=True)],
        "two-matches": [by_id, second, ret(["a", "c"], ["a"])],
        "optional-second": [labelled, dict(second, optional=True), ret(["a", "b", "c"], ["a"], distinct=True)],
        "descending": [by_id, ret(["a", "b"], ["a"], desc=True)],
        "computed": [by_id, computed],
    }


@pytest.mark.parametrize("layout,seed", [("memtable", 21), ("both", 22), ("segments", 23)])
def test_anchor_ordered_pages_match_the_whole_run(tmp_path, layout, seed):
    """Pages read anchor by anchor from the cursor's anchor give what the whole run gives: the
    same rows and order unpaged, and page sequences that concatenate to it; a stage LIMIT that
    keeps every row sends the same pipeline through the whole run for comparison."""
    db = Quarvelle.open(str(tmp_path / "db"), edge_uniqueness=False)
    try:
        graph = RandomGraph(db, seed, layout, nodes=30, edges=120)
        rng = random.Random(seed)
        known = sorted(graph.model.nodes)
        ids = sorted(rng.sample(known, len(known) // 2)) + [max(known) + 1000]
        for name, stages in _anchor_shapes(ids).items():
            request = {"stages": stages, "options": OPTIONS, "output": {"compact_rows": False}}
            whole = dict(request, stages=stages[:-1] + [dict(stages[-1], limit=100000)])
            full = db.query_graph_pipeline(request)
            assert full["next_cursor"] is None
            got = [tuple(r[c] for c in full["columns"]) for r in full["rows"]]
            reference = db.query_graph_pipeline(whole)
            assert got == [tuple(r[c] for c in reference["columns"]) for r in reference["rows"]], name
            assert len(got) > 3, name
            for limit, skip in ((1, 0), (2, 3), (5, 1), (len(got), 0), (len(got) + 1, 2)):
                paged, _ = read_pipeline_pages(db, request, limit, skip=skip)
                assert paged == got[skip:], (name, limit, skip)
                whole_paged, _ = read_pipeline_pages(db, whole, limit, skip=skip)
                assert whole_paged == paged, (name, limit, skip)
    finally:
        db.close()


def _carry_shapes(ids):
    """Pipelines that page anchor by anchor over explicit ids (natively, and on the graph-row road
    for a plain ordered RETURN), and controls that run whole."""
    edge = {"kind": "edge", "from": "a", "to": "b", "alias": "e", "direction": "outgoing"}
    match = {"kind": "match", "nodes": [{"alias": "a", "ids": ids}, {"alias": "b"}], "pieces": [edge]}
    second = {"kind": "match", "nodes": [{"alias": "c"}],
              "pieces": [{"kind": "edge", "from": "b", "to": "c", "alias": "f", "direction": "both"}]}
    var = {"kind": "match", "nodes": [{"alias": "c"}],
           "pieces": [{"kind": "variable_length", "from": "b", "to": "c", "min_hops": 1, "max_hops": 2}]}

    def ret(names, order, distinct=True):
        return {"kind": "return", "items": [{"expr": {"binding": n}} for n in names], "distinct": distinct,
                "order_by": [{"expr": {"binding": n}} for n in order]}

    passing = {"kind": "with", "items": [{"expr": {"binding": n}} for n in ("a", "b", "e")]}
    count = {"kind": "return", "items": [{"expr": {"binding": "a"}},
                                         {"expr": {"aggregate": {"function": "count", "star": True}}, "as": "n"}],
             "order_by": [{"expr": {"binding": "a"}}]}
    return {
        "distinct": [match, ret(["a", "b"], ["a", "b"])],
        "graph-row-backed": [match, ret(["a", "b", "e"], ["a"], distinct=False)],
        "unordered-tail": [match, ret(["a", "b", "e"], ["a"])],
        "with": [match, passing, ret(["a", "e"], ["a"])],
        "two-matches": [match, second, ret(["a", "c"], ["a", "c"])],
        "optional": [match, dict(second, optional=True), ret(["a", "b", "c"], ["a"])],
        "variable-length": [match, var, ret(["a", "c"], ["a", "c"])],
        "aggregating": [match, count],
    }


def test_pages_after_a_kept_page_are_those_run_afresh(tmp_path):
    """A page that takes the rows its request's page before it ran past that page's end gives
    exactly what the same page run afresh gives: rows, statistics, warnings, errors and cursor.
    The fresh runs each come after enough other requests that nothing of the request is kept."""
    db = Quarvelle.open(str(tmp_path / "db"), edge_uniqueness=False)
    try:
        graph = RandomGraph(db, 31, "both", nodes=60, edges=400)
        known = sorted(graph.model.nodes)
        ids = sorted(random.Random(31).sample(known, 40))
        others = [{"stages": [{"kind": "match", "nodes": [{"alias": "a", "ids": [i]}]},
                              {"kind": "return", "items": [{"expr": {"binding": "a"}}]}], "options": OPTIONS}
                  for i in known[:10]]
        # Every page at one epoch, so that a first page run again is the same run.
        epoch = db.query_graph_pipeline(others[0])["stats"]["effective_at_epoch"]

        def evict():
            for other in others:
                db.query_graph_pipeline(other)

        for name, stages in _carry_shapes(ids).items():
            for limit, options in ((1, OPTIONS), (3, OPTIONS), (7, OPTIONS), (2, dict(OPTIONS, max_intermediate_bindings=40))):
                request = {"stages": stages, "options": options, "output": {"compact_rows": True}, "limit": limit,
                           "at_epoch": epoch}
                kept = assert_pages_match_fresh(db.query_graph_pipeline, request, evict, (name, limit))
                assert len(kept) > 2 or kept[0][0] == "error", (name, limit)
    finally:
        db.close()


def test_pages_inside_an_anchor_of_many_rows(tmp_path):
    """Short pages that resume inside an anchor of many more rows than a page (a hub with
    parallel edges, so that rows repeat, and a self loop, among light anchors) concatenate to the
    unpaged read on both roads, each page as the same page read afresh from its cursor gives
    it; a cap on the rows ordered fails where the rows past the cursor pass it."""
    db = Quarvelle.open(str(tmp_path / "db"), edge_uniqueness=False)
    try:
        hub = db.upsert_node(["User"], "hub")
        others = [db.upsert_node(["User"], f"u{i}") for i in range(120)]
        for o in others + others[:40:3]:
            db.upsert_edge(hub, o, "KNOWS")
        db.upsert_edge(hub, hub, "KNOWS")
        for i, a in enumerate(others[:6]):
            for o in others[10 + i:13 + i]:
                db.upsert_edge(a, o, "KNOWS")
        ids = sorted([hub] + others[:8])
        match = {"kind": "match", "nodes": [{"alias": "a", "ids": ids}, {"alias": "b"}],
                 "pieces": [{"kind": "edge", "from": "a", "to": "b", "labels": ["KNOWS"]}]}
        items = [{"expr": {"binding": "a"}}, {"expr": {"binding": "b"}}]
        order = [{"expr": {"binding": "a"}}, {"expr": {"binding": "b"}}]
        shapes = {"distinct": ([match, {"kind": "return", "items": items, "distinct": True, "order_by": order}], 139),
                  "repeating": ([match, {"kind": "with", "items": items},
                                 {"kind": "return", "items": items, "order_by": order}], 153),
                  "graph-row-backed": ([match, {"kind": "return", "items": items, "order_by": order}], 153)}
        # Every page at one epoch, so that a first page run again is the same run.
        epoch = db.query_graph_pipeline({"stages": shapes["distinct"][0]})["stats"]["effective_at_epoch"]
        for name, (stages, count) in shapes.items():
            request = {"stages": stages, "options": OPTIONS, "output": {"compact_rows": True}, "at_epoch": epoch}
            whole = db.query_graph_pipeline(dict(request, limit=1000))["rows"]
            assert len(whole) == count, name
            for limit in (1, 4, 30):
                pages = assert_pages_match_fresh(db.query_graph_pipeline, dict(request, limit=limit), lambda: None,
                                                 (name, limit))
                assert [r for page in pages for r in page[0]] == whole, (name, limit)
            capped = dict(request, limit=4, options=dict(OPTIONS, max_order_materialization=60))
            pages = assert_pages_match_fresh(db.query_graph_pipeline, capped, lambda: None, name)
            assert pages[-1] == ("error", "QuarvelleError",
                                 "invalid operation: graph row max_order_materialization exceeded configured cap 60"), name
    finally:
        db.close()


def knows_pairs_request(anchors, distinct, limit):
    """Every (a, b) over a KNOWS edge from the listed anchors, ordered by both (DISTINCT runs
    natively, the rest on the graph-row road), a page of `limit` rows."""
    return {"stages": [
        {"kind": "match", "nodes": [{"alias": "a", "ids": anchors}, {"alias": "b"}],
         "pieces": [{"kind": "edge", "from": "a", "to": "b", "labels": ["KNOWS"]}]},
        {"kind": "return", "items": [{"expr": {"binding": "a"}}, {"expr": {"binding": "b"}}],
         "distinct": distinct, "order_by": [{"expr": {"binding": "a"}}, {"expr": {"binding": "b"}}]}],
        "output": {"compact_rows": True}, "options": OPTIONS, "limit": limit}


def test_pages_resumed_over_newer_views(tmp_path):
    """Writes and a flush between the pages of one request publish new views: each page plans
    its anchors over the view it reads, and the pages still give the rows of one unpaged read at
    the first page's epoch (the writes come after it)."""
    db = Quarvelle.open(str(tmp_path / "db"))
    try:
        ids = [db.upsert_node(["P"], f"p{i}") for i in range(12)]
        for i in range(40):
            db.upsert_edge(ids[i % 12], ids[(i * 5 + 1) % 12], "KNOWS", props={"i": i})
        request = knows_pairs_request(sorted(ids), distinct=True, limit=2)
        page = db.query_graph_pipeline(request)
        epoch = page["stats"]["effective_at_epoch"]
        # The writes must come after the epoch: one in its millisecond would be visible at it.
        while time.time() * 1000 <= epoch + 1:
            time.sleep(0.001)
        rows, writes = [tuple(r) for r in page["rows"]], 0
        while page["next_cursor"]:
            writes += 1
            db.upsert_edge(ids[writes % 12], ids[(writes + 3) % 12], "KNOWS", props={"late": writes})
            if writes % 2:
                db.flush()
            page = db.query_graph_pipeline(dict(request, cursor=page["next_cursor"]))
            rows += [tuple(r) for r in page["rows"]]
        whole = db.query_graph_pipeline(dict(request, limit=1000, at_epoch=epoch))
        assert writes > 3 and rows == [tuple(r) for r in whole["rows"]]
    finally:
        db.close()


@pytest.mark.parametrize("distinct", [True, False], ids=["native", "backed"])
def test_a_far_node_deleted_between_pages_leaves_the_later_pages(tmp_path, distinct):
    """A far node deleted between pages, already met by an earlier page of the request, is gone
    from the pages read after the deletion, on the native and the graph-row-backed roads alike:
    what the pages keep of one view serves only the pages over that view."""
    db = Quarvelle.open(str(tmp_path / "db"))
    try:
        anchors = [db.upsert_node(["P"], f"a{i}") for i in range(8)]
        hub, other = db.upsert_node(["P"], "hub"), db.upsert_node(["P"], "other")
        for a in anchors:
            db.upsert_edge(a, hub, "KNOWS")
            db.upsert_edge(a, other, "KNOWS")
        request = knows_pairs_request(anchors, distinct, limit=3)
        page = db.query_graph_pipeline(request)
        assert [tuple(r) for r in page["rows"]] == [(anchors[0], hub), (anchors[0], other), (anchors[1], hub)]
        db.delete_node(hub)
        rows = []
        while page["next_cursor"]:
            page = db.query_graph_pipeline(dict(request, cursor=page["next_cursor"]))
            rows += [tuple(r) for r in page["rows"]]
        assert rows == [(anchors[1], other)] + [(a, other) for a in anchors[2:]]
    finally:
        db.close()


@pytest.mark.parametrize("distinct", [True, False], ids=["native", "backed"])
def test_a_cursor_other_than_the_last_one_given_is_read_as_sent(tmp_path, distinct):
    """The pages of one request keep the cursor the last page gave with the fields it holds, on
    either road: a cursor sent back that is not that one (an earlier page's, one altered) is
    read as it stands, and resumes where it says or is refused."""
    db = Quarvelle.open(str(tmp_path / "db"))
    try:
        anchors = [db.upsert_node(["P"], f"a{i}") for i in range(6)]
        for i, a in enumerate(anchors):
            for b in anchors[i + 1:i + 3]:
                db.upsert_edge(a, b, "KNOWS")
        request = knows_pairs_request(anchors, distinct, limit=2)

        def page(cursor):
            got = db.query_graph_pipeline(dict(request, cursor=cursor) if cursor else request)
            return [tuple(r) for r in got["rows"]], got["next_cursor"], got["stats"]

        first = page(None)
        second = page(first[1])
        third = page(second[1])
        assert third[1] and len({first[1], second[1], third[1]}) == 3
        # The last cursor given is the third page's: the second's, sent again, resumes after it.
        assert page(second[1]) == third
        assert page(first[1]) == second
        # The last cursor given is now the second page's.
        altered = second[1][:-3] + ("A" if second[1][-3] != "A" else "B") + second[1][-2:]
        with pytest.raises(QuarvelleError, match="checksum mismatch"):
            page(altered)
        assert page(second[1]) == third
    finally:
        db.close()


# --- ShortestPath stages ----------------------------------------------------------------------

SP_LABELS = ["R", "S"]
SP_EPOCHS = [1000, 3000]
SP_ABSENT = 10**9       # a node id that never exists


class PathWorld:
    """A random multigraph for the shortest-path stages: nodes labelled A or B with keys, edges
    of two labels with small integer weights (stored exactly, so equal costs tie exactly on both
    sides), parallel edges, some closed before the later epoch, one node deleted."""

    def __init__(self, db, seed, layout, nodes=14, edges=34):
        rng = random.Random(seed)
        self.db, self.nodes, self.edges = db, {}, {}
        for phase, count in ((0, nodes // 2), (1, nodes - nodes // 2)):
            for _ in range(count):
                label = rng.choice(["A", "B"])
                key = f"k{len(self.nodes)}"
                self.nodes[db.upsert_node([label], key)] = (label, key)
            ids = sorted(self.nodes)
            for _ in range(edges // 2):
                a, b = rng.sample(ids, 2)
                if self.edges and rng.random() < 0.15:   # a parallel edge to an earlier one
                    a, b = self.edges[rng.choice(sorted(self.edges))][:2]
                label, weight = rng.choice(SP_LABELS), float(rng.randint(1, 4))
                valid_to = SP_EPOCHS[1] if rng.random() < 0.15 else None
                edge = db.upsert_edge(a, b, label, weight=weight, valid_from=0, valid_to=valid_to)
                self.edges[edge] = (a, b, label, weight, valid_to)
            if phase == 0 and layout != "memtable":
                db.flush()
        gone = rng.choice(sorted(self.nodes))
        db.delete_node(gone)
        del self.nodes[gone]
        self.edges = {e: v for e, v in self.edges.items() if gone not in v[:2]}
        if layout == "segments":
            db.flush()

    def graph(self, epoch, direction, labels, weighted):
        """The NetworkX view a search sees: a DiGraph (Graph for "both") with the cheapest parallel
        edge per step, and per step every edge id whose cost is that least one."""
        g = nx.Graph() if direction == "both" else nx.DiGraph()
        g.add_nodes_from(self.nodes)
        steps = {}
        for edge, (a, b, label, weight, valid_to) in self.edges.items():
            if (valid_to is not None and epoch >= valid_to) or (labels and label not in labels):
                continue
            u, v = (b, a) if direction == "incoming" else (a, b)
            cost = weight if weighted else 1.0
            for x, y in [(u, v), (v, u)] if direction == "both" else [(u, v)]:
                best = steps.get((x, y))
                if best is None or cost < best[0]:
                    steps[(x, y)] = (cost, [edge])
                elif cost == best[0]:
                    best[1].append(edge)
            if not g.has_edge(u, v) or cost < g[u][v]["weight"]:
                g.add_edge(u, v, weight=cost)
        return g, steps

    def expected_paths(self, g, steps, a, b, weighted, min_hops, max_hops):
        """Every least path from a to b as (nodes, edges), a parallel edge of least cost a path of
        its own; [] without one within the hop bounds."""
        if a not in self.nodes or b not in self.nodes or not nx.has_path(g, a, b):
            return []
        if a == b:
            return [((a,), ())] if min_hops == 0 else []
        out = []
        for nodes in nx.all_shortest_paths(g, a, b, weight="weight" if weighted else None):
            if not min_hops <= len(nodes) - 1 <= max_hops:
                continue
            choices = [steps[(x, y)][1] for x, y in zip(nodes, nodes[1:])]
            out += [(tuple(nodes), tuple(es)) for es in itertools.product(*choices)]
        return out


def shortest_stage(rng, from_, to):
    weighted = rng.random() < 0.4
    stage = {"kind": "shortest_path", "output_path_alias": "p", "from": from_, "to": to,
             "mode": rng.choice(["one", "all"]), "direction": rng.choice(["outgoing", "incoming", "both"]),
             # By weight the bound leaves every simple path in, as NetworkX has none.
             "min_hops": 0 if weighted else rng.choice([0, 0, 1, 2])}
    stage["max_hops"] = 16 if weighted else rng.randint(max(1, stage["min_hops"]), 4)
    if weighted:
        stage["weight_field"] = "weight"
    if rng.random() < 0.4:
        stage["edge_label_filter"] = [rng.choice(SP_LABELS)]
    if stage["mode"] == "all" and rng.random() < 0.4:
        stage["max_paths"] = rng.randint(1, 3)
    if rng.random() < 0.3:
        stage["optional"] = True
    return stage


@pytest.mark.parametrize("layout,seed", [("memtable", 31), ("segments", 32), ("both", 33)])
def test_shortest_path_stages_match_networkx(tmp_path, layout, seed):
    """Match rows feed a ShortestPath stage with endpoints from aliases, ids and keys; every row's
    paths are NetworkX's least paths (one of them in mode one, all of them or the first max_paths
    in mode all), dropped or null without one, and pages concatenate to the unpaged result."""
    if nx is None:
        pytest.skip("networkx is not installed")
    db = Quarvelle.open(str(tmp_path / "db"))
    try:
        world = PathWorld(db, seed, layout)
        rng = random.Random(seed)
        ids = sorted(world.nodes)
        found_paths = multi_hop = 0
        for _ in range(40):
            first = {"kind": "match", "nodes": [{"alias": "a", "label_filter": {"labels": [rng.choice("AB")]}}]}
            second = {"kind": "match", "nodes": [{"alias": "b", "ids": rng.sample(ids, 4) + [SP_ABSENT]}]}
            target = rng.choice(ids)
            to = rng.choice(["b", "b", target, {"node_id": SP_ABSENT},
                             {"node_key": {"label": world.nodes[target][0], "key": world.nodes[target][1]}},
                             {"node_key": {"label": "Nope", "key": "k0"}}])
            from_ = "a"
            if rng.random() < 0.2:
                from_, to = (to, "a") if to != "b" else ("b", "a")
            stage = shortest_stage(rng, from_, to)
            uses_b = "b" in (from_, to)
            items = [{"expr": {"binding": "a"}}] + ([{"expr": {"binding": "b"}}] if uses_b else [])
            if rng.random() < 0.8:
                items.append({"expr": {"binding": "p"}})
            ret = {"kind": "return", "items": items,
                   "order_by": [{"expr": {"binding": i["expr"]["binding"]}} for i in items]}
            epoch = rng.choice(SP_EPOCHS)
            request = {"stages": [first] + ([second] if uses_b else []) + [stage, ret], "at_epoch": epoch,
                       "options": OPTIONS, "output": {"compact_rows": False}}
            page = db.query_graph_pipeline(request)

            weighted = "weight_field" in stage
            g, steps = world.graph(epoch, stage["direction"], stage.get("edge_label_filter"), weighted)
            rows_in = [{"a": x} for x in ids if world.nodes[x][0] == first["nodes"][0]["label_filter"]["labels"][0]]
            if uses_b:
                rows_in = [dict(r, b=y) for r in rows_in for y in sorted(set(second["nodes"][0]["ids"]))
                           if y in world.nodes]

            def endpoint(e, row):
                if isinstance(e, str):
                    return row[e]
                if isinstance(e, int):
                    return e
                if "node_id" in e:
                    return e["node_id"]
                key = e["node_key"]
                return next((n for n, v in world.nodes.items() if v == (key["label"], key["key"])), None)

            expected, pairs, with_pair = [], set(), 0
            for row in rows_in:
                x, y = endpoint(from_, row), endpoint(to, row)
                found = []
                if x is not None and y is not None:
                    pairs.add((x, y))
                    with_pair += 1
                    found = world.expected_paths(g, steps, x, y, weighted, stage["min_hops"], stage["max_hops"])
                expected.append((row, found))
                found_paths += len(found)
                multi_hop += sum(len(e) > 1 for _, e in found)
            assert page["stats"]["shortest_path_pairs"] == len(pairs), request
            assert page["stats"]["shortest_path_cache_hits"] == with_pair - len(pairs), request

            got = {}
            for r in page["rows"]:
                got.setdefault((r["a"], r.get("b")), []).append(r.get("p", "-"))
            want_rows = 0
            for row, found in expected:
                key = (row["a"], row.get("b"))
                paths = got.pop(key, [])
                shapes = [p if p in (None, "-") else (tuple(p["node_ids"]), tuple(p["edge_ids"])) for p in paths]
                if not found:
                    null = None if "p" in page["columns"] else "-"
                    assert shapes == ([null] if stage.get("optional") else []), (request, key)
                    want_rows += len(shapes)
                    continue
                if stage["mode"] == "one":
                    assert len(shapes) == 1 and (shapes[0] == "-" or shapes[0] in found), repr((request, key, found))
                else:
                    cap = stage.get("max_paths", 4096)
                    assert len(shapes) == min(cap, len(found)), (request, key, found)
                    if "-" not in shapes:
                        assert len(set(shapes)) == len(shapes) and set(shapes) <= set(found), (request, key)
                        if cap >= len(found):
                            assert set(shapes) == set(found)
                want_rows += len(shapes)
            assert not got and len(page["rows"]) == want_rows, request
            whole = [tuple(r[c] for c in page["columns"]) for r in page["rows"]]
            skip = rng.choice([0, 0, 2])
            paged, _ = read_pipeline_pages(db, request, rng.randint(1, 4), skip=skip)
            assert paged == whole[skip:], request
        assert found_paths > 100 and multi_hop > 30   # the draws reach real searches
    finally:
        db.close()


@pytest.fixture
def small_paths(tmp_path):
    """a->b (w 1), b->c (w 2), a->d (w 1), d->c (w 1), c->b (w 1) under R; c->x (w -1) under N;
    x->y (no w) under M; z is pruned."""
    db = Quarvelle.open(str(tmp_path / "db"))
    n = {k: db.upsert_node(["P"], k, weight=0.01 if k == "z" else 1.0) for k in "abcdxyz"}
    e = {}
    for a, b, label, w in [("a", "b", "R", 1), ("b", "c", "R", 2), ("a", "d", "R", 1), ("d", "c", "R", 1),
                           ("c", "b", "R", 1), ("c", "x", "N", -1), ("x", "y", "M", None), ("z", "a", "R", 1)]:
        e[a + b] = db.upsert_edge(n[a], n[b], label, valid_from=0, props={} if w is None else {"w": w})
    db.set_prune_policy("light", max_weight=0.1)
    yield db, n, e
    db.close()


def sp_request(n, stage, *, keys="abcdx", options=None, before=(), ret=("s", "p")):
    """Match s over the nodes `keys`, the extra stages `before`, then the ShortestPath stage."""
    first = {"kind": "match", "nodes": [{"alias": "s", "ids": [n[k] for k in keys] or [SP_ABSENT]}]}
    stage = {"kind": "shortest_path", "output_path_alias": "p", "from": "s", "to": n["c"],
             "min_hops": 0, "max_hops": 4, **stage}
    items = [{"expr": {"binding": x}} for x in ret]
    return {"stages": [first, *before, stage, {"kind": "return", "items": items,
                                               "order_by": [dict(i) for i in items]}],
            "at_epoch": 5000, "options": {**OPTIONS, **(options or {})}}


def paths_of(page):
    return [None if r["p"] is None else (r["p"]["node_ids"], r["p"]["edge_ids"]) for r in page["rows"]]


def test_shortest_path_stage_edge_cases(small_paths):
    db, n, e = small_paths
    run = db.query_graph_pipeline
    # Both endpoints constant: one search for every row.
    a_to_c = [([n["a"], n["b"], n["c"]], [e["ab"], e["bc"]]), ([n["a"], n["d"], n["c"]], [e["ad"], e["dc"]])]
    page = run(sp_request(n, {"from": n["a"], "to": {"node_key": {"label": "P", "key": "c"}}}))
    got = paths_of(page)
    assert got[0] in a_to_c and got == got[:1] * 5
    assert (page["stats"]["shortest_path_pairs"], page["stats"]["shortest_path_cache_hits"]) == (1, 4)
    # No input rows: no search.
    page = run(sp_request(n, {}, keys=""))
    assert page["rows"] == [] and page["stats"]["shortest_path_pairs"] == 0
    # From every node to c: c itself gives the one-node path only while min_hops is 0; x reaches
    # nothing outgoing; optional keeps it with a null path.
    got = paths_of(run(sp_request(n, {"optional": True})))
    assert got[0] in a_to_c
    assert got[1:] == [([n["b"], n["c"]], [e["bc"]]), ([n["c"]], []), ([n["d"], n["c"]], [e["dc"]]), None]
    assert [r["p"] for r in run(sp_request(n, {"min_hops": 1}))["rows"]].count(None) == 0
    assert len(run(sp_request(n, {"min_hops": 1}))["rows"]) == 3
    # The shortest a->b has one edge: min_hops 2 leaves the pair without a path; a longer path is
    # not looked for, in either mode.
    for mode in ("one", "all"):
        assert run(sp_request(n, {"to": n["b"], "min_hops": 2, "mode": mode}, keys="a"))["rows"] == []
    # Mode all: one row per path, each carrying the row's bindings; the cap per pair defaults to
    # max_paths_per_start. Over "both" a..c has two least paths.
    both = {"to": n["c"], "mode": "all", "direction": "both", "edge_label_filter": ["R"]}
    page = run(sp_request(n, both, keys="a"))
    assert sorted(paths_of(page)) == sorted([([n["a"], n["b"], n["c"]], [e["ab"], e["bc"]]),
                                             ([n["a"], n["b"], n["c"]], [e["ab"], e["cb"]]),
                                             ([n["a"], n["d"], n["c"]], [e["ad"], e["dc"]])])
    assert {r["s"] for r in page["rows"]} == {n["a"]}
    assert len(run(sp_request(n, both, keys="a", options={"max_paths_per_start": 2}))["rows"]) == 2
    assert len(run(sp_request(n, {**both, "max_paths": 1}, keys="a"))["rows"]) == 1
    # By weight: a-d-c costs 2; max_cost below that finds nothing.
    weighted = {"weight_field": "w", "edge_label_filter": ["R"]}
    assert paths_of(run(sp_request(n, weighted, keys="a"))) == [([n["a"], n["d"], n["c"]], [e["ad"], e["dc"]])]
    assert run(sp_request(n, {**weighted, "max_cost": 1.5}, keys="a"))["rows"] == []
    # Endpoints that name no node: an unknown label, a key no node has, a pruned node, a null
    # alias. Every row counts as no path and is dropped, or kept with a null path.
    optional_m = {"kind": "match", "optional": True, "nodes": [{"alias": "m"}],
                  "pieces": [{"kind": "edge", "from": "s", "to": "m", "alias": "f", "labels": ["M"]}]}
    for to, before in [({"node_key": {"label": "Nope", "key": "c"}}, ()), ({"node_key": {"label": "P", "key": "q"}}, ()),
                       ({"node_key": {"label": "P", "key": "z"}}, ()), ("m", (optional_m,))]:
        for optional in (False, True):
            page = run(sp_request(n, {"to": to, "optional": optional}, keys="abc", before=before))
            assert paths_of(page) == ([None] * 3 if optional else []), to
            assert page["stats"]["shortest_path_pairs"] == 0, to
    # Rows that differ only in paths not returned are kept apart by pages, also when the stage
    # runs first and no Match keyed the rows.
    first = {"stages": [{"kind": "shortest_path", "output_path_alias": "p", "from": n["a"], "to": n["c"],
                         "min_hops": 0, "max_hops": 4, **both},
                        {"kind": "return", "items": [{"expr": 1, "as": "one"}]}], "options": OPTIONS}
    for request in (first, sp_request(n, both, keys="a", ret=("s",))):
        whole = [tuple(r.values()) for r in run(request)["rows"]]
        assert len(whole) == 3 and len(set(whole)) == 1
        assert read_pipeline_pages(db, request, 1)[0] == whole
        assert read_pipeline_pages(db, request, 2, skip=1)[0] == whole[1:]
    # A pair of the same node through a row alias: the one-node path.
    page = run(sp_request(n, {"to": "s"}, keys="ab"))
    assert paths_of(page) == [([n["a"]], []), ([n["b"]], [])]


@pytest.mark.parametrize("stage,options,message", [
    ({"from": "s", "to": "t"}, {"max_shortest_path_pairs": 24},
     "graph pipeline shortest-path stage resolved 25 distinct endpoint pair(s), exceeding max_shortest_path_pairs 24"),
    ({"from": "s", "to": "t", "optional": True, "min_hops": 1}, {"max_pipeline_rows": 25},
     None),
    ({"from": "s", "to": "t", "mode": "all", "direction": "both"}, {"max_pipeline_rows": 25},
     "graph pipeline exceeded max_pipeline_rows 25"),
    ({"weight_field": "w"}, {},
     "invalid edge weight (negative, NaN, or infinite); Dijkstra requires finite non-negative weights"),
    ({"from": "s", "to": "t", "weight_field": "w", "edge_label_filter": ["M"]}, {},
     "edge {xy} has no property 'w'"),
    ({"min_hops": 3, "max_hops": 2}, {}, "GraphShortestPathStage min_hops 3 exceeds max_hops 2"),
    ({"max_hops": 17}, {}, "GraphShortestPathStage max_hops 17 exceeds max_path_hops 16"),
    ({"mode": "all", "max_paths": 0}, {}, "GraphShortestPathStage max_paths must be greater than zero"),
    ({"to": {"node_key": {"label": "", "key": "c"}}}, {},
     "GraphShortestPathStage NodeKey endpoints require non-empty label and key"),
    ({"from": "q"}, {}, "GraphShortestPathStage endpoint alias 'q' is not available in pipeline scope"),
    ({"from": "f"}, {}, "GraphShortestPathStage endpoint alias 'f' must be a node alias"),
    ({"to": {"expr": {"op": "+", "left": {"binding": "s"}, "right": 1}}}, {},
     "GraphShortestPathStage expression endpoints must resolve to constant node IDs"),
])
def test_shortest_path_stage_errors_and_caps(small_paths, stage, options, message):
    db, n, e = small_paths
    # 25 rows of 25 distinct pairs: s and t over a, b, c, d, x; f is an edge alias.
    t = {"kind": "match", "nodes": [{"alias": "t", "ids": [n[k] for k in "abcdx"]}]}
    f = {"kind": "match", "optional": True, "nodes": [{"alias": "u"}],
         "pieces": [{"kind": "edge", "from": "s", "to": "u", "alias": "f", "labels": ["N"]}]}
    request = sp_request(n, {"to": n["x"], **stage}, options=options, before=(t, f), ret=("s", "t", "p"))
    if message is None:
        # Exactly at the caps: 25 rows, 25 pairs.
        capped = sp_request(n, {"to": n["x"], **stage}, before=(t, f), ret=("s", "t", "p"),
                            options={**options, "max_shortest_path_pairs": 25})
        page = db.query_graph_pipeline(capped)
        assert len(page["rows"]) == 25 and page["stats"]["shortest_path_pairs"] == 25
        return
    with pytest.raises(Exception) as raised:
        db.query_graph_pipeline(request)
    assert str(raised.value) == "invalid operation: " + message.format(xy=e["xy"])
def union_branch(rng, g, columns, total):
    """One branch over the aliases of `g` (the stages before the union, if any): one or two Match
    stages, then a RETURN of `columns`, each a node or an int value (so a column may hold nodes in
    one branch and numbers in another); `total` orders it by every column."""
    stages = [g.match(first=not g.nodes)]
    if rng.random() < 0.3:
        stages.append(g.match(first=False))
    items = [{"expr": {"binding": rng.choice(g.nodes)}, "as": c} if rng.random() < 0.5
             else {"expr": g.int_expr(), "as": c} for c in columns]
    ret = {"kind": "return", "items": items}
    if rng.random() < 0.2:
        ret["distinct"] = True
    if total:
        ret["order_by"] = g.total_order(columns)
        if rng.random() < 0.3:
            ret["limit"] = rng.randint(1, 6)
    return {"stages": stages + [ret]}


def random_union(rng):
    """A union of two or three branches, one sometimes itself a union, after an optional Match
    whose aliases the branches continue from; whether every branch is totally ordered."""
    prefix = Gen(rng)
    stages = [prefix.match(first=True)] if rng.random() < 0.4 else []
    columns = [f"c{i}" for i in range(rng.randint(1, 2))]
    total = rng.random() < 0.7

    def branch():
        g = Gen(rng)
        g.count, g.nodes, g.edges = prefix.count + 100 * rng.randint(1, 50), list(prefix.nodes), list(prefix.edges)
        return union_branch(rng, g, columns, total)

    branches = []
    for _ in range(rng.choice([2, 2, 3])):
        if rng.random() < 0.15:
            branches.append({"stages": [{"kind": "union", "all": rng.random() < 0.5,
                                         "branches": [branch(), branch()]}]})
        else:
            branches.append(branch())
    stages.append({"kind": "union", "all": rng.random() < 0.5, "branches": branches})
    request = {"stages": stages, "at_epoch": rng.choice(EPOCHS), "options": OPTIONS,
               "output": {"compact_rows": False}}
    return request, columns, total


def union_branch_count(stages):
    last = stages[-1]
    if last["kind"] != "union":
        return 0
    return len(last["branches"]) + sum(union_branch_count(b["stages"]) for b in last["branches"])


@pytest.mark.parametrize("layout,seed", [("memtable", 31), ("segments", 32), ("both", 33)])
def test_unions_match_the_python_evaluation(tmp_path, layout, seed):
    """UNION and UNION ALL: branch order, each branch in its own order (an unordered one in the
    page order it has alone), the first of equal rows kept where it first came; page sequences
    concatenate to the whole result."""
    db = Quarvelle.open(str(tmp_path / "db"), edge_uniqueness=False)
    try:
        graph = RandomGraph(db, seed, layout, nodes=16, edges=40)
        rng = random.Random(seed * 104729)
        for _ in range(60):
            request, columns, total = random_union(rng)
            expected, names = run_pipeline(graph.model, request, request["at_epoch"])
            full = db.query_graph_pipeline(request)
            assert full["columns"] == names == columns and full["next_cursor"] is None
            got = [tuple(r[c] for c in columns) for r in full["rows"]]
            if total:
                assert got == expected, request
            else:
                assert multiset(got) == multiset(expected), request
            if not total and request["stages"][-1]["all"]:
                # Unordered, a branch's rows come in the page order it has run alone, whether
                # they came in key order from its stages or had to be sorted.
                alone = []
                for b in request["stages"][-1]["branches"]:
                    page = db.query_graph_pipeline(dict(request, stages=request["stages"][:-1] + b["stages"]))
                    alone += [tuple(r[c] for c in columns) for r in page["rows"]]
                assert got == alone, request
            stats = full["stats"]
            assert stats["union_branches"] == union_branch_count(request["stages"])
            last = request["stages"][-1]
            if not last["all"] and stats["union_branches"] == len(last["branches"]):
                assert stats["union_dedup_keys"] == len(got)
            skip = rng.choice([0, 0, 1, 3])
            paged, _ = read_pipeline_pages(db, request, rng.randint(1, 6), skip=skip)
            assert paged == got[skip:], request
    finally:
        db.close()

