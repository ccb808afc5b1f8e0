"""Graph-row queries of quarvelle from Python against sqlite3 on the same data.

The neighbourhood benchmark graph of graph_bench.py (fixed seed; 100,000 User nodes and
1,000,000 power-law KNOWS edges at scale 1), each node with the property g = position % 100. The
edges go in as packed binary batches: 95% flushed into a segment, the rest left in the memtable.
sqlite3 gets the same rows in memory: nodes(id INTEGER PRIMARY KEY, g) and edges(id, src, dst,
weight) indexed on src and on dst; each pattern is the same joins in SQL. Measures:

  two-hop      (a {id})-[:KNOWS]->(b)-[:KNOWS]->(c) WHERE c.g < 20, for 20 anchors whose
               two-hop paths number about 5,000 (about 1,000 rows each)
  triangles    (a)-[:KNOWS]->(b)-[:KNOWS]->(c)-[:KNOWS]->(a) with a among 1,000 anchors, counted
  paged        (a {ids})-[:KNOWS]->(b) ORDER BY a, the first nodes of g = 7 (up to 10,000 rows):
               pages of 100 through the cursor, against one unpaged read of the same rows

Variable-length pieces and optional groups are measured by graph_row_paths_bench.py.

Prints quarvelle's time, sqlite3's, the ratio (sqlite time / quarvelle time: above 1 favours
quarvelle) and the target, with the one-minute load average; the answers are compared. Each
figure is the best of a few repetitions, the two sides taken in turn.

Run: PYTHONPATH=build/python /usr/bin/python3 bench/python/graph_row_query_bench.py [--scale 0.1]
"""

import argparse
import os
import shutil
import sqlite3
import struct
import sys
import tempfile

# The peers' numeric libraries only build data and run single-threaded algorithms here; their
# BLAS threads would otherwise spin beside the measured thread.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from graph_bench import edge_buffer, generate, interleaved, load  # noqa: E402

from quarvelle import Quarvelle  # noqa: E402

BATCH = 10_000
CAPS = {"max_intermediate_bindings": 10_000_000, "max_frontier": 10_000_000}


def node_buffer(start, stop):
    """User nodes with keys of fixed width and the property g, as one packed binary batch."""
    parts = [b"QVNB", struct.pack("<HI", 2, stop - start)]
    for i in range(start, stop):
        props = b'{"g":%d}' % (i % 100)
        parts.append(struct.pack("<BH4sfH8sI", 1, 4, b"User", 1.0, 8, b"u%07d" % i, len(props)))
        parts.append(props)
    return b"".join(parts)


def load_both(path, nodes, src, dst, weights):
    db = Quarvelle.open(path, memtable_flush_threshold=0, compact_after_n_flushes=0)
    ids = []
    for start in range(0, nodes, BATCH):
        ids += db.batch_upsert_nodes_binary(node_buffer(start, min(start + BATCH, nodes)))
    ids = np.asarray(ids, dtype=np.uint64)
    split = int(src.size * 0.95)
    for lo, hi in ((0, split), (split, src.size)):
        for start in range(lo, hi, BATCH):
            part = slice(start, min(start + BATCH, hi))
            db.batch_upsert_edges_binary(edge_buffer(ids, src[part], dst[part], weights[part]))
        if lo == 0:
            db.flush()
    sql = sqlite3.connect(":memory:")
    sql.execute("CREATE TABLE nodes (id INTEGER PRIMARY KEY, g INTEGER)")
    sql.execute("CREATE TABLE edges (id INTEGER PRIMARY KEY, src INTEGER, dst INTEGER, weight REAL)")
    sql.executemany("INSERT INTO nodes VALUES (?, ?)", ((int(ids[i]), i % 100) for i in range(nodes)))
    sql.executemany("INSERT INTO edges VALUES (?, ?, ?, ?)",
                    ((k, int(ids[s]), int(ids[d]), float(w))
                     for k, (s, d, w) in enumerate(zip(src, dst, weights))))
    sql.execute("CREATE INDEX edges_src ON edges (src)")
    sql.execute("CREATE INDEX edges_dst ON edges (dst)")
    sql.execute("ANALYZE")
    return db, sql, ids


def two_hop_anchors(nodes, src, dst, want, count):
    out_degree = np.bincount(src, minlength=nodes)
    paths = np.bincount(src, weights=out_degree[dst], minlength=nodes)
    return np.argsort(np.abs(paths - want), kind="stable")[:count]


def row(name, q_time, s_time, target, note=""):
    """One table row: both times, sqlite time / quarvelle time, the target and the load."""
    ratio = s_time / q_time if q_time else float("nan")
    print(f"{name:<11} {q_time * 1e3:>10.2f} ms {s_time * 1e3:>10.2f} ms {ratio:>8.2f}x  "
          f"target {target:<22} load {load():.1f} {note}")
    return ratio


def bench_two_hop(db, sql, ids, anchors, repeats):
    requests = [{"nodes": [{"alias": "a", "ids": [int(ids[v])]}, {"alias": "b"}, {"alias": "c"}],
                 "pieces": [{"kind": "edge", "from": "a", "to": "b", "labels": ["KNOWS"]},
                            {"kind": "edge", "from": "b", "to": "c", "labels": ["KNOWS"]}],
                 "where": {"op": "<", "left": {"property": {"alias": "c", "key": "g"}}, "right": 20},
                 "return": [{"expr": {"binding": "b"}}, {"expr": {"binding": "c"}}],
                 "limit": 10_000, "output": {"compact_rows": True}, "options": CAPS}
                for v in anchors]
    query = ("SELECT e1.dst, e2.dst FROM edges e1 JOIN edges e2 ON e2.src = e1.dst "
             "JOIN nodes n ON n.id = e2.dst WHERE e1.src = ? AND n.g < 20")

    def ours():
        return [sorted(map(tuple, db.query_graph_rows(r)["rows"])) for r in requests]

    def theirs():
        return [sorted(sql.execute(query, (int(ids[v]),)).fetchall()) for v in anchors]

    (qt, qr), (st, sr) = interleaved(repeats, ours, theirs)
    assert qr == sr, "two-hop answers differ"
    rows = sum(len(r) for r in qr)
    return row("two-hop", qt, st, ">= 2x sqlite3", f"{rows / len(anchors):.0f} rows per anchor")


def bench_triangles(db, sql, ids, anchors, repeats):
    request = {"nodes": [{"alias": "a", "ids": sorted(int(ids[v]) for v in anchors)}, {"alias": "b"},
                         {"alias": "c"}],
               "pieces": [{"kind": "edge", "from": "a", "to": "b", "labels": ["KNOWS"]},
                          {"kind": "edge", "from": "b", "to": "c", "labels": ["KNOWS"]},
                          {"kind": "edge", "from": "c", "to": "a", "labels": ["KNOWS"]}],
               "return": [{"expr": {"binding": "a"}}], "limit": 10_000,
               "output": {"compact_rows": True}, "options": CAPS}
    marks = ",".join("?" * len(anchors))
    query = ("SELECT count(*) FROM edges e1 JOIN edges e2 ON e2.src = e1.dst "
             f"JOIN edges e3 ON e3.src = e2.dst AND e3.dst = e1.src WHERE e1.src IN ({marks})")
    params = [int(ids[v]) for v in anchors]

    def ours():
        total, cursor = 0, None
        while True:
            page = db.query_graph_rows(dict(request, cursor=cursor) if cursor else request)
            total += len(page["rows"])
            cursor = page["next_cursor"]
            if cursor is None:
                return total

    def theirs():
        return sql.execute(query, params).fetchone()[0]

    (qt, qr), (st, sr) = interleaved(repeats, ours, theirs)
    assert qr == sr, f"triangle counts differ: {qr} != {sr}"
    return row("triangles", qt, st, ">= 2x sqlite3", f"{qr} triangles")


def paged_group(ids, nodes, src, rows_cap=10_000):
    """Every 100th node from 7 on while their out-edges total at most `rows_cap` rows: the
    anchors of the paged questions."""
    out_degree = np.bincount(src, minlength=nodes)
    group, rows = [], 0
    for i in range(7, nodes, 100):
        if rows + out_degree[i] > rows_cap:
            break
        group.append(int(ids[i]))
        rows += int(out_degree[i])
    return group


def sql_paged_reader(sql, group, page=100):
    """sqlite3's twin of the paged read: the group's out-edges ordered by (src, dst), read in
    pages by keyset, as one call."""
    marks = ",".join("?" * len(group))
    base = f"SELECT e.src, e.dst FROM edges e WHERE e.src IN ({marks})"

    def read():
        out, last = [], None
        while True:
            if last is None:
                rows = sql.execute(base + f" ORDER BY e.src, e.dst LIMIT {page}", group).fetchall()
            else:
                rows = sql.execute(base + f" AND (e.src, e.dst) > (?, ?) ORDER BY e.src, e.dst LIMIT {page}",
                                   group + list(last)).fetchall()
            out += rows
            if len(rows) < page:
                return out
            last = rows[-1]

    return read


def bench_paged(db, sql, ids, nodes, src, repeats):
    # The nodes of g = 7 in id order, as many as keep the rows within one unpaged read.
    group = paged_group(ids, nodes, src)
    request = {"nodes": [{"alias": "a", "ids": group}, {"alias": "b"}],
               "pieces": [{"kind": "edge", "from": "a", "to": "b", "labels": ["KNOWS"]}],
               "order_by": [{"expr": {"binding": "a"}}],
               "return": [{"expr": {"binding": "a"}}, {"expr": {"binding": "b"}}],
               "output": {"compact_rows": True}, "options": CAPS}

    def unpaged():
        return [tuple(r) for r in db.query_graph_rows(dict(request, limit=10_000))["rows"]]

    def paged():
        rows, cursor = [], None
        while True:
            page = db.query_graph_rows(dict(request, limit=100, cursor=cursor) if cursor
                                       else dict(request, limit=100))
            rows += [tuple(r) for r in page["rows"]]
            cursor = page["next_cursor"]
            if cursor is None:
                return rows

    sql_paged = sql_paged_reader(sql, group)

    (ut, ur), (pt, pr), (st, sr) = interleaved(repeats, unpaged, paged, sql_paged)
    assert ur == pr == sr, "paged answers differ"
    row("paged", pt, st, ">= 2x sqlite3", f"{len(pr)} rows")
    print(f"{'':<10} paged / unpaged = {pt / ut:.2f} (target <= 1.2; unpaged {ut * 1e3:.2f} ms)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    nodes, edges = int(100_000 * args.scale), int(1_000_000 * args.scale)
    src, dst, weights = generate(nodes, edges)
    tmp = tempfile.mkdtemp(prefix="graph_row_query_bench")
    try:
        db, sql, ids = load_both(os.path.join(tmp, "db"), nodes, src, dst, weights)
        print(f"{nodes} nodes, {src.size} edges; load {load():.1f}")
        print(f"{'measure':<10} {'quarvelle':>13} {'sqlite3':>13} {'ratio':>9}")
        bench_two_hop(db, sql, ids, two_hop_anchors(nodes, src, dst, 5_000, 20), args.repeats)
        rng = np.random.default_rng(20261219)
        bench_triangles(db, sql, ids, rng.choice(nodes, size=1000, replace=False), args.repeats)
        bench_paged(db, sql, ids, nodes, src, args.repeats)
        db.close()
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
