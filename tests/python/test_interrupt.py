"""Ctrl-C stops a long call: SIGINT sent to a process busy in an engine call raises
KeyboardInterrupt there, a read leaves the database as it was, and a batch is written whole or
not at all."""

import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

# The child builds its graph, says "ready" just before the long call and reports how the call
# ended. A runaway call must not take the machine's memory with it: outside a sanitizer build
# the child's address space is capped, so a call that is never stopped fails with MemoryError.
CHILD = textwrap.dedent("""
    import os, resource, sys, time
    from quarvelle import Quarvelle

    if "asan" not in os.environ.get("LD_PRELOAD", ""):
        resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
    case, path = sys.argv[1], sys.argv[2]
    db = Quarvelle.open(path)

    def grid(side):
        ids = db.batch_upsert_nodes([{"labels": ["Cell"], "key": str(i)} for i in range(side * side)])
        edges = []
        for r in range(side):
            for c in range(side):
                i = r * side + c
                if c + 1 < side:
                    edges.append({"from_id": ids[i], "to_id": ids[i + 1], "label": "NEXT"})
                if r + 1 < side:
                    edges.append({"from_id": ids[i], "to_id": ids[i + side], "label": "NEXT"})
        db.batch_upsert_edges(edges)
        return ids

    if case == "pagerank":
        ids = grid(200)
        call = lambda: db.personalized_pagerank([ids[0]], max_iterations=10**9, epsilon=0.0)
    elif case == "paths":
        # C(58, 29) shortest paths corner to corner: the enumeration would never end.
        ids = grid(30)
        call = lambda: db.all_shortest_paths(ids[0], ids[-1], max_paths=2**63)
    elif case == "batch":
        # Nothing reaches the engine before the whole list is converted, and a write handed to it
        # is applied whole: a signal during the conversion refuses the batch, one that comes
        # later is raised once the batch is written.
        batch = [{"labels": ["Cell"], "key": str(i), "props": {"i": i}} for i in range(400000)]
        call = lambda: db.batch_upsert_nodes(batch)
    else:
        # No source answers the filter, so the label's nodes are scanned and each is checked
        # against every branch: seconds of work.
        db.batch_upsert_nodes([{"labels": ["Cell"], "key": str(i), "props": {"i": i}}
                               for i in range(50000)])
        request = {"label_filter": {"labels": ["Cell"]},
                   "filter": {"or": [{"property": "i", "eq": -k} for k in range(1, 2000)]}}
        call = lambda: db.query_node_ids(request)
    count = db.count_nodes_by_labels("Cell")
    print("ready", flush=True)
    try:
        call()
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("interrupted", time.monotonic(), flush=True)
    print(db.count_nodes_by_labels("Cell") - count, flush=True)
    db.close()
    print("closed", flush=True)
""")


@pytest.mark.parametrize("case, delay",
                         [("pagerank", 0.3), ("paths", 0.05), ("scan", 0.3), ("batch", 0.05)])
def test_sigint_stops_a_long_call_with_keyboard_interrupt(tmp_path, case, delay):
    child = subprocess.Popen([sys.executable, "-c", CHILD, case, str(tmp_path / "db")],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env=os.environ.copy())
    try:
        assert child.stdout.readline().strip() == "ready"
        time.sleep(delay)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    lines = out.split("\n")
    assert child.returncode == 0, err
    assert lines[0].split()[0] == "interrupted", out + err
    written = int(lines[1])
    assert written in ((0, 400000) if case == "batch" else (0,))   # never a part of a batch
    if not written:
        # The monotonic clock is the machine's, so the child's reading compares with ours.
        assert float(lines[0].split()[1]) - sent < 1.0
    assert lines[2] == "closed"
