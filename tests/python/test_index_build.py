"""Property indexes declared on existing data are built in the background: the state goes from
"building" to "ready", every segment gets its sidecar file, a lost sidecar is rebuilt after a
reopen, a damaged one fails the index at reopen, a drop removes the files, and a close never waits
for more than the build's current segment."""

import re
import time
from pathlib import Path

import pytest

from quarvelle import PropertyRangeBound, Quarvelle

SPACES = {
    "node": ("Person", "age", "node_prop_{}_{}"),
    "edge": ("KNOWS", "since", "edge_prop_{}_{}"),
}
FILE_KIND = {"equality": "eq", "range": "range"}


def ids(result):
    return [item if isinstance(item, int) else item.id for item in result]


def listing(db, space):
    return getattr(db, f"list_{space}_property_indexes")()


def wait_for(db, space, index_id, state):
    """The index's info once it reaches `state`; the bound only keeps a broken build from hanging."""
    deadline = time.monotonic() + 60
    while True:
        [info] = [i for i in listing(db, space) if i.index_id == index_id]
        if info.state == state:
            return info
        assert info.state != "failed" or state == "failed", info.last_error
        assert time.monotonic() < deadline, f"index {index_id} stayed {info.state}"
        time.sleep(0.005)


def fill(db):
    """Two segments and a memtable of people and their edges, and a robot with an age too."""
    people = []
    for key, age in (("a", 1), ("b", 2), ("c", 2)):
        people.append(db.upsert_node("Person", key, props={"age": age}))
    db.upsert_node("Robot", "r", props={"age": 1})
    db.upsert_edge(people[0], people[1], "KNOWS", props={"since": 2001})
    db.upsert_edge(people[1], people[2], "KNOWS", props={"since": 2001})
    db.flush()
    for key, age in (("d", 3), ("e", 4)):
        people.append(db.upsert_node("Person", key, props={"age": age}))
    db.upsert_edge(people[3], people[4], "KNOWS", props={"since": 2003})
    db.flush()
    people.append(db.upsert_node("Person", "f", props={"age": 2}))
    db.upsert_edge(people[5], people[0], "KNOWS", props={"since": 2001})
    return people


def segment_dirs(path):
    return sorted((Path(path) / "segments").glob("seg_*"))


def sidecar_files(path, space, kind, index_id):
    """Per segment, the names of the index's sidecar files."""
    stem = SPACES[space][2].format(FILE_KIND[kind], index_id)
    return [sorted(p.name for p in (seg / "secondary_indexes").glob(f"{stem}*"))
            for seg in segment_dirs(path)]


def ensure(db, space, kind, label=None):
    default_label, key, _ = SPACES[space]
    return getattr(db, f"ensure_{space}_property_index")(label or default_label, key, kind)


@pytest.mark.parametrize("space", SPACES)
@pytest.mark.parametrize("kind", FILE_KIND)
def test_declared_on_existing_data_becomes_ready_with_a_sidecar_per_segment(tmp_path, space, kind):
    path = str(tmp_path / "db")
    with Quarvelle.open(path, wal_sync_mode="immediate") as db:
        people = fill(db)
        made = ensure(db, space, kind)
        assert made.state == "building"
        ready = wait_for(db, space, made.index_id, "ready")
        assert ready.last_error is None
        stem = SPACES[space][2].format(FILE_KIND[kind], made.index_id)
        files = sidecar_files(path, space, kind, made.index_id)
        assert len(files) == 2
        for names in files:
            # Written into existing segments, so under a generation name.
            assert len(names) == 1 and re.fullmatch(re.escape(stem) + r"\.g\d{16}\.dat", names[0])
        if space == "node":
            # The answers cover the segments and the memtable, and leave the robot out.
            assert ids(db.find_nodes("Person", "age", 2)) == [people[1], people[2], people[5]]
            assert ids(db.find_nodes_range("Person", "age", PropertyRangeBound(2, domain="int"))) \
                == [people[1], people[2], people[5], people[3], people[4]]
    with Quarvelle.open(path) as db:
        assert wait_for(db, space, made.index_id, "ready")


def test_a_label_without_data_is_ready_too(tmp_path):
    path = str(tmp_path / "db")
    with Quarvelle.open(path, wal_sync_mode="immediate") as db:
        fill(db)
        made = db.ensure_node_property_index("Ghost", "age", "equality")
        wait_for(db, "node", made.index_id, "ready")
        assert ids(db.find_nodes("Ghost", "age", 1)) == []


def test_a_removed_sidecar_is_rebuilt_after_a_reopen(tmp_path):
    path = str(tmp_path / "db")
    with Quarvelle.open(path, wal_sync_mode="immediate") as db:
        people = fill(db)
        made = ensure(db, "node", "equality")
        wait_for(db, "node", made.index_id, "ready")
    first, *_ = sidecar_files(path, "node", "equality", made.index_id)
    (segment_dirs(path)[0] / "secondary_indexes" / first[0]).unlink()
    with Quarvelle.open(path) as db:
        # The open found the hole and queued a build; it may already be done.
        assert listing(db, "node")[0].state in ("building", "ready")
        wait_for(db, "node", made.index_id, "ready")
        rebuilt, *_ = sidecar_files(path, "node", "equality", made.index_id)
        assert len(rebuilt) == 1 and rebuilt[0] > first[0], "a later generation"
        assert ids(db.find_nodes("Person", "age", 1)) == [people[0]]


def test_a_damaged_sidecar_fails_the_index_at_reopen_until_it_is_ensured_again(tmp_path):
    path = str(tmp_path / "db")
    with Quarvelle.open(path, wal_sync_mode="immediate") as db:
        people = fill(db)
        made = ensure(db, "node", "range")
        wait_for(db, "node", made.index_id, "ready")
    names, *_ = sidecar_files(path, "node", "range", made.index_id)
    damaged = segment_dirs(path)[0] / "secondary_indexes" / names[0]
    data = bytearray(damaged.read_bytes())
    data[:16] = b"\xff" * 16
    damaged.write_bytes(bytes(data))
    with Quarvelle.open(path) as db:
        [info] = listing(db, "node")
        assert info.state == "failed"
        assert "component identity header" in info.last_error
        # Not served: the answer comes from the records themselves.
        assert ids(db.find_nodes_range("Person", "age", PropertyRangeBound(4, domain="int"))) \
            == [people[4]]
        # Failed is not retried by itself; ensuring it again rebuilds it.
        assert ensure(db, "node", "range").state == "building"
        wait_for(db, "node", made.index_id, "ready")
        names_after, *_ = sidecar_files(path, "node", "range", made.index_id)
        assert names_after != names


def test_a_drop_removes_the_index_files_and_keeps_the_others(tmp_path):
    path = str(tmp_path / "db")
    with Quarvelle.open(path, wal_sync_mode="immediate") as db:
        fill(db)
        gone = ensure(db, "edge", "equality")
        kept = ensure(db, "edge", "range")
        wait_for(db, "edge", gone.index_id, "ready")
        wait_for(db, "edge", kept.index_id, "ready")
        assert db.drop_edge_property_index("KNOWS", "since", "equality") is True
        deadline = time.monotonic() + 60
        while any(sidecar_files(path, "edge", "equality", gone.index_id)):
            assert time.monotonic() < deadline
            time.sleep(0.005)
        assert all(len(names) == 1 for names in sidecar_files(path, "edge", "range", kept.index_id))
        assert [i.index_id for i in listing(db, "edge")] == [kept.index_id]


@pytest.mark.parametrize("space", SPACES)
def test_a_drop_right_before_the_close_has_removed_its_files_when_the_close_returns(tmp_path, space):
    path = str(tmp_path / "db")
    with Quarvelle.open(path, wal_sync_mode="immediate") as db:
        fill(db)
        made = [ensure(db, space, kind) for kind in FILE_KIND]
        for info in made:
            wait_for(db, space, info.index_id, "ready")
    for _ in range(3):
        db = Quarvelle.open(path, wal_sync_mode="immediate")
        label, key, _ = SPACES[space]
        for info in made:
            assert getattr(db, f"drop_{space}_property_index")(label, key, info.kind) is True
        db.close()
        for info in made:
            assert not any(sidecar_files(path, space, info.kind, info.index_id))
        # Declared again under new ids, built, so that the next round has files to drop.
        with Quarvelle.open(path, wal_sync_mode="immediate") as db:
            made = [ensure(db, space, kind) for kind in FILE_KIND]
            for info in made:
                wait_for(db, space, info.index_id, "ready")


def test_close_during_builds_returns(tmp_path):
    path = str(tmp_path / "db")
    db = Quarvelle.open(path)
    db.batch_upsert_nodes([{"labels": ["Person"], "key": f"p{n}", "props": {"age": n % 97}}
                           for n in range(20000)])
    db.flush()
    for kind in FILE_KIND:
        ensure(db, "node", kind)
    db.close()
    with Quarvelle.open(path) as db:
        for info in listing(db, "node"):
            wait_for(db, "node", info.index_id, "ready")
