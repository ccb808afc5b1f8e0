"""Integrity scrub throughput over a 1M-edge database, next to one SHA-256 stream.

Builds the ingest benchmark's graph (fixed seed; 100,000 nodes and 1,000,000 edges at scale 1)
through packed binary buffers with a 16 MiB memtable, so that it lands in several segments, and
flushes the rest. Then, in the same run:

  sha256    one stream over a 64 MiB buffer (hashlib: the same library the scrub digests with)
  scrub     scrub() of the database, best of --repeat runs, its files in the page cache

MB/s of the scrub counts total_bytes_digested: each payload byte once, though every byte of a
packed component goes through two digests, the container's and its component's. The "hashed"
line counts both (from the file sizes: the container payloads twice, the other files once), which
is the work one SHA-256 stream per core is measured against. "cores used" is the process CPU time
over the wall time of the scrub; the target is at least 0.8 times the single-stream rate times
the cores used.

Run: PYTHONPATH=build/python /usr/bin/python3 bench/python/scrub_bench.py [--scale 0.1]
"""

import argparse
import hashlib
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from ingest_bench import Graph, chunks  # noqa: E402
from quarvelle import Quarvelle  # noqa: E402


def sha256_stream_mb_s(size=64 << 20, rounds=3):
    data = os.urandom(size)
    best = float("inf")
    for _ in range(rounds):
        t0 = time.perf_counter()
        hashlib.sha256(data).digest()
        best = min(best, time.perf_counter() - t0)
    return size / best / 1e6


def build(graph, path):
    db = Quarvelle.open(path, memtable_flush_threshold=16 << 20)
    ids = [i for a, b in chunks(graph.node_count)
           for i in db.batch_upsert_nodes_binary(graph.node_buffer(a, b))]
    for a, b in chunks(graph.edge_count):
        db.batch_upsert_edges_binary(graph.edge_buffer(a, b, ids))
    db.flush()
    return db


def hashed_bytes(path):
    """The bytes that go through SHA-256: container payloads twice, other payloads once."""
    total = 0
    root = os.path.join(path, "segments")
    for seg in os.listdir(root):
        for name in os.listdir(os.path.join(root, seg)):
            if name == "segment_manifest.dat":
                continue
            payload = os.path.getsize(os.path.join(root, seg, name)) - HEADER_SIZE
            total += 2 * payload if name == "segment.core" else payload
    return total


HEADER_SIZE = 192


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    graph = Graph(int(100_000 * args.scale), int(1_000_000 * args.scale))
    root = tempfile.mkdtemp(prefix="quarvelle-scrub-bench-")
    try:
        path = os.path.join(root, "db")
        db = build(graph, path)
        db.scrub()  # warm the page cache
        best = None
        for _ in range(args.repeat):
            cpu0, t0 = os.times(), time.perf_counter()
            report = db.scrub()
            wall = time.perf_counter() - t0
            cpu1 = os.times()
            cpu = (cpu1.user - cpu0.user) + (cpu1.system - cpu0.system)
            if best is None or wall < best[0]:
                best = (wall, cpu, report)
        wall, cpu, report = best
        failed = report.total_components_failed
        db.close()
        hashed = hashed_bytes(path) / 1e6
        stream = sha256_stream_mb_s()
        mb = report.total_bytes_digested / 1e6
        rate = mb / wall
        cores = max(cpu / wall, 1.0)
        print(f"segments            {len(report.segments)}")
        print(f"components checked  {report.total_components_checked} (failed {failed})")
        print(f"bytes digested      {mb:.1f} MB")
        print(f"sha256 one stream   {stream:8.1f} MB/s")
        print(f"scrub               {rate:8.1f} MB/s  ({wall * 1000:.0f} ms, {cores:.2f} cores used, "
              f"{os.cpu_count()} online)")
        print(f"ratio               {rate / (stream * cores):8.2f} of single stream x cores used "
              f"(target 0.80); {rate / stream:.2f} of one stream")
        print(f"hashed              {hashed:.1f} MB, {hashed / wall:.1f} MB/s, "
              f"{hashed / wall / (stream * cores):.2f} of single stream x cores used")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
