"""Bulk load, single writes and point reads of quarvelle from Python, next to Python's sqlite3.

One generated graph (fixed seed; 100,000 nodes with three properties and 1,000,000 edges at
scale 1) is loaded into each store in the same run, then:

  bulk load, end to end  Each load is timed from the open to a CLOSED database: quarvelle's
                         open, node ingest, edge ingest, flush() and close() (which waits for
                         any background flush or compaction), and for sqlite3 the connect, the
                         inserts, the index builds, the commit and the close (its WAL
                         checkpoint). Batches, buffers and rows are built outside the clock;
                         quarvelle's edge inputs need the node ids its node ingest returned, so
                         each edge batch is built just before its call with the clock stopped.
                           quarvelle  binary buffers (batch_upsert_*_binary, 10,000 per buffer)
                           quarvelle  dict batches (batch_upsert_nodes/edges, 10,000 per call)
                           quarvelle  binary buffers, then dict batches, again with the README's
                                      bulk-load advice: ingest_mode() right after the open
                                      (no background compaction) and end_ingest() (which
                                      compacts) before the flush and the close
                           sqlite3    the strongest ordinary bulk load: one transaction,
                                      executemany (10,000 rows per call) into tables without
                                      indexes, then the unique (label, key) index on nodes and
                                      the src and dst indexes on edges built at the end, still
                                      in that transaction; loaded once before and once after
                                      quarvelle's loads, and its rate is the mean of the two, as
                                      the machine is shared
  single writes          upsert_node calls, one acknowledged request each, against sqlite3
                         single-row INSERT ... ON CONFLICT statements in autocommit (no
                         explicit transaction), on the loaded databases reopened
  point reads            get_node by id against a primary-key SELECT, get_node_by_key against
                         a SELECT through the unique (label, key) index
  bytes on disk          after the closed loads (quarvelle: binary buffers, default options):
                         both directories, quarvelle's bytes per segment component kind (from
                         the segment manifests) and every other file, with anything a clean
                         close should not leave behind (a log generation still holding records,
                         .tmp files, segments the manifest does not list) called out; sqlite3's
                         bytes per table and index (dbstat)

Before each load's clock starts, the dirty pages earlier loads left are written out (os.sync),
so that every load starts from the same clean page cache.

Both stores run with their default durability: quarvelle's default group commit, sqlite3 with
journal_mode=WAL, the default synchronous setting (FULL) and the default page cache. Properties
are stored by sqlite3 as JSON text; its lookups fetch the row and do not decode it, while
quarvelle's return a view with its properties as a dict. Figures are one run each and noisy on a
shared machine.

With --against DIR (another build's python directory, such as the base of a change), it
instead runs only the four bulk loads, each in a child process, this build's and DIR's in turn
(the order alternating per round) beside one sqlite3 load per round, and prints each round's
rates, then per load both builds' median rates, sqlite3's, the ratios and the load: on a shared
machine only interleaved runs compare.

Run: PYTHONPATH=build/python /usr/bin/python3 bench/python/ingest_bench.py [--scale 0.1]
     [--against /path/to/base/build/python [--rounds 4]]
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

from bench_support import PACKED_CONTAINER, SEGMENT_MANIFEST, directory_files, segment_components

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


def settle_page_cache():
    """Writes out the dirty pages the earlier loads left (off the clock), so that a load's
    clock holds its own writes and syncs and not the write-back of the one before it: without
    this, whichever build ran right after another load came out slower."""
    os.sync()


def timed_loop(items, call):
    t0 = time.perf_counter()
    for item in items:
        call(item)
    return time.perf_counter() - t0


class Clock:
    """Seconds per named step; `pause` and `resume` keep input building off the clock."""

    def __init__(self):
        self.steps = {}
        self._step = None
        self._t0 = 0.0

    def start(self, step):
        self.stop()
        self._step = step
        self._t0 = time.perf_counter()

    def stop(self):
        if self._step is not None:
            spent = time.perf_counter() - self._t0
            self.steps[self._step] = self.steps.get(self._step, 0.0) + spent
            self._step = None

    @property
    def total(self):
        return sum(self.steps.values())


# -- bulk loads -----------------------------------------------------------------------------


def quarvelle_load(graph, path, binary, ingest=False):
    """Loads the graph into a new database at `path` and closes it; returns the Clock."""
    n, m = graph.node_count, graph.edge_count
    if binary:
        node_inputs = [graph.node_buffer(a, b) for a, b in chunks(n)]
        build_edges = graph.edge_buffer
    else:
        node_inputs = [graph.node_dicts(a, b) for a, b in chunks(n)]
        build_edges = graph.edge_dicts
    gc.collect()
    settle_page_cache()
    clock = Clock()
    clock.start("open")
    db = Quarvelle.open(path)
    if ingest:
        db.ingest_mode()
    clock.start("nodes")
    put_nodes = db.batch_upsert_nodes_binary if binary else db.batch_upsert_nodes
    out = [put_nodes(batch) for batch in node_inputs]
    clock.stop()
    del node_inputs
    ids = [i for part in out for i in part]
    assert len(ids) == n
    put_edges = db.batch_upsert_edges_binary if binary else db.batch_upsert_edges
    written = 0
    for a, b in chunks(m):
        batch = build_edges(a, b, ids)
        clock.start("edges")
        written += len(put_edges(batch))
        clock.stop()
    assert written == m
    if ingest:
        clock.start("end_ingest")
        db.end_ingest()
    clock.start("flush")
    db.flush()
    clock.start("close")
    db.close()
    clock.stop()
    return clock, ids


SQLITE_TABLES = [
    "CREATE TABLE nodes (id INTEGER PRIMARY KEY, labels TEXT NOT NULL, label TEXT NOT NULL, "
    "key TEXT NOT NULL, weight REAL NOT NULL, props TEXT NOT NULL)",
    "CREATE TABLE edges (id INTEGER PRIMARY KEY, src INTEGER NOT NULL, dst INTEGER NOT NULL, "
    "label TEXT NOT NULL, weight REAL NOT NULL, valid_from INTEGER, props TEXT NOT NULL)",
]
SQLITE_INDEXES = [
    "CREATE UNIQUE INDEX nodes_by_key ON nodes (label, key)",
    "CREATE INDEX edges_by_src ON edges (src)",
    "CREATE INDEX edges_by_dst ON edges (dst)",
]


def sqlite_connect(path):
    """Autocommit connection (transactions only where the caller begins one), WAL journal,
    default synchronous and cache."""
    conn = sqlite3.connect(path, isolation_level=None)
    conn.execute("PRAGMA journal_mode=WAL")
    return conn


def sqlite_load(graph, path):
    n, m = graph.node_count, graph.edge_count
    settle_page_cache()
    clock = Clock()
    clock.start("open")
    conn = sqlite_connect(path)
    for sql in SQLITE_TABLES:
        conn.execute(sql)
    conn.execute("BEGIN")
    for a, b in chunks(n):
        clock.stop()
        rows = graph.node_rows(a, b)
        clock.start("nodes")
        conn.executemany("INSERT INTO nodes VALUES (?, ?, ?, ?, ?, ?)", rows)
    for a, b in chunks(m):
        clock.stop()
        rows = graph.edge_rows(a, b)
        clock.start("edges")
        conn.executemany("INSERT INTO edges VALUES (?, ?, ?, ?, ?, ?, ?)", rows)
    clock.start("indexes")
    for sql in SQLITE_INDEXES:
        conn.execute(sql)
    clock.start("commit")
    conn.execute("COMMIT")
    clock.start("close")
    conn.close()
    clock.stop()
    return clock


# -- single writes and point reads ----------------------------------------------------------


def single_inputs(count):
    return [(NODE_LABELS[i % len(NODE_LABELS)], f"single{i:07d}",
             {"name": f"single-{i}", "score": i}) for i in range(count)]


def quarvelle_requests(graph, path, ids, probe, singles, results):
    t0 = time.perf_counter()
    db = Quarvelle.open(path)
    first = db.get_node(ids[probe[-1]])
    results["reopen_s"] = time.perf_counter() - t0
    assert first is not None and first.key == graph.node_keys[probe[-1]]

    inputs = single_inputs(singles)
    secs = timed_loop(inputs, lambda item: db.upsert_node(item[0], item[1], props=item[2]))
    results["single_nodes"] = singles / secs

    id_probe = [ids[p] for p in probe]
    key_probe = [(graph.node_labels[p][0], graph.node_keys[p]) for p in probe]
    assert db.get_node(id_probe[0]).key == graph.node_keys[probe[0]]
    assert db.get_node_by_key(*key_probe[0]).id == id_probe[0]
    results["get_node"] = len(probe) / timed_loop(id_probe, db.get_node)
    get_by_key = db.get_node_by_key
    results["get_node_by_key"] = len(probe) / timed_loop(
        key_probe, lambda lk: get_by_key(lk[0], lk[1]))
    db.close()


def sqlite_requests(graph, path, probe, singles, results):
    by_id = "SELECT id, labels, key, weight, props FROM nodes WHERE id = ?"
    by_key = "SELECT id, labels, key, weight, props FROM nodes WHERE label = ? AND key = ?"
    id_probe = [(p + 1,) for p in probe]
    t0 = time.perf_counter()
    conn = sqlite_connect(path)
    first = conn.execute(by_id, id_probe[-1]).fetchone()
    results["reopen_s"] = time.perf_counter() - t0
    assert first is not None and first[2] == graph.node_keys[probe[-1]]

    upsert = ("INSERT INTO nodes (labels, label, key, weight, props) VALUES (?, ?, ?, 1.0, ?) "
              "ON CONFLICT (label, key) DO UPDATE SET props = excluded.props")
    rows = [(label, label, key, json.dumps(props)) for label, key, props in single_inputs(singles)]
    execute = conn.execute
    assert not conn.in_transaction
    results["single_nodes"] = singles / timed_loop(rows, lambda row: execute(upsert, row))

    key_probe = [(graph.node_labels[p][0], graph.node_keys[p]) for p in probe]
    assert execute(by_key, key_probe[0]).fetchone()[0] == id_probe[0][0]
    results["get_node"] = len(probe) / timed_loop(
        id_probe, lambda a: execute(by_id, a).fetchone())
    results["get_node_by_key"] = len(probe) / timed_loop(
        key_probe, lambda a: execute(by_key, a).fetchone())
    conn.close()


# -- bytes on disk --------------------------------------------------------------------------


WAL_HEADER_BYTES = 8  # a log generation holding no records


def quarvelle_bytes(path):
    """Sizes of a closed database: bytes per component kind, the segment files they live in,
    every other file, and what a clean close should not have left."""
    files = directory_files(path)
    with open(os.path.join(path, "manifest.current")) as f:
        manifest = json.load(f)
    listed = {f"seg_{s['id']:04d}" for s in manifest["segments"]}
    active_log = f"wal_{manifest['active_wal_generation_id']}.wal"
    segments = sorted(listed)
    kinds = {}
    component_files = set()
    for seg in segments:
        seg_dir = os.path.join(path, "segments", seg)
        for kind, length in segment_components(seg_dir):
            if kind != PACKED_CONTAINER:
                kinds[kind] = kinds.get(kind, 0) + length
        for name in os.listdir(seg_dir):
            if name != SEGMENT_MANIFEST:
                component_files.add(os.path.join("segments", seg, name))

    left = []
    for rel, size in sorted(files.items()):
        name = os.path.basename(rel)
        if ".tmp" in rel:
            left.append(f"{rel} ({size:,} bytes): a temporary file")
        elif name.startswith("wal_") and name.endswith(".wal"):
            if name != active_log:
                left.append(f"{rel} ({size:,} bytes): a log generation other than the active "
                            f"{active_log}")
            elif size > WAL_HEADER_BYTES:
                left.append(f"{rel} ({size:,} bytes): the active log still holds "
                            f"{size - WAL_HEADER_BYTES:,} bytes of records after a clean close")
    for seg in sorted(os.listdir(os.path.join(path, "segments"))):
        if seg not in listed and ".tmp" not in seg:
            left.append(f"segments/{seg}: a segment directory the manifest does not list")
    if manifest.get("pending_flush_epochs"):
        left.append(f"manifest: {len(manifest['pending_flush_epochs'])} pending flush epochs")
    return {
        "total": sum(files.values()),
        "kinds": kinds,
        "segment_files": sum(files[f] for f in component_files),
        "component_files": {f: files[f] for f in component_files},
        "other_files": {f: s for f, s in files.items() if f not in component_files},
        "segments": segments,
        "left": left,
    }



def sqlite_bytes(path):
    folder = os.path.dirname(path)
    files = {f: s for f, s in directory_files(folder).items()
             if f.startswith(os.path.basename(path))}
    conn = sqlite3.connect(path)
    try:
        objects = conn.execute(
            "SELECT name, SUM(pgsize) FROM dbstat GROUP BY name ORDER BY 2 DESC").fetchall()
    except sqlite3.OperationalError:  # built without the dbstat table
        objects = []
    conn.close()
    left = [f"{f} ({s:,} bytes): left after close" for f, s in files.items()
            if f.endswith(("-wal", "-shm", "-journal"))]
    return {"total": sum(files.values()), "objects": objects, "files": files, "left": left}


def segment_count(path):
    return len([d for d in os.listdir(os.path.join(path, "segments")) if d.startswith("seg_")])


# -- report ---------------------------------------------------------------------------------


def rate(value):
    return f"{value:,.0f}/s"


def split(clock, order):
    return ", ".join(f"{step} {clock.steps.get(step, 0.0):.3f}" for step in order)


def print_bytes(qb, sb, rows):
    print(f"bytes on disk after close, {rows:,} rows (nodes + edges)")
    print(f"  quarvelle (binary load, default options): {qb['total']:,} bytes, "
          f"{qb['total'] / rows:.1f} per row, {len(qb['segments'])} segment(s)")
    payload = sum(qb["kinds"].values())
    def row(name, size, total):
        print(f"    {name:44s} {size:>13,d} {size / rows:>9.2f} {size / total:>6.1%}")

    print(f"    {'component kind (segment payload bytes)':44s} {'bytes':>13s} {'per row':>9s} "
          f"{'share':>6s}")
    for kind, size in sorted(qb["kinds"].items(), key=lambda kv: -kv[1]):
        row(kind, size, qb["total"])
    row("(all components)", payload, qb["total"])
    row("(segment file framing: files minus payloads)", qb["segment_files"] - payload,
         qb["total"])
    for name, size in sorted(qb["component_files"].items()):
        row(f"  in file {name}", size, qb["total"])
    for name, size in sorted(qb["other_files"].items()):
        row(f"file {name}", size, qb["total"])
    for line in qb["left"] or ["nothing a clean close should have removed"]:
        print(f"    LEFT BEHIND: {line}" if qb["left"] else f"    left behind: {line}")
    print(f"  sqlite3: {sb['total']:,} bytes, {sb['total'] / rows:.1f} per row")
    for name, size in sb["objects"]:
        row(f"{name} (pages)", size, sb["total"])
    for name, size in sorted(sb["files"].items()):
        row(f"file {name}", size, sb["total"])
    for line in sb["left"] or ["nothing (no -wal or -shm file)"]:
        print(f"    LEFT BEHIND: {line}" if sb["left"] else f"    left behind: {line}")


LOADS = (("binary", True, False, "binary buffers", 1.0),
         ("dict", False, False, "dict batches", None),
         ("binary_ingest", True, True, "binary, ingest_mode..end_ingest", 2.0),
         ("dict_ingest", False, True, "dict, ingest_mode..end_ingest", 1.0))

# One bulk load in a child process: argv is the scale, the load's name and the parent directory.
LOAD_CHILD = r'''
import json, os, sys, tempfile, shutil
import ingest_bench as ib
scale, name, parent = float(sys.argv[1]), sys.argv[2], sys.argv[3]
binary, ingest = {n: (b, i) for n, b, i, _, _ in ib.LOADS}[name]
graph = ib.Graph(max(ib.BATCH, int(100_000 * scale)), max(ib.BATCH, int(1_000_000 * scale)))
root = tempfile.mkdtemp(prefix="quarvelle-bench-child-", dir=parent)
try:
    ib.gc.disable()
    clock, _ = ib.quarvelle_load(graph, os.path.join(root, "db"), binary, ingest)
finally:
    shutil.rmtree(root, ignore_errors=True)
print(json.dumps(clock.steps))
'''


def compare_builds(graph, scale, root, against, rounds):
    """The four bulk loads with this build and the one at `against`, interleaved, and sqlite3."""
    import statistics
    import subprocess
    rows = graph.node_count + graph.edge_count
    here = os.path.dirname(os.path.abspath(__file__))
    sides = {"this build": os.environ.get("PYTHONPATH", ""), "against": against}
    rates = {(side, name): [] for side in sides for name, *_ in LOADS}
    sq_rates = []
    sq_path = os.path.join(root, "graph.sqlite")
    for r in range(rounds):
        if os.path.exists(sq_path):
            os.remove(sq_path)
        gc.collect()
        sq_rates.append(rows / sqlite_load(graph, sq_path).total)
        print(f"round {r} sqlite3             {sq_rates[-1]:11,.0f} rows/s  "
              f"load {os.getloadavg()[0]:.1f}", flush=True)
        for name, *_ in LOADS:
            order = list(sides) if r % 2 == 0 else list(reversed(sides))
            for side in order:
                env = dict(os.environ, PYTHONPATH=os.pathsep.join([sides[side], here]))
                child = subprocess.run([sys.executable, "-c", LOAD_CHILD, str(scale), name, root],
                                       capture_output=True, text=True, env=env, check=True)
                steps = json.loads(child.stdout.strip().splitlines()[-1])
                rates[(side, name)].append(rows / sum(steps.values()))
                print(f"round {r} {side:10} {name:13} {rates[(side, name)][-1]:11,.0f} rows/s  "
                      + ", ".join(f"{k} {v:.3f}" for k, v in steps.items())
                      + f"  load {os.getloadavg()[0]:.1f}", flush=True)
    sq = statistics.median(sq_rates)
    print()
    print(f"medians of {rounds} rounds, {rows:,} rows; ratio = rate / sqlite3's")
    print(f"{'bulk load':34s} {'this build':>12s} {'against':>12s} {'sqlite3':>12s} "
          f"{'speedup':>8s} {'ratio':>7s} {'was':>7s} target")
    for name, _, _, title, target in LOADS:
        ours = statistics.median(rates[("this build", name)])
        theirs = statistics.median(rates[("against", name)])
        print(f"{title:34s} {ours:12,.0f} {theirs:12,.0f} {sq:12,.0f} {ours / theirs:8.3f} "
              f"{ours / sq:7.3f} {theirs / sq:7.3f} " + ("" if target is None else f">= {target:g}"))
    print(f"load {os.getloadavg()}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--scale", type=float, default=1.0,
                        help="fraction of the full graph (100,000 nodes, 1,000,000 edges)")
    parser.add_argument("--dir", default=None, help="parent directory for the temporary data")
    parser.add_argument("--against", default=None,
                        help="another build's python directory to compare the bulk loads with")
    parser.add_argument("--rounds", type=int, default=4)
    args = parser.parse_args()

    nodes = max(BATCH, int(100_000 * args.scale))
    edges = max(BATCH, int(1_000_000 * args.scale))
    singles = max(1_000, int(5_000 * args.scale))
    lookups = max(10_000, int(100_000 * args.scale))
    rows = nodes + edges
    print(f"generating {nodes:,} nodes and {edges:,} edges (seed {SEED})", flush=True)
    t0 = time.perf_counter()
    graph = Graph(nodes, edges)
    print(f"  generated in {time.perf_counter() - t0:.1f} s", flush=True)
    rng = random.Random(SEED + 1)
    probe = [rng.randrange(nodes) for _ in range(lookups)]

    root = tempfile.mkdtemp(prefix="quarvelle-bench-", dir=args.dir)
    if args.against:
        try:
            compare_builds(graph, args.scale, root, args.against, args.rounds)
        finally:
            shutil.rmtree(root, ignore_errors=True)
        return 0
    qv, sq = {}, {}
    loads = {}
    try:
        gc.disable()
        print("bulk loads (seconds per step) ...", flush=True)
        sq_path = os.path.join(root, "sqlite", "graph.sqlite")
        os.makedirs(os.path.dirname(sq_path))
        sq_steps = ("open", "nodes", "edges", "indexes", "commit", "close")

        def load_sqlite(which):
            if os.path.exists(sq_path):
                os.remove(sq_path)
            loads[which] = sqlite_load(graph, sq_path)
            print(f"  sqlite3             {loads[which].total:7.3f} s: "
                  f"{split(loads[which], sq_steps)}", flush=True)

        load_sqlite("sqlite_first")
        qv_order = ("open", "nodes", "edges", "end_ingest", "flush", "close")
        for name, binary, ingest, _, _ in LOADS:
            path = os.path.join(root, f"qv_{name}")
            clock, ids = quarvelle_load(graph, path, binary, ingest)
            loads[name] = clock
            label = {"binary": "quarvelle binary", "dict": "quarvelle dict",
                     "binary_ingest": "quarvelle binary+im", "dict_ingest": "quarvelle dict+im"}[name]
            print(f"  {label:19s} {clock.total:7.3f} s: {split(clock, qv_order)}; "
                  f"after close {segment_count(path)} segment(s), "
                  f"{sum(directory_files(path).values()):,} bytes", flush=True)
            for left in quarvelle_bytes(path)["left"]:
                print(f"    LEFT BEHIND: {left}", flush=True)
            if name == "binary":
                binary_ids = ids
            else:
                shutil.rmtree(path)
        gc.collect()
        load_sqlite("sqlite")

        qb = quarvelle_bytes(os.path.join(root, "qv_binary"))
        sb = sqlite_bytes(sq_path)

        print("single writes and point reads ...", flush=True)
        quarvelle_requests(graph, os.path.join(root, "qv_binary"), binary_ids, probe, singles, qv)
        gc.collect()
        sqlite_requests(graph, sq_path, probe, singles, sq)
    finally:
        gc.enable()
        shutil.rmtree(root, ignore_errors=True)

    sq_rate = rows / ((loads["sqlite_first"].total + loads["sqlite"].total) / 2)
    table = []
    for name, _, _, title, target in LOADS:
        qv_rate = rows / loads[name].total
        table.append((f"bulk load, {title} (rows/s)", rate(qv_rate), rate(sq_rate), qv_rate / sq_rate,
                      target))
    table += [
        ("single upsert_node / autocommit insert", rate(qv["single_nodes"]),
         rate(sq["single_nodes"]), qv["single_nodes"] / sq["single_nodes"], 2.0),
        ("get_node by id / primary-key select", rate(qv["get_node"]), rate(sq["get_node"]),
         qv["get_node"] / sq["get_node"], 2.0),
        ("get_node_by_key / unique-index select", rate(qv["get_node_by_key"]),
         rate(sq["get_node_by_key"]), qv["get_node_by_key"] / sq["get_node_by_key"], None),
        ("reopen and first lookup", f"{qv['reopen_s']:.3f} s", f"{sq['reopen_s']:.3f} s",
         sq["reopen_s"] / qv["reopen_s"], None),
        ("bytes on disk after the load", f"{qb['total']:,}", f"{sb['total']:,}",
         sb["total"] / qb["total"], None),
    ]
    print()
    print(f"{nodes:,} nodes, {edges:,} edges, batches of {BATCH:,}; {singles:,} single upserts, "
          f"{lookups:,} lookups. ratio = quarvelle / sqlite3 for rates, sqlite3 / quarvelle "
          "for seconds and bytes: above 1 favours quarvelle throughout")
    header = ("measurement", "quarvelle", "sqlite3", "ratio", "target")
    cells = [(name, a, b, f"{ratio:.3g}x",
              "" if target is None else f">= {target:g}x " + ("met" if ratio >= target
                                                              else "MISSED"))
             for name, a, b, ratio, target in table]
    widths = [max(len(r[i]) for r in cells + [header]) for i in range(5)]
    line = "  ".join(h.ljust(w) for h, w in zip(header, widths))
    print(line)
    print("-" * len(line))
    for name, a, b, ratio, target in cells:
        print("  ".join([name.ljust(widths[0]), a.rjust(widths[1]), b.rjust(widths[2]),
                         ratio.rjust(widths[3]), target]))
    print()
    print_bytes(qb, sb, rows)
    return 0


if __name__ == "__main__":
    sys.exit(main())
