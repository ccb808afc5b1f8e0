"""Ingest and point-read throughput of quarvelle from Python, next to Python's sqlite3.

Generates one graph (fixed seed; 100,000 nodes and 1,000,000 edges at scale 1), then measures,
in this order:

  quarvelle  dictionary batches (10,000 per call), nodes and edges
  quarvelle  packed binary buffers (10,000 per buffer), nodes and edges
  quarvelle  the binary edges again, once with memtable_flush_threshold 16 MiB (flushing into
             segments while it ingests) and once with the size trigger off, then a reopen
  quarvelle  single upsert_node calls
  quarvelle  get_node by id, get_node_by_key
  quarvelle  reopen with log replay
  sqlite3    the same ingest (one transaction per 10,000 rows), single inserts, lookups, reopen

and prints one table with the ratios. Only the calls themselves are timed: batches, buffers
and rows are built beforehand, outside the clock.

SQLite setup: WAL journal mode with synchronous=NORMAL (commits are not fsynced one by one,
which matches quarvelle's default group commit) and a 256 MiB page cache; nodes keyed by an
integer primary key plus a unique (label, key) index, edges with an integer primary key and
indexes on both endpoints. Properties are stored as JSON text; SQLite lookups fetch the row
and do not decode it, while quarvelle's return a view with its properties as a dict.

Run: PYTHONPATH=build/python /usr/bin/python3 bench/python/ingest_bench.py [--scale 0.1]
"""

import argparse
import gc
import json
import os
import random
import shutil
import sqlite3
import struct
import sys
import tempfile
import time

from quarvelle import Quarvelle

BATCH = 10_000
NODE_LABELS = ["Person", "Company", "Product", "Place"]
EDGE_LABELS = ["KNOWS", "WORKS_AT", "BOUGHT", "LOCATED_IN"]
SEED = 20240611

EPOCH_MS = 1_700_000_000_000


class Graph:
    """A generated graph kept as plain lists, so each store's batches can be built from it."""

    def __init__(self, nodes, edges, seed=SEED):
        rng = random.Random(seed)
        self.node_labels = []
        self.node_keys = []
        self.node_props = []
        self.node_weights = []
        for i in range(nodes):
            first = NODE_LABELS[i % len(NODE_LABELS)]
            labels = [first, "Verified"] if rng.random() < 0.2 else [first]
            self.node_labels.append(labels)
            self.node_keys.append(f"k{i:07d}")
            self.node_props.append({
                "name": f"name-{i}",
                "score": rng.randrange(1_000_000),
                "active": rng.random() < 0.5,
            })
            self.node_weights.append(rng.choice((0.25, 0.5, 1.0, 2.0)))
        self.edge_src = [rng.randrange(nodes) for _ in range(edges)]  # node positions
        self.edge_dst = [rng.randrange(nodes) for _ in range(edges)]
        self.edge_label = [EDGE_LABELS[rng.randrange(len(EDGE_LABELS))] for _ in range(edges)]
        self.edge_weight = [rng.choice((0.1, 0.5, 0.75, 1.0)) for _ in range(edges)]
        self.edge_since = [EPOCH_MS + rng.randrange(10**9) for _ in range(edges)]
        self.edge_rank = [rng.randrange(100) for _ in range(edges)]

    @property
    def node_count(self):
        return len(self.node_keys)

    @property
    def edge_count(self):
        return len(self.edge_src)

    def edge_props(self, i):
        return {"rank": self.edge_rank[i]}

    # -- quarvelle inputs ------------------------------------------------------------------

    def node_dicts(self, start, stop):
        return [{"labels": self.node_labels[i], "key": self.node_keys[i],
                 "props": self.node_props[i], "weight": self.node_weights[i]}
                for i in range(start, stop)]

    def edge_dicts(self, start, stop, ids):
        return [{"from_id": ids[self.edge_src[i]], "to_id": ids[self.edge_dst[i]],
                 "label": self.edge_label[i], "props": self.edge_props(i),
                 "weight": self.edge_weight[i], "valid_from": self.edge_since[i]}
                for i in range(start, stop)]

    def node_buffer(self, start, stop):
        """Node buffer: "QVNB", u16 version 2, u32 count, then per node
        u8 label count, (u16 length, text) per label, f32 weight, u16 key length, key,
        u32 props length, props as JSON text."""
        parts = [b"QVNB", struct.pack("<HI", 2, stop - start)]
        for i in range(start, stop):
            labels = self.node_labels[i]
            parts.append(bytes((len(labels),)))
            for label in labels:
                raw = label.encode()
                parts.append(struct.pack("<H", len(raw)))
                parts.append(raw)
            key = self.node_keys[i].encode()
            props = json.dumps(self.node_props[i], separators=(",", ":")).encode()
            parts.append(struct.pack("<fH", self.node_weights[i], len(key)))
            parts.append(key)
            parts.append(struct.pack("<I", len(props)))
            parts.append(props)
        return b"".join(parts)

    def edge_buffer(self, start, stop, ids):
        """Edge buffer: u32 count, then per edge u64 from, u64 to, u16 label length, label,
        f32 weight, i64 valid_from, i64 valid_to (0: not given), u32 props length, props."""
        parts = [struct.pack("<I", stop - start)]
        head = struct.Struct("<QQH")
        tail = struct.Struct("<fqqI")
        labels = {name: name.encode() for name in EDGE_LABELS}
        for i in range(start, stop):
            label = labels[self.edge_label[i]]
            props = json.dumps(self.edge_props(i), separators=(",", ":")).encode()
            parts.append(head.pack(ids[self.edge_src[i]], ids[self.edge_dst[i]], len(label)))
            parts.append(label)
            parts.append(tail.pack(self.edge_weight[i], self.edge_since[i], 0, len(props)))
            parts.append(props)
        return b"".join(parts)

    # -- sqlite rows -----------------------------------------------------------------------

    def node_rows(self, start, stop):
        return [(i + 1, ",".join(self.node_labels[i]), self.node_labels[i][0], self.node_keys[i],
                 self.node_weights[i], json.dumps(self.node_props[i], separators=(",", ":")))
                for i in range(start, stop)]

    def edge_rows(self, start, stop):
        return [(i + 1, self.edge_src[i] + 1, self.edge_dst[i] + 1, self.edge_label[i],
                 self.edge_weight[i], self.edge_since[i],
                 json.dumps(self.edge_props(i), separators=(",", ":")))
                for i in range(start, stop)]


def chunks(total):
    return [(start, min(start + BATCH, total)) for start in range(0, total, BATCH)]


def timed_batches(batches, call):
    """Runs `call` on each prebuilt batch; returns the seconds spent inside the calls."""
    spent = 0.0
    results = []
    for batch in batches:
        t0 = time.perf_counter()
        results.append(call(batch))
        spent += time.perf_counter() - t0
    return spent, results


def timed_stream(graph, ranges, build, call):
    """Like timed_batches, but builds each batch just before its call (outside the clock), so
    only one batch is alive at a time."""
    spent = 0.0
    results = []
    for start, stop in ranges:
        batch = build(start, stop)
        t0 = time.perf_counter()
        results.append(call(batch))
        spent += time.perf_counter() - t0
    return spent, results


def timed_loop(items, call):
    t0 = time.perf_counter()
    for item in items:
        call(item)
    return time.perf_counter() - t0


# -- quarvelle ------------------------------------------------------------------------------


def bench_quarvelle(graph, root, singles, lookups, rng, results):
    n, m = graph.node_count, graph.edge_count

    path = os.path.join(root, "qv_dict")
    db = Quarvelle.open(path)
    secs, out = timed_stream(graph, chunks(n), graph.node_dicts, db.batch_upsert_nodes)
    ids = [i for part in out for i in part]
    assert len(ids) == n
    results["dict_nodes"] = n / secs
    secs, out = timed_stream(graph, chunks(m),
                             lambda a, b: graph.edge_dicts(a, b, ids), db.batch_upsert_edges)
    assert sum(len(part) for part in out) == m
    results["dict_edges"] = m / secs

    bpath = os.path.join(root, "qv_binary")
    bdb = Quarvelle.open(bpath)
    t0 = time.perf_counter()
    buffers = [graph.node_buffer(a, b) for a, b in chunks(n)]
    build_nodes = time.perf_counter() - t0
    secs, out = timed_batches(buffers, bdb.batch_upsert_nodes_binary)
    del buffers
    bids = [i for part in out for i in part]
    assert len(bids) == n
    results["binary_nodes"] = n / secs
    spent_build = 0.0
    spent = 0.0
    edges_written = 0
    for a, b in chunks(m):
        t0 = time.perf_counter()
        buffer = graph.edge_buffer(a, b, bids)
        spent_build += time.perf_counter() - t0
        t0 = time.perf_counter()
        edges_written += len(bdb.batch_upsert_edges_binary(buffer))
        spent += time.perf_counter() - t0
    assert edges_written == m
    results["binary_edges"] = m / spent
    results["binary_build_rows"] = (n + m) / (build_nodes + spent_build)
    bdb.close(force=True)
    shutil.rmtree(bpath)

    bench_flushing_ingest(graph, root, results)

    # Single calls: new nodes, one acknowledged request each.
    single_inputs = [(NODE_LABELS[i % len(NODE_LABELS)], f"single{i:07d}",
                      {"name": f"single-{i}", "score": i}) for i in range(singles)]
    secs = timed_loop(single_inputs,
                      lambda item: db.upsert_node(item[0], item[1], props=item[2]))
    results["single_nodes"] = singles / secs

    probe = [rng.randrange(n) for _ in range(lookups)]
    id_probe = [ids[p] for p in probe]
    key_probe = [(graph.node_labels[p][0], graph.node_keys[p]) for p in probe]
    assert db.get_node(id_probe[0]).key == graph.node_keys[probe[0]]
    assert db.get_node_by_key(*key_probe[0]).id == id_probe[0]
    results["get_node"] = lookups / timed_loop(id_probe, db.get_node)
    get_by_key = db.get_node_by_key
    results["get_node_by_key"] = lookups / timed_loop(key_probe, lambda lk: get_by_key(lk[0], lk[1]))

    # A forced close leaves the writes in the log, so the next open replays all of them.
    db.close(force=True)
    t0 = time.perf_counter()
    db = Quarvelle.open(path)
    probe_node = db.get_node(id_probe[-1])
    results["reopen_s"] = time.perf_counter() - t0
    assert probe_node is not None and probe_node.key == graph.node_keys[probe[-1]]
    db.close(force=True)
    shutil.rmtree(path)


FLUSH_THRESHOLD = 16 << 20


def binary_edge_ingest(graph, path, **options):
    """Binary nodes, then the timed binary edges; returns (edges/s, the open database, node ids)."""
    db = Quarvelle.open(path, **options)
    ids = [i for a, b in chunks(graph.node_count)
           for i in db.batch_upsert_nodes_binary(graph.node_buffer(a, b))]
    spent = 0.0
    for a, b in chunks(graph.edge_count):
        buffer = graph.edge_buffer(a, b, ids)
        t0 = time.perf_counter()
        db.batch_upsert_edges_binary(buffer)
        spent += time.perf_counter() - t0
    return graph.edge_count / spent, db, ids


def bench_flushing_ingest(graph, root, results):
    """The binary edge ingest with a 16 MiB memtable, which freezes and flushes into segments
    in the background while the ingest goes on, against the same ingest with the size trigger
    off; then a forced close and the reopen (segments plus the log of what was not flushed)."""
    path = os.path.join(root, "qv_no_flush")
    rate, db, _ = binary_edge_ingest(graph, path, memtable_flush_threshold=0)
    results["noflush_edges"] = rate
    db.close(force=True)
    shutil.rmtree(path)

    path = os.path.join(root, "qv_flush")
    rate, db, ids = binary_edge_ingest(graph, path, memtable_flush_threshold=FLUSH_THRESHOLD)
    results["flush_edges"] = rate
    stats = db.stats()
    results["flush_segments"] = stats.segment_count
    results["flush_pending"] = stats.pending_flush_count
    db.close(force=True)
    t0 = time.perf_counter()
    db = Quarvelle.open(path, memtable_flush_threshold=FLUSH_THRESHOLD)
    assert db.get_node(ids[-1]).key == graph.node_keys[-1]
    results["flush_reopen_s"] = time.perf_counter() - t0
    results["flush_reopen_segments"] = db.stats().segment_count
    db.close(force=True)
    shutil.rmtree(path)


# -- sqlite ---------------------------------------------------------------------------------

SCHEMA = """
CREATE TABLE nodes (id INTEGER PRIMARY KEY, labels TEXT NOT NULL, label TEXT NOT NULL,
                    key TEXT NOT NULL, weight REAL NOT NULL, props TEXT NOT NULL);
CREATE UNIQUE INDEX nodes_by_key ON nodes (label, key);
CREATE TABLE edges (id INTEGER PRIMARY KEY, src INTEGER NOT NULL, dst INTEGER NOT NULL,
                    label TEXT NOT NULL, weight REAL NOT NULL, valid_from INTEGER,
                    props TEXT NOT NULL);
CREATE INDEX edges_by_src ON edges (src);
CREATE INDEX edges_by_dst ON edges (dst);
"""


def sqlite_connect(path):
    conn = sqlite3.connect(path, isolation_level=None)
    conn.execute("PRAGMA journal_mode=WAL")
    conn.execute("PRAGMA synchronous=NORMAL")
    # A 256 MiB page cache, so that the endpoint indexes are not measured against the default
    # 2 MiB one (which makes SQLite's edge ingest several times slower).
    conn.execute("PRAGMA cache_size=-262144")
    return conn


def sqlite_batches(conn, sql, rows_of, ranges):
    spent = 0.0
    for start, stop in ranges:
        rows = rows_of(start, stop)
        t0 = time.perf_counter()
        conn.execute("BEGIN")
        conn.executemany(sql, rows)
        conn.execute("COMMIT")
        spent += time.perf_counter() - t0
    return spent


def bench_sqlite(graph, root, singles, lookups, rng, results):
    n, m = graph.node_count, graph.edge_count
    path = os.path.join(root, "graph.sqlite")
    conn = sqlite_connect(path)
    conn.executescript(SCHEMA)
    secs = sqlite_batches(conn, "INSERT INTO nodes VALUES (?, ?, ?, ?, ?, ?)",
                          graph.node_rows, chunks(n))
    results["nodes"] = n / secs
    secs = sqlite_batches(conn, "INSERT INTO edges VALUES (?, ?, ?, ?, ?, ?, ?)",
                          graph.edge_rows, chunks(m))
    results["edges"] = m / secs

    upsert = ("INSERT INTO nodes (labels, label, key, weight, props) VALUES (?, ?, ?, 1.0, ?) "
              "ON CONFLICT (label, key) DO UPDATE SET props = excluded.props")
    single_rows = [(NODE_LABELS[i % len(NODE_LABELS)], NODE_LABELS[i % len(NODE_LABELS)],
                    f"single{i:07d}", json.dumps({"name": f"single-{i}", "score": i}))
                   for i in range(singles)]
    execute = conn.execute
    results["single_nodes"] = singles / timed_loop(single_rows, lambda row: execute(upsert, row))

    probe = [rng.randrange(n) for _ in range(lookups)]
    by_id = "SELECT id, labels, key, weight, props FROM nodes WHERE id = ?"
    by_key = "SELECT id, labels, key, weight, props FROM nodes WHERE label = ? AND key = ?"
    id_probe = [(p + 1,) for p in probe]
    key_probe = [(graph.node_labels[p][0], graph.node_keys[p]) for p in probe]
    assert execute(by_id, id_probe[0]).fetchone()[2] == graph.node_keys[probe[0]]
    results["get_node"] = lookups / timed_loop(id_probe, lambda a: execute(by_id, a).fetchone())
    results["get_node_by_key"] = lookups / timed_loop(
        key_probe, lambda a: execute(by_key, a).fetchone())
    conn.close()

    t0 = time.perf_counter()
    conn = sqlite_connect(path)
    row = conn.execute(by_id, id_probe[-1]).fetchone()
    results["reopen_s"] = time.perf_counter() - t0
    assert row is not None
    conn.close()


# -- report ---------------------------------------------------------------------------------


def rate(value):
    return f"{value:,.0f}/s"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--scale", type=float, default=1.0,
                        help="fraction of the full graph (100,000 nodes, 1,000,000 edges)")
    parser.add_argument("--dir", default=None, help="parent directory for the temporary data")
    args = parser.parse_args()

    nodes = max(BATCH, int(100_000 * args.scale))
    edges = max(BATCH, int(1_000_000 * args.scale))
    singles = max(1_000, int(20_000 * args.scale))
    lookups = max(10_000, int(100_000 * args.scale))
    print(f"generating {nodes:,} nodes and {edges:,} edges (seed {SEED})", flush=True)
    t0 = time.perf_counter()
    graph = Graph(nodes, edges)
    print(f"  generated in {time.perf_counter() - t0:.1f} s", flush=True)

    qv, sq = {}, {}
    root = tempfile.mkdtemp(prefix="quarvelle-bench-", dir=args.dir)
    try:
        gc.disable()
        print("quarvelle ...", flush=True)
        bench_quarvelle(graph, root, singles, lookups, random.Random(SEED + 1), qv)
        gc.collect()
        print("sqlite3 ...", flush=True)
        bench_sqlite(graph, root, singles, lookups, random.Random(SEED + 1), sq)
    finally:
        gc.enable()
        shutil.rmtree(root, ignore_errors=True)

    rows = [
        ("node ingest, dict batches", rate(qv["dict_nodes"]), rate(sq["nodes"]),
         qv["dict_nodes"] / sq["nodes"], ">= 2x"),
        ("edge ingest, dict batches", rate(qv["dict_edges"]), rate(sq["edges"]),
         qv["dict_edges"] / sq["edges"], ">= 2x"),
        ("node ingest, binary buffers", rate(qv["binary_nodes"]), rate(sq["nodes"]),
         qv["binary_nodes"] / sq["nodes"], ">= 5x"),
        ("edge ingest, binary buffers", rate(qv["binary_edges"]), rate(sq["edges"]),
         qv["binary_edges"] / sq["edges"], ">= 5x, >= 1,000,000/s"),
        ("single upsert_node", rate(qv["single_nodes"]), rate(sq["single_nodes"]),
         qv["single_nodes"] / sq["single_nodes"], ""),
        ("get_node by id", rate(qv["get_node"]), rate(sq["get_node"]),
         qv["get_node"] / sq["get_node"], ">= 1.5x"),
        ("get_node_by_key", rate(qv["get_node_by_key"]), rate(sq["get_node_by_key"]),
         qv["get_node_by_key"] / sq["get_node_by_key"], ""),
        ("reopen (quarvelle: log replay)", f"{qv['reopen_s']:.3f} s", f"{sq['reopen_s']:.3f} s",
         sq["reopen_s"] / qv["reopen_s"], ""),
    ]
    print()
    print(f"{nodes:,} nodes, {edges:,} edges, batches of {BATCH:,}; "
          f"{singles:,} single upserts, {lookups:,} lookups; ratio = quarvelle / sqlite3 "
          f"(for reopen: sqlite3 time / quarvelle time; above 1 favours quarvelle throughout)")
    header = ("measurement", "quarvelle", "sqlite3", "ratio", "target")
    widths = [max(len(str(r[i])) if i != 3 else 7 for r in rows + [header]) for i in range(5)]
    line = "  ".join(h.ljust(w) for h, w in zip(header, widths))
    print(line)
    print("-" * len(line))
    for name, a, b, ratio, target in rows:
        print("  ".join([name.ljust(widths[0]), a.rjust(widths[1]), b.rjust(widths[2]),
                         f"{ratio:.3g}x".rjust(widths[3]), target.ljust(widths[4])]))
    print(f"(building the binary buffers in Python: {rate(qv['binary_build_rows'])} rows, "
          "not included above)")
    print()
    ratio = qv["flush_edges"] / qv["noflush_edges"]
    print(f"edge ingest, binary, memtable_flush_threshold {FLUSH_THRESHOLD >> 20} MiB: "
          f"{rate(qv['flush_edges'])} against {rate(qv['noflush_edges'])} with the size trigger "
          f"off = {ratio:.2f}x (target >= 0.7x)")
    print(f"  segments after the ingest: {qv['flush_segments']} "
          f"({qv['flush_pending']} flushes still pending); reopen after a forced close: "
          f"{qv['flush_reopen_s']:.3f} s, {qv['flush_reopen_segments']} segments")
    return 0


if __name__ == "__main__":
    sys.exit(main())
