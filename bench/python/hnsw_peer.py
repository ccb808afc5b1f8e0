"""The peer figures for bench/hnsw_bench.cpp: the same data set, built and searched with the
hnswlib Python package (Debian python3-hnswlib), M=16, ef_construction=200, squared Euclidean.

The data set is 100,000 points of dimension 64 around 100 Gaussian centres (centres N(0, I),
spread 0.5) and 1,000 queries drawn the same way, from a fixed seed. It is written once as raw
little-endian float32 (the points, then the queries) to the file the C++ benchmark reads:

    /usr/bin/python3 bench/python/hnsw_peer.py [/tmp/quarvelle_hnsw_bench.f32 [points]]
    build/hnsw_bench /tmp/quarvelle_hnsw_bench.f32 [points] [--one-thread]

With a point count, both use only the first that many points (the queries stay the same).
With --build-only THREADS after them, only the build is timed, with that many threads (-1: all),
so that the two builds can be run in turn:

    /usr/bin/python3 bench/python/hnsw_peer.py FILE POINTS --build-only 1
    build/hnsw_bench FILE POINTS --one-thread --build-only
"""

import os
import sys
import time

import hnswlib
import numpy as np

from bench_support import clustered_vectors

POINTS = 100_000
QUERIES = 1_000
DIM = 64
CLUSTERS = 100
SPREAD = 0.5
SEED = 20261218
K = 10
EFS = [10, 16, 24, 32, 48, 64, 96, 128]


def make_data(path):
    if os.path.exists(path):
        raw = np.fromfile(path, dtype="<f4")
        if raw.size == (POINTS + QUERIES) * DIM:
            raw = raw.reshape(POINTS + QUERIES, DIM)
            return raw[:POINTS], raw[POINTS:]
    points, queries = clustered_vectors(POINTS, QUERIES, DIM, CLUSTERS, SPREAD, SEED)
    np.concatenate([points, queries]).astype("<f4").tofile(path)
    return points, queries


def brute_force(points, queries):
    norms = (points * points).sum(axis=1)
    truth = []
    for q in queries:
        d = norms - 2.0 * points.dot(q)
        truth.append(np.argpartition(d, K)[:K])
    return [set(t.tolist()) for t in truth]


def build(points, threads):
    index = hnswlib.Index(space="l2", dim=DIM)
    index.init_index(max_elements=len(points), M=16, ef_construction=200, random_seed=100)
    start = time.perf_counter()
    index.add_items(points, np.arange(len(points)), num_threads=threads)
    return index, time.perf_counter() - start


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else "/tmp/quarvelle_hnsw_bench.f32"
    points, queries = make_data(path)
    if len(sys.argv) > 2:
        points = points[: int(sys.argv[2])]
    if len(sys.argv) > 4 and sys.argv[3] == "--build-only":
        threads = int(sys.argv[4])
        _, seconds = build(points, threads)
        print(f"peer build ({len(points)} points): {seconds:.2f} s with "
              f"{threads if threads > 0 else os.cpu_count()} threads")
        return
    truth = brute_force(points, queries)
    threads = os.cpu_count() or 1
    index, all_cores = build(points, -1)
    _, one = build(points, 1)
    print(f"peer build ({len(points)} points): {all_cores:.2f} s with {threads} threads, "
          f"{one:.2f} s with one thread")
    print(f"{'ef':>5} {'recall@10':>10} {'queries/s':>10}")
    index.set_num_threads(1)
    for ef in EFS:
        index.set_ef(ef)
        start = time.perf_counter()
        labels, _ = index.knn_query(queries, k=K, num_threads=1)
        elapsed = time.perf_counter() - start
        found = sum(len(truth[i] & set(labels[i].tolist())) for i in range(len(queries)))
        print(f"{ef:>5} {found / (K * len(queries)):>10.4f} {len(queries) / elapsed:>10.0f}")


if __name__ == "__main__":
    main()
