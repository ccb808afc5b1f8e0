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
    import os, resource, signal, sys, time
    from quarvelle import Quarvelle

    # A shell that starts the suite in the background makes its children ignore SIGINT, and
    # Python then installs no handler of its own: put it back so the test does not depend on how
    # the suite was launched.
    signal.signal(signal.SIGINT, signal.default_int_handler)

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
        # against every branch: seconds of work even spread over every processor, with batches
        # under way on the pool's workers that must stop with the caller.
        db.batch_upsert_nodes([{"labels": ["Cell"], "key": str(i), "props": {"i": i}}
                               for i in range(50000)])
        request = {"label_filter": {"labels": ["Cell"]},
                   "filter": {"or": [{"property": "i", "eq": -k} for k in range(1, 20000)]}}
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


# Calls the coordinator runs for their caller: a compaction, a flush, and a batch queued behind a
# compaction another thread started. The child reports how the call ended and then what the
# database holds, which must be what it held before the call ("as before") or, for a request
# that got past the point where it can be withdrawn, what it holds after ("as after").
MAINTENANCE_CHILD = textwrap.dedent("""
    import signal, sys, threading, time
    from quarvelle import Quarvelle

    signal.signal(signal.SIGINT, signal.default_int_handler)

    case, path, rounds, edges = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    db = Quarvelle.open(path, memtable_flush_threshold=0, compact_after_n_flushes=0,
                        memtable_hard_cap_bytes=0)
    nodes = 1000
    for r in range(rounds):
        ids = db.batch_upsert_nodes([{"labels": ["Cell"], "key": f"{r}-{i}"} for i in range(nodes)])
        for start in range(0, edges, 50000):
            db.batch_upsert_edges([{"from_id": ids[(start + j) % nodes],
                                    "to_id": ids[(start + 7 * j) % nodes], "label": "NEXT",
                                    "props": {"j": start + j}}
                                   for j in range(min(50000, edges - start))])
        if case != "flush":
            db.flush()

    def state():
        return (db.count_nodes_by_labels("Cell"), db.count_edges_by_label("NEXT"))

    before = state()
    segments_before = db.stats().segment_count
    if case == "compact":
        call = db.compact
    elif case == "flush":
        call = db.flush
    else:
        compacted_at = []
        def compact():
            db.compact()
            compacted_at.append(time.monotonic())
        worker = threading.Thread(target=compact)
        worker.start()
        time.sleep(0.1)
        call = lambda: db.batch_upsert_nodes([{"labels": ["Cell"], "key": f"q{i}"}
                                               for i in range(1000)])
    print("ready", flush=True)
    outcome = "finished"
    try:
        call()
    except KeyboardInterrupt:
        outcome = "interrupted"
    outcome += f" {time.monotonic()}"
    if case == "queued":
        worker.join()
        # Whether the call ended while the compaction still held the coordinator, so that the
        # batch can only have been waiting in the queue.
        outcome += f" {float(outcome.split()[1]) < compacted_at[0]}"
    print(outcome, flush=True)
    seen = state()
    print(seen == before, db.stats().segment_count == segments_before,
          seen == (before[0] + 1000, before[1]), flush=True)
    # The database goes on as usual afterwards.
    db.compact()
    db.close()
    db = Quarvelle.open(path)
    print(state() == seen, db.stats().segment_count, flush=True)
    db.close()
""")


@pytest.mark.parametrize("case, rounds, edges", [("compact", 4, 250000), ("flush", 1, 1000000),
                                                 ("queued", 4, 250000)])
def test_sigint_withdraws_a_request_the_coordinator_holds(tmp_path, case, rounds, edges):
    child = subprocess.Popen([sys.executable, "-c", MAINTENANCE_CHILD, case, str(tmp_path / "db"),
                              str(rounds), str(edges)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             env=os.environ.copy())
    try:
        assert child.stdout.readline().strip() == "ready"
        time.sleep(0.1)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=120)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0, err
    lines = out.split("\n")
    outcome = lines[0].split()
    assert outcome[0] == "interrupted", out + err
    assert float(outcome[1]) - sent < 1.0
    same_data, same_segments, batch_written = lines[1].split()
    # Reads see the same data whether or not the flush got through: a flush only moves it. A
    # batch interrupted while it waited behind the other thread's compaction was withdrawn; one
    # the coordinator took after the compaction's end may have been written, but only whole.
    if case == "queued" and outcome[2] == "False":
        assert "True" in (same_data, batch_written)
    else:
        assert same_data == "True"
    if case == "compact":
        assert same_segments == "True"
    assert lines[2].split() == ["True", "1"]
