"""Secondary property indexes of quarvelle from Python, next to Python's sqlite3.

Builds one data set (fixed seed; 1,000,000 nodes of the label Item at scale 1), each with an
integer property "v" that ten nodes share (the values 0 to 99,999, shuffled) and a float "w".
quarvelle holds it as four flushed segments plus a memtable with the last 1%; SQLite as one table
with the properties as JSON text (WAL journal mode). Then measures:

  index build   ensure_node_property_index("Item",     CREATE INDEX ... ON
                "v", "equality"), then "range", each     nodes(json_extract(props, '$.v')),
                until it reports "ready"                 which serves both lookups
  equality      find_nodes("Item", "v", value) for     SELECT id ... WHERE
                1,000 values, 10 nodes each              json_extract(props, '$.v') = ?
  range         find_nodes_range("Item", "v", [a,      ... WHERE json_extract(props, '$.v')
                a + 10)) for 1,000 starts, 100 nodes     >= ? AND ... < ?

and prints one table: quarvelle's figure, SQLite's, and the ratio (above 1 favours quarvelle),
with each measure's target. The answers are compared too. Every lookup figure is the best of a
few repetitions; only the calls are timed.

Run: PYTHONPATH=build/python /usr/bin/python3 bench/python/index_bench.py [--scale 0.1]
"""

import argparse
import json
import random
import shutil
import sqlite3
import sys
import tempfile
import time

from bench_support import best
from quarvelle import PropertyRangeBound, Quarvelle

SEED = 20261217
BATCH = 10_000
LOOKUPS = 1_000
SHARED = 10          # nodes per value of "v"
READY_WAIT_S = 600


def make_props(count):
    rng = random.Random(SEED)
    values = [i // SHARED for i in range(count)]
    rng.shuffle(values)
    return [{"v": v, "w": rng.random()} for v in values]


def load_quarvelle(path, props):
    db = Quarvelle.open(path, memtable_flush_threshold=0, compact_after_n_flushes=0)
    boundaries = [len(props) * 99 // 100 * k // 4 for k in (1, 2, 3, 4)]
    ids = []
    for start in range(0, len(props), BATCH):
        chunk = props[start:start + BATCH]
        ids += db.batch_upsert_nodes([{"labels": ["Item"], "key": f"k{start + i}", "props": p}
                                      for i, p in enumerate(chunk)])
        if boundaries and start + len(chunk) >= boundaries[0]:
            db.flush()
            boundaries.pop(0)
    db.sync()
    return db, ids


def load_sqlite(path, props, ids):
    con = sqlite3.connect(path)
    con.execute("PRAGMA journal_mode=WAL")
    con.execute("CREATE TABLE nodes (id INTEGER PRIMARY KEY, label TEXT, key TEXT, props TEXT)")
    con.executemany("INSERT INTO nodes (id, label, key, props) VALUES (?, 'Item', ?, ?)",
                    ((node_id, f"k{i}", json.dumps(p))
                     for i, (node_id, p) in enumerate(zip(ids, props))))
    con.commit()
    return con


def build_index(db, kind):
    """Seconds from the declaration until the index is ready."""
    start = time.perf_counter()
    db.ensure_node_property_index("Item", "v", kind)
    while True:
        states = {i.state for i in db.list_node_property_indexes()}
        if states == {"ready"}:
            return time.perf_counter() - start
        if "failed" in states:
            raise SystemExit(f"index build failed: {db.list_node_property_indexes()}")
        if time.perf_counter() - start > READY_WAIT_S:
            raise SystemExit("indexes not ready in time")
        time.sleep(0.001)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scale", type=float, default=1.0)
    args = parser.parse_args()
    count = int(1_000_000 * args.scale)
    props = make_props(count)
    distinct = count // SHARED
    rng = random.Random(SEED + 1)
    values = [rng.randrange(distinct) for _ in range(LOOKUPS)]
    starts = [rng.randrange(max(1, distinct - SHARED)) for _ in range(LOOKUPS)]
    workdir = tempfile.mkdtemp(prefix="index_bench_")
    try:
        db, ids = load_quarvelle(f"{workdir}/qv", props)
        con = load_sqlite(f"{workdir}/sqlite.db", props, ids)
        print(f"{count:,} nodes; quarvelle: {db.stats().segment_count} segments and a memtable",
              flush=True)

        q_equality_build = build_index(db, "equality")
        q_range_build = build_index(db, "range")
        start = time.perf_counter()
        con.execute("CREATE INDEX nodes_v ON nodes (json_extract(props, '$.v'))")
        con.commit()
        s_build = time.perf_counter() - start
        con.execute("ANALYZE")

        q_time, q_found = best(3, lambda: [db.find_nodes("Item", "v", v) for v in values])
        s_time, s_found = best(3, lambda: [
            [r[0] for r in con.execute(
                "SELECT id FROM nodes WHERE json_extract(props, '$.v') = ? ORDER BY id", (v,))]
            for v in values])
        assert [list(f) for f in q_found] == s_found, "equality finds differ from SQLite"
        assert all(len(f) == SHARED for f in s_found)
        equality = (LOOKUPS / q_time, LOOKUPS / s_time)

        def q_range():
            return [db.find_nodes_range("Item", "v", lower=PropertyRangeBound(a, domain="int"),
                                        upper=PropertyRangeBound(a + SHARED, inclusive=False,
                                                                 domain="int"))
                    for a in starts]

        q_time, q_found = best(3, q_range)
        s_time, s_found = best(3, lambda: [
            [r[0] for r in con.execute(
                "SELECT id FROM nodes WHERE json_extract(props, '$.v') >= ? AND "
                "json_extract(props, '$.v') < ? ORDER BY id", (a, a + SHARED))]
            for a in starts])
        assert [sorted(f) for f in q_found] == s_found, "range finds differ from SQLite"
        assert all(len(f) == SHARED * SHARED for f in s_found)
        ranged = (LOOKUPS / q_time, LOOKUPS / s_time)

        print()
        print(f"{'measure':40} {'quarvelle':>12} {'sqlite3':>12} {'ratio':>7}  target")
        for kind, q_build in (("equality", q_equality_build), ("range", q_range_build)):
            print(f"{'index build, ' + kind + ' (s)':40} {q_build:12.2f} {s_build:12.2f} "
                  f"{s_build / q_build:7.2f}  >= 1x (time at most SQLite's)")
        for name, (ours, theirs) in (("indexed find, 10 nodes (calls/s)", equality),
                                     ("indexed range find, 100 nodes (calls/s)", ranged)):
            print(f"{name:40} {ours:12,.0f} {theirs:12,.0f} {ours / theirs:7.2f}  >= 2x")
        print("answers agree with SQLite")
        db.close()
        con.close()
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
