"""Compaction of quarvelle from Python, next to the flush build of the same data.

Builds one data set (fixed seed; at scale 1: 4 rounds of 25,000 nodes and 250,000 edges, each
edge between two nodes of its round, with two properties). Database A takes each round and
flushes it: four segments of 250,000 edges. Database B takes all four rounds into one memtable
and flushes once: the flush build of the same 1,000,000 edges. Then measures:

  compact()        A's four segments merged into one, edges per second, against B's flush
                   build in edges per second (target: at least as fast)
  peak RSS         of a child process that opens A's copy and compacts it: the growth of its
                   peak resident set over the open, against the largest input segment's files
                   (target: under 2 times)
  get_node         10,000 random ids, calls per second, before and after compaction
  neighbors        10,000 random nodes, calls per second, before and after compaction

and prints one table with both figures and their ratio. Reads are the best of a few repetitions;
the answers before and after are compared.

With --against DIR (another build's python directory, such as the base of a change), it
instead compacts copies of A's four segments in child processes, this build's and DIR's in
turn (the order alternating per round), and prints each side's wall and CPU seconds per round,
both medians, their ratio and the load: on a shared machine only interleaved runs compare.

Run: PYTHONPATH=build/python /usr/bin/python3 bench/python/compaction_bench.py [--scale 0.1]
     [--against /path/to/base/build/python [--rounds 8]]
"""

import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

from bench_support import best
from quarvelle import Quarvelle

SEED = 20261218
BATCH = 10_000
ROUNDS = 4
READS = 10_000


def rounds(scale):
    """Per round: node keys and edges as (from index, to index) within the round."""
    rng = random.Random(SEED)
    nodes = int(25_000 * scale)
    edges = int(250_000 * scale)
    out = []
    for r in range(ROUNDS):
        keys = [f"r{r}-n{i}" for i in range(nodes)]
        pairs = [(rng.randrange(nodes), rng.randrange(nodes)) for _ in range(edges)]
        out.append((keys, pairs))
    return out


def write_round(db, keys, pairs, round_no):
    ids = []
    for start in range(0, len(keys), BATCH):
        ids += db.batch_upsert_nodes([{"labels": ["Item"], "key": k, "props": {"r": round_no, "i": start + i}}
                                      for i, k in enumerate(keys[start:start + BATCH])])
    for start in range(0, len(pairs), BATCH):
        db.batch_upsert_edges([{"from_id": ids[a], "to_id": ids[b], "label": "LINK",
                                "props": {"r": round_no, "j": start + j}, "weight": 0.5}
                               for j, (a, b) in enumerate(pairs[start:start + BATCH])])
    return ids


def dir_bytes(path):
    return sum(os.path.getsize(os.path.join(d, f)) for d, _, files in os.walk(path) for f in files)


CHILD = r'''
import json, sys, threading
from quarvelle import Quarvelle

def status():
    out = {}
    with open("/proc/self/status") as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("VmHWM", "VmRSS", "RssAnon", "RssFile"):
                out[key] = int(rest.split()[0]) * 1024
    return out

# The peak of the anonymous and the file-backed resident set, sampled while compact() runs:
# the mapped input segments are file-backed and would be read back from the page cache.
peaks = {"RssAnon": 0, "RssFile": 0}
done = threading.Event()

def sample():
    while not done.is_set():
        now = status()
        for k in peaks:
            peaks[k] = max(peaks[k], now[k])
        done.wait(0.002)

db = Quarvelle.open(sys.argv[1], compact_after_n_flushes=0)
db.get_node(1)
before = status()
sampler = threading.Thread(target=sample)
sampler.start()
db.compact()
done.set()
sampler.join()
after = status()
print(json.dumps({"before": before, "after": after, "peaks": peaks}))
db.close()
'''


TIMED_CHILD = r'''
import json, os, sys, time
from quarvelle import Quarvelle

db = Quarvelle.open(sys.argv[1], compact_after_n_flushes=0)
cpu0, start = os.times(), time.perf_counter()
stats = db.compact()
wall, cpu1 = time.perf_counter() - start, os.times()
db.close()
print(json.dumps({"wall": wall, "cpu": cpu1.user - cpu0.user + cpu1.system - cpu0.system,
                  "edges": stats.edges_kept}))
'''


def compare_builds(a_path, root, against, rounds):
    """Compacts copies of `a_path` with this build and the one at `against`, interleaved."""
    import json
    import statistics
    ours = os.environ.get("PYTHONPATH", "")
    sides = {"this build": ours, "against": against}
    walls = {name: [] for name in sides}
    cpus = {name: [] for name in sides}
    copy = os.path.join(root, "ab")
    for r in range(rounds):
        order = list(sides) if r % 2 == 0 else list(reversed(sides))
        for name in order:
            shutil.rmtree(copy, ignore_errors=True)
            shutil.copytree(a_path, copy)
            child = subprocess.run([sys.executable, "-c", TIMED_CHILD, copy], capture_output=True,
                                   text=True, env=dict(os.environ, PYTHONPATH=sides[name]), check=True)
            out = json.loads(child.stdout.strip().splitlines()[-1])
            walls[name].append(out["wall"])
            cpus[name].append(out["cpu"])
            print(f"round {r} {name:10} {out['wall']:.3f} s wall {out['cpu']:.2f} s cpu "
                  f"{out['edges'] / out['wall']:12,.0f} edges/s  load {os.getloadavg()[0]:.1f}",
                  flush=True)
    ours_wall, their_wall = (statistics.median(walls[n]) for n in sides)
    ours_cpu, their_cpu = (statistics.median(cpus[n]) for n in sides)
    print(f"median wall: this build {ours_wall:.3f} s, against {their_wall:.3f} s; "
          f"speed ratio {their_wall / ours_wall:.3f}")
    print(f"median cpu:  this build {ours_cpu:.2f} s, against {their_cpu:.2f} s; "
          f"ratio {ours_cpu / their_cpu:.3f}; load {os.getloadavg()}")


def reads(db, node_ids, rng_seed):
    rng = random.Random(rng_seed)
    sample = [rng.choice(node_ids) for _ in range(READS)]
    t_get, got = best(3, lambda: [db.get_node(i) for i in sample])
    t_nb, nb = best(3, lambda: [db.neighbors(i) for i in sample])
    answers = ([(n.id, n.key, n.props) for n in got],
               [sorted((e.node_id, e.edge_id) for e in entries) for entries in nb])
    return READS / t_get, READS / t_nb, answers


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--against", default=None,
                        help="another build's python directory to compare compact() with")
    parser.add_argument("--rounds", type=int, default=8)
    args = parser.parse_args()
    data = rounds(args.scale)
    edges = sum(len(p) for _, p in data)
    root = tempfile.mkdtemp(prefix="quarvelle-compaction-bench-")
    try:
        a_path, b_path, c_path = (os.path.join(root, n) for n in ("a", "b", "c"))
        a = Quarvelle.open(a_path, memtable_flush_threshold=0, compact_after_n_flushes=0)
        node_ids = []
        for r, (keys, pairs) in enumerate(data):
            node_ids += write_round(a, keys, pairs, r)
            a.flush()
        a.sync()
        segments = os.path.join(a_path, "segments")
        largest = max(dir_bytes(os.path.join(segments, s)) for s in os.listdir(segments))
        if args.against:
            a.close()
            compare_builds(a_path, root, args.against, args.rounds)
            return

        # No byte cap either: the whole data must reach flush() in one memtable, or the timed
        # flush would cover only what arrived after a cap-forced one.
        b = Quarvelle.open(b_path, memtable_flush_threshold=0, compact_after_n_flushes=0,
                           memtable_hard_cap_bytes=0)
        for r, (keys, pairs) in enumerate(data):
            write_round(b, keys, pairs, r)
        start = time.perf_counter()
        b.flush()
        t_flush = time.perf_counter() - start
        assert len(os.listdir(os.path.join(b_path, "segments"))) == 1, "the flush build made several segments"
        b.close()

        a.close()
        shutil.copytree(a_path, c_path)
        a = Quarvelle.open(a_path, memtable_flush_threshold=0, compact_after_n_flushes=0)
        get_before, nb_before, answers_before = reads(a, node_ids, 1)
        start = time.perf_counter()
        stats = a.compact()
        t_compact = time.perf_counter() - start
        get_after, nb_after, answers_after = reads(a, node_ids, 1)
        assert answers_before == answers_after, "reads changed across the compaction"
        assert stats.segments_merged == ROUNDS and stats.edges_kept == edges
        a.close()

        child = subprocess.run([sys.executable, "-c", CHILD, c_path], capture_output=True, text=True,
                               env=dict(os.environ), check=True)
        import json
        rss = json.loads(child.stdout.strip().splitlines()[-1])
        growth = rss["after"]["VmHWM"] - rss["before"]["VmHWM"]
        anon_growth = rss["peaks"]["RssAnon"] - rss["before"]["RssAnon"]
        file_peak = rss["peaks"]["RssFile"]

        print(f"{edges:,} edges, {len(node_ids):,} nodes in {ROUNDS} segments; largest segment "
              f"{largest / 1e6:.1f} MB")
        print()
        print(f"{'measure':44} {'quarvelle':>12} {'peer':>12} {'ratio':>7}  target")
        print(f"{'compact() edges/s vs flush build edges/s':44} {edges / t_compact:12,.0f} "
              f"{edges / t_flush:12,.0f} {t_flush / t_compact:7.2f}  >= 1x")
        print(f"{'peak RSS growth MB vs largest segment MB':44} {growth / 1e6:12.1f} {largest / 1e6:12.1f} "
              f"{growth / largest:7.2f}  < 2x")
        print(f"{'  of it anonymous (sampled) MB':44} {anon_growth / 1e6:12.1f} {largest / 1e6:12.1f} "
              f"{anon_growth / largest:7.2f}")
        print(f"{'  file-backed peak (mapped inputs) MB':44} {file_peak / 1e6:12.1f}")
        print(f"{'get_node calls/s, after vs before':44} {get_after:12,.0f} {get_before:12,.0f} "
              f"{get_after / get_before:7.2f}")
        print(f"{'neighbors calls/s, after vs before':44} {nb_after:12,.0f} {nb_before:12,.0f} "
              f"{nb_after / nb_before:7.2f}")
        print(f"compaction took {t_compact:.2f} s ({stats.duration_ms} ms inside); flush build {t_flush:.2f} s")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
