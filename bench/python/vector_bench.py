"""Dense vector search of quarvelle from Python, next to numpy's exact brute force and hnswlib
(Debian's python3-numpy and python3-hnswlib).

100,000 vectors of dimension 64 around 100 Gaussian centres (centres N(0, I), spread 0.5, fixed
seed) and 1,000 queries drawn the same way; the exact top 10 by brute force (numpy) is the ground
truth. Both graph builds use m = 16 and ef_construction = 200 with the squared Euclidean distance.

  build      quarvelle: the flush that writes the segment and builds its graph, on all cores
             (bench/hnsw_bench.cpp times the graph build alone, with all cores and with one);
             hnswlib: add_items with all threads and with one
  ladder     for ef in 10 .. 512: recall@10 and queries/s from one thread
             (vector_search("dense", 10, ef_search=ef); hnswlib knn_query with set_ef(ef));
             quarvelle's answer is exact at every ef (its threshold pass recovers what the graph
             search missed), so its recall is 1.0 throughout
  exact      one query at a time, k = 10, in interleaved rounds: quarvelle's default search
             (exact), numpy's brute force (one matrix-vector product and argpartition) with the
             BLAS library's threads and with one thread, and hnswlib at the smallest ef of the
             ladder where its recall reaches 1.0

numpy runs in two worker processes (one with OPENBLAS_NUM_THREADS=1) whose environment has
OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE removed; each reports the BLAS library it loaded and, for
OpenBLAS, the kernel it chose. --openblas DIR puts DIR (a directory holding OpenBLAS's
libblas.so.3, for example /usr/lib/x86_64-linux-gnu/openblas-pthread) first on the workers'
library path, for machines where the system BLAS is another one.

Targets: exact queries/s at least numpy's (both rows) and at least 0.5 x hnswlib's at recall 1.0;
build time at most hnswlib's with the same threads.

Run: PYTHONPATH=build/python /usr/bin/python3 bench/python/vector_bench.py [--points 100000]
     [--rounds 5] [--openblas DIR] [--no-ladder]
"""

import argparse
import ctypes
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

from bench_support import clustered_vectors
from hnsw_peer import CLUSTERS, DIM, K, SEED, SPREAD  # one data set for both benchmarks

BATCH = 10_000
LADDER = [10, 16, 24, 32, 48, 64, 96, 128, 192, 256, 384, 512]


def make_data(points, queries):
    return clustered_vectors(points, queries, DIM, CLUSTERS, SPREAD, SEED)


def brute_force(points, norms, q):
    return np.argpartition(norms - 2.0 * points.dot(q), K)[:K]


def recall(found, truth):
    return sum(len(t & set(f)) for f, t in zip(found, truth)) / (K * len(truth))


# -- the numpy worker ---------------------------------------------------------------------

def blas_library():
    """The BLAS library this process mapped, and OpenBLAS's kernel and threads when it is that."""
    path = None
    with open("/proc/self/maps") as maps:
        for line in maps:
            name = line.split()[-1]
            if "blas" in os.path.basename(name) and re.search(r"\.so(\.\d+)*$", name):
                path = name
                if "openblas" in name:
                    break
    if path is None:
        return "no BLAS library mapped"
    try:
        lib = ctypes.CDLL(path)
        lib.openblas_get_corename.restype = ctypes.c_char_p
        return (f"{path}: OpenBLAS kernel {lib.openblas_get_corename().decode()}, "
                f"{lib.openblas_get_num_threads()} threads")
    except (OSError, AttributeError):
        return f"{path} (not OpenBLAS)"


def numpy_worker(points_count, queries_count):
    points, queries = make_data(points_count, queries_count)
    norms = (points * points).sum(axis=1)
    brute_force(points, norms, queries[0])
    print(blas_library(), flush=True)
    for line in sys.stdin:
        start, count = map(int, line.split())
        began = time.perf_counter()
        for q in queries[start:start + count]:
            brute_force(points, norms, q)
        print(time.perf_counter() - began, flush=True)


class NumpyWorker:
    def __init__(self, points, queries, one_thread, openblas):
        env = dict(os.environ)
        env.pop("OPENBLAS_CORETYPE", None)
        env.pop("OPENBLAS_L2_SIZE", None)
        env.pop("OPENBLAS_NUM_THREADS", None)
        if one_thread:
            env["OPENBLAS_NUM_THREADS"] = "1"
        if openblas:
            env["LD_LIBRARY_PATH"] = openblas + ":" + env.get("LD_LIBRARY_PATH", "")
        self.proc = subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), "--numpy-worker", "--points", str(points),
             "--queries", str(queries)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
            env=env)
        self.blas = self.proc.stdout.readline().strip()

    def run(self, start, count):
        self.proc.stdin.write(f"{start} {count}\n")
        self.proc.stdin.flush()
        return float(self.proc.stdout.readline())

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


# -- the two indexes ----------------------------------------------------------------------

def open_quarvelle(points, path):
    from quarvelle import Quarvelle

    db = Quarvelle.open(path, dense_vector_dimension=DIM, dense_vector_metric="euclidean",
                        memtable_flush_threshold=0, compact_after_n_flushes=0)
    ids = []
    for start in range(0, len(points), BATCH):
        chunk = points[start:start + BATCH]
        ids += db.batch_upsert_nodes([{"labels": ["P"], "key": f"p{start + i}",
                                       "dense_vector": v.tolist()} for i, v in enumerate(chunk)])
    began = time.perf_counter()
    db.flush()
    return db, {node: i for i, node in enumerate(ids)}, time.perf_counter() - began


def build_peer(points, threads):
    import hnswlib

    index = hnswlib.Index(space="l2", dim=DIM)
    index.init_index(max_elements=len(points), M=16, ef_construction=200, random_seed=100)
    began = time.perf_counter()
    index.add_items(points, np.arange(len(points)), num_threads=threads)
    index.set_num_threads(1)
    return index, time.perf_counter() - began


def quarvelle_round(db, position, query_lists, ef=None):
    began = time.perf_counter()
    if ef is None:
        found = [[position[h.node_id] for h in db.vector_search("dense", K, dense_query=q)]
                 for q in query_lists]
    else:
        found = [[position[h.node_id] for h in db.vector_search("dense", K, dense_query=q,
                                                                 ef_search=ef)]
                 for q in query_lists]
    return time.perf_counter() - began, found


def peer_round(index, queries, ef):
    index.set_ef(ef)
    began = time.perf_counter()
    found = [index.knn_query(q, k=K, num_threads=1)[0][0].tolist() for q in queries]
    return time.perf_counter() - began, found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--points", type=int, default=100_000)
    parser.add_argument("--queries", type=int, default=1_000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--openblas", default=None)
    parser.add_argument("--no-ladder", action="store_true")
    parser.add_argument("--numpy-worker", action="store_true")
    args = parser.parse_args()
    if args.numpy_worker:
        numpy_worker(args.points, args.queries)
        return

    points, queries = make_data(args.points, args.queries)
    norms = (points * points).sum(axis=1)
    truth = [set(brute_force(points, norms, q).tolist()) for q in queries]
    query_lists = [q.tolist() for q in queries]
    threads = os.cpu_count() or 1
    work = tempfile.mkdtemp(prefix="quarvelle-vector-bench-")
    workers = []
    try:
        db, position, q_build = open_quarvelle(points, os.path.join(work, "db"))
        began = time.perf_counter()
        db.vector_search("dense", K, dense_query=query_lists[0])
        first_query = time.perf_counter() - began
        index, p_all = build_peer(points, -1)
        _, p_one = build_peer(points, 1)
        print(f"{len(points):,} vectors of dimension {DIM}, {len(queries):,} queries, "
              f"{threads} cores, load {os.getloadavg()[0]:.1f}")
        print(f"build: quarvelle flush with graph {q_build:.2f} s (all cores); hnswlib "
              f"{p_all:.2f} s with {threads} threads, {p_one:.2f} s with one; "
              f"hnswlib/quarvelle (all cores) {p_all / q_build:.2f}")
        print(f"first exact query after the flush (orders the segment's points for the "
              f"threshold scans once): {first_query:.3f} s")

        # The ladder: quarvelle at each ef (exact), hnswlib at each ef, side by side.
        peer_rows = []
        if not args.no_ladder:
            print(f"{'ef':>5} {'q recall':>9} {'q qps':>9} {'peer recall':>12} {'peer qps':>9}")
        for ef in LADDER:
            p_time, p_found = peer_round(index, queries, ef)
            p_recall = recall(p_found, truth)
            peer_rows.append((ef, p_recall, len(queries) / p_time))
            if not args.no_ladder:
                q_time, q_found = quarvelle_round(db, position, query_lists, ef)
                print(f"{ef:>5} {recall(q_found, truth):>9.4f} {len(queries) / q_time:>9.0f} "
                      f"{p_recall:>12.4f} {len(queries) / p_time:>9.0f}")
            elif p_recall >= 1.0:
                break
        exact_ef = next((ef for ef, r, _ in peer_rows if r >= 1.0), LADDER[-1])

        workers = [NumpyWorker(args.points, args.queries, False, args.openblas),
                   NumpyWorker(args.points, args.queries, True, args.openblas)]
        print(f"numpy, library threads: {workers[0].blas}")
        print(f"numpy, one thread: {workers[1].blas}")

        # Interleaved rounds over the same queries: each side's figure is its best round.
        sides = ["quarvelle exact", "numpy (threads)", "numpy (1 thread)", f"hnswlib ef {exact_ef}"]
        times = {s: [] for s in sides}
        q_recall = p_recall = None
        for _ in range(args.rounds):
            elapsed, found = quarvelle_round(db, position, query_lists)
            q_recall = recall(found, truth)
            times[sides[0]].append(elapsed)
            times[sides[1]].append(workers[0].run(0, len(queries)))
            times[sides[2]].append(workers[1].run(0, len(queries)))
            elapsed, found = peer_round(index, queries, exact_ef)
            p_recall = recall(found, truth)
            times[sides[3]].append(elapsed)
        db.close()
        rate = {s: len(queries) / min(t) for s, t in times.items()}
        print(f"exact search, one query at a time, k = {K}, best of {args.rounds} interleaved "
              f"rounds (load {os.getloadavg()[0]:.1f}):")
        print(f"{'side':<22} {'queries/s':>10} {'recall':>8} {'quarvelle / side':>17}")
        for s in sides:
            r = q_recall if s == sides[0] else p_recall if s == sides[3] else 1.0
            print(f"{s:<22} {rate[s]:>10.0f} {r:>8.4f} {rate[sides[0]] / rate[s]:>17.2f}")
        print("targets: quarvelle / numpy >= 1 (both rows), quarvelle / hnswlib >= 0.5")
    finally:
        for w in workers:
            w.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
