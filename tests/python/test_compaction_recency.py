"""A compaction output is older than every flush published while it ran.

The background compaction is held on its thread before it opens its inputs; meanwhile newer
versions and deletions are flushed beside it. Once it is installed, every read must see the
flushed state, in the process, after a close and reopen, and after the writer is killed.
"""

import os
import signal
import subprocess
import sys
import textwrap

import pytest

import quarvelle_testing as testing
from quarvelle import Quarvelle


def open_db(path, **options):
    options.setdefault("wal_sync_mode", "immediate")
    options.setdefault("compact_after_n_flushes", 2)
    return Quarvelle.open(str(path), **options)


def wait_for_installation(db):
    # The coordinator installs a finished compaction between requests; a sync lets it look.
    for _ in range(5000):
        if db.stats().last_compaction_ms is not None:
            return
        db.sync()
    raise AssertionError("the background compaction was never installed")


def write_beside_a_held_compaction(db):
    """Two segments start a held compaction; a third, flushed during it, replaces and deletes."""
    keep = db.upsert_node("Item", "k", props={"v": 1})
    gone = db.upsert_node("Item", "gone", props={"v": 1})
    db.flush()
    others = [db.upsert_node("Item", f"n{i}", props={"v": 1}) for i in range(20)]
    testing.hold_background_compactions(True)
    try:
        db.flush()  # the second flush starts the compaction, which waits
        assert db.stats().last_compaction_ms is None
        db.upsert_node("Item", "k", props={"v": 2})
        db.delete_node(gone)
        db.upsert_node("Item", "n3", props={"v": 2})
        db.flush()  # published while the compaction is held
    finally:
        testing.hold_background_compactions(False)
    wait_for_installation(db)
    return keep, gone, others


def assert_newest(db, keep, gone, others):
    assert db.get_node_by_key("Item", "k").props == {"v": 2}
    assert db.get_node(keep).props == {"v": 2}
    assert db.get_node(gone) is None
    assert db.get_node_by_key("Item", "gone") is None
    assert db.get_node(others[3]).props == {"v": 2}
    assert db.get_node(others[4]).props == {"v": 1}
    assert sorted(db.nodes_by_labels("Item")) == sorted([keep, *others])
    assert db.scrub().total_components_failed == 0


def test_flush_during_background_compaction_stays_newest_after_reopen(tmp_path):
    path = tmp_path / "db"
    db = open_db(path)
    keep, gone, others = write_beside_a_held_compaction(db)
    assert db.stats().segment_count == 2
    assert_newest(db, keep, gone, others)
    db.close()
    db = open_db(path)
    assert_newest(db, keep, gone, others)
    # A later compaction of the two keeps the same winners.
    db.compact()
    assert_newest(db, keep, gone, others)
    db.close()
    db = open_db(path)
    assert_newest(db, keep, gone, others)
    db.close()


@pytest.mark.skipif(not hasattr(signal, "SIGKILL"), reason="needs SIGKILL")
def test_flush_during_background_compaction_stays_newest_after_a_kill(tmp_path):
    path = tmp_path / "db"
    child = textwrap.dedent(f"""
        import os, sys
        sys.path[:0] = {sys.path!r}
        import test_compaction_recency as t
        db = t.open_db({str(path)!r})
        keep, gone, others = t.write_beside_a_held_compaction(db)
        print(keep, gone, *others, flush=True)
        os.kill(os.getpid(), 9)
    """)
    here = os.path.dirname(os.path.abspath(__file__))
    run = subprocess.run([sys.executable, "-c", child], cwd=here, capture_output=True, text=True, timeout=120)
    assert run.returncode == -signal.SIGKILL, run.stderr
    ids = [int(x) for x in run.stdout.split()]
    db = open_db(path)
    assert_newest(db, ids[0], ids[1], ids[2:])
    db.close()
