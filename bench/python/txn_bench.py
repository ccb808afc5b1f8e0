"""Write transactions of quarvelle from Python, next to Python's sqlite3 on the same data.

  large transaction   10,000 node upserts and 20,000 edges between them, staged in one
                      WriteTxn (upsert_node / upsert_edge calls, the edges naming their nodes by
                      the references upsert_node returned) and committed; against sqlite3's
                      executemany of the same rows into a nodes table (unique (label, key)) and
                      an edges table (indexes on src and dst) inside one transaction. The edge
                      rows need the node ids, so sqlite3 reads them back by key in the same
                      transaction, as a store without transaction-local references must.
  large, row by row    the same transaction with one call per row on both sides: quarvelle's
                      upsert calls against one sqlite3 execute per row (the node ids from
                      lastrowid), so that neither side has a batch interface.
  large, one batch    the same transaction as one call per table on both sides: quarvelle's
                      stage() of a list of operation dicts (the edges naming their nodes by key
                      reference) against sqlite3's executemany, the rows built in the timing.
  small transactions  10,000 transactions of one node and two edges each (to the node before
                      it and to itself), one commit each; against one BEGIN / three INSERTs /
                      COMMIT per transaction.

Both stores run in matching durability: quarvelle wal_sync_mode="immediate" against sqlite3
synchronous=FULL (each commit is one fdatasync of the log on both sides), and quarvelle's group
commit against synchronous=NORMAL (no sync at commit on either side; sqlite3 hands each commit
to the operating system at once, quarvelle's group commit keeps it in the process until the
next interval write, so sqlite3's side survives a killed process where quarvelle's may not).
sqlite3 uses journal_mode=WAL. Each timing is the best of a few rounds on fresh databases, the
two sides interleaved, with the load average printed beside them.

Run: PYTHONPATH=build/python /usr/bin/python3 bench/python/txn_bench.py [--scale 0.1]
"""

import argparse
import os
import shutil
import sqlite3
import tempfile
import time

from quarvelle import Quarvelle

MODES = [("immediate", "FULL"), ("group_commit", "NORMAL")]


def load():
    return os.getloadavg()[0]


def graph(nodes):
    """Nodes as (key, weight) and edges as (from index, to index, weight), fixed."""
    node_rows = [(f"n{i}", float(i % 7)) for i in range(nodes)]
    edge_rows = []
    for i in range(nodes):
        edge_rows.append((i, (i * 7919 + 1) % nodes, 1.0))
        edge_rows.append((i, (i * 104729 + 3) % nodes, 2.0))
    return node_rows, edge_rows


def quarvelle_large(path, mode, node_rows, edge_rows):
    db = Quarvelle.open(path, wal_sync_mode=mode)
    start = time.perf_counter()
    txn = db.begin_write_txn()
    refs = [txn.upsert_node("Node", key, props={"w": w}) for key, w in node_rows]
    for a, b, w in edge_rows:
        txn.upsert_edge(refs[a], refs[b], "LINK", weight=w)
    result = txn.commit()
    elapsed = time.perf_counter() - start
    assert len(result.node_ids) == len(node_rows) and len(result.edge_ids) == len(edge_rows)
    db.close()
    return elapsed


def sqlite_connect(path, sync):
    conn = sqlite3.connect(path, isolation_level=None)
    conn.execute("PRAGMA journal_mode=WAL")
    conn.execute(f"PRAGMA synchronous={sync}")
    conn.execute("CREATE TABLE nodes (id INTEGER PRIMARY KEY, label TEXT, key TEXT, w REAL,"
                 " UNIQUE (label, key))")
    conn.execute("CREATE TABLE edges (id INTEGER PRIMARY KEY, src INTEGER, dst INTEGER,"
                 " label TEXT, weight REAL)")
    conn.execute("CREATE INDEX edges_src ON edges (src)")
    conn.execute("CREATE INDEX edges_dst ON edges (dst)")
    return conn


def sqlite_large(path, sync, node_rows, edge_rows):
    conn = sqlite_connect(path, sync)
    start = time.perf_counter()
    conn.execute("BEGIN")
    conn.executemany("INSERT INTO nodes (label, key, w) VALUES ('Node', ?, ?)", node_rows)
    ids = dict(conn.execute("SELECT key, id FROM nodes WHERE label = 'Node'"))
    keys = [key for key, _ in node_rows]
    conn.executemany("INSERT INTO edges (src, dst, label, weight) VALUES (?, ?, 'LINK', ?)",
                     [(ids[keys[a]], ids[keys[b]], w) for a, b, w in edge_rows])
    conn.execute("COMMIT")
    elapsed = time.perf_counter() - start
    conn.close()
    return elapsed


def quarvelle_large_stage(path, mode, node_rows, edge_rows):
    db = Quarvelle.open(path, wal_sync_mode=mode)
    start = time.perf_counter()
    txn = db.begin_write_txn()
    ops = [{"op": "upsert_node", "labels": ["Node"], "key": key, "props": {"w": w}}
           for key, w in node_rows]
    refs = [{"labels": "Node", "key": key} for key, _ in node_rows]
    ops += [{"op": "upsert_edge", "from": refs[a], "to": refs[b], "label": "LINK", "weight": w}
            for a, b, w in edge_rows]
    txn.stage(ops)
    result = txn.commit()
    elapsed = time.perf_counter() - start
    assert len(result.node_ids) == len(node_rows) and len(result.edge_ids) == len(edge_rows)
    db.close()
    return elapsed


def sqlite_large_rows(path, sync, node_rows, edge_rows):
    conn = sqlite_connect(path, sync)
    start = time.perf_counter()
    conn.execute("BEGIN")
    ids = [conn.execute("INSERT INTO nodes (label, key, w) VALUES ('Node', ?, ?)", row).lastrowid
           for row in node_rows]
    for a, b, w in edge_rows:
        conn.execute("INSERT INTO edges (src, dst, label, weight) VALUES (?, ?, 'LINK', ?)",
                     (ids[a], ids[b], w))
    conn.execute("COMMIT")
    elapsed = time.perf_counter() - start
    conn.close()
    return elapsed


def quarvelle_small(path, mode, count):
    db = Quarvelle.open(path, wal_sync_mode=mode)
    start = time.perf_counter()
    previous = None
    for i in range(count):
        txn = db.begin_write_txn()
        ref = txn.upsert_node("Node", f"s{i}")
        txn.upsert_edge(ref, ref, "SELF")
        txn.upsert_edge(ref, previous or ref, "PREV")
        txn.commit()
        previous = ref
    elapsed = time.perf_counter() - start
    db.close()
    return elapsed


def sqlite_small(path, sync, count):
    conn = sqlite_connect(path, sync)
    start = time.perf_counter()
    previous = None
    for i in range(count):
        conn.execute("BEGIN")
        node = conn.execute("INSERT INTO nodes (label, key, w) VALUES ('Node', ?, 1.0)",
                            (f"s{i}",)).lastrowid
        conn.execute("INSERT INTO edges (src, dst, label, weight) VALUES (?, ?, 'SELF', 1.0)",
                     (node, node))
        conn.execute("INSERT INTO edges (src, dst, label, weight) VALUES (?, ?, 'PREV', 1.0)",
                     (node, previous or node))
        conn.execute("COMMIT")
        previous = node
    elapsed = time.perf_counter() - start
    conn.close()
    return elapsed


def best_of(rounds, run):
    return min(run(r) for r in range(rounds))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    nodes = max(10, int(10_000 * args.scale))
    small = max(10, int(10_000 * args.scale))
    node_rows, edge_rows = graph(nodes)
    root = tempfile.mkdtemp(prefix="txn_bench_")
    try:
        print(f"load before: {load():.2f}")
        print(f"{'case':44} {'quarvelle':>12} {'sqlite3':>12} {'ratio':>8} {'load':>6}")
        for mode, sync in MODES:
            def fresh(name, r):
                path = os.path.join(root, f"{name}_{mode}_{r}")
                shutil.rmtree(path, ignore_errors=True)
                return path

            size = f"{nodes} nodes + {len(edge_rows)} edges"
            cases = [
                (f"large txn {size}, {mode}", quarvelle_large, sqlite_large),
                (f"  row by row (sqlite3 execute), {mode}", quarvelle_large, sqlite_large_rows),
                (f"  one batch (stage / executemany), {mode}", quarvelle_large_stage,
                 sqlite_large),
            ]
            for c, (name, q_run, s_run) in enumerate(cases):
                q_large = s_large = float("inf")
                for r in range(args.rounds):  # interleaved
                    q_large = min(q_large, q_run(fresh(f"ql{c}", r), mode, node_rows, edge_rows))
                    s_large = min(s_large, s_run(fresh(f"sl{c}", r) + ".db", sync, node_rows,
                                                 edge_rows))
                print(f"{name:44} {q_large * 1e3:10.1f}ms {s_large * 1e3:10.1f}ms"
                      f" {s_large / q_large:7.2f}x {load():6.2f}")
            q_small = s_small = float("inf")
            for r in range(max(1, args.rounds - 1)):
                q_small = min(q_small, quarvelle_small(fresh("qs", r), mode, small))
                s_small = min(s_small, sqlite_small(fresh("ss", r) + ".db", sync, small))
            print(f"{str(small) + ' small txns (1 node + 2 edges), ' + mode:44}"
                  f" {small / q_small:8.0f}/s  {small / s_small:8.0f}/s "
                  f" {s_small / q_small:7.2f}x {load():6.2f}")
        print("ratio: sqlite3 time / quarvelle time (above 1: quarvelle faster)")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
