"""Dense vector search of quarvelle from Python, next to hnswlib (Debian's python3-hnswlib).

100,000 vectors of dimension 64 around 100 Gaussian centres (centres N(0, I), spread 0.5, fixed
seed) and 1,000 queries drawn the same way; the exact top 10 by brute force (numpy) is the ground
truth. Both sides use m = 16 and ef_construction = 200 with the squared Euclidean distance.

  build      quarvelle: the flush that writes the segment and builds its graph, on all cores
             (bench/hnsw_bench.cpp times the graph build alone, with all cores and with one);
             hnswlib: add_items with all threads and with one
  queries    for ef in 10, 16, 24, 32, 48, 64, 96, 128: recall@10 and queries/s from one thread
             (vector_search("dense", 10, ef_search=ef); hnswlib knn_query with set_ef(ef))

and prints both tables with the ratio at the smallest ef of the ladder that reaches recall@10 >=
0.95 on each side. Targets: queries/s at least hnswlib's at equal recall; build time at most
hnswlib's with the same threads.

Run: PYTHONPATH=build/python /usr/bin/python3 bench/python/vector_bench.py [--points 100000]
"""

import argparse
import os
import shutil
import tempfile
import time

import hnswlib
import numpy as np

from bench_support import clustered_vectors
from hnsw_peer import CLUSTERS, DIM, EFS, K, SEED, SPREAD  # one data set for both benchmarks
from quarvelle import Quarvelle

BATCH = 10_000


def make_data(points, queries):
    return clustered_vectors(points, queries, DIM, CLUSTERS, SPREAD, SEED)


def ground_truth(points, queries):
    norms = (points * points).sum(axis=1)
    return [set(np.argpartition(norms - 2.0 * points.dot(q), K)[:K].tolist()) for q in queries]


def recall(found, truth):
    return sum(len(t & set(f)) for f, t in zip(found, truth)) / (K * len(truth))


def first_reaching(rows):
    for ef, r, qps in rows:
        if r >= 0.95:
            return ef, r, qps
    return None


def bench_quarvelle(points, queries, truth, path):
    db = Quarvelle.open(path, dense_vector_dimension=DIM, dense_vector_metric="euclidean",
                        memtable_flush_threshold=0, compact_after_n_flushes=0)
    ids = []
    for start in range(0, len(points), BATCH):
        chunk = points[start:start + BATCH]
        ids += db.batch_upsert_nodes([{"labels": ["P"], "key": f"p{start + i}",
                                       "dense_vector": v.tolist()} for i, v in enumerate(chunk)])
    position = {node: i for i, node in enumerate(ids)}
    began = time.perf_counter()
    db.flush()
    build = time.perf_counter() - began
    rows = []
    query_lists = [q.tolist() for q in queries]
    for ef in EFS:
        began = time.perf_counter()
        found = [[position[h.node_id] for h in db.vector_search("dense", K, dense_query=q,
                                                                 ef_search=ef)]
                 for q in query_lists]
        elapsed = time.perf_counter() - began
        rows.append((ef, recall(found, truth), len(queries) / elapsed))
    db.close()
    return build, rows


def bench_peer(points, queries, truth):
    def build(threads):
        index = hnswlib.Index(space="l2", dim=DIM)
        index.init_index(max_elements=len(points), M=16, ef_construction=200, random_seed=100)
        began = time.perf_counter()
        index.add_items(points, np.arange(len(points)), num_threads=threads)
        return index, time.perf_counter() - began

    index, all_cores = build(-1)
    _, one = build(1)
    index.set_num_threads(1)
    rows = []
    for ef in EFS:
        index.set_ef(ef)
        began = time.perf_counter()
        labels, _ = index.knn_query(queries, k=K, num_threads=1)
        elapsed = time.perf_counter() - began
        rows.append((ef, recall([l.tolist() for l in labels], truth), len(queries) / elapsed))
    return all_cores, one, rows


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--points", type=int, default=100_000)
    parser.add_argument("--queries", type=int, default=1_000)
    args = parser.parse_args()
    points, queries = make_data(args.points, args.queries)
    truth = ground_truth(points, queries)
    work = tempfile.mkdtemp(prefix="quarvelle-vector-bench-")
    try:
        q_build, q_rows = bench_quarvelle(points, queries, truth, os.path.join(work, "db"))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    p_all, p_one, p_rows = bench_peer(points, queries, truth)
    threads = os.cpu_count() or 1
    print(f"{len(points):,} vectors of dimension {DIM}, {len(queries):,} queries, "
          f"{threads} cores")
    print(f"build: quarvelle flush with graph {q_build:.2f} s (all cores); hnswlib "
          f"{p_all:.2f} s with {threads} threads, {p_one:.2f} s with one; "
          f"ratio (all cores) {p_all / q_build:.2f}")
    print(f"{'ef':>5} {'q recall':>9} {'q qps':>9} {'peer recall':>12} {'peer qps':>9}")
    for (ef, qr, qq), (_, pr, pq) in zip(q_rows, p_rows):
        print(f"{ef:>5} {qr:>9.4f} {qq:>9.0f} {pr:>12.4f} {pq:>9.0f}")
    q_pick, p_pick = first_reaching(q_rows), first_reaching(p_rows)
    if q_pick and p_pick:
        print(f"at recall >= 0.95: quarvelle ef {q_pick[0]} {q_pick[2]:.0f} queries/s, hnswlib ef "
              f"{p_pick[0]} {p_pick[2]:.0f} queries/s, ratio {q_pick[2] / p_pick[2]:.2f} "
              f"(target >= 1)")


if __name__ == "__main__":
    main()
