"""Compaction: merging segments on request, with progress reports, and in the background.

Every test compares what the reads return before and after the merge (and after a reopen) with
a plain-Python picture of the graph, since a compaction must change how the data is stored,
never what a read sees.
"""

import os
import time

import pytest

from quarvelle import Quarvelle, QuarvelleError
from stored_files import stored_files


def open_db(path, **options):
    options.setdefault("wal_sync_mode", "immediate")
    options.setdefault("compact_after_n_flushes", 0)
    return Quarvelle.open(str(path), **options)


def picture(db, node_ids, edge_label="E"):
    """What the reads say about the graph: nodes, edges, neighbours, degrees, scans and finds."""
    nodes = {}
    for node_id in node_ids:
        n = db.get_node(node_id)
        nodes[node_id] = None if n is None else (tuple(n.labels), n.key, n.props, n.weight)
    edges = sorted((e.id, e.from_id, e.to_id, e.props.get("w")) for e in db.get_edges_by_label(edge_label))
    live = [i for i in node_ids if nodes[i] is not None]
    return {
        "nodes": nodes,
        "edges": edges,
        "out": {i: sorted((n.node_id, n.edge_id) for n in db.neighbors(i)) for i in live},
        "degree": {i: db.degree(i, direction="both") for i in live},
        "scan": sorted(db.nodes_by_labels("P")),
        "find": sorted(db.find_nodes("P", "group", 1)),
    }


def open_with_flushed_segments(path, count):
    """A database at path with `count` flushed segments of 2,000 nodes and 20,000 edges each,
    still open, and the ids of its nodes."""
    db = open_db(path)
    ids = []
    for r in range(count):
        ids += db.batch_upsert_nodes([{"labels": ["P"], "key": f"r{r}-{i}",
                                       "props": {"group": i % 2, "v": i}} for i in range(2000)])
        db.batch_upsert_edges([{"from_id": ids[-1 - (i % 2000)], "to_id": ids[-1 - (7 * i) % 2000],
                                "label": "E", "props": {"w": i}} for i in range(20000)])
        db.flush()
    return db, ids

def kill_when_ready(script, path, delay):
    """Runs `script` on `path` in a child and kills it `delay` seconds after it prints "ready"."""
    import signal
    import subprocess
    import sys

    child = subprocess.Popen([sys.executable, "-c", script, str(path)], stdout=subprocess.PIPE, text=True)
    assert child.stdout.readline().strip() == "ready"
    time.sleep(delay)
    child.send_signal(signal.SIGKILL)
    child.wait()



def two_segments(db):
    """Segment 1: p0..p5 in a ring; segment 2 replaces p1, deletes p2, adds p6 and an edge to a
    node id nothing ever wrote (endpoints are not checked, so it must survive)."""
    ids = [db.upsert_node("P", f"p{i}", props={"group": i % 2, "v": i}) for i in range(6)]
    for i in range(6):
        db.upsert_edge(ids[i], ids[(i + 1) % 6], "E", props={"w": i})
    db.flush()
    db.upsert_node("P", "p1", props={"group": 1, "v": 100})
    db.delete_node(ids[2])
    ids.append(db.upsert_node(["P", "Q"], "p6", props={"group": 1}))
    db.upsert_edge(ids[6], ids[0], "E", props={"w": 6})
    db.upsert_edge(ids[6], 10_000_000, "E", props={"w": 7})
    db.flush()
    return ids


def test_compact_keeps_newest_versions_and_drops_deleted_ones(tmp_path):
    db = open_db(tmp_path / "db")
    ids = two_segments(db)
    before = picture(db, ids)
    stats = db.compact()
    assert stats.segments_merged == 2
    assert db.stats().segment_count == 1
    assert db.stats().node_tombstone_count == 0 and db.stats().edge_tombstone_count == 0
    assert (stats.nodes_kept, stats.nodes_auto_pruned, stats.edges_auto_pruned) == (6, 0, 0)
    # p1 was stored twice and p2 once: 8 node versions, 6 kept
    assert stats.nodes_removed == 2
    # the two edges of p2 go with it; the edge to the unwritten id stays
    assert stats.edges_kept == 6
    assert picture(db, ids) == before
    assert db.get_node(ids[1]).props["v"] == 100
    assert db.get_node(ids[2]) is None
    assert any(e[2] == 10_000_000 for e in before["edges"])
    assert db.stats().last_compaction_ms is not None
    db.close()
    with open_db(tmp_path / "db") as again:
        assert picture(again, ids) == before
        assert again.stats().segment_count == 1
        report = again.scrub()
        assert report.total_components_failed == 0


def test_disjoint_segments_merge_and_keep_every_record(tmp_path):
    db = open_db(tmp_path / "db")
    ids = []
    for part in range(3):
        ids += [db.upsert_node("P", f"s{part}-{i}", props={"group": i % 2}) for i in range(4)]
        db.upsert_edge(ids[-1], ids[-4], "E", props={"w": part})
        db.upsert_edge(ids[-1], 99_999_999, "E", props={"w": -part})
        db.flush()
    before = picture(db, ids)
    stats = db.compact()
    assert (stats.segments_merged, stats.nodes_kept, stats.nodes_removed) == (3, 12, 0)
    assert (stats.edges_kept, stats.edges_removed) == (6, 0)
    assert picture(db, ids) == before
    db.close()


def test_prune_policies_drop_nodes_with_their_edges_counted_once(tmp_path):
    db = open_db(tmp_path / "db")
    keep = db.upsert_node("P", "keep", props={"group": 1})
    a = db.upsert_node(["P", "Tmp"], "a")
    b = db.upsert_node(["P", "Tmp"], "b")
    db.upsert_edge(a, b, "E")      # both ends pruned: counted once
    db.upsert_edge(keep, a, "E")   # one end pruned
    db.upsert_edge(keep, keep, "E")
    db.flush()
    db.upsert_node("P", "other")
    db.flush()
    db.set_prune_policy("tmp", label="Tmp", max_weight=10.0)
    stats = db.compact()
    assert (stats.nodes_auto_pruned, stats.edges_auto_pruned) == (2, 2)
    assert stats.nodes_kept == 2 and stats.edges_kept == 1
    assert db.get_node(a) is None and [n.node_id for n in db.neighbors(keep)] == [keep]
    db.close()


def test_nothing_to_merge_gives_none_and_never_calls_back(tmp_path):
    db = open_db(tmp_path / "db")
    calls = []
    assert db.compact() is None
    db.upsert_node("P", "a")
    assert db.compact_with_progress(calls.append) is None  # flushed into the only segment
    assert calls == [] and db.stats().segment_count == 1
    assert db.end_ingest() is None
    db.close()


def test_progress_reports_come_in_the_documented_order(tmp_path):
    db = open_db(tmp_path / "db")
    a = db.upsert_node("P", "a")
    db.upsert_edge(a, a, "E")
    db.flush()
    db.upsert_node("P", "a", props={"v": 2})  # the same id in both segments: a full merge
    db.upsert_node("P", "b")
    db.flush()
    seen = []
    stats = db.compact_with_progress(lambda p: seen.append(
        (p.phase, p.segments_processed, p.total_segments, p.records_processed, p.total_records)))
    nt, et = 3, 1
    assert seen == [
        ("collecting_tombstones", 2, 2, 0, 0),
        ("merging_nodes", 0, 2, 0, nt),
        ("merging_nodes", 2, 2, nt, nt),
        ("merging_edges", 2, 2, et, et),
        ("writing_output", 0, 1, 0, nt + et),
    ]
    assert stats.nodes_kept == 2 and db.get_node(a).props == {"v": 2}
    db.close()


@pytest.mark.parametrize("answer", [None, 1, True, "no"])
def test_any_answer_but_false_continues(tmp_path, answer):
    db = open_db(tmp_path / "db")
    two_segments(db)
    assert db.compact_with_progress(lambda p: answer).segments_merged == 2
    db.close()


@pytest.mark.parametrize("stop_at", [0, 2, 4])
def test_a_stop_leaves_everything_as_it_was(tmp_path, stop_at):
    db = open_db(tmp_path / "db")
    ids = two_segments(db)
    before = picture(db, ids)
    calls = []

    def stop(progress):
        calls.append(progress)
        return len(calls) <= stop_at

    with pytest.raises(QuarvelleError, match="compaction cancelled by callback"):
        db.compact_with_progress(stop)
    assert db.stats().segment_count == 2
    assert picture(db, ids) == before
    assert sorted(p.name for p in (tmp_path / "db" / "segments").iterdir()) == ["seg_0001", "seg_0002"]
    # the output id was given back
    assert db.compact().output_segment_id == 3
    db.close()


def test_an_exception_of_the_callback_reaches_the_caller(tmp_path):
    db = open_db(tmp_path / "db")
    two_segments(db)

    def boom(progress):
        raise ValueError("stop here")

    with pytest.raises(ValueError, match="stop here"):
        db.compact_with_progress(boom)
    with pytest.raises(TypeError):
        db.compact_with_progress(42)  # not callable: its call raises
    assert db.stats().segment_count == 2
    db.close()


def test_inside_the_callback_only_reads_are_served(tmp_path):
    db = open_db(tmp_path / "db")
    ids = two_segments(db)
    outcomes = []

    def callback(progress):
        if outcomes:
            return
        outcomes.append(db.get_node(ids[0]) is not None)
        for call in (lambda: db.upsert_node("P", "late"), db.stats, db.close):
            try:
                call()
                outcomes.append("served")
            except QuarvelleError as e:
                outcomes.append(str(e))

    db.compact_with_progress(callback)
    busy = "invalid operation: the database is busy in a compaction progress callback"
    assert outcomes == [True, busy, busy, busy]
    assert db.get_node_by_key("P", "late") is None
    db.close()


def test_background_compaction_starts_after_the_configured_flushes(tmp_path):
    db = open_db(tmp_path / "db", compact_after_n_flushes=3)
    for i in range(2):
        db.upsert_node("P", f"n{i}", props={"group": 1})
        db.flush()
    time.sleep(0.2)
    assert db.stats().segment_count == 2  # two flushes: below the threshold
    db.upsert_node("P", "n2", props={"group": 1})
    db.flush()
    deadline = time.monotonic() + 20
    while db.stats().segment_count != 1 and time.monotonic() < deadline:
        db.sync()  # lets the coordinator install a finished compaction
        time.sleep(0.02)
    assert db.stats().segment_count == 1
    assert db.stats().last_compaction_ms is not None
    assert sorted(db.find_nodes("P", "group", 1)) == sorted(db.nodes_by_labels("P"))
    db.close()


def test_ingest_mode_holds_background_compaction_until_end_ingest(tmp_path):
    db = open_db(tmp_path / "db", compact_after_n_flushes=1)
    db.ingest_mode()
    for i in range(3):
        db.upsert_node("P", f"n{i}")
        db.flush()
    time.sleep(0.2)
    assert db.stats().segment_count == 3
    stats = db.end_ingest()
    assert stats.segments_merged == 3 and db.stats().segment_count == 1
    db.close()


def _mapped_deleted_files(root):
    with open("/proc/self/maps") as maps:
        return [line for line in maps if str(root) in line and line.rstrip().endswith("(deleted)")]


@pytest.mark.parametrize("how", ["compact", "end_ingest", "background"])
def test_merged_inputs_leave_the_directory_then_the_address_space(tmp_path, how):
    """The inputs' directories are removed once the merge is installed (before compact() and
    end_ingest() return), and the engine, which keeps its views of them only while they are
    removed, lets go of those soon after: nothing of them stays mapped."""
    db = open_db(tmp_path / "db", compact_after_n_flushes=3 if how == "background" else 0)
    if how == "end_ingest":
        db.ingest_mode()
    for i in range(3):
        db.upsert_node("P", f"n{i}", props={"group": 1})
        db.flush()
    segments = tmp_path / "db" / "segments"
    if how == "background":
        deadline = time.monotonic() + 20
        while len(list(segments.iterdir())) != 1 and time.monotonic() < deadline:
            db.sync()  # lets the coordinator install the finished compaction
            time.sleep(0.02)
    else:
        stats = db.compact() if how == "compact" else db.end_ingest()
        assert stats.segments_merged == 3
    assert [p.name for p in segments.iterdir()] == ["seg_0004"]
    deadline = time.monotonic() + 20
    while _mapped_deleted_files(tmp_path) and time.monotonic() < deadline:
        time.sleep(0.01)
    assert _mapped_deleted_files(tmp_path) == []
    assert sorted(db.find_nodes("P", "group", 1)) == sorted(db.nodes_by_labels("P"))
    assert len(db.nodes_by_labels("P")) == 3
    db.close()


@pytest.mark.parametrize("ingest", [True, False], ids=["end_ingest", "compact"])
def test_the_flush_a_compaction_starts_with_merges_once(tmp_path, ingest):
    """The memtable a compaction flushes first is merged with the segments by that compaction: its
    flush does not start a background compaction of the same segments (the flushes ingest mode
    made counting towards it) that the requested one would then merge a second time."""
    db = open_db(tmp_path / "db", compact_after_n_flushes=2)
    if ingest:
        db.ingest_mode()
    flushes = 3 if ingest else 1
    for i in range(flushes):
        db.upsert_node("P", f"n{i}")
        db.flush()
    db.upsert_node("P", "last")  # left in the memtable
    stats = db.end_ingest() if ingest else db.compact()
    assert stats.segments_merged == flushes + 1
    assert stats.output_segment_id == flushes + 2
    assert sorted(p.name for p in (tmp_path / "db" / "segments").iterdir()) == [
        f"seg_{flushes + 2:04d}"]
    assert len(db.nodes_by_labels("P")) == flushes + 1
    db.close()


@pytest.mark.parametrize("segments", [2, 7])
def test_end_ingest_removes_every_input_directory_before_it_returns(tmp_path, segments):
    # Seven inputs: more than the removers that take the retired directories in turn.
    db = open_db(tmp_path / "db")
    db.ingest_mode()
    for i in range(segments):
        db.upsert_node("P", f"n{i}")
        db.flush()
    stats = db.end_ingest()
    assert stats.segments_merged == segments
    names = sorted(p.name for p in (tmp_path / "db" / "segments").iterdir())
    assert names == [f"seg_{stats.output_segment_id:04d}"]
    assert sorted(db.get_node_by_key("P", f"n{i}").key for i in range(segments)) == [
        f"n{i}" for i in range(segments)]
    db.close()


def log_generations(path):
    return sorted(n for n in os.listdir(path) if n.startswith("wal_") and n.endswith(".wal"))


def test_the_last_memtables_log_generation_is_gone_after_close_and_stale_if_left(tmp_path):
    # end_ingest removes the merged memtable's generation once the manifest naming the merged
    # output is durable. A crash before the removal leaves the file beside a manifest that no
    # longer names it: the next open must see the merged state, not replay the generation again.
    path = tmp_path / "db"
    db = open_db(path)
    db.ingest_mode()
    ids = db.batch_upsert_nodes([{"labels": ["P"], "key": f"n{i}", "props": {"group": i % 2}}
                                 for i in range(200)])
    db.batch_upsert_edges([{"from_id": ids[i % 200], "to_id": ids[(3 * i) % 200], "label": "E",
                            "props": {"w": i}} for i in range(400)])
    db.flush()
    db.batch_upsert_edges([{"from_id": ids[i % 200], "to_id": ids[(5 * i) % 200], "label": "E",
                            "props": {"w": -i}} for i in range(300)])
    db.delete_node(ids[7])
    [last] = log_generations(path)
    with open(path / last, "rb") as f:
        unflushed = f.read()
    stats = db.end_ingest()
    assert stats.segments_merged == 2
    expected = picture(db, ids)
    db.close()
    assert last not in log_generations(path)
    after_close = log_generations(path)
    with open(path / last, "wb") as f:
        f.write(unflushed)
    with open_db(path) as again:
        assert picture(again, ids) == expected
    assert log_generations(path) == after_close


def test_indexes_stay_ready_and_answer_the_same_after_compaction(tmp_path):
    db = open_db(tmp_path / "db")
    ids = two_segments(db)
    for kind in ("equality", "range"):
        db.ensure_node_property_index("P", "group", kind)
    deadline = time.monotonic() + 20
    while any(i.state != "ready" for i in db.list_node_property_indexes()) and time.monotonic() < deadline:
        time.sleep(0.02)
    before = picture(db, ids)
    db.compact()
    assert [i.state for i in db.list_node_property_indexes()] == ["ready", "ready"]
    assert picture(db, ids) == before
    db.close()
    with open_db(tmp_path / "db") as again:
        assert [i.state for i in again.list_node_property_indexes()] == ["ready", "ready"]
        assert picture(again, ids) == before


KILL_CHILD = """
import sys
from quarvelle import Quarvelle
db = Quarvelle.open(sys.argv[1], wal_sync_mode="immediate", compact_after_n_flushes=0)
print("ready", flush=True)
db.compact()
print("done", flush=True)
"""


def test_a_compaction_killed_at_any_moment_leaves_the_database_as_before_or_as_after(tmp_path):
    """Bounded rounds: four segments (one with deletions, so the full merge runs, and three
    disjoint ones for the fast merge), a child compacts them and is killed at a random moment;
    the reopened database reads the same and holds either its four segments or the one output,
    and its scrub finds nothing."""
    import random
    import shutil

    seed = tmp_path / "seed"
    db, ids = open_with_flushed_segments(seed, 4)
    want = picture(db, ids[::97])
    db.close()

    rng = random.Random(54)
    for round_no in range(2):
        for full in (False, True):
            path = tmp_path / f"round{round_no}-{full}"
            shutil.copytree(seed, path)
            if full:
                # A deletion in the newest segment makes the merge resolve versions.
                db = open_db(path)
                db.delete_node(db.upsert_node("P", "gone"))
                db.flush()
                db.close()
            kill_when_ready(KILL_CHILD, path, rng.uniform(0.0, 0.6))
            db = open_db(path)
            segments = db.stats().segment_count
            assert segments in ((5 if full else 4), 1)
            assert picture(db, ids[::97]) == want
            assert db.scrub().total_components_failed == 0
            # Nothing half-written is left in the segments folder.
            assert not [n for n in os.listdir(path / "segments") if n.endswith(".tmp")]
            assert db.compact() is not None or segments == 1
            assert picture(db, ids[::97]) == want
            db.close()


@pytest.mark.parametrize("indexed", [False, True], ids=["plain", "indexed"])
def test_merging_the_last_memtable_unpublished_writes_the_bytes_of_flush_then_merge(tmp_path, indexed):
    """end_ingest and compact merge what is still in memory without publishing its segment
    first; every stored file must be byte for byte what flush() followed by the same call leaves.
    Only "manifest.prev", the copy of the manifest before the last, differs: it is the flush
    epoch's manifest here, the flush's publication there."""
    import shutil

    import quarvelle_testing as testing

    testing.set_fixed_clock(1_750_000_000_000)
    try:
        seed = tmp_path / "seed"
        db = open_db(seed)
        if indexed:
            db.ensure_node_property_index("P", "group", "equality")
            db.ensure_edge_property_index("E", "w", "range")
        db.close()
        trees, answers = [], []
        for call in ("end_ingest", "compact"):
            for flush_first in (True, False):
                path = tmp_path / f"{call}-{flush_first}"
                shutil.copytree(seed, path)
                db = open_db(path)
                if call == "end_ingest":
                    db.ingest_mode()
                ids = []
                for r in range(3):
                    ids += db.batch_upsert_nodes([{"labels": ["P"], "key": f"r{r}-{i}",
                                                   "props": {"group": i % 2, "v": i}} for i in range(300)])
                    db.batch_upsert_edges([{"from_id": ids[-1 - i % 300], "to_id": ids[(7 * i) % len(ids)],
                                            "label": "E", "props": {"w": i % 5}} for i in range(900)])
                    db.delete_node(ids[r * 11])
                    if r < 2:
                        db.flush()
                if flush_first:
                    db.flush()
                stats = getattr(db, call)()
                assert stats.segments_merged == 3
                answers.append((call, picture(db, ids)))
                db.close()
                files = stored_files(path)
                del files["manifest.prev"]
                trees.append(files)
                with open_db(path) as again:
                    assert (call, picture(again, ids)) == answers[-1]
    finally:
        testing.set_fixed_clock(None)
    for i in (0, 2):
        assert answers[i] == answers[i + 1]
        assert sorted(trees[i]) == sorted(trees[i + 1])
        for name in trees[i]:
            assert trees[i][name] == trees[i + 1][name], name



def test_end_ingest_behind_background_flushes_writes_the_bytes_of_flush_then_merge(tmp_path):
    """In ingest mode the memtables a small flush threshold freezes go through the background
    flush while writes go on, and end_ingest may come while the last of them is still being
    built and a few writes wait in the active memtable. Every stored file must be byte for byte
    what flush() before end_ingest leaves (but "manifest.prev")."""
    import shutil

    import quarvelle_testing as testing

    testing.set_fixed_clock(1_750_000_000_000)
    try:
        seed = tmp_path / "seed"
        open_db(seed).close()
        trees, answers = [], []
        for flush_first in (True, False):
            path = tmp_path / f"flush-first-{flush_first}"
            shutil.copytree(seed, path)
            db = open_db(path, memtable_flush_threshold=256 * 1024)
            db.ingest_mode()
            ids = []
            for r in range(6):
                ids += db.batch_upsert_nodes([{"labels": ["P"], "key": f"r{r}-{i}", "props": {"v": i}}
                                              for i in range(500)])
                db.batch_upsert_edges([{"from_id": ids[-1 - i % 500], "to_id": ids[(7 * i) % len(ids)],
                                        "label": "E", "props": {"w": i % 5}} for i in range(1500)])
            # Less than the threshold: the active memtable holds them when end_ingest comes.
            ids += db.batch_upsert_nodes([{"labels": ["P"], "key": f"last-{i}"} for i in range(20)])
            if flush_first:
                db.flush()
            stats = db.end_ingest()
            assert stats is not None and stats.segments_merged >= 3
            answers.append(picture(db, ids[::7]))
            assert db.stats().segment_count == 1
            db.close()
            files = stored_files(path)
            del files["manifest.prev"]
            trees.append(files)
    finally:
        testing.set_fixed_clock(None)
    assert answers[0] == answers[1]
    assert sorted(trees[0]) == sorted(trees[1])
    for name in trees[0]:
        assert trees[0][name] == trees[1][name], name


KILL_INGEST_CHILD = """
import sys
from quarvelle import Quarvelle
db = Quarvelle.open(sys.argv[1], wal_sync_mode="immediate", compact_after_n_flushes=0)
db.ingest_mode()
ids = db.batch_upsert_nodes([{"labels": ["P"], "key": f"last-{i}", "props": {"group": i % 2}}
                             for i in range(3000)])
db.batch_upsert_edges([{"from_id": ids[i % 3000], "to_id": ids[(3 * i) % 3000], "label": "E",
                        "props": {"w": i}} for i in range(30000)])
print("ready", flush=True)
db.end_ingest()
print("done", flush=True)
"""


def test_an_end_ingest_killed_at_any_moment_keeps_what_was_still_in_memory(tmp_path):
    """The segment of the memtable end_ingest merges is never made durable: until the merge's
    output is named by the manifest, the memtable's log generation must stay and replay. A child
    writes a memtable's worth over two segments and is killed during its end_ingest; the reopened
    database holds every acknowledged write, either as two segments and the replayed log or as
    the one output, and no segment the manifest does not list."""
    import random
    import shutil
    import subprocess
    import sys

    seed = tmp_path / "seed"
    db, ids = open_with_flushed_segments(seed, 2)
    db.close()

    def reopened_picture(path):
        db = open_db(path)
        got = picture(db, ids + [db.get_node_by_key("P", f"last-{i}").id for i in range(3000)])
        return db, got

    whole = tmp_path / "whole"
    shutil.copytree(seed, whole)
    subprocess.run([sys.executable, "-c", KILL_INGEST_CHILD, str(whole)], check=True,
                   stdout=subprocess.DEVNULL)
    db, want = reopened_picture(whole)
    assert db.stats().segment_count == 1 and len(want["edges"]) == 70000
    db.close()

    rng = random.Random(26)
    for round_no in range(6):
        path = tmp_path / f"round{round_no}"
        shutil.copytree(seed, path)
        # The end_ingest takes about a tenth of a second here.
        kill_when_ready(KILL_INGEST_CHILD, path, rng.uniform(0.0, 0.12))
        db, got = reopened_picture(path)
        assert got == want
        segments = db.stats().segment_count
        assert segments in (2, 1)
        assert len([n for n in os.listdir(path / "segments") if n.startswith("seg_")]) == segments
        assert not [n for n in os.listdir(path / "segments") if n.endswith(".tmp")]
        assert db.scrub().total_components_failed == 0
        db.close()
