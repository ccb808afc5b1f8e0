"""GQL mutation statements through execute_gql, next to Python's sqlite3 on the same data.

  set one property   MATCH (n:Item) SET n.score = n.x + 1 over 10,000 nodes, one statement;
                     against one UPDATE items SET score = x + 1 in one transaction.
  create edges       MATCH (a:Item)-[:LINK]->(b:Item) CREATE (a)-[:PAIR {w: 1}]->(b): one
                     new edge for each of the 10,000 pairs that a LINK edge joins; against
                     INSERT INTO edges SELECT src, dst, 'PAIR', 1 FROM edges WHERE label = 'LINK'
                     in one transaction.
  detach delete      MATCH (n:Item) WHERE n.x < 1000 DETACH DELETE n: 1,000 nodes and their
                     edges (LINK edges in and out); against DELETE FROM edges WHERE src or dst in the doomed set, then
                     DELETE FROM items, in one transaction.
  single creates     10,000 statements CREATE (n:Single {key: $k, x: $x}), one commit each;
                     against one INSERT and one COMMIT each.

Every case starts from 10,000 Item nodes (key, x) and 10,000 LINK edges i -> (7919 i + 1) mod
10,000 on both sides. Both stores run in matching durability: quarvelle's group commit against sqlite3
journal_mode=WAL, synchronous=NORMAL (no sync at commit on either side). sqlite3 gets an index
on x (the join) and on the edge endpoints (the delete), and a unique (label, key) index like the
database's key index. Each figure is the best of a few rounds on fresh databases, the two sides
interleaved round by round; the load average is printed beside them.

Run: PYTHONPATH=build/python /usr/bin/python3 bench/python/gql_mutation_bench.py [--rounds 3]
"""

import argparse
import os
import shutil
import sqlite3
import tempfile
import time

from quarvelle import Quarvelle

N = 10_000


def load():
    return os.getloadavg()[0]


def link_target(i):
    return (i * 7919 + 1) % N


def seed_quarvelle(path):
    db = Quarvelle.open(path, wal_sync_mode="group_commit")
    txn = db.begin_write_txn()
    txn.stage([{"op": "upsert_node", "labels": ["Item"], "key": f"i{i}", "props": {"x": i}} for i in range(N)])
    txn.commit()
    txn = db.begin_write_txn()
    txn.stage([{"op": "upsert_edge", "from": {"labels": ["Item"], "key": f"i{i}"},
                "to": {"labels": ["Item"], "key": f"i{link_target(i)}"}, "label": "LINK"} for i in range(N)])
    txn.commit()
    return db


def seed_sqlite(path):
    con = sqlite3.connect(path, isolation_level=None)
    con.execute("PRAGMA journal_mode=WAL")
    con.execute("PRAGMA synchronous=NORMAL")
    con.execute("CREATE TABLE items (id INTEGER PRIMARY KEY, label TEXT, key TEXT, x INTEGER, score INTEGER)")
    con.execute("CREATE UNIQUE INDEX items_key ON items (label, key)")
    con.execute("CREATE INDEX items_x ON items (x)")
    con.execute("CREATE TABLE edges (id INTEGER PRIMARY KEY, src INTEGER, dst INTEGER, label TEXT, w INTEGER)")
    con.execute("CREATE INDEX edges_src ON edges (src)")
    con.execute("CREATE INDEX edges_dst ON edges (dst)")
    con.execute("BEGIN")
    con.executemany("INSERT INTO items (id, label, key, x) VALUES (?, 'Item', ?, ?)",
                    ((i + 1, f"i{i}", i) for i in range(N)))
    con.executemany("INSERT INTO edges (src, dst, label) VALUES (?, ?, 'LINK')",
                    ((i + 1, link_target(i) + 1) for i in range(N)))
    con.execute("COMMIT")
    return con


# Each case: (name, units, quarvelle setup, quarvelle run, sqlite setup, sqlite run).

def q_set(db):
    r = db.execute_gql("MATCH (n:Item) SET n.score = n.x + 1")
    assert r["mutation_stats"]["nodes_updated"] == N, r["mutation_stats"]


def s_set(con):
    con.execute("BEGIN")
    con.execute("UPDATE items SET score = x + 1")
    con.execute("COMMIT")


def q_pairs(db):
    r = db.execute_gql("MATCH (a:Item)-[:LINK]->(b:Item) CREATE (a)-[:PAIR {w: 1}]->(b)")
    assert r["mutation_stats"]["edges_created"] == N, r["mutation_stats"]


def s_pairs(con):
    con.execute("BEGIN")
    con.execute("INSERT INTO edges (src, dst, label, w) SELECT src, dst, 'PAIR', 1 FROM edges WHERE label = 'LINK'")
    con.execute("COMMIT")


def q_detach(db):
    r = db.execute_gql("MATCH (n:Item) WHERE n.x < 1000 DETACH DELETE n")
    s = r["mutation_stats"]
    assert s["nodes_deleted"] == 1000 and s["edges_deleted"] > 1000, s


def s_detach(con):
    con.execute("BEGIN")
    con.execute("CREATE TEMP TABLE doomed AS SELECT id FROM items WHERE x < 1000")
    con.execute("DELETE FROM edges WHERE src IN (SELECT id FROM doomed) OR dst IN (SELECT id FROM doomed)")
    con.execute("DELETE FROM items WHERE id IN (SELECT id FROM doomed)")
    con.execute("DROP TABLE doomed")
    con.execute("COMMIT")


def q_singles(db):
    for i in range(N):
        db.execute_gql("CREATE (n:Single {key: $k, x: $x})", {"k": f"s{i}", "x": i})


def s_singles(con):
    for i in range(N):
        con.execute("BEGIN")
        con.execute("INSERT INTO items (label, key, x) VALUES ('Single', ?, ?)", (f"s{i}", i))
        con.execute("COMMIT")


CASES = [
    ("MATCH + SET one property", N, q_set, s_set),
    ("MATCH pairs + CREATE edges", N, q_pairs, s_pairs),
    ("DETACH DELETE 1,000 nodes", 1000, q_detach, s_detach),
    ("single-node CREATE statements", N, q_singles, s_singles),
]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    print(f"load average at start: {os.getloadavg()}")
    print(f"{'case':32} {'quarvelle/s':>12} {'sqlite3/s':>12} {'ratio':>7} {'load':>6}")
    for name, units, q_run, s_run in CASES:
        q_best = s_best = float("inf")
        for _ in range(args.rounds):
            work = tempfile.mkdtemp(prefix="gqlmut")
            try:
                db = seed_quarvelle(os.path.join(work, "q"))
                start = time.perf_counter()
                q_run(db)
                q_best = min(q_best, time.perf_counter() - start)
                db.close()
                con = seed_sqlite(os.path.join(work, "s.db"))
                start = time.perf_counter()
                s_run(con)
                s_best = min(s_best, time.perf_counter() - start)
                con.close()
            finally:
                shutil.rmtree(work, ignore_errors=True)
        q_rate, s_rate = units / q_best, units / s_best
        print(f"{name:32} {q_rate:12.0f} {s_rate:12.0f} {q_rate / s_rate:7.2f} {load():6.1f}")
    print(f"uptime: {os.popen('uptime').read().strip()}")


if __name__ == "__main__":
    main()
