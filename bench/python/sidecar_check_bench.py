"""What holding index and sidecar files against their digests costs, from Python.

Builds one flushed segment (fixed seed; 100,000 nodes of the label Item at scale 1, each with an
integer "v" that ten nodes share, a dense vector of 16 floats and a sparse vector of 4 entries)
with an equality and a range index on "v", closes it, and then, over a few fresh opens, times:

  open                   Quarvelle.open: no index or sidecar file is hashed here
  first equality find    the first find_nodes after the open: maps the sidecar, checks its
                         header and hashes its payload once
  next equality find     the same call again: the cached, checked sidecar
  first range find       the same for find_nodes_range and the range sidecar
  next range find
  first dense search     the HNSW metadata and graph files hashed once
  next dense search
  first sparse search    the two posting files hashed once
  next sparse search

and prints each figure (the best of the opens) with the size of the files the first call hashed,
and, for scale, how long Python's hashlib takes over the same bytes.

Run: PYTHONPATH=build/python /usr/bin/python3 bench/python/sidecar_check_bench.py [--scale 0.1]
"""

import argparse
import hashlib
import os
import random
import shutil
import sys
import tempfile
import time

from quarvelle import PropertyRangeBound, Quarvelle

SEED = 20261219
BATCH = 10_000
DIM = 16
OPENS = 5


def build(path, count):
    rng = random.Random(SEED)
    with Quarvelle.open(path, memtable_flush_threshold=0, compact_after_n_flushes=0,
                        dense_vector_dimension=DIM) as db:
        db.ensure_node_property_index("Item", "v", "equality")
        db.ensure_node_property_index("Item", "v", "range")
        for start in range(0, count, BATCH):
            db.batch_upsert_nodes([
                {"labels": ["Item"], "key": f"k{i}", "props": {"v": i // 10},
                 "dense_vector": [rng.random() for _ in range(DIM)],
                 "sparse_vector": [(rng.randrange(1000), rng.random()) for _ in range(4)]}
                for i in range(start, min(count, start + BATCH))])
        db.flush()
        while any(i.state != "ready" for i in db.list_node_property_indexes()):
            time.sleep(0.01)


def file_bytes(path, prefixes):
    total = 0
    for root, _, names in os.walk(os.path.join(path, "segments")):
        for name in names:
            if name.startswith(prefixes):
                total += os.path.getsize(os.path.join(root, name))
    return total


def hashlib_seconds(path, prefixes):
    start = time.perf_counter()
    for root, _, names in os.walk(os.path.join(path, "segments")):
        for name in names:
            if name.startswith(prefixes):
                with open(os.path.join(root, name), "rb") as f:
                    hashlib.sha256(f.read()).digest()
    return time.perf_counter() - start


def timed(call):
    start = time.perf_counter()
    result = call()
    return time.perf_counter() - start, result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scale", type=float, default=1.0)
    args = parser.parse_args()
    count = int(100_000 * args.scale)
    workdir = tempfile.mkdtemp(prefix="sidecar_check_bench_")
    try:
        path = f"{workdir}/db"
        build(path, count)
        dense_query = [0.5] * DIM
        calls = [
            ("equality find", lambda db: db.find_nodes("Item", "v", 123), ("node_prop_eq_",)),
            ("range find", lambda db: db.find_nodes_range(
                "Item", "v", PropertyRangeBound(100, domain="int"),
                PropertyRangeBound(110, inclusive=False, domain="int")),
             ("node_prop_range_",)),
            ("dense search", lambda db: db.vector_search("dense", 10, dense_query=dense_query),
             ("dense_hnsw_",)),
            ("sparse search", lambda db: db.vector_search(
                "sparse", 10, sparse_query=[(7, 1.0), (500, 0.5)]), ("sparse_post",)),
        ]
        figures = {"open": []}
        for name, _, _ in calls:
            figures["first " + name] = []
            figures["next " + name] = []
        for _ in range(OPENS):
            seconds, db = timed(lambda: Quarvelle.open(path, dense_vector_dimension=DIM))
            figures["open"].append(seconds)
            for name, call, _ in calls:
                first, answer = timed(lambda: call(db))
                again, repeat = timed(lambda: call(db))
                ids = [getattr(x, "node_id", x) for x in answer]
                assert ids == [getattr(x, "node_id", x) for x in repeat] and ids
                figures["first " + name].append(first)
                figures["next " + name].append(again)
            db.close()

        print(f"{count:,} nodes in one segment; best of {OPENS} opens")
        print(f"{'measure':28} {'ms':>10} {'hashed MiB':>11} {'hashlib ms':>11}")
        print(f"{'open':28} {min(figures['open']) * 1e3:10.2f}")
        for name, _, prefixes in calls:
            size = file_bytes(path, prefixes) / (1 << 20)
            reference = hashlib_seconds(path, prefixes) * 1e3
            print(f"{'first ' + name:28} {min(figures['first ' + name]) * 1e3:10.2f} "
                  f"{size:11.2f} {reference:11.2f}")
            print(f"{'next ' + name:28} {min(figures['next ' + name]) * 1e3:10.2f}")
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
