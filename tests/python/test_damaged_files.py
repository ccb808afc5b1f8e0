"""Damaged database files never cost acknowledged writes silently.

A small database is written, then copies of it are damaged the ways disks and crashes damage
files: a byte flipped, a file cut short, a range zeroed, a manifest field lost. Every open of a
damaged copy must either serve exactly what was acknowledged or refuse with a clear error; the
log may only lose its torn tail, and the open never deletes what it cannot account for.
"""

import json
import os
import random
import shutil
import struct
import subprocess
import sys

import pytest

from quarvelle import Quarvelle, QuarvelleError
from stored_files import stored_files

NODES_IN_LOG = 12


def wal_files(path):
    return sorted(p for p in os.listdir(path) if p.startswith("wal_") and p.endswith(".wal"))


def wal_records(data):
    """(start, end) of every framed record of a log generation file."""
    records, offset = [], 8
    while offset + 8 <= len(data):
        (length,) = struct.unpack_from("<I", data, offset)
        end = offset + 8 + length
        if length == 0 or end > len(data):
            break
        records.append((offset, end))
        offset = end
    return records


def node_keys(db, label="Item"):
    keys = [{"labels": [label], "key": f"n{i}"} for i in range(100)]
    return sorted(n.key for n in db.get_nodes_by_keys(keys) if n)


@pytest.fixture
def logged(tmp_path):
    """A database whose writes are all in the active log generation, one record per node."""
    path = str(tmp_path / "db")
    db = Quarvelle.open(path, wal_sync_mode="immediate")
    db.ensure_node_label("Item")
    for i in range(NODES_IN_LOG):
        db.upsert_node("Item", f"n{i}", props={"i": i, "text": "x" * i})
    db.close(force=True)
    (wal,) = wal_files(path)
    return path, os.path.join(path, wal)


def test_damage_in_the_middle_of_the_log_refuses_the_open_and_keeps_the_file(logged, tmp_path):
    path, wal = logged
    with open(wal, "rb") as f:
        pristine = f.read()
    records = wal_records(pristine)
    start, end = records[len(records) // 2]
    copy = str(tmp_path / "copy")
    for offset in range(start, end):
        shutil.rmtree(copy, ignore_errors=True)
        shutil.copytree(path, copy)
        damaged = bytearray(pristine)
        damaged[offset] ^= 0xFF
        target = os.path.join(copy, os.path.basename(wal))
        with open(target, "wb") as f:
            f.write(damaged)
        with pytest.raises(QuarvelleError) as info:
            Quarvelle.open(copy, wal_sync_mode="immediate")
        message = str(info.value)
        assert f"damaged record at byte offset {start} of {target}" in message, (offset, message)
        with open(target, "rb") as f:
            assert f.read() == damaged, offset


def test_damage_in_the_last_record_is_a_torn_tail_and_is_cut(logged):
    path, wal = logged
    with open(wal, "rb") as f:
        data = bytearray(f.read())
    start, end = wal_records(data)[-1]
    data[start + 12] ^= 0x01
    with open(wal, "wb") as f:
        f.write(data)
    db = Quarvelle.open(path, wal_sync_mode="immediate")
    assert node_keys(db) == sorted(f"n{i}" for i in range(NODES_IN_LOG - 1))
    assert os.path.getsize(wal) == start
    db.close(force=True)


@pytest.mark.parametrize("content", [b"junk", b"not a log generation at all"],
                         ids=["shorter-than-a-header", "wrong-magic"])
def test_a_refused_open_changes_no_file_and_names_the_generation(logged, content):
    # A file named like a newer generation is adopted in memory, then its replay refuses the
    # open: the manifest must not have been rewritten with the adopted state meanwhile.
    path, wal = logged
    stray = os.path.join(path, "wal_9.wal")
    with open(stray, "wb") as f:
        f.write(content)
    before = stored_files(path)
    for _ in range(2):
        with pytest.raises(QuarvelleError) as info:
            Quarvelle.open(path, wal_sync_mode="immediate")
        message = str(info.value)
        assert message.startswith(f"corrupt WAL: log generation 9 at {stray} cannot be replayed: ")
        assert stored_files(path) == before
    # Without the stray file the database opens as it was, its log and all.
    os.remove(stray)
    with Quarvelle.open(path, wal_sync_mode="immediate") as db:
        assert node_keys(db) == sorted(f"n{i}" for i in range(NODES_IN_LOG))
        db.close(force=True)
    assert os.path.exists(wal)


def test_a_refused_group_commit_configuration_changes_no_file(logged):
    path, wal = logged
    stray = os.path.join(path, "wal_4.wal")
    with open(wal, "rb") as f:
        header = f.read(8)
    with open(stray, "wb") as f:
        f.write(header)  # an empty newer generation: adopted, and the manifest would change
    before = stored_files(path)
    with pytest.raises(QuarvelleError) as info:
        Quarvelle.open(path, wal_sync_mode="group_commit", group_commit_interval_ms=0)
    assert "GroupCommit interval_ms must be > 0" in str(info.value)
    assert stored_files(path) == before
    with Quarvelle.open(path, wal_sync_mode="immediate") as db:
        assert node_keys(db) == sorted(f"n{i}" for i in range(NODES_IN_LOG))


# --- the manifest -------------------------------------------------------------------------------


def edit_manifest(path, edit):
    name = os.path.join(path, "manifest.current")
    with open(name) as f:
        manifest = json.load(f)
    edit(manifest)
    with open(name, "w") as f:
        json.dump(manifest, f)


@pytest.mark.parametrize(
    "edit",
    [
        lambda m: m.pop("active_wal_generation_id"),
        lambda m: m.__setitem__("active_wal_generaton_id", m.pop("active_wal_generation_id")),
    ],
    ids=["missing", "misspelt"],
)
def test_a_lost_active_generation_field_keeps_the_log(tmp_path, edit):
    path = str(tmp_path / "db")
    with Quarvelle.open(path, wal_sync_mode="immediate") as db:
        db.upsert_node("Item", "seg")
        db.flush()  # the active generation is no longer 0
        for i in range(3):
            db.upsert_node("Item", f"n{i}")
        db.close(force=True)
    generations = wal_files(path)
    assert generations != ["wal_0.wal"]
    edit_manifest(path, edit)
    with Quarvelle.open(path, wal_sync_mode="immediate") as db:
        assert node_keys(db) == ["n0", "n1", "n2"]
        assert db.get_node_by_key("Item", "seg") is not None
        db.close(force=True)
    assert set(generations) <= set(wal_files(path))
    # Once adopted, the generations are the manifest's own and a later open keeps the writes.
    with Quarvelle.open(path, wal_sync_mode="immediate") as db:
        assert node_keys(db) == ["n0", "n1", "n2"]


def test_counters_below_stored_ids_never_hand_an_id_out_twice(tmp_path):
    path = str(tmp_path / "db")
    with Quarvelle.open(path, wal_sync_mode="immediate") as db:
        a, b = db.upsert_node("Item", "a"), db.upsert_node("Item", "b")
        edge = db.upsert_edge(a, b, "LINK")
        db.flush()
    edit_manifest(path, lambda m: m.update(next_node_id=1, next_edge_id=1))
    with Quarvelle.open(path, wal_sync_mode="immediate") as db:
        c = db.upsert_node("Item", "c")
        new_edge = db.upsert_edge(b, a, "LINK")
        assert c not in (a, b) and new_edge != edge
        assert [db.get_node(i).key for i in (a, b, c)] == ["a", "b", "c"]
        assert (db.get_edge(edge).from_id, db.get_edge(new_edge).from_id) == (a, b)


def test_a_current_manifest_that_is_not_utf8_falls_back_with_a_warning(tmp_path, capfd):
    path = str(tmp_path / "db")
    with Quarvelle.open(path, wal_sync_mode="immediate") as db:
        db.upsert_node("Item", "a")
        db.flush()  # a second manifest write leaves "manifest.prev"
    current = os.path.join(path, "manifest.current")
    assert os.path.exists(os.path.join(path, "manifest.prev"))
    with open(current, "rb") as f:
        text = f.read()
    with open(current, "wb") as f:
        f.write(text.replace(b'"', b'\xff', 1))
    with Quarvelle.open(path, wal_sync_mode="immediate") as db:
        assert db.get_node_by_key("Item", "a") is not None
    err = capfd.readouterr().err
    assert f"warning: corrupt manifest at {current}: stream did not contain valid UTF-8" in err


def test_a_path_with_a_nul_is_refused_before_the_file_system_is_touched(tmp_path):
    base = tmp_path / "db"
    with pytest.raises(ValueError, match="path contains a NUL character"):
        Quarvelle.open(str(base) + "\0rest")
    assert not base.exists()


@pytest.mark.parametrize("survivor", ["manifest.tmp", "manifest.prev"])
def test_unfinished_segment_builds_are_removed_after_a_fallback(tmp_path, survivor):
    path = str(tmp_path / "db")
    with Quarvelle.open(path, wal_sync_mode="immediate") as db:
        db.upsert_node("Item", "a")
        db.flush()
    # A kill between the two renames of a manifest write leaves the newest copy in
    # "manifest.tmp"; a lost "manifest.current" with no tmp leaves only "manifest.prev".
    current = os.path.join(path, "manifest.current")
    if survivor == "manifest.tmp":
        os.replace(current, os.path.join(path, survivor))
    else:
        shutil.copy(current, os.path.join(path, survivor))
        os.remove(current)
    segments = os.path.join(path, "segments")
    os.makedirs(os.path.join(segments, "seg_0041.tmp", "inner"))
    os.makedirs(os.path.join(segments, "seg_0040"))
    with Quarvelle.open(path, wal_sync_mode="immediate") as db:
        assert db.get_node_by_key("Item", "a") is not None
    assert not os.path.exists(os.path.join(segments, "seg_0041.tmp"))
    # Only "manifest.prev" may be older than a manifest that listed more segments.
    assert os.path.exists(os.path.join(segments, "seg_0040")) == (survivor == "manifest.prev")


# --- randomised damage ---------------------------------------------------------------------------

# Opens each damaged copy named on standard input and prints one JSON line of what it served:
# every node and edge, or the error. A crash ends the process; the parent counts it.
READER = r"""
import json, sys
from quarvelle import Quarvelle
for line in sys.stdin:
    trial, path, node_ids, edge_ids = json.loads(line)
    try:
        with Quarvelle.open(path, wal_sync_mode="immediate", create_if_missing=False) as db:
            nodes = [None if n is None else [n.key, sorted(n.labels), n.props, n.weight]
                     for n in db.get_nodes(node_ids)]
            edges = [None if e is None else [e.from_id, e.to_id, e.label, e.props, e.weight]
                     for e in db.get_edges(edge_ids)]
            db.close(force=True)
        print(json.dumps([trial, "served", [nodes, edges]]), flush=True)
    except Exception as e:
        print(json.dumps([trial, "refused", type(e).__name__]), flush=True)
"""

KINDS = ("log", "manifest", "segment.core", "segment other")


def build_small_database(path):
    """Nodes and edges in a segment, more in the log; returns the reference rows."""
    with Quarvelle.open(path, wal_sync_mode="immediate") as db:
        ids = [db.upsert_node("Item", f"s{i}", props={"i": i, "s": "v" * i}, weight=i / 4)
               for i in range(20)]
        edges = [db.upsert_edge(ids[i % 20], ids[(i * 7) % 20], "LINK", props={"i": i})
                 for i in range(30)]
        db.flush()
        ids += [db.upsert_node("Item", f"l{i}", props={"i": i}) for i in range(8)]
        edges += [db.upsert_edge(ids[20 + i], ids[i], "BACK") for i in range(8)]
        nodes = [[n.key, sorted(n.labels), n.props, n.weight] for n in db.get_nodes(ids)]
        rows = [[e.from_id, e.to_id, e.label, e.props, e.weight] for e in db.get_edges(edges)]
        db.close(force=True)
    return ids, edges, [nodes, rows]


def files_of_kind(path, kind):
    found = []
    for root, _, names in os.walk(path):
        for name in names:
            full = os.path.join(root, name)
            in_segment = os.sep + "segments" + os.sep in full
            if kind == "log" and name.endswith(".wal"):
                found.append(full)
            elif kind == "manifest" and name.startswith("manifest."):
                found.append(full)
            elif kind == "segment.core" and in_segment and name == "segment.core":
                found.append(full)
            elif kind == "segment other" and in_segment and name != "segment.core":
                found.append(full)
    return sorted(found)


def damage(rng, data):
    data = bytearray(data)
    how = rng.choice(("flip", "truncate", "zero"))
    if not data:
        return bytes(data)
    if how == "flip":
        data[rng.randrange(len(data))] ^= 1 << rng.randrange(8)
    elif how == "truncate":
        del data[rng.randrange(len(data)):]
    else:
        start = rng.randrange(len(data))
        end = min(len(data), start + rng.randint(1, 64))
        data[start:end] = bytes(end - start)
    return bytes(data)


def served_is_tail_loss(served, reference):
    """Whether only a suffix of the writes in the log is missing (a torn tail, cut), everything
    else exact. The log holds nodes 20.. and then edges 30.., in that order."""
    (nodes, edges), (ref_nodes, ref_edges) = served, reference
    if nodes[:20] != ref_nodes[:20] or edges[:30] != ref_edges[:30]:
        return False
    logged = list(zip(nodes[20:], ref_nodes[20:])) + list(zip(edges[30:], ref_edges[30:]))
    kept = 0
    while kept < len(logged) and logged[kept][0] == logged[kept][1]:
        kept += 1
    return all(s is None for s, _ in logged[kept:])


def test_randomised_damage_never_serves_wrong_data_from_the_log_or_the_manifest(tmp_path):
    rng = random.Random(20261217)
    pristine = str(tmp_path / "pristine")
    node_ids, edge_ids, reference = build_small_database(pristine)
    trials = []
    for kind in KINDS:
        files = files_of_kind(pristine, kind)
        assert files, kind
        for t in range(40):
            copy = str(tmp_path / f"{kind.replace(' ', '_')}-{t}")
            shutil.copytree(pristine, copy)
            target = os.path.join(copy, os.path.relpath(rng.choice(files), pristine))
            with open(target, "rb") as f:
                data = f.read()
            with open(target, "wb") as f:
                f.write(damage(rng, data))
            trials.append((kind, copy))

    outcomes = {}
    pending = list(range(len(trials)))
    while pending:
        reader = subprocess.run(
            [sys.executable, "-c", READER],
            input="".join(json.dumps([i, trials[i][1], node_ids, edge_ids]) + "\n" for i in pending),
            capture_output=True, text=True, env=dict(os.environ), timeout=300)
        done = [json.loads(line) for line in reader.stdout.splitlines()]
        for trial, verdict, detail in done:
            if verdict == "served":
                if detail == reference:
                    verdict = "correct"
                elif served_is_tail_loss(detail, reference):
                    verdict = "tail cut"
                else:
                    verdict = "wrong"
            outcomes[trial] = verdict
        pending = [i for i in pending if i not in outcomes]
        if pending:  # the reader died on the first trial it did not answer
            assert reader.returncode != 0
            outcomes[pending.pop(0)] = "crash"

    table = {kind: {} for kind in KINDS}
    for i, (kind, _) in enumerate(trials):
        table[kind][outcomes[i]] = table[kind].get(outcomes[i], 0) + 1
    print("\n".join(f"{kind}: {counts}" for kind, counts in table.items()))
    for kind, counts in table.items():
        assert "crash" not in counts, (kind, counts)
    for kind in ("log", "manifest"):
        assert "wrong" not in table[kind], (kind, table[kind])
    assert "tail cut" not in table["manifest"], table["manifest"]
