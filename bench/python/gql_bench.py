"""GQL read statements of quarvelle from Python against their request-dictionary twins on the same
database and against sqlite3's SQL on the same data.

The graph of graph_row_query_bench.py and pipeline_bench.py (fixed seed; 100,000 User nodes with
g = position % 100 and 1,000,000 power-law KNOWS edges with weights at scale 1, 95% of the edges
flushed into a segment), loaded by their loader. The questions are theirs, written as GQL:

  two-hop     MATCH (a)-[:KNOWS]->(b)-[:KNOWS]->(c) WHERE id(a) = $id AND c.g < 20 RETURN b, c,
              for 20 anchors of about 5,000 two-hop paths each
  triangles   MATCH (a)-[:KNOWS]->(b)-[:KNOWS]->(c)-[:KNOWS]->(a) WHERE id(a) IN $ids, 1,000
              anchors, every page read through the cursor and counted
  paged       MATCH (a)-[:KNOWS]->(b) WHERE id(a) IN $ids RETURN a, b ORDER BY a, b: up to 10,000
              rows in pages of 100 through the cursor
  histogram   MATCH (a:User)-[:KNOWS]->(b) WITH a, count(*) AS d RETURN d, count(*) ORDER BY d
  top-weight  MATCH (a:User)-[e:KNOWS]->(b) RETURN a, sum(e.weight) AS s ORDER BY s DESC LIMIT 100
  two-hop-g   MATCH (a)-[:KNOWS]->(b)-[:KNOWS]->(c) WHERE id(a) IN $ids RETURN a,
              collect(DISTINCT c.g) ORDER BY a

(elements are returned as ids, id(x), since the dictionary twins return bare bindings). For each
question the three sides are timed in turn (best of a few repetitions, interleaved, GQL and the
dictionary path trading places every other round so that neither always follows sqlite3); the table
shows GQL's time, the dictionary path's, sqlite3's, GQL rate / dictionary rate (target >= 0.9) and
sqlite3 time / GQL time (target >= 1), with the one-minute load. A last column gives the share of
parsing, analysis and lowering in one statement (measured through quarvelle_testing.lower_gql,
which also renders the lowered target as text, so the share is an upper bound; target < 10%).

Run: PYTHONPATH=build/python:build/python_testing /usr/bin/python3 bench/python/gql_bench.py [--scale 0.1]
"""

import argparse
import os
import shutil
import sys
import tempfile
import time

# The peers' numeric libraries only build data and run single-threaded algorithms here; their
# BLAS threads would otherwise spin beside the measured thread.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from graph_bench import generate, interleaved, load  # noqa: E402
from graph_row_query_bench import CAPS as ROW_CAPS  # noqa: E402
from graph_row_query_bench import load_both, paged_group, sql_paged_reader, two_hop_anchors  # noqa: E402
from pipeline_bench import CAPS as PIPE_CAPS  # noqa: E402
from pipeline_bench import edge_piece, run_all_pages  # noqa: E402

try:
    import quarvelle_testing
except ImportError:  # the build's testing module is not on the path: no lowering share
    quarvelle_testing = None

# The same limits the dictionary twins run with, as GQL options.
GQL_ROW_CAPS = {"max_intermediate_bindings": 10_000_000, "max_frontier": 10_000_000}
GQL_PIPE_CAPS = dict(PIPE_CAPS)


def gql_pages(db, statement, params, **options):
    rows, cursor = [], None
    while True:
        page = db.execute_gql(statement, params, cursor=cursor, compact_rows=True, **options)
        rows += [tuple(r) for r in page["rows"]]
        cursor = page["next_cursor"]
        if cursor is None:
            return rows


def dict_pages(db, request):
    rows, cursor = [], None
    while True:
        page = db.query_graph_rows(dict(request, cursor=cursor) if cursor else request)
        rows += [tuple(r) for r in page["rows"]]
        cursor = page["next_cursor"]
        if cursor is None:
            return rows


def lowering_seconds(statement, params, options, repeats=20):
    if quarvelle_testing is None:
        return None
    best = float("inf")
    for _ in range(repeats):
        t = time.perf_counter()
        quarvelle_testing.lower_gql(statement, params, **options)
        best = min(best, time.perf_counter() - t)
    return best


def row(name, g_time, d_time, s_time, per_statement, lower_time, note=""):
    vs_dict = d_time / g_time if g_time else float("nan")
    vs_sql = s_time / g_time if g_time else float("nan")
    share = "n/a" if lower_time is None else f"{100 * lower_time / per_statement:.1f}%"
    print(f"{name:<11} {g_time * 1e3:>9.2f} ms {d_time * 1e3:>9.2f} ms {s_time * 1e3:>9.2f} ms "
          f"{vs_dict:>7.2f}x {vs_sql:>7.2f}x {share:>8}  load {load():.1f} {note}")
    return vs_dict, vs_sql


def bench_two_hop(db, sql, ids, anchors, repeats):
    statement = ("MATCH (a)-[:KNOWS]->(b)-[:KNOWS]->(c) WHERE id(a) = $id AND c.g < 20 "
                 "RETURN id(b) AS b, id(c) AS c LIMIT 10000")
    requests = [{"nodes": [{"alias": "a", "ids": [int(ids[v])]}, {"alias": "b"}, {"alias": "c"}],
                 "pieces": [{"kind": "edge", "from": "a", "to": "b", "labels": ["KNOWS"]},
                            {"kind": "edge", "from": "b", "to": "c", "labels": ["KNOWS"]}],
                 "where": {"op": "<", "left": {"property": {"alias": "c", "key": "g"}}, "right": 20},
                 "return": [{"expr": {"binding": "b"}}, {"expr": {"binding": "c"}}],
                 "limit": 10_000, "output": {"compact_rows": True}, "options": ROW_CAPS}
                for v in anchors]
    query = ("SELECT e1.dst, e2.dst FROM edges e1 JOIN edges e2 ON e2.src = e1.dst "
             "JOIN nodes n ON n.id = e2.dst WHERE e1.src = ? AND n.g < 20")

    def gql():
        return [sorted(map(tuple, db.execute_gql(statement, {"id": int(ids[v])}, compact_rows=True,
                                                 **GQL_ROW_CAPS)["rows"])) for v in anchors]

    def ours():
        return [sorted(map(tuple, db.query_graph_rows(r)["rows"])) for r in requests]

    def theirs():
        return [sorted(sql.execute(query, (int(ids[v]),)).fetchall()) for v in anchors]

    (gt, gr), (dt, dr), (st, sr) = interleaved(repeats, gql, ours, theirs, alternate_pair=True)
    assert gr == dr == sr, "two-hop answers differ"
    low = lowering_seconds(statement, {"id": int(ids[anchors[0]])}, GQL_ROW_CAPS)
    return row("two-hop", gt, dt, st, gt / len(anchors), low, f"{sum(map(len, gr)) / len(anchors):.0f} rows/anchor")


def bench_triangles(db, sql, ids, anchors, repeats):
    group = sorted(int(ids[v]) for v in anchors)
    statement = ("MATCH (a)-[:KNOWS]->(b)-[:KNOWS]->(c)-[:KNOWS]->(a) WHERE id(a) IN $ids "
                 "RETURN id(a) AS a LIMIT 10000")
    request = {"nodes": [{"alias": "a", "ids": group}, {"alias": "b"}, {"alias": "c"}],
               "pieces": [{"kind": "edge", "from": "a", "to": "b", "labels": ["KNOWS"]},
                          {"kind": "edge", "from": "b", "to": "c", "labels": ["KNOWS"]},
                          {"kind": "edge", "from": "c", "to": "a", "labels": ["KNOWS"]}],
               "return": [{"expr": {"binding": "a"}}], "limit": 10_000,
               "output": {"compact_rows": True}, "options": ROW_CAPS}
    marks = ",".join("?" * len(group))
    query = ("SELECT count(*) FROM edges e1 JOIN edges e2 ON e2.src = e1.dst "
             f"JOIN edges e3 ON e3.src = e2.dst AND e3.dst = e1.src WHERE e1.src IN ({marks})")
    (gt, gr), (dt, dr), (st, sr) = interleaved(
        repeats, lambda: len(gql_pages(db, statement, {"ids": group}, **GQL_ROW_CAPS)),
        lambda: len(dict_pages(db, request)), lambda: sql.execute(query, group).fetchone()[0],
        alternate_pair=True)
    assert gr == dr == sr, f"triangle counts differ: {gr}, {dr}, {sr}"
    low = lowering_seconds(statement, {"ids": group}, GQL_ROW_CAPS)
    return row("triangles", gt, dt, st, gt, low, f"{gr} triangles")


def bench_paged(db, sql, ids, nodes, src, repeats):
    group = paged_group(ids, nodes, src)
    statement = "MATCH (a)-[:KNOWS]->(b) WHERE id(a) IN $ids RETURN id(a) AS a, id(b) AS b ORDER BY a, b"
    request = {"nodes": [{"alias": "a", "ids": group}, {"alias": "b"}],
               "pieces": [{"kind": "edge", "from": "a", "to": "b", "labels": ["KNOWS"]}],
               "order_by": [{"expr": {"binding": "a"}}, {"expr": {"binding": "b"}}],
               "return": [{"expr": {"binding": "a"}}, {"expr": {"binding": "b"}}],
               "limit": 100, "output": {"compact_rows": True}, "options": ROW_CAPS}

    sql_paged = sql_paged_reader(sql, group)

    (gt, gr), (dt, dr), (st, sr) = interleaved(
        repeats, lambda: gql_pages(db, statement, {"ids": group}, max_rows=100, **GQL_ROW_CAPS),
        lambda: dict_pages(db, request), sql_paged, alternate_pair=True)
    assert gr == dr == sr, "paged answers differ"
    low = lowering_seconds(statement, {"ids": group}, dict(GQL_ROW_CAPS, max_rows=100))
    # The pages after the first reuse the first page's lowering: one lowering per statement.
    return row("paged", gt, dt, st, gt, low, f"{len(gr)} rows in {-(-len(gr) // 100)} pages")


def bench_histogram(db, sql, repeats):
    statement = "MATCH (a:User)-[:KNOWS]->(b) WITH a, count(*) AS d RETURN d, count(*) AS c ORDER BY d"
    request = {"stages": [
        {"kind": "match", "nodes": [{"alias": "a", "label_filter": {"labels": ["User"]}}, {"alias": "b"}],
         "pieces": [edge_piece("a", "b")]},
        {"kind": "with", "items": [{"expr": {"binding": "a"}},
                                   {"expr": {"aggregate": {"function": "count"}}, "as": "d"}]},
        {"kind": "return", "items": [{"expr": {"binding": "d"}},
                                     {"expr": {"aggregate": {"function": "count"}}, "as": "c"}],
         "order_by": [{"expr": {"binding": "d"}}]}],
        "limit": 10_000, "output": {"compact_rows": True}, "options": PIPE_CAPS}
    query = "SELECT d, count(*) FROM (SELECT src, count(*) AS d FROM edges GROUP BY src) GROUP BY d ORDER BY d"
    (gt, gr), (dt, dr), (st, sr) = interleaved(
        repeats, lambda: gql_pages(db, statement, {}, **GQL_PIPE_CAPS), lambda: run_all_pages(db, request),
        lambda: sql.execute(query).fetchall(), alternate_pair=True)
    assert gr == dr == sr, "histogram answers differ"
    return row("histogram", gt, dt, st, gt, lowering_seconds(statement, {}, GQL_PIPE_CAPS), f"{len(gr)} degrees")


def bench_top_weight(db, sql, repeats):
    statement = "MATCH (a:User)-[e:KNOWS]->(b) RETURN id(a) AS a, sum(e.weight) AS s ORDER BY s DESC LIMIT 100"
    request = {"stages": [
        {"kind": "match", "nodes": [{"alias": "a", "label_filter": {"labels": ["User"]}}, {"alias": "b"}],
         "pieces": [edge_piece("a", "b", "e")]},
        {"kind": "return", "items": [{"expr": {"binding": "a"}},
                                     {"expr": {"aggregate": {"function": "sum", "arg": {
                                         "edge_field": {"alias": "e", "field": "weight"}}}}, "as": "s"}],
         "order_by": [{"expr": {"binding": "s"}, "direction": "desc"}], "limit": 100}],
        "limit": 100, "output": {"compact_rows": True}, "options": PIPE_CAPS}
    query = "SELECT src, sum(weight) AS s FROM edges GROUP BY src ORDER BY s DESC LIMIT 100"
    (gt, gr), (dt, dr), (st, sr) = interleaved(
        repeats, lambda: gql_pages(db, statement, {}, **GQL_PIPE_CAPS), lambda: run_all_pages(db, request),
        lambda: sql.execute(query).fetchall(), alternate_pair=True)
    # Float sums differ in their last bits with the summation order.
    assert len(gr) == len(dr) == len(sr) == 100 and all(
        abs(a[1] - b[1]) <= 1e-6 * b[1] and abs(c[1] - b[1]) <= 1e-6 * b[1] for a, b, c in zip(gr, sr, dr)), \
        "top-weight answers differ"
    return row("top-weight", gt, dt, st, gt, lowering_seconds(statement, {}, GQL_PIPE_CAPS), "100 rows")


def bench_two_hop_g(db, sql, ids, anchors, repeats):
    group = sorted(int(ids[v]) for v in anchors)
    statement = ("MATCH (a)-[:KNOWS]->(b)-[:KNOWS]->(c) WHERE id(a) IN $ids "
                 "RETURN id(a) AS a, collect(DISTINCT c.g) AS gs ORDER BY a")
    request = {"stages": [
        {"kind": "match", "nodes": [{"alias": "a", "ids": group}, {"alias": "b"}, {"alias": "c"}],
         "pieces": [edge_piece("a", "b"), edge_piece("b", "c")]},
        {"kind": "return", "items": [{"expr": {"binding": "a"}},
                                     {"expr": {"aggregate": {"function": "collect", "distinct": True,
                                                             "arg": {"property": {"alias": "c", "key": "g"}}}},
                                      "as": "gs"}],
         "order_by": [{"expr": {"binding": "a"}}]}],
        "limit": 10_000, "output": {"compact_rows": True}, "options": PIPE_CAPS}
    marks = ",".join("?" * len(group))
    query = ("SELECT e1.src, group_concat(DISTINCT n.g) FROM edges e1 JOIN edges e2 ON e2.src = e1.dst "
             f"JOIN nodes n ON n.id = e2.dst WHERE e1.src IN ({marks}) GROUP BY e1.src ORDER BY e1.src")

    def gql():
        return [(a, sorted(gs)) for a, gs in gql_pages(db, statement, {"ids": group}, **GQL_PIPE_CAPS)]

    def ours():
        return [(a, sorted(gs)) for a, gs in run_all_pages(db, request)]

    def theirs():
        return [(a, sorted(int(x) for x in gs.split(","))) for a, gs in sql.execute(query, group).fetchall()]

    (gt, gr), (dt, dr), (st, sr) = interleaved(repeats, gql, ours, theirs, alternate_pair=True)
    assert gr == dr == sr, "two-hop-g answers differ"
    return row("two-hop-g", gt, dt, st, gt, lowering_seconds(statement, {"ids": group}, GQL_PIPE_CAPS),
               f"{len(gr)} anchors")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    nodes, edges = int(100_000 * args.scale), int(1_000_000 * args.scale)
    src, dst, weights = generate(nodes, edges)
    tmp = tempfile.mkdtemp(prefix="gql_bench")
    try:
        db, sql, ids = load_both(os.path.join(tmp, "db"), nodes, src, dst, weights)
        print(f"{nodes} nodes, {src.size} edges; load {load():.1f}")
        print(f"{'measure':<11} {'GQL':>12} {'dictionary':>12} {'sqlite3':>12} {'vs dict':>8} {'vs sql':>8} "
              f"{'lowering':>8}   (targets: vs dict >= 0.9x, vs sql >= 1x, lowering < 10%)")
        anchors = two_hop_anchors(nodes, src, dst, 5_000, 20)
        bench_two_hop(db, sql, ids, anchors, args.repeats)
        rng = np.random.default_rng(20261219)
        bench_triangles(db, sql, ids, rng.choice(nodes, size=1000, replace=False), args.repeats)
        bench_paged(db, sql, ids, nodes, src, args.repeats)
        bench_histogram(db, sql, args.repeats)
        bench_top_weight(db, sql, args.repeats)
        bench_two_hop_g(db, sql, ids, anchors, args.repeats)
        db.close()
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
