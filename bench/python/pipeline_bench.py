"""Graph pipelines of quarvelle from Python against sqlite3 on the same data.

The neighbourhood benchmark graph of graph_bench.py (fixed seed; 100,000 User nodes and
1,000,000 power-law KNOWS edges with weights at scale 1), each node with the property
g = position % 100, loaded as in graph_row_query_bench.py (95% of the edges flushed into a
segment, the rest in the memtable). sqlite3 gets the same rows in memory: nodes(id, g) and
edges(id, src, dst, weight) indexed on src and on dst; each pipeline is the same joins with
GROUP BY and ORDER BY. Measures:

  histogram   MATCH (a:User)-[:KNOWS]->(b) WITH a, count(*) AS d RETURN d, count(*) ORDER BY d:
              the out-degree histogram of the label
  top-weight  MATCH (a)-[e:KNOWS]->(b) RETURN a, sum(e.weight) AS s ORDER BY s DESC LIMIT 100
  two-hop-g   MATCH (a {ids})-[:KNOWS]->(b)-[:KNOWS]->(c) RETURN a, collect(DISTINCT c.g), for 20
              anchors of about 5,000 two-hop paths each: the distinct two-hop "labels" (g) per anchor
  paged       MATCH (a {ids})-[:KNOWS]->(b) RETURN a, b ORDER BY a, 10,000 rows in pages of 100
              through the cursor, against one unpaged read (the graph-row-backed road), and the
              same with RETURN DISTINCT (the native road)
  shortest    MATCH (a {50 ids}), (b {4 ids}) then a ShortestPath stage a->b over KNOWS (at most
              16 hops): 200 row pairs, against NetworkX's shortest_path on the same 200 pairs of a
              DiGraph of the same edges (hop counts compared)
  union       MATCH (a:User) RETURN a UNION MATCH (b:User) RETURN b AS a: two label scans, every
              row of the second a duplicate of one of the first, de-duplicated, in one page
  exists      MATCH (a:User) WITH a WHERE EXISTS { MATCH (a)-[:TAGGED]->(t:Tag) RETURN t } RETURN
              count(*): the Users with an out-edge to a Tag node (1,000 Tag nodes; every third User
              has one TAGGED edge, added to both sides after the measures above), one EXISTS
              answer per User; SQL with EXISTS
  call-2hop   MATCH (a {ids}) CALL { MATCH (a)-[:KNOWS]->(b)-[:KNOWS]->(c) RETURN count(*) AS n }
              RETURN a, n for 1,000 anchors spread over the ids: one inner run per anchor; SQL
              with a correlated scalar subquery

Prints quarvelle's time, sqlite3's (NetworkX's for shortest), the ratio (sqlite time / quarvelle time: above 1 favours
quarvelle), the target and the one-minute load average; the answers are compared. Each figure is
the best of a few repetitions, the sides taken in turn.

Run: PYTHONPATH=build/python /usr/bin/python3 bench/python/pipeline_bench.py [--scale 0.1] [--only union exists]
"""

import argparse
import os
import shutil
import sys
import tempfile

# The peers' numeric libraries only build data and run single-threaded algorithms here; their
# BLAS threads would otherwise spin beside the measured thread.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import networkx as nx
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from graph_bench import generate, interleaved, load  # noqa: E402
from graph_row_query_bench import load_both, paged_group, row, sql_paged_reader, two_hop_anchors  # noqa: E402


CAPS = {"allow_full_scan": True, "max_intermediate_bindings": 10_000_000, "max_frontier": 10_000_000,
        "max_pipeline_rows": 10_000_000, "max_order_materialization": 10_000_000,
        "max_groups": 10_000_000}


def run_all_pages(db, request):
    rows, cursor = [], None
    while True:
        page = db.query_graph_pipeline(dict(request, cursor=cursor) if cursor else request)
        rows += [tuple(r) for r in page["rows"]]
        cursor = page["next_cursor"]
        if cursor is None:
            return rows


def edge_piece(frm, to, alias=None):
    p = {"kind": "edge", "from": frm, "to": to, "labels": ["KNOWS"]}
    if alias:
        p["alias"] = alias
    return p


def bench_histogram(db, sql, repeats):
    request = {"stages": [
        {"kind": "match", "nodes": [{"alias": "a", "label_filter": {"labels": ["User"]}}, {"alias": "b"}],
         "pieces": [edge_piece("a", "b")]},
        {"kind": "with", "items": [{"expr": {"binding": "a"}},
                                   {"expr": {"aggregate": {"function": "count"}}, "as": "d"}]},
        {"kind": "return", "items": [{"expr": {"binding": "d"}},
                                     {"expr": {"aggregate": {"function": "count"}}, "as": "c"}],
         "order_by": [{"expr": {"binding": "d"}}]}],
        "limit": 10_000, "output": {"compact_rows": True}, "options": CAPS}
    query = "SELECT d, count(*) FROM (SELECT src, count(*) AS d FROM edges GROUP BY src) GROUP BY d ORDER BY d"
    (qt, qr), (st, sr) = interleaved(repeats, lambda: run_all_pages(db, request),
                                     lambda: sql.execute(query).fetchall())
    assert qr == sr, "histogram answers differ"
    return row("histogram", qt, st, ">= 1x sqlite3", f"{len(qr)} degrees")


def bench_top_weight(db, sql, repeats):
    request = {"stages": [
        {"kind": "match", "nodes": [{"alias": "a", "label_filter": {"labels": ["User"]}}, {"alias": "b"}],
         "pieces": [edge_piece("a", "b", "e")]},
        {"kind": "return", "items": [{"expr": {"binding": "a"}},
                                     {"expr": {"aggregate": {"function": "sum", "arg": {
                                         "edge_field": {"alias": "e", "field": "weight"}}}}, "as": "s"}],
         "order_by": [{"expr": {"binding": "s"}, "direction": "desc"}], "limit": 100}],
        "limit": 100, "output": {"compact_rows": True}, "options": CAPS}
    query = "SELECT src, sum(weight) AS s FROM edges GROUP BY src ORDER BY s DESC LIMIT 100"
    (qt, qr), (st, sr) = interleaved(repeats, lambda: run_all_pages(db, request),
                                     lambda: sql.execute(query).fetchall())
    # Float sums differ in their last bits with the summation order.
    assert len(qr) == len(sr) == 100 and all(abs(a[1] - b[1]) <= 1e-6 * b[1] for a, b in zip(qr, sr)), \
        "top-weight answers differ"
    return row("top-weight", qt, st, ">= 1x sqlite3", "100 rows")


def bench_two_hop_g(db, sql, ids, anchors, repeats):
    group = sorted(int(ids[v]) for v in anchors)
    request = {"stages": [
        {"kind": "match", "nodes": [{"alias": "a", "ids": group}, {"alias": "b"}, {"alias": "c"}],
         "pieces": [edge_piece("a", "b"), edge_piece("b", "c")]},
        {"kind": "return", "items": [{"expr": {"binding": "a"}},
                                     {"expr": {"aggregate": {"function": "collect", "distinct": True,
                                                             "arg": {"property": {"alias": "c", "key": "g"}}}},
                                      "as": "gs"}],
         "order_by": [{"expr": {"binding": "a"}}]}],
        "limit": 10_000, "output": {"compact_rows": True}, "options": CAPS}
    marks = ",".join("?" * len(group))
    query = ("SELECT e1.src, group_concat(DISTINCT n.g) FROM edges e1 JOIN edges e2 ON e2.src = e1.dst "
             f"JOIN nodes n ON n.id = e2.dst WHERE e1.src IN ({marks}) GROUP BY e1.src ORDER BY e1.src")

    def ours():
        return [(a, sorted(gs)) for a, gs in run_all_pages(db, request)]

    def theirs():
        return [(a, sorted(int(x) for x in gs.split(","))) for a, gs in sql.execute(query, group).fetchall()]

    (qt, qr), (st, sr) = interleaved(repeats, ours, theirs)
    assert qr == sr, "two-hop-g answers differ"
    return row("two-hop-g", qt, st, ">= 1x sqlite3", f"{len(qr)} anchors")


def bench_paged(db, sql, ids, nodes, src, repeats):
    group = paged_group(ids, nodes, src)
    sql_paged = sql_paged_reader(sql, group)

    for road, distinct in (("backed", False), ("native", True)):
        request = {"stages": [
            {"kind": "match", "nodes": [{"alias": "a", "ids": group}, {"alias": "b"}],
             "pieces": [edge_piece("a", "b")]},
            {"kind": "return", "items": [{"expr": {"binding": "a"}}, {"expr": {"binding": "b"}}],
             "distinct": distinct, "order_by": [{"expr": {"binding": "a"}}, {"expr": {"binding": "b"}}]}],
            "output": {"compact_rows": True}, "options": CAPS}
        (ut, ur), (pt, pr), (st, sr) = interleaved(
            repeats, lambda: run_all_pages(db, dict(request, limit=10_000)),
            lambda: run_all_pages(db, dict(request, limit=100)), sql_paged)
        assert ur == pr == sr, "paged answers differ"
        row(f"paged-{road}", pt, st, ">= 1x sqlite3", f"{len(pr)} rows")
        print(f"{'':<11} paged / unpaged = {pt / ut:.2f} (target <= 1.2; unpaged {ut * 1e3:.2f} ms)")


def bench_shortest(db, ids, nodes, src, dst, repeats, pairs=200):
    rng = np.random.default_rng(20)
    sources = sorted({int(ids[v]) for v in rng.choice(nodes, size=50, replace=False)})
    targets = sorted({int(ids[v]) for v in rng.choice(nodes, size=4, replace=False)})
    assert len(sources) * len(targets) == pairs
    graph = nx.DiGraph()
    graph.add_nodes_from(int(v) for v in ids)
    graph.add_edges_from(zip(ids[src].tolist(), ids[dst].tolist()))
    request = {"stages": [
        {"kind": "match", "nodes": [{"alias": "a", "ids": sources}]},
        {"kind": "match", "nodes": [{"alias": "b", "ids": targets}]},
        {"kind": "shortest_path", "output_path_alias": "p", "from": "a", "to": "b", "edge_label_filter": ["KNOWS"],
         "min_hops": 0, "max_hops": 16},
        {"kind": "return", "items": [{"expr": {"binding": "a"}}, {"expr": {"binding": "b"}},
                                     {"expr": {"binding": "p"}}],
         "order_by": [{"expr": {"binding": "a"}}, {"expr": {"binding": "b"}}]}],
        "limit": 10_000, "output": {"compact_rows": True}, "options": CAPS}

    def ours():
        page = db.query_graph_pipeline(request)
        assert page["stats"]["shortest_path_pairs"] == pairs
        return {(a, b): len(p["edge_ids"]) for a, b, p in page["rows"]}

    def theirs():
        found = {}
        for a in sources:
            for b in targets:
                try:
                    found[(a, b)] = len(nx.shortest_path(graph, a, b)) - 1
                except nx.NetworkXNoPath:
                    pass
        return found

    (qt, qr), (nt, nr) = interleaved(repeats, ours, theirs)
    assert qr == {k: v for k, v in nr.items() if v <= 16}, "shortest-path hop counts differ from NetworkX"
    print(f"{'shortest':<11} {qt * 1e3:>10.2f} ms {nt * 1e3:>10.2f} ms {nt / qt:>8.2f}x  "
          f"target {'>= 1x NetworkX':<22} load {load():.1f} {pairs} pairs, {len(qr)} paths; "
          f"{pairs / qt:,.0f} vs {pairs / nt:,.0f} pairs/s")


def bench_union(db, sql, repeats):
    def branch(alias):
        return {"stages": [{"kind": "match", "nodes": [{"alias": alias, "label_filter": {"labels": ["User"]}}]},
                           {"kind": "return", "items": [{"expr": {"binding": alias}, "as": "a"}]}]}

    request = {"stages": [{"kind": "union", "branches": [branch("a"), branch("b")]}],
               "limit": 1_000_000, "output": {"compact_rows": True}, "options": dict(CAPS, max_rows=1_000_000)}
    query = "SELECT id FROM nodes UNION SELECT id FROM nodes"
    (qt, qr), (st, sr) = interleaved(repeats, lambda: db.query_graph_pipeline(request)["rows"],
                                     lambda: sql.execute(query).fetchall())
    assert [r[0] for r in qr] == [r[0] for r in sr], "union answers differ"
    return row("union", qt, st, ">= 1x sqlite3", f"{len(qr)} rows")


def add_tags(db, sql, ids, nodes):
    """1,000 Tag nodes and a TAGGED edge from every third User to one of them, on both sides."""
    tags = db.batch_upsert_nodes([{"labels": ["Tag"], "key": f"t{i}"} for i in range(1000)])
    edges = [{"from_id": int(ids[i]), "to_id": int(tags[(i * 7) % 1000]), "label": "TAGGED"} for i in range(0, nodes, 3)]
    for start in range(0, len(edges), 10_000):
        db.batch_upsert_edges(edges[start:start + 10_000])
    sql.execute("CREATE TABLE tags (id INTEGER PRIMARY KEY)")
    sql.executemany("INSERT INTO tags VALUES (?)", ((int(t),) for t in tags))
    sql.execute("CREATE TABLE tagged (src INTEGER, dst INTEGER)")
    sql.executemany("INSERT INTO tagged VALUES (?, ?)", ((e["from_id"], e["to_id"]) for e in edges))
    sql.execute("CREATE INDEX tagged_src ON tagged (src)")
    sql.execute("ANALYZE")
    return len(edges)


def bench_exists(db, sql, tagged, repeats):
    inner = {"stages": [
        {"kind": "match", "nodes": [{"alias": "a"}, {"alias": "t", "label_filter": {"labels": ["Tag"]}}],
         "pieces": [{"kind": "edge", "from": "a", "to": "t", "labels": ["TAGGED"]}]},
        {"kind": "return", "items": [{"expr": {"binding": "t"}}]}]}
    request = {"stages": [
        {"kind": "match", "nodes": [{"alias": "a", "label_filter": {"labels": ["User"]}}]},
        {"kind": "with", "items": [{"expr": {"binding": "a"}}],
         "where": {"exists": {"query": inner, "import_aliases": ["a"]}}},
        {"kind": "return", "items": [{"expr": {"aggregate": {"function": "count"}}, "as": "c"}]}],
        "output": {"compact_rows": True}, "options": dict(CAPS, max_subquery_invocations=10_000_000)}
    query = ("SELECT count(*) FROM nodes a WHERE EXISTS "
             "(SELECT 1 FROM tagged e JOIN tags t ON t.id = e.dst WHERE e.src = a.id)")
    (qt, qr), (st, sr) = interleaved(repeats, lambda: run_all_pages(db, request),
                                     lambda: sql.execute(query).fetchall())
    assert qr == sr == [(tagged,)], "exists answers differ"
    return row("exists", qt, st, ">= 1x sqlite3", f"{tagged} of the Users")


def bench_call_two_hop(db, sql, ids, nodes, repeats):
    group = sorted(int(ids[i]) for i in range(0, nodes, max(1, nodes // 1000)))[:1000]
    inner = {"stages": [
        {"kind": "match", "nodes": [{"alias": "a"}, {"alias": "b"}, {"alias": "c"}],
         "pieces": [edge_piece("a", "b"), edge_piece("b", "c")]},
        {"kind": "return", "items": [{"expr": {"aggregate": {"function": "count"}}, "as": "n"}]}]}
    request = {"stages": [
        {"kind": "match", "nodes": [{"alias": "a", "ids": group}]},
        {"kind": "call", "query": inner, "import_aliases": ["a"]},
        {"kind": "return", "items": [{"expr": {"binding": "a"}}, {"expr": {"binding": "n"}}],
         "order_by": [{"expr": {"binding": "a"}}]}],
        "limit": 10_000, "output": {"compact_rows": True}, "options": CAPS}
    marks = ",".join("?" * len(group))
    query = ("SELECT a.id, (SELECT count(*) FROM edges e1 JOIN edges e2 ON e2.src = e1.dst WHERE e1.src = a.id) "
             f"FROM nodes a WHERE a.id IN ({marks}) ORDER BY a.id")
    (qt, qr), (st, sr) = interleaved(repeats, lambda: run_all_pages(db, request),
                                     lambda: sql.execute(query, group).fetchall())
    assert qr == sr, "call-2hop answers differ"
    return row("call-2hop", qt, st, ">= 1x sqlite3", f"{len(qr)} anchors, {sum(n for _, n in qr)} paths")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--only", nargs="*", default=None,
                        help="run only these measures (histogram top-weight two-hop-g paged shortest union "
                             "call-2hop exists)")
    args = parser.parse_args()
    wanted = (lambda name: args.only is None or name in args.only)
    nodes, edges = int(100_000 * args.scale), int(1_000_000 * args.scale)
    src, dst, weights = generate(nodes, edges)
    tmp = tempfile.mkdtemp(prefix="pipeline_bench")
    try:
        db, sql, ids = load_both(os.path.join(tmp, "db"), nodes, src, dst, weights)
        print(f"{nodes} nodes, {src.size} edges; load {load():.1f}")
        print(f"{'measure':<11} {'quarvelle':>13} {'sqlite3':>13} {'ratio':>9}")
        if wanted("histogram"):
            bench_histogram(db, sql, args.repeats)
        if wanted("top-weight"):
            bench_top_weight(db, sql, args.repeats)
        if wanted("two-hop-g"):
            bench_two_hop_g(db, sql, ids, two_hop_anchors(nodes, src, dst, 5_000, 20), args.repeats)
        if wanted("paged"):
            bench_paged(db, sql, ids, nodes, src, args.repeats)
        if wanted("shortest"):
            bench_shortest(db, ids, nodes, src, dst, args.repeats)
        if wanted("union"):
            bench_union(db, sql, args.repeats)
        if wanted("call-2hop"):
            bench_call_two_hop(db, sql, ids, nodes, args.repeats)
        if wanted("exists"):
            bench_exists(db, sql, add_tags(db, sql, ids, nodes), args.repeats)
        db.close()
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
