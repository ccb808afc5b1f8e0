"""Graph rows with variable-length pieces and optional groups, next to Python's sqlite3 on the
same edges: the power-law graph of graph_bench.py (fixed seed; 100,000 nodes and 1,000,000 edges
at scale 1), 90% of the edges flushed into a segment and the rest left in the memtable;
sqlite3 holds the same ids in an in-memory edge table indexed on both endpoints.

  reachability  [*1..3] outgoing paths from one anchored    a recursive CTE over the edge table
                node, LIMIT 100, for 20 start nodes           that never reuses an edge within a
                (each with 500 to 4,000 paths)                path, ORDER BY the end node, LIMIT 100
  optional      (u)-[k]->(x) from 300 anchored nodes, then    the same join with a LEFT JOIN on the
                OPTIONAL (x)-[o]->(y) WHERE o.weight > 1.9    heavy edges, ORDER BY the same keys

Targets: each at least 2 times sqlite3's rate. The answers are compared (the end nodes of the
100 rows; every optional row). The two sides are timed in turn, best of a few rounds, and the
one-minute load average is printed beside each row.

Run: PYTHONPATH=build/python /usr/bin/python3 bench/python/graph_row_paths_bench.py [--scale 0.1]
"""

import argparse
import math
import os
import shutil
import sqlite3
import sys
import tempfile
import time

# The peers' numeric libraries only build data and run single-threaded algorithms here; their
# BLAS threads would otherwise spin beside the measured thread.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from graph_bench import BATCH, edge_buffer, generate, node_buffer  # noqa: E402

from quarvelle import Quarvelle  # noqa: E402

SEED = 20261219


def load_both(path, nodes, src, dst, weights):
    db = Quarvelle.open(path, memtable_flush_threshold=0, compact_after_n_flushes=0)
    ids = []
    for start in range(0, nodes, BATCH):
        ids += db.batch_upsert_nodes_binary(node_buffer(start, min(start + BATCH, nodes)))
    ids = np.asarray(ids, dtype=np.uint64)
    edge_ids = []
    flushed = int(src.size * 0.9)
    for start in range(0, src.size, BATCH):
        if start <= flushed < start + BATCH and start:
            db.flush()
        part = slice(start, start + BATCH)
        edge_ids += db.batch_upsert_edges_binary(edge_buffer(ids, src[part], dst[part], weights[part]))
    sql = sqlite3.connect(":memory:")
    sql.execute("CREATE TABLE edges (id INTEGER PRIMARY KEY, src INTEGER, dst INTEGER, weight REAL)")
    sql.executemany("INSERT INTO edges VALUES (?, ?, ?, ?)",
                    zip(edge_ids, ids[src].tolist(), ids[dst].tolist(), weights.astype(float).tolist()))
    sql.execute("CREATE INDEX edges_src ON edges (src)")
    sql.execute("CREATE INDEX edges_dst ON edges (dst)")
    sql.commit()
    return db, sql, ids


def turns(rounds, *calls):
    """Best wall time and last result of each call, the calls taken in turn."""
    best = [math.inf] * len(calls)
    results = [None] * len(calls)
    for _ in range(rounds):
        for i, call in enumerate(calls):
            start = time.perf_counter()
            results[i] = call()
            best[i] = min(best[i], time.perf_counter() - start)
    return best, results


def reach_request(start):
    return {"nodes": [{"alias": "a", "ids": [start]}, {"alias": "b"}],
            "pieces": [{"kind": "variable_length", "from": "a", "to": "b", "path_alias": "p",
                        "labels": ["KNOWS"], "min_hops": 1, "max_hops": 3}],
            "return": [{"expr": {"binding": "b"}, "alias": "b"}],
            "output": {"compact_rows": True}, "limit": 100}


REACH_SQL = """
WITH RECURSIVE walk(node, depth, used) AS (
  SELECT ?, 0, ','
  UNION ALL
  SELECT e.dst, w.depth + 1, w.used || e.id || ','
  FROM walk w JOIN edges e ON e.src = w.node
  WHERE w.depth < 3 AND instr(w.used, ',' || e.id || ',') = 0)
SELECT node FROM walk WHERE depth >= 1 ORDER BY node, depth LIMIT 100"""


def reach_starts(db, ids, count):
    """Start nodes whose 1..3-hop paths number 500 to 4,000 (under max_paths_per_start), in a
    fixed random order."""
    rng = np.random.default_rng(SEED)
    starts = []
    for pos in rng.permutation(ids.size):
        start = int(ids[pos])
        try:
            page = db.query_graph_rows(reach_request(start))
        except Exception:  # a start whose paths pass the default caps
            continue
        if 500 <= page["stats"]["paths_enumerated"] <= 4_000:
            starts.append(start)
            if len(starts) == count:
                return starts
    return starts


def reachability_row(db, sql, ids, rounds):
    starts = reach_starts(db, ids, 20)
    ours = lambda: [[r[0] for r in db.query_graph_rows(reach_request(s))["rows"]] for s in starts]
    theirs = lambda: [[r[0] for r in sql.execute(REACH_SQL, (s,))] for s in starts]
    (t_ours, t_sql), (a, b) = turns(rounds, ours, theirs)
    assert a == b, "reachability answers differ"
    return "reachability [*1..3] LIMIT 100", len(starts), t_ours, t_sql


def optional_request(anchors):
    return {"nodes": [{"alias": "u", "ids": anchors}, {"alias": "x"}, {"alias": "y"}],
            "pieces": [{"kind": "edge", "from": "u", "to": "x", "alias": "k", "labels": ["KNOWS"]},
                       {"kind": "optional", "pieces": [
                           {"kind": "edge", "from": "x", "to": "y", "alias": "o", "labels": ["KNOWS"]}],
                        "where": {"op": ">", "left": {"edge_field": {"alias": "o", "field": "weight"}},
                                  "right": 1.9}}],
            "return": [{"expr": {"binding": a}, "alias": a} for a in ("u", "x", "y", "k", "o")],
            "output": {"compact_rows": True}, "limit": 10_000}


OPTIONAL_SQL = """
SELECT k.src, k.dst, o.dst, k.id, o.id
FROM edges k LEFT JOIN edges o ON o.src = k.dst AND o.weight > 1.9
WHERE k.src IN ({})
ORDER BY k.src, k.dst, o.dst IS NULL, o.dst, k.id, o.id"""


def optional_row(db, sql, ids, rounds):
    rng = np.random.default_rng(SEED + 1)
    anchors = sorted(int(i) for i in rng.choice(ids, size=300, replace=False))
    request = optional_request(anchors)
    query = OPTIONAL_SQL.format(",".join("?" * len(anchors)))
    ours = lambda: [tuple(r) for r in db.query_graph_rows(request)["rows"]]
    theirs = lambda: list(sql.execute(query, anchors))
    (t_ours, t_sql), (a, b) = turns(rounds, ours, theirs)
    assert len(a) < 10_000, "the optional rows need more than one page"
    assert a == b, "optional answers differ"
    return f"optional group ({len(a)} rows)", 1, t_ours, t_sql


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    nodes, edges = int(100_000 * args.scale), int(1_000_000 * args.scale)
    src, dst, weights = generate(nodes, edges)
    tmp = tempfile.mkdtemp(prefix="qv_paths_bench_")
    try:
        db, sql, ids = load_both(os.path.join(tmp, "db"), nodes, src, dst, weights)
        print(f"{nodes} nodes, {src.size} edges (90% in a segment, the rest in the memtable)")
        print(f"{'measure':36} {'queries':>7} {'quarvelle':>11} {'sqlite3':>11} {'ratio':>7} {'target':>7} {'load':>5}")
        for row in (reachability_row, optional_row):
            name, count, t_ours, t_sql = row(db, sql, ids, args.rounds)
            print(f"{name:36} {count:7d} {count / t_ours:9.1f}/s {count / t_sql:9.1f}/s "
                  f"{t_sql / t_ours:6.2f}x {'>= 2x':>7} {os.getloadavg()[0]:5.1f}")
        db.close()
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
