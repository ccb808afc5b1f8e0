"""Label scans, counts and unindexed finds of quarvelle from Python, next to Python's sqlite3.

Builds one data set (fixed seed; 1,000,000 nodes at scale 1, four labels, three properties),
stores it in quarvelle as four flushed segments plus a memtable, and in SQLite as one table with
a label column and an index on it, properties as JSON text with an expression index on
'$.email' (WAL journal mode). Then measures, on the same label and values for both:

  label scan      nodes_by_labels(label)               SELECT id ... WHERE label = ?
  label count     count_nodes_by_labels(label)         SELECT count(*) ... WHERE label = ?
  paged scan      nodes_by_labels_paged(limit=1000)    ... WHERE label = ? AND id > ? ORDER BY id
                  through the whole label                LIMIT 1000, through the whole label
  find (scan)     find_nodes(label, "price", v)        ... WHERE label = ? AND
                                                         json_extract(props, '$.price') = ?
                                                         (no index on price: a scan for both)

then rewrites every 100th node in both stores (so that quarvelle's memtable overlaps every
segment and each candidate is checked against its newest version) and measures again. Prints one
table: each figure, SQLite's, and the ratio (higher is better for quarvelle).
Every figure is the best of several repetitions; only the calls are timed.

Run: PYTHONPATH=build/python /usr/bin/python3 bench/python/scan_bench.py [--scale 0.1]
"""

import argparse
import json
import random
import shutil
import sqlite3
import tempfile
import time

from bench_support import best
from quarvelle import Quarvelle

LABELS = ["Person", "Company", "Product", "Place"]
SEED = 20261217
BATCH = 10_000


def make_nodes(count):
    rng = random.Random(SEED)
    nodes = []
    for i in range(count):
        nodes.append((LABELS[i % len(LABELS)], f"k{i}", {
            "price": rng.randrange(1000),
            "email": f"user{rng.randrange(count)}@example.com",
            "score": rng.random(),
        }))
    return nodes


def load_quarvelle(path, nodes):
    # No background compaction: the four segments stay four.
    db = Quarvelle.open(path, memtable_flush_threshold=0, compact_after_n_flushes=0)
    # Four segments of about a quarter each; the last 1% stays in the memtable.
    boundaries = [len(nodes) * 99 // 100 * k // 4 for k in (1, 2, 3, 4)]
    for start in range(0, len(nodes), BATCH):
        chunk = nodes[start:start + BATCH]
        db.batch_upsert_nodes([{"labels": [label], "key": key, "props": props}
                               for label, key, props in chunk])
        if boundaries and start + len(chunk) >= boundaries[0]:
            db.flush()
            boundaries.pop(0)
    db.sync()
    return db


def load_sqlite(path, nodes):
    con = sqlite3.connect(path)
    con.execute("PRAGMA journal_mode=WAL")
    con.execute("CREATE TABLE nodes (id INTEGER PRIMARY KEY, label TEXT, key TEXT, props TEXT)")
    con.executemany("INSERT INTO nodes (id, label, key, props) VALUES (?, ?, ?, ?)",
                    ((i + 1, label, key, json.dumps(props))
                     for i, (label, key, props) in enumerate(nodes)))
    con.execute("CREATE INDEX nodes_label ON nodes (label)")
    con.execute("CREATE INDEX nodes_email ON nodes (json_extract(props, '$.email'))")
    con.commit()
    con.execute("ANALYZE")
    return con


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scale", type=float, default=1.0)
    args = parser.parse_args()
    count = int(1_000_000 * args.scale)
    nodes = make_nodes(count)
    label = "Person"
    price = nodes[0][2]["price"]
    workdir = tempfile.mkdtemp(prefix="scan_bench_")
    try:
        db = load_quarvelle(f"{workdir}/qv", nodes)
        con = load_sqlite(f"{workdir}/sqlite.db", nodes)
        stats = db.stats()
        print(f"{count} nodes; quarvelle: {stats.segment_count} segments and a memtable")

        rows = measure(db, con, label, price, "")
        # Rewrite every 100th node: the memtable's ids now overlap every segment's, so each
        # candidate is checked against its newest version.
        rewritten = nodes[::100]
        for start in range(0, len(rewritten), BATCH):
            db.batch_upsert_nodes([{"labels": [lbl], "key": key, "props": props}
                                   for lbl, key, props in rewritten[start:start + BATCH]])
        db.sync()
        con.executemany("UPDATE nodes SET props = ? WHERE id = ?",
                        ((json.dumps(props), i * 100 + 1)
                         for i, (_, _, props) in enumerate(rewritten)))
        con.commit()
        rows += measure(db, con, label, price, ", 1% rewritten")

        print(f"{'measure':46} {'quarvelle':>14} {'sqlite3':>14} {'ratio':>8}")
        for name, ours, theirs in rows:
            print(f"{name:46} {ours:14,.0f} {theirs:14,.0f} {ours / theirs:8.2f}")
        db.close()
        con.close()
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


def measure(db, con, label, price, suffix):
    """The four measures on both stores; `suffix` names the state in the row names."""
    rows = []

    q_time, q_ids = best(5, lambda: db.nodes_by_labels(label))
    s_time, s_ids = best(5, lambda: [r[0] for r in con.execute(
        "SELECT id FROM nodes WHERE label = ?", (label,))])
    assert len(q_ids) == len(s_ids)
    rows.append(("label scan (ids/s)", len(q_ids) / q_time, len(s_ids) / s_time))

    q_time, q_count = best(20, lambda: db.count_nodes_by_labels(label))
    s_time, s_count = best(20, lambda: con.execute(
        "SELECT count(*) FROM nodes WHERE label = ?", (label,)).fetchone()[0])
    assert q_count == s_count
    rows.append(("label count (calls/s)", 1 / q_time, 1 / s_time))

    def quarvelle_pages():
        total, after = 0, None
        while True:
            page = db.nodes_by_labels_paged(label, limit=1000, after=after)
            total += len(page.items)
            if page.next_cursor is None:
                return total
            after = page.next_cursor

    def sqlite_pages():
        total, after = 0, 0
        while True:
            ids = [r[0] for r in con.execute(
                "SELECT id FROM nodes WHERE label = ? AND id > ? ORDER BY id LIMIT 1000",
                (label, after))]
            total += len(ids)
            if len(ids) < 1000:
                return total
            after = ids[-1]

    q_time, q_total = best(3, quarvelle_pages)
    s_time, s_total = best(3, sqlite_pages)
    assert q_total == s_total
    rows.append(("paged scan, 1000 a page (ids/s)", q_total / q_time, s_total / s_time))

    q_time, q_found = best(3, lambda: db.find_nodes(label, "price", price))
    s_time, s_found = best(3, lambda: [r[0] for r in con.execute(
        "SELECT id FROM nodes WHERE label = ? AND json_extract(props, '$.price') = ?",
        (label, price))])
    assert len(q_found) == len(s_found)
    rows.append(("unindexed find (calls/s)", 1 / q_time, 1 / s_time))
    return [(name + suffix, ours, theirs) for name, ours, theirs in rows]


if __name__ == "__main__":
    main()
