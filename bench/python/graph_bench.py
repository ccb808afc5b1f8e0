"""Graph reads of quarvelle from Python, next to NetworkX and python-igraph on the same edges.

Generates one directed graph (fixed seed; 100,000 nodes and 1,000,000 edges at scale 1) with
power-law in- and out-degrees: every node gets one out-edge, and the rest are drawn with
probability proportional to a Pareto(1.5) out-weight of the source and a Pareto(1.4) in-weight
of the target; no self-loops and no repeated (source, target) pairs. Every edge has the label
KNOWS and a float weight. quarvelle gets them as packed binary batches, flushed into one
segment; NetworkX a DiGraph and igraph a directed Graph of the same pairs. Then measures:

  one-hop      neighbors(v) for 10,000 nodes,        NetworkX list(G.successors(v)) and
               the out-neighbour ids made a list       igraph successors(v)
  two-hop      traverse(v, 2) for 1,000 nodes: the   igraph neighborhood_size(v, order=2,
               distinct nodes within 2 out-hops        mode="out", mindist=1)
  components   connected_components() (weak)         igraph connected_components(mode="weak")
                                                       and NetworkX weakly_connected_components
  degrees      degrees(all 100,000 ids)              NetworkX G.out_degree(the same ids)
  hops         shortest_path(s, t) for 200 random    NetworkX shortest_path_length(G, s, t),
               pairs                                   the bidirectional search
  cost         shortest_path(s, t, weight_field=     igraph distances(s, t, weights="weight",
               "weight") for the same pairs            mode="out")
  PageRank     personalized_pagerank([seed]), exact, igraph personalized_pagerank(
               damping 0.85, tolerance 1e-6            reset_vertices=[seed], weights="weight")

and prints one table: quarvelle's figure, the peer's, and the ratio (above 1 favours quarvelle),
with each measure's target and the one-minute load average when the row was measured. The
answers are compared too (neighbour ids, two-hop counts, the component partition, the degrees,
the path lengths and costs, the PageRank top 10). Every figure is the best of a few repetitions,
quarvelle's and its peers' taken in turn so that a load that comes and goes touches both sides;
only the calls are timed. A graph method the module does not have yet is reported and its row
left open. --rows picks the measures (one-hop,two-hop,components,degrees,hops,cost,pagerank).

Run: PYTHONPATH=build/python /usr/bin/python3 bench/python/graph_bench.py [--scale 0.1]
"""

import argparse
import math
import os
import shutil
import struct
import sys
import tempfile
import time

# The peers' numeric libraries only build data and run single-threaded algorithms here; their
# BLAS threads would otherwise spin beside the measured thread.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import igraph
import networkx as nx
import numpy as np

from quarvelle import Quarvelle

SEED = 20261217
LABEL = b"KNOWS"
BATCH = 10_000
PAIRS = 200


def generate(nodes, edges, seed=SEED):
    """(sources, targets, weights) as numpy arrays of node positions; sorted by source."""
    rng = np.random.default_rng(seed)
    out_weight = rng.pareto(1.5, nodes) + 1.0
    in_weight = rng.pareto(1.4, nodes) + 1.0
    out_p = out_weight / out_weight.sum()
    in_p = in_weight / in_weight.sum()

    # Every node's one out-edge, to a target drawn by in-weight (a self-loop is redrawn).
    src = np.arange(nodes, dtype=np.int64)
    dst = rng.choice(nodes, size=nodes, p=in_p)
    while (loops := np.flatnonzero(dst == src)).size:
        dst[loops] = rng.choice(nodes, size=loops.size, p=in_p)
    codes = np.unique(src * nodes + dst)

    # The rest by out- and in-weight, topped up until the pairs are distinct and enough.
    while codes.size < edges:
        want = int((edges - codes.size) * 1.3) + 1000
        more_src = rng.choice(nodes, size=want, p=out_p)
        more_dst = rng.choice(nodes, size=want, p=in_p)
        more = more_src * nodes + more_dst
        more = np.setdiff1d(np.unique(more[more_src != more_dst]), codes, assume_unique=True)
        room = edges - codes.size
        if more.size > room:
            more = rng.choice(more, size=room, replace=False)
        codes = np.union1d(codes, more)
    weights = rng.uniform(0.1, 2.0, size=codes.size).astype(np.float32)
    return codes // nodes, codes % nodes, weights


def node_buffer(start, stop):
    """Nodes of one label and keys of fixed width, as one packed binary batch."""
    record = np.dtype([("labels", "u1"), ("label_len", "<u2"), ("label", "S4"),
                       ("weight", "<f4"), ("key_len", "<u2"), ("key", "S8"),
                       ("props_len", "<u4")])
    rows = np.zeros(stop - start, dtype=record)
    rows["labels"] = 1
    rows["label_len"] = 4
    rows["label"] = b"User"
    rows["weight"] = 1.0
    rows["key_len"] = 8
    rows["key"] = np.char.encode(np.char.add("u", np.char.zfill(
        np.arange(start, stop).astype(str), 7)), "ascii")
    return b"QVNB" + struct.pack("<HI", 2, stop - start) + rows.tobytes()


def edge_buffer(ids, src, dst, weights):
    """Edges as one packed binary batch: open windows from created_at, no properties."""
    record = np.dtype([("from", "<u8"), ("to", "<u8"), ("label_len", "<u2"),
                       ("label", f"S{len(LABEL)}"), ("weight", "<f4"), ("valid_from", "<i8"),
                       ("valid_to", "<i8"), ("props_len", "<u4")])
    rows = np.zeros(src.size, dtype=record)
    rows["from"] = ids[src]
    rows["to"] = ids[dst]
    rows["label_len"] = len(LABEL)
    rows["label"] = LABEL
    rows["weight"] = weights
    return struct.pack("<I", src.size) + rows.tobytes()


def load_quarvelle(path, nodes, src, dst, weights):
    db = Quarvelle.open(path, memtable_flush_threshold=0, compact_after_n_flushes=0)
    ids = []
    for start in range(0, nodes, BATCH):
        ids += db.batch_upsert_nodes_binary(node_buffer(start, min(start + BATCH, nodes)))
    ids = np.asarray(ids, dtype=np.uint64)
    for start in range(0, src.size, BATCH):
        part = slice(start, start + BATCH)
        db.batch_upsert_edges_binary(edge_buffer(ids, src[part], dst[part], weights[part]))
    db.flush()
    return db, ids


def available(db, name):
    if hasattr(db, name):
        return True
    print(f"quarvelle: {name} is not in this build; its row is left open")
    return False


def load():
    return os.getloadavg()[0]


def interleaved(repeats, *calls, alternate_pair=False):
    """(best wall time, last result) of each call, the calls taken in turn `repeats` times so
    that a load that comes and goes meets every side alike; a None call gives (None, None).

    With alternate_pair, the first two calls trade places every other round: a side that always
    runs right after a third one meets the caches as that third side left them (colder, after a
    peer's own working set), so the pair a ratio compares would otherwise not start alike."""
    times = [math.inf] * len(calls)
    results = [None] * len(calls)
    for round_index in range(repeats):
        order = list(range(len(calls)))
        if alternate_pair and round_index % 2 == 1 and len(order) >= 2:
            order[0], order[1] = order[1], order[0]
        for i in order:
            call = calls[i]
            if call is None:
                continue
            start = time.perf_counter()
            results[i] = call()
            times[i] = min(times[i], time.perf_counter() - start)
    return [(None, None) if call is None else (t, r)
            for call, t, r in zip(calls, times, results)]


def one_hop_rows(db, graph, ig, qids, nodes):
    vids = [int(v) for v in nodes]
    vertices = [qids[v] for v in vids]
    ours = None
    if available(db, "neighbors"):
        ours = lambda: [[e.node_id for e in db.neighbors(v)] for v in vertices]  # noqa: E731
    (q_time, q_lists), (nx_time, nx_lists), (ig_time, ig_lists) = interleaved(
        5, ours, lambda: [list(graph.successors(v)) for v in vertices],
        lambda: [ig.successors(v) for v in vids])
    if q_time is not None:
        assert [sorted(a) for a in q_lists] == [sorted(b) for b in nx_lists], \
            "one-hop neighbour ids differ from NetworkX"
        assert [sorted(a) for a in q_lists] == [sorted(qids[i] for i in b) for b in ig_lists], \
            "one-hop neighbour ids differ from igraph"
    now = load()
    return [("one-hop neighbors (nodes/s)", len(vids), q_time, nx_time, "NetworkX", ">= 1x", now),
            ("one-hop neighbors (nodes/s)", len(vids), q_time, ig_time, "igraph", "", now)]


def two_hop_rows(db, ig, qids, nodes):
    vids = [int(v) for v in nodes]
    ours = None
    if available(db, "traverse"):
        ours = lambda: [len(db.traverse(qids[v], 2).items) for v in vids]  # noqa: E731
    (q_time, q_counts), (ig_time, ig_counts) = interleaved(
        5, ours, lambda: [ig.neighborhood_size(v, order=2, mode="out", mindist=1) for v in vids])
    if q_time is not None:
        assert q_counts == ig_counts, "two-hop counts differ from igraph"
    return [("two-hop traverse(v, 2) (nodes/s)", len(vids), q_time, ig_time, "igraph", ">= 1x",
             load())]


def component_rows(db, graph, ig, qids, nodes):
    ours = db.connected_components if available(db, "connected_components") else None
    (q_time, q_parts), (ig_time, ig_parts), (nx_time, nx_parts) = interleaved(
        3, ours, lambda: ig.connected_components(mode="weak"),
        lambda: list(nx.weakly_connected_components(graph)))
    sizes = sorted(ig_parts.sizes(), reverse=True)
    assert sorted(map(len, nx_parts), reverse=True) == sizes, "NetworkX and igraph disagree"
    if q_time is not None:
        assert len(q_parts) == nodes
        assert partition(q_parts.values()) == sizes, "weak components differ from igraph"
        assert all(q_parts[qids[i]] == q_parts[qids[c[0]]] for c in ig_parts for i in c), \
            "weak components differ from igraph"
    now = load()
    # Times, not rates: the target is at most the best peer's time.
    return [("weakly connected components (calls/s)", 1, q_time, ig_time, "igraph", ">= 1x", now),
            ("weakly connected components (calls/s)", 1, q_time, nx_time, "NetworkX", ">= 1x",
             now)]


def degree_rows(db, graph, qids):
    ours = (lambda: db.degrees(qids)) if available(db, "degrees") else None
    (q_time, q_degrees), (nx_time, nx_degrees) = interleaved(
        3, ours, lambda: dict(graph.out_degree(qids)))
    if q_time is not None:
        assert q_degrees == {k: v for k, v in nx_degrees.items() if v}, \
            "degrees differ from NetworkX"
    return [("degrees of all nodes (nodes/s)", len(qids), q_time, nx_time, "NetworkX", ">= 3x",
             load())]


def hop_rows(db, graph, qids, pairs):
    def lengths():
        found = []
        for s, t in pairs:
            try:
                found.append(nx.shortest_path_length(graph, qids[s], qids[t]))
            except nx.NetworkXNoPath:
                found.append(None)
        return found

    ours = None
    if available(db, "shortest_path"):
        ours = lambda: [db.shortest_path(qids[s], qids[t]) for s, t in pairs]  # noqa: E731
    (q_time, q_paths), (nx_time, nx_lengths) = interleaved(3, ours, lengths)
    if q_time is not None:
        assert [p and len(p.edges) for p in q_paths] == nx_lengths, \
            "hop counts differ from NetworkX"
    return [("shortest path by hops (pairs/s)", len(pairs), q_time, nx_time, "NetworkX", ">= 1x",
             load())]


def cost_rows(db, ig, qids, pairs):
    ours = None
    if available(db, "shortest_path"):
        ours = lambda: [db.shortest_path(qids[s], qids[t], weight_field="weight")  # noqa: E731
                        for s, t in pairs]
    (q_time, q_paths), (ig_time, ig_costs) = interleaved(
        3, ours, lambda: [ig.distances(s, t, weights="weight", mode="out")[0][0]
                          for s, t in pairs])
    if q_time is not None:
        for path, cost in zip(q_paths, ig_costs):
            if math.isinf(cost):
                assert path is None, "a path igraph does not find"
            else:
                assert path is not None and math.isclose(path.total_cost, cost, rel_tol=1e-5), \
                    "path costs differ from igraph"
    return [("shortest path by weight (pairs/s)", len(pairs), q_time, ig_time, "igraph", ">= 2x",
             load())]


def pagerank_rows(db, ig, qids, seed):
    ours = None
    if available(db, "personalized_pagerank"):
        # Enough passes that the tolerance, not the pass count, ends the walk.
        ours = lambda: db.personalized_pagerank(  # noqa: E731
            [qids[seed]], algorithm="exact", damping_factor=0.85, epsilon=1e-6,
            max_iterations=1000)
    (q_time, ranked), (ig_time, ig_scores) = interleaved(
        3, ours, lambda: ig.personalized_pagerank(reset_vertices=[seed], weights="weight",
                                                  damping=0.85))
    if q_time is not None:
        assert ranked.converged, "PageRank did not reach the tolerance"
        ig_top = [qids[i] for i in np.argsort(-np.asarray(ig_scores), kind="stable")[:10]]
        q_top = ranked.node_ids[:10]
        assert set(q_top) == set(ig_top), "PageRank top 10 differs from igraph"
    # A time, not a rate: the target is at most 1.5 times igraph's.
    return [("personalized PageRank, exact (calls/s)", 1, q_time, ig_time, "igraph", ">= 0.67x",
             load())]


def partition(labels):
    """Component sizes, largest first, from a node -> component id mapping."""
    _, counts = np.unique(np.asarray(list(labels)), return_counts=True)
    return sorted(counts.tolist(), reverse=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--rows", default="one-hop,two-hop,components,degrees,hops,cost,pagerank")
    args = parser.parse_args()
    nodes = int(100_000 * args.scale)
    edges = int(1_000_000 * args.scale)
    one_hop = min(10_000, nodes)
    two_hop = min(1_000, nodes)

    started = time.perf_counter()
    src, dst, weights = generate(nodes, edges)
    print(f"{nodes:,} nodes, {src.size:,} edges generated in "
          f"{time.perf_counter() - started:.1f} s; max out-degree "
          f"{np.bincount(src, minlength=nodes).max():,}, max in-degree "
          f"{np.bincount(dst, minlength=nodes).max():,}", flush=True)
    rng = np.random.default_rng(SEED + 1)
    one_hop_nodes = rng.choice(nodes, size=one_hop, replace=False)
    two_hop_nodes = rng.choice(nodes, size=two_hop, replace=False)

    workdir = tempfile.mkdtemp(prefix="graph_bench_")
    try:
        started = time.perf_counter()
        db, ids = load_quarvelle(f"{workdir}/qv", nodes, src, dst, weights)
        print(f"quarvelle loaded and flushed in {time.perf_counter() - started:.1f} s "
              f"({db.stats().segment_count} segment)", flush=True)
        started = time.perf_counter()
        qids = ids.tolist()
        graph = nx.DiGraph()
        graph.add_nodes_from(qids)
        graph.add_edges_from(zip(ids[src].tolist(), ids[dst].tolist()))
        ig = igraph.Graph(n=nodes, edges=np.column_stack((src, dst)).tolist(), directed=True)
        ig.es["weight"] = weights.astype(np.float64).tolist()
        print(f"NetworkX and igraph built in {time.perf_counter() - started:.1f} s", flush=True)

        rows = []
        wanted = set(args.rows.split(","))
        if "one-hop" in wanted:
            rows += one_hop_rows(db, graph, ig, qids, one_hop_nodes)
        if "two-hop" in wanted:
            rows += two_hop_rows(db, ig, qids, two_hop_nodes)
        if "components" in wanted:
            rows += component_rows(db, graph, ig, qids, nodes)
        if "degrees" in wanted:
            rows += degree_rows(db, graph, qids)
        pairs = [(int(s), int(t)) for s, t in rng.choice(nodes, size=(PAIRS, 2))]
        if "hops" in wanted:
            rows += hop_rows(db, graph, qids, pairs)
        if "cost" in wanted:
            rows += cost_rows(db, ig, qids, pairs)
        if "pagerank" in wanted:
            rows += pagerank_rows(db, ig, qids, int(rng.integers(nodes)))

        print()
        print(f"{'measure':40} {'quarvelle':>14} {'peer':>14} {'':9} {'ratio':>7}  "
              f"{'target':9} load")
        for name, count, ours, theirs, peer, target, now in rows:
            mine = f"{count / ours:14,.1f}" if ours else f"{'-':>14}"
            ratio = f"{theirs / ours:7.2f}" if ours else f"{'-':>7}"
            print(f"{name:40} {mine} {count / theirs:14,.1f} {peer:9} {ratio}  {target:9} "
                  f"{now:.2f}")
        if all(row[2] for row in rows):
            print("answers agree with NetworkX and igraph")
        db.close()
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
