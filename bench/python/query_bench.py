"""Node and edge queries of quarvelle from Python, next to Python's sqlite3.

Builds one data set (fixed seed; at scale 1: 1,000,000 nodes and 2,000,000 edges). Half the
nodes have the label Item, half Other; each node has five properties: "u" (an integer ten nodes
share, 0 to 99,999), "r" (an integer 0 to 999,999), "f" (a float in [0, 1)), "g" (an integer 0
to 9) and "s" (one of 100 short strings). Each edge goes from a random node to another, with the
label E1 or E2, a weight and a validity window starting between 0 and 1,000,000. quarvelle holds
the data as four flushed segments plus a memtable with the last 1%, with an equality index on
Item "u" and a range index on Item "r"; SQLite holds one table per kind with the properties as
columns (WAL journal mode) and the same two indexes (plus an index on the edges' source, which
quarvelle's adjacency stands for). Then measures:

  indexed equality   query_node_ids, label Item and u = value, about 10 hits, 1,000 values;
                     SELECT id ... WHERE label = 'Item' AND u = ? ORDER BY id
  indexed range      query_node_ids, label Item and r in [a, a + width), about 1,000 hits,
                     read in pages of 100 (limit and after); 100 ranges; SQLite pages the same
                     way (id > ? ... ORDER BY id LIMIT 100)
  unindexed filter   query_node_ids, label Item and f < 0.002 and g = 3 (no index serves it, so
                     every Item node is verified), 5 queries; the same WHERE in SQLite
  edge window        query_edge_ids, from one node, label E1 and valid_from in a window,
                     2,000 nodes; SELECT id FROM edges WHERE src = ? AND label = ? AND ...
  explain            explain_node_query of the indexed equality request, against the query
                     itself (the ratio of explain time to query time)

and prints one table: quarvelle's rate, SQLite's, and the ratio (above 1 favours quarvelle),
with each measure's target: the indexed queries at least 2x SQLite's rate, the unindexed filter
at least SQLite's, explain under 10x the query it explains. The answers are compared too. Each
figure is the best of a few repetitions; only the calls are timed.

Run: PYTHONPATH=build/python /usr/bin/python3 bench/python/query_bench.py [--scale 0.1]
"""

import argparse
import random
import shutil
import sqlite3
import sys
import tempfile
import time

from bench_support import best
from quarvelle import Quarvelle

SEED = 20261218
BATCH = 10_000
SHARED = 10           # nodes per value of "u"
R_SPAN = 1_000_000    # values of "r"
TIME_SPAN = 1_000_000
STRINGS = [f"s{i:02d}" for i in range(100)]
READY_WAIT_S = 600
EQUALITY_LOOKUPS = 1_000
RANGE_LOOKUPS = 100
RANGE_PAGE = 100
RANGE_HITS = 1_000
UNINDEXED_QUERIES = 5
EDGE_LOOKUPS = 2_000
EDGE_WINDOW = 500_000


def make_nodes(count):
    rng = random.Random(SEED)
    u = [i // SHARED for i in range(count)]
    rng.shuffle(u)
    return [("Item" if rng.random() < 0.5 else "Other",
             {"u": u[i], "r": rng.randrange(R_SPAN), "f": rng.random(), "g": rng.randrange(10),
              "s": rng.choice(STRINGS)})
            for i in range(count)]


def make_edges(count, node_count):
    rng = random.Random(SEED + 1)
    out = []
    for _ in range(count):
        src, dst = rng.randrange(node_count), rng.randrange(node_count)
        valid_from = rng.randrange(TIME_SPAN)
        out.append((src, dst, "E1" if rng.random() < 0.5 else "E2",
                    rng.choice((0.5, 1.0, 2.0)), valid_from, valid_from + rng.randrange(1, 10_000)))
    # In the order their later node is written, so that nodes and edges load side by side.
    out.sort(key=lambda e: max(e[0], e[1]))
    return out


def flush_points(total):
    return [total * 99 // 100 * k // 4 for k in (1, 2, 3, 4)]


def load_quarvelle(path, nodes, edges):
    db = Quarvelle.open(path, memtable_flush_threshold=0, compact_after_n_flushes=0)
    db.ensure_node_property_index("Item", "u", "equality")
    db.ensure_node_property_index("Item", "r", "range")
    # Nodes and edges are written in step, so that every flushed segment holds both.
    total = len(nodes) + len(edges)
    points = flush_points(total)
    ids, written = [], 0
    node_step = max(1, BATCH * len(nodes) // max(1, total))
    edge_step = max(1, BATCH - node_step)
    n_at = e_at = 0
    edge_ids = []
    while n_at < len(nodes) or e_at < len(edges):
        chunk = nodes[n_at:n_at + node_step]
        ids += db.batch_upsert_nodes([{"labels": [label], "key": f"k{n_at + i}", "props": p}
                                      for i, (label, p) in enumerate(chunk)])
        n_at += len(chunk)
        written += len(chunk)
        # An edge is written once both its nodes are.
        chunk = []
        while e_at < len(edges) and len(chunk) < edge_step and \
                max(edges[e_at][0], edges[e_at][1]) < n_at:
            chunk.append(edges[e_at])
            e_at += 1
        if chunk:
            edge_ids += db.batch_upsert_edges([
                {"from_id": ids[s], "to_id": ids[d], "label": label, "weight": w,
                 "valid_from": vf, "valid_to": vt} for s, d, label, w, vf, vt in chunk])
            written += len(chunk)
        if points and written >= points[0]:
            db.flush()
            points.pop(0)
    db.sync()
    wait_until_ready(db)
    return db, ids, edge_ids


def wait_until_ready(db):
    start = time.perf_counter()
    while True:
        states = {i.state for i in db.list_node_property_indexes()}
        if states == {"ready"}:
            return
        if "failed" in states:
            raise SystemExit(f"index build failed: {db.list_node_property_indexes()}")
        if time.perf_counter() - start > READY_WAIT_S:
            raise SystemExit("indexes not ready in time")
        time.sleep(0.01)


def load_sqlite(path, nodes, ids, edges, edge_ids):
    con = sqlite3.connect(path)
    con.execute("PRAGMA journal_mode=WAL")
    con.execute("CREATE TABLE nodes (id INTEGER PRIMARY KEY, label TEXT, key TEXT, u INTEGER, "
                "r INTEGER, f REAL, g INTEGER, s TEXT)")
    con.executemany("INSERT INTO nodes VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                    ((node_id, label, f"k{i}", p["u"], p["r"], p["f"], p["g"], p["s"])
                     for i, (node_id, (label, p)) in enumerate(zip(ids, nodes))))
    con.execute("CREATE TABLE edges (id INTEGER PRIMARY KEY, src INTEGER, dst INTEGER, "
                "label TEXT, weight REAL, valid_from INTEGER, valid_to INTEGER)")
    con.executemany("INSERT INTO edges VALUES (?, ?, ?, ?, ?, ?, ?)",
                    ((eid, ids[s], ids[d], label, w, vf, vt)
                     for eid, (s, d, label, w, vf, vt) in zip(edge_ids, edges)))
    con.execute("CREATE INDEX nodes_u ON nodes (u)")
    con.execute("CREATE INDEX nodes_r ON nodes (r)")
    con.execute("CREATE INDEX edges_src ON edges (src)")
    con.commit()
    con.execute("ANALYZE")
    return con


def q_pages(db, request):
    out, after = [], None
    while True:
        page = db.query_node_ids({**request, "limit": RANGE_PAGE, "after": after})
        out += page.items
        if page.next_cursor is None:
            return out
        after = page.next_cursor


def s_pages(con, a, b):
    out, after = [], -1
    while True:
        rows = [r[0] for r in con.execute(
            "SELECT id FROM nodes WHERE label = 'Item' AND r >= ? AND r < ? AND id > ? "
            "ORDER BY id LIMIT ?", (a, b, after, RANGE_PAGE))]
        out += rows
        if len(rows) < RANGE_PAGE:
            return out
        after = rows[-1]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scale", type=float, default=1.0)
    args = parser.parse_args()
    if not hasattr(Quarvelle, "query_nodes"):
        print("query_bench: this build of quarvelle has no Quarvelle.query_nodes yet; "
              "build the node and edge queries first", file=sys.stderr)
        return 2
    node_count = max(1_000, int(1_000_000 * args.scale))
    edge_count = max(2_000, int(2_000_000 * args.scale))
    nodes = make_nodes(node_count)
    edges = make_edges(edge_count, node_count)
    rng = random.Random(SEED + 2)
    distinct = node_count // SHARED
    values = [rng.randrange(distinct) for _ in range(EQUALITY_LOOKUPS)]
    width = RANGE_HITS * R_SPAN * 2 // node_count  # half the nodes are Item
    starts = [rng.randrange(R_SPAN - width) for _ in range(RANGE_LOOKUPS)]
    workdir = tempfile.mkdtemp(prefix="query_bench_")
    try:
        start = time.perf_counter()
        db, ids, edge_ids = load_quarvelle(f"{workdir}/qv", nodes, edges)
        con = load_sqlite(f"{workdir}/sqlite.db", nodes, ids, edges, edge_ids)
        print(f"{node_count:,} nodes and {edge_count:,} edges; quarvelle: "
              f"{db.stats().segment_count} segments and a memtable; loaded both in "
              f"{time.perf_counter() - start:.0f} s", flush=True)
        sources = [ids[s] for s, *_ in (edges[rng.randrange(edge_count)]
                                        for _ in range(EDGE_LOOKUPS))]
        windows = [rng.randrange(TIME_SPAN - EDGE_WINDOW) for _ in range(EDGE_LOOKUPS)]

        def equality_request(v):
            return {"label_filter": {"labels": ["Item"]}, "filter": {"property": "u", "eq": v}}

        rows = []

        q_time, q_found = best(3, lambda: [list(db.query_node_ids(equality_request(v)).items)
                                           for v in values])
        s_time, s_found = best(3, lambda: [[r[0] for r in con.execute(
            "SELECT id FROM nodes WHERE label = 'Item' AND u = ? ORDER BY id", (v,))]
            for v in values])
        assert q_found == s_found, "indexed equality answers differ from SQLite"
        hits = sum(map(len, s_found)) / len(values)
        rows.append((f"indexed equality, {hits:.0f} hits (queries/s)",
                     len(values) / q_time, len(values) / s_time, "2x"))
        equality_query_s = q_time / len(values)

        q_time, q_found = best(3, lambda: [
            q_pages(db, {"label_filter": {"labels": ["Item"]},
                         "filter": {"property": "r", "gte": a, "lt": a + width}})
            for a in starts])
        s_time, s_found = best(3, lambda: [s_pages(con, a, a + width) for a in starts])
        assert q_found == s_found, "indexed range answers differ from SQLite"
        hits = sum(map(len, s_found)) / len(starts)
        rows.append((f"indexed range, {hits:.0f} hits by {RANGE_PAGE} (queries/s)",
                     len(starts) / q_time, len(starts) / s_time, "2x"))

        unindexed = {"label_filter": {"labels": ["Item"]},
                     "filter": {"and": [{"property": "f", "lt": 0.002},
                                        {"property": "g", "eq": 3}]}}
        q_time, q_found = best(3, lambda: [list(db.query_node_ids(unindexed).items)
                                           for _ in range(UNINDEXED_QUERIES)])
        s_time, s_found = best(3, lambda: [[r[0] for r in con.execute(
            "SELECT id FROM nodes WHERE label = 'Item' AND f < 0.002 AND g = 3 ORDER BY id")]
            for _ in range(UNINDEXED_QUERIES)])
        assert q_found == s_found, "unindexed filter answers differ from SQLite"
        rows.append((f"unindexed filter, {len(s_found[0])} hits (queries/s)",
                     UNINDEXED_QUERIES / q_time, UNINDEXED_QUERIES / s_time, "1x"))

        def edge_request(src, lo):
            return {"label": "E1", "from_ids": [src],
                    "filter": {"valid_from": {"gte": lo, "lt": lo + EDGE_WINDOW}}}

        q_time, q_found = best(3, lambda: [
            list(db.query_edge_ids(edge_request(src, lo)).items)
            for src, lo in zip(sources, windows)])
        s_time, s_found = best(3, lambda: [[r[0] for r in con.execute(
            "SELECT id FROM edges WHERE src = ? AND label = 'E1' AND valid_from >= ? AND "
            "valid_from < ? ORDER BY id", (src, lo, lo + EDGE_WINDOW))]
            for src, lo in zip(sources, windows)])
        assert q_found == s_found, "edge window answers differ from SQLite"
        hits = sum(map(len, s_found)) / len(sources)
        rows.append((f"edge label and window, {hits:.1f} hits (queries/s)",
                     len(sources) / q_time, len(sources) / s_time, "2x"))

        plan = db.explain_node_query(equality_request(values[0]))
        explain_time, _ = best(3, lambda: [db.explain_node_query(equality_request(v))
                                           for v in values])
        explain_s = explain_time / len(values)

        print()
        print(f"{'measure':44} {'quarvelle':>12} {'sqlite3':>12} {'ratio':>7}  target")
        for name, ours, theirs, target in rows:
            print(f"{name:44} {ours:12,.0f} {theirs:12,.0f} {ours / theirs:7.2f}  >= {target}")
        print(f"{'explain / query of the equality request':44} {explain_s * 1e6:10.1f}us "
              f"{equality_query_s * 1e6:10.1f}us {explain_s / equality_query_s:7.2f}  < 10x "
              f"(explain time / query time)")
        print(f"explained plan: {plan['root']['input']['kind']}, "
              f"estimated {plan['estimated_candidates']}, warnings {plan['warnings']}")
        print("answers agree with SQLite")
        db.close()
        con.close()
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
