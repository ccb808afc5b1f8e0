"""New versions of existing nodes: a binary batch upsert of nodes that are all already stored, next
to sqlite3 updating the same rows.

The database is seeded with 10,000 nodes (one label, a key, three properties) in one binary
buffer; each timed round then upserts the same 10,000 keys again with changed properties in one
binary buffer (one call, so each node gets one new version in the memtable). sqlite3 gets the
same rows with a unique (label, key) index and updates them with one executemany of
UPDATE ... WHERE label = ? AND key = ? in one transaction, and, as the set-based floor, one
UPDATE of every row.

Both stores run with their default durability (quarvelle's group commit, sqlite3 WAL with its
default synchronous). Each figure is the median of the rounds; the rounds of one database run in
one memtable, so a node's older versions pile up the way repeated updates pile them up.

With --against DIR (another build's python directory) each build runs in its own child process,
alternating per repetition, and the medians of both are printed with sqlite3's.

Run: PYTHONPATH=build/python /usr/bin/python3 bench/python/upsert_bench.py [--rounds 5]
     [--against /path/to/base/python [--repeat 4]]
"""

import argparse
import json
import os
import shutil
import sqlite3
import statistics
import struct
import subprocess
import sys
import tempfile
import time

N = 10_000
LABEL = "Item"


def node_buffer(round_no):
    parts = [b"QVNB", struct.pack("<HI", 2, N)]
    raw = LABEL.encode()
    for i in range(N):
        key = f"k{i:07d}".encode()
        props = json.dumps({"name": f"name-{i}-{round_no}", "score": i * 7 + round_no,
                            "active": (i + round_no) % 2 == 0}, separators=(",", ":")).encode()
        parts.append(bytes((1,)))
        parts.append(struct.pack("<H", len(raw)))
        parts.append(raw)
        parts.append(struct.pack("<fH", 1.0, len(key)))
        parts.append(key)
        parts.append(struct.pack("<I", len(props)))
        parts.append(props)
    return b"".join(parts)


def quarvelle_rounds(root, rounds):
    from quarvelle import Quarvelle
    path = os.path.join(root, "qv")
    db = Quarvelle.open(path)
    ids = db.batch_upsert_nodes_binary(node_buffer(0))
    buffers = [node_buffer(r + 1) for r in range(rounds)]
    secs = []
    for buf in buffers:
        t0 = time.perf_counter()
        again = db.batch_upsert_nodes_binary(buf)
        secs.append(time.perf_counter() - t0)
        assert list(again) == list(ids)
    db.close()
    shutil.rmtree(path)
    return secs


def sqlite_rounds(root, rounds):
    path = os.path.join(root, "items.sqlite")
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(path + suffix):
            os.remove(path + suffix)
    con = sqlite3.connect(path, isolation_level=None)
    con.execute("PRAGMA journal_mode=WAL")
    con.execute("CREATE TABLE items (id INTEGER PRIMARY KEY, label TEXT, key TEXT, props TEXT)")
    con.execute("CREATE UNIQUE INDEX items_key ON items (label, key)")
    con.execute("BEGIN")
    con.executemany("INSERT INTO items (label, key, props) VALUES (?, ?, '{}')",
                    ((LABEL, f"k{i:07d}") for i in range(N)))
    con.execute("COMMIT")
    rows_per_round = [[(json.dumps({"name": f"name-{i}-{r}", "score": i * 7 + r,
                                    "active": (i + r) % 2 == 0}, separators=(",", ":")),
                        LABEL, f"k{i:07d}") for i in range(N)] for r in range(rounds)]
    keyed, whole = [], []
    for rows in rows_per_round:
        t0 = time.perf_counter()
        con.execute("BEGIN")
        con.executemany("UPDATE items SET props = ? WHERE label = ? AND key = ?", rows)
        con.execute("COMMIT")
        keyed.append(time.perf_counter() - t0)
        t0 = time.perf_counter()
        con.execute("BEGIN")
        con.execute("UPDATE items SET props = props || ''")
        con.execute("COMMIT")
        whole.append(time.perf_counter() - t0)
    con.close()
    return keyed, whole


def child(rounds):
    root = tempfile.mkdtemp(prefix="quarvelle-upsert-bench-")
    try:
        print(json.dumps(quarvelle_rounds(root, rounds)))
    finally:
        shutil.rmtree(root, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--against", default=None)
    parser.add_argument("--repeat", type=int, default=4)
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args.rounds)
        return 0
    root = tempfile.mkdtemp(prefix="quarvelle-upsert-bench-")
    try:
        sides = {"this build": os.environ.get("PYTHONPATH", "")}
        if args.against:
            sides["against"] = args.against
        secs = {side: [] for side in sides}
        keyed, whole = [], []
        for rep in range(args.repeat if args.against else 1):
            order = list(sides) if rep % 2 == 0 else list(reversed(sides))
            for side in order:
                env = dict(os.environ, PYTHONPATH=sides[side])
                out = subprocess.run([sys.executable, __file__, "--child", "--rounds",
                                      str(args.rounds)], capture_output=True, text=True, env=env,
                                     check=True)
                got = json.loads(out.stdout.strip().splitlines()[-1])
                secs[side] += got
                print(f"rep {rep} {side:10} " + " ".join(f"{s * 1e3:.1f}" for s in got)
                      + f" ms  load {os.getloadavg()[0]:.1f}", flush=True)
            k, w = sqlite_rounds(root, args.rounds)
            keyed += k
            whole += w
            print(f"rep {rep} sqlite3    keyed " + " ".join(f"{s * 1e3:.1f}" for s in k)
                  + " ms, whole " + " ".join(f"{s * 1e3:.1f}" for s in w) + " ms", flush=True)
        sk, sw = statistics.median(keyed), statistics.median(whole)
        print()
        print(f"medians, {N:,} existing nodes per call (ms; us per version; ratio = sqlite3 "
              "keyed UPDATE time / ours)")
        for side in sides:
            m = statistics.median(secs[side])
            print(f"  {side:10} {m * 1e3:8.1f} ms {m * 1e6 / N:6.2f} us  ratio {sk / m:.3f}  "
                  f"(whole-table UPDATE {sw / m:.3f})")
        print(f"  sqlite3 keyed UPDATE {sk * 1e3:.1f} ms, whole-table UPDATE {sw * 1e3:.1f} ms")
        print(f"load {os.getloadavg()}")
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
