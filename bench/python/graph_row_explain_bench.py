"""Planning and explaining a graph-row request on the neighbourhood benchmark's graph (100,000
User nodes, 1,000,000 KNOWS edges flushed into a segment with planner statistics; the generator
and loader of graph_bench.py): a 4-node, 3-edge chain from one explicit start node with a WHERE of
five conjuncts, through explain_graph_rows (parse, lower, normalise, plan every anchor
alternative with its fanout simulation, explain).

The peer in the same run is explain_edge_query of the chain's first hop (one edge query planned
and explained), so the ratio shows what the whole pattern costs against one of its edges. The two
sides alternate in rounds, because the machine is shared; each figure is the best round's mean.

The same request is then executed (query_graph_rows, one page holding every row), alternating
with the explain, so that the explain's share of one execution is measured on the same load.

Targets: explain_graph_rows under 100 microseconds, and under 5% of the query's execution.

Run: PYTHONPATH=build/python /usr/bin/python3 bench/python/graph_row_explain_bench.py [--scale 0.1]
"""

import argparse
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(__file__))
from graph_bench import generate, load_quarvelle  # noqa: E402

from quarvelle import QuarvelleError  # noqa: E402

ROUNDS = 15
CALLS = 200


def prop(alias, key):
    return {"property": {"alias": alias, "key": key}}


def field(alias, name):
    return {"edge_field": {"alias": alias, "field": name}}


def conj(*terms):
    expr = terms[0]
    for t in terms[1:]:
        expr = {"op": "and", "left": expr, "right": t}
    return expr


def chain_request(start):
    user = {"labels": ["User"]}
    return {
        "nodes": [{"alias": "a", "label_filter": user, "ids": [start]},
                  {"alias": "b", "label_filter": user},
                  {"alias": "c", "label_filter": user},
                  {"alias": "d", "label_filter": user}],
        "pieces": [{"kind": "edge", "from": "a", "to": "b", "alias": "r1", "labels": ["KNOWS"]},
                   {"kind": "edge", "from": "b", "to": "c", "alias": "r2", "labels": ["KNOWS"]},
                   {"kind": "edge", "from": "c", "to": "d", "alias": "r3", "labels": ["KNOWS"]}],
        "where": conj({"op": ">", "left": field("r1", "weight"), "right": 0.5},
                      {"op": "<", "left": field("r2", "weight"), "right": 1.5},
                      {"op": ">=", "left": field("r3", "weight"), "right": 0.2},
                      {"op": "<>", "left": {"node_field": {"alias": "b", "field": "id"}},
                       "right": {"node_field": {"alias": "d", "field": "id"}}},
                      {"op": "=", "left": prop("c", "tier"), "right": 1}),
        "return": [{"expr": {"binding": "d"}}],
    }


def round_mean(call, calls=CALLS):
    start = time.perf_counter()
    for _ in range(calls):
        call()
    return (time.perf_counter() - start) / calls


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--scale", type=float, default=1.0)
    args = parser.parse_args()
    nodes = int(100_000 * args.scale)
    edges = int(1_000_000 * args.scale)
    src, dst, weights = generate(nodes, edges)
    path = tempfile.mkdtemp(prefix="qv_grexplain_")
    try:
        db, ids = load_quarvelle(os.path.join(path, "db"), nodes, src, dst, weights)
        start = int(ids[int(src[0])])
        request = chain_request(start)
        peer_request = {"label": "KNOWS", "from_ids": [start]}
        plan = db.explain_graph_rows(request)
        segments = [i["detail"] for i in plan["plan"] if i["kind"] == "GraphRowRequiredSegment"]
        ours, peers = [], []
        for _ in range(ROUNDS):
            ours.append(round_mean(lambda: db.explain_graph_rows(request)))
            peers.append(round_mean(lambda: db.explain_edge_query(peer_request)))
        ours_us, peer_us = min(ours) * 1e6, min(peers) * 1e6
        run_request = dict(request, limit=10_000,
                           options={"max_intermediate_bindings": 10_000_000, "max_frontier": 10_000_000,
                                    "max_order_materialization": 200_000, "allow_full_scan": True})
        try:
            page, refusal = db.query_graph_rows(run_request), None
        except QuarvelleError as error:  # the planned anchor may not execute; the bench says so
            page, refusal = None, str(error)
        rounds, calls = ROUNDS, 5
        if page is None:
            # The fanout simulation anchors this chain on its last edge label, whose rows outgrow
            # the default cap at full scale; one run under a raised cap still gives the share.
            run_request["options"] = dict(run_request["options"], max_intermediate_bindings=2_000_000_000)
            page, rounds, calls = db.query_graph_rows(run_request), 1, 1
        runs, explains = [], []
        for _ in range(rounds):
            runs.append(round_mean(lambda: db.query_graph_rows(run_request), calls=calls))
            explains.append(round_mean(lambda: db.explain_graph_rows(request)))
        run_us = min(runs) * 1e6
        explain_us = min(explains) * 1e6
        print(f"graph: {nodes} nodes, {edges} edges; {segments[0] if segments else 'no segment'}")
        print(f"explain_graph_rows (4 nodes, 3 edges, 5 conjuncts): {ours_us:8.1f} us/call  (target < 100)")
        print(f"explain_edge_query (first hop, peer):               {peer_us:8.1f} us/call")
        print(f"ratio graph-row / peer: {ours_us / peer_us:.2f}")
        if refusal:
            print(f"query_graph_rows under the default cap: refused ({refusal}); run again under 2e9")
        print(f"query_graph_rows, same request ({len(page['rows'])} rows): {run_us:8.1f} us/call")
        print(f"explain / execution: {explain_us:.1f} / {run_us:.1f} us = "
              f"{100 * explain_us / run_us:.4f}% (target < 5%)")
        print("uptime:", os.popen("uptime").read().strip())
        db.close()
    finally:
        shutil.rmtree(path, ignore_errors=True)


if __name__ == "__main__":
    main()
