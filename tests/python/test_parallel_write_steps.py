"""A write request may spread its independent steps over the worker pool; the log, the segments
and the manifest it leaves must be byte for byte those of the sequential path."""

import json
import os
import random
import shutil
import struct

import pytest

import quarvelle_testing as testing
from quarvelle import Quarvelle
from stored_files import stored_files

FIXED_MS = 1_750_000_000_000


def node_buffer(rows):
    parts = [b"QVNB", struct.pack("<HI", 2, len(rows))]
    for labels, key, weight, props in rows:
        parts.append(bytes((len(labels),)))
        for label in labels:
            parts.append(struct.pack("<H", len(label)) + label.encode())
        parts.append(struct.pack("<fH", weight, len(key)) + key.encode())
        parts.append(struct.pack("<I", len(props)) + props.encode())
    return b"".join(parts)


def edge_buffer(rows):
    parts = [struct.pack("<I", len(rows))]
    for src, dst, label, weight, valid_from, props in rows:
        parts.append(struct.pack("<QQH", src, dst, len(label)) + label.encode())
        parts.append(struct.pack("<fqqI", weight, valid_from, 0, len(props)) + props.encode())
    return b"".join(parts)


def seed_database(path, edge_uniqueness, edge_index):
    """An empty database, with an edge property index or none. Both runs start from copies of it,
    so that they share the identity a new database draws at random."""
    db = Quarvelle.open(path, edge_uniqueness=edge_uniqueness)
    if edge_index:
        db.ensure_edge_property_index("R", "rank", "equality")
        db.ensure_node_property_index("A", "n", "equality")
    db.close()


def workload(path, edge_uniqueness):
    """Batches of nodes and edges with repeated keys and triples inside one batch, deletes, a
    flush in the middle and a graceful close. Returns the log bytes as they stood before the
    first flush."""
    rng = random.Random(7)
    db = Quarvelle.open(path, edge_uniqueness=edge_uniqueness, memtable_flush_threshold=0)
    labels = ["A", "B", "C"]
    node_rows = []
    for i in range(3000):
        # Every tenth key repeats an earlier one, so the batch updates a node it created.
        key = f"k{rng.randrange(i)}" if i % 10 == 9 else f"k{i}"
        node_rows.append(([labels[i % 3]] + (["V"] if i % 4 == 0 else []), key,
                          rng.choice((0.5, 1.0)),
                          f'{{"n":{i},"s":"v{rng.randrange(50)}"}}' if i % 5 else ""))
    ids = []
    for start in range(0, len(node_rows), 1000):
        ids += db.batch_upsert_nodes_binary(node_buffer(node_rows[start:start + 1000]))
    # Long runs of distinct nodes: new ones, then the same keys again with a label added or
    # dropped and new properties (the versions they replace are read by the other tables).
    fresh = [([labels[i % 3]] + (["V"] if i % 3 == 0 else []), f"f{i}", 1.0,
              f'{{"n":{i % 7}}}') for i in range(2500)]
    ids += db.batch_upsert_nodes_binary(node_buffer(fresh))
    changed = [(row_labels[:1] if len(row_labels) > 1 else row_labels + ["W"], key, 2.0,
                f'{{"n":{i % 5},"t":"x"}}' if i % 4 else "")
               for i, (row_labels, key, _, _) in enumerate(fresh[:2200])]
    ids += db.batch_upsert_nodes(
        [{"labels": row_labels, "key": key, "weight": weight, "props": json.loads(props or "{}")}
         for row_labels, key, weight, props in changed])
    ids = sorted(set(ids))

    def edge_rows(count):
        rows = []
        for i in range(count):
            a, b = rng.choice(ids), rng.choice(ids)
            if rows and i % 7 == 0:
                a, b = rows[-1][0], rows[-1][1]  # the same triple again in the same batch
            rows.append((a, b, rng.choice(("R", "S")), rng.choice((0.25, 1.0)),
                         FIXED_MS - rng.randrange(10**6),
                         f'{{"rank":{rng.randrange(9)}}}' if i % 3 else ""))
        return rows

    edge_ids = []
    for _ in range(4):
        edge_ids += db.batch_upsert_edges_binary(edge_buffer(edge_rows(2500)))
    edge_ids += db.batch_upsert_edges(
        [{"from_id": a, "to_id": b, "label": label, "weight": w, "valid_from": vf,
          "props": {"rank": 3}} for a, b, label, w, vf, _ in edge_rows(1500)])
    for edge_id in edge_ids[::97]:
        db.delete_edge(edge_id)
    db.delete_node(ids[5])
    db.sync()
    log = {name: open(os.path.join(path, name), "rb").read()
           for name in sorted(os.listdir(path)) if name.endswith(".wal")}
    db.flush()
    db.batch_upsert_edges_binary(edge_buffer(edge_rows(3000)))
    db.batch_upsert_nodes_binary(node_buffer(node_rows[:500]))
    db.close()
    return log


# Unique triples make a batch update edges it created; indexes make the apply read properties.
@pytest.mark.parametrize("edge_uniqueness,edge_index", [(False, False), (True, True)])
def test_parallel_steps_write_the_sequential_bytes(tmp_path, edge_uniqueness, edge_index):
    testing.set_fixed_clock(FIXED_MS)
    before = testing.set_parallel_write_steps(True)
    try:
        seed = str(tmp_path / "seed")
        seed_database(seed, edge_uniqueness, edge_index)
        logs, trees = [], []
        for parallel in (False, True):
            testing.set_parallel_write_steps(parallel)
            path = str(tmp_path / f"db_{parallel}")
            shutil.copytree(seed, path)
            logs.append(workload(path, edge_uniqueness))
            trees.append(stored_files(path))
            shutil.rmtree(path)
    finally:
        testing.set_parallel_write_steps(before)
        testing.set_fixed_clock(None)
    assert logs[0] and logs[0] == logs[1]
    assert sorted(trees[0]) == sorted(trees[1])
    assert any(name.startswith("segments") for name in trees[0])
    for name in trees[0]:
        assert trees[0][name] == trees[1][name], name


# --- A SET statement over many nodes, its rows judged in parts side by side ---

SET_NODES = 6000  # several parts of the pass, and rows on both sides of a flush


def seed_set_database(path, bad_rows=None):
    """Item nodes with x = i: the first half flushed to a segment, some of those replaced in the
    memtable since; every third holds score = x + 1 already, every fifth a tag. `bad_rows` maps
    a row to the x it holds instead."""
    bad_rows = bad_rows or {}
    db = Quarvelle.open(path)

    def node(i, **extra):
        props = {"x": bad_rows.get(i, i)}
        if i % 3 == 0:
            props["score"] = i + 1
        if i % 5 == 0:
            props["tag"] = "t"
        props.update(extra)
        return {"op": "upsert_node", "labels": ["Item"], "key": f"i{i:05}", "props": props}

    half = SET_NODES // 2
    txn = db.begin_write_txn()
    txn.stage([node(i) for i in range(half)])
    txn.commit()
    db.flush()
    txn = db.begin_write_txn()
    txn.stage([node(i) for i in range(half, SET_NODES)] + [node(i, w=1) for i in range(0, half, 7)])
    txn.commit()
    db.close()


def run_set(seed, path, parallel, statement):
    """The statement on a copy of `seed`: its statistics (or its error), every file it leaves once
    closed and every node's properties read back."""
    shutil.copytree(seed, path)
    testing.set_parallel_write_steps(parallel)
    db = Quarvelle.open(path)
    try:
        outcome = db.execute_gql(statement)["mutation_stats"]
        del outcome["elapsed_us"]
    except Exception as e:  # noqa: BLE001 - the error is what both runs must agree on
        outcome = (type(e).__name__, str(e))
    rows = db.execute_gql("MATCH (n:Item) RETURN n.x, n.score, n.tag, n.w, n.b ORDER BY n.x")["rows"]
    db.close()
    files = stored_files(path)
    shutil.rmtree(path)
    return outcome, files, rows


@pytest.mark.parametrize("statement, changes", [
    ("MATCH (n:Item) SET n.score = n.x + 1", True),  # every third holds it already: unchanged, not counted
    ("MATCH (n:Item) SET n.tag = null", True),  # removes where present, nothing elsewhere
    ("MATCH (n:Item) SET n.b = n.x * 2, n.score = n.x + 1, n.b = 'v'", True),  # a key set twice
    ("MATCH (n:Item) SET n.x = n.x", False),  # every node holds it already: nothing is written
])
def test_parallel_set_pass_writes_the_sequential_records(tmp_path, statement, changes):
    testing.set_fixed_clock(FIXED_MS)
    before = testing.set_parallel_write_steps(True)
    try:
        seed = str(tmp_path / "seed")
        seed_set_database(seed)
        serial = run_set(seed, str(tmp_path / "serial"), False, statement)
        parallel = run_set(seed, str(tmp_path / "parallel"), True, statement)
    finally:
        testing.set_parallel_write_steps(before)
        testing.set_fixed_clock(None)
    assert isinstance(serial[0], dict) and (serial[0]["nodes_updated"] > 0) == changes
    assert parallel == serial


# Two bad rows far apart, in different parts: the first in row order gives the error, whichever
# part is judged first, and the statement writes nothing.
@pytest.mark.parametrize("bad_rows", [{700: "a", 5200: 0}, {700: 0, 5200: "a"}])
def test_parallel_set_pass_reports_the_first_error_and_writes_nothing(tmp_path, bad_rows):
    statement = "MATCH (n:Item) SET n.score = 100 / n.x"
    clean = {0: 1} | bad_rows  # node 0's own x = 0 would fail first
    testing.set_fixed_clock(FIXED_MS)
    before = testing.set_parallel_write_steps(True)
    try:
        seed = str(tmp_path / "seed")
        seed_set_database(seed, clean)
        seeded = stored_files(seed)
        first_only = str(tmp_path / "first_only")
        seed_set_database(first_only, {0: 1} | {min(bad_rows): bad_rows[min(bad_rows)]})
        expected = run_set(first_only, str(tmp_path / "first_only_run"), False, statement)[0]
        outcomes = [run_set(seed, str(tmp_path / f"run_{parallel}"), parallel, statement)
                    for parallel in (False, True)]
    finally:
        testing.set_parallel_write_steps(before)
        testing.set_fixed_clock(None)
    assert expected[0] == "QuarvelleError"
    for outcome, files, _ in outcomes:
        assert outcome == expected
        assert files == seeded
    assert outcomes[0][2] == outcomes[1][2]


# --- A long node batch, its entries checked in parts side by side ---

def node_batch_outcome(path, parallel, bad):
    """A batch of 6000 nodes (two parts) with the label lists `bad` maps rows to: its ids or its
    error, and the number of nodes it left."""
    testing.set_parallel_write_steps(parallel)
    db = Quarvelle.open(path)
    rows = [{"labels": bad.get(i, [["A"], ["B", "V"], ["C"]][i % 3]), "key": f"n{i}",
             "props": {"i": i}} for i in range(6000)]
    try:
        outcome = db.batch_upsert_nodes(rows)
    except Exception as e:  # noqa: BLE001 - the error is what both runs must agree on
        outcome = (type(e).__name__, str(e))
    count = sum(db.get_node_by_key(row["labels"][0].strip(), row["key"]) is not None
                for row in rows[::50] + [rows[700], rows[5200]])
    db.close()
    return outcome, count


# Two bad label lists far apart, in different parts: the first in row order gives the error,
# whichever part is checked first, and nothing is written. A list met before in its part is not
# checked again, so the bad one must be told apart from the good lists it follows.
@pytest.mark.parametrize("bad", [{700: ["A", "A"], 5200: [" B"]}, {700: [" B"], 5200: ["A", "A"]},
                                 {3100: ["C", "C"]}])
def test_parallel_node_check_reports_the_first_error_and_writes_nothing(tmp_path, bad):
    before = testing.set_parallel_write_steps(True)
    try:
        first = min(bad)
        expected = node_batch_outcome(str(tmp_path / "first_only"), False, {first: bad[first]})
        outcomes = [node_batch_outcome(str(tmp_path / f"run_{parallel}"), parallel, bad)
                    for parallel in (False, True)]
    finally:
        testing.set_parallel_write_steps(before)
    assert expected[0][0] == "QuarvelleError" and expected[1] == 0
    assert outcomes == [expected, expected]


def test_parallel_node_check_gives_the_sequential_ids_and_labels(tmp_path):
    """Many label lists, more than a part keeps, new labels first met in the second part."""
    lists = [[f"L{i % 23}"] + ([f"M{i % 5}"] if i % 2 else []) for i in range(6000)]
    lists[4000] = ["Late", "L1"]
    results = []
    before = testing.set_parallel_write_steps(True)
    try:
        for parallel in (False, True):
            testing.set_parallel_write_steps(parallel)
            db = Quarvelle.open(str(tmp_path / f"db_{parallel}"))
            ids = db.batch_upsert_nodes([{"labels": labels, "key": f"k{i}"}
                                         for i, labels in enumerate(lists)])
            tokens = [(info.label, info.label_id) for info in db.list_node_labels()]
            results.append((ids, tokens, [sorted(db.get_node(n).labels) for n in ids[::7]]))
            db.close()
    finally:
        testing.set_parallel_write_steps(before)
    assert results[0] == results[1]
