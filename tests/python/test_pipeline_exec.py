"""query_graph_pipeline against a plain Python evaluation (pipeline_oracle) over random
multigraphs: pipelines of one to three Match stages with WITH stages between them and a final
RETURN, with computed items, WHERE, grouping, every aggregate, DISTINCT, ORDER BY, SKIP and LIMIT,
CALL subqueries, EXISTS predicates and optional-match candidate filters (with the subquery
invocations and cache hits the engine reports); every page sequence concatenates to the unpaged
result, and the graph-row-backed and native roads agree on the pipelines both accept."""

import functools
import random

import pytest

from quarvelle import Quarvelle

from graph_row_oracle import EDGE_LABELS, EPOCHS, NODE_LABELS, RandomGraph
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
